// Windows icon and cursor reading, on small made files.
#include "imaging/formats/ico.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/io/iehooks.h"
#include "imaging/io/io_test_bytes.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/graphics.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

using test::Bytes;
using test::ByteWriter;

// One bitmap image: the info header (height doubled), palette, colour rows and AND rows, rows given top
// row first and stored bottom-up.
struct TDib {
  // The sizes go into the header as given and are not compared with Rows, so a test can declare
  // more than the data holds.
  int Width = 2, Height = 2, Bits = 24;
  std::vector<TRGB> Palette{};
  std::vector<Bytes> Rows{};     // colour rows as stored, without padding
  std::vector<Bytes> AndRows{};  // AND rows without padding; empty: no AND mask at all
  int HeaderHeight = 0;        // 0: 2 x Height
  int XPelsPerMeter = 0;
};

// Stored rows fill whole groups of 4 bytes: 1 byte becomes 4, 6 become 8, and 8 stay 8.
Bytes Padded(Bytes Row) {
  Row.resize((Row.size() + 3) / 4 * 4, 0);
  return Row;
}

Bytes BuildDib(const TDib& d) {
  ByteWriter w;
  // The height field counts colour rows and AND rows together, so a picture 2 high is declared as
  // 4. That holds even when AndRows is empty.
  w.u32(40).u32(d.Width).u32(d.HeaderHeight ? d.HeaderHeight : 2 * d.Height).u16(1).u16(d.Bits).u32(0).u32(0);
  w.u32(d.XPelsPerMeter).u32(d.XPelsPerMeter).u32(0).u32(0);
  for (const TRGB& c : d.Palette) w.u8(c.b).u8(c.g).u8(c.r).u8(0);
  Bytes b = w.bytes();
  // Walking the rows backwards puts the bottom row first in the file, while the tests can list
  // them as they are seen.
  for (auto it = d.Rows.rbegin(); it != d.Rows.rend(); ++it) {
    const Bytes r = Padded(*it);
    b.insert(b.end(), r.begin(), r.end());
  }
  for (auto it = d.AndRows.rbegin(); it != d.AndRows.rend(); ++it) {
    const Bytes r = Padded(*it);
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

struct TEntry {
  // The two words depend on the directory type: an icon has its bit count in Word2, a cursor its
  // hot spot x in Word1 and y in Word2. A width or height of 256 is given as 0, because the field
  // is one byte.
  int Width = 2, Height = 2, Colors = 0, Reserved = 0, Word1 = 1, Word2 = 0;
  Bytes Data{};
};

Bytes BuildDirectory(int Type, const std::vector<TEntry>& Entries) {
  ByteWriter w;
  w.u16(0).u16(Type).u16(static_cast<uint32_t>(Entries.size()));
  // Image data starts behind the 6-byte header and all 16-byte entries: at 22 for one entry, at 38
  // for two. Each further image follows the previous one without a gap, so the offset grows by the
  // data size just written.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(Entries.size());
  for (const TEntry& e : Entries) {
    w.u8(e.Width).u8(e.Height).u8(e.Colors).u8(e.Reserved).u16(e.Word1).u16(e.Word2);
    w.u32(static_cast<uint32_t>(e.Data.size())).u32(offset);
    offset += static_cast<uint32_t>(e.Data.size());
  }
  Bytes b = w.bytes();
  for (const TEntry& e : Entries) b.insert(b.end(), e.Data.begin(), e.Data.end());
  return b;
}

struct TRead {
  bool Ok = false;
  std::string Reason;
  TIEBitmap Bitmap;
  TIOParams Params{nullptr};
  // Stays null when the reader hands back no mask, so tests check it before they call Alpha().
  std::unique_ptr<TIEMask> Mask;
};

enum class TKind { Icon, Cursor };

// Runs one decoder on the bytes and collects its results in Out. The reader reports failure by
// setting the abort flag through the progress record and writing its text to Out.Reason. Ok is set
// last, so it also stays false when the decoder throws.
void Read(TKind Kind, const Bytes& Data, TRead& Out, int Index = 0, bool Preview = false,
          bool IgnoreAlpha = false) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &Out.Reason;
  Out.Params.SetImageIndex(Index);
  if (Kind == TKind::Icon)
    DecodeIco(s, &Out.Bitmap, Out.Params, 0, IgnoreAlpha, Out.Mask, progress, Preview);
  else
    DecodeCur(s, &Out.Bitmap, Out.Params, IgnoreAlpha, Out.Mask, progress, Preview);
  Out.Ok = !aborting;
}

// The cast fits 24-bit bitmaps only; tests that expect indices or single bits read the scan line
// themselves. Row 0 is the top row.
TRGB Pixel(TIEBitmap& b, int x, int y) { return static_cast<TRGB*>(b.GetScanline(y))[x]; }
int Alpha(TIEMask& m, int x, int y) { return m.GetScanline(y)[x]; }

// TRGB lists blue first, so the 255 of red stands last.
constexpr TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// A 2 x 2 icon at 4 bits: indices 1 2 / 3 1, the top-right pixel transparent.
TDib FourBit() {
  TDib d;
  d.Bits = 4;
  // Four bits need 16 palette entries, since BuildDib writes the palette as it is and leaves the
  // header's colour count at 0, which means the full number for the bit depth.
  d.Palette.assign(16, kBlack);
  d.Palette[1] = kRed;
  d.Palette[2] = kGreen;
  d.Palette[3] = kBlue;
  // The high four bits are the left pixel, so 0x12 is index 1 and then 2. In the AND rows the
  // highest bit is the leftmost pixel, which makes 0x40 the pixel at x = 1.
  d.Rows = {{0x12}, {0x31}};
  d.AndRows = {{0x40}, {0x00}};
  d.XPelsPerMeter = 3780;  // 96 dpi
  return d;
}

TEST(IcoReader, PaletteIconShowsTheBackgroundWhereTheAndMaskIsSet) {
  TRead r;
  r.Params.ICO_Background = kRed;
  TDib d = FourBit();
  d.Palette[2] = kGreen;
  Read(TKind::Icon, BuildDirectory(1, {{.Colors = 16, .Word2 = 4, .Data = BuildDib(d)}}), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(Pixel(r.Bitmap, 0, 0), kRed);
  EXPECT_EQ(Pixel(r.Bitmap, 1, 0), kRed);  // transparent: the background, not green
  EXPECT_EQ(Pixel(r.Bitmap, 0, 1), kBlue);
  ASSERT_TRUE(r.Mask);
  EXPECT_EQ(Alpha(*r.Mask, 1, 0), 0);
  EXPECT_EQ(Alpha(*r.Mask, 0, 0), 255);
  EXPECT_EQ(r.Params.ImageCount(), 1);
  EXPECT_EQ(r.Params.ICO_Format, ieifICO);
  // The parameters describe the stored image, 4 bits and one sample a pixel, although the bitmap
  // was expanded to 24-bit colour. The resolution comes from 3780 pixels a metre x 0.0254 = 96.01,
  // rounded to 96.
  EXPECT_EQ(r.Params.BitsPerSample, 4);
  EXPECT_EQ(r.Params.SamplesPerPixel, 1);
  EXPECT_EQ(r.Params.ColorMapCount(), 16);
  EXPECT_EQ(r.Params.DpiX(), 96);
}

TEST(IcoReader, NativeReadKeepsIndicesAndRefusesOddBitCounts) {
  TRead r;
  r.Params.NativePixelFormat = true;
  Read(TKind::Icon, BuildDirectory(1, {{.Data = BuildDib(FourBit())}}), r);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie8p);
  // The 4-bit indices are widened to one byte each. Index 2 survives at the transparent pixel,
  // where the ordinary read puts the background colour.
  EXPECT_EQ(static_cast<uint8_t*>(r.Bitmap.GetScanline(0))[1], 2);
  EXPECT_EQ(r.Bitmap.PaletteUsed(), 16);
  EXPECT_EQ(r.Bitmap.GetPalette(3), kBlue);

  TDib sixteen{.Bits = 16, .Rows = {{0, 0, 0, 0}, {0, 0, 0, 0}}};
  TRead n;
  n.Params.NativePixelFormat = true;
  // This refusal is an exception and not the abort flag, so a caller of a native read has to be
  // ready for both.
  EXPECT_THROW(Read(TKind::Icon, BuildDirectory(1, {{.Data = BuildDib(sixteen)}}), n), EIEException);
}

TEST(IcoReader, DirectoryFillsSizesAndBitCountsOfEveryEntry) {
  // All three entries share this 2 x 2 image of 4 bits, so the differing sizes and bit counts
  // below can only come from the directory bytes.
  const Bytes dib = BuildDib(FourBit());
  TRead r;
  Read(TKind::Icon,
       BuildDirectory(1, {{.Width = 2, .Height = 2, .Word2 = 4, .Data = dib},
                          {.Width = 0, .Height = 0, .Colors = 16, .Word2 = 0, .Data = dib},
                          {.Width = 48, .Height = 48, .Word2 = 0, .Data = dib}}),
       r, 2, true);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Params.ImageCount(), 3);
  EXPECT_EQ(r.Params.ICO_Sizes[0].cx, 2);
  EXPECT_EQ(r.Params.ICO_Sizes[1].cx, 256);
  EXPECT_EQ(r.Params.ICO_Sizes[1].cy, 256);
  EXPECT_EQ(r.Params.ICO_Sizes[3].cx, 0);  // cleared beyond the count
  EXPECT_EQ(r.Params.ICO_BitCount[0], 4);
  EXPECT_EQ(r.Params.ICO_BitCount[1], 4);   // from 16 colours
  EXPECT_EQ(r.Params.ICO_BitCount[2], 24);  // nothing given
}

TEST(IcoReader, SizeComesFromTheEntryOrTheInfoHeader) {
  // When entry and header widths disagree the header wins, with its height halved: 32 x 64 gives
  // 32 x 32. When the widths agree, the entry's height can limit the picture: the last case stores
  // 8 colour rows and reads 4.
  struct Case {
    const char* Name;
    int EntryWidth, EntryHeight, HeaderWidth, HeaderHeight, Width, Height;
  } cases[] = {
      {"agreeing sizes", 4, 4, 4, 8, 4, 4},
      {"entry says 16, header 32 x 64", 16, 16, 32, 64, 32, 32},
      {"zero bytes mean a header size", 0, 0, 3, 6, 3, 3},
      {"entry agrees on width, header says more rows", 4, 4, 4, 16, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Halved here because BuildDib doubles the height again. No AND rows are written, so these
    // files also rely on a missing mask being accepted.
    TDib d{.Width = c.HeaderWidth, .Height = c.HeaderHeight / 2, .Bits = 24};
    d.Rows.assign(static_cast<size_t>(c.HeaderHeight / 2), Bytes(static_cast<size_t>(c.HeaderWidth) * 3, 0));
    TRead r;
    Read(TKind::Icon, BuildDirectory(1, {{.Width = c.EntryWidth, .Height = c.EntryHeight, .Data = BuildDib(d)}}),
         r);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Bitmap.Width(), c.Width);
    EXPECT_EQ(r.Bitmap.Height(), c.Height);
  }
}

TEST(IcoReader, DirectColoursTakeTheAndMaskOnlyWhenItCounts) {
  const Bytes andRows[] = {{0x80}, {0x00}};  // top-left transparent
  // A 32-bit image uses its AND mask only while all alpha bytes are zero. In the second case the
  // top row has alpha 128 and 255, which is enough to make the alpha real: the top left pixel
  // keeps 128 although its AND bit would make it transparent.
  struct Case {
    const char* Name;
    int Bits;
    Bytes Top, Bottom;
    bool WithAnd;
    bool MaskExpected;
    int TopLeft, TopRight;  // expected alpha
  } cases[] = {
      {"32 bits, zero alpha: the AND mask", 32, Bytes(8, 0), Bytes(8, 0), true, true, 0, 255},
      {"32 bits, real alpha: the AND mask ignored", 32, {1, 2, 3, 128, 1, 2, 3, 255}, Bytes(8, 0), true, true, 128,
       255},
      {"24 bits with its AND mask", 24, Bytes(6, 9), Bytes(6, 9), true, true, 0, 255},
      {"24 bits whose AND mask is cut off", 24, Bytes(6, 9), Bytes(6, 9), false, false, 255, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TDib d{.Bits = c.Bits, .Rows = {c.Top, c.Bottom}};
    if (c.WithAnd) d.AndRows = {andRows[0], andRows[1]};
    TRead r;
    Read(TKind::Icon, BuildDirectory(1, {{.Data = BuildDib(d)}}), r);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Bitmap.PixelFormat(), ie24RGB);
    ASSERT_EQ(static_cast<bool>(r.Mask), c.MaskExpected);
    if (!r.Mask) continue;
    EXPECT_EQ(Alpha(*r.Mask, 0, 0), c.TopLeft);
    EXPECT_EQ(Alpha(*r.Mask, 1, 0), c.TopRight);
  }
  TRead real;
  Read(TKind::Icon, BuildDirectory(1, {{.Data = BuildDib({.Bits = 32, .Rows = {{1, 2, 3, 128, 4, 5, 6, 255},
                                                                              Bytes(8, 0)}})}}),
       real);
  // An alpha of 128 does not mix the colour with the background; the stored blue, green and red
  // come back unchanged.
  EXPECT_EQ(Pixel(real.Bitmap, 0, 0), (TRGB{1, 2, 3}));
  EXPECT_EQ(Pixel(real.Bitmap, 1, 0), (TRGB{4, 5, 6}));
}

TEST(IcoReader, MonochromeOnWhiteTurnsTransparentWhiteAndInvertingBlack) {
  // Colour bits 0 1 in both rows; the AND mask sets the left pixel of the top row (transparent: colour 0)
  // and both of the bottom row (colour 1 there inverts).
  TDib d{.Bits = 1, .Palette = {kBlack, kWhite}, .Rows = {{0x40}, {0x40}}, .AndRows = {{0x80}, {0xC0}}};
  TRead r;
  Read(TKind::Icon, BuildDirectory(1, {{.Data = BuildDib(d)}}), r);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie1g);
  // Two pixels fill just the top two bits of the byte; the tests mask off the other six, which
  // belong to no pixel.
  const uint8_t top = *static_cast<uint8_t*>(r.Bitmap.GetScanline(0));
  const uint8_t bottom = *static_cast<uint8_t*>(r.Bitmap.GetScanline(1));
  // On white, each result bit is the colour bit exclusive-or the AND bit: 0x40 ^ 0x80 = 0xC0 in
  // the top row and 0x40 ^ 0xC0 = 0x80 in the bottom row.
  EXPECT_EQ(top & 0xC0, 0xC0);     // transparent pixel now white, the other kept
  EXPECT_EQ(bottom & 0xC0, 0x80);  // 0 -> 1, 1 -> 0
  ASSERT_TRUE(r.Mask);
  EXPECT_EQ(Alpha(*r.Mask, 0, 0), 0);
  EXPECT_EQ(Alpha(*r.Mask, 1, 0), 255);
}

TEST(IcoReader, OpaqueIconHandsBackNoMaskAndIgnoredAlphaNone) {
  TDib d = FourBit();
  // With no AND bit set every pixel would be 255, and for an icon such a mask is dropped. The
  // second read has a transparent pixel and still gets none, because its last argument asks to
  // ignore alpha.
  d.AndRows = {{0x00}, {0x00}};
  TRead r;
  Read(TKind::Icon, BuildDirectory(1, {{.Data = BuildDib(d)}}), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_FALSE(r.Mask);
  TRead ignored;
  Read(TKind::Icon, BuildDirectory(1, {{.Data = BuildDib(FourBit())}}), ignored, 0, false, true);
  ASSERT_TRUE(ignored.Ok);
  EXPECT_FALSE(ignored.Mask);
}

// A file that cannot be opened gives an empty result and no error, so the caller has to notice.
// Binary mode keeps line-end bytes from being translated.
Bytes ReadSample(const std::string& Name) {
  std::ifstream in(std::string(IE_SOURCE_DIR) + "/tests/data/samples/" + Name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(IcoReader, PngEntryGoesThroughThePngReaderEvenForParameters) {
  const Bytes png = ReadSample("red-blue.png");
  // Catches a missing sample here, before it could look like a reader failure.
  ASSERT_GT(png.size(), 40u);
  const Bytes file = BuildDirectory(1, {{.Data = BuildDib(FourBit())}, {.Width = 0, .Height = 0, .Data = png}});
  for (const bool preview : {false, true}) {
    SCOPED_TRACE(preview ? "parameters only" : "load");
    TRead r;
    Read(TKind::Icon, file, r, 1, preview);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Params.ICO_Format, ieifPNG);
    EXPECT_EQ(r.Params.ImageCount(), 2);
    EXPECT_GT(r.Bitmap.Width(), 0);  // pixels even in preview
  }
  Bytes broken = png;
  // The 8-byte signature and the 25-byte header chunk are whole, so the entry is still
  // recognisable as PNG, but the image data is cut off.
  broken.resize(48);
  TRead b;
  Read(TKind::Icon, BuildDirectory(1, {{.Data = broken}}), b);
  EXPECT_FALSE(b.Ok);
}

TEST(IcoReader, BitmapFileNamedAsIconLoadsAsBitmap) {
  const Bytes bmp = ReadSample("red-green.bmp");
  TRead r;
  Read(TKind::Icon, bmp, r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Bitmap.Width(), 2);
  EXPECT_EQ(r.Bitmap.Height(), 2);
}

// 16-bit colours are 5-5-5, each channel widened as 5 bits repeated (31 -> 255, 16 -> 132); the AND mask applies.
TEST(IcoReader, SixteenBitColoursAreFiveBitsAChannel) {
  // Low byte first, the words are 0x7C00 (red 31), 0x03E0 (green 31), 0x001F (blue 31) and 0x4210,
  // which is 16 in each channel. Widening 16 gives 16 x 8 + 16 / 4 = 132. The green pixel is the
  // transparent one.
  TDib d{.Bits = 16, .Rows = {{0x00, 0x7C, 0xE0, 0x03}, {0x1F, 0x00, 0x10, 0x42}}, .AndRows = {{0x40}, {0x00}}};
  TRead r;
  Read(TKind::Icon, BuildDirectory(1, {{.Data = BuildDib(d)}}), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixel(r.Bitmap, 0, 0), kRed);
  EXPECT_EQ(Pixel(r.Bitmap, 0, 1), kBlue);
  EXPECT_EQ(Pixel(r.Bitmap, 1, 1), (TRGB{132, 132, 132}));
  ASSERT_TRUE(r.Mask);
  EXPECT_EQ(Alpha(*r.Mask, 1, 0), 0);
  EXPECT_EQ(Alpha(*r.Mask, 0, 0), 255);
}

TEST(IcoReader, ResourceHoldsTheInfoHeaderDirectly) {
  TRead r;
  // Tells the reader that no directory comes first, so the size has to come from the info header,
  // whose height of 4 is halved to 2.
  r.Params.IsResource = true;
  Read(TKind::Icon, BuildDib(FourBit()), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Bitmap.Width(), 2);
  EXPECT_EQ(r.Bitmap.Height(), 2);
  EXPECT_EQ(r.Params.ICO_Sizes[0].cy, 2);
}

TEST(IcoReader, BrokenFilesFailWithoutHarm) {
  const Bytes good = BuildDirectory(1, {{.Data = BuildDib(FourBit())}});
  Bytes offsetPastEnd = good;
  // Byte 18 is the low byte of the first entry's offset: 6 for the header plus 12 into the entry.
  // It turns 22 into 240 in a file of 142 bytes.
  offsetPastEnd[18] = 0xF0;  // data offset far behind the end
  Bytes truncated(good.begin(), good.begin() + 12);  // the directory runs past the end
  // Declares 60000 x 60000 x 4 = 14.4 billion bytes, more than 32 bits can count, with nothing but
  // a 40-byte header behind it. The zero entry sizes in its case make the header's size the one
  // that counts.
  TDib huge{.Width = 60000, .Height = 60000, .Bits = 32};
  TDib noBits{.Bits = 0};
  TDib oddBits{.Bits = 2, .Rows = {Bytes(1, 0), Bytes(1, 0)}};
  struct Case {
    const char* Name;
    Bytes File;
    int Index;
    bool Ok;
  } cases[] = {
      {"index equal to the count", good, 1, false},
      {"negative index", good, -1, false},
      {"data offset past the end", offsetPastEnd, 0, false},
      {"directory cut off", truncated, 0, false},
      {"reserved byte set and sizes differing",
       BuildDirectory(1, {{.Width = 2, .Height = 3, .Reserved = 1, .Data = BuildDib(FourBit())}}), 0, false},
      {"no bit count anywhere", BuildDirectory(1, {{.Data = BuildDib(noBits)}}), 0, false},
      {"a huge header on a small file", BuildDirectory(1, {{.Width = 0, .Height = 0, .Data = BuildDib(huge)}}), 0,
       false},
      {"2 bits are not read", BuildDirectory(1, {{.Data = BuildDib(oddBits)}}), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRead r;
    Read(TKind::Icon, c.File, r, c.Index);
    EXPECT_EQ(r.Ok, c.Ok);
  }
}

// An entry cut inside its colour rows or its AND mask fails, keeping what decoded and saying how many stored
// rows (from the bottom) are whole. A mask that is not there at all leaves the picture opaque, and the last
// row needs no padding.
TEST(IcoReader, CutDataFailsKeepingTheRowsDecoded) {
  const struct {
    const char* Name;
    size_t Cut;      // bytes taken off the end: two colour rows and two AND rows of 4 bytes each
    int WholeRows;   // -1: the load succeeds
  } cases[] = {
      {"the last AND row lacks its padding", 3, -1},
      {"AND mask cut in its first row", 6, 0},
      {"no AND mask", 8, -1},
      {"colour rows cut in the second row", 12, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes file = BuildDirectory(1, {{.Data = BuildDib(FourBit())}});
    // The last 16 bytes are two colour rows and two AND rows. Cutting 3 leaves the one byte the
    // last AND row needs, cutting 8 removes the mask exactly, and cutting 12 leaves one colour
    // row.
    file.resize(file.size() - c.Cut);
    TRead r;
    Read(TKind::Icon, file, r);
    EXPECT_EQ(r.Ok, c.WholeRows < 0);
    // On success DecodedRows is expected to be -1, the same value the table uses to mark a load
    // that succeeds.
    EXPECT_EQ(r.Params.DecodedRows, c.WholeRows);
    if (c.WholeRows < 0) continue;
    EXPECT_EQ(r.Reason, "truncated after row " + std::to_string(c.WholeRows));
    EXPECT_TRUE(r.Params.DecodedRowsAtBottom);
    // Holds even with 0 whole rows: a cut in the mask makes no row count as whole, yet the colours
    // in front of it were already decoded.
    EXPECT_EQ(Pixel(r.Bitmap, 0, 1), kBlue);  // the bottom row is kept
  }
}

// An entry height byte that holds the info header's whole height (colour and AND rows) is the header's
// height when the data holds only the header's rows; with room for the entry's rows the entry decides.
TEST(IcoReader, EntryHeightOfTheWholeHeaderIsTheHeaders) {
  TRead r;
  // The data has 16 bytes of rows, enough for two colour and two AND rows at 4 bytes each. Four
  // rows of each would need 32, which the second half of the test supplies by adding 16.
  Read(TKind::Icon, BuildDirectory(1, {{.Width = 2, .Height = 4, .Data = BuildDib(FourBit())}}), r);
  ASSERT_TRUE(r.Ok) << r.Reason;
  EXPECT_EQ(r.Bitmap.Height(), 2);
  Bytes data = BuildDib(FourBit());
  data.resize(data.size() + 16, 0);  // two more colour rows and two more AND rows
  TRead tall;
  Read(TKind::Icon, BuildDirectory(1, {{.Width = 2, .Height = 4, .Data = data}}), tall);
  ASSERT_TRUE(tall.Ok) << tall.Reason;
  EXPECT_EQ(tall.Bitmap.Height(), 4);
}

TEST(IcoReader, IconGraphicAssignsThroughTheIconReader) {
  // Has to come before AssignEx, which is meant to reach the icon reader through these hooks.
  IEInstallReaderHooks();
  const Bytes file = BuildDirectory(1, {{.Data = BuildDib(FourBit())}});
  vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  vcl::TIcon icon;
  icon.LoadFromStream(&s);
  TIEBitmap b;
  b.AssignEx(&icon, false);
  ASSERT_EQ(b.Width(), 2);
  ASSERT_EQ(b.Height(), 2);
  EXPECT_EQ(Pixel(b, 0, 1), kBlue);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(static_cast<uint8_t*>(b.AlphaChannel()->GetScanline(0))[1], 0);  // the AND mask's pixel
}

TEST(CurReader, CursorReadsHotSpotPaletteAndAlwaysHandsBackItsMask) {
  TDib d = FourBit();
  // Growing the palette keeps entries 1 to 3, so index 2 is still green. With 8 bits each index
  // takes a whole byte, and the rows change to match.
  d.Palette.resize(256, kBlack);
  d.Bits = 8;
  d.Rows = {{1, 2}, {3, 1}};
  d.AndRows = {{0x00}, {0x00}};
  TRead r;
  // Both words are taken by the hot spot, so the 8 bits checked below have to come from the info
  // header.
  Read(TKind::Cursor, BuildDirectory(2, {{.Colors = 255, .Word1 = 5, .Word2 = 7, .Data = BuildDib(d)}}), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Params.CUR_XHotSpot, 5);
  EXPECT_EQ(r.Params.CUR_YHotSpot, 7);
  EXPECT_EQ(r.Params.ColorMapCount(), 256);  // 255 colours stand for 256
  EXPECT_EQ(r.Params.BitsPerSample, 8);
  EXPECT_EQ(Pixel(r.Bitmap, 1, 0), kGreen);
  ASSERT_TRUE(r.Mask);  // even though every pixel is opaque
  EXPECT_EQ(Alpha(*r.Mask, 0, 0), 255);
}

// A picture the file does not hold fails the read, for cursors as for icons: a read of nothing is no success.
TEST(IcoReader, IndexBeyondTheCountFailsWithItsReason) {
  for (TKind kind : {TKind::Icon, TKind::Cursor}) {
    TRead r;
    // Indices start at 0, so 1 is the first one past a single image. The directory type changes
    // with the kind, so that the index is the only thing wrong with the file.
    Read(kind, BuildDirectory(kind == TKind::Icon ? 1 : 2, {{.Data = BuildDib(FourBit())}}), r, 1);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Reason, kind == TKind::Icon ? "there is no image 1 (the file has 1)" : "there is no cursor 1 (the file has 1)");
    EXPECT_EQ(r.Bitmap.Width(), 0);
  }
}

TEST(CurReader, ResourceStartsWithTheHotSpot) {
  ByteWriter w;
  // Two 16-bit words, x and then y, stand in front of the info header in a cursor resource. An
  // icon resource has no such prefix, so the header starts 4 bytes later here.
  w.u16(3).u16(4);
  Bytes b = w.bytes();
  const Bytes dib = BuildDib(FourBit());
  b.insert(b.end(), dib.begin(), dib.end());
  TRead r;
  r.Params.IsResource = true;
  Read(TKind::Cursor, b, r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Params.CUR_XHotSpot, 3);
  EXPECT_EQ(r.Params.CUR_YHotSpot, 4);
  EXPECT_EQ(r.Bitmap.Height(), 2);
}

}  // namespace
}  // namespace ie
