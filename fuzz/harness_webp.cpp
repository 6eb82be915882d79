// The WebP reader over arbitrary bytes, through its table descriptor: bits 0-2 of the last byte choose the frame,
// bit 3 ignores the alpha, bit 4 turns the picture upright by its EXIF orientation.
// A parameters-only read, then two full reads, which must agree; a full read that succeeds keeps the size the
// parameters gave (the coded data may fail after a good header, so a full read may fail where they were read).
#include "imaging/codecs/webp.h"
#include "imaging/contract/iereader.h"
#include "reader_checks.h"

namespace {

void FuzzWebp(const uint8_t* Data, size_t Size) {
  const uint8_t last = Size > 0 ? Data[Size - 1] : 0;
  const int index = last & 7;
  const auto read = [last](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool paramsOnly, ie::TProgressRec& r,
                           std::unique_ptr<ie::TIEMask>& m) {
    const ie::TIEReadOptions options{.ParamsOnly = paramsOnly, .IgnoreAlpha = (last & 8) != 0};
    p.SetEnableAdjustOrientation((last & 16) != 0);
    ie::kWebpReader.Decode(s, b, p, r, options, m);
    if (b && b->HasAlphaChannel())
      IE_FUZZ_CHECK(b->AlphaChannel()->Width() == b->Width() && b->AlphaChannel()->Height() == b->Height());
  };
  iefuzz::CheckFrameReadsAgree(Data, Size, read, ie::kWebpReader.Expansion, index, {ie::ie24RGB});
}

}  // namespace

IE_FUZZ_HARNESS(webp, FuzzWebp);
