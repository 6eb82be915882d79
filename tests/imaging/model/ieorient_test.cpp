/*
 * Runs a 3 x 2 picture through all eight orientation codes, in 8-bit grey and 24-bit colour.
 * Pixels and alpha are filled with the letters a to f, so after AdjustOrientation the picture
 * reads as a string that is compared with the upright one. The alpha channel has to move together
 * with the pixels.
 */
#include "imaging/model/ieorient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imaging/model/iebitmap.h"

namespace ie {
namespace {

// Meant for formats with whole bytes per pixel; fewer than 8 bits would give a step of zero.
const uint8_t* Pixel(TIEBitmap& b, int x, int y) {
  const int bytes = b.BitCount() / 8;
  return static_cast<const uint8_t*>(b.GetScanline(y)) + static_cast<size_t>(x) * bytes;
}

TEST(AdjustOrientation, EveryOrientationOfA3x2Picture) {
  // Stored pixels, grey values a b c / d e f. Each row: the upright picture, row by row.
  struct TCase {
    // Codes 5 to 8 swap the sides, hence width 2.
    int Orientation, Width;
    const char* Upright;
  } cases[] = {{1, 3, "abcdef"}, {2, 3, "cbafed"}, {3, 3, "fedcba"}, {4, 3, "defabc"},
               {5, 2, "adbecf"}, {6, 2, "daebfc"}, {7, 2, "fcebda"}, {8, 2, "cfbead"}};
  for (const TCase& c : cases) {
    for (const TIEPixelFormat format : {ie8g, ie24RGB}) {
      SCOPED_TRACE(testing::Message() << c.Orientation << " format " << int(format));
      TIEBitmap b(3, 2, format);
      const int bytes = b.BitCount() / 8;
      for (int i = 0; i < 6; ++i)
        std::memset(static_cast<uint8_t*>(b.GetScanline(i / 3)) + (i % 3) * bytes, 'a' + i, static_cast<size_t>(bytes));
      TIEBitmap* alpha = b.AlphaChannel();
      ASSERT_NE(alpha, nullptr);
      for (int i = 0; i < 6; ++i) static_cast<uint8_t*>(alpha->GetScanline(i / 3))[i % 3] = static_cast<uint8_t>('a' + i);
      ASSERT_TRUE(AdjustOrientation(b, c.Orientation));
      ASSERT_EQ(b.Width(), c.Width);
      ASSERT_NE(b.AlphaChannelOpt(), nullptr);
      ASSERT_EQ(b.AlphaChannelOpt()->Width(), c.Width);
      std::string got, gotAlpha;
      for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
          // All bytes of a pixel hold the same letter, so reading one is enough.
          got += static_cast<char>(Pixel(b, x, y)[bytes - 1]);
          gotAlpha += static_cast<char>(Pixel(*b.AlphaChannelOpt(), x, y)[0]);
        }
      EXPECT_EQ(got, c.Upright);
      EXPECT_EQ(gotAlpha, c.Upright);
    }
  }
}

}  // namespace
}  // namespace ie
