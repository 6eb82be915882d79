// The portable map reader (P1-P7) over arbitrary bytes, with the native pixel formats when the last byte is
// odd. A PAM whose rows end early fails after a good header; a wholly transparent PAM keeps its mask.
#include "imaging/formats/pxm.h"
#include "reader_checks.h"

namespace {

void FuzzPxm(const uint8_t* Data, size_t Size) {
  const bool native = Size > 0 && (Data[Size - 1] & 1);
  iefuzz::CheckPreviewAndRepeat(
      Data, Size,
      [native](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool preview, ie::TProgressRec& r,
               std::unique_ptr<ie::TIEMask>& mask) {
        p.NativePixelFormat = native;
        ie::kPxmReader.Decode(s, b, p, r, {.ParamsOnly = preview}, mask);
      },
      ie::kPxmReader.Expansion, {ie::ie1g, ie::ie8g, ie::ie16g, ie::ie24RGB, ie::ie48RGB, ie::ieCMYK}, true);
}

}  // namespace

IE_FUZZ_HARNESS(pxm, FuzzPxm);
