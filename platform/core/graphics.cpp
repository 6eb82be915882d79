// TCanvas, TGraphic, TIcon and TPicture.
#include <algorithm>
#include <new>
#include <typeinfo>

#include "platform/core/byteorder.h"
#include "platform/core/graphics.h"
#include "platform/core/sysutils.h"

namespace vcl {

namespace {
// Right and Bottom are exclusive: a surface 10 pixels wide accepts X from 0 to 9.
bool Contains(const TRect& R, int X, int Y) { return X >= R.Left && X < R.Right && Y >= R.Top && Y < R.Bottom; }

}  // namespace

// Rectangles that do not meet come out inverted rather than zeroed: spans 0..10 and 20..30 give
// Left 20 and Right 10, a Width of -10. Callers must therefore test for 0 or less, as FillRect
// does.
TRect IntersectRect(const TRect& A, const TRect& B) {
  return Rect(std::max(A.Left, B.Left), std::max(A.Top, B.Top), std::min(A.Right, B.Right),
              std::min(A.Bottom, B.Bottom));
}

// ---- TCanvas

TColor TCanvas::Pixels(int X, int Y) const { return Contains(ClipRect(), X, Y) ? GetPixel(X, Y) : -1; }

void TCanvas::SetPixels(int X, int Y, TColor Color) {
  if (!Contains(ClipRect(), X, Y)) return;
  // System colours are negative numbers, so they are resolved first; the mask then leaves the 24
  // colour bits that PutPixel expects. clBtnFace, index 15, becomes RGB(240, 240, 240).
  PutPixel(X, Y, ColorToRGB(Color) & 0xFFFFFF);
  Changed();
}

void TCanvas::FillRect(const TRect& R) {
  // FillSurface does no clipping of its own, so the rectangle is cut to the surface here.
  TRect r = IntersectRect(R, ClipRect());
  if (r.Width() <= 0 || r.Height() <= 0) return;
  FillSurface(r, ColorToRGB(brushColor_) & 0xFFFFFF);
  Changed();
}

void TCanvas::Draw(int X, int Y, TGraphic* G) {
  if (G) StretchDraw(Rect(X, Y, X + G->Width(), Y + G->Height()), G);
}

void TCanvas::StretchDraw(const TRect& R, TGraphic* G) {
  if (!G) return;
  // Graphics draw through the surface primitives, which do not notify, so the single Changed below
  // reports the whole operation.
  G->Draw(this, R);
  Changed();
}

void TCanvas::FillSurface(const TRect& R, TColor Rgb) {
  for (int y = R.Top; y < R.Bottom; ++y)
    for (int x = R.Left; x < R.Right; ++x) PutPixel(x, y, Rgb);
}

void TCanvas::Changed() {
  if (OnChange) OnChange(this);
}

// ---- TGraphic

void TGraphic::SetSize(int AWidth, int AHeight) {
  SetWidth(AWidth);
  SetHeight(AHeight);
}

bool TGraphic::Empty() const { return Width() == 0 || Height() == 0; }

void TGraphic::ReadData(TStream* Stream) { LoadFromStream(Stream); }

void TGraphic::WriteData(TStream* Stream) { SaveToStream(Stream); }

void TGraphic::LoadFromFile(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&file);
}

void TGraphic::SaveToFile(const std::string& FileName) {
  TFileStream file(FileName, fmCreate);
  SaveToStream(&file);
}

void TGraphic::SetModified(bool Value) {
  if (Value)
    Changed();
  else
    modified_ = false;
}

void TGraphic::SetTransparent(bool Value) {
  if (Value == transparent_) return;
  transparent_ = Value;
  Changed();
}

void TGraphic::Changed() {
  // The flag is set before the handler runs, so a handler that asks Modified() sees true.
  modified_ = true;
  if (OnChange) OnChange(this);
}

// ---- TIcon
// An icon file: a 6-byte header (reserved 0, type 1 icon or 2 cursor, image count), one 16-byte
// directory entry per image (width, height, colours, reserved, two words, the image's byte size
// and its offset from the start of the file), then the images.

namespace {
constexpr size_t kIconHeader = 6, kIconEntry = 16;
}

TIcon::TIcon() : TGraphic(true) {}

// Non-empty data holds at least the header and one directory entry, 22 bytes, because
// LoadFromStream refuses a count of 0. Reading bytes 6 and 7 for the size therefore needs only the
// empty test.
int TIcon::Width() const { return data_.empty() ? 0 : data_[kIconHeader] ? data_[kIconHeader] : 256; }

int TIcon::Height() const { return data_.empty() ? 0 : data_[kIconHeader + 1] ? data_[kIconHeader + 1] : 256; }

void TIcon::SetWidth(int) {
  // An empty icon accepts the call but stores nothing, so its size stays 0.
  if (!Empty()) throw EInvalidGraphicOperation("Cannot change the size of an icon");
}

void TIcon::SetHeight(int Value) { SetWidth(Value); }

void TIcon::Assign(TPersistent* Source) {
  if (Source == this) return;
  if (Source && !dynamic_cast<TIcon*>(Source)) {
    // Reaches TPersistent::Assign, which asks the source to copy itself. A TPicture holding a
    // TIcon answers by calling this method again with that icon.
    TGraphic::Assign(Source);
    return;
  }
  data_ = Source ? static_cast<TIcon*>(Source)->data_ : std::vector<uint8_t>{};
  Changed();
}

// The images are decoded by the picture readers; the icon itself leaves the canvas untouched.
void TIcon::Draw(TCanvas*, const TRect&) {}

// Checks the header, then the directory, then the extent of the images, each against the bytes the
// stream has left. Everything is built in a local buffer, so a failure leaves the current icon in
// place.
void TIcon::LoadFromStream(TStream* Stream) {
  auto fail = [] { throw EInvalidGraphic("Icon image is not valid"); };
  // Measured before the first read, so it counts from the start of the icon, as the directory's
  // offsets do.
  int64_t available = Stream->Size() - Stream->Position();
  uint8_t header[kIconHeader];
  if (available < int64_t{kIconHeader}) fail();
  Stream->ReadBuffer(header, kIconHeader);
  TByteReader h(header);
  const unsigned reserved = h.read_u16le(), type = h.read_u16le(), count = h.read_u16le();
  if (reserved != 0 || (type != 1 && type != 2) || count == 0) fail();
  // Two images give 6 + 16 * 2 = 38; no image may start before this point.
  uint64_t directoryEnd = kIconHeader + kIconEntry * count;
  if (directoryEnd > static_cast<uint64_t>(available)) fail();
  std::vector<uint8_t> data(directoryEnd);
  std::copy(header, header + kIconHeader, data.begin());
  Stream->ReadBuffer(data.data() + kIconHeader, static_cast<int64_t>(directoryEnd - kIconHeader));
  uint64_t end = directoryEnd;
  TByteReader entries(data);
  entries.skip(kIconHeader);
  for (unsigned i = 0; i < count; ++i) {
    // Skips the size, colour and word fields to reach the byte size and offset. The directory is
    // already known to be complete, so the reader cannot run out and Good() needs no test.
    entries.skip(8);
    const uint64_t size = entries.read_u32le(), offset = entries.read_u32le();
    if (size == 0 || offset < directoryEnd) fail();
    // Images may come in any order, so the furthest end counts. Both values come from 32 bits, so
    // the 64-bit sum cannot wrap. After a 38-byte directory, 1000 bytes at 38 and 2000 at 1038
    // give 3038.
    end = std::max(end, offset + size);
  }
  if (end > static_cast<uint64_t>(available)) fail();
  try {
    // Growing may move the buffer, which leaves the entries reader pointing at old memory; it must
    // not be used from here on.
    data.resize(end);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  Stream->ReadBuffer(data.data() + directoryEnd, static_cast<int64_t>(end - directoryEnd));
  data_.swap(data);
  Changed();
}

void TIcon::SaveToStream(TStream* Stream) { Stream->WriteBuffer(data_.data(), static_cast<int64_t>(data_.size())); }

std::unique_ptr<TGraphic> TIcon::NewOfSameClass() const { return std::make_unique<TIcon>(); }

// ---- TPicture

namespace {
struct TFileFormat {
  std::string Extension;  // lower case, no dot
  std::string Description;
  TGraphicClass GraphicClass;
};

std::vector<TFileFormat>& FileFormats() {
  // Built on the first call, so a registration made during static initialisation in another source
  // file already finds the list.
  static std::vector<TFileFormat> formats{{"bmp", "Bitmaps", GraphicClassOf<TBitmap>()}};
  return formats;
}

}  // namespace

void TPicture::RegisterFileFormat(const std::string& AExtension, const std::string& ADescription,
                                  const TGraphicClass& AGraphicClass) {
  FileFormats().push_back({LowerCase(AExtension), ADescription, AGraphicClass});
}

void TPicture::UnregisterGraphicClass(const TGraphicClass& AClass) {
  // Compares exact types, so registrations of derived classes stay. An earlier registration of the
  // same extension by another class takes effect again.
  std::erase_if(FileFormats(), [&](const TFileFormat& F) { return F.GraphicClass == AClass; });
}

void TPicture::LoadFromFile(const std::string& FileName) {
  size_t dot = FileName.rfind('.');
  size_t slash = FileName.rfind('/');
  // A dot before the last slash belongs to a directory: "/a.b/file" has no extension, while
  // "photo.BMP" gives "bmp".
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                        ? std::string()
                        : LowerCase(FileName.substr(dot + 1));
  const auto& formats = FileFormats();
  // Searches from the back so that later registrations win, passing over abstract classes, which
  // have no factory.
  auto it = std::find_if(formats.rbegin(), formats.rend(),
                         [&](const TFileFormat& F) { return F.Extension == ext && F.GraphicClass.Create; });
  if (it == formats.rend()) throw EInvalidGraphic("Unknown picture file extension (." + ext + ")");
  std::unique_ptr<TGraphic> g = it->GraphicClass.Create();
  // The new graphic loads before it is held, so an exception here leaves the old one untouched and
  // OnChange silent.
  g->LoadFromFile(FileName);
  Hold(std::move(g));
}

std::string GraphicFilter(const TGraphicClass& GraphicClass) {
  std::string all, each;
  const auto& formats = FileFormats();
  for (auto it = formats.rbegin(); it != formats.rend(); ++it) {
    // The class test needs an object, so a temporary graphic is created for each candidate and
    // dropped at once.
    if (!it->GraphicClass.Create || !GraphicClass.IsInstance(*it->GraphicClass.Create())) continue;
    std::string mask = "*." + it->Extension;
    all += (all.empty() ? "" : ";") + mask;
    each += "|" + it->Description + " (" + mask + ")|" + mask;
  }
  // With only the initial entry, all is "*.bmp" and each is "|Bitmaps (*.bmp)|*.bmp", giving "All
  // (*.bmp)|*.bmp|Bitmaps (*.bmp)|*.bmp".
  return "All (" + all + ")|" + all + each;
}

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

void TPicture::SetGraphic(TGraphic* Value) {
  std::unique_ptr<TGraphic> copy;
  if (Value) {
    copy = Value->NewOfSameClass();
    // The copy is finished before Hold releases the old graphic, so Value may be the very graphic
    // held here.
    copy->Assign(Value);
  }
  Hold(std::move(copy));
}

// Not a plain getter: when something other than a bitmap is held, the call discards it and fires
// OnChange. The picture keeps ownership of the result.
TBitmap* TPicture::Bitmap() {
  if (auto* b = dynamic_cast<TBitmap*>(graphic_.get())) return b;
  auto b = std::make_unique<TBitmap>();
  TBitmap* result = b.get();
  Hold(std::move(b));
  return result;
}

void TPicture::Assign(TPersistent* Source) {
  if (!Source)
    SetGraphic(nullptr);
  else if (auto* p = dynamic_cast<TPicture*>(Source))
    SetGraphic(p->Graphic());
  else if (auto* g = dynamic_cast<TGraphic*>(Source))
    SetGraphic(g);
  else
    TPersistent::Assign(Source);
}

void TPicture::AssignTo(TPersistent* Dest) {
  // The classes must match exactly; a graphic of a derived or base class goes to the base method,
  // which raises.
  if (graphic_ && Dest && typeid(*graphic_) == typeid(*Dest))
    Dest->Assign(graphic_.get());
  else
    TPersistent::AssignTo(Dest);
}

void TPicture::Changed() {
  if (OnChange) OnChange(this);
}

// Every replacement of the graphic passes through here. The old graphic is destroyed, so pointers
// obtained earlier from Graphic() or Bitmap() become invalid.
void TPicture::Hold(std::unique_ptr<TGraphic> G) {
  // Takes over the graphic's single OnChange slot; a handler set on the held graphic later would
  // cut the picture off from its changes.
  if (G) G->OnChange = [this](TObject*) { Changed(); };
  graphic_ = std::move(G);
  Changed();
}

}  // namespace vcl
