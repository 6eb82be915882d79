/*
 * Draws a stack of image layers at a chosen zoom, with scrolling, grey windowing and change
 * notification. Pixels go from the layers through Shown, which gives layer 0 or a cached merge,
 * into fScaled, which Paint draws from. After a change of pixels, Update drops both caches, refits
 * the scroll bars, tells the change handlers and asks for a repaint. Windowing uses the same path:
 * it writes new pixels into layer 0 and calls Update. PostMessage queues requests under a lock,
 * and ProcessMessages carries them out one by one.
 */
#include "desktop/viewer/imageview.h"

#include <algorithm>

#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ielayers.h"
#include "desktop/viewer/cursors.h"

namespace vcl {

namespace {
constexpr int kBorder = 1;  // width of the bsSingle frame
}

TImageView::TImageView(TComponent* AOwner) : TWinControl(AOwner) {
  // Layer 0 has to exist before anything else runs: Layer0, IEBitmap and Shown index fLayers
  // without a check.
  fLayers.push_back(std::make_unique<ie::TIEImageLayer>());
  SetBounds(0, 0, 100, 100);
  SetCursor(IECursorCrossSquare);
  if (AOwner)
    for (int id = IECursorFirst; id <= IECursorLast; ++id) {
      TCursorImage image;
      IECursorImage(id, image);
      RegisterScreenCursor(id, image);
    }
}

TImageView::~TImageView() {
  // Handlers are told while the layers and the input front still exist; the front goes next,
  // before the members it may refer to.
  NotifyChange(ie::iectDestroying);
  fIO.reset();
}

ie::TImageIO* TImageView::IO() {
  if (!fIO) {
    fIO = std::make_unique<ie::TImageIO>();
    fIO->SetAttachedImageView(this);
    // Both events are handed over once, when the front is created, so they have to be set before
    // the first call of IO.
    fIO->OnProgress = OnProgress;
    fIO->OnFinishWork = OnFinishWork;
  }
  return fIO.get();
}

void TImageView::SetLegacyBitmap(bool Value) {
  if (Value == fLegacyBitmap) return;
  fLegacyBitmap = Value;
  Layer0()->SetLocation(Value ? ie::ieTBitmap : ie::ieMemory);
}

TBitmap* TImageView::Bitmap() { return fLegacyBitmap ? Layer0()->VclBitmap() : nullptr; }

void TImageView::SetLayersCurrent(int Index) {
  // This check keeps fLayersCurrent a valid index, which IEBitmap and MoveCurrentLayer rely on.
  if (Index >= 0 && Index < LayersCount()) fLayersCurrent = Index;
}

void TImageView::MoveCurrentLayer(int X, int Y) {
  ie::TIEImageLayer& l = *fLayers[static_cast<size_t>(fLayersCurrent)];
  l.PosX = X;
  l.PosY = Y;
  ShownChanged();
}

void TImageView::LayersClear() {
  // Layer 0 is kept as an object and reset field by field; only the layers above it are destroyed.
  fLayers.resize(1);
  ie::TIEImageLayer& first = *fLayers[0];
  first.Bitmap->FreeImage(true);
  first.PosX = first.PosY = 0;
  first.Operation = ie::ielNormal;
  first.Opacity = 1;
  first.Name.clear();
  first.Visible = true;
  first.Locked = first.IsMask = first.Clipped = false;
  // The old index may lie past the end of the shortened list.
  fLayersCurrent = 0;
  ShownChanged();
}

void TImageView::LayersAdd(ie::TIELayerList Layers, bool Replace) {
  // An empty list changes nothing, even with Replace.
  if (Layers.empty()) return;
  auto next = Layers.begin();
  if (Replace) {
    LayersClear();
    // Layer 0 keeps its bitmap object (it may live in the legacy TBitmap and be an input front's target).
    ie::TIEImageLayer& first = *fLayers[0];
    // Steps past the first new layer, whose fields are copied into layer 0, so that the loop at
    // the end appends only the rest.
    ie::TIEImageLayer& from = **next++;
    first.Bitmap->Assign(from.Bitmap.get());
    first.PosX = from.PosX;
    first.PosY = from.PosY;
    first.Operation = from.Operation;
    first.Opacity = from.Opacity;
    first.Name = from.Name;
    first.Visible = from.Visible;
    first.Locked = from.Locked;
    first.IsMask = from.IsMask;
    first.Clipped = from.Clipped;
    first.MaskDefault = from.MaskDefault;
    first.MaskEnabled = from.MaskEnabled;
    first.BlendKey = from.BlendKey;
    first.Flags = from.Flags;
  }
  // The remaining layers change owner without a copy of their pixels; the current layer stays as
  // it was.
  for (; next != Layers.end(); ++next) fLayers.push_back(std::move(*next));
  ShownChanged();
}

void TImageView::ShownChanged() {
  fMerged.reset();
  fScaled.Clear();
}

void TImageView::ImageChange(int) {
  fScaled.Clear();
  Invalidate();
}

ie::TIEBitmap& TImageView::Shown() {
  // A single layer is shown directly, so its position, opacity and visibility have no effect here.
  if (fLayers.size() == 1) return *Layer0();
  if (!fMerged) {
    // The canvas spans every layer; its origin is the top-left corner of them all.
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The first layer counted sets the bounds outright. Starting from the zeros would pull the
    // origin in: a lone span of 50 to 150 would become 0 to 150.
    bool first = true;
    for (const auto& l : fLayers) {
      if (l->IsMask || l->Bitmap->IsEmpty()) continue;
      const int lx1 = l->PosX + l->Bitmap->Width(), ly1 = l->PosY + l->Bitmap->Height();
      x0 = first ? l->PosX : std::min(x0, l->PosX);
      y0 = first ? l->PosY : std::min(y0, l->PosY);
      x1 = first ? lx1 : std::max(x1, lx1);
      y1 = first ? ly1 : std::max(y1, ly1);
      first = false;
    }
    fMerged = std::make_unique<ie::TIEBitmap>();
    // Positions are shifted for the merge so that the canvas starts at (0, 0), then put back.
    // Layers 100 wide at X -10 and 50 give x0 = -10 and x1 = 150: a canvas 160 wide, with the
    // layers at 0 and 60.
    for (auto& l : fLayers) l->PosX -= x0, l->PosY -= y0;
    ie::IEMergeLayers(fLayers, x1 - x0, y1 - y0, *fMerged);
    for (auto& l : fLayers) l->PosX += x0, l->PosY += y0;
  }
  return *fMerged;
}

void TImageView::Update() {
  // An update that does not come from SetWindow means another image is shown, so the stored values
  // and a drag in progress are dropped.
  if (!fWindowing) {
    fWindowValues.reset();
    fWindowDrag = false;
  }
  ShownChanged();
  // The bitmap is brought up to date before the scroll bars are fitted, as they take their ranges
  // from its size.
  if (fLegacyBitmap) Layer0()->UpdateFromTBitmap();
  UpdateScrollBars();
  NotifyChange(ie::iectGeneral);
  Invalidate();
}

void TImageView::Clear() {
  ie::TIEBitmap& b = *IEBitmap();
  if (b.Width() > 0 && b.Height() > 0) {
    // Palette and grey formats could not hold an arbitrary background colour, so they become
    // 24-bit before the fill.
    if (b.PixelFormat() != ie::ie24RGB && b.PixelFormat() != ie::ie32RGB) b.SetPixelFormat(ie::ie24RGB);
    const TColor c = ColorToRGB(fBackground);
    b.RemoveAlphaChannel(false);
    b.Fill(ie::TRGBA{GetBValue(c), GetGValue(c), GetRValue(c), 255});
  }
  Update();
}

void TImageView::SetBorderStyle(TBorderStyle Value) {
  fBorderStyle = Value;
  UpdateScrollBars();
  Invalidate();
}

void TImageView::SetBackground(TColor Value) {
  fBackground = Value;
  // The reduced copies have the background blended into them where the image has alpha. The merged
  // canvas does not, so it is kept.
  fScaled.Clear();
  Invalidate();
}

void TImageView::ScrollTo(int X, int Y) {
  fBars.ScrollTo(X, Y);
  Invalidate();
}

TRect TImageView::ViewRect() const {
  int b = fBorderStyle == bsSingle ? kBorder : 0;
  // Takes off the frame only; Paint leaves out the scroll bars itself. The inner max keeps the
  // size from going negative when the control is smaller than its frame.
  return Rect(b, b, std::max(Width() - b, b), std::max(Height() - b, b));
}

void TImageView::UpdateScrollBars() {
  TRect v = ViewRect();
  ie::TIEBitmap& shown = Shown();
  fBars.Fit(Scaled(shown.Width()), Scaled(shown.Height()), v.Width(), v.Height());
}

void TImageView::SetZoom(double Value, int X, int Y) {
  Value = std::clamp(Value, vcl::kMinZoom, vcl::kMaxZoom);
  const TRect v = ViewRect();
  const int cx = X - v.Left, cy = Y - v.Top;
  // The image point under (X, Y), before and after.
  const double ix = (cx + fBars.Horz().Position) / fZoom, iy = (cy + fBars.Vert().Position) / fZoom;
  fZoom = Value;
  // The ranges have to fit the new scale before ScrollTo, which works within them.
  UpdateScrollBars();
  fBars.ScrollTo(static_cast<int>(std::lround(ix * fZoom)) - cx, static_cast<int>(std::lround(iy * fZoom)) - cy);
  Invalidate();
}

void TImageView::SetZoom(double Value) {
  const TRect v = ViewRect();
  SetZoom(Value, (v.Left + v.Right) / 2, (v.Top + v.Bottom) / 2);
}


double TImageView::FitZoom() {
  ie::TIEBitmap& shown = Shown();
  if (shown.Width() <= 0 || shown.Height() <= 0) return 1;
  const TRect v = ViewRect();
  // The tighter direction decides: a 1000 x 500 image in a 500 x 500 view gives 0.5 and 1, so 0.5.
  return std::clamp(std::min(double(v.Width()) / shown.Width(), double(v.Height()) / shown.Height()), vcl::kMinZoom, vcl::kMaxZoom);
}

void TImageView::Resized() {
  UpdateScrollBars();
  TWinControl::Resized();
}

void TImageView::Paint(TCanvas& Canvas) {
  TRect v = ViewRect();
  Canvas.SetBrushColor(fBackground);
  Canvas.FillRect(Rect(0, 0, Width(), Height()));
  if (fBorderStyle == bsSingle) {
    Canvas.SetBrushColor(clBtnShadow);
    for (const TRect& edge : {Rect(0, 0, Width(), 1), Rect(0, 0, 1, Height()), Rect(0, Height() - 1, Width(), Height()),
                              Rect(Width() - 1, 0, Width(), Height())})
      Canvas.FillRect(edge);
  }
  TRect client = fBars.ClientRect();
  client = Rect(v.Left, v.Top, v.Left + client.Width(), v.Top + client.Height());
  // The image through the part of the view that the scroll bars leave; the bars beside it.
  TOffsetCanvas view(Canvas, {}, client);
  // The scroll position moves the image up and left: with the frame at 1 and a position of 300,
  // its left edge is at -299.
  const int x = client.Left - fBars.Horz().Position, y = client.Top - fBars.Vert().Position;
  ie::TIEBitmap& shown = Shown();
  if (shown.PixelFormat() != ie::ieNull) {
    // Pixels with an alpha channel are blended over the background.
    ie::TIEBitmap* alpha = shown.HasAlphaChannel() ? shown.AlphaChannel() : nullptr;
    const TColor back = ColorToRGB(fBackground);
    const int br = GetRValue(back), bg = GetGValue(back), bb = GetBValue(back);
    fScaled.Draw(view, Rect(x, y, x + Scaled(shown.Width()), y + Scaled(shown.Height())), shown.Width(), shown.Height(),
                 [&](int Y, int X, int Count, uint8_t* Rgb) {
                   const bool rgb = shown.PixelFormat() == ie::ie24RGB;
                   const ie::TRGB* row = rgb ? shown.GetPPixels_ie24RGB(X, Y) : nullptr;
                   for (int i = 0; i < Count; ++i, Rgb += 3) {
                     // The row pointer already starts at column X, so it is indexed by i alone.
                     // Other formats go through the slower pixel getter, which gives RGB for each
                     // pixel.
                     const ie::TRGB c = rgb ? row[i] : shown.GetPixels(X + i, Y);
                     if (!alpha) {
                       Rgb[0] = c.r, Rgb[1] = c.g, Rgb[2] = c.b;
                       continue;
                     }
                     const int a = alpha->GetPixels_ie8(X + i, Y);
                     // Adding 127 rounds to nearest. A value of 200 with alpha 128 over a
                     // background of 100 gives (25600 + 12700 + 127) / 255 = 150.
                     Rgb[0] = static_cast<uint8_t>((c.r * a + br * (255 - a) + 127) / 255);
                     Rgb[1] = static_cast<uint8_t>((c.g * a + bg * (255 - a) + 127) / 255);
                     Rgb[2] = static_cast<uint8_t>((c.b * a + bb * (255 - a) + 127) / 255);
                   }
                 });
  }
  // The bars are painted with their origin inside the frame, the same coordinates that the mouse
  // methods pass to them.
  TOffsetCanvas bars(Canvas, Point(v.Left, v.Top), Rect(0, 0, v.Width(), v.Height()));
  fBars.Paint(bars);
}

void TImageView::SetWindowValues(std::unique_ptr<ie::TIEBitmap> Values, TGreyWindow Window, double Offset) {
  fWindowValues = std::move(Values);
  fWindowOffset = Offset;
  // Kept apart from fWindow, as the double click returns to it and the drag speed is taken from
  // it. Null values make SetWindow return at once, leaving the image's pixels as they are.
  fFirstWindow = Window;
  SetWindow(Window);
}

// The values in the display range of the window, converted to RGB as grey bitmaps are, into layer 0.
void TImageView::SetWindow(TGreyWindow Window) {
  if (!fWindowValues) return;
  fWindow = {Window.Centre, std::max(Window.Width, 1.0)};
  ie::TIEBitmap shown;
  // Works on a copy, so that the stored values stay whole for the next window.
  shown.Assign(fWindowValues.get());
  const double centre = fWindow.Centre + fWindowOffset;
  // The window is in the picture's units and the offset brings it to stored values. Centre 40,
  // width 400 and offset 1024 give a centre of 1064, black at 864 and white at 1263. Both have to
  // be set before the conversion to 24-bit, which uses them.
  shown.SetBlackValue(centre - fWindow.Width / 2);
  shown.SetWhiteValue(centre + fWindow.Width / 2 - 1);
  shown.SetPixelFormat(ie::ie24RGB);
  Layer0()->Assign(&shown);
  // Without this flag, Update would take the new pixels for another image and discard the values
  // they came from.
  fWindowing = true;
  Update();
  fWindowing = false;
  if (OnWindowChange) OnWindowChange(this);
}

void TImageView::MouseDown(TMouseButton Button, int X, int Y) {
  TRect v = ViewRect();
  if (Button == mbLeft && fBars.MouseDown(X - v.Left, Y - v.Top)) Invalidate();
  if (Button != mbRight) return;
  if (!fWindowValues && OnWindowNeeded) OnWindowNeeded(this);
  // Tested after the handler has had its chance to set values; the drag then starts from the
  // window it gave.
  fWindowDrag = fWindowValues != nullptr;
  fDragFrom = Point(X, Y);
  fDragWindow = fWindow;
}

// A screen pixel of drag moves the window by a 256th of the first window's width (of 16 at least).
void TImageView::MouseMove(int X, int Y) {
  TRect v = ViewRect();
  if (fBars.MouseMove(X - v.Left, Y - v.Top)) Invalidate();
  if (!fWindowDrag) return;
  // A first width of 400 gives 1.5625 per pixel; one of 8 counts as 16 and gives 0.0625. The
  // change is measured from the window at the press, so rounding does not build up and dragging
  // back to the start restores it.
  const double step = std::max(fFirstWindow.Width, 16.0) / 256;
  SetWindow({fDragWindow.Centre + (Y - fDragFrom.Y) * step, fDragWindow.Width + (X - fDragFrom.X) * step});
}

void TImageView::MouseUp(TMouseButton Button, int, int) {
  fBars.MouseUp();
  if (Button == mbRight) fWindowDrag = false;
}

void TImageView::MouseDoubleClick(TMouseButton, int, int) {
  if (fWindowValues) SetWindow(fFirstWindow);
}

bool TImageView::MouseWheel(int WheelDelta, bool Horizontal) {
  // A wheel turn the bars do not use goes to the base class, whose answer is returned.
  if (!fBars.Wheel(WheelDelta, Horizontal)) return TControl::MouseWheel(WheelDelta, Horizontal);
  Invalidate();
  return true;
}

int TImageView::RegisterBitmapChangeEvent(ie::TIEBitmapChangeEvent Handler) {
  fChangeHandlers.emplace_back(fNextHandle, std::move(Handler));
  // Handles count up and are not given out again, so an old one cannot remove a later handler.
  return fNextHandle++;
}

void TImageView::RemoveBitmapChangeEvent(int Handle) {
  std::erase_if(fChangeHandlers, [Handle](const auto& h) { return h.first == Handle; });
}

// Handlers may remove themselves or others while they are called: each one still registered is called
// with a copy of itself.
void TImageView::NotifyChange(ie::TIEChangeType Change) {
  // The handles are listed first, so a handler registered during the round is not called until the
  // next change.
  std::vector<int> handles;
  for (const auto& h : fChangeHandlers) handles.push_back(h.first);
  for (int handle : handles) {
    auto it = std::find_if(fChangeHandlers.begin(), fChangeHandlers.end(),
                           [handle](const auto& h) { return h.first == handle; });
    if (it == fChangeHandlers.end()) continue;
    const ie::TIEBitmapChangeEvent handler = it->second;
    handler(IEBitmap(), Change);
  }
}

void TImageView::IONotify(ie::TImageIO* IO, ie::TIEIOWorkType WorkType) {
  // The specific event comes first, then OnIONotify, which gets every work type.
  if (WorkType == ie::ieftBeforeLoad && OnBeforeLoadImage) OnBeforeLoadImage(this);
  if (WorkType == ie::ieftAfterLoad && OnImageLoaded) OnImageLoaded(this);
  if (OnIONotify) OnIONotify(this, IO, WorkType);
}

void TImageView::PostMessage(int Msg, intptr_t WParam, intptr_t) {
  {
    std::lock_guard lock(fMessagesLock);
    fMessages.push_back({Msg, WParam});
  }
  // Called after the lock is released: the mutex is not recursive, so a handler that posted or
  // processed messages at once would otherwise deadlock.
  if (OnMessagePosted) OnMessagePosted();
}

void TImageView::ProcessMessages() {
  for (;;) {
    TMessage m;
    {
      std::lock_guard lock(fMessagesLock);
      if (fMessages.empty()) return;
      // The message is taken out and the lock released before it is handled, so handlers may post
      // more. Those are handled in this same loop, which ends only when the queue is empty.
      m = fMessages.front();
      fMessages.pop_front();
    }
    switch (m.Msg) {
      case ie::IEM_UPDATE: Update(); break;
      case ie::IEM_IONOTIFY: IONotify(fIO.get(), static_cast<ie::TIEIOWorkType>(m.WParam)); break;
      case ie::IEM_PROGRESS:
        if (OnProgress) OnProgress(this, static_cast<int>(m.WParam));
        break;
      case ie::IEM_FINISHWORK:
        if (OnFinishWork) OnFinishWork(this);
        break;
      default: break;
    }
  }
}

}  // namespace vcl
