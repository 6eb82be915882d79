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

// The source's bits from a position on, as one decoder sees them, through a window of 64 bits that moves
// only every 32 bits or so.
struct TBitSource {
  const uint8_t* Data;
  int64_t Size;
  int64_t End;  // in bits
  bool Reversed;
  int64_t WindowAt = -64;  // the bit position of the window's first bit, a multiple of 8
  uint64_t Window = 0;

  // The 32 bits from Position on, first bit most significant; bits past the end are 0.
  uint32_t Peek(int64_t Position) {
    if (Position < WindowAt || Position - WindowAt > 32) Move(Position);
    return static_cast<uint32_t>((Window << (Position - WindowAt)) >> 32);
  }

  void Move(int64_t Position) {
    WindowAt = Position & ~int64_t{7};
    const int64_t byte = WindowAt >> 3;
    uint64_t w = 0;
    if (byte + 8 <= Size) {
      std::memcpy(&w, Data + byte, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    } else {
      for (int i = 0; i < 8; ++i) w = (w << 8) | (byte + i < Size ? Data[byte + i] : 0);
    }
    Window = Reversed ? ReverseBitsOfBytes(w) : w;
  }

  TRunCode Run(bool White, int64_t Position) {
    const uint32_t bits = Peek(Position);
    const int zeros = bits ? std::countl_zero(bits) : 32;
    if (zeros < 8) return Tables().Runs[White][bits >> (32 - kRunBits)];
    if (zeros < 11) return {0, static_cast<uint8_t>(zeros + 1), kNothing};
    return {0, 0, kEndOfLine};  // an end of line, with any number of fill bits before it
  }

  // Passes fill bits and the end-of-line code they lead to (every bit up to and with the next 1); false when
  // the data ends first.
  bool SkipEndOfLine(int64_t& Position) {
    while (Position < End) {
      const uint32_t b = Peek(Position);
      if (b) {
        Position += std::countl_zero(b) + 1;
        return Position <= End;
      }
      Position += 32;
    }
    Position = End;
    return false;
  }
};

// --- rows

int64_t RowBytes(int Width) { return (std::max<int64_t>(Width, 0) + 7) / 8; }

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

// A row's changing elements as it is decoded: the positions where the colour changes, the first from white
// to black, in order (runs of no length give two equal positions).
class TChanges {
 public:
  TChanges(std::vector<int32_t>& Store, int Width) : fStore(Store), fWidth(Width) {
    if (fStore.size() < kMargin) fStore.resize(kMargin);
    fAt = fStore.data();
    fEnd = fAt + fStore.size() - kMargin;
  }
  // Room for two more; false when the row would hold more than any row of its width can (hostile data).
  bool Room() {
    if (fAt + fCount + 2 <= fEnd) return true;
    const size_t limit = 2 * static_cast<size_t>(fWidth) + 2 * kMargin;
    if (fStore.size() >= limit) return false;
    fStore.resize(std::min(limit, std::max<size_t>(fStore.size() * 2, 256)));
    fAt = fStore.data();
    fEnd = fAt + fStore.size() - kMargin;
    return true;
  }
  void Add(int32_t Position) { fAt[fCount++] = Position; }
  // A row that stops at A0: what it did not decode stays white.
  TFaxRow Stop(int64_t BitPos, const char* Fault, int64_t A0) {
    if (fCount & 1) Add(static_cast<int32_t>(std::clamp<int64_t>(A0, 0, fWidth)));
    return {BitPos, Fault};
  }
  int Count() const { return fCount; }
  const int32_t* Data() const { return fAt; }
  void Reset() { fCount = 0; }
  // Ends the row with the width repeated, which is where b1 and b2 lie past the last change of a reference
  // row, and paints it into Row (set bits white).
  void Finish(uint8_t* Row) {
    for (int i = 0; i < kSentinels; ++i) fAt[fCount + i] = fWidth;
    if (fWidth <= 0) return;
    std::memset(Row, 0xFF, static_cast<size_t>(RowBytes(fWidth)));
    for (int i = 0; i + 1 <= fCount; i += 2)
      ClearBits(Row, std::min(fAt[i], fWidth), i + 1 < fCount ? std::min(fAt[i + 1], fWidth) : fWidth);
  }

 private:
  static constexpr int kSentinels = 4;
  static constexpr size_t kMargin = kSentinels + 1;  // and one for Stop
  std::vector<int32_t>& fStore;
  int fWidth;
  int32_t* fAt;
  int32_t* fEnd;
  int fCount = 0;
};

// The changes of a one-dimensional row that no later row refers to, painted as they come.
class TRowPainter {
 public:
  TRowPainter(uint8_t* Row, int Width) : fRow(Row), fWidth(Width) {
    if (Width > 0) std::memset(Row, 0xFF, static_cast<size_t>(RowBytes(Width)));
  }
  bool Room() const { return true; }
  void Add(int32_t Position) {
    if (fBlack) ClearBits(fRow, fLast, Position);
    fBlack = !fBlack;
    fLast = Position;
  }
  TFaxRow Stop(int64_t BitPos, const char* Fault, int64_t A0) {
    if (fBlack) ClearBits(fRow, fLast, std::clamp<int64_t>(A0, 0, fWidth));
    return {BitPos, Fault};
  }

 private:
  uint8_t* fRow;
  int fWidth;
  int32_t fLast = 0;
  bool fBlack = false;
};

// A run of one colour: make-up codes and a terminating code; -1, with nothing consumed of the failing code,
// when something else comes (Position at the end of the data when a code would reach past it).
int64_t ReadRun(TBitSource& Bits, bool White, int64_t& Position) {
  int64_t total = 0;
  while (Position < Bits.End) {
    const TRunCode c = Bits.Run(White, Position);
    if (c.Kind != kTerminating && c.Kind != kMakeUp) return -1;
    if (Position + c.Length > Bits.End) {
      Position = Bits.End;
      return -1;
    }
    Position += c.Length;
    total += c.Run;
    if (c.Kind == kTerminating) return total;
  }
  return -1;
}

// Why a run or mode code did not decode: the data ended, or the bits are no code.
const char* CodeFault(const TBitSource& Bits, int64_t Position) {
  return Position >= Bits.End ? kFaxDataEnds : kFaxBadCode;
}

// Why a row stops at 0 bits before its width: an end of line, or only 0 bits to the end of the data.
const char* ZerosFault(TBitSource& Bits, int64_t Position) {
  return Bits.SkipEndOfLine(Position) ? kFaxEarlyEndOfLine : kFaxDataEnds;
}

// One-dimensional runs from Position into Changes (which start empty: a TChanges or a TRowPainter); end-of-line
// codes before the first run are passed over, one after it ends the row early, left for the next row.
template <class TSink>
TFaxRow DecodeRuns1D(TBitSource& Bits, int64_t Position, int Width, TSink& Changes) {
  int64_t a0 = 0;
  bool white = true, started = false;
  while (a0 < Width) {
    if (Position >= Bits.End) return Changes.Stop(Position, kFaxDataEnds, a0);
    const TRunCode c = Bits.Run(white, Position);
    int64_t run = c.Run;
    if (c.Kind == kTerminating && Position + c.Length <= Bits.End) {
      Position += c.Length;  // most runs are one terminating code
    } else if (c.Kind == kTerminating) {
      return Changes.Stop(Bits.End, kFaxDataEnds, a0);
    } else if (c.Kind == kMakeUp) {
      run = ReadRun(Bits, white, Position);
      if (run < 0) return Changes.Stop(Position, CodeFault(Bits, Position), a0);
    } else if (c.Kind == kEndOfLine && !started) {
      if (!Bits.SkipEndOfLine(Position)) return Changes.Stop(Position, kFaxDataEnds, a0);
      continue;
    } else {
      return Changes.Stop(Position, c.Kind == kEndOfLine ? ZerosFault(Bits, Position) : kFaxBadCode, a0);
    }
    started = true;
    a0 += run;
    if (a0 > Width) return Changes.Stop(Position, kFaxLongRow, a0);
    if (!Changes.Room()) return Changes.Stop(Position, kFaxBadCode, a0);
    Changes.Add(static_cast<int32_t>(a0));
    white = !white;
  }
  return {Position, nullptr};
}

}  // namespace

const char* const kFaxBadCode = "bad fax code";
const char* const kFaxLongRow = "fax row longer than the picture";
const char* const kFaxEarlyEndOfLine = "end of line inside a fax row";
const char* const kFaxDataEnds = "fax data ends early";

void TFaxLines::Reset(int Width) {
  // An all-white row: no change before the width.
  Reference.assign(8, std::max(Width, 0));
  Current.resize(8);
}

TFaxRow DecodeMHRow(uint8_t* Row, const uint8_t* Source, int64_t Size, int FillOrder, int64_t BitPos, int Width,
                    TFaxLines& Lines) {
  TBitSource bits{Source, Size, Size * 8, FillOrder == 2};
  TRowPainter painter(Row, Width);
  TFaxRow r = DecodeRuns1D(bits, BitPos, Width, painter);
  r.BitPos = (r.BitPos + 7) & ~int64_t{7};
  return r;
}

TFaxRow DecodeG3Row1D(uint8_t* Row, const uint8_t* Source, int64_t Size, int FillOrder, int64_t BitPos, int Width,
                      TFaxLines& Lines) {
  TBitSource bits{Source, Size, Size * 8, FillOrder == 2};
  TRowPainter painter(Row, Width);
  return DecodeRuns1D(bits, BitPos, Width, painter);
}

TFaxRow DecodeG3Row2D(uint8_t* Row, const uint8_t* Source, int64_t Size, bool EolMode, int FillOrder,
                      int64_t BitPos, TFaxLines& Lines, int Width) {
  TBitSource bits{Source, Size, Size * 8, FillOrder == 2};
  const TTables& t = Tables();
  if (Lines.Reference.size() < 8) Lines.Reset(Width);
  TChanges changes(Lines.Current, Width);
  // The row is painted and becomes the reference of the next, whatever ends it.
  struct TFinish {
    TChanges& Changes;
    TFaxLines& Lines;
    uint8_t* Row;
    ~TFinish() {
      Changes.Finish(Row);
      std::swap(Lines.Reference, Lines.Current);
    }
  } finish{changes, Lines, Row};
  int64_t pos = BitPos;

  // No two-dimensional code starts with more than six 0 bits; eleven or more are an end of line.
  if (EolMode && std::countl_zero(bits.Peek(pos) | 1) >= 11) {
    // An end of line starts the row; its tag bit says whether the row is coded one-dimensionally.
    if (!bits.SkipEndOfLine(pos) || pos >= bits.End) return changes.Stop(pos, kFaxDataEnds, 0);
    const bool oneDimensional = bits.Peek(pos) >> 31;
    ++pos;
    if (oneDimensional) return DecodeRuns1D(bits, pos, Width, changes);
  }

  // The reference row's changes, ending with the width repeated; b[j] is b1, the first change right of a0
  // (or at 0 at the start) whose colour is not the current one: even j for a white a0, odd for a black.
  const int32_t* b = Lines.Reference.data();
  size_t j = 0;
  int64_t a0 = 0;
  bool white = true, start = true;
  // b1 again after a0 moved to a changing element and the colour turned.
  auto turn = [&] {
    white = !white;
    j = j > 0 && b[j - 1] > a0 ? j - 1 : j + 1;
    if (a0 < Width)
      while (b[j] <= a0) j += 2;
  };
  while (a0 < Width) {
    if (!changes.Room()) return changes.Stop(pos, kFaxBadCode, a0);
    const uint32_t peek = bits.Peek(pos);
    if (peek >> 31) {
      // V0, the most frequent code by far (bits past the end read as 0, so this is within the data).
      ++pos;
      a0 = b[j];
      changes.Add(static_cast<int32_t>(a0));
      start = false;
      turn();
      continue;
    }
    const int64_t codeStart = pos;
    const TMode mode = static_cast<TMode>(t.Mode[peek >> (32 - kModeBits)]);
    pos += t.ModeLength[peek >> (32 - kModeBits)];
    if (pos > bits.End) return changes.Stop(codeStart, kFaxDataEnds, a0);
    switch (mode) {
      case kPass: {
        a0 = b[j + 1];
        j += 2;
        break;
      }
      case kHorizontal: {
        const int64_t run1 = ReadRun(bits, white, pos);
        if (run1 < 0) return changes.Stop(pos, CodeFault(bits, pos), a0);
        const int64_t run2 = ReadRun(bits, !white, pos);
        if (run2 < 0) return changes.Stop(pos, CodeFault(bits, pos), a0);
        const int64_t a1 = a0 + run1, a2 = a1 + run2;
        if (a2 > Width) return changes.Stop(pos, kFaxLongRow, a0);
        changes.Add(static_cast<int32_t>(a1));
        changes.Add(static_cast<int32_t>(a2));
        a0 = a2;
        if (a0 < Width)
          while (b[j] <= a0) j += 2;
        break;
      }
      case kVL3: case kVL2: case kVL1: case kVR1: case kVR2: case kVR3: {
        const int64_t a1 = b[j] + (mode - kV0);
        if (a1 < (start ? 0 : a0)) return changes.Stop(codeStart, kFaxBadCode, a0);
        if (a1 > Width) return changes.Stop(codeStart, kFaxLongRow, a0);
        a0 = a1;
        changes.Add(static_cast<int32_t>(a0));
        turn();
        break;
      }
      case kUncompressed: {
        // Literal pixels: codes of up to six bits, each ending in its first 1 bit (n 0 bits and a 1 for n
        // white pixels and a black one, five 0 bits and a 1 for five white pixels), until an exit code of
        // seven to eleven bits (n - 6 white pixels) and a tag bit for the colour that follows (1 black).
        auto paint = [&](bool White, int64_t Count) {
          if (Count <= 0) return true;
          if (White != white) {
            changes.Add(static_cast<int32_t>(a0));
            white = White;
          }
          a0 += Count;
          return a0 <= Width && changes.Room();
        };
        for (;;) {
          const int zeros = std::countl_zero(bits.Peek(pos) | 1);
          if (zeros >= 11 || pos + zeros + 1 > bits.End) return changes.Stop(pos, CodeFault(bits, pos + zeros), a0);
          pos += zeros + 1;
          if (zeros < 5) {
            if (!paint(true, zeros) || !paint(false, 1)) return changes.Stop(pos, kFaxLongRow, a0);
            continue;
          }
          if (zeros == 5) {
            if (!paint(true, 5)) return changes.Stop(pos, kFaxLongRow, a0);
            continue;
          }
          if (!paint(true, zeros - 6) || pos >= bits.End) return changes.Stop(pos, a0 > Width ? kFaxLongRow : kFaxDataEnds, a0);
          const bool black = bits.Peek(pos) >> 31;
          ++pos;
          if (black == white) {
            changes.Add(static_cast<int32_t>(a0));
            white = !black;
          }
          break;
        }
        // b1 from scratch for the colour that follows.
        j = white ? 0 : 1;
        if (a0 < Width)
          while (b[j] <= a0) j += 2;
        break;
      }
      case kEndOfLineMode:
      case kZeros:
      default:
        // An end of line inside the row (left for the next row; at its start in group 4 data, the end of the
        // block), or no code at all.
        if (start && !EolMode && mode == kEndOfLineMode) return changes.Stop(codeStart, kFaxDataEnds, a0);
        if (std::countl_zero(peek | 1) < 11) return changes.Stop(codeStart, CodeFault(bits, codeStart), a0);
        return changes.Stop(codeStart, ZerosFault(bits, codeStart), a0);
    }
    start = false;
  }
  return {pos, nullptr};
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
