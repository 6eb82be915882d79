// The byte cursor of the readers: every reader parses the values its format stores in bytes through it. A read or
// skip that does not fit fails softly: it yields 0 (or an empty span), leaves the position where it was and clears
// Good(), which then stays false, so a parser can run a whole header and test Good() once at the end.
#pragma once
#include <cstdint>

#include "platform/core/byteorder.h"

namespace ie {

using TIEByteReader = vcl::TByteReader;

// Index of pixel x in a row of 1, 4 or 8 bits per pixel, the leftmost pixel in the high bits.
template <int Bits>
uint8_t IndexAt(const uint8_t* Row, int x) {
  if constexpr (Bits == 8) return Row[x];
  if constexpr (Bits == 4) return (x & 1) ? Row[x >> 1] & 0x0F : Row[x >> 1] >> 4;
  if constexpr (Bits == 1) return (Row[x >> 3] >> (7 - (x & 7))) & 1;
}

}  // namespace ie
