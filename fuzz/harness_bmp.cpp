// DecodeBmp over arbitrary bytes. The last byte chooses a file without its file header (as icons store their
// bitmaps) and the native pixel formats. Beyond the shared reader checks: a parameters-only read that fails
// is no picture; a full read may still refuse what the parameters describe (a depth or compression without a
// decoder, data far short of the picture), but when it loads, it loads the size the parameters gave.
#include "imaging/formats/bmp.h"
#include "reader_checks.h"

namespace {

using namespace ie;

void FuzzBmp(const uint8_t* Data, size_t Size) {
  const uint8_t last = Size > 0 ? Data[Size - 1] : 0;
  const bool headerless = last & 1, native = last & 2;
  const iefuzz::TReaderCall read = [&](vcl::TStream& s, TIEBitmap* b, TIOParams& p, bool preview, TProgressRec& r,
                                       std::unique_ptr<TIEMask>& m) {
    p.NativePixelFormat = native;
    // As the parameters-only read of the load pipeline and the load of a file call it.
    DecodeBmp(s, b, preview ? s.Size() : 0, p, r, preview, headerless, m, preview);
    IE_FUZZ_CHECK(!m || (!preview && b->PixelFormat() == ie24RGB));
    IE_FUZZ_CHECK(p.ColorMapCount() <= 256);
  };
  iefuzz::CheckPreviewAndRepeat(Data, Size, read, kBmpReader.Expansion, {ie1g, ie8p, ie16g, ie24RGB, ie32RGB});
}

}  // namespace

IE_FUZZ_HARNESS(bmp, FuzzBmp);
