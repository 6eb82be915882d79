// Row decompression rules that libtiff's encoders do not show: the two LZW bit orders and its width changes,
// corrupt LZW, PackBits headers, deflate that ends early or inflates past the block, fill order, widening of
// sub-byte samples, and fax data that runs past the row or never ends.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/formats/ccitt.h"
#include "imaging/formats/tiffdecomp.h"

namespace ie {
namespace {

using TBytes = std::vector<uint8_t>;

// LZW as writers produce it: MsbFirst with the width changing one code early (TIFF), or least significant bit
// first changing at the power of two (the old TIFF variant, as GIF does); LateMsb for a faulty writer.
TBytes LzwEncode(const TBytes& Data, bool MsbFirst, bool EarlyChange) {
  TBytes out;
  uint64_t acc = 0;
  int bits = 0, width = 9;
  auto put = [&](unsigned code) {
    if (MsbFirst) {
      acc = (acc << width) | code;
      bits += width;
      while (bits >= 8) out.push_back(static_cast<uint8_t>(acc >> (bits -= 8)));
    } else {
      acc |= static_cast<uint64_t>(code) << bits;
      bits += width;
      for (; bits >= 8; bits -= 8, acc >>= 8) out.push_back(static_cast<uint8_t>(acc));
    }
  };
  std::vector<std::vector<int>> children(4096, std::vector<int>(256, -1));
  unsigned next = 258;
  put(256);
  int current = -1;
  for (uint8_t b : Data) {
    if (current < 0) {
      current = b;
      continue;
    }
    if (children[static_cast<size_t>(current)][b] >= 0) {
      current = children[static_cast<size_t>(current)][b];
      continue;
    }
    put(static_cast<unsigned>(current));
    children[static_cast<size_t>(current)][b] = static_cast<int>(next++);
    // The decoder's table lags one entry behind: TIFF readers widen when theirs reaches 2^width - 1.
    if (next == (1u << width) + (EarlyChange ? 0 : 1) && width < 12) ++width;
    if (next >= 4000) {
      put(256);
      for (auto& c : children) std::fill(c.begin(), c.end(), -1);
      next = 258;
      width = 9;
    }
    current = b;
  }
  if (current >= 0) put(static_cast<unsigned>(current));
  put(257);
  if (bits > 0) out.push_back(static_cast<uint8_t>(MsbFirst ? acc << (8 - bits) : acc));
  return out;
}

// All rows of a block through DecompressRow; false when a row failed.
bool DecodeBlock(TBytes Source, int64_t RowLength, int Width, int Rows, const TTIFFCoding& Coding, TBytes& Out) {
  TTIFFBlockState block;
  block.Begin(Source.data(), static_cast<int64_t>(Source.size()));
  TBytes buffer(static_cast<size_t>(TIFFRowBufferSize(RowLength, Width, Coding)), 0xEE);
  Out.clear();
  bool ok = true;
  const int bits = Coding.BitsPerSample;
  const int64_t kept = bits == 4 ? 2 * RowLength : bits > 1 && bits < 8 ? Width : RowLength;
  for (int r = 0; r < Rows; ++r) {
    uint8_t* row = nullptr;
    ok = DecompressRow(r, buffer.data(), row, block, RowLength, Width, Rows, Coding) && ok;
    Out.insert(Out.end(), row, row + kept);
  }
  return ok;
}

TBytes Pattern(size_t n) {
  TBytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>((i / 7) % 13 + (i % 251 == 0 ? 100 : 0));
  return data;
}

TEST(TiffLzw, BothBitOrdersGiveTheSameRows) {
  const TBytes data = Pattern(64 * 300);
  const TTIFFCoding lzw{5, 8, 1, 1, 0};
  TBytes msb, lsb;
  ASSERT_TRUE(DecodeBlock(LzwEncode(data, true, true), 64, 64, 300, lzw, msb));
  const TBytes old = LzwEncode(data, false, false);
  ASSERT_EQ(old[0], 0);
  ASSERT_EQ(old[1] & 1, 1);
  ASSERT_TRUE(DecodeBlock(old, 64, 64, 300, lzw, lsb));
  EXPECT_EQ(msb, data);
  EXPECT_EQ(lsb, data);
  // A writer that widens its codes at 512 instead of 511 is read wrongly from there on.
  TBytes late;
  DecodeBlock(LzwEncode(data, true, false), 64, 64, 300, lzw, late);
  EXPECT_NE(late, data);
  // Fill order 2: every byte of the codes reversed.
  TBytes reversed = LzwEncode(data, true, true), rows;
  for (uint8_t& b : reversed) b = static_cast<uint8_t>(((b * 0x0802u & 0x22110u) | (b * 0x8020u & 0x88440u)) * 0x10101u >> 16);
  ASSERT_TRUE(DecodeBlock(reversed, 64, 64, 300, {5, 8, 1, 2, 0}, rows));
  EXPECT_EQ(rows, data);
}

TEST(TiffLzw, CorruptCodes) {
  const TTIFFCoding lzw{5, 8, 1, 1, 0};
  struct TCase {
    const char* Name;
    TBytes Codes;  // 9-bit codes, most significant bit first
    bool Ok;
    TBytes Rows;   // 2 rows of 2 bytes
  };
  // Packs 9-bit codes.
  auto codes = [](std::initializer_list<unsigned> list) {
    TBytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned c : list) {
      acc = (acc << 9) | c;
      bits += 9;
      while (bits >= 8) out.push_back(static_cast<uint8_t>(acc >> (bits -= 8)));
    }
    if (bits) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
    return out;
  };
  const TCase cases[] = {
      {"a string code", codes({256, 7, 8, 258, 257}), true, {7, 8, 7, 8}},
      {"a code past the table after a clear code", codes({256, 300, 257}), false, {}},
      {"a code past the table ends the data", codes({256, 7, 300, 8, 257}), true, {7, 0, 0, 0}},
      {"the code being defined", codes({256, 7, 258, 257}), true, {7, 7, 7, 0}},
      {"repeated clear codes", codes({256, 256, 256, 9, 257}), true, {9, 0, 0, 0}},
      {"no clear code first", codes({5, 6, 258, 257}), true, {5, 6, 5, 6}},
      {"data ending early", codes({256, 7}), true, {7, 0, 0, 0}},
  };
  for (const TCase& c : cases) {
    TBytes rows;
    EXPECT_EQ(DecodeBlock(c.Codes, 2, 2, 2, lzw, rows), c.Ok) << c.Name;
    if (c.Ok) {
      EXPECT_EQ(rows, c.Rows) << c.Name;
    }
  }
  // A table that grows past 4096 entries without a clear code fails.
  std::vector<unsigned> list = {256};
  for (unsigned i = 0; i < 4000; ++i) list.push_back(i % 256);
  TBytes overflow;
  {
    uint64_t acc = 0;
    int bits = 0, width = 9;
    unsigned next = 258;
    for (size_t k = 0; k < list.size(); ++k) {
      acc = (acc << width) | list[k];
      bits += width;
      while (bits >= 8) overflow.push_back(static_cast<uint8_t>(acc >> (bits -= 8)));
      if (k >= 2 && ++next + 1 == (1u << width) && width < 12) ++width;
    }
    if (bits) overflow.push_back(static_cast<uint8_t>(acc << (8 - bits)));
  }
  TBytes rows;
  EXPECT_FALSE(DecodeBlock(overflow, 1000, 1000, 10, lzw, rows));
}

TEST(TiffPackBits, HeadersAndRows) {
  const TTIFFCoding packBits{32773, 8, 1, 1, 0};
  TBytes source = {0x80, 0x01, 'a', 'b', 0xFD, 'z', 0x7F};  // -128 skipped, copy 2, repeat 4, copy 128
  for (int i = 0; i < 128; ++i) source.push_back(static_cast<uint8_t>(i));
  TBytes rows;
  ASSERT_TRUE(DecodeBlock(source, 6, 6, 2, packBits, rows));
  const TBytes want = {'a', 'b', 'z', 'z', 'z', 'z', 0, 1, 2, 3, 4, 5};  // the copy of 128 cut at the row's end
  EXPECT_EQ(rows, want);
  // A run does not carry into the next row; the next row starts at the next header.
  ASSERT_TRUE(DecodeBlock({0xF9, 'x', 0x00, 'y'}, 4, 4, 2, packBits, rows));
  EXPECT_EQ(rows, (TBytes{'x', 'x', 'x', 'x', 'y', 'x', 'x', 'x'}));  // the rest keeps what the buffer held
}

TEST(TiffDeflate, EndingEarlyOrInflatingPastTheBlock) {
  const TTIFFCoding deflate{8, 8, 1, 1, 0};
  const TBytes data = Pattern(4000);
  uLongf size = compressBound(data.size());
  TBytes packed(size);
  ASSERT_EQ(compress(packed.data(), &size, data.data(), data.size()), Z_OK);
  packed.resize(size);
  TBytes rows;
  // Ten rows of 100 bytes from 4000: the rest is never produced.
  ASSERT_TRUE(DecodeBlock(packed, 100, 100, 10, deflate, rows));
  EXPECT_EQ(rows, TBytes(data.begin(), data.begin() + 1000));
  // The stream cut in half: what inflates, then zeros.
  ASSERT_TRUE(DecodeBlock(TBytes(packed.begin(), packed.begin() + packed.size() / 2), 100, 100, 40, deflate, rows));
  size_t same = 0;
  while (same < rows.size() && rows[same] == data[same]) ++same;
  EXPECT_GT(same, 0u);
  EXPECT_TRUE(std::all_of(rows.begin() + static_cast<long>(same) + 64, rows.end(), [](uint8_t b) { return b == 0; }));
  // Not a zlib stream at all: zeros.
  ASSERT_TRUE(DecodeBlock({1, 2, 3, 4, 5}, 10, 10, 2, deflate, rows));
  EXPECT_EQ(rows, TBytes(20, 0));
}

TEST(TiffRows, FillOrderAndWidening) {
  struct TCase {
    const char* Name;
    TTIFFCoding Coding;
    int Width;
    TBytes Row, Want;
  };
  const TCase cases[] = {
      {"bilevel, fill order 2", {1, 1, 0, 2, 0}, 8, {0x01}, {0x80}},
      {"16 bits, fill order 2 untouched", {1, 16, 1, 2, 0}, 1, {0x01, 0x02}, {0x01, 0x02}},
      {"4-bit grey scaled", {1, 4, 1, 1, 0}, 2, {0xF1}, {255, 17}},
      {"4-bit palette", {1, 4, 3, 1, 0}, 2, {0xF1}, {15, 1}},
      {"2-bit grey scaled", {1, 2, 1, 1, 0}, 4, {0xE4}, {255, 170, 85, 0}},
      {"7-bit grey scaled", {1, 7, 0, 1, 0}, 2, {0xFF, 0x02}, {254, 128}},
      {"3-bit grey scaled", {1, 3, 1, 1, 0}, 3, {0xFA, 0xC0}, {255, 219, 182}},
      {"6-bit RGB scaled", {1, 6, 2, 1, 0}, 2, {0xFC, 0x10}, {255, 4}},
  };
  for (const TCase& c : cases) {
    TBytes rows;
    ASSERT_TRUE(DecodeBlock(c.Row, static_cast<int64_t>(c.Row.size()), c.Width, 1, c.Coding, rows)) << c.Name;
    EXPECT_EQ(rows, c.Want) << c.Name;
  }
}

// Bits packed most significant first from a string of '0' and '1'.
TBytes Bits(const std::string& Text) {
  TBytes out((Text.size() + 7) / 8 + 4, 0);
  for (size_t i = 0; i < Text.size(); ++i)
    if (Text[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  out.resize((Text.size() + 7) / 8);
  return out;
}

// Fax rows are damaged when their codes are not sound or their runs do not reach exactly the width; the row
// keeps what decoded and nothing past its bytes is written.
TEST(TiffFax, DamagedRowsSayWhy) {
  enum TKind { kMH, k1D, k2D, k2DEol };
  struct TCase {
    const char* Name;
    TKind Kind;
    std::string Code;
    const char* Fault;
    TBytes Row;        // 20 pixels and one byte beyond, which stays 0xAA
    int64_t End = -1;  // the bit position after the row, when it matters
  } cases[] = {
      {"white 20", k1D, "0001000", nullptr, {0xFF, 0xFF, 0xFF, 0xAA}, 7},
      {"white 4, black 16", kMH, "1011" "0000010111", nullptr, {0xF0, 0x00, 0x0F, 0xAA}, 16},
      {"white 0, black 1728 + 0: past the width", k1D, "00110101" "0000001100101" "0000110111", kFaxLongRow,
       {0x00, 0x00, 0x0F, 0xAA}},
      {"white 5, then an end of line", k1D, "1100" "000000000001", kFaxEarlyEndOfLine, {0xFF, 0xFF, 0xFF, 0xAA}},
      {"white 5, then bits that are no code", k1D, "1100" "000000001" "000", kFaxBadCode, {0xFF, 0xFF, 0xFF, 0xAA}},
      {"white 5, black 2, then the data ends", k1D, "1100" "11", kFaxDataEnds, {0xF9, 0xFF, 0xFF, 0xAA}},
      {"2D: horizontal white 3 black 2, V0 to the width", k2D, "001" "1000" "11" "1", nullptr,
       {0xE7, 0xFF, 0xFF, 0xAA}, 10},
      {"2D: horizontal past the width", k2D, "001" "0111" "0000001100101" "0000110111", kFaxLongRow,
       {0xFF, 0xFF, 0xFF, 0xAA}},
      {"2D: bits that are no code", k2D, "001" "1000" "11" "00000001" "0000", kFaxBadCode, {0xE7, 0xFF, 0xFF, 0xAA}},
      {"2D: the end of the block before the row", k2D, "000000000001" "000000000001", kFaxDataEnds,
       {0xFF, 0xFF, 0xFF, 0xAA}},
      {"2D with ends of line: one inside the row", k2DEol, "000000000001" "0" "001" "1000" "11" "000000000001",
       kFaxEarlyEndOfLine, {0xE7, 0xFF, 0xFF, 0xAA}},
      {"2D with ends of line: a one-dimensional row", k2DEol, "0000" "000000000001" "1" "0001000", nullptr,
       {0xFF, 0xFF, 0xFF, 0xAA}, 24},
      {"zeros only", k2DEol, std::string(64, '0'), kFaxDataEnds, {0xFF, 0xFF, 0xFF, 0xAA}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes code = Bits(c.Code), row(4, 0xAA);
    TFaxLines lines;
    lines.Reset(20);
    const auto size = static_cast<int64_t>(code.size());
    const TFaxRow r = c.Kind == kMH   ? DecodeMHRow(row.data(), code.data(), size, 1, 0, 20, lines)
                      : c.Kind == k1D ? DecodeG3Row1D(row.data(), code.data(), size, 1, 0, 20, lines)
                                      : DecodeG3Row2D(row.data(), code.data(), size, c.Kind == k2DEol, 1, 0, lines, 20);
    EXPECT_STREQ(r.Fault, c.Fault);
    EXPECT_EQ(row, c.Row);
    if (c.End >= 0) {
      EXPECT_EQ(r.BitPos, c.End);
    }
    EXPECT_LE(r.BitPos, size * 8);
  }
}

}  // namespace
}  // namespace ie
