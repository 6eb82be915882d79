// The LZW encoder of the GIF and TIFF writers. Both start each block with a clear code and grow the code width
// up to 12 bits, clearing the table when it is full; they differ in bit order and in when the width grows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ie {

struct TIELzwStyle {
  int MinCodeSize = 8;     // bits of a symbol; codes start one bit wider
  bool MsbFirst = true;    // TIFF packs codes from the high bit, GIF from the low bit
  bool EarlyChange = true; // TIFF widens one code early
  // The next free code at which the table is cleared, as libtiff and giflib do it.
  uint32_t TableLimit = 4094;
};

constexpr TIELzwStyle kTiffLzw{8, true, true, 4094};
inline TIELzwStyle GifLzw(int MinCodeSize) { return {MinCodeSize, false, false, 4095}; }

// Appends the codes of the symbols given, in as many calls as wanted, to Out; Finish ends the block.
class TIELzwEncoder {
 public:
  TIELzwEncoder(TIELzwStyle Style, std::vector<uint8_t>& Out);
  void Encode(const uint8_t* Data, size_t Size);
  void Finish();

 private:
  void Put(uint32_t Code);
  void Reset();

  TIELzwStyle fStyle;
  std::vector<uint8_t>& fOut;
  uint32_t fClear, fEnd, fNext = 0, fWidth = 0;
  int32_t fPrefix = -1;  // the code of the string so far; -1 before the first symbol
  uint64_t fBits = 0;
  int fBitCount = 0;
  // Open addressing: key (prefix << 8 | symbol) + 1 (0 free) and the string's code.
  std::vector<uint32_t> fKeys;
  std::vector<uint16_t> fCodes;
};

}  // namespace ie
