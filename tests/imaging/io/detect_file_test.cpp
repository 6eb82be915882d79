/*
 * Checks DetectFileType, which takes a path and a mode, on small files written to a temporary
 * folder and on a corpus on disk. Mode 0 goes by content, mode 1 wants content and extension to
 * agree, and mode 2 falls back on the extension when content says nothing; camera raw names, icons
 * and registered application formats bend these rules. The fixture turns byte arrays built at
 * namespace scope into files and removes its folder and its test format after each test. The
 * corpus test works without the fixture and takes the wanted type from the folder name unless an
 * exception table says otherwise.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "imaging/io/ieformats.h"
#include "io_test_bytes.h"

namespace ie {
namespace {

namespace fs = std::filesystem;
using test::ByteWriter;
using test::Bytes;

const Bytes kBmp = ByteWriter().text("BM").padTo(64).bytes();
// A 6-byte directory and one 16-byte entry make 22 bytes, which is the data offset written last.
// The 40 data bytes then end at 62, the padded length. The type word 2 at byte 2 is what makes it
// a cursor.
const Bytes kCursor = ByteWriter().u16(0).u16(2).u16(1).u8(16).u8(16).u8(0).u8(0).u16(1).u16(32).u32(40).u32(22)
                          .padTo(62).bytes();
const Bytes kPng = ByteWriter().u8(0x89).text("PNG").padTo(32).bytes();
// Width and length are enough for the TIFF test. Nothing here marks a camera file, so the raw
// answer for photo.dng comes from the name.
const Bytes kTiff = test::ClassicTiff(false, {{256, 3, 1, 4}, {257, 3, 1, 4}});
// The form type has to stand at byte 8, after the 4-byte tag and the 4-byte size.
const Bytes kAvi = ByteWriter().text("RIFF").u32(100).text("AVI ").padTo(40).bytes();
const Bytes kUnknown = ByteWriter().text("nothing to see").padTo(64).bytes();

class DetectFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the folder name, so TearDown has to remove it between them.
    fDir = fs::temp_directory_path() / ("ie_detect_" + std::to_string(::getpid()));
    fs::create_directories(fDir);
  }
  // Formats are registered for the whole process, so one left behind would change later tests. The
  // loop removes entries until the lookup finds none, which also covers a type registered more
  // than once.
  void TearDown() override {
    fs::remove_all(fDir);
    while (FormatInfoOfType(kAppType)) RemoveFileFormat(kAppType);
  }
  // An existing file of that name is replaced, and empty content gives a file of zero bytes. The
  // output stream is a temporary that closes at the end of its statement, so the bytes are written
  // out before detection opens the path.
  std::string Write(const std::string& name, const Bytes& content) {
    const fs::path p = fDir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                             static_cast<std::streamsize>(content.size()));
    return p.string();
  }
  // Must differ from the built-in types, because TearDown removes whatever is registered under
  // this number.
  static constexpr TIOFileType kAppType = 7201;
  fs::path fDir;
};

TEST_F(DetectFile, ModesCombineContentAndExtension) {
  // A null Content stands for an empty file.
  struct Case {
    const char* Name;
    const Bytes* Content;
    TIOFileType Mode0, Mode1, Mode2;
  };
  // Take bitmap.jpg: content says BMP and the name says JPEG, so mode 0 gives BMP, mode 1 gives
  // none and mode 2 stays with the content. For unknown.png the content gives nothing, so mode 2
  // alone answers PNG.
  const Case cases[] = {
      {"bitmap.jpg", &kBmp, iftBMP, iftNone, iftBMP},        // content and extension disagree
      {"bitmap.bmp", &kBmp, iftBMP, iftBMP, iftBMP},
      {"bitmap.dat", &kBmp, iftBMP, iftNone, iftBMP},        // no extension to confirm
      {"cursor.ico", &kCursor, iftCUR, iftICO, iftCUR},      // icons and cursors follow the extension
      {"cursor.cur", &kCursor, iftCUR, iftCUR, iftCUR},
      {"unknown.png", &kUnknown, iftNone, iftNone, iftPNG},  // the extension only as fallback
      {"unknown.xyz", &kUnknown, iftNone, iftNone, iftNone},
      {"empty.bmp", nullptr, iftNone, iftNone, iftBMP},
      {"clip.avi", &kAvi, iftAVI, iftAVI, iftAVI},
      {"clip.AVI", &kAvi, iftAVI, iftAVI, iftAVI},
      {"clip.dat", &kAvi, iftAVI, iftNone, iftAVI},
      {"photo.dng", &kTiff, iftRAW, iftRAW, iftRAW},         // a camera raw name turns TIFF content into raw
      {"photo.tif", &kTiff, iftTIFF, iftTIFF, iftTIFF},
      {"photo.nef", &kPng, iftPNG, iftNone, iftPNG},
  };
  for (const Case& c : cases) {
    const std::string file = Write(c.Name, c.Content ? *c.Content : Bytes{});
    EXPECT_EQ(DetectFileType(file, 0), c.Mode0) << c.Name;
    EXPECT_EQ(DetectFileType(file, 1), c.Mode1) << c.Name;
    EXPECT_EQ(DetectFileType(file, 2), c.Mode2) << c.Name;
  }
}

// The names end in .bmp on purpose: an empty .bmp file gets iftBMP in mode 2, so iftNone here
// shows that the extension is not used for a folder or a missing file.
TEST_F(DetectFile, OnlyExistingRegularFilesAreExamined) {
  fs::create_directories(fDir / "folder.bmp");
  for (int mode : {0, 1, 2}) {
    EXPECT_EQ(DetectFileType((fDir / "folder.bmp").string(), mode), iftNone);
    EXPECT_EQ(DetectFileType((fDir / "missing.bmp").string(), mode), iftNone);
    EXPECT_EQ(DetectFileType("", mode), iftNone);
  }
}

// The format has no try function, so the match can come from the name alone. It beats valid PNG
// content even in mode 0, works for an empty file, and ignores the case of the extension.
TEST_F(DetectFile, ApplicationFormatWinsByExtension) {
  AddFileFormat(std::make_unique<TIEFileFormatInfo>(kAppType, "Mine", "MINE", nullptr, nullptr, nullptr, nullptr));
  const std::string file = Write("picture.mine", kPng);
  for (int mode : {0, 1, 2}) EXPECT_EQ(DetectFileType(file, mode), kAppType);
  EXPECT_EQ(DetectFileType(Write("blank.mine", {}), 0), kAppType);
}

// Every public test file is recognised by its content as its folder says, except the files listed with the
// reason (broken on purpose or recognised by an earlier test).
TEST(DetectCorpus, EveryFileByContent) {
  const fs::path root = IE_CORPUS_DIR;
  if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  // The keys are folder names directly under the corpus root.
  const std::map<std::string, TIOFileType> expected = {
      {"bmp", iftBMP}, {"ico", iftICO},  {"cur", iftCUR},   {"pnm", iftPXM},   {"gif", iftGIF},   {"pcx", iftPCX},
      {"dcx", iftDCX}, {"tga", iftTGA},  {"psd", iftPSD},   {"tiff", iftTIFF}, {"dicom", iftDICOM},
      {"wmf", iftWMF}, {"emf", iftEMF},  {"jpeg", iftJPEG}, {"png", iftPNG},   {"jp2", iftJP2},   {"j2k", iftJ2K},
  };  // WBMP has no content test: it is recognised by its extension only.
  struct Exception {
    TIOFileType Detected;
    const char* Reason;
  };
  // Keys are paths relative to the corpus root, spelled as the walk below builds them. A misspelt
  // key would leave its file judged by its folder.
  const std::map<std::string, Exception> exceptions = {
      {"bmp/pillow/clipboard.dib", {iftNone, "headerless DIB, no \"BM\" file header"}},
      {"bmp/pillow-bmpsuite/q/rgb24jpeg.bmp", {iftJPEG, "embedded JPEG data: the JPEG start test comes first"}},
      {"cur/pillow/no_cursors.cur", {iftNone, "directory of 0 entries, 6 bytes"}},
      {"ico/image-rs/regression/crash-981fee302fe0fc543ee48292cc3d6ace7e97e633.ico",
       {iftNone, "entry with a non-zero reserved byte"}},
      {"dicom/pydicom/no_meta.dcm", {iftNone, "a stray byte before the first element"}},
      {"j2k/pillow/crash-4fb027452e6988530aa5dabee76eecacb3b79f8a.j2k", {iftJP2, "a JP2 file named .j2k"}},
      {"j2k/pillow/crash-ccca68ff40171fdae983d924e127a721cab2bd50.j2k", {iftJP2, "a JP2 file named .j2k"}},
      {"j2k/pillow/crash-7d4c83eb92150fb8f1653a697703ae06ae7c4998.j2k", {iftJP2, "a JP2 file named .j2k"}},
      {"pnm/pillow/negative_size.ppm", {iftNone, "width too large for a number"}},
      {"png/pillow/pngtest_bad.png.bin", {iftNone, "stored with its first byte removed"}},
      {"png/pngsuite/xs1n0g01.png", {iftNone, "corrupted signature"}},
      {"png/pngsuite/xs2n0g01.png", {iftNone, "corrupted signature"}},
      {"png/pngsuite/xs4n0g01.png", {iftNone, "corrupted signature"}},
      {"tiff/pillow/seek_too_large.tif", {iftNone, "16-byte BigTIFF header, too short"}},
      {"tiff/qtimageformats/corrupt-data.tif", {iftRAW, "\"CR\" at bytes 8-9 reads as a camera raw header"}},
      {"tga/image-rs/regression/sixteen-bit-gray-colormap.tga", {iftNone, "image type 0"}},
      {"tga/image-rs/regression/orientation-zero-width.tga", {iftNone, "zero width"}},
      {"tga/image-rs/regression/flip-zero-height.tga", {iftNone, "zero height"}},
      {"tga/image-rs/regression/flip-zero-height2.tga", {iftNone, "zero height"}},
      {"tga/image-rs/regression/bad-color-map.tga", {iftNone, "zero width"}},
  };
  int files = 0;
  for (const auto& [folder, type] : expected) {
    for (auto it = fs::recursive_directory_iterator(root / folder); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "reference") {
        // Keeps the iterator from descending into the reference folder when the loop advances it.
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || it->path().filename().string().starts_with("README")) continue;
      const std::string name = fs::relative(it->path(), root).string();
      const auto exception = exceptions.find(name);
      const TIOFileType want = exception != exceptions.end() ? exception->second.Detected : type;
      EXPECT_EQ(DetectFileType(it->path().string(), 0), want) << name;
      ++files;
    }
  }
  // Guards against a corpus that is nearly empty, where the loop would pass having checked little.
  EXPECT_GT(files, 1000);
  // Finds table entries whose file was moved or deleted, which the walk itself would not notice.
  for (const auto& [name, e] : exceptions) EXPECT_TRUE(fs::exists(root / name)) << name << ": " << e.Reason;
}

}  // namespace
}  // namespace ie
