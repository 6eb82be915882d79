// The decode limits as a load meets them: tiny files declaring huge pictures fail without allocating them,
// damaged files that would load as black pictures fail, and the process-wide MaxLoadPixels holds for every
// bitmap a load makes (the GIF screen, its alpha channel) and can be changed by an application.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iepixelbudget.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "tests/imaging/io/io_test_bytes.h"

namespace ie::test {
namespace {

// A GIF: screen, a two-entry global table, 1 x 1 frames at (0, 0) whose one pixel is index 1, trailer; Pad
// bytes of comment before the trailer give the stream room.
Bytes Gif(int ScreenWidth, int ScreenHeight, const std::vector<std::pair<int, int>>& Frames, size_t Pad = 0) {
  ByteWriter w;
  w.text("GIF89a").u16(ScreenWidth).u16(ScreenHeight).u8(0x80).u8(0).u8(0);
  w.u8(0).u8(0).u8(0).u8(255).u8(255).u8(255);
  for (const auto& [width, height] : Frames) {
    w.u8(0x2C).u16(0).u16(0).u16(width).u16(height).u8(0);
    w.u8(2).u8(2).u8(0x4C).u8(0x01).u8(0);  // clear, 1, end
  }
  for (; Pad > 0; Pad -= std::min<size_t>(Pad, 255)) {
    const size_t n = std::min<size_t>(Pad, 255);
    w.u8(0x21).u8(0xFE).u8(static_cast<uint32_t>(n)).zeros(n).u8(0);
  }
  w.u8(0x3B);
  return w.bytes();
}

Bytes Tga(int Width, int Height, int Type = 2) {
  ByteWriter w;
  w.u8(0).u8(0).u8(Type).zeros(5).u16(0).u16(0).u16(Width).u16(Height).u8(24).u8(0);
  return w.bytes();
}

Bytes Pcx(int Width, int Height, int Planes, int Bits, int BytesPerLine, size_t Data) {
  ByteWriter w;
  w.u8(10).u8(5).u8(1).u8(Bits).u16(0).u16(0).u16(Width - 1).u16(Height - 1).u16(72).u16(72).zeros(48);
  w.u8(0).u8(Planes).u16(BytesPerLine).u16(1).zeros(58);
  for (size_t i = 0; i < Data; ++i) w.u8(0x80);
  return w.bytes();
}

Bytes Bmp(int Width, int Height, int Bits, int Compression, const Bytes& Data, uint32_t Offset = 0) {
  const uint32_t palette = Bits <= 8 ? 4u << Bits : 0;
  ByteWriter w;
  w.text("BM").u32(14 + 40 + palette + static_cast<uint32_t>(Data.size())).u32(0);
  w.u32(Offset ? Offset : 14 + 40 + palette);
  w.u32(40).u32(Width).u32(Height).u16(1).u16(Bits).u32(Compression).u32(static_cast<uint32_t>(Data.size()));
  w.zeros(16).zeros(palette);
  Bytes b = w.bytes();
  b.insert(b.end(), Data.begin(), Data.end());
  return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An icon (Type 1) or cursor (Type 2) of one 32-bit bitmap entry whose directory says 256 x 256 and whose
// info header says Width x Height, with 16 bytes of pixel data.
Bytes Icon(int Type, int Width, int Height) {
  ByteWriter w;
  w.u16(0).u16(Type).u16(1);
  w.u8(0).u8(0).u8(0).u8(0).u16(Type == 1 ? 1 : 0).u16(Type == 1 ? 32 : 0).u32(40 + 16).u32(22);
  w.u32(40).u32(Width).u32(Height * 2).u16(1).u16(32).u32(0).u32(0).zeros(16).zeros(16);
  return w.bytes();
}

// Loads Bytes as Format through the component; returns whether it loaded and the most pixels the load held.
struct TLoad {
  bool Ok;
  bool Aborting;
  int64_t Peak;
  std::string Reason;
};
TLoad Load(const Bytes& File, TIOFileType Format) {
  TImageIO io;
  const TIEPixelBudgetScope watch(0);  // no limit of its own: it sees what the load held
  const bool ok = io.LoadFromBuffer(File.data(), static_cast<int64_t>(File.size()), Format);
  return {ok, io.Aborting(), watch.Budget().Peak(), io.FailureReason()};
}

struct TSettingsReset {
  ~TSettingsReset() { IEGlobalSettings().ResetToDefaults(); }
};

// The reason of a read the limits refused.
constexpr const char* kTooLarge = "it declares a picture larger than its data could hold";

TEST(DecodeLimits, TinyFilesDeclaringHugePicturesFailWithoutAllocatingThem) {
  struct TCase {
    const char* Name;
    Bytes File;
    TIOFileType Format;
    int64_t Declared;  // pixels the header asks for
    const char* Reason = kTooLarge;
  };
  Bytes dcx = ByteWriter().u32(0x3ADE68B1).u32(12).u32(0).bytes();
  const Bytes page = Pcx(65535, 65535, 1, 8, 65535, 16);
  dcx.insert(dcx.end(), page.begin(), page.end());
  Bytes rle(16, 0);
  for (size_t i = 0; i < rle.size(); i += 2) rle[i] = 255;  // runs of 255 pixels of index 0
  const TCase cases[] = {
      {"GIF screen of 30000 x 30000, two 1 x 1 frames", Gif(30000, 30000, {{1, 1}, {1, 1}}), iftGIF, 900000000},
      {"GIF screen 65535 wide", Gif(65535, 65535, {{1, 1}, {1, 1}}), iftGIF, int64_t{65535} * 65535},
      {"GIF frame of 65535 x 65535", Gif(1, 1, {{65535, 65535}}), iftGIF, int64_t{65535} * 65535},
      {"TGA of 20000 x 20000", Tga(20000, 20000), iftTGA, 400000000},
      {"TGA run-length of 65535 x 65535", Tga(65535, 65535, 10), iftTGA, int64_t{65535} * 65535},
      {"P6 of 1e9 x 1", Text("P6\n1000000000 1\n255\n"), iftPXM, 1000000000},
      {"P4 of 60000 x 60000", Text("P4 60000 60000\n"), iftPXM, 3600000000},
      {"WBMP of 60000 x 60000", Bytes{0, 0, 0x83, 0xD4, 0x60, 0x83, 0xD4, 0x60}, iftWBMP, 3600000000},
      {"BMP run-length of 4000 x 4000 from 16 bytes", Bmp(4000, 4000, 8, 1, rle), iftBMP, 16000000},
      {"BMP of 30000 x 30000", Bmp(30000, 30000, 24, 0, Bytes(64, 0x80)), iftBMP, 900000000,
       "declares 30000 x 30000 from 64 bytes"},
      {"PCX of 65535 x 65535", Pcx(65535, 65535, 1, 8, 65535, 16), iftPCX, int64_t{65535} * 65535},
      {"DCX page of 65535 x 65535", dcx, iftDCX, int64_t{65535} * 65535},
      {"ICO entry whose header says 60000 x 60000", Icon(1, 60000, 60000), iftICO, 3600000000,
       "declares 60000 x 60000 from 16 bytes"},
      {"CUR entry of 256 x 256 from 16 bytes", Icon(2, 256, 256), iftCUR, 65536},
  };
  for (const TCase& c : cases) {
    const TLoad load = Load(c.File, c.Format);
    EXPECT_FALSE(load.Ok) << c.Name;
    EXPECT_TRUE(load.Aborting) << c.Name;
    EXPECT_EQ(load.Reason, c.Reason) << c.Name;
    // Nothing near the picture: at most the few pixels of the small frames read before the refusal.
    EXPECT_LE(load.Peak, 16) << c.Name << " held " << load.Peak << " of " << c.Declared << " pixels";
  }
}

TEST(DecodeLimits, DamagedFilesDoNotLoadAsBlackPictures) {
  const struct {
    const char* Name;
    Bytes File;
    TIOFileType Format;
    const char* Reason;
  } cases[] = {
      {"BMP pixel data at 0x7fffffff", Bmp(16, 16, 24, 0, Bytes(16 * 16 * 3, 0x80), 0x7FFFFFFF), iftBMP,
       "the pixels start at byte 2147483647, past the end of the file"},
      {"BMP of 2 bits per pixel", Bmp(16, 16, 2, 0, Bytes(16 * 4, 0x80)), iftBMP,
       "2 bits per pixel with compression 0 is not read"},
      {"PCX of 2 planes of 8 bits", Pcx(16, 16, 2, 8, 16, 16 * 2 * 16), iftPCX, "2 planes of 8 bits are not read"},
      {"PCX with a line length of 0", Pcx(16, 16, 1, 8, 0, 300), iftPCX, "declares lines of 0 bytes"},
  };
  for (const auto& c : cases) {
    const TLoad load = Load(c.File, c.Format);
    EXPECT_FALSE(load.Ok) << c.Name;
    EXPECT_TRUE(load.Aborting) << c.Name;
    EXPECT_EQ(load.Reason, c.Reason) << c.Name;
  }
}

// The screen of a composed GIF and its alpha channel are two bitmaps of the screen's size: with room for the
// screen but not for its channel the load fails cleanly (it used to write through the channel's missing
// rows). With room for both, or with the limit raised by the application, it loads.
TEST(DecodeLimits, GifScreenWithoutRoomForItsAlphaChannelFails) {
  TSettingsReset reset;
  const Bytes file = Gif(300, 300, {{1, 1}, {1, 1}}, 1000);  // room enough in the stream
  const int64_t screen = 300 * 300;
  IEGlobalSettings().SetMaxLoadPixels(screen + 10);
  TLoad load = Load(file, iftGIF);
  EXPECT_FALSE(load.Ok);
  EXPECT_TRUE(load.Aborting);
  EXPECT_LE(load.Peak, screen + 10);

  IEGlobalSettings().SetMaxLoadPixels(0);  // no limit but the stream's
  load = Load(file, iftGIF);
  EXPECT_TRUE(load.Ok);
  EXPECT_GE(load.Peak, 2 * screen);
}

TEST(DecodeLimits, MaxLoadPixelsBoundsEveryLoadAndCanBeRaised) {
  TSettingsReset reset;
  EXPECT_EQ(IEGlobalSettings().MaxLoadPixels(), int64_t{1} << 30);
  const Bytes file = Bmp(64, 64, 24, 0, Bytes(64 * 64 * 3, 0x40));
  EXPECT_TRUE(Load(file, iftBMP).Ok);
  IEGlobalSettings().SetMaxLoadPixels(64 * 64 - 1);
  const TLoad refused = Load(file, iftBMP);
  EXPECT_FALSE(refused.Ok);
  EXPECT_EQ(refused.Peak, 0);
  EXPECT_EQ(refused.Reason, "the picture needs more than the limit of 4095 pixels");
  IEGlobalSettings().SetMaxLoadPixels(64 * 64);
  EXPECT_TRUE(Load(file, iftBMP).Ok);
}

// A bitmap that found neither memory nor room in the temporary folder is the reason of the failure, also when
// the reader said something else; a reason the limits cannot explain is the reader's own, the first one kept.
TEST(DecodeLimits, NoRoomForThePictureIsTheReason) {
  const Bytes file = Bmp(4, 4, 24, 0, Bytes(64, 0));
  vcl::TReadOnlyMemoryStream stream(file.data(), static_cast<int64_t>(file.size()));
  bool aborting = false;
  std::string reason;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &reason;
  {
    const TIEDecodeLimits limits(stream, 8);
    Fail(progress, "the reader's own");
    Fail(progress, "a later one");
    limits.Explain(progress);
    EXPECT_EQ(reason, "the reader's own");
    TIEPixelBudgetScope::Current()->NoteNoRoom();
    limits.Explain(progress);
  }
  EXPECT_TRUE(aborting);
  EXPECT_EQ(reason, kIENoRoomReason);
}

}  // namespace
}  // namespace ie::test
