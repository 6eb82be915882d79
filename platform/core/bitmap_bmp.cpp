// TBitmap streaming as an uncompressed BMP file.
//
// A BMP file: a 14-byte file header ("BM", file size, two reserved words, offset of the pixels),
// an info header of at least 40 bytes (its size, width, height - negative for rows stored
// top-down - planes 1, bits per pixel, compression, image size, resolution, colours used,
// colours important), three colour masks when the compression is bit fields (inside a longer
// header or right after a 40-byte one), the colour table of 4-byte entries B, G, R, 0, and the
// rows, each padded to 4 bytes, bottom row first unless the height is negative.
#include <array>
#include <limits>
#include <vector>

#include "platform/core/byteorder.h"
#include "platform/core/graphics.h"
#include "platform/core/sysutils.h"

namespace vcl {

namespace {

constexpr int kFileHeader = 14, kInfoHeader = 40, kMasks = 12;
constexpr uint32_t kRgb = 0, kBitFields = 3;


void Put16(std::vector<uint8_t>& Out, uint32_t V) {
  Out.push_back(uint8_t(V));
  Out.push_back(uint8_t(V >> 8));
}
void Put32(std::vector<uint8_t>& Out, uint32_t V) {
  Put16(Out, V);
  Put16(Out, V >> 16);
}

[[noreturn]] void Invalid() { throw EInvalidGraphic("Bitmap image is not valid"); }

// The pixel format of a header's bit count, compression and masks (red, green, blue).
TPixelFormat FormatOf(unsigned Bits, uint32_t Compression, const uint8_t* Masks) {
  if (Compression == kRgb) {
    switch (Bits) {
      case 1: return pf1bit;
      case 4: return pf4bit;
      case 8: return pf8bit;
      case 16: return pf15bit;
      case 24: return pf24bit;
      case 32: return pf32bit;
    }
  } else if (Compression == kBitFields && Masks) {
    TByteReader m({Masks, 12});
    const uint32_t r = m.read_u32le(), g = m.read_u32le(), b = m.read_u32le();
    if (Bits == 16 && r == 0xF800 && g == 0x07E0 && b == 0x001F) return pf16bit;
    if (Bits == 16 && r == 0x7C00 && g == 0x03E0 && b == 0x001F) return pf15bit;
    if (Bits == 32 && r == 0xFF0000 && g == 0xFF00 && b == 0xFF) return pf32bit;
  }
  Invalid();
}

}  // namespace

void TBitmap::LoadFromStream(TStream* Stream) {
  int64_t start = Stream->Position();
  int64_t available = Stream->Size() - start;
  // Headers up to the longest known info header (124 bytes) and the masks after a short one.
  uint8_t head[kFileHeader + 124 + kMasks] = {};
  if (available < kFileHeader + kInfoHeader) Invalid();
  Stream->ReadBuffer(head, kFileHeader + kInfoHeader);
  const uint8_t* info = head + kFileHeader;
  TByteReader h(head);
  const uint16_t magic = h.read_u16le();
  h.skip(8);
  const uint32_t offBits = h.read_u32le(), infoSize = h.read_u32le();
  if (magic != 0x4D42) Invalid();  // "BM"
  if (infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 108 && infoSize != 124) Invalid();
  int32_t width = static_cast<int32_t>(h.read_u32le()), height = static_cast<int32_t>(h.read_u32le());
  const unsigned planes = h.read_u16le(), bits = h.read_u16le();
  const uint32_t compression = h.read_u32le();
  h.skip(12);
  const uint32_t colorsUsed = h.read_u32le();
  if (width < 0 || height == std::numeric_limits<int32_t>::min() || planes != 1) Invalid();
  bool topDown = height < 0;
  if (topDown) height = -height;

  int64_t headersEnd = kFileHeader + int64_t{infoSize};
  if (compression == kBitFields && infoSize == kInfoHeader) headersEnd += kMasks;
  if (headersEnd > available) Invalid();
  Stream->ReadBuffer(head + kFileHeader + kInfoHeader, headersEnd - kFileHeader - kInfoHeader);
  TPixelFormat format = FormatOf(bits, compression, compression == kBitFields ? info + kInfoHeader : nullptr);

  std::array<TRGBQuad, 256> table{};
  if (bits <= 8) {
    uint32_t maxColors = 1u << bits;
    uint32_t count = colorsUsed ? colorsUsed : maxColors;
    if (count > maxColors || headersEnd + 4 * int64_t{count} > available) Invalid();
    Stream->ReadBuffer(table.data(), 4 * int64_t{count});
    headersEnd += 4 * int64_t{count};
  }

  // The pixels must be in the stream before a block is allocated for them.
  int64_t rowBytes = (int64_t{width} * bits + 31) / 32 * 4, size;
  if (__builtin_mul_overflow(rowBytes, int64_t{height}, &size) || offBits < headersEnd || offBits > available ||
      size > available - offBits)
    Invalid();
  Image img(width, height, format);
  if (img.Bits) {
    Stream->SetPosition(start + offBits);
    if (!topDown) {
      Stream->ReadBuffer(img.Bits, img.Size);  // already the stored row order
    } else {
      for (int r = 0; r < height; ++r) Stream->ReadBuffer(img.Row(r), img.RowBytes);
    }
  }
  Adopt(img);
  colorTable_ = table;
  Changed();
}

void TBitmap::SaveToStream(TStream* Stream) {
  int colors = ColorTableSize();
  bool masks = pixelFormat_ == pf16bit;
  int64_t imageSize = RowBytes() * height_;
  int64_t offBits = kFileHeader + kInfoHeader + (masks ? kMasks : 0) + 4 * colors;
  if (offBits + imageSize > std::numeric_limits<uint32_t>::max())
    throw EInvalidGraphicOperation("Bitmap too large for a BMP file");

  std::vector<uint8_t> head;
  head.push_back('B');
  head.push_back('M');
  Put32(head, static_cast<uint32_t>(offBits + imageSize));
  Put32(head, 0);
  Put32(head, static_cast<uint32_t>(offBits));
  Put32(head, kInfoHeader);
  Put32(head, static_cast<uint32_t>(width_));
  Put32(head, static_cast<uint32_t>(height_));
  Put16(head, 1);
  Put16(head, static_cast<uint32_t>(BitsPerPixel()));
  Put32(head, masks ? kBitFields : kRgb);
  Put32(head, static_cast<uint32_t>(imageSize));
  Put32(head, 0);  // resolution unknown
  Put32(head, 0);
  Put32(head, static_cast<uint32_t>(colors));
  Put32(head, 0);
  if (masks) {
    Put32(head, 0xF800);
    Put32(head, 0x07E0);
    Put32(head, 0x001F);
  }
  const auto* table = reinterpret_cast<const uint8_t*>(colorTable_.data());
  head.insert(head.end(), table, table + 4 * colors);
  Stream->WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
  Stream->WriteBuffer(bits_, imageSize);
}

}  // namespace vcl
