// The JPEG XL reader over arbitrary bytes, through its table descriptor: bits 0-1 of the last byte choose the frame,
// bit 2 the native pixel formats, bit 3 applies the orientation.
// A parameters-only read, then two full reads, which must agree; a full read that succeeds keeps the size the
// parameters gave (the coded data may fail after a good header, so a full read may fail where they were read).
#include "imaging/codecs/jxl.h"
#include "imaging/contract/iereader.h"
#include "reader_checks.h"

namespace {

void FuzzJxl(const uint8_t* Data, size_t Size) {
  iefuzz::CheckLibraryFrames(Data, Size, ie::kJxlReader, {ie::ie8g, ie::ie16g, ie::ie24RGB, ie::ie48RGB, ie::ie32f});
}

}  // namespace

IE_FUZZ_HARNESS(jxl, FuzzJxl);
