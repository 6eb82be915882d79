// DecodePxm over arbitrary bytes, with the native pixel formats when the last byte is odd.
#include "imaging/formats/pxm.h"
#include "reader_checks.h"

namespace {

void FuzzPxm(const uint8_t* Data, size_t Size) {
  const bool native = Size > 0 && (Data[Size - 1] & 1);
  iefuzz::FuzzReader(
      Data, Size,
      [native](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool preview, ie::TProgressRec& r,
               std::unique_ptr<ie::TIEMask>&) {
        p.NativePixelFormat = native;
        ie::DecodePxm(s, b, p, preview, r);
      },
      ie::kPxmReader.Expansion, {ie::ie1g, ie::ie24RGB, ie::ie16g, ie::ie48RGB});
}

}  // namespace

IE_FUZZ_HARNESS(pxm, FuzzPxm);
