// EXIF blocks: any bytes read as a block, written out again, and read back the same; the block written is
// never more than the values read and their directories.
#include <vector>

#include "fuzz_registry.h"
#include "imaging/formats/exifblock.h"

namespace {

bool Same(const ie::TIEExifDirectory& A, const ie::TIEExifDirectory& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (A[i].Tag != B[i].Tag || A[i].Count != B[i].Count || A[i].Value != B[i].Value || !Same(A[i].Sub, B[i].Sub))
      return false;
  return true;
}

void FuzzExifBlock(const uint8_t* Data, size_t Size) {
  const ie::TIEExifDirectory first = ie::IEReadExifBlock({Data, Size});
  if (first.empty()) return;
  const std::vector<uint8_t> block = ie::IEWriteExifBlock(first);
  const ie::TIEExifDirectory again = ie::IEReadExifBlock(block);
  // What was written reads back as written (which drops the entries it cannot write, then sorts by tag).
  IE_FUZZ_CHECK(Same(ie::IEReadExifBlock(ie::IEWriteExifBlock(again)), again));
  IE_FUZZ_CHECK(block.size() <= 8 + 3 * (Size + 16) + (size_t{1} << 20));
}

}  // namespace

IE_FUZZ_HARNESS(exifblock, FuzzExifBlock);
