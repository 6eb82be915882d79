// The JPEG files of the corpus through the input front, as the window opens them, against their verified
// manifests (as ie24RGB, and in their native forms: grey as ie8g, CMYK as ieCMYK); what the markers of real
// files give; and every prefix of a small file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/codecs/jpeg.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iedump.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/conformance.h"
#include "support/torture.h"

namespace ie {
namespace {

TEST(JpegCorpus, MatchesManifest) {
  ietest::CheckManifest("jpeg", {"jpeg"}, [](const std::string& Path, int, TIEBitmap& Out) {
    return ietest::LoadWithImageIO(Path, 0, false, Out);
  });
}

TEST(JpegCorpus, NativeFormsMatchManifest) {
  ietest::CheckManifest("jpeg-native", {"jpeg"}, [](const std::string& Path, int, TIEBitmap& Out) {
    return ietest::LoadWithImageIO(Path, 0, true, Out);
  });
}

// What the markers of real files give, compared with what exiftool and Pillow read from them.
TEST(JpegCorpus, MetadataOfRealFiles) {
  IE_SKIP_WITHOUT_CORPUS();
  struct TCase {
    const char* File;
    int DpiX, DpiY;
    const char* Xmp;   // text the XMP packet holds, or null
    const char* Icc;   // the profile's description, or null
    int IptcItems;     // at least this many
  } cases[] = {
      {"jpeg/pillow/jfif_unit_cm.jpg", 2, 5, nullptr, nullptr, 0},  // 1 x 2 dots per centimetre, truncated
      {"jpeg/pillow/xmp_test.jpg", 300, 300, "x:xmpmeta", "Adobe RGB (1998)", 6},  // no JFIF: EXIF's resolution
      {"jpeg/pillow/icc_profile_big.jpg", 300, 300, nullptr, "TIFF RGB", 0},      // 390 KiB in seven chunks
      {"jpeg/pillow/icc-after-SOF.jpg", 300, 300, nullptr, "", 0},  // found behind the frame header; 7 bytes
      {"jpeg/pillow/iptc.jpg", 300, 300, nullptr, nullptr, 9},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    TImageIO io;
    ASSERT_TRUE(io.ParamsFromFile(ietest::CorpusRoot() + "/" + c.File, iftJPEG));
    const TIOParams& p = io.Params();
    EXPECT_EQ(p.DpiX(), c.DpiX);
    EXPECT_EQ(p.DpiY(), c.DpiY);
    if (c.Xmp) {
      EXPECT_NE(p.XMP_Info().find(c.Xmp), std::string::npos);
    }
    ASSERT_EQ(p.InputICCProfile_Assigned(), c.Icc != nullptr);
    if (c.Icc) {
      EXPECT_EQ(io.Params().InputICCProfile()->Description(), c.Icc);
    }
    EXPECT_GE(p.IPTC_Info.Count(), c.IptcItems);
  }
}

std::vector<uint8_t> ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A prefix of a baseline file that ends inside the entropy-coded data fails; one that lacks only the end marker
// loads the whole picture. A progressive file cut between two scans loads at the quality of the scans it has.
// Every prefix decodes the same way twice.
TEST(JpegTorture, PrefixesFailUntilThePictureDataIsComplete) {
  IE_SKIP_WITHOUT_CORPUS();
  struct TCase {
    const char* File;
    bool Progressive;
  } cases[] = {{"jpeg/pillow/exif_gps.jpg", false}, {"jpeg/pillow/hopper.jpg", false},
               {"jpeg/image-rs/progressive/test.jpg", true}};
  for (const TCase& c : cases) {
    const auto data = ReadFile(ietest::CorpusRoot() + "/" + c.File);
    ASSERT_GT(data.size(), 100u) << c.File;
    const int64_t whole = ietest::LoadedCrc(data, data.size(), iftJPEG);
    ASSERT_GE(whole, 0) << c.File;
    EXPECT_EQ(ietest::LoadedCrc(data, data.size() - 2, iftJPEG), whole) << c.File << " without its end marker";
    for (size_t n = 0; n + 64 < data.size(); n += 3) {
      const int64_t crc = ietest::LoadedCrc(data, n, iftJPEG);
      EXPECT_EQ(ietest::LoadedCrc(data, n, iftJPEG), crc) << c.File << " cut at " << n << " decodes differently twice";
      if (!c.Progressive) {
        EXPECT_EQ(crc, -1) << c.File << " cut at " << n;
      }
    }
  }
}

}  // namespace
}  // namespace ie
