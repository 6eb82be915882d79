// The Radiance HDR reader over arbitrary bytes, through its descriptor's entry: a parameters-only read, then two
// full reads that keep its size and agree (the scan lines may fail after a good header).
#include "imaging/contract/iereader.h"
#include "imaging/formats/hdr.h"
#include "reader_checks.h"

namespace {

void FuzzHdr(const uint8_t* Data, size_t Size) {
  iefuzz::CheckPreviewAndRepeat(
      Data, Size,
      [](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool preview, ie::TProgressRec& r,
         std::unique_ptr<ie::TIEMask>& mask) { ie::kHdrReader.Decode(s, b, p, r, {.ParamsOnly = preview}, mask); },
      ie::kHdrReader.Expansion, {ie::ie48RGB});
}

}  // namespace

IE_FUZZ_HARNESS(hdr, FuzzHdr);
