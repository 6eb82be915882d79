// The PNG files of the corpus through the input front, as the window opens them, against their verified
// manifest; the 16-bit grey files once more in their native form; and every prefix of small files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/codecs/png.h"
#include "imaging/model/iedump.h"
#include "imaging/io/ieimageio.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/conformance.h"
#include "support/torture.h"

namespace ie {
namespace {

TEST(PngCorpus, MatchesManifest) {
  ietest::CheckManifest("png", {"png"}, [](const std::string& Path, int, TIEBitmap& Out) {
    return ietest::LoadWithImageIO(Path, 0, false, Out);
  });
}

// In the native pixel formats: palettes stay indices (their alpha from tRNS), grey stays grey, and 16-bit grey
// keeps its 16-bit samples.
TEST(PngCorpus, NativeFormsMatchManifest) {
  ietest::CheckManifest("png-native", {"png"}, [](const std::string& Path, int, TIEBitmap& Out) {
    return ietest::LoadWithImageIO(Path, 0, true, Out);
  });
}

// What the chunk scan and libpng find in real files: international text, XMP, an ICC profile.
TEST(PngCorpus, MetadataOfRealFiles) {
  IE_SKIP_WITHOUT_CORPUS();
  struct TCase {
    const char* File;
    const char* Chunk;  // a line of PNG_Chunks, or null
    const char* Xmp;    // text the XMP packet holds, or null
    const char* Icc;    // the profile's description, or null
  } cases[] = {
      {"png/pngsuite/ctzn0g04.png", "Disclaimer=Freeware.", nullptr, nullptr},
      {"png/pngsuite/ctjn0g04.png", "Disclaimer=フリーウェア。", nullptr, nullptr},
      {"png/pillow/xmp_tags_orientation.png", nullptr, "tiff:Orientation", "ColorMatch RGB"},
      {"png/pillow/icc_profile.png", nullptr, nullptr, "sRGB IEC61966-2.1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    TImageIO io;
    ASSERT_TRUE(io.ParamsFromFile(ietest::CorpusRoot() + "/" + c.File, iftPNG));
    const TIOParams& p = io.Params();
    if (c.Chunk) {
      EXPECT_NE(std::find(p.PNG_Chunks.begin(), p.PNG_Chunks.end(), c.Chunk), p.PNG_Chunks.end());
      EXPECT_EQ(p.PNG_Chunks.size(), p.PNG_TextKeys.size());
    }
    if (c.Xmp) {
      EXPECT_NE(p.XMP_Info().find(c.Xmp), std::string::npos);
    } else {
      EXPECT_TRUE(p.XMP_Info().empty());
    }
    ASSERT_EQ(p.InputICCProfile_Assigned(), c.Icc != nullptr);
    if (c.Icc) {
      EXPECT_TRUE(io.Params().InputICCProfile()->IsValid());
      EXPECT_EQ(io.Params().InputICCProfile()->Description(), c.Icc);
    }
  }
}

std::vector<uint8_t> ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A prefix loads exactly when it holds all the image data: the end chunk, and what follows the last IDAT chunk,
// may be missing. Every prefix decodes the same way twice.
TEST(PngTorture, PrefixesLoadOnlyWithAllTheImageData) {
  IE_SKIP_WITHOUT_CORPUS();
  // Interlaced palette, text before the image data, animation chunks after it.
  for (const char* file : {"png/pngsuite/basi3p02.png", "png/pngsuite/ct1n0g04.png", "png/image-rs/apng/rgba16.png"}) {
    const auto data = ReadFile(ietest::CorpusRoot() + "/" + file);
    ASSERT_GT(data.size(), 33u) << file;
    size_t imageDataEnd = 0;  // just after the CRC of the last IDAT chunk
    for (size_t pos = 8; pos + 12 <= data.size();) {
      const size_t length = size_t(data[pos]) << 24 | data[pos + 1] << 16 | data[pos + 2] << 8 | data[pos + 3];
      if (std::equal(data.begin() + static_cast<long>(pos) + 4, data.begin() + static_cast<long>(pos) + 8, "IDAT"))
        imageDataEnd = pos + 12 + length;
      pos += 12 + length;
    }
    const int64_t whole = ietest::LoadedCrc(data, data.size(), iftPNG);
    ASSERT_GE(whole, 0) << file;
    for (size_t n = 0; n <= data.size(); ++n) {
      const int64_t crc = ietest::LoadedCrc(data, n, iftPNG);
      EXPECT_EQ(ietest::LoadedCrc(data, n, iftPNG), crc) << file << " cut at " << n << " decodes differently twice";
      EXPECT_EQ(crc, n >= imageDataEnd ? whole : -1) << file << " cut at " << n;
    }
  }
}

}  // namespace
}  // namespace ie
