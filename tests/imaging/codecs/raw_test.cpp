// The camera raw reader on made DNG files (a colour filter array mosaic, linear RGB, previews): the pixels
// against LibRaw's own dcraw_emu, orientation, EXIF, parameters-only reads, previews, limits, damage, progress.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/codecs/jpeg.h"
#include "imaging/io/ieformats.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "support/dng_build.h"
#include "support/jpeg_encode.h"
#include "support/made_files.h"
#include "support/peer_decode.h"
#include "support/rgba_reference.h"

namespace ie {
namespace {

using ietest::TDngSpec;

struct TRead {
  bool Native = false, Turn = false, Preview = false;
};

std::unique_ptr<ietest::TReaderRun> Read(const std::vector<uint8_t>& File, TRead How, bool ParamsOnly = false,
                                         int StopAt = 1000) {
  auto run = std::make_unique<ietest::TReaderRun>();
  run->Read(
      iftRAW, File, ParamsOnly,
      [&](TIOParams& p) {
        p.NativePixelFormat = How.Native;
        p.SetEnableAdjustOrientation(How.Turn);
        p.RAW_GetEmbeddedJpeg = How.Preview;
      },
      StopAt);
  return run;
}

// Sample k of pixel (x, y) of an RGB bitmap of 8 or 16 bits, red first.
uint32_t SampleOf(TIEBitmap& B, int x, int y, int k) {
  const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
  if (B.PixelFormat() == ie48RGB) {
    const TRGB48 p = reinterpret_cast<const TRGB48*>(row)[x];
    return k == 0 ? p.r : k == 1 ? p.g : p.b;
  }
  return row[3 * x + 2 - k];
}

TDngSpec Mosaic() { return {.Width = 64, .Height = 48, .Orientation = 6}; }

// dcraw_emu with the camera's white balance, 8 or 16 bits, turned by the file (or not, -t 0), as a PPM.
TEST(Raw, PixelsMatchDcrawEmu) {
  if (!ietest::HaveTool("dcraw_emu")) GTEST_SKIP() << "dcraw_emu (libraw-bin) is not installed";
  TDngSpec linear = Mosaic();
  linear.Linear = true;
  TDngSpec black = Mosaic();
  black.BlackLevel = 256;
  black.WhiteLevel = 16383;
  black.Neutral[0] = 0.4;
  const struct {
    const char* Name;
    TDngSpec Spec;
  } files[] = {{"mosaic.dng", Mosaic()}, {"linear.dng", linear}, {"black.dng", black}};
  for (const auto& f : files) {
    const std::vector<uint8_t> bytes = ietest::MakeDng(f.Spec);
    const std::string path = ietest::MadeFile(f.Name, bytes);
    for (const bool native : {false, true})
      for (const bool turn : {false, true}) {
        SCOPED_TRACE(std::string(f.Name) + (native ? " 16-bit" : " 8-bit") + (turn ? " turned" : " as stored"));
        bool ok = false;
        const ietest::TPeerImage want = ietest::ParseNetpbm(ietest::RunCapture(
            std::string("dcraw_emu -w") + (native ? " -6" : "") + (turn ? "" : " -t 0") + " -Z - " + path, ok));
        ASSERT_TRUE(ok && want.Width > 0);
        const auto run = Read(bytes, {.Native = native, .Turn = turn});
        ASSERT_FALSE(run->Aborting) << run->Reason;
        TIEBitmap& b = run->Bitmap;
        ASSERT_EQ(b.PixelFormat(), native ? ie48RGB : ie24RGB);
        ASSERT_EQ(b.Width(), want.Width);
        ASSERT_EQ(b.Height(), want.Height);
        EXPECT_EQ(b.Width(), turn ? 48 : 64);
        EXPECT_EQ(run->Params.Width(), b.Width());
        EXPECT_EQ(run->Params.EXIF_Orientation(), turn ? 1 : 6);
        int differing = 0;
        for (int y = 0; y < b.Height(); ++y)
          for (int x = 0; x < b.Width(); ++x)
            for (int k = 0; k < 3; ++k)
              differing += SampleOf(b, x, y, k) != want.Sample((size_t{3} * (size_t(y) * b.Width() + x)) + k);
        EXPECT_EQ(differing, 0);
      }
  }
}

// Without a peer: the camera's white balance makes its grey neutral, and the quadrants keep their colours.
TEST(Raw, WhiteBalanceAndColours) {
  const auto run = Read(ietest::MakeDng(Mosaic()), {.Native = true});
  ASSERT_FALSE(run->Aborting) << run->Reason;
  TIEBitmap& b = run->Bitmap;
  const auto at = [&](int x, int y, int k) { return static_cast<int>(SampleOf(b, x, y, k)); };
  const int gx = 40, gy = 36;  // the grey quadrant, bottom right as stored
  EXPECT_NEAR(at(gx, gy, 0), at(gx, gy, 1), 300);
  EXPECT_NEAR(at(gx, gy, 2), at(gx, gy, 1), 300);
  EXPECT_GT(at(8, 8, 0), 2 * at(8, 8, 1));    // red, top left
  EXPECT_GT(at(56, 8, 1), 2 * at(56, 8, 0));  // green, top right
  EXPECT_GT(at(8, 40, 2), 2 * at(8, 40, 0));  // blue, bottom left
  EXPECT_LT(at(34, gy, 1), at(60, gy, 1));    // the gradient rises to the right
}

TEST(Raw, ParametersOnlyAndExif) {
  const std::vector<uint8_t> bytes = ietest::MakeDng(Mosaic());
  for (const bool turn : {false, true}) {
    const auto run = Read(bytes, {.Turn = turn}, true);
    ASSERT_FALSE(run->Aborting) << run->Reason;
    const TIOParams& p = run->Params;
    EXPECT_EQ(p.Width(), turn ? 48 : 64);
    EXPECT_EQ(p.Height(), turn ? 64 : 48);
    EXPECT_EQ(p.EXIF_Orientation(), turn ? 1 : 6);
    EXPECT_EQ(p.EXIF_Make, "Testmaker");
    EXPECT_EQ(p.EXIF_Model, "Bayer 64");
    EXPECT_EQ(p.GetEXIF_ISOSpeedRatings(0), 200);
    EXPECT_NEAR(p.EXIF_ExposureTime(), 1.0 / 125, 1e-6);
    EXPECT_NEAR(p.EXIF_FNumber(), 5.6, 1e-3);
    EXPECT_NEAR(p.EXIF_FocalLength(), 35, 1e-3);
    EXPECT_EQ(p.EXIF_DateTimeOriginal, "2024:05:17 10:20:30");
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.SamplesPerPixel, 3);
    EXPECT_TRUE(run->Bitmap.Width() == 0);  // nothing decoded
  }
  // The samples are not unpacked for the parameters: a file cut inside them still gives them; a load fails,
  // also when only the last byte is missing (LibRaw itself would decode what its buffer held).
  for (const size_t missing : {size_t{1}, size_t{64 * 24}}) {
    const std::vector<uint8_t> cutBytes(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(missing));
    EXPECT_FALSE(Read(cutBytes, {}, true)->Aborting) << missing;
    const auto cut = Read(cutBytes, {});
    EXPECT_TRUE(cut->Aborting) << missing;
    EXPECT_NE(cut->Reason.find("ends early"), std::string::npos) << cut->Reason;
  }
}

TEST(Raw, EmbeddedPreviews) {
  ietest::TJpegSpec jpegSpec{.Width = 32, .Height = 24};
  TDngSpec withJpeg = Mosaic();
  withJpeg.JpegPreview = ietest::EncodeJpeg(jpegSpec);
  withJpeg.PreviewWidth = 32;
  withJpeg.PreviewHeight = 24;
  TDngSpec withRgb = Mosaic();
  withRgb.Orientation = 1;
  withRgb.PreviewWidth = 16;
  withRgb.PreviewHeight = 12;
  for (int i = 0; i < 16 * 12 * 3; ++i) withRgb.RgbPreview.push_back(static_cast<uint8_t>(i * 5));

  // The JPEG preview is the JPEG reader's picture, turned by the raw file's orientation when asked.
  TIEBitmap jpeg;
  {
    vcl::TReadOnlyMemoryStream s(withJpeg.JpegPreview.data(), static_cast<int64_t>(withJpeg.JpegPreview.size()));
    TIOParams p(nullptr);
    TProgressRec progress;
    DecodeJpeg(s, &jpeg, {}, progress, p);
  }
  for (const bool turn : {false, true}) {
    SCOPED_TRACE(turn ? "turned" : "as stored");
    const auto info = Read(ietest::MakeDng(withJpeg), {.Turn = turn, .Preview = true}, true);
    EXPECT_EQ(info->Params.Width(), turn ? 24 : 32);
    const auto run = Read(ietest::MakeDng(withJpeg), {.Native = true, .Turn = turn, .Preview = true});
    ASSERT_FALSE(run->Aborting) << run->Reason;
    TIEBitmap& b = run->Bitmap;
    ASSERT_EQ(b.PixelFormat(), ie24RGB);
    ASSERT_EQ(b.Width(), turn ? 24 : 32);
    ASSERT_EQ(b.Height(), turn ? 32 : 24);
    EXPECT_EQ(run->Params.Width(), b.Width());
    // Orientation 6: the stored picture turned a quarter clockwise, its bottom-left corner now top left.
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{31, 0}, std::pair{5, 17}}) {
      const int tx = turn ? 23 - y : x, ty = turn ? x : y;
      EXPECT_EQ(b.GetPixels_ie24RGB(tx, ty), jpeg.GetPixels_ie24RGB(x, y)) << x << "," << y;
    }
  }
  const auto rgb = Read(ietest::MakeDng(withRgb), {.Preview = true});
  ASSERT_FALSE(rgb->Aborting) << rgb->Reason;
  ASSERT_EQ(rgb->Bitmap.Width(), 16);
  EXPECT_EQ(rgb->Bitmap.GetPixels_ie24RGB(1, 2), CreateRGB(239, 244, 249));  // samples 99 to 101, times 5

  const auto none = Read(ietest::MakeDng(Mosaic()), {.Preview = true});
  EXPECT_TRUE(none->Aborting);
  EXPECT_NE(none->Reason.find("no embedded preview"), std::string::npos) << none->Reason;
}

TEST(Raw, LimitsBeforeUnpacking) {
  const std::vector<uint8_t> bytes = ietest::MakeDng(Mosaic());
  const int64_t limit = IEGlobalSettings().MaxLoadPixels();
  IEGlobalSettings().SetMaxLoadPixels(4000);  // the 64 x 48 sensor alone is 3072
  const auto refused = Read(bytes, {});
  IEGlobalSettings().SetMaxLoadPixels(limit);
  EXPECT_TRUE(refused->Aborting);
  EXPECT_NE(refused->Reason.find("limit"), std::string::npos) << refused->Reason;

  // A header that declares 40000 x 30000 samples over 96 bytes of them.
  TDngSpec huge{.Width = 8, .Height = 6};
  std::vector<uint8_t> big = ietest::MakeDng(huge);
  for (size_t i = 8; i + 12 <= big.size(); i += 2) {
    // The raw directory's width and height entries (type long, count 1).
    const uint16_t tag = static_cast<uint16_t>(big[i] | big[i + 1] << 8);
    if ((tag == 256 || tag == 257) && big[i + 2] == 4 && big[i + 4] == 1 && big[i + 8] == (tag == 256 ? 8 : 6)) {
      const uint32_t v = tag == 256 ? 40000 : 30000;
      for (int k = 0; k < 4; ++k) big[i + 8 + k] = static_cast<uint8_t>(v >> (8 * k));
    }
  }
  const auto hostile = Read(big, {});
  EXPECT_TRUE(hostile->Aborting);
  EXPECT_FALSE(hostile->Reason.empty());
}

TEST(Raw, ProgressAndAbort) {
  const std::vector<uint8_t> bytes = ietest::MakeDng(Mosaic());
  const auto run = Read(bytes, {});
  ASSERT_FALSE(run->Aborting) << run->Reason;
  ASSERT_FALSE(run->Percents.empty());
  EXPECT_TRUE(std::is_sorted(run->Percents.begin(), run->Percents.end()));
  EXPECT_EQ(run->Percents.back(), 100);
  EXPECT_GT(run->Percents.size(), 3u);
  const auto stopped = Read(bytes, {}, false, 30);
  EXPECT_TRUE(stopped->Aborting);
}

TEST(Raw, DetectedByContent) {
  const auto typeOf = [](std::vector<uint8_t> Bytes) {
    vcl::TReadOnlyMemoryStream s(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    return DetectStreamFileType(s);
  };
  EXPECT_EQ(typeOf(ietest::MakeDng(Mosaic())), iftRAW);
  TDngSpec linear = Mosaic();
  linear.Linear = true;
  EXPECT_EQ(typeOf(ietest::MakeDng(linear)), iftRAW);
  const auto padded = [](std::string Head) {
    std::vector<uint8_t> b(Head.begin(), Head.end());
    b.resize(64, 0);
    return b;
  };
  EXPECT_EQ(typeOf(padded(std::string("\0\0\0\x18" "ftypcrx \0\0\0\1crx isom", 24))), iftRAW);  // CR3
  EXPECT_EQ(typeOf(padded(std::string("IIU\0\x08\0\0\0", 8))), iftRAW);                          // RW2
  EXPECT_EQ(typeOf(padded("FOVb")), iftRAW);                                                      // X3F
  EXPECT_EQ(typeOf(padded("FUJIFILMCCD-RAW ")), iftRAW);                                          // RAF
  EXPECT_EQ(typeOf(padded("IIRO\x08")), iftRAW);                                                  // ORF
}

}  // namespace
}  // namespace ie
