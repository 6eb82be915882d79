// DecodePcx over arbitrary bytes. The block size is the input's size, or, when the last byte is odd, a size
// taken from the last two bytes that may lie inside or beyond the input.
#include "imaging/formats/pcx.h"
#include "reader_checks.h"

namespace {

void FuzzPcx(const uint8_t* Data, size_t Size) {
  int64_t block = static_cast<int64_t>(Size);
  if (Size >= 2 && (Data[Size - 1] & 1)) block = (Data[Size - 2] << 8 | Data[Size - 1]) * 4;
  iefuzz::FuzzReader(
      Data, Size,
      [block](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool preview, ie::TProgressRec& r,
              std::unique_ptr<ie::TIEMask>&) { ie::DecodePcx(s, b, p, preview, r, block); },
      ie::kPcxReader.Expansion, {ie::ie1g, ie::ie24RGB});
}

}  // namespace

IE_FUZZ_HARNESS(pcx, FuzzPcx);
