// The camera raw reader over LibRaw, through its table descriptor: bit 0 of the last byte asks for the native
// pixel formats, bit 1 applies the file's rotation, bit 2 takes the embedded preview, bit 3 the half-size
// picture. A parameters-only read, then two full reads, which must agree; a full read that succeeds keeps the
// size the parameters gave (the samples may fail to unpack after a good header).
#include "imaging/codecs/raw.h"
#include "imaging/contract/iereader.h"
#include "reader_checks.h"

namespace {

void FuzzRaw(const uint8_t* Data, size_t Size) {
  const uint8_t last = Size > 0 ? Data[Size - 1] : 0;
  const auto read = [last](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool paramsOnly, ie::TProgressRec& r,
                           std::unique_ptr<ie::TIEMask>& m) {
    const ie::TIEReadOptions options{.ParamsOnly = paramsOnly};
    p.NativePixelFormat = (last & 1) != 0;
    p.SetEnableAdjustOrientation((last & 2) != 0);
    p.RAW_GetEmbeddedJpeg = (last & 4) != 0;
    p.RAW_HalfSize = (last & 8) != 0;
    ie::kRawReader.Decode(s, b, p, r, options, m);
  };
  iefuzz::CheckFrameReadsAgree(Data, Size, read, ie::kRawReader.Expansion, 0, {ie::ie24RGB, ie::ie48RGB, ie::ie16g});
}

}  // namespace

IE_FUZZ_HARNESS(raw, FuzzRaw);
