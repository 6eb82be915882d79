// Real files for the portable map, wireless bitmap, PCX, DCX and TGA readers: the public suites against their
// manifests, the made files of tests/data/extra against their netpbm references, and the torture of every
// prefix.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/formats/pcx.h"
#include "imaging/formats/pxm.h"
#include "imaging/formats/tga.h"
#include "imaging/model/iedump.h"
#include "imaging/io/ieimageio.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/conformance.h"
#include "support/torture.h"

namespace ie {
namespace {

namespace fs = std::filesystem;

// One reader call on a stream; a returned mask becomes the alpha channel, as the load pipeline does it.
using TReader = std::function<void(vcl::TStream&, TIEBitmap&, TIOParams&, TProgressRec&, std::unique_ptr<TIEMask>&)>;

const TReader kPxm = [](vcl::TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& r, std::unique_ptr<TIEMask>&) {
  DecodePxm(s, &b, p, false, r);
};
const TReader kWbmp = [](vcl::TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& r, std::unique_ptr<TIEMask>&) {
  DecodeWbmp(s, &b, p, false, r);
};
const TReader kPcx = [](vcl::TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& r, std::unique_ptr<TIEMask>&) {
  DecodePcx(s, &b, p, false, r, s.Size());
};
const TReader kDcx = [](vcl::TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& r, std::unique_ptr<TIEMask>&) {
  DecodeDcx(s, &b, p, false, r);
};
const TReader kTga = [](vcl::TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& r, std::unique_ptr<TIEMask>& m) {
  DecodeTga(s, &b, p, false, m, false, r);
};

// As the window opens a file: the format from the extension, by content when that load fails; a page of a DCX
// written behind "::".
bool LoadDefault(const std::string& Path, int Index, TIEBitmap& Out) {
  return ietest::LoadWithImageIO(Path, Index, false, Out);
}

int PageCount(const std::string& Path) {
  TImageIO io;
  return io.ParamsFromFile(Path, true) ? io.Params().ImageCount() : 0;
}

TEST(PxmCorpus, MatchesManifest) { ietest::CheckManifest("pnm", {"pnm"}, LoadDefault); }
TEST(WbmpCorpus, MatchesManifest) { ietest::CheckManifest("wbmp", {"wbmp"}, LoadDefault); }
TEST(PcxCorpus, MatchesManifest) { ietest::CheckManifest("pcx", {"pcx"}, LoadDefault); }
TEST(DcxCorpus, MatchesManifest) { ietest::CheckManifest("dcx", {"dcx"}, LoadDefault, PageCount); }
TEST(TgaCorpus, MatchesManifest) { ietest::CheckManifest("tga", {"tga"}, LoadDefault); }

// --- made files against their references

struct TPam {
  int Width = 0, Height = 0, Channels = 0, MaxVal = 0;
  std::vector<int> Samples;
};

TPam ReadPam(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t end = data.find("ENDHDR\n") + 7;
  std::istringstream header(data.substr(0, end));
  TPam pam;
  for (std::string key; header >> key;) {
    if (key == "WIDTH") header >> pam.Width;
    if (key == "HEIGHT") header >> pam.Height;
    if (key == "DEPTH") header >> pam.Channels;
    if (key == "MAXVAL") header >> pam.MaxVal;
  }
  const size_t bytes = pam.MaxVal > 255 ? 2 : 1;
  const size_t count = size_t(pam.Width) * pam.Height * pam.Channels;
  for (size_t i = 0; i < count && end + bytes * (i + 1) <= data.size(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data() + end + bytes * i);
    pam.Samples.push_back(bytes == 2 ? p[0] << 8 | p[1] : p[0]);
  }
  return pam;
}

// Our canonical samples as a PAM would hold them.
TPam FromDump(const TIEDumpImage& Dump) {
  TPam pam{Dump.Width, Dump.Height, Dump.Channels, Dump.BitDepth == 16 ? 65535 : 255, {}};
  for (size_t i = 0; i < Dump.Samples.size(); i += Dump.BitDepth / 8) {
    uint16_t v = Dump.Samples[i];
    if (Dump.BitDepth == 16) std::memcpy(&v, &Dump.Samples[i], 2);
    pam.Samples.push_back(v);
  }
  return pam;
}

// The reference at our sample range (truncating, as the readers scale) and channel count (grey repeated).
TPam Normalised(const TPam& Ref, const TPam& Ours) {
  TPam n{Ref.Width, Ref.Height, Ours.Channels, Ours.MaxVal, {}};
  const int64_t repeat = Ref.Channels == 1 && Ours.Channels == 3 ? 3 : 1;
  for (int v : Ref.Samples)
    for (int64_t i = 0; i < repeat; ++i) n.Samples.push_back(static_cast<int>(int64_t{v} * Ours.MaxVal / Ref.MaxVal));
  return n;
}

TEST(MadeFiles, MatchTheirNetpbmReferences) {
  const fs::path dir = fs::path(IE_SOURCE_DIR) / "tests/data/extra";
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir / "reference")) {
    // <file>.pam or <file>.<page>.pam
    std::string name = entry.path().stem().string();
    int page = 0;
    if (const auto dot = name.rfind('.'); std::isdigit(static_cast<unsigned char>(name[dot + 1]))) {
      page = std::stoi(name.substr(dot + 1));
      name.resize(dot);
    }
    TIEBitmap bmp;
    ASSERT_TRUE(ietest::LoadWithImageIO((dir / name).string(), page, true, bmp)) << name;
    TIEDumpImage dump;
    ASSERT_TRUE(IEDumpImage(bmp, dump));
    const TPam ours = FromDump(dump);
    const TPam ref = Normalised(ReadPam(entry.path()), ours);
    EXPECT_EQ(ours.Width, ref.Width) << entry.path();
    EXPECT_EQ(ours.Height, ref.Height) << entry.path();
    EXPECT_TRUE(ours.Samples == ref.Samples) << entry.path();
    ++checked;
  }
  EXPECT_GE(checked, 10);
}

// --- torture

std::vector<uint8_t> ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TTortureCase {
  const char* File;  // below the corpus root
  TIOFileType Format;
  size_t HeaderEnd;  // shorter prefixes fail; longer ones load, unless too short for the picture they declare
                     // or (PNM, WBMP, TGA) cut inside the rows
};

TEST(PxmPcxTgaTorture, PrefixesLoadOrFailAsStatedAndRepeat) {
  IE_SKIP_WITHOUT_CORPUS();
  // Small files are cut everywhere, large ones at about a hundred places.
  const TTortureCase cases[] = {
      {"pnm/image-rs/images/issue-794.pbm", iftPXM, 7},  {"pnm/wuffs/hippopotamus.pgm", iftPXM, 10},
      {"pnm/pillow/hopper_8bit_plain.ppm", iftPXM, 12},  {"wbmp/wuffs/muybridge-frame-000.wbmp", iftWBMP, 4},
      {"pcx/pillow/p_4_planes.pcx", iftPCX, 128},         {"pcx/pillow/pil184.pcx", iftPCX, 128},
      {"dcx/pillow/hopper.dcx", iftDCX, 4100 + 128},      {"tga/image-rs/testsuite/b5-cmap.tga", iftTGA, 17},
      {"tga/pillow/cross_scan_line.tga", iftTGA, 17},     {"tga/pillow/rgb32rle.tga", iftTGA, 17},
  };
  for (const TTortureCase& c : cases) {
    const auto data = ReadFile(ietest::CorpusRoot() + "/" + c.File);
    ASSERT_FALSE(data.empty()) << c.File;
    const size_t step = data.size() <= 4096 ? 1 : data.size() / 97;
    for (size_t n = 0; n <= data.size(); n = n == data.size() ? n + 1 : std::min(n + step, data.size())) {
      std::string reason;
      const int64_t crc = ietest::LoadedCrc(data, n, c.Format, nullptr, &reason);
      EXPECT_EQ(ietest::LoadedCrc(data, n, c.Format), crc) << c.File << " cut at " << n << " decodes differently twice";
      if (n < c.HeaderEnd) {
        EXPECT_LT(crc, 0) << c.File << " cut at " << n;
      } else if (crc < 0) {
        // The decode limits refuse a picture its bytes could not hold; a reader that tells a cut file fails it.
        EXPECT_TRUE(reason == "it declares a picture larger than its data could hold" ||
                    (c.Format != iftPCX && c.Format != iftDCX && reason.starts_with("truncated after row ")))
            << c.File << " cut at " << n << ": " << reason;
        EXPECT_LT(n, data.size()) << c.File;
      }
    }
  }
}

}  // namespace
}  // namespace ie
