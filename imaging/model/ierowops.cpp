/*
 * Reorders the bytes of pixel and sample rows with the widest instructions the processor offers.
 * The public functions at the end hold a kernel pointer in a local static and call through it. A
 * wide kernel runs whole blocks, then passes advanced pointers and the remaining count to a
 * narrower form, so a zero count falls through without touching memory. Row data is loaded and
 * stored unaligned, so rows may start at any address.
 */
#include "imaging/model/ierowops.h"

#include <array>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IE_ROWOPS_X86 1
#endif

namespace ie {

void IESwapRedBlueScalar(uint8_t* Row, int64_t Pixels) {
  for (int64_t x = 0; x < Pixels; ++x) std::swap(Row[3 * x], Row[3 * x + 2]);
}

void IESpreadGreyScalar(const uint8_t* Grey, uint8_t* Out, int64_t Pixels) {
  for (int64_t x = 0; x < Pixels; ++x) Out[3 * x] = Out[3 * x + 1] = Out[3 * x + 2] = Grey[x];
}

// Ascending order makes packing in place work: a colour byte lands at or before the place it was
// read from, as when pixel 2 moves from bytes 8-10 to 6-8.
void IESplitAlphaScalar(const uint8_t* Bgra, uint8_t* Bgr, uint8_t* Alpha, int64_t Pixels) {
  for (int64_t x = 0; x < Pixels; ++x) {
    Bgr[3 * x] = Bgra[4 * x];
    Bgr[3 * x + 1] = Bgra[4 * x + 1];
    Bgr[3 * x + 2] = Bgra[4 * x + 2];
    if (Alpha) Alpha[x] = Bgra[4 * x + 3];
  }
}

// Both bytes are combined before the store, so In and Out may coincide; 0x12, 0x34 gives 0x1234 on
// any byte order.
void IEBigEndian16Scalar(const uint8_t* In, uint16_t* Out, int64_t Samples) {
  for (int64_t i = 0; i < Samples; ++i) Out[i] = static_cast<uint16_t>(In[2 * i] << 8 | In[2 * i + 1]);
}

// A Count of 0 never reads Palette, and colours past 256 are ignored. Red 1, green 2, blue 3 packs
// to 0x010203 with a zero top byte.
TIEPaletteLut::TIEPaletteLut(const TRGB* Palette, int Count) {
  for (int i = 0; i < 256; ++i) {
    const TRGB c = i < Count ? Palette[i] : TRGB{0, 0, 0};
    Colors[i] = uint32_t{c.b} | uint32_t{c.g} << 8 | uint32_t{c.r} << 16;
  }
}

void IEExpandPaletteScalar(const uint8_t* Indices, const TIEPaletteLut& Lut, TRGB* Out, int64_t Pixels) {
  auto* out = reinterpret_cast<uint8_t*>(Out);
  for (int64_t x = 0; x < Pixels; ++x) {
    const uint32_t c = Lut.Colors[Indices[x]];
    out[3 * x] = static_cast<uint8_t>(c);
    out[3 * x + 1] = static_cast<uint8_t>(c >> 8);
    out[3 * x + 2] = static_cast<uint8_t>(c >> 16);
  }
}

namespace {

// Four-byte stores a pixel apart, each overwriting the spare byte of the one before; the last pixel is
// stored by itself, so nothing is written past the row.
void ExpandPaletteWords(const uint8_t* Indices, const TIEPaletteLut& Lut, TRGB* Out, int64_t Pixels) {
  auto* out = reinterpret_cast<uint8_t*>(Out);
  int64_t x = 0;
  // Three pixels take word stores at bytes 0-3 and 3-6, then the scalar form writes bytes 6-8; a
  // third word store would reach byte 9, past the row.
  for (; x + 1 < Pixels; ++x) std::memcpy(out + 3 * x, &Lut.Colors[Indices[x]], 4);
  IEExpandPaletteScalar(Indices + x, Lut, Out + x, Pixels - x);
}

// SSE2, always there on x86-64, or plain shifts elsewhere, which the compiler widens itself.
void BigEndian16Sse2(const uint8_t* In, uint16_t* Out, int64_t Samples) {
  int64_t i = 0;
#if IE_ROWOPS_X86
  // Bytes 0x12, 0x34 load as the lane 0x3412; the shifts give 0x1200 and 0x0034, and OR joins them
  // to 0x1234. Each block is loaded whole before its store, so converting in place works.
  for (; i + 8 <= Samples; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + 2 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + i), _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
  }
#endif
  IEBigEndian16Scalar(In + 2 * i, Out + i, Samples - i);
}

#if IE_ROWOPS_X86
// 16 pixels of three bytes fill three 16-byte vectors. Output byte k of such a block takes input byte Source(k);
// the byte shuffle mask for output vector Out and input vector In picks the bytes that lie in In and zeroes
// the others (index 0x80), so that OR-ing the shuffles of every input vector gives the output vector.
template <class TSource>
constexpr std::array<uint8_t, 16> ShuffleMask(int Out, int In, TSource Source) {
  std::array<uint8_t, 16> m{};
  for (int j = 0; j < 16; ++j) {
    // s is the wanted byte's position within vector In. In the red-blue swap output byte 15 takes
    // input byte 17, so for Out 0 and In 1 entry 15 is 1 and the rest are 0x80.
    const int s = Source(16 * Out + j) - 16 * In;
    m[j] = s >= 0 && s < 16 ? static_cast<uint8_t>(s) : 0x80;
  }
  return m;
}

constexpr int SwappedSource(int k) { return 3 * (k / 3) + 2 - k % 3; }
constexpr int SpreadSource(int k) { return k / 3; }

// Each combination of template arguments gets its own mask, computed at compile time and aligned
// to 16 bytes as _mm_load_si128 requires.
template <int Out, int In, auto Source>
__attribute__((target("ssse3"))) __m128i Shuffle(__m128i v) {
  alignas(16) static constexpr std::array<uint8_t, 16> kMask = ShuffleMask(Out, In, Source);
  return _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(kMask.data())));
}

__attribute__((target("ssse3"))) void SwapRedBlueSsse3(uint8_t* Row, int64_t Pixels) {
  int64_t x = 0;
  for (; x + 16 <= Pixels; x += 16) {
    auto* p = reinterpret_cast<__m128i*>(Row + 3 * x);
    // All three vectors are loaded before the first store because the row changes in place: the
    // middle output vector needs input bytes 15 and 32, from a and c.
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
    // An output vector draws on its own input vector and the neighbours that share its edge pixels.
    _mm_storeu_si128(p, _mm_or_si128(Shuffle<0, 0, SwappedSource>(a), Shuffle<0, 1, SwappedSource>(b)));
    _mm_storeu_si128(p + 1, _mm_or_si128(_mm_or_si128(Shuffle<1, 0, SwappedSource>(a),
                                                      Shuffle<1, 1, SwappedSource>(b)),
                                         Shuffle<1, 2, SwappedSource>(c)));
    _mm_storeu_si128(p + 2, _mm_or_si128(Shuffle<2, 1, SwappedSource>(b), Shuffle<2, 2, SwappedSource>(c)));
  }
  IESwapRedBlueScalar(Row + 3 * x, Pixels - x);
}

__attribute__((target("ssse3"))) void SpreadGreySsse3(const uint8_t* Grey, uint8_t* Out, int64_t Pixels) {
  int64_t x = 0;
  for (; x + 16 <= Pixels; x += 16) {
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Grey + x));
    auto* p = reinterpret_cast<__m128i*>(Out + 3 * x);
    // Grey byte 5 straddles two vectors: its triple ends the first at output byte 15 and opens the
    // second at bytes 16 and 17.
    _mm_storeu_si128(p, Shuffle<0, 0, SpreadSource>(g));
    _mm_storeu_si128(p + 1, Shuffle<1, 0, SpreadSource>(g));
    _mm_storeu_si128(p + 2, Shuffle<2, 0, SpreadSource>(g));
  }
  IESpreadGreyScalar(Grey + x, Out + 3 * x, Pixels - x);
}

// 16 pixels: each of the four input vectors gives 12 colour bytes and 4 alpha bytes.
__attribute__((target("ssse3"))) void SplitAlphaSsse3(const uint8_t* Bgra, uint8_t* Bgr, uint8_t* Alpha,
                                                      int64_t Pixels) {
  const __m128i colour = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
  const __m128i alpha = _mm_setr_epi8(3, 7, 11, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                                      -128, -128);
  int64_t x = 0;
  for (; x + 16 <= Pixels; x += 16) {
    const auto* in = reinterpret_cast<const __m128i*>(Bgra + 4 * x);
    // The 64 input bytes are in registers before the 48 output bytes are stored, so packing in
    // place cannot overwrite input that is still needed.
    const __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1), v2 = _mm_loadu_si128(in + 2),
                  v3 = _mm_loadu_si128(in + 3);
    const __m128i c0 = _mm_shuffle_epi8(v0, colour), c1 = _mm_shuffle_epi8(v1, colour),
                  c2 = _mm_shuffle_epi8(v2, colour), c3 = _mm_shuffle_epi8(v3, colour);
    auto* out = reinterpret_cast<__m128i*>(Bgr + 3 * x);
    // The three stores combine 12 + 4, 8 + 8 and 4 + 12 bytes: c1 is split after its fourth byte
    // and c2 after its eighth, with the zeroed bytes leaving room for the OR.
    _mm_storeu_si128(out, _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
    _mm_storeu_si128(out + 1, _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
    _mm_storeu_si128(out + 2, _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
    if (Alpha) {
      // Each shuffle leaves four alphas in the low 32 bits; interleaving by 32 and then 64 bits
      // keeps them in pixel order.
      const __m128i a01 = _mm_unpacklo_epi32(_mm_shuffle_epi8(v0, alpha), _mm_shuffle_epi8(v1, alpha));
      const __m128i a23 = _mm_unpacklo_epi32(_mm_shuffle_epi8(v2, alpha), _mm_shuffle_epi8(v3, alpha));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Alpha + x), _mm_unpacklo_epi64(a01, a23));
    }
  }
  // Null must be passed on as null: with x added, it would pass the scalar form's test and be
  // written through.
  IESplitAlphaScalar(Bgra + 4 * x, Bgr + 3 * x, Alpha ? Alpha + x : nullptr, Pixels - x);
}

__attribute__((target("avx2"))) void BigEndian16Avx2(const uint8_t* In, uint16_t* Out, int64_t Samples) {
  int64_t i = 0;
  for (; i + 16 <= Samples; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(In + 2 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out + i),
                        _mm256_or_si256(_mm256_slli_epi16(v, 8), _mm256_srli_epi16(v, 8)));
  }
  // Up to 15 samples remain, so 29 samples go as 16, then 8, then 5 scalar.
  BigEndian16Sse2(In + 2 * i, Out + i, Samples - i);
}

// 16 pixels a step: two gathers of eight colours, each lane's four packed to twelve bytes. The stores of a
// lane write four bytes past its pixels, which the next store overwrites; the last 18 pixels or fewer are
// left to the word stores, so nothing is written past the row.
__attribute__((target("avx2"))) void ExpandPaletteAvx2(const uint8_t* Indices, const TIEPaletteLut& Lut, TRGB* Out,
                                                      int64_t Pixels) {
  // The pattern appears twice because the 256-bit shuffle works within each 128-bit lane.
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128, 0, 1, 2, 4,
                                        5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
  const auto* lut = reinterpret_cast<const int*>(Lut.Colors);
  auto* out = reinterpret_cast<uint8_t*>(Out);
  int64_t x = 0;
  // Sixteen pixels fill 48 bytes but the last store ends at p + 52, so the row must hold two more
  // pixels, 54 bytes in all.
  for (; x + 18 <= Pixels; x += 16) {
    const __m128i i16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Indices + x));
    const __m256i lo = _mm256_shuffle_epi8(_mm256_i32gather_epi32(lut, _mm256_cvtepu8_epi32(i16), 4), pack);
    const __m256i hi = _mm256_shuffle_epi8(
        _mm256_i32gather_epi32(lut, _mm256_cvtepu8_epi32(_mm_srli_si128(i16, 8)), 4), pack);
    uint8_t* p = out + 3 * x;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 12), _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 24), _mm256_castsi256_si128(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 36), _mm256_extracti128_si256(hi, 1));
  }
  ExpandPaletteWords(Indices + x, Lut, Out + x, Pixels - x);
}

bool HasSsse3() { return __builtin_cpu_supports("ssse3"); }
bool HasAvx2() { return __builtin_cpu_supports("avx2"); }
#endif

}  // namespace

void IESwapRedBlue(uint8_t* Row, int64_t Pixels) {
#if IE_ROWOPS_X86
  // The test has to come before the kernel runs, since SSSE3 instructions fault on a processor
  // without them. A local static is initialised once even when several threads make the first call
  // together.
  static const auto kernel = HasSsse3() ? SwapRedBlueSsse3 : IESwapRedBlueScalar;
  kernel(Row, Pixels);
#else
  IESwapRedBlueScalar(Row, Pixels);
#endif
}

void IESpreadGrey(const uint8_t* Grey, uint8_t* Out, int64_t Pixels) {
#if IE_ROWOPS_X86
  static const auto kernel = HasSsse3() ? SpreadGreySsse3 : IESpreadGreyScalar;
  kernel(Grey, Out, Pixels);
#else
  IESpreadGreyScalar(Grey, Out, Pixels);
#endif
}

void IESplitAlpha(const uint8_t* Bgra, uint8_t* Bgr, uint8_t* Alpha, int64_t Pixels) {
#if IE_ROWOPS_X86
  static const auto kernel = HasSsse3() ? SplitAlphaSsse3 : IESplitAlphaScalar;
  kernel(Bgra, Bgr, Alpha, Pixels);
#else
  IESplitAlphaScalar(Bgra, Bgr, Alpha, Pixels);
#endif
}

void IEBigEndian16(const uint8_t* In, uint16_t* Out, int64_t Samples) {
#if IE_ROWOPS_X86
  // The fallback is the 128-bit form, which needs no processor test of its own.
  static const auto kernel = HasAvx2() ? BigEndian16Avx2 : BigEndian16Sse2;
  kernel(In, Out, Samples);
#else
  BigEndian16Sse2(In, Out, Samples);
#endif
}

void IEExpandPalette(const uint8_t* Indices, const TIEPaletteLut& Lut, TRGB* Out, int64_t Pixels) {
#if IE_ROWOPS_X86
  static const auto kernel = HasAvx2() ? ExpandPaletteAvx2 : ExpandPaletteWords;
  kernel(Indices, Lut, Out, Pixels);
#else
  ExpandPaletteWords(Indices, Lut, Out, Pixels);
#endif
}

}  // namespace ie
