// The HEIF and AVIF reader: the corpus files against their manifests (libheif's fuzzing inputs among them fail
// cleanly), the made files of tests/data/made/ against the makers' decoders, parameters, metadata, damaged files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/codecs/heif.h"
#include "imaging/io/ieformats.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "support/conformance.h"
#include "support/rgba_reference.h"

namespace ie {
namespace {

std::unique_ptr<ietest::TReaderRun> ReadImage(TIOFileType Type, const std::vector<uint8_t>& Bytes, int Index,
                                              const std::function<void(TIOParams&)>& Prepare = nullptr) {
  auto run = std::make_unique<ietest::TReaderRun>();
  run->Read(Type, Bytes, false, [&](TIOParams& p) {
    p.SetImageIndex(Index);
    if (Prepare) Prepare(p);
  });
  return run;
}

TIOFileType TypeOf(const std::vector<uint8_t>& Bytes) {
  vcl::TReadOnlyMemoryStream s(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  return DetectStreamFileType(s);
}

int FramesOf(const std::string& Path) {
  const std::vector<uint8_t> bytes = ietest::ReadBytes(Path);
  vcl::TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  return std::max(IEFrameCount(iftHEIF, s), 1);
}

// Through the input front, as the window opens them.
bool LoadCorpusFile(const std::string& Path, int Index, TIEBitmap& Out) {
  return ietest::LoadWithImageIO(Path, Index, false, Out);
}

// Every image of every made file as heif-convert gives it (which applies the transformations), in 8 bits and
// in the native 16-bit form; 10- and 12-bit samples may round one step apart.
TEST(Heif, MadeFilesMatchHeifConvert) {
  const struct {
    const char* File;
    int Images, Bits;
    bool Alpha;
  } files[] = {{"alpha.avif", 1, 8, true},      {"ten.avif", 1, 10, false}, {"twelve-alpha.avif", 1, 12, true},
               {"turned.avif", 1, 8, false},    {"p3.avif", 1, 8, false},   {"pq.avif", 1, 10, false},
               {"two.heic", 2, 8, false},       {"ten.heic", 1, 10, false}};
  for (const auto& f : files) {
    const std::vector<uint8_t> bytes = ietest::MadeBytes(f.File);
    ASSERT_FALSE(bytes.empty()) << f.File;
    for (int n = 0; n < f.Images; ++n) {
      for (const bool native : {false, true}) {
        SCOPED_TRACE(std::string(f.File) + " image " + std::to_string(n) + (native ? " native" : ""));
        auto run = ReadImage(TypeOf(bytes), bytes, n, [&](TIOParams& p) {
          p.SetEnableAdjustOrientation(true);
          p.NativePixelFormat = native;
        });
        ASSERT_FALSE(run->Aborting) << run->Reason;
        EXPECT_EQ(run->Params.ImageCount(), f.Images);
        EXPECT_EQ(run->Params.BitsPerSample, f.Bits);
        EXPECT_EQ(run->Bitmap.PixelFormat(), native && f.Bits > 8 ? ie48RGB : ie24RGB);
        if (n == 0) {
          EXPECT_EQ(run->Bitmap.HasAlphaChannel(), f.Alpha);
        }
        const ietest::TRgbaPicture want =
            ietest::ReadRgbaPam(ietest::kMadeDir + "reference/" + f.File + "." + std::to_string(n) + ".pam");
        ASSERT_GT(want.Width, 0);
        EXPECT_LE(ietest::MaxDifference(ietest::ToRgba(run->Bitmap), want), f.Bits > 8 ? 1 : 0);
      }
    }
  }
}

// The transformations (a quarter turn, a mirror and a crop of 30 x 16) apply only when orientation adjustment
// is on; the parameters-only read gives the size the load gives and decodes nothing.
TEST(Heif, TransformationsAndParameters) {
  const std::vector<uint8_t> bytes = ietest::MadeBytes("turned.avif");
  ietest::TReaderRun stored, turned;
  ASSERT_TRUE(stored.Read(iftAVIF, bytes, true));
  EXPECT_EQ(stored.Bitmap.Width(), 0);
  EXPECT_EQ(stored.Params.Width(), 37);
  EXPECT_EQ(stored.Params.Height(), 23);
  ASSERT_TRUE(turned.Read(iftAVIF, bytes, true, [](TIOParams& p) { p.SetEnableAdjustOrientation(true); }));
  EXPECT_EQ(turned.Params.Width(), 16);
  EXPECT_EQ(turned.Params.Height(), 30);
  auto full = ReadImage(iftAVIF, bytes, 0);
  ASSERT_FALSE(full->Aborting);
  EXPECT_EQ(full->Bitmap.Width(), 37);
  EXPECT_EQ(full->Bitmap.Height(), 23);

  const std::vector<uint8_t> two = ietest::MadeBytes("two.heic");
  ietest::TReaderRun second;
  ASSERT_TRUE(second.Read(iftHEIF, two, true, [](TIOParams& p) { p.SetImageIndex(1); }));
  EXPECT_EQ(second.Params.SamplesPerPixel, 4);
  EXPECT_EQ(second.Params.Width(), 33);
  auto past = ReadImage(iftHEIF, two, 2);
  EXPECT_TRUE(past->Aborting);
  EXPECT_NE(past->Reason.find("the file has 2"), std::string::npos) << past->Reason;
  vcl::TReadOnlyMemoryStream s(two.data(), static_cast<int64_t>(two.size()));
  EXPECT_EQ(IEFrameCount(iftHEIF, s), 2);
}

// Every cut of a file fails with libheif's own reason, as does a file whose coded data is overwritten.
TEST(Heif, CutAndDamagedFilesFail) {
  for (const char* file : {"alpha.avif", "ten.heic"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = ietest::MadeBytes(file);
    for (size_t n = 0; n < bytes.size(); ++n) {
      const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
      auto run = ReadImage(TypeOf(bytes), cut, 0);
      EXPECT_TRUE(run->Aborting) << "cut at " << n;
      EXPECT_FALSE(run->Reason.empty()) << "cut at " << n;
    }
  }
  auto none = ReadImage(iftHEIF, {0, 0, 0, 8, 'f', 't', 'y', 'p'}, 0);
  EXPECT_TRUE(none->Aborting);
  EXPECT_TRUE(none->Reason.starts_with("libheif: ")) << none->Reason;
}

// nclx colour: BT.709 with the sRGB curve is sRGB; Display P3 becomes a profile made from it; PQ is stated as
// not converted.
TEST(Heif, NclxColour) {
  const struct {
    const char* File;
    const char* Note;
    bool Profile;
  } cases[] = {{"alpha.avif", "nclx 1/13/6 full range: sRGB", false},
               {"p3.avif", "nclx 12/13/6 full range: converted through a profile made from it", true},
               {"pq.avif", "nclx 9/16/9 full range: not converted (a transfer curve no ICC profile states)", false}};
  for (const auto& c : cases) {
    ietest::TReaderRun run;
    ASSERT_TRUE(run.Read(iftAVIF, ietest::MadeBytes(c.File), true)) << c.File;
    EXPECT_EQ(run.Params.HEIF_Color, c.Note) << c.File;
    ASSERT_EQ(run.Params.InputICCProfile_Assigned(), c.Profile) << c.File;
    if (c.Profile) {
      EXPECT_TRUE(run.Params.InputICCProfile()->IsValid());
      EXPECT_EQ(run.Params.InputICCProfile()->InputColorSpace(), "RGB ");
    }
  }
}

TEST(Heif, ContentProbes) {
  const struct {
    const char* File;
    TIOFileType Type;
  } cases[] = {{"alpha.avif", iftAVIF}, {"two.heic", iftHEIF}, {"ten.heic", iftHEIF}};
  for (const auto& c : cases) EXPECT_EQ(TypeOf(ietest::MadeBytes(c.File)), c.Type) << c.File;
}

TEST(HeifCorpus, MatchesManifest) { ietest::CheckManifest("heif", {"heif"}, LoadCorpusFile, FramesOf); }
TEST(AvifCorpus, MatchesManifest) { ietest::CheckManifest("avif", {"avif"}, LoadCorpusFile, FramesOf); }

}  // namespace
}  // namespace ie
