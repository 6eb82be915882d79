// DecodeJpeg over arbitrary bytes, with the markers and their metadata read. The last byte chooses the native
// pixel formats (bit 0), inverted CMYK (bit 1) and unconverted components (bit 2), the options of TIFF strips;
// with bit 3 the bytes go through the reader's entry instead, which hands lossless, 12-bit and JPEG-LS
// streams to the own decoders and CharLS. Beyond the shared reader checks: the kept markers are the ones the
// header holds (none longer than a segment), and a picture that loads has the line count of its height.
#include "imaging/codecs/jpeg.h"
#include "imaging/contract/iereader.h"
#include "reader_checks.h"

namespace {

using namespace ie;

void FuzzJpeg(const uint8_t* Data, size_t Size) {
  const uint8_t last = Size > 0 ? Data[Size - 1] : 0;
  if (last & 8) {
    const iefuzz::TReaderCall entry = [&](vcl::TStream& s, TIEBitmap* b, TIOParams& p, bool preview, TProgressRec& r,
                                          std::unique_ptr<TIEMask>& m) {
      p.NativePixelFormat = (last & 1) != 0;
      kJpegReader.Decode(s, b, p, r, {.ParamsOnly = preview}, m);
    };
    return iefuzz::CheckPreviewAndRepeat(Data, Size, entry, kJpegReader.Expansion,
                                         {ie8g, ie16g, ie24RGB, ie48RGB, ieCMYK});
  }
  const iefuzz::TReaderCall read = [&](vcl::TStream& s, TIEBitmap* b, TIOParams& p, bool preview, TProgressRec& r,
                                       std::unique_ptr<TIEMask>&) {
    const int lines = DecodeJpeg(s, b,
                                 {.NativePixelFormat = (last & 1) != 0,
                                  .ReadAPP2 = true,
                                  .FinishProfile = true,
                                  .InvertCMYK = (last & 2) != 0,
                                  .ReadMetadata = true,
                                  .KeepComponents = (last & 4) != 0,
                                  .ParamsOnly = preview},
                                 r, p);
    for (int i = 0; i < p.JPEG_MarkerList.Count(); ++i) IE_FUZZ_CHECK(p.JPEG_MarkerList.MarkerLength(i) <= 65533);
    if (b && !*r.Aborting) IE_FUZZ_CHECK(lines == b->Height());
  };
  iefuzz::CheckPreviewAndRepeat(Data, Size, read, kJpegReader.Expansion, {ie8g, ie24RGB, ieCMYK});
}

}  // namespace

IE_FUZZ_HARNESS(jpeg, FuzzJpeg);
