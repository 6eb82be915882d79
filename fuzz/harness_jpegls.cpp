// JPEG-LS over arbitrary bytes, as the DICOM reader and the .jls reader hand them to CharLS: the header, then
// every row, which must come in order, within the header's largest sample value and to its height; a second
// decode gives the same samples, and a failure always says why.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_registry.h"
#include "imaging/codecs/jpegls.h"
#include "imaging/contract/ielimits.h"
#include "platform/core/streams.h"

namespace {

bool DecodeOnce(const uint8_t* Data, size_t Size, std::vector<uint16_t>& Out) {
  ie::TIEJpegLsFrame f;
  std::string reason;
  if (!ie::ReadJpegLsHeader({Data, Size}, f, reason)) {
    IE_FUZZ_CHECK(!reason.empty());
    return false;
  }
  int next = 0;
  const size_t row = static_cast<size_t>(f.Width) * f.Components;
  const uint32_t top = (1u << f.BitsPerSample) - 1;
  const bool ok = ie::DecodeJpegLs(
      {Data, Size},
      [&](int y, const uint16_t* s) {
        IE_FUZZ_CHECK(y == next++ && y < f.Height);
        for (size_t i = 0; i < row; ++i) IE_FUZZ_CHECK(s[i] <= top);
        Out.insert(Out.end(), s, s + row);
        return true;
      },
      reason);
  IE_FUZZ_CHECK(ok ? next == f.Height : !reason.empty());
  return ok;
}

void FuzzJpegLs(const uint8_t* Data, size_t Size) {
  vcl::TReadOnlyMemoryStream s(Data, static_cast<int64_t>(Size));
  const iefuzz::TFuzzLimits limits(s, ie::kJpegLsExpansion);
  std::vector<uint16_t> first, second;
  const bool ok = DecodeOnce(Data, Size, first);
  IE_FUZZ_CHECK(DecodeOnce(Data, Size, second) == ok && first == second);
}

}  // namespace

IE_FUZZ_HARNESS(jpegls, FuzzJpegLs);
