/*
 * Tests row conversions in two stages: scalar forms against bytes written out by hand, then wide
 * forms against the scalar ones on pseudo-random rows, so the second stage relies on the first.
 * Both forms start from equal copies of a row and write at the same offset. Whole buffers are
 * compared, except when pixels are packed in place.
 */
#include "imaging/model/ierowops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace ie;

namespace {

// A linear congruential generator modulo 2^32, so a seed gives the same bytes on every run. The
// top byte is taken because the low bits of such a generator repeat after short cycles.
std::vector<uint8_t> Noise(size_t Bytes, uint32_t Seed) {
  std::vector<uint8_t> v(Bytes);
  for (auto& b : v) b = static_cast<uint8_t>((Seed = Seed * 1664525u + 1013904223u) >> 24);
  return v;
}

// The reference forms on a few pixels written out.
TEST(RowOps, ScalarFormsOnKnownPixels) {
  std::vector<uint8_t> rgb{1, 2, 3, 4, 5, 6};
  IESwapRedBlueScalar(rgb.data(), 2);
  EXPECT_EQ(rgb, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  const std::vector<uint8_t> grey{7, 9};
  std::vector<uint8_t> out(6);
  IESpreadGreyScalar(grey.data(), out.data(), 2);
  EXPECT_EQ(out, (std::vector<uint8_t>{7, 7, 7, 9, 9, 9}));

  const std::vector<uint8_t> bgra{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> bgr(6), alpha(2);
  IESplitAlphaScalar(bgra.data(), bgr.data(), alpha.data(), 2);
  EXPECT_EQ(bgr, (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(alpha, (std::vector<uint8_t>{4, 8}));

  const uint8_t be[4] = {0x12, 0x34, 0xAB, 0xCD};
  uint16_t native[2];
  IEBigEndian16Scalar(be, native, 2);
  EXPECT_EQ(native[0], 0x1234);
  EXPECT_EQ(native[1], 0xABCD);

  // Indices past the colours given are black.
  const TRGB palette[2] = {{1, 2, 3}, {4, 5, 6}};
  const TIEPaletteLut lut(palette, 2);
  const uint8_t indices[3] = {1, 0, 200};
  TRGB colours[3];
  IEExpandPaletteScalar(indices, lut, colours, 3);
  EXPECT_EQ(colours[0], palette[1]);
  EXPECT_EQ(colours[1], palette[0]);
  EXPECT_EQ(colours[2], (TRGB{0, 0, 0}));
}

// The wide forms give the reference's bytes on widths around the vector blocks and on unaligned rows, and
// touch nothing past the row (the outputs start as the same noise, so a stray write shows).
TEST(RowOps, WideFormsMatchTheReference) {
  TRGB palette[256];
  const auto colours = Noise(sizeof palette, 99);
  std::memcpy(palette, colours.data(), sizeof palette);
  const TIEPaletteLut lut(palette, 256);
  // Zero is the empty row, the groups around 16, 32 and 48 move between whole blocks and
  // leftovers, and 1001 = 62 * 16 + 9 is a long row with a remainder.
  for (int64_t pixels : {0, 1, 2, 5, 15, 16, 17, 18, 19, 31, 32, 33, 34, 47, 48, 49, 1001})
    for (int offset : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << pixels << " pixels at offset " << offset);
      // Four bytes is the widest pixel here; the 32 spare bytes hold the shifted starts used
      // below. 17 pixels at offset 3 give 68 + 3 + 32 = 103 bytes.
      const size_t bytes = static_cast<size_t>(4 * pixels) + offset + 32;
      const auto row = Noise(bytes, static_cast<uint32_t>(pixels * 7 + offset));

      auto wide = row, reference = row;
      IESwapRedBlue(wide.data() + offset, pixels);
      IESwapRedBlueScalar(reference.data() + offset, pixels);
      EXPECT_EQ(wide, reference);

      wide = reference = row;
      IESpreadGrey(row.data() + 2, wide.data() + offset, pixels);
      IESpreadGreyScalar(row.data() + 2, reference.data() + offset, pixels);
      EXPECT_EQ(wide, reference);

      for (bool withAlpha : {true, false}) {
        wide = reference = row;
        auto alpha = Noise(static_cast<size_t>(pixels) + 32, 5), alphaReference = alpha;
        IESplitAlpha(row.data() + 1, wide.data() + offset, withAlpha ? alpha.data() + offset : nullptr, pixels);
        IESplitAlphaScalar(row.data() + 1, reference.data() + offset, withAlpha ? alphaReference.data() + offset : nullptr,
                           pixels);
        EXPECT_EQ(wide, reference);
        EXPECT_EQ(alpha, alphaReference);
      }
      // Packed in place, from the pixels' own start and from a start before them (rows packed in a block);
      // the bytes past the packed pixels stay as they were.
      for (int lead : {0, 1, 7}) {
        auto packed = row;
        uint8_t* bgra = packed.data() + offset + 8;
        // The start lies at least 8 bytes in and lead is at most 7, so the output stays inside the
        // buffer. Pixel i is read at 4 * i and written at 3 * i - lead, so packing in order never
        // overtakes unread pixels.
        IESplitAlpha(bgra, bgra - lead, nullptr, pixels);
        auto expected = row;
        IESplitAlphaScalar(row.data() + offset + 8, expected.data() + offset + 8 - lead, nullptr, pixels);
        const auto end = offset + 8 - lead + 3 * pixels;
        // With offset 1, lead 7 and 16 pixels, end is 1 + 8 - 7 + 48 = 50 and the source ends at
        // 73; bytes 50 to 72 are in neither comparison.
        EXPECT_EQ(std::vector<uint8_t>(packed.begin(), packed.begin() + end),
                  std::vector<uint8_t>(expected.begin(), expected.begin() + end));
        EXPECT_EQ(std::vector<uint8_t>(packed.begin() + offset + 8 + 4 * pixels, packed.end()),
                  std::vector<uint8_t>(row.begin() + offset + 8 + 4 * pixels, row.end()));
      }

      // Into another buffer and in place.
      std::vector<uint16_t> samples(static_cast<size_t>(pixels) + 16, 0x5A5A), samplesReference = samples;
      IEBigEndian16(row.data() + offset, samples.data(), pixels);
      IEBigEndian16Scalar(row.data() + offset, samplesReference.data(), pixels);
      EXPECT_EQ(samples, samplesReference);
      // The extra element keeps back() valid for an empty row and, once set to the filler, equals
      // samples[pixels].
      std::vector<uint16_t> inPlace(static_cast<size_t>(pixels) + 1);
      std::memcpy(inPlace.data(), row.data() + offset, static_cast<size_t>(2 * pixels));
      IEBigEndian16(reinterpret_cast<const uint8_t*>(inPlace.data()), inPlace.data(), pixels);
      inPlace.back() = 0x5A5A;
      EXPECT_EQ(inPlace, std::vector<uint16_t>(samples.begin(), samples.begin() + pixels + 1));

      wide = reference = row;
      IEExpandPalette(row.data() + 5, lut, reinterpret_cast<TRGB*>(wide.data() + offset), pixels);
      IEExpandPaletteScalar(row.data() + 5, lut, reinterpret_cast<TRGB*>(reference.data() + offset), pixels);
      EXPECT_EQ(wide, reference);
    }
}

}  // namespace
