// The exception class of the imaging system and its fixed texts.
#pragma once
#include <string>

#include "platform/core/sysutils.h"

namespace ie {

class EIEException : public vcl::Exception {
 public:
  using vcl::Exception::Exception;
};

// Kinds of IEErrorText.
enum : int {
  IEERR_READ = 0, IEERR_WRITE = 1, IEERR_INVALID_SOURCE = 2, IEERR_INVALID_DESTINATION = 3,
  IEERR_INDEX_OUT_OF_BOUNDS = 4, IEERR_BITMAP_UNAVAILABLE = 5, IEERR_LAYERS_ONLY = 6, IEERR_CORRUPT_STREAM = 7,
  IEERR_GDIPLUS = 8, IEERR_REPOSITION = 9, IEERR_UNSUPPORTED_PIXELFORMAT = 10, IEERR_VECTOR_UNAVAILABLE = 12
};

// Fixed English text for an error kind; %d placeholders take Code.
std::string IEErrorText(int Kind, int Code = 0);

}  // namespace ie
