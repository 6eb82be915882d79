// Row kernels shared by the readers and the pixel-format conversions. Each works on many pixels at a time
// where the processor allows it (chosen once, at the first call); the scalar forms are the reference the
// wide ones are tested against, and finish the rows' tails.
#pragma once
#include <cstdint>

#include "imaging/model/iedefs.h"

namespace ie {

// RGB pixels of three bytes into BGR (or back), in place.
void IESwapRedBlue(uint8_t* Row, int64_t Pixels);
void IESwapRedBlueScalar(uint8_t* Row, int64_t Pixels);

// Grey bytes into three equal bytes each (Out holds 3 * Pixels bytes and does not overlap Grey).
void IESpreadGrey(const uint8_t* Grey, uint8_t* Out, int64_t Pixels);
void IESpreadGreyScalar(const uint8_t* Grey, uint8_t* Out, int64_t Pixels);

// Pixels of four bytes into their first three, in the same order, and the fourth bytes into Alpha unless it
// is null (BGRA into BGR and alpha). Alpha does not overlap the input; Bgr either does not, or lies in the
// same memory starting at or before Bgra (rows packed in place).
void IESplitAlpha(const uint8_t* Bgra, uint8_t* Bgr, uint8_t* Alpha, int64_t Pixels);
void IESplitAlphaScalar(const uint8_t* Bgra, uint8_t* Bgr, uint8_t* Alpha, int64_t Pixels);

// 16-bit samples stored big-endian into the machine's order. In and Out may be the same memory (in place)
// but must not overlap otherwise.
void IEBigEndian16(const uint8_t* In, uint16_t* Out, int64_t Samples);
void IEBigEndian16Scalar(const uint8_t* In, uint16_t* Out, int64_t Samples);

// A palette of 256 colours prepared for IEExpandPalette (every byte value an index, so no index is out of
// range; entries past the colours a picture defines are black).
struct TIEPaletteLut {
  alignas(32) uint32_t Colors[256];  // blue, green, red in the low three bytes
  TIEPaletteLut(const TRGB* Palette, int Count);
};

// Indices of one byte into their colours, three bytes a pixel (Out does not overlap Indices).
void IEExpandPalette(const uint8_t* Indices, const TIEPaletteLut& Lut, TRGB* Out, int64_t Pixels);
void IEExpandPaletteScalar(const uint8_t* Indices, const TIEPaletteLut& Lut, TRGB* Out, int64_t Pixels);

}  // namespace ie
