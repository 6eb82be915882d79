/*
 * Adapts a TIEBitmap to the platform's graphic interface, so that a picture can be drawn,
 * streamed, assigned and exchanged as a clipboard block. Each adapter owns a bitmap and an input
 * object attached to it; stream loads go through that object into the bitmap, while saving and
 * both clipboard directions pass through a temporary TBitmap. The length-prefixed form wraps the
 * plain stream form. The functions at the end walk the format table to register or unregister the
 * graphic classes and to extend the open dialog's filter.
 */
#include "imaging/io/iegraphic.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imaging/contract/iebytes.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {

namespace {
void PutU32LE(uint8_t* P, uint32_t V) {
  for (int i = 0; i < 4; ++i) P[i] = static_cast<uint8_t>(V >> (8 * i));
}
}  // namespace

void IERenderToCanvas(TIEBitmap& Bitmap, vcl::TCanvas& Canvas, const vcl::TRect& Dest, vcl::TColor Background) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  if (Bitmap.PixelFormat() == ieNull || w <= 0 || h <= 0 || Dest.Width() <= 0 || Dest.Height() <= 0) return;
  // The clip only bounds the loops. Source positions are still computed from Dest, so a partly
  // hidden picture keeps its scale and place.
  const vcl::TRect clip = vcl::IntersectRect(Dest, Canvas.ClipRect());
  TIEBitmap* alpha = Bitmap.HasAlphaChannel() ? Bitmap.AlphaChannel() : nullptr;
  const vcl::TColor back = vcl::ColorToRGB(Background);
  for (int y = clip.Top; y < clip.Bottom; ++y) {
    // The product is 64-bit so that large sizes cannot overflow it. As y stays below Dest.Bottom,
    // the index stays below h: with h = 100 and a Dest height of 250, offset 249 reads row 99.
    const int sy = static_cast<int>(int64_t{y - Dest.Top} * h / Dest.Height());
    for (int x = clip.Left; x < clip.Right; ++x) {
      const int sx = static_cast<int>(int64_t{x - Dest.Left} * w / Dest.Width());
      const TRGB c = Bitmap.GetPixels(sx, sy);
      int r = c.r, g = c.g, b = c.b;
      if (alpha) {
        const int a = alpha->GetPixels_ie8(sx, sy);
        // Adding 127 rounds the division to the nearest value: r = 200 with a = 200 over white
        // gives (40000 + 14025 + 127) / 255 = 212, where plain truncation would give 211.
        r = (r * a + vcl::GetRValue(back) * (255 - a) + 127) / 255;
        g = (g * a + vcl::GetGValue(back) * (255 - a) + 127) / 255;
        b = (b * a + vcl::GetBValue(back) * (255 - a) + 127) / 255;
      }
      Canvas.PutPixel(x, y, vcl::RGB(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)));
    }
  }
}

// ---- TIEGraphicBase

TIEGraphicBase::TIEGraphicBase(TIOFileType FileType)
    : bmp(std::make_unique<TIEBitmap>()), fio(std::make_unique<TImageIO>()), fFiletype(FileType) {
  // Replaces the bitmap that fio made for itself, so its loads end in bmp, which stays owned here.
  fio->SetAttachedIEBitmap(bmp.get());
}

// Defined here because the unique_ptr members need the complete TIEBitmap and TImageIO, which the
// header only declares.
TIEGraphicBase::~TIEGraphicBase() = default;

int TIEGraphicBase::Width() const { return bmp->Width(); }
int TIEGraphicBase::Height() const { return bmp->Height(); }
void TIEGraphicBase::SetWidth(int Value) { bmp->SetWidth(Value); }
void TIEGraphicBase::SetHeight(int Value) { bmp->SetHeight(Value); }

void TIEGraphicBase::Draw(vcl::TCanvas* ACanvas, const vcl::TRect& Rect) {
  if (ACanvas) IERenderToCanvas(*bmp, *ACanvas, Rect, vcl::clWhite);
}

void TIEGraphicBase::LoadFromStream(vcl::TStream* Stream) { fio->LoadFromStream(*Stream, fFiletype); }

void TIEGraphicBase::SaveToStream(vcl::TStream* Stream) {
  if (fFiletype != iftBMP) throw EIEException(IEErrorText(IEERR_WRITE));
  vcl::TBitmap out;
  bmp->CopyToTBitmap(&out, false);
  out.SaveToStream(Stream);
}

void TIEGraphicBase::Assign(vcl::TPersistent* Source) {
  if (auto* g = dynamic_cast<TIEGraphicBase*>(Source)) {
    // Assigning an adapter to itself changes nothing and sends no change notice.
    if (g == this) return;
    bmp->AssignEx(g->bmp.get(), false);
  } else if (auto* b = dynamic_cast<vcl::TBitmap*>(Source)) {
    // The conversion is made on the source itself, not on a copy, so the caller's bitmap can come
    // back in another pixel format.
    if (b->PixelFormat() != vcl::pf24bit && b->PixelFormat() != vcl::pf1bit) b->SetPixelFormat(vcl::pf24bit);
    bmp->AssignEx(b, false);
  } else {
    vcl::TGraphic::Assign(Source);
    return;
  }
  Changed();
}

void TIEGraphicBase::AssignTo(vcl::TPersistent* Dest) {
  if (auto* g = dynamic_cast<TIEGraphicBase*>(Dest))
    g->bmp->AssignEx(bmp.get(), false);
  else if (auto* b = dynamic_cast<vcl::TBitmap*>(Dest))
    bmp->CopyToTBitmap(b, false);
  else
    vcl::TGraphic::AssignTo(Dest);
}

void TIEGraphicBase::WriteData(vcl::TStream* Stream) {
  // The length goes in front of the data, so the picture is first saved to memory. A save that
  // throws therefore leaves Stream untouched.
  vcl::TMemoryStream data;
  SaveToStream(&data);
  if (data.Size() > std::numeric_limits<uint32_t>::max()) throw EIEException(IEErrorText(IEERR_WRITE));
  uint8_t length[4];
  PutU32LE(length, static_cast<uint32_t>(data.Size()));
  Stream->WriteBuffer(length, 4);
  Stream->WriteBuffer(data.Memory(), data.Size());
}

void TIEGraphicBase::ReadData(vcl::TStream* Stream) {
  uint8_t bytes[4];
  if (Stream->Read(bytes, 4) != 4) return;
  const int64_t length = TIEByteReader(bytes).read_u32le();
  if (length == 0) return;
  // Compared before anything is copied, so a false length fails here instead of asking for up to 4
  // GB of memory.
  if (length > Stream->Size() - Stream->Position()) throw vcl::EReadError();
  // The private copy keeps the decoder from reading into whatever follows the picture, and it
  // fixes Stream's end position however far the decoder gets.
  vcl::TMemoryStream data;
  data.CopyFrom(Stream, length);
  data.SetPosition(0);
  LoadFromStream(&data);
}

namespace {
constexpr int64_t kFileHeader = 14, kMinInfoHeader = 40;
constexpr uint32_t kBitFields = 3;
}  // namespace

// The block becomes a BMP file by putting a file header in front of it, which the platform's BMP reading
// then checks and decodes.
void TIEGraphicBase::LoadFromClipboardFormat(uint16_t AFormat, const TIEMemoryBlock& AData) {
  if (AFormat != CF_DIB) return;
  auto invalid = [] { throw vcl::EInvalidGraphic("Bitmap image is not valid"); };
  const int64_t size = static_cast<int64_t>(AData.size());
  if (size < kMinInfoHeader) invalid();
  TIEByteReader h(AData);
  const int64_t headerSize = h.read_u32le();
  // Passes over width, height and planes (4 + 4 + 2 bytes) to the bit count at offset 14 of the
  // header.
  h.skip(10);
  const int bitCount = h.read_u16le();
  const uint32_t compression = h.read_u32le();
  h.skip(4);
  const auto xppm = static_cast<int32_t>(h.read_u32le()), yppm = static_cast<int32_t>(h.read_u32le());
  const uint32_t colorsUsed = h.read_u32le();
  if (headerSize < kMinInfoHeader || headerSize > size || colorsUsed > 256) invalid();
  int64_t colors = colorsUsed;
  // A colour count of 0 means a full table at depths up to 8 bits: 4 bits per pixel gives 16
  // entries of 4 bytes.
  if (colors == 0 && bitCount >= 1 && bitCount <= 8) colors = int64_t{1} << bitCount;
  // Only the 40-byte header has its three 4-byte masks behind it; the later, longer headers
  // contain them.
  const int64_t masks = headerSize == kMinInfoHeader && compression == kBitFields ? 12 : 0;
  // The pixel rows begin behind all of these: 14 + 40 + 0 + 0 = 54 for a plain 24-bit picture, 14
  // + 40 + 1024 = 1078 for 8 bits with a full table.
  const int64_t offBits = kFileHeader + headerSize + masks + 4 * colors;
  if (offBits - kFileHeader > size) invalid();

  vcl::TMemoryStream file;
  uint8_t fileHeader[kFileHeader] = {'B', 'M'};
  PutU32LE(fileHeader + 2, static_cast<uint32_t>(std::min<int64_t>(kFileHeader + size, UINT32_MAX)));
  PutU32LE(fileHeader + 10, static_cast<uint32_t>(offBits));
  file.WriteBuffer(fileHeader, kFileHeader);
  file.WriteBuffer(AData.data(), size);
  file.SetPosition(0);
  vcl::TBitmap picture;
  picture.LoadFromStream(&file);
  bmp->CopyFromTBitmap(&picture);
  if (bmp->ParamsEnabled()) {
    // Converts pels per metre to dots per inch: 3780 / 100 * 2.54 = 96.01, stored as 96. A value
    // of zero or less keeps the present resolution.
    if (xppm > 0) bmp->Params().SetDpiX(static_cast<int>(std::lround(xppm / 100.0 * 2.54)));
    if (yppm > 0) bmp->Params().SetDpiY(static_cast<int>(std::lround(yppm / 100.0 * 2.54)));
  }
  Changed();
}

void TIEGraphicBase::SaveToClipboardFormat(uint16_t& AFormat, TIEMemoryBlock& AData) {
  TIEBitmap* source = bmp.get();
  std::unique_ptr<TIEBitmap> copy;
  const TIEPixelFormat fmt = bmp->PixelFormat();
  if (fmt != ie1g && fmt != ie8p && fmt != ie8g && fmt != ie24RGB && fmt != ieNull) {
    // The conversion works on a copy, so that copying to the clipboard does not alter the
    // picture's own pixel format.
    copy = std::make_unique<TIEBitmap>(bmp.get());
    copy->SetPixelFormat(ie24RGB);
    source = copy.get();
  }
  vcl::TBitmap picture;
  source->CopyToTBitmap(&picture, false);
  vcl::TMemoryStream file;
  picture.SaveToStream(&file);
  const auto* bytes = static_cast<const uint8_t*>(file.Memory());
  // A CF_DIB block is a BMP file without its 14-byte file header, the reverse of what
  // LoadFromClipboardFormat builds.
  AData.assign(bytes + kFileHeader, bytes + file.Size());
  AFormat = CF_DIB;
}

// ---- registration

// The format table says which formats the picture registry knows, under which extensions and class.
void IERegisterFormats() {
  for (const TIEFormatRow& row : IEFormatRows()) {
    const TIEPictureRegistration& picture = row.Picture;
    if (!picture.Extensions) continue;
    const std::string extensions = picture.Extensions;
    for (size_t start = 0; start < extensions.size();) {
      // The last extension has no ";" behind it, so the search result is cut to the length:
      // "tif;tiff" ends at 3 and then at 8.
      const size_t end = std::min(extensions.find(';', start), extensions.size());
      vcl::TPicture::RegisterFileFormat(extensions.substr(start, end - start), picture.Description,
                                        picture.GraphicClass());
      start = end + 1;
    }
  }
}

void IEUnregisterFormats() {
  for (const TIEFormatRow& row : IEFormatRows()) {
    if (!row.Picture.GraphicClass) continue;
    // The try stands inside the loop, so one failing class does not keep the later ones
    // registered.
    try {
      vcl::TPicture::UnregisterGraphicClass(row.Picture.GraphicClass());
    } catch (...) {
      // Unregistering is part of shutting down: nothing may stop it.
    }
  }
}

std::string IEOpenPictureFilter() {
  // GraphicFilter gives "All (MASKS)|MASKS" and then "|Description (mask)|mask" a registered extension.
  const std::string base = vcl::GraphicFilter(vcl::GraphicClassOf<vcl::TGraphic>());
  const size_t close = base.find(")|");
  // The masks begin behind the 5 characters of "All (". For "All (*.bmp;*.ico)|" close is 16 and
  // 11 characters are taken.
  std::string all = close == std::string::npos ? "" : base.substr(5, close - 5);
  // The added semicolons make the search match whole masks only, so that "*.jp" is not found
  // inside "*.jpg".
  const std::string listed = ";" + all + ";";
  std::string entries = base.substr(std::min(base.size(), close + 2 + all.size()));
  for (const TIEFormatRow& row : IEFormatRows()) {
    if (!row.Format->Decode && row.Rules.Kind != TIELoadKind::Metafile) continue;  // not read here
    std::string masks;
    const std::string extensions = vcl::LowerCase(row.Format->Extensions);
    for (size_t start = 0; start < extensions.size();) {
      const size_t end = std::min(extensions.find(';', start), extensions.size());
      const std::string mask = "*." + extensions.substr(start, end - start);
      if (end > start && listed.find(";" + mask + ";") == std::string::npos)
        masks += (masks.empty() ? "" : ";") + mask;
      start = end + 1;
    }
    // A format whose extensions the registry already lists gets no second entry.
    if (masks.empty()) continue;
    all += (all.empty() ? "" : ";") + masks;
    entries += "|" + std::string(row.Format->FullName) + " (" + masks + ")|" + masks;
  }
  return "All (" + all + ")|" + all + entries + "|All files (*)|*";
}

}  // namespace ie
