// The Windows metafile interpreter: the records after a fixed placeable header (a box of 0..1000 at 1000
// units an inch) and a standard header, so that every mutation reaches the records.
#include "metafile_checks.h"

namespace {

void FuzzWmf(const uint8_t* Data, size_t Size) {
  static const std::vector<uint8_t> header = {
      0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0, 0, 0, 0xE8, 0x03, 0xE8, 0x03, 0xE8, 0x03, 0, 0, 0, 0, 0, 0,
      1, 0, 9, 0, 0, 3, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
  iefuzz::FuzzMetafileRecords(Data, Size, header);
}

}  // namespace

IE_FUZZ_HARNESS(wmf, FuzzWmf);
IE_FUZZ_SET_UP(wmf, iefuzz::DrawTextOnce);
