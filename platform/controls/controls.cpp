/*
 * Builds a tree of controls that paints through a canvas, finds the control under a point and
 * handles mouse input, plus the forms and application object around it. Changes of bounds, parent,
 * visibility or alignment go up through ControlChanged(), where a container lays out its aligned
 * children again, and Invalidate() climbs to the nearest control with a platform handle. Painting
 * and hit tests walk down the same tree, each level working in its own coordinates. Parent and
 * child pointers do not own: destroying either side only unhooks it from the other. Run() needs a
 * platform handle and a main form to be set first.
 */
#include "platform/controls/controls.h"

#include <algorithm>
#include <iostream>

#include "platform/core/sysutils.h"

namespace vcl {

namespace {

// Leaves the brush of the canvas set to Color; a caller that draws on must set its own.
void Fill(TCanvas& Canvas, const TRect& R, TColor Color) {
  Canvas.SetBrushColor(Color);
  Canvas.FillRect(R);
}

// A frame of one pixel: top and left in one colour, bottom and right in another.
void Frame3D(TCanvas& Canvas, const TRect& R, TColor TopLeft, TColor BottomRight) {
  // The bottom and right edges are filled last, so the top right and bottom left corner pixels
  // take the BottomRight colour.
  Fill(Canvas, Rect(R.Left, R.Top, R.Right, R.Top + 1), TopLeft);
  Fill(Canvas, Rect(R.Left, R.Top, R.Left + 1, R.Bottom), TopLeft);
  Fill(Canvas, Rect(R.Left, R.Bottom - 1, R.Right, R.Bottom), BottomRight);
  Fill(Canvas, Rect(R.Right - 1, R.Top, R.Right, R.Bottom), BottomRight);
}

// The right and bottom edges are outside, so two controls that share an edge never both contain a
// point on it.
bool Contains(const TRect& R, TPoint P) { return P.X >= R.Left && P.X < R.Right && P.Y >= R.Top && P.Y < R.Bottom; }

}  // namespace

TOffsetCanvas::TOffsetCanvas(TCanvas& Target, TPoint Origin, const TRect& Clip) : fTarget(Target), fOrigin(Origin) {
  TRect outer = Target.ClipRect();
  // The target's clip is moved into local coordinates before it is cut with Clip, which is local
  // already. With a target clip of 0..100 and an origin of 30, the local range is -30..70, and a
  // control 50 wide keeps 0..50.
  fClip = IntersectRect(Clip, Rect(outer.Left - Origin.X, outer.Top - Origin.Y, outer.Right - Origin.X,
                                   outer.Bottom - Origin.Y));
}

void TOffsetCanvas::FillSurface(const TRect& R, TColor Rgb) {
  fTarget.FillSurface(Rect(R.Left + fOrigin.X, R.Top + fOrigin.Y, R.Right + fOrigin.X, R.Bottom + fOrigin.Y), Rgb);
}

// ---- TControl

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}

// Leaves the parent's list, so that the parent holds no pointer to a destroyed control.
TControl::~TControl() { SetParent(nullptr); }

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  AWidth = std::max(AWidth, 0);
  AHeight = std::max(AHeight, 0);
  // The early return matters beyond saving a repaint: Realign() sets the bounds of aligned
  // children again on each pass, and those already in place then send no notifications.
  if (ALeft == fLeft && ATop == fTop && AWidth == fWidth && AHeight == fHeight) return;
  bool resized = AWidth != fWidth || AHeight != fHeight;
  fLeft = ALeft;
  fTop = ATop;
  fWidth = AWidth;
  fHeight = AHeight;
  if (resized) Resized();
  // The new bounds are stored before this call, because the parent's layout reads them. When the
  // call comes from the parent's own Realign(), fAligning stops it from starting a second layout.
  if (fParent) fParent->ControlChanged(this);
  Invalidate();
}

// Moves the control between containers without passing ownership. The control goes to the end of
// the new parent's list, so it is painted over its siblings and hit before them.
void TControl::SetParent(TWinControl* AParent) {
  if (AParent == fParent) return;
  if (fParent) {
    TWinControl* old = fParent;
    // The control leaves the list before the old parent is told, so the layout that follows shares
    // the space among the remaining children. The old parent is invalidated explicitly, since
    // Invalidate() on this control can no longer reach it.
    std::erase(old->fControls, this);
    fParent = nullptr;
    old->ControlChanged(this);
    old->Invalidate();
  }
  fParent = AParent;
  if (fParent) {
    fParent->fControls.push_back(this);
    fParent->ControlChanged(this);
  }
  Invalidate();
}

void TControl::SetVisible(bool Value) {
  if (Value == fVisible) return;
  fVisible = Value;
  if (fParent) fParent->ControlChanged(this);
  Invalidate();
}

void TControl::SetAlign(TAlign Value) {
  if (Value == fAlign) return;
  fAlign = Value;
  if (fParent) fParent->ControlChanged(this);
}

// Follows the parents up to the first control with a colour of its own; a control without a parent
// uses its stored colour even while fParentColor is set.
TColor TControl::Color() const { return fParentColor && fParent ? fParent->Color() : fColor; }

void TControl::SetColor(TColor Value) {
  fColor = Value;
  fParentColor = false;
  Invalidate();
}

void TControl::SetParentColor(bool Value) {
  fParentColor = Value;
  Invalidate();
}

void TControl::SetCaption(const std::string& Value) {
  fCaption = Value;
  Invalidate();
}

void TControl::Paint(TCanvas&) {}
void TControl::MouseDown(TMouseButton, int, int) {}
void TControl::MouseMove(int, int) {}
void TControl::MouseUp(TMouseButton, int, int) {}
void TControl::MouseDoubleClick(TMouseButton, int, int) {}
// An unhandled wheel turn climbs the parents until one takes it; false means that none did.
bool TControl::MouseWheel(int WheelDelta, bool Horizontal) {
  return Parent() && Parent()->MouseWheel(WheelDelta, Horizontal);
}

// The request stops at the nearest control with a handle. In a tree that has none it is dropped.
void TControl::Invalidate() {
  if (fHandle)
    fHandle->Invalidate();
  else if (fParent)
    fParent->Invalidate();
}

// The children are detached, not deleted. SetParent() removes the child from fControls, which is
// what ends the loop.
TWinControl::~TWinControl() {
  while (!fControls.empty()) fControls.back()->SetParent(nullptr);
}

TControl* TWinControl::Controls(int Index) const {
  if (Index < 0 || Index >= ControlCount()) throw EListError(Index);
  return fControls[static_cast<size_t>(Index)];
}

void TWinControl::ControlChanged(TControl* Child) {
  if (Child->Align() != alNone) Realign();
}

// Disables nest: only the call that brings the count to zero lays out, once for all changes made
// meanwhile. A call without a matching disable does nothing.
void TWinControl::EnableAlign() {
  if (fAlignDisabled > 0 && --fAlignDisabled == 0) Realign();
}

// Hands out the client area from the edges inwards: each aligned child takes a strip from what is
// left, and alClient children get the rest. In a 300 x 200 area, a top child 30 high leaves 170, a
// left child 100 wide then gets 100 x 170, and a client child 200 x 170.
void TWinControl::Realign() {
  // SetBounds() below reports back through ControlChanged(), which would enter this method again
  // in the middle of the pass.
  if (fAligning || fAlignDisabled > 0) return;
  fAligning = true;
  TRect r = ClientRect();
  for (TAlign align : {alTop, alBottom, alLeft, alRight, alClient}) {
    // The children are gathered before any of them moves. Hidden ones are left out and so take up
    // no space.
    std::vector<TControl*> list;
    for (TControl* c : fControls)
      if (c->Visible() && c->Align() == align) list.push_back(c);
    // The current position decides the order within one side, nearest to the edge first. Children
    // at the same position keep their order in fControls, because the sort is stable.
    std::stable_sort(list.begin(), list.end(), [align](TControl* a, TControl* b) {
      switch (align) {
        case alTop: return a->Top() < b->Top();
        case alBottom: return a->Top() + a->Height() > b->Top() + b->Height();
        case alLeft: return a->Left() < b->Left();
        case alRight: return a->Left() + a->Width() > b->Left() + b->Width();
        default: return false;
      }
    });
    for (TControl* c : list) {
      switch (align) {
        // The strip is cut off by the height read after SetBounds(), so the height the child
        // really has counts.
        case alTop: c->SetBounds(r.Left, r.Top, r.Width(), c->Height()); r.Top += c->Height(); break;
        case alBottom: c->SetBounds(r.Left, r.Bottom - c->Height(), r.Width(), c->Height()); r.Bottom -= c->Height(); break;
        case alLeft: c->SetBounds(r.Left, r.Top, c->Width(), r.Height()); r.Left += c->Width(); break;
        case alRight: c->SetBounds(r.Right - c->Width(), r.Top, c->Width(), r.Height()); r.Right -= c->Width(); break;
        default: c->SetBounds(r.Left, r.Top, r.Width(), r.Height()); break;
      }
    }
  }
  fAligning = false;
}

// ---- painting and hit tests over the tree

void PaintControl(TControl& Control, TCanvas& Canvas, TPoint Origin) {
  // Origin is the control's top left corner in the coordinates of Canvas. From here on the control
  // draws with its own corner at 0, 0.
  TOffsetCanvas local(Canvas, Origin, Rect(0, 0, Control.Width(), Control.Height()));
  TRect clip = local.ClipRect();
  // An empty clip ends the whole subtree, since children are cut to the same area.
  if (clip.Width() <= 0 || clip.Height() <= 0) return;
  Control.Paint(local);
  auto* container = dynamic_cast<TWinControl*>(&Control);
  if (!container) return;
  // The second canvas has no offset and only narrows the clip to the client area, which keeps
  // children from painting over a container's scroll bars.
  TOffsetCanvas client(local, {}, container->ClientRect());
  for (int i = 0; i < container->ControlCount(); ++i) {
    TControl* child = container->Controls(i);
    if (child->Visible()) PaintControl(*child, client, Point(child->Left(), child->Top()));
  }
}

// P is relative to Root. Returns the deepest visible control that contains it, with Local set to
// the point in that control's coordinates; Local is untouched when the result is null. Root's own
// visibility is not tested.
TControl* ControlAtPos(TControl& Root, TPoint P, TPoint& Local) {
  if (!Contains(Rect(0, 0, Root.Width(), Root.Height()), P)) return nullptr;
  // A point inside the container but outside its client area, such as one on a scroll bar, belongs
  // to the container itself.
  if (auto* container = dynamic_cast<TWinControl*>(&Root); container && Contains(container->ClientRect(), P)) {
    // Runs backwards against the painting order, so that of two overlapping children the one
    // painted on top is found.
    for (int i = container->ControlCount() - 1; i >= 0; --i) {
      TControl* child = container->Controls(i);
      if (!child->Visible()) continue;
      if (TControl* found = ControlAtPos(*child, Point(P.X - child->Left(), P.Y - child->Top()), Local))
        return found;
    }
  }
  Local = P;
  return &Root;
}

// Adds up the offsets from Control to just below Root, whose own position is not added.
TPoint ControlToRoot(const TControl& Control, const TControl& Root, TPoint P) {
  for (const TControl* c = &Control; c && c != &Root; c = c->Parent()) P = Point(P.X + c->Left(), P.Y + c->Top());
  return P;
}

// ---- TScrollBars

void TScrollBars::Fit(int ContentWidth, int ContentHeight, int ViewWidth, int ViewHeight) {
  fViewWidth = ViewWidth;
  fViewHeight = ViewHeight;
  // Each bar takes Size from the other direction, so one bar can make the other necessary. Content
  // as wide as the view but higher needs a vertical bar; that narrows the client width, and the
  // second width test then adds the horizontal one.
  int w = ViewWidth, h = ViewHeight;
  bool horz = ContentWidth > w;
  if (horz) h -= Size;
  bool vert = ContentHeight > h;
  if (vert) w -= Size;
  if (!horz && ContentWidth > w) {
    horz = true;
    h -= Size;
  }
  fClientWidth = std::max(w, 0);
  fClientHeight = std::max(h, 0);
  fHorz = {horz, ContentWidth, fHorz.Position, fClientWidth};
  fVert = {vert, ContentHeight, fVert.Position, fClientHeight};
  // The old positions are kept and clamped to the new ranges, so a view scrolled to the end moves
  // back when the content shrinks.
  ScrollTo(fHorz.Position, fVert.Position);
}

void TScrollBars::ScrollTo(int X, int Y) {
  // The last position is Range - Page, where the end of the content meets the end of the view. A
  // hidden bar stays at 0.
  auto clamp = [](TBar& b, int v) { b.Position = b.Visible ? std::clamp(v, 0, std::max(b.Range - b.Page, 0)) : 0; };
  clamp(fHorz, X);
  clamp(fVert, Y);
}

// A delta of 120 moves by WheelStep, and a positive one moves towards the start. Returns false
// when the position did not change, at the end of the range or without a bar, so that the caller
// can pass the turn on.
bool TScrollBars::Wheel(int WheelDelta, bool Horizontal) {
  const TBar& bar = Horizontal ? fHorz : fVert;
  const int old = bar.Position;
  const int to = old - static_cast<int>(int64_t{WheelDelta} * WheelStep / 120);
  if (Horizontal)
    ScrollTo(to, fVert.Position);
  else
    ScrollTo(fHorz.Position, to);
  return bar.Position != old;
}

// Bar must be fHorz or fVert itself, not a copy, because its address selects the track length.
TScrollBars::TTrack TScrollBars::Track(const TBar& Bar) const {
  int length = &Bar == &fHorz ? fClientWidth : fClientHeight;
  // The thumb covers the same share of the track as the page does of the range. A track of 100
  // with page 100 and range 400 gives a thumb of 25; position 150 of the 300 possible then starts
  // it at 75 * 150 / 300 = 37. The products are 64-bit so that large contents do not overflow.
  int thumb = Bar.Range > 0 ? static_cast<int>(int64_t{length} * Bar.Page / Bar.Range) : length;
  // Keeps at least 8 pixels to grab, or the whole track when that is shorter.
  thumb = std::clamp(thumb, std::min(8, length), length);
  int travel = Bar.Range - Bar.Page;
  int start = travel > 0 ? static_cast<int>(int64_t{length - thumb} * Bar.Position / travel) : 0;
  return {0, length, start, thumb};
}

// The inverse of Track(), with the middle of the thumb placed at Along. With the same numbers, 50
// gives (50 - 12) * 300 / 75 = 152. Near the ends the result can fall outside the range;
// ScrollTo() clamps it.
int TScrollBars::PositionAt(const TBar& Bar, int Along) const {
  TTrack t = Track(Bar);
  int travel = t.Length - t.ThumbLength;
  if (travel <= 0) return 0;
  return static_cast<int>(int64_t{Along - t.ThumbLength / 2} * (Bar.Range - Bar.Page) / travel);
}

void TScrollBars::Paint(TCanvas& Canvas) const {
  auto paintBar = [&](const TBar& bar, bool horizontal) {
    if (!bar.Visible) return;
    TTrack t = Track(bar);
    TRect track = horizontal ? Rect(0, fClientHeight, fClientWidth, fClientHeight + Size)
                             : Rect(fClientWidth, 0, fClientWidth + Size, fClientHeight);
    Fill(Canvas, track, clScrollBar);
    TRect thumb = horizontal ? Rect(t.ThumbStart, track.Top, t.ThumbStart + t.ThumbLength, track.Bottom)
                             : Rect(track.Left, t.ThumbStart, track.Right, t.ThumbStart + t.ThumbLength);
    Fill(Canvas, thumb, clBtnFace);
    Frame3D(Canvas, thumb, clBtnHighlight, clBtnShadow);
  };
  paintBar(fHorz, true);
  paintBar(fVert, false);
  // The square where the two bars meet belongs to neither track and is filled separately.
  if (fHorz.Visible && fVert.Visible)
    Fill(Canvas, Rect(fClientWidth, fClientHeight, fClientWidth + Size, fClientHeight + Size), clBtnFace);
}

// Takes the press only when it lands on a visible bar. The thumb jumps to the pointer at once, and
// the bar stays in fDragging until MouseUp(), so the drag goes on when the pointer leaves the
// strip.
bool TScrollBars::MouseDown(int X, int Y) {
  if (fHorz.Visible && Y >= fClientHeight && Y < fClientHeight + Size && X < fClientWidth)
    fDragging = &fHorz;
  else if (fVert.Visible && X >= fClientWidth && X < fClientWidth + Size && Y < fClientHeight)
    fDragging = &fVert;
  else
    return false;
  // fDragging must be set by now, as MouseMove() ignores moves without it.
  MouseMove(X, Y);
  return true;
}

bool TScrollBars::MouseMove(int X, int Y) {
  if (!fDragging) return false;
  if (fDragging == &fHorz)
    ScrollTo(PositionAt(fHorz, X), fVert.Position);
  else
    ScrollTo(fHorz.Position, PositionAt(fVert, Y));
  return true;
}

// True when a drag was in progress.
bool TScrollBars::MouseUp() { return std::exchange(fDragging, nullptr) != nullptr; }

// ---- TPanel

TPanel::TPanel(TComponent* AOwner) : TWinControl(AOwner) { SetBounds(0, 0, 185, 41); }

void TPanel::SetBevelOuter(TBevelCut Value) {
  fBevelOuter = Value;
  Invalidate();
}

void TPanel::Paint(TCanvas& Canvas) {
  TRect r = Rect(0, 0, Width(), Height());
  Fill(Canvas, r, Color());
  if (fBevelOuter == bvRaised) Frame3D(Canvas, r, clBtnHighlight, clBtnShadow);
  if (fBevelOuter == bvLowered) Frame3D(Canvas, r, clBtnShadow, clBtnHighlight);
}

// ---- TButton

TButton::TButton(TComponent* AOwner) : TWinControl(AOwner) { SetBounds(0, 0, 75, 25); }

void TButton::Click() {
  if (OnClick) OnClick(this);
}

void TButton::MouseDown(TMouseButton Button, int, int) {
  if (Button != mbLeft) return;
  fDown = true;
  Invalidate();
}

void TButton::MouseUp(TMouseButton Button, int X, int Y) {
  // Counts only as the end of a press that began on this button; the exchange also clears fDown
  // when the pointer has left the button.
  if (Button != mbLeft || !std::exchange(fDown, false)) return;
  Invalidate();
  // Releasing outside the button cancels the click.
  if (Contains(Rect(0, 0, Width(), Height()), Point(X, Y))) Click();
}

void TButton::Paint(TCanvas& Canvas) {
  TRect r = Rect(0, 0, Width(), Height());
  Fill(Canvas, r, clBtnFace);
  if (fDown)
    Frame3D(Canvas, r, clBtnShadow, clBtnHighlight);
  else
    Frame3D(Canvas, r, clBtnHighlight, cl3DDkShadow);
}

// ---- TCheckBox

TCheckBox::TCheckBox(TComponent* AOwner) : TButton(AOwner) { SetBounds(0, 0, 97, 17); }

void TCheckBox::SetChecked(bool Value) {
  fChecked = Value;
  Invalidate();
}

// The state flips before OnClick runs, so the handler sees the new value. Setting it through
// SetChecked() does not call OnClick.
void TCheckBox::Click() {
  SetChecked(!fChecked);
  TButton::Click();
}

void TCheckBox::Paint(TCanvas& Canvas) { Fill(Canvas, Rect(0, 0, Width(), Height()), Color()); }

// ---- TSplitter

TSplitter::TSplitter(TComponent* AOwner) : TControl(AOwner) {
  SetBounds(0, 0, 3, 100);
  SetAlign(alLeft);
  SetParentColor(true);
  SetCursor(crHSplit);
}

void TSplitter::Paint(TCanvas& Canvas) { Fill(Canvas, Rect(0, 0, Width(), Height()), Color()); }

// The control on the splitter's own side that touches it.
TControl* TSplitter::FindControl() const {
  if (!Parent()) return nullptr;
  for (int i = 0; i < Parent()->ControlCount(); ++i) {
    TControl* c = Parent()->Controls(i);
    // The splitter serves the side it is aligned to itself: a left-aligned one resizes the
    // left-aligned control whose right edge meets its left edge. With alNone or alClient nothing
    // matches.
    if (c == this || !c->Visible() || c->Align() != Align()) continue;
    bool touches = Align() == alLeft     ? c->Left() + c->Width() == Left()
                   : Align() == alRight  ? c->Left() == Left() + Width()
                   : Align() == alTop    ? c->Top() + c->Height() == Top()
                   : Align() == alBottom ? c->Top() == Top() + Height()
                                         : false;
    if (touches) return c;
  }
  return nullptr;
}

int TSplitter::NewSize(int X, int Y) const {
  bool vertical = Vertical();
  int split = vertical ? X - fDownPos.X : Y - fDownPos.Y;
  // A right or bottom control grows when the splitter moves towards the left or the top, against
  // the coordinates.
  if (Align() == alRight || Align() == alBottom) split = -split;
  int size = (vertical ? fControl->Width() : fControl->Height()) + split;
  // The space beyond the splitter keeps MinSize as well: what the other controls of both sides leave.
  int maxSize = (vertical ? Parent()->ClientWidth() : Parent()->ClientHeight()) - fMinSize;
  for (int i = 0; i < Parent()->ControlCount(); ++i) {
    TControl* c = Parent()->Controls(i);
    if (!c->Visible()) continue;
    if (vertical && (c->Align() == alLeft || c->Align() == alRight)) maxSize -= c->Width();
    if (!vertical && (c->Align() == alTop || c->Align() == alBottom)) maxSize -= c->Height();
  }
  // The loop subtracted the resized control and the splitter too; only the control is added back,
  // so the splitter keeps its own space. With a client width of 300, fMinSize 30, a control of 100
  // and a splitter of 3, the maximum is 300 - 30 - 103 + 100 = 267.
  maxSize += vertical ? fControl->Width() : fControl->Height();
  // The minimum is applied last and so wins when the container is too small for both limits.
  return std::max(std::min(size, maxSize), fMinSize);
}

void TSplitter::ApplySize(int Size) {
  if (Vertical())
    fControl->SetWidth(Size);
  else
    fControl->SetHeight(Size);
}

void TSplitter::MouseDown(TMouseButton Button, int X, int Y) {
  if (Button != mbLeft) return;
  fControl = FindControl();
  fDownPos = Point(X, Y);
  // Without a neighbour fControl stays null, and the moves and the release that follow do nothing.
  if (fControl) fDragSize = Vertical() ? fControl->Width() : fControl->Height();
}

// Under rsUpdate the splitter moves with the control it resizes, so each move adds what the mouse moved
// from the press position in the splitter's new place.
void TSplitter::MouseMove(int X, int Y) {
  if (!fControl) return;
  if (fResizeStyle == rsUpdate) {
    ApplySize(NewSize(X, Y));
  } else {
    // The splitter stays in place during such a drag, so only the size is remembered, and
    // MouseUp() applies it.
    fDragSize = NewSize(X, Y);
  }
}

void TSplitter::MouseUp(TMouseButton Button, int X, int Y) {
  if (Button != mbLeft || !fControl) return;
  if (fResizeStyle != rsUpdate) ApplySize(fDragSize);
  fControl = nullptr;
}

// ---- TScrollBox

TScrollBox::TScrollBox(TComponent* AOwner) : TWinControl(AOwner) { SetBounds(0, 0, 185, 41); }

void TScrollBox::SetBorderStyle(TBorderStyle Value) {
  fBorderStyle = Value;
  UpdateScrollBars();
  Invalidate();
}

TRect TScrollBox::ClientRect() const { return fBars.ClientRect(); }

// The bars clamp the request, and the children then move by the difference that was really
// reached.
void TScrollBox::ScrollTo(int X, int Y) {
  int oldX = fBars.Horz().Position, oldY = fBars.Vert().Position;
  fBars.ScrollTo(X, Y);
  ScrollChildren(oldX, oldY);
}

void TScrollBox::Paint(TCanvas& Canvas) {
  Fill(Canvas, Rect(0, 0, Width(), Height()), Color());
  fBars.Paint(Canvas);
}

void TScrollBox::MouseDown(TMouseButton Button, int X, int Y) {
  int oldX = fBars.Horz().Position, oldY = fBars.Vert().Position;
  if (Button == mbLeft && fBars.MouseDown(X, Y)) ScrollChildren(oldX, oldY);
}

void TScrollBox::MouseMove(int X, int Y) {
  int oldX = fBars.Horz().Position, oldY = fBars.Vert().Position;
  if (fBars.MouseMove(X, Y)) ScrollChildren(oldX, oldY);
}

void TScrollBox::MouseUp(TMouseButton, int, int) { fBars.MouseUp(); }

bool TScrollBox::MouseWheel(int WheelDelta, bool Horizontal) {
  int oldX = fBars.Horz().Position, oldY = fBars.Vert().Position;
  // At the end of the range the turn goes to the parent, so an outer scroll box can continue it.
  if (!fBars.Wheel(WheelDelta, Horizontal)) return TWinControl::MouseWheel(WheelDelta, Horizontal);
  ScrollChildren(oldX, oldY);
  return true;
}

void TScrollBox::Resized() {
  // ClientRect() is answered by the bars, so they are fitted before the base class handles the new
  // size.
  UpdateScrollBars();
  TWinControl::Resized();
}

void TScrollBox::ControlChanged(TControl* Child) {
  TWinControl::ControlChanged(Child);
  UpdateScrollBars();
}

// The content reaches from the unscrolled origin to the farthest right and bottom edge of a child.
void TScrollBox::UpdateScrollBars() {
  // ScrollChildren() moves the children one by one, and each move reports here. Measuring halfway
  // would mix shifted and unshifted positions.
  if (fScrolling) return;
  int oldX = fBars.Horz().Position, oldY = fBars.Vert().Position;
  int w = 0, h = 0;
  for (int i = 0; i < ControlCount(); ++i) {
    TControl* c = Controls(i);
    // Only children with alNone count as content, and only they scroll; aligned ones follow the
    // client area.
    if (!c->Visible() || c->Align() != alNone) continue;
    // Adding the old position undoes the scrolling: a child 200 wide at Left -40 under position 40
    // reaches to 200.
    w = std::max(w, c->Left() + c->Width() + oldX);
    h = std::max(h, c->Top() + c->Height() + oldY);
  }
  fBars.Fit(w, h, Width(), Height());
  // Fit() may have pulled the positions back, and the children must follow. From 100 to 60 the
  // difference is -40, which moves them 40 to the right.
  ScrollChildren(oldX, oldY);
  Invalidate();
}

void TScrollBox::ScrollChildren(int OldX, int OldY) {
  int dx = fBars.Horz().Position - OldX, dy = fBars.Vert().Position - OldY;
  if (dx == 0 && dy == 0) return;
  fScrolling = true;
  for (int i = 0; i < ControlCount(); ++i) {
    TControl* c = Controls(i);
    if (c->Align() == alNone) c->SetBounds(c->Left() - dx, c->Top() - dy, c->Width(), c->Height());
  }
  fScrolling = false;
  Invalidate();
}

TImage::TImage(TComponent* AOwner) : TControl(AOwner), fPicture(std::make_unique<TPicture>()) {
  SetBounds(0, 0, 105, 105);
  // The handler captures this; the image owns the picture it is attached to.
  fPicture->OnChange = [this](TObject*) { PictureChanged(); };
}

void TImage::SetAutoSize(bool Value) {
  fAutoSize = Value;
  FitToPicture();
}

// The returned handle is the key for removal. Handles count up and are not given out again after a
// removal, so an old one does not hit a later handler.
int TImage::AddPictureChangeHandler(TPictureChangeHandler Handler) {
  fPictureHandlers.emplace_back(fNextHandle, std::move(Handler));
  return fNextHandle++;
}

void TImage::RemovePictureChangeHandler(int Handle) {
  std::erase_if(fPictureHandlers, [Handle](const auto& h) { return h.first == Handle; });
}

void TImage::SetZoom(double Value) {
  fZoom = std::clamp(Value, kMinZoom, kMaxZoom);
  FitToPicture();
  Invalidate();
}

void TImage::PictureChanged() {
  // The scaled rows come from the old pixels and must go before the next paint.
  fScaled.Clear();
  FitToPicture();
  Invalidate();
  // Handlers may add or remove handlers: each one still registered is called with a copy of itself.
  std::vector<int> handles;
  // Only the handles are noted, so a handler added during the round waits for the next change, and
  // one removed before its turn is skipped.
  for (const auto& h : fPictureHandlers) handles.push_back(h.first);
  for (int handle : handles) {
    auto it = std::find_if(fPictureHandlers.begin(), fPictureHandlers.end(),
                           [handle](const auto& h) { return h.first == handle; });
    if (it == fPictureHandlers.end()) continue;
    // The copy keeps the function alive when it removes itself, or when an added handler makes the
    // vector reallocate.
    const TPictureChangeHandler handler = it->second;
    handler();
  }
}

void TImage::Paint(TCanvas& Canvas) {
  TGraphic* g = fPicture->Graphic();
  if (!g || g->Width() <= 0 || g->Height() <= 0) return;
  const TRect r = Rect(0, 0, Scaled(g->Width()), Scaled(g->Height()));
  auto* b = dynamic_cast<TBitmap*>(g);
  // Rows can be read directly only from an opaque bitmap with pixels; other graphics draw
  // themselves stretched.
  if (!b || b->Transparent() || !b->Bits()) return Canvas.StretchDraw(r, g);
  std::vector<TRGBQuad> quads;
  fScaled.Draw(Canvas, r, b->Width(), b->Height(), [b, &quads](int Y, int X, int Count, uint8_t* Rgb) {
    quads.resize(static_cast<size_t>(Count));
    b->ReadRow(Y, X, Count, quads.data());
    // The quad stores blue first, while the scaler's row takes red, green, blue.
    for (const TRGBQuad& q : quads) *Rgb++ = q.rgbRed, *Rgb++ = q.rgbGreen, *Rgb++ = q.rgbBlue;
  });
}

void TImage::FitToPicture() {
  // An empty picture leaves the size as it is, so the control does not shrink to nothing.
  if (fAutoSize && fPicture->Width() > 0 && fPicture->Height() > 0)
    SetBounds(Left(), Top(), Scaled(fPicture->Width()), Scaled(fPicture->Height()));
}

// ---- TForm

TForm::TForm(TComponent* AOwner) : TWinControl(AOwner) {
  // A form starts hidden; Run() shows the main one.
  SetVisible(false);
  SetBounds(0, 0, 320, 240);
}

// Closing hides the form without freeing it, and closing the main form also ends the application.
void TForm::Close() {
  SetVisible(false);
  if (Application()->MainForm() == this) Application()->Terminate();
}

void TForm::Paint(TCanvas& Canvas) { Fill(Canvas, Rect(0, 0, Width(), Height()), Color()); }

void TForm::AfterConstruction() {
  // The flag is set before the handler runs, so OnCreate fires once, even if the handler leads
  // back here.
  if (std::exchange(fCreated, true)) return;
  if (OnCreate) OnCreate(this);
}

void TForm::BeforeDestruction() {
  if (std::exchange(fDestroyed, true)) return;
  if (OnDestroy) OnDestroy(this);
}

void TFormDeleter::operator()(TForm* Form) const {
  if (!Form) return;
  // OnDestroy has to run before delete, while the derived form and its members are still whole.
  Form->BeforeDestruction();
  delete Form;
}

// ---- TOpenPictureDialog

namespace {
TOpenPictureDialog::TRunner& DialogRunner() {
  // A local static is created on first use, so a runner can be set while other statics are still
  // being initialised. Until one is set it is empty, and Execute() returns false.
  static TOpenPictureDialog::TRunner runner;
  return runner;
}
}  // namespace

bool TOpenPictureDialog::Execute() {
  std::optional<std::string> chosen;
  if (DialogRunner()) chosen = DialogRunner()(*this);
  // A cancelled dialog keeps the previous file name and folder.
  if (!chosen) return false;
  fFileName = *chosen;
  // The folder is kept for the next start: "/a/b.png" gives "/a", while "/b.png" gives "/" rather
  // than an empty text. A name without a slash leaves it unchanged.
  if (const size_t slash = chosen->find_last_of('/'); slash != std::string::npos)
    fLastFolder = chosen->substr(0, slash == 0 ? 1 : slash);
  return true;
}

std::string TOpenPictureDialog::StartFolder() const { return fInitialDir.empty() ? fLastFolder : fInitialDir; }

void TOpenPictureDialog::SetRunner(TRunner Runner) { DialogRunner() = std::move(Runner); }

// ---- TApplication

TApplication::TApplication() = default;
TApplication::~TApplication() { DestroyForms(); }

void TApplication::DestroyForms() {
  // Cleared first, so that code run by a dying form does not find the main form through the
  // application.
  fMainForm = nullptr;
  while (!fForms.empty()) fForms.pop_back();
}

void TApplication::Run() {
  // A Terminate() called before the loop starts, for example from OnCreate, keeps it from
  // starting.
  if (!fHandle || !fMainForm || fTerminated) return;
  fMainForm->SetVisible(true);
  fHandle->Run(*fMainForm);
}

void TApplication::Terminate() {
  fTerminated = true;
  if (fHandle) fHandle->Quit();
}

// Runs one event and reports a std::exception thrown by it, so that a failing handler does not
// unwind the event loop.
void TApplication::Dispatch(const std::function<void()>& Event) {
  try {
    Event();
  } catch (const std::exception& e) {
    ShowException(e);
  }
}

// Without a platform handle there is no window to show the message in, so it goes to standard
// error.
void TApplication::ShowException(const std::exception& E) {
  if (fHandle)
    fHandle->ShowMessage(E.what());
  else
    std::cerr << E.what() << std::endl;
}

// Never destroyed: a program ended through exit() (as Qt ends one whose X connection broke) must not free its
// forms in the exit handlers, where the statics they use (settings, the picture registry) may be gone
// already. A program that returns from main frees them first (DestroyForms).
TApplication* Application() {
  static auto* application = new TApplication;
  return application;
}

}  // namespace vcl
