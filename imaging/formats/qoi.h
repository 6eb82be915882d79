// QOI, the "Quite OK Image" format: a 14-byte header and a byte-oriented coding of RGB or RGBA pixels.
#pragma once

namespace ie {

struct TIEReaderDescriptor;

extern const TIEReaderDescriptor kQoiReader;

}  // namespace ie
