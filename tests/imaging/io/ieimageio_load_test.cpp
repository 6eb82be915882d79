// The load decisions of TImageIO: the format from the name, the content and the caller, the notifications
// around a load, progress and the abort flag, stream headers and parameters-only reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/model/iedump.h"
#include "imaging/io/ieformats.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/iesettings.h"
#include "platform/core/sysutils.h"
#include "support/made_files.h"
#include "tests/imaging/io/ieimageio_support.h"
#include "tests/support/openfiles.h"

namespace ie::test {
namespace {

using Strings = std::vector<std::string>;

// The lists hold what Notifications() returns, which keeps the final "progress 100" but leaves out
// the reader's steps on the way. "end 1" does not mean success: a failed BMP read gives this same
// sequence.
const Strings kLoaded = {"begin 0", "end 1", "progress 100", "finish"};
// An aborted load has no "begin" entry, and its work ends with 8 instead of 1. Tests can therefore
// tell a load for which no reader was started from one whose reader failed.
const Strings kAborted = {"end 8", "progress 100", "finish"};
// The GIF reader reports 100 itself; the end of the work does not repeat it.
const Strings kLoadedGif = {"begin 0", "progress 100", "end 1", "finish"};

// Copies the first list before appending, so the same constant can be passed twice, as in
// Concat(kAborted, kAborted).
Strings Concat(const Strings& a, const Strings& b) {
  Strings r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

std::string AnimatedGif() { return ietest::MadeFile("animated.gif", ietest::AnimatedGif()); }
std::string TransparentGif() { return ietest::MadeFile("transparent.gif", ietest::StillGif(true)); }

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary
// directory and names such as "pic.bmp" can be used again without clashing.
class ImageIOLoad : public ::testing::Test {
 protected:
  TTempDir fDir;
};

TEST_F(ImageIOLoad, ExtensionFirstThenContent) {
  // A GIF under a .bmp name: the BMP read fails, detection finds the GIF and that load succeeds.
  const std::string file = fDir.File("pic.bmp", ReadBytes(TransparentGif()));
  TLoggingIO io;
  EXPECT_TRUE(io.LoadFromFile(file, true));
  // The failed BMP attempt does not leave its mark: after the successful second attempt the abort
  // flag is down and FileType names the format that was really read.
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, iftGIF);
  EXPECT_EQ(io.Params().Filename, file);
  EXPECT_EQ(io.IEBitmap()->Width(), 100);
  // Both attempts report in full, one after the other, so a listener sees two begin/finish pairs
  // for a single call.
  EXPECT_EQ(io.Notifications(), Concat(kLoaded, kLoadedGif));

  // Without the content check the failed BMP read is the answer.
  TImageIO strict;
  EXPECT_FALSE(strict.LoadFromFile(file, false));
  EXPECT_TRUE(strict.Aborting());
  // FileType keeps the format that was tried, even though the read failed. Parameters-only reads
  // differ here: they reset it to iftNone.
  EXPECT_EQ(strict.Params().FileType, iftBMP);
}

TEST_F(ImageIOLoad, TiffNameWithOtherContentFallsBackToTheContent) {
  // No image read from a .tif file is a failure, so the content decides.
  const std::string file = fDir.File("scan.tif", BmpFile(4, 3, 10, 20, 30));
  TImageIO io;
  EXPECT_TRUE(io.LoadFromFile(file, true));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, iftBMP);
  EXPECT_EQ(io.IEBitmap()->Width(), 4);
}

TEST_F(ImageIOLoad, UnrecognisedFileEndsAbortedAndLeavesTheTarget) {
  const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};
  {
    TLoggingIO io;
    // Gives the target a known size beforehand, so that the width of 3 checked below proves the
    // failed load did not touch it.
    io.IEBitmap()->Allocate(3, 2, ie24RGB, 0.0);
    EXPECT_FALSE(io.LoadFromFile(fDir.File("odd.xyz", garbage), true));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Notifications(), kAborted);  // one aborted notification
    EXPECT_EQ(io.IEBitmap()->Width(), 3);
  }
  {
    // The extension's reader fails first, then detection finds nothing.
    TLoggingIO io;
    EXPECT_FALSE(io.LoadFromFile(fDir.File("odd.bmp", garbage), true));
    EXPECT_TRUE(io.Aborting());
    // The BMP reader was started and failed, which gives the ordinary sequence; detection by
    // content then adds the aborted one. With the unknown extension above, only the aborted
    // sequence appears.
    EXPECT_EQ(io.Notifications(), Concat(kLoaded, kAborted));
  }
  {
    TLoggingIO io;
    // A file of zero bytes opens normally, so this ends as a failed load with a return value of
    // false, not as an exception.
    EXPECT_FALSE(io.LoadFromFile(fDir.File("empty.bmp", {}), true));
    EXPECT_TRUE(io.Aborting());
  }
}

TEST_F(ImageIOLoad, ImageIndexWrittenAfterTheName) {
  TImageIO first, fourth;
  EXPECT_TRUE(first.LoadFromFile(AnimatedGif(), true));
  // The number after "::" counts from 0, so "::3" asks for the fourth frame. It is cut from the
  // name before the file is opened, and Params().Filename holds the plain path.
  EXPECT_TRUE(fourth.LoadFromFile(AnimatedGif() + "::3", true));
  EXPECT_EQ(fourth.Params().ImageIndex(), 3);
  EXPECT_EQ(fourth.Params().GIF_ImageIndex, 3);
  EXPECT_EQ(fourth.Params().Filename, AnimatedGif());
  TIEDumpImage a, b;
  ASSERT_TRUE(IEDumpImage(*first.IEBitmap(), a));
  ASSERT_TRUE(IEDumpImage(*fourth.IEBitmap(), b));
  EXPECT_NE(a.Samples, b.Samples);

  // Text after "::" that is no number reads as index 0; the part before still names the file.
  EXPECT_TRUE(fourth.LoadFromFile(AnimatedGif() + "::x7", true));
  EXPECT_EQ(fourth.Params().ImageIndex(), 0);
  TLoggingIO io;
  // Nothing is left in front of "::", so the file name is empty. That is answered with an aborted
  // load and not with the EFOpenError that a missing .bmp file raises.
  EXPECT_FALSE(io.LoadFromFile("::3", true));
  EXPECT_EQ(io.Notifications(), kAborted);
  io.Log.clear();
  // The second argument selects the overload that takes a format. Naming a format does not change
  // the outcome for an empty name.
  EXPECT_FALSE(io.LoadFromFile("::3", iftBMP));
  EXPECT_EQ(io.Notifications(), kAborted);
}

TEST_F(ImageIOLoad, FormatZeroChangesOnlyAborting) {
  const std::string file = fDir.File("pic.bmp", BmpFile(4, 3, 1, 2, 3));
  TLoggingIO io;
  // The 7 x 2 target shows that the refused call leaves the pixels alone, and the empty log shows
  // that it does not even send the aborted notifications.
  io.IEBitmap()->Allocate(7, 2, ie8g, 0.0);
  EXPECT_FALSE(io.LoadFromFileFormat(file, iftNone));
  EXPECT_TRUE(io.Aborting());
  EXPECT_TRUE(io.Log.empty());
  EXPECT_EQ(io.IEBitmap()->Width(), 7);
  EXPECT_TRUE(io.LoadFromFileFormat(file, iftBMP));
  EXPECT_EQ(io.IEBitmap()->Width(), 4);
  // Format 0 of the other entries means: by content.
  EXPECT_TRUE(io.LoadFromFile(fDir.File("noext", BmpFile(5, 1, 1, 2, 3)), iftNone));
  // The name says GIF but the content is a BMP 6 pixels wide. Success here means LoadFromFileAuto
  // decides by content and is not misled by the extension.
  EXPECT_TRUE(io.LoadFromFileAuto(fDir.File("pic.gif", BmpFile(6, 1, 1, 2, 3))));
  EXPECT_EQ(io.IEBitmap()->Width(), 6);
}

TEST_F(ImageIOLoad, FileThatCannotBeOpenedRaisesBeforeAnyNotification) {
  std::filesystem::create_directory(fDir.Path() / "folder.bmp");
  // A directory with a picture's extension exists but cannot be opened as a file, so it has to
  // fail in the same way as a missing file.
  for (const std::string& name : {(fDir.Path() / "missing.bmp").string(), (fDir.Path() / "folder.bmp").string()}) {
    TLoggingIO io;
    EXPECT_THROW(io.LoadFromFile(name, true), vcl::EFOpenError) << name;
    // The flag is up although the call left by an exception, so a caller that catches the error
    // can still read the outcome from Aborting().
    EXPECT_TRUE(io.Aborting());
    EXPECT_TRUE(io.Log.empty());
  }
  // The JPEG 2000 entries end the work even then.
  TLoggingIO io;
  EXPECT_THROW(io.LoadFromFile((fDir.Path() / "missing.jp2").string(), true), vcl::EFOpenError);
  // There is an end without a begin, and it is "end 1", not the "end 8" of an aborted load.
  // Listeners must therefore cope with an end that no begin preceded.
  EXPECT_EQ(io.Notifications(), Strings({"end 1", "progress 100", "finish"}));
  // Without a known extension there is nothing to open: the load ends aborted.
  EXPECT_FALSE(io.LoadFromFile((fDir.Path() / "missing").string(), true));
}

// Every built-in format has its entry; those that nothing here reads (PDF, PostScript, layer files) end as an
// aborted load.
TEST_F(ImageIOLoad, FormatsWithoutAReaderEndAborted) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Content;
  };
  // Registered formats that nothing here reads, by their extension.
  const std::vector<Case> cases = {
      {"a.pdf", {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'}},
      {"a.eps", {'%', '!', 'P', 'S', '-', 'A', 'd', 'o', 'b', 'e', '\n'}},
      {"a.ien", {'I', 'E', 'N', 0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const TIOFileType type = FileTypeOfFileName(c.Name);
    ASSERT_NE(type, iftNone) << c.Name;
    // A precondition of the test: once a reader is registered for one of these types, the
    // assertion stops the test here, and that case has to be taken out of the table.
    ASSERT_EQ(IEReaderOfType(type), nullptr) << c.Name;
    for (bool checkUnknown : {false, true}) {
      TLoggingIO io;
      EXPECT_FALSE(io.LoadFromFile(fDir.File(c.Name, c.Content), checkUnknown)) << c.Name;
      EXPECT_TRUE(io.Aborting()) << c.Name;
      // Nothing begins: the load ends aborted.
      EXPECT_EQ(std::find(io.Log.begin(), io.Log.end(), "begin 0"), io.Log.end()) << c.Name;
      // Searches the log for single entries instead of comparing the whole sequence, so the test
      // does not fix how often the aborted end is reported with and without the content check.
      EXPECT_NE(std::find(io.Log.begin(), io.Log.end(), "end 8"), io.Log.end()) << c.Name;
      EXPECT_TRUE(io.IEBitmap()->IsEmpty()) << c.Name;
    }
  }
}

TEST_F(ImageIOLoad, AddressesDevicesAndMediaHaveNoReaderHere) {
  // The prefixes are recognised in upper and lower case. The names end in known extensions such as
  // .bmp, yet no reader starts and no EFOpenError is raised, so the kind of address is decided
  // before the extension counts.
  for (const char* name : {"http://example.com/a.bmp", "HTTPS://example.com/a.png", "ftp://host/a.gif",
                           "WPD:/phone/a.jpg", "\\\\?\\usb#vid/a.bmp"}) {
    TLoggingIO io;
    EXPECT_FALSE(io.LoadFromFile(name, true)) << name;
    EXPECT_TRUE(io.Aborting()) << name;
    EXPECT_EQ(io.Notifications(), kAborted) << name;
  }
  // A media file fails by its type, then by its content.
  for (const char* name : {"clip.avi", "movie.mp4"}) {
    TLoggingIO io;
    EXPECT_FALSE(io.LoadFromFile(name, true)) << name;
    // Two aborted sequences come from one call, one for each attempt. The files do not exist, but
    // no open error is raised for them.
    EXPECT_EQ(io.Notifications(), Concat(kAborted, kAborted)) << name;
  }
  TImageIO io;
  try {
    // Vector files are the exception among the unreadable names: the call raises instead of
    // returning false, so callers have to be ready for EIEException here.
    io.LoadFromFile("drawing.iev", true);
    ADD_FAILURE() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_EQ(e.Message(), "Vector component is Unavailable");
  }
}

TEST(ImageIOSupport, NameRoutines) {
  std::string path;
  int index;
  SplitImageIndex("a.gif::12", path, index);
  EXPECT_EQ(path, "a.gif");
  EXPECT_EQ(index, 12);
  // The split is made at the first "::". What follows is "1::2", which is not a number as a whole,
  // so the index falls back to 0 while the path is still "a.gif".
  SplitImageIndex("a.gif::1::2", path, index);
  EXPECT_EQ(path, "a.gif");
  EXPECT_EQ(index, 0);
  // 99999999999 does not fit in a 32-bit int. The index becomes 0 instead of a wrapped value.
  SplitImageIndex("a.gif::99999999999", path, index);
  EXPECT_EQ(index, 0);
  SplitImageIndex("a.gif", path, index);
  EXPECT_EQ(path, "a.gif");
  EXPECT_EQ(index, 0);
  EXPECT_EQ(UrlKind("HTTP://x"), 1);
  EXPECT_EQ(UrlKind("https://x"), 2);
  EXPECT_EQ(UrlKind("ftp://x"), 3);
  // One slash is not enough for an address, so this name counts as an ordinary path and gives 0.
  EXPECT_EQ(UrlKind("http:/x"), 0);

  TTempDir dir;
  // Two bytes do not make a valid archive. ArchiveHostPath still accepts the file, so it goes by
  // the path and by whether the file exists, not by its content.
  WriteBytes(dir.Path() / "pack.zip", {'P', 'K'});
  const std::string pack = (dir.Path() / "pack.zip").string();
  EXPECT_EQ(ArchiveHostPath(pack + "/inner/pic.png", true), pack);
  EXPECT_EQ(ArchiveHostPath(pack, true), pack);
  const std::string absent = (dir.Path() / "absent.zip/pic.png").string();
  // With true the archive must exist on disk, otherwise the name comes back unchanged. With false
  // the path is cut after "absent.zip" without that condition.
  EXPECT_EQ(ArchiveHostPath(absent, true), absent);
  EXPECT_EQ(ArchiveHostPath(absent, false), (dir.Path() / "absent.zip").string());
  // A member of an archive cannot be read.
  TLoggingIO io;
  EXPECT_FALSE(io.LoadFromFile(pack + "/pic.bmp", true));
  EXPECT_EQ(io.Notifications(), kAborted);
}

// ---------------------------------------------------------------------------------------------------------
// Notifications, progress and the abort flag

TEST_F(ImageIOLoad, NotificationsProgressAndTask) {
  const std::string file = fDir.File("pic.bmp", BmpFile(8, 40, 200, 100, 50));
  TLoggingIO io;
  std::vector<TIETask> tasks;
  // Assigning OnProgress replaces any handler set before, so this one has to write the "progress"
  // entries to the log itself; the comparison with kLoaded depends on them.
  io.OnProgress = [&](vcl::TObject* Sender, int Percent) {
    EXPECT_EQ(Sender, &io);
    tasks.push_back(io.ProgressTask());
    io.Log.push_back("progress " + std::to_string(Percent));
  };
  EXPECT_TRUE(io.LoadFromFile(file, true));
  EXPECT_EQ(io.Notifications(), kLoaded);
  EXPECT_GT(io.Log.size(), kLoaded.size());  // the reader reported on the way
  EXPECT_EQ(std::count(io.Log.begin(), io.Log.end(), "progress 100"), 1);
  // Each progress call, including the final 100, must still see ietLoading. The task goes back to
  // ietUnknown only after the last report.
  EXPECT_EQ(std::count(tasks.begin(), tasks.end(), ietLoading), static_cast<long>(tasks.size()));
  EXPECT_EQ(io.ProgressTask(), ietUnknown);
  try {
    // BeginWork does not accept ieftAfterLoad and answers with an exception instead of starting
    // the work.
    io.BeginWork(ieftAfterLoad);
    ADD_FAILURE() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_EQ(e.Message(), "Unexpected Error (#11021)");
  }
}

TEST_F(ImageIOLoad, ProgressHandlerThatRaisesDoesNotStopTheLoad) {
  const std::string file = fDir.File("pic.bmp", BmpFile(8, 40, 1, 2, 3));
  TImageIO io;
  // An exception from the application's handler is swallowed and the load goes on. An exception
  // from a reader behaves differently and reaches the caller, as ReaderThatRaisesStillEndsTheWork
  // shows.
  io.OnProgress = [](vcl::TObject*, int) { throw std::runtime_error("handler"); };
  EXPECT_TRUE(io.LoadFromFile(file, true));
  EXPECT_EQ(io.IEBitmap()->Height(), 40);
}

TEST_F(ImageIOLoad, HandlerSettingAbortingStopsTheLoad) {
  const std::string file = fDir.File("pic.gif", ReadBytes(TransparentGif()));
  TImageIO io;
  // The flag is raised from inside the load, on the first progress report. It must not be cleared
  // again before the call returns, since Aborting() is checked afterwards.
  io.OnProgress = [&](vcl::TObject*, int) { io.SetAborting(true); };
  EXPECT_FALSE(io.LoadFromFileFormat(file, iftGIF));
  EXPECT_TRUE(io.Aborting());
}

TEST_F(ImageIOLoad, ReaderThatRaisesStillEndsTheWork) {
  TTestFormat format;
  TLoggingIO io;
  // The 'X' makes the test format's reader raise; the same bytes without it load normally.
  const std::string file = fDir.File("bad.tst", TestFormatBytes(4, 4, 0, 'X'));
  EXPECT_THROW(io.LoadFromFile(file, true), std::runtime_error);
  // The end of the work is reported before the exception reaches the caller, so a listener that
  // reacted to "begin" also gets its "finish".
  EXPECT_EQ(io.Notifications(), kLoaded);
  io.Log.clear();
  const std::vector<uint8_t> bytes = TestFormatBytes(4, 4, 0, 'X');
  vcl::TReadOnlyMemoryStream bad(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_THROW(io.LoadFromStream(bad, kTestFormat), std::runtime_error);
  EXPECT_EQ(io.Notifications(), kLoaded);
}

TEST_F(ImageIOLoad, ApplicationFormatThroughTheRegistry) {
  TTestFormat format;
  TLoggingIO io;
  const std::string file = fDir.File("pic.tst", TestFormatBytes(5, 3, 77));
  EXPECT_TRUE(io.LoadFromFile(file, true));
  EXPECT_EQ(io.Params().FileType, kTestFormat);
  EXPECT_EQ(io.Params().Filename, file);
  EXPECT_EQ(io.IEBitmap()->Width(), 5);
  EXPECT_EQ(io.IEBitmap()->GetPixels_ie8(4, 2), 77);
  // Compares the raw log, not Notifications(), because the reader's own "progress 50" has to be
  // visible between begin and end.
  EXPECT_EQ(io.Log, Strings({"begin 0", "progress 50", "end 1", "progress 100", "finish"}));
}

// An override of one entry changes what the others do.
TEST_F(ImageIOLoad, EntriesCallEachOtherThroughTheirVirtualMethods) {
  // The using declaration is needed because the override hides the other LoadFromFile overloads;
  // without it the calls with true below could not reach the one that takes a bool. The override
  // calls the base method by its qualified name, which keeps it from calling itself.
  class TRecordingIO : public TImageIO {
   public:
    using TImageIO::LoadFromFile;
    bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat) override {
      Formats.push_back(FileFormat);
      return TImageIO::LoadFromFile(FileName, FileFormat);
    }
    std::vector<TIOFileType> Formats;
  };
  const std::string bmp = fDir.File("pic.bmp", BmpFile(2, 2, 0, 0, 0));
  const std::string gifAsBmp = fDir.File("anim.bmp", ReadBytes(AnimatedGif()));
  TRecordingIO io;
  EXPECT_TRUE(io.LoadFromFile(bmp, true));
  EXPECT_TRUE(io.LoadFromFile(gifAsBmp, true));
  EXPECT_TRUE(io.LoadFromFileAuto(gifAsBmp));
  EXPECT_TRUE(io.LoadFromFileFormat(bmp, iftBMP));
  // The first call gives iftBMP. The second gives iftBMP, which fails, and then iftGIF from the
  // content. LoadFromFileAuto goes straight to iftGIF, and LoadFromFileFormat passes on the iftBMP
  // it was given.
  EXPECT_EQ(io.Formats, (std::vector<TIOFileType>{iftBMP, iftBMP, iftGIF, iftGIF, iftBMP}));
}

// ---------------------------------------------------------------------------------------------------------
// Streams and buffers

TEST(ImageIOStream, FormatFromTheContent) {
  const std::vector<uint8_t> gif = ReadBytes(TransparentGif());
  vcl::TReadOnlyMemoryStream stream(gif.data(), static_cast<int64_t>(gif.size()));
  TLoggingIO io;
  EXPECT_TRUE(io.LoadFromStream(stream, iftNone));
  EXPECT_EQ(io.Params().FileType, iftGIF);
  // A stream has no name, so Filename must be empty after the load.
  EXPECT_EQ(io.Params().Filename, "");
  EXPECT_EQ(io.Notifications(), kLoadedGif);

  // Nothing recognised: no notification at all.
  const std::vector<uint8_t> garbage(40, 'z');
  vcl::TReadOnlyMemoryStream unknown(garbage.data(), static_cast<int64_t>(garbage.size()));
  io.Log.clear();
  // This differs from files: an unrecognised file sends the aborted sequence, while an
  // unrecognised stream only raises the flag and returns false.
  EXPECT_FALSE(io.LoadFromStream(unknown, iftNone));
  EXPECT_TRUE(io.Aborting());
  EXPECT_TRUE(io.Log.empty());
  EXPECT_FALSE(io.LoadFromStreamFormat(unknown, 4711));
}

TEST(ImageIOStream, Buffers) {
  const std::vector<uint8_t> bmp = BmpFile(3, 5, 9, 8, 7);
  TImageIO io;
  EXPECT_TRUE(io.LoadFromBuffer(bmp.data(), static_cast<int64_t>(bmp.size()), iftNone));
  EXPECT_EQ(io.IEBitmap()->Height(), 5);
  // Pixel (2, 4) is the last column and last row of the 3 x 5 picture, so the whole picture has to
  // be decoded for this to hold.
  EXPECT_EQ(io.IEBitmap()->GetPixels_ie24RGB(2, 4), CreateRGB(9, 8, 7));
  EXPECT_TRUE(io.LoadFromBuffer(bmp.data(), static_cast<int64_t>(bmp.size()), iftBMP));
  for (int64_t size : {int64_t{0}, int64_t{-3}}) {
    // Clears the flag left by the previous pass, so that each size is shown to raise it by itself.
    io.SetAborting(false);
    EXPECT_FALSE(io.LoadFromBuffer(bmp.data(), size, iftBMP));
    EXPECT_TRUE(io.Aborting());
  }
  EXPECT_FALSE(io.LoadFromBuffer(nullptr, 10, iftBMP));
  // A buffer cut short is a failed read, never a read past its end.
  EXPECT_FALSE(io.LoadFromBuffer(bmp.data(), 30, iftBMP));
}

// A 12-byte stream header: the tag in bytes 0 to 4, the data length in bytes 8 to 11.
std::vector<uint8_t> StreamHeader(const char* Tag, const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> out(12, 0);
  // At most 5 bytes of the tag are copied. A four-letter tag such as "PCX2" leaves byte 4 at zero,
  // and bytes 5 to 7 stay zero as well.
  std::memcpy(out.data(), Tag, std::min<size_t>(std::strlen(Tag), 5));
  const uint32_t n = static_cast<uint32_t>(Data.size());
  // Writes the length with its lowest byte first: 10 bytes of data become 0A 00 00 00.
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(n >> (8 * i));
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

TEST(ImageIOStreamHeaders, PcxPicturesFollowEachOther) {
  const std::vector<uint8_t> small = ietest::GreyPcx(88, 10);
  const std::vector<uint8_t> large = ietest::GreyPcx(371, 5);
  std::vector<uint8_t> bytes = StreamHeader("PCX2", small);
  const std::vector<uint8_t> second = StreamHeader("PCX2", large);
  bytes.insert(bytes.end(), second.begin(), second.end());
  vcl::TReadOnlyMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TImageIO io;
  io.SetStreamHeaders(true);
  EXPECT_TRUE(io.LoadFromStreamPCX(stream));
  EXPECT_EQ(io.IEBitmap()->Width(), 88);
  // The stream must stop exactly behind the first picture's data. If the reader stopped earlier or
  // ran further, the next call would not find the second header.
  EXPECT_EQ(stream.Position(), static_cast<int64_t>(12 + small.size()));
  EXPECT_TRUE(io.LoadFromStreamPCX(stream));
  EXPECT_EQ(io.IEBitmap()->Width(), 371);
  EXPECT_EQ(stream.Position(), stream.Size());

  // The older header is 4 bytes, the data run to the end of the stream.
  std::vector<uint8_t> old = {'P', 'C', 'X', 0};
  old.insert(old.end(), small.begin(), small.end());
  vcl::TReadOnlyMemoryStream oldStream(old.data(), static_cast<int64_t>(old.size()));
  EXPECT_TRUE(io.LoadFromStreamPCX(oldStream));
  EXPECT_EQ(io.IEBitmap()->Width(), 88);
  // A picture without its header is refused.
  vcl::TReadOnlyMemoryStream bare(small.data(), static_cast<int64_t>(small.size()));
  EXPECT_FALSE(io.LoadFromStreamPCX(bare));
  EXPECT_TRUE(io.Aborting());
  io.SetStreamHeaders(false);
  // The refused load may have moved the position, so the stream is rewound before the same bytes
  // are read as a plain PCX.
  bare.SetPosition(0);
  EXPECT_TRUE(io.LoadFromStreamPCX(bare));
}

TEST(ImageIOStreamHeaders, EachTiffLoadEndsAtTheDataItsHeaderAnnounces) {
  // The data are filler, not real TIFF files. Only the position after each load matters, which is
  // why the results of the first two calls are ignored.
  std::vector<uint8_t> bytes = StreamHeader("TIFF", std::vector<uint8_t>(10, 'I'));
  const std::vector<uint8_t> second = StreamHeader("TIFF", std::vector<uint8_t>(6, 'M'));
  bytes.insert(bytes.end(), second.begin(), second.end());
  vcl::TReadOnlyMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TLoggingIO io;
  io.SetStreamHeaders(true);
  io.LoadFromStreamTIFF(stream);
  // 12 bytes of header and 10 of data make 22. The second picture then ends at 22 + 12 + 6 = 40.
  EXPECT_EQ(stream.Position(), 22);
  io.LoadFromStreamTIFF(stream);
  EXPECT_EQ(stream.Position(), 40);
  // A missing or different header: no image and no notification.
  io.Log.clear();
  // The stream stands at its end, so there is no header to read. The call returns 0 images and
  // does not raise.
  EXPECT_EQ(io.LoadFromStreamTIFF(stream), 0);
  EXPECT_TRUE(io.Aborting());
  const std::vector<uint8_t> other = StreamHeader("TIFX", std::vector<uint8_t>(4, 0));
  vcl::TReadOnlyMemoryStream otherStream(other.data(), static_cast<int64_t>(other.size()));
  EXPECT_EQ(io.LoadFromStreamTIFF(otherStream), 0);
  EXPECT_TRUE(io.Log.empty());

  // JPEG streams may carry a "JFIF" header whether or not headers are expected.
  const std::vector<uint8_t> jpeg = StreamHeader("JFIF", {0xFF, 0xD8, 0xFF, 0xD9});
  vcl::TReadOnlyMemoryStream jpegStream(jpeg.data(), static_cast<int64_t>(jpeg.size()));
  io.SetStreamHeaders(false);
  io.LoadFromStreamJpeg(jpegStream);
  EXPECT_EQ(jpegStream.Position(), jpegStream.Size());
}

// ---------------------------------------------------------------------------------------------------------
// Parameters only

TEST_F(ImageIOLoad, ParametersOnlyLeaveTheTarget) {
  TLoggingIO io;
  io.IEBitmap()->Allocate(3, 2, ie24RGB, 0.0);
  EXPECT_TRUE(io.ParamsFromFile(AnimatedGif(), iftNone));
  EXPECT_EQ(io.Params().FileType, iftGIF);
  EXPECT_EQ(io.Params().ImageCount(), 4);
  // Params() describes the GIF, 100 pixels wide, while the target keeps the width of 3 it was
  // given above. After a parameters-only read the two need not agree.
  EXPECT_EQ(io.Params().Width(), 100);
  EXPECT_EQ(io.Params().Filename, AnimatedGif());
  EXPECT_EQ(io.IEBitmap()->Width(), 3);
  EXPECT_EQ(io.Notifications(), Strings({"end 7", "progress 100", "finish"}));  // no begin

  const std::vector<uint8_t> bmp = BmpFile(6, 4, 0, 0, 0);
  EXPECT_TRUE(io.ParamsFromBuffer(bmp.data(), static_cast<int64_t>(bmp.size()), iftNone));
  EXPECT_EQ(io.Params().FileType, iftBMP);
  EXPECT_EQ(io.Params().Height(), 4);
  EXPECT_TRUE(io.ParamsFromFile(fDir.File("pic.bmp", bmp), true));
  EXPECT_TRUE(io.ParamsFromFile(fDir.File("pic.zzz", bmp), true));  // an unknown extension: by content

  io.Log.clear();
  EXPECT_FALSE(io.ParamsFromFile(fDir.File("odd.xyz", {1, 2, 3}), false));
  EXPECT_EQ(io.Params().FileType, iftNone);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Notifications(), kAborted);
  EXPECT_FALSE(io.ParamsFromBuffer(nullptr, 0, iftNone));
  // Formats without a reader yet, and failed reads, leave no file type.
  EXPECT_FALSE(io.ParamsFromFile(fDir.File("a.psd", {'8', 'B', 'P', 'S', 0, 1}), iftPSD));
  EXPECT_EQ(io.Params().FileType, iftNone);
  // Only 20 bytes are announced, too few for the BMP headers. The earlier successful BMP read must
  // not show through, so FileType is checked to be iftNone again.
  EXPECT_FALSE(io.ParamsFromBuffer(bmp.data(), 20, iftBMP));
  EXPECT_EQ(io.Params().FileType, iftNone);
}

TEST_F(ImageIOLoad, ParametersOnlyOfAnApplicationFormat) {
  TTestFormat format;
  TImageIO io;
  const std::vector<uint8_t> good = TestFormatBytes(9, 7, 0), bad = TestFormatBytes(9, 7, 0, 'X');
  vcl::TReadOnlyMemoryStream stream(good.data(), static_cast<int64_t>(good.size()));
  EXPECT_TRUE(io.ParamsFromStream(stream, kTestFormat));
  EXPECT_EQ(io.Params().Width(), 9);
  EXPECT_TRUE(io.IEBitmap()->IsEmpty());
  // An exception of the reader is a failed read.
  EXPECT_FALSE(io.ParamsFromBuffer(bad.data(), static_cast<int64_t>(bad.size()), kTestFormat));
  EXPECT_EQ(io.Params().FileType, iftNone);
  EXPECT_TRUE(io.Aborting());
}

// ---------------------------------------------------------------------------------------------------------
// Temporary files

TEST(ImageIOTempFiles, LoadThatRaisesLeavesNoTemporaryFile) {
  TTempDir dir;
  TTestFormat format;
  // The settings are global, so they have to be restored however the test ends. Locals are
  // destroyed in reverse order, so the reset runs before the temporary directory goes out of
  // scope.
  struct TSettingsReset {
    ~TSettingsReset() { IEGlobalSettings().ResetToDefaults(); }
  } reset;
  IEGlobalSettings().SetTempPath(dir.Path().string());
  IEGlobalSettings().SetDefMinFileSize(64);  // every picture above 64 bytes goes to a file
  // Counts the files this process holds open in the directory, not the directory's entries.
  // "big.tst" lies there too, but counts only while it is open.
  auto tempFiles = [&] { return OpenFilesIn(::getpid(), dir.Path()).size(); };
  const std::string file = dir.File("big.tst", TestFormatBytes(64, 64, 5, 'X'));
  {
    TImageIO io;
    EXPECT_THROW(io.LoadFromFile(file, true), std::runtime_error);
    // The target had already moved its pixels to a file when the reader raised. The count of 1
    // below is that file, which also shows that the input file was closed.
    EXPECT_EQ(io.IEBitmap()->Location(), ieFile);
    EXPECT_EQ(tempFiles(), 1u);
  }
  // Destroying the component frees its target and with it the temporary file, so the count is
  // taken outside the inner scope.
  EXPECT_EQ(tempFiles(), 0u);
}

}  // namespace
}  // namespace ie::test
