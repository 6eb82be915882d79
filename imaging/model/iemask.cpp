#include "imaging/model/iemask.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "imaging/model/iebitmap.h"
#include "imaging/model/iecolor.h"

namespace ie {

namespace {

// Opaque value of one stored byte: all eight pixels of a 1-bit byte, or one 8-bit pixel.
constexpr uint8_t kOpaque = 0xFF;

// Bytes of the pixel memory; -1 when it cannot be addressed.
int64_t MaskSize(int64_t RowLen, int Height) {
  if (RowLen <= 0 || Height <= 0) return 0;
  if (RowLen > std::numeric_limits<int64_t>::max() / Height) return -1;
  const int64_t size = RowLen * Height;
  return static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max() ? -1 : size;
}

std::unique_ptr<uint8_t[]> NewZeroed(int64_t Size) {
  if (Size <= 0) return nullptr;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(Size)]());
}

int64_t MaskRowLen(int Width, int BitsPerPixel) {
  return ((static_cast<int64_t>(Width) * std::max(BitsPerPixel, 0) + 31) >> 5) * 4;
}

}  // namespace

void TIEMask::AllocateBits(int Width, int Height, int BitsPerPixel, int FillValue, bool ResetSelRect) {
  FreeBits();
  fWidth = std::max(Width, 0);
  fHeight = std::max(Height, 0);
  fBitsperpixel = BitsPerPixel;
  fRowLen = MaskRowLen(fWidth, BitsPerPixel);
  if (ResetSelRect) {
    EmptyBoundingBox();
    fFull = false;
  }
  if (FillValue >= 0) Fill(FillValue);
}

void TIEMask::FreeBits() {
  fBits.reset();
  fWidth = fHeight = fBitsperpixel = 0;
  fRowLen = 0;
}

uint8_t* TIEMask::Bits() {
  if (!fBits) {
    const int64_t size = MaskSize(fRowLen, fHeight);
    if (size > 0) fBits = NewZeroed(size);
  }
  return fBits.get();
}

uint8_t* TIEMask::GetScanline(int Row) {
  uint8_t* bits = Bits();
  return bits ? bits + (static_cast<int64_t>(fHeight) - 1 - Row) * fRowLen : nullptr;
}

void TIEMask::EmptyBoundingBox() {
  fX1 = fY1 = EmptyBox;
  fX2 = fY2 = 0;
}

void TIEMask::IncludeInBox(int x, int y) {
  if (IsEmpty()) {
    fX1 = fX2 = x;
    fY1 = fY2 = y;
    return;
  }
  fX1 = std::min(fX1, x);
  fY1 = std::min(fY1, y);
  fX2 = std::max(fX2, x);
  fY2 = std::max(fY2, y);
}

void TIEMask::SetPixel(int x, int y, int Alpha) {
  if (!Inside(x, y) || !ValidDepth()) return;
  uint8_t* row = GetScanline(y);
  if (row == nullptr) return;
  if (Alpha != 0) IncludeInBox(x, y);
  // Full claims that no pixel lets anything through, so it survives only opaque writes.
  if (fBitsperpixel == 1) {
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
    if (Alpha != 0) {
      row[x >> 3] |= bit;
    } else {
      row[x >> 3] &= static_cast<uint8_t>(~bit);
      fFull = false;
    }
  } else {
    row[x] = static_cast<uint8_t>(Alpha);
    if (row[x] != kOpaque) fFull = false;
  }
}

int TIEMask::GetPixel(int x, int y) {
  if (!Inside(x, y) || !ValidDepth()) return 0;
  const uint8_t* row = GetScanline(y);
  if (row == nullptr) return 0;
  return fBitsperpixel == 1 ? row[x >> 3] & (0x80 >> (x & 7)) : row[x];
}

bool TIEMask::IsPointInside(int x, int y) { return HasBits() && GetPixel(x, y) != 0; }

void TIEMask::Fill(int Alpha) {
  uint8_t* bits = Bits();
  const auto value = static_cast<uint8_t>(Alpha);
  if (bits) std::memset(bits, value, static_cast<size_t>(MaskSize(fRowLen, fHeight)));
  // Every byte equal: opaque exactly when the byte is all ones (for a 1-bit mask a value such as 1
  // sets only every eighth pixel).
  fFull = value == kOpaque;
}

void TIEMask::Empty() {
  if (fBits) {
    std::memset(fBits.get(), 0, static_cast<size_t>(MaskSize(fRowLen, fHeight)));
    if (fWidth > 0 && fHeight > 0) fFull = false;
  }
  EmptyBoundingBox();
}

void TIEMask::SyncRect() {
  EmptyBoundingBox();
  if (!ValidDepth() || Bits() == nullptr) return;
  for (int y = 0; y < fHeight; ++y) {
    const uint8_t* row = GetScanline(y);
    int first = -1, last = -1;
    for (int x = 0; x < fWidth; ++x) {
      const bool set = fBitsperpixel == 1 ? (row[x >> 3] & (0x80 >> (x & 7))) != 0 : row[x] != 0;
      if (set) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first >= 0) {
      IncludeInBox(first, y);
      IncludeInBox(last, y);
    }
  }
}

bool TIEMask::SyncFull() {
  fFull = true;
  if (fWidth == 0 || fHeight == 0) return fFull;
  if (!ValidDepth() || Bits() == nullptr) return fFull = false;
  const int wholeBytes = fBitsperpixel == 1 ? fWidth / 8 : fWidth;
  const int restBits = fBitsperpixel == 1 ? fWidth % 8 : 0;
  const uint8_t restMask = static_cast<uint8_t>(0xFF00 >> restBits);
  for (int y = 0; y < fHeight && fFull; ++y) {
    const uint8_t* row = GetScanline(y);
    fFull = std::all_of(row, row + wholeBytes, [](uint8_t b) { return b == kOpaque; }) &&
            (restBits == 0 || (row[wholeBytes] & restMask) == restMask);
  }
  return fFull;
}

void TIEMask::Resize(int NewWidth, int NewHeight) {
  NewWidth = std::max(NewWidth, 0);
  NewHeight = std::max(NewHeight, 0);
  if (NewWidth == fWidth && NewHeight == fHeight) return;
  const int64_t newRowLen = MaskRowLen(NewWidth, fBitsperpixel);
  if (fBits) {
    const int64_t newSize = MaskSize(newRowLen, NewHeight);
    std::unique_ptr<uint8_t[]> bits = NewZeroed(newSize);
    if (newSize != 0 && !bits) return;  // no memory: the mask stays as it was
    // The top rows lie at the end of both blocks.
    const int rows = std::min(fHeight, NewHeight);
    const int64_t n = std::min(fRowLen, newRowLen);
    for (int i = 1; bits && i <= rows; ++i)
      std::memcpy(bits.get() + (NewHeight - i) * newRowLen, fBits.get() + (fHeight - i) * fRowLen,
                  static_cast<size_t>(n));
    fBits = std::move(bits);
  }
  fWidth = NewWidth;
  fHeight = NewHeight;
  fRowLen = newRowLen;
  // The box keeps bounding what is left of the pixels, inside the new size.
  if (!IsEmpty()) {
    if (fX1 >= fWidth || fY1 >= fHeight) {
      EmptyBoundingBox();
    } else {
      fX2 = std::min(fX2, fWidth - 1);
      fY2 = std::min(fY2, fHeight - 1);
    }
  }
}

void TIEMask::SetBitsPerPixel(int Value) {
  if ((Value != 1 && Value != 8) || Value == fBitsperpixel) return;
  const bool hadPixels = fBits != nullptr && ValidDepth();
  std::unique_ptr<uint8_t[]> old = std::move(fBits);
  const int64_t oldRowLen = fRowLen;
  const int oldDepth = fBitsperpixel;
  AllocateBits(fWidth, fHeight, Value, -1, false);
  if (!hadPixels || Bits() == nullptr) return;
  for (int y = 0; y < fHeight; ++y) {
    const uint8_t* src = old.get() + (static_cast<int64_t>(fHeight) - 1 - y) * oldRowLen;
    uint8_t* dst = GetScanline(y);
    for (int x = 0; x < fWidth; ++x) {
      if (oldDepth == 8) {
        if (src[x] != 0) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      } else {
        dst[x] = (src[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
      }
    }
  }
}

void TIEMask::Assign(const TIEMask* Source) {
  if (Source == nullptr || Source == this) return;
  AllocateBits(Source->fWidth, Source->fHeight, Source->fBitsperpixel, -1, true);
  if (Source->fBits && Bits() != nullptr)
    std::memcpy(fBits.get(), Source->fBits.get(), static_cast<size_t>(MaskSize(fRowLen, fHeight)));
  fX1 = Source->fX1;
  fY1 = Source->fY1;
  fX2 = Source->fX2;
  fY2 = Source->fY2;
  fFull = Source->fFull;
}

namespace {

// Dst (allocated in Src's format) gets the nearest pixel of Src for each of its pixels.
void ResampleNearest(TIEBitmap& Src, TIEBitmap& Dst) {
  const int sw = Src.Width(), sh = Src.Height(), dw = Dst.Width(), dh = Dst.Height();
  const int bytes = Src.BitCount() / 8;
  std::vector<int> column(dw);
  for (int x = 0; x < dw; ++x) column[x] = static_cast<int>(static_cast<int64_t>(x) * sw / dw);
  for (int y = 0; y < dh; ++y) {
    const auto* s = static_cast<const uint8_t*>(Src.GetScanline(static_cast<int>(static_cast<int64_t>(y) * sh / dh)));
    auto* d = static_cast<uint8_t*>(Dst.GetScanline(y));
    if (Src.PixelFormat() == ie1g) {
      std::memset(d, 0, static_cast<size_t>((dw + 7) / 8));
      for (int x = 0; x < dw; ++x)
        if (s[column[x] >> 3] & (0x80 >> (column[x] & 7))) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    } else {
      for (int x = 0; x < dw; ++x)
        std::memcpy(d + static_cast<int64_t>(x) * bytes, s + static_cast<int64_t>(column[x]) * bytes, bytes);
    }
  }
}

}  // namespace

void TIEMask::Assign(TIEBitmap* Source, bool AdaptSource) {
  if (Source == nullptr || Source->IsEmpty()) return;
  TIEBitmap copy;
  TIEBitmap* picture = Source;
  if (AdaptSource) {
    if (fWidth == 0 || fHeight == 0 || !copy.Allocate(fWidth, fHeight, Source->PixelFormat())) return;
    Source->CopyPaletteTo(&copy);
    ResampleNearest(*Source, copy);
    copy.SetPixelFormat(fBitsperpixel == 1 ? ie1g : ie8g);
    picture = &copy;
  } else if (Source->PixelFormat() != ie1g && Source->PixelFormat() != ie8g && Source->PixelFormat() != ie24RGB) {
    copy.AssignImage(Source);
    copy.SetPixelFormat(ie8g);
    picture = &copy;
  }
  picture->CopyToTIEMask(this);
  if (fWidth > 0 && fHeight > 0) {
    fX1 = fY1 = 0;
    fX2 = fWidth - 1;
    fY2 = fHeight - 1;
  } else {
    EmptyBoundingBox();
  }
}

// ------------------------------------------------------------------------------ TIEBitmap side

void TIEBitmap::CopyFromTIEMask(TIEMask* Source) { CopyMaskRows(Source, false); }

// Rows go from the mask's last stored row (its top) down through memory; with Consume the whole pages already
// copied are given back to the system every few megabytes, so that a large mask and the channel made from it
// are never both held whole. Those pages read as zeros afterwards, and the mask is freed at the end.
void TIEBitmap::CopyMaskRows(TIEMask* Source, bool Consume) {
  if (Source == nullptr) {
    Fill(255);
  } else {
    const int depth = Source->BitsPerPixel();
    if (depth != 1 && depth != 8) return;
    fLazyPages = Consume;  // its pages come as the mask's go
    if (!Allocate(Source->Width(), Source->Height(), depth == 1 ? ie1g : ie8g)) return;
    const size_t n = static_cast<size_t>(std::min(RowLen(), Source->RowLen()));
    const bool written = Source->HasBits();
    constexpr int64_t kReleaseStep = int64_t{4} << 20;
    const uint8_t* released = nullptr;  // the copied rows from here up are given back already
    for (int y = 0; y < Height(); ++y) {
      auto* d = static_cast<uint8_t*>(GetScanline(y));
      if (!d) break;
      // A mask that was never written holds zeros; its memory need not be made for that.
      if (!written) {
        std::memset(d, 0, n);
        continue;
      }
      const uint8_t* s = Source->GetScanline(y);
      std::memcpy(d, s, n);
      if (!Consume) continue;
      if (!released) released = s + Source->RowLen();
      if (released - s >= kReleaseStep) {
        IEReleasePages(s, released);
        released = s;
      }
    }
    SetFull(Source->Full());
    if (Consume) Source->FreeBits();
  }
  if (IsAlpha() && PixelFormat() != ie8g) {
    const bool full = Full();
    SetPixelFormat(ie8g);
    SetFull(full);
  }
  Changed();
}

bool TIEBitmap::AlphaFromMask(TIEMask* Mask) {
  if (!Mask) {
    TIEBitmap* a = AlphaChannel();
    if (a) a->CopyFromTIEMask(nullptr);
    return a != nullptr;
  }
  // A channel made for the mask starts empty: filling it at the picture's size first would touch all its
  // memory for nothing.
  const int depth = Mask->BitsPerPixel();
  if (!fIsAlpha && !fAlphaChannel && (depth == 1 || depth == 8))
    fAlphaChannel = CreateAsAlphaChannel(0, 0, fLocation);
  TIEBitmap* a = AlphaChannel();
  if (!a) return false;
  const int width = Mask->Width(), height = Mask->Height();
  a->CopyMaskRows(Mask, true);
  return a->Width() == width && a->Height() == height;
}

void TIEBitmap::CopyToTIEMask(TIEMask* Dest) {
  const TIEPixelFormat format = PixelFormat();
  if (Dest == nullptr || (format != ie1g && format != ie8g && format != ie24RGB)) return;
  const int w = Width(), h = Height();
  Dest->AllocateBits(w, h, format == ie1g ? 1 : 8, -1, true);
  if (w == 0 || h == 0 || Dest->Bits() == nullptr) return;
  if (format == ie24RGB) {
    const TIEGreyWeights weights = IEGreyWeights();
    for (int y = 0; y < h; ++y) {
      const auto* s = static_cast<const TRGB*>(GetScanline(y));
      uint8_t* d = Dest->GetScanline(y);
      for (int x = 0; x < w; ++x) d[x] = IEGrey8(s[x], weights);
    }
    return;
  }
  const size_t n = static_cast<size_t>(std::min(RowLen(), Dest->RowLen()));
  for (int y = 0; y < h; ++y) std::memcpy(Dest->GetScanline(y), GetScanline(y), n);
  Dest->SetFull(Full());
}

}  // namespace ie
