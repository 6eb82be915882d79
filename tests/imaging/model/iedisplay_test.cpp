// The display transform against the sRGB curve computed exactly, over the whole range, with exposure and the
// values that are not numbers.
#include <gtest/gtest.h>

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "imaging/model/iedisplay.h"
#include "imaging/model/iesettings.h"

namespace ie {
namespace {

// Works in double and returns the unrounded 16-bit level, so a correctly rounded To16 may still
// differ from it by up to 0.5. Inputs above 1 clamp to 65535, which lets the sweep run on to 2.
double Exact(double X) {
  X = std::clamp(X, 0.0, 1.0);
  return 65535 * (X <= 0.0031308 ? 12.92 * X : 1.055 * std::pow(X, 1 / 2.4) - 0.055);
}

TEST(DisplayTransform, FollowsTheSrgbCurveToWithinRounding) {
  const TIEDisplayTransform t(0);
  double worst = 0;
  // Every 64th float from 2^-30 to 2: the linear part, the table's octaves, the clamp.
  for (uint32_t bits = 0x30800000u; bits <= 0x40000000u; bits += 64) {
    float x;
    // Reading the counter as a float's bits visits the values in rising order with the same number
    // of samples in each octave, 2^23 / 64 = 131072, so dark tones are tested as densely as bright
    // ones.
    std::memcpy(&x, &bits, 4);
    const double exact = Exact(x);
    worst = std::max(worst, std::abs(t.To16(x) - exact));
    ASSERT_NEAR(t.ToUnit(x) * 65535, exact, 0.01) << x;
  }
  EXPECT_LE(worst, 0.51);  // rounding, and float arithmetic near 65535
}

TEST(DisplayTransform, ExposureScalesTheLightAndOddValuesClamp) {
  const TIEDisplayTransform up(1), down(-2), plain(0);
  for (const float x : {0.001f, 0.02f, 0.2f, 0.45f}) {
    // Exposure counts in stops: 1 doubles the light, -2 quarters it. Powers of two scale a float
    // without rounding, so exact equality can be asked for.
    EXPECT_EQ(up.To16(x), plain.To16(2 * x)) << x;
    EXPECT_EQ(down.To16(x), plain.To16(x / 4)) << x;
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (const float x : {std::numeric_limits<float>::quiet_NaN(), -inf, -1.0f, 0.0f}) EXPECT_EQ(plain.To16(x), 0) << x;
  for (const float x : {1.0f, 7.5f, inf}) EXPECT_EQ(plain.To16(x), 65535) << x;
  EXPECT_EQ(up.To16(0.5f), 65535);
  EXPECT_EQ(TIEDisplayTransform::Alpha8(std::numeric_limits<float>::quiet_NaN()), 0);
  // 0.5 * 255 = 127.5 rounds up to 128.
  EXPECT_EQ(TIEDisplayTransform::Alpha8(0.5f), 128);
  EXPECT_EQ(TIEDisplayTransform::Alpha8(3.0f), 255);

  // A transform built without an argument takes its exposure from the global settings, which are
  // shared, hence the return to 0 below.
  IEGlobalSettings().SetDisplayExposure(1);
  EXPECT_EQ(TIEDisplayTransform().To16(0.2f), plain.To16(0.4f));
  IEGlobalSettings().SetDisplayExposure(0);
}

TEST(DisplayTransform, HalvesDecodeAndGoThroughTheirTable) {
  TIEDisplayTransform t(0.5);
  for (uint32_t h = 0; h < 65536; ++h) {
    Imath::half reference;
    reference.setBits(static_cast<uint16_t>(h));
    const float f = IEHalfToFloat(static_cast<uint16_t>(h));
    // NaN compares unequal even to itself, so these bit patterns are only checked for being NaN.
    if (std::isnan(static_cast<float>(reference))) {
      ASSERT_TRUE(std::isnan(f)) << h;
    } else {
      ASSERT_EQ(f, static_cast<float>(reference)) << h;
    }
    ASSERT_EQ(t.HalfTo16(static_cast<uint16_t>(h)), t.To16(f)) << h;
  }
}

}  // namespace
}  // namespace ie
