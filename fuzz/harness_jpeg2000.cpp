// DecodeJpeg2000 over arbitrary bytes, with one decoder thread so that runs repeat exactly. A parameters-only
// read first; then two full reads, which must agree with each other and, when they succeed, with the size the
// parameters gave. A code stream may fail after a good header, so a full read may fail where the parameters
// were read.
#include "imaging/codecs/jpeg2000.h"
#include "imaging/contract/iereader.h"
#include "reader_checks.h"

namespace {

void FuzzJpeg2000(const uint8_t* Data, size_t Size) {
  ie::IEGlobalSettings().SetJPEG2000Threads(1);
  const auto read = [](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool paramsOnly, ie::TProgressRec& r,
                       std::unique_ptr<ie::TIEMask>&) { ie::DecodeJpeg2000(s, b, p, paramsOnly, r); };
  const std::initializer_list<ie::TIEPixelFormat> formats = {ie::ie1g, ie::ie8g, ie::ie16g, ie::ie24RGB};
  const iefuzz::TReaderRun header = iefuzz::RunReader(Data, Size, read, ie::kJp2Reader.Expansion, 0, true, formats);
  const iefuzz::TReaderRun first = iefuzz::RunReader(Data, Size, read, ie::kJp2Reader.Expansion, 0, false, formats);
  const iefuzz::TReaderRun second = iefuzz::RunReader(Data, Size, read, ie::kJp2Reader.Expansion, 0, false, formats);
  ie::IEGlobalSettings().SetJPEG2000Threads(0);
  IE_FUZZ_CHECK(first.Ok == second.Ok && first.Checksum == second.Checksum);
  if (!first.Ok) return;
  IE_FUZZ_CHECK(header.Ok && first.Width == header.Width && first.Height == header.Height);
}

}  // namespace

IE_FUZZ_HARNESS(jpeg2000, FuzzJpeg2000);
