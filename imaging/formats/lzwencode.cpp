#include "imaging/formats/lzwencode.h"

#include <algorithm>

namespace ie {

namespace {

constexpr size_t kTableSize = 8192;  // a power of two above the 4096 codes, at most half full

}  // namespace

TIELzwEncoder::TIELzwEncoder(TIELzwStyle Style, std::vector<uint8_t>& Out)
    : fStyle(Style), fOut(Out), fClear(1u << Style.MinCodeSize), fEnd(fClear + 1), fKeys(kTableSize), fCodes(kTableSize) {
  Reset();
  Put(fClear);
}

void TIELzwEncoder::Reset() {
  std::fill(fKeys.begin(), fKeys.end(), 0);
  fNext = fEnd + 1;
  fWidth = static_cast<uint32_t>(fStyle.MinCodeSize) + 1;
}

void TIELzwEncoder::Put(uint32_t Code) {
  if (fStyle.MsbFirst) {
    fBits = fBits << fWidth | Code;
    fBitCount += static_cast<int>(fWidth);
    while (fBitCount >= 8) {
      fBitCount -= 8;
      fOut.push_back(static_cast<uint8_t>(fBits >> fBitCount));
    }
  } else {
    fBits |= static_cast<uint64_t>(Code) << fBitCount;
    fBitCount += static_cast<int>(fWidth);
    while (fBitCount >= 8) {
      fOut.push_back(static_cast<uint8_t>(fBits));
      fBits >>= 8;
      fBitCount -= 8;
    }
  }
}

void TIELzwEncoder::Encode(const uint8_t* Data, size_t Size) {
  const uint32_t early = fStyle.EarlyChange ? 1 : 0;
  for (size_t i = 0; i < Size; ++i) {
    const uint32_t symbol = Data[i];
    if (fPrefix < 0) {
      fPrefix = static_cast<int32_t>(symbol);
      continue;
    }
    const uint32_t key = (static_cast<uint32_t>(fPrefix) << 8 | symbol) + 1;
    size_t h = (key * 2654435761u) >> 19 & (kTableSize - 1);
    while (fKeys[h] && fKeys[h] != key) h = (h + 1) & (kTableSize - 1);
    if (fKeys[h]) {
      fPrefix = fCodes[h];
      continue;
    }
    Put(static_cast<uint32_t>(fPrefix));
    fPrefix = static_cast<int32_t>(symbol);
    fKeys[h] = key;
    fCodes[h] = static_cast<uint16_t>(fNext++);
    if (fNext == fStyle.TableLimit) {
      // The table is full: start again with a clear code, at the width the decoder reads it.
      Put(fClear);
      Reset();
    } else if (fNext + early > (1u << fWidth) && fWidth < 12) {
      ++fWidth;
    }
  }
}

void TIELzwEncoder::Finish() {
  if (fPrefix >= 0) {
    Put(static_cast<uint32_t>(fPrefix));
    // The decoder adds a code for the string just sent, and may widen before it reads the end code.
    const uint32_t early = fStyle.EarlyChange ? 1 : 0;
    if (fNext + early + 1 > (1u << fWidth) && fWidth < 12) ++fWidth;
  }
  Put(fEnd);
  if (fBitCount > 0) {
    if (fStyle.MsbFirst)
      fOut.push_back(static_cast<uint8_t>(fBits << (8 - fBitCount)));
    else
      fOut.push_back(static_cast<uint8_t>(fBits));
  }
  fBits = 0;
  fBitCount = 0;
}

}  // namespace ie
