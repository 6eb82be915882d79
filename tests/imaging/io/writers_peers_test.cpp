// Round trips of every writer through independent decoders (libpng's pngtopam, libjpeg's djpeg, libtiff's
// tiff2rgba, libwebp's dwebp, netpbm's giftopnm, ...): lossless outputs give back every sample, lossy ones
// stay close. A test whose decoder is not installed skips with its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "imaging/io/ieimageio.h"
#include "support/peer_decode.h"
#include "support/write_pictures.h"

using namespace ie;
using namespace ietest;

namespace {

namespace fs = std::filesystem;

fs::path TempFile(const std::string& Name) {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("ie_peers_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir / Name;
}

void Save(const fs::path& File, const std::vector<uint8_t>& Bytes) {
  std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()),
                                              static_cast<std::streamsize>(Bytes.size()));
}

// The picture that Command (with {} for the file) decodes from the written bytes.
TPeerImage PeerDecode(const std::string& Command, const std::string& Extension, const std::vector<uint8_t>& Bytes) {
  const fs::path file = TempFile("peer" + Extension);
  Save(file, Bytes);
  std::string command = Command;
  command.replace(command.find("{}"), 2, "'" + file.string() + "'");
  bool ok = false;
  const std::vector<uint8_t> out = RunCapture(command, ok);
  EXPECT_TRUE(ok) << command;
  return ParseNetpbm(out);
}

struct TCase {
  TIEPixelFormat Format;
  bool Alpha;
  TIEWriteOptions Options = {};
  int Colours = 200;  // of a palette picture
};

std::string Describe(const TCase& C) {
  return std::string(IEPixelFormatName(C.Format)) + (C.Alpha ? " alpha" : "") + " depth " +
         std::to_string(C.Options.Depth) + (C.Options.Progressive ? " progressive" : "") + " colours " +
         std::to_string(C.Colours);
}

// Every sample back as written, the channel layouts aside (a peer may give grey as RGB, or add alpha).
void ExpectLossless(const char* Writer, const std::string& Command, const std::string& Extension,
                    const std::vector<TCase>& Cases) {
  for (const TCase& c : Cases) {
    TIEBitmap b;
    MakePicture(b, c.Format, c.Alpha, 37, 11, c.Colours);
    const std::vector<uint8_t> file = WriteWith(Writer, b, c.Options);
    ASSERT_FALSE(file.empty()) << Describe(c);
    const TPeerImage peer = PeerDecode(Command, Extension, file);
    TIEWriteRows rows(b, c.Options.Depth);
    TPeerImage ours{rows.Width(), rows.Height(), rows.Channels(), rows.BitDepth(), {}};
    ours.Samples.resize(rows.RowBytes() * static_cast<size_t>(rows.Height()));
    for (int y = 0; y < rows.Height(); ++y) rows.Row(y, ours.Samples.data() + rows.RowBytes() * static_cast<size_t>(y));
    ASSERT_EQ(peer.Width, ours.Width) << Describe(c);
    ASSERT_EQ(peer.Height, ours.Height) << Describe(c);
    EXPECT_EQ(peer.BitDepth, ours.BitDepth) << Describe(c);
    EXPECT_TRUE(AsRGBA(peer) == AsRGBA(ours)) << Writer << " " << Describe(c);
  }
}

}  // namespace

TEST(WriterPeers, PngThroughLibpng) {
  if (!HaveTool("pngtopam")) GTEST_SKIP() << "pngtopam (netpbm) is not installed";
  TIEWriteOptions interlaced, deeper, best;
  interlaced.Progressive = true;
  deeper.Depth = 16;
  best.Quality = 95;
  ExpectLossless("png", "pngtopam -alphapam {}", ".png",
                 {{ie1g, false},
                  {ie8p, false, {}, 2},
                  {ie8p, false, {}, 3},
                  {ie8p, false, {}, 16},
                  {ie8p, false},
                  {ie8p, true},
                  {ie8g, false},
                  {ie8g, true},
                  {ie16g, false},
                  {ie16g, true},
                  {ie24RGB, false},
                  {ie24RGB, true},
                  {ie48RGB, false},
                  {ie48RGB, true},
                  {ie24RGB, true, interlaced},
                  {ie8p, false, interlaced, 5},
                  {ie24RGB, false, deeper},
                  {ie48RGB, true, best}});
}

namespace {

// A picture with smooth areas, edges and fine texture, as lossy coders meet in photographs.
void MakePhoto(TIEBitmap& B, TIEPixelFormat Format, int W = 160, int H = 120) {
  ASSERT_TRUE(B.Allocate(W, H, Format));
  const int channels = Format == ie8g ? 1 : 3;
  for (int y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(B.GetScanline(y));
    for (int x = 0; x < W; ++x)
      for (int k = 0; k < channels; ++k) {
        const double v = 128 + 90 * std::sin(x * 0.05 * (k + 1)) * std::cos(y * 0.07) + ((x * 7 + y * 13 + k) % 17) +
                         (x > W / 2 && y > H / 3 ? 40 : 0);
        row[x * channels + k] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  }
}

// The picture as a PPM or PGM for a reference encoder.
std::vector<uint8_t> AsNetpbm(TIEBitmap& B) {
  const TPeerImage s = Samples(B);
  std::string header = (s.Channels == 1 ? "P5\n" : "P6\n") + std::to_string(s.Width) + " " + std::to_string(s.Height) + "\n255\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), s.Samples.begin(), s.Samples.end());
  return out;
}

// Our lossy file against the reference encoder's at the same settings: quality within 0.5 dB of PSNR, size
// within 2 %.
void ExpectLikeReference(TIEBitmap& B, const std::vector<uint8_t>& Ours, const std::string& Reference,
                         const std::string& Decoder, const std::string& Extension, const std::string& What) {
  const fs::path in = TempFile("reference-in" + std::string(Samples(B).Channels == 1 ? ".pgm" : ".ppm"));
  const fs::path ref = TempFile("reference" + Extension);
  Save(in, AsNetpbm(B));
  std::string command = Reference;
  command.replace(command.find("{in}"), 4, "'" + in.string() + "'");
  command.replace(command.find("{out}"), 5, "'" + ref.string() + "'");
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  std::ifstream file(ref, std::ios::binary);
  const std::vector<uint8_t> theirs{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const TPeerImage original = Samples(B);
  const double ours = Psnr(original, PeerDecode(Decoder, Extension, Ours));
  const double reference = Psnr(original, PeerDecode(Decoder, Extension, theirs));
  EXPECT_GT(ours, 25) << What;
  EXPECT_NEAR(ours, reference, 0.5) << What;
  EXPECT_NEAR(static_cast<double>(Ours.size()), static_cast<double>(theirs.size()), 0.02 * theirs.size()) << What;
}

}  // namespace

TEST(WriterPeers, JpegLikeCjpeg) {
  if (!HaveTool("cjpeg") || !HaveTool("djpeg")) GTEST_SKIP() << "cjpeg and djpeg (libjpeg-turbo-progs) are not installed";
  const struct {
    TIEPixelFormat Format;
    int Quality;
    TIEChroma Chroma;
    bool Progressive;
    const char* Flags;
  } cases[] = {
      {ie24RGB, 85, TIEChroma::Default, false, "-quality 85 -sample 2x2"},
      {ie24RGB, 50, TIEChroma::s444, false, "-quality 50 -sample 1x1"},
      {ie24RGB, 95, TIEChroma::s422, true, "-quality 95 -sample 2x1 -progressive"},
      {ie8g, 75, TIEChroma::Default, false, "-quality 75 -grayscale"},
  };
  for (const auto& c : cases) {
    TIEBitmap b;
    MakePhoto(b, c.Format);
    TIEWriteOptions options;
    options.Quality = c.Quality;
    options.Subsampling = c.Chroma;
    options.Progressive = c.Progressive;
    const std::vector<uint8_t> ours = WriteWith("jpeg", b, options);
    ExpectLikeReference(b, ours, std::string("cjpeg -optimize ") + c.Flags + " -outfile {out} {in}", "djpeg -pnm {}", ".jpg",
                        c.Flags);
  }
  // CMYK keeps its four components (Adobe's inverted ink) and comes back as written.
  TIEBitmap cmyk;
  MakePicture(cmyk, ieCMYK, false, 16, 16);
  TIEWriteOptions best;
  best.Quality = 100;
  best.Subsampling = TIEChroma::s444;
  const std::vector<uint8_t> file = WriteWith("jpeg", cmyk, best);
  TImageIO io;
  io.SetNativePixelFormat(true);
  ASSERT_TRUE(io.LoadFromBuffer(file.data(), static_cast<int64_t>(file.size()), iftJPEG));
  ASSERT_EQ(io.IEBitmap()->PixelFormat(), ieCMYK);
  int worst = 0;
  for (int y = 0; y < 16; ++y)
    for (int i = 0; i < 64; ++i)
      worst = std::max(worst, std::abs(static_cast<const uint8_t*>(io.IEBitmap()->GetScanline(y))[i] -
                                       static_cast<const uint8_t*>(cmyk.GetScanline(y))[i]));
  EXPECT_LE(worst, 8);
}
