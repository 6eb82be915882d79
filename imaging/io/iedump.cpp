/*
 * Flattens a bitmap into interleaved samples, serialises such samples as PAM bytes, and checksums
 * byte ranges. Channel count and depth are settled once from the pixel format; each row is then
 * filled colour first, with alpha in the last channel. Samples keep host byte order until the PAM
 * step, which reorders bytes in its own output and leaves the dump unchanged.
 */
#include "imaging/io/iedump.h"

#include <zlib.h>

#include <cstring>

#include "imaging/model/iebitmap.h"

namespace ie {

namespace {

// The index counts 16-bit samples, not bytes, so callers can use the same sample index at either
// depth.
void Put16(std::vector<uint8_t>& v, size_t i, uint16_t s) { std::memcpy(&v[i * 2], &s, 2); }

}  // namespace

bool IEDumpImage(TIEBitmap& Bitmap, TIEDumpImage& Out) {
  // Resetting first means a false return leaves a default dump, not an earlier picture's data.
  Out = TIEDumpImage();
  if (Bitmap.IsEmpty()) return false;
  TIEBitmap* src = &Bitmap;
  TIEBitmap converted;
  TIEPixelFormat fmt = Bitmap.PixelFormat();
  if (fmt == ie8p || fmt == ieCMYK || fmt == ieCIELab) {
    // The conversion runs on a separate bitmap, so the caller's picture keeps its pixel format.
    converted.Assign(&Bitmap);
    converted.SetPixelFormat(ie24RGB);
    src = &converted;
    fmt = ie24RGB;
  }
  const int w = src->Width(), h = src->Height();
  const bool rgbaInPixels = fmt == ie32RGB && src->AlphaLocation() == iaRGBA;
  TIEBitmap* alpha = rgbaInPixels ? nullptr : src->AlphaChannelOpt();
  // An alpha channel of another size is ignored, since the loop below reads it with the picture's
  // coordinates.
  if (alpha && (alpha->Width() != w || alpha->Height() != h)) alpha = nullptr;
  const bool hasAlpha = rgbaInPixels || alpha;
  const bool grey = fmt == ie1g || fmt == ie8g || fmt == ie16g || fmt == ie32f;
  Out.Width = w;
  Out.Height = h;
  Out.Channels = (grey ? 1 : 3) + (hasAlpha ? 1 : 0);
  Out.BitDepth = fmt == ie16g || fmt == ie48RGB || fmt == ie32f ? 16 : 8;
  const size_t bps = Out.BitDepth / 8;
  // The cast comes first so that the product is computed in size_t and cannot overflow int.
  Out.Samples.assign(static_cast<size_t>(w) * h * Out.Channels * bps, 0);
  const int c = Out.Channels;
  for (int y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint8_t*>(src->GetScanline(y));
    const size_t base = static_cast<size_t>(y) * w * c;
    for (int x = 0; x < w; ++x) {
      const size_t i = base + static_cast<size_t>(x) * c;
      switch (fmt) {
        // The leftmost pixel is the highest bit: x = 10 tests mask 0x20 of row[1].
        case ie1g: Out.Samples[i] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0; break;
        case ie8g: Out.Samples[i] = row[x]; break;
        case ie16g: {
          uint16_t v;
          std::memcpy(&v, row + 2 * x, 2);
          Put16(Out.Samples, i, v);
          break;
        }
        case ie32f: {
          float f;
          std::memcpy(&f, row + 4 * x, 4);
          // NaN becomes 0 and the rest is clamped to 0..1, which keeps the cast below in range;
          // 0.5 gives 32768.
          const double d = f != f ? 0.0 : f < 0 ? 0.0 : f > 1 ? 1.0 : f;
          Put16(Out.Samples, i, static_cast<uint16_t>(d * 65535 + 0.5));
          break;
        }
        case ie24RGB:
          // Rows hold blue first, so the outer two bytes trade places; the ie48RGB case copies its
          // order unchanged.
          Out.Samples[i] = row[3 * x + 2];
          Out.Samples[i + 1] = row[3 * x + 1];
          Out.Samples[i + 2] = row[3 * x];
          break;
        case ie32RGB:
          Out.Samples[i] = row[4 * x + 2];
          Out.Samples[i + 1] = row[4 * x + 1];
          Out.Samples[i + 2] = row[4 * x];
          if (rgbaInPixels) Out.Samples[i + 3] = row[4 * x + 3];
          break;
        case ie48RGB:
          for (int k = 0; k < 3; ++k) {
            uint16_t v;
            std::memcpy(&v, row + 6 * x + 2 * k, 2);
            Put16(Out.Samples, i + k, v);
          }
          break;
        default: break;
      }
    }
    if (alpha) {
      // Alpha rows are read after the picture's row: a file-located bitmap hands out one row at a time.
      const auto* a = static_cast<const uint8_t*>(alpha->GetScanline(y));
      for (int x = 0; x < w; ++x) {
        const size_t i = base + static_cast<size_t>(x) * c + (c - 1);
        // Multiplying by 257 repeats the byte in both halves, so 255 becomes exactly 65535 and 128
        // becomes 0x8080.
        if (bps == 2) Put16(Out.Samples, i, static_cast<uint16_t>(a[x] * 257));
        else Out.Samples[i] = a[x];
      }
    }
  }
  return true;
}

// Channels indexes the tuple names directly, so it must lie within 0 to 4.
std::string IEDumpToPAM(const TIEDumpImage& Image) {
  static const char* const tupl[5] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  std::string out = "P7\nWIDTH " + std::to_string(Image.Width) + "\nHEIGHT " + std::to_string(Image.Height) +
                    "\nDEPTH " + std::to_string(Image.Channels) + "\nMAXVAL " +
                    (Image.BitDepth == 16 ? "65535" : "255") + "\nTUPLTYPE " + tupl[Image.Channels] + "\nENDHDR\n";
  const size_t header = out.size();
  out.append(reinterpret_cast<const char*>(Image.Samples.data()), Image.Samples.size());
  if (Image.BitDepth == 16)
    for (size_t i = header; i + 1 < out.size(); i += 2) {
      // Reading a host-order value and storing its high byte first works on any host: 0x1234
      // becomes 12 34. Copying through memcpy matters because the header can have an odd length.
      uint16_t v;
      std::memcpy(&v, &out[i], 2);
      out[i] = static_cast<char>(v >> 8);
      out[i + 1] = static_cast<char>(v & 0xFF);
    }
  return out;
}

uint32_t IECrc32(const void* Data, size_t Size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(Data);
  while (Size > 0) {
    // zlib takes a 32-bit length, so larger inputs go in pieces of at most 1 GiB, with the running
    // value carried along. Empty input returns 0.
    const auto n = static_cast<uInt>(std::min<size_t>(Size, 1u << 30));
    crc = crc32(crc, p, n);
    p += n;
    Size -= n;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace ie
