// DecodeDcx over arbitrary bytes; the page is the last byte of the input (clamped by the reader).
#include "imaging/formats/pcx.h"
#include "reader_checks.h"

namespace {

void FuzzDcx(const uint8_t* Data, size_t Size) {
  iefuzz::FuzzReader(
      Data, Size,
      [](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool preview, ie::TProgressRec& r,
         std::unique_ptr<ie::TIEMask>&) {
        const int index = p.ImageIndex();
        ie::DecodeDcx(s, b, p, preview, r);
        IE_FUZZ_CHECK(p.ImageCount() == 0 || (p.ImageIndex() == std::clamp(index, 0, p.ImageCount() - 1)));
      },
      ie::kDcxReader.Expansion, {ie::ie1g, ie::ie24RGB}, Size > 0 ? Data[Size - 1] : 0);
}

}  // namespace

IE_FUZZ_HARNESS(dcx, FuzzDcx);
