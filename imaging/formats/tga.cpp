#include "imaging/formats/tga.h"

#include "imaging/formats/iebytes.h"
#include "imaging/io/iebufstream.h"

namespace ie {

bool IsTgaImageType(int ImageType) {
  return ImageType == 1 || ImageType == 2 || ImageType == 3 || ImageType == 9 || ImageType == 10 ||
         ImageType == 11;
}

bool IsTgaPixelDepth(int Depth) {
  return Depth == 1 || Depth == 4 || Depth == 8 || Depth == 16 || Depth == 24 || Depth == 32;
}

bool ProbeTga(vcl::TStream& Stream) {
  try {
    const auto bytes = PeekStream(Stream, 18);
    if (bytes.size() < 18) return false;
    TIEByteReader r(bytes);
    r.skip(1);
    const uint8_t colorMapType = r.read_u8();
    const uint8_t imageType = r.read_u8();
    r.seek(12);
    const uint16_t width = r.read_u16le();
    const uint16_t height = r.read_u16le();
    const uint8_t depth = r.read_u8();
    // A portable map header ("P2" to "P6") is refused by the colour map type already: byte 1 is a digit.
    return colorMapType < 2 && IsTgaImageType(imageType) && IsTgaPixelDepth(depth) && width > 0 && height > 0;
  } catch (...) {
    return false;
  }
}

}  // namespace ie
