// TIFF files written from a picture's rows, with this library's own coders.
#pragma once

namespace ie {

struct TIEWriterDescriptor;

extern const TIEWriterDescriptor kTiffWriter;

}  // namespace ie
