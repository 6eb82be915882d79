// Controls as plain objects. A control holds its bounds, its parent and its visibility and asks the window
// that shows it, when there is one, to repaint; the windows themselves live above this layer.
#pragma once
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/core/classes.h"
#include "platform/core/graphics.h"

namespace vcl {

class TWinControl;

// What a control asks of the window that shows it.
class TControlHandle {
 public:
  virtual ~TControlHandle() = default;
  // Repaint the control when convenient.
  virtual void Invalidate() = 0;
};

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* AOwner);
  ~TControl() override;  // leaves its parent

  int Left() const { return fLeft; }
  int Top() const { return fTop; }
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  void SetLeft(int Value) { SetBounds(Value, fTop, fWidth, fHeight); }
  void SetTop(int Value) { SetBounds(fLeft, Value, fWidth, fHeight); }
  void SetWidth(int Value) { SetBounds(fLeft, fTop, Value, fHeight); }
  void SetHeight(int Value) { SetBounds(fLeft, fTop, fWidth, Value); }
  // Negative sizes count as 0; a change repaints.
  virtual void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
  TRect BoundsRect() const { return Rect(fLeft, fTop, fLeft + fWidth, fTop + fHeight); }

  TWinControl* Parent() const { return fParent; }
  // Moves the control into AParent's list of controls (null: into none).
  void SetParent(TWinControl* AParent);

  bool Visible() const { return fVisible; }
  void SetVisible(bool Value);

  // The window that shows the control; not owned. Without one, the parent repaints for it.
  TControlHandle* Handle() const { return fHandle; }
  void SetHandle(TControlHandle* Value) { fHandle = Value; }
  virtual void Invalidate();

 private:
  int fLeft = 0, fTop = 0, fWidth = 0, fHeight = 0;
  TWinControl* fParent = nullptr;
  bool fVisible = true;
  TControlHandle* fHandle = nullptr;
};

// A control that contains other controls. Its children are owned by their owners, not by it: destroying a
// parent leaves the children without one.
class TWinControl : public TControl {
 public:
  using TControl::TControl;
  ~TWinControl() override;

  int ControlCount() const { return static_cast<int>(fControls.size()); }
  // Raises EListError for an index outside 0..ControlCount()-1.
  TControl* Controls(int Index) const;

 private:
  friend class TControl;
  std::vector<TControl*> fControls;  // in insertion order
};

// Shows a picture. With AutoSize it takes the size of a picture whose width and height are both positive
// whenever the picture changes.
class TImage : public TControl {
 public:
  using TPictureChangeHandler = std::function<void()>;

  explicit TImage(TComponent* AOwner);  // 105 x 105, the picture without a graphic

  TPicture* Picture() const { return fPicture.get(); }
  // Copies Value's graphic into the picture.
  void SetPicture(TPicture* Value) { fPicture->Assign(Value); }

  bool AutoSize() const { return fAutoSize; }
  void SetAutoSize(bool Value);

  // Handlers called after every change of the picture (a graphic replaced, released or changed in place),
  // once the image has resized itself. Add returns the handle for Remove; an unknown handle is ignored.
  int AddPictureChangeHandler(TPictureChangeHandler Handler);
  void RemovePictureChangeHandler(int Handle);

 protected:
  virtual void PictureChanged();

 private:
  void FitToPicture();

  std::unique_ptr<TPicture> fPicture;
  bool fAutoSize = false;
  std::vector<std::pair<int, TPictureChangeHandler>> fPictureHandlers;
  int fNextHandle = 1;
};

}  // namespace vcl
