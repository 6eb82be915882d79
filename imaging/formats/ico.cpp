// Windows icons and cursors.
//
// A file is a 6-byte directory header (reserved 0, type 1 for icons or 2 for cursors, image count) and a
// 16-byte entry per image: width and height bytes (0 meaning 256), colour count, reserved byte, two words
// (planes and bit count for icons, the hot spot for cursors), the data size and the data offset from the
// start of the file. An image is either a PNG stream or a bitmap: a 40-byte info header whose height counts
// the colour (XOR) rows and the AND mask rows together, the palette for up to 8 bits, the colour rows and a
// 1-bit AND mask (set bit: transparent), both stored bottom-up with rows padded to 4 bytes.
#include "imaging/formats/ico.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "imaging/codecs/png.h"
#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iebytes.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/formats/bmp.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

constexpr int kHeaderSize = 6;  // reserved, type, count (16 bits each, little-endian)
constexpr int kEntrySize = 16;

bool ProbeDirectory(vcl::TStream& Stream, uint16_t Type) {
  try {
    const int64_t start = Stream.Position();
    if (Stream.Size() < 23) return false;
    const auto head = PeekStream(Stream, kHeaderSize);
    TIEByteReader header(head);
    if (header.read_u16le() != 0 || header.read_u16le() != Type) return false;
    const uint16_t count = header.read_u16le();
    if (!header.Good() || count == 0) return false;
    const auto bytes = PeekStream(Stream, kHeaderSize + int64_t{count} * kEntrySize);
    TIEByteReader r(bytes);
    r.skip(kHeaderSize);
    for (int i = 0; i < count; ++i) {
      const auto entry = r.read_bytes(kEntrySize);
      if (!r.Good()) return false;  // the directory runs past the end of the stream
      TIEByteReader e(entry);
      e.skip(3);
      const uint8_t reserved = e.read_u8();
      e.skip(4);
      const uint32_t dataSize = e.read_u32le();
      const uint32_t dataOffset = e.read_u32le();
      if (reserved != 0 || dataSize == 0 || dataOffset < start + static_cast<int64_t>(r.Position())) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

namespace {

constexpr uint16_t kIconType = 1, kCursorType = 2;
constexpr int kInfoHeaderSize = 40;
constexpr std::array<uint8_t, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Colour rows that would take more than this are decoded only when the stream holds at least a quarter of
// their bytes, so that a small file cannot ask for a huge picture; whatever the stream lacks reads as zeros.
constexpr int64_t kAlwaysDecoded = int64_t{16} << 20;
constexpr int64_t kMinPresentShare = 4;

struct TEntry {
  int Width = 0, Height = 0;  // the stored bytes, 0 kept as 0
  int Colors = 0, Reserved = 0;
  int Word1 = 0, Word2 = 0;  // planes and bit count of an icon, the hot spot of a cursor
  uint32_t Size = 0, Offset = 0;  // of the data
};

struct TInfoHeader {
  int64_t Width = 0, Height = 0;  // the height counts the colour and the AND rows
  int BitCount = 0;
  int32_t XPelsPerMeter = 0, YPelsPerMeter = 0;
  bool Png = false;  // the data is a PNG stream, not an info header
};

// One image being decoded: its bitmap, mask and the stored layout of its pixels.
struct TIconImage {
  vcl::TStream& Stream;
  TIEBitmap& Bitmap;
  TIEMask* Mask;  // null when alpha is ignored
  TProgressRec& Progress;
  std::array<TRGB, 256> Lut{};  // colour of each index; indices beyond the colour map are black
  TRGB Background;
  int Width = 0, Height = 0, Bits = 0;
  int WholeRows = -1;  // of a read that the stream cut short: the stored rows before the cut
};

TEntry ReadEntry(vcl::TStream& Stream) {
  std::array<uint8_t, kEntrySize> bytes{};
  ReadUpTo(Stream, bytes.data(), kEntrySize);
  TIEByteReader r(bytes);
  TEntry e;
  e.Width = r.read_u8();
  e.Height = r.read_u8();
  e.Colors = r.read_u8();
  e.Reserved = r.read_u8();
  e.Word1 = r.read_u16le();
  e.Word2 = r.read_u16le();
  e.Size = r.read_u32le();  // often wrong: the data runs to the end of its bitmap or PNG stream
  e.Offset = r.read_u32le();
  return e;
}

TInfoHeader ReadInfoHeader(vcl::TStream& Stream) {
  std::array<uint8_t, kInfoHeaderSize> bytes{};
  ReadUpTo(Stream, bytes.data(), kInfoHeaderSize);
  TInfoHeader h;
  h.Png = std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin());
  TIEByteReader r(bytes);
  r.seek(4);
  h.Width = static_cast<int32_t>(r.read_u32le());
  h.Height = static_cast<int32_t>(r.read_u32le());
  r.skip(2);  // planes
  h.BitCount = r.read_u16le();
  r.seek(24);
  h.XPelsPerMeter = static_cast<int32_t>(r.read_u32le());
  h.YPelsPerMeter = static_cast<int32_t>(r.read_u32le());
  return h;
}

// Bits needed for Count colours: 0 for 1, 1 for 2, 2 for 3 and 4, and so on.
int BitsFor(int Count) {
  int bits = 0;
  while ((1 << bits) < Count) ++bits;
  return bits;
}

// Reads Count palette entries (blue, green, red, reserved) into the colour map.
void ReadColorMap(vcl::TStream& Stream, TIOParams& Params, int Count) {
  std::vector<uint8_t> bytes(static_cast<size_t>(Count) * 4);
  ReadUpTo(Stream, bytes.data(), static_cast<int64_t>(bytes.size()));
  std::vector<TRGB> map(static_cast<size_t>(Count));
  for (size_t i = 0; i < map.size(); ++i) map[i] = {bytes[i * 4], bytes[i * 4 + 1], bytes[i * 4 + 2]};
  Params.InitColorMap(Count, map.data());
}

// Bit counts whose pixels are decoded; the others leave the picture black.
bool Decoded(int Bits) { return Bits == 1 || Bits == 4 || Bits == 8 || Bits == 16 || Bits == 24 || Bits == 32; }

std::string NotRead(int Bits) { return std::to_string(Bits) + "-bit icon images are not read"; }

int64_t ColorRowBytes(int64_t Width, int Bits) { return (Width * Bits + 31) / 32 * 4; }
int64_t AndRowBytes(int64_t Width) { return (Width + 31) / 32 * 4; }

// Reads stored row Stored of Height into Row (zeros where the stream ends) and notes the first row that the
// stream cuts. The last row needs only the bytes of its pixels (PixelBits a pixel), not its padding.
void ReadStoredRow(TIconImage& Image, std::vector<uint8_t>& Row, int Stored, int PixelBits) {
  std::fill(Row.begin(), Row.end(), 0);
  const int64_t n = ReadUpTo(Image.Stream, Row.data(), static_cast<int64_t>(Row.size()));
  const int64_t need = Stored + 1 < Image.Height ? static_cast<int64_t>(Row.size())
                                                 : (int64_t{Image.Width} * PixelBits + 7) / 8;
  if (n < need && Image.WholeRows < 0) Image.WholeRows = Stored;
}

// True when a Width x Height picture of Bits per pixel may be allocated for the data left in the stream.
bool Plausible(vcl::TStream& Stream, int64_t Width, int64_t Height, int Bits) {
  if (Width <= 0 || Height <= 0 || Width > INT32_MAX || Height > INT32_MAX) return false;
  const int64_t bytes = ColorRowBytes(Width, Bits) * Height;
  const int64_t present = std::max<int64_t>(Stream.Size() - Stream.Position(), 0);
  return std::max(bytes, Width * Height) <= kAlwaysDecoded || bytes / kMinPresentShare <= present;
}

// Records why the read fails; false.
bool Refuse(TProgressRec& Progress, const std::string& Reason) {
  Fail(Progress, Reason);
  return false;
}

std::string NoSuchImage(const char* Kind, int Index, int Count) {
  return "there is no " + std::string(Kind) + " " + std::to_string(Index) + " (the file has " + std::to_string(Count) + ")";
}

// The reason of a picture Plausible refused.
std::string Implausible(vcl::TStream& Stream, int64_t Width, int64_t Height) {
  return "declares " + std::to_string(Width) + " x " + std::to_string(Height) + " from " +
         std::to_string(std::max<int64_t>(Stream.Size() - Stream.Position(), 0)) + " bytes";
}

void SetResolution(TIOParams& Params, const TInfoHeader& Header) {
  Params.UpdateDpi(Header.XPelsPerMeter / 100.0 * 2.54, Header.YPelsPerMeter / 100.0 * 2.54);
}

// Allocates the 8-bit mask of the image, every pixel opaque, unless alpha is ignored.
TIEMask* PrepareMask(std::unique_ptr<TIEMask>& AlphaMask, bool IgnoreAlpha, int Width, int Height) {
  if (IgnoreAlpha) return nullptr;
  if (!AlphaMask) AlphaMask = std::make_unique<TIEMask>();
  AlphaMask->AllocateBits(Width, Height, 8, 255, true);
  AlphaMask->SetFull(false);
  return AlphaMask.get();
}

// Brings the mask's bounding box and full flag up to date with its pixels; true when every pixel is opaque.
bool FinishMask(TIEMask& Mask) {
  Mask.SyncRect();
  return Mask.SyncFull();
}

template <int Bits>
void IndexRow(const uint8_t* Src, TIconImage& Image, uint8_t* Dst) {
  const TIEPixelFormat format = Image.Bitmap.PixelFormat();
  for (int x = 0; x < Image.Width; ++x) {
    const uint8_t index = IndexAt<Bits>(Src, x);
    if (format == ie8p)
      Dst[x] = index;
    else
      reinterpret_cast<TRGB*>(Dst)[x] = Image.Lut[index];
  }
}

// The colour rows, stored bottom-up (of a bit count that Decoded accepts); AnyAlpha tells whether a 32-bit
// image had a non-zero alpha byte.
void DecodeColorRows(TIconImage& Image, bool& AnyAlpha) {
  const int bits = Image.Bits;
  std::vector<uint8_t> row(static_cast<size_t>(ColorRowBytes(Image.Width, bits)));
  const bool straight1 = Image.Bitmap.PixelFormat() == ie1g;
  for (int stored = 0; stored < Image.Height && !Aborted(Image.Progress); ++stored) {
    const int y = Image.Height - 1 - stored;
    ReadStoredRow(Image, row, stored, bits);
    auto* dst = static_cast<uint8_t*>(Image.Bitmap.GetScanline(y));
    switch (bits) {
      case 1:
        if (straight1)
          std::memcpy(dst, row.data(), static_cast<size_t>((Image.Width + 7) / 8));
        else
          IndexRow<1>(row.data(), Image, dst);
        break;
      case 4: IndexRow<4>(row.data(), Image, dst); break;
      case 8: IndexRow<8>(row.data(), Image, dst); break;
      case 16:  // 5-5-5 (the top bit unused), each channel widened to 8 bits
        for (int x = 0; x < Image.Width; ++x) {
          const int v = row[static_cast<size_t>(x) * 2] | row[static_cast<size_t>(x) * 2 + 1] << 8;
          for (int k = 0; k < 3; ++k) {
            const int c = v >> (5 * k) & 31;
            dst[static_cast<size_t>(x) * 3 + static_cast<size_t>(k)] = static_cast<uint8_t>(c << 3 | c >> 2);
          }
        }
        break;
      case 24: std::memcpy(dst, row.data(), static_cast<size_t>(Image.Width) * 3); break;
      default: {  // 32: blue, green, red, alpha
        uint8_t* alpha = Image.Mask ? Image.Mask->GetScanline(y) : nullptr;
        for (int x = 0; x < Image.Width; ++x) {
          const uint8_t* p = &row[static_cast<size_t>(x) * 4];
          std::memcpy(dst + static_cast<size_t>(x) * 3, p, 3);
          if (alpha) alpha[x] = p[3];
          AnyAlpha = AnyAlpha || p[3] != 0;
        }
      }
    }
  }
}

// The AND mask behind the colour rows: set bits are transparent. Palette images show the background colour
// there (a 1-bit image on a white background inverts the bit instead: the screen colour shows through where
// the colour bit is 0, and is inverted where it is 1); every image gets mask value 0 there. A mask that is
// not there at all (the stream ends with the colour rows) leaves every pixel opaque; one cut short is noted.
void DecodeAndMask(TIconImage& Image, bool ColorsFollowMask) {
  if (Image.Stream.Position() >= Image.Stream.Size()) return;
  const int64_t rowBytes = AndRowBytes(Image.Width);
  const bool straight1 = Image.Bitmap.PixelFormat() == ie1g;
  const bool invert = straight1 && Image.Background == TRGB{255, 255, 255};
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  for (int stored = 0; stored < Image.Height && !Aborted(Image.Progress); ++stored) {
    const int y = Image.Height - 1 - stored;
    ReadStoredRow(Image, row, stored, 1);
    auto* dst = static_cast<uint8_t*>(Image.Bitmap.GetScanline(y));
    uint8_t* alpha = Image.Mask ? Image.Mask->GetScanline(y) : nullptr;
    for (int x = 0; x < Image.Width; ++x) {
      const bool transparent = IndexAt<1>(row.data(), x) != 0;
      if (alpha) alpha[x] = transparent ? 0 : 255;
      if (!transparent || !ColorsFollowMask) continue;
      if (invert)
        dst[x >> 3] ^= static_cast<uint8_t>(0x80 >> (x & 7));
      else if (!straight1 && Image.Bitmap.PixelFormat() == ie24RGB)
        reinterpret_cast<TRGB*>(dst)[x] = Image.Background;
    }
  }
}

void DecodePixels(TIconImage& Image, const TIOParams& Params) {
  for (int i = 0; i < std::min(Params.ColorMapCount(), 256); ++i) Image.Lut[static_cast<size_t>(i)] = Params.ColorMap()[i];
  bool anyAlpha = false;
  DecodeColorRows(Image, anyAlpha);
  if (Image.WholeRows >= 0) return;
  if (Image.Bits <= 8) return DecodeAndMask(Image, true);
  // Direct colours: the mask only where it counts (a 32-bit image's own alpha comes first).
  if (Image.Mask && (Image.Bits == 24 || !anyAlpha)) DecodeAndMask(Image, false);
}

// False, with the reason, when the stream cut the colour rows or the mask in use; the rows decoded stay.
bool Whole(const TIconImage& Image, TIOParams& Params) {
  if (Image.WholeRows < 0) return true;
  FailTruncated(Image.Progress, Params, Image.WholeRows, true);
  return false;
}

// The directory header at the stream's position (zeros where the stream ends).
std::array<uint8_t, kHeaderSize> ReadDirectoryHeader(vcl::TStream& Stream) {
  std::array<uint8_t, kHeaderSize> bytes{};
  ReadUpTo(Stream, bytes.data(), kHeaderSize);
  return bytes;
}

uint16_t Word(const std::array<uint8_t, kHeaderSize>& Header, int At) {
  return static_cast<uint16_t>(Header[static_cast<size_t>(At)] | Header[static_cast<size_t>(At) + 1] << 8);
}

// Moves to entry Index of the directory at Start and reads it.
TEntry SeekEntry(vcl::TStream& Stream, int64_t Start, int Index) {
  Stream.SetPosition(Start + kHeaderSize + int64_t{Index} * kEntrySize);
  return ReadEntry(Stream);
}

// False when the read failed.
bool ReadIcon(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& Params, bool IgnoreAlpha,
              std::unique_ptr<TIEMask>& AlphaMask, TProgressRec& Progress, bool Preview) {
  const int64_t start = Stream.Position();
  int count = 1;
  TEntry entry;
  if (!Params.IsResource) {
    const auto header = ReadDirectoryHeader(Stream);
    if (header[0] == 'B' && header[1] == 'M') {
      Stream.SetPosition(start);
      DecodeBmp(Stream, Bitmap, Stream.Size(), Params, Progress, Preview, false, AlphaMask, IgnoreAlpha);
      return true;
    }
    count = Word(header, 4);
    const int index = Params.ICO_ImageIndex;
    if (index < 0 || index >= count) return Refuse(Progress, NoSuchImage("image", index, count));
    Params.SetImageCount(count);
    Params.ICO_Sizes.fill({});
    for (int i = 0; i < std::min(count, 32); ++i) {
      const TEntry e = ReadEntry(Stream);
      if (e.Reserved != 0 && e.Width != e.Height)
        return Refuse(Progress, "directory entry " + std::to_string(i) + " is damaged");
      Params.ICO_Sizes[static_cast<size_t>(i)] = {e.Width == 0 ? 256 : e.Width, e.Height == 0 ? 256 : e.Height};
      Params.ICO_BitCount[static_cast<size_t>(i)] = e.Word2 != 0 ? e.Word2 : e.Colors != 0 ? BitsFor(e.Colors) : 24;
    }
    entry = SeekEntry(Stream, start, index);
    if (start + int64_t{entry.Offset} + kInfoHeaderSize >= Stream.Size())
      return Refuse(Progress, "image " + std::to_string(index) + " starts at byte " + std::to_string(entry.Offset) +
                                  ", past the end of the file");
    Stream.SetPosition(start + entry.Offset);
  }

  const int64_t dataStart = Stream.Position();
  const TInfoHeader header = ReadInfoHeader(Stream);
  if (header.Png) {
    // There is no preview of a PNG entry: its parameters come with its pixels, unless there is no bitmap.
    Stream.SetPosition(dataStart);
    DecodePng(Stream, Bitmap, Params, Progress, Bitmap == nullptr);
    Params.SetImageCount(count);
    Params.ICO_Format = ieifPNG;
    return true;
  }
  Params.ICO_Format = ieifICO;
  int64_t ew = entry.Width, eh = entry.Height;
  if (Params.IsResource) {
    Params.SetImageIndex(0);
    ew = header.Width;
    eh = header.Height / 2;
    Params.ICO_Sizes[0] = {static_cast<int>(ew), static_cast<int>(eh)};
  }
  SetResolution(Params, header);

  int bits = entry.Word2;
  if (header.BitCount != 0) bits = header.BitCount;
  if (bits == 0) {
    if (entry.Colors == 0) return Refuse(Progress, "the image states no bit count");
    bits = BitsFor(entry.Colors);
  }
  if (!Decoded(bits)) return Refuse(Progress, NotRead(bits));

  // The entry's size bytes cannot say 256 or more and are often wrong; the info header decides then.
  const int64_t hw = header.Width, hh = header.Height;
  int64_t width = ew, height = eh;
  if ((ew != hw && hw > 255) || (eh != hh && hh > 255) || ew == 0 || eh == 0 ||
      (ew != hw && hw != 0 && hw < 2048 && hh < 2048)) {
    width = hw;
    height = hh / 2;
  }

  Params.FreeColorMap();
  if (bits <= 8) ReadColorMap(Stream, Params, 1 << bits);
  // An entry whose height byte holds the info header's whole height (colour and AND rows) and whose data
  // holds only the header's rows is as tall as the header says, as other readers show it.
  if (!Params.IsResource && eh == hh && hh % 2 == 0 && width == hw && Decoded(bits)) {
    const int64_t rows = ColorRowBytes(width, bits) + AndRowBytes(width);
    const int64_t data = int64_t{entry.Size} - (Stream.Position() - dataStart);
    if (data >= rows * (hh / 2) && data < rows * eh) height = hh / 2;
  }
  Params.SetWidth(static_cast<int>(std::clamp<int64_t>(width, INT32_MIN, INT32_MAX)));
  Params.SetHeight(static_cast<int>(std::clamp<int64_t>(height, INT32_MIN, INT32_MAX)));
  Params.OriginalWidth = Params.Width();
  Params.OriginalHeight = Params.Height();
  Params.BitsPerSample = bits <= 8 ? bits : 8;
  Params.SamplesPerPixel = bits <= 8 ? 1 : bits == 32 ? 4 : 3;
  if (Preview) return true;
  if (!Bitmap || !Plausible(Stream, width, height, bits)) return Refuse(Progress, Implausible(Stream, width, height));

  TIEPixelFormat format = bits == 1 ? ie1g : ie24RGB;
  if (Params.NativePixelFormat) {
    switch (bits) {
      case 1: format = ie1g; break;
      case 4: case 8: format = ie8p; break;
      case 24: case 32: format = ie24RGB; break;
      default: Abort(Progress); throw EIEException(IEErrorText(IEERR_UNSUPPORTED_PIXELFORMAT));
    }
  }
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  if (!Bitmap->Allocate(w, h, format, -1.0)) return Refuse(Progress, std::string(kIENoRoomReason));
  if (format == ie8p) {
    Bitmap->SetPaletteUsed(1 << bits);
    for (int i = 0; i < Params.ColorMapCount(); ++i) Bitmap->SetPalette(i, Params.ColorMap()[i]);
  }
  TIconImage image{Stream, *Bitmap, PrepareMask(AlphaMask, IgnoreAlpha, w, h), Progress, {},
                   Params.ICO_Background, w, h, bits};
  DecodePixels(image, Params);
  if (image.Mask && FinishMask(*image.Mask)) AlphaMask.reset();
  return Whole(image, Params);
}

bool ReadCursor(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& Params, bool IgnoreAlpha,
                std::unique_ptr<TIEMask>& AlphaMask, TProgressRec& Progress, bool Preview) {
  const int64_t start = Stream.Position();
  TEntry entry;
  int64_t width = 0, height = 0;
  if (Params.IsResource) {
    std::array<uint8_t, 4> hotSpot{};
    ReadUpTo(Stream, hotSpot.data(), 4);
    TIEByteReader r(hotSpot);
    Params.CUR_XHotSpot = r.read_u16le();
    Params.CUR_YHotSpot = r.read_u16le();
  } else {
    const int count = Word(ReadDirectoryHeader(Stream), 4);
    const int index = Params.CUR_ImageIndex;
    // A cursor the file does not hold fails the read: a load that reads nothing is no success.
    if (index < 0 || index >= count) return Refuse(Progress, NoSuchImage("cursor", index, count));
    Params.SetImageCount(count);
    entry = SeekEntry(Stream, start, index);
    width = entry.Width == 0 ? 256 : entry.Width;
    height = entry.Height == 0 ? 256 : entry.Height;
    Params.CUR_XHotSpot = entry.Word1;
    Params.CUR_YHotSpot = entry.Word2;
    Stream.SetPosition(start + entry.Offset);
  }
  const TInfoHeader header = ReadInfoHeader(Stream);
  if (Params.IsResource) {
    width = header.Width;
    height = header.Height / 2;
  }
  Params.SetWidth(static_cast<int>(width));
  Params.SetHeight(static_cast<int>(height));
  Params.OriginalWidth = Params.Width();
  Params.OriginalHeight = Params.Height();
  Params.SamplesPerPixel = 1;
  SetResolution(Params, header);

  int bits = header.BitCount;
  if (bits == 0) {
    if (entry.Colors == 0) return Refuse(Progress, "the image states no bit count");
    bits = BitsFor(entry.Colors);
  }
  // A colour count of 255 stands for 256 colours; more than 256 entries are no palette.
  const int64_t entries = entry.Colors != 0 ? (entry.Colors == 255 ? 256 : entry.Colors)
                          : bits <= 8          ? int64_t{1} << bits
                                               : 257;
  Params.BitsPerSample = bits;
  if (!Decoded(bits)) return Refuse(Progress, NotRead(bits));
  Params.FreeColorMap();
  if (entries <= 256) ReadColorMap(Stream, Params, static_cast<int>(entries));
  if (Preview) return true;
  if (!Bitmap || !Plausible(Stream, width, height, bits)) return Refuse(Progress, Implausible(Stream, width, height));

  const int w = static_cast<int>(width), h = static_cast<int>(height);
  // A 1-bit picture goes straight into the scanlines; other two-colour pictures are expanded.
  if (!Bitmap->Allocate(w, h, entries == 2 && bits == 1 ? ie1g : ie24RGB, -1.0))
    return Refuse(Progress, std::string(kIENoRoomReason));
  TIconImage image{Stream, *Bitmap, PrepareMask(AlphaMask, IgnoreAlpha, w, h), Progress, {},
                   Params.CUR_Background, w, h, bits};
  DecodePixels(image, Params);
  if (image.Mask) FinishMask(*image.Mask);
  return Whole(image, Params);
}

// Pictures in the icon or cursor file at the stream's position: the directory count (1 for a bitmap that
// stands in for an icon), 0 when it is not one.
int DirectoryCount(vcl::TStream& Stream, uint16_t Type) {
  TIEStreamPositionGuard guard(Stream);
  const auto header = ReadDirectoryHeader(Stream);
  if (Type == kIconType && header[0] == 'B' && header[1] == 'M') return 1;
  return Word(header, 0) == 0 && Word(header, 2) == Type ? Word(header, 4) : 0;
}

int IcoCount(vcl::TStream& Stream) { return DirectoryCount(Stream, kIconType); }
int CurCount(vcl::TStream& Stream) { return DirectoryCount(Stream, kCursorType); }


void DecodeIcoEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) {
  DecodeIco(Stream, Bitmap, IOParams, 0, Options.IgnoreAlpha, Mask, Progress, Options.ParamsOnly);
}

void DecodeCurEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) {
  DecodeCur(Stream, Bitmap, IOParams, Options.IgnoreAlpha, Mask, Progress, Options.ParamsOnly);
}

}  // namespace

bool ProbeIco(vcl::TStream& Stream) { return ProbeDirectory(Stream, kIconType); }
bool ProbeCur(vcl::TStream& Stream) { return ProbeDirectory(Stream, kCursorType); }

void DecodeIco(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, int /*SourceMode*/, bool IgnoreAlpha,
               std::unique_ptr<TIEMask>& AlphaMask, TProgressRec& Progress, bool Preview) {
  try {
    if (!ReadIcon(Stream, Bitmap, IOParams, IgnoreAlpha, AlphaMask, Progress, Preview)) Abort(Progress);
  } catch (const std::bad_alloc&) {
    Fail(Progress, kIENoRoomReason);
  }
}

void DecodeCur(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool IgnoreAlpha,
               std::unique_ptr<TIEMask>& AlphaMask, TProgressRec& Progress, bool Preview) {
  try {
    if (!ReadCursor(Stream, Bitmap, IOParams, IgnoreAlpha, AlphaMask, Progress, Preview)) Abort(Progress);
  } catch (const std::bad_alloc&) {
    Fail(Progress, kIENoRoomReason);
  }
}

// Icons may hold PNG streams and stand-in bitmaps, whose codings expand far more than plain bitmap rows.
// The directory of an icon or cursor has 16 bytes an entry, so its probe reads the stream.
const TIEReaderDescriptor kIcoReader{.FileType = iftICO,
                                     .FullName = "Windows Icon",
                                     .Extensions = "ICO",
                                     .ProbeStream = ProbeIco,
                                     .ProbeOrder = 700,
                                     .Decode = DecodeIcoEntry,
                                     .FrameCount = IcoCount,
                                     .Expansion = kIEDeflateExpansion};
const TIEReaderDescriptor kCurReader{.FileType = iftCUR,
                                     .FullName = "Windows Cursor",
                                     .Extensions = "CUR",
                                     .ProbeStream = ProbeCur,
                                     .ProbeOrder = 800,
                                     .Decode = DecodeCurEntry,
                                     .FrameCount = CurCount,
                                     .Expansion = kIEUncompressedExpansion};

bool DecodeIconForBitmap(vcl::TStream& Stream, TIEBitmap& Bitmap) {
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> mask;
  Bitmap.RemoveAlphaChannel();
  DecodeIco(Stream, &Bitmap, params, 0, false, mask, progress, false);
  return !aborting && (!mask || Bitmap.AlphaFromMask(mask.get()));
}

}  // namespace ie
