#include "imaging/model/ierowops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace ie;

namespace {

// The reference forms on a few pixels written out.
TEST(RowOps, ScalarFormsOnKnownPixels) {
  std::vector<uint8_t> rgb{1, 2, 3, 4, 5, 6};
  IESwapRedBlueScalar(rgb.data(), 2);
  EXPECT_EQ(rgb, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  const std::vector<uint8_t> grey{7, 9};
  std::vector<uint8_t> out(6);
  IESpreadGreyScalar(grey.data(), out.data(), 2);
  EXPECT_EQ(out, (std::vector<uint8_t>{7, 7, 7, 9, 9, 9}));
}

// The wide forms give the reference's bytes on widths around the vector blocks and on unaligned rows, and
// touch nothing past the row.
TEST(RowOps, WideFormsMatchTheReference) {
  for (int64_t pixels : {0, 1, 2, 5, 15, 16, 17, 31, 32, 33, 47, 48, 49, 1001})
    for (int offset : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << pixels << " pixels at offset " << offset);
      const size_t bytes = static_cast<size_t>(3 * pixels) + offset + 16;
      std::vector<uint8_t> row(bytes);
      uint32_t seed = static_cast<uint32_t>(pixels * 7 + offset);
      for (auto& b : row) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);

      auto wide = row, reference = row;
      IESwapRedBlue(wide.data() + offset, pixels);
      IESwapRedBlueScalar(reference.data() + offset, pixels);
      EXPECT_EQ(wide, reference);

      auto spread = row, spreadReference = row;
      IESpreadGrey(row.data() + 2, spread.data() + offset, pixels);
      IESpreadGreyScalar(row.data() + 2, spreadReference.data() + offset, pixels);
      EXPECT_EQ(spread, spreadReference);
    }
}

}  // namespace
