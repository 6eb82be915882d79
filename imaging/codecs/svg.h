// SVG drawings rendered by librsvg over cairo, from the file's own bytes only.
#pragma once

namespace ie {

struct TIEReaderDescriptor;

extern const TIEReaderDescriptor kSvgReader;

}  // namespace ie
