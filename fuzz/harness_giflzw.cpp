// GifLzwDecode over arbitrary code data, checked against a plain decoder of the same rules.
//
// Input: width (1 byte), height (1 byte), mode (1 byte: bit 0 raw, bit 1 interlaced), then the stream the
// decoder reads: in raw mode the codes themselves, otherwise the minimum code size and the sub-blocks. The
// plain decoder walks prefix chains one byte at a time and places rows one by one, so a fault in the fast
// decoder's string copies, its clipping or its row placement shows as a difference.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_registry.h"
#include "imaging/formats/gif.h"
#include "platform/core/streams.h"

namespace {

// The rules of GifLzwDecode, written the simple way. False where the decoder must fail.
bool PlainDecode(const std::vector<uint8_t>& Codes, int MinCodeSize, size_t Width, size_t Height,
                 std::vector<uint8_t>& Out) {
  const unsigned clear = 1u << MinCodeSize, end = clear + 1;
  std::vector<unsigned> prefix(4096, 0);
  std::vector<uint8_t> suffix(4096, 0);
  for (unsigned c = 0; c < clear; ++c) suffix[c] = static_cast<uint8_t>(c);
  std::vector<uint8_t> linear;  // the pixels in stream order
  unsigned width = MinCodeSize + 1, next = end + 1, prev = 0;
  bool afterClear = true;
  const uint64_t totalBits = uint64_t{Codes.size()} * 8;
  uint64_t bitPos = 0;
  auto stringOf = [&](unsigned code) {
    std::vector<uint8_t> s;
    for (; code >= clear; code = prefix[code]) s.push_back(suffix[code]);
    s.push_back(static_cast<uint8_t>(code));
    return std::vector<uint8_t>(s.rbegin(), s.rend());
  };
  while (bitPos + width <= totalBits) {
    unsigned code = 0;
    for (unsigned i = 0; i < width; ++i, ++bitPos)
      code |= ((Codes[bitPos >> 3] >> (bitPos & 7)) & 1u) << i;
    if (code == clear) {
      width = MinCodeSize + 1;
      next = end + 1;
      afterClear = true;
      continue;
    }
    if (code == end) {
      if (afterClear && (bitPos + 7) / 8 < Codes.size()) return false;
      break;
    }
    if (afterClear) {
      if (code >= next) code = 0;
      linear.push_back(static_cast<uint8_t>(code));
      prev = code;
      afterClear = false;
      continue;
    }
    if (code > next) return false;
    std::vector<uint8_t> s = code < next ? stringOf(code) : stringOf(prev);
    if (code == next) s.push_back(s[0]);
    if (next < 4096) {
      prefix[next] = prev;
      suffix[next] = s[0];
      if (++next == (1u << width) && width < 12) ++width;
      prev = code;
    }
    linear.insert(linear.end(), s.begin(), s.end());
  }
  linear.resize(Width * Height);  // extra pixels dropped, missing ones 0
  Out.swap(linear);
  return true;
}

void Interlace(std::vector<uint8_t>& Pixels, size_t Width, size_t Height) {
  std::vector<uint8_t> placed(Pixels.size());
  size_t stored = 0;
  const size_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (size_t y = start[pass]; y < Height; y += step[pass], ++stored)
      std::memcpy(placed.data() + y * Width, Pixels.data() + stored * Width, Width);
  Pixels.swap(placed);
}

void FuzzGifLzw(const uint8_t* Data, size_t Size) {
  if (Size < 3) return;
  const size_t width = Data[0], height = Data[1];
  const bool raw = Data[2] & 1, interlaced = Data[2] & 2;
  const uint8_t* stream = Data + 3;
  const size_t streamSize = Size - 3;

  // The code data as the decoder gathers it.
  std::vector<uint8_t> codes;
  int minCodeSize = 8;
  if (raw) {
    codes.assign(stream, stream + streamSize);
  } else if (streamSize > 0) {
    minCodeSize = stream[0];
    for (size_t i = 1; i < streamSize && stream[i] != 0; i += 1 + stream[i]) {
      const size_t n = std::min<size_t>(stream[i], streamSize - i - 1);
      codes.insert(codes.end(), stream + i + 1, stream + i + 1 + n);
    }
  } else {
    minCodeSize = -1;
  }
  std::vector<uint8_t> expected;
  // Raw mode over nothing decodes nothing and does not move the stream: a failure.
  const bool expectOk = minCodeSize >= 0 && minCodeSize <= 9 && !(raw && streamSize == 0) &&
                        PlainDecode(codes, minCodeSize, width, height, expected);
  if (expectOk && interlaced && height > 1 && width > 0) Interlace(expected, width, height);

  vcl::TReadOnlyMemoryStream s(stream, static_cast<int64_t>(streamSize));
  std::vector<uint8_t> out(width * height, 0xA5);
  const bool ok = ie::GifLzwDecode(s, static_cast<int>(height), static_cast<int>(width), raw, out.data(), interlaced);
  IE_FUZZ_CHECK(ok == expectOk);
  if (!ok) {
    IE_FUZZ_CHECK(s.Position() == 0);
    return;
  }
  IE_FUZZ_CHECK(s.Position() > 0);
  IE_FUZZ_CHECK(out == expected);
}

}  // namespace

IE_FUZZ_HARNESS(giflzw, FuzzGifLzw);
