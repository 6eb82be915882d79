// The SVG reader over arbitrary bytes, through its descriptor's entry: the size from a parameters-only
// read agrees with the rendering, and two renderings agree.
#include "imaging/codecs/svg.h"
#include "imaging/contract/iereader.h"
#include "reader_checks.h"

namespace {

void FuzzSvg(const uint8_t* Data, size_t Size) {
  iefuzz::CheckPreviewAndRepeat(
      Data, Size,
      [](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool preview, ie::TProgressRec& r,
         std::unique_ptr<ie::TIEMask>& mask) { ie::kSvgReader.Decode(s, b, p, r, {.ParamsOnly = preview}, mask); },
      ie::kSvgReader.Expansion, {ie::ie32RGB}, true);
}

}  // namespace

IE_FUZZ_HARNESS(svg, FuzzSvg);
