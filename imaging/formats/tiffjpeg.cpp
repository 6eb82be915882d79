// JPEG-compressed TIFF data. No JPEG decoder is joined to the TIFF reader yet: such strips, tiles and pictures
// fail as data without a decoder.
#include "imaging/formats/tiffimage.h"

namespace ie {

bool DecodeTiffJpegBlock(TTIFFReaderContext&, const uint8_t*, int64_t, TIEBitmap&, int, int, int, int) {
  return false;
}

bool DecodeTiffOldJpeg(TTIFFReaderContext&, TIEBitmap&, TProgressRec&) { return false; }

}  // namespace ie
