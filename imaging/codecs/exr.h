// OpenEXR pictures over the OpenEXR library: scan lines and tiles of every compression, half, float and uint
// channels, RGB(A), luminance-chroma and grey, every part as a frame, through the display transform.
#pragma once

namespace ie {

struct TIEReaderDescriptor;

extern const TIEReaderDescriptor kExrReader;

}  // namespace ie
