// TIEMask: a one-channel raster of 1 or 8 bits per pixel in which readers collect transparency. Rows are
// stored bottom-up with DIB row lengths; a 1-bit mask packs the leftmost pixel in the most significant bit
// (1 = opaque), an 8-bit mask holds 0 (transparent) to 255 (opaque). Besides the pixels the mask keeps the
// bounding box of its non-zero pixels and a flag telling that every pixel is fully opaque.
#pragma once
#include <climits>
#include <cstdint>
#include <memory>

#include "platform/core/classes.h"

namespace ie {

class TIEBitmap;

class TIEMask : public vcl::TObject {
 public:
  // X1 of an empty bounding box.
  static constexpr int EmptyBox = INT_MAX;

  TIEMask() = default;

  // Frees the old pixels and records size, depth and row length; the memory is allocated, zero-filled,
  // on first use. ResetSelRect empties the bounding box and clears Full. FillValue >= 0 fills the mask.
  // Negative sizes count as 0; a depth other than 1 or 8 gives a mask whose pixels SetPixel and
  // GetPixel ignore.
  void AllocateBits(int Width, int Height, int BitsPerPixel, int FillValue, bool ResetSelRect);
  // Frees the pixels and sets size, depth and row length to 0; the bounding box and Full stay.
  void FreeBits();

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int BitsPerPixel() const { return fBitsperpixel; }
  // Only 1 and 8 are accepted; the pixels are converted (a bit set for every non-zero byte, 255 for
  // every set bit) and the bounding box kept.
  void SetBitsPerPixel(int Value);
  int64_t RowLen() const { return fRowLen; }
  // The pixel memory, RowLen x Height bytes, allocated on first call; null when it cannot be had.
  uint8_t* Bits();
  bool HasBits() const { return fBits != nullptr; }
  // Start of row Row counted from the top (allocating); Row is not checked.
  uint8_t* GetScanline(int Row);

  // Coordinates outside the mask are ignored. A non-zero Alpha grows the bounding box; an 8-bit mask
  // stays Full only while 255 is written.
  void SetPixel(int x, int y, int Alpha);
  // 0 outside; a 1-bit mask gives the pixel's bit in its byte (128 >> (x mod 8)) or 0.
  int GetPixel(int x, int y);
  bool IsPointInside(int x, int y);

  // Every byte, row padding included, becomes the low byte of Alpha; the bounding box is kept.
  void Fill(int Alpha);
  // Clears the pixels (when allocated) and the bounding box.
  void Empty();
  // Looks at the bounding box only.
  bool IsEmpty() const { return fX1 == EmptyBox; }
  // Rebuilds the bounding box from the pixels.
  void SyncRect();
  // Recomputes Full from the pixels and returns it.
  bool SyncFull();
  // Keeps the top-left part; new area is zero.
  void Resize(int NewWidth, int NewHeight);

  // Copies size, depth, pixels, bounding box and Full; null does nothing.
  void Assign(const TIEMask* Source);
  // Takes the picture in with TIEBitmap::CopyToTIEMask. AdaptSource first resamples a copy to the mask's
  // size (nearest pixel) in ie1g or ie8g by the mask's depth; without it a picture that is not ie1g, ie8g
  // or ie24RGB is taken as ie8g. The bounding box becomes the whole mask. Null does nothing.
  void Assign(TIEBitmap* Source, bool AdaptSource);

  int X1() const { return fX1; }
  int Y1() const { return fY1; }
  int X2() const { return fX2; }
  int Y2() const { return fY2; }
  bool Full() const { return fFull; }
  void SetFull(bool Value) { fFull = Value; }

 private:
  bool ValidDepth() const { return fBitsperpixel == 1 || fBitsperpixel == 8; }
  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < fWidth && y < fHeight; }
  void EmptyBoundingBox();
  void IncludeInBox(int x, int y);

  int fWidth = 0, fHeight = 0;
  int fBitsperpixel = 0;
  int64_t fRowLen = 0;
  std::unique_ptr<uint8_t[]> fBits;
  int fX1 = EmptyBox, fY1 = EmptyBox, fX2 = 0, fY2 = 0;
  bool fFull = false;
};

}  // namespace ie
