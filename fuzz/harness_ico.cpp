// DecodeIco (last byte even) or DecodeCur (odd) over arbitrary bytes: the image index from bits 1-2 of the last
// byte, the native pixel formats when its bit 3 is set, ignoring alpha when bit 4 is set. A parameters-only
// read first; a picture of a size above 0 is then read twice, must keep that size (bitmap entries) and give
// the same picture both times.
#include "imaging/formats/ico.h"

#include "imaging/contract/iereader.h"

#include "imaging/model/ieexception.h"
#include "reader_checks.h"

namespace {

using namespace ie;

void FuzzIco(const uint8_t* Data, size_t Size) {
  const uint8_t last = Size > 0 ? Data[Size - 1] : 0;
  const bool cursor = last & 1;
  const int index = (last >> 1) & 3;
  const bool native = last & 8;
  const bool ignoreAlpha = last & 16;
  const iefuzz::TReaderCall read = [&](vcl::TStream& s, TIEBitmap* b, TIOParams& p, bool preview, TProgressRec& r,
                                       std::unique_ptr<TIEMask>& m) {
    p.NativePixelFormat = native;
    if (cursor) {
      DecodeCur(s, b, p, ignoreAlpha || preview, m, r, preview);
      return;
    }
    try {
      DecodeIco(s, b, p, 0, ignoreAlpha || preview, m, r, preview);
    } catch (const EIEException&) {
      IE_FUZZ_CHECK(native && r.Aborting && *r.Aborting);
    }
    IE_FUZZ_CHECK(!m || !ignoreAlpha);
  };
  const std::initializer_list<TIEPixelFormat> formats = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32RGB, ie48RGB};
  const double expansion = (cursor ? kCurReader : kIcoReader).Expansion;
  const iefuzz::TReaderRun preview = iefuzz::RunReader(Data, Size, read, expansion, index, true, formats, true);
  if (!preview.Ok || preview.Width <= 0 || preview.Height <= 0) return;
  const iefuzz::TReaderRun first = iefuzz::RunReader(Data, Size, read, expansion, index, false, formats, true);
  if (!first.Ok) return;
  const iefuzz::TReaderRun second = iefuzz::RunReader(Data, Size, read, expansion, index, false, formats, true);
  IE_FUZZ_CHECK(second.Ok && second.Checksum == first.Checksum);
}

}  // namespace

IE_FUZZ_HARNESS(ico, FuzzIco);
