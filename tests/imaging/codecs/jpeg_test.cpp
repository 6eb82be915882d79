// JPEG reading: colour spaces into their pixel formats, scaling, resolution, the markers and their metadata,
// orientation, the TIFF strip options and bad input. The files are made here with libjpeg's compressor.
#include "imaging/codecs/jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/io/iehooks.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "support/jpeg12_encode.h"
#include "support/jpeg_encode.h"
#include "support/ljpeg_encode.h"

namespace ie {
namespace {

using Bytes = std::vector<uint8_t>;
using ietest::EncodeJpeg;
using ietest::TJpegSpec;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct TRead {
  bool Ok = false;
  int Lines = 0;
  TIEBitmap Bitmap;
  TIOParams Params{nullptr};
  std::vector<int> Percents;
};

struct TOptions {
  bool Native = false;
  bool ParamsOnly = false;
  bool InvertCMYK = false;
  bool KeepComponents = false;
  int MaxLines = -1;
  int64_t Offset = 0;
};

void Read(const Bytes& Data, TRead& Out, TOptions o = {}) {
  IEInstallReaderHooks();  // EXIF blocks go through the TIFF reader
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  s.SetPosition(o.Offset);
  bool aborting = false;
  TProgressRec progress;
  InitProgress(progress, nullptr, &aborting, [&Out](vcl::TObject*, int Percent) { Out.Percents.push_back(Percent); });
  Out.Lines = DecodeJpeg(s, &Out.Bitmap,
                         {.NativePixelFormat = o.Native,
                          .MaxLines = o.MaxLines,
                          .ReadAPP2 = true,
                          .FinishProfile = true,
                          .InvertCMYK = o.InvertCMYK,
                          .ReadMetadata = true,
                          .KeepComponents = o.KeepComponents,
                          .ParamsOnly = o.ParamsOnly},
                         progress, Out.Params);
  Out.Ok = !aborting;
}

const uint8_t* Pixel(TIEBitmap& b, int x, int y) {
  const int bytes = b.BitCount() / 8;
  return static_cast<const uint8_t*>(b.GetScanline(y)) + static_cast<size_t>(x) * bytes;
}

// Every pixel of the bitmap against the samples the file was made from, in the bitmap's byte order (Order
// gives the sample each byte comes from), within Tolerance.
void ExpectSamples(TIEBitmap& b, const TJpegSpec& Spec, std::vector<int> Order, int Tolerance) {
  const auto sample = Spec.Sample ? Spec.Sample : ietest::DefaultSample;
  int worst = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x)
      for (size_t k = 0; k < Order.size(); ++k)
        worst = std::max(worst, std::abs(Pixel(b, x, y)[k] - sample(x, y, Order[k])));
  EXPECT_LE(worst, Tolerance);
}

// Flat colours (quality 100, no subsampling) come back within a level or two.
uint8_t Flat(int, int, int c) { return static_cast<uint8_t>(40 + 60 * c); }

TEST(JpegReader, ColourSpacesLandInTheirPixelFormats) {
  struct TCase {
    J_COLOR_SPACE Input, Stored;
    bool Native;
    TIEPixelFormat Format;
    TIOJPEGColorspace Space;
    int Samples;
    std::vector<int> Order;  // the sample each byte of a pixel holds
  } cases[] = {
      {JCS_GRAYSCALE, JCS_GRAYSCALE, true, ie8g, ioJPEG_GRAYLEV, 1, {0}},
      {JCS_GRAYSCALE, JCS_GRAYSCALE, false, ie24RGB, ioJPEG_GRAYLEV, 1, {0, 0, 0}},
      {JCS_RGB, JCS_YCbCr, true, ie24RGB, ioJPEG_YCbCr, 3, {2, 1, 0}},
      {JCS_RGB, JCS_RGB, false, ie24RGB, ioJPEG_RGB, 3, {2, 1, 0}},
      // Adobe CMYK is stored inverted, as the ieCMYK row holds it.
      {JCS_CMYK, JCS_CMYK, true, ieCMYK, ioJPEG_CMYK, 4, {0, 1, 2, 3}},
      {JCS_CMYK, JCS_YCCK, true, ieCMYK, ioJPEG_YCbCrK, 4, {0, 1, 2, 3}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "stored " << c.Stored << " native " << c.Native);
    TJpegSpec spec{.Width = 19, .Height = 11, .Input = c.Input, .Stored = c.Stored, .Sample = Flat};
    TRead r;
    Read(EncodeJpeg(spec), r, {.Native = c.Native});
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Lines, 11);
    ASSERT_EQ(r.Bitmap.PixelFormat(), c.Format);
    EXPECT_EQ(r.Bitmap.Width(), 19);
    EXPECT_EQ(r.Params.JPEG_ColorSpace, c.Space);
    EXPECT_EQ(r.Params.SamplesPerPixel, c.Samples);
    EXPECT_EQ(r.Params.BitsPerSample, 8);
    ExpectSamples(r.Bitmap, spec, c.Order, 2);
  }
}

// CMYK into ie24RGB goes through the colour converter; TIFF's CMYK, which is not stored inverted, is inverted
// first, in both pixel formats.
TEST(JpegReader, CmykIntoRgbIsConvertedAndInvertedOnlyWhenAsked) {
  TJpegSpec spec{.Width = 8, .Height = 8, .Input = JCS_CMYK, .Stored = JCS_CMYK, .Sample = Flat};
  const Bytes file = EncodeJpeg(spec);
  TRead native, plain, inverted, invertedNative;
  Read(file, native, {.Native = true});
  Read(file, plain);
  Read(file, inverted, {.InvertCMYK = true});
  Read(file, invertedNative, {.Native = true, .InvertCMYK = true});
  ASSERT_TRUE(native.Ok && plain.Ok && inverted.Ok && invertedNative.Ok);
  ASSERT_EQ(plain.Bitmap.PixelFormat(), ie24RGB);
  uint8_t cmyk[4], bgr[3], inv[4], invBgr[3];
  std::memcpy(cmyk, Pixel(native.Bitmap, 3, 3), 4);
  for (int k = 0; k < 4; ++k) inv[k] = static_cast<uint8_t>(255 - cmyk[k]);
  IEGlobalSettings().ConvertColorFunction()(cmyk, iecmsCMYK, bgr, iecmsBGR, 1, nullptr);
  IEGlobalSettings().ConvertColorFunction()(inv, iecmsCMYK, invBgr, iecmsBGR, 1, nullptr);
  EXPECT_EQ(0, std::memcmp(Pixel(plain.Bitmap, 3, 3), bgr, 3));
  EXPECT_EQ(0, std::memcmp(Pixel(inverted.Bitmap, 3, 3), invBgr, 3));
  EXPECT_EQ(0, std::memcmp(Pixel(invertedNative.Bitmap, 3, 3), inv, 4));
}

// TIFF pictures whose photometric is RGB: the components come as stored, in file order.
TEST(JpegReader, KeptComponentsComeUnconverted) {
  for (const J_COLOR_SPACE stored : {JCS_YCbCr, JCS_RGB}) {
    SCOPED_TRACE(stored);
    TJpegSpec spec{.Width = 8, .Height = 8, .Input = JCS_RGB, .Stored = stored, .Sample = Flat};
    TRead r;
    Read(EncodeJpeg(spec), r, {.KeepComponents = true});
    ASSERT_TRUE(r.Ok);
    if (stored == JCS_RGB) {
      ExpectSamples(r.Bitmap, spec, {0, 1, 2}, 2);
    } else {
      // Y of (40, 100, 160) is about 88: no conversion to RGB happened.
      EXPECT_NEAR(Pixel(r.Bitmap, 0, 0)[0], 88, 3);
    }
  }
}

TEST(JpegReader, ProgressiveAndSubsampledDecodeLikeBaseline) {
  TJpegSpec spec{.Width = 37, .Height = 23, .Subsample = true,
                 .Sample = [](int x, int y, int c) { return uint8_t(x * 3 + y * 2 + c * 50); }};
  TRead baseline, progressive;
  Read(EncodeJpeg(spec), baseline);
  spec.Progressive = true;
  Read(EncodeJpeg(spec), progressive);
  ASSERT_TRUE(baseline.Ok && progressive.Ok);
  EXPECT_FALSE(baseline.Params.JPEG_Progressive);
  EXPECT_TRUE(progressive.Params.JPEG_Progressive);
  ExpectSamples(progressive.Bitmap, spec, {2, 1, 0}, 12);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x)
      for (int k = 0; k < 3; ++k)
        ASSERT_NEAR(Pixel(baseline.Bitmap, x, y)[k], Pixel(progressive.Bitmap, x, y)[k], 1) << x << "," << y;
}

// A header alone says what a parameters-only read reports; the scale is chosen from it.
Bytes HeaderOnly(int Width, int Height) {
  Bytes b = EncodeJpeg({.Width = 8, .Height = 8});
  // The SOF0 segment holds height and width behind its length and precision.
  for (size_t i = 2; i + 8 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      b[i + 5] = static_cast<uint8_t>(Height >> 8);
      b[i + 6] = static_cast<uint8_t>(Height);
      b[i + 7] = static_cast<uint8_t>(Width >> 8);
      b[i + 8] = static_cast<uint8_t>(Width);
      break;
    }
  return b;
}

TEST(JpegReader, ScaleFromTheSettingOrFittedToTheRequestedSize) {
  struct TCase {
    TIOJPEGScale Scale;
    int Width, Height, LoadToWidth, LoadToHeight, Used;
  } cases[] = {
      {ioJPEG_AUTOCALC, 4000, 3000, 300, 300, 8},  // 500 x 375 still covers 300 x 225
      {ioJPEG_AUTOCALC, 4000, 3000, 1000, 1000, 4},  // 1000 x 750 exactly
      {ioJPEG_AUTOCALC, 4000, 3000, 1001, 1001, 2},
      {ioJPEG_AUTOCALC, 4000, 3000, 3000, 3000, 1},
      {ioJPEG_AUTOCALC, 4000, 3000, 0, 300, 1},
      {ioJPEG_HALF, 100, 100, 0, 0, 2},
      {ioJPEG_QUARTER, 100, 100, 0, 0, 4},
      {ioJPEG_EIGHTH, 100, 100, 0, 0, 8},
      {ioJPEG_FULLSIZE, 100, 100, 0, 0, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Width << " to " << c.LoadToWidth << " scale " << int(c.Scale));
    TRead r;
    r.Params.JPEG_Scale = c.Scale;
    r.Params.LoadToWidth = c.LoadToWidth;
    r.Params.LoadToHeight = c.LoadToHeight;
    Read(HeaderOnly(c.Width, c.Height), r, {.ParamsOnly = true});
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Params.JPEG_Scale_Used, c.Used);
    EXPECT_EQ(r.Params.Width(), c.Width);
    EXPECT_EQ(r.Params.OriginalWidth, c.Width);
    EXPECT_TRUE(r.Bitmap.IsEmpty());
  }
}

TEST(JpegReader, ScaledDecodeHasTheScaledSize) {
  TJpegSpec spec{.Width = 64, .Height = 40, .Sample = Flat};
  TRead r;
  r.Params.JPEG_Scale = ioJPEG_QUARTER;
  Read(EncodeJpeg(spec), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Bitmap.Width(), 16);
  EXPECT_EQ(r.Bitmap.Height(), 10);
  EXPECT_EQ(r.Params.Width(), 16);
  EXPECT_EQ(r.Params.OriginalWidth, 64);
  ExpectSamples(r.Bitmap, spec, {2, 1, 0}, 2);
}

// "Exif", 0, 0 and a little-endian TIFF structure: a directory with size, orientation, resolutions and their
// unit, and with Thumbnail a second directory pointing at it as old-style JPEG data.
Bytes ExifBlock(int Orientation, int XResolution, int ResolutionUnit, const Bytes& Thumbnail = {}) {
  Bytes b = Text(std::string("Exif\0\0II*\0", 10));
  auto put16 = [&](int v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto put32 = [&](uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
  put32(8);
  put16(6);
  const uint32_t rational = 8 + 2 + 6 * 12 + 4, ifd1 = rational + 8, data = ifd1 + 2 + 3 * 12 + 4;
  put16(0x100), put16(3), put32(1), put16(8), put16(0);
  put16(0x101), put16(3), put32(1), put16(8), put16(0);
  put16(0x112), put16(3), put32(1), put16(Orientation), put16(0);
  put16(0x11A), put16(5), put32(1), put32(rational);
  put16(0x11B), put16(5), put32(1), put32(rational);
  put16(0x128), put16(3), put32(1), put16(ResolutionUnit), put16(0);
  put32(Thumbnail.empty() ? 0 : ifd1);
  put32(static_cast<uint32_t>(XResolution)), put32(1);
  if (Thumbnail.empty()) return b;
  put16(3);
  put16(0x103), put16(3), put32(1), put16(6), put16(0);
  put16(0x201), put16(4), put32(1), put32(data);
  put16(0x202), put16(4), put32(1), put32(static_cast<uint32_t>(Thumbnail.size()));
  put32(0);
  b.insert(b.end(), Thumbnail.begin(), Thumbnail.end());
  return b;
}

TEST(JpegReader, ResolutionFromTheDensityOrFromExif) {
  const int fallback = IEGlobalSettings().DefaultDpiX();
  struct TCase {
    int Unit, X, Y;
    bool Exif;
    int ExifResolution, ExifUnit, DpiX, DpiY;
  } cases[] = {
      {1, 200, 150, false, 0, 0, 200, 150},
      {2, 28, 28, false, 0, 0, 71, 71},               // trunc(28 x 2.54)
      {1, 200, 200, true, 300, 2, 200, 200},          // a stated density is kept
      {0, 1, 1, true, 180, 2, 180, 180},              // 1:1 states none: EXIF's
      {0, 1, 1, true, 100, 3, 254, 254},              // in centimetres
      {0, 1, 1, false, 0, 0, fallback, fallback},     // none at all
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "unit " << c.Unit << " exif " << c.Exif);
    TJpegSpec spec{.Width = 8, .Height = 8, .DensityUnit = c.Unit, .XDensity = c.X, .YDensity = c.Y};
    if (c.Exif) spec.Markers.push_back({JPEG_APP0 + 1, ExifBlock(1, c.ExifResolution, c.ExifUnit)});
    for (const bool paramsOnly : {false, true}) {
      TRead r;
      Read(EncodeJpeg(spec), r, {.ParamsOnly = paramsOnly});
      ASSERT_TRUE(r.Ok);
      EXPECT_EQ(r.Params.DpiX(), c.DpiX);
      EXPECT_EQ(r.Params.DpiY(), c.DpiY);
      EXPECT_EQ(r.Params.EXIF_HasEXIFData, c.Exif);
    }
  }
}

TEST(JpegReader, JunkBeforeTheStartIsSkippedWithinTheFirst150Bytes) {
  const Bytes file = EncodeJpeg({.Width = 8, .Height = 8});
  for (const size_t junk : {1, 100, 149, 150, 200}) {
    Bytes b(junk, 0x20);
    b.insert(b.end(), file.begin(), file.end());
    TRead r;
    Read(b, r);
    EXPECT_EQ(r.Ok, junk < 150) << junk;
  }
  // From a position in a stream: the 150 bytes count from there.
  Bytes b(300, 0x20);
  b.insert(b.end(), file.begin(), file.end());
  TRead r;
  Read(b, r, {.Offset = 250});
  EXPECT_TRUE(r.Ok);
}

Bytes IccChunk(int Sequence, int Count, const Bytes& Payload) {
  Bytes b = Text(std::string("ICC_PROFILE\0", 12));
  b.push_back(static_cast<uint8_t>(Sequence));
  b.push_back(static_cast<uint8_t>(Count));
  b.insert(b.end(), Payload.begin(), Payload.end());
  return b;
}

TEST(JpegReader, MarkersAreKeptAndTheirMetadataRead) {
  // A real profile in three chunks written out of order, IPTC in a Photoshop block, XMP, a comment and a
  // second APP0 after the JFIF one.
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  const Bytes profile(srgb.Raw(), srgb.Raw() + srgb.RawLength());
  const size_t third = profile.size() / 3;
  const Bytes part1(profile.begin(), profile.begin() + third), part2(profile.begin() + third, profile.begin() + 2 * third),
      part3(profile.begin() + 2 * third, profile.end());
  Bytes iptc = Text(std::string("Photoshop 3.0\0008BIM\004\004\0\0\0\0\0\013", 26));
  const Bytes dataset = {0x1C, 2, 120, 0, 6, 'c', 'a', 'p', 't', 'o', 'n'};
  iptc.insert(iptc.end(), dataset.begin(), dataset.end());
  iptc.push_back(0);
  TJpegSpec spec{.Width = 8, .Height = 8};
  spec.Markers = {{JPEG_APP0, Text("second APP0")},
                  {JPEG_APP0 + 2, IccChunk(2, 3, part2)},
                  {JPEG_APP0 + 2, IccChunk(1, 3, part1)},
                  {JPEG_APP0 + 13, iptc},
                  {JPEG_APP0 + 1, Text(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41))},
                  {JPEG_APP0 + 2, IccChunk(3, 3, part3)},
                  {JPEG_COM, Text("a comment")}};
  TRead r;
  Read(EncodeJpeg(spec), r, {.ParamsOnly = true});
  ASSERT_TRUE(r.Ok);
  const TIEMarkerList& m = r.Params.JPEG_MarkerList;
  ASSERT_EQ(m.Count(), 7);  // the JFIF APP0 is not kept
  EXPECT_EQ(m.MarkerType(0), JPEG_APP0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.MarkerData(0)), m.MarkerLength(0)), "second APP0");
  EXPECT_EQ(m.MarkerType(6), JPEG_COM);
  ASSERT_TRUE(r.Params.InputICCProfile_Assigned());
  EXPECT_TRUE(r.Params.InputICCProfile()->IsValid());
  EXPECT_EQ(r.Params.InputICCProfile()->RawLength(), profile.size());
  EXPECT_EQ(r.Params.XMP_Info(), "<x:xmpmeta/>");
  ASSERT_EQ(r.Params.IPTC_Info.Count(), 1);
  EXPECT_EQ(r.Params.IPTC_Info.Items(0).DataSet, 120);
}

TEST(JpegReader, IccChunksThatDoNotAddUpGiveNoProfile) {
  const Bytes payload(200, 7);
  const std::vector<std::vector<std::pair<int, int>>> lies = {
      {{1, 2}},          // a chunk missing
      {{1, 2}, {1, 2}},  // the same chunk twice, the other missing
      {{0, 1}},          // sequence numbers start at 1
      {{2, 1}},          // past the count
      {{1, 0}},          // no chunks at all
  };
  for (const auto& chunks : lies) {
    TJpegSpec spec{.Width = 8, .Height = 8};
    for (const auto& [sequence, count] : chunks) spec.Markers.push_back({JPEG_APP0 + 2, IccChunk(sequence, count, payload)});
    TRead r;
    Read(EncodeJpeg(spec), r);
    EXPECT_TRUE(r.Ok);
    EXPECT_FALSE(r.Params.InputICCProfile_Assigned());
  }
}

TEST(JpegReader, OrientationTurnsThePictureUprightWhenEnabled) {
  // A 16 x 8 picture whose left half is dark, stored with orientation 6 (to be turned a quarter clockwise):
  // upright it is 8 x 16 with the dark half on top.
  TJpegSpec spec{.Width = 16, .Height = 8, .Sample = [](int x, int, int) { return uint8_t(x < 8 ? 20 : 230); }};
  spec.Markers.push_back({JPEG_APP0 + 1, ExifBlock(6, 72, 2)});
  const Bytes file = EncodeJpeg(spec);
  for (const bool enabled : {false, true}) {
    TRead r;
    r.Params.JPEG_EnableAdjustOrientation = enabled;
    Read(file, r);
    ASSERT_TRUE(r.Ok);
    if (!enabled) {
      EXPECT_EQ(r.Bitmap.Width(), 16);
      EXPECT_EQ(r.Params.EXIF_Orientation(), 6);
      continue;
    }
    ASSERT_EQ(r.Bitmap.Width(), 8);
    ASSERT_EQ(r.Bitmap.Height(), 16);
    EXPECT_LT(Pixel(r.Bitmap, 4, 2)[0], 50);
    EXPECT_GT(Pixel(r.Bitmap, 4, 13)[0], 200);
    EXPECT_EQ(r.Params.EXIF_Orientation(), 1);
  }
}

TEST(JpegReader, ProgressReachesHundredAndAnAbortStopsTheLines) {
  const Bytes file = EncodeJpeg({.Width = 8, .Height = 50});
  TRead r;
  Read(file, r);
  ASSERT_TRUE(r.Ok);
  ASSERT_FALSE(r.Percents.empty());
  EXPECT_EQ(r.Percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(r.Percents.begin(), r.Percents.end()));

  vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  bool aborting = false;
  TProgressRec progress;
  InitProgress(progress, nullptr, &aborting, [&](vcl::TObject*, int Percent) { aborting = Percent >= 20; });
  TIEBitmap bmp;
  TIOParams params(nullptr);
  const int lines =
      DecodeJpeg(s, &bmp, {.ReadAPP2 = true, .FinishProfile = true, .ReadMetadata = true}, progress, params);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(lines, 10);
}

TEST(JpegReader, MaxLinesStopsEarlyAndCountsAsShort) {
  const Bytes file = EncodeJpeg({.Width = 8, .Height = 32});
  TRead part, more;
  Read(file, part, {.MaxLines = 8});
  EXPECT_EQ(part.Lines, 8);
  EXPECT_TRUE(part.Ok);
  Read(file, more, {.MaxLines = 40});  // more than the picture has
  EXPECT_EQ(more.Lines, 32);
  EXPECT_FALSE(more.Ok);
}

// TIFF strips: a table-only stream read once, then every abbreviated strip with the same decoder.
TEST(JpegReader, KeptDecoderReadsTheTablesOnceForEveryStrip) {
  TJpegSpec spec{.Width = 16, .Height = 8, .Sample = Flat};
  Bytes tables, strip;
  ietest::EncodeAbbreviatedJpeg(spec, tables, strip);
  vcl::TReadOnlyMemoryStream tablesStream(tables.data(), static_cast<int64_t>(tables.size()));
  std::unique_ptr<TIEGenericJPEG> decoder;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    vcl::TReadOnlyMemoryStream s(strip.data(), static_cast<int64_t>(strip.size()));
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIEBitmap bmp;
    TIOParams params(nullptr);
    EXPECT_EQ(ReadJpegStream(s, &bmp, {.TablesStream = &tablesStream, .ReadAPP2 = true}, progress, params, &decoder), 8);
    EXPECT_FALSE(aborting);
    EXPECT_NE(decoder, nullptr);
    ExpectSamples(bmp, spec, {2, 1, 0}, 2);
  }
  // Without the tables the strip cannot be read.
  TRead r;
  Read(strip, r);
  EXPECT_FALSE(r.Ok);
}

// Finds the first marker Code in a file; its position.
size_t Find(const Bytes& b, uint8_t Code) {
  for (size_t i = 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == Code) return i;
  return 0;
}

TEST(JpegReader, DamagedFilesFailWithoutHarm) {
  const Bytes good = EncodeJpeg({.Width = 32, .Height = 32});
  const size_t sos = Find(good, 0xDA), dht = Find(good, 0xC4), dqt = Find(good, 0xDB);
  ASSERT_TRUE(sos && dht && dqt);
  struct TCase {
    const char* What;
    Bytes File;
    bool Ok;
  };
  std::vector<TCase> cases;
  cases.push_back({"empty", {}, false});
  cases.push_back({"start only", {0xFF, 0xD8, 0xFF}, false});
  cases.push_back({"no image", {0xFF, 0xD8, 0xFF, 0xD9}, false});
  Bytes noHuffman = good;
  noHuffman[dht + 1] = 0xFE;  // the table becomes a comment
  cases.push_back({"missing Huffman tables", noHuffman, true});  // the standard ones, as Motion JPEG frames need
  Bytes noQuant = good;
  noQuant[dqt + 1] = 0xFE;
  cases.push_back({"missing quantisation tables", noQuant, false});
  Bytes longMarker(good.begin(), good.begin() + 2);
  const Bytes app = {0xFF, 0xE1, 0xFF, 0xF0, 'E', 'x', 'i', 'f', 0, 0};
  longMarker.insert(longMarker.end(), app.begin(), app.end());
  cases.push_back({"marker longer than the file", longMarker, false});
  Bytes garbage = good;
  for (size_t i = sos + 20; i < garbage.size() - 2; ++i) garbage[i] = static_cast<uint8_t>(i * 37);
  cases.push_back({"garbage entropy data", garbage, true});  // libjpeg warns and decodes something
  cases.push_back({"cut in the picture data", Bytes(good.begin(), good.begin() + static_cast<long>(sos) + 40), false});
  cases.push_back({"end marker missing", Bytes(good.begin(), good.end() - 2), true});
  Bytes sof = good;
  sof[Find(sof, 0xC0) + 1] = 0xC3;  // lossless: not a process of this decoder
  cases.push_back({"unsupported process", sof, false});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TRead r;
    Read(c.File, r);
    EXPECT_EQ(r.Ok, c.Ok);
  }
}

TEST(JpegReader, TruncatedFileKeepsTheLinesDecodedAndCountsWarnings) {
  TJpegSpec spec{.Width = 16, .Height = 64, .Quality = 90,
                 .Sample = [](int x, int y, int c) { return uint8_t(y < 8 ? 40 : (x * y * 37 + c * 91) & 255); }};
  const Bytes good = EncodeJpeg(spec);
  const size_t sos = Find(good, 0xDA);
  const Bytes cut(good.begin(), good.begin() + static_cast<long>(sos + (good.size() - sos) / 2));
  TRead r;
  Read(cut, r);
  EXPECT_FALSE(r.Ok);
  ASSERT_EQ(r.Bitmap.Height(), 64);
  EXPECT_NEAR(Pixel(r.Bitmap, 5, 5)[2], 40, 3);  // the first lines are there
  EXPECT_GT(r.Params.JPEG_WarningTot, 0);

  // The file's read tells how many lines came from its data (the rest libjpeg made up), for a partial write;
  // they are those of the whole file.
  vcl::TReadOnlyMemoryStream s(cut.data(), static_cast<int64_t>(cut.size()));
  TIEBitmap bitmap;
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> mask;
  kJpegReader.Decode(s, &bitmap, params, progress, {}, mask);
  EXPECT_TRUE(aborting);
  const int rows = params.DecodedRows;
  EXPECT_GT(rows, 8);
  EXPECT_LT(rows, 40);
  TRead whole;
  Read(good, whole);
  ASSERT_TRUE(whole.Ok);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(bitmap.GetPixels(x, y), whole.Bitmap.GetPixels(x, y)) << x << "," << y;
}

// Thousands of empty progressive scans: a CPU bomb, stopped after a bounded number of scans.
TEST(JpegReader, EndlessScansAreCut) {
  TJpegSpec spec{.Width = 8, .Height = 8, .Input = JCS_GRAYSCALE, .Stored = JCS_GRAYSCALE, .Progressive = true};
  const Bytes file = EncodeJpeg(spec);
  // Repeat the last refinement scan (its header and data up to the end marker) many times.
  size_t last = 0;
  for (size_t i = 2; i + 1 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] == 0xDA) last = i;
  ASSERT_GT(last, 0u);
  Bytes bomb(file.begin(), file.end() - 2);
  const Bytes scan(file.begin() + static_cast<long>(last), file.end() - 2);
  for (int i = 0; i < 2000; ++i) bomb.insert(bomb.end(), scan.begin(), scan.end());
  bomb.insert(bomb.end(), {0xFF, 0xD9});
  TRead r;
  Read(bomb, r);
  EXPECT_FALSE(r.Ok);
}

// A hundred thousand empty comments and application markers: read in linear time, kept up to a bound, and
// the markers before them still interpreted.
TEST(JpegReader, ThousandsOfMarkersAreReadOverPastTheKeptOnes) {
  TJpegSpec spec{.Width = 8, .Height = 8, .Input = JCS_GRAYSCALE, .Stored = JCS_GRAYSCALE,
                 .Sample = [](int, int, int) { return uint8_t{90}; }};
  spec.Markers = {{JPEG_APP0 + 1, Text(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41))}};
  const Bytes good = EncodeJpeg(spec);
  Bytes file(good.begin(), good.begin() + 2);
  const size_t body = Find(good, 0xDB);
  file.insert(file.end(), good.begin() + 2, good.begin() + static_cast<long>(body));  // JFIF and XMP
  for (int i = 0; i < 100000; ++i) file.insert(file.end(), {0xFF, uint8_t(i % 2 ? 0xFE : 0xE5), 0x00, 0x02});
  file.insert(file.end(), good.begin() + static_cast<long>(body), good.end());
  TRead r;
  Read(file, r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Params.XMP_Info(), "<x:xmpmeta/>");
  EXPECT_EQ(r.Params.JPEG_MarkerList.Count(), 4096 - 1);  // 4096 kept, the JFIF APP0 not listed
  EXPECT_NEAR(Pixel(r.Bitmap, 3, 3)[0], 90, 2);
}

// A picture declared far larger than its scans can code: empty scans, a scan cut at once, or padding where
// the data should be, however large the file is otherwise, fail before anything of the picture's size is
// taken. A real picture of the same shape with its data decodes.
TEST(JpegReader, ScansThatCannotCodeThePictureFail) {
  const Bytes tiny = EncodeJpeg({.Width = 8, .Height = 8, .Input = JCS_GRAYSCALE, .Stored = JCS_GRAYSCALE});
  const size_t sof = Find(tiny, 0xC0), sos = Find(tiny, 0xDA);
  ASSERT_TRUE(sof && sos);
  const size_t sosEnd = sos + 2 + (tiny[sos + 2] << 8 | tiny[sos + 3]);
  // The header of a 4096 x 4096 picture behind 48 KiB of comments (the file's size would allow it).
  Bytes head(tiny.begin(), tiny.begin() + static_cast<long>(sof));
  for (int i = 0; i < 6; ++i) {
    head.insert(head.end(), {0xFF, 0xFE, 0x20, 0x00});
    head.insert(head.end(), 0x2000 - 2, 'c');
  }
  Bytes frame(tiny.begin() + static_cast<long>(sof), tiny.begin() + static_cast<long>(sos));
  frame[5] = frame[7] = 0x10;  // 4096 lines and columns
  frame[6] = frame[8] = 0x00;
  const Bytes scanHeader(tiny.begin() + static_cast<long>(sos), tiny.begin() + static_cast<long>(sosEnd));
  auto file = [&](const Bytes& Frame, const Bytes& Scans, const Bytes& After) {
    Bytes f = head;
    f.insert(f.end(), Frame.begin(), Frame.end());
    f.insert(f.end(), Scans.begin(), Scans.end());
    f.insert(f.end(), {0xFF, 0xD9});
    f.insert(f.end(), After.begin(), After.end());
    return f;
  };
  Bytes fewBytes = scanHeader;
  fewBytes.insert(fewBytes.end(), {0x12, 0x34, 0x56});
  Bytes progressive = frame;
  progressive[1] = 0xC2;
  const Bytes dcScan = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01};
  const Bytes acScan = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x00};
  Bytes emptyScans = dcScan;
  for (int i = 0; i < 400; ++i) emptyScans.insert(emptyScans.end(), acScan.begin(), acScan.end());
  struct TCase {
    const char* What;
    Bytes File;
  } cases[] = {
      {"baseline, no scan data", file(frame, scanHeader, {})},
      {"baseline, three bytes of data", file(frame, fewBytes, {})},
      {"baseline, padding after the end", file(frame, fewBytes, Bytes(100000, 0))},
      {"progressive, 401 empty scans", file(progressive, emptyScans, {})},
      {"small picture, no scan data", Bytes(tiny.begin(), tiny.begin() + static_cast<long>(sosEnd))},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TRead r;
    Read(c.File, r);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Bitmap.Width(), 0);
  }
  // A flat grey 4096 x 4096 picture needs little data, but enough.
  TRead r;
  Read(EncodeJpeg({.Width = 4096, .Height = 4096, .Input = JCS_GRAYSCALE, .Stored = JCS_GRAYSCALE, .Quality = 50,
                   .Sample = [](int, int, int) { return uint8_t{128}; }}),
       r);
  EXPECT_TRUE(r.Ok);
}

// Lossless JPEG files (SOF3) and 12-bit DCT files, which libjpeg does not decode here, go through the own
// decoders: samples to the full range of 8 or 16 bits a channel.
TEST(JpegLoad, LosslessAndTwelveBitFilesThroughTheOwnDecoders) {
  const struct {
    const char* Name;
    int Components, Precision;
    bool Native;
    TIEPixelFormat Format;
    bool Twelve = false;  // 12-bit sequential DCT in place of lossless
  } cases[] = {
      {"12-bit grey", 1, 12, true, ie16g},
      {"8-bit grey", 1, 8, true, ie8g},
      {"16-bit RGB", 3, 16, true, ie48RGB},
      {"12-bit grey into RGB", 1, 12, false, ie24RGB},
      {"12-bit DCT grey", 1, 12, true, ie16g, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ietest::TEncoder e;
    e.Width = 5;
    e.Height = 3;
    e.Components = c.Components;
    e.Precision = c.Precision;
    e.Predictor = 4;
    std::vector<uint16_t> samples;
    const uint32_t max = (1u << c.Precision) - 1;
    for (int i = 0; i < 15 * c.Components; ++i) samples.push_back(static_cast<uint16_t>(i * 97 % (max + 1)));
    samples[0] = static_cast<uint16_t>(max);
    const Bytes file = c.Twelve ? ietest::EncodeJpeg12({.Width = 5, .Height = 3, .Components = c.Components,
                                                        .Sample = [&](int x, int y, int k) {
                                                          return int(samples[static_cast<size_t>((y * 5 + x) * c.Components + k)]);
                                                        }})
                                : e.Encode(samples);
    TIEBitmap b;
    TImageIO io;
    io.SetAttachedIEBitmap(&b);
    io.Params().NativePixelFormat = c.Native;
    vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    ASSERT_TRUE(io.LoadFromStreamJpeg(s));
    ASSERT_EQ(b.PixelFormat(), c.Format);
    EXPECT_EQ(b.Width(), 5);
    EXPECT_EQ(io.Params().BitsPerSample, c.Precision);
    auto full = [&](int64_t v) { return static_cast<int>((v * 65535 + max / 2) / max); };
    for (int i = 0; i < 15; ++i) {
      const int x = i % 5, y = i / 5, v = samples[static_cast<size_t>(i * c.Components)];
      const void* row = b.GetScanline(y);
      switch (c.Format) {
        case ie16g: EXPECT_NEAR(static_cast<const uint16_t*>(row)[x], full(v), c.Twelve ? 40 : 0); break;
        case ie8g: EXPECT_EQ(static_cast<const uint8_t*>(row)[x], v); break;
        case ie48RGB: EXPECT_EQ(static_cast<const uint16_t*>(row)[3 * x], full(v)); break;
        default: EXPECT_EQ(static_cast<const uint8_t*>(row)[3 * x + 2], full(v) >> 8); break;
      }
    }
  }
}

TEST(JpegReader, ParametersOnlyLeaveTheBitmapAlone) {
  TRead r;
  Read(EncodeJpeg({.Width = 33, .Height = 17}), r, {.ParamsOnly = true});
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Params.Width(), 33);
  EXPECT_EQ(r.Params.Height(), 17);
  EXPECT_EQ(r.Params.ImageCount(), 1);
  EXPECT_TRUE(r.Bitmap.IsEmpty());
}

TEST(JpegReader, NoEngineNoPicture) {
  const TIEImagingEngine saved = IEGlobalSettings().JPEGEngine();
  for (const TIEImagingEngine engine : {ieenNone, ieenWIC}) {
    IEGlobalSettings().SetJPEGEngine(engine);
    TRead r;
    Read(EncodeJpeg({.Width = 8, .Height = 8}), r);
    EXPECT_FALSE(r.Ok);
  }
  IEGlobalSettings().SetJPEGEngine(saved);
}

// With the thumbnail request the EXIF thumbnail is the picture; without the request it waits in EXIF_Bitmap.
TEST(JpegReader, ThumbnailRequestGivesTheExifThumbnail) {
  const Bytes thumbnail = EncodeJpeg({.Width = 20, .Height = 12, .Sample = Flat});
  TJpegSpec spec{.Width = 64, .Height = 48};
  spec.Markers.push_back({JPEG_APP0 + 1, ExifBlock(1, 72, 2, thumbnail)});
  const Bytes file = EncodeJpeg(spec);
  TRead plain, asked;
  Read(file, plain);
  ASSERT_TRUE(plain.Ok);
  EXPECT_EQ(plain.Bitmap.Width(), 64);
  ASSERT_NE(plain.Params.EXIF_Bitmap, nullptr);
  EXPECT_EQ(plain.Params.EXIF_Bitmap->Width(), 20);
  asked.Params.SetJPEG_GetExifThumbnail(true);
  Read(file, asked);
  ASSERT_TRUE(asked.Ok);
  ASSERT_EQ(asked.Bitmap.Width(), 20);
  ASSERT_EQ(asked.Bitmap.Height(), 12);
  ExpectSamples(asked.Bitmap, {.Width = 20, .Height = 12, .Sample = Flat}, {2, 1, 0}, 2);
}

// With the thumbnail request and no thumbnail in the file, a full-size read decodes at about 300 x 300 and
// reports the full size.
TEST(JpegReader, ThumbnailRequestWithoutThumbnailDecodesSmall) {
  TRead r;
  r.Params.SetJPEG_GetExifThumbnail(true);
  Read(EncodeJpeg({.Width = 1200, .Height = 800, .Quality = 50}), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Bitmap.Width(), 300);  // the coarsest scale covering 300 x 200
  EXPECT_EQ(r.Params.Width(), 1200);
  EXPECT_EQ(r.Params.Height(), 800);
  EXPECT_EQ(r.Params.JPEG_Scale, ioJPEG_FULLSIZE);
  EXPECT_EQ(r.Params.LoadToWidth, 300);
}

// The input front: a stream with the 12-byte wrapper is left just after the wrapped data; a wrong resolution
// from the file is repaired.
TEST(JpegLoad, WrappedStreamIsLeftBehindItsData) {
  const Bytes file = EncodeJpeg({.Width = 8, .Height = 8});
  Bytes b = Text(std::string("JFIF\0\0\0\0", 8));
  const auto n = static_cast<uint32_t>(file.size());
  b.insert(b.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
  b.insert(b.end(), file.begin(), file.end());
  b.insert(b.end(), 40, 0xAA);
  vcl::TReadOnlyMemoryStream s(b.data(), static_cast<int64_t>(b.size()));
  TIEBitmap bmp;
  TImageIO io;
  io.SetAttachedIEBitmap(&bmp);
  ASSERT_TRUE(io.LoadFromStreamJpeg(s));
  EXPECT_EQ(s.Position(), static_cast<int64_t>(12 + file.size()));
  EXPECT_EQ(bmp.Width(), 8);
  EXPECT_EQ(io.Params().FileType, iftJPEG);
}

}  // namespace
}  // namespace ie
