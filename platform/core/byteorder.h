// Little-endian values in byte buffers, as the Windows file formats store them.
#pragma once
#include <cstdint>

namespace vcl {

inline uint16_t GetU16LE(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
inline uint32_t GetU32LE(const uint8_t* P) {
  return P[0] | (P[1] << 8) | (P[2] << 16) | (uint32_t{P[3]} << 24);
}

}  // namespace vcl
