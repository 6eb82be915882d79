// DecodeTga over arbitrary bytes, ignoring alpha when the last byte is odd.
#include "imaging/formats/tga.h"
#include "reader_checks.h"

namespace {

void FuzzTga(const uint8_t* Data, size_t Size) {
  const bool ignoreAlpha = Size > 0 && (Data[Size - 1] & 1);
  iefuzz::FuzzReader(
      Data, Size,
      [ignoreAlpha](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool preview, ie::TProgressRec& r,
                    std::unique_ptr<ie::TIEMask>& m) {
        ie::DecodeTga(s, b, p, ignoreAlpha || preview, m, preview, r);
        IE_FUZZ_CHECK(!m || !ignoreAlpha);
      },
      ie::kTgaReader.Expansion, {ie::ie1g, ie::ie24RGB});
}

}  // namespace

IE_FUZZ_HARNESS(tga, FuzzTga);
