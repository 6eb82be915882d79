/*
 * Inflates deflate data into a fixed buffer, into a vector that grows up to a limit, or in steps.
 * The fixed buffer is tried with libdeflate first and falls back to zlib; the other two go through
 * TIEInflater, which keeps the zlib state and the unread input between calls. All zlib work ends
 * in Run, which turns zlib's codes into TIEInflateEnd.
 */
#include "imaging/contract/iecodings.h"

#include <libdeflate.h>
#include <zlib.h>

#include <limits>
#include <new>

namespace ie {

namespace {

// zlib reads the wrapping from this number: negative means no header, and 15 is the largest
// window, which suits streams made with any smaller one.
int WindowBits(TIEDeflateWrap Wrap) {
  switch (Wrap) {
    case iedwRaw: return -15;
    case iedwZlibOrGzip: return 15 + 32;  // zlib tells the two headers apart
    default: return 15;
  }
}

// One zlib stream over In into Out[0, Size), from Produced on; stops at the stream's end, when Out is full,
// when the input has ended, or when the data is bad.
TIEInflateEnd Run(z_stream& z, std::span<const uint8_t>& In, uint8_t* Out, size_t Size, size_t& Produced) {
  constexpr size_t kMost = std::numeric_limits<uInt>::max();
  for (;;) {
    // zlib counts in uInt, so larger spans are passed in several rounds.
    const auto inChunk = static_cast<uInt>(std::min(In.size(), kMost));
    const auto outChunk = static_cast<uInt>(std::min(Size - Produced, kMost));
    z.next_in = const_cast<Bytef*>(In.data());
    z.avail_in = inChunk;
    z.next_out = Out + Produced;
    z.avail_out = outChunk;
    const int r = inflate(&z, Z_NO_FLUSH);
    In = In.subspan(inChunk - z.avail_in);
    Produced += outChunk - z.avail_out;
    switch (r) {
      case Z_STREAM_END: return ieieStreamEnd;
      case Z_OK: break;
      // zlib could not move on: without input the stream is cut short, with input left it is the
      // output that lacks room.
      case Z_BUF_ERROR: return In.empty() ? ieieTruncated : ieieFull;
      case Z_DATA_ERROR:
      case Z_NEED_DICT: return ieieDamaged;
      default: return ieieFailed;
    }
    if (Produced == Size) return ieieFull;
    // A round that neither took nor gave a byte would repeat for ever.
    if (inChunk == z.avail_in && outChunk == z.avail_out) return In.empty() ? ieieTruncated : ieieFull;
  }
}

TIEInflated ZlibInflateInto(std::span<const uint8_t> In, TIEDeflateWrap Wrap, std::span<uint8_t> Out) {
  TIEInflated result;
  z_stream z{};
  if (inflateInit2(&z, WindowBits(Wrap)) != Z_OK) return result;
  result.End = Run(z, In, Out.data(), Out.size(), result.Produced);
  if (inflateEnd(&z) != Z_OK) result.End = ieieFailed;
  return result;
}

}  // namespace

TIEInflated IEInflateInto(std::span<const uint8_t> In, TIEDeflateWrap Wrap, std::span<uint8_t> Out) {
  if (Wrap != iedwZlibOrGzip) {
    if (libdeflate_decompressor* d = libdeflate_alloc_decompressor()) {
      size_t in = 0, out = 0;
      const libdeflate_result r =
          Wrap == iedwZlib ? libdeflate_zlib_decompress_ex(d, In.data(), In.size(), Out.data(), Out.size(), &in, &out)
                           : libdeflate_deflate_decompress_ex(d, In.data(), In.size(), Out.data(), Out.size(), &in,
                                                              &out);
      libdeflate_free_decompressor(d);
      // Any other result, such as too little room, yields no usable partial output, so zlib starts
      // again from the first byte and overwrites Out.
      if (r == LIBDEFLATE_SUCCESS) return {out, ieieStreamEnd};
    }
  }
  return ZlibInflateInto(In, Wrap, Out);
}

struct TIEInflater::TState {
  z_stream Z{};
  std::span<const uint8_t> In;
  bool Ready = false;
};

TIEInflater::TIEInflater(std::span<const uint8_t> In, TIEDeflateWrap Wrap) : fState(std::make_unique<TState>()) {
  fState->In = In;
  fState->Ready = inflateInit2(&fState->Z, WindowBits(Wrap)) == Z_OK;
  if (!fState->Ready) fEnd = ieieFailed;
}

TIEInflater::~TIEInflater() {
  if (fState->Ready) inflateEnd(&fState->Z);
}

TIEInflateEnd TIEInflater::Extend(std::vector<uint8_t>& Out, size_t Count) {
  constexpr size_t kFirst = 65536;
  if (fEnd != ieieFull) return fEnd;
  size_t produced = Out.size();
  // Saturates instead of wrapping when Count is close to the largest size_t.
  const size_t most = Count > std::numeric_limits<size_t>::max() - produced ? std::numeric_limits<size_t>::max()
                                                                            : produced + Count;
  try {
    while (fEnd == ieieFull && produced < most) {
      // Doubles the buffer, starting at 64 KiB: for an empty Out and a Count of 100000 the sizes
      // are 65536, then 100000.
      Out.resize(std::min(most, Out.size() + std::max(Out.size(), kFirst)));
      fEnd = Run(fState->Z, fState->In, Out.data(), Out.size(), produced);
    }
  } catch (const std::bad_alloc&) {
    fEnd = ieieFailed;
  }
  // Drops the unfilled tail, also after a failed allocation, so Out holds decoded bytes only.
  Out.resize(produced);
  return fEnd;
}

TIEInflateEnd IEInflate(std::span<const uint8_t> In, TIEDeflateWrap Wrap, size_t Limit, std::vector<uint8_t>& Out) {
  Out.clear();
  TIEInflater inflater(In, Wrap);
  // One byte past the limit tells a stream that ends there from one that goes on.
  const size_t most = Limit == std::numeric_limits<size_t>::max() ? Limit : Limit + 1;
  TIEInflateEnd end = inflater.Extend(Out, most);
  // With a Limit of 10, up to 11 bytes are asked for: a stream of 10 ends by itself, one of 12
  // gives 11 and is cut back.
  if (Out.size() > Limit) {
    Out.resize(Limit);
    end = ieieFull;
  }
  return end;
}

}  // namespace ie
