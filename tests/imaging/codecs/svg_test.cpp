// SVG drawings: their own size or the size asked for, over transparency; references outside the file are
// never loaded; SVGZ; sizes past the decode limits and broken documents fail with their reason; the system's
// SVG files against rsvg-convert.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/conformance.h"
#include "support/peer_decode.h"
#include "support/rgba_reference.h"

namespace ie {
namespace {

struct TLoad {
  TImageIO io;
  bool ok = false;
  explicit TLoad(const std::string& Svg, int W = 0, int H = 0) {
    if (W || H) {
      io.Params().AutoScaleImport = true;
      io.Params().LoadToWidth = W;
      io.Params().LoadToHeight = H;
    }
    vcl::TReadOnlyMemoryStream s(Svg.data(), static_cast<int64_t>(Svg.size()));
    ok = io.LoadFromStream(s, iftNone);
  }
  TIEBitmap& B() { return *io.IEBitmap(); }
};

// Red, green and blue of a pixel of the drawing, which carries its alpha in the pixels.
TRGB Rgb(TIEBitmap& B, int x, int y) {
  const TRGBA p = B.GetPixels_ie32RGB(x, y);
  return CreateRGB(p.r, p.g, p.b);
}

// A red square over the left half of a drawing of the given size attributes.
std::string Drawing(const std::string& Size) {
  return "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" " + Size +
         "><rect x=\"0\" y=\"0\" width=\"50%\" height=\"100%\" fill=\"#ff0000\" fill-opacity=\"0.5\"/></svg>";
}

TEST(SvgReader, OwnSizeOrTheSizeAskedForOverTransparency) {
  const struct {
    std::string Size;
    int AskW, AskH, W, H;
  } cases[] = {
      {"width=\"2in\" height=\"1in\"", 0, 0, 192, 96},  // 96 pixels an inch
      {"viewBox=\"0 0 40 20\"", 0, 0, 40, 20},
      {"width=\"100%\" height=\"100%\" viewBox=\"0 0 40 20\"", 0, 0, 40, 20},
      {"width=\"10.2\" height=\"6\"", 0, 0, 11, 6},  // rounded up
      {"viewBox=\"0 0 40 20\"", 100, 0, 100, 50},
      {"viewBox=\"0 0 40 20\"", 0, 10, 20, 10},
      {"viewBox=\"0 0 40 20\"", 100, 100, 100, 50},  // within both, the aspect kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size + " asked " + std::to_string(c.AskW) + "x" + std::to_string(c.AskH));
    TLoad l(Drawing(c.Size), c.AskW, c.AskH);
    ASSERT_TRUE(l.ok) << l.io.FailureReason();
    EXPECT_EQ(l.io.Params().FileType, iftSVG);
    ASSERT_EQ(l.B().Width(), c.W);
    ASSERT_EQ(l.B().Height(), c.H);
    ASSERT_EQ(l.B().PixelFormat(), ie32RGB);
    ASSERT_EQ(l.B().AlphaLocation(), iaRGBA);
    // Half-opaque red on the left (unpremultiplied), nothing on the right.
    const int y = c.H / 2;
    EXPECT_EQ(Rgb(l.B(), 1, y), CreateRGB(255, 0, 0));
    EXPECT_NEAR(l.B().GetAlpha(1, y), 128, 1);
    EXPECT_EQ(l.B().GetAlpha(c.W - 2, y), 0);
  }
}

TEST(SvgReader, OnlyDataInsideTheFileIsDrawn) {
  // One red pixel as a PNG: inline it is drawn; the same file by name, by file URL or by network URL is not.
  const std::string png64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("svg_refs_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string pngFile = (dir / "red.png").string();
  {
    std::string bytes;
    const std::string table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int bits = 0, acc = 0;
    for (char c : png64) {
      if (c == '=') break;
      acc = acc << 6 | static_cast<int>(table.find(c));
      if ((bits += 6) >= 8) bytes += static_cast<char>(acc >> (bits -= 8) & 0xFF);
    }
    std::ofstream(pngFile, std::ios::binary) << bytes;
  }
  const auto image = [](const std::string& Href) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"4\" "
           "height=\"4\"><image width=\"4\" height=\"4\" xlink:href=\"" + Href + "\"/></svg>";
  };
  const struct {
    std::string Href;
    bool Drawn;
  } cases[] = {{"data:image/png;base64," + png64, true},
               {"red.png", false},
               {pngFile, false},
               {"file://" + pngFile, false},
               {"http://127.0.0.1:9/red.png", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Href);
    const std::string svgFile = (dir / "refs.svg").string();
    std::ofstream(svgFile) << image(c.Href);
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFileAuto(svgFile)) << io.FailureReason();
    EXPECT_EQ(io.IEBitmap()->GetAlpha(2, 2), c.Drawn ? 255 : 0);
    if (c.Drawn) {
      EXPECT_EQ(Rgb(*io.IEBitmap(), 2, 2), CreateRGB(255, 0, 0));
    }
  }
  std::filesystem::remove_all(dir);
}

// SVGZ: the same document through gzip is recognised by its content and draws the same; a damaged, cut or
// not-SVG gzip stream fails or is not recognised.
TEST(SvgReader, CompressedDrawings) {
  const std::string svg = Drawing("width=\"20\" height=\"10\"");
  const auto gzip = [](const std::string& Text) {
    std::vector<uint8_t> out(Text.size() + 64);
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Text.data()));
    z.avail_in = static_cast<uInt>(Text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  const auto typeOf = [](const std::vector<uint8_t>& Bytes) {
    vcl::TReadOnlyMemoryStream s(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    return DetectStreamFileType(s);
  };
  const std::vector<uint8_t> svgz = gzip(svg);
  EXPECT_EQ(typeOf(svgz), iftSVG);
  EXPECT_EQ(typeOf(gzip("<html>no drawing</html>")), iftNone);
  TLoad plain(svg);
  TImageIO io;
  ASSERT_TRUE(io.LoadFromBuffer(svgz.data(), static_cast<int64_t>(svgz.size()), iftNone)) << io.FailureReason();
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(ietest::MaxDifference(ietest::ToRgba(*io.IEBitmap()), ietest::ToRgba(plain.B())), 0);

  std::vector<uint8_t> cut(svgz.begin(), svgz.end() - 12);
  io.LoadFromBuffer(cut.data(), static_cast<int64_t>(cut.size()), iftSVG);
  EXPECT_TRUE(io.Aborting());
  EXPECT_NE(io.FailureReason().find("ends early"), std::string::npos) << io.FailureReason();
  std::vector<uint8_t> damaged = svgz;
  damaged[12] ^= 0xFF;
  io.LoadFromBuffer(damaged.data(), static_cast<int64_t>(damaged.size()), iftSVG);
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.FailureReason().empty());
}

TEST(SvgReader, SizesPastTheLimitsAndBrokenDocumentsFail) {
  // The size is known without rendering; the picture is refused before anything is rendered.
  const std::string huge = Drawing("width=\"200000\" height=\"200000\"");
  TImageIO params;
  ASSERT_TRUE(params.ParamsFromBuffer(huge.data(), static_cast<int64_t>(huge.size()), iftNone));
  EXPECT_EQ(params.Params().Width(), 200000);
  TLoad big(huge);
  EXPECT_FALSE(big.ok);
  EXPECT_NE(big.io.FailureReason(), "");

  const struct {
    std::string File, Reason;
  } cases[] = {
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect", "not a readable SVG document"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"4\" height=\"4\"/></svg>",
       "the drawing has neither an absolute width and height nor a viewBox"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 0 4\"/>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    TLoad l(c.File);
    EXPECT_FALSE(l.ok);
    EXPECT_TRUE(l.io.FailureReason().starts_with(c.Reason)) << l.io.FailureReason();
    EXPECT_NE(l.io.FailureReason(), "");
  }
}

// The largest difference of premultiplied samples between two drawings (the renderer's own form: unpremultiplied,
// a step at a small alpha becomes many); 256 when their sizes differ.
int PremultipliedDifference(const ietest::TRgbaPicture& A, const ietest::TRgbaPicture& B) {
  if (A.Width != B.Width || A.Height != B.Height || A.Rgba.size() != B.Rgba.size()) return 256;
  int most = 0;
  for (size_t i = 0; i < A.Rgba.size(); i += 4)
    for (size_t k = 0; k < 4; ++k) {
      const int a = k == 3 ? 255 : A.Rgba[i + 3], b = k == 3 ? 255 : B.Rgba[i + 3];
      most = std::max(most, std::abs((A.Rgba[i + k] * a + 127) / 255 - (B.Rgba[i + k] * b + 127) / 255));
    }
  return most;
}

// SVG files of the system (the icon theme, tablet layouts and others below /usr/share) against rsvg-convert:
// tests/data/conformance/svg-system.manifest lists them with the checksum of our rendering (or BAD where
// neither renders one), verified against rsvg-convert when it was written. Files this machine lacks are
// passed over; without any of them, or without rsvg-convert, the test is skipped. IE_UPDATE_MANIFESTS=1
// lists every sixth SVG file of /usr/share anew.
TEST(SvgSystemFiles, MatchRsvgConvert) {
  const std::string manifest = ietest::ManifestPath("svg-system");
  const char* update = std::getenv("IE_UPDATE_MANIFESTS");
  std::vector<std::string> files;
  std::map<std::string, std::string> recorded;
  if (update && std::string(update) == "1") {
    std::vector<std::string> all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".svg" && it->is_regular_file(ec)) all.push_back(it->path().string());
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); i += 6) files.push_back(all[i]);
  } else {
    for (const ietest::ManifestEntry& e : ietest::ReadManifest(manifest))
      if (std::filesystem::exists(e.file)) {
        files.push_back(e.file);
        recorded[e.file] = e.crc;
      }
  }
  if (files.empty()) GTEST_SKIP() << "none of the system's SVG files of " << manifest << " is here";
  if (!ietest::HaveTool("rsvg-convert")) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
  std::vector<std::string> lines;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    TImageIO io;
    TIEDumpImage dump;
    const bool loaded = io.LoadFromFileAuto(file) && IEDumpImage(*io.IEBitmap(), dump);
    bool peerOk = false;
    const std::vector<uint8_t> png = ietest::RunCapture("rsvg-convert '" + file + "'", peerOk);
    EXPECT_EQ(loaded, peerOk) << io.FailureReason();
    std::string crc = "-";
    if (loaded && peerOk) {
      const std::string pam = IEDumpToPAM(dump);
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", IECrc32(pam.data(), pam.size()));
      crc = hex;
      TImageIO peer;
      ASSERT_TRUE(peer.LoadFromBuffer(png.data(), static_cast<int64_t>(png.size()), iftPNG));
      EXPECT_LE(PremultipliedDifference(ietest::ToRgba(*io.IEBitmap()), ietest::ToRgba(*peer.IEBitmap())), 1);
    }
    lines.push_back(std::string(crc == "-" ? "BAD " : "OK  ") + crc + "  " + file);
    if (!recorded.empty()) {
      EXPECT_EQ(recorded[file], crc);
    }
  }
  if (recorded.empty()) {
    std::ofstream out(manifest);
    out << "# status  crc32-of-canonical-dump  file: every sixth SVG file of /usr/share, rendered here and by "
           "rsvg-convert\n";
    for (const std::string& l : lines) out << l << "\n";
  }
}

}  // namespace
}  // namespace ie
