// Windows and OS/2 bitmap reading, on small files built here.
#include "imaging/formats/bmp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "imaging/model/iedump.h"
#include "imaging/contract/iereader.h"
#include "imaging/io/io_test_bytes.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

using test::Bytes;
using test::ByteWriter;

// The members run blue, green, red, the order in which a BMP file stores them, so red is {0, 0,
// 255}.
constexpr TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0},
    kGrey{128, 128, 128};

// Describes a file for Build. The defaults give an uncompressed 3 x 2 picture of 24 bits with a
// 40-byte header, so a test sets only what it is about. Nothing is checked for consistency, which
// is what lets the failure tests describe impossible files.
struct TBmp {
  uint32_t HeaderSize = 40;
  int32_t Width = 3, Height = 2;
  uint16_t BitCount = 24;
  // Written as it is: the tests use 0 for plain rows, 1 for RLE8, 2 for RLE4, 3 for colour masks,
  // and 4 and 5 for embedded JPEG and PNG.
  uint32_t Compression = 0;
  std::vector<TRGB> Palette;
  int64_t ColorsUsed = -1;                  // -1: the palette's size
  std::array<uint32_t, 4> HeaderMasks{};    // at offset 40 of headers of 52 bytes and more
  std::vector<uint32_t> Masks;              // after the palette
  Bytes Pixels;
  int32_t PelsPerMeter = 2835;              // 72 dpi
  bool ZeroOffset = false;                  // data offset 0: the pixels follow the palette
  int64_t FileSizeField = -1;               // -1: the real size
};

// Lays out the 14-byte file header, the info header, the palette, the masks and the pixels, in
// that order. The info header and the palette are made first, because the file header needs their
// sizes for its data offset.
Bytes Build(const TBmp& b) {
  ByteWriter info;
  if (b.HeaderSize == 12) {
    // The 12-byte header has 16-bit sizes and ends after the bit count. Compression, ColorsUsed
    // and PelsPerMeter therefore have no effect on such a file, and a negative height cannot be
    // expressed.
    info.u32(12).u16(static_cast<uint32_t>(b.Width)).u16(static_cast<uint32_t>(b.Height)).u16(1).u16(b.BitCount);
  } else {
    const auto used = static_cast<uint32_t>(b.ColorsUsed < 0 ? b.Palette.size() : b.ColorsUsed);
    info.u32(b.HeaderSize).u32(static_cast<uint32_t>(b.Width)).u32(static_cast<uint32_t>(b.Height)).u16(1);
    info.u16(b.BitCount).u32(b.Compression).u32(static_cast<uint32_t>(b.Pixels.size()));
    info.u32(static_cast<uint32_t>(b.PelsPerMeter)).u32(static_cast<uint32_t>(b.PelsPerMeter)).u32(used).u32(0);
    for (uint32_t m : b.HeaderMasks) info.u32(m);
  }
  Bytes header = info.bytes();
  // Fits the fields to the wanted size. A 16-byte header keeps only its own size, width, height,
  // planes and bit count; a 40-byte header loses HeaderMasks, which start at offset 40; a 124-byte
  // header is filled up with zeros.
  header.resize(b.HeaderSize, 0);
  ByteWriter rest;
  for (const TRGB& c : b.Palette) {
    rest.u8(c.b).u8(c.g).u8(c.r);
    if (b.HeaderSize != 12) rest.u8(0);
  }
  for (uint32_t m : b.Masks) rest.u32(m);
  // With a 40-byte header and neither palette nor masks the pixels start at 14 + 40 = 54. An 8-bit
  // picture with two colours starts at 54 + 2 * 4 = 62.
  const size_t offset = 14 + header.size() + rest.size();
  const size_t size = offset + b.Pixels.size();
  ByteWriter file;
  file.text("BM").u32(static_cast<uint32_t>(b.FileSizeField < 0 ? size : b.FileSizeField)).u32(0);
  file.u32(b.ZeroOffset ? 0 : static_cast<uint32_t>(offset));
  Bytes out = test::Concat(test::Concat(file.bytes(), header), rest.bytes());
  return test::Concat(out, b.Pixels);
}

// Pixel rows, each padded to 4 bytes, in the order given.
Bytes Rows(std::initializer_list<Bytes> rows) {
  Bytes out;
  for (const Bytes& r : rows) {
    out.insert(out.end(), r.begin(), r.end());
    // Rounding the total size is enough, since each earlier row already ended on a multiple of 4.
    // A row of three 24-bit pixels grows from 9 to 12 bytes.
    out.resize((out.size() + 3) / 4 * 4, 0);
  }
  return out;
}

// The bytes of one row without padding; Rows adds that.
Bytes Bgr(std::initializer_list<TRGB> colors) {
  Bytes out;
  for (const TRGB& c : colors) out.insert(out.end(), {c.b, c.g, c.r});
  return out;
}

Bytes Words16(std::initializer_list<uint16_t> words) {
  ByteWriter w;
  for (uint16_t v : words) w.u16(v);
  return w.bytes();
}

Bytes Words32(std::initializer_list<uint32_t> words) {
  ByteWriter w;
  for (uint32_t v : words) w.u32(v);
  return w.bytes();
}

// What Decode passes on besides the file itself. The tests name the members they set in braces,
// and C++ wants those names in the order of declaration, so reordering the members breaks the
// callers.
struct TOptions {
  bool Native = false, Preview = false, Headerless = false, IgnoreAlpha = false;
  int64_t BlockSize = 0;
  int64_t Start = 0;  // position of the bitmap in the stream
  int ImageIndex = 0;
  TIELocation Location = ieMemory;
};

// Everything that one decode leaves behind. Decode keeps it on the heap because the progress
// record points at Aborted and Reason and the progress handler writes to Percents, so the object
// must not move while the reader runs.
struct TDecoded {
  TIEBitmap Bitmap;
  TIOParams Params{nullptr};
  std::unique_ptr<TIEMask> Mask;
  bool Aborted = false;
  std::string Reason;
  std::vector<int> Percents;

  TRGB At(int x, int y) { return Bitmap.GetPixels(x, y); }
};

// Applies the options, runs the reader and returns the result whether or not it succeeded. The
// caller has to look at Aborted itself, as some tests expect a failure and still examine the
// pixels.
std::unique_ptr<TDecoded> Decode(const Bytes& Data, const TOptions& o = {}) {
  auto d = std::make_unique<TDecoded>();
  d->Params.NativePixelFormat = o.Native;
  d->Params.SetImageIndex(o.ImageIndex);
  d->Bitmap.SetLocation(o.Location);
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  // The position is the start of the bitmap, so bytes before it are not part of the file.
  s.SetPosition(o.Start);
  TProgressRec progress;
  TDecoded* raw = d.get();
  InitProgress(progress, nullptr, &d->Aborted, [raw](vcl::TObject*, int p) { raw->Percents.push_back(p); });
  progress.Reason = &d->Reason;
  DecodeBmp(s, &d->Bitmap, o.BlockSize, d->Params, progress, o.Preview, o.Headerless, d->Mask, o.IgnoreAlpha);
  return d;
}

// A 3 x 2 picture: red, green, blue above white, black, grey.
const Bytes kBottomUp24 = Rows({Bgr({kWhite, kBlack, kGrey}), Bgr({kRed, kGreen, kBlue})});

// The ASSERT lines return from this helper only, so a caller continues after a failed one. They
// stand before the loop so that pixels are compared only when the format and the size are right.
void ExpectPicture24(TDecoded& d) {
  ASSERT_FALSE(d.Aborted);
  ASSERT_EQ(d.Bitmap.PixelFormat(), ie24RGB);
  ASSERT_EQ(d.Bitmap.Width(), 3);
  ASSERT_EQ(d.Bitmap.Height(), 2);
  // In display order, top row first, which is the reverse of the stored rows in kBottomUp24.
  const TRGB want[2][3] = {{kRed, kGreen, kBlue}, {kWhite, kBlack, kGrey}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(d.At(x, y), want[y][x]) << x << "," << y;
}

TEST(BmpReader, EveryHeaderSizeGivesItsVersionAndTheSamePicture) {
  // Headers of 12 and 16 bytes end before the resolution fields, so their DPI comes from the
  // global default. Sizes 16, 52 and 150 belong to no particular version and give the plain
  // ioBMP_BM.
  const struct {
    uint32_t Size;
    TIOBMPVersion Version;
    bool HasResolution;
  } cases[] = {{12, ioBMP_BMOS2V1, false}, {16, ioBMP_BM, false},  {40, ioBMP_BM3, true},
               {52, ioBMP_BM, true},       {56, ioBMP_V3, true},   {64, ioBMP_BMOS2V2, true},
               {108, ioBMP_V4, true},      {124, ioBMP_V5, true},  {150, ioBMP_BM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    TBmp b;
    b.HeaderSize = c.Size;
    b.Pixels = kBottomUp24;
    auto d = Decode(Build(b));
    ExpectPicture24(*d);
    EXPECT_EQ(d->Params.BMP_Version, c.Version);
    EXPECT_EQ(d->Params.Width(), 3);
    EXPECT_EQ(d->Params.Height(), 2);
    EXPECT_EQ(d->Params.OriginalWidth, 3);
    EXPECT_EQ(d->Params.OriginalHeight, 2);
    EXPECT_EQ(d->Params.BitsPerSample, 8);
    EXPECT_EQ(d->Params.SamplesPerPixel, 3);
    EXPECT_EQ(d->Params.ImageCount(), 1);
    EXPECT_EQ(d->Params.BMP_Compression, ioBMP_UNCOMPRESSED);
    EXPECT_EQ(d->Params.ColorMapCount(), 0);
    // 2835 pixels per metre times 0.0254 is 72.009, which is reported as 72.
    EXPECT_EQ(d->Params.DpiX(), c.HasResolution ? 72 : IEGlobalSettings().DefaultDpiX());
  }
}

TEST(BmpReader, NegativeHeightStoresRowsTopDown) {
  TBmp b;
  b.Height = -2;
  // The rows are in display order here, opposite to kBottomUp24, yet the picture must come out the
  // same. The reported height loses its sign.
  b.Pixels = Rows({Bgr({kRed, kGreen, kBlue}), Bgr({kWhite, kBlack, kGrey})});
  auto d = Decode(Build(b));
  ExpectPicture24(*d);
  EXPECT_EQ(d->Params.Height(), 2);
}

TEST(BmpReader, DataOffsetZeroMeansThePixelsFollowThePalette) {
  TBmp b;
  b.BitCount = 8;
  b.Palette = {kRed, kGreen};
  b.ZeroOffset = true;
  b.Pixels = Rows({{1, 0}});
  b.Width = 2;
  b.Height = 1;
  auto d = Decode(Build(b));
  ASSERT_FALSE(d->Aborted);
  EXPECT_EQ(d->At(0, 0), kGreen);
  EXPECT_EQ(d->At(1, 0), kRed);
}

TEST(BmpReader, PictureInsideALargerStreamIsReadFromItsStart) {
  TBmp b;
  b.Pixels = kBottomUp24;
  // The data offset in the file header counts from the BM signature. With five bytes in front,
  // offset 54 means position 59 of the stream; counted from the stream's start, the pixels would
  // be read five bytes too early.
  const Bytes data = test::Concat(Bytes(5, 0xEE), Build(b));
  auto d = Decode(data, {.Start = 5});
  ExpectPicture24(*d);
}

TEST(BmpReader, HeaderlessAndResourceInputsStartAtTheInfoHeader) {
  TBmp b;
  b.Pixels = kBottomUp24;
  b.ZeroOffset = true;
  const Bytes file = Build(b);
  // Dropping the 14 bytes of the file header leaves the info header first and takes the data
  // offset away, so the reader has to work out where the pixels start.
  const Bytes dib(file.begin() + 14, file.end());
  ExpectPicture24(*Decode(dib, {.Headerless = true}));

  // The second way to ask for the same input: Params.IsResource is set while the headerless
  // argument stays false. TOptions has no member for it, so the decode is set up here step by
  // step.
  auto d = std::make_unique<TDecoded>();
  d->Params.IsResource = true;
  vcl::TReadOnlyMemoryStream s(dib.data(), static_cast<int64_t>(dib.size()));
  TProgressRec progress;
  progress.Aborting = &d->Aborted;
  DecodeBmp(s, &d->Bitmap, 0, d->Params, progress, false, false, d->Mask, false);
  ExpectPicture24(*d);
}

TEST(BmpReader, Os2BitmapArrayGivesTheBitmapOfTheIndex) {
  const Bytes file = test::Os2BitmapArray({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}});
  const TRGB colours[] = {kRed, kGreen, kBlue};
  for (int index : {0, 1, 2, 7, -1}) {
    // Offsets count from the array's start, also inside a larger stream.
    for (int64_t start : {0, 5}) {
      auto d = Decode(test::Concat(Bytes(static_cast<size_t>(start), 0xEE), file),
                      {.Start = start, .ImageIndex = index});
      ASSERT_FALSE(d->Aborted) << index;
      // An index outside the array picks the nearest bitmap: 7 gives the third and -1 the first.
      // The parameters report the index picked, not the one asked for.
      const int picked = std::clamp(index, 0, 2);
      EXPECT_EQ(d->At(0, 0), colours[picked]) << index;
      EXPECT_EQ(d->Params.ImageIndex(), picked);
      EXPECT_EQ(d->Params.ImageCount(), 3);
      EXPECT_EQ(d->Params.BMP_Version, ioBMP_BMOS2V1);
    }
  }
  auto preview = Decode(file, {.Preview = true, .ImageIndex = 1});
  EXPECT_FALSE(preview->Aborted);
  EXPECT_EQ(preview->Params.ImageCount(), 3);
}

TEST(BmpReader, Os2BitmapArrayChainsEndWhereTheyStopLeadingOn) {
  const Bytes file = test::Os2BitmapArray({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}});
  // Overwrites bytes of a fresh copy. Each array header takes 14 bytes and holds the offset of the
  // next one at its byte 6. The second array header lies at 40, so 46 changes where the second
  // leads, 6 changes where the first leads, and 14 is the signature of the first bitmap. Offsets
  // are little-endian: {40, 0} is 40 and {0, 1} is 256.
  const auto with = [&](size_t At, std::initializer_list<uint8_t> Value) {
    Bytes b = file;
    std::copy(Value.begin(), Value.end(), b.begin() + static_cast<std::ptrdiff_t>(At));
    return b;
  };
  const struct {
    const char* Name;
    Bytes Data;
    int Count;
  } cases[] = {
      {"three bitmaps", file, 3},
      {"the second leads back to itself", with(46, {40, 0}), 2},
      {"the second leads back to the first", with(46, {0, 0}), 2},
      {"the first leads outside the file", with(6, {0, 1}), 1},
      {"the second is no array header", with(40, {'B', 'M'}), 1},
      {"a plain bitmap", with(0, {'B', 'M'}), 1},
      {"no bitmap", with(0, {'G', 'I'}), 0},
  };
  for (const auto& c : cases) {
    vcl::TReadOnlyMemoryStream s(c.Data.data(), static_cast<int64_t>(c.Data.size()));
    s.SetPosition(0);
    EXPECT_EQ(kBmpReader.FrameCount(s), c.Count) << c.Name;
    // Counting must leave the stream where it was, so that a load can follow from the same
    // position.
    EXPECT_EQ(s.Position(), 0) << c.Name;
    if (c.Count < 2) continue;
    // Index 9 is past the end of every chain, so the last bitmap counted is loaded: blue when
    // there are three, green when the chain stops after the second.
    auto d = Decode(c.Data, {.ImageIndex = 9});
    EXPECT_EQ(d->Params.ImageCount(), c.Count) << c.Name;
    EXPECT_EQ(d->At(0, 0), c.Count == 3 ? kBlue : kGreen) << c.Name;
  }
  // An array of icons or pointers holds no bitmap of its own.
  EXPECT_TRUE(Decode(with(14, {'C', 'I'}))->Aborted);
}

TEST(BmpReader, TwoColourPalettes) {
  // Black and white in either order fit a 1-bit grey picture. Red and blue do not: normally the
  // picture becomes 24-bit to keep its colours, while the native format keeps the bits and shows
  // them as black and white.
  const struct {
    TRGB First, Second;
    bool Native;
    TIEPixelFormat Format;
    TRGB Clear, Set;  // colours of a 0 bit and a 1 bit
  } cases[] = {
      {kBlack, kWhite, false, ie1g, kBlack, kWhite},
      {kWhite, kBlack, false, ie1g, kWhite, kBlack},  // stored inverted, so that set bits are white
      {kWhite, kBlack, true, ie1g, kWhite, kBlack},
      {kRed, kBlue, false, ie24RGB, kRed, kBlue},
      {kRed, kBlue, true, ie1g, kBlack, kWhite},  // native keeps the stored bits
  };
  for (const auto& c : cases) {
    TBmp b;
    b.BitCount = 1;
    b.Width = 4;
    b.Height = 1;
    b.Palette = {c.First, c.Second};
    b.Pixels = Rows({{0x50}});  // 0 1 0 1
    auto d = Decode(Build(b), {.Native = c.Native});
    ASSERT_FALSE(d->Aborted);
    EXPECT_EQ(d->Bitmap.PixelFormat(), c.Format);
    EXPECT_EQ(d->At(0, 0), c.Clear);
    EXPECT_EQ(d->At(1, 0), c.Set);
    EXPECT_EQ(d->At(2, 0), c.Clear);
    EXPECT_EQ(d->Params.ColorMapCount(), 2);
    EXPECT_EQ(d->Params.BitsPerSample, 1);
    EXPECT_EQ(d->Params.SamplesPerPixel, 1);
  }
}

TEST(BmpReader, OneEntryPaletteTakesBlackForTheMissingEntry) {
  TBmp b;
  b.BitCount = 1;
  b.Width = 2;
  b.Height = 1;
  b.Palette = {kRed};
  // 0x40 starts with the bits 0 and 1, so the second pixel asks for the entry that the palette
  // lacks. Red with black is not a black and white pair, hence the 24-bit result.
  b.Pixels = Rows({{0x40}});
  auto d = Decode(Build(b));
  EXPECT_EQ(d->Bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(d->At(0, 0), kRed);
  EXPECT_EQ(d->At(1, 0), kBlack);
}

TEST(BmpReader, PaletteIndicesOfFourAndEightBits) {
  const std::vector<TRGB> palette = {kRed, kGreen};
  // The 4-bit row packs two indices per byte, high nibble first: 0x01, 0x50 reads 0, 1, 5, and the
  // last nibble lies beyond the width of 3. The native palette has 2^4 = 16 or 2^8 = 256 entries,
  // while the reported colour map keeps the two that the file stores.
  const struct {
    uint16_t Bits;
    Bytes Row;  // indices 0, 1, 5: the last one is not in the colour map
    int PaletteUsed;
  } cases[] = {{4, {0x01, 0x50}, 16}, {8, {0, 1, 5}, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bits);
    TBmp b;
    b.BitCount = c.Bits;
    b.Height = 1;
    b.Palette = palette;
    b.Pixels = Rows({c.Row});
    auto d = Decode(Build(b));
    ASSERT_FALSE(d->Aborted);
    EXPECT_EQ(d->Bitmap.PixelFormat(), ie24RGB);
    EXPECT_EQ(d->At(0, 0), kRed);
    EXPECT_EQ(d->At(1, 0), kGreen);
    EXPECT_EQ(d->At(2, 0), kBlack);
    EXPECT_EQ(d->Params.ColorMapCount(), 2);
    EXPECT_EQ(d->Params.BitsPerSample, c.Bits);

    // The native picture keeps index 5 as it is, and its palette has black there, so both formats
    // show the same colour.
    auto n = Decode(Build(b), {.Native = true});
    ASSERT_EQ(n->Bitmap.PixelFormat(), ie8p);
    EXPECT_EQ(n->Bitmap.GetPixels_ie8(1, 0), 1);
    EXPECT_EQ(n->Bitmap.GetPixels_ie8(2, 0), 5);
    EXPECT_EQ(n->Bitmap.GetPalette(1), kGreen);
    EXPECT_EQ(n->Bitmap.GetPalette(5), kBlack);
    EXPECT_EQ(n->Bitmap.PaletteUsed(), c.PaletteUsed);
  }
}

TEST(BmpReader, PaletteSizes) {
  // Colours used above 256 count as none, so an 8-bit picture reads 2^8 entries; OS/2 entries have 3 bytes.
  TBmp big;
  big.BitCount = 8;
  big.Height = 1;
  big.Palette.assign(256, kGreen);
  big.ColorsUsed = 300;
  // Index 255 comes first because it is green only if all 256 entries were read.
  big.Pixels = Rows({{255, 0, 1}});
  auto d = Decode(Build(big));
  EXPECT_EQ(d->Params.ColorMapCount(), 256);
  EXPECT_EQ(d->At(0, 0), kGreen);

  // The 12-byte header has no colour count, so 256 follows from the 8 bits alone. Blue shows up a
  // wrong entry size: the palette bytes run 255, 0, 0, 255, 0, 0, 255, and entry 1 read at a step
  // of 4 would be 0, 0, 255, which is red.
  TBmp os2 = big;
  os2.HeaderSize = 12;
  os2.Palette.assign(256, kBlue);
  d = Decode(Build(os2));
  EXPECT_EQ(d->Params.ColorMapCount(), 256);
  EXPECT_EQ(d->At(2, 0), kBlue);
}

TEST(BmpReader, SixteenBitFields) {
  // Each field is moved to the top of its byte and the low bits stay 0, so 31 in five bits gives
  // 248 and 63 in six bits gives 252. In the last case 0x0FFF holds one red bit (1 gives 128),
  // nine green bits (511 gives its top eight, 255) and two blue bits (3 gives 192). Want lists
  // blue, green, red.
  const struct {
    const char* Name;
    uint32_t HeaderSize, Compression;
    std::vector<uint32_t> Masks;      // after the header
    std::array<uint32_t, 4> InHeader;
    uint16_t Pixel;
    TRGB Want;
  } cases[] = {
      {"5-5-5 by default", 40, 0, {}, {}, 0x7C1F, {248, 0, 248}},
      {"5-6-5 after the header", 40, 3, {0xF800, 0x07E0, 0x001F}, {}, 0xFFE0, {0, 252, 248}},
      {"5-6-5 in a V3 header", 56, 3, {}, {0xF800, 0x07E0, 0x001F, 0}, 0x001F, {248, 0, 0}},
      {"fields in no packed order", 40, 3, {0x0800, 0x01FF, 0x0600}, {}, 0x0FFF, {192, 255, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBmp b;
    b.HeaderSize = c.HeaderSize;
    b.BitCount = 16;
    b.Compression = c.Compression;
    b.Masks = c.Masks;
    b.HeaderMasks = c.InHeader;
    b.Width = 1;
    b.Height = 1;
    b.Pixels = Rows({Words16({c.Pixel})});
    auto d = Decode(Build(b));
    ASSERT_FALSE(d->Aborted);
    EXPECT_EQ(d->At(0, 0), c.Want);
    // 5 is reported for all the cases, also where a field has another width.
    EXPECT_EQ(d->Params.BitsPerSample, 5);
    EXPECT_EQ(d->Params.SamplesPerPixel, 3);
  }
}

TEST(BmpReader, SixteenBitGrey) {
  TBmp b;
  b.BitCount = 16;
  b.Compression = 3;
  // Three masks with all bits set mark the 16-bit values as grey. The native format keeps them
  // whole; otherwise the high byte goes to all three channels, so 0x1234 becomes 0x12.
  b.Masks = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  b.Width = 2;
  b.Height = 1;
  b.Pixels = Rows({Words16({0x1234, 0xFF00})});
  auto d = Decode(Build(b), {.Native = true});
  ASSERT_EQ(d->Bitmap.PixelFormat(), ie16g);
  EXPECT_EQ(d->Bitmap.GetPixels_ie16g(0, 0), 0x1234);
  EXPECT_EQ(d->Bitmap.GetPixels_ie16g(1, 0), 0xFF00);
  d = Decode(Build(b));
  ASSERT_EQ(d->Bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(d->At(0, 0), (TRGB{0x12, 0x12, 0x12}));
  // A TBitmap store keeps 16-bit grey in 8 bits: the high bytes.
  d = Decode(Build(b), {.Native = true, .Location = ieTBitmap});
  ASSERT_EQ(d->Bitmap.PixelFormat(), ie8g);
  EXPECT_EQ(d->Bitmap.GetPixels_ie8(0, 0), 0x12);
  EXPECT_EQ(d->Bitmap.GetPixels_ie8(1, 0), 0xFF);
}

// Makes a picture from pixels written as 0xAARRGGBB. The width follows from the count, so four
// pixels at height -2 make two top-down rows of two; the count must be a multiple of the height.
// Rows of 32-bit pixels need no padding, which is why Rows is not used.
TBmp ThirtyTwoBit(std::initializer_list<uint32_t> Pixels, int32_t Height = 1) {
  TBmp b;
  b.BitCount = 32;
  b.Width = static_cast<int32_t>(Pixels.size()) / std::abs(Height);
  b.Height = Height;
  b.Pixels = Words32(Pixels);
  return b;
}

TEST(BmpReader, ThirtyTwoBitAlphaComesBackOnlyWhenItHidesSomething) {
  // Fourth bytes that are all 0 or all 0xFF say nothing about transparency and give no mask. Only
  // the third case, with 0, 0x80 and 0xFF side by side, gets one, and the colours are the same in
  // all three.
  const struct {
    std::array<uint32_t, 3> Pixels;
    bool Mask;
  } cases[] = {{{0x00FF0000, 0x0000FF00, 0x000000FF}, false},
               {{0xFFFF0000, 0xFF00FF00, 0xFF0000FF}, false},
               {{0x00FF0000, 0x8000FF00, 0xFF0000FF}, true}};
  for (const auto& c : cases) {
    auto d = Decode(Build(ThirtyTwoBit({c.Pixels[0], c.Pixels[1], c.Pixels[2]})));
    ASSERT_FALSE(d->Aborted);
    EXPECT_EQ(d->Bitmap.PixelFormat(), ie24RGB);
    EXPECT_EQ(d->At(0, 0), kRed);
    EXPECT_EQ(d->At(1, 0), kGreen);
    EXPECT_EQ(d->At(2, 0), kBlue);
    ASSERT_EQ(d->Mask != nullptr, c.Mask);
    if (!c.Mask) continue;
    EXPECT_EQ(d->Mask->BitsPerPixel(), 8);
    EXPECT_EQ(d->Mask->GetPixel(0, 0), 0);
    EXPECT_EQ(d->Mask->GetPixel(1, 0), 0x80);
    EXPECT_EQ(d->Mask->GetPixel(2, 0), 0xFF);
    EXPECT_FALSE(d->Mask->Full());
  }
  // The caller may ask for no alpha at all.
  EXPECT_EQ(Decode(Build(ThirtyTwoBit({0x00FF0000, 0x80FF0000})), {.IgnoreAlpha = true})->Mask, nullptr);
}

TEST(BmpReader, TopDownAlphaRowsFollowTheColourRows) {
  // Each pixel has an alpha value of its own, so a mask whose rows were turned the other way from
  // the colours would show 0x30 instead of 0x10 at the top left.
  auto d = Decode(Build(ThirtyTwoBit({0x10FF0000, 0x2000FF00, 0x300000FF, 0x40FFFFFF}, -2)));
  ASSERT_NE(d->Mask, nullptr);
  EXPECT_EQ(d->At(0, 0), kRed);
  EXPECT_EQ(d->Mask->GetPixel(0, 0), 0x10);
  EXPECT_EQ(d->Mask->GetPixel(1, 0), 0x20);
  EXPECT_EQ(d->At(0, 1), kBlue);
  EXPECT_EQ(d->Mask->GetPixel(0, 1), 0x30);
  EXPECT_EQ(d->Mask->GetPixel(1, 1), 0x40);
}

TEST(BmpReader, ThirtyTwoBitFields) {
  // Masks after a 40-byte header carry no alpha: no mask, and no native 32-bit picture.
  TBmp b = ThirtyTwoBit({0x3FF00000, 0x80000200});
  b.Compression = 3;
  // Red sits in the lowest ten bits and blue in the highest ten. 0x3FF00000 is therefore full
  // blue, and 0x80000200 has red 512, which becomes 512 / 4 = 128.
  b.Masks = {0x000003FF, 0x000FFC00, 0x3FF00000};
  for (bool native : {false, true}) {
    auto d = Decode(Build(b), {.Native = native});
    ASSERT_FALSE(d->Aborted);
    EXPECT_EQ(d->Bitmap.PixelFormat(), ie24RGB);
    EXPECT_EQ(d->Mask, nullptr);
    EXPECT_EQ(d->At(0, 0), kBlue);
    EXPECT_EQ(d->At(1, 0), (TRGB{0, 0, 128}));  // 10-bit fields keep their top 8 bits; the top bit is no alpha
  }
  // A V5 header brings its own alpha mask.
  TBmp v5 = ThirtyTwoBit({0x1F000000, 0x01FF0000});
  v5.HeaderSize = 124;
  v5.Compression = 3;
  // The alpha field has five bits: 0x1F gives 31 * 8 = 248 and 0x01 gives 8.
  v5.HeaderMasks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0x1F000000};
  auto d = Decode(Build(v5));
  ASSERT_NE(d->Mask, nullptr);
  EXPECT_EQ(d->Mask->GetPixel(0, 0), 248);  // 5 bits moved up
  EXPECT_EQ(d->Mask->GetPixel(1, 0), 8);
  EXPECT_EQ(d->At(1, 0), kRed);
}

TEST(BmpReader, NativeThirtyTwoBitKeepsAlphaInThePixels) {
  // In this mode alpha travels inside the pixels and no separate mask is made, so a caller has to
  // look at AlphaLocation to find it.
  auto d = Decode(Build(ThirtyTwoBit({0x40FF0000, 0xFF0000FF})), {.Native = true});
  ASSERT_EQ(d->Bitmap.PixelFormat(), ie32RGB);
  EXPECT_EQ(d->Bitmap.AlphaLocation(), iaRGBA);
  EXPECT_EQ(d->Mask, nullptr);
  EXPECT_EQ(d->Bitmap.GetPixels_ie32RGB(0, 0), (TRGBA{0, 0, 255, 0x40}));
  EXPECT_EQ(d->Bitmap.GetPixels_ie32RGB(1, 0), (TRGBA{255, 0, 0, 255}));
  // Fourth bytes that are all 0 carry no transparency: the picture is opaque.
  d = Decode(Build(ThirtyTwoBit({0x00FF0000, 0x000000FF})), {.Native = true});
  EXPECT_EQ(d->Bitmap.GetPixels_ie32RGB(0, 0), (TRGBA{0, 0, 255, 255}));
  EXPECT_EQ(d->Bitmap.GetPixels_ie32RGB(1, 0).a, 255);
}

// Palette indices of a decoded 8-bit run-length picture, top row first.
std::vector<std::vector<int>> Indices(TDecoded& d) {
  std::vector<std::vector<int>> rows;
  for (int y = 0; y < d.Bitmap.Height(); ++y) {
    rows.emplace_back();
    for (int x = 0; x < d.Bitmap.Width(); ++x) rows.back().push_back(d.Bitmap.GetPixels_ie8(x, y));
  }
  return rows;
}

// Makes a run-length file from raw codes, with the compression that belongs to the bit count.
// Entry 0 is grey so that pixels which the codes skip, and which keep index 0, can be told from
// the black of an index beyond the four colours.
TBmp Rle(uint16_t Bits, int32_t Width, int32_t Height, Bytes Codes) {
  TBmp b;
  b.BitCount = Bits;
  b.Compression = Bits == 8 ? 1 : 2;
  b.Width = Width;
  b.Height = Height;
  b.Palette = {kGrey, kRed, kGreen, kBlue};
  b.Pixels = std::move(Codes);
  return b;
}

using TRows = std::vector<std::vector<int>>;

TEST(BmpReader, Rle8Codes) {
  // In the first case, bottom row first, 4, 1 is a run of four 1s and 0, 0 ends the line. 0, 3
  // announces the literals 2, 3, 1 and a pad byte, and 1, 2 completes that row. The third row gets
  // one 2, then the delta 0, 2, 1, 1 moves from column 1 to column 2 one row up, where 1, 3 puts a
  // 3. The code 0, 1 ends the bitmap.
  const struct {
    const char* Name;
    int32_t Height;
    Bytes Codes;
    TRows Want;  // top row first
  } cases[] = {
      {"runs, literal with its pad byte, end of line, delta, end of bitmap", 4,
       {4, 1, 0, 0, 0, 3, 2, 3, 1, 0, 1, 2, 0, 0, 1, 2, 0, 2, 1, 1, 1, 3, 0, 1},
       {{0, 0, 3, 0}, {2, 0, 0, 0}, {2, 3, 1, 2}, {1, 1, 1, 1}}},
      {"a delta skips whole rows and keeps the column", 3, {1, 1, 0, 2, 0, 2, 1, 2, 0, 1},
       {{0, 2, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}}},
      {"pixels past the row's end are dropped and do not spill", 2,
       {3, 1, 0, 3, 2, 3, 3, 0, 0, 0, 1, 3, 0, 1}, {{3, 0, 0, 0}, {1, 1, 1, 2}}},
      {"a delta past the row's end drops the rest of the row", 2, {1, 1, 0, 2, 5, 0, 2, 3, 0, 0, 1, 2, 0, 1},
       {{2, 0, 0, 0}, {1, 0, 0, 0}}},
      {"the codes end without an end of bitmap once the last row is full", 2, {2, 2, 0, 0, 4, 1},
       {{1, 1, 1, 1}, {2, 2, 0, 0}}},
      {"codes past the last row are not decoded", 1, {1, 1, 0, 0, 2, 2, 0, 2, 0, 5, 1, 3}, {{1, 0, 0, 0}}},
      {"top-down rows", -2, {4, 1, 0, 0, 2, 2, 0, 1}, {{1, 1, 1, 1}, {2, 2, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes file = Build(Rle(8, 4, c.Height, c.Codes));
    auto d = Decode(file, {.Native = true});
    ASSERT_FALSE(d->Aborted);
    ASSERT_EQ(d->Bitmap.PixelFormat(), ie8p);
    EXPECT_EQ(Indices(*d), c.Want);
    EXPECT_EQ(d->Params.BMP_Compression, ioBMP_RLE);
    // Without the native format every index becomes its colour.
    auto rgb = Decode(file);
    const TRGB colours[] = {kGrey, kRed, kGreen, kBlue};
    for (size_t y = 0; y < c.Want.size(); ++y)
      for (size_t x = 0; x < 4; ++x)
        EXPECT_EQ(rgb->At(static_cast<int>(x), static_cast<int>(y)), colours[c.Want[y][x]]);
  }
}

TEST(BmpReader, Rle4Codes) {
  // A run of 5 with 0x12 gives 1, 2, 1, 2, 1. Five literal nibbles fill three bytes, and 0xEE pads
  // them to an even count. The code after it must be read as a run of one 1, which fails if the
  // pad byte is not skipped.
  const struct {
    const char* Name;
    int32_t Width;
    Bytes Codes;
    std::vector<int> Want;
  } cases[] = {
      {"a run alternates the nibbles", 5, {5, 0x12, 0, 1}, {1, 2, 1, 2, 1}},
      {"a literal of five nibbles takes three bytes and a pad byte", 6, {0, 5, 0x12, 0x30, 0x20, 0xEE, 1, 0x11},
       {1, 2, 3, 0, 2, 1}},
      {"pixels past the right edge are dropped", 2, {3, 0x12, 0, 0}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto d = Decode(Build(Rle(4, c.Width, 1, c.Codes)), {.Native = true});
    ASSERT_FALSE(d->Aborted);
    EXPECT_EQ(Indices(*d), TRows{c.Want});
    EXPECT_EQ(d->Bitmap.PaletteUsed(), 16);
  }
  // An index beyond the colour map is black and keeps its place.
  auto d = Decode(Build(Rle(4, 3, 1, {3, 0x19, 0, 1})));
  // 0x19 alternates the indices 1 and 9, and the palette made by Rle has only four entries.
  EXPECT_EQ(d->At(0, 0), kRed);
  EXPECT_EQ(d->At(1, 0), kBlack);
  EXPECT_EQ(d->At(2, 0), kRed);
}

TEST(BmpReader, RleCodesEndWithTheBlock) {
  // The file-size field is often wrong: a field that ends after the first run cuts nothing.
  TBmp b = Rle(8, 4, 1, {1, 1, 1, 2, 1, 3, 0, 1});
  // The codes start at 14 + 40 + 4 * 4 = 70. The file-size field set below then says 72, just
  // after the first run, whereas the block size of 74 admits two runs.
  const size_t codesStart = Build(b).size() - b.Pixels.size();
  b.FileSizeField = static_cast<int64_t>(codesStart + 2);
  auto whole = Decode(Build(b), {.Native = true});
  EXPECT_FALSE(whole->Aborted);
  EXPECT_EQ(Indices(*whole), (TRows{{1, 2, 3, 0}}));
  // A block size given by the caller does: the codes are cut short.
  auto cut = Decode(Build(b), {.Native = true, .BlockSize = static_cast<int64_t>(codesStart + 4)});
  EXPECT_TRUE(cut->Aborted);
  EXPECT_EQ(cut->Reason, "truncated after row 0");
  EXPECT_EQ(Indices(*cut), (TRows{{1, 2, 0, 0}}));
}

TEST(BmpReader, PreviewFillsTheParametersOnly) {
  TBmp b;
  b.BitCount = 8;
  b.Palette = {kRed, kGreen, kBlue};
  b.Pixels = Rows({{0, 1, 2}, {2, 1, 0}});
  auto d = Decode(Build(b), {.Preview = true});
  // Aborted stays false although no picture was made, so a caller of a preview cannot judge by the
  // bitmap.
  EXPECT_FALSE(d->Aborted);
  EXPECT_TRUE(d->Bitmap.IsEmpty());
  EXPECT_EQ(d->Params.Width(), 3);
  EXPECT_EQ(d->Params.Height(), 2);
  EXPECT_EQ(d->Params.BMP_Version, ioBMP_BM3);
  ASSERT_EQ(d->Params.ColorMapCount(), 3);
  EXPECT_EQ(d->Params.ColorMap()[2], kBlue);
}

TEST(BmpReader, EmptyPictureIsDescribedButNotLoaded) {
  // With a width or a height of 0 the preview succeeds, but a full load aborts. The parameters are
  // filled in either way, so the size can still be shown.
  for (auto [w, h] : {std::pair{0, 2}, std::pair{3, 0}}) {
    TBmp b;
    b.Width = w;
    b.Height = h;
    EXPECT_FALSE(Decode(Build(b), {.Preview = true})->Aborted);
    auto d = Decode(Build(b));
    EXPECT_TRUE(d->Aborted);
    EXPECT_TRUE(d->Bitmap.IsEmpty());
    EXPECT_EQ(d->Params.Width(), w);
    EXPECT_EQ(d->Params.Height(), h);
  }
}

TEST(BmpReader, Failures) {
  TBmp good;
  good.Pixels = kBottomUp24;
  // Changes a copy of the good file's description, so each case differs from a readable file in
  // the named point alone.
  auto with = [&](auto change) {
    TBmp b = good;
    change(b);
    return Build(b);
  };
  Bytes notBm = Build(good);
  notBm[0] = 'X';
  Bytes longHeader = Build(good);
  // Bytes 14 and 15 are the low half of the info header's size, so 40 becomes 65535.
  longHeader[14] = 0xFF;
  longHeader[15] = 0xFF;
  const struct {
    const char* Name;
    Bytes Data;
  } cases[] = {
      {"no BM signature", notBm},
      {"an info header larger than the stream", longHeader},
      {"empty stream", {}},
      {"more than 32 bits per pixel", with([](TBmp& b) { b.BitCount = 48; })},
      {"2 bits per pixel", with([](TBmp& b) { b.BitCount = 2; })},
      {"0 bits per pixel", with([](TBmp& b) { b.BitCount = 0; })},
      {"embedded JPEG", with([](TBmp& b) { b.Compression = 4; })},
      {"embedded PNG", with([](TBmp& b) { b.Compression = 5; })},
      {"RLE8 on 4 bits", with([](TBmp& b) { b.BitCount = 4; b.Compression = 1; })},
      {"RLE4 on 24 bits", with([](TBmp& b) { b.Compression = 2; })},
      {"compressed 1 bit", with([](TBmp& b) { b.BitCount = 1; b.Compression = 1; })},
      {"negative width", with([](TBmp& b) { b.Width = -3; })},
      {"height without a positive value", with([](TBmp& b) { b.Height = INT_MIN; })},
      {"rows the stream could never hold", with([](TBmp& b) { b.Width = INT_MAX; b.Height = 6; })},
      {"many rows and no data", with([](TBmp& b) { b.Width = 6; b.Height = INT_MAX; })},
      {"a run-length picture far larger than its codes",
       with([](TBmp& b) { b = Rle(8, 30000, 30000, {0, 1}); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(Decode(c.Data)->Aborted);
  }
  // Without an abort flag the reader just returns.
  vcl::TReadOnlyMemoryStream s(notBm.data(), static_cast<int64_t>(notBm.size()));
  // With no abort flag in the progress record the empty bitmap is the only sign of the failure.
  TIEBitmap bmp;
  TIOParams params(nullptr);
  TProgressRec progress;
  std::unique_ptr<TIEMask> mask;
  DecodeBmp(s, &bmp, 0, params, progress, false, false, mask, false);
  EXPECT_TRUE(bmp.IsEmpty());
}

// A file cut inside its rows fails, keeping the rows decoded (what is missing reads as zeros) and saying how
// many stored rows are whole. A last row without its padding is whole: such files are common.
TEST(BmpReader, CutDataFailsKeepingTheRowsDecoded) {
  TBmp b;
  b.BitCount = 8;
  b.Palette = {kRed, kGreen};
  b.Height = 3;
  b.Pixels = Rows({{1, 1, 1}, {1}});  // the second stored row ends after one pixel, the third is missing
  // Rows had padded the second row to 4 bytes; cutting to 5 leaves the first row and one pixel. In
  // the 3 rows shown, y = 2 is whole and y = 1 starts with that pixel. All the rest reads as index
  // 0, which is red.
  b.Pixels.resize(5);
  auto d = Decode(Build(b));
  EXPECT_TRUE(d->Aborted);
  EXPECT_EQ(d->Reason, "truncated after row 1");
  EXPECT_EQ(d->Params.DecodedRows, 1);
  EXPECT_TRUE(d->Params.DecodedRowsAtBottom);
  EXPECT_EQ(d->At(0, 2), kGreen);
  EXPECT_EQ(d->At(0, 1), kGreen);
  EXPECT_EQ(d->At(1, 1), kRed);
  EXPECT_EQ(d->At(2, 0), kRed);

  // The rows end at 4, 8 and 12 bytes. 11 bytes still hold all three pixels of the last row, so
  // the load succeeds; 10 bytes lack one, leaving two whole rows; 6 bytes hold one row and a half.
  const struct {
    const char* Name;
    int32_t Height;       // negative: top-down
    size_t Length;        // bytes of the rows kept, of three 3-pixel 8-bit rows of 4 bytes
    int WholeRows;        // -1: the load succeeds
  } cases[] = {
      {"the last row lacks its padding", 3, 11, -1},
      {"the last row lacks a pixel", 3, 10, 2},
      {"the file ends where the pixels start", 3, 0, 0},
      {"a top-down file cut in its second row", -3, 6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    b.Height = c.Height;
    b.Pixels = Rows({{1, 0, 1}, {0, 1, 0}, {1, 1, 0}});
    b.Pixels.resize(c.Length);
    auto cut = Decode(Build(b), {.Native = true});
    EXPECT_EQ(cut->Aborted, c.WholeRows >= 0);
    // DecodedRows stays at -1 after a complete load, so a count of 0 or more means that the file
    // was cut.
    EXPECT_EQ(cut->Params.DecodedRows, c.WholeRows);
    if (c.WholeRows < 0) continue;
    EXPECT_EQ(cut->Reason, "truncated after row " + std::to_string(c.WholeRows));
    EXPECT_EQ(cut->Params.DecodedRowsAtBottom, c.Height > 0);
  }
  // Run-length codes that stop before the end of bitmap with rows to go.
  auto rle = Decode(Build(Rle(8, 4, 3, {4, 1, 0, 0, 2, 1})), {.Native = true});
  EXPECT_TRUE(rle->Aborted);
  // The second stored row has only two pixels and no end of line, so it does not count as whole,
  // yet its pixels are kept.
  EXPECT_EQ(rle->Reason, "truncated after row 1");
  EXPECT_EQ(Indices(*rle), (TRows{{0, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 1, 1}}));
}

TEST(BmpReader, WideAndNarrowRowsAlike) {
  // Rows of 4200 bytes are read one at a time, rows of 6 bytes several at a time; both cut short.
  for (int32_t width : {1400, 2}) {
    SCOPED_TRACE(width);
    TBmp b;
    b.Width = width;
    // Width 1400 gives 3000 / 1400 + 2 = 4 rows, width 2 gives 1502. There are more than 3000
    // pixels either way, and at least two rows besides the ones cut below.
    b.Height = 3000 / width + 2;
    for (int y = 0; y < b.Height; ++y) {
      Bytes row;
      // Blue holds the column and green the stored row, both modulo 256, so a pixel taken from a
      // wrong place shows up in the comparison.
      for (int x = 0; x < width; ++x) row.insert(row.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7});
      b.Pixels = test::Concat(b.Pixels, Rows({row}));
    }
    const size_t stride = b.Pixels.size() / static_cast<size_t>(b.Height);
    // The last stored row is missing, the one before lacks its last pixel (and its padding).
    b.Pixels.resize(b.Pixels.size() - stride - (stride - 3 * static_cast<size_t>(width)) - 3);
    auto d = Decode(Build(b));
    // Of the rows counted from 0, row Height - 2 is the one that lacks a pixel, so exactly Height
    // - 2 rows are whole: 2 or 1500.
    EXPECT_EQ(d->Reason, "truncated after row " + std::to_string(b.Height - 2));
    for (int y = 0; y < b.Height; ++y) {
      const int stored = b.Height - 1 - y;
      for (int x = 0; x < width; ++x) {
        // Stored rows run from the bottom up, hence the conversion above. A pixel is there if its
        // row is whole, or if it is in the cut row and not the last one; the others must be black.
        const bool present = stored < b.Height - 2 || (stored == b.Height - 2 && x < width - 1);
        ASSERT_EQ(d->At(x, y), present ? (TRGB{static_cast<uint8_t>(x), static_cast<uint8_t>(stored), 7}) : kBlack)
            << x << "," << y;
      }
    }
  }
}

TEST(BmpReader, ProgressAndAbort) {
  TBmp b;
  b.Width = 1;
  b.Height = 4;
  b.Pixels = Rows({Bgr({kRed}), Bgr({kRed}), Bgr({kRed}), Bgr({kRed})});
  auto d = Decode(Build(b));
  // One report for each of the four rows, beginning at 0; a complete load does not report 100.
  EXPECT_EQ(d->Percents, (std::vector<int>{0, 25, 50, 75}));

  // A handler that aborts at 50 percent ends the read there.
  auto a = std::make_unique<TDecoded>();
  const Bytes data = Build(b);
  vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  TProgressRec progress;
  TDecoded* raw = a.get();
  // The handler writes to the same flag whose address InitProgress received, which is how the
  // reader learns of it. It records the percentage before aborting, so 50 is still in the list and
  // 75 is not.
  InitProgress(progress, nullptr, &a->Aborted, [raw](vcl::TObject*, int p) {
    raw->Percents.push_back(p);
    if (p >= 50) raw->Aborted = true;
  });
  DecodeBmp(s, &a->Bitmap, 0, a->Params, progress, false, false, a->Mask, false);
  EXPECT_TRUE(a->Aborted);
  EXPECT_EQ(a->Percents, (std::vector<int>{0, 25, 50}));
}

TEST(BmpReader, EveryStoreHoldsTheSamePicture) {
  TBmp one;
  one.BitCount = 1;
  // Nine pixels take one bit of a second byte, so the stores are also compared where a 1-bit row
  // does not end on a byte.
  one.Width = 9;
  one.Palette = {kBlack, kWhite};
  one.Pixels = Rows({{0xA5, 0x80}, {0x5A, 0x00}});
  TBmp eight;
  eight.BitCount = 8;
  eight.Palette = {kRed, kGreen, kBlue};
  eight.Pixels = Rows({{0, 1, 2}, {2, 1, 0}});
  TBmp rgb;
  rgb.Pixels = kBottomUp24;
  for (const TBmp& b : {one, eight, rgb}) {
    for (bool native : {false, true}) {
      TIEDumpImage memory, tbitmap;
      // The result of Decode lives until the end of the full expression, long enough for the dump
      // to copy the samples out.
      ASSERT_TRUE(IEDumpImage(Decode(Build(b), {.Native = native})->Bitmap, memory));
      ASSERT_TRUE(IEDumpImage(Decode(Build(b), {.Native = native, .Location = ieTBitmap})->Bitmap, tbitmap));
      // Only the samples are compared, for each bit count both in the native format and converted.
      EXPECT_EQ(memory.Samples, tbitmap.Samples) << b.BitCount << (native ? " native" : "");
    }
  }
}

}  // namespace
}  // namespace ie
