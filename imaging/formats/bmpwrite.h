// Windows bitmaps written from a picture's rows: 8-bit grey with a grey palette, 24-bit RGB, or 32-bit with
// alpha (a version 4 header); 16-bit samples are rounded to 8 bits.
#pragma once

namespace ie {

struct TIEWriterDescriptor;

extern const TIEWriterDescriptor kBmpWriter;

}  // namespace ie
