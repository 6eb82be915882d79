// Controls as plain objects. A control holds its bounds, its parent and its visibility, lays out its children,
// paints itself into a TCanvas in its own coordinates and takes mouse input in them; it asks the window that
// shows it, when there is one, to repaint. The windows themselves live above this layer.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/classes.h"
#include "platform/core/graphics.h"
#include "platform/core/scaledpicture.h"

namespace vcl {

class TWinControl;
class TForm;

enum TAlign : uint8_t { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TBevelCut : uint8_t { bvNone, bvLowered, bvRaised };
enum TBorderStyle : uint8_t { bsNone, bsSingle };
enum TResizeStyle : uint8_t { rsNone, rsLine, rsUpdate, rsPattern };
enum TMouseButton : uint8_t { mbLeft, mbRight, mbMiddle };

// Screen cursors: the stock ones are negative, applications register their own under positive numbers.
using TCursor = int;
constexpr TCursor crDefault = 0, crArrow = -2, crHSplit = -14, crVSplit = -15;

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

  // Placement by the parent's layout; alNone keeps the bounds as set.
  TAlign Align() const { return fAlign; }
  void SetAlign(TAlign Value);

  // With ParentColor the parent's colour is used.
  TColor Color() const;
  void SetColor(TColor Value);
  bool ParentColor() const { return fParentColor; }
  void SetParentColor(bool Value);

  TCursor Cursor() const { return fCursor; }
  void SetCursor(TCursor Value) { fCursor = Value; }
  const std::string& Caption() const { return fCaption; }
  void SetCaption(const std::string& Value);

  // Draws the control (not its children) in its own coordinates: (0, 0) is its top-left corner.
  virtual void Paint(TCanvas& Canvas);
  // Mouse input in the control's coordinates. Moves and the release after a press go to the control that
  // took the press, also outside its bounds.
  virtual void MouseDown(TMouseButton Button, int X, int Y);
  virtual void MouseMove(int X, int Y);
  virtual void MouseUp(TMouseButton Button, int X, int Y);
  // The second press of a double click, after its MouseDown.
  virtual void MouseDoubleClick(TMouseButton Button, int X, int Y);
  // The mouse wheel over the control: WheelDelta in 120ths of a notch, positive when turned away from the
  // user; Horizontal for a tilt or a turn with Shift held. A control that cannot scroll that way passes it on
  // to its parent. True when a control scrolled.
  virtual bool MouseWheel(int WheelDelta, bool Horizontal);

  // The window that shows the control; not owned. Without one, the parent repaints for it.
  TControlHandle* Handle() const { return fHandle; }
  void SetHandle(TControlHandle* Value) { fHandle = Value; }
  virtual void Invalidate();
  // Repaints now; the window shows the control's current state.
  virtual void Update() { Invalidate(); }

 protected:
  // After the bounds changed.
  virtual void Resized() {}

 private:
  int fLeft = 0, fTop = 0, fWidth = 0, fHeight = 0;
  TWinControl* fParent = nullptr;
  bool fVisible = true;
  TAlign fAlign = alNone;
  TColor fColor = clBtnFace;
  bool fParentColor = false;
  TCursor fCursor = crDefault;
  std::string fCaption;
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

  int TabOrder() const { return fTabOrder; }
  void SetTabOrder(int Value) { fTabOrder = Value; }

  // The area the children are laid out and shown in, in the control's coordinates.
  virtual TRect ClientRect() const { return Rect(0, 0, Width(), Height()); }
  int ClientWidth() const { return ClientRect().Width(); }
  int ClientHeight() const { return ClientRect().Height(); }

  // Places the aligned children in the client area: first those with alTop, then alBottom, alLeft, alRight
  // and alClient, each taking its strip from what is left. Children with the same alignment go by their
  // position along it (alTop by Top, alLeft by Left, alBottom and alRight from the far side), ties in
  // insertion order.
  void Realign();
  // Between the two, Realign waits; the last EnableAlign realigns (as when a form is built from stored
  // bounds, which then decide the order).
  void DisableAlign() { ++fAlignDisabled; }
  void EnableAlign();

 protected:
  void Resized() override { Realign(); }
  // After a child's bounds, alignment or visibility changed, or it joined or left.
  virtual void ControlChanged(TControl* Child);

 private:
  friend class TControl;
  std::vector<TControl*> fControls;  // in insertion order
  int fTabOrder = -1;
  bool fAligning = false;
  int fAlignDisabled = 0;
};

// Coordinates of an inner area over a canvas: (0, 0) is Origin of the target, and drawing stays inside Clip
// (given in the inner coordinates) and the target's own clip rectangle.
class TOffsetCanvas : public TCanvas {
 public:
  TOffsetCanvas(TCanvas& Target, TPoint Origin, const TRect& Clip);

  TRect ClipRect() const override { return fClip; }
  TColor GetPixel(int X, int Y) const override { return fTarget.GetPixel(X + fOrigin.X, Y + fOrigin.Y); }
  void PutPixel(int X, int Y, TColor Rgb) override { fTarget.PutPixel(X + fOrigin.X, Y + fOrigin.Y, Rgb); }
  void FillSurface(const TRect& R, TColor Rgb) override;

 private:
  TCanvas& fTarget;
  TPoint fOrigin;
  TRect fClip;
};

// Paints a control and, clipped to each container's client area, its visible children into Canvas, with the
// control's top-left corner at Origin.
void PaintControl(TControl& Control, TCanvas& Canvas, TPoint Origin = {});
// The innermost visible control under P (in Root's coordinates): Root itself when no child is there, null
// outside Root. Local receives P in the found control's coordinates.
TControl* ControlAtPos(TControl& Root, TPoint P, TPoint& Local);
// P of Control's coordinates in Root's; Root must be Control or one of its parents.
TPoint ControlToRoot(const TControl& Control, const TControl& Root, TPoint P);

// The two scroll bars of a view whose content can be larger than it: the horizontal one along the bottom,
// the vertical one along the right side, shown only when the content does not fit. Dragging a bar (a press
// anywhere on it centres the thumb there) changes its position.
class TScrollBars {
 public:
  static constexpr int Size = 17;  // thickness of a bar

  struct TBar {
    bool Visible = false;
    int Range = 0;     // the content's extent
    int Position = 0;  // 0..Range-Page
    int Page = 0;      // the visible extent
  };

  const TBar& Horz() const { return fHorz; }
  const TBar& Vert() const { return fVert; }
  // The view without the bars.
  TRect ClientRect() const { return Rect(0, 0, fClientWidth, fClientHeight); }

  // Sets the content size in a view of the given size; positions are kept within the new ranges.
  void Fit(int ContentWidth, int ContentHeight, int ViewWidth, int ViewHeight);
  // Positions kept within the ranges.
  void ScrollTo(int X, int Y);
  // Scrolls by WheelStep pixels a notch (towards the start for a positive delta) along the bar of that
  // direction; true when its position changed.
  bool Wheel(int WheelDelta, bool Horizontal);
  static constexpr int WheelStep = 48;

  void Paint(TCanvas& Canvas) const;
  // True when the press was on a bar, which then follows the mouse until the release.
  bool MouseDown(int X, int Y);
  // True while a bar follows the mouse.
  bool MouseMove(int X, int Y);
  bool MouseUp();

 private:
  struct TTrack {
    int Start, Length, ThumbStart, ThumbLength;
  };
  TTrack Track(const TBar& Bar) const;
  int PositionAt(const TBar& Bar, int Along) const;

  TBar fHorz, fVert;
  int fClientWidth = 0, fClientHeight = 0;
  int fViewWidth = 0, fViewHeight = 0;
  const TBar* fDragging = nullptr;
};

class TPanel : public TWinControl {
 public:
  explicit TPanel(TComponent* AOwner);  // 185 x 41, raised

  TBevelCut BevelOuter() const { return fBevelOuter; }
  void SetBevelOuter(TBevelCut Value);
  // Kept for the form; panels draw no text.
  bool ShowCaption() const { return fShowCaption; }
  void SetShowCaption(bool Value) { fShowCaption = Value; }
  bool ParentBackground() const { return fParentBackground; }
  void SetParentBackground(bool Value) { fParentBackground = Value; }

  void Paint(TCanvas& Canvas) override;

 private:
  TBevelCut fBevelOuter = bvRaised;
  bool fShowCaption = true;
  bool fParentBackground = true;
};

// A push button; its face and caption are drawn by the window that shows it.
class TButton : public TWinControl {
 public:
  explicit TButton(TComponent* AOwner);  // 75 x 25

  TNotifyEvent OnClick;
  virtual void Click();

  void MouseDown(TMouseButton Button, int X, int Y) override;
  // A left-button release over the button clicks it.
  void MouseUp(TMouseButton Button, int X, int Y) override;
  bool Down() const { return fDown; }
  void Paint(TCanvas& Canvas) override;

 private:
  bool fDown = false;
};

// A box ticked or not with its caption beside it, clicked as a button is; its face and caption are drawn by
// the window that shows it.
class TCheckBox : public TButton {
 public:
  explicit TCheckBox(TComponent* AOwner);  // 97 x 17

  bool Checked() const { return fChecked; }
  // Repaints; OnClick is not called.
  void SetChecked(bool Value);
  // Toggles Checked, then calls OnClick.
  void Click() override;
  void Paint(TCanvas& Canvas) override;

 private:
  bool fChecked = false;
};

// Resizes the control aligned beside it (on the same side) when dragged. That control keeps at least
// MinSize, and so does the space beyond the splitter.
class TSplitter : public TControl {
 public:
  explicit TSplitter(TComponent* AOwner);  // alLeft, 3 wide, crHSplit

  int MinSize() const { return fMinSize; }
  void SetMinSize(int Value) { fMinSize = Value; }
  // rsUpdate resizes while dragging; the other styles when the mouse is released.
  TResizeStyle ResizeStyle() const { return fResizeStyle; }
  void SetResizeStyle(TResizeStyle Value) { fResizeStyle = Value; }

  void Paint(TCanvas& Canvas) override;
  void MouseDown(TMouseButton Button, int X, int Y) override;
  void MouseMove(int X, int Y) override;
  void MouseUp(TMouseButton Button, int X, int Y) override;

 private:
  bool Vertical() const { return Align() == alLeft || Align() == alRight; }
  TControl* FindControl() const;
  // The resized control's size for the mouse at (X, Y), within MinSize and the space left.
  int NewSize(int X, int Y) const;
  void ApplySize(int Size);

  int fMinSize = 30;
  TResizeStyle fResizeStyle = rsPattern;
  TControl* fControl = nullptr;  // while dragging
  TPoint fDownPos;
  int fDragSize = 0;  // the size to apply at the release
};

// Scrolls its children when they reach beyond its client area.
class TScrollBox : public TWinControl {
 public:
  explicit TScrollBox(TComponent* AOwner);  // 185 x 41

  TBorderStyle BorderStyle() const { return fBorderStyle; }
  void SetBorderStyle(TBorderStyle Value);
  const TScrollBars& ScrollBars() const { return fBars; }
  // Scrolls the children so that (X, Y) of the content is at the top-left corner.
  void ScrollTo(int X, int Y);

  TRect ClientRect() const override;
  void Paint(TCanvas& Canvas) override;
  void MouseDown(TMouseButton Button, int X, int Y) override;
  void MouseMove(int X, int Y) override;
  void MouseUp(TMouseButton Button, int X, int Y) override;
  bool MouseWheel(int WheelDelta, bool Horizontal) override;

 protected:
  void Resized() override;
  void ControlChanged(TControl* Child) override;

 private:
  // Fits the bars to the children and moves the children when a position changed.
  void UpdateScrollBars();
  void ScrollChildren(int OldX, int OldY);

  TBorderStyle fBorderStyle = bsSingle;
  TScrollBars fBars;
  bool fScrolling = false;
};

// The scales a picture is shown at, 1 showing each of its pixels as one screen pixel.
constexpr double kMinZoom = 1.0 / 64, kMaxZoom = 64;

// Shows a picture. With AutoSize it takes the size of a picture whose width and height are both positive
// whenever the picture changes.
class TImage : public TControl, public TPictureHolder {
 public:
  using TPictureChangeHandler = std::function<void()>;

  explicit TImage(TComponent* AOwner);  // 105 x 105, the picture without a graphic

  TPicture* Picture() const override { return fPicture.get(); }
  // Copies Value's graphic into the picture.
  void SetPicture(TPicture* Value) { fPicture->Assign(Value); }

  bool AutoSize() const { return fAutoSize; }
  void SetAutoSize(bool Value);

  // Handlers called after every change of the picture (a graphic replaced, released or changed in place),
  // once the image has resized itself. Add returns the handle for Remove; an unknown handle is ignored.
  int AddPictureChangeHandler(TPictureChangeHandler Handler);
  void RemovePictureChangeHandler(int Handle);

  // The scale the picture is shown at (within kMinZoom..kMaxZoom), kept when the picture changes; with
  // AutoSize the image takes the picture's size at that scale.
  double Zoom() const { return fZoom; }
  void SetZoom(double Value);

  // The picture at the top-left corner, at its own size times Zoom. A bitmap (without a transparent colour)
  // is drawn as TScaledPicture draws it: its pixels enlarged, or averaged when reduced.
  void Paint(TCanvas& Canvas) override;

 protected:
  virtual void PictureChanged();

 private:
  void FitToPicture();
  int Scaled(int Extent) const { return std::max(1, static_cast<int>(std::lround(Extent * fZoom))); }

  std::unique_ptr<TPicture> fPicture;
  bool fAutoSize = false;
  double fZoom = 1;
  TScaledPicture fScaled;
  std::vector<std::pair<int, TPictureChangeHandler>> fPictureHandlers;
  int fNextHandle = 1;
};

// The font of a form: a name and a height in pixels (negative: the character height without the internal
// leading, as fonts are usually given).
struct TFont {
  std::string Name = "Tahoma";
  int Height = -11;
  TColor Color = clWindowText;
  // The point size at 96 pixels per inch.
  int Size() const { return (Height < 0 ? -Height : Height) * 72 / 96; }
};

// A window. Its bounds are its client area. OnCreate fires once it is fully built, OnDestroy before its
// components are freed: a form is made and freed through CreateForm and TFormPtr for that.
// A key pressed in a form's window: a character key by its lower-case character ('o', '+'), the others by
// the codes below; with the modifiers held and the mouse's place in the form.
enum TKeyCode : int { vkLeft = 0x10000, vkRight, vkUp, vkDown, vkPageUp, vkPageDown, vkHome, vkEnd };
struct TKeyPress {
  int Key = 0;
  bool Ctrl = false, Shift = false;
  TPoint Mouse;
};

class TForm : public TWinControl {
 public:
  explicit TForm(TComponent* AOwner);

  TNotifyEvent OnCreate, OnDestroy;
  // True when the key was handled.
  std::function<bool(const TKeyPress& Key)> OnKeyDown;
  // A file dropped at a point of the form; true when taken.
  std::function<bool(TPoint Where, const std::string& File)> OnDropFile;
  // The wheel turned with Ctrl held at a point of the form, Steps notches away from the user (negative:
  // towards); true when taken.
  std::function<bool(TPoint Where, int Steps)> OnZoomWheel;
  TFont& Font() { return fFont; }
  void SetClientWidth(int Value) { SetWidth(Value); }
  void SetClientHeight(int Value) { SetHeight(Value); }

  // Hides the form; closing the application's main form ends the application.
  void Close();
  void Paint(TCanvas& Canvas) override;

  void AfterConstruction();
  void BeforeDestruction();

 private:
  TFont fFont;
  bool fCreated = false, fDestroyed = false;
};

struct TFormDeleter {
  void operator()(TForm* Form) const;
};
template <class T>
using TFormPtr = std::unique_ptr<T, TFormDeleter>;

template <class T>
TFormPtr<T> CreateForm(TComponent* AOwner = nullptr) {
  TFormPtr<T> form(new T(AOwner));
  form->AfterConstruction();
  return form;
}

// Lets the user choose a picture file. The dialog itself is shown by a runner that the windowing layer (or
// a test) installs: it gets the dialog, with its Filter, and answers the chosen file or nothing on cancel.
class TOpenPictureDialog : public TComponent {
 public:
  using TRunner = std::function<std::optional<std::string>(TOpenPictureDialog& Dialog)>;
  using TComponent::TComponent;

  const std::string& Filter() const { return fFilter; }
  void SetFilter(const std::string& Value) { fFilter = Value; }
  const std::string& FileName() const { return fFileName; }
  void SetFileName(const std::string& Value) { fFileName = Value; }
  // The folder the dialog opens in; when empty, the folder of the last file chosen in it.
  const std::string& InitialDir() const { return fInitialDir; }
  void SetInitialDir(const std::string& Value) { fInitialDir = Value; }
  // The folder the runner is to show first: InitialDir, else the last folder opened from, else empty (the
  // working folder).
  std::string StartFolder() const;

  // True with FileName set when a file was chosen; False (FileName unchanged) on cancel or without a runner.
  bool Execute();
  // The process-wide runner; an empty one cancels every dialog.
  static void SetRunner(TRunner Runner);

 private:
  std::string fFilter, fFileName, fInitialDir, fLastFolder;
};

// What the application asks of the windowing system.
class TApplicationHandle {
 public:
  virtual ~TApplicationHandle() = default;
  // Shows the main form's window and processes input until Quit.
  virtual void Run(TForm& MainForm) = 0;
  virtual void Quit() = 0;
  // Tells the user a message and waits until it is acknowledged.
  virtual void ShowMessage(const std::string& Text) = 0;
  // Runs Event once on the input thread after Milliseconds, through the application's Dispatch.
  virtual void After(int Milliseconds, std::function<void()> Event) = 0;
};

// The process: its forms (the first one created is the main form), the input loop and the default handling
// of exceptions that escape an input event.
class TApplication {
 public:
  TApplication();
  ~TApplication();

  TApplicationHandle* Handle() const { return fHandle; }
  void SetHandle(TApplicationHandle* Value) { fHandle = Value; }

  template <class T>
  T* CreateForm() {
    T* form = vcl::CreateForm<T>().release();
    fForms.emplace_back(form);
    if (!fMainForm) fMainForm = form;
    return form;
  }
  TForm* MainForm() const { return fMainForm; }
  // Frees the forms, the latest first.
  void DestroyForms();

  // Runs the input loop of the handle until Terminate; without a handle or a main form it returns at once.
  void Run();
  void Terminate();
  bool Terminated() const { return fTerminated; }

  // Runs one input event; an exception that escapes it is shown and the program goes on.
  void Dispatch(const std::function<void()>& Event);
  // Shows the exception's message (on standard error without a handle).
  void ShowException(const std::exception& E);

 private:
  TApplicationHandle* fHandle = nullptr;
  std::vector<TFormPtr<TForm>> fForms;
  TForm* fMainForm = nullptr;
  bool fTerminated = false;
};

// The one application object.
TApplication* Application();

}  // namespace vcl
