// The metadata of JPEG markers: the input, cut into up to four segments at its 0xFF 0x00 pairs, becomes the
// payloads of APP1 (EXIF when it begins so, else XMP behind its namespace), APP2 (ICC chunks), APP13 (IPTC)
// and COM markers in front of a small valid picture, which is then read for its parameters and once whole.
// Checks: the picture still loads, whatever the markers hold, and the kept markers are the ones written.
#include <string>
#include <vector>

#include "fuzz_registry.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "tests/support/jpeg_encode.h"

namespace {

using namespace ie;

// A 1 x 1 grey baseline picture, without its SOI: tables, frame, scan and end.
const std::vector<uint8_t>& Picture() {
  static const std::vector<uint8_t> picture = [] {
    const std::vector<uint8_t> file = ietest::EncodeJpeg(
        {.Width = 1, .Height = 1, .Input = JCS_GRAYSCALE, .Stored = JCS_GRAYSCALE, .JFIF = false});
    return std::vector<uint8_t>(file.begin() + 2, file.end());
  }();
  return picture;
}

void FuzzJpegMeta(const uint8_t* Data, size_t Size) {
  static const uint8_t kCodes[4] = {0xE1, 0xE2, 0xED, 0xFE};
  std::vector<uint8_t> file = {0xFF, 0xD8};
  size_t start = 0, segments = 0;
  for (size_t i = 0; i <= Size && segments < 4; ++i) {
    if (i < Size && !(i + 1 < Size && Data[i] == 0xFF && Data[i + 1] == 0x00)) continue;
    std::vector<uint8_t> payload(Data + start, Data + std::min(i, start + 65533));
    const uint8_t code = kCodes[segments];
    if (code == 0xE1 && !(payload.size() >= 4 && std::string(payload.begin(), payload.begin() + 4) == "Exif")) {
      static const std::string kXmp("http://ns.adobe.com/xap/1.0/\0", 29);
      payload.insert(payload.begin(), kXmp.begin(), kXmp.end());
      payload.resize(std::min<size_t>(payload.size(), 65533));
    }
    if (code == 0xE2) {
      static const std::string kIcc("ICC_PROFILE\0", 12);
      payload.insert(payload.begin(), kIcc.begin(), kIcc.end());
      payload.resize(std::min<size_t>(payload.size(), 65533));
    }
    const size_t length = payload.size() + 2;
    file.insert(file.end(), {0xFF, code, uint8_t(length >> 8), uint8_t(length)});
    file.insert(file.end(), payload.begin(), payload.end());
    ++segments;
    start = i + 2;
  }
  file.insert(file.end(), Picture().begin(), Picture().end());
  for (const bool paramsOnly : {true, false}) {
    vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    const iefuzz::TFuzzLimits limits(s, kJpegReader.Expansion);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIOParams params(nullptr);
    TIEBitmap bmp;
    DecodeJpeg(s, &bmp, {.ReadAPP2 = true, .FinishProfile = true, .ReadMetadata = true, .ParamsOnly = paramsOnly},
               progress, params);
    IE_FUZZ_CHECK(!aborting);
    IE_FUZZ_CHECK(params.JPEG_MarkerList.Count() == static_cast<int>(segments));
    IE_FUZZ_CHECK(paramsOnly || (bmp.Width() == 1 && bmp.Height() == 1));
  }
}

}  // namespace

IE_FUZZ_HARNESS(jpegmeta, FuzzJpegMeta);
