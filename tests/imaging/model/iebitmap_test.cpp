/*
 * Exercises the bitmap class over its three kinds of storage: a memory block, a temporary file and
 * a shared TBitmap. Most tests allocate a small picture, write known pixels, run one operation and
 * compare single pixels or whole rows, also across storage kinds. Which storage is used depends on
 * the location, the MinFileSize threshold and the global settings, and these have to be set before
 * the allocation they are to affect. Tests that change global settings hold a guard object that
 * puts them back. Two of the file tests look at the open files of a process, and one forks a child
 * and kills it.
 */
#include "imaging/model/iebitmap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "imaging/model/ieexception.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/graphics.h"
#include "tests/support/openfiles.h"

using namespace ie;
using ie::test::OpenFilesIn;

namespace {

// Restores the global settings a test changes.
struct SettingsGuard {
  // Saves three settings and no others; a test that changes another one has to extend both the
  // constructor and the destructor.
  TIEGlobalSettings::Values saved;
  SettingsGuard() {
    auto& s = IEGlobalSettings();
    saved.DefMinFileSize = s.DefMinFileSize();
    saved.TempPath = s.TempPath();
    saved.AutoLocateOnDisk = s.AutoLocateOnDisk();
  }
  ~SettingsGuard() {
    auto& s = IEGlobalSettings();
    s.SetDefMinFileSize(saved.DefMinFileSize);
    s.SetTempPath(saved.TempPath);
    s.SetAutoLocateOnDisk(saved.AutoLocateOnDisk);
  }
};

// A bitmap whose pixels live in a temporary file (MinFileSize 0).
std::unique_ptr<TIEBitmap> FileBitmap() {
  auto b = std::make_unique<TIEBitmap>();
  // The threshold takes effect at the next allocation, so the bitmap returned is still empty and
  // its caller fills it by Assign.
  b->SetMinFileSize(0);
  return b;
}

// Fills the used bytes of each row and leaves the padding alone. Width times bits is rounded up to
// bytes: 11 pixels of 1 bit take 2 bytes, 11 pixels of 24 bits take 33. Values wrap at 256.
void FillPattern(TIEBitmap& b) {
  for (int y = 0; y < b.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int64_t i = 0; i < (b.Width() * b.BitCount() + 7) / 8; ++i) row[i] = static_cast<uint8_t>(y * 31 + i * 7);
  }
}

// Compares whole bytes, so the unused bits at the end of a 1 bit row count too. Palette and alpha
// are not compared.
bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  const int64_t n = (a.Width() * a.BitCount() + 7) / 8;
  std::vector<uint8_t> ra(static_cast<size_t>(n));
  for (int y = 0; y < a.Height(); ++y) {
    // The row of a is copied out before the row of b is fetched, so the comparison does not need
    // two scanline pointers to be valid at once.
    std::memcpy(ra.data(), a.GetScanline(y), ra.size());
    if (std::memcmp(ra.data(), b.GetScanline(y), ra.size()) != 0) return false;
  }
  return true;
}

}  // namespace

// A refused allocation returns false and leaves the bitmap empty with width 0; it does not throw.
TEST(IEBitmapAllocate, RefusesEmptySizesAndNullFormat) {
  TIEBitmap b;
  EXPECT_FALSE(b.Allocate(0, 10, ie24RGB, -1, 255));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Width(), 0);
  EXPECT_FALSE(b.Allocate(10, 10, ieNull, -1, 255));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_FALSE(b.Allocate(-5, 3, ie8g));
  EXPECT_FALSE(b.Allocate(3, -5, ie8g));
}

TEST(IEBitmapAllocate, SameSizeTwiceKeepsPixelsUnlessFullReallocate) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(4, 3, ie24RGB, -1, 255));
  b.SetPixels_ie24RGB(1, 1, CreateRGB(9, 8, 7));
  void* block = b.Memory();
  // The same size and format again reuse the block at the same address with its pixels. A caller
  // who wants fresh contents has to set FullReallocate, as below, where the fill of 0 replaces the
  // pixel set before.
  ASSERT_TRUE(b.Allocate(4, 3, ie24RGB, -1, 255));
  EXPECT_EQ(b.Memory(), block);
  EXPECT_EQ(b.GetPixels_ie24RGB(1, 1), CreateRGB(9, 8, 7));
  b.SetFullReallocate(true);
  ASSERT_TRUE(b.Allocate(4, 3, ie24RGB, 0, 255));
  EXPECT_EQ(b.GetPixels_ie24RGB(1, 1), CreateRGB(0, 0, 0));
}

TEST(IEBitmapAllocate, NoneFillGivesWhiteAndTransparentAlpha) {
  TIEBitmap b;
  // 536870911 is 0x1FFFFFFF, which Allocate takes as "no colour": pixels turn white and alpha
  // becomes 0, although 255 is passed for alpha.
  ASSERT_TRUE(b.Allocate(5, 2, ie24RGB, 536870911, 255));
  EXPECT_EQ(b.GetPixels_ie24RGB(4, 1), CreateRGB(255, 255, 255));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.GetAlpha(3, 0), 0);
  EXPECT_FALSE(b.AlphaChannel()->Full());
}

TEST(IEBitmapAllocate, AlphaBelow255CreatesChannel) {
  TIEBitmap b;
  // An alpha of 100 cannot be left implicit as 255 can, so Allocate creates the channel and fills
  // it.
  ASSERT_TRUE(b.Allocate(3, 3, ie8g, 0, 100));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.GetAlpha(2, 2), 100);
}

TEST(IEBitmapAllocate, PaletteOf256BlackEntries) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(2, 2, ie8p, -1, 255));
  EXPECT_EQ(b.PaletteLength(), 256);
  // A palette whose entries are all black counts as null even though its 256 entries exist.
  EXPECT_TRUE(b.IsPaletteNull());
  b.SetPalette(3, CreateRGB(1, 2, 3));
  EXPECT_EQ(b.GetPalette(3), CreateRGB(1, 2, 3));
  b.SetPalette(300, CreateRGB(1, 2, 3));  // outside: ignored
  EXPECT_EQ(b.GetPalette(300), CreateRGB(0, 0, 0));
}

// Blocks of several huge pages from the zeroing allocators start zero even when the heap hands back memory a
// freed picture had filled: the first bitmap, freed, raises the heap's mapping threshold above the later
// ones, so that they come from the heap's own reused memory rather than from fresh pages.
TEST(IEBitmapAllocate, LargeBlocksOfTheZeroingAllocatorsStartZero) {
  for (const TIEMemoryAllocator allocator : {iemaSystem, iemaAuto}) {
    SCOPED_TRACE(static_cast<int>(allocator));
    { TIEBitmap big(1400, 1000, ie24RGB, 0xFFFFFF, 255); }
    {
      // This picture of 3,000,000 bytes is filled with 255 and freed when its scope ends. The next
      // one has the same size and is allocated without a fill, so leftovers would show as bytes of
      // 255.
      TIEBitmap dirty;
      dirty.SetMemoryAllocator(allocator);
      ASSERT_TRUE(dirty.Allocate(1000, 1000, ie24RGB, 0xFFFFFF, 255));
    }
    TIEBitmap b;
    b.SetMemoryAllocator(allocator);
    ASSERT_TRUE(b.Allocate(1000, 1000, ie24RGB));
    const std::vector<uint8_t> zero(static_cast<size_t>(b.RowLen()), 0);
    for (int y = 0; y < b.Height(); ++y)
      ASSERT_EQ(std::memcmp(b.GetScanline(y), zero.data(), zero.size()), 0) << "row " << y;
  }
}

TEST(IEBitmapAllocate, HugeSizesFailWithoutCrashing) {
  SettingsGuard guard;
  IEGlobalSettings().SetAutoLocateOnDisk(false);
  TIEBitmap b;
  // The highest threshold and AutoLocateOnDisk switched off keep the allocation in memory, so that
  // the failure is not hidden by a move to a temporary file.
  b.SetMinFileSize(std::numeric_limits<int64_t>::max());
  // 2^31-1 x 2^31-1 x 6 bytes cannot be represented, let alone allocated.
  EXPECT_FALSE(b.Allocate(0x7FFFFFFF, 0x7FFFFFFF, ie48RGB));
  EXPECT_TRUE(b.IsEmpty());
  // About 8 GiB a row times 1,048,576 rows is near 2^53 bytes. That fits into 64 bits, so here the
  // allocation itself has to fail, not the size calculation.
  EXPECT_FALSE(b.Allocate(0x7FFFFFFF, 0x100000, ie32RGB));
  EXPECT_EQ(b.Width(), 0);
}

struct RowLenCase {
  int width;
  TIEPixelFormat fmt;
  int alignment;
  int64_t rowLen;
};

TEST(IEBitmapGeometry, RowLengths) {
  // Bits per row are rounded up to the alignment and then turned into bytes: 101 pixels of 24 bits
  // are 2424 bits, rounded up to 2432, or 304 bytes. Nine pixels of 1 bit take 4 bytes at 32 bits
  // of alignment and 2 at 8.
  const RowLenCase cases[] = {
      {100, ie24RGB, 32, 300}, {101, ie24RGB, 32, 304}, {9, ie1g, 32, 4},   {9, ie1g, 8, 2},
      {1, ie8g, 32, 4},        {3, ie48RGB, 32, 20},    {7, ie16g, 16, 14}, {5, ie32f, 32, 20},
  };
  for (const auto& c : cases) {
    TIEBitmap b;
    // Set before Allocate, so that the block is laid out with it from the start.
    b.SetBitAlignment(c.alignment);
    ASSERT_TRUE(b.Allocate(c.width, 1, c.fmt));
    EXPECT_EQ(b.RowLen(), c.rowLen) << c.width << " " << IEPixelFormatName(c.fmt) << " " << c.alignment;
    EXPECT_EQ(b.BitCount(), IEBitsPerPixel[c.fmt]);
    EXPECT_EQ(b.ChannelCount(), IEChannelsPerPixel[c.fmt]);
  }
}

TEST(IEBitmapGeometry, DefaultOriginStoresRowsBottomUp) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(4, 3, ie8g));
  EXPECT_EQ(b.Location(), ieMemory);
  auto* block = static_cast<uint8_t*>(b.Memory());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  // Row 0 is the top of the picture but the last row of the block: with three rows of 4 bytes it
  // starts 8 bytes in. Code that walks Memory directly has to take the origin into account.
  EXPECT_EQ(b.GetScanline(0), block + 2 * b.RowLen());
  EXPECT_EQ(b.GetScanline(2), block);
  b.SetPixels_ie8(0, 0, 11);
  b.SetPixels_ie8(0, 2, 33);
  b.SetOrigin(ieboTOPLEFT);  // the picture stays, the storage order flips
  EXPECT_EQ(b.GetScanline(0), b.Memory());
  EXPECT_EQ(b.GetPixels_ie8(0, 0), 11);
  EXPECT_EQ(b.GetPixels_ie8(0, 2), 33);
}

TEST(IEBitmapGeometry, WidthAndHeightSettersKeepContent) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(3, 3, ie24RGB, 0, 255));
  b.SetPixels_ie24RGB(1, 1, CreateRGB(10, 20, 30));
  // AlphaChannel creates the channel if there is none. The setters below must resize it along with
  // the pixels, or the two would no longer have the same size.
  b.AlphaChannel()->Fill(77);
  b.SetWidth(5);
  b.SetHeight(2);
  EXPECT_EQ(b.Width(), 5);
  EXPECT_EQ(b.Height(), 2);
  EXPECT_EQ(b.GetPixels_ie24RGB(1, 1), CreateRGB(10, 20, 30));
  EXPECT_EQ(b.AlphaChannel()->Width(), 5);
  EXPECT_EQ(b.GetAlpha(2, 1), 77);
}

TEST(IEBitmapGeometry, ResizeCanvasAlignsAndFills) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(2, 2, ie8g, 100, 255));
  // This form takes the new size. Aligned right and bottom, the old 2 x 2 picture lands at columns
  // and rows 2 to 3; the new area gets value 7 and alpha 0.
  b.Resize(4, 4, 7, 0, iehRight, ievBottom);
  EXPECT_EQ(b.Width(), 4);
  EXPECT_EQ(b.GetPixels_ie8(0, 0), 7);
  EXPECT_EQ(b.GetPixels_ie8(3, 3), 100);
  EXPECT_EQ(b.GetPixels_ie8(2, 2), 100);
  EXPECT_EQ(b.GetAlpha(0, 0), 0);
  EXPECT_EQ(b.GetAlpha(3, 3), 255);
  // This form takes amounts for left, top, right and bottom, negative ones cropping. 4 x 4 becomes
  // 3 x 3, and the pixel now at (2, 2) was at (3, 2).
  b.Resize(-1, 0, 0, -1, 0, 255);  // crops one column on the left and one row at the bottom
  EXPECT_EQ(b.Width(), 3);
  EXPECT_EQ(b.Height(), 3);
  EXPECT_EQ(b.GetPixels_ie8(2, 2), 100);
  EXPECT_THROW(b.Resize(-1, 3, 0, 255, iehLeft, ievTop), EIEException);
}

TEST(IEBitmapGeometry, ResizeOneBitPictureShiftsBits) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(3, 1, ie1g, 0, 255));
  b.SetPixels_ie1g(0, 0, true);
  // Two columns are added on the left, so the set bit moves from pixel 0 to pixel 2 within the
  // same byte.
  b.Resize(2, 0, 0, 0, 0, 255);
  EXPECT_FALSE(b.GetPixels_ie1g(0, 0));
  EXPECT_TRUE(b.GetPixels_ie1g(2, 0));
}

TEST(IEBitmapFill, EveryFormat) {
  struct Case {
    TIEPixelFormat fmt;
    double value;
    std::vector<uint8_t> pixel;
    bool full;
  };
  // The pixel bytes are in storage order. 300 is 0x12C and keeps 0x2C, 44; 0x12345 keeps 0x2345,
  // low byte first. 24 bit pixels are stored blue first, 48 bit pixels red first. For 0x7F112233
  // the top byte lands in the fourth byte. Full holds when the whole picture has the highest value
  // of its format.
  const Case cases[] = {
      {ie1g, 1, {0xFF}, true},
      {ie1g, 0, {0x00}, false},
      {ie8g, 255, {255}, true},
      {ie8g, 300, {44}, false},  // low byte
      {ie8p, 3, {3}, false},
      {ie16g, 65535, {0xFF, 0xFF}, true},
      {ie16g, 0x12345, {0x45, 0x23}, false},
      {ie24RGB, vcl::clRed, {0, 0, 255}, false},
      {ie24RGB, vcl::clWhite, {255, 255, 255}, true},
      {ie48RGB, vcl::clBlue, {0, 0, 0, 0, 0xFF, 0xFF}, false},
      {ie32RGB, static_cast<double>(0x7F112233), {0x11, 0x22, 0x33, 0x7F}, false},
      {ieCMYK, vcl::clWhite, {255, 255, 255, 255}, true},
  };
  for (const auto& c : cases) {
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(9, 2, c.fmt));
    b.Fill(c.value);
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(1));
    // A width of 9 lets the test look at the ninth pixel, at byte 8 * 3 = 24 for ie24RGB. For ie1g
    // the first byte is compared, which covers eight pixels.
    const size_t off = c.fmt == ie1g ? 0 : c.pixel.size() * 8;  // the ninth pixel
    EXPECT_EQ(std::vector<uint8_t>(row + off, row + off + c.pixel.size()), c.pixel) << IEPixelFormatName(c.fmt);
    EXPECT_EQ(b.Full(), c.full) << IEPixelFormatName(c.fmt);
  }
  TIEBitmap f;
  ASSERT_TRUE(f.Allocate(2, 2, ie32f));
  f.Fill(1.0);
  EXPECT_EQ(f.GetPixels_ie32f(1, 1), 1.0f);
  EXPECT_TRUE(f.Full());
  // For floats the full value is 1.0, so 0.25 is not full.
  f.Fill(0.25);
  EXPECT_EQ(f.GetPixels_ie32f(1, 1), 0.25f);
  EXPECT_FALSE(f.Full());
}

TEST(IEBitmapFill, SystemColourResolved) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(1, 1, ie24RGB));
  // A system colour is an index with flag bits, not a colour value. Fill has to look it up first,
  // as ColorToRGB does below.
  b.Fill(static_cast<double>(vcl::clBtnFace));
  const vcl::TColor c = vcl::ColorToRGB(vcl::clBtnFace);
  EXPECT_EQ(b.GetPixels_ie24RGB(0, 0), CreateRGB(vcl::GetRValue(c), vcl::GetGValue(c), vcl::GetBValue(c)));
}

namespace {

// A private temporary folder, set as TempPath while the test runs.
struct TempFolderGuard : SettingsGuard {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ietest-" + std::to_string(::getpid()));
  TempFolderGuard() {
    // The folder has to exist before a bitmap allocates, since a missing one makes Allocate fall
    // back to memory.
    std::filesystem::create_directories(dir);
    IEGlobalSettings().SetTempPath(dir.string());
  }
  ~TempFolderGuard() { std::filesystem::remove_all(dir); }
};

}  // namespace

TEST(IEBitmapFile, RowsLiveInATemporaryFileWithoutAName) {
  TempFolderGuard temp;
  {
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(10, 10, ie24RGB, 0, 255));
    EXPECT_EQ(b.Location(), ieMemory);
    b.SetMinFileSize(0);
    // Lowering the threshold does not move an existing picture. An allocation of the same size
    // would reuse the block, so FullReallocate is needed to bring the picture into a file.
    b.SetFullReallocate(true);
    ASSERT_TRUE(b.Allocate(10, 10, ie24RGB, 0, 255));
    EXPECT_EQ(b.Location(), ieFile);
    // The file is open in the folder, but no name of it is left there.
    const std::vector<std::string> open = OpenFilesIn(::getpid(), temp.dir);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_NE(open[0].find("(deleted)"), std::string::npos) << open[0];
    EXPECT_TRUE(std::filesystem::is_empty(temp.dir));
    // Each write goes to another row and the reading starts after the last one, so a changed row
    // must survive the fetching of others.
    for (int y = 0; y < 10; ++y) b.SetPixels_ie24RGB(y, y, CreateRGB(static_cast<uint8_t>(y), 1, 2));
    for (int y = 0; y < 10; ++y) EXPECT_EQ(b.GetPixels_ie24RGB(y, y), CreateRGB(static_cast<uint8_t>(y), 1, 2));
    // Rows handed out with GetRow stay valid side by side.
    auto* r0 = static_cast<TRGB*>(b.GetRow(0));
    auto* r5 = static_cast<TRGB*>(b.GetRow(5));
    // Written after row 5 has been fetched, to show that the pointer to row 0 still belongs to row
    // 0.
    r0[1] = CreateRGB(50, 50, 50);
    r5[1] = CreateRGB(60, 60, 60);
    // Each GetRow is paired with a FreeRow before the pixels are read back another way.
    b.FreeRow(0);
    b.FreeRow(5);
    EXPECT_EQ(b.GetPixels_ie24RGB(1, 0), CreateRGB(50, 50, 50));
    EXPECT_EQ(b.GetPixels_ie24RGB(1, 5), CreateRGB(60, 60, 60));
    // FreeImage closes the file at once, not when the bitmap is destroyed. The next allocation
    // opens a new one, since the threshold of 0 still applies.
    b.FreeImage(true);
    EXPECT_TRUE(OpenFilesIn(::getpid(), temp.dir).empty());
    ASSERT_TRUE(b.Allocate(3, 3, ie8g, 5, 255));
    EXPECT_EQ(OpenFilesIn(::getpid(), temp.dir).size(), 1u);
  }
  EXPECT_TRUE(OpenFilesIn(::getpid(), temp.dir).empty());
  EXPECT_TRUE(std::filesystem::is_empty(temp.dir));
}

// The scratch file other code spools to: in TempPath, open but nameless, gone when closed or moved from.
TEST(IEBitmapFile, TempFileHasNoNameAndKeepsItsBytes) {
  TempFolderGuard temp;
  TIETempFile f;
  ASSERT_TRUE(f.Create("~spool"));
  ASSERT_EQ(OpenFilesIn(::getpid(), temp.dir).size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(temp.dir));
  const char text[] = "strip";
  // Writing 5 bytes at 100 makes the file 105 bytes long. A read of 5 bytes at 101 would need 106,
  // so it fails below instead of returning a part.
  ASSERT_TRUE(f.WriteAt(100, text, 5));
  char back[6] = {};
  ASSERT_TRUE(f.ReadAt(100, back, 5));
  EXPECT_STREQ(back, "strip");
  ASSERT_TRUE(f.ReadAt(0, back, 1));
  EXPECT_EQ(back[0], 0);                // the hole before the write reads as zero
  EXPECT_FALSE(f.ReadAt(101, back, 5));  // past the end
  TIETempFile g = std::move(f);
  // Looking at f after the move is intended: the file belongs to g now, and f must not close it.
  EXPECT_FALSE(f.IsOpen());
  EXPECT_TRUE(g.ReadAt(100, back, 5));
  g.Close();
  EXPECT_TRUE(OpenFilesIn(::getpid(), temp.dir).empty());
  IEGlobalSettings().SetTempPath("/nonexistent-folder-for-ie-tests");
  // A folder that cannot be used gives false, not an exception, and g can be used again after
  // Close.
  EXPECT_FALSE(g.Create());
}

// A process killed while its picture lives in a temporary file leaves nothing in the folder.
TEST(IEBitmapFile, AKilledProcessLeavesNoTemporaryFile) {
  TempFolderGuard temp;
  // The child reports through the pipe once its picture is allocated. Without this the parent
  // could look into the folder before there is a file.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test framework, or the tests after this one would run
  // twice. It leaves by _exit or waits in pause until it is killed, so no destructor of its bitmap
  // runs.
  if (child == 0) {
    TIEBitmap b;
    b.SetMinFileSize(0);
    const char ok = b.Allocate(1000, 1000, ie24RGB, 7, 255) && b.Location() == ieFile ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the child reports. With the parent's own writing end closed, a child that dies
  // early makes read return 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_EQ(OpenFilesIn(child, temp.dir).size(), 1u);  // the child's picture is in this folder
  ::kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is really gone; the folder is checked after that.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(std::filesystem::is_empty(temp.dir));
}

// A temporary file that cannot be created does not fail the allocation. The picture goes into
// memory, with the fill value applied as usual, so callers have to ask Location for the result.
TEST(IEBitmapFile, UnwritableTempFolderFallsBackToMemory) {
  SettingsGuard guard;
  IEGlobalSettings().SetTempPath("/nonexistent-folder-for-ie-tests");
  TIEBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(4, 4, ie8g, 9, 255));
  EXPECT_EQ(b.Location(), ieMemory);
  EXPECT_EQ(b.GetPixels_ie8(3, 3), 9);
}

TEST(IEBitmapFile, CopiesBetweenLocationsKeepPixels) {
  TIEBitmap mem;
  ASSERT_TRUE(mem.Allocate(13, 7, ie24RGB));
  FillPattern(mem);
  auto file = FileBitmap();
  // The target's threshold decides where the copy goes, not the location of the source.
  file->Assign(&mem);
  EXPECT_EQ(file->Location(), ieFile);
  EXPECT_TRUE(SamePixels(mem, *file));
  auto file2 = FileBitmap();
  file2->Assign(file.get());  // file to file: the content is copied whole
  EXPECT_TRUE(SamePixels(mem, *file2));
  TIEBitmap back;
  back.Assign(file2.get());
  EXPECT_EQ(back.Location(), ieMemory);
  EXPECT_TRUE(SamePixels(mem, back));
  // Changing the origin reorders the stored rows, here within the file, while the picture as seen
  // from the top stays the same.
  file2->SetOrigin(ieboTOPLEFT);
  EXPECT_TRUE(SamePixels(mem, *file2));
}

TEST(IEBitmapTBitmap, AllocationMapsFormats) {
  TIEBitmap b;
  b.SetLocation(ieTBitmap);
  // The TBitmap has no 16 bit grey, so the bitmap ends up as ie8g: an 8 bit TBitmap whose colour
  // table is the grey ramp, entry 200 being 200. Callers must read PixelFormat after allocating.
  ASSERT_TRUE(b.Allocate(5, 4, ie16g));
  EXPECT_EQ(b.PixelFormat(), ie8g);
  vcl::TBitmap* vb = b.VclBitmap();
  EXPECT_EQ(vb->PixelFormat(), vcl::pf8bit);
  EXPECT_EQ(vb->GetColorTable(200).rgbGreen, 200);
  EXPECT_EQ(b.GetScanline(0), vb->ScanLine(0));
  // The block starts with the bottom row, so with four rows Memory is the address of scanline 3.
  EXPECT_EQ(b.Memory(), vb->ScanLine(3));
  // These formats are refused instead of being converted, unlike 16 bit grey above.
  EXPECT_FALSE(b.Allocate(5, 4, ie48RGB));
  EXPECT_FALSE(b.Allocate(5, 4, ieCMYK));
  EXPECT_FALSE(b.Allocate(5, 4, ie32f));
  EXPECT_FALSE(b.Allocate(5, 4, ieCIELab));
  for (TIEPixelFormat f : {ie1g, ie8p, ie24RGB, ie32RGB}) {
    ASSERT_TRUE(b.Allocate(6, 2, f)) << IEPixelFormatName(f);
    EXPECT_EQ(b.PixelFormat(), f);
    EXPECT_EQ(b.VclBitmap(), vb);  // the shared TBitmap object stays
  }
}

TEST(IEBitmapTBitmap, FollowsChangesMadeToTheTBitmap) {
  TIEBitmap b;
  // The bitmap hands out its TBitmap, and the caller changes it directly. Size, format and row
  // length must therefore come from the TBitmap's present state, not from values remembered at an
  // allocation.
  vcl::TBitmap* vb = b.VclBitmap();
  vb->SetPixelFormat(vcl::pf24bit);
  vb->SetSize(7, 3);
  EXPECT_EQ(b.Width(), 7);
  EXPECT_EQ(b.Height(), 3);
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  vb->SetPixelFormat(vcl::pf8bit);
  // The colour table decides between ie8p and ie8g for 8 bits: with the grey ramp the picture
  // counts as grey.
  IESetGreyRampTable(*vb);
  EXPECT_EQ(b.PixelFormat(), ie8g);
  vb->SetPixelFormat(vcl::pf4bit);  // rows the model cannot address: converted to 24 bits
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(vb->PixelFormat(), vcl::pf24bit);
  EXPECT_EQ(b.RowLen(), vb->RowBytes());
}

TEST(IEBitmapTBitmap, CopyFromHighColourFormats) {
  vcl::TBitmap src;
  src.SetPixelFormat(vcl::pf15bit);
  src.SetSize(1, 1);
  // Five bits a colour are all set, and 31 moved up by 3 bits gives 248, not 255. With 16 bits
  // green has six: 63 moved up by 2 bits gives 252.
  uint16_t v = 0x7FFF;
  std::memcpy(src.ScanLine(0), &v, 2);
  TIEBitmap b;
  b.CopyFromTBitmap(&src);
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(b.GetPixels_ie24RGB(0, 0), CreateRGB(248, 248, 248));
  src.SetPixelFormat(vcl::pf16bit);
  v = 0xFFFF;
  std::memcpy(src.ScanLine(0), &v, 2);
  b.CopyFromTBitmap(&src);
  EXPECT_EQ(b.GetPixels_ie24RGB(0, 0), CreateRGB(248, 252, 248));
}

TEST(IEBitmapTBitmap, CopyFromPaletteFormats) {
  vcl::TBitmap src;
  src.SetPixelFormat(vcl::pf4bit);
  src.SetSize(3, 1);
  // The quads are in the order blue, green, red, so {4, 5, 6} reads back as CreateRGB(6, 5, 4).
  const vcl::TRGBQuad entries[2] = {{1, 2, 3, 0}, {4, 5, 6, 0}};
  src.SetColorTable(0, 2, entries);
  static_cast<uint8_t*>(src.ScanLine(0))[0] = 0x10;  // pixels 1, 0
  static_cast<uint8_t*>(src.ScanLine(0))[1] = 0x10;  // pixel 1
  TIEBitmap b;
  b.CopyFromTBitmap(&src);
  EXPECT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(b.GetPixels_ie8(0, 0), 1);
  EXPECT_EQ(b.GetPixels_ie8(1, 0), 0);
  EXPECT_EQ(b.GetPixels_ie8(2, 0), 1);
  EXPECT_EQ(b.GetPalette(1), CreateRGB(6, 5, 4));

  vcl::TBitmap mono;
  mono.SetMonochrome(true);
  mono.SetSize(9, 2);
  // Second byte, highest bit: pixel 8 of the bottom row. Pixel 7 is the lowest bit of the byte
  // before and stays clear.
  static_cast<uint8_t*>(mono.ScanLine(1))[1] = 0x80;
  b.CopyFromTBitmap(&mono);
  EXPECT_EQ(b.PixelFormat(), ie1g);
  EXPECT_TRUE(b.GetPixels_ie1g(8, 1));
  EXPECT_FALSE(b.GetPixels_ie1g(7, 1));
}

TEST(IEBitmapTBitmap, ThirtyTwoBitAlpha) {
  vcl::TBitmap src;
  src.SetPixelFormat(vcl::pf32bit);
  src.SetSize(2, 1);
  auto* px = static_cast<uint8_t*>(src.ScanLine(0));
  const uint8_t bytes[8] = {1, 2, 3, 40, 5, 6, 7, 255};
  std::memcpy(px, bytes, 8);
  TIEBitmap b;
  // With false the fourth bytes stay in the pixels and serve as alpha. With true, below, they move
  // to a separate channel and the pixels shrink to 24 bits. The alpha values are the same either
  // way.
  b.CopyFromTBitmap(&src, false);
  EXPECT_EQ(b.PixelFormat(), ie32RGB);
  EXPECT_EQ(b.AlphaLocation(), iaRGBA);
  EXPECT_EQ(b.GetAlpha(0, 0), 40);
  TIEBitmap c;
  c.CopyFromTBitmap(&src, true);
  EXPECT_EQ(c.PixelFormat(), ie24RGB);
  ASSERT_TRUE(c.HasAlphaChannel());
  EXPECT_EQ(c.GetAlpha(0, 0), 40);
  EXPECT_EQ(c.GetAlpha(1, 0), 255);
  EXPECT_EQ(c.GetPixels_ie24RGB(1, 0), CreateRGB(7, 6, 5));
}

TEST(IEBitmapTBitmap, CopyToTBitmapPerFormat) {
  TIEBitmap g16;
  ASSERT_TRUE(g16.Allocate(2, 1, ie16g));
  // 16 bit grey is reduced to its high byte: 0x1234 becomes 0x12.
  g16.SetPixels_ie16g(1, 0, 0x1234);
  vcl::TBitmap dst;
  g16.CopyToTBitmap(&dst);
  EXPECT_EQ(dst.PixelFormat(), vcl::pf8bit);
  EXPECT_EQ(static_cast<uint8_t*>(dst.ScanLine(0))[1], 0x12);
  EXPECT_EQ(dst.GetColorTable(77).rgbRed, 77);

  TIEBitmap f;
  ASSERT_TRUE(f.Allocate(1, 1, ie32f));
  // 0.5 * 255 is 127.5 and is cut, not rounded, to 127.
  f.SetPixels_ie32f(0, 0, 0.5f);
  f.CopyToTBitmap(&dst);
  EXPECT_EQ(static_cast<uint8_t*>(dst.ScanLine(0))[0], 127);

  TIEBitmap mono;
  ASSERT_TRUE(mono.Allocate(3, 1, ie1g, 0, 255));
  mono.SetPixels_ie1g(2, 0, true);
  mono.CopyToTBitmap(&dst);
  EXPECT_EQ(dst.PixelFormat(), vcl::pf1bit);
  // The highest bit is pixel 0, so pixel 2 is 0x20. The mask keeps the three bits that belong to
  // the picture.
  EXPECT_EQ(static_cast<uint8_t*>(dst.ScanLine(0))[0] & 0xE0, 0x20);
  EXPECT_EQ(dst.GetColorTable(1).rgbRed, 255);

  dst.SetPixelFormat(vcl::pf24bit);
  for (TIEPixelFormat fmt : {ieCMYK, ie48RGB, ieCIELab}) {
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(4, 4, fmt));
    // The refusal is an exception, and it does not leave dst as it was: 3 pixels wide from the
    // copy before, it is now 1 x 1 and 24 bit.
    EXPECT_THROW(b.CopyToTBitmap(&dst), EIEException);
    EXPECT_EQ(dst.Width(), 1);
    EXPECT_EQ(dst.Height(), 1);
    EXPECT_EQ(dst.PixelFormat(), vcl::pf24bit);
  }
}

// Exchanging pictures with a TBitmap in every format it can hold, both ways and in both directions of
// location (memory picture copied, TBitmap-located picture sharing).
TEST(IEBitmapTBitmap, RoundTripEveryHoldableFormat) {
  for (TIEPixelFormat fmt : {ie1g, ie8p, ie24RGB, ie32RGB}) {
    TIEBitmap src;
    ASSERT_TRUE(src.Allocate(11, 5, fmt));
    FillPattern(src);
    if (fmt == ie8p)
      for (int i = 0; i < 256; ++i) src.SetPalette(i, CreateRGB(static_cast<uint8_t>(i), 3, 200));
    vcl::TBitmap vb;
    src.CopyToTBitmap(&vb);
    TIEBitmap back;
    back.CopyFromTBitmap(&vb, false);
    EXPECT_TRUE(SamePixels(src, back)) << IEPixelFormatName(fmt);
    if (fmt == ie8p) {
      EXPECT_EQ(back.GetPalette(17), CreateRGB(17, 3, 200));
    }

    TIEBitmap shared;
    shared.SetLocation(ieTBitmap);
    // The target keeps its TBitmap location through Assign and takes over just the picture, so the
    // TBitmap it shares gets the size of src.
    shared.Assign(&src);
    EXPECT_EQ(shared.Location(), ieTBitmap);
    EXPECT_TRUE(SamePixels(src, shared)) << IEPixelFormatName(fmt);
    EXPECT_EQ(shared.VclBitmap()->Width(), 11);
  }
  TIEBitmap grey;
  ASSERT_TRUE(grey.Allocate(3, 2, ie8g));
  FillPattern(grey);
  vcl::TBitmap vb;
  grey.CopyToTBitmap(&vb);
  TIEBitmap enc;
  enc.EncapsulateTBitmap(&vb, true);
  EXPECT_EQ(enc.PixelFormat(), ie8g);  // a pf8bit TBitmap with the grey ramp is grey
  EXPECT_TRUE(SamePixels(grey, enc));
}

TEST(IEBitmapTBitmap, EncapsulatedBitmapIsNeverFreed) {
  auto vb = std::make_unique<vcl::TBitmap>();
  vb->SetPixelFormat(vcl::pf24bit);
  vb->SetSize(4, 4);
  {
    TIEBitmap b;
    b.EncapsulateTBitmap(vb.get(), true);
    EXPECT_TRUE(b.EncapsulatedFromTBitmap());
    EXPECT_EQ(b.Location(), ieTBitmap);
    // The bitmap may resize and fill the caller's TBitmap, but it does not own it. Red is the
    // third byte of a pixel, hence index 2.
    ASSERT_TRUE(b.Allocate(8, 2, ie24RGB, vcl::clRed, 255));
    EXPECT_EQ(vb->Width(), 8);  // the allocation reused the caller's TBitmap
    EXPECT_EQ(static_cast<uint8_t*>(vb->ScanLine(1))[2], 255);
  }
  EXPECT_EQ(vb->Width(), 8);  // still alive after the bitmap is gone
}

TEST(IEBitmapAlpha, RemoveWithMerge) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(2, 1, ie24RGB, vcl::clWhite, 255));
  b.SetAlpha(0, 0, 255);
  b.SetAlpha(1, 0, 0);
  // Merging divides by 256, not 255, so even an opaque pixel changes: 255 * 255 / 256 is cut to
  // 254. Alpha 0 gives the background colour itself.
  b.RemoveAlphaChannel(true, vcl::clBlack);
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(b.GetPixels_ie24RGB(0, 0), CreateRGB(254, 254, 254));
  EXPECT_EQ(b.GetPixels_ie24RGB(1, 0), CreateRGB(0, 0, 0));
  TIEBitmap c;
  ASSERT_TRUE(c.Allocate(1, 1, ie24RGB, vcl::clBlack, 255));
  c.SetAlpha(0, 0, 128);
  c.RemoveAlphaChannel(true, vcl::clWhite);
  EXPECT_EQ(c.GetPixels_ie24RGB(0, 0), CreateRGB(127, 127, 127));  // 255 + floor(-255 x 128 / 256)
}

TEST(IEBitmapAlpha, HasAlphaChannelValidate) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(3, 3, ie24RGB));
  // Called for its side effect: it creates a channel filled with 255. Such a channel hides
  // nothing, so the validating question frees it; pointers to it must not be kept across that
  // call.
  b.AlphaChannel();
  EXPECT_TRUE(b.HasAlphaChannel(false));
  EXPECT_FALSE(b.HasAlphaChannel(true));  // all 255: freed
  b.SetAlpha(1, 1, 3);
  EXPECT_TRUE(b.HasAlphaChannel(true));
  // The channel passes to the caller as an object of its own, and the bitmap is without alpha
  // afterwards.
  auto detached = b.DetachAlphaChannel(false);
  ASSERT_TRUE(detached);
  EXPECT_TRUE(detached->IsAlpha());
  EXPECT_FALSE(b.HasAlphaChannel());
}

TEST(IEBitmapAlpha, SyncAlphaChannelResamplesAndClears) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(4, 4, ie24RGB, vcl::clWhite, 255));
  // The channel is half the size of the picture. Scaled up to 4 x 4, each of its values covers 2 x
  // 2 pixels, so the 0 at (0, 0) reaches (1, 1) and not (2, 2).
  auto small = TIEBitmap::CreateAsAlphaChannel(2, 2, ieMemory);
  small->SetPixels_ie8(0, 0, 0);
  b.ReplaceAlphaChannel(std::move(small));
  b.SyncAlphaChannel(false, true);
  EXPECT_EQ(b.AlphaChannel()->Width(), 4);
  EXPECT_EQ(b.GetAlpha(1, 1), 0);
  EXPECT_EQ(b.GetAlpha(3, 3), 255);
  EXPECT_EQ(b.GetPixels_ie24RGB(1, 1), CreateRGB(0, 0, 0));  // hidden content cleared
  EXPECT_EQ(b.GetPixels_ie24RGB(2, 2), CreateRGB(255, 255, 255));
}

TEST(IEBitmapAlpha, AlphaLocationMovesAlphaIntoAndOutOfPixels) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(2, 2, ie24RGB, vcl::clRed, 255));
  b.SetAlpha(1, 0, 9);
  // Moving alpha into the pixels changes the format from 24 to 32 bits; pixels without a value of
  // their own get 255.
  b.SetAlphaLocation(iaRGBA);
  EXPECT_EQ(b.PixelFormat(), ie32RGB);
  EXPECT_EQ(b.AlphaLocation(), iaRGBA);
  EXPECT_EQ(b.GetPixels_ie32RGB(1, 0).a, 9);
  EXPECT_EQ(b.GetPixels_ie32RGB(0, 0).a, 255);
  b.SetPixels_ie32RGB(0, 1, TRGBA{1, 2, 3, 44});
  EXPECT_EQ(b.AlphaChannel()->GetPixels_ie8(0, 1), 44);  // AlphaChannel moves the fourth bytes out
  EXPECT_EQ(b.AlphaLocation(), iaAlphaChannel);
  b.SetPixelFormat(ie24RGB);
  EXPECT_EQ(b.GetAlpha(0, 1), 44);
  EXPECT_EQ(b.GetPixels_ie24RGB(0, 1), CreateRGB(3, 2, 1));
}

// Four bytes a pixel to three: in memory the rows are packed in the block they are in (no second picture),
// the padding after each row is zero, and the colours are those of the conversion through a temporary file;
// with the alpha in the fourth bytes they become the alpha channel in the same pass (the pages given back on
// the way must not lose a row not yet packed). A caller's block is never written.
TEST(IEBitmapFormat, ThirtyTwoToTwentyFourBitsInPlace) {
  // Pixels are computed from their position, wrapping at 256, so the checks can work out the
  // expected value again without keeping a second picture.
  const auto pixel = [](int x, int y) {
    return TRGBA{static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(y * 3),
                 static_cast<uint8_t>(x + 5 * y)};
  };
  for (const bool alpha : {false, true}) {
    for (const auto& [w, h] : {std::pair{3, 2}, std::pair{1001, 700}}) {
      SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + (alpha ? ", alpha in the fourth bytes" : ""));
      TIEBitmap inMemory, inFile;
      inFile.SetMinFileSize(0);
      for (TIEBitmap* b : {&inMemory, &inFile}) {
        ASSERT_TRUE(b->Allocate(w, h, ie32RGB));
        std::vector<TRGBA> row(static_cast<size_t>(w));
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) row[x] = pixel(x, y);
          std::memcpy(b->GetScanline(y), row.data(), row.size() * sizeof(TRGBA));
        }
        // From here on the fourth bytes count as alpha. Without this call they are spare bytes,
        // and the conversion must drop them without creating a channel.
        if (alpha) b->SetAlphaLocation(iaRGBA);
      }
      ASSERT_EQ(inMemory.Location(), ieMemory);
      ASSERT_EQ(inFile.Location(), ieFile);
      // The address is kept to show that the rows were packed within the block and not copied to a
      // new one.
      void* block = inMemory.Memory();
      inMemory.SetPixelFormat(ie24RGB);
      inFile.SetPixelFormat(ie24RGB);
      EXPECT_EQ(inMemory.Memory(), block);
      ASSERT_EQ(inMemory.PixelFormat(), ie24RGB);
      // Rounds up to a multiple of 4: 1001 pixels are 3003 bytes and take 3004, which leaves one
      // byte of padding to check.
      ASSERT_EQ(inMemory.RowLen(), (3 * w + 3) / 4 * 4);
      ASSERT_EQ(inMemory.HasAlphaChannel(), alpha);
      ASSERT_EQ(inFile.HasAlphaChannel(), alpha);
      for (int y = 0; y < h; ++y) {
        const auto* row = static_cast<const uint8_t*>(inMemory.GetScanline(y));
        for (int x = 0; x < w; ++x) {
          const TRGBA p = pixel(x, y);
          ASSERT_EQ(inMemory.GetPixels_ie24RGB(x, y), (TRGB{p.b, p.g, p.r})) << x << ", " << y;
          if (alpha) {
            ASSERT_EQ(inMemory.GetAlpha(x, y), p.a) << x << ", " << y;
          }
        }
        for (int64_t i = 3 * w; i < inMemory.RowLen(); ++i) ASSERT_EQ(row[i], 0) << "padding of row " << y;
        const std::vector<uint8_t> mine(row, row + 3 * w);
        const auto* other = static_cast<const uint8_t*>(inFile.GetScanline(y));
        ASSERT_EQ(mine, std::vector<uint8_t>(other, other + 3 * w)) << "row " << y;
      }
      if (alpha) {
        EXPECT_EQ(inMemory.AlphaChannel()->Full(), inFile.AlphaChannel()->Full());
      }
    }
  }
  std::vector<uint8_t> caller(4 * 5 * 2, 9);
  TIEBitmap wrapped;
  wrapped.EncapsulateMemory(caller.data(), 5, 2, ie32RGB, true);
  // The conversion needs storage of its own here, because the 40 bytes belong to the caller; the
  // last check finds them all still 9.
  wrapped.SetPixelFormat(ie24RGB);
  EXPECT_EQ(wrapped.PixelFormat(), ie24RGB);
  EXPECT_EQ(wrapped.GetPixels_ie24RGB(4, 1), (TRGB{9, 9, 9}));
  EXPECT_EQ(caller, std::vector<uint8_t>(4 * 5 * 2, 9));
}

TEST(IEBitmapOps, NormalizeStretchesFloats) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(2, 1, ie32f));
  b.SetPixels_ie32f(0, 0, 0);
  b.SetPixels_ie32f(1, 0, 1);
  b.Normalize();
  EXPECT_EQ(b.GetPixels_ie32f(1, 0), 1.0f);
  b.SetPixels_ie32f(0, 0, 2);
  b.SetPixels_ie32f(1, 0, 4);
  b.Normalize();
  EXPECT_EQ(b.GetPixels_ie32f(0, 0), 0.0f);
  EXPECT_EQ(b.GetPixels_ie32f(1, 0), 1.0f);
  b.SetPixels_ie32f(0, 0, -4);
  b.SetPixels_ie32f(1, 0, -2);
  // With -4 as minimum and about 0 as maximum, -2 becomes (-2 + 4) / 4 = 0.5, so the highest pixel
  // does not reach 1.
  b.Normalize();  // all negative: stretched against (almost) 0 as the maximum
  EXPECT_EQ(b.GetPixels_ie32f(0, 0), 0.0f);
  EXPECT_NEAR(b.GetPixels_ie32f(1, 0), 0.5f, 1e-6);
}

TEST(IEBitmapOps, CheckFormat) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(2, 2, ie8g, 10, 255));
  // An empty set of formats accepts the picture as it is, even with conversion allowed.
  EXPECT_TRUE(b.CheckFormat({}, true));
  EXPECT_EQ(b.PixelFormat(), ie8g);
  EXPECT_FALSE(b.CheckFormat({ie24RGB}, false));
  EXPECT_EQ(b.PixelFormat(), ie8g);
  EXPECT_TRUE(b.CheckFormat({ie24RGB, ie1g}, true));  // ie24RGB comes before ie1g in the candidates
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(b.GetPixels_ie24RGB(1, 1), CreateRGB(10, 10, 10));
}

TEST(IEBitmapOps, SwitchToAndSwap) {
  TIEBitmap a, b;
  ASSERT_TRUE(a.Allocate(3, 2, ie24RGB, vcl::clRed, 128));
  ASSERT_TRUE(b.Allocate(5, 5, ie8g, 1, 255));
  // Hands over pixels, format and alpha and replaces what b held. The source is left empty with
  // the format ieNull, and it can be allocated again.
  a.SwitchTo(&b);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.PixelFormat(), ieNull);
  EXPECT_EQ(b.Width(), 3);
  EXPECT_EQ(b.GetPixels_ie24RGB(2, 1), CreateRGB(255, 0, 0));
  EXPECT_EQ(b.GetAlpha(2, 1), 128);
  ASSERT_TRUE(a.Allocate(1, 1, ie8g, 7, 255));
  a.Swap(&b);
  EXPECT_EQ(a.Width(), 3);
  EXPECT_EQ(b.GetPixels_ie8(0, 0), 7);
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_TRUE(a.HasAlphaChannel());
}

TEST(IEBitmapOps, SaveAndRestoreState) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(2, 2, ie8g, 1, 255));
  b.SaveState();
  b.Fill(99);
  ASSERT_TRUE(b.Allocate(4, 4, ie24RGB, 0, 255));
  // Brings back size, format and pixels, undoing the new allocation as well as the fill. The saved
  // state is used up by this, so the second call finds an empty stack.
  b.RestoreState();
  EXPECT_EQ(b.Width(), 2);
  EXPECT_EQ(b.PixelFormat(), ie8g);
  EXPECT_EQ(b.GetPixels_ie8(1, 1), 1);
  b.RestoreState();  // empty stack: nothing
  EXPECT_EQ(b.Width(), 2);
}

TEST(IEBitmapOps, AssignCopiesEverythingAssignImageKeepsAlphaAndParams) {
  TIEBitmap src;
  ASSERT_TRUE(src.Allocate(3, 3, ie8p));
  src.SetPalette(5, CreateRGB(5, 6, 7));
  src.SetPixels_ie8(1, 1, 5);
  src.AlphaChannel()->Fill(50);
  src.Params().SetDpiX(72);
  src.SetBlackValue(3);
  TIEBitmap dst;
  dst.Assign(&src);
  // GetPixels goes through the palette: index 5 gives the colour 5, 6, 7. A palette left out of
  // the copy would show here.
  EXPECT_EQ(dst.GetPixels(1, 1), CreateRGB(5, 6, 7));
  EXPECT_EQ(dst.GetAlpha(0, 0), 50);
  EXPECT_EQ(dst.Params().DpiX(), 72);
  EXPECT_EQ(dst.BlackValue(), 3);

  TIEBitmap keep;
  ASSERT_TRUE(keep.Allocate(3, 3, ie24RGB));
  keep.AlphaChannel()->Fill(9);
  keep.Params().SetDpiX(144);
  // Brings pixels, format and palette, but leaves the target's own alpha of 9 and its resolution
  // of 144 in place.
  keep.AssignImage(&src);
  EXPECT_EQ(keep.PixelFormat(), ie8p);
  EXPECT_EQ(keep.GetPixels(1, 1), CreateRGB(5, 6, 7));
  EXPECT_EQ(keep.GetAlpha(0, 0), 9);
  EXPECT_EQ(keep.Params().DpiX(), 144);
  EXPECT_THROW(keep.Assign(&keep.Params()), EIEException);  // not a picture
}

// MoveFrom gives what AssignEx(Source, false) gives: into a bitmap that keeps its pixels in memory the
// storage and the alpha channel change hands (same addresses); into a temporary file or a TBitmap they are
// copied. Either way Source is left empty and the target keeps its own handler, allocator and parameters.
TEST(IEBitmapOps, MoveFromTakesTheStorageOverOrCopiesIt) {
  // Declared outside the loop because a dst of the loop wraps it and must not outlive it.
  vcl::TBitmap shared;
  for (const char* where : {"memory", "file", "TBitmap"}) {
    SCOPED_TRACE(where);
    TIEBitmap src;
    ASSERT_TRUE(src.Allocate(5, 3, ie24RGB, vcl::clBlue, 255));
    src.SetPixels_ie24RGB(4, 2, CreateRGB(1, 2, 3));
    src.AlphaChannel()->Fill(40);
    src.SetBlackValue(3);
    src.SetContrast(7);
    // The two addresses are noted before the move and are only compared afterwards, not followed.
    const void* pixels = src.Memory();
    const TIEBitmap* alpha = src.AlphaChannel();

    TIEBitmap dst;
    if (std::string(where) == "file") dst.SetMinFileSize(0);
    if (std::string(where) == "TBitmap") dst.EncapsulateTBitmap(&shared, true);
    ASSERT_TRUE(dst.Allocate(2, 2, ie8g, 9, 255));
    dst.SetContrast(1);
    dst.SetWhiteValue(200);
    dst.SetMemoryAllocator(iemaSystem);
    dst.Params().SetDpiX(144);
    int changes = 0;
    dst.OnChanged = [&](TIEBitmap*) { ++changes; };

    dst.MoveFrom(&src);
    EXPECT_TRUE(src.IsEmpty());
    EXPECT_FALSE(src.HasAlphaChannel());
    ASSERT_EQ(dst.Width(), 5);
    ASSERT_EQ(dst.PixelFormat(), ie24RGB);
    EXPECT_EQ(dst.GetPixels_ie24RGB(4, 2), CreateRGB(1, 2, 3));
    EXPECT_EQ(dst.GetPixels_ie24RGB(0, 0), CreateRGB(0, 0, 255));
    EXPECT_EQ(dst.GetAlpha(4, 2), 40);
    EXPECT_EQ(dst.BlackValue(), 3);
    // The display values come from the source, so the 200 set above gives way to the source's 0,
    // whereas allocator and parameters stay those of the target.
    EXPECT_EQ(dst.WhiteValue(), 0);
    EXPECT_EQ(dst.Contrast(), 7);
    EXPECT_EQ(dst.MemoryAllocator(), iemaSystem);
    EXPECT_EQ(dst.Params().DpiX(), 144);
    EXPECT_GE(changes, 1);
    const bool moved = std::string(where) == "memory";
    EXPECT_EQ(dst.Location(), moved ? ieMemory : std::string(where) == "file" ? ieFile : ieTBitmap);
    EXPECT_EQ(dst.Memory() == pixels, moved);
    EXPECT_EQ(dst.AlphaChannel() == alpha, moved);
  }
  EXPECT_EQ(shared.Width(), 5);
}

TEST(IEBitmapOps, ConstructorsLeaveModifiedFalse) {
  int changes = 0;
  TIEBitmap a(4, 4, ie24RGB, vcl::clGreen, 255);
  EXPECT_FALSE(a.Modified());
  a.OnChanged = [&](TIEBitmap*) { ++changes; };
  a.Fill(1.0);
  EXPECT_TRUE(a.Modified());
  EXPECT_EQ(changes, 1);
  // a is modified at this point, but a copy starts as unmodified.
  TIEBitmap b(&a);
  EXPECT_FALSE(b.Modified());
  TIEBitmap part(&a, 1, 1, 2, 3);
  EXPECT_EQ(part.Width(), 2);
  EXPECT_EQ(part.Height(), 3);
  EXPECT_FALSE(part.Modified());
}

TEST(IEBitmapOps, RectangleOfOneBitPicture) {
  TIEBitmap a(20, 2, ie1g, 0, 255);
  a.SetPixels_ie1g(9, 1, true);
  // The numbers are two corners, both included: columns 9 to 12 and rows 0 to 1 make 4 x 2 pixels.
  // Column 9 lies inside a byte, so the bits have to be shifted to begin at pixel 0.
  TIEBitmap part(&a, 9, 0, 12, 1);
  EXPECT_EQ(part.PixelFormat(), ie1g);
  EXPECT_TRUE(part.GetPixels_ie1g(0, 1));
  EXPECT_FALSE(part.GetPixels_ie1g(1, 1));
}

TEST(IEBitmapOps, EncapsulateAndCopyFromMemory) {
  std::vector<uint8_t> pixels(8 * 2, 0);
  pixels[8] = 42;  // bottom-up: the second block row is the top row
  {
    TIEBitmap b;
    b.EncapsulateMemory(pixels.data(), 8, 2, ie8g, true, ieboBOTTOMLEFT);
    EXPECT_TRUE(b.EncapsulatedFromMemory());
    EXPECT_EQ(b.GetPixels_ie8(0, 0), 42);
    // Row 1 is the bottom row and comes first in the block, so this writes pixels[1].
    b.SetPixels_ie8(1, 1, 7);
  }
  EXPECT_EQ(pixels[1], 7);  // the caller's memory, written in place and not freed
  TIEBitmap c;
  // The same bytes read from the top down: the row with the 7 is now row 0 and the one with the 42
  // is row 1.
  c.CopyFromMemory(pixels.data(), 8, 2, ie8g, ieboTOPLEFT, 8);
  EXPECT_EQ(c.GetPixels_ie8(1, 0), 7);
  EXPECT_EQ(c.GetPixels_ie8(0, 1), 42);
}

TEST(IEBitmapOps, GetPixelsFromEveryFormat) {
  struct Case {
    TIEPixelFormat fmt;
    std::vector<uint8_t> bytes;
    TRGB expected;
  };
  // For 16 bits a colour the high byte counts: 0x34, 0x12 is 0x1234 and gives 0x12. Blue comes
  // first in 24 and 32 bits, red first in 48.
  const Case cases[] = {
      {ie8g, {77}, CreateRGB(77, 77, 77)},
      {ie16g, {0x34, 0x12}, CreateRGB(0x12, 0x12, 0x12)},
      {ie24RGB, {1, 2, 3}, CreateRGB(3, 2, 1)},
      {ie48RGB, {0, 0x10, 0, 0x20, 0, 0x30}, CreateRGB(0x10, 0x20, 0x30)},
      {ie32RGB, {1, 2, 3, 4}, CreateRGB(3, 2, 1)},
      {ieCMYK, {255, 255, 255, 255}, CreateRGB(255, 255, 255)},
  };
  for (const auto& c : cases) {
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(1, 1, c.fmt));
    std::memcpy(b.GetScanline(0), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(b.GetPixels(0, 0), c.expected) << IEPixelFormatName(c.fmt);
    // Writes the colour just read. Low bytes may be lost in the 16 bit formats, but reading again
    // must give the same colour.
    b.SetPixels(0, 0, c.expected);
    EXPECT_EQ(b.GetPixels(0, 0), c.expected) << IEPixelFormatName(c.fmt);
  }
}
