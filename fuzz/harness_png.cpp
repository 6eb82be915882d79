// DecodePng over arbitrary bytes. The last byte chooses the native pixel formats (bit 0) and whether the chunk
// CRCs are first made right (bit 1), so that mutations reach past libpng's CRC check. Beyond the shared reader
// checks: a full read may refuse what the parameters describe (image data short or broken), but when it
// loads, it loads the size the parameters gave, with an alpha channel of that size when it has one.
#include <zlib.h>

#include <vector>

#include "imaging/codecs/png.h"
#include "reader_checks.h"

namespace {

using namespace ie;

// The input with the CRC of every complete chunk after the signature recomputed.
std::vector<uint8_t> WithGoodCrcs(const uint8_t* Data, size_t Size) {
  std::vector<uint8_t> b(Data, Data + Size);
  for (size_t pos = 8; pos + 12 <= b.size();) {
    const uint64_t length = uint64_t{b[pos]} << 24 | b[pos + 1] << 16 | b[pos + 2] << 8 | b[pos + 3];
    if (length > b.size() - pos - 12) break;
    const auto crc = static_cast<uint32_t>(crc32(0, &b[pos + 4], static_cast<uInt>(length + 4)));
    for (int i = 0; i < 4; ++i) b[pos + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    pos += 12 + length;
  }
  return b;
}

void FuzzPng(const uint8_t* Data, size_t Size) {
  const uint8_t last = Size > 0 ? Data[Size - 1] : 0;
  const bool native = last & 1;
  const std::vector<uint8_t> fixed = last & 2 ? WithGoodCrcs(Data, Size) : std::vector<uint8_t>();
  if (!fixed.empty()) Data = fixed.data();
  const iefuzz::TReaderCall read = [&](vcl::TStream& s, TIEBitmap* b, TIOParams& p, bool preview, TProgressRec& r,
                                       std::unique_ptr<TIEMask>&) {
    p.NativePixelFormat = native;
    DecodePng(s, b, p, r, preview);
    IE_FUZZ_CHECK(p.PNG_TextKeys.size() == p.PNG_TextValues.size());
    if (b && b->HasAlphaChannel())
      IE_FUZZ_CHECK(b->AlphaChannel()->Width() == b->Width() && b->AlphaChannel()->Height() == b->Height());
  };
  iefuzz::CheckPreviewAndRepeat(Data, Size, read, kPngReader.Expansion, {ie1g, ie8p, ie8g, ie16g, ie24RGB});
}

}  // namespace

IE_FUZZ_HARNESS(png, FuzzPng);
