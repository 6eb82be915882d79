#include "imaging/formats/ccitt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

namespace ie {

namespace {

// --- code tables

enum TRunKind : uint8_t { kNoCode, kTerminating, kMakeUp, kEndOfLine, kNothing };

struct TRunCode {
  int16_t Run = 0;
  uint8_t Length = 0;
  TRunKind Kind = kNoCode;
};

struct TCodeText {
  const char* Bits;
  int16_t Run;
};

// Terminating codes 0..63 and make-up codes 64..1728 of each colour, and the extended make-up codes 1792..2560
// that both colours share (T.4 tables 2 and 3, T.6 table 3).
constexpr TCodeText kWhiteCodes[] = {
    {"00110101", 0},    {"000111", 1},      {"0111", 2},        {"1000", 3},        {"1011", 4},
    {"1100", 5},        {"1110", 6},        {"1111", 7},        {"10011", 8},       {"10100", 9},
    {"00111", 10},      {"01000", 11},      {"001000", 12},     {"000011", 13},     {"110100", 14},
    {"110101", 15},     {"101010", 16},     {"101011", 17},     {"0100111", 18},    {"0001100", 19},
    {"0001000", 20},    {"0010111", 21},    {"0000011", 22},    {"0000100", 23},    {"0101000", 24},
    {"0101011", 25},    {"0010011", 26},    {"0100100", 27},    {"0011000", 28},    {"00000010", 29},
    {"00000011", 30},   {"00011010", 31},   {"00011011", 32},   {"00010010", 33},   {"00010011", 34},
    {"00010100", 35},   {"00010101", 36},   {"00010110", 37},   {"00010111", 38},   {"00101000", 39},
    {"00101001", 40},   {"00101010", 41},   {"00101011", 42},   {"00101100", 43},   {"00101101", 44},
    {"00000100", 45},   {"00000101", 46},   {"00001010", 47},   {"00001011", 48},   {"01010010", 49},
    {"01010011", 50},   {"01010100", 51},   {"01010101", 52},   {"00100100", 53},   {"00100101", 54},
    {"01011000", 55},   {"01011001", 56},   {"01011010", 57},   {"01011011", 58},   {"01001010", 59},
    {"01001011", 60},   {"00110010", 61},   {"00110011", 62},   {"00110100", 63},   {"11011", 64},
    {"10010", 128},     {"010111", 192},    {"0110111", 256},   {"00110110", 320},  {"00110111", 384},
    {"01100100", 448},  {"01100101", 512},  {"01101000", 576},  {"01100111", 640},  {"011001100", 704},
    {"011001101", 768}, {"011010010", 832}, {"011010011", 896}, {"011010100", 960}, {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280}, {"011011010", 1344},
    {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536}, {"010011010", 1600}, {"011000", 1664},
    {"010011011", 1728},
};

constexpr TCodeText kBlackCodes[] = {
    {"0000110111", 0},    {"010", 1},           {"11", 2},            {"10", 3},            {"011", 4},
    {"0011", 5},          {"0010", 6},          {"00011", 7},         {"000101", 8},        {"000100", 9},
    {"0000100", 10},      {"0000101", 11},      {"0000111", 12},      {"00000100", 13},     {"00000111", 14},
    {"000011000", 15},    {"0000010111", 16},   {"0000011000", 17},   {"0000001000", 18},   {"00001100111", 19},
    {"00001101000", 20},  {"00001101100", 21},  {"00000110111", 22},  {"00000101000", 23},  {"00000010111", 24},
    {"00000011000", 25},  {"000011001010", 26}, {"000011001011", 27}, {"000011001100", 28}, {"000011001101", 29},
    {"000001101000", 30}, {"000001101001", 31}, {"000001101010", 32}, {"000001101011", 33}, {"000011010010", 34},
    {"000011010011", 35}, {"000011010100", 36}, {"000011010101", 37}, {"000011010110", 38}, {"000011010111", 39},
    {"000001101100", 40}, {"000001101101", 41}, {"000011011010", 42}, {"000011011011", 43}, {"000001010100", 44},
    {"000001010101", 45}, {"000001010110", 46}, {"000001010111", 47}, {"000001100100", 48}, {"000001100101", 49},
    {"000001010010", 50}, {"000001010011", 51}, {"000000100100", 52}, {"000000110111", 53}, {"000000111000", 54},
    {"000000100111", 55}, {"000000101000", 56}, {"000001011000", 57}, {"000001011001", 58}, {"000000101011", 59},
    {"000000101100", 60}, {"000001011010", 61}, {"000001100110", 62}, {"000001100111", 63}, {"0000001111", 64},
    {"000011001000", 128}, {"000011001001", 192}, {"000001011011", 256}, {"000000110011", 320},
    {"000000110100", 384}, {"000000110101", 448}, {"0000001101100", 512}, {"0000001101101", 576},
    {"0000001001010", 640}, {"0000001001011", 704}, {"0000001001100", 768}, {"0000001001101", 832},
    {"0000001110010", 896}, {"0000001110011", 960}, {"0000001110100", 1024}, {"0000001110101", 1088},
    {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280}, {"0000001010011", 1344},
    {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536}, {"0000001011011", 1600},
    {"0000001100100", 1664}, {"0000001100101", 1728},
};

constexpr TCodeText kExtendedMakeUpCodes[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

// Two-dimensional mode codes; a prefix that matches none of them reads as twelve 0 bits.
enum TMode : uint8_t {
  kZeros, kPass, kHorizontal, kVL3, kVL2, kVL1, kV0, kVR1, kVR2, kVR3, kUncompressed, kEndOfLineMode
};

struct TModeText {
  const char* Bits;
  TMode Mode;
};

constexpr TModeText kModeCodes[] = {
    {"0001", kPass},     {"001", kHorizontal}, {"0000010", kVL3},          {"000010", kVL2},
    {"010", kVL1},       {"1", kV0},           {"011", kVR1},              {"000011", kVR2},
    {"0000011", kVR3},   {"0000001111", kUncompressed}, {"000000001111", kUncompressed},
    {"000000000001", kEndOfLineMode},
};

// Every run-length code has at most 13 bits and at most 7 leading zeros; a prefix of 8 or more zeros is one of
// the codes that stand for nothing (8 to 10 zeros and a 1) or an end of line (11 to 31 zeros and a 1).
constexpr int kRunBits = 13;
constexpr int kModeBits = 12;

struct TTables {
  std::array<std::array<TRunCode, 1 << kRunBits>, 2> Runs;  // [0] black, [1] white
  std::array<uint8_t, 1 << kModeBits> Mode;
  std::array<uint8_t, 1 << kModeBits> ModeLength;
};

int TextValue(const char* Bits, int& Length) {
  int v = 0;
  for (Length = 0; Bits[Length]; ++Length) v = v * 2 + (Bits[Length] - '0');
  return v;
}

void AddRunCodes(std::array<TRunCode, 1 << kRunBits>& Table, const TCodeText* Codes, size_t Count) {
  for (size_t i = 0; i < Count; ++i) {
    int length = 0;
    const int v = TextValue(Codes[i].Bits, length);
    const TRunCode code{Codes[i].Run, static_cast<uint8_t>(length), Codes[i].Run < 64 ? kTerminating : kMakeUp};
    const int first = v << (kRunBits - length);
    std::fill_n(Table.begin() + first, 1 << (kRunBits - length), code);
  }
}

const TTables& Tables() {
  static const TTables tables = [] {
    TTables t{};
    AddRunCodes(t.Runs[1], kWhiteCodes, std::size(kWhiteCodes));
    AddRunCodes(t.Runs[1], kExtendedMakeUpCodes, std::size(kExtendedMakeUpCodes));
    AddRunCodes(t.Runs[0], kBlackCodes, std::size(kBlackCodes));
    AddRunCodes(t.Runs[0], kExtendedMakeUpCodes, std::size(kExtendedMakeUpCodes));
    t.Mode.fill(kZeros);
    t.ModeLength.fill(kModeBits);
    for (const TModeText& m : kModeCodes) {
      int length = 0;
      const int value = TextValue(m.Bits, length);
      const int first = value << (kModeBits - length);
      std::fill_n(t.Mode.begin() + first, 1 << (kModeBits - length), m.Mode);
      std::fill_n(t.ModeLength.begin() + first, 1 << (kModeBits - length), static_cast<uint8_t>(length));
    }
    return t;
  }();
  return tables;
}

// The tables are ready before the first row is decoded.
[[maybe_unused]] const TTables& gTables = Tables();

// --- bits

uint64_t ReverseBitsOfBytes(uint64_t w) {
  w = ((w >> 1) & 0x5555555555555555ull) | ((w & 0x5555555555555555ull) << 1);
  w = ((w >> 2) & 0x3333333333333333ull) | ((w & 0x3333333333333333ull) << 2);
  return ((w >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((w & 0x0F0F0F0F0F0F0F0Full) << 4);
}

// The source's bits from a position on, as one decoder sees them.
struct TBitSource {
  const uint8_t* Data;
  int64_t Size;
  int64_t End;  // in bits
  bool Reversed;

  // The 32 bits from Position on, first bit most significant; bits past the end are 0.
  uint32_t Peek(int64_t Position) const {
    const int64_t byte = Position >> 3;
    uint64_t w = 0;
    if (byte + 8 <= Size) {
      std::memcpy(&w, Data + byte, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    } else {
      for (int i = 0; i < 8; ++i) w = (w << 8) | (byte + i < Size ? Data[byte + i] : 0);
    }
    if (Reversed) w = ReverseBitsOfBytes(w);
    return static_cast<uint32_t>((w << (Position & 7)) >> 32);
  }

  TRunCode Run(bool White, int64_t Position) const {
    const uint32_t bits = Peek(Position);
    const int zeros = bits ? std::countl_zero(bits) : 32;
    if (zeros < 8) return Tables().Runs[White][bits >> (32 - kRunBits)];
    if (zeros == 32) return {};
    return {0, static_cast<uint8_t>(zeros + 1), zeros < 11 ? kNothing : kEndOfLine};
  }
};

// --- rows

int64_t RowBytes(int Width) { return (std::max<int64_t>(Width, 0) + 7) / 8; }

void FillWhite(uint8_t* Row, int Width) {
  if (Width > 0) std::memset(Row, 0xFF, static_cast<size_t>(RowBytes(Width)));
}

// Clears pixels From..To-1 (black).
[[gnu::always_inline]] inline void ClearBits(uint8_t* Row, int64_t From, int64_t To) {
  if (From >= To) return;
  int64_t first = From >> 3;
  const int64_t last = (To - 1) >> 3;
  const uint8_t head = static_cast<uint8_t>(0xFF >> (From & 7));
  const uint8_t tail = static_cast<uint8_t>(0xFF << (7 - ((To - 1) & 7)));
  if (first == last) {
    Row[first] &= static_cast<uint8_t>(~(head & tail));
    return;
  }
  Row[first++] &= static_cast<uint8_t>(~head);
  std::memset(Row + first, 0, static_cast<size_t>(last - first));
  Row[last] &= static_cast<uint8_t>(~tail);
}

// First pixel at or after From whose colour is White, or Width.
[[gnu::always_inline]] inline int64_t FindColour(const uint8_t* Line, int Width, int64_t From, bool White) {
  if (From >= Width) return Width;
  const uint8_t flip = White ? 0x00 : 0xFF;
  const int64_t bytes = RowBytes(Width);
  int64_t i = From >> 3;
  uint8_t x = static_cast<uint8_t>((Line[i] ^ flip) & (0xFF >> (From & 7)));
  while (!x) {
    if (++i >= bytes) return Width;
    // Whole words of the other colour are passed over at once.
    const uint64_t skip = White ? 0 : ~uint64_t{0};
    while (i + 8 <= bytes) {
      uint64_t w;
      std::memcpy(&w, Line + i, 8);
      if (w != skip) break;
      i += 8;
    }
    if (i >= bytes) return Width;
    x = static_cast<uint8_t>(Line[i] ^ flip);
  }
  return std::min<int64_t>(i * 8 + std::countl_zero(x), Width);
}

// A run of one colour: make-up codes and a terminating code; -1, with nothing consumed of the failing code,
// when something else comes.
int64_t ReadRun(const TBitSource& Bits, bool White, int64_t& Position) {
  int64_t total = 0;
  while (Position < Bits.End) {
    const TRunCode c = Bits.Run(White, Position);
    if (c.Kind != kTerminating && c.Kind != kMakeUp) return -1;
    Position += c.Length;
    total += c.Run;
    if (c.Kind == kTerminating) return total;
  }
  return -1;
}

int64_t DecodeRow1D(uint8_t* Row, const TBitSource& Bits, int64_t Position, int Width) {
  FillWhite(Row, Width);
  int64_t a = 0;
  bool white = true, makeUpPending = false, started = false;
  while ((a < Width || makeUpPending) && Position < Bits.End) {
    const TRunCode c = Bits.Run(white, Position);
    if (c.Kind == kNoCode) {
      ++Position;  // bits that match no code are passed over one at a time
      continue;
    }
    Position += c.Length;
    if (c.Kind == kNothing) continue;
    if (c.Kind == kEndOfLine) {
      if (!started) continue;
      if (!white) ClearBits(Row, a, Width);
      break;
    }
    started = true;
    if (!white) ClearBits(Row, std::min<int64_t>(a, Width), std::min<int64_t>(a + c.Run, Width));
    a += c.Run;
    makeUpPending = c.Kind == kMakeUp;
    if (!makeUpPending) white = !white;
  }
  return Position;
}

}  // namespace

int64_t DecodeMHRow(uint8_t* Row, const uint8_t* Source, int64_t Size, int FillOrder, int Width) {
  const TBitSource bits{Source, Size, Size * 8, FillOrder == 2};
  return (DecodeRow1D(Row, bits, 0, Width) + 7) / 8;
}

int64_t DecodeG3Row1D(uint8_t* Row, const uint8_t* Source, int64_t Size, int FillOrder, int64_t BitPos, int Width) {
  return DecodeRow1D(Row, TBitSource{Source, Size, Size * 8, FillOrder == 2}, BitPos, Width);
}

int64_t DecodeG3Row2D(uint8_t* Row, const uint8_t* Source, int64_t Size, bool EolMode, int FillOrder,
                      int64_t BitPos, uint8_t* RefLine, int Width) {
  const TBitSource bits{Source, Size, Size * 8, FillOrder == 2};
  const TTables& t = Tables();
  FillWhite(Row, Width);
  int64_t pos = BitPos;
  int64_t a0 = -1;
  bool white = true, first = true;

  // b1: the first changing element of the reference line right of a0 whose colour is not the current one.
  auto findB1 = [&] {
    const int64_t from = a0 + 1;
    const bool before = from == 0 || (RefLine[(from - 1) >> 3] >> (7 - ((from - 1) & 7)) & 1);
    const int64_t change = FindColour(RefLine, Width, from, !before);
    return before == white ? change : FindColour(RefLine, Width, change, !white);
  };
  // Paints the current colour from a0 (0 at the start) up to To.
  auto paint = [&](int64_t To) {
    if (!white) ClearBits(Row, std::max<int64_t>(a0, 0), std::min<int64_t>(To, Width));
  };

  while (a0 < Width && pos < bits.End) {
    const int64_t codeStart = pos;
    const uint32_t peek = bits.Peek(pos);
    if (peek >> 31) {
      // V0, the most frequent code by far.
      const int64_t a1 = findB1();
      paint(a1);
      a0 = std::max(a0, a1);
      white = !white;
      ++pos;
      first = false;
      continue;
    }
    TMode mode = static_cast<TMode>(t.Mode[peek >> (32 - kModeBits)]);
    if (mode == kZeros && EolMode) {
      // Fill bits and an end of line: everything up to and including the next 1 bit.
      while (pos < bits.End) {
        const uint32_t b = bits.Peek(pos);
        if (b) {
          pos += std::countl_zero(b) + 1;
          break;
        }
        pos += 32;
      }
      pos = std::min(pos, bits.End);
      mode = kEndOfLineMode;
    } else {
      pos += t.ModeLength[peek >> (32 - kModeBits)];
    }
    const bool firstCode = first;
    first = false;
    switch (mode) {
      case kZeros: break;
      case kPass: {
        const int64_t b1 = findB1();
        const int64_t b2 = FindColour(RefLine, Width, b1, white);
        paint(b2);
        a0 = std::max(a0, b2);
        break;
      }
      case kHorizontal: {
        const int64_t run1 = ReadRun(bits, white, pos);
        const int64_t run2 = run1 < 0 ? -1 : ReadRun(bits, !white, pos);
        if (run2 < 0) break;  // a run that does not decode discards the mode
        const int64_t start = std::max<int64_t>(a0, 0);
        const int64_t end1 = std::min<int64_t>(start + run1, Width);
        const int64_t end2 = std::min<int64_t>(end1 + run2, Width);
        ClearBits(Row, white ? end1 : start, white ? end2 : end1);
        a0 = end2;
        break;
      }
      case kVL3: case kVL2: case kVL1: case kV0: case kVR1: case kVR2: case kVR3: {
        const int64_t a1 = std::clamp<int64_t>(findB1() + (mode - kV0), 0, Width);
        paint(a1);
        a0 = std::max(a0, a1);
        white = !white;
        break;
      }
      case kUncompressed: {
        // Codes of up to eleven bits, each ending in its first 1 bit; the pixels they stand for stay white.
        a0 = std::max<int64_t>(a0, 0);
        while (a0 < Width && pos < bits.End) {
          const int zeros = std::countl_zero(bits.Peek(pos) | 1);
          if (zeros >= 11) break;
          const int o = zeros + 1;
          pos += o;
          if (o <= 6) {
            a0 += std::min(o, 5);
            continue;
          }
          a0 += o - 7;  // an exit code; its tag bit gives the colour that follows
          white = (bits.Peek(pos) >> 31) == 0;
          ++pos;
          break;
        }
        break;
      }
      case kEndOfLineMode:
        if (firstCode) {
          // The tag bit: 1 means this row is coded one-dimensionally.
          if (pos >= bits.End) break;
          const bool oneDimensional = bits.Peek(pos) >> 31;
          ++pos;
          if (oneDimensional) {
            pos = DecodeRow1D(Row, bits, pos, Width);
            a0 = Width;
          }
          break;
        }
        // An end of line inside the row ends it; the next row starts with this code.
        paint(Width);
        pos = codeStart;
        a0 = Width;
        break;
    }
  }
  if (Width > 0) std::memcpy(RefLine, Row, static_cast<size_t>(RowBytes(Width)));
  return pos;
}

// --- group 4 coding

namespace {

struct TCode {
  uint16_t Bits = 0;
  uint8_t Length = 0;
};

constexpr TCode CodeOf(const char* Text) {
  TCode c;
  for (; *Text; ++Text, ++c.Length) c.Bits = static_cast<uint16_t>(c.Bits << 1 | (*Text == '1'));
  return c;
}

// The run-length codes of a colour: terminating 0..63, make-up by multiples of 64 up to 2560.
struct TRunCodes {
  TCode Terminating[64];
  TCode MakeUp[41];
};

const TRunCodes& EncodeTable(bool White) {
  static const auto tables = [] {
    std::array<TRunCodes, 2> t{};
    for (int colour = 0; colour < 2; ++colour) {
      for (const TCodeText& c : colour ? std::span(kWhiteCodes) : std::span(kBlackCodes))
        (c.Run < 64 ? t[colour].Terminating[c.Run] : t[colour].MakeUp[c.Run / 64]) = CodeOf(c.Bits);
      for (const TCodeText& c : kExtendedMakeUpCodes) t[colour].MakeUp[c.Run / 64] = CodeOf(c.Bits);
    }
    return t;
  }();
  return tables[White ? 1 : 0];
}

struct TBitSink {
  std::vector<uint8_t>& Out;
  uint32_t Bits = 0;
  int Count = 0;
  void Put(TCode C) {
    Bits = Bits << C.Length | C.Bits;
    Count += C.Length;
    while (Count >= 8) {
      Count -= 8;
      Out.push_back(static_cast<uint8_t>(Bits >> Count));
    }
  }
  void Run(int Length, bool White) {
    const TRunCodes& t = EncodeTable(White);
    for (; Length >= 2560; Length -= 2560) Put(t.MakeUp[40]);
    if (Length >= 64) Put(t.MakeUp[Length / 64]);
    Put(t.Terminating[Length % 64]);
  }
  void Flush() {
    if (Count > 0) Out.push_back(static_cast<uint8_t>(Bits << (8 - Count)));
    Count = 0;
  }
};

// Pixels here are 1 for black (the inverse of the rows given), as the fax coding's own convention.
inline int Pixel(const uint8_t* Line, int X) { return Line[X >> 3] >> (7 - (X & 7)) & 1; }

// The first position from Start whose pixel is not Colour; Width when there is none.
int FindDiff(const uint8_t* Line, int Start, int Width, int Colour) {
  int x = Start;
  const uint8_t same = Colour ? 0xFF : 0x00;
  while (x < Width && (x & 7)) {
    if (Pixel(Line, x) != Colour) return x;
    ++x;
  }
  while (x + 8 <= Width && Line[x >> 3] == same) x += 8;
  while (x < Width && Pixel(Line, x) == Colour) ++x;
  return std::min(x, Width);
}
int FindDiff2(const uint8_t* Line, int Start, int Width, int Colour) {
  return Start < Width ? FindDiff(Line, Start, Width, Colour) : Width;
}

constexpr TCode kPassCode = CodeOf("0001"), kHorizontalCode = CodeOf("001"), kEolCode = CodeOf("000000000001");
// Vertical modes by b1 - a1 + 3.
constexpr TCode kVerticalCodes[7] = {CodeOf("0000011"), CodeOf("000011"), CodeOf("011"),   CodeOf("1"),
                                     CodeOf("010"),     CodeOf("000010"), CodeOf("0000010")};

// One row against the reference row (both with 1 for black), as T.6 section 2.2 codes it.
void EncodeG4Row(TBitSink& Sink, const uint8_t* Row, const uint8_t* Ref, int Width) {
  int a0 = 0;
  int a1 = Pixel(Row, 0) ? 0 : FindDiff(Row, 0, Width, 0);
  int b1 = Pixel(Ref, 0) ? 0 : FindDiff(Ref, 0, Width, 0);
  for (;;) {
    const int b2 = FindDiff2(Ref, b1, Width, b1 < Width ? Pixel(Ref, b1) : 0);
    if (b2 >= a1) {
      const int d = b1 - a1;
      if (d < -3 || d > 3) {
        const int a2 = FindDiff2(Row, a1, Width, a1 < Width ? Pixel(Row, a1) : 0);
        Sink.Put(kHorizontalCode);
        const bool white = a0 + a1 == 0 || Pixel(Row, a0) == 0;
        Sink.Run(a1 - a0, white);
        Sink.Run(a2 - a1, !white);
        a0 = a2;
      } else {
        Sink.Put(kVerticalCodes[d + 3]);
        a0 = a1;
      }
    } else {
      Sink.Put(kPassCode);
      a0 = b2;
    }
    if (a0 >= Width) break;
    const int colour = Pixel(Row, a0);
    a1 = FindDiff(Row, a0, Width, colour);
    b1 = FindDiff(Ref, a0, Width, !colour);
    b1 = FindDiff(Ref, b1, Width, colour);
  }
}

}  // namespace

void EncodeG4(const uint8_t* Rows, size_t Stride, int Width, int Height, std::vector<uint8_t>& Out) {
  const size_t bytes = static_cast<size_t>(RowBytes(Width));
  std::vector<uint8_t> row(bytes), ref(bytes, 0);
  TBitSink sink{Out};
  for (int y = 0; y < Height; ++y) {
    const uint8_t* in = Rows + static_cast<size_t>(y) * Stride;
    for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(~in[i]);
    if (Width % 8) row[bytes - 1] &= static_cast<uint8_t>(0xFF00 >> (Width % 8));  // padding bits stay white
    EncodeG4Row(sink, row.data(), ref.data(), Width);
    std::swap(row, ref);
  }
  sink.Put(kEolCode);  // the end-of-facsimile-block
  sink.Put(kEolCode);
  sink.Flush();
}

}  // namespace ie
