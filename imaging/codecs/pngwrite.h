// PNG files written through libpng from a picture's rows.
#pragma once

namespace ie {

struct TIEWriterDescriptor;

extern const TIEWriterDescriptor kPngWriter;

}  // namespace ie
