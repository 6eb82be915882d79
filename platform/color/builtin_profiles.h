// The profiles this system carries itself, compiled in from Debian's free profile packages when the
// program is built (see platform/color/CMakeLists.txt).
#pragma once
#include <cstddef>
#include <cstdint>

namespace vcl {

struct TEmbeddedData {
  const unsigned char* Data;
  size_t Size;
  size_t UnpackedSize;  // 0 when Data is stored as it is, else Data is zlib-compressed
};

// sRGB IEC 61966-2.1 and a profile compatible with Adobe RGB (1998), both stored as they are, and a
// CMYK output profile for coated offset printing (FOGRA39), zlib-compressed.
extern const TEmbeddedData kProfileSRGB, kProfileAdobeRGB1998, kProfileCMYK;

}  // namespace vcl
