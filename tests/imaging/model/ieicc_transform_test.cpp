// Colour transforms of TIEICC compared with LittleCMS's own transicc on the same profiles, the cached
// transform, Apply, Apply2, ConvertBitmap and the row converter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/model/iebitmap.h"
#include "imaging/model/iecolor.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"

namespace ie {
namespace {

using Bytes = std::vector<uint8_t>;
using Values = std::vector<double>;

// Taking the assigner as a member pointer lets one helper serve the sRGB, Adobe RGB and CMYK
// profiles. Each call returns a new object, so no cached transform or applied mark carries over
// from one case to the next.
std::unique_ptr<TIEICC> BuiltIn(void (TIEICC::*Assign)()) {
  auto icc = std::make_unique<TIEICC>();
  ((*icc).*Assign)();
  return icc;
}

// The result of LoadFromFile is not looked at here. A profile that did not load is caught by the
// ASSERT_TRUE on IsValid in the comparison test.
std::unique_ptr<TIEICC> FromFile(const std::string& Path) {
  auto icc = std::make_unique<TIEICC>();
  icc->LoadFromFile(Path);
  return icc;
}

// Both folders come from macros that the build must define: one for the profiles that ship with
// the library, one for the test fixtures.
std::string Packaged(const std::string& Name) { return std::string(IE_ICC_DIR) + "/" + Name; }
std::string Fixture(const std::string& Name) { return std::string(IE_SOURCE_DIR) + "/tests/data/icc/" + Name; }

// One pixel of a colour space in transicc's units (RGB and grey 0..255, CMYK ink 0..100 %, Lab as L*,
// a*, b*) from the row's bytes, and back from the row to the same units.
Values ToUnits(TIECMSColorSpace Space, const uint8_t* p) {
  // Reads a little-endian 16-bit sample and brings it to the 0..255 scale. The divisor is 257
  // because 65535 / 257 = 255 exactly, so 51400 becomes 200.
  auto w = [p](int i) { return (p[2 * i] | (p[2 * i + 1] << 8)) / 257.0; };
  // The same scaling for samples stored high byte first.
  auto ws = [p](int i) { return ((p[2 * i] << 8) | p[2 * i + 1]) / 257.0; };
  switch (Space) {
    case iecmsRGB: return {double(p[0]), double(p[1]), double(p[2])};
    case iecmsBGR: return {double(p[2]), double(p[1]), double(p[0])};
    // These CMYK bytes are inverted: 255 means no ink and gives 0 %, while 0 gives 255 / 2.55 =
    // 100 %.
    case iecmsCMYK: return {(255 - p[0]) / 2.55, (255 - p[1]) / 2.55, (255 - p[2]) / 2.55, (255 - p[3]) / 2.55};
    // Here the bytes are ink amounts as they stand. A pixel takes six bytes, but only the first
    // four are colour, so the last two are left out.
    case iecmsCMYK6: return {p[0] / 2.55, p[1] / 2.55, p[2] / 2.55, p[3] / 2.55};
    // L is spread over the whole byte, so 255 stands for 100. The other two bytes are signed whole
    // units: 216 reads as -40.
    case iecmsCIELab: return {p[0] * 100 / 255.0, double(int8_t(p[1])), double(int8_t(p[2]))};
    case iecmsGray8: return {double(p[0])};
    case iecmsGray16: return {w(0)};
    case iecmsRGB48: return {w(0), w(1), w(2)};
    case iecmsRGB48_SE: return {ws(0), ws(1), ws(2)};
    // An unlisted space yields no channels, and the comparison loop would then run zero times. A
    // new space in the case table therefore needs its own branch here.
    default: return {};
  }
}

// The transicc values of the inputs, from profile In to profile Out (perceptual), clipped as a row is.
std::vector<Values> Transicc(const std::string& In, const std::string& Out, const std::vector<Values>& Inputs,
                             size_t Channels) {
  // Values pass through two text files: one line per pixel goes in, and Channels numbers per pixel
  // are read back in the same order.
  const std::string dir = testing::TempDir();
  // Named by process: test runs of several builds share the folder.
  const std::string id = std::to_string(::getpid());
  const std::string inputs = dir + "transicc_in_" + id + ".txt", outputs = dir + "transicc_out_" + id + ".txt";
  {
    // The stream lives in its own block so that it is flushed and closed before the shell command
    // opens the file.
    std::ofstream f(inputs);
    for (const Values& v : Inputs) {
      for (double x : v) f << x << ' ';
      f << '\n';
    }
  }
  // The -n switch makes transicc print bare numbers without prompts, which the plain stream
  // extraction below depends on. The single quotes keep paths with spaces in one piece.
  const std::string cmd =
      "transicc -n -t0 -i'" + In + "' -o'" + Out + "' < '" + inputs + "' > '" + outputs + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(outputs);
  std::vector<Values> r;
  for (size_t i = 0; i < Inputs.size(); ++i) {
    Values v(Channels);
    for (double& x : v) f >> x;
    r.push_back(v);
  }
  // A failed extraction leaves the stream in its failed state, so one check after the loop covers
  // every value. EXPECT is used because ASSERT cannot return from a function that has a result.
  EXPECT_TRUE(f) << "transicc gave fewer values than asked";
  std::remove(inputs.c_str());
  std::remove(outputs.c_str());
  return r;
}

// Holds a factory and not a finished object, so that each case builds its own source and
// destination even when both use the same profile, as in CMYK to CMYK.
struct Profile {
  std::function<std::unique_ptr<TIEICC>()> make;
  std::string path;  // the same profile as a file, for transicc
};

Profile SRGB() { return {[] { return BuiltIn(&TIEICC::Assign_sRGBProfile); }, Packaged("sRGB.icc")}; }
Profile AdobeRGB() {
  return {[] { return BuiltIn(&TIEICC::Assign_AdobeRGB1998); }, Packaged("compatibleWithAdobeRGB1998.icc")};
}
Profile CMYK() { return {[] { return BuiltIn(&TIEICC::Assign_CMYKProfile); }, IE_BUILTIN_CMYK_PROFILE}; }
// The lambda captures the path by value because it is called long after this function's parameter
// has gone.
Profile File(const std::string& path) { return {[path] { return FromFile(path); }, path}; }

struct TransformCase {
  const char* name;
  Profile from;
  TIECMSColorSpace in;
  Profile to;
  TIECMSColorSpace out;
  // The length must be a whole number of input pixels, since the width is worked out from it: 24
  // bytes of BGR make 8 pixels.
  Bytes pixels;  // the input row
};

// Low byte first, so 0x1234 is stored as 34 12. The casts to uint8_t drop the bits above each
// byte.
Bytes LE16s(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8)});
  return b;
}
Bytes BE16s(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.insert(b.end(), {uint8_t(x >> 8), uint8_t(x)});
  return b;
}

// Each case converts one row with Transform, sends the same pixels to transicc in its own units,
// and compares channel by channel. Inputs and results both go through ToUnits, so the byte layout
// of a space is described in one place.
TEST(TIEICCTransform, MatchesTransiccWithinOneLevel) {
  const Bytes rgb = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 200, 150, 100, 12, 240, 77, 128, 128, 128};
  const Bytes cmyk = {255, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 255, 40, 90, 200, 230, 128, 128, 128, 128};
  const Bytes ink6 = {0, 0, 0, 0, 9, 9, 255, 0, 0, 0, 1, 2, 30, 60, 90, 10, 3, 4};
  const Bytes lab = {0, 0, 0, 255, 0, 0, 128, 40, 216, 200, 226, 60, 90, 10, 127};  // a and b signed
  // The 16-bit grey case uses these same five levels times 257: 17 becomes 4369, 128 becomes 32896
  // and 200 becomes 51400.
  const Bytes grey = {0, 17, 128, 200, 255};
  // The last pixel is 200, 150, 100 on the 8-bit scale, each multiplied by 257.
  const Bytes rgb48 = LE16s({0, 0, 0, 65535, 65535, 65535, 1000, 30000, 60000, 51400, 38550, 25700});
  const Bytes rgb48se = BE16s({65535, 0, 0, 0x1234, 0x5678, 0x9ABC, 25700, 25700, 25700});
  const Profile lab4 = File(Packaged("LCMSLABI.ICM"));
  const Profile gray = File(Fixture("gray-gamma22.icc"));
  const TransformCase cases[] = {
      {"sRGB to CMYK", SRGB(), iecmsBGR, CMYK(), iecmsCMYK, rgb},
      {"CMYK to sRGB", CMYK(), iecmsCMYK, SRGB(), iecmsBGR, cmyk},
      {"CMYK ink to sRGB", CMYK(), iecmsCMYK6, SRGB(), iecmsBGR, ink6},
      {"CMYK to CMYK", CMYK(), iecmsCMYK, CMYK(), iecmsCMYK, cmyk},
      {"Adobe RGB to sRGB", AdobeRGB(), iecmsRGB, SRGB(), iecmsBGR, rgb},
      {"sRGB to Adobe RGB", SRGB(), iecmsBGR, AdobeRGB(), iecmsRGB, rgb},
      {"Adobe RGB 48 to sRGB 48", AdobeRGB(), iecmsRGB48, SRGB(), iecmsRGB48, rgb48},
      {"Adobe RGB 48 swapped to sRGB", AdobeRGB(), iecmsRGB48_SE, SRGB(), iecmsBGR, rgb48se},
      {"sRGB to swapped 48", SRGB(), iecmsBGR, AdobeRGB(), iecmsRGB48_SE, rgb},
      {"Lab to sRGB", lab4, iecmsCIELab, SRGB(), iecmsBGR, lab},
      {"sRGB to Lab", SRGB(), iecmsBGR, lab4, iecmsCIELab, rgb},
      {"grey to sRGB", gray, iecmsGray8, SRGB(), iecmsBGR, grey},
      {"grey 16 to sRGB", gray, iecmsGray16, SRGB(), iecmsBGR, LE16s({0, 4369, 32896, 51400, 65535})},
      {"sRGB to grey", SRGB(), iecmsBGR, gray, iecmsGray8, rgb},
      {"sRGB to grey 16", SRGB(), iecmsBGR, gray, iecmsGray16, rgb},
      {"CMYK to sRGB 48", CMYK(), iecmsCMYK, SRGB(), iecmsRGB48, cmyk},
  };
  for (const TransformCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto from = c.from.make(), to = c.to.make();
    ASSERT_TRUE(from->IsValid());
    ASSERT_TRUE(to->IsValid());
    const int inBytes = IECMSBytesPerPixel[c.in], outBytes = IECMSBytesPerPixel[c.out];
    const int width = static_cast<int>(c.pixels.size()) / inBytes;
    // Prefilled with a marker value so that bytes the transform does not write are unlikely to
    // pass for results.
    Bytes out(static_cast<size_t>(width * outBytes), 0xEE);
    ASSERT_TRUE(from->Transform(to.get(), c.in, c.out, 0, 0, c.pixels.data(), out.data(), width));
    std::vector<Values> inputs;
    for (int i = 0; i < width; ++i) inputs.push_back(ToUnits(c.in, &c.pixels[size_t(i * inBytes)]));
    // The first output pixel is converted only to learn how many channels the space has.
    const size_t channels = ToUnits(c.out, out.data()).size();
    const std::vector<Values> expected = Transicc(c.from.path, c.to.path, inputs, channels);
    // One level of the 8-bit scale in the output's units.
    const double level = c.out == iecmsCMYK || c.out == iecmsCMYK6 ? 100 / 255.0 : c.out == iecmsCIELab ? 100 / 255.0 : 1;
    for (int i = 0; i < width; ++i) {
      const Values got = ToUnits(c.out, &out[size_t(i * outBytes)]);
      for (size_t k = 0; k < channels; ++k) {
        double want = expected[size_t(i)][k];
        // transicc may print values outside what a byte can hold. They are limited to the signed
        // range for a and b and to the channel's own range otherwise, because the row has been
        // limited as well.
        if (c.out == iecmsCIELab && k > 0) want = std::clamp(want, -128.0, 127.0);
        else want = std::clamp(want, 0.0, c.out == iecmsCMYK || c.out == iecmsCMYK6 ? 100.0 : c.out == iecmsCIELab ? 100.0 : 255.0);
        // Into the CMYK table profile, the 16-bit pipeline the engine precomputes interpolates on a grid
        // where transicc computes in floating point: two levels there, one elsewhere.
        const double tolerance = c.out == iecmsCIELab && k > 0 ? 1 : c.out == iecmsCMYK ? 2 * level : level;
        // The small factor keeps a difference of exactly one level from failing through
        // floating-point rounding.
        EXPECT_NEAR(got[k], want, tolerance * 1.0001) << "pixel " << i << " channel " << k;
      }
    }
  }
}

// Follows one source profile through a series of destinations. The order matters, because each
// step relies on the transform and the applied mark left by the step before.
TEST(TIEICCTransform, TheTransformIsCachedUntilSomethingChanges) {
  auto srgb = BuiltIn(&TIEICC::Assign_sRGBProfile), cmyk = BuiltIn(&TIEICC::Assign_CMYKProfile);
  auto adobe = BuiltIn(&TIEICC::Assign_AdobeRGB1998);
  const uint8_t px[3] = {10, 20, 30};
  // Four bytes hold one CMYK pixel; the calls with BGR output use the first three.
  uint8_t out[4];
  EXPECT_FALSE(srgb->IsTransforming());
  ASSERT_TRUE(srgb->Transform(cmyk.get(), iecmsBGR, iecmsCMYK, 0, 0, px, out, 1));
  const auto* first = srgb->MSTransform();
  ASSERT_TRUE(srgb->Transform(cmyk.get(), iecmsBGR, iecmsCMYK, 0, 0, px, out, 1));
  // An equal pointer shows that the second call with the same arguments reused the transform and
  // did not build another.
  EXPECT_EQ(srgb->MSTransform(), first);
  EXPECT_FALSE(srgb->IsApplied());
  // Another output space frees the old transform, which marks the profile applied.
  ASSERT_TRUE(srgb->Transform(adobe.get(), iecmsBGR, iecmsBGR, 0, 0, px, out, 1));
  EXPECT_TRUE(srgb->IsApplied());
  // The same destination object reloaded with another profile gets a new transform.
  uint8_t viaAdobe[3], viaSRGB[3];
  ASSERT_TRUE(srgb->Transform(adobe.get(), iecmsBGR, iecmsBGR, 0, 0, px, viaAdobe, 1));
  // The object keeps its address while its profile changes, so comparing destination pointers
  // alone would wrongly reuse the old transform.
  adobe->Assign_sRGBProfile();
  ASSERT_TRUE(srgb->Transform(adobe.get(), iecmsBGR, iecmsBGR, 0, 0, px, viaSRGB, 1));
  // From sRGB to sRGB the pixel must come back unchanged. The check after it makes sure that the
  // Adobe RGB result was different, since otherwise a stale transform would go unnoticed.
  EXPECT_EQ(Bytes(viaSRGB, viaSRGB + 3), Bytes(px, px + 3));
  EXPECT_NE(Bytes(viaAdobe, viaAdobe + 3), Bytes(viaSRGB, viaSRGB + 3));
  srgb->FreeTransform();
  EXPECT_FALSE(srgb->IsTransforming());
  // An empty destination, or spaces the profile does not have, make no transform.
  TIEICC empty;
  EXPECT_FALSE(srgb->Transform(&empty, iecmsBGR, iecmsBGR, 0, 0, px, out, 1));
  // An RGB profile cannot read CMYK pixels, so the input space is refused although the destination
  // is valid.
  EXPECT_FALSE(srgb->Transform(cmyk.get(), iecmsCMYK, iecmsBGR, 0, 0, px, out, 1));
  EXPECT_FALSE(srgb->Transform(nullptr, iecmsBGR, iecmsBGR, 0, 0, px, out, 1));
  EXPECT_FALSE(srgb->Transform(cmyk.get(), static_cast<TIECMSColorSpace>(10), iecmsBGR, 0, 0, px, out, 1));
}

// Takes Transform on single rows as the reference and checks that the three bitmap calls give the
// same bytes: Apply into another bitmap, Apply2 in place, and ConvertBitmap with a change of pixel
// format.
TEST(TIEICCTransform, ApplyApply2AndConvertBitmap) {
  auto srgb = BuiltIn(&TIEICC::Assign_sRGBProfile), cmyk = BuiltIn(&TIEICC::Assign_CMYKProfile);
  TIEBitmap rgb(5, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      static_cast<TRGB*>(rgb.GetScanline(y))[x] = CreateRGB(uint8_t(50 * x), uint8_t(80 * y), 200);
  // Row by row as Transform gives it.
  auto expectedRow = [&](int y, TIECMSColorSpace out, size_t bytes) {
    // A separate profile object does the reference conversion, so the cached transform and applied
    // mark of the object under test are not disturbed.
    TIEICC s;
    s.Assign_sRGBProfile();
    Bytes r(5 * bytes);
    EXPECT_TRUE(s.Transform(cmyk.get(), iecmsBGR, out, 0, 0, rgb.GetScanline(y), r.data(), 5));
    return r;
  };
  // Starts at 1 x 1 to show that Apply gives the destination the size of the source.
  TIEBitmap dst(1, 1, ieCMYK);
  ASSERT_TRUE(srgb->Apply(&rgb, iecmsBGR, &dst, iecmsCMYK, cmyk.get(), 0, 0));
  ASSERT_EQ(dst.Width(), 5);
  ASSERT_EQ(dst.Height(), 3);
  for (int y = 0; y < 3; ++y) {
    const auto* row = static_cast<const uint8_t*>(dst.GetScanline(y));
    // Twenty bytes are five pixels of four bytes. Comparing only these leaves out padding at the
    // end of the scanline.
    EXPECT_EQ(Bytes(row, row + 20), expectedRow(y, iecmsCMYK, 4)) << y;
  }
  // Rows too short for the colour space are refused.
  TIEBitmap grey(5, 3, ie8g);
  EXPECT_FALSE(srgb->Apply(&rgb, iecmsBGR, &grey, iecmsCMYK, cmyk.get(), 0, 0));
  // In place there is no room to grow: five BGR pixels fill 15 bytes, while CMYK would need 20.
  EXPECT_FALSE(srgb->Apply2(&rgb, iecmsBGR, iecmsCMYK, cmyk.get(), 0, 0));

  // In place, to a space of the same size.
  TIEBitmap same(&rgb);
  auto adobe = BuiltIn(&TIEICC::Assign_AdobeRGB1998);
  ASSERT_TRUE(srgb->Apply2(&same, iecmsBGR, iecmsBGR, adobe.get(), 0, 0));
  TIEICC s;
  s.Assign_sRGBProfile();
  Bytes row(15);
  ASSERT_TRUE(s.Transform(adobe.get(), iecmsBGR, iecmsBGR, 0, 0, rgb.GetScanline(1), row.data(), 5));
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(same.GetScanline(1)), static_cast<uint8_t*>(same.GetScanline(1)) + 15), row);

  // The whole bitmap to CMYK; alpha and parameters stay.
  TIEBitmap pic(&rgb);
  pic.AlphaChannel()->Fill(7);
  ASSERT_TRUE(srgb->ConvertBitmap(&pic, ieCMYK, cmyk.get()));
  EXPECT_EQ(pic.PixelFormat(), ieCMYK);
  EXPECT_TRUE(pic.HasAlphaChannel());
  // Looks at the last pixel of the last row, so an alpha channel that was only partly kept would
  // show.
  EXPECT_EQ(pic.AlphaChannel()->GetPixels_ie8(4, 2), 7);
  // The row is fetched after the conversion, since a pixel has grown from three bytes to four.
  const auto* converted = static_cast<const uint8_t*>(pic.GetScanline(2));
  EXPECT_EQ(Bytes(converted, converted + 20), expectedRow(2, iecmsCMYK, 4));
  EXPECT_TRUE(srgb->IsApplied());
  // ConvertBitmap does not leave its transform cached, and freeing it is what sets the applied
  // mark checked just before.
  EXPECT_FALSE(srgb->IsTransforming());
  for (TIEPixelFormat unsupported : {ie1g, ie8p, ie32f, ie32RGB}) {
    TIEBitmap b(2, 2, ie24RGB);
    EXPECT_FALSE(srgb->ConvertBitmap(&b, unsupported, cmyk.get()));
  }
}

// Runs the converter through the global setting on one row and returns the output bytes.
Bytes Convert(Bytes In, TIECMSColorSpace InSpace, TIECMSColorSpace OutSpace, TIOParams* Params = nullptr) {
  // The row is taken by value because a converter may write to its input, as the CMYK6 formula
  // does; the caller's bytes stay as they were.
  const int width = static_cast<int>(In.size()) / IECMSBytesPerPixel[InSpace];
  // The 0xEE filler makes a pair of spaces without a formula visible, because the output then
  // stays untouched.
  Bytes out(size_t(width * IECMSBytesPerPixel[OutSpace]), 0xEE);
  IEGlobalSettings().ConvertColorFunction()(In.data(), InSpace, out.data(), OutSpace, width, Params);
  return out;
}

TEST(DefaultConvertColor, EveryFormula) {
  EXPECT_EQ(IEGlobalSettings().ConvertColorFunction(), &DefaultConvertColor);
  // With the profile switched off, CMYK rows take the plain arithmetic formulas. The setting is
  // global and is switched on again further down for the profile check.
  IEGlobalSettings().SetUseCMYKProfile(false);

  struct Case {
    const char* name;
    TIECMSColorSpace in, out;
    // CMYK worked through for R 200, G 150, B 100: K is the maximum, 200, and the others are
    // scaled by it, so 150 x 255 / 200 = 191 and 100 x 255 / 200 = 127. Going back, 127 x 200 /
    // 255 = 99 and 63 x 200 / 255 = 49. Fractions are dropped both ways.
    Bytes input, expected;
  } cases[] = {
      {"RGB to BGR", iecmsRGB, iecmsBGR, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
      {"BGR to BGR", iecmsBGR, iecmsBGR, {1, 2, 3}, {1, 2, 3}},
      {"BGR to CMYK", iecmsBGR, iecmsCMYK, {100, 150, 200, 0, 0, 0}, {255, 191, 127, 200, 255, 255, 255, 0}},
      {"BGR to Lab", iecmsBGR, iecmsCIELab, {255, 255, 255}, {255, 0, 0}},
      {"BGR to grey", iecmsBGR, iecmsGray8, {100, 150, 200}, {156}},
      {"BGR to grey 16", iecmsBGR, iecmsGray16, {100, 150, 200}, {0, 156}},
      {"CMYK to BGR", iecmsCMYK, iecmsBGR, {127, 63, 255, 200}, {200, 49, 99}},
      // Ink bytes are inverted in place first, the two trailing bytes are not touched.
      {"CMYK6 to BGR", iecmsCMYK6, iecmsBGR, {128, 192, 0, 55, 9, 9}, {200, 49, 99}},
      {"Lab to BGR", iecmsCIELab, iecmsBGR, {255, 0, 0}, {255, 255, 255}},
      {"grey to BGR", iecmsGray8, iecmsBGR, {7, 250}, {7, 7, 7, 250, 250, 250}},
      {"grey 16 to BGR", iecmsGray16, iecmsBGR, {0x34, 0x12}, {0x12, 0x12, 0x12}},
      {"RGB48 to BGR", iecmsRGB48, iecmsBGR, {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A}, {0x9A, 0x56, 0x12}},
      {"RGB48 swapped to BGR", iecmsRGB48_SE, iecmsBGR, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, {0x9A, 0x56, 0x12}},
      // R = 255 - 1.402 x 128 = 75.5, G = 390.5 limited, B = 255 - 1.772 x 128 = 28.2, truncated.
      {"YCbCr to BGR", iecmsYCBCR, iecmsBGR, {255, 0, 0, 0, 255, 255, 128, 128, 128}, {28, 255, 75, 225, 0, 178, 128, 128, 128}},
      {"no formula: CMYK to Lab", iecmsCMYK, iecmsCIELab, {1, 2, 3, 4}, {0xEE, 0xEE, 0xEE}},
      {"no formula: BGR to RGB", iecmsBGR, iecmsRGB, {1, 2, 3}, {0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(c.input, c.in, c.out), c.expected);
  }
  Bytes ink = {128, 192, 0, 55, 9, 9};
  // Called directly, not through Convert, so that the change to the input buffer can be seen. The
  // temporary output vector lives until the end of the statement, which is long enough.
  DefaultConvertColor(ink.data(), iecmsCMYK6, Bytes(3).data(), iecmsBGR, 1, nullptr);
  EXPECT_EQ(ink, (Bytes{127, 63, 255, 200, 9, 9}));

  IEGlobalSettings().SetUseCMYKProfile(true);
  // With the profile, CMYK goes through the built-in CMYK profile to sRGB.
  TIEICC cmyk, srgb;
  cmyk.Assign_CMYKProfile();
  srgb.Assign_sRGBProfile();
  Bytes viaProfile(3);
  const Bytes px = {127, 63, 255, 200};
  // The expected pixel comes from an explicit transform between the same two profiles, so no
  // colour values have to be written down here.
  ASSERT_TRUE(cmyk.Transform(&srgb, iecmsCMYK, iecmsBGR, 0, 0, px.data(), viaProfile.data(), 1));
  EXPECT_EQ(Convert(px, iecmsCMYK, iecmsBGR), viaProfile);
}

// Goes through the conditions for using a profile from the parameters: management switched on,
// parameters given, a profile that is valid and fits the row's space, and one not applied before.
// When one of them fails, the row passes through unchanged.
TEST(DefaultConvertColor, ColourManagementTakesTheInputProfileWhenItSuits) {
  const Bytes rgb = {100, 150, 200, 10, 20, 250};
  TIOParams params(nullptr);
  params.InputICCProfile()->Assign_AdobeRGB1998();
  TIEICC adobe, srgb;
  adobe.Assign_AdobeRGB1998();
  srgb.Assign_sRGBProfile();
  Bytes managed(6);
  ASSERT_TRUE(adobe.Transform(&srgb, iecmsBGR, iecmsBGR, 0, 0, rgb.data(), managed.data(), 2));
  // If the managed row equalled the input, the checks below could not tell whether a profile had
  // been used.
  ASSERT_NE(managed, rgb);

  EXPECT_EQ(Convert(rgb, iecmsBGR, iecmsBGR, &params), rgb) << "EnableCMS is off by default";
  IEGlobalSettings().SetEnableCMS(true);
  EXPECT_EQ(Convert(rgb, iecmsBGR, iecmsBGR, &params), managed);
  EXPECT_EQ(Convert(rgb, iecmsBGR, iecmsBGR), rgb) << "no parameters, no profile";
  // A CMYK input profile does not suit RGB rows.
  params.InputICCProfile()->Assign_CMYKProfile();
  EXPECT_EQ(Convert(rgb, iecmsBGR, iecmsBGR, &params), rgb);
  // An invalid input profile gives way to the default profile.
  const Bytes junk(300, 1);
  // The buffer is no ICC profile, so the input profile is present but invalid, which is what lets
  // the default profile take over.
  params.InputICCProfile()->LoadFromBuffer(junk.data(), junk.size());
  params.DefaultICCProfile()->Assign_AdobeRGB1998();
  EXPECT_EQ(Convert(rgb, iecmsBGR, iecmsBGR, &params), managed);
  // A profile that was applied (ConvertBitmap) is not applied again.
  TIEBitmap pic(2, 1, ie24RGB);
  // Any bitmap will do here; the conversion is run only for the applied mark it leaves on the
  // default profile.
  ASSERT_TRUE(params.DefaultICCProfile()->ConvertBitmap(&pic, ie24RGB, &srgb));
  EXPECT_TRUE(params.DefaultICCProfile()->IsApplied());
  // The input profile is still the invalid one and the default is now marked as applied, so no
  // usable profile remains.
  EXPECT_EQ(Convert(rgb, iecmsBGR, iecmsBGR, &params), rgb);
  IEGlobalSettings().SetEnableCMS(false);
}

}  // namespace
}  // namespace ie
