#include "imaging/model/ieorient.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/model/iebitmap.h"

namespace ie {

namespace {

// One pixel of a row, for every pixel format: bits of a 1-bit row, bytes otherwise.
struct TPixelCopy {
  int Bytes;  // 0 for 1-bit rows

  void operator()(const uint8_t* Src, int SrcX, uint8_t* Dst, int DstX) const {
    if (Bytes == 0) {
      const bool set = (Src[SrcX >> 3] & (0x80 >> (SrcX & 7))) != 0;
      const auto bit = static_cast<uint8_t>(0x80 >> (DstX & 7));
      if (set) Dst[DstX >> 3] |= bit;
      else Dst[DstX >> 3] &= static_cast<uint8_t>(~bit);
    } else {
      std::memcpy(Dst + static_cast<size_t>(DstX) * Bytes, Src + static_cast<size_t>(SrcX) * Bytes,
                  static_cast<size_t>(Bytes));
    }
  }
};

void MirrorRow(uint8_t* Row, int Width, TPixelCopy Copy, std::vector<uint8_t>& Work) {
  std::memcpy(Work.data(), Row, Work.size());
  for (int x = 0; x < Width; ++x) Copy(Work.data(), Width - 1 - x, Row, x);
}

// Orientations 2, 3 and 4 keep the size and are done row by row in place.
void TurnInPlace(TIEBitmap& Bitmap, int Orientation) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const TPixelCopy copy{Bitmap.BitCount() == 1 ? 0 : Bitmap.BitCount() / 8};
  std::vector<uint8_t> work(static_cast<size_t>(Bitmap.RowLen()));
  if (Orientation != 4)
    for (int y = 0; y < h; ++y) MirrorRow(static_cast<uint8_t*>(Bitmap.GetScanline(y)), w, copy, work);
  if (Orientation != 2) {
    for (int y = 0; y < h / 2; ++y) {
      auto* top = static_cast<uint8_t*>(Bitmap.GetScanline(y));
      auto* bottom = static_cast<uint8_t*>(Bitmap.GetScanline(h - 1 - y));
      std::swap_ranges(top, top + work.size(), bottom);
    }
  }
}

// Orientations 5 to 8 exchange width and height: the picture is rebuilt from a copy. Pixel (x, y) of the
// upright picture (width = the stored height) comes from the stored pixel SourceOf(x, y).
bool TurnQuarter(TIEBitmap& Bitmap, int Orientation) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  std::unique_ptr<TIEBitmap> source;
  try {
    source = std::make_unique<TIEBitmap>(&Bitmap);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (source->Width() != w || source->Height() != h) return false;
  const TIEPixelFormat format = Bitmap.PixelFormat();
  if (!Bitmap.Allocate(h, w, format)) {
    Bitmap.Assign(source.get());
    return false;
  }
  source->CopyPaletteTo(&Bitmap);
  const TPixelCopy copy{source->BitCount() == 1 ? 0 : source->BitCount() / 8};
  for (int y = 0; y < w; ++y) {
    auto* dst = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    for (int x = 0; x < h; ++x) {
      int sx = 0, sy = 0;
      switch (Orientation) {
        case 5: sx = y; sy = x; break;                  // transposed
        case 6: sx = y; sy = h - 1 - x; break;          // a quarter clockwise
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;  // transversed
        default: sx = w - 1 - y; sy = x; break;         // 8: a quarter anticlockwise
      }
      copy(static_cast<const uint8_t*>(source->GetScanline(sy)), sx, dst, x);
    }
  }
  return true;
}

}  // namespace

bool AdjustOrientation(TIEBitmap& Bitmap, int Orientation) {
  if (Orientation < 2 || Orientation > 8 || Bitmap.IsEmpty()) return true;
  TIEBitmap* alpha = Bitmap.AlphaChannelOpt();
  if (Orientation <= 4) {
    TurnInPlace(Bitmap, Orientation);
    if (alpha) TurnInPlace(*alpha, Orientation);
    return true;
  }
  // A new allocation drops the alpha channel: it is turned aside and handed back.
  std::unique_ptr<TIEBitmap> turnedAlpha;
  if (alpha) {
    try {
      turnedAlpha = std::make_unique<TIEBitmap>(alpha);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!TurnQuarter(*turnedAlpha, Orientation)) return false;
  }
  if (!TurnQuarter(Bitmap, Orientation)) return false;
  if (turnedAlpha) {
    TIEBitmap* a = Bitmap.AlphaChannel();
    if (!a) return false;
    a->Assign(turnedAlpha.get());
  }
  return true;
}

}  // namespace ie
