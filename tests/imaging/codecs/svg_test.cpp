// SVG drawings: their own size or the size asked for, over transparency; references outside the file are
// never loaded; sizes past the decode limits and broken documents fail with their reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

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
    ASSERT_TRUE(l.B().HasAlphaChannel());
    // Half-opaque red on the left (unpremultiplied), nothing on the right.
    const int y = c.H / 2;
    EXPECT_EQ(l.B().GetPixels_ie24RGB(1, y), CreateRGB(255, 0, 0));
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
      EXPECT_EQ(io.IEBitmap()->GetPixels_ie24RGB(2, 2), CreateRGB(255, 0, 0));
    }
  }
  std::filesystem::remove_all(dir);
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

}  // namespace
}  // namespace ie
