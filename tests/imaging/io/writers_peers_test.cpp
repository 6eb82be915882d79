// Round trips of every writer through independent decoders (libpng's pngtopam, libjpeg's djpeg, libtiff's
// tiff2rgba, libwebp's dwebp, netpbm's giftopnm, ...): lossless outputs give back every sample, lossy ones
// stay close. A test whose decoder is not installed skips with its name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
