// Radiance HDR pictures (RGBE and XYZE, flat and run-length scan lines, every orientation), through the
// display transform into 16-bit RGB.
#pragma once

namespace ie {

struct TIEReaderDescriptor;

extern const TIEReaderDescriptor kHdrReader;

}  // namespace ie
