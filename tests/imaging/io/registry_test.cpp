/*
 * Checks the registry of file formats: its built-in entries, the lookups by number, extension and
 * file name, and the adding and removing of entries. The registry and the global settings are
 * shared by the whole process, so the fixture undoes after each test what the test added or
 * changed. Searches take the first match in registry order, which is why a format appended later
 * cannot take over an extension or a number already in use. The last test covers the matching of
 * an extension against a list of masks, which needs neither registry nor settings.
 */
#include <gtest/gtest.h>

#include <vector>

#include "imaging/io/ieformats.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

// Lies outside the built-in numbers listed below; the fixture also clears the number after it.
constexpr TIOFileType kAppType = 7001;

// Tests that add formats or change settings put the registry and the settings back.
class Registry : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early. A number can have several entries and
  // RemoveFileFormat takes one at a time, so each number is removed until its lookup gives null.
  void TearDown() override {
    for (TIOFileType t : {kAppType, kAppType + 1, iftWIC})
      while (FormatInfoOfType(t)) RemoveFileFormat(t);
    IEGlobalSettings().ResetToDefaults();
  }
};

// The built-in formats come first, in their order; the formats added since follow them.
TEST_F(Registry, BuiltInEntriesInOrder) {
  // Spelled as numbers to pin both the values and the order, which is not ascending: 21 stands
  // between 5 and 6.
  const std::vector<TIOFileType> expected = {1,  2,  3,  4,  5,  21, 6,  7,  8,  28, 9,  10, 11, 12,
                                             16, 13, 14, 17, 18, 19, 20, 24, 25, 27, 26, 31, 34};
  // Stops the test before the loops below would dereference a null entry.
  ASSERT_GE(FileFormatCount(), static_cast<int>(expected.size()));
  // Covers entries beyond the expected list too, so a format left behind by another test would
  // fail here.
  for (int i = 0; i < FileFormatCount(); ++i) {
    const TIEFileFormatInfo* e = GetFileFormat(i);
    EXPECT_TRUE(e->InternalFormat);
    EXPECT_NE(e->TryFunction, nullptr);
    EXPECT_EQ(e->CountFunction, nullptr);
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    const TIEFileFormatInfo* e = GetFileFormat(static_cast<int>(i));
    EXPECT_EQ(e->FileType, expected[i]) << i;
  }
  // An index outside the registry gives null on either side.
  EXPECT_EQ(GetFileFormat(-1), nullptr);
  EXPECT_EQ(GetFileFormat(FileFormatCount()), nullptr);
}

TEST_F(Registry, BuiltInEntriesDescribeTheirFormat) {
  const TIEFileFormatInfo* tiff = FormatInfoOfType(iftTIFF);
  EXPECT_EQ(tiff->FullName, "TIFF Image");
  EXPECT_EQ(tiff->Extensions, "TIFF;TIF;FAX;G3F;G3N");
  // The first extension in lower case.
  EXPECT_EQ(tiff->SuitableExtension(), "tiff");
  // Read and write functions exist exactly where the format can be read or written.
  const TIEFileFormatInfo* cur = FormatInfoOfType(iftCUR);
  EXPECT_NE(cur->ReadFunction, nullptr);
  EXPECT_EQ(cur->WriteFunction, nullptr);
  const TIEFileFormatInfo* ps = FormatInfoOfType(iftPS);
  EXPECT_EQ(ps->ReadFunction, nullptr);
  EXPECT_NE(ps->WriteFunction, nullptr);
  const TIEFileFormatInfo* raw = FormatInfoOfType(iftBMPRAW);
  EXPECT_EQ(raw->Extensions, "");
  EXPECT_EQ(raw->SuitableExtension(), "");
  EXPECT_EQ(FormatInfoOfType(iftWEBP)->FullName, "WebP");
  // The built-in content tests are placeholders: detection has its own.
  vcl::TMemoryStream stream;
  EXPECT_FALSE(tiff->TryFunction(stream, iftTIFF));
}

TEST_F(Registry, LookupByNumber) {
  EXPECT_EQ(FormatInfoOfType(iftNone), nullptr);
  // A number without an entry gives null, just as iftNone does.
  EXPECT_EQ(FormatInfoOfType(30), nullptr);
  EXPECT_EQ(FormatInfoOfType(iftWIC), nullptr);  // no Windows Imaging Component here
  EXPECT_EQ(FormatInfoOfType(iftDICOM)->FullName, "DICOM Medical Image");
}

TEST_F(Registry, LookupByExtensionIgnoresCaseAndOneDot) {
  const TIEFileFormatInfo* jpeg = FormatInfoOfType(iftJPEG);
  for (const char* ext : {".JPG", "jpg", ".jpg", "JpG", "jfif", ".JPE"}) EXPECT_EQ(FormatInfoOfExtension(ext), jpeg) << ext;
  // Only one dot is taken off, which leaves ".jpg", and that matches no extension.
  EXPECT_EQ(FormatInfoOfExtension("..jpg"), nullptr);
  EXPECT_EQ(FormatInfoOfExtension(""), nullptr);  // the raw bitmap has no extension to match
  EXPECT_EQ(FormatInfoOfExtension("."), nullptr);
  // The whole extension has to match, not just its beginning.
  EXPECT_EQ(FormatInfoOfExtension("jp"), nullptr);
}

TEST_F(Registry, FileTypeOfExtensionAndName) {
  struct Case {
    const char* Input;
    TIOFileType Expected;
  };
  // Only the first element names its type, from which the list's type is deduced. Types 22 and 23
  // are answered although the built-in list above has neither, and 0 means that no format was
  // found.
  for (const Case& c : {Case{".tif", 1}, {"G3N", 1}, {".v2", 28}, {"psb", 24}, {".vst", 11}, {"webp", 34},
                        {".mkv", 23}, {"MPEG", 23}, {".mp4", 23}, {".wmv", 22}, {".mp", 0}, {"avi", 0},
                        {"", 0}, {".", 0}, {"pg", 0}})
    EXPECT_EQ(FileTypeOfExtension(c.Input), c.Expected) << c.Input;
  // Only what follows the last dot of the last path component counts: "dir.png/file" has no
  // extension, and "archive.tar.gz" is looked up as "gz", which is unknown.
  for (const Case& c : {Case{"/a/b/photo.JPG", 3}, {"dir.png/file", 0}, {"archive.tar.gz", 0},
                        {"name.", 0}, {"x.DCM", 28}, {"noext", 0}, {"movie.MKV", 23}})
    EXPECT_EQ(FileTypeOfFileName(c.Input), c.Expected) << c.Input;
}

TEST_F(Registry, ExtensionsOfAFormat) {
  EXPECT_EQ(ExtensionCount(iftTIFF), 5);
  EXPECT_EQ(ExtensionOf(iftTIFF, 0), "TIFF");
  EXPECT_EQ(ExtensionOf(iftTIFF, 4), "G3N");
  // Valid indexes run from 0 to the count less one; others give an empty string.
  EXPECT_EQ(ExtensionOf(iftTIFF, 5), "");
  EXPECT_EQ(ExtensionOf(iftTIFF, -1), "");
  EXPECT_EQ(ExtensionCount(iftRAW), 36);
  EXPECT_EQ(ExtensionCount(iftBMPRAW), 0);
  EXPECT_EQ(ExtensionCount(iftNone), 0);
  EXPECT_EQ(ExtensionOf(kAppType, 0), "");
}

TEST_F(Registry, ApplicationFormatsAreAppendedAndRemoved) {
  const int count = FileFormatCount();
  // Shares JPG with the built-in JPEG entry to show which of the two a lookup prefers.
  AddFileFormat(std::make_unique<TIEFileFormatInfo>(kAppType, "Mine", "MINE;JPG", nullptr, nullptr, nullptr,
                                                    nullptr));
  ASSERT_EQ(FileFormatCount(), count + 1);
  // The registry took over the entry with the unique_ptr, so this pointer is only borrowed and is
  // not used once the format is removed.
  const TIEFileFormatInfo* mine = GetFileFormat(count);
  EXPECT_EQ(mine->FileType, kAppType);
  EXPECT_FALSE(mine->InternalFormat);
  EXPECT_EQ(FormatInfoOfExtension(".mine"), mine);
  EXPECT_EQ(FileTypeOfExtension("jpg"), iftJPEG);  // the first entry with the extension wins

  RemoveFileFormat(kAppType);
  EXPECT_EQ(FileFormatCount(), count);
  EXPECT_EQ(FormatInfoOfType(kAppType), nullptr);
  RemoveFileFormat(kAppType);  // no such entry: nothing happens
  RemoveFileFormat(iftNone);
  EXPECT_EQ(FileFormatCount(), count);
}

TEST_F(Registry, RemoveTakesOnlyTheFirstOfANumber) {
  // Two entries may share a number. The lookup gives the older one, removing it uncovers the
  // second, and the fixture clears that one.
  AddFileFormat(std::make_unique<TIEFileFormatInfo>(kAppType, "First", "ONE", nullptr, nullptr, nullptr, nullptr));
  AddFileFormat(std::make_unique<TIEFileFormatInfo>(kAppType, "Second", "TWO", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(FormatInfoOfType(kAppType)->FullName, "First");
  RemoveFileFormat(kAppType);
  EXPECT_EQ(FormatInfoOfType(kAppType)->FullName, "Second");
}

TEST_F(Registry, ConstructorForms) {
  const TIEFileFormatInfo empty;
  EXPECT_EQ(empty.FileType, iftNone);
  EXPECT_EQ(empty.FullName, "");
  EXPECT_FALSE(empty.InternalFormat);
  EXPECT_EQ(empty.ReadFunction, nullptr);
  // This longer form sets InternalFormat itself, while entries made with the seven-argument form
  // above are not internal.
  const TIEFileFormatInfo withSuitable(kAppType, "Name", "ABC;DEF", "ignored", true, 3, nullptr, nullptr, nullptr);
  EXPECT_TRUE(withSuitable.InternalFormat);
  EXPECT_EQ(withSuitable.SuitableExtension(), "abc");  // derived from the extensions, not stored
}

// The catch-all entry of the imaging component takes its extensions from the mask setting.
TEST_F(Registry, WicEntryFollowsTheSetting) {
  // Each mask loses its "*." and is put in upper case, so this setting reads as "XYZ;ABC".
  IEGlobalSettings().SetWICFileTypes("*.xyz;*.Abc");
  EXPECT_EQ(FormatInfoOfExtension("xyz"), nullptr);  // answered by entry 99, which does not exist here
  // Registered without extensions of its own; those found below come from the setting.
  AddFileFormat(std::make_unique<TIEFileFormatInfo>(iftWIC, "Other", "", nullptr, nullptr, nullptr, nullptr));
  const TIEFileFormatInfo* wic = FormatInfoOfExtension(".ABC");
  ASSERT_NE(wic, nullptr);
  EXPECT_EQ(wic->FileType, iftWIC);
  EXPECT_EQ(wic->Extensions, "XYZ;ABC");
  // A changed setting reaches an entry that is already registered: QQQ replaces both earlier
  // extensions.
  IEGlobalSettings().SetWICFileTypes("*.qqq");
  EXPECT_EQ(ExtensionOf(iftWIC, 0), "QQQ");
  EXPECT_EQ(FileTypeOfExtension("abc"), iftNone);
}

TEST(IEFilenameExtMatch, Masks) {
  EXPECT_TRUE(IEFilenameExtMatch("MKV", "*.mpeg;*.mkv"));
  EXPECT_TRUE(IEFilenameExtMatch(".Mkv", "*.MKV"));
  EXPECT_FALSE(IEFilenameExtMatch(".mk", "*.MKV"));
  // An empty extension does not match even "*."; only "*.*" accepts it.
  EXPECT_FALSE(IEFilenameExtMatch("", "*.MKV;*."));
  EXPECT_TRUE(IEFilenameExtMatch("", "*.*"));
  // The empty mask after the last semicolon does no harm.
  EXPECT_TRUE(IEFilenameExtMatch(".anything", "*.*;"));
}

}  // namespace
}  // namespace ie
