// The iedecode tool, run as a program: detection, the parameters of a load and the written pictures, and its
// exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "imaging/io/iedump.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int Status;
  std::string Output;  // standard output
  std::string Errors;  // standard error
};

std::string ReadText(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Iedecode : public ::testing::Test {
 protected:
  void SetUp() override {
    fDir = fs::temp_directory_path() / ("ie_iedecode_" + std::to_string(::getpid()));
    fs::create_directories(fDir);
    Write("pic.jpg", "BM" + std::string(40, '\0'));
    Write("odd.bmp", "nothing known here");
  }
  void TearDown() override { fs::remove_all(fDir); }

  std::string Path(const char* Name) const { return (fDir / Name).string(); }
  std::string Write(const char* Name, const std::string& Bytes) const {
    std::ofstream(fDir / Name, std::ios::binary) << Bytes;
    return Path(Name);
  }
  static std::string Corpus(const char* Relative) { return (fs::path(IE_CORPUS_DIR) / Relative).string(); }

  RunResult Run(const std::string& Args) const {
    const fs::path errors = fDir / "stderr.txt";
    const std::string command = std::string(IE_IEDECODE) + " " + Args + " 2>" + errors.string();
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, ReadText(errors)};
  }

  fs::path fDir;
};

// --- detect

TEST_F(Iedecode, DetectPrintsTypeNameAndFilePerFile) {
  const RunResult r = Run("detect " + Path("pic.jpg") + " " + Path("odd.bmp"));
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Output, "5\tWindows Bitmap\t" + Path("pic.jpg") + "\n0\t\t" + Path("odd.bmp") + "\n");
}

TEST_F(Iedecode, DetectModesAndErrors) {
  EXPECT_EQ(Run("detect --mode 1 " + Path("pic.jpg")).Output, "0\t\t" + Path("pic.jpg") + "\n");
  EXPECT_EQ(Run("detect --mode 2 " + Path("odd.bmp")).Output, "5\tWindows Bitmap\t" + Path("odd.bmp") + "\n");
  const RunResult missing = Run("detect " + Path("missing.png") + " " + Path("pic.jpg"));
  EXPECT_EQ(missing.Status, 2);  // one file could not be examined; the others still are
  EXPECT_EQ(missing.Output, "0\t\t" + Path("missing.png") + "\n5\tWindows Bitmap\t" + Path("pic.jpg") + "\n");
  EXPECT_NE(missing.Errors.find(Path("missing.png")), std::string::npos);
  for (const char* usage : {"", "detect", "detect --mode 3 x", "detect --mode", "unknown x"})
    EXPECT_EQ(Run(usage).Status, 2) << usage;
}

// --- info

TEST_F(Iedecode, InfoPrintsTheParametersRead) {
  const RunResult bmp = Run("info " + Corpus("bmp/pillow-bmpsuite/g/pal8.bmp"));
  EXPECT_EQ(bmp.Status, 0) << bmp.Errors;
  for (const char* member : {"\"Loaded\": true", "\"FileType\": 5", "\"Format\": \"Windows Bitmap\"",
                             "\"Width\": 127", "\"Height\": 64", "\"PixelFormat\": \"ie24RGB\"",
                             "\"BitsPerSample\": 8", "\"ImageCount\": 1", "\"Alpha\": false",
                             "\"BMP_Compression\": \"UNCOMPRESSED\""})
    EXPECT_NE(bmp.Output.find(member), std::string::npos) << member << "\n" << bmp.Output;
  EXPECT_TRUE(bmp.Output.starts_with("{\n") && bmp.Output.ends_with("\n}\n"));

  const RunResult native = Run("info --native " + Corpus("bmp/pillow-bmpsuite/g/pal8.bmp"));
  EXPECT_NE(native.Output.find("\"PixelFormat\": \"ie8p\""), std::string::npos) << native.Output;

  const RunResult frame = Run("info --index 2 " + Corpus("gif/gif-test-suite/animated_loop.gif"));
  EXPECT_EQ(frame.Status, 0);
  EXPECT_NE(frame.Output.find("\"ImageIndex\": 2"), std::string::npos);
  EXPECT_NE(frame.Output.find("\"ImageCount\": 4"), std::string::npos);

  // Texts of the file are escaped.
  const RunResult text = Run("info " + Write("note.pgm", "P2\n# a \"q\" \\ b\n1 1\n255\n7\n"));
  EXPECT_NE(text.Output.find("\"PXM_Comments\": [\"a \\\"q\\\" \\\\ b\"]"), std::string::npos) << text.Output;

  // A failed load still reports what was learnt.
  const RunResult failed = Run("info " + Path("odd.bmp"));
  EXPECT_EQ(failed.Status, 1);
  EXPECT_NE(failed.Output.find("\"Loaded\": false"), std::string::npos);
  EXPECT_NE(failed.Errors.find(Path("odd.bmp")), std::string::npos);
  EXPECT_EQ(std::count(failed.Errors.begin(), failed.Errors.end(), '\n'), 1);
}

// --- convert

// Width, height, bit depth and colour type from the IHDR chunk of a PNG file.
struct PngHeader {
  uint32_t Width = 0, Height = 0;
  int Depth = 0, ColorType = -1;
};

PngHeader ReadPngHeader(const std::string& Bytes) {
  PngHeader h;
  if (Bytes.size() < 26 || Bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || Bytes.compare(12, 4, "IHDR") != 0)
    return h;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(Bytes[at + i]);
    return v;
  };
  return {u32(16), u32(20), static_cast<uint8_t>(Bytes[24]), static_cast<uint8_t>(Bytes[25])};
}

TEST_F(Iedecode, ConvertWritesWhatTheComponentDecoded) {
  const std::string gif = Corpus("gif/gif-test-suite/static_transparent.gif");
  ASSERT_EQ(Run("convert " + gif + " " + Path("out.pam")).Status, 0);
  ie::TImageIO io;
  ASSERT_TRUE(io.LoadFromFile(gif, true));
  ie::TIEDumpImage dump;
  ASSERT_TRUE(ie::IEDumpImage(*io.IEBitmap(), dump));
  EXPECT_EQ(dump.Channels, 4);  // the alpha channel is written too
  EXPECT_EQ(ReadText(Path("out.pam")), ie::IEDumpToPAM(dump));

  ASSERT_EQ(Run("convert " + gif + " " + Path("out.png")).Status, 0);
  const PngHeader rgba = ReadPngHeader(ReadText(Path("out.png")));
  EXPECT_EQ(rgba.Width, 100u);
  EXPECT_EQ(rgba.Depth, 8);
  EXPECT_EQ(rgba.ColorType, 6);

  // 16-bit grey stays 16 bits with the file's own pixel format.
  const std::string pgm = Write("deep.pgm", std::string("P5\n2 1\n65535\n\x12\x34\xAB\xCD", 18));
  ASSERT_EQ(Run("convert --native " + pgm + " " + Path("deep.png")).Status, 0);
  const PngHeader grey = ReadPngHeader(ReadText(Path("deep.png")));
  EXPECT_EQ(grey.Depth, 16);
  EXPECT_EQ(grey.ColorType, 0);
  ASSERT_EQ(Run("convert " + pgm + " " + Path("shallow.png")).Status, 0);
  const PngHeader rgb = ReadPngHeader(ReadText(Path("shallow.png")));
  EXPECT_EQ(rgb.Depth, 8);
  EXPECT_EQ(rgb.ColorType, 2);
}

TEST_F(Iedecode, StatusesAndMessages) {
  const std::string gif = Corpus("gif/gif-test-suite/static_nontransparent.gif");
  struct Case {
    std::string Args;
    int Status;
    std::string Named;  // the file the message names
  };
  fs::create_directory(fDir / "folder.gif");
  const std::string empty = Write("empty.gif", "");
  const std::vector<Case> cases = {
      {"convert " + Path("missing.gif") + " " + Path("a.png"), 2, Path("missing.gif")},
      {"convert " + Path("folder.gif") + " " + Path("a.png"), 2, Path("folder.gif")},
      {"convert " + empty + " " + Path("a.png"), 1, empty},
      {"convert " + Path("odd.bmp") + " " + Path("a.png"), 1, Path("odd.bmp")},
      {"convert " + gif + " " + Path("no/such/dir/a.png"), 2, Path("no/such/dir/a.png")},
      {"info " + Path("missing.gif::2"), 2, Path("missing.gif::2")},
  };
  for (const Case& c : cases) {
    const RunResult r = Run(c.Args);
    EXPECT_EQ(r.Status, c.Status) << c.Args;
    EXPECT_NE(r.Errors.find(c.Named), std::string::npos) << c.Args << ": " << r.Errors;
    EXPECT_FALSE(fs::exists(fDir / "a.png")) << c.Args;  // nothing written
  }
  // Text after "::" that is no number is index 0.
  EXPECT_EQ(Run("convert \"" + gif + "::zz\" " + Path("b.pam")).Status, 0);
  const RunResult progress = Run("convert --progress " + gif + " " + Path("c.pam"));
  EXPECT_EQ(progress.Status, 0);
  EXPECT_NE(progress.Errors.find("100%"), std::string::npos);
  for (const char* usage : {"info", "convert a", "info a b", "info --index x a", "info --index -1 a",
                            "info --index", "info --bogus a"})
    EXPECT_EQ(Run(usage).Status, 2) << usage;
}

}  // namespace
