// JPEG XL files written through libjxl.
#pragma once

namespace ie {

struct TIEWriterDescriptor;

extern const TIEWriterDescriptor kJxlWriter;

}  // namespace ie
