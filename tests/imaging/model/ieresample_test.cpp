// Lanczos-3 resampling: sizes, flat areas kept flat, transparent pixels not bleeding, 16 bits kept.
#include "imaging/model/ieresample.h"

#include <gtest/gtest.h>

#include "imaging/model/iebitmap.h"

using namespace ie;

TEST(IEResample, FlatStaysFlatAndTransparencyDoesNotBleed) {
  TIEBitmap in;
  ASSERT_TRUE(in.Allocate(40, 10, ie24RGB));
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 40; ++x) {
      in.SetPixels_ie24RGB(x, y, x < 20 ? TRGB{0, 255, 0} : TRGB{0, 0, 255});  // green left, red right
      in.AlphaChannel()->SetPixels_ie8(x, y, x < 20 ? 0 : 255);
    }
  for (const auto& [w, h] : {std::pair{10, 3}, std::pair{97, 31}}) {
    TIEBitmap out;
    ASSERT_TRUE(IEResample(in, w, h, out));
    ASSERT_EQ(out.Width(), w);
    ASSERT_EQ(out.Height(), h);
    ASSERT_EQ(out.PixelFormat(), ie24RGB);
    for (int x = 0; x < w; ++x) {
      const uint8_t a = out.AlphaChannel()->GetPixels_ie8(x, h / 2);
      if (a == 0) continue;
      // Wherever something shows, it is the red of the opaque half: the green under alpha 0 adds nothing.
      const TRGB c = out.GetPixels_ie24RGB(x, h / 2);
      EXPECT_EQ(c.g, 0) << w << " " << x;
      EXPECT_GE(c.r, 250) << w << " " << x;
    }
    EXPECT_EQ(out.AlphaChannel()->GetPixels_ie8(w - 1, 0), 255);
    EXPECT_EQ(out.AlphaChannel()->GetPixels_ie8(0, 0), 0);
  }
  TIEBitmap deep, out;
  ASSERT_TRUE(deep.Allocate(9, 9, ie16g));
  deep.Fill(4660);
  ASSERT_TRUE(IEResample(deep, 4, 5, out));
  ASSERT_EQ(out.PixelFormat(), ie16g);
  EXPECT_EQ(static_cast<const uint16_t*>(out.GetScanline(2))[1], 4660);
  EXPECT_FALSE(IEResample(deep, 0, 5, out));
}
