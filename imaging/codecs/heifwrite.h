// AVIF and HEIC files written through libheif (AVIF with libaom; HEIC with x265 only where the build asks for it).
#pragma once

namespace ie {

struct TIEWriterDescriptor;

extern const TIEWriterDescriptor kAvifWriter;
extern const TIEWriterDescriptor kHeicWriter;

}  // namespace ie
