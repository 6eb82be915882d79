/*
 * Turns a bitmap into plain interleaved samples, then into PAM bytes. The TIEDumpRows constructor
 * settles the layout and Row converts one line to it. IEDumpImage gathers the rows from the top
 * down, and IEDumpToPAM puts a header before them and swaps 16-bit samples to big-endian. IECrc32
 * works on any bytes and is independent of the rest.
 */
#include "imaging/model/iedump.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "imaging/model/iebitmap.h"
#include "imaging/model/ierowops.h"

namespace ie {

namespace {

// Copying bytes avoids a misaligned 16-bit access through a byte pointer; the sample stays in host
// order.
inline void Put16(uint8_t* p, uint16_t s) { std::memcpy(p, &s, 2); }
inline uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// TRGB lies in memory as blue, green, red, while the dump wants red first.
inline void PutRGB(uint8_t* p, TRGB c) {
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
}

}  // namespace

// Width and height are stored last, so an early return for an empty bitmap or an overflowing row
// size leaves Empty() true.
TIEDumpRows::TIEDumpRows(TIEBitmap& Bitmap) : fBitmap(Bitmap), fFormat(Bitmap.PixelFormat()) {
  if (Bitmap.IsEmpty()) return;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  fRgbaInPixels = fFormat == ie32RGB && Bitmap.AlphaLocation() == iaRGBA;
  fAlpha = fRgbaInPixels ? nullptr : Bitmap.AlphaChannelOpt();
  // Row reads the alpha with the picture's coordinates, so a channel of another size is left out,
  // and no alpha sample is counted for it.
  if (fAlpha && (fAlpha->Width() != w || fAlpha->Height() != h)) fAlpha = nullptr;
  const bool grey = fFormat == ie1g || fFormat == ie8g || fFormat == ie16g || fFormat == ie32f;
  fChannels = (grey ? 1 : 3) + (fRgbaInPixels || fAlpha ? 1 : 0);
  fBitDepth = fFormat == ie16g || fFormat == ie48RGB || fFormat == ie32f ? 16 : 8;
  // An ie24RGB picture with alpha has 4 channels of 8 bits, so 100 pixels take 400 bytes.
  if (__builtin_mul_overflow(static_cast<size_t>(w), static_cast<size_t>(fChannels * fBitDepth / 8), &fRowBytes))
    return;
  if (fFormat == ie8p)
    for (int i = 0; i < std::min(Bitmap.PaletteLength(), 256); ++i) fPalette[i] = Bitmap.GetPalette(i);
  if (fFormat == ieCMYK || fFormat == ieCIELab) fColours.resize(static_cast<size_t>(w));
  fWidth = w;
  fHeight = h;
}

void TIEDumpRows::Row(int Y, uint8_t* Out) {
  const size_t w = static_cast<size_t>(fWidth), c = static_cast<size_t>(fChannels);
  const auto* row = static_cast<const uint8_t*>(fBitmap.GetScanline(Y));
  switch (fFormat) {
    case ie1g:
      // The leftmost pixel is the highest bit: pixel 10 is bit 0x20 of byte 1.
      for (size_t x = 0; x < w; ++x) Out[x * c] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
      break;
    case ie8p:
      // The index is a byte and the table has 256 entries, zeroed at the start, so an index beyond
      // the bitmap's palette gives black.
      for (size_t x = 0; x < w; ++x) PutRGB(Out + x * c, fPalette[row[x]]);
      break;
    case ie8g:
      if (c == 1) {
        std::memcpy(Out, row, w);
        break;
      }
      for (size_t x = 0; x < w; ++x) Out[x * c] = row[x];
      break;
    case ie16g:
      for (size_t x = 0; x < w; ++x) Put16(Out + x * c * 2, Get16(row + 2 * x));
      break;
    case ie32f:
      for (size_t x = 0; x < w; ++x) {
        float f;
        std::memcpy(&f, row + 4 * x, 4);
        // NaN becomes 0 and the rest is clamped before the cast, which would be undefined out of
        // range. The scale is linear: 0.5 gives 32768.
        const double d = f != f ? 0.0 : f < 0 ? 0.0 : f > 1 ? 1.0 : f;
        Put16(Out + x * c * 2, static_cast<uint16_t>(d * 65535 + 0.5));
      }
      break;
    case ie24RGB:
      if (c == 3) {  // the bytes of the row, red and blue swapped many pixels at a time
        std::memcpy(Out, row, 3 * w);
        IESwapRedBlue(Out, fWidth);
        break;
      }
      for (size_t x = 0; x < w; ++x) PutRGB(Out + x * c, reinterpret_cast<const TRGB*>(row)[x]);
      break;
    case ie32RGB:
      for (size_t x = 0; x < w; ++x) {
        const uint8_t* p = row + 4 * x;
        PutRGB(Out + x * c, TRGB{p[0], p[1], p[2]});
        // Without iaRGBA the fourth byte is ignored, and any alpha comes from the separate channel
        // below.
        if (fRgbaInPixels) Out[x * c + 3] = p[3];
      }
      break;
    case ie48RGB:
      for (size_t x = 0; x < w; ++x)
        for (size_t k = 0; k < 3; ++k) Put16(Out + (x * c + k) * 2, Get16(row + 6 * x + 2 * k));
      break;
    case ieCMYK:
    case ieCIELab:
      if (fFormat == ieCMYK)
        IECMYK2RGBRow(reinterpret_cast<const TCMYK*>(row), fColours.data(), fWidth);
      else
        IECIELab2RGBRow(reinterpret_cast<const TCIELab*>(row), fColours.data(), fWidth);
      // The conversion goes through fColours because an output pixel may be 4 bytes wide, with
      // room for alpha, while the converted row is packed in threes.
      for (size_t x = 0; x < w; ++x) PutRGB(Out + x * c, fColours[x]);
      break;
    default: break;
  }
  if (fAlpha) {
    // The alpha row is asked for after the picture's row: a file-located bitmap hands out one row at a time.
    const auto* a = static_cast<const uint8_t*>(fAlpha->GetScanline(Y));
    // Alpha is the last channel of each pixel. Multiplying by 257 stretches 8 bits over the full
    // 16-bit range: 255 becomes 65535 and 128 becomes 32896.
    if (fBitDepth == 16)
      for (size_t x = 0; x < w; ++x) Put16(Out + (x * c + c - 1) * 2, static_cast<uint16_t>(a[x] * 257));
    else
      for (size_t x = 0; x < w; ++x) Out[x * c + c - 1] = a[x];
  }
}

// Out is cleared first, so a false result leaves it without samples or size.
bool IEDumpImage(TIEBitmap& Bitmap, TIEDumpImage& Out) {
  Out = TIEDumpImage();
  TIEDumpRows rows(Bitmap);
  size_t total;
  if (rows.Empty() || __builtin_mul_overflow(rows.RowBytes(), static_cast<size_t>(rows.Height()), &total))
    return false;
  Out.Samples.resize(total);
  for (int y = 0; y < rows.Height(); ++y) rows.Row(y, Out.Samples.data() + static_cast<size_t>(y) * rows.RowBytes());
  Out.Width = rows.Width();
  Out.Height = rows.Height();
  Out.Channels = rows.Channels();
  Out.BitDepth = rows.BitDepth();
  return true;
}

// The tuple type is picked by channel count, clamped to the five entries. Samples follow directly
// after the newline of ENDHDR.
std::string IEPAMHeader(int Width, int Height, int Channels, int BitDepth) {
  static const char* const tupl[5] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  return "P7\nWIDTH " + std::to_string(Width) + "\nHEIGHT " + std::to_string(Height) + "\nDEPTH " +
         std::to_string(Channels) + "\nMAXVAL " + (BitDepth == 16 ? "65535" : "255") + "\nTUPLTYPE " +
         tupl[std::clamp(Channels, 0, 4)] + "\nENDHDR\n";
}

// On a little-endian host the bytes 34 12 become 12 34. An odd last byte stays as it is.
void IESwapToBigEndian(uint8_t* Samples, size_t Bytes) {
  if constexpr (std::endian::native == std::endian::little)
    for (size_t i = 0; i + 1 < Bytes; i += 2) std::swap(Samples[i], Samples[i + 1]);
}

std::string IEDumpToPAM(const TIEDumpImage& Image) {
  std::string out = IEPAMHeader(Image.Width, Image.Height, Image.Channels, Image.BitDepth);
  // The swap must start after the header text. It works on the copy in out, so Image keeps its
  // host order.
  const size_t header = out.size();
  out.append(reinterpret_cast<const char*>(Image.Samples.data()), Image.Samples.size());
  if (Image.BitDepth == 16) IESwapToBigEndian(reinterpret_cast<uint8_t*>(out.data() + header), Image.Samples.size());
  return out;
}

uint32_t IECrc32(const void* Data, size_t Size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(Data);
  while (Size > 0) {
    // zlib takes the length as uInt, which may be narrower than size_t, so long data goes in
    // pieces of at most 2^30 bytes. Passing crc on gives the same result as a single call; no data
    // gives 0.
    const auto n = static_cast<uInt>(std::min<size_t>(Size, 1u << 30));
    crc = crc32(crc, p, n);
    p += n;
    Size -= n;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace ie
