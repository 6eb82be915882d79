// The own JPEG decoders (lossless, and 12-bit sequential DCT) over arbitrary bytes: the header, then every row,
// which must come in order, fit the precision and number the header's height; a second decode gives the same
// samples.
#include <cstdint>
#include <type_traits>
#include <vector>

#include "fuzz_registry.h"
#include "imaging/codecs/ljpeg.h"
#include "imaging/contract/ielimits.h"
#include "platform/core/streams.h"

namespace {

template <class TDecoder>
bool DecodeOnce(const uint8_t* Data, size_t Size, std::vector<uint16_t>& Out) {
  TDecoder d;
  if (!d.ReadHeader(Data, Size)) return false;
  int next = 0;
  const size_t row = static_cast<size_t>(d.Width()) * d.Components();
  auto sink = [&](int y, const uint16_t* s) {
    IE_FUZZ_CHECK(y == next++ && y < d.Height());
    for (size_t i = 0; i < row; ++i) IE_FUZZ_CHECK(s[i] < (1u << d.Precision()));
    Out.insert(Out.end(), s, s + row);
    return true;
  };
  bool ok;
  if constexpr (std::is_same_v<TDecoder, ie::TLosslessJpegDecoder>) ok = d.Decode(sink);
  else ok = d.Decode(sink, true);
  IE_FUZZ_CHECK(!ok || next == d.Height());
  return ok;
}

template <class TDecoder>
void Twice(const uint8_t* Data, size_t Size) {
  std::vector<uint16_t> first, second;
  const bool ok = DecodeOnce<TDecoder>(Data, Size, first);
  IE_FUZZ_CHECK(DecodeOnce<TDecoder>(Data, Size, second) == ok && first == second);
}

// Within the limits of a DICOM read of the same bytes: a picture in several scans is put together in memory.
void FuzzLosslessJpeg(const uint8_t* Data, size_t Size) {
  vcl::TReadOnlyMemoryStream s(Data, static_cast<int64_t>(Size));
  const iefuzz::TFuzzLimits limits(s, ie::kIEDeflateExpansion);
  Twice<ie::TLosslessJpegDecoder>(Data, Size);
  Twice<ie::TExtendedJpegDecoder>(Data, Size);
}

}  // namespace

IE_FUZZ_HARNESS(ljpeg, FuzzLosslessJpeg);
