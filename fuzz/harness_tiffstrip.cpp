// DecompressRow over arbitrary block data, every row of a block, in each compression.
//
// Input: compression (1 byte, index into kCompressions), coding (1 byte: bits 0-2 index into kBits, bit 3 fill
// order 2, bit 4 grey, bits 5-7 T4Options bits 0-2), width (2 bytes, little-endian, below 4096), rows (1 byte),
// then the block. Checked: every row the decoder hands back lies inside the row buffer or the block's data,
// the block's decoded data never exceeds what its rows hold, and standard LZW blocks decode exactly as a
// plain decoder of the same rules decodes them (one byte at a time, walking prefix chains).
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_registry.h"
#include "imaging/formats/tiffdecomp.h"

namespace {

constexpr int kCompressions[] = {1, 2, 3, 4, 5, 8, 32773, 32946, 7};
constexpr int kBits[] = {1, 2, 4, 8, 16, 3, 5, 7};

// LZW as TIFF writes it, most significant bit first: the whole block, or false where the decoder must fail.
bool PlainLzw(const uint8_t* Data, size_t Size, bool Reversed, size_t Limit, std::vector<uint8_t>& Out) {
  std::vector<int> prefix(4098, -1);
  std::vector<uint8_t> suffix(4098, 0);
  for (int c = 0; c < 256; ++c) suffix[c] = static_cast<uint8_t>(c);
  auto bit = [&](size_t i) {
    const uint8_t b = Data[i >> 3];
    return Reversed ? (b >> (i & 7)) & 1 : (b >> (7 - (i & 7))) & 1;
  };
  auto stringOf = [&](int code) {
    std::vector<uint8_t> s;
    for (; code >= 0; code = prefix[code]) s.push_back(suffix[code]);
    return std::vector<uint8_t>(s.rbegin(), s.rend());
  };
  size_t pos = 0;
  int width = 9, next = 258, prev = -1;
  auto read = [&](int& code) {
    if (pos + width > Size * 8) return false;
    code = 0;
    for (int i = 0; i < width; ++i) code = code * 2 + bit(pos++);
    return true;
  };
  int code = 0;
  while (Out.size() < Limit && read(code)) {
    if (code == 256) {
      width = 9;
      next = 258;
      do {
        if (!read(code)) code = 257;
      } while (code == 256);
      if (code == 257) break;
      if (code >= next) return false;
      Out.push_back(static_cast<uint8_t>(code));
      prev = code;
      continue;
    }
    if (code == 257) break;
    std::vector<uint8_t> s;
    if (code < next) {
      s = stringOf(code);
    } else if (code == next && prev >= 0) {
      s = stringOf(prev);
      s.push_back(s[0]);
    } else {
      break;
    }
    if (prev >= 0) {
      prefix[next] = prev;
      suffix[next] = s[0];
      if (++next > 4096) return false;
      if (next == 511) width = 10;
      if (next == 1023) width = 11;
      if (next == 2047) width = 12;
    }
    prev = code;
    Out.insert(Out.end(), s.begin(), s.end());
  }
  Out.resize(Limit);  // past the data: zeros
  return true;
}

void FuzzTiffStrip(const uint8_t* Data, size_t Size) {
  if (Size < 5) return;
  ie::TTIFFCoding coding;
  coding.Compression = kCompressions[Data[0] % std::size(kCompressions)];
  coding.BitsPerSample = kBits[Data[1] & 7];
  coding.FillOrder = Data[1] & 8 ? 2 : 1;
  coding.Photometric = Data[1] & 16 ? 1 : 2;
  coding.T4Options = Data[1] >> 5;
  const int width = (Data[2] | Data[3] << 8) % 4096;
  const int rows = Data[4] + 1;
  const int64_t rowLength = (int64_t{width} * coding.BitsPerSample + 7) / 8;
  std::vector<uint8_t> source(Data + 5, Data + Size);
  const std::vector<uint8_t> original = source;

  ie::TTIFFBlockState block;
  block.Begin(source.data(), static_cast<int64_t>(source.size()));
  std::vector<uint8_t> buffer(static_cast<size_t>(ie::TIFFRowBufferSize(rowLength, width, coding)));
  std::vector<uint8_t> rowsOut;
  bool ok = true;
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = nullptr;
    if (!ie::DecompressRow(r, buffer.data(), row, block, rowLength, width, rows, coding)) ok = false;
    const bool inBuffer = row == buffer.data();
    const bool inSource = row >= source.data() && row + rowLength <= source.data() + source.size();
    const bool inWhole = block.Whole && row >= block.Whole.get() && row + rowLength <= block.Whole.get() + block.WholeSize;
    IE_FUZZ_CHECK(inBuffer || ((inSource || inWhole) && coding.BitsPerSample >= 8));
    if (!inBuffer) rowsOut.insert(rowsOut.end(), row, row + rowLength);
    else if (coding.BitsPerSample >= 8) rowsOut.insert(rowsOut.end(), buffer.begin(), buffer.begin() + rowLength);
  }
  IE_FUZZ_CHECK(block.WholeSize <= rowLength * rows);

  const bool oldLzw = original.size() >= 2 && original[0] == 0 && (original[1] & 1);
  if (coding.Compression == 5 && coding.BitsPerSample >= 8 && !oldLzw) {
    std::vector<uint8_t> expected;
    const bool expectOk = PlainLzw(original.data(), original.size(), coding.FillOrder == 2,
                                   static_cast<size_t>(rowLength * rows), expected);
    IE_FUZZ_CHECK(ok == expectOk);
    if (ok) IE_FUZZ_CHECK(rowsOut == expected);
  }
}

}  // namespace

IE_FUZZ_HARNESS(tiffstrip, FuzzTiffStrip);
