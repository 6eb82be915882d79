// Pixel-format conversion helpers. TIEBitmap::CopyAndConvertFormat is defined in ieconvert.cpp.
#pragma once
#include <cstdint>

#include "imaging/model/iedefs.h"

namespace vcl {
class TBitmap;
}

namespace ie {

// Converts the pixels of a TBitmap-located picture's TBitmap from format From to To. Every pair goes
// through the same conversion as a picture in memory, so the rows always match To afterwards (ie1g
// pf1bit, ie8p pf8bit with the palette in the colour table, ie8g pf8bit with the grey ramp, ie24RGB
// pf24bit, ie32RGB pf32bit). Returns false, the TBitmap keeping its picture, when either format cannot be
// held by a TBitmap (ie32f, ieCMYK, ie48RGB, ieCIELab, ie16g, ieNull) or memory runs out.
bool IEConvertTBitmap(vcl::TBitmap& Bmp, TIEPixelFormat From, TIEPixelFormat To, TIEDitherMethod Dither);

// The 8 x 8 ordered-dither matrix (0..63), indexed [x mod 8][y mod 8].
extern const uint8_t IEDitherMatrix[8][8];

}  // namespace ie
