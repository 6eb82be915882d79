#include "imaging/formats/tiffdecomp.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "imaging/contract/iecodings.h"
#include "imaging/formats/ccitt.h"
#include "imaging/formats/tiffcodecs.h"
#include "imaging/formats/tiffluv.h"
#include "imaging/formats/gif.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

enum : int {
  kNone = 1, kModifiedHuffman = 2, kGroup3 = 3, kGroup4 = 4, kLzw = 5, kDeflate = 8, kPackBits = 32773,
  kDeflateOld = 32946
};

bool IsFax(int Compression) { return Compression >= kModifiedHuffman && Compression <= kGroup4; }

int64_t FaxRowBytes(int Width) { return (static_cast<int64_t>(Width) + 7) / 8; }

uint8_t ReverseBits(uint8_t b) {
  b = static_cast<uint8_t>((b >> 4) | (b << 4));
  b = static_cast<uint8_t>(((b >> 2) & 0x33) | ((b & 0x33) << 2));
  return static_cast<uint8_t>(((b >> 1) & 0x55) | ((b & 0x55) << 1));
}

// Room past the end of a whole-block buffer, so that string copies may write whole 16-byte chunks.
constexpr int64_t kSlack = 16;

// The largest output a block of Size bytes can decode to: LZW strings grow by one byte per code and never
// exceed 4096 bytes; deflate reaches about 1032 bytes per input byte.
int64_t LargestExpansion(int Compression, int64_t Size) {
  if (Compression == kLzw) return (Size * 8 / 9 + 1) * 4096;
  if (TIFFLibraryCoding(Compression)) {
    const int64_t ratio = TIFFLibraryExpansion(Compression);
    int64_t bound = 0;
    return ratio == 0 || __builtin_mul_overflow(Size, ratio, &bound) ? std::numeric_limits<int64_t>::max() : bound;
  }
  return Size * 1032 + 1024;
}

// --- LZW, most significant bit first

// Each table entry points at its string: a single byte of kLiterals, or where the string was written into the
// output, since every new string is an earlier one plus the first byte of what follows it there.
struct TLzwEntry {
  const uint8_t* Source;
  uint32_t Length;
};

// The 256 single-byte strings, padded so that a 16-byte copy from any of them stays inside.
struct TLzwLiterals {
  uint8_t Bytes[256 + 16];
  TLzwLiterals() {
    for (int i = 0; i < 256; ++i) Bytes[i] = static_cast<uint8_t>(i);
    std::memset(Bytes + 256, 0, 16);
  }
};
const TLzwLiterals kLiterals;

// Copies Count bytes from Source, which ends at or before Destination, in 16-byte chunks; up to 15 bytes past
// the end may be written, and bytes past Source + Count may be read.
inline void CopyString(uint8_t* Destination, const uint8_t* Source, uint32_t Count) {
  uint32_t i = 0;
  do {
    uint8_t chunk[16];
    std::memcpy(chunk, Source + i, 16);
    std::memcpy(Destination + i, chunk, 16);
    i += 16;
  } while (i < Count);
}

// The codes of a block, most significant bit first; past the data reads fail.
class TLzwBits {
 public:
  TLzwBits(const uint8_t* Data, int64_t Size, bool Reversed)
      : fData(Data), fEnd(static_cast<uint64_t>(Size) * 8), fFast(Size >= 8 ? static_cast<uint64_t>(Size - 8) * 8 : 0),
        fReversed(Reversed) {}

  bool Read(int Width, unsigned& Code) {
    if (fPos < fFast) {
      // Eight bytes hold the code whatever its bit offset.
      uint64_t w;
      std::memcpy(&w, fData + (fPos >> 3), 8);
      w = __builtin_bswap64(w);
      if (fReversed) w = ReverseBitsOfBytes(w);
      Code = static_cast<unsigned>((w << (fPos & 7)) >> (64 - Width));
      fPos += static_cast<unsigned>(Width);
      return true;
    }
    if (fPos + static_cast<unsigned>(Width) > fEnd) return false;
    Code = 0;
    for (int i = 0; i < Width; ++i, ++fPos) {
      const uint8_t b = fData[fPos >> 3];
      Code = Code << 1 | (fReversed ? (b >> (fPos & 7)) & 1 : (b >> (7 - (fPos & 7))) & 1);
    }
    return true;
  }

 private:
  static uint64_t ReverseBitsOfBytes(uint64_t w) {
    w = ((w >> 1) & 0x5555555555555555ull) | ((w & 0x5555555555555555ull) << 1);
    w = ((w >> 2) & 0x3333333333333333ull) | ((w & 0x3333333333333333ull) << 2);
    return ((w >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((w & 0x0F0F0F0F0F0F0F0Full) << 4);
  }

  const uint8_t* fData;
  uint64_t fEnd, fFast;
  bool fReversed;
  uint64_t fPos = 0;
};

constexpr const char* kLzwCodeOutOfRange = "LZW code out of range";
constexpr const char* kLzwTableOverflow = "LZW table overflow";

// Decodes the whole block into Out (Size bytes, kSlack more allocated); Produced receives the bytes written.
// The fault, or null: a code at or past the next free code right after a clear code, or a table past 4096
// entries.
const char* LzwDecode(const uint8_t* Data, int64_t DataSize, bool Reversed, uint8_t* Out, uint32_t Size,
                      uint32_t& Produced) {
  constexpr unsigned kClear = 256, kEnd = 257, kFirst = 258;
  TLzwEntry table[4098];
  for (unsigned c = 0; c < 256; ++c) table[c] = {kLiterals.Bytes + c, 1};
  TLzwBits bits(Data, DataSize, Reversed);
  unsigned next = kFirst, code = 0, widthLimit = 511;
  int width = 9;
  bool havePrevious = false;
  uint32_t pos = 0, prevPos = 0, prevLength = 0;
  const char* fault = nullptr;
  while (pos < Size && bits.Read(width, code)) {
    uint32_t length;
    if (code < next && code - kClear > 1) {
      const TLzwEntry e = table[code];
      length = e.Length;
      if (length <= Size - pos) CopyString(Out + pos, e.Source, length);
      else std::memcpy(Out + pos, e.Source, Size - pos);
    } else if (code == next && havePrevious) {
      // The string being defined: the previous one and its own first byte.
      length = prevLength + 1;
      if (length <= Size - pos) {
        CopyString(Out + pos, Out + prevPos, prevLength);
        Out[pos + prevLength] = Out[prevPos];
      } else {
        std::memmove(Out + pos, Out + prevPos, Size - pos);
      }
    } else if (code == kClear) {
      next = kFirst;
      width = 9;
      widthLimit = 511;
      do {
        if (!bits.Read(width, code)) code = kEnd;
      } while (code == kClear);
      if (code == kEnd) break;
      if (code >= next) {
        fault = kLzwCodeOutOfRange;
        break;
      }
      Out[pos] = static_cast<uint8_t>(code);
      havePrevious = true;
      prevPos = pos++;
      prevLength = 1;
      continue;
    } else {
      break;  // the end code, or a code past the table, ends the block
    }
    if (havePrevious) {
      table[next] = {Out + prevPos, prevLength + 1};
      if (++next > 4096) {
        fault = kLzwTableOverflow;
        break;
      }
      // Widths change one code early, as TIFF writers have always done.
      if (next == widthLimit && width < 12) {
        ++width;
        widthLimit = widthLimit * 2 + 1;
      }
    }
    havePrevious = true;
    prevPos = pos;
    prevLength = length;
    pos += std::min(length, Size - pos);
  }
  Produced = pos;
  return fault;
}

// --- deflate

// Whole blocks inflate with libdeflate; when the data is bad or inflates past the block, zlib's streaming
// inflate gives what can be had of it. Damaged: the data is not deflate.
int64_t Inflate(const uint8_t* Data, int64_t DataSize, uint8_t* Out, int64_t Size, bool& Damaged) {
  const TIEInflated r =
      IEInflateInto({Data, static_cast<size_t>(DataSize)}, iedwZlib, {Out, static_cast<size_t>(Size)});
  if (r.End == ieieFailed) throw EZDecompressionError("Error");
  Damaged = r.End == ieieDamaged;
  return static_cast<int64_t>(r.Produced);
}

// --- whole blocks

bool DecodeWhole(TTIFFBlockState& Block, int64_t RowLength, int Width, int Rows, const TTIFFCoding& Coding) {
  Block.WholeDone = true;
  int64_t needed = 0;
  if (__builtin_mul_overflow(RowLength, static_cast<int64_t>(std::max(Rows, 0)), &needed)) return false;
  const int64_t size = std::min(needed, LargestExpansion(Coding.Compression, Block.SourceSize));
  if (size > std::numeric_limits<uint32_t>::max() - kSlack) return false;
  if (!Block.Whole || Block.WholeCapacity < size) {
    Block.Whole.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size + kSlack)]);
    Block.WholeCapacity = Block.Whole ? size : 0;
    if (!Block.Whole) {
      Block.Fault = "no memory for the decoded data";
      return false;
    }
  }
  Block.WholeSize = size;
  uint8_t* out = Block.Whole.get();
  const uint8_t* src = Block.Source;
  int64_t produced = 0;
  bool ok = true;
  if (TIFFLibraryCoding(Coding.Compression)) {
    produced = DecodeTIFFLibraryBlock(src, Block.SourceSize, out, size, Width, Rows, Coding, Block.Fault);
    ok = !Block.Fault;
  } else if (Coding.Compression == kDeflate || Coding.Compression == kDeflateOld) {
    bool damaged = false;
    produced = Inflate(src, Block.SourceSize, out, size, damaged);
    if (damaged) Block.Fault = "deflate data damaged";
  } else if (Coding.Compression != kLzw) {
    Block.Fault = "compression not read";  // a library coding this build lacks
    ok = false;
  } else if (Block.SourceSize >= 2 && src[0] == 0 && (src[1] & 1)) {
    // Old LZW strips: codes least significant bit first, as in GIF.
    std::memset(out, 0, static_cast<size_t>(size));
    vcl::TReadOnlyMemoryStream stream(src, Block.SourceSize);
    ok = size <= std::numeric_limits<int>::max() && RowLength > 0 &&
         GifLzwDecode(stream, static_cast<int>(size / RowLength), static_cast<int>(RowLength), true, out, false);
    if (!ok) Block.Fault = "LZW data damaged";
    produced = size;
  } else {
    uint32_t n = 0;
    Block.Fault = LzwDecode(src, Block.SourceSize, Coding.FillOrder == 2, out, static_cast<uint32_t>(size), n);
    ok = !Block.Fault;
    produced = n;
  }
  // What the data does not reach reads as 0.
  std::memset(out + produced, 0, static_cast<size_t>(size - produced));
  if (!Block.Fault && produced < needed) Block.Fault = kTIFFDataEndsEarly;
  if (Block.Fault && RowLength > 0) Block.GoodRows = std::max<int64_t>(produced, 0) / RowLength;
  return ok;
}

// PackBits runs do not cross rows; the bytes of a row that the data does not reach stay as they were.
void PackBitsRow(int Index, uint8_t* Row, int64_t RowLength, TTIFFBlockState& Block, bool Reversed) {
  if (Reversed && !Block.SourceReversed) {
    for (int64_t i = 0; i < Block.SourceSize; ++i) Block.Source[i] = ReverseBits(Block.Source[i]);
    Block.SourceReversed = true;
  }
  size_t produced = 0;
  if (Block.Consumed < Block.SourceSize) {
    TIEByteSpanOut out{Row, static_cast<size_t>(RowLength)};
    Block.Consumed += static_cast<int64_t>(
        UnpackBits(Block.Source + Block.Consumed, static_cast<size_t>(Block.SourceSize - Block.Consumed), out));
    produced = out.Produced;
  }
  if (produced < static_cast<size_t>(RowLength) && !Block.Fault) {
    Block.Fault = kTIFFDataEndsEarly;
    Block.GoodRows = Index;
  }
}

}  // namespace

const char* const kTIFFDataEndsEarly = "data ends early";

bool TIFFWholeBlockCoding(int Compression) {
  return Compression == kLzw || Compression == kDeflate || Compression == kDeflateOld ||
         TIFFLibraryCoding(Compression);
}

void DecodeTIFFBlock(TTIFFBlockState& Block, int64_t RowLength, int Width, int Rows, const TTIFFCoding& Coding) {
  if (!Block.WholeDone) Block.WholeOk = DecodeWhole(Block, RowLength, Width, Rows, Coding);
}

void TTIFFBlockState::Begin(uint8_t* Data, int64_t Size) {
  Source = Data;
  SourceSize = Data ? std::max<int64_t>(Size, 0) : 0;
  Consumed = 0;
  SourceReversed = false;
  BitPos = 0;
  Fax.Reference.clear();
  GoodRows = -1;
  WholeSize = 0;
  WholeDone = false;
  WholeOk = true;
  Fault = nullptr;
}

int64_t TIFFRowBufferSize(int64_t RowLength, int Width, const TTIFFCoding& Coding) {
  int64_t size = std::max<int64_t>({RowLength, 0, Width});
  if (IsFax(Coding.Compression)) size = std::max(size, FaxRowBytes(Width));
  if (Coding.BitsPerSample == 4) size = std::max(size, 2 * RowLength);
  return size;
}

bool DecodeTIFFRow(int Row, uint8_t* RowBuffer, uint8_t*& RowData, TTIFFBlockState& Block, int64_t RowLength,
                   int Width, int Rows, const TTIFFCoding& Coding) {
  RowData = RowBuffer;
  if (RowLength < 0 || Width < 0) return true;
  const bool reversed = Coding.FillOrder == 2;
  switch (Coding.Compression) {
    case kNone: {
      const int64_t count = std::clamp<int64_t>(Block.SourceSize - Block.Consumed, 0, RowLength);
      uint8_t* src = Block.Source + Block.Consumed;
      Block.Consumed += count;
      if (reversed && Coding.BitsPerSample <= 8)
        for (int64_t i = 0; i < count; ++i) src[i] = ReverseBits(src[i]);
      if (Coding.BitsPerSample >= 8 && count == RowLength) RowData = src;
      else if (count > 0) std::memcpy(RowBuffer, src, static_cast<size_t>(count));
      return true;
    }
    case kModifiedHuffman:
    case kGroup3:
    case kGroup4: {
      // Rows after a damaged one are not decoded: they stay white.
      if (Block.Fault) {
        if (Width > 0) std::memset(RowBuffer, 0xFF, static_cast<size_t>(FaxRowBytes(Width)));
        return true;
      }
      TFaxRow r;
      if (Coding.Compression == kModifiedHuffman)
        r = DecodeMHRow(RowBuffer, Block.Source, Block.SourceSize, Coding.FillOrder, Block.BitPos, Width, Block.Fax);
      else if (Coding.Compression == kGroup3 && !(Coding.T4Options & 1))
        r = DecodeG3Row1D(RowBuffer, Block.Source, Block.SourceSize, Coding.FillOrder, Block.BitPos, Width, Block.Fax);
      else
        r = DecodeG3Row2D(RowBuffer, Block.Source, Block.SourceSize,
                          Coding.Compression == kGroup3 || (Coding.T4Options & 4), Coding.FillOrder, Block.BitPos,
                          Block.Fax, Width);
      Block.BitPos = r.BitPos;
      if (r.Fault) {
        Block.Fault = r.Fault;
        Block.GoodRows = Row;
      }
      return true;
    }
    case kLzw:
    case kDeflate:
    case kDeflateOld:
    case kTIFFZstd:
    case kTIFFLzma:
    case kTIFFWebP:
    case kTIFFLerc:
    case kTIFFJbig: {
      if (!Block.WholeDone) Block.WholeOk = DecodeWhole(Block, RowLength, Width, Rows, Coding);
      const bool ok = Block.WholeOk;
      if (Block.WholeSize == 0 && !ok) return false;
      int64_t at = 0;
      if (Row < 0 || __builtin_mul_overflow(static_cast<int64_t>(Row), RowLength, &at) || at >= Block.WholeSize) {
        if (RowLength > 0) std::memset(RowBuffer, 0, static_cast<size_t>(RowLength));
        return ok;
      }
      const int64_t count = std::min(RowLength, Block.WholeSize - at);
      if (Coding.BitsPerSample >= 8 && count == RowLength) {
        RowData = Block.Whole.get() + at;
      } else {
        std::memcpy(RowBuffer, Block.Whole.get() + at, static_cast<size_t>(count));
        std::memset(RowBuffer + count, 0, static_cast<size_t>(RowLength - count));
      }
      return ok;
    }
    case kPackBits:
      PackBitsRow(Row, RowBuffer, RowLength, Block, reversed);
      return true;
    case kTIFFSGILog:
    case kTIFFSGILog24:
      DecodeTIFFLogLuvRow(Row, RowBuffer, RowLength, Block, Coding.Compression, Coding.Photometric);
      return true;
    default:
      return true;  // unknown compressions leave the row as it is
  }
}

void WidenTIFFSamples(uint8_t* Row, int64_t RowLength, int Width, const TTIFFCoding& Coding) {
  const int bits = Coding.BitsPerSample;
  // Palette indices stay as they are; every other sample is a level, spread over 0..255.
  const bool levels = Coding.Photometric != 3;
  if (bits == 4) {
    for (int64_t i = RowLength - 1; i >= 0; --i) {
      const uint8_t b = Row[i];
      Row[2 * i] = b >> 4;
      Row[2 * i + 1] = b & 15;
    }
    if (levels)
      for (int64_t i = 0; i < 2 * RowLength; ++i) Row[i] = static_cast<uint8_t>(Row[i] * 17);
    return;
  }
  if (bits < 2 || bits > 7 || IsFax(Coding.Compression)) return;
  // Unpacking from the end keeps every source bit until it has been read: sample i lies at bit i x bits,
  // which is below the byte i it goes to.
  for (int64_t i = static_cast<int64_t>(Width) - 1; i >= 0; --i) {
    const int64_t bit = i * bits;
    const unsigned window = (static_cast<unsigned>(Row[bit >> 3]) << 8) |
                            ((bit >> 3) + 1 < RowLength ? Row[(bit >> 3) + 1] : 0);
    Row[i] = static_cast<uint8_t>((window >> (16 - bits - (bit & 7))) & ((1u << bits) - 1));
  }
  if (!levels) return;
  if (bits == 2 || bits == 7) {
    const int factor = bits == 2 ? 85 : 2;
    for (int64_t i = 0; i < Width; ++i) Row[i] = static_cast<uint8_t>(Row[i] * factor);
    return;
  }
  // 3, 5 and 6 bits: the levels spread over 0..255 as well, rounded, so that the brightest is white.
  const int top = (1 << bits) - 1;
  for (int64_t i = 0; i < Width; ++i) Row[i] = static_cast<uint8_t>((Row[i] * 255 + top / 2) / top);
}

bool DecompressRow(int Row, uint8_t* RowBuffer, uint8_t*& RowData, TTIFFBlockState& Block, int64_t RowLength,
                   int Width, int Rows, const TTIFFCoding& Coding) {
  const bool ok = DecodeTIFFRow(Row, RowBuffer, RowData, Block, RowLength, Width, Rows, Coding);
  if (RowData == RowBuffer) WidenTIFFSamples(RowBuffer, RowLength, Width, Coding);
  return ok;
}

}  // namespace ie
