// The JPEG XL reader: the made files of tests/data/made/ (a lossless animation, 16-bit colour, grey floats,
// lossy colour with alpha, EXIF and XMP boxes) against djxl, parameters, cut and damaged files, abort; and the
// corpus files against their manifest.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "imaging/codecs/jxl.h"
#include "imaging/io/ieformats.h"
#include "imaging/model/ieicc.h"
#include "platform/core/streams.h"
#include "support/conformance.h"
#include "support/rgba_reference.h"

namespace ie {
namespace {

// Every frame as djxl gives it (composed, turned upright), in 8 bits and in the native formats.
TEST(Jxl, MadeFilesMatchDjxl) {
  const struct {
    const char* File;
    int Frames;
    TIEPixelFormat Native;
    bool Alpha;
  } files[] = {{"anim.jxl", 4, ie24RGB, true}, {"deep.jxl", 1, ie48RGB, false}, {"float.jxl", 1, ie32f, false},
               {"alpha.jxl", 1, ie24RGB, true}, {"meta.jxl", 1, ie24RGB, false}};
  for (const auto& f : files) {
    const std::vector<uint8_t> bytes = ietest::MadeBytes(f.File);
    ASSERT_FALSE(bytes.empty()) << f.File;
    for (int n = 0; n < f.Frames; ++n) {
      for (const bool native : {false, true}) {
        SCOPED_TRACE(std::string(f.File) + " frame " + std::to_string(n) + (native ? " native" : ""));
        auto run = ietest::ReadFrame(iftJXL, bytes, n, [&](TIOParams& p) {
          p.SetEnableAdjustOrientation(true);
          p.NativePixelFormat = native;
        });
        ASSERT_FALSE(run->Aborting) << run->Reason;
        EXPECT_EQ(run->Params.ImageCount(), f.Frames);
        EXPECT_EQ(run->Bitmap.PixelFormat(), native ? f.Native : ie24RGB);
        EXPECT_EQ(run->Bitmap.HasAlphaChannel(), f.Alpha);
        const ietest::TRgbaPicture want =
            ietest::ReadRgbaPam(ietest::kMadeDir + "reference/" + f.File + "." + std::to_string(n) + ".pam");
        ASSERT_GT(want.Width, 0);
        EXPECT_LE(ietest::MaxDifference(ietest::ToRgba(run->Bitmap), want), f.Native == ie24RGB ? 0 : 1);
      }
    }
  }
}

TEST(Jxl, Parameters) {
  const std::vector<uint8_t> anim = ietest::MadeBytes("anim.jxl");
  const int delays[] = {100, 50, 70, 120};
  for (int n = 0; n < 4; ++n) {
    ietest::TReaderRun run;
    ASSERT_TRUE(run.Read(iftJXL, anim, true, [&](TIOParams& p) { p.SetImageIndex(n); })) << run.Reason;
    EXPECT_EQ(run.Bitmap.Width(), 0) << "a parameters-only read decodes nothing";
    EXPECT_EQ(run.Params.ImageCount(), 4);
    EXPECT_EQ(run.Params.ImageDelayTime(), delays[n]) << n;
    EXPECT_EQ(run.Params.Width(), 30);
    EXPECT_TRUE(run.Params.InputICCProfile_Assigned());
  }
  auto past = ietest::ReadFrame(iftJXL, anim, 4);
  EXPECT_TRUE(past->Aborting);
  EXPECT_NE(past->Reason.find("the file has 4"), std::string::npos) << past->Reason;
  vcl::TReadOnlyMemoryStream s(anim.data(), static_cast<int64_t>(anim.size()));
  EXPECT_EQ(IEFrameCount(iftJXL, s), 4);

  ietest::TReaderRun deep;
  ASSERT_TRUE(deep.Read(iftJXL, ietest::MadeBytes("deep.jxl"), true));
  EXPECT_EQ(deep.Params.BitsPerSample, 16);
  EXPECT_TRUE(deep.Params.Lossless);
}

// The code stream's orientation turns the picture only when asked; the boxes reach the parameters.
TEST(Jxl, OrientationAndBoxes) {
  const std::vector<uint8_t> bytes = ietest::MadeBytes("meta.jxl");
  auto stored = ietest::ReadFrame(iftJXL, bytes, 0);
  ASSERT_FALSE(stored->Aborting) << stored->Reason;
  EXPECT_EQ(stored->Bitmap.Width(), 33);
  EXPECT_EQ(stored->Params.EXIF_Orientation(), 6);
  EXPECT_NE(stored->Params.XMP_Info().find("xmpmeta"), std::string::npos);
  auto upright = ietest::ReadFrame(iftJXL, bytes, 0, [](TIOParams& p) { p.SetEnableAdjustOrientation(true); });
  ASSERT_FALSE(upright->Aborting);
  EXPECT_EQ(upright->Bitmap.Width(), 21);
  EXPECT_EQ(upright->Bitmap.Height(), 33);
  EXPECT_EQ(upright->Params.Width(), 21);
  EXPECT_EQ(upright->Params.EXIF_Orientation(), 1);
}

// Cuts (every eleventh, and each of the last 64) fail for the last frame; an earlier frame whose data is all there
// loads, as libjxl decodes it.
TEST(Jxl, CutAndDamagedFilesFail) {
  for (const auto& [file, last] : {std::pair{"alpha.jxl", 0}, std::pair{"anim.jxl", 3}, std::pair{"meta.jxl", 0}}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = ietest::MadeBytes(file);
    for (size_t n = 0; n < bytes.size(); n += n + 64 < bytes.size() ? 11 : 1) {
      const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
      auto run = ietest::ReadFrame(iftJXL, cut, last);
      EXPECT_TRUE(run->Aborting) << "cut at " << n;
      EXPECT_FALSE(run->Reason.empty()) << "cut at " << n;
    }
  }
  std::vector<uint8_t> damaged = ietest::MadeBytes("deep.jxl");
  for (size_t i = damaged.size() / 2; i < damaged.size(); ++i) damaged[i] = static_cast<uint8_t>(i * 37);
  auto run = ietest::ReadFrame(iftJXL, damaged, 0);
  EXPECT_TRUE(run->Aborting);
  const std::vector<uint8_t> notJxl{0xFF, 0xD8, 0xFF, 0xE0};
  EXPECT_TRUE(ietest::ReadFrame(iftJXL, notJxl, 0)->Aborting);
}

// A bare code stream (FF 0A) and the container are both found by detection.
TEST(Jxl, Detection) {
  for (const char* file : {"anim.jxl", "meta.jxl"}) {
    const std::vector<uint8_t> bytes = ietest::MadeBytes(file);
    vcl::TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(DetectStreamFileType(s), iftJXL) << file;
    EXPECT_EQ(s.Position(), 0);
  }
  EXPECT_EQ(ietest::MadeBytes("anim.jxl")[0], 0xFF) << "a bare code stream";
  EXPECT_EQ(ietest::MadeBytes("meta.jxl")[4], 'J') << "a container";
}

int FramesOf(const std::string& Path) {
  const std::vector<uint8_t> bytes = ietest::ReadBytes(Path);
  vcl::TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  return std::max(IEFrameCount(iftJXL, s), 1);
}

TEST(JxlCorpus, MatchesManifest) {
  ietest::CheckManifest(
      "jxl", {"jxl"},
      [](const std::string& Path, int Index, TIEBitmap& Out) { return ietest::LoadWithImageIO(Path, Index, false, Out); },
      FramesOf);
}

}  // namespace
}  // namespace ie
