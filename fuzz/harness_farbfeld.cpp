// The farbfeld reader over arbitrary bytes, through its descriptor's entry, in both pixel formats.
#include "imaging/contract/iereader.h"
#include "imaging/formats/farbfeld.h"
#include "reader_checks.h"

namespace {

void FuzzFarbfeld(const uint8_t* Data, size_t Size) {
  // The pixel data may end before the picture does (a failure); a wholly transparent picture keeps its mask.
  iefuzz::CheckPreviewAndRepeat(
      Data, Size,
      [](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool preview, ie::TProgressRec& r,
         std::unique_ptr<ie::TIEMask>& mask) {
        ie::kFarbfeldReader.Decode(s, b, p, r, {.ParamsOnly = preview}, mask);
      },
      ie::kFarbfeldReader.Expansion, {ie::ie24RGB, ie::ie48RGB}, true);
}

}  // namespace

IE_FUZZ_HARNESS(farbfeld, FuzzFarbfeld);
