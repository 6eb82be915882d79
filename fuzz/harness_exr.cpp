// The OpenEXR reader over arbitrary bytes, through its table descriptor: bits 0-1 of the last byte choose the
// part, bit 2 ignores alpha. A parameters-only read, then two full reads, which must agree; a full read that
// succeeds keeps the size the parameters gave (chunks may fail after good headers).
#include "imaging/codecs/exr.h"
#include "imaging/contract/iereader.h"
#include "reader_checks.h"

namespace {

void FuzzExr(const uint8_t* Data, size_t Size) {
  const uint8_t last = Size > 0 ? Data[Size - 1] : 0;
  const auto read = [last](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool paramsOnly, ie::TProgressRec& r,
                           std::unique_ptr<ie::TIEMask>& m) {
    ie::kExrReader.Decode(s, b, p, r, {.ParamsOnly = paramsOnly, .IgnoreAlpha = (last & 4) != 0}, m);
  };
  iefuzz::CheckFrameReadsAgree(Data, Size, read, ie::kExrReader.Expansion, last & 3, {ie::ie48RGB, ie::ie32f});
}

}  // namespace

IE_FUZZ_HARNESS(exr, FuzzExr);
