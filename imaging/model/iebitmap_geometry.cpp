// TIEBitmap: size, canvas, location, origin, alignment and pixel-format changes.

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "imaging/model/iebitmap.h"
#include "imaging/model/ieconvert.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/ierowops.h"
#include "imaging/model/iesettings.h"
#include "platform/core/graphics.h"

namespace ie {

namespace {

inline bool Bit(const uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }
inline void PutBit(uint8_t* row, int x, bool v) {
  if (v) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  else row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
}

// Copies Count pixels of BitCount bits from src at pixel sx to dst at pixel dx.
void CopyPixels(const uint8_t* src, int sx, uint8_t* dst, int dx, int count, int bitCount) {
  if (count <= 0) return;
  if (bitCount == 1) {
    for (int i = 0; i < count; ++i) PutBit(dst, dx + i, Bit(src, sx + i));
    return;
  }
  const int bpp = bitCount / 8;
  std::memcpy(dst + static_cast<int64_t>(dx) * bpp, src + static_cast<int64_t>(sx) * bpp,
              static_cast<size_t>(count) * bpp);
}

// Rows of four-byte pixels packed into three-byte pixels where they lie: row i moves from i * FromLen to
// i * ToLen, which is never past where it was read, and each row is read ahead of its writes. The whole
// pages that the packed rows no longer reach are handed back to the system (they read as zero after).
// With Alpha the fourth bytes of row i go to Alpha(i), and the pages between the packed rows and the rows
// still to be read are handed back as the work goes (the rows packed later fault them in afresh), so the
// channel's new pages take the place of theirs rather than adding to them.
template <class AlphaRow>
void PackRowsTo24(uint8_t* Block, int64_t Rows, int Width, int64_t FromLen, int64_t ToLen, AlphaRow&& Alpha) {
  constexpr int64_t kStep = int64_t{1} << 18;
  const uint8_t* released = Block;
  for (int64_t i = 0; i < Rows; ++i) {
    uint8_t* row = Block + i * ToLen;
    IESplitAlpha(Block + i * FromLen, row, Alpha(i), Width);
    std::memset(row + int64_t{3} * Width, 0, static_cast<size_t>(ToLen - int64_t{3} * Width));
    const uint8_t* unread = Block + (i + 1) * FromLen;
    if (Alpha(i) && unread - std::max<const uint8_t*>(row + ToLen, released) >= kStep) {
      IEReleasePages(std::max<const uint8_t*>(row + ToLen, released), unread);
      released = unread;
    }
  }
  IEReleasePages(Block + Rows * ToLen, Block + Rows * FromLen);
}

}  // namespace

// Moves the picture into Old and allocates this bitmap anew at the given size and format, keeping the
// descriptive fields (alignment, origin, location, allocator). On failure the picture moves back when
// RestoreOnFailure, else the bitmap is left without storage.
bool TIEBitmap::ReallocateAside(TIEBitmap& Old, int NewWidth, int NewHeight, TIEPixelFormat NewFormat,
                                TIELocation NewLocation, int NewAlignment, bool RestoreOnFailure) {
  SwapFields(Old);
  fWidth = NewWidth;
  fHeight = NewHeight;
  fPixelFormat = NewFormat;
  fBitAlignment = NewAlignment;
  fOrigin = Old.fOrigin;
  fLocation = NewLocation;
  fMemoryAllocator = Old.fMemoryAllocator;
  if (NewFormat == Old.fPixelFormat) fRGBPalette = Old.fRGBPalette;
  if (StorageStep()) {
    fFullReallocate = false;
    return true;
  }
  ReleaseStorage();
  if (RestoreOnFailure) {
    SwapFields(Old);
  } else {
    fWidth = fHeight = 0;
    fRowLen = 0;
    fFullReallocate = true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------
// Pixel format

void TIEBitmap::SetPixelFormat(TIEPixelFormat Value) {
  if (Value == PixelFormat()) return;
  if (fLocation == ieTBitmap && fBitmap) {
    ConvertInTBitmap(Value);
    return;
  }
  if (fPixelFormat == ie32RGB && Value == ie24RGB && PackTo24InPlace()) return;
  if (Value != ie32RGB) SetAlphaLocation(iaAlphaChannel);
  if (fPixelFormat == ieNull || fWidth <= 0 || fHeight <= 0 || Value == ieNull) {
    if (Value == ieNull && !IsEmpty()) FreeImage(false);
    SetFormatFields(Value);  // an empty bitmap only records the format
    return;
  }
  // The old pixels move into a temporary bitmap, from which the new storage is filled; when nothing can be
  // allocated the picture stays as it was.
  TIEBitmap old;
  old.fDefaultDitherMethod = fDefaultDitherMethod;
  if (!ReallocateAside(old, fWidth, fHeight, Value, fLocation, fBitAlignment, true)) return;
  CopyAndConvertFormat(&old);
  Changed();
}

bool TIEBitmap::PackTo24InPlace() {
  if (fLocation != ieMemory || !fMemory || !fFragments.empty() || fEncapsulatedFromMemory || fWidth <= 0 ||
      fHeight <= 0)
    return false;
  // The fourth bytes are dropped in the block the pixels have, so no second picture is held. When they
  // are the alpha, they go into the channel in the same pass: a new channel is made without touching its
  // pages, which the pass then fills as it gives the picture's spare pages back.
  TIEBitmap* alpha = nullptr;
  if (!fIsAlpha && AlphaLocation() == iaRGBA) {
    if (!fAlphaChannel || fAlphaChannel->Width() != fWidth || fAlphaChannel->Height() != fHeight ||
        fAlphaChannel->PixelFormat() != ie8g) {
      auto fresh = std::make_unique<TIEBitmap>();
      fresh->fIsAlpha = true;
      fresh->fLocation = ieMemory;
      fresh->fMemoryAllocator = iemaVCL;  // not cleared
      fresh->fLazyPages = true;
      if (fresh->Allocate(fWidth, fHeight, ie8g)) {
        fresh->fMemoryAllocator = iemaAuto;
        fresh->fModified = false;
        fAlphaChannel = std::move(fresh);
      }
    }
    if (!fAlphaChannel || fAlphaChannel->Width() != fWidth || fAlphaChannel->Height() != fHeight) {
      SetAlphaLocation(iaAlphaChannel);  // the channel as it can be had; the pixels are packed below
    } else {
      alpha = fAlphaChannel.get();
    }
  }
  fAlphaLocation = iaAlphaChannel;
  const int64_t from = fRowLen;
  SetFormatFields(ie24RGB);
  if (alpha) {
    const TIEDataAccess saved = alpha->Access;
    alpha->Access = {iedWrite};
    bool full = true;
    int64_t last = -1;
    uint8_t* row = nullptr;
    PackRowsTo24(fMemory, fHeight, fWidth, from, fRowLen, [&](int64_t Stored) {
      if (Stored != last) {
        if (row) full = full && std::all_of(row, row + fWidth, [](uint8_t a) { return a == 255; });
        // Stored row to row: the mapping is its own inverse.
        row = static_cast<uint8_t*>(alpha->GetScanline(StoredIndex(static_cast<int>(Stored))));
        last = Stored;
      }
      return row;
    });
    if (row) full = full && std::all_of(row, row + fWidth, [](uint8_t a) { return a == 255; });
    alpha->FlushWorkingRow();
    alpha->Access = saved;
    alpha->fFull = full;
  } else {
    PackRowsTo24(fMemory, fHeight, fWidth, from, fRowLen, [](int64_t) { return static_cast<uint8_t*>(nullptr); });
  }
  fFull = false;
  fFullReallocate = false;
  Changed();
  return true;
}

void TIEBitmap::ConvertInTBitmap(TIEPixelFormat NewFormat) {
  const TIEPixelFormat from = PixelFormat();
  if (!IEConvertTBitmap(*fBitmap, from, NewFormat, fDefaultDitherMethod)) return;
  fWidth = fBitmap->Width();
  fHeight = fBitmap->Height();
  SetFormatFields(NewFormat);
  if (NewFormat != ie32RGB) fAlphaLocation = iaAlphaChannel;
  BuildTBitmapRowCache();
  UpdateFromTBitmap();
  Changed();
}

bool TIEBitmap::CheckFormat(TIEPixelFormats AllowedFormats, bool AutoConvert) {
  const TIEPixelFormat cur = PixelFormat();
  if (AllowedFormats.Empty() || AllowedFormats.Contains(cur)) return true;
  if (!AutoConvert) return false;
  static const std::vector<TIEPixelFormat> candidates[IEPixelFormatCount] = {
      {},
      {ie8g, ie16g, ie32f, ie24RGB},
      {ie24RGB, ieCMYK, ie48RGB, ieCIELab},
      {ie16g, ie32f, ie24RGB, ieCMYK, ie48RGB},
      {ie32f, ie8g, ie48RGB, ie24RGB, ieCMYK},
      {ieCMYK, ieCIELab, ie48RGB, ie8p, ie16g, ie8g},
      {ie16g, ie8g, ie24RGB, ie48RGB, ieCIELab},
      {ie24RGB, ie48RGB, ieCIELab, ie8g},
      {ie24RGB, ieCMYK, ieCIELab, ie16g},
      {ie24RGB, ieCMYK, ie48RGB, ie8g},
      {ie24RGB, ieCMYK, ie48RGB, ie8g},
  };
  for (TIEPixelFormat f : candidates[cur])
    if (AllowedFormats.Contains(f)) {
      SetPixelFormat(f);
      return PixelFormat() == f;
    }
  for (int f = ie32RGB; f > ieNull; --f)
    if (AllowedFormats.Contains(static_cast<TIEPixelFormat>(f))) {
      SetPixelFormat(static_cast<TIEPixelFormat>(f));
      return PixelFormat() == f;
    }
  return false;
}

void TIEBitmap::Normalize() {
  if (PixelFormat() != ie32f) return;
  double mn = std::numeric_limits<double>::max();
  double mx = std::numeric_limits<double>::min();  // the smallest positive normal double
  for (int y = 0; y < fHeight; ++y) {
    const auto* row = static_cast<const float*>(GetScanline(y));
    for (int x = 0; x < fWidth; ++x) {
      mn = std::min<double>(mn, row[x]);
      mx = std::max<double>(mx, row[x]);
    }
  }
  const double range = mx - mn;
  if (range != 0 && !(mn == 0 && mx == 1)) {
    for (int y = 0; y < fHeight; ++y) {
      auto* row = static_cast<float*>(GetScanline(y));
      for (int x = 0; x < fWidth; ++x) row[x] = static_cast<float>((row[x] - mn) / range);
    }
    FlushWorkingRow();
  }
  Changed();
}

// ---------------------------------------------------------------------------------------------------------
// Size

void TIEBitmap::SetWidth(int Value) {
  if (Value == Width()) return;
  ResizeKeepingContent(Value, fHeight);
}

void TIEBitmap::SetHeight(int Value) {
  if (Value == Height()) return;
  ResizeKeepingContent(fWidth, Value);
}

void TIEBitmap::ResizeKeepingContent(int NewWidth, int NewHeight) {
  if (fAlphaChannel) fAlphaChannel->ResizeKeepingContent(NewWidth, NewHeight);
  if (fLocation == ieTBitmap && fBitmap) {
    fBitmap->SetSize(std::max(NewWidth, 0), std::max(NewHeight, 0));
    fWidth = fBitmap->Width();
    fHeight = fBitmap->Height();
    SetFormatFields(fPixelFormat);
    if (fPixelFormat == ie8g) IESetGreyRampTable(*fBitmap);
    BuildTBitmapRowCache();
    Changed();
    return;
  }
  if (fPixelFormat == ieNull || fHeight <= 0 || fWidth <= 0) {
    fWidth = NewWidth;
    fHeight = NewHeight;
    return;
  }
  TIEBitmap old;
  // When the new size cannot be had the picture becomes empty.
  if (ReallocateAside(old, NewWidth, NewHeight, fPixelFormat, fLocation, fBitAlignment, false)) CopyRowsFrom(&old);
  fFull = false;
  Changed();
}

void TIEBitmap::ResizeCanvas(int NewWidth, int NewHeight, int OffsetX, int OffsetY, double BackgroundValue,
                             int FillAlpha) {
  if (NewWidth < 0 || NewHeight < 0) throw EIEException("Invalid size");
  const bool withAlpha = !fIsAlpha && (fAlphaChannel || FillAlpha < 255);
  // When the new size cannot be had for the pixels or for the channel, both become empty: never a picture
  // and a channel of different sizes.
  if (withAlpha) {
    TIEBitmap* a = AlphaChannel();
    if (a) a->ResizeCanvas(NewWidth, NewHeight, OffsetX, OffsetY, FillAlpha, 255);
    if (!a || a->fWidth != NewWidth || a->fHeight != NewHeight) {
      FreeImage(true);
      Changed();
      return;
    }
  }
  TIEBitmap old;
  if (!ReallocateAside(old, NewWidth, NewHeight, fPixelFormat, fLocation, fBitAlignment, false)) {
    fAlphaChannel.reset();
    Changed();
    return;
  }
  FillPixels(BackgroundValue, 0, 0, fWidth - 1, fHeight - 1);
  const int sx = std::max(0, -OffsetX), dx = std::max(0, OffsetX);
  const int count = std::min(old.fWidth - sx, fWidth - dx);
  const TIEDataAccess saved = Access;
  for (int y = 0; y < old.fHeight; ++y) {
    const int ty = y + OffsetY;
    if (ty < 0 || ty >= fHeight || count <= 0) continue;
    std::vector<uint8_t> src(static_cast<size_t>(old.fRowLen));
    std::memcpy(src.data(), old.GetScanline(y), src.size());
    auto* dst = static_cast<uint8_t*>(GetScanline(ty));
    CopyPixels(src.data(), sx, dst, dx, count, fBitCount);
  }
  FlushWorkingRow();
  Access = saved;
  fFull = false;
  Changed();
}

void TIEBitmap::Resize(int NewWidth, int NewHeight, double BackgroundValue, int FillAlpha, TIEHAlign HorizAlign,
                       TIEVAlign VertAlign) {
  if (NewWidth < 0 || NewHeight < 0) throw EIEException("Invalid size");
  const int w = Width(), h = Height();
  const int ox = HorizAlign == iehLeft ? 0 : HorizAlign == iehCenter ? (NewWidth - w) / 2 : NewWidth - w;
  const int oy = VertAlign == ievTop ? 0 : VertAlign == ievCenter ? (NewHeight - h) / 2 : NewHeight - h;
  ResizeCanvas(NewWidth, NewHeight, ox, oy, BackgroundValue, FillAlpha);
}

void TIEBitmap::Resize(int AddLeft, int AddTop, int AddRight, int AddBottom, double BackgroundValue, int FillAlpha) {
  const int64_t w = static_cast<int64_t>(Width()) + AddLeft + AddRight;
  const int64_t h = static_cast<int64_t>(Height()) + AddTop + AddBottom;
  if (w < 0 || h < 0 || w > std::numeric_limits<int>::max() || h > std::numeric_limits<int>::max())
    throw EIEException("Invalid size");
  ResizeCanvas(static_cast<int>(w), static_cast<int>(h), AddLeft, AddTop, BackgroundValue, FillAlpha);
}

// ---------------------------------------------------------------------------------------------------------
// Location, origin, alignment

void TIEBitmap::SetLocation(TIELocation Value) {
  if (Value == fLocation) return;
  fFullReallocate = true;
  if (fPixelFormat == ieNull || fWidth <= 0 || fHeight <= 0 || IsEmpty()) {
    const TIEPixelFormat fmt = fPixelFormat;
    FreeImage(false);
    fPixelFormat = fmt;
    fLocation = Value;
    return;
  }
  TIEBitmap old;
  if (!ReallocateAside(old, fWidth, fHeight, fPixelFormat, Value, fBitAlignment, true)) return;
  if (fLocation == old.fLocation) {
    // The storage step chose the same place again: the picture simply moves back.
    ReleaseStorage();
    SwapFields(old);
    return;
  }
  if (fPixelFormat == old.fPixelFormat) CopyRowsFrom(&old);
  else CopyAndConvertFormat(&old);  // a TBitmap holds ie16g as ie8g
  old.CopyPaletteTo(this);
  fFull = old.fFull;
  if (fLocation == ieTBitmap) UpdateFromTBitmap();
  Changed();
}

void TIEBitmap::FlipRows() {
  const int h = fHeight;
  std::vector<uint8_t> top(static_cast<size_t>(fRowLen)), bottom(static_cast<size_t>(fRowLen));
  for (int y = 0; y < h / 2; ++y) {
    std::memcpy(top.data(), GetScanline(y), top.size());
    std::memcpy(bottom.data(), GetScanline(h - 1 - y), bottom.size());
    std::memcpy(GetScanline(h - 1 - y), top.data(), top.size());
    std::memcpy(GetScanline(y), bottom.data(), bottom.size());
  }
  FlushWorkingRow();
}

void TIEBitmap::SetOrigin(TIEBitmapOrigin Value) {
  if (Value == fOrigin) return;
  if (fAlphaChannel) fAlphaChannel->SetOrigin(Value);
  if (fLocation != ieTBitmap && !IsEmpty()) FlipRows();  // the picture stays, the storage order changes
  fOrigin = Value;
}

void TIEBitmap::SetBitAlignment(int Value) {
  if (Value == fBitAlignment || Value < 8 || Value % 8 != 0) return;
  if (fLocation != ieMemory || IsEmpty()) {
    fBitAlignment = Value;
    fFullReallocate = true;
    return;
  }
  TIEBitmap old;
  if (!ReallocateAside(old, fWidth, fHeight, fPixelFormat, fLocation, Value, true)) return;
  CopyRowsFrom(&old);
  old.CopyPaletteTo(this);
  fFull = old.fFull;
  Changed();
}

// ---------------------------------------------------------------------------------------------------------
// Caller's memory

void TIEBitmap::EncapsulateMemory(void* mem, int bmpWidth, int bmpHeight, TIEPixelFormat bmpPixelFormat,
                                  bool DoFreeImage, TIEBitmapOrigin Origin) {
  if (DoFreeImage) FreeImage(true);
  else ReleaseStorage();
  fLocation = ieMemory;
  fWidth = bmpWidth;
  fHeight = bmpHeight;
  fOrigin = Origin;
  SetFormatFields(bmpPixelFormat);
  if (bmpPixelFormat == ie8p) fRGBPalette.resize(256, TRGB{0, 0, 0});
  fMemory = static_cast<uint8_t*>(mem);
  fRealMemory = mem;
  fEncapsulatedFromMemory = true;
  fFullReallocate = true;
  Changed();
}

void TIEBitmap::CopyFromMemory(const void* SrcBuffer, int SrcWidth, int SrcHeight, TIEPixelFormat SrcPixelFormat,
                               TIEBitmapOrigin SrcOrigin, int64_t SrcRowLen) {
  if (!SrcBuffer || !Allocate(SrcWidth, SrcHeight, SrcPixelFormat)) return;
  const int64_t srcLen = SrcRowLen > 0 ? SrcRowLen : IERowLen(SrcWidth, IEBitsPerPixel[SrcPixelFormat]);
  const int64_t n = std::min(srcLen, fRowLen);
  const auto* src = static_cast<const uint8_t*>(SrcBuffer);
  const TIEDataAccess saved = Access;
  Access = {iedWrite};
  for (int y = 0; y < fHeight; ++y) {
    const int64_t s = SrcOrigin == ieboBOTTOMLEFT ? fHeight - 1 - y : y;
    std::memcpy(GetScanline(y), src + s * srcLen, static_cast<size_t>(n));
  }
  FlushWorkingRow();
  Access = saved;
  Changed();
}

}  // namespace ie
