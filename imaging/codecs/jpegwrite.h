// JPEG files written through libjpeg-turbo from a picture's rows.
#pragma once

namespace ie {

struct TIEWriterDescriptor;

extern const TIEWriterDescriptor kJpegWriter;

}  // namespace ie
