#include "imaging/formats/tiffcodecs.h"

#include <Lerc_c_api.h>
#include <lzma.h>
#include <webp/decode.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "imaging/contract/iecodings.h"
#include "imaging/formats/tiffdecomp.h"

#ifdef IE_HAVE_JBIG
extern "C" {  // jbig.h declares C functions without saying so
#include <jbig.h>
}
#endif

namespace ie {

namespace {

// The most memory an LZMA stream may ask for its dictionary and state: xz's presets need at most 674 MiB to
// compress but 65 MiB to decompress; a larger request is a hostile or foreign file.
constexpr uint64_t kLzmaMemoryLimit = uint64_t{256} << 20;

constexpr const char* kBlockMismatch = "picture size does not match the block";

// ZSTD frames (one or several) streamed into Out until it is full or the data ends.
int64_t Zstd(const uint8_t* Data, int64_t Size, uint8_t* Out, int64_t OutSize, const char*& Fault) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> z(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!z) throw std::bad_alloc();
  // A frame's window is what the decoder allocates: 2^27 bytes cover every standard level.
  ZSTD_DCtx_setParameter(z.get(), ZSTD_d_windowLogMax, 27);
  ZSTD_inBuffer in{Data, static_cast<size_t>(Size), 0};
  ZSTD_outBuffer out{Out, static_cast<size_t>(OutSize), 0};
  while (in.pos < in.size && out.pos < out.size) {
    const size_t r = ZSTD_decompressStream(z.get(), &out, &in);
    if (ZSTD_isError(r)) {
      Fault = "ZSTD data damaged";
      break;
    }
    if (r == 0 && in.pos == in.size) break;
  }
  return static_cast<int64_t>(out.pos);
}

// An xz stream (LZMA2, as libtiff writes it) into Out.
int64_t Lzma(const uint8_t* Data, int64_t Size, uint8_t* Out, int64_t OutSize, const char*& Fault) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, kLzmaMemoryLimit, 0) != LZMA_OK) throw std::bad_alloc();
  s.next_in = Data;
  s.avail_in = static_cast<size_t>(Size);
  s.next_out = Out;
  s.avail_out = static_cast<size_t>(OutSize);
  for (;;) {
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    if (r == LZMA_OK && s.avail_out > 0 && s.avail_in > 0) continue;
    if (r == LZMA_MEMLIMIT_ERROR) Fault = "LZMA data asks for more than 256 MiB";
    else if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_BUF_ERROR) Fault = "LZMA data damaged";
    break;
  }
  const auto produced = static_cast<int64_t>(s.total_out);
  lzma_end(&s);
  return produced;
}

// One WebP picture of the block's size: RGB or RGBA, as its samples per pixel say.
int64_t WebP(const uint8_t* Data, int64_t Size, uint8_t* Out, int64_t OutSize, int Width, int Rows,
             const TTIFFCoding& Coding, const char*& Fault) {
  int w = 0, h = 0;
  if (Coding.BitsPerSample != 8 || (Coding.Samples != 3 && Coding.Samples != 4)) {
    Fault = "WebP holds 8-bit RGB or RGBA only";
    return 0;
  }
  if (!WebPGetInfo(Data, static_cast<size_t>(Size), &w, &h)) {
    Fault = "WebP data damaged";
    return 0;
  }
  const int64_t stride = static_cast<int64_t>(Width) * Coding.Samples;
  if (w != Width || h != Rows || stride * Rows > OutSize) {
    Fault = kBlockMismatch;
    return 0;
  }
  const auto decode = Coding.Samples == 4 ? WebPDecodeRGBAInto : WebPDecodeRGBInto;
  if (!decode(Data, static_cast<size_t>(Size), Out, static_cast<size_t>(OutSize), static_cast<int>(stride))) {
    Fault = "WebP data damaged";
    return 0;
  }
  return stride * Rows;
}

// LERC's data type for the samples, -1 when it has none.
int LercDataType(const TTIFFCoding& c) {
  const bool floats = c.SampleFormat == 3, signedInts = c.SampleFormat == 2;
  switch (c.BitsPerSample) {
    case 8: return floats ? -1 : signedInts ? 0 : 1;
    case 16: return floats ? -1 : signedInts ? 2 : 3;
    case 32: return floats ? 6 : signedInts ? 4 : 5;
    case 64: return floats ? 7 : -1;
    default: return -1;
  }
}

// A LERC blob (after its additional deflate or ZSTD coding, LercParameters value 1) of the block's samples, one
// pixel's samples together (nDim) as in chunky blocks.
int64_t Lerc(const uint8_t* Data, int64_t Size, uint8_t* Out, int64_t OutSize, int Width, int Rows,
             const TTIFFCoding& Coding, const char*& Fault) {
  const int type = LercDataType(Coding);
  if (type < 0) {
    Fault = "LERC holds no such samples";
    return 0;
  }
  std::vector<uint8_t> unpacked;
  if (Coding.LercCompression != 0) {
    // The blob is about as large as the samples; past twice their size it is not this block's.
    const size_t limit = static_cast<size_t>(OutSize) * 2 + 4096;
    if (Coding.LercCompression == 1) {
      const TIEInflateEnd end = IEInflate({Data, static_cast<size_t>(Size)}, iedwZlib, limit, unpacked);
      if (end == ieieDamaged || end == ieieFailed) Fault = "LERC deflate data damaged";
    } else if (Coding.LercCompression == 2) {
      unpacked.resize(limit);
      unpacked.resize(static_cast<size_t>(Zstd(Data, Size, unpacked.data(), static_cast<int64_t>(limit), Fault)));
    } else {
      Fault = "LERC's additional compression is not read";
    }
    if (Fault) return 0;
    Data = unpacked.data();
    Size = static_cast<int64_t>(unpacked.size());
  }
  if (Size > std::numeric_limits<unsigned>::max()) {
    Fault = kBlockMismatch;
    return 0;
  }
  std::array<unsigned, 11> info{};
  std::array<double, 3> range{};
  if (lerc_getBlobInfo(Data, static_cast<unsigned>(Size), info.data(), range.data(), static_cast<int>(info.size()),
                       static_cast<int>(range.size())) != 0) {
    Fault = "LERC data damaged";
    return 0;
  }
  const int depth = Coding.Planar ? 1 : Coding.Samples;
  const int64_t bytes = static_cast<int64_t>(Width) * Rows * depth * (Coding.BitsPerSample / 8);
  if (info[1] != static_cast<unsigned>(type) || info[2] != static_cast<unsigned>(depth) ||
      info[3] != static_cast<unsigned>(Width) || info[4] != static_cast<unsigned>(Rows) || info[5] != 1 ||
      bytes > OutSize) {
    Fault = kBlockMismatch;
    return 0;
  }
  // Pixels the blob marks invalid (no data) read as 0, as libtiff leaves them.
  std::vector<uint8_t> valid(info[8] ? static_cast<size_t>(Width) * static_cast<size_t>(Rows) : 0);
  std::memset(Out, 0, static_cast<size_t>(bytes));
  if (lerc_decode(Data, static_cast<unsigned>(Size), info[8] ? 1 : 0, valid.empty() ? nullptr : valid.data(), depth,
                  Width, Rows, 1, static_cast<unsigned>(type), Out) != 0) {
    Fault = "LERC data damaged";
    return 0;
  }
  return bytes;
}

#ifdef IE_HAVE_JBIG
// One JBIG image (bilevel, one plane) of the block's size, its rows packed as TIFF's.
int64_t Jbig(const uint8_t* Data, int64_t Size, uint8_t* Out, int64_t OutSize, int Width, int Rows, int FillOrder,
             const char*& Fault) {
  // libtiff stores the JBIG stream with the bits of each byte reversed under FillOrder 1 (its native order)
  // and as it is under FillOrder 2; every JBIG TIFF in the field was written so.
  std::vector<uint8_t> data(Data, Data + Size);
  if (FillOrder != 2)
    for (uint8_t& v : data)
      v = static_cast<uint8_t>(((v * 0x0802u & 0x22110u) | (v * 0x8020u & 0x88440u)) * 0x10101u >> 16);
  // A NEWLEN marker may state the height at the end; jbg_newlen moves it into the header, in place.
  jbg_newlen(data.data(), data.size());
  jbg_dec_state s;
  jbg_dec_init(&s);
  jbg_dec_maxsize(&s, static_cast<unsigned long>(Width), static_cast<unsigned long>(Rows));
  size_t used = 0;
  const int r = jbg_dec_in(&s, data.data(), data.size(), &used);
  int64_t produced = 0;
  if (r != JBG_EOK && r != JBG_EOK_INTR) {
    Fault = "JBIG data damaged";
  } else if (jbg_dec_getwidth(&s) != static_cast<unsigned long>(Width) || jbg_dec_getplanes(&s) != 1) {
    Fault = kBlockMismatch;
  } else if (const uint8_t* image = jbg_dec_getimage(&s, 0)) {
    produced = std::min<int64_t>(static_cast<int64_t>(jbg_dec_getsize(&s)), OutSize);
    std::memcpy(Out, image, static_cast<size_t>(produced));
  }
  jbg_dec_free(&s);
  return produced;
}
#endif

}  // namespace

bool TIFFLibraryCoding(int Compression) {
  switch (Compression) {
    case kTIFFZstd: case kTIFFLzma: case kTIFFWebP: case kTIFFLerc: return true;
#ifdef IE_HAVE_JBIG
    case kTIFFJbig: return true;
#endif
    default: return false;
  }
}

int64_t TIFFLibraryExpansion(int Compression) {
  switch (Compression) {
    case kTIFFZstd: return 32768;  // a 4-byte RLE block for 128 KiB
    case kTIFFLzma: return 16384;  // a match of 273 bytes costs a few hundredths of a bit at best
    default: return 0;
  }
}

int64_t DecodeTIFFLibraryBlock(const uint8_t* Data, int64_t Size, uint8_t* Out, int64_t OutSize, int Width, int Rows,
                               const TTIFFCoding& Coding, const char*& Fault) {
  switch (Coding.Compression) {
    case kTIFFZstd: return Zstd(Data, Size, Out, OutSize, Fault);
    case kTIFFLzma: return Lzma(Data, Size, Out, OutSize, Fault);
    case kTIFFWebP: return WebP(Data, Size, Out, OutSize, Width, Rows, Coding, Fault);
    case kTIFFLerc: return Lerc(Data, Size, Out, OutSize, Width, Rows, Coding, Fault);
#ifdef IE_HAVE_JBIG
    case kTIFFJbig: return Jbig(Data, Size, Out, OutSize, Width, Rows, Coding.FillOrder, Fault);
#endif
    default: Fault = "compression not read"; return 0;
  }
}

}  // namespace ie
