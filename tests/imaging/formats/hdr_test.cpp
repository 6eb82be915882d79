// The Radiance HDR reader on files made here: the three scan-line codings, the eight orientations, XYZE,
// EXPOSURE lines and the exposure setting, and damaged files with their reasons.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedisplay.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "support/hdr_encode.h"

namespace ie {
namespace {

using ietest::TRgbe;
using ietest::THdrCoding;

// Builds Radiance files in memory, reads them through the general image loader and compares every
// decoded pixel with a value computed from the same source pixel. Pixel() feeds both the encoder
// and ExpectPicture(), so a test that reorders scan lines still has one picture to check against.
// TLoad does the whole load in its constructor, with the file type left open, so the stream and
// its bytes are needed just that long. A test has to assert ok before it calls B(), which
// dereferences the loader's bitmap.
struct TLoad {
  TImageIO io;
  bool ok = false;
  explicit TLoad(const std::vector<uint8_t>& Data) {
    vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
    ok = io.LoadFromStream(s, iftNone);
  }
  TIEBitmap& B() { return *io.IEBitmap(); }
};

// A mantissa counts 256ths, so the value is M / 256 x 2^(E - 128), written here as M x 2^(E -
// 136): M = 200 with E = 128 gives 0.78125. Exponent 0 means black whatever the mantissas hold.
uint16_t Expected(uint8_t M, uint8_t E, double Stops = 0) {
  return E == 0 ? 0 : TIEDisplayTransform(Stops).To16(static_cast<float>(std::ldexp(M, E - 136)));
}

// Pixel (x, y) of a test picture: smooth areas (runs), steps (literals), a black pixel.
TRgbe Pixel(int X, int Y) {
  if (X == 1 && Y == 0) return {0, 0, 0, 0};
  if (X % 20 < 12) return {200, 100, 50, static_cast<uint8_t>(128 + Y % 3)};
  // The casts wrap at 256: X = 299 gives 299 x 7 = 2093, stored as 45. The fixed exponent still
  // forms runs while the three colour bytes change.
  return {static_cast<uint8_t>(X * 7), static_cast<uint8_t>(Y * 9 + X), static_cast<uint8_t>(X ^ Y), 129};
}

// A failed assertion here leaves this helper at the first wrong pixel, but the calling test goes
// on.
void ExpectPicture(TIEBitmap& B, int W, int H) {
  ASSERT_EQ(B.Width(), W);
  ASSERT_EQ(B.Height(), H);
  ASSERT_EQ(B.PixelFormat(), ie48RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const TRgbe p = Pixel(x, y);
      const TRGB48 got = static_cast<const TRGB48*>(B.GetScanline(y))[x];
      ASSERT_EQ(got, (TRGB48{Expected(p[0], p[3]), Expected(p[1], p[3]), Expected(p[2], p[3])})) << x << "," << y;
    }
}

TEST(HdrReader, EveryScanLineCodingDecodes) {
  // Runs need lines of 8 to 32767 pixels; shorter and longer lines are always flat.
  const struct {
    THdrCoding Coding;
    int Width;
  } cases[] = {{THdrCoding::Runs, 300}, {THdrCoding::Flat, 300}, {THdrCoding::OldRuns, 300}, {THdrCoding::Flat, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Width);
    const int h = 4;
    std::vector<std::vector<TRgbe>> lines(h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < c.Width; ++x) lines[static_cast<size_t>(y)].push_back(Pixel(x, y));
    const std::vector<uint8_t> file =
        ietest::EncodeHdr(lines, "-Y " + std::to_string(h) + " +X " + std::to_string(c.Width), c.Coding);
    TLoad l(file);
    ASSERT_TRUE(l.ok) << l.io.FailureReason();
    EXPECT_EQ(l.io.Params().FileType, iftHDR);
    ExpectPicture(l.B(), c.Width, h);
  }
}

TEST(HdrReader, TheEightOrientationsGiveTheSamePicture) {
  const int w = 9, h = 3;  // columns of 3 pixels are flat, rows of 9 run-length coded
  const char* const orientations[] = {"-Y +X", "-Y -X", "+Y -X", "+Y +X", "+X +Y", "-X +Y", "-X -Y", "+X -Y"};
  // All nine columns lie in the smooth part of Pixel(), so rows differ by their exponents 128, 129
  // and 130, and the black pixel at (1, 0) alone reveals a left-right flip: mirrored, it would be
  // at x = 7.
  for (const char* o : orientations) {
    SCOPED_TRACE(o);
    const std::string spec(o);
    const bool columns = spec[1] == 'X';
    const bool firstPlus = spec[0] == '+', secondPlus = spec[3] == '+';
    // Scan line s, pixel i, at the picture's (x, y) as the resolution line's signs say (Y grows upward).
    std::vector<std::vector<TRgbe>> lines(static_cast<size_t>(columns ? w : h));
    for (int s = 0; s < static_cast<int>(lines.size()); ++s)
      for (int i = 0; i < (columns ? h : w); ++i) {
        int x, y;
        if (columns) {
          x = firstPlus ? s : w - 1 - s;
          y = secondPlus ? h - 1 - i : i;
        } else {
          y = firstPlus ? h - 1 - s : s;
          x = secondPlus ? i : w - 1 - i;
        }
        lines[static_cast<size_t>(s)].push_back(Pixel(x, y));
      }
    const std::string resolution = columns ? spec.substr(0, 2) + " " + std::to_string(w) + " " + spec.substr(3) + " " +
                                                 std::to_string(h)
                                           : spec.substr(0, 2) + " " + std::to_string(h) + " " + spec.substr(3) + " " +
                                                 std::to_string(w);
    TLoad l(ietest::EncodeHdr(lines, resolution, THdrCoding::Runs));
    ASSERT_TRUE(l.ok) << l.io.FailureReason();
    EXPECT_EQ(l.io.Params().HDR_Orientation, resolution);
    ExpectPicture(l.B(), w, h);
  }
}

TEST(HdrReader, XyzExposureLinesAndTheExposureSetting) {
  // X = Y = Z is the equal-energy white of the format's tools: grey.
  const std::vector<std::vector<TRgbe>> grey = {{{100, 100, 100, 128}, {40, 200, 90, 127}}};
  TLoad xyz(ietest::EncodeHdr(grey, "-Y 1 +X 2", THdrCoding::Flat, "FORMAT=32-bit_rle_xyze\n"));
  ASSERT_TRUE(xyz.ok) << xyz.io.FailureReason();
  const TRGB48 g = static_cast<const TRGB48*>(xyz.B().GetScanline(0))[0];
  EXPECT_NEAR(g.r, Expected(100, 128), 2);
  EXPECT_NEAR(g.g, Expected(100, 128), 2);
  EXPECT_NEAR(g.b, Expected(100, 128), 2);
  EXPECT_EQ(xyz.io.Params().HDR_Format, "32-bit_rle_xyze");

  // EXPOSURE lines multiply; the values stay as stored, the setting adds stops.
  const std::vector<uint8_t> file =
      ietest::EncodeHdr(grey, "-Y 1 +X 2", THdrCoding::Flat, "EXPOSURE=2\nFORMAT=32-bit_rle_rgbe\nEXPOSURE=0.75\n");
  IEGlobalSettings().SetDisplayExposure(-1.5);
  TLoad l(file);
  // Reset before the first assertion, since a failed one leaves the test and the global setting
  // would carry over into later tests.
  IEGlobalSettings().SetDisplayExposure(0);
  ASSERT_TRUE(l.ok) << l.io.FailureReason();
  EXPECT_DOUBLE_EQ(l.io.Params().HDR_Exposure, 1.5);
  // The stored value is 200 x 2^-9 = 0.390625. Just the -1.5 stops of the setting are applied to
  // it; the file's own 1.5 is reported but not used.
  EXPECT_EQ(static_cast<const TRGB48*>(l.B().GetScanline(0))[1].g, Expected(200, 127, -1.5));
}

TEST(HdrReader, DamagedFilesFailWithTheirReason) {
  std::vector<std::vector<TRgbe>> lines(6, std::vector<TRgbe>(40, TRgbe{9, 8, 7, 130}));
  // Each line takes 12 bytes, a 4-byte start and one 2-byte run for each of the four components.
  // Cutting 30 of the 72 bytes therefore leaves three whole lines and half of the fourth.
  const std::vector<uint8_t> good = ietest::EncodeHdr(lines, "-Y 6 +X 40", THdrCoding::Runs);
  const auto withHeader = [&](const std::string& Header, const std::string& Resolution) {
    return ietest::EncodeHdr(lines, Resolution, THdrCoding::Runs, Header);
  };
  std::vector<uint8_t> overrun = good;
  // A run is a count byte of 128 + length followed by its value, so the count is the last byte but
  // one.
  overrun[overrun.size() - 2] = 128 + 50;  // the last run of the last line goes past its end
  // Consecutive (1, 1, 1, n) pixels form one repeat count, low byte first: 2 + 256 + 65536 =
  // 65794. The width of 70000 leaves room for that many, so the limit on the run is what fails and
  // not the line's end.
  std::vector<uint8_t> oldRun = ietest::EncodeHdr({{{5, 5, 5, 130}, {1, 1, 1, 2}, {1, 1, 1, 1}, {1, 1, 1, 1}}},
                                                  "-Y 1 +X 70000", THdrCoding::Flat);
  const struct {
    std::vector<uint8_t> File;
    std::string Reason;
  } cases[] = {
      {std::vector<uint8_t>(good.begin(), good.end() - 30), "truncated after row 3"},
      {withHeader("FORMAT=32-bit_rle_rgba\n", "-Y 6 +X 40"), "FORMAT=32-bit_rle_rgba is not read"},
      {withHeader("", "-Y 6 -Y 40"), "bad resolution line \"-Y 6 -Y 40\""},
      {withHeader("", "-Y 60000 +X 40"), "declares 60000 scan lines from"},
      {overrun, "run past the end of the scan line in scan line 5"},
      {oldRun, "old-style run of more than 65535 pixels in scan line 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reason);
    TLoad l(c.File);
    EXPECT_FALSE(l.ok);
    EXPECT_NE(l.io.FailureReason().find(c.Reason), std::string::npos) << l.io.FailureReason();
  }
}

}  // namespace
}  // namespace ie
