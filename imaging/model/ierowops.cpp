#include "imaging/model/ierowops.h"

#include <array>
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

namespace {

#if IE_ROWOPS_X86
// 16 pixels of three bytes fill three 16-byte vectors. Output byte k of such a block takes input byte Source(k);
// the byte shuffle mask for output vector Out and input vector In picks the bytes that lie in In and zeroes
// the others (index 0x80), so that OR-ing the shuffles of every input vector gives the output vector.
template <class TSource>
constexpr std::array<uint8_t, 16> ShuffleMask(int Out, int In, TSource Source) {
  std::array<uint8_t, 16> m{};
  for (int j = 0; j < 16; ++j) {
    const int s = Source(16 * Out + j) - 16 * In;
    m[j] = s >= 0 && s < 16 ? static_cast<uint8_t>(s) : 0x80;
  }
  return m;
}

constexpr int SwappedSource(int k) { return 3 * (k / 3) + 2 - k % 3; }
constexpr int SpreadSource(int k) { return k / 3; }

template <int Out, int In, auto Source>
__attribute__((target("ssse3"))) __m128i Shuffle(__m128i v) {
  alignas(16) static constexpr std::array<uint8_t, 16> kMask = ShuffleMask(Out, In, Source);
  return _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(kMask.data())));
}

__attribute__((target("ssse3"))) void SwapRedBlueSsse3(uint8_t* Row, int64_t Pixels) {
  int64_t x = 0;
  for (; x + 16 <= Pixels; x += 16) {
    auto* p = reinterpret_cast<__m128i*>(Row + 3 * x);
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
    _mm_storeu_si128(p, Shuffle<0, 0, SpreadSource>(g));
    _mm_storeu_si128(p + 1, Shuffle<1, 0, SpreadSource>(g));
    _mm_storeu_si128(p + 2, Shuffle<2, 0, SpreadSource>(g));
  }
  IESpreadGreyScalar(Grey + x, Out + 3 * x, Pixels - x);
}

bool HasSsse3() { return __builtin_cpu_supports("ssse3"); }
#endif

}  // namespace

void IESwapRedBlue(uint8_t* Row, int64_t Pixels) {
#if IE_ROWOPS_X86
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

}  // namespace ie
