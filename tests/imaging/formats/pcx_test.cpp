// PCX pictures and DCX page files.
#include "imaging/formats/pcx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imaging/io/ieimageio.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "imaging/io/io_test_bytes.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

using test::Bytes;
using test::ByteWriter;

struct TPcx {
  int Width = 2, Height = 1;
  int Bits = 8, Planes = 1, BytesPerLine = 2;
  int Encoding = 1;
  int HRes = 150, VRes = 150;
  Bytes Data;
  bool VgaPalette = false;  // 768 bytes after the data: entry i is (i, 255 - i, PaletteBlue)
  uint8_t PaletteBlue = 7;
  Bytes HeaderPalette;  // the first bytes of the header palette, the rest 0; empty: the palette below
};

// Header palette entry i is (16 i, 16 i + 1, 16 i + 2) unless the picture gives its own bytes.
Bytes Build(const TPcx& p) {
  ByteWriter w;
  w.u8(10).u8(5).u8(p.Encoding).u8(p.Bits).u16(0).u16(0).u16(p.Width - 1).u16(p.Height - 1).u16(p.HRes).u16(p.VRes);
  for (int i = 0; i < 48; ++i)
    w.u8(p.HeaderPalette.empty() ? uint8_t(16 * (i / 3) + i % 3) : i < int(p.HeaderPalette.size()) ? p.HeaderPalette[i] : 0);
  w.u8(0).u8(p.Planes).u16(p.BytesPerLine).padTo(128);
  Bytes b = w.bytes();
  b.insert(b.end(), p.Data.begin(), p.Data.end());
  if (p.VgaPalette) {
    b.push_back(12);
    for (int i = 0; i < 256; ++i) b.insert(b.end(), {uint8_t(i), uint8_t(255 - i), p.PaletteBlue});
  }
  return b;
}

struct TRead {
  bool Ok = false;
  TIEBitmap Bitmap;
  TIOParams Params{nullptr};
};

void ReadPcx(const Bytes& Data, TRead& Out, int64_t BlockSize = -1, bool Preview = false) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  DecodePcx(s, &Out.Bitmap, Out.Params, Preview, progress, BlockSize < 0 ? s.Size() : BlockSize);
  Out.Ok = !aborting;
}

void ReadDcx(const Bytes& Data, TRead& Out) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  DecodeDcx(s, &Out.Bitmap, Out.Params, false, progress);
  Out.Ok = !aborting;
}

TRGB HeaderEntry(int i) { return TRGB{uint8_t(16 * i + 2), uint8_t(16 * i + 1), uint8_t(16 * i)}; }
TRGB VgaEntry(int i, uint8_t Blue = 7) { return TRGB{Blue, uint8_t(255 - i), uint8_t(i)}; }

std::vector<TRGB> Pixels(TIEBitmap& Bitmap, int y) {
  std::vector<TRGB> v;
  for (int x = 0; x < Bitmap.Width(); ++x) v.push_back(Bitmap.GetPixels_ie24RGB(x, y));
  return v;
}

TEST(PcxReader, TwoHundredFiftySixColoursFromTheEndOfTheFile) {
  TPcx p;
  p.Width = 3;
  p.Height = 2;
  p.BytesPerLine = 4;
  p.Data = {1, 2, 0xC3, 200, 0xC2, 9, 0xC2, 0};  // the last run of row 0 ends in row 1
  p.VgaPalette = true;
  TRead r;
  ReadPcx(Build(p), r);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(Pixels(r.Bitmap, 0), (std::vector<TRGB>{VgaEntry(1), VgaEntry(2), VgaEntry(200)}));
  EXPECT_EQ(Pixels(r.Bitmap, 1), (std::vector<TRGB>{VgaEntry(200), VgaEntry(9), VgaEntry(9)}));
  ASSERT_EQ(r.Params.ColorMapCount(), 256);
  EXPECT_EQ(r.Params.ColorMap()[5], VgaEntry(5));
  EXPECT_EQ(r.Params.BitsPerSample, 8);
  EXPECT_EQ(r.Params.SamplesPerPixel, 1);
  EXPECT_EQ(r.Params.PCX_Version, 5);
  EXPECT_EQ(r.Params.ImageCount(), 1);
}

TEST(PcxReader, SixteenColoursAsFourPlanesOfOneBit) {
  TPcx p;
  p.Bits = 1;
  p.Planes = 4;
  p.BytesPerLine = 1;
  p.Encoding = 0;
  p.Data = {0x80, 0x40, 0x80, 0xC0};  // pixel 0 is set in planes 0, 2 and 3, pixel 1 in planes 1 and 3
  TRead r;
  ReadPcx(Build(p), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(Pixels(r.Bitmap, 0), (std::vector<TRGB>{HeaderEntry(1 | 4 | 8), HeaderEntry(2 | 8)}));
  EXPECT_EQ(r.Params.BitsPerSample, 4);
  EXPECT_EQ(r.Params.SamplesPerPixel, 1);
  ASSERT_EQ(r.Params.ColorMapCount(), 16);
  EXPECT_EQ(r.Params.ColorMap()[15], HeaderEntry(15));
}

TEST(PcxReader, FourBitsOfOddWidthAndOneBit) {
  TPcx p;
  p.Width = 3;
  p.Bits = 4;
  p.Data = {0xC1, 0x12, 0x3F};  // a run of one, then a literal byte
  p.BytesPerLine = 2;
  TRead r;
  ReadPcx(Build(p), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap, 0), (std::vector<TRGB>{HeaderEntry(1), HeaderEntry(2), HeaderEntry(3)}));
  EXPECT_EQ(r.Params.ColorMapCount(), 16);

  TPcx mono;
  mono.Width = 10;
  mono.Bits = 1;
  mono.Encoding = 0;
  mono.Data = {0xA5, 0x40};
  ReadPcx(Build(mono), r);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie1g);
  std::vector<int> bits;
  for (int x = 0; x < 10; ++x) bits.push_back(r.Bitmap.GetPixels_ie1g(x, 0));
  EXPECT_EQ(bits, (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(r.Params.ColorMapCount(), 2);
}

TEST(PcxReader, TrueColourPlanesAndRunsAcrossPlaneLines) {
  TPcx p;
  p.Planes = 3;
  // The first run fills the red line and starts the green one; a run of 0 writes nothing.
  p.Data = {0xC3, 10, 0xC0, 99, 30, 0xC2, 40};
  TRead r;
  ReadPcx(Build(p), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap, 0), (std::vector<TRGB>{TRGB{40, 10, 10}, TRGB{40, 30, 10}}));
  EXPECT_EQ(r.Params.SamplesPerPixel, 3);
  EXPECT_EQ(r.Params.ColorMapCount(), 256);
}

TEST(PcxReader, ResolutionFromTheHeaderUnlessItRepeatsTheSize) {
  TPcx p;
  p.Data = {1, 2};
  TRead r;
  ReadPcx(Build(p), r);
  EXPECT_EQ(r.Params.DpiX(), 150);
  EXPECT_EQ(r.Params.DpiY(), 150);
  p.HRes = 2;  // the width
  ReadPcx(Build(p), r);
  EXPECT_EQ(r.Params.DpiX(), IEGlobalSettings().DefaultDpiX());
  EXPECT_EQ(r.Params.DpiY(), IEGlobalSettings().DefaultDpiY());
}

TEST(PcxReader, ShortAndOverlongData) {
  // Lines shorter than the width and data that ends early leave the rest at entry 0; nothing is read or
  // written outside the buffers.
  TPcx p;
  p.Width = 5;
  p.Height = 2;
  p.BytesPerLine = 2;
  p.Encoding = 0;
  p.Data = {3, 4, 5};
  TRead r;
  ReadPcx(Build(p), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Bitmap.GetPixels_ie24RGB(0, 1), r.Params.ColorMap()[5]);
  EXPECT_EQ(r.Bitmap.GetPixels_ie24RGB(1, 1), r.Params.ColorMap()[0]);
  // A block size beyond the stream is cut to it: the palette is still found at the end.
  p.VgaPalette = true;
  ReadPcx(Build(p), r, int64_t{1} << 40);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Bitmap.GetPixels_ie24RGB(0, 0), VgaEntry(3));
}

TEST(PcxReader, LinePaddingIsConsumedAndRunsGoOnThroughIt) {
  // Lines of 4 bytes for 2 pixels: the run of 5 covers the padding of row 0 and starts row 1.
  TPcx p;
  p.Height = 2;
  p.BytesPerLine = 4;
  p.Data = {1, 0xC5, 7, 8};
  p.VgaPalette = true;
  TRead r;
  ReadPcx(Build(p), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap, 0), (std::vector<TRGB>{VgaEntry(1), VgaEntry(7)}));
  EXPECT_EQ(Pixels(r.Bitmap, 1), (std::vector<TRGB>{VgaEntry(7), VgaEntry(7)}));
  // The longest lines the header can declare, far beyond the data.
  p.BytesPerLine = 65535;
  p.Planes = 3;
  ReadPcx(Build(p), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap, 0)[0], (TRGB{0, 0, 1}));
}

TEST(PcxReader, BlockSizeLimitsTheData) {
  // With a block that ends before the stream, the palette is the last 768 bytes of the block.
  TPcx p;
  p.Data = {7, 8};
  p.VgaPalette = true;
  Bytes file = Build(p);
  const size_t block = file.size();
  file.insert(file.end(), 768, 0xEE);
  TRead r;
  ReadPcx(file, r, static_cast<int64_t>(block));
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap, 0), (std::vector<TRGB>{VgaEntry(7), VgaEntry(8)}));
}

TEST(PcxReader, StreamHeadersKeepThePaletteAtTheEndOfTheBlock) {
  // Behind the older 4-byte header the block runs to the end of the stream; behind "PCX2" it is the announced
  // length, with other data after it.
  TPcx p;
  p.Data = {7, 8};
  p.VgaPalette = true;
  const Bytes pcx = Build(p);
  Bytes old = {'P', 'C', 'X', 0};
  old.insert(old.end(), pcx.begin(), pcx.end());
  ByteWriter two;
  two.text("PCX2").u8(0).zeros(3).u32(static_cast<uint32_t>(pcx.size()));
  Bytes block = two.bytes();
  block.insert(block.end(), pcx.begin(), pcx.end());
  block.insert(block.end(), 800, 0xEE);
  for (const Bytes& b : {old, block}) {
    vcl::TReadOnlyMemoryStream s(b.data(), static_cast<int64_t>(b.size()));
    TImageIO io;
    io.SetStreamHeaders(true);
    ASSERT_TRUE(io.LoadFromStreamPCX(s));
    EXPECT_EQ(Pixels(*io.IEBitmap(), 0), (std::vector<TRGB>{VgaEntry(7), VgaEntry(8)}));
  }
}

TEST(PcxReader, FourAndEightColourLayouts) {
  // Four pixels of indices 0, 1, 2, 3 (and 7 where 3 planes allow it) in each layout of CGA and EGA pictures.
  struct Case {
    int Bits, Planes, BytesPerLine;
    Bytes Data;
    std::vector<int> Indices;
    int BitsPerSample;
  };
  const Case cases[] = {
      {2, 1, 1, {0x1B}, {0, 1, 2, 3}, 2},
      {1, 2, 1, {0x50, 0x30}, {0, 1, 2, 3}, 2},
      {1, 3, 1, {0x50, 0x30, 0x10}, {0, 1, 2, 7}, 3},
  };
  for (const Case& c : cases) {
    TPcx p;
    p.Width = 4;
    p.Bits = c.Bits;
    p.Planes = c.Planes;
    p.BytesPerLine = c.BytesPerLine;
    p.Encoding = 0;
    p.Data = c.Data;
    TRead r;
    ReadPcx(Build(p), r);
    ASSERT_TRUE(r.Ok) << c.Planes;
    ASSERT_EQ(r.Bitmap.PixelFormat(), ie24RGB);
    std::vector<TRGB> want;
    for (int i : c.Indices) want.push_back(HeaderEntry(i));
    EXPECT_EQ(Pixels(r.Bitmap, 0), want) << c.Planes;
    EXPECT_EQ(r.Params.BitsPerSample, c.BitsPerSample);
    EXPECT_EQ(r.Params.SamplesPerPixel, 1);
    ASSERT_EQ(r.Params.ColorMapCount(), 1 << c.BitsPerSample);
    EXPECT_EQ(r.Params.ColorMap()[3], HeaderEntry(3));
  }
}

TEST(PcxReader, CgaPaletteFromTheBackgroundAndPaletteBytes) {
  // A header palette that holds only the background (high nibble of byte 0) and the palette byte (byte 3).
  const TRGB black{0, 0, 0}, blue{0xAA, 0, 0}, green{0, 0xAA, 0}, red{0, 0, 0xAA}, brown{0, 0x55, 0xAA},
      cyan{0xAA, 0xAA, 0}, magenta{0xAA, 0, 0xAA}, grey{0xAA, 0xAA, 0xAA}, lightCyan{0xFF, 0xFF, 0x55},
      lightMagenta{0xFF, 0x55, 0xFF}, white{0xFF, 0xFF, 0xFF}, lightRed{0x55, 0x55, 0xFF}, yellow{0x55, 0xFF, 0xFF};
  struct Case {
    uint8_t Background, Flags;
    std::vector<TRGB> Colors;
  };
  const Case cases[] = {
      {0x00, 0x00, {black, green, red, brown}},                  // palette 0, low intensity
      {0x10, 0x40, {blue, cyan, magenta, grey}},                 // palette 1 on blue
      {0xF0, 0x60, {white, lightCyan, lightMagenta, white}},     // palette 1, high intensity, on white
      {0xE0, 0xA0, {yellow, lightCyan, lightRed, white}},        // colour burst off, high intensity
  };
  for (const Case& c : cases) {
    TPcx p;
    p.Width = 4;
    p.Bits = 2;
    p.BytesPerLine = 1;
    p.Encoding = 0;
    p.Data = {0x1B};
    p.HeaderPalette = {c.Background, 0, 0, c.Flags};
    TRead r;
    ReadPcx(Build(p), r);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(Pixels(r.Bitmap, 0), c.Colors) << int(c.Flags);
    ASSERT_EQ(r.Params.ColorMapCount(), 4);
    EXPECT_EQ(r.Params.ColorMap()[1], c.Colors[1]);
  }
  // A palette of colours is taken as it stands, also where it is mostly black.
  TPcx p;
  p.Width = 4;
  p.Bits = 2;
  p.BytesPerLine = 1;
  p.Encoding = 0;
  p.Data = {0x1B};
  p.HeaderPalette = {0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 1};
  TRead r;
  ReadPcx(Build(p), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Pixels(r.Bitmap, 0), (std::vector<TRGB>{black, TRGB{0, 0, 0x40}, black, TRGB{1, 0, 0}}));
}

TEST(PcxReader, LayoutsWithoutADefinedPictureFail) {
  const std::pair<int, int> layouts[] = {{2, 2}, {4, 2}, {8, 2}, {8, 4}, {7, 1}, {0, 1}, {1, 5}, {2, 3}, {8, 0}};
  for (const auto& [bits, planes] : layouts) {
    TPcx p;
    p.Bits = bits;
    p.Planes = planes;
    p.Data = {0xFF, 0xFF, 0xFF, 0xFF};
    TRead r;
    ReadPcx(Build(p), r);
    EXPECT_FALSE(r.Ok) << bits << " bits, " << planes << " planes";
    ReadPcx(Build(p), r, -1, true);
    EXPECT_FALSE(r.Ok) << bits << " bits, " << planes << " planes, preview";
  }
}

TEST(PcxReader, FailuresOfTheHeader) {
  Bytes good = Build(TPcx{});
  struct Case {
    size_t Offset;
    uint8_t Value;
  };
  const Case cases[] = {{0, 11}, {2, 2}, {3, 9}, {4, 5}};  // manufacturer, encoding, bits, xmin above xmax
  for (const Case& c : cases) {
    Bytes b = good;
    b[c.Offset] = c.Value;
    TRead r;
    ReadPcx(b, r);
    EXPECT_FALSE(r.Ok) << c.Offset;
  }
  TRead r;
  ReadPcx(Bytes(good.begin(), good.begin() + 127), r);
  EXPECT_FALSE(r.Ok);
  ReadPcx(good, r, 100);
  EXPECT_FALSE(r.Ok);
}

TEST(PcxReader, ProgressBeforeEveryRowAndAbortAtTheNext) {
  TPcx p;
  p.Height = 4;
  p.Data = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes file = Build(p);
  for (bool abort : {false, true}) {
    vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    bool aborting = false;
    std::vector<int> percents;
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.OnProgress = [&](vcl::TObject*, int Percent) {
      percents.push_back(Percent);
      aborting = abort;
    };
    TIEBitmap bmp;
    TIOParams params(nullptr);
    DecodePcx(s, &bmp, params, false, progress, s.Size());
    EXPECT_EQ(percents, (abort ? std::vector<int>{0} : std::vector<int>{0, 25, 50, 75}));
  }
}

TEST(PcxReader, PreviewFillsTheParametersOnly) {
  TPcx p;
  p.Width = 7;
  p.Height = 3;
  TRead r;
  ReadPcx(Build(p), r, -1, true);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Params.Width(), 7);
  EXPECT_EQ(r.Params.Height(), 3);
  EXPECT_EQ(r.Params.OriginalWidth, 7);
  EXPECT_EQ(r.Bitmap.Width(), 0);
}

// --- DCX

// Pages of 1 x 1 pixel in 256 colours: page i has pixel value i + 1 and a palette of blue i, so its colour is
// VgaEntry(i + 1, i) when the page's own palette at the end of the page is used.
Bytes Dcx(int Pages) {
  ByteWriter table;
  table.u32(kDcxMagic);
  Bytes pages;
  for (int i = 0; i < Pages; ++i) {
    TPcx p;
    p.Width = 1;
    p.BytesPerLine = 1;
    p.Encoding = 0;
    p.Data = {uint8_t(i + 1)};
    p.VgaPalette = true;
    p.PaletteBlue = uint8_t(i);
    table.u32(static_cast<uint32_t>(4 + 4 * (Pages + 1) + pages.size()));
    const Bytes page = Build(p);
    pages.insert(pages.end(), page.begin(), page.end());
  }
  Bytes b = table.u32(0).bytes();
  b.insert(b.end(), pages.begin(), pages.end());
  return b;
}

TEST(DcxReader, EveryPageByIndexClamped) {
  const Bytes file = Dcx(3);
  for (int index : {0, 1, 2, 7, -3}) {
    TRead r;
    r.Params.SetImageIndex(index);
    ReadDcx(file, r);
    ASSERT_TRUE(r.Ok) << index;
    const int page = std::clamp(index, 0, 2);
    EXPECT_EQ(r.Bitmap.GetPixels_ie24RGB(0, 0), VgaEntry(page + 1, uint8_t(page))) << index;
    EXPECT_EQ(r.Params.ImageIndex(), page);
    EXPECT_EQ(r.Params.ImageCount(), 3);
  }
}

TEST(DcxReader, BadTables) {
  Bytes file = Dcx(2);
  TRead r;
  Bytes wrongMagic = file;
  wrongMagic[0] ^= 1;
  ReadDcx(wrongMagic, r);
  EXPECT_FALSE(r.Ok);
  Bytes outside = file;
  outside[8] = 0xFF;  // second offset far beyond the end
  outside[9] = 0xFF;
  ReadDcx(outside, r);
  EXPECT_FALSE(r.Ok);
  vcl::TReadOnlyMemoryStream s(outside.data(), static_cast<int64_t>(outside.size()));
  EXPECT_FALSE(ProbeDcx(s));
  ByteWriter empty;
  empty.u32(kDcxMagic).u32(0).zeros(200);
  ReadDcx(empty.bytes(), r);
  EXPECT_FALSE(r.Ok);
}

TEST(DcxReader, ProbeKeepsThePosition) {
  const Bytes file = Dcx(2);
  vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  EXPECT_TRUE(ProbeDcx(s));
  EXPECT_EQ(s.Position(), 0);
}

}  // namespace
}  // namespace ie
