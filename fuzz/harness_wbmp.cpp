// DecodeWbmp over arbitrary bytes.
#include "imaging/formats/pxm.h"
#include "reader_checks.h"

namespace {

void FuzzWbmp(const uint8_t* Data, size_t Size) {
  // The lambda drops the mask, so RunReader skips its mask checks; a full read that yields any
  // pixel format but ie1g fails.
  iefuzz::FuzzReader(
      Data, Size,
      [](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool preview, ie::TProgressRec& r,
         std::unique_ptr<ie::TIEMask>&) { ie::DecodeWbmp(s, b, p, preview, r); },
      ie::kWbmpReader.Expansion, {ie::ie1g});
}

}  // namespace

IE_FUZZ_HARNESS(wbmp, FuzzWbmp);
