// TImageView: the image viewer. It shows its layers (one at least; layer 0 holds the image that LegacyBitmap
// keeps in a TBitmap) merged over its background, scrolls them when they are larger than the view, owns an
// input front attached to it, and takes that front's notifications, directly or as queued messages from
// another thread.
#pragma once
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "imaging/io/ieviewerintf.h"
#include "imaging/contract/iereader.h"
#include "platform/controls/controls.h"
#include "platform/core/scaledpicture.h"

namespace ie {
class TIEBitmap;
class TImageIO;
}  // namespace ie

namespace vcl {

class TImageView : public TWinControl, public ie::TIEViewer {
 public:
  using TIONotifyEvent = std::function<void(TObject* Sender, ie::TImageIO* IO, ie::TIEIOWorkType WorkType)>;

  // With an owner the viewer registers the screen cursors 1778 to 1817. Background clBtnFace, border
  // bsSingle, cursor 1785, LegacyBitmap False.
  explicit TImageView(TComponent* AOwner);
  ~TImageView() override;

  // The viewer's own input front, created and attached on first use; it takes OnProgress and OnFinishWork.
  ie::TImageIO* IO();
  // The current layer's bitmap.
  ie::TIEBitmap* IEBitmap() { return fLayers[static_cast<size_t>(fLayersCurrent)]->Bitmap.get(); }
  ie::TIEImageLayer& Layer(int Index) { return *fLayers.at(static_cast<size_t>(Index)); }

  // While True the image is stored in a TBitmap, Bitmap.
  bool LegacyBitmap() const { return fLegacyBitmap; }
  void SetLegacyBitmap(bool Value);
  // The TBitmap that holds the image while LegacyBitmap is True; null otherwise. After changing it, Update.
  TBitmap* Bitmap();

  // Shows the current content of the image (and of Bitmap); tells the change handlers.
  void Update() override;
  // Fills the image with the background colour (keeping its size; a palette or grey image becomes 24-bit),
  // removes its alpha channel and repaints.
  void Clear();

  TBorderStyle BorderStyle() const { return fBorderStyle; }
  void SetBorderStyle(TBorderStyle Value);
  // Ignored while LegacyBitmap is True.
  void SetAsyncLoading(bool Value) { fAsyncLoading = Value; }

  const TScrollBars& ScrollBars() const { return fBars; }
  // Shows the image from (X, Y) on, within the scroll ranges (in screen pixels of the zoomed image).
  void ScrollTo(int X, int Y);

  // The scale of the image on screen, 1 showing each pixel as one; kept within kMinZoom..kMaxZoom and across
  // loads. The image is drawn as TScaledPicture draws it: its pixels enlarged, or averaged when reduced.
  double Zoom() const { return fZoom; }
  // Sets the scale keeping the image point under the viewer's point (X, Y) where it is on screen.
  void SetZoom(double Value, int X, int Y);
  // About the centre of the view.
  void SetZoom(double Value);
  // The scale at which the whole image fits in the view without scroll bars (within the limits); 1 for an
  // empty image.
  double FitZoom();

  // Windowing of grey values, as radiology viewers do it. With the stored values set (a grey bitmap) the
  // image shows them through a window: values below its centre less half its width black, above the centre
  // plus half the width white, a ramp between. Dragging with the right button changes the width sideways
  // (wider to the right) and the centre up and down (higher downwards); a double click restores the first
  // window. Values are the stored ones less Offset (the picture's own units, as the window is given).
  struct TGreyWindow {
    double Centre = 0, Width = 0;
  };
  void SetWindowValues(std::unique_ptr<ie::TIEBitmap> Values, TGreyWindow Window, double Offset);
  // True while the image shows windowed values. Another image shown (an update from elsewhere) ends it.
  bool Windowed() const { return fWindowValues != nullptr; }
  TGreyWindow Window() const { return fWindow; }
  // Shows the values through Window (its width at least 1).
  void SetWindow(TGreyWindow Window);
  // Asked on a right-button press while the image is not windowed: the handler may set the values.
  TNotifyEvent OnWindowNeeded;
  // After the window changed.
  TNotifyEvent OnWindowChange;

  TNotifyEvent OnBeforeLoadImage, OnImageLoaded, OnFinishWork;
  TIONotifyEvent OnIONotify;
  ie::TIEProgressEvent OnProgress;
  // Called, on the posting thread, after a message was queued: the window arranges ProcessMessages on its
  // own thread.
  std::function<void()> OnMessagePosted;
  // Handles the queued messages in order: 8024 updates, 8026 is an I/O notification, 8046 a progress
  // report, 8047 the finish event; others are dropped.
  void ProcessMessages();

  void Paint(TCanvas& Canvas) override;
  void MouseDown(TMouseButton Button, int X, int Y) override;
  void MouseMove(int X, int Y) override;
  void MouseUp(TMouseButton Button, int X, int Y) override;
  void MouseDoubleClick(TMouseButton Button, int X, int Y) override;
  bool MouseWheel(int WheelDelta, bool Horizontal) override;

  // --- what the input front uses
  TComponent* ViewerComponent() override { return this; }
  bool IsMultiView() override { return false; }
  ie::TIEBitmap* CurrentBitmap() override { return IEBitmap(); }
  int LayersCount() override { return static_cast<int>(fLayers.size()); }
  int LayersCurrent() override { return fLayersCurrent; }
  // Indexes outside the layers are ignored.
  void SetLayersCurrent(int Index) override;
  void MoveCurrentLayer(int X, int Y) override;
  void LayersClear() override;
  void LayersAdd(ie::TIELayerList Layers, bool Replace) override;
  TColor Background() override { return fBackground; }
  void SetBackground(TColor Value) override;
  bool ChangeBackground() override { return false; }
  int RegisterBitmapChangeEvent(ie::TIEBitmapChangeEvent Handler) override;
  void RemoveBitmapChangeEvent(int Handle) override;
  void SetUpdateReason(ie::TIEUpdateReason Reason) override { fUpdateReason = Reason; }
  void ImageChange(int) override;
  void SetModified(bool Value) override { fModified = Value; }
  bool Modified() const { return fModified; }
  void IONotify(ie::TImageIO* IO, ie::TIEIOWorkType WorkType) override;
  void SetProgressTask(ie::TIETask Task) override { fProgressTask = Task; }
  bool HasParentWindow() override { return Parent() != nullptr; }
  void HandleNeeded() override {}
  void PostMessage(int Msg, intptr_t WParam, intptr_t LParam) override;
  bool AsyncLoading() override { return fAsyncLoading && !fLegacyBitmap; }
  void WaitImageReady() override {}

 protected:
  void Resized() override;

 private:
  struct TMessage {
    int Msg;
    intptr_t WParam;
  };
  void NotifyChange(ie::TIEChangeType Change);
  void UpdateScrollBars();
  // The view without border and scroll bars.
  TRect ViewRect() const;

  // What is painted: layer 0 alone, or all layers merged on a canvas that spans them (rebuilt after changes).
  ie::TIEBitmap& Shown();
  // After the layers or their pixels changed: the merged canvas and the reduced copies are made anew.
  void ShownChanged();
  // An extent of the shown image on screen.
  int Scaled(int Extent) const { return static_cast<int>(std::lround(Extent * fZoom)); }
  ie::TIEBitmap* Layer0() { return fLayers[0]->Bitmap.get(); }

  ie::TIELayerList fLayers;
  int fLayersCurrent = 0;
  std::unique_ptr<ie::TIEBitmap> fMerged;
  TScaledPicture fScaled;  // of Shown() over the background
  bool fLegacyBitmap = false;
  TColor fBackground = clBtnFace;
  TBorderStyle fBorderStyle = bsSingle;
  bool fAsyncLoading = false;
  bool fModified = false;
  ie::TIEUpdateReason fUpdateReason = ie::ieurDefault;
  ie::TIETask fProgressTask = ie::ietUnknown;
  TScrollBars fBars;
  double fZoom = 1;
  std::unique_ptr<ie::TIEBitmap> fWindowValues;
  TGreyWindow fWindow, fFirstWindow, fDragWindow;
  double fWindowOffset = 0;
  bool fWindowing = false;  // while the window gives the image its pixels
  bool fWindowDrag = false;
  TPoint fDragFrom;
  std::vector<std::pair<int, ie::TIEBitmapChangeEvent>> fChangeHandlers;
  int fNextHandle = 1;
  std::mutex fMessagesLock;  // over fMessages
  std::deque<TMessage> fMessages;
  std::unique_ptr<ie::TImageIO> fIO;  // last, so that it goes first: it refers to the viewer
};

}  // namespace vcl
