// The WebP reader: the made files of tests/data/made/ (an animation over every blend and dispose rule, lossy
// and lossless alpha, metadata chunks) against the frames libwebp's own decoders give, the parameters, damaged
// and cut files, abort and the decode limits; and the corpus files against their manifest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/codecs/webp.h"
#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/iesettings.h"
#include "support/conformance.h"
#include "support/rgba_reference.h"

namespace ie {
namespace {

// Every frame composes to the bit as libwebp's animation decoder composes it (through Pillow), and every still
// decodes as libwebp decodes it.
TEST(Webp, MadeFilesMatchTheMakersDecode) {
  const struct {
    const char* File;
    int Frames;
  } files[] = {{"anim.webp", 7}, {"lossy-alpha.webp", 1}, {"lossless-alpha.webp", 1}, {"meta.webp", 1}};
  for (const auto& f : files) {
    const std::vector<uint8_t> bytes = ietest::MadeBytes(f.File);
    ASSERT_FALSE(bytes.empty()) << f.File;
    for (int n = 0; n < f.Frames; ++n) {
      SCOPED_TRACE(std::string(f.File) + " frame " + std::to_string(n));
      auto run = ietest::ReadFrame(iftWEBP, bytes, n);
      ASSERT_FALSE(run->Aborting);
      const ietest::TRgbaPicture want =
          ietest::ReadRgbaPam(ietest::kMadeDir + "reference/" + f.File + "." + std::to_string(n) + ".pam");
      ASSERT_GT(want.Width, 0);
      EXPECT_EQ(ietest::MaxDifference(ietest::ToRgba(run->Bitmap), want), 0);
      EXPECT_EQ(run->Params.ImageCount(), f.Frames);
    }
  }
}

// Through the input front with its frame cache, as a viewer steps: forwards (each load continuing the canvas of
// the one before), back to an earlier frame and on again, every frame as libwebp composes it.
TEST(Webp, FrameCacheOfTheInputFront) {
  TImageIO io;
  io.SetGIFFrameCaching(iefcAlways);
  for (const int n : {0, 1, 2, 3, 4, 5, 6, 2, 3, 6, 6}) {
    SCOPED_TRACE(n);
    io.Params().SetImageIndex(n);
    ASSERT_TRUE(io.LoadFromFile(ietest::kMadeDir + "anim.webp", iftWEBP)) << io.FailureReason();
    EXPECT_EQ(io.Params().ImageCount(), 7);
    const ietest::TRgbaPicture want = ietest::ReadRgbaPam(ietest::kMadeDir + "reference/anim.webp." + std::to_string(n) + ".pam");
    EXPECT_EQ(ietest::MaxDifference(ietest::ToRgba(*io.IEBitmap()), want), 0);
  }
}

TEST(Webp, AnimationParameters) {
  const std::vector<uint8_t> bytes = ietest::MadeBytes("anim.webp");
  ietest::TReaderRun params;
  ASSERT_TRUE(params.Read(iftWEBP, bytes, true, [](TIOParams& p) { p.SetImageIndex(2); }));
  EXPECT_EQ(params.Bitmap.Width(), 0) << "a parameters-only read decodes nothing";
  const TIOParams& p = params.Params;
  EXPECT_EQ(p.Width(), 40);
  EXPECT_EQ(p.Height(), 30);
  EXPECT_EQ(p.ImageCount(), 7);
  EXPECT_EQ(p.ImageDelayTime(), 60);
  EXPECT_EQ(p.WEBP_LoopCount, 3);
  EXPECT_EQ(p.WEBP_Background, (TRGBA{30, 20, 10, 255}));
  EXPECT_FALSE(p.Lossless) << "frame 2 is lossy";
  EXPECT_EQ(p.SamplesPerPixel, 4);
  ietest::TReaderRun first;
  ASSERT_TRUE(first.Read(iftWEBP, bytes, true));
  EXPECT_TRUE(first.Params.Lossless);
  EXPECT_EQ(first.Params.ImageDelayTime(), 100);
  // A frame past the last is refused, not replaced by another.
  EXPECT_TRUE(ietest::ReadFrame(iftWEBP, bytes, 7)->Aborting);
  vcl::TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(IEFrameCount(iftWEBP, s), 7);
}

// ICC, EXIF and XMP chunks reach the parameters; the EXIF orientation turns the picture when asked.
TEST(Webp, MetadataAndOrientation) {
  const std::vector<uint8_t> bytes = ietest::MadeBytes("meta.webp");
  auto stored = ietest::ReadFrame(iftWEBP, bytes, 0);
  ASSERT_FALSE(stored->Aborting);
  EXPECT_EQ(stored->Bitmap.Width(), 33);
  EXPECT_EQ(stored->Params.EXIF_Orientation(), 6);
  EXPECT_NE(stored->Params.XMP_Info().find("xmpmeta"), std::string::npos);
  ASSERT_TRUE(stored->Params.InputICCProfile_Assigned());
  EXPECT_EQ(stored->Params.InputICCProfile()->Description(), "ColorMatch RGB");
  EXPECT_FALSE(stored->Bitmap.HasAlphaChannel());
  auto upright = ietest::ReadFrame(iftWEBP, bytes, 0, [](TIOParams& p) { p.SetEnableAdjustOrientation(true); });
  ASSERT_FALSE(upright->Aborting);
  EXPECT_EQ(upright->Bitmap.Width(), 21);
  EXPECT_EQ(upright->Bitmap.Height(), 33);
  EXPECT_EQ(upright->Params.Width(), 21);
  EXPECT_EQ(upright->Params.EXIF_Orientation(), 1);
  ietest::TReaderRun params;
  ASSERT_TRUE(params.Read(iftWEBP, bytes, true, [](TIOParams& p) { p.SetEnableAdjustOrientation(true); }));
  EXPECT_EQ(params.Params.Width(), 21) << "the size the load gives";
}

// Every cut of a file fails, and so does a file with a damaged picture; a decode is the same twice.
TEST(Webp, CutAndDamagedFilesFail) {
  for (const char* file : {"anim.webp", "lossy-alpha.webp", "lossless-alpha.webp"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = ietest::MadeBytes(file);
    for (size_t n = 0; n < bytes.size(); ++n) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
      EXPECT_TRUE(ietest::ReadFrame(iftWEBP, cut, 0)->Aborting) << "cut at " << n;
    }
  }
  std::vector<uint8_t> damaged = ietest::MadeBytes("lossless-alpha.webp");
  for (size_t i = 30; i < damaged.size(); ++i) damaged[i] = 0xFF;
  EXPECT_TRUE(ietest::ReadFrame(iftWEBP, damaged, 0)->Aborting);
  const std::vector<uint8_t> notWebp{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '};
  EXPECT_TRUE(ietest::ReadFrame(iftWEBP, notWebp, 0)->Aborting);
}

TEST(Webp, ProgressAbortAndLimits) {
  const std::vector<uint8_t> bytes = ietest::MadeBytes("anim.webp");
  auto whole = ietest::ReadFrame(iftWEBP, bytes, 6);
  ASSERT_FALSE(whole->Aborting);
  ASSERT_FALSE(whole->Percents.empty());
  EXPECT_TRUE(std::is_sorted(whole->Percents.begin(), whole->Percents.end()));
  EXPECT_EQ(whole->Percents.back(), 100);
  ietest::TReaderRun stopped;
  EXPECT_FALSE(stopped.Read(iftWEBP, bytes, false, [](TIOParams& p) { p.SetImageIndex(6); }, 30));
  EXPECT_LT(stopped.Percents.back(), 100);

  const int64_t saved = IEGlobalSettings().MaxLoadPixels();
  IEGlobalSettings().SetMaxLoadPixels(40 * 30 - 1);
  EXPECT_TRUE(ietest::ReadFrame(iftWEBP, bytes, 0)->Aborting);
  EXPECT_FALSE(ietest::ReadFrame(iftWEBP, ietest::MadeBytes("meta.webp"), 0)->Aborting) << "33 x 21 fits";
  IEGlobalSettings().SetMaxLoadPixels(saved);
}

// Detection finds WebP by its RIFF form type, and an AVI (RIFF too) stays an AVI.
TEST(Webp, Detection) {
  const struct {
    std::vector<uint8_t> Bytes;
    TIOFileType Type;
  } cases[] = {{ietest::MadeBytes("lossy-alpha.webp"), iftWEBP},
               {ietest::MadeBytes("anim.webp"), iftWEBP},
               {{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' ', 0, 0, 0, 0}, iftAVI}};
  for (const auto& c : cases) {
    vcl::TReadOnlyMemoryStream s(c.Bytes.data(), static_cast<int64_t>(c.Bytes.size()));
    EXPECT_EQ(DetectStreamFileType(s), c.Type);
    EXPECT_EQ(s.Position(), 0);
  }
}

int FramesOf(const std::string& Path) {
  const std::vector<uint8_t> bytes = ietest::ReadBytes(Path);
  vcl::TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  return std::max(IEFrameCount(iftWEBP, s), 1);
}

// Through the input front, as the window opens them.
TEST(WebpCorpus, MatchesManifest) {
  ietest::CheckManifest(
      "webp", {"webp"},
      [](const std::string& Path, int Index, TIEBitmap& Out) { return ietest::LoadWithImageIO(Path, Index, false, Out); },
      FramesOf);
}

}  // namespace
}  // namespace ie
