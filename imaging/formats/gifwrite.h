// GIF stills and animations written from pictures' rows, with this library's LZW encoder and the model's
// colour quantiser.
#pragma once

namespace ie {

struct TIEWriterDescriptor;

extern const TIEWriterDescriptor kGifWriter;

}  // namespace ie
