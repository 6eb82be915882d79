// DecodeDicom over arbitrary bytes: the frame from the last byte's low two bits, the black-and-white range
// with its bit 2. A parameters-only read first, then two full reads that must agree and, when they succeed,
// have the size the parameters gave. A frame may be damaged after good elements, so a full read may fail where
// the parameters were read; a data set without pixel data counts as a failed read here.
#include "imaging/formats/dicom.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iesettings.h"
#include "reader_checks.h"

namespace {

void FuzzDicom(const uint8_t* Data, size_t Size) {
  const uint8_t last = Size > 0 ? Data[Size - 1] : 0;
  ie::IEGlobalSettings().SetJPEG2000Threads(1);
  const auto read = [last](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool paramsOnly,
                           ie::TProgressRec& r, std::unique_ptr<ie::TIEMask>&) {
    p.DICOM_Range = last & 4 ? ie::iedrSetBlackWhite : ie::iedrAdjust;
    ie::DecodeDicom(s, p, b, paramsOnly, r);
    if (b && !ie::Aborted(r) && b->IsEmpty()) ie::Abort(r);
  };
  const std::initializer_list<ie::TIEPixelFormat> formats = {ie::ie1g,  ie::ie8g,  ie::ie16g,
                                                              ie::ie24RGB, ie::ie32f, ie::ie48RGB};
  const double expansion = ie::kDicomReader.Expansion;
  const int index = last & 3;
  const iefuzz::TReaderRun header = iefuzz::RunReader(Data, Size, read, expansion, index, true, formats);
  const iefuzz::TReaderRun first = iefuzz::RunReader(Data, Size, read, expansion, index, false, formats);
  const iefuzz::TReaderRun second = iefuzz::RunReader(Data, Size, read, expansion, index, false, formats);
  ie::IEGlobalSettings().SetJPEG2000Threads(0);
  IE_FUZZ_CHECK(first.Ok == second.Ok && first.Checksum == second.Checksum);
  if (!first.Ok) return;
  IE_FUZZ_CHECK(header.Ok && first.Width == header.Width && first.Height == header.Height);
}

}  // namespace

IE_FUZZ_HARNESS(dicom, FuzzDicom);
