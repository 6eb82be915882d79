// The iedecode tool, run as a program: its usage, detection, what info reports, the files convert writes
// (and never leaves half written), batch conversion, and its messages and exit statuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "imaging/model/iedump.h"
#include "imaging/io/io_test_bytes.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "support/jpeg_encode.h"
#include "support/made_files.h"

namespace {

namespace fs = std::filesystem;

// What one run of the tool left behind. Status is the exit status, or -1 when the process that
// pclose waited for did not exit normally.
struct RunResult {
  int Status;
  std::string Output;  // standard output
  std::string Errors;  // standard error
};

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison.
std::string ReadText(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Has(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

// The names in a folder, hidden ones included.
std::set<std::string> Names(const fs::path& Folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(Folder)) names.insert(e.path().filename().string());
  return names;
}

// A W x H 24-bit BMP of a regular pattern, or of noise (which takes a PNG writer longer).
std::string LargeBmp(int W, int H, bool Noise) {
  const uint32_t stride = static_cast<uint32_t>(W) * 3, size = 54 + stride * static_cast<uint32_t>(H);
  std::string bmp = "BM";
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp += static_cast<char>(v >> (8 * i));
  };
  for (uint32_t v : {size, 0u, 54u, 40u, uint32_t(W), uint32_t(H)}) put(v, 4);
  put(1, 2);
  put(24, 2);
  for (int i = 0; i < 6; ++i) put(0, 4);
  uint32_t x = 2463534242u;
  for (uint32_t i = 0; i < stride * static_cast<uint32_t>(H); ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    bmp += static_cast<char>(Noise ? x : i * 7 + i / 4099);
  }
  return bmp;
}

// The canonical dump of a file as the library loads it, optionally without its alpha samples.
ie::TIEDumpImage Decoded(const std::string& File, bool DropAlpha = false) {
  // Loads within the test process, without the tool, which gives the tests an expected picture to
  // hold against what the tool wrote.
  ie::TImageIO io;
  ie::TIEDumpImage dump;
  // Alpha is taken to be the last channel of an even count, 2 or 4; 1 or 3 channels have none to
  // drop. A failed load returns the dump as it stands.
  if (!io.LoadFromFile(File, true) || !ie::IEDumpImage(*io.IEBitmap(), dump) || !DropAlpha || dump.Channels % 2)
    return dump;
  ie::TIEDumpImage opaque = dump;
  opaque.Channels = dump.Channels - 1;
  opaque.Samples.clear();
  // With 16-bit RGBA, bytes is 2 and c is 4, so the first 6 of every 8 bytes are copied.
  const size_t bytes = static_cast<size_t>(dump.BitDepth / 8), c = static_cast<size_t>(dump.Channels);
  for (size_t i = 0; i < dump.Samples.size(); i += c * bytes)
    opaque.Samples.insert(opaque.Samples.end(), dump.Samples.begin() + static_cast<std::ptrdiff_t>(i),
                          dump.Samples.begin() + static_cast<std::ptrdiff_t>(i + (c - 1) * bytes));
  return opaque;
}

class Iedecode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder;
    // remove_all clears what an earlier process with the same id may have left.
    fDir = fs::temp_directory_path() / ("ie_iedecode_" + std::to_string(::getpid()));
    fs::remove_all(fDir);
    fs::create_directories(fDir);
    // Named as a JPEG, but it starts with the bitmap signature and has only zeros after it: the
    // content is recognised as a bitmap, yet cannot be loaded. odd.bmp is the reverse, with only
    // its name suggesting a bitmap.
    Write("pic.jpg", "BM" + std::string(40, '\0'));
    Write("odd.bmp", "nothing known here");
  }
  void TearDown() override {
    // Entries can be deleted only from a folder the owner may write and search, so those rights
    // are given back first.
    fs::permissions(fDir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(fDir);
  }

  std::string Path(const std::string& Name) const { return (fDir / Name).string(); }
  std::string Write(const std::string& Name, const std::string& Bytes) const {
    std::ofstream(fDir / Name, std::ios::binary) << Bytes;
    return Path(Name);
  }
  // A small file made for the test, by name: the behaviours below need no public test files.
  static std::string Made(const std::string& Name) {
    static const std::map<std::string, ietest::TBytes (*)()> kMade = {
        {"pal8.bmp", ietest::Pal8Bmp},
        {"static_transparent.gif", [] { return ietest::StillGif(true); }},
        {"static_nontransparent.gif", [] { return ietest::StillGif(false); }},
        {"animated_loop.gif", ietest::AnimatedGif},
        {"profile.png", ietest::PngWithProfile},
        {"one-page.dcx", ietest::OnePageDcx},
        {"layers.psd", ietest::LayeredPsd},
    };
    return ietest::MadeFile(Name, kMade.at(Name)());
  }

  // Args goes to the shell as it is: spaces separate arguments, and a test that needs quotes must
  // put them in itself.
  RunResult Run(const std::string& Args) const {
    // Standard error goes to a file because popen captures only standard output. The file is
    // removed before returning, so it does not appear when a test lists the folder.
    const fs::path errors = fDir / ".stderr";
    const std::string command = std::string(IE_IEDECODE) + " " + Args + " 2>" + errors.string();
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    // Reads to the end of the output before pclose, so a long output cannot leave the tool blocked
    // on a full pipe.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    const int status = pclose(p);
    const std::string text = ReadText(errors);
    fs::remove(errors);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, text};
  }

  fs::path fDir;
};

// --- usage

TEST_F(Iedecode, HelpAndUsageErrors) {
  for (const char* help : {"--help", "-h", "help"}) {
    const RunResult r = Run(help);
    EXPECT_EQ(r.Status, 0) << help;
    EXPECT_TRUE(r.Errors.empty()) << help;
    for (const char* part : {"usage: iedecode", "detect", "info", "convert", "--outdir", "Exit status", "  2  "})
      EXPECT_TRUE(Has(r.Output, part)) << help << ": " << part;
  }
  struct Case {
    const char* Args;
    const char* Says;  // what was wrong
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "no command given"},
           {"frob x", "unknown command 'frob'"},
           {"detect", "needs at least one file"},
           {"detect --mode 3 x", "--mode takes 0, 1 or 2"},
           {"detect --mode", "needs a value"},
           {"info", "needs at least one file"},
           {"info --index -1 a", "--index takes a frame number"},
           {"info --index x a", "--index takes a frame number"},
           {"info --bogus a", "unknown option '--bogus'"},
           {"info --to png a", "unknown option '--to'"},
           {"convert a", "needs a file and an output"},
           {"convert a b c", "needs a file and an output"},
           {"convert a b.xcf", "unknown output format '.xcf'"},
           {"convert --to xcf a b", "unknown output format 'xcf'"},
           {"convert --outdir d a", "--outdir needs --to"},
           {"convert --outdir d --to png", "needs at least one file"},
           {"convert -j 0 --outdir d --to png a", "-j takes a number"},
           {"convert -j 2 a b.png", "-j goes with --outdir"},
           {"info --max-pixels -1 a", "--max-pixels takes a number of pixels"},
       }) {
    const RunResult r = Run(c.Args);
    EXPECT_EQ(r.Status, 2) << c.Args;
    EXPECT_TRUE(Has(r.Errors, c.Says)) << c.Args << ": " << r.Errors;
    EXPECT_TRUE(Has(r.Errors, "iedecode --help")) << c.Args;
    EXPECT_TRUE(r.Output.empty()) << c.Args;
  }
}

// --- detect

TEST_F(Iedecode, DetectPrintsTypeNameAndFilePerFile) {
  // Each line holds the type number, the format's name and the path, separated by tabs. An unknown
  // file has 0 and an empty name, so the number of columns stays the same.
  const RunResult r = Run("detect " + Path("pic.jpg") + " " + Path("odd.bmp"));
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Output, "5\tWindows Bitmap\t" + Path("pic.jpg") + "\n0\t\t" + Path("odd.bmp") + "\n");
}

TEST_F(Iedecode, DetectModesAndErrors) {
  // The two files tell the modes apart. Mode 1 gives 0 for pic.jpg, whose name and content
  // disagree; mode 2 gives 5 for odd.bmp on the strength of its name. The default found the
  // opposite for both.
  EXPECT_EQ(Run("detect --mode 1 " + Path("pic.jpg")).Output, "0\t\t" + Path("pic.jpg") + "\n");
  EXPECT_EQ(Run("detect --mode 2 " + Path("odd.bmp")).Output, "5\tWindows Bitmap\t" + Path("odd.bmp") + "\n");
  const RunResult missing = Run("detect " + Path("missing.png") + " " + Path("pic.jpg"));
  EXPECT_EQ(missing.Status, 1);  // one file could not be examined; the others still are
  EXPECT_EQ(missing.Output, "0\t\t" + Path("missing.png") + "\n5\tWindows Bitmap\t" + Path("pic.jpg") + "\n");
  EXPECT_EQ(missing.Errors, "iedecode: " + Path("missing.png") + ": No such file or directory\n");
}

// --- info

TEST_F(Iedecode, InfoPrintsWhatTheFileSaid) {
  const RunResult bmp = Run("info " + Made("pal8.bmp"));
  EXPECT_EQ(bmp.Status, 0) << bmp.Errors;
  for (const char* member : {"\"Loaded\": true", "\"FileType\": 5", "\"Format\": \"Windows Bitmap\"",
                             "\"Width\": 127", "\"Height\": 64", "\"BitsPerSample\": 8", "\"ImageCount\": 1",
                             "\"BMP_Compression\": \"UNCOMPRESSED\"", "\"DpiX\": 72", "\"DpiY\": 72"})
    EXPECT_TRUE(Has(bmp.Output, member)) << member << "\n" << bmp.Output;
  EXPECT_TRUE(bmp.Output.starts_with("{\n") && bmp.Output.ends_with("\n}\n"));
  // What only the decoded picture tells comes with --decode; the header's fields are the same either way.
  for (const char* decoded : {"Decoded", "PixelFormat", "Alpha"}) EXPECT_FALSE(Has(bmp.Output, decoded)) << decoded;
  const RunResult full = Run("info --decode " + Made("pal8.bmp"));
  for (const char* member : {"\"Loaded\": true,\n  \"Decoded\": true", "\"PixelFormat\": \"ie24RGB\"",
                             "\"Alpha\": false", "\"BMP_Compression\": \"UNCOMPRESSED\""})
    EXPECT_TRUE(Has(full.Output, member)) << member << "\n" << full.Output;
  const RunResult native = Run("info --decode --native " + Made("pal8.bmp"));
  EXPECT_TRUE(Has(native.Output, "\"PixelFormat\": \"ie8p\"")) << native.Output;

  // GIF has no resolution: none is reported, except by --all, which shows the record's default.
  const std::string gif = Made("static_transparent.gif");
  const RunResult plain = Run("info " + gif);
  EXPECT_FALSE(Has(plain.Output, "Dpi")) << plain.Output;
  EXPECT_FALSE(Has(plain.Output, "GIF_Comments"));
  const RunResult all = Run("info --all " + gif);
  EXPECT_TRUE(Has(all.Output, "\"DpiX\": 300") && Has(all.Output, "\"GIF_Comments\": []")) << all.Output;

  // Texts of the file are escaped.
  const RunResult text = Run("info " + Write("note.pgm", "P2\n# a \"q\" \\ b\n1 1\n255\n7\n"));
  EXPECT_TRUE(Has(text.Output, "\"PXM_Comments\": [\"a \\\"q\\\" \\\\ b\"]")) << text.Output;

  // A failed load reports the format found by content, not the one the name suggests.
  for (const char* name : {"odd.bmp", "empty.bmp"}) {
    const RunResult failed = Run("info " + Write(name, name == std::string("odd.bmp") ? "nothing known here" : ""));
    EXPECT_EQ(failed.Status, 1) << name;
    EXPECT_TRUE(Has(failed.Output, "\"Loaded\": false") && Has(failed.Output, "\"Format\": \"\"")) << failed.Output;
    EXPECT_FALSE(Has(failed.Output, "Width")) << failed.Output;
    EXPECT_EQ(std::count(failed.Errors.begin(), failed.Errors.end(), '\n'), 1) << failed.Errors;
  }
}

// A JPEG whose EXIF block says orientation 6 (turned a quarter clockwise), its author and its camera.
std::string RotatedCameraJpeg() {
  std::string exif("Exif\0\0II*\0\x08\0\0\0", 14);
  const auto put16 = [&](int v) { exif += {static_cast<char>(v), static_cast<char>(v >> 8)}; };
  const auto put32 = [&](uint32_t v) { put16(static_cast<int>(v & 0xFFFF)), put16(static_cast<int>(v >> 16)); };
  put16(2);
  put16(0x110), put16(2), put32(4), exif += std::string("Cam\0", 4);  // Model, 4 characters in the field
  put16(0x112), put16(3), put32(1), put16(6), put16(0);               // Orientation
  put32(0);
  ietest::TJpegSpec spec;
  spec.Markers.push_back({0xE1, std::vector<uint8_t>(exif.begin(), exif.end())});
  const std::vector<uint8_t> jpeg = ietest::EncodeJpeg(spec);
  return {jpeg.begin(), jpeg.end()};
}

// info answers from the header: files of 2 GB whose pixel data is a hole (sparse), of more pixels than the
// limit, report their size; --decode says that their pixels do not decode, and still gives the header.
TEST_F(Iedecode, InfoReadsOnlyTheHeader) {
  using ie::test::TiffTag;
  const auto sparse = [&](const std::string& Name, std::string Head, uint64_t Size) {
    const std::string path = Write(Name, Head);
    EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(Size)), 0);
    return path;
  };
  constexpr uint32_t kSide = 46000;  // 2.1e9 pixels of 8-bit grey, past the default limit of 2^30
  const ie::test::Bytes tiff = ie::test::ClassicTiff(
      false, {{256, 4, 1, kSide}, {257, 4, 1, kSide}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
              {273, 4, 1, 4096}, {278, 4, 1, kSide}, {279, 4, 1, kSide * kSide}},
      4096);
  // An explicit little-endian data set of kSide x kSide grey, its pixel data element running to the end.
  std::string dicom(128, '\0');
  const auto element = [&](uint16_t Group, uint16_t Element, const char* Vr, const std::string& Value, uint32_t Length) {
    for (uint16_t v : {Group, Element}) dicom += {static_cast<char>(v), static_cast<char>(v >> 8)};
    dicom += Vr;
    if (std::string(Vr) == "OB")
      dicom += std::string(2, '\0') + std::string{char(Length), char(Length >> 8), char(Length >> 16), char(Length >> 24)};
    else
      dicom += {static_cast<char>(Value.size()), '\0'};
    dicom += Value;
  };
  const auto us = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  dicom += "DICM";
  element(0x0002, 0x0000, "UL", std::string{28, 0, 0, 0}, 0);
  element(0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2.1\0", 20), 0);
  element(0x0028, 0x0002, "US", us(1), 0);
  element(0x0028, 0x0004, "CS", "MONOCHROME2 ", 0);
  element(0x0028, 0x0010, "US", us(40000), 0);
  element(0x0028, 0x0011, "US", us(40000), 0);
  element(0x0028, 0x0100, "US", us(8), 0);
  element(0x0028, 0x0101, "US", us(8), 0);
  element(0x0028, 0x0102, "US", us(7), 0);
  element(0x0028, 0x0103, "US", us(0), 0);
  element(0x7FE0, 0x0010, "OB", "", 40000u * 40000u);
  const uint64_t dicomSize = dicom.size() + uint64_t{40000} * 40000;
  const std::string files[] = {sparse("huge.tif", std::string(tiff.begin(), tiff.end()), 4096 + uint64_t{kSide} * kSide),
                               sparse("huge.dcm", dicom, dicomSize)};
  for (const std::string& file : files) {
    const RunResult header = Run("info " + file);
    EXPECT_EQ(header.Status, 0) << file << ": " << header.Errors;
    EXPECT_TRUE(Has(header.Output, "\"Loaded\": true")) << header.Output;
    EXPECT_TRUE(Has(header.Output, file.ends_with(".tif") ? "\"Width\": 46000" : "\"Width\": 40000")) << header.Output;
    const RunResult decoded = Run("info --decode --max-pixels 1000000 " + file);
    EXPECT_EQ(decoded.Status, 1) << file;
    EXPECT_TRUE(Has(decoded.Errors, "more than the limit of 1000000 pixels")) << decoded.Errors;
    EXPECT_TRUE(Has(decoded.Output, "\"Decoded\": false")) << decoded.Output;
    EXPECT_TRUE(Has(decoded.Output, "\"Height\": ")) << decoded.Output;
  }
}

// Each field under its own name, and --all prints every member that plain info prints.
TEST_F(Iedecode, InfoAllIsASupersetOfInfo) {
  const std::string jpeg = Write("rotated.jpg", RotatedCameraJpeg());
  const RunResult plain = Run("info " + jpeg), all = Run("info --all " + jpeg);
  ASSERT_EQ(plain.Status, 0) << plain.Errors;
  ASSERT_EQ(all.Status, 0) << all.Errors;
  EXPECT_TRUE(Has(plain.Output, "\"EXIF_Model\": \"Cam\"")) << plain.Output;
  EXPECT_TRUE(Has(plain.Output, "\"EXIF_Orientation\": 6")) << plain.Output;
  // Every member name of the plain report is in the whole one.
  for (size_t at = 0; (at = plain.Output.find("\n  \"", at)) != std::string::npos; ++at) {
    const size_t end = plain.Output.find('"', at + 4);
    const std::string key = plain.Output.substr(at + 3, end - at - 2);
    EXPECT_TRUE(Has(all.Output, "\n  " + key + ":")) << key << "\n" << all.Output;
  }
  EXPECT_TRUE(Has(all.Output, "\"ICCProfile\": false")) << all.Output;
}

TEST_F(Iedecode, EmbeddedColourProfile) {
  const std::string png = Made("profile.png");
  const RunResult r = Run("info " + png);
  EXPECT_EQ(r.Status, 0) << r.Errors;
  for (const char* member : {"\"ICCProfile\": true", "\"ICC_Description\": \"ColorMatch RGB\"",
                             "\"ICC_ColorSpace\": \"RGB\"", "\"ICC_ConnectionSpace\": \"XYZ\"",
                             "\"ICC_Bytes\": 544", "\"ICC_Valid\": true"})
    EXPECT_TRUE(Has(r.Output, member)) << member << "\n" << r.Output;
  EXPECT_FALSE(Has(Run("info " + Made("pal8.bmp")).Output, "ICC"));

  // Colour management on while loading.
  const RunResult managed = Run("convert --cms " + png + " " + Path("managed.pam"));
  EXPECT_EQ(managed.Status, 0) << managed.Errors;
  EXPECT_TRUE(fs::exists(Path("managed.pam")));
  EXPECT_EQ(Run("info --cms " + png).Status, 2);
  // The profile goes with the rows it describes; rows turned into sRGB go without it.
  ASSERT_EQ(Run("convert " + png + " " + Path("kept.png")).Status, 0);
  EXPECT_TRUE(Has(Run("info " + Path("kept.png")).Output, "\"ICC_Description\": \"ColorMatch RGB\""));
  ASSERT_EQ(Run("convert --cms " + png + " " + Path("srgb.png")).Status, 0);
  EXPECT_FALSE(Has(Run("info " + Path("srgb.png")).Output, "ColorMatch"));
}

TEST_F(Iedecode, InfoOfAnimationFrames) {
  const std::string gif = Made("animated_loop.gif");
  // A later frame is reported at the size convert writes: the whole screen.
  const RunResult frame = Run("info --index 2 " + gif);
  EXPECT_EQ(frame.Status, 0);
  for (const char* member : {"\"ImageIndex\": 2", "\"Width\": 100", "\"Height\": 100", "\"GIF_XPos\": 0"})
    EXPECT_TRUE(Has(frame.Output, member)) << member << "\n" << frame.Output;
  ASSERT_EQ(Run("convert --index 2 " + gif + " " + Path("f.pam")).Status, 0);
  EXPECT_TRUE(ReadText(Path("f.pam")).starts_with("P7\nWIDTH 100\nHEIGHT 100\n"));

  const RunResult beyond = Run("info --index 5000 " + gif);
  EXPECT_EQ(beyond.Status, 0);
  EXPECT_EQ(beyond.Errors,
            "iedecode: " + gif + ": warning: there is no frame 5000 (the file has 4); frame 3 was read\n");
  const std::string dcx = Made("one-page.dcx");  // one page: its reader reads that
  EXPECT_EQ(Run("info --index 7 " + dcx).Errors,
            "iedecode: " + dcx + ": warning: there is no frame 7 (the file has 1); frame 0 was read\n");
}

// A layered document: info lists its layers; convert writes one of them by name, or says there is none.
TEST_F(Iedecode, LayersOfADocument) {
  const std::string psd = Made("layers.psd");
  const RunResult info = Run("info " + psd);
  EXPECT_EQ(info.Status, 0);
  EXPECT_TRUE(Has(info.Output, "\"Layers\": [{\"Name\": \"back\", \"Left\": 0, \"Top\": 0, \"Width\": 64, "
                               "\"Height\": 64, \"BlendMode\": \"Normal\", \"BlendKey\": \"norm\", \"Opacity\": 1, "
                               "\"Visible\": true}, {\"Name\": \"disc\", \"Left\": 8, \"Top\": 16, \"Width\": 48, "
                               "\"Height\": 48, \"BlendMode\": \"Normal\", \"BlendKey\": \"norm\", \"Opacity\": 0.502, "
                               "\"Visible\": true}, {\"Name\": \"disc\", \"Left\": 8, \"Top\": 16, \"Width\": 48, "
                               "\"Height\": 48, \"Mask\": true}, {\"Name\": \"mark\", \"Left\": 0, \"Top\": 0, "
                               "\"Width\": 16, \"Height\": 8, \"BlendMode\": \"Multiply\", \"BlendKey\": \"mul \", "
                               "\"Opacity\": 1, \"Visible\": false}]"))
      << info.Output;
  ASSERT_EQ(Run("convert --layer disc " + psd + " " + Path("disc.pam")).Status, 0);
  EXPECT_TRUE(ReadText(Path("disc.pam")).starts_with("P7\nWIDTH 48\nHEIGHT 48\nDEPTH 4\n"));
  const RunResult none = Run("convert --layer nothing " + psd + " " + Path("n.pam"));
  EXPECT_EQ(none.Status, 1);
  EXPECT_EQ(none.Errors, "iedecode: " + psd + ": there is no layer named 'nothing'\n");
  const std::string bmp = Made("pal8.bmp");
  EXPECT_EQ(Run("convert --layer a " + bmp + " " + Path("b.pam")).Errors, "iedecode: " + bmp + ": the file has no layers\n");
  EXPECT_EQ(Run("info --layer a " + psd).Status, 2);
}

TEST_F(Iedecode, BitmapsOfAnOs2Array) {
  const ie::test::Bytes array = ie::test::Os2BitmapArray({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}});
  const std::string file = Write("array.bmp", std::string(array.begin(), array.end()));
  // Index 4 lies beyond the three bitmaps and is reported as 2, the last one.
  for (const auto& [args, index] : {std::pair{std::string(""), 0}, {"--index 1 ", 1}, {"--index 4 ", 2}}) {
    const RunResult r = Run("info " + args + file);
    EXPECT_EQ(r.Status, 0) << r.Errors;
    EXPECT_TRUE(Has(r.Output, "\"ImageCount\": 3")) << r.Output;
    EXPECT_TRUE(Has(r.Output, "\"ImageIndex\": " + std::to_string(index))) << r.Output;
  }
  // A "::1" after the file name selects the picture just as --index 1 does.
  ASSERT_EQ(Run("convert " + file + "::1 " + Path("green.pam")).Status, 0);
  // The file ends with the bytes of a green pixel. The explicit length 3 is needed because the
  // first byte is null, which would otherwise end the string at once.
  EXPECT_TRUE(ReadText(Path("green.pam")).ends_with(std::string("\0\xFF\0", 3)));
}

TEST_F(Iedecode, InfoOfSeveralFilesIsAnObjectPerLine) {
  const RunResult r = Run("info " + Made("static_transparent.gif") + " " + Path("odd.bmp") +
                          " " + Made("pal8.bmp"));
  EXPECT_EQ(r.Status, 1);
  ASSERT_EQ(std::count(r.Output.begin(), r.Output.end(), '\n'), 3) << r.Output;
  EXPECT_TRUE(r.Output.starts_with("{\"File\": ")) << r.Output;
  EXPECT_TRUE(Has(r.Output, "\"Format\": \"\"}\n{\"File\": ")) << r.Output;
  EXPECT_TRUE(Has(r.Errors, Path("odd.bmp") + ": format not recognised")) << r.Errors;
}

// --- convert

// Width, height, bit depth and colour type from the IHDR chunk of a PNG file.
struct PngHeader {
  // ColorType stays -1 for anything that is not a PNG, so it cannot match a colour type a test
  // expects.
  uint32_t Width = 0, Height = 0;
  int Depth = 0, ColorType = -1;
};

PngHeader ReadPngHeader(const std::string& Bytes) {
  PngHeader h;
  // The signature takes 8 bytes, the chunk's length and type 4 each; width then starts at 16,
  // height at 20, and depth and colour type are bytes 24 and 25. That makes 26 bytes the least
  // that can be read.
  if (Bytes.size() < 26 || Bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || Bytes.compare(12, 4, "IHDR") != 0)
    return h;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    // The cast matters where char is signed: a byte of 0x80 or more would be extended with ones
    // and overwrite the bytes already gathered.
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(Bytes[at + i]);
    return v;
  };
  return {u32(16), u32(20), static_cast<uint8_t>(Bytes[24]), static_cast<uint8_t>(Bytes[25])};
}

TEST_F(Iedecode, ConvertWritesWhatTheComponentDecoded) {
  const std::string gif = Made("static_transparent.gif");
  ASSERT_EQ(Run("convert " + gif + " " + Path("out.pam")).Status, 0);
  const ie::TIEDumpImage dump = Decoded(gif);
  EXPECT_EQ(dump.Channels, 4);  // the alpha channel is written too
  EXPECT_EQ(ReadText(Path("out.pam")), ie::IEDumpToPAM(dump));

  ASSERT_EQ(Run("convert " + gif + " " + Path("out.png")).Status, 0);
  const PngHeader rgba = ReadPngHeader(ReadText(Path("out.png")));
  EXPECT_EQ(rgba.Width, 100u);
  EXPECT_EQ(rgba.Depth, 8);
  EXPECT_EQ(rgba.ColorType, 6);

  // 16-bit grey stays 16 bits with the file's own pixel format.
  const std::string pgm = Write("deep.pgm", std::string("P5\n2 1\n65535\n\x12\x34\xAB\xCD", 17));
  ASSERT_EQ(Run("convert --native " + pgm + " " + Path("deep.png")).Status, 0);
  const PngHeader grey = ReadPngHeader(ReadText(Path("deep.png")));
  EXPECT_EQ(grey.Depth, 16);
  EXPECT_EQ(grey.ColorType, 0);
  // Without --native too: convert keeps what the file holds, unless --depth says otherwise.
  ASSERT_EQ(Run("convert " + pgm + " " + Path("also-deep.png")).Status, 0);
  EXPECT_EQ(ReadPngHeader(ReadText(Path("also-deep.png"))).Depth, 16);
  ASSERT_EQ(Run("convert --depth 8 " + pgm + " " + Path("shallow.png")).Status, 0);
  const PngHeader shallow = ReadPngHeader(ReadText(Path("shallow.png")));
  EXPECT_EQ(shallow.Depth, 8);
  EXPECT_EQ(shallow.ColorType, 0);
  ASSERT_EQ(Run("convert --native " + pgm + " " + Path("deep.pgm.pnm")).Status, 0);
  EXPECT_EQ(ReadText(Path("deep.pgm.pnm")), ReadText(pgm));  // 16-bit PGM again, big-endian
}

// Each format written and read back by the library: the samples that the format can hold are the decoded ones.
TEST_F(Iedecode, ConvertChoosesTheFormatByTheName) {
  const std::string gif = Made("static_transparent.gif");
  struct Case {
    const char* Out;
    const char* Header;  // the file's first bytes
    bool Alpha;          // the alpha samples are kept
  };
  for (const Case& c : std::initializer_list<Case>{{"o.png", "\x89PNG", true},
                                                   {"o.bmp", "BM", true},
                                                   {"o.BMP", "BM", true},
                                                   {"o.ppm", "P6\n100 100\n255\n", false},
                                                   {"o.pnm", "P6\n100 100\n255\n", false}}) {
    ASSERT_EQ(Run("convert " + gif + " " + Path(c.Out)).Status, 0) << c.Out;
    EXPECT_TRUE(ReadText(Path(c.Out)).starts_with(c.Header)) << c.Out;
    const ie::TIEDumpImage expected = Decoded(gif, !c.Alpha), written = Decoded(Path(c.Out));
    EXPECT_EQ(written.Channels, expected.Channels) << c.Out;
    EXPECT_TRUE(written.Samples == expected.Samples) << c.Out;
  }
  // Grey: a BMP with a grey palette, and a PGM of the model's grey.
  const std::string bits = Write("g.pbm", "P4\n3 1\n\xA0");  // black, white, black
  ASSERT_EQ(Run("convert " + bits + " " + Path("g.bmp")).Status, 0);
  EXPECT_EQ(ReadText(Path("g.bmp")).substr(28, 2), std::string("\x08\x00", 2));  // 8 bits per pixel
  ASSERT_EQ(Run("convert --native " + Path("g.bmp") + " " + Path("g.pgm")).Status, 0);
  EXPECT_EQ(ReadText(Path("g.pgm")), std::string("P5\n3 1\n255\n\x00\xff\x00", 14));
  ASSERT_EQ(Run("convert " + gif + " " + Path("o.pgm")).Status, 0);
  EXPECT_TRUE(ReadText(Path("o.pgm")).starts_with("P5\n100 100\n255\n"));
  // 16-bit samples stay 16 bits in PNG; a resolution the file stated goes along, none is made up.
  const std::string deep = Write("deep.pgm", std::string("P5\n2 1\n65535\n\x12\x34\xAB\xCD", 17));
  ASSERT_EQ(Run("convert --native " + deep + " " + Path("deep.png")).Status, 0);
  ASSERT_EQ(Run("convert --native " + Path("deep.png") + " " + Path("deep2.pgm")).Status, 0);
  EXPECT_EQ(ReadText(Path("deep2.pgm")), ReadText(deep));
  ASSERT_EQ(Run("convert " + Made("pal8.bmp") + " " + Path("dpi.png")).Status, 0);
  EXPECT_TRUE(Has(Run("info " + Path("dpi.png")).Output, "\"DpiX\": 72,"));
  EXPECT_FALSE(Has(Run("info " + Path("o.png")).Output, "Dpi"));
  // --to overrides the name, for outputs without an extension.
  const RunResult out = Run("convert --to pam " + gif + " /dev/stdout");
  EXPECT_EQ(out.Status, 0) << out.Errors;
  EXPECT_EQ(out.Output, ie::IEDumpToPAM(Decoded(gif)));
}

TEST_F(Iedecode, InputFailuresNameTheFileAndTheReason) {
  fs::create_directory(fDir / "folder.gif");
  struct Case {
    std::string File;
    std::string Reason;
    bool HeaderReads = false;  // info reads the header alone; only the decode refuses
  };
  std::vector<Case> cases = {
      {Path("missing.gif"), "No such file or directory"},
      {Path("folder.gif"), "is a directory"},
      {Write("empty.gif", ""), "the file is empty"},
      {Path("odd.bmp"), "format not recognised"},
      {Path("pic.jpg"), "recognised as Windows Bitmap but damaged: declares an empty picture of 0 x 0"},
      {Write("huge.tga", std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x20\x4e\x20\x4e\x18\0", 18)),
       "recognised as Targa Image but damaged: it declares a picture larger than its data could hold"},
      {Write("two-bit.bmp", std::string("BM\x4e\0\0\0\0\0\0\0\x46\0\0\0\x28\0\0\0\x04\0\0\0\x02\0\0\0\x01\0\x02\0", 30) +
                                 std::string(24 + 16 + 8, '\0')),
       "recognised as Windows Bitmap, but 2 bits per pixel with compression 0 is not read", true},
      {Path("missing.gif::2"), "No such file or directory"},
      {"/dev/null", "not a regular file"},
      {Write("clip.avi", std::string("RIFF\x10\0\0\0AVI LIST", 16)),
       "recognised as AVI, which is not read"},
  };
  if (geteuid() != 0) {  // permissions do not stop the superuser
    const std::string locked = Write("locked.gif", "GIF89a");
    fs::permissions(locked, fs::perms::none);
    cases.push_back({locked, "Permission denied"});
  }
  for (const Case& c : cases) {
    for (const std::string& command : {"convert " + c.File + " " + Path("a.png"),
                                       (c.HeaderReads ? "info --decode " : "info ") + c.File}) {
      const RunResult r = Run(command);
      EXPECT_EQ(r.Status, 1) << command;
      EXPECT_TRUE(Has(r.Errors, "iedecode: " + c.File + ": " + c.Reason + "\n")) << command << ": " << r.Errors;
    }
    EXPECT_FALSE(fs::exists(fDir / "a.png")) << c.File;  // nothing written
  }
}

// A TIFF whose pixels do not load says why, as any other format does, and a page past the last one says so.
TEST_F(Iedecode, TiffFailuresGiveTheirReason) {
  using ie::test::TiffTag;
  const auto grey = [](uint32_t Compression) {
    // 2 x 2 grey, one strip of 4 bytes at offset 104
    ie::test::Bytes b = ie::test::ClassicTiff(false, {{256, 3, 1, 2}, {257, 3, 1, 2}, {258, 3, 1, 8},
                                                      {259, 3, 1, Compression}, {262, 3, 1, 1}, {273, 4, 1, 104},
                                                      {278, 3, 1, 2}, {279, 4, 1, 4}},
                                              104);
    b.insert(b.end(), {0x80, 0xFF, 0xFF, 0xFF});
    return std::string(b.begin(), b.end());
  };
  const std::string good = Write("good.tif", grey(1)), damaged = Write("damaged.tif", grey(99));  // no such coding
  ASSERT_EQ(Run("info " + good).Status, 0);
  const RunResult convert = Run("convert " + damaged + " " + Path("d.png")), info = Run("info " + damaged);
  EXPECT_EQ(info.Status, 1);
  EXPECT_TRUE(Has(info.Errors, "iedecode: " + damaged + ": recognised as TIFF Image")) << info.Errors;
  EXPECT_EQ(info.Errors, convert.Errors);
  EXPECT_TRUE(Has(info.Output, "\"Loaded\": false")) << info.Output;
  for (const std::string& page : {"--index 3 " + good, good + "::3"}) {
    const RunResult beyond = Run("info " + page);
    EXPECT_EQ(beyond.Status, 1) << page;
    EXPECT_TRUE(Has(beyond.Errors, ": there is no frame 3 (the file has 1)\n")) << page << ": " << beyond.Errors;
  }
}

// A picture damaged part-way: convert writes nothing, or with --partial the rows that decoded and says so;
// the exit status is 1 either way.
TEST_F(Iedecode, PartialWritesTheRowsThatDecoded) {
  ietest::TPsdDocument d;
  d.Width = 8;
  d.Height = 4;
  for (int c = 0; c < 3; ++c) {
    ietest::Bytes plane(32);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(40 + c + 3 * i);
    d.Channels.push_back({c, 8, plane});
  }
  ietest::Bytes bytes = d.Build();
  bytes.resize(bytes.size() - 18);  // blue's rows 2 and 3, nine bytes of literal each
  const std::string psd = Write("cut.psd", std::string(bytes.begin(), bytes.end()));
  const RunResult whole = Run("convert " + psd + " " + Path("whole.pam"));
  EXPECT_EQ(whole.Status, 1);
  EXPECT_TRUE(Has(whole.Errors, "the merged image is cut short after row 2")) << whole.Errors;
  EXPECT_FALSE(fs::exists(Path("whole.pam")));
  const RunResult partial = Run("convert --partial " + psd + " " + Path("part.pam"));
  EXPECT_EQ(partial.Status, 1);
  EXPECT_TRUE(Has(partial.Errors, "iedecode: " + Path("part.pam") + ": damaged: wrote 2 of 4 rows\n")) << partial.Errors;
  EXPECT_TRUE(ReadText(Path("part.pam")).starts_with("P7\nWIDTH 8\nHEIGHT 2\n"));
  // A TIFF of two strips of 2 rows whose second strip lies past the end of the file.
  std::string tiff("II*\0\x08\0\0\0", 8);
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) tiff += static_cast<char>(v >> (8 * i));
  };
  const uint32_t values = 8 + 2 + 9 * 12 + 4, pixels = values + 16;
  put(9, 2);
  for (const auto& [tag, type, count, value] :
       std::vector<std::array<uint32_t, 4>>{{256, 3, 1, 8}, {257, 3, 1, 4}, {258, 3, 1, 8}, {259, 3, 1, 1},
                                            {262, 3, 1, 1}, {273, 4, 2, values}, {277, 3, 1, 1}, {278, 3, 1, 2},
                                            {279, 4, 2, values + 8}}) {
    put(tag, 2), put(type, 2), put(count, 4), put(value, 4);
  }
  put(0, 4);
  put(pixels, 4), put(0x7FFFFFF0, 4), put(16, 4), put(16, 4);
  tiff += std::string(16, '\x80');
  const RunResult strips = Run("convert --partial " + Write("strips.tif", tiff) + " " + Path("strips.pam"));
  EXPECT_EQ(strips.Status, 1);
  EXPECT_TRUE(Has(strips.Errors, "no data in strip 1")) << strips.Errors;
  EXPECT_TRUE(Has(strips.Errors, "damaged: wrote 2 of 4 rows\n")) << strips.Errors;
  EXPECT_TRUE(ReadText(Path("strips.pam")).starts_with("P7\nWIDTH 8\nHEIGHT 2\n"));
}

// A bitmap stored bottom-up and cut short keeps its bottom rows.
TEST_F(Iedecode, PartialKeepsTheBottomRowsOfABottomUpPicture) {
  std::string bmp = std::string("BM") + std::string(8, '\0') + std::string("\x36\0\0\0", 4);
  const char info[] = "\x28\0\0\0\x01\0\0\0\x03\0\0\0\x01\0\x18\0";
  bmp += std::string(info, sizeof info - 1) + std::string(24, '\0');
  bmp += std::string("\x0a\x14\x1e\0\x28\x32\x3c\0\x46", 9);  // two rows (blue, green, red) and a byte
  const std::string cut = Write("cut.bmp", bmp);
  const RunResult partial = Run("convert --partial " + cut + " " + Path("part.pam"));
  EXPECT_EQ(partial.Status, 1);
  EXPECT_TRUE(Has(partial.Errors, ": truncated after row 2")) << partial.Errors;
  EXPECT_TRUE(Has(partial.Errors, "iedecode: " + Path("part.pam") + ": damaged: wrote 2 of 3 rows\n")) << partial.Errors;
  const std::string pam = ReadText(Path("part.pam"));
  EXPECT_TRUE(pam.starts_with("P7\nWIDTH 1\nHEIGHT 2\n")) << pam;
  EXPECT_TRUE(pam.ends_with("ENDHDR\n\x3c\x32\x28\x1e\x14\x0a")) << pam;
}

// A picture over the pixel limit fails saying so; --max-pixels raises or lowers the limit (0: none).
TEST_F(Iedecode, MaxPixelsLimitsWhatALoadHolds) {
  // 100 x 100 is 10000 pixels, so a limit of 9999 refuses the picture and one of exactly 10000
  // lets it through.
  const std::string pgm = Write("grey.pgm", "P5\n100 100\n255\n" + std::string(10000, '\x40'));
  const RunResult refused = Run("convert --max-pixels 9999 " + pgm + " " + Path("a.png"));
  EXPECT_EQ(refused.Status, 1);
  EXPECT_TRUE(Has(refused.Errors, ", but the picture needs more than the limit of 9999 pixels (see --max-pixels)"))
      << refused.Errors;
  EXPECT_FALSE(fs::exists(fDir / "a.png"));
  EXPECT_EQ(Run("info --max-pixels 10000 " + pgm).Status, 0);
  EXPECT_EQ(Run("convert --max-pixels 0 " + pgm + " " + Path("a.png")).Status, 0);
}

TEST_F(Iedecode, OutputFailuresLeaveNothingBehind) {
  const std::string gif = Made("static_nontransparent.gif");
  const std::string kept = Write("kept.png", "the previous picture");
  fs::permissions(kept, fs::perms::owner_read | fs::perms::group_read);
  fs::create_directory(fDir / "dir.png");
  fs::create_symlink(fDir / "nowhere.png", fDir / "dangling.png");
  struct Case {
    std::string Args;
    int Status;
    std::string Says;
  };
  for (const Case& c : std::initializer_list<Case>{
           {gif + " " + Path("no/such/dir/a.png"), 1, Path("no/such/dir/a.png") + ": No such file or directory"},
           {gif + " " + kept, 1, kept + ": "},
           {gif + " " + Path("dir.png"), 1, Path("dir.png") + ": is a directory"},
           {gif + " " + Path("dangling.png"), 1, Path("dangling.png") + ": is a symbolic link to a missing file"},
           {"--to png " + gif + " /dev/full", 1, "/dev/full: No space left on device"},
           {gif + " " + Path("a.xcf"), 2, "unknown output format '.xcf'"},
           {Path("odd.bmp") + " " + Path("b.png"), 1, Path("odd.bmp") + ": format not recognised"},
       }) {
    const RunResult r = Run("convert " + c.Args);
    EXPECT_EQ(r.Status, c.Status) << c.Args;
    EXPECT_TRUE(Has(r.Errors, c.Says)) << c.Args << ": " << r.Errors;
  }
  EXPECT_EQ(ReadText(kept), "the previous picture");
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  // Only what the test made is in the folder: no output, no temporary file.
  EXPECT_EQ(Names(fDir), (std::set<std::string>{"pic.jpg", "odd.bmp", "kept.png", "dir.png", "dangling.png"}));
}

// A pipe is written into as it is, and stays.
// An 8-bit grey PGM is written as grey wherever the format holds grey (a third of the bytes in PAM), as RGB
// where it does not; a JPEG cut inside its rows writes nothing, and leaves nothing behind.
TEST_F(Iedecode, ConvertKeepsGreyAndWritesNothingOfADamagedFile) {
  std::string pgm = "P5\n5 3\n255\n";
  for (int i = 0; i < 15; ++i) pgm += static_cast<char>(i * 17);
  const std::string grey = Write("grey.pgm", pgm);
  ASSERT_EQ(Run("convert " + grey + " " + Path("grey.pam")).Status, 0);
  EXPECT_EQ(ReadText(Path("grey.pam")),
            "P7\nWIDTH 5\nHEIGHT 3\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n" + pgm.substr(pgm.size() - 15));
  ASSERT_EQ(Run("convert " + grey + " " + Path("grey.png")).Status, 0);
  EXPECT_EQ(ReadPngHeader(ReadText(Path("grey.png"))).ColorType, 0);
  ASSERT_EQ(Run("convert " + grey + " " + Path("grey.ppm")).Status, 0);
  EXPECT_TRUE(ReadText(Path("grey.ppm")).ends_with(std::string("\xEE\xEE\xEE", 3)));

  const std::string jpeg = RotatedCameraJpeg();
  const std::string cut = Write("cut.jpg", jpeg.substr(0, jpeg.size() * 2 / 3));
  const std::set<std::string> before = Names(fDir);
  const RunResult r = Run("convert " + cut + " " + Path("cut.pam"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(Has(r.Errors, "recognised as JPEG")) << r.Errors;
  EXPECT_EQ(Names(fDir), before);
}

TEST_F(Iedecode, ConvertWritesIntoAPipe) {
  const std::string gif = Made("static_nontransparent.gif");
  const std::string pipe = Path("pipe.png");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = ReadText(pipe); });
  const RunResult r = Run("convert " + gif + " " + pipe);
  // Should the program not have opened the pipe, the reader is let go.
  if (const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
  reader.join();
  EXPECT_EQ(r.Status, 0) << r.Errors;
  EXPECT_EQ(ReadPngHeader(got).Width, 100u);
  EXPECT_TRUE(fs::is_fifo(pipe));
}

TEST_F(Iedecode, ConvertReplacesAFileWhole) {
  const std::string gif = Made("static_nontransparent.gif");
  const std::string out = Write("out.pam", "an older picture");
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(out, fDir / "link.pam");
  ASSERT_EQ(Run("convert " + gif + " " + Path("link.pam")).Status, 0);
  EXPECT_TRUE(fs::is_symlink(fDir / "link.pam"));  // written through, not replaced
  EXPECT_EQ(ReadText(out), ie::IEDumpToPAM(Decoded(gif)));
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Names(fDir), (std::set<std::string>{"pic.jpg", "odd.bmp", "out.pam", "link.pam"}));
}

// A conversion killed at any moment leaves the folder as it was, or with the whole output.
TEST_F(Iedecode, AKilledConversionLeavesNoTemporaryFile) {
  const int w = 3000, h = 3000;
  const std::string in = Write("big.bmp", LargeBmp(w, h, false));
  const pid_t pid = fork();
  if (pid == 0) {
    execl(IE_IEDECODE, IE_IEDECODE, "convert", in.c_str(), Path("big.png").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  usleep(300 * 1000);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {  // it finished first
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::set<std::string> names = Names(fDir);
  if (names.erase("big.png")) {  // put in place before the kill: whole, up to its end chunk
    const std::string png = ReadText(Path("big.png"));
    EXPECT_EQ(ReadPngHeader(png).Width, uint32_t{w});
    EXPECT_TRUE(png.ends_with("IEND\xAE\x42\x60\x82"));
  }
  EXPECT_EQ(names, (std::set<std::string>{"pic.jpg", "odd.bmp", "big.bmp"}));
}

TEST_F(Iedecode, BatchConversionOfAFolder) {
  const fs::path in = fDir / "in", out = fDir / "out";
  fs::create_directories(in / "sub");
  fs::create_directory(out);
  const std::vector<std::string> good = {"animated_loop", "static_transparent", "static_nontransparent"};
  std::string files;
  for (const std::string& name : good) {
    fs::copy_file(Made(name + ".gif"), in / (name + ".gif"));
    files += " " + (in / (name + ".gif")).string();
  }
  const std::string broken = Write("in/broken.gif", "GIF89a and nothing else");
  fs::copy_file(in / "animated_loop.gif", in / "sub" / "animated_loop.gif");
  const std::string twin = (in / "sub" / "animated_loop.gif").string();
  const RunResult r = Run("convert -j 2 --progress --outdir " + out.string() + " --to png" + files + " " + broken +
                          " " + twin);
  EXPECT_EQ(r.Status, 1);
  std::set<std::string> expected;
  for (const std::string& name : good) {
    expected.insert(name + ".png");
    EXPECT_EQ(ReadPngHeader(ReadText(out / (name + ".png"))).Width, 100u) << name;
  }
  EXPECT_EQ(Names(out), expected);
  // One bar, the messages above it, and a summary of the two failures at the end.
  EXPECT_TRUE(Has(r.Errors, "100% 5/5")) << r.Errors;
  const size_t summary = r.Errors.find("iedecode: 2 of 5 files failed:\n");
  ASSERT_NE(summary, std::string::npos) << r.Errors;
  EXPECT_EQ(r.Errors.substr(summary), "iedecode: 2 of 5 files failed:\n  " + broken +
                                          ": recognised as GIF Image but damaged: the file holds no frame\n  " + twin +
                                          ": writes the same file as " + (in / "animated_loop.gif").string() + "\n");

  // All good: status 0 and no bar when standard error is not a terminal.
  const RunResult again = Run("convert --outdir " + out.string() + " --to pam" + files);
  EXPECT_EQ(again.Status, 0) << again.Errors;
  EXPECT_TRUE(again.Errors.empty()) << again.Errors;
  EXPECT_EQ(ReadText(out / "static_transparent.pam"),
            ie::IEDumpToPAM(Decoded((in / "static_transparent.gif").string())));
  EXPECT_EQ(Run("convert --outdir " + Path("nowhere") + " --to png" + files).Status, 1);
}

// A batch told to stop (TERM to iedecode, or KILL) ends its conversions with it: once iedecode has ended,
// no output is put in place any more, and no temporary file stays.
TEST_F(Iedecode, AStoppedBatchReplacesNothingAfterwards) {
  const fs::path in = fDir / "in", out = fDir / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  const std::string picture = Write("noise.bmp", LargeBmp(1800, 1800, true));
  std::vector<std::string> args = {IE_IEDECODE, "convert", "-j", "3", "--outdir", out.string(), "--to", "png"};
  for (int i = 0; i < 12; ++i) {
    const std::string name = "p" + std::to_string(i);
    fs::create_hard_link(picture, in / (name + ".bmp"));
    args.push_back((in / (name + ".bmp")).string());
  }
  // Inode and size of every output: a file put in place is a new inode.
  auto snapshot = [&] {
    std::map<std::string, std::pair<uintmax_t, uintmax_t>> files;
    for (const auto& e : fs::directory_iterator(out)) {
      struct stat st {};
      lstat(e.path().c_str(), &st);
      files[e.path().filename().string()] = {st.st_ino, static_cast<uintmax_t>(st.st_size)};
    }
    return files;
  };
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    for (int i = 0; i < 12; ++i) Write("out/p" + std::to_string(i) + ".png", "the previous picture");
    const auto before = snapshot();
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      execv(IE_IEDECODE, argv.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Stopped while conversions run: after the first output is in place.
    for (int wait = 0; wait < 2000 && snapshot() == before; ++wait) usleep(5 * 1000);
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    if (signal == SIGKILL) usleep(300 * 1000);  // the children get their SIGTERM as the parent dies
    const auto stopped = snapshot();
    usleep(800 * 1000);
    EXPECT_EQ(snapshot(), stopped);
    std::set<std::string> names;
    for (const auto& [name, file] : stopped) names.insert(name);
    EXPECT_EQ(names.size(), 12u);  // the twelve outputs, no temporary file
    for (const auto& [name, file] : stopped) EXPECT_FALSE(name.starts_with(".")) << name;
  }
}

// A temporary file that a killed process left (where it had to have a name) is removed by the next output
// into its folder; one of a process that still runs, and files that only look alike, are kept.
TEST_F(Iedecode, StaleTemporaryFilesOfKilledProcessesAreRemoved) {
  ASSERT_EQ(Run("convert " + Made("static_nontransparent.gif") + " " + Path("first.png")).Status, 0);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string h(host);
  std::replace(h.begin(), h.end(), '-', '_');
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string stale = ".a.png.iedecode-" + h + "-" + std::to_string(gone) + "-abc123";
  const std::string alive = ".b.png.iedecode-" + h + "-" + std::to_string(getpid()) + "-abc123";
  const std::string other = ".c.png.iedecode-elsewhere-" + std::to_string(gone) + "-abc123";
  for (const std::string& name : {stale, alive, other}) Write(name, "half a picture");
  // The cleaning runs where unnamed files cannot be used: where /proc does not show the process's files (no
  // /proc, as in some containers; here its file list hidden under an empty folder).
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc/self/fd", "tmpfs", 0, nullptr) != 0)
      _exit(77);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    const std::string in = Made("static_nontransparent.gif"), o = Path("second.png");
    execl(IE_IEDECODE, IE_IEDECODE, "convert", in.c_str(), o.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Names(fDir), (std::set<std::string>{"pic.jpg", "odd.bmp", "first.png", "second.png", alive, other}));
}

TEST_F(Iedecode, ProgressAndIndexInTheName) {
  const std::string gif = Made("static_nontransparent.gif");
  // Text after "::" that is no number is refused, as is a frame past the last.
  const RunResult letters = Run("convert \"" + gif + "::zz\" " + Path("b.pam"));
  EXPECT_EQ(letters.Status, 1);
  EXPECT_EQ(letters.Errors, "iedecode: " + gif + "::zz: 'zz' after '::' is not a frame number\n");
  const RunResult beyond = Run("convert --index 99 " + gif + " " + Path("b.pam"));
  EXPECT_EQ(beyond.Status, 1);
  EXPECT_EQ(beyond.Errors, "iedecode: " + gif + ": there is no frame 99 (the file has 1)\n");
  EXPECT_FALSE(fs::exists(Path("b.pam")));
  const RunResult progress = Run("convert --progress " + gif + " " + Path("c.pam"));
  EXPECT_EQ(progress.Status, 0);
  EXPECT_TRUE(Has(progress.Errors, "100%"));
}

}  // namespace

// The converter's options: standard input and output, frames into one file or one file each, JSON lines,
// resizing, orientation, metadata, qualities, and what they refuse.
TEST_F(Iedecode, ConvertOptions) {
  const std::string gif = Made("animated_loop.gif");
  EXPECT_TRUE(Has(Run("--version").Output, "iedecode 0.1.0"));

  // Standard input to standard output, the format by --to.
  const RunResult piped = Run("convert --to pam - - < " + gif);
  ASSERT_EQ(piped.Status, 0) << piped.Errors;
  EXPECT_EQ(piped.Output, ReadText(Run("convert " + gif + " " + Path("ref.pam")).Status == 0 ? Path("ref.pam") : ""));
  EXPECT_TRUE(Has(Run("convert - - < " + gif).Errors, "needs --to FORMAT"));
  // TIFF goes back over what it wrote; to a pipe it is written whole at the end.
  const RunResult tiff = Run("convert --to tiff " + gif + " - | head -c 4");
  EXPECT_EQ(tiff.Output.substr(0, 2), "II");

  // Every frame into one animation, or one file each by a pattern, a JSON line per output.
  const RunResult frames = Run("convert --frames --json " + gif + " " + Path("all.gif"));
  ASSERT_EQ(frames.Status, 0) << frames.Errors;
  EXPECT_TRUE(Has(frames.Output, "\"Format\": \"gif\"") && Has(frames.Output, "\"Frames\": 4")) << frames.Output;
  const RunResult each = Run("convert --json " + gif + " " + Path("f-%02d.png"));
  ASSERT_EQ(each.Status, 0) << each.Errors;
  EXPECT_EQ(std::count(each.Output.begin(), each.Output.end(), '\n'), 4);
  for (const char* name : {"f-00.png", "f-01.png", "f-02.png", "f-03.png"}) EXPECT_TRUE(fs::exists(Path(name))) << name;
  EXPECT_TRUE(Has(Run("convert --frames " + gif + " " + Path("all.png")).Errors, "png holds one picture a file"));
  EXPECT_EQ(Run("convert --frames " + Made("pal8.bmp") + " " + Path("one.png")).Status, 0);

  // Resized within a box, keeping the aspect ratio, or by a percentage.
  const RunResult box = Run("convert --json --resize 3x100 " + Made("pal8.bmp") + " " + Path("small.png"));
  ASSERT_EQ(box.Status, 0) << box.Errors;
  const RunResult info = Run("info " + Path("small.png"));
  EXPECT_TRUE(Has(info.Output, "\"Width\": 3")) << info.Output;
  EXPECT_TRUE(Has(Run("convert --resize 0% " + gif + " " + Path("x.png")).Errors, "--resize takes"));

  // Auto-orientation turns the rows and writes orientation 1; without it the EXIF block keeps 6.
  const std::string jpeg = Write("rotated.jpg", RotatedCameraJpeg());
  ASSERT_EQ(Run("convert --auto-orient " + jpeg + " " + Path("upright.jpg")).Status, 0);
  EXPECT_TRUE(Has(Run("info " + Path("upright.jpg")).Output, "\"EXIF_Orientation\": 1"));
  ASSERT_EQ(Run("convert " + jpeg + " " + Path("kept.jpg")).Status, 0);
  EXPECT_TRUE(Has(Run("info " + Path("kept.jpg")).Output, "\"EXIF_Orientation\": 6"));
  ASSERT_EQ(Run("convert --strip " + jpeg + " " + Path("bare.jpg")).Status, 0);
  EXPECT_FALSE(Has(Run("info " + Path("bare.jpg")).Output, "EXIF_Model"));

  // Options a writer takes, and those it refuses with the reason.
  EXPECT_EQ(Run("convert -q 30 --subsampling 444 --progressive " + gif + " " + Path("q.jpg")).Status, 0);
  EXPECT_EQ(Run("convert --lossless " + gif + " " + Path("l.webp")).Status, 0);
  EXPECT_EQ(Run("convert --compression deflate " + gif + " " + Path("d.tif")).Status, 0);
  const RunResult coding = Run("convert --compression jbig " + gif + " " + Path("j.tif"));
  EXPECT_EQ(coding.Status, 1);
  EXPECT_TRUE(Has(coding.Errors, "TIFF has no compression 'jbig'")) << coding.Errors;
  EXPECT_FALSE(fs::exists(Path("j.tif")));
  EXPECT_TRUE(Has(Run("convert -q 101 " + gif + " " + Path("x.jpg")).Errors, "quality from 1 to 100"));
  EXPECT_TRUE(Has(Run("convert --depth 12 " + gif + " " + Path("x.png")).Errors, "--depth takes 8 or 16"));
  // A batch takes them too.
  fs::create_directory(Path("out"));
  ASSERT_EQ(Run("convert -j 2 --json --resize 50% --outdir " + Path("out") + " --to webp " + gif + " " + Made("pal8.bmp")).Status, 0);
  EXPECT_TRUE(fs::exists(Path("out/animated_loop.webp")) && fs::exists(Path("out/pal8.webp")));
}
