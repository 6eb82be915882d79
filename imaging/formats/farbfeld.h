// farbfeld: "farbfeld", width and height (32-bit big-endian), then 16-bit big-endian RGBA pixels row by row.
#pragma once

namespace ie {

struct TIEReaderDescriptor;

extern const TIEReaderDescriptor kFarbfeldReader;

}  // namespace ie
