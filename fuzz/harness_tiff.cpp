// DecodeTiff over arbitrary bytes, as the input front calls it, and the EXIF block reader with a thumbnail. The
// last byte chooses the native pixel formats (bit 0), the page (bits 1-2, of those there are), turning the picture upright (bit 3)
// and one tile (bit 4: tile 1). Beyond the shared reader checks (parameters-only read first, two full reads
// that agree): a TIFF full read may fail where the parameters could be read (no strips, data without a
// decoder), and the mask has the picture's size.
#include <algorithm>

#include "imaging/contract/iereader.h"
#include "imaging/formats/tiff.h"
#include "imaging/model/iebitmap.h"
#include "reader_checks.h"

namespace {

using namespace ie;

void FuzzTiff(const uint8_t* Data, size_t Size) {
  const uint8_t last = Size > 0 ? Data[Size - 1] : 0;
  const iefuzz::TReaderCall read = [&](vcl::TStream& s, TIEBitmap* b, TIOParams& p, bool preview, TProgressRec& r,
                                       std::unique_ptr<TIEMask>& mask) {
    p.NativePixelFormat = last & 1;
    // A page past the last reads nothing without failing: the page is one of those there are.
    p.TIFF_ImageIndex = ((last >> 1) & 3) % std::max(kTiffReader.FrameCount(s), 1);
    p.TIFF_EnableAdjustOrientation = (last >> 3) & 1;
    p.TIFF_GetTile = (last >> 4) & 1 ? 1 : -1;
    int images = 0;
    DecodeTiff(s, b, images, p, r, mask, {.ParamsOnly = preview});
    // A picture turned upright by orientation 5 to 8 exchanges its sides, in the preview as in the full read;
    // the checks compare with the parameters.
    if (p.TIFF_EnableAdjustOrientation && p.TIFF_Orientation() >= 5 && p.TIFF_Orientation() <= 8) {
      const int w = p.Width();
      p.SetWidth(p.Height());
      p.SetHeight(w);
    }
  };
  // As CheckPreviewAndRepeat, with wholly transparent masks allowed (alpha samples may all be 0).
  const auto formats = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB};
  const double expansion = kTiffReader.Expansion;
  const iefuzz::TReaderRun preview = iefuzz::RunReader(Data, Size, read, expansion, 0, true, formats, true);
  if (preview.Ok) {
    const iefuzz::TReaderRun first = iefuzz::RunReader(Data, Size, read, expansion, 0, false, formats, true);
    if (first.Ok) {
      IE_FUZZ_CHECK(first.Width == preview.Width && first.Height == preview.Height);
      const iefuzz::TReaderRun second = iefuzz::RunReader(Data, Size, read, expansion, 0, false, formats, true);
      IE_FUZZ_CHECK(second.Ok && second.Checksum == first.Checksum);
    }
  }
  TIOParams exif(nullptr);
  TIEBitmap thumbnail;
  ReadTiffEXIFBlock(Data, Size, exif, &thumbnail);
}

}  // namespace

IE_FUZZ_HARNESS(tiff, FuzzTiff);
