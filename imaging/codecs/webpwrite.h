// WebP stills and animations written through libwebp.
#pragma once

namespace ie {

struct TIEWriterDescriptor;

extern const TIEWriterDescriptor kWebpWriter;

}  // namespace ie
