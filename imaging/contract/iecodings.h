// Codings that several formats share: PackBits run lengths (TIFF, PSD, DICOM RLE) and deflate (PNG, TIFF,
// DICOM, through zlib and libdeflate), each bounded by the output it may give.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace ie {

// PackBits, the run-length coding of Apple's MacPaint that TIFF adopted: a header byte n (signed) of 0..127 is
// followed by n + 1 literal bytes, one of -1..-127 by a byte repeated 1 - n times, and -128 is nothing. Decodes
// In into Out until Out is full or In ends and returns the bytes of In taken; a packet that passes the end of
// Out is cut there, its input taken whole, and a literal packet cut by the end of In gives what is there.
// Out offers Full() and Put(Literal, Value, Count), which stores Count bytes of Literal, or Count copies of
// Value when Literal is null, as far as they fit, and returns false when it cannot store (decoding stops).
template <typename TOut>
size_t UnpackBits(const uint8_t* In, size_t Size, TOut& Out) {
  size_t i = 0;
  while (i < Size && !Out.Full()) {
    const auto n = static_cast<int8_t>(In[i++]);
    if (n >= 0) {
      const size_t count = std::min<size_t>(static_cast<size_t>(n) + 1, Size - i);
      if (!Out.Put(In + i, 0, count)) break;
      i += count;
    } else if (n != -128) {
      if (i >= Size) break;
      if (!Out.Put(nullptr, In[i++], static_cast<size_t>(1 - n))) break;
    }
  }
  return i;
}

// The output of UnpackBits into one run of bytes.
struct TIEByteSpanOut {
  uint8_t* Data;
  size_t Size;
  size_t Produced = 0;

  bool Full() const { return Produced == Size; }
  bool Put(const uint8_t* Literal, uint8_t Value, size_t Count) {
    const size_t n = std::min(Count, Size - Produced);
    if (Literal)
      std::memcpy(Data + Produced, Literal, n);
    else
      std::memset(Data + Produced, Value, n);
    Produced += n;
    return true;
  }
};

// Bytes of room that TIEBlockSpanOut needs beyond the end of the coded data and of its output.
constexpr size_t kIEBlockSlack = 16;

// The output of UnpackBits into one run of bytes, copied in whole blocks of kIEBlockSlack bytes: both the coded
// data and Data have that many bytes of room beyond their ends. Rows of short packets decode about twice as
// fast as through memcpy and memset of their exact lengths.
struct TIEBlockSpanOut : TIEByteSpanOut {
  bool Put(const uint8_t* Literal, uint8_t Value, size_t Count) {
    const size_t n = std::min(Count, Size - Produced);
    uint8_t* out = Data + Produced;
    if (Literal) {
      for (size_t k = 0; k < n; k += kIEBlockSlack) std::memcpy(out + k, Literal + k, kIEBlockSlack);
    } else {
      uint8_t block[kIEBlockSlack];
      std::memset(block, Value, kIEBlockSlack);
      for (size_t k = 0; k < n; k += kIEBlockSlack) std::memcpy(out + k, block, kIEBlockSlack);
    }
    Produced += n;
    return true;
  }
};

// How a deflate stream is wrapped.
enum TIEDeflateWrap { iedwZlib, iedwRaw, iedwZlibOrGzip };

// Where an inflate stopped.
enum TIEInflateEnd {
  ieieStreamEnd,  // the stream ended as it should
  ieieFull,       // the output is full (or its limit reached) and the stream goes on
  ieieTruncated,  // the input ended before the stream did
  ieieDamaged,    // the data is not deflate (or needs a preset dictionary)
  ieieFailed      // zlib failed for reasons other than the data (set-up, memory, state)
};

struct TIEInflated {
  size_t Produced = 0;
  TIEInflateEnd End = ieieFailed;
};

// Inflates In into Out, which it fills as far as the data goes. Whole buffers are inflated with libdeflate;
// data that is damaged or does not fit goes through zlib's streaming inflate, which gives what can be had.
TIEInflated IEInflateInto(std::span<const uint8_t> In, TIEDeflateWrap Wrap, std::span<uint8_t> Out);

// Inflates In into Out (emptied first), which grows as the data needs up to Limit bytes; past that the result
// is cut at Limit with the end ieieFull.
TIEInflateEnd IEInflate(std::span<const uint8_t> In, TIEDeflateWrap Wrap, size_t Limit, std::vector<uint8_t>& Out);

// A deflate stream inflated in steps, for a reader that learns from the first part how much of the rest it
// needs (a DICOM data set before its pixel data). In must outlive it.
class TIEInflater {
 public:
  TIEInflater(std::span<const uint8_t> In, TIEDeflateWrap Wrap);
  ~TIEInflater();
  TIEInflater(const TIEInflater&) = delete;
  TIEInflater& operator=(const TIEInflater&) = delete;
  // Appends up to Count more bytes of the output to Out, which grows as the data needs; ieieFull when the
  // stream goes on past them.
  TIEInflateEnd Extend(std::vector<uint8_t>& Out, size_t Count);
  // Where the stream stood after the last step.
  TIEInflateEnd End() const { return fEnd; }

 private:
  struct TState;
  std::unique_ptr<TState> fState;
  TIEInflateEnd fEnd = ieieFull;
};

}  // namespace ie
