// EXIF blocks read into directories: a hostile block whose offset tags all point back at their own directory
// reads a bounded number of directories (4096 entries, 3 levels deep, would otherwise be 4096^3 reads).
#include "imaging/formats/exifblock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

using namespace ie;

namespace {

size_t CountDirectories(const TIEExifDirectory& D) {
  size_t n = 1;
  for (const TIEExifEntry& e : D) n += e.Sub.empty() ? 0 : CountDirectories(e.Sub);
  return n;
}

}  // namespace

TEST(ExifBlock, OffsetTagsPointingBackReadFewDirectories) {
  std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0, 0x00, 0x10};  // 4096 entries at 8
  for (int i = 0; i < 4096; ++i) b.insert(b.end(), {0x69, 0x87, 4, 0, 1, 0, 0, 0, 8, 0, 0, 0});  // EXIF at 8
  b.insert(b.end(), {0, 0, 0, 0});
  const TIEExifDirectory first = IEReadExifBlock(b);
  EXPECT_LE(CountDirectories(first), 8u);
  // What is kept writes out and reads back the same.
  EXPECT_EQ(CountDirectories(IEReadExifBlock(IEWriteExifBlock(first))), CountDirectories(first));
}
