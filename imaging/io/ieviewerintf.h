// What the input front needs of an image viewer attached to it. The viewer sits above the imaging layers, so
// it implements this interface and the input front never sees the viewer's class.
#pragma once
#include <cstdint>
#include <functional>

#include "imaging/model/ielayers.h"
#include "platform/core/colors.h"

namespace vcl {
class TComponent;
}

namespace ie {

class TIEBitmap;
class TImageIO;

// What an input/output notification is about.
enum TIEIOWorkType : uint8_t {
  ieftBeforeLoad, ieftAfterLoad, ieftBeforeSave, ieftAfterSave, ieftBeforeAcquire, ieftAfterAcquire,
  ieftBeforeOther, ieftAfterOther, ieftAborted
};

// The operation under way; viewers use higher values for their own tasks.
enum TIETask : uint8_t { ietUnknown, ietLoading, ietSaving, ietOtherIO, ietAcquisition };

// Kinds of change a viewer reports to the handlers registered with it.
enum TIEChangeType : uint8_t { iectGeneral, iectDestroying };
using TIEBitmapChangeEvent = std::function<void(TIEBitmap* Bitmap, TIEChangeType Change)>;

// Why a viewer is asked to update.
enum TIEUpdateReason : uint8_t { ieurDefault, ieurIO };

// Messages that an input front running in a worker thread posts to the viewer's window instead of calling
// it (lParam 0). The viewer handles them on its own thread.
constexpr int IEM_UPDATE = 8024;      // update the view (wParam 0)
constexpr int IEM_IONOTIFY = 8026;    // an input/output notification (wParam: the TIEIOWorkType)
constexpr int IEM_PROGRESS = 8046;    // a progress report (wParam: percent)
constexpr int IEM_FINISHWORK = 8047;  // the operation has finished (wParam 0)

class TIEViewer {
 public:
  virtual ~TIEViewer() = default;

  // The viewer as a component, so that the input front learns of its destruction.
  virtual vcl::TComponent* ViewerComponent() = 0;
  // A view of many images, which an input front cannot attach to.
  virtual bool IsMultiView() = 0;

  // The bitmap of the current layer; null when that layer holds none.
  virtual TIEBitmap* CurrentBitmap() = 0;
  virtual int LayersCount() = 0;
  virtual int LayersCurrent() = 0;
  virtual void SetLayersCurrent(int Index) = 0;
  // Places the current layer at (X, Y) of the view.
  virtual void MoveCurrentLayer(int X, int Y) = 0;
  // Leaves one layer, the first, at (0, 0) with its bitmap (the same object) emptied, and makes it current.
  virtual void LayersClear() = 0;
  // Takes the layers of a layered document, the first at the bottom. With Replace they become the viewer's
  // layers: the first one's picture moves into the bitmap of layer 0, which stays the same object, and layer
  // 0 becomes current. Otherwise they are put on top of the viewer's layers.
  virtual void LayersAdd(TIELayerList Layers, bool Replace) = 0;

  virtual vcl::TColor Background() = 0;
  virtual void SetBackground(vcl::TColor Value) = 0;
  // Whether loads may change the background colour.
  virtual bool ChangeBackground() = 0;

  // Handlers called when the viewer's image changes or the viewer is destroyed. Register returns the
  // handle for Remove.
  virtual int RegisterBitmapChangeEvent(TIEBitmapChangeEvent Handler) = 0;
  virtual void RemoveBitmapChangeEvent(int Handle) = 0;

  virtual void SetUpdateReason(TIEUpdateReason Reason) = 0;
  // Shows the current content of the viewer's bitmap.
  virtual void Update() = 0;
  // The image changed for the given reason (0: a load).
  virtual void ImageChange(int Reason) = 0;
  virtual void SetModified(bool Value) = 0;

  // Begin and end of input/output work: the viewer fires its own events (before load, image loaded, I/O
  // notification).
  virtual void IONotify(TImageIO* IO, TIEIOWorkType WorkType) = 0;
  virtual void SetProgressTask(TIETask Task) = 0;

  // Whether the viewer sits in a window; notifications and posted messages need one.
  virtual bool HasParentWindow() = 0;
  // May be called from any thread: the viewer creates its window handle on its own thread, then queues
  // the message.
  virtual void HandleNeeded() = 0;
  virtual void PostMessage(int Msg, intptr_t WParam, intptr_t LParam) = 0;

  // Asynchronous loading of the viewer's own, and waiting until its image is ready.
  virtual bool AsyncLoading() = 0;
  virtual void WaitImageReady() = 0;
};

}  // namespace ie
