/*
 * Checks the pixel format conversions of TIEBitmap and vcl::TBitmap, the reductions to one bit and
 * to a palette, and the colour formulas beneath them. Small byte builders describe pixels exactly
 * as they lie in memory; Picture or PhotoLike turns them into a source bitmap,
 * CopyAndConvertFormat, SetPixelFormat or IEConvertTBitmap converts it, and RowOf reads the result
 * back for comparison. The exact tables are joined by round trips and by comparisons with formulas
 * written out again here. Grey weights, the CMYK switch, the reduction algorithm and the CMYK
 * provider are process-wide, so a test that changes one must put it back before it ends.
 */
#include "imaging/model/ieconvert.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "imaging/model/iebitmap.h"
#include "imaging/model/iecolor.h"
#include "imaging/model/iequant.h"
#include "imaging/model/iesettings.h"
#include "platform/core/graphics.h"

namespace ie {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins encoded pixels left to right, so a row in the tables reads as a sum of its pixels. The
// left operand is taken by value and grown, which leaves the caller's bytes unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Arguments come in red, green, blue order but are stored blue first, as a scanline of ie24RGB
// holds them. Rgb48 below stores red first, so the two byte orders must not be mixed up when
// adding cases.
Bytes Rgb(uint8_t r, uint8_t g, uint8_t b) { return {b, g, r}; }
Bytes Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return {b, g, r, a}; }
// Low byte first: 0x1234 becomes {0x34, 0x12}.
Bytes W16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes Rgb48(uint16_t r, uint16_t g, uint16_t b) { return W16(r) + W16(g) + W16(b); }
// Copies the bit pattern, so comparing rows of ie32f compares floats bit for bit, with no
// tolerance.
Bytes F32(float f) {
  Bytes b(4);
  std::memcpy(b.data(), &f, 4);
  return b;
}
// The signed a and b are kept as two's complement bytes; -86 is stored as 170.
Bytes Lab(uint8_t l, int8_t a, int8_t b) { return {l, static_cast<uint8_t>(a), static_cast<uint8_t>(b)}; }

// Bytes that carry the pixels of a row (no padding).
size_t PixelBytes(TIEPixelFormat f, int width) {
  // One-bit rows round up to whole bytes, so a width of 2 takes 1 byte and 13 takes 2. In the last
  // byte the unused low bits count as pixel bytes too, and a test that compares them expects them
  // to be 0.
  return f == ie1g ? (width + 7) / 8 : static_cast<size_t>(width) * IEBitsPerPixel[f] / 8;
}

// Returns a copy, not a pointer into the bitmap. With file storage the next GetScanline call may
// invalidate the previous row, so callers can hold several rows at once only because of this copy.
Bytes RowOf(TIEBitmap& b, int y) {
  const auto* p = static_cast<const uint8_t*>(b.GetScanline(y));
  return Bytes(p, p + PixelBytes(b.PixelFormat(), b.Width()));
}

// Palette of every ie8p source in these tests.
const TRGB kTestPalette[4] = {CreateRGB(0, 0, 0), CreateRGB(255, 255, 255), CreateRGB(200, 150, 100),
                              CreateRGB(10, 20, 30)};

// Builds a bitmap from tightly packed rows: row y is read at y * n, with n the pixel bytes of one
// row. The caller must supply at least height * n bytes, since the length of rows is not checked.
std::unique_ptr<TIEBitmap> Picture(TIEPixelFormat f, int width, int height, const Bytes& rows) {
  auto b = std::make_unique<TIEBitmap>();
  EXPECT_TRUE(b->Allocate(width, height, f));
  const size_t n = PixelBytes(f, width);
  for (int y = 0; y < height; ++y) std::memcpy(b->GetScanline(y), rows.data() + y * n, n);
  // Only the first four entries are set, so ie8p sources should use the indices 0 to 3.
  if (f == ie8p)
    for (int i = 0; i < 4; ++i) b->SetPalette(i, kTestPalette[i]);
  return b;
}

// A smooth picture with fine noise, many colours and no long runs, like a photograph.
std::unique_ptr<TIEBitmap> PhotoLike(int width, int height) {
  auto b = std::make_unique<TIEBitmap>();
  EXPECT_TRUE(b->Allocate(width, height, ie24RGB));
  // A fixed seed makes the picture identical on each call, so separate calls can be compared and a
  // failure can be repeated.
  uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    auto* p = static_cast<TRGB*>(b->GetScanline(y));
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // The top four bits of the generator give 0 to 15, shifted to a noise of -8 to 7. One noise
      // value serves all three channels of a pixel.
      const int noise = static_cast<int>(seed >> 28) - 8;
      auto c = [&](int v) { return static_cast<uint8_t>(std::clamp(v + noise, 0, 255)); };
      // Red rises from left to right and green from top to bottom, while blue follows a sine along
      // the diagonal. The std::max keeps the divisor at 1 for a picture one pixel wide or high.
      p[x] = CreateRGB(c(x * 255 / std::max(1, width - 1)), c(y * 255 / std::max(1, height - 1)),
                       c(128 + static_cast<int>(100 * std::sin((x + y) * 0.05))));
    }
  }
  return b;
}

// --------------------------------------------------------------------------- one conversion at a time

struct PixelCase {
  const char* name;
  TIEPixelFormat from;
  int width;
  // Pixel bytes of the single source row, in the memory order of the from format.
  Bytes src;
  TIEPixelFormat to;
  // Exact bytes of the converted row. For example (200, 150, 100) in CMYK has K 200, the largest
  // channel, and the others are scaled by it and truncated: 200 * 255 / 200 = 255, 150 * 255 / 200
  // = 191 and 100 * 255 / 200 = 127. Black has K 0 and 255 in the other three bytes.
  Bytes expected;
  // Matters only where the destination is ie1g. With ieThreshold a pixel at or above the threshold
  // turns white: 10 and 200 average to 105, so the second pixel alone is set and the byte is 0x40.
  TIEDitherMethod dither = ieThreshold;
  // Equal values mean that the destination has no grey window. With 100 to 200, grey 150 becomes
  // 50 * 255 / 100 = 127.5, rounded to 128, and values outside the window clamp to 0 or 255.
  double black = 0, white = 0;  // of the destination
};

// Expected grey of the ie32f cases, computed in double and narrowed once at the end. These
// fractional weights give (200, 150, 100) a grey of 157.02 / 255, so the result is not the 8-bit
// grey 156 divided by 255.
float GreyF(double r, double g, double b) { return static_cast<float>((0.2126 * r + 0.7152 * g + 0.0722 * b) / 255); }

// (200, 150, 100): grey8 156 with the default weights, grey16 of the widened samples 40310.
const std::vector<PixelCase> kPixelCases = {
    {"1g to 8p", ie1g, 2, {0x80}, ie8p, {1, 0}},
    {"1g to 8g", ie1g, 2, {0x80}, ie8g, {255, 0}},
    {"1g to 16g", ie1g, 2, {0x80}, ie16g, W16(65535) + W16(0)},
    {"1g to 24RGB", ie1g, 2, {0x80}, ie24RGB, Rgb(255, 255, 255) + Rgb(0, 0, 0)},
    {"1g to 32f", ie1g, 2, {0x80}, ie32f, F32(1) + F32(0)},
    {"1g to 48RGB", ie1g, 2, {0x80}, ie48RGB, Rgb48(65535, 65535, 65535) + Rgb48(0, 0, 0)},
    {"1g to 32RGB", ie1g, 2, {0x80}, ie32RGB, Rgba(255, 255, 255, 255) + Rgba(0, 0, 0, 255)},
    {"1g to CMYK", ie1g, 2, {0x80}, ieCMYK, Bytes{255, 255, 255, 255, 255, 255, 255, 0}},
    {"1g to Lab", ie1g, 2, {0x80}, ieCIELab, Lab(255, 0, 0) + Lab(0, 0, 0)},

    {"8p to 1g", ie8p, 2, {2, 3}, ie1g, {0x80}},
    {"8p to 8g", ie8p, 2, {2, 3}, ie8g, {156, 18}},
    {"8p to 16g", ie8p, 1, {2}, ie16g, W16(40310)},
    {"8p to 24RGB", ie8p, 2, {2, 3}, ie24RGB, Rgb(200, 150, 100) + Rgb(10, 20, 30)},
    {"8p to 32f", ie8p, 1, {2}, ie32f, F32(GreyF(200, 150, 100))},
    {"8p to 48RGB", ie8p, 1, {2}, ie48RGB, Rgb48(200 * 257, 150 * 257, 100 * 257)},
    {"8p to 32RGB", ie8p, 1, {2}, ie32RGB, Rgba(200, 150, 100, 255)},
    {"8p to CMYK", ie8p, 1, {2}, ieCMYK, Bytes{255, 191, 127, 200}},

    {"8g to 1g", ie8g, 2, {10, 200}, ie1g, {0x40}},
    {"8g to 8p", ie8g, 2, {7, 250}, ie8p, {7, 250}},
    {"8g to 16g", ie8g, 1, {0x12}, ie16g, W16(0x1212)},
    {"8g to 24RGB as it is", ie8g, 1, {150}, ie24RGB, Rgb(150, 150, 150)},
    {"8g to 24RGB windowed", ie8g, 3, {150, 50, 250}, ie24RGB, Rgb(128, 128, 128) + Rgb(0, 0, 0) + Rgb(255, 255, 255),
     ieThreshold, 100, 200},
    {"8g to 32f", ie8g, 1, {51}, ie32f, F32(0.2f)},
    {"8g to 48RGB", ie8g, 1, {0x12}, ie48RGB, Rgb48(0x1212, 0x1212, 0x1212)},
    {"8g to 32RGB", ie8g, 1, {9}, ie32RGB, Rgba(9, 9, 9, 255)},
    {"8g to CMYK", ie8g, 1, {255}, ieCMYK, Bytes{255, 255, 255, 255}},

    {"16g to 1g", ie16g, 2, W16(0x0100) + W16(0xFF00), ie1g, {0x40}},
    {"16g to 8p", ie16g, 1, W16(0x1234), ie8p, {0x12}},
    {"16g to 8g", ie16g, 1, W16(0x1234), ie8g, {0x12}},
    {"16g to 24RGB as it is", ie16g, 1, W16(0x1234), ie24RGB, Rgb(0x12, 0x12, 0x12)},
    {"16g to 24RGB windowed", ie16g, 3, W16(2000) + W16(500) + W16(5000), ie24RGB,
     Rgb(128, 128, 128) + Rgb(0, 0, 0) + Rgb(255, 255, 255), ieThreshold, 1000, 3000},
    {"16g to 32f", ie16g, 1, W16(65535), ie32f, F32(1.0f)},
    {"16g to 48RGB", ie16g, 1, W16(0x1234), ie48RGB, Rgb48(0x1234, 0x1234, 0x1234)},
    {"16g to 32RGB", ie16g, 1, W16(0x1234), ie32RGB, Rgba(0x12, 0x12, 0x12, 255)},

    // Row means (116, 106, 96) give the threshold 107.
    {"24RGB to 1g", ie24RGB, 4, Rgb(0, 0, 0) + Rgb(255, 255, 255) + Rgb(200, 150, 100) + Rgb(10, 20, 30), ie1g, {0x60}},
    {"24RGB to 8g", ie24RGB, 1, Rgb(200, 150, 100), ie8g, {156}},
    {"24RGB to 16g", ie24RGB, 1, Rgb(200, 150, 100), ie16g, W16(40310)},
    {"24RGB to 32f", ie24RGB, 1, Rgb(200, 150, 100), ie32f, F32(GreyF(200, 150, 100))},
    {"24RGB to CMYK", ie24RGB, 4, Rgb(255, 255, 255) + Rgb(0, 0, 0) + Rgb(255, 0, 0) + Rgb(100, 50, 200), ieCMYK,
     Bytes{255, 255, 255, 255, 255, 255, 255, 0, 255, 0, 0, 255, 127, 63, 255, 200}},
    {"24RGB to 48RGB", ie24RGB, 1, Rgb(1, 2, 3), ie48RGB, Rgb48(257, 514, 771)},
    {"24RGB to Lab", ie24RGB, 5, Rgb(255, 255, 255) + Rgb(0, 0, 0) + Rgb(255, 0, 0) + Rgb(0, 255, 0) + Rgb(0, 0, 255),
     ieCIELab, Lab(255, 0, 0) + Lab(0, 0, 0) + Lab(135, 80, 67) + Lab(223, -86, 83) + Lab(82, 79, -107)},
    {"24RGB to 32RGB", ie24RGB, 1, Rgb(1, 2, 3), ie32RGB, Rgba(1, 2, 3, 255)},

    // Grey 51 and 204 average to 127.
    {"32f to 1g", ie32f, 2, F32(0.2f) + F32(0.8f), ie1g, {0x40}},
    {"32f to 8p", ie32f, 1, F32(0.5f), ie8p, {127}},
    // 1.5 x 255 = 382 and -0.5 x 255 = -127 keep their low bytes; NaN and huge values are well defined.
    {"32f to 8g", ie32f, 4, F32(1.5f) + F32(-0.5f) + F32(std::nanf("")) + F32(1e30f), ie8g, {126, 129, 0, 255}},
    {"32f to 16g", ie32f, 2, F32(0.5f) + F32(2.0f), ie16g, W16(32767) + W16(65534)},
    {"32f to 24RGB", ie32f, 1, F32(0.5f), ie24RGB, Rgb(127, 127, 127)},
    {"32f to 48RGB", ie32f, 1, F32(0.5f), ie48RGB, Rgb48(32767, 32767, 32767)},
    {"32f to 32RGB", ie32f, 1, F32(0.5f), ie32RGB, Rgba(127, 127, 127, 255)},

    {"CMYK to 24RGB", ieCMYK, 3, Bytes{255, 255, 255, 255, 255, 255, 255, 0, 127, 63, 255, 200}, ie24RGB,
     Rgb(255, 255, 255) + Rgb(0, 0, 0) + Rgb(99, 49, 200)},
    {"CMYK to 32RGB", ieCMYK, 1, Bytes{127, 63, 255, 200}, ie32RGB, Rgba(99, 49, 200, 255)},
    {"CMYK to 8g", ieCMYK, 1, Bytes{255, 255, 255, 255}, ie8g, {255}},

    {"48RGB to 1g", ie48RGB, 1, Rgb48(0x1234, 0x5678, 0x9ABC), ie1g, {0x80}},
    {"48RGB to 8g", ie48RGB, 1, Rgb48(0x1234, 0x5678, 0x9ABC), ie8g, {77}},
    {"48RGB to 16g", ie48RGB, 1, Rgb48(0x1234, 0x5678, 0x9ABC), ie16g, W16(19741)},
    {"48RGB to 24RGB", ie48RGB, 1, Rgb48(0x1234, 0x5678, 0x9ABC), ie24RGB, Rgb(0x12, 0x56, 0x9A)},
    {"48RGB to 32f", ie48RGB, 1, Rgb48(0x1234, 0x5678, 0x9ABC), ie32f,
     F32(GreyF(0x1234 / 256.0, 0x5678 / 256.0, 0x9ABC / 256.0))},
    {"48RGB to 32RGB", ie48RGB, 1, Rgb48(0x1234, 0x5678, 0x9ABC), ie32RGB, Rgba(0x12, 0x56, 0x9A, 255)},
    {"48RGB to 8p", ie48RGB, 1, Rgb48(0x1234, 0x5678, 0x9ABC), ie8p, {0}},

    {"Lab to 24RGB", ieCIELab, 2, Lab(255, 0, 0) + Lab(0, 0, 0), ie24RGB, Rgb(255, 255, 255) + Rgb(0, 0, 0)},
    {"Lab to 32RGB", ieCIELab, 1, Lab(255, 0, 0), ie32RGB, Rgba(255, 255, 255, 255)},
    {"Lab to 8g", ieCIELab, 1, Lab(255, 0, 0), ie8g, {255}},

    {"32RGB to 24RGB", ie32RGB, 1, Rgba(1, 2, 3, 99), ie24RGB, Rgb(1, 2, 3)},
    {"32RGB to 8g", ie32RGB, 1, Rgba(200, 150, 100, 7), ie8g, {156}},
    {"32RGB to CMYK", ie32RGB, 1, Rgba(255, 255, 255, 0), ieCMYK, Bytes{255, 255, 255, 255}},
};

// The CMYK formulas without profile, for the length of a test.
struct WithoutCMYKProfile {
  // Declared as a local variable, so the destructor turns the profile on again even when an ASSERT
  // leaves the test early.
  WithoutCMYKProfile() { IEGlobalSettings().SetUseCMYKProfile(false); }
  // Switches the profile on whatever it was before. Two of these must not be nested, because the
  // inner one would end the effect for the outer one.
  ~WithoutCMYKProfile() { IEGlobalSettings().SetUseCMYKProfile(true); }
};

// Runs the table one row at a time. The destination is created in its final format and
// CopyAndConvertFormat fills it, so dither method and window have to be set on the destination
// before the call.
TEST(CopyAndConvertFormat, EveryPairByFormula) {
  WithoutCMYKProfile formulas;
  for (const PixelCase& c : kPixelCases) {
    // Names the table entry in failure messages, as all cases share the same EXPECT line.
    SCOPED_TRACE(c.name);
    auto src = Picture(c.from, c.width, 1, c.src);
    TIEBitmap dst(c.width, 1, c.to);
    dst.SetDefaultDitherMethod(c.dither);
    dst.SetBlackValue(c.black);
    dst.SetWhiteValue(c.white);
    dst.CopyAndConvertFormat(src.get());
    EXPECT_EQ(RowOf(dst, 0), c.expected);
  }
}

TEST(CopyAndConvertFormat, PaletteOfGreyAndBitSources) {
  TIEBitmap dst(2, 1, ie8p);
  // Fills the palette with a marker colour first, so that entries the conversion writes can be
  // told from those it leaves alone.
  for (int i = 0; i < 256; ++i) dst.SetPalette(i, CreateRGB(1, 2, 3));
  dst.CopyAndConvertFormat(Picture(ie1g, 2, 1, {0x80}).get());
  EXPECT_EQ(dst.GetPalette(0), CreateRGB(0, 0, 0));
  EXPECT_EQ(dst.GetPalette(1), CreateRGB(255, 255, 255));
  EXPECT_EQ(dst.GetPalette(2), CreateRGB(1, 2, 3)) << "entries past 1 stay";
  // Unlike a one-bit source, a grey source replaces the palette with a full ramp in which entry i
  // is the grey i. That is why the pixel index can simply be the 8-bit grey value.
  for (TIEPixelFormat grey : {ie8g, ie16g, ie32f}) {
    TIEBitmap d(1, 1, ie8p);
    // A single pixel of zero bytes is enough, because the ramp does not depend on the picture's
    // content.
    d.CopyAndConvertFormat(Picture(grey, 1, 1, Bytes(IEBitsPerPixel[grey] / 8, 0)).get());
    for (int i : {0, 77, 255}) EXPECT_EQ(d.GetPalette(i), CreateRGB(i, i, i));
  }
}

TEST(CopyAndConvertFormat, GreyWindowRanges) {
  TIEBitmap dst(1, 1, ie24RGB);
  dst.SetBlackValue(100);
  dst.SetWhiteValue(200);
  // The destination's own window is used up by the conversion: both values read 0 afterwards, so a
  // second conversion into the same bitmap would need them set again.
  dst.CopyAndConvertFormat(Picture(ie8g, 1, 1, {150}).get());
  EXPECT_EQ(dst.BlackValue(), 0);
  EXPECT_EQ(dst.WhiteValue(), 0);

  // Without a range of its own the destination stretches the source's range, truncated, and keeps its
  // values.
  auto src = Picture(ie16g, 3, 1, W16(1000) + W16(2000) + W16(9000));
  src->SetBlackValue(1000.7);
  src->SetWhiteValue(3000.2);
  TIEBitmap d(3, 1, ie24RGB);
  // Equal black and white values count as no window, whatever the number, so the source's range
  // applies here.
  d.SetBlackValue(50);
  d.SetWhiteValue(50);
  d.CopyAndConvertFormat(src.get());
  // The range 1000 to 3000 maps 2000 to 1000 * 255 / 2000 = 127.5, which this path truncates to
  // 127, while the destination's own window rounds the same fraction to 128. The value 9000 lies
  // above the range and clamps to 255.
  EXPECT_EQ(RowOf(d, 0), Rgb(0, 0, 0) + Rgb(127, 127, 127) + Rgb(255, 255, 255));
  EXPECT_EQ(d.BlackValue(), 50);
}

TEST(CopyAndConvertFormat, SizesMustMatch) {
  auto src = Picture(ie8g, 2, 1, {1, 2});
  TIEBitmap dst(3, 1, ie8g, 9.0);
  // A source of another size is ignored: the destination is neither resized nor partly written, so
  // its fill value 9 remains in all three pixels.
  dst.CopyAndConvertFormat(src.get());
  EXPECT_EQ(RowOf(dst, 0), (Bytes{9, 9, 9}));
}

TEST(CopyAndConvertFormat, SameFormatCopies) {
  auto src = Picture(ie8p, 2, 1, {3, 2});
  TIEBitmap dst(2, 1, ie8p);
  dst.CopyAndConvertFormat(src.get());
  EXPECT_EQ(RowOf(dst, 0), (Bytes{3, 2}));
  // Equal formats copy the palette as well; without it the copied indices would show other
  // colours.
  EXPECT_EQ(dst.GetPalette(3), CreateRGB(10, 20, 30));
}

TEST(CopyAndConvertFormat, ViaRGBConvertsTheSource) {
  auto src = Picture(ie16g, 1, 1, W16(0xFFFF));
  TIEBitmap dst(1, 1, ieCMYK);
  dst.CopyAndConvertFormat(src.get());
  // For this pair the conversion goes through ie24RGB by converting the source bitmap itself. A
  // caller that still needs the 16-bit data must keep a copy, since the source comes back in the
  // other format.
  EXPECT_EQ(src->PixelFormat(), ie24RGB);
  EXPECT_EQ(RowOf(dst, 0), (Bytes{255, 255, 255, 255}));
}

// ------------------------------------------------------------------------------------ reduction to 1 bit

TEST(ReduceToOneBit, OrderedMatrixIsIndexedByColumnThenRow) {
  // Grey 128 gives level 32: white where matrix[x mod 8][y mod 8] < 32.
  const Bytes rows16 = [] {
    Bytes b;
    // The grey sits in the high byte, 0x8000, so the 16-bit source has the same grey as the 8-bit
    // one. Sixteen samples fill two rows of eight.
    for (int i = 0; i < 16; ++i) b = b + W16(128 << 8);
    return b;
  }();
  // The same mid grey in three depths, each as 8 x 2 pixels; all of them must give the same
  // pattern.
  const std::vector<std::pair<TIEPixelFormat, Bytes>> sources = {
      {ie8g, Bytes(16, 128)}, {ie16g, rows16}, {ie32f, F32(0.51f) + F32(0.51f) + F32(0.51f) + F32(0.51f) +
                                                       F32(0.51f) + F32(0.51f) + F32(0.51f) + F32(0.51f) +
                                                       F32(0.51f) + F32(0.51f) + F32(0.51f) + F32(0.51f) +
                                                       F32(0.51f) + F32(0.51f) + F32(0.51f) + F32(0.51f)}};
  for (const auto& [format, rows] : sources) {
    SCOPED_TRACE(IEPixelFormatName(format));
    auto src = Picture(format, 8, 2, rows);
    TIEBitmap dst(8, 2, ie1g);
    dst.SetDefaultDitherMethod(ieOrdered);
    dst.CopyAndConvertFormat(src.get());
    // At half brightness the pattern is a checkerboard: 0xAA sets the even columns of row 0, and
    // 0x55 sets the odd columns of row 1.
    EXPECT_EQ(RowOf(dst, 0), Bytes{0xAA});
    EXPECT_EQ(RowOf(dst, 1), Bytes{0x55});
  }
}

TEST(ReduceToOneBit, ThresholdIsTheMeanOfRowMeans) {
  // Row means 0 (of 0, 1) and 1 (of 1, 2) give the threshold 0, where the mean of all pixels would be 1.
  auto src = Picture(ie8g, 2, 2, {0, 1, 1, 2});
  TIEBitmap dst(2, 2, ie1g);
  dst.CopyAndConvertFormat(src.get());
  EXPECT_EQ(RowOf(dst, 0), Bytes{0xC0});
  EXPECT_EQ(RowOf(dst, 1), Bytes{0xC0});
}

TEST(ReduceToOneBit, HalfBlackHalfWhiteRoundTrip) {
  // Each row has 8 white pixels out of 16, so the threshold is 2040 / 16 = 127 and separates 0
  // from 255. An all-black picture would not come back, because a pixel equal to the threshold
  // turns white.
  auto src = Picture(ie1g, 16, 2, {0xFF, 0x00, 0x0F, 0xF0});
  const Bytes row0 = RowOf(*src, 0), row1 = RowOf(*src, 1);
  src->SetPixelFormat(ie8g);
  src->SetPixelFormat(ie1g);
  EXPECT_EQ(RowOf(*src, 0), row0);
  EXPECT_EQ(RowOf(*src, 1), row1);
}

TEST(ReduceToOneBit, ErrorDiffusionKeepsTheAverage) {
  for (int grey : {0, 64, 128, 255}) {
    auto src = Picture(ie8g, 32, 32, Bytes(32 * 32, static_cast<uint8_t>(grey)));
    // A width of 32 fills whole bytes, so the bit count below sees no unused bits.
    TIEBitmap dst(32, 32, ie1g);
    dst.SetDefaultDitherMethod(ieDithering);
    dst.CopyAndConvertFormat(src.get());
    int white = 0;
    for (int y = 0; y < 32; ++y)
      for (uint8_t b : RowOf(dst, y)) white += std::popcount(b);
    // The share of white pixels should match the grey: 128 * 1024 / 255 gives 514 white pixels of
    // 1024. Diffusion loses a little error at the borders, hence a tolerance of 16 pixels instead
    // of an exact count.
    EXPECT_NEAR(white, grey * 1024 / 255, 16) << "grey " << grey;
  }
}

// ------------------------------------------------------------------------------------ palette reduction

// Every pixel's index names an entry nearest to its colour (sum of absolute differences).
void ExpectNearest(TIEBitmap& source, TIEBitmap& reduced, int entries) {
  auto dist = [](TRGB a, TRGB b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); };
  for (int y = 0; y < source.Height(); ++y) {
    const Bytes row = RowOf(source, y);
    const Bytes idx = RowOf(reduced, y);
    for (int x = 0; x < source.Width(); ++x) {
      // The braces take the three bytes in storage order, the same order in which TRGB lies in a
      // scanline, so no channels are swapped.
      const TRGB c{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]};
      // Checked before the index is used, so that an index beyond the reduced palette is reported
      // as such.
      ASSERT_LT(idx[x], entries);
      // Above any possible distance, which is at most 3 * 255 = 765.
      int best = 1 << 30;
      for (int i = 0; i < entries; ++i) best = std::min(best, dist(c, reduced.GetPalette(i)));
      ASSERT_EQ(dist(c, reduced.GetPalette(idx[x])), best) << x << "," << y;
    }
  }
}

TEST(PaletteReduction, FewColoursInOrderOfFirstAppearance) {
  Bytes rows;
  const std::vector<TRGB> colours = {CreateRGB(9, 0, 0), CreateRGB(0, 9, 0), CreateRGB(1, 2, 3), CreateRGB(4, 5, 6),
                                     CreateRGB(7, 8, 9), CreateRGB(9, 8, 7), CreateRGB(6, 5, 4), CreateRGB(3, 2, 1),
                                     CreateRGB(0, 0, 9), CreateRGB(255, 0, 255)};
  for (int i = 0; i < 40; ++i) {
    // Since 7 and 10 have no common factor, each run of ten pixels visits all ten colours, and i /
    // 10 shifts the order from run to run. The first run takes the colours 0, 7, 4, 1, 8 and so
    // on, so first appearance differs from the order of the list.
    const TRGB c = colours[(i * 7 + i / 10) % 10];
    rows = rows + Rgb(c.r, c.g, c.b);
  }
  auto src = Picture(ie24RGB, 8, 5, rows);
  // Works out the expected palette independently, by scanning the pixels row by row from the top
  // left.
  std::vector<TRGB> firstSeen;
  for (int i = 0; i < 40; ++i) {
    const TRGB c{rows[i * 3], rows[i * 3 + 1], rows[i * 3 + 2]};
    if (std::find(firstSeen.begin(), firstSeen.end(), c) == firstSeen.end()) firstSeen.push_back(c);
  }
  TIEBitmap dst(8, 5, ie8p);
  dst.CopyAndConvertFormat(src.get());
  // With no more colours than entries nothing is merged: each colour keeps its exact value, and
  // its index is its rank of first appearance.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(dst.GetPalette(i), firstSeen[i]) << i;
  for (int y = 0; y < 5; ++y) {
    const Bytes idx = RowOf(dst, y), row = RowOf(*src, y);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(dst.GetPalette(idx[x]), (TRGB{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]}));
  }
}

TEST(PaletteReduction, GreyPictureGetsAnEvenRamp) {
  Bytes rows;
  for (int v = 0; v < 256; ++v) rows = rows + Rgb(v, v, v);
  auto src = Picture(ie24RGB, 16, 16, rows);
  TIEBitmap dst(16, 16, ie8p);
  // Limits the reduction to 16 entries; it has to be set before the conversion.
  dst.SetPaletteUsed(16);
  dst.CopyAndConvertFormat(src.get());
  // Sixteen entries spread evenly over 0 to 255 are 255 / 15 = 17 apart, so the last one is 15 *
  // 17 = 255.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(dst.GetPalette(i), CreateRGB(i * 17, i * 17, i * 17));
  ExpectNearest(*src, dst, 16);
}

TEST(PaletteReduction, ManyColoursMapToTheNearestEntry) {
  struct Method {
    int colours, algorithm;
  };
  for (const Method m :
       {Method{256, -1}, Method{128, -1}, Method{16, -1}, Method{2, 0}, Method{200, 1}, Method{1, -1}}) {
    SCOPED_TRACE(std::to_string(m.colours) + " colours, algorithm " + std::to_string(m.algorithm));
    // This setting is process-wide. An ASSERT that fails inside ExpectNearest leaves only that
    // helper, so the loop goes on and the reset after it still runs.
    IEGlobalSettings().SetColorReductionAlgorithm(m.algorithm);
    auto src = PhotoLike(97, 61);
    TIEBitmap dst(97, 61, ie8p);
    dst.SetPaletteUsed(m.colours);
    dst.CopyAndConvertFormat(src.get());
    ExpectNearest(*src, dst, m.colours);
    std::set<uint32_t> used;
    for (int i = 0; i < m.colours; ++i) {
      const TRGB c = dst.GetPalette(i);
      used.insert(c.r << 16 | c.g << 8 | c.b);
    }
    // Counts distinct entries, as a palette of repeated colours could pass the nearest check. For
    // 256 colours more than 192 must differ; for 2 colours the integer quotient is 1, so both must
    // differ, and for 1 colour the bound is 0.
    EXPECT_GT(static_cast<int>(used.size()), m.colours * 3 / 4) << "the palette spreads over the colours";
  }
  IEGlobalSettings().SetColorReductionAlgorithm(-1);
}

TEST(PaletteReduction, NeuQuantSamplingFactor) {
  struct Case {
    int64_t pixels;
    int quality, factor;
  };
  // A quality of -1 derives the factor from the number of pixels, with the step from 1 to 2
  // between 1999 and 2000 and a limit of 30. Otherwise quality 0 to 100 runs from factor 30 down
  // to 1, and values outside clamp, so 250 acts like 100 and -50 like 0.
  for (const Case c : {Case{1999, -1, 1}, Case{2000, -1, 2}, Case{300000, -1, 28}, Case{12000000, -1, 30},
                       Case{100, 100, 1}, Case{100, 0, 30}, Case{100, 50, 15}, Case{100, 250, 1}, Case{100, -50, 30}})
    EXPECT_EQ(TIEQuantizer::SamplingFactor(c.pixels, c.quality), c.factor) << c.pixels << " " << c.quality;
}

TEST(PaletteReduction, QuantizerOverRows) {
  // Two colours that do not fit one entry: both map to the one entry there is.
  const TRGB row[2] = {CreateRGB(255, 0, 0), CreateRGB(0, 0, 255)};
  // The arguments are width, height, a function that returns the row for a given y, and the number
  // of entries wanted.
  const TIEQuantizer q(2, 1, [&](int) { return row; }, 1);
  EXPECT_EQ(q.ColorCount(), 1);
  EXPECT_EQ(q.RGBIndex(row[0]), 0);
  // The map has 256 entries even when fewer are used; ColorCount tells how many count.
  EXPECT_EQ(q.ColorMap().size(), 256u);
  // An empty picture counts as grey.
  const TIEQuantizer empty(0, 0, [&](int) { return row; }, 4);
  EXPECT_EQ(empty.ColorCount(), 4);
  // With four entries a grey ramp ends at index 3, which must therefore be white.
  EXPECT_EQ(empty.ColorMap()[3], CreateRGB(255, 255, 255));
}

// ------------------------------------------------------------------------------------------- round trips

TEST(CopyAndConvertFormat, LosslessRoundTrips) {
  struct Trip {
    TIEPixelFormat start, middle;
  };
  // In each pair the middle format can hold every value of the start format. Grey through RGB also
  // works, because three equal channels weigh back to the same grey.
  for (const Trip t : {Trip{ie24RGB, ie48RGB}, Trip{ie24RGB, ie32RGB}, Trip{ie8g, ie16g}, Trip{ie8g, ie32f},
                       Trip{ie8g, ie24RGB}, Trip{ie8g, ie48RGB}, Trip{ie8g, ie8p}, Trip{ie16g, ie48RGB}}) {
    SCOPED_TRACE(std::string(IEPixelFormatName(t.start)) + " via " + IEPixelFormatName(t.middle));
    auto pic = PhotoLike(41, 7);
    if (t.start == ie16g) {
      // Every 16-bit level from a ramp, not only multiples of 257.
      pic->SetPixelFormat(ie16g);
      // The largest value is 286 * 223 = 63778, so the ramp does not wrap at 16 bits, and its
      // steps set low bytes that an 8-bit detour would lose.
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 41; ++x) pic->SetPixels_ie16g(x, y, static_cast<uint16_t>((y * 41 + x) * 223));
    } else {
      pic->SetPixelFormat(t.start);
    }
    // Saved after the change to the start format, since that first change may lose colours and
    // only the trip from start to middle and back has to be exact.
    std::vector<Bytes> before;
    for (int y = 0; y < 7; ++y) before.push_back(RowOf(*pic, y));
    pic->SetPixelFormat(t.middle);
    pic->SetPixelFormat(t.start);
    for (int y = 0; y < 7; ++y) EXPECT_EQ(RowOf(*pic, y), before[y]) << "row " << y;
  }
}

TEST(CopyAndConvertFormat, PaletteRoundTripKeepsEveryColour) {
  auto pic = PhotoLike(41, 7);
  // The 287 pixels can have more colours than the 256 entries, so this first reduction may lose
  // some. From then on the picture has at most 256 colours and the second reduction must be exact.
  pic->SetPixelFormat(ie8p);
  std::vector<TRGB> before;
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 41; ++x) before.push_back(pic->GetPalette(pic->GetPixels_ie8(x, y)));
  pic->SetPixelFormat(ie24RGB);
  pic->SetPixelFormat(ie8p);
  // Colours are compared, not indices, because the second reduction may number the same colours
  // differently.
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 41; ++x) ASSERT_EQ(pic->GetPalette(pic->GetPixels_ie8(x, y)), before[y * 41 + x]);
}

TEST(CopyAndConvertFormat, CMYKRoundTripOfWhiteAndBlack) {
  WithoutCMYKProfile formulas;
  auto pic = Picture(ie24RGB, 2, 1, Rgb(255, 255, 255) + Rgb(0, 0, 0));
  pic->SetPixelFormat(ieCMYK);
  pic->SetPixelFormat(ie24RGB);
  // White and black are exact in the formulas: with K 255 the full inks stay 255, and with K 0
  // each product is 0.
  EXPECT_EQ(RowOf(*pic, 0), Rgb(255, 255, 255) + Rgb(0, 0, 0));
}

// Lab bytes are truncated, which moves a channel near 0 of a saturated colour by a few dozen levels
// (sRGB is steep there); on average the round trip stays within a level or two.
TEST(CopyAndConvertFormat, LabRoundTripStaysClose) {
  auto pic = PhotoLike(64, 16);
  std::vector<Bytes> before;
  for (int y = 0; y < 16; ++y) before.push_back(RowOf(*pic, y));
  pic->SetPixelFormat(ieCIELab);
  pic->SetPixelFormat(ie24RGB);
  int64_t total = 0, count = 0;
  for (int y = 0; y < 16; ++y) {
    const Bytes after = RowOf(*pic, y);
    for (size_t i = 0; i < after.size(); ++i, ++count) {
      // Bounds the error of a single channel, while the average below catches a small shift that
      // affects the whole picture and stays under this limit.
      ASSERT_NEAR(after[i], before[y][i], 48) << i << "," << y;
      total += std::abs(after[i] - before[y][i]);
    }
  }
  EXPECT_LT(static_cast<double>(total) / count, 2.0);
}

// ----------------------------------------------------------------------------------- storage and safety

TEST(CopyAndConvertFormat, EveryPairStaysInsideTheRow) {
  constexpr int kWidth = 13, kHeight = 3;
  // Relies on the pixel formats from ie1g to ie32RGB being consecutive enum values that are all
  // valid for a bitmap.
  for (int from = ie1g; from <= ie32RGB; ++from) {
    for (int to = ie1g; to <= ie32RGB; ++to) {
      for (TIEDitherMethod dither : {ieOrdered, ieThreshold, ieDithering}) {
        // The dither method matters only for one-bit results, so other destinations run once.
        if (to != ie1g && dither != ieThreshold) continue;
        SCOPED_TRACE(std::string(IEPixelFormatName(TIEPixelFormat(from))) + " to " +
                     IEPixelFormatName(TIEPixelFormat(to)));
        auto src = PhotoLike(kWidth, kHeight);
        src->SetPixelFormat(TIEPixelFormat(from));
        TIEBitmap dst(kWidth, kHeight, TIEPixelFormat(to));
        dst.SetDefaultDitherMethod(dither);
        // Marks the whole row, padding included, with a pattern. Any byte after the pixels that
        // differs afterwards was written by the conversion.
        for (int y = 0; y < kHeight; ++y) std::memset(dst.GetScanline(y), 0xA5, static_cast<size_t>(dst.RowLen()));
        dst.CopyAndConvertFormat(src.get());
        // At a width of 13 a one-bit row uses 2 bytes and an ie24RGB row 39, so pixel data often
        // ends in the middle of an aligned block, where a loop working in larger steps would
        // overrun. Where equal formats are copied, the padding must stay untouched as well.
        const size_t used = PixelBytes(TIEPixelFormat(to), kWidth);
        for (int y = 0; y < kHeight; ++y) {
          const auto* row = static_cast<const uint8_t*>(dst.GetScanline(y));
          for (size_t i = used; i < static_cast<size_t>(dst.RowLen()); ++i) ASSERT_EQ(row[i], 0xA5) << y << ":" << i;
        }
      }
    }
  }
}

// A picture whose rows live in a temporary file (only the latest row handed out is valid).
std::unique_ptr<TIEBitmap> InFile(TIEBitmap& picture) {
  auto b = std::make_unique<TIEBitmap>();
  // Must come before Allocate, which chooses the storage; a limit of 0 sends even a tiny picture
  // to a file.
  b->SetMinFileSize(0);
  EXPECT_TRUE(b->Allocate(picture.Width(), picture.Height(), picture.PixelFormat()));
  EXPECT_EQ(b->Location(), ieFile);
  // Both row pointers stay valid during the copy, because they belong to different bitmaps. Format
  // and size are equal, so the source's RowLen fits the destination row.
  for (int y = 0; y < picture.Height(); ++y)
    std::memcpy(b->GetScanline(y), picture.GetScanline(y), static_cast<size_t>(picture.RowLen()));
  // The rows of an ie8p picture hold only indices, so the palette has to be copied too.
  picture.CopyPaletteTo(b.get());
  return b;
}

TEST(CopyAndConvertFormat, TemporaryFileLocationGivesTheSameResult) {
  for (int other = ie1g; other <= ie32RGB; ++other) {
    const auto format = TIEPixelFormat(other);
    SCOPED_TRACE(IEPixelFormatName(format));
    // From ie24RGB to the format, then back from it.
    auto memSource = PhotoLike(37, 23);
    auto fileSource = InFile(*memSource);
    // The file bitmap starts out empty, since a constructor given a size would allocate before the
    // limit could be set.
    TIEBitmap inMemory(37, 23, format), inFile;
    inFile.SetMinFileSize(0);
    ASSERT_TRUE(inFile.Allocate(37, 23, format));
    inMemory.CopyAndConvertFormat(memSource.get());
    inFile.CopyAndConvertFormat(fileSource.get());
    // The result in memory is the reference. A conversion that kept a row pointer while fetching
    // another row would work in memory but could read wrong data from a file.
    for (int y = 0; y < 23; ++y) ASSERT_EQ(RowOf(inFile, y), RowOf(inMemory, y)) << "row " << y;

    auto fileBack = InFile(inMemory);
    TIEBitmap backInMemory(37, 23, ie24RGB), backInFile;
    backInFile.SetMinFileSize(0);
    ASSERT_TRUE(backInFile.Allocate(37, 23, ie24RGB));
    backInMemory.CopyAndConvertFormat(&inMemory);
    backInFile.CopyAndConvertFormat(fileBack.get());
    for (int y = 0; y < 23; ++y) ASSERT_EQ(RowOf(backInFile, y), RowOf(backInMemory, y)) << "back, row " << y;
  }
}

TEST(CopyAndConvertFormat, CallerFloatingPointTrapsSurvive) {
  feclearexcept(FE_ALL_EXCEPT);
  // With these traps on, an invalid operation, a division by zero or an overflow ends the process
  // with a signal. The call returns the traps enabled before, which are restored below.
  const int before = feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  // Each value provokes a different trap if handled carelessly: NaN in a conversion to integer,
  // infinity likewise, and 3e38 when multiplied by 255 in float, which exceeds the float range.
  auto src = Picture(ie32f, 3, 1, F32(std::nanf("")) + F32(std::numeric_limits<float>::infinity()) + F32(3e38f));
  TIEBitmap dst(3, 1, ie8g);
  dst.CopyAndConvertFormat(src.get());
  TIEBitmap window(3, 1, ie24RGB);
  // An infinite window makes the scaling arithmetic itself produce infinities or NaN. The
  // resulting pixels are not compared; the conversion only has to finish without a signal.
  window.SetBlackValue(-std::numeric_limits<double>::infinity());
  window.SetWhiteValue(std::numeric_limits<double>::infinity());
  window.CopyAndConvertFormat(Picture(ie8g, 3, 1, {0, 128, 255}).get());
  // Read before anything is restored, to show that the conversions left the caller's traps as they
  // found them. The checks come last, so that the test framework does not run with traps enabled.
  const int traps = fegetexcept();
  fedisableexcept(FE_ALL_EXCEPT);
  feenableexcept(before);
  EXPECT_EQ(traps, FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  EXPECT_EQ(RowOf(dst, 0), (Bytes{0, 255, 255}));
}

// ---------------------------------------------------------------------------------- TBitmap storage

struct TBitmapCase {
  const char* name;
  vcl::TPixelFormat pf;
  // Tells how to read the bytes, which pf alone does not settle: a pf8bit bitmap may hold palette
  // indices (ie8p) or plain grey values (ie8g).
  TIEPixelFormat from;
  int width;
  Bytes row;
  TIEPixelFormat to;
  vcl::TPixelFormat expectedPf;
  // Only this many bytes of the row are compared, so padding does not matter. The ordered case
  // expects 0x80 for two pixels of grey 128, the first two bits of the 0xAA pattern above.
  Bytes expected;
  TIEDitherMethod dither = ieThreshold;
};

const std::vector<TBitmapCase> kTBitmapCases = {
    {"pf1bit to ie8g", vcl::pf1bit, ie1g, 2, {0x80}, ie8g, vcl::pf8bit, {255, 0}},
    {"pf1bit to ie24RGB", vcl::pf1bit, ie1g, 2, {0x80}, ie24RGB, vcl::pf24bit, Rgb(255, 255, 255) + Rgb(0, 0, 0)},
    {"pf8bit to ie24RGB", vcl::pf8bit, ie8p, 2, {2, 3}, ie24RGB, vcl::pf24bit, Rgb(200, 150, 100) + Rgb(10, 20, 30)},
    {"pf24bit to ie1g threshold", vcl::pf24bit, ie24RGB, 2, Rgb(0, 0, 0) + Rgb(255, 255, 255), ie1g, vcl::pf1bit,
     {0x40}},
    {"pf24bit to ie1g ordered", vcl::pf24bit, ie24RGB, 2, Rgb(128, 128, 128) + Rgb(128, 128, 128), ie1g, vcl::pf1bit,
     {0x80}, ieOrdered},
    {"pf24bit to ie8g", vcl::pf24bit, ie24RGB, 1, Rgb(200, 150, 100), ie8g, vcl::pf8bit, {156}},
    {"pf24bit to ie32RGB", vcl::pf24bit, ie24RGB, 1, Rgb(1, 2, 3), ie32RGB, vcl::pf32bit, Rgba(1, 2, 3, 255)},
    {"pf32bit to ie24RGB", vcl::pf32bit, ie32RGB, 1, Rgba(1, 2, 3, 4), ie24RGB, vcl::pf24bit, Rgb(1, 2, 3)},
    {"pf8bit palette to ie8g", vcl::pf8bit, ie8p, 1, {2}, ie8g, vcl::pf8bit, {156}},
    {"pf24bit to ie8p", vcl::pf24bit, ie24RGB, 2, Rgb(5, 6, 7) + Rgb(1, 2, 3), ie8p, vcl::pf8bit, {0, 1}},
    {"pf8bit grey to ie1g", vcl::pf8bit, ie8g, 2, {0, 255}, ie1g, vcl::pf1bit, {0x40}},
};

TEST(IEConvertTBitmap, RowsMatchTheNewFormat) {
  for (const TBitmapCase& c : kTBitmapCases) {
    SCOPED_TRACE(c.name);
    vcl::TBitmap bmp;
    bmp.SetPixelFormat(c.pf);
    bmp.SetSize(c.width, 1);
    std::memcpy(bmp.ScanLine(0), c.row.data(), c.row.size());
    // Only palette sources need a colour table. Its entries are blue first with a fourth byte of
    // 0, so kTestPalette is rearranged here.
    if (c.from == ie8p) {
      vcl::TRGBQuad table[4];
      for (int i = 0; i < 4; ++i) table[i] = {kTestPalette[i].b, kTestPalette[i].g, kTestPalette[i].r, 0};
      bmp.SetColorTable(0, 4, table);
    }
    // Converts the bitmap in place, so the scanline must be fetched again afterwards: format and
    // row layout may have changed.
    ASSERT_TRUE(IEConvertTBitmap(bmp, c.from, c.to, c.dither));
    EXPECT_EQ(bmp.PixelFormat(), c.expectedPf);
    const auto* p = static_cast<const uint8_t*>(bmp.ScanLine(0));
    EXPECT_EQ(Bytes(p, p + c.expected.size()), c.expected);
    // The bitmap must also carry a colour table that fits its new content: a grey ramp for ie8g,
    // and for ie8p the reduced palette, whose entry 1 is the second pixel's colour (1, 2, 3),
    // stored blue first.
    if (c.to == ie8g) {
      EXPECT_EQ(bmp.GetColorTable(200), (vcl::TRGBQuad{200, 200, 200, 0}));
    } else if (c.to == ie8p) {
      EXPECT_EQ(bmp.GetColorTable(1), (vcl::TRGBQuad{3, 2, 1, 0}));
    } else if (c.to == ie1g) {
      EXPECT_TRUE(bmp.Monochrome());
    }
  }
}

TEST(IEConvertTBitmap, FormatsATBitmapCannotHoldAreRefused) {
  vcl::TBitmap bmp;
  bmp.SetPixelFormat(vcl::pf24bit);
  bmp.SetSize(2, 2);
  // A refusal must leave the bitmap's format as it was, which is checked after each attempt on the
  // same bitmap.
  for (TIEPixelFormat f : {ie16g, ie32f, ieCMYK, ie48RGB, ieCIELab, ieNull}) {
    EXPECT_FALSE(IEConvertTBitmap(bmp, ie24RGB, f, ieThreshold));
    EXPECT_EQ(bmp.PixelFormat(), vcl::pf24bit);
  }
  vcl::TBitmap empty;
  // With no pixels to convert the call still succeeds and changes the format, so later drawing
  // code finds the format it asked for.
  EXPECT_TRUE(IEConvertTBitmap(empty, ie24RGB, ie1g, ieThreshold));
  EXPECT_EQ(empty.PixelFormat(), vcl::pf1bit);
}

// ------------------------------------------------------------------------------------- colour formulas

TEST(ColorFormulas, TColorAndGreyWeights) {
  EXPECT_EQ(TColor2TRGB(vcl::clRed), CreateRGB(255, 0, 0));
  // System colours such as clWindow are resolved through the current theme, so the expected value
  // is looked up and not written as a constant.
  const vcl::TColor window = vcl::ColorToRGB(vcl::clWindow);
  EXPECT_EQ(TColor2TRGB(vcl::clWindow),
            CreateRGB(vcl::GetRValue(window), vcl::GetGValue(window), vcl::GetBValue(window)));

  EXPECT_EQ(IEGrey8(CreateRGB(200, 150, 100)), 156);
  // The weights are in hundredths: red at 100 with the others at 0 gives exactly the red value,
  // 200. Red and green both at 100 sum to at least 350, which clamps to 255 and does not wrap.
  IEGlobalSettings().SetRedToGrayCoef(100);
  IEGlobalSettings().SetGreenToGrayCoef(100);
  EXPECT_EQ(IEGrey8(CreateRGB(200, 150, 100)), 255) << "weights over 100 clamp";
  IEGlobalSettings().SetGreenToGrayCoef(0);
  IEGlobalSettings().SetBlueToGrayCoef(0);
  EXPECT_EQ(IEGrey8(CreateRGB(200, 150, 100)), 200);
  // Later tests expect grey 156 for (200, 150, 100), so the default weights have to come back.
  IEGlobalSettings().ResetToDefaults();
}

TEST(ColorFormulas, CMYKWithoutProfileEveryInk) {
  WithoutCMYKProfile formulas;
  // The division by K is done with reciprocals; every numerator and K must give the plain quotient.
  for (int k = 1; k < 256; ++k)
    for (int v = 0; v <= k; ++v) {
      // Blue is 0 and v never exceeds k, so red is the largest channel and becomes K, and green
      // alone tests the quotient v * 255 / k. K starts at 1 because black has no quotient.
      const TCMYK c = IERGB2CMYK(CreateRGB(static_cast<uint8_t>(k), static_cast<uint8_t>(v), 0));
      ASSERT_EQ(c.m, v * 255 / k) << v << "/" << k;
      ASSERT_EQ(c.k, k);
    }
  EXPECT_EQ(IECMYK2RGB(TCMYK{127, 63, 255, 200}), CreateRGB(99, 49, 200));
}

class FakeCMYKEngine : public TIECMYKTransform {
 public:
  // Recognisable results: RGB to CMYK keeps the bytes with K 0x12; CMYK to RGB gives the inverted inks.
  void RGBToCMYK(const TRGB* Src, TCMYK* Dst, int Count) override {
    for (int i = 0; i < Count; ++i) Dst[i] = TCMYK{Src[i].r, Src[i].g, Src[i].b, 0x12};
  }
  // Inverts the inks and ignores K, so {10, 20, 30, 40} becomes (245, 235, 225).
  void CMYKToRGB(const TCMYK* Src, TRGB* Dst, int Count) override {
    for (int i = 0; i < Count; ++i)
      Dst[i] = CreateRGB(static_cast<uint8_t>(~Src[i].c), static_cast<uint8_t>(~Src[i].m),
                         static_cast<uint8_t>(~Src[i].y));
  }
};

// A global object, so the pointer handed out by FakeProvider stays valid for the whole run.
FakeCMYKEngine gFakeEngine;
TIECMYKTransform* FakeProvider() { return &gFakeEngine; }
// Plays an installed provider that has no transform to offer; the conversions must then fall back
// to the formulas.
TIECMYKTransform* UnusableProvider() { return nullptr; }

TEST(ColorFormulas, CMYKProfilePathWhenAnEngineIsInstalled) {
  // Returns the provider that was installed before. It is put back at the end, and the checks in
  // between are EXPECTs, which do not leave the test early.
  const TIECMYKTransformProvider installed = IESetCMYKTransformProvider(FakeProvider);
  EXPECT_NE(installed, nullptr) << "the colour profiles install the built-in CMYK transform";
  EXPECT_EQ(IERGB2CMYK(CreateRGB(200, 150, 100)), (TCMYK{200, 150, 100, 0x12}));
  EXPECT_EQ(IECMYK2RGB(TCMYK{10, 20, 30, 40}), CreateRGB(245, 235, 225));
  std::vector<TRGB> row(600, CreateRGB(1, 2, 3));
  std::vector<TCMYK> out(600);
  IERGB2CMYKRow(row.data(), out.data(), 600);
  EXPECT_EQ(out[599], (TCMYK{1, 2, 3, 0x12})) << "whole rows go to the engine";

  // The setting takes precedence over an installed engine: the same colour now gives the formula
  // result.
  IEGlobalSettings().SetUseCMYKProfile(false);
  EXPECT_EQ(IERGB2CMYK(CreateRGB(200, 150, 100)), (TCMYK{255, 191, 127, 200}));
  IEGlobalSettings().SetUseCMYKProfile(true);
  IESetCMYKTransformProvider(UnusableProvider);
  EXPECT_EQ(IERGB2CMYK(CreateRGB(200, 150, 100)), (TCMYK{255, 191, 127, 200}));
  IESetCMYKTransformProvider(installed);
}

TEST(ColorFormulas, LabToRGBMatchesTheFormula) {
  // Companding is done by a threshold table; compare it with the formula itself across the Lab cube.
  auto direct = [](TCIELab c) {
    const double l = c.l * 0.39215686275, fy = (l + 16) / 116, fx = fy + c.a / 500.0, fz = fy - c.b / 200.0;
    // Below the limit the cube is replaced by a straight line, the inverse of the linear part used
    // in the other direction.
    auto inv = [](double f) { return f * f * f > 0.008856 ? f * f * f : (f - 16.0 / 116) / 7.787; };
    const double x = inv(fx) * 0.95047, y = inv(fy), z = inv(fz) * 1.08883;
    const double lin[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z, -0.9689 * x + 1.8758 * y + 0.0415 * z,
                           0.0557 * x - 0.204 * y + 1.057 * z};
    uint8_t out[3];
    for (int i = 0; i < 3; ++i) {
      const double v = lin[i] > 0.0031308 ? 1.055 * std::pow(lin[i], 1 / 2.4) - 0.055 : 12.92 * lin[i];
      // Rounds to nearest, then clamps, because many Lab values lie outside what RGB can show and
      // give channels below 0 or above 255.
      out[i] = static_cast<uint8_t>(std::clamp(std::round(v * 255), 0.0, 255.0));
    }
    return CreateRGB(out[0], out[1], out[2]);
  };
  // The three steps keep the run short and still cover both ends of l and negative and positive a
  // and b. Results must match exactly, so a change to the table shows up at once.
  for (int l = 0; l < 256; l += 3)
    for (int a = -128; a < 128; a += 5)
      for (int b = -128; b < 128; b += 5) {
        const TCIELab c{static_cast<uint8_t>(l), static_cast<int8_t>(a), static_cast<int8_t>(b)};
        ASSERT_EQ(IECIELab2RGB(c), direct(c)) << l << " " << a << " " << b;
      }
}

TEST(ColorFormulas, RGBToLabMatchesTheFormula) {
  // The cube root is computed without libm; compare with the formula itself across the RGB cube.
  auto direct = [](TRGB c) {
    auto lin = [](int v) {
      const double s = v / 255.0;
      return s > 0.04045 ? std::pow((s + 0.055) / 1.055, 2.4) : s / 12.92;
    };
    const double r = lin(c.r), g = lin(c.g), b = lin(c.b);
    const double x = (0.412453 * r + 0.35758 * g + 0.180423 * b) / 0.95047;
    const double y = 0.212671 * r + 0.71516 * g + 0.072169 * b;
    const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
    auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
    const double l = y > 0.008856 ? 116 * f(y) - 16 : 903.3 * y;
    // Truncates instead of rounding, so a value just below a whole number drops a level. A
    // differently computed cube root must therefore agree closely enough not to cross such a
    // border.
    return TCIELab{IETruncLowByte(l * 255 / 100), static_cast<int8_t>(IETruncLowByte(500 * (f(x) - f(y)))),
                   static_cast<int8_t>(IETruncLowByte(200 * (f(y) - f(z))))};
  };
  // Red and green go in steps of 5, which includes 0 and 255, while blue takes all 256 values.
  for (int r = 0; r < 256; r += 5)
    for (int g = 0; g < 256; g += 5)
      for (int b = 0; b < 256; b += 1) {
        const TCIELab got = IERGB2CIELab(CreateRGB(r, g, b)), want = direct(CreateRGB(r, g, b));
        ASSERT_TRUE(got.l == want.l && got.a == want.a && got.b == want.b) << r << " " << g << " " << b;
      }
}

TEST(ColorFormulas, WellDefinedTruncation) {
  // 382 - 256 = 126: the number is truncated toward zero first, and then its low byte is kept. In
  // the same way -1.5 becomes -1, whose low byte is 255.
  EXPECT_EQ(IETruncLowByte(382.9), 126);
  EXPECT_EQ(IETruncLowByte(-1.5), 255);
  EXPECT_EQ(IETruncLowByte(std::nan("")), 0);
  EXPECT_EQ(IETruncLowWord(131070.0), 65534);
  // Values beyond 64 bits stop at the limits. The low byte of the largest int64_t is 0xFF, which
  // agrees with the 255 that a huge float gives in the 32f to 8g case.
  EXPECT_EQ(IETrunc64(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(IETrunc64(-1e300), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace ie
