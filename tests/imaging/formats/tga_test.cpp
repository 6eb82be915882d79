// Truevision TGA reading.
#include "imaging/formats/tga.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/io/io_test_bytes.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

using test::Bytes;
using test::ByteWriter;

// Describes a TGA file for Build; the defaults give an uncompressed 2 x 2 picture of 24 bits,
// stored bottom row first. The header fields are not derived from Map or Pixels, so a test has to
// keep them in step itself, or can leave them apart to get a short file.
struct TTga {
  int Type = 2, Depth = 24, Width = 2, Height = 2;
  // 0x20 marks rows stored from the top and 0x10 pixels stored from the right. The low four bits
  // give the number of alpha bits, so 0x28 is top-down with 8 bits of alpha.
  uint8_t Descriptor = 0;
  int MapType = 0, FirstIndex = 0, MapLength = 0, EntrySize = 0;
  std::string Id;
  Bytes Map, Pixels;
  Bytes Extension;  // when not empty: the extension area, found through a TGA 2.0 footer
  int XOrigin = 0, YOrigin = 0;
};

// Writes the 18 header bytes, then id, colour map and pixels, and at the end the extension area
// with its footer if there is one. The id length is a single byte, so Id must not exceed 255
// characters.
Bytes Build(const TTga& t) {
  ByteWriter w;
  w.u8(static_cast<uint32_t>(t.Id.size())).u8(t.MapType).u8(t.Type).u16(t.FirstIndex).u16(t.MapLength);
  w.u8(t.EntrySize).u16(t.XOrigin).u16(t.YOrigin).u16(t.Width).u16(t.Height).u8(t.Depth).u8(t.Descriptor);
  w.text(t.Id);
  Bytes b = w.bytes();
  b.insert(b.end(), t.Map.begin(), t.Map.end());
  b.insert(b.end(), t.Pixels.begin(), t.Pixels.end());
  if (!t.Extension.empty()) {
    // Taken before the extension is appended, because the footer stores where the area begins,
    // counted from the start of the file.
    const auto offset = static_cast<uint32_t>(b.size());
    b.insert(b.end(), t.Extension.begin(), t.Extension.end());
    ByteWriter footer;
    // The footer is 26 bytes and has to be the last thing in the file: two offsets, then the
    // signature of 17 characters and its closing zero.
    footer.u32(offset).u32(0).text("TRUEVISION-XFILE.").u8(0);
    const Bytes f = footer.bytes();
    b.insert(b.end(), f.begin(), f.end());
  }
  return b;
}

// Holds the outcome of one read. The alpha channel arrives as a separate mask, and a null Mask
// means that the picture brought none.
struct TRead {
  bool Ok = false;
  std::string Reason;
  TIEBitmap Bitmap;
  TIOParams Params{nullptr};
  std::unique_ptr<TIEMask> Mask;
};

void Read(const Bytes& Data, TRead& Out, bool IgnoreAlpha = false, bool Preview = false) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &Out.Reason;
  // Several tests read file after file into one TRead, and a mask left from an earlier file would
  // spoil their check that there is none.
  Out.Mask.reset();
  DecodeTga(s, &Out.Bitmap, Out.Params, IgnoreAlpha, Out.Mask, Preview, progress);
  // DecodeTga reports failure only through the aborting flag.
  Out.Ok = !aborting;
}

// Pixels from the top left, row by row.
std::vector<TRGB> Pixels(TIEBitmap& Bitmap) {
  std::vector<TRGB> v;
  for (int y = 0; y < Bitmap.Height(); ++y)
    for (int x = 0; x < Bitmap.Width(); ++x) v.push_back(Bitmap.GetPixels_ie24RGB(x, y));
  return v;
}

// Lists the mask in the same order as Pixels, top left first, so that both lists can be compared
// index by index.
std::vector<int> Alpha(TIEMask& Mask) {
  std::vector<int> v;
  for (int y = 0; y < Mask.Height(); ++y)
    for (int x = 0; x < Mask.Width(); ++x) v.push_back(Mask.GetPixel(x, y));
  return v;
}

// TRGB lists blue first, as does a stored TGA pixel, so the bytes 1, 2, 3 in a file are exactly
// kA.
constexpr TRGB kA{1, 2, 3}, kB{4, 5, 6}, kC{7, 8, 9}, kD{10, 11, 12};

// kA kB / kC kD in 24 bits, stored bottom row first.
Bytes BottomUp24() { return {7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}; }

TEST(TgaReader, EveryOrigin) {
  struct Case {
    uint8_t Descriptor;
    std::vector<TRGB> Expected;
  };
  // The same stored bytes seen from each corner.
  const Case cases[] = {{0x00, {kA, kB, kC, kD}},
                        {0x20, {kC, kD, kA, kB}},
                        {0x10, {kB, kA, kD, kC}},
                        {0x30, {kD, kC, kB, kA}}};
  for (const Case& c : cases) {
    TTga t;
    t.Descriptor = c.Descriptor;
    t.Pixels = BottomUp24();
    TRead r;
    Read(Build(t), r);
    ASSERT_TRUE(r.Ok);
    ASSERT_EQ(r.Bitmap.PixelFormat(), ie24RGB);
    EXPECT_EQ(Pixels(r.Bitmap), c.Expected) << int(c.Descriptor);
    EXPECT_FALSE(r.Mask);
  }
  // A bottom-up file and the same picture stored top-down load alike.
  TTga up, down;
  up.Pixels = BottomUp24();
  down.Descriptor = 0x20;
  down.Pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  TRead a, b;
  Read(Build(up), a);
  Read(Build(down), b);
  EXPECT_EQ(Pixels(a.Bitmap), Pixels(b.Bitmap));
}

TEST(TgaReader, ThirtyTwoBitAlpha) {
  struct Case {
    Bytes Alphas;
    bool IgnoreAlpha;
    bool HasMask;
  };
  // Alpha that is 0 everywhere counts as no alpha and gives no mask, while alpha that is 255
  // everywhere keeps its mask. With IgnoreAlpha even varied values give none.
  const Case cases[] = {{{0, 0, 0, 0}, false, false}, {{0, 128, 255, 7}, false, true},
                        {{255, 255, 255, 255}, false, true}, {{0, 128, 255, 7}, true, false}};
  for (const Case& c : cases) {
    TTga t;
    t.Depth = 32;
    t.Descriptor = 0x28;
    // The blue byte numbers the pixels, so a colour that slips to another position shows up.
    for (int i = 0; i < 4; ++i) t.Pixels.insert(t.Pixels.end(), {uint8_t(i), 0, 0, c.Alphas[i]});
    TRead r;
    Read(Build(t), r, c.IgnoreAlpha);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(Pixels(r.Bitmap), (std::vector<TRGB>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}));
    ASSERT_EQ(r.Mask != nullptr, c.HasMask);
    if (!r.Mask) continue;
    EXPECT_EQ(r.Mask->BitsPerPixel(), 8);
    EXPECT_EQ(Alpha(*r.Mask), std::vector<int>(c.Alphas.begin(), c.Alphas.end()));
    EXPECT_FALSE(r.Mask->IsEmpty());
    EXPECT_EQ(r.Params.BitsPerSample, 8);
    EXPECT_EQ(r.Params.SamplesPerPixel, 4);
  }
}

TEST(TgaReader, ColourMaps) {
  // 32-bit entries from index 1 bring their alpha; the index of a pixel points into the whole palette.
  TTga t;
  t.Type = 1;
  t.Depth = 8;
  t.MapType = 1;
  // The two stored entries go to palette positions 1 and 2; position 0 keeps its default colour.
  t.FirstIndex = 1;
  t.MapLength = 2;
  t.EntrySize = 32;
  // Each entry is blue, green, red, alpha, so position 1 has alpha 40 and position 2 has alpha 0.
  t.Map = {10, 20, 30, 40, 50, 60, 70, 0};
  // The third pixel uses position 0, which the file does not define. It gets the default colour
  // with alpha 255.
  t.Pixels = {1, 2, 0, 2};
  t.Descriptor = 0x20;
  TRead r;
  Read(Build(t), r);
  ASSERT_TRUE(r.Ok);
  const TRGB cube0{60, 28, 28};  // entry 0 of the colour cube
  EXPECT_EQ(Pixels(r.Bitmap), (std::vector<TRGB>{{10, 20, 30}, {50, 60, 70}, cube0, {50, 60, 70}}));
  ASSERT_TRUE(r.Mask);
  EXPECT_EQ(Alpha(*r.Mask), (std::vector<int>{40, 0, 255, 0}));
  // The count is MapLength but starts from position 0. The list therefore holds the default entry
  // and the first stored one, and the second stored entry at position 2 is not in it.
  ASSERT_EQ(r.Params.ColorMapCount(), 2);  // the first MapLength entries of the palette
  EXPECT_EQ(r.Params.ColorMap()[0], cube0);
  EXPECT_EQ(r.Params.ColorMap()[1], (TRGB{10, 20, 30}));
  EXPECT_FALSE(r.Params.TGA_GrayLevel);

  // 15-bit entries are 5-5-5; entries beyond the palette are read and dropped, the pixels still follow them.
  TTga big;
  big.Type = 1;
  big.Depth = 8;
  big.Width = 1;
  big.Height = 1;
  big.MapType = 1;
  // Three entries from 255 on would occupy 255 to 257, and only the first fits a palette of 256.
  big.FirstIndex = 255;
  big.MapLength = 3;
  big.EntrySize = 15;
  // The first entry is 0x7C1F, low byte first: red 31, green 0, blue 31. Five bits become eight by
  // a shift of three, so 31 gives 248 and not 255.
  big.Map = {0x1F, 0x7C, 0xFF, 0x7F, 0xFF, 0x7F};
  big.Pixels = {255};
  Read(Build(big), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap), (std::vector<TRGB>{{248, 0, 248}}));
  EXPECT_EQ(r.Params.ColorMapCount(), 3);
  EXPECT_FALSE(r.Mask);
}

TEST(TgaReader, GreyAndSixteenBits) {
  TTga grey;
  grey.Type = 3;
  grey.Depth = 8;
  // The default descriptor is bottom-up, so 200 and 255 form the top row.
  grey.Pixels = {0, 100, 200, 255};
  TRead r;
  Read(Build(grey), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap), (std::vector<TRGB>{{200, 200, 200}, {255, 255, 255}, {0, 0, 0}, {100, 100, 100}}));
  EXPECT_TRUE(r.Params.TGA_GrayLevel);
  EXPECT_EQ(r.Params.SamplesPerPixel, 1);

  // 16-bit colour is 5-5-5 with the top bit ignored.
  TTga rgb;
  rgb.Depth = 16;
  rgb.Width = 2;
  rgb.Height = 1;
  // The words are 0x801F and 0x03E0. The first is blue 31 with the top bit set, which must neither
  // alter the colour nor bring a mask; the second is green 31.
  rgb.Pixels = {0x1F, 0x80, 0xE0, 0x03};
  Read(Build(rgb), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap), (std::vector<TRGB>{{248, 0, 0}, {0, 248, 0}}));
  EXPECT_FALSE(r.Mask);
  EXPECT_EQ(r.Params.BitsPerSample, 5);
  EXPECT_EQ(r.Params.SamplesPerPixel, 3);

  // 16-bit grey is a grey byte and an alpha byte.
  TTga la;
  la.Type = 3;
  la.Depth = 16;
  la.Width = 2;
  la.Height = 1;
  la.Pixels = {90, 255, 30, 0};
  Read(Build(la), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap), (std::vector<TRGB>{{90, 90, 90}, {30, 30, 30}}));
  ASSERT_TRUE(r.Mask);
  EXPECT_EQ(Alpha(*r.Mask), (std::vector<int>{255, 0}));
  EXPECT_EQ(r.Params.SamplesPerPixel, 2);
}

TEST(TgaReader, RunLengthPacketsSpanRows) {
  // A run of 3 fills row 0 and starts row 1; a literal packet of 3 goes on the same way.
  TTga t;
  t.Type = 10;
  t.Descriptor = 0x20;
  t.Width = 2;
  t.Height = 3;
  // The low seven bits of a packet byte plus one give the pixel count, and the top bit marks a
  // run. 0x82 repeats kA three times and 0x02 brings three literal pixels, which completes the
  // six. The packet after them lies beyond the picture and must not disturb it.
  t.Pixels = {0x82, 1, 2, 3, 0x02, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x80, 4, 5, 6};
  TRead r;
  Read(Build(t), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap), (std::vector<TRGB>{kA, kA, kA, kB, kC, kD}));
  EXPECT_TRUE(r.Params.TGA_Compressed);

  // Grey with a run of one index byte.
  TTga g;
  g.Type = 11;
  g.Depth = 8;
  g.Width = 3;
  g.Height = 1;
  // 0x81 repeats 77 twice, and 0x00 introduces a single literal 9.
  g.Pixels = {0x81, 77, 0x00, 9};
  Read(Build(g), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap), (std::vector<TRGB>{{77, 77, 77}, {77, 77, 77}, {9, 9, 9}}));
}

TEST(TgaReader, OneBitRowsAsStored) {
  TTga t;
  t.Type = 3;
  t.Depth = 1;
  t.Width = 9;
  t.Height = 1;
  // Nine pixels take two bytes, highest bit first and not inverted: 0x81 gives 1, six zeros and 1,
  // and the top bit of 0x80 is the last pixel.
  t.Pixels = {0x81, 0x80};
  TRead r;
  Read(Build(t), r);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie1g);
  std::vector<int> bits;
  for (int x = 0; x < 9; ++x) bits.push_back(r.Bitmap.GetPixels_ie1g(x, 0));
  EXPECT_EQ(bits, (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(r.Params.BitsPerSample, 1);
}

// Builds an extension area of 495 bytes, where the position of each field matters. The author
// starts at 2, the date stamp at 2 + 41 + 324 = 367, the job name behind its six words at 379, the
// key colour at 470 and the two ratios at 474 and 478. The numbers are not checked, so invalid
// dates can be written.
Bytes Extension(int Month, int Day, int Year, int Hour, int Minute, int Second) {
  ByteWriter w;
  w.u16(495).text("Ann Author").padTo(2 + 41 + 324);
  w.u16(Month).u16(Day).u16(Year).u16(Hour).u16(Minute).u16(Second);
  w.text("The job").padTo(470);
  w.u8(0).u8(200).u8(100).u8(50);  // key colour: red, green, blue in the last three bytes
  w.u16(4).u16(3).u16(10).u16(22);   // aspect ratio, gamma
  return w.padTo(495).bytes();
}

TEST(TgaReader, ExtensionArea) {
  TTga t;
  t.Pixels = BottomUp24();
  // The explicit length keeps the zero as a fifth id byte. The reader is expected to end the text
  // there and return "name".
  t.Id = std::string("name\0", 5);
  t.XOrigin = 3;
  t.YOrigin = 4;
  // The stamp is given month first, whereas TryEncodeDateTime below takes the year first; both
  // mean 2 January 2003.
  t.Extension = Extension(1, 2, 2003, 10, 20, 30);
  TRead r;
  Read(Build(t), r);
  ASSERT_TRUE(r.Ok);
  TDateTime want;
  ASSERT_TRUE(TryEncodeDateTime(2003, 1, 2, 10, 20, 30, want));
  EXPECT_DOUBLE_EQ(r.Params.TGA_Date, want);
  EXPECT_EQ(r.Params.TGA_Author, "Ann Author");
  EXPECT_EQ(r.Params.TGA_ImageName, "The job");
  // The file holds 200, 100, 50 as red, green, blue, and TRGB lists them in reverse.
  EXPECT_EQ(r.Params.TGA_Background, (TRGB{50, 100, 200}));
  EXPECT_DOUBLE_EQ(r.Params.TGA_AspectRatio, 4.0 / 3.0);
  EXPECT_DOUBLE_EQ(r.Params.TGA_Gamma, 10.0 / 22.0);
  EXPECT_EQ(r.Params.TGA_Descriptor, "name");
  EXPECT_EQ(r.Params.TGA_XPos, 3);
  EXPECT_EQ(r.Params.TGA_YPos, 4);
  EXPECT_FALSE(r.Params.TGA_Compressed);
  EXPECT_EQ(Pixels(r.Bitmap), (std::vector<TRGB>{kA, kB, kC, kD}));

  // Invalid stamps keep today's date; a file without footer gets the defaults.
  for (const Bytes& ext : {Extension(13, 2, 2003, 10, 20, 30), Extension(2, 30, 2003, 0, 0, 0),
                           Extension(1, 2, 2003, 24, 0, 0)}) {
    // The stamps are wrong in turn by a month of 13, a 30 February and an hour of 24.
    t.Extension = ext;
    Read(Build(t), r);
    EXPECT_DOUBLE_EQ(r.Params.TGA_Date, IEDate());
  }
  // With an empty Extension, Build writes no footer either.
  t.Extension.clear();
  // Planted so that the empty author below proves that the read resets the field instead of
  // leaving it alone.
  r.Params.TGA_Author = "old";
  Read(Build(t), r);
  EXPECT_DOUBLE_EQ(r.Params.TGA_Gamma, 2.2);
  EXPECT_DOUBLE_EQ(r.Params.TGA_AspectRatio, 1);
  EXPECT_EQ(r.Params.TGA_Author, "");
  EXPECT_EQ(r.Params.TGA_Background, (TRGB{0, 0, 0}));
}

TEST(TgaReader, FooterWithoutExtensionArea) {
  // An extension offset of 0, or one past the end of the stream, means that there is none.
  TTga t;
  t.Pixels = BottomUp24();
  // The footer is appended by hand because Build always writes a true offset. The signature is
  // intact in both files, so the offset alone has to tell the reader that there is no area.
  for (uint32_t offset : {0u, 100000u}) {
    Bytes file = Build(t);
    ByteWriter footer;
    footer.u32(offset).u32(0).text("TRUEVISION-XFILE.").u8(0);
    const Bytes f = footer.bytes();
    file.insert(file.end(), f.begin(), f.end());
    TRead r;
    Read(file, r);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Params.TGA_Author, "");
    EXPECT_DOUBLE_EQ(r.Params.TGA_Gamma, 2.2);
  }
}

TEST(TgaReader, FailuresAndPreview) {
  for (int type : {0, 4, 12, 32}) {
    TTga t;
    t.Type = type;
    TRead r;
    Read(Build(t), r);
    EXPECT_FALSE(r.Ok) << type;
  }
  // A depth of 15 is refused for pixels, although 15-bit colour map entries are accepted.
  for (int depth : {0, 2, 15, 48}) {
    TTga t;
    t.Depth = depth;
    TRead r;
    Read(Build(t), r);
    EXPECT_FALSE(r.Ok) << depth;
  }
  TTga t;
  t.Width = 300;
  t.Height = 200;
  t.Depth = 32;
  TRead r;
  // The file has no pixel bytes at all, so success shows that a preview stops after the header.
  Read(Build(t), r, true, true);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Bitmap.Width(), 0);
  EXPECT_FALSE(r.Mask);
  EXPECT_EQ(r.Params.Width(), 300);
  EXPECT_EQ(r.Params.Height(), 200);
  EXPECT_EQ(r.Params.ImageCount(), 1);
}

// Data that ends inside the picture fails the read, keeping what decoded (the rest reads as 0) and saying how
// many stored rows are whole: from the top, or from the bottom for the usual bottom-up rows.
TEST(TgaReader, ShortDataFailsKeepingTheRowsDecoded) {
  const struct {
    const char* Name;
    int Type;
    uint8_t Descriptor;
    Bytes Data;
    int WholeRows;
    // The literal packet promises four pixels but ends after the blue and green of the second,
    // which leaves {4, 5, 0}. In the bottom-up file the run of two fills the bottom row. One of
    // two promised literals then reaches the row above, so one row is whole.
    std::vector<TRGB> Want;  // from the top left
  } cases[] = {
      {"top-down, cut in the first row", 2, 0x20, {1, 2, 3}, 0, {kA, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
      {"a literal packet cut inside a pixel", 10, 0x20, {0x03, 1, 2, 3, 4, 5}, 0,
       {kA, {4, 5, 0}, {0, 0, 0}, {0, 0, 0}}},
      {"bottom-up, a run packet over both rows cut short", 10, 0, {0x81, 1, 2, 3, 0x01, 4, 5, 6}, 1,
       {{4, 5, 6}, {0, 0, 0}, kA, kA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTga t;
    t.Type = c.Type;
    t.Descriptor = c.Descriptor;
    t.Pixels = c.Data;
    TRead r;
    Read(Build(t), r);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Reason, "truncated after row " + std::to_string(c.WholeRows));
    EXPECT_EQ(r.Params.DecodedRows, c.WholeRows);
    // Tells a caller which end of the bitmap the whole rows lie at; without it a count of 1 could
    // mean the top row or the bottom one.
    EXPECT_EQ(r.Params.DecodedRowsAtBottom, c.Descriptor == 0);
    EXPECT_EQ(Pixels(r.Bitmap), c.Want);
  }
}

TEST(TgaReader, LiteralPacketsAcrossTheReadBuffer) {
  // Packets of 128 pixels of 4 bytes, 513 bytes each, straddle the reader's buffer again and again.
  TTga t;
  t.Type = 10;
  t.Depth = 32;
  t.Descriptor = 0x28;
  t.Width = 256;
  t.Height = 40;
  // Each channel changes differently with the index, so bytes lost or doubled at a buffer edge
  // give wrong colours from there on.
  const auto colour = [](int i) { return TRGB{uint8_t(i), uint8_t(i >> 8), uint8_t(i * 7)}; };
  std::vector<TRGB> expected;
  for (int i = 0; i < t.Width * t.Height; ++i) {
    // 0x7F has the top bit clear and so announces 127 + 1 literal pixels. A row of 256 is exactly
    // two packets.
    if (i % 128 == 0) t.Pixels.push_back(0x7F);
    const TRGB c = colour(i);
    t.Pixels.insert(t.Pixels.end(), {c.b, c.g, c.r, uint8_t(i * 3)});
    expected.push_back(c);
  }
  TRead r;
  Read(Build(t), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap), expected);
  ASSERT_TRUE(r.Mask);
  // The alpha bytes wrap at 256, so the last pixel, number 10239, has 30717 % 256 = 253.
  EXPECT_EQ(r.Mask->GetPixel(255, 39), (256 * 40 - 1) * 3 % 256);
}

TEST(TgaReader, ProgressEveryRowAndAbortAfterTheCurrentOne) {
  TTga t;
  t.Height = 4;
  t.Width = 1;
  // Four rows of one pixel with three bytes each.
  t.Pixels.assign(12, 9);
  const Bytes file = Build(t);
  for (bool abort : {false, true}) {
    vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    bool aborting = false;
    std::vector<int> percents;
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.OnProgress = [&](vcl::TObject*, int Percent) {
      percents.push_back(Percent);
      // Set on the first report, after row one. DecodeTga then stops with 25 as the only
      // percentage, whereas DecodePxm decodes all rows in the same situation.
      aborting = abort;
    };
    TIEBitmap bmp;
    TIOParams params(nullptr);
    std::unique_ptr<TIEMask> mask;
    DecodeTga(s, &bmp, params, false, mask, false, progress);
    EXPECT_EQ(percents, (abort ? std::vector<int>{25} : std::vector<int>{25, 50, 75, 100}));
  }
}

TEST(TgaProbe, HeaderFieldsAndPortableMaps) {
  TTga t;
  const Bytes good = Build(t);
  vcl::TReadOnlyMemoryStream s(good.data(), static_cast<int64_t>(good.size()));
  EXPECT_TRUE(ProbeTga(s));
  // A probe has to put the stream back, so that the next reader starts at the header.
  EXPECT_EQ(s.Position(), 0);
  TTga zero;
  zero.Width = 0;
  const Bytes z = Build(zero);
  vcl::TReadOnlyMemoryStream zs(z.data(), static_cast<int64_t>(z.size()));
  EXPECT_FALSE(ProbeTga(zs));
  // "P5", a line feed and bytes that would make a TGA header otherwise.
  Bytes pgm = good;
  pgm[0] = 'P';
  pgm[1] = '5';
  // A line feed is 10, which in the image type byte is the run-length colour type used above. The
  // type alone therefore cannot tell such a portable map from a TGA file.
  pgm[2] = '\n';
  vcl::TReadOnlyMemoryStream ps(pgm.data(), static_cast<int64_t>(pgm.size()));
  EXPECT_FALSE(ProbeTga(ps));
}

}  // namespace
}  // namespace ie
