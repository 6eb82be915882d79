// PNG reading: pixel formats and transparency, interlacing and progress, metadata, and bad input. The files are
// built here, chunk by chunk, so that every byte of them is known.
#include "imaging/codecs/png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "imaging/model/iedump.h"
#include "imaging/io/ieimageio.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<uint8_t>;

// Appends v with its highest byte first, the byte order of PNG integers: 2835 (0x0B13) becomes 00
// 00 0B 13. The shift s runs 24, 16, 8, 0.
void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Lays a chunk out as length, type, data and CRC. The length counts the data alone, so a chunk
// takes 12 bytes more than its data. Type must be four letters, because the CRC call reads exactly
// four bytes at offset 4; the length field stays out of the CRC.
Bytes Chunk(const std::string& Type, const Bytes& Data) {
  Bytes c;
  Put32(c, static_cast<uint32_t>(Data.size()));
  c.insert(c.end(), Type.begin(), Type.end());
  c.insert(c.end(), Data.begin(), Data.end());
  Put32(c, static_cast<uint32_t>(crc32(crc32(0, c.data() + 4, 4), Data.data(), static_cast<uInt>(Data.size()))));
  return c;
}

// Gives a complete zlib stream, the form that IDAT, zTXt, iTXt and iCCP carry. The buffer starts
// at compressBound, the worst case for this input; compress then sets size to the bytes it really
// wrote, and the resize drops the rest.
Bytes Deflate(const Bytes& Data) {
  uLongf size = compressBound(static_cast<uLong>(Data.size()));
  Bytes out(size);
  compress(out.data(), &size, Data.data(), static_cast<uLong>(Data.size()));
  out.resize(size);
  return out;
}

// Takes a std::string so that NUL separators survive. Literals with \0 inside need the s suffix at
// the call, or the text would end at the first NUL.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in the order given, with nothing between them; this order is the chunk order of
// the file.
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes b;
  for (const Bytes& p : Parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A picture as the samples of its channels, pixel by pixel, row by row.
struct TPicture {
  // Before is the last parameter and has a default, so the case tables can leave it out. After,
  // Interlaced and ExtraData are set on the object afterwards.
  TPicture(int Width, int Height, int ColorType, int BitDepth, std::vector<uint32_t> Samples, Bytes Before = {})
      : Width(Width), Height(Height), ColorType(ColorType), BitDepth(BitDepth), Samples(std::move(Samples)),
        Before(std::move(Before)) {}
  int Width, Height, ColorType, BitDepth;
  // Needs Width * Height * Channels(ColorType) entries, each below 2 to the power BitDepth:
  // AddRows neither checks the count nor masks the values, so a larger sample would spill into its
  // neighbours' bits.
  std::vector<uint32_t> Samples;
  Bytes Before;          // chunks between IHDR and IDAT (PLTE, tRNS, text...)
  Bytes After;           // chunks between IDAT and IEND
  bool Interlaced = false;
  size_t ExtraData = 0;  // bytes of zeros compressed after the image data
};

int Channels(int ColorType) {
  // Indexed by the PNG colour type; 1 and 5 do not exist and hold 0. A palette picture has one
  // channel, its index.
  static constexpr int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  return kChannels[ColorType];
}

// The filtered rows (filter type 0) of the pixels (x0 + k * dx, y0 + j * dy).
void AddRows(const TPicture& p, int x0, int dx, int y0, int dy, Bytes& Out) {
  // Serves a plain picture as one call with steps of 1, and an interlaced one as a call per pass.
  // Each row starts on a byte boundary, so bits and count begin anew for every y.
  const int channels = Channels(p.ColorType);
  for (int y = y0; y < p.Height; y += dy) {
    // A pass without columns must give no bytes at all, not even filter bytes. In a picture 1
    // pixel wide, the passes that start at x = 4, 2 and 1 end here. A pass that starts below the
    // picture never enters the loop.
    if (x0 >= p.Width) return;
    Out.push_back(0);
    uint32_t bits = 0;
    int count = 0;
    for (int x = x0; x < p.Width; x += dx)
      for (int c = 0; c < channels; ++c) {
        // Samples are packed from the high bit down. Bits already written stay in the upper part
        // of the word and fall off the top or are cut by the cast to a byte; the lowest count bits
        // are those still to be written.
        bits = bits << p.BitDepth | p.Samples[(size_t(y) * p.Width + x) * channels + c];
        // Writes whole bytes as soon as they are full. A 16-bit sample 0x1234 makes two turns,
        // 0x12 and then 0x34; 4-bit samples 0 and 5 together give one byte, 0x05.
        for (count += p.BitDepth; count >= 8; count -= 8) Out.push_back(static_cast<uint8_t>(bits >> (count - 8)));
      }
    // The last byte of a row is filled with zero bits on the right: 1-bit samples 1, 0, 1 leave
    // count at 3 and give 101 shifted by 5, which is 0xA0.
    if (count > 0) Out.push_back(static_cast<uint8_t>(bits << (8 - count)));
  }
}

// Builds the whole file with a single IDAT chunk. Signature (8 bytes) and IHDR (25) put the first
// chunk of Before, or else IDAT, at offset 33; the damage tests count on this.
Bytes Encode(const TPicture& p) {
  Bytes ihdr;
  Put32(ihdr, static_cast<uint32_t>(p.Width));
  Put32(ihdr, static_cast<uint32_t>(p.Height));
  // The two zeros are the compression and filter methods, 0 being the one value PNG defines for
  // each. The last byte is 1 for Adam7.
  ihdr.insert(ihdr.end(), {uint8_t(p.BitDepth), uint8_t(p.ColorType), 0, 0, uint8_t(p.Interlaced)});
  Bytes raw;
  if (p.Interlaced) {
    // Each pass as x0, dx, y0, dy, in the order of the AddRows parameters. The passes must be
    // written in this order, since the decoder works out from it where a row belongs.
    static constexpr int kPasses[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                          {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
    for (const auto& pass : kPasses) AddRows(p, pass[0], pass[1], pass[2], pass[3], raw);
  } else {
    AddRows(p, 0, 1, 0, 1, raw);
  }
  // These zeros go into the same zlib stream as the rows, so the chunk and its CRC stay valid
  // while the stream inflates to more than the picture needs.
  raw.insert(raw.end(), p.ExtraData, 0);
  const Bytes signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return Cat({signature, Chunk("IHDR", ihdr), p.Before, Chunk("IDAT", Deflate(raw)), p.After, Chunk("IEND", {})});
}

// PLTE stores red, green, blue, while TRGB is initialised blue first, so the fields are written by
// name and not copied as a block.
Bytes Palette(std::initializer_list<TRGB> Colors) {
  Bytes b;
  for (const TRGB& c : Colors) b.insert(b.end(), {c.r, c.g, c.b});
  return Chunk("PLTE", b);
}

// The caller makes it before the read and Read fills it in place, so a test can preset the
// bitmap's storage or a parameter and then see whether decoding changed it.
struct TRead {
  bool Ok = false;
  TIEBitmap Bitmap;
  TIOParams Params{nullptr};
  std::vector<int> Percents;
  std::string Reason;
};

// Decodes Data from Offset on. Failure comes back through the aborting flag and not as a return
// value, so Ok is its inverse; the reason text and each reported percent land in Out as well.
void Read(const Bytes& Data, TRead& Out, bool Native = false, bool Preview = false, int64_t Offset = 0) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  s.SetPosition(Offset);
  bool aborting = false;
  TProgressRec progress;
  InitProgress(progress, nullptr, &aborting, [&Out](vcl::TObject*, int Percent) { Out.Percents.push_back(Percent); });
  progress.Reason = &Out.Reason;
  Out.Params.NativePixelFormat = Native;
  DecodePng(s, &Out.Bitmap, Out.Params, progress, Preview);
  Out.Ok = !aborting;
}

TIEDumpImage Dump(TIEBitmap& Bitmap) {
  TIEDumpImage d;
  EXPECT_TRUE(IEDumpImage(Bitmap, d));
  return d;
}

// Joins each pair of dump bytes into one value in the machine's byte order. The memcpy avoids
// reading a uint16_t through a byte pointer that may not be aligned for it.
std::vector<int> Samples16(const TIEDumpImage& d) {
  std::vector<int> v(d.Samples.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) {
    uint16_t s;
    std::memcpy(&s, &d.Samples[2 * i], 2);
    v[i] = s;
  }
  return v;
}

// --- pixel formats

TEST(PngReader, ColourTypesAndDepthsLandInTheirPixelFormats) {
  // TRGB lists blue first, so {0, 0, 255} is red. The expected samples in the table are in the
  // dump's order, red first.
  const TRGB red{0, 0, 255}, green{0, 255, 0}, blue{255, 0, 0};
  struct TCase {
    const char* Name;
    TPicture Picture;
    bool Native;
    TIEPixelFormat Format;
    int Channels;                // of the canonical dump
    std::vector<int> Expected;   // its samples (16-bit ones as values)
  } cases[] = {
      {"1-bit grey", {3, 1, 0, 1, {1, 0, 1}}, false, ie1g, 1, {255, 0, 255}},
      {"1-bit palette", {3, 1, 3, 1, {0, 1, 0}, Palette({red, green})}, false, ie24RGB, 3,
       {255, 0, 0, 0, 255, 0, 255, 0, 0}},
      {"1-bit palette, tRNS", {3, 1, 3, 1, {0, 1, 0}, Cat({Palette({red, green}), Chunk("tRNS", {0, 200})})}, false,
       ie24RGB, 4, {255, 0, 0, 0, 0, 255, 0, 200, 255, 0, 0, 0}},
      {"1-bit grey, tRNS", {3, 1, 0, 1, {1, 0, 1}, Chunk("tRNS", {0, 1})}, false, ie24RGB, 4,
       {255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255, 0}},
      {"8-bit grey, tRNS, native", {2, 1, 0, 8, {7, 9}, Chunk("tRNS", {0, 9})}, true, ie8g, 2, {7, 255, 9, 0}},
      {"16-bit grey, tRNS, native", {2, 1, 0, 16, {0x1234, 0xABCD}, Chunk("tRNS", {0x12, 0x34})}, true, ie16g, 2,
       {0x1234, 0, 0xABCD, 0xFFFF}},
      {"1-bit palette of one entry", {2, 1, 3, 1, {0, 1}, Palette({blue})}, false, ie24RGB, 3, {0, 0, 255, 0, 0, 0}},
      {"2-bit palette", {3, 1, 3, 2, {2, 0, 1}, Palette({red, green, blue})}, false, ie24RGB, 3,
       {0, 0, 255, 255, 0, 0, 0, 255, 0}},
      {"8-bit palette, tRNS", {3, 1, 3, 8, {0, 1, 2}, Cat({Palette({red, green, blue}), Chunk("tRNS", {0, 128})})},
       false, ie24RGB, 4, {255, 0, 0, 0, 0, 255, 0, 128, 0, 0, 255, 255}},
      {"8-bit palette, tRNS, native",
       {3, 1, 3, 8, {0, 1, 2}, Cat({Palette({red, green, blue}), Chunk("tRNS", {0, 128})})}, true, ie8p, 4,
       {255, 0, 0, 0, 0, 255, 0, 128, 0, 0, 255, 255}},
      {"8-bit palette, index past the palette", {2, 1, 3, 8, {1, 200}, Palette({red, green})}, false, ie24RGB, 3,
       {0, 255, 0, 0, 0, 0}},
      {"4-bit grey", {3, 1, 0, 4, {0, 5, 15}}, false, ie24RGB, 3, {0, 0, 0, 85, 85, 85, 255, 255, 255}},
      {"8-bit grey, native", {3, 1, 0, 8, {0, 100, 255}}, true, ie8g, 1, {0, 100, 255}},
      {"8-bit grey, tRNS", {2, 1, 0, 8, {7, 9}, Chunk("tRNS", {0, 7})}, false, ie24RGB, 4,
       {7, 7, 7, 0, 9, 9, 9, 255}},
      {"16-bit grey", {3, 1, 0, 16, {0x1234, 0xABCD, 0x00FF}}, false, ie24RGB, 3,
       {0x12, 0x12, 0x12, 0xAB, 0xAB, 0xAB, 0, 0, 0}},
      {"16-bit grey, native", {3, 1, 0, 16, {0x1234, 0xABCD, 0x00FF}}, true, ie16g, 1, {0x1234, 0xABCD, 0x00FF}},
      {"8-bit grey and alpha", {2, 1, 4, 8, {10, 20, 30, 40}}, false, ie24RGB, 4, {10, 10, 10, 20, 30, 30, 30, 40}},
      {"8-bit RGB, tRNS", {2, 1, 2, 8, {1, 2, 3, 4, 5, 6}, Chunk("tRNS", {0, 4, 0, 5, 0, 6})}, true, ie24RGB, 4,
       {1, 2, 3, 255, 4, 5, 6, 0}},
      {"16-bit RGBA", {1, 1, 6, 16, {0x1122, 0x3344, 0x5566, 0x7788}}, false, ie24RGB, 4, {0x11, 0x33, 0x55, 0x77}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRead r;
    Read(Encode(c.Picture), r, c.Native);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Bitmap.PixelFormat(), c.Format);
    // Four dump channels are RGB and alpha, two are grey and alpha; one and three have no alpha.
    EXPECT_EQ(r.Bitmap.HasAlphaChannel(), c.Channels == 4 || c.Channels == 2);
    const TIEDumpImage d = Dump(r.Bitmap);
    EXPECT_EQ(d.Channels, c.Channels);
    const std::vector<int> samples =
        d.BitDepth == 16 ? Samples16(d) : std::vector<int>(d.Samples.begin(), d.Samples.end());
    EXPECT_EQ(samples, c.Expected);
    // The dump resolves indices to colours, so the palette form needs its own look: the table has
    // 256 entries although the file gives three, and the scanline holds the index of the first
    // pixel, 0.
    if (c.Format == ie8p) {
      EXPECT_EQ(r.Bitmap.PaletteUsed(), 256);
      EXPECT_EQ(*static_cast<uint8_t*>(r.Bitmap.GetScanline(0)), 0);
    }
    // The parameters describe the file, not the bitmap. Palette pictures count as 8 bits at any
    // index depth, so the 1-bit ones report 8 while 1-bit grey reports 1. Transparency from tRNS
    // adds no sample: 8-bit grey with tRNS dumps four channels but reports one.
    EXPECT_EQ(r.Params.BitsPerSample, c.Picture.ColorType == 3 ? 8 : c.Picture.BitDepth);
    EXPECT_EQ(r.Params.SamplesPerPixel, Channels(c.Picture.ColorType));
  }
}

// Adam7 spreads each pixel over one of seven passes; narrow and short pictures leave some passes empty.
TEST(PngReader, InterlacedPicturesDecodeLikeTheirPlainForm) {
  struct TCase {
    int ColorType, BitDepth, Width, Height;
    bool Native;
    Bytes Before;
  } cases[] = {
      {6, 8, 11, 9, false, {}},  {6, 16, 3, 2, false, {}},  {2, 8, 9, 11, false, {}},
      {0, 1, 13, 5, false, {}},  {0, 2, 7, 9, false, {}},   {0, 16, 5, 9, true, {}},
      {4, 8, 1, 9, false, {}},   {3, 1, 17, 3, false, Palette({{1, 2, 3}, {4, 5, 6}})},
      {3, 8, 9, 9, true, Cat({Palette({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}), Chunk("tRNS", {10, 20})})},
  };
  // A fixed seed makes the same samples on each run, so a failure can be repeated.
  uint32_t seed = 7;
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "colour type " << c.ColorType << ", depth " << c.BitDepth);
    TPicture p{c.Width, c.Height, c.ColorType, c.BitDepth, {}, c.Before};
    // The highest sample value in use. Palette indices stay within the entries given (two for the
    // 1-bit case, three for the 8-bit one); otherwise it is the full range, such as 3 for depth 2
    // and 65535 for depth 16.
    const uint32_t top = c.ColorType == 3 ? (c.BitDepth == 1 ? 1 : 2) : (1u << c.BitDepth) - 1;
    for (int i = 0; i < c.Width * c.Height * Channels(c.ColorType); ++i) {
      // A linear congruential step that wraps at 32 bits. The low bits of such a sequence repeat
      // after few steps, so the next line drops eight of them.
      seed = seed * 1664525u + 1013904223u;
      p.Samples.push_back((seed >> 8) % (top + 1));
    }
    TRead plain, interlaced;
    Read(Encode(p), plain, c.Native);
    // The same samples are encoded again with just this flag changed, so any difference in the
    // dumps comes from the interlacing.
    p.Interlaced = true;
    Read(Encode(p), interlaced, c.Native);
    ASSERT_TRUE(plain.Ok && interlaced.Ok);
    EXPECT_TRUE(interlaced.Params.PNG_Interlaced);
    EXPECT_EQ(interlaced.Bitmap.PixelFormat(), plain.Bitmap.PixelFormat());
    const TIEDumpImage a = Dump(plain.Bitmap), b = Dump(interlaced.Bitmap);
    EXPECT_EQ(a.Channels, b.Channels);
    EXPECT_TRUE(a.Samples == b.Samples);
  }
}

TEST(PngReader, ProgressRunsOverAllPassesAndReachesHundredAtTheEnd) {
  TPicture p{16, 16, 6, 8, std::vector<uint32_t>(16 * 16 * 4, 77)};
  p.Interlaced = true;
  TRead r;
  Read(Encode(p), r);
  ASSERT_TRUE(r.Ok);
  ASSERT_FALSE(r.Percents.empty());
  EXPECT_EQ(r.Percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(r.Percents.begin(), r.Percents.end()));
  EXPECT_EQ(std::adjacent_find(r.Percents.begin(), r.Percents.end()), r.Percents.end());  // each value once
  // 7 passes over 16 rows: 112 row reads, so the last pass starts at 96 of them (85 percent).
  EXPECT_EQ(std::count_if(r.Percents.begin(), r.Percents.end(), [](int v) { return v >= 85; }), 16);
}

// Calls DecodePng directly, because the handler in Read records percents but cannot raise the
// abort flag.
TEST(PngReader, AbortFromTheProgressHandlerStopsTheRows) {
  TPicture p{4, 10, 0, 8, std::vector<uint32_t>(40, 1)};
  const Bytes file = Encode(p);
  vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  bool aborting = false;
  std::vector<int> percents;
  TProgressRec progress;
  InitProgress(progress, nullptr, &aborting, [&](vcl::TObject*, int Percent) {
    percents.push_back(Percent);
    if (Percent >= 30) aborting = true;
  });
  TIEBitmap bmp;
  TIOParams params(nullptr);
  DecodePng(s, &bmp, params, progress, false);
  EXPECT_TRUE(aborting);
  // Ten rows make each row worth 10 percent. The flag goes up at 30, after the third row, and no
  // later row may be reported.
  EXPECT_EQ(percents, (std::vector<int>{10, 20, 30}));
}

// --- metadata

TEST(PngReader, ReadsTextBackgroundResolutionXmpAndProfile) {
  // The profile is a byte pattern and no real ICC profile; the test asks that the bytes arrive
  // unchanged, not that they mean anything.
  Bytes profile(300);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(i * 7);
  const std::string xmp = "<x:xmpmeta>raw</x:xmpmeta>";
  // The text form of an embedded profile: its name, the decoded length in decimal, then the bytes
  // as hex digits. Here the length is 26, followed by 52 digits.
  std::string rawXmp = "\nxmp\n      " + std::to_string(xmp.size()) + "\n";
  for (unsigned char c : xmp) {
    static const char* digits = "0123456789abcdef";
    rawXmp += digits[c >> 4];
    rawXmp += digits[c & 15];
  }
  Bytes phys;
  // pHYs counts pixels per metre, which the unit byte 1 below states. 2835 * 0.0254 is 72.009 and
  // 5669 * 0.0254 is 143.99, so the expected 72 and 144 include rounding.
  Put32(phys, 2835);  // 72 dpi
  Put32(phys, 5669);  // 144 dpi
  phys.push_back(1);
  TPicture p{2, 1, 2, 8, {1, 2, 3, 4, 5, 6}};
  Bytes badCrc = Chunk("tEXt", Text("Broken\0CRC"s));
  // One flipped bit in the stored CRC; the chunk must then be missing from both text lists while
  // the picture still loads.
  badCrc.back() ^= 1;
  // The NULs are part of each layout. zTXt has keyword, NUL, method 0; iTXt has keyword, NUL,
  // compressed flag 1, method 0, language, NUL, translated keyword, NUL. bKGD uses two bytes per
  // channel even at 8 bits, so 0, 10 is red 10.
  p.Before = Cat({Chunk("bKGD", {0, 10, 0, 20, 0, 30}), Chunk("pHYs", phys),
                  Chunk("tEXt", Text("Title\0Caf\xe9"s)),
                  Chunk("zTXt", Cat({Text("Comment\0\0"s), Deflate(Text("squeezed"))})),
                  Chunk("iTXt", Cat({Text("Caption\0\1\0de\0Titel\0"s), Deflate(Text("Gr\xc3\xbc\xc3\x9f""e"))})),
                  Chunk("iCCP", Cat({Text("icc\0\0"s), Deflate(profile)})), badCrc});
  // Stands after the image data, so finding it needs a scan of the chunks past IDAT. It must show
  // up as XMP and not as a line of PNG_Chunks.
  p.After = Chunk("zTXt", Cat({Text("Raw profile type xmp\0\0"s), Deflate(Text(rawXmp))}));
  TRead r;
  r.Params.PNG_Background = TRGB{1, 1, 1};
  Read(Encode(p), r);
  ASSERT_TRUE(r.Ok);
  // tEXt is Latin-1 and arrives as UTF-8: the byte E9 turns into C3 A9. The iTXt text is UTF-8
  // already and stays as it is.
  EXPECT_EQ(r.Params.PNG_Chunks,
            (std::vector<std::string>{"Title=Caf\xc3\xa9", "Comment=squeezed", "Caption=Gr\xc3\xbc\xc3\x9f""e"}));
  // libpng reports the text chunks before the image data.
  EXPECT_EQ(r.Params.PNG_TextKeys, (std::vector<std::string>{"Title", "Comment", "Caption"}));
  EXPECT_EQ(r.Params.PNG_TextValues, (std::vector<std::string>{"Caf\xc3\xa9", "squeezed", "Gr\xc3\xbc\xc3\x9f""e"}));
  EXPECT_EQ(r.Params.XMP_Info(), xmp);
  ASSERT_TRUE(r.Params.InputICCProfile_Assigned());
  const TIEICC* icc = r.Params.InputICCProfile();
  ASSERT_EQ(icc->RawLength(), profile.size());
  EXPECT_EQ(std::memcmp(icc->Raw(), profile.data(), profile.size()), 0);
  EXPECT_EQ(r.Params.PNG_Background.r, 10);
  EXPECT_EQ(r.Params.PNG_Background.g, 20);
  EXPECT_EQ(r.Params.PNG_Background.b, 30);
  EXPECT_EQ(r.Params.DpiX(), 72);
  EXPECT_EQ(r.Params.DpiY(), 144);
}

TEST(PngReader, BackgroundOfEveryDepthIsEightBits) {
  // Low depths are scaled up, so 2 of 3 at 2 bits gives 2 * 255 / 3 = 170. 16-bit values keep
  // their high byte, 0xABCD giving 0xAB. For a palette picture the chunk holds an index, and entry
  // 1 is {4, 5, 6}.
  struct TCase {
    TPicture Picture;
    Bytes Bkgd;
    TRGB Expected;
  } cases[] = {
      {{1, 1, 0, 2, {0}}, {0, 2}, {170, 170, 170}},
      {{1, 1, 0, 16, {0}}, {0xAB, 0xCD}, {0xAB, 0xAB, 0xAB}},
      {{1, 1, 2, 16, {0, 0, 0}}, {0x10, 0, 0x20, 0, 0x30, 0}, {0x30, 0x20, 0x10}},
      {{1, 1, 3, 8, {0}, Palette({{1, 2, 3}, {4, 5, 6}})}, {1}, {4, 5, 6}},
  };
  for (TCase& c : cases) {
    // bKGD goes after the palette, as PNG demands, since its index refers to PLTE.
    c.Picture.Before = Cat({c.Picture.Before, Chunk("bKGD", c.Bkgd)});
    TRead r;
    Read(Encode(c.Picture), r);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(std::memcmp(&r.Params.PNG_Background, &c.Expected, sizeof(TRGB)), 0) << int(c.Expected.r);
  }
}

TEST(PngReader, WithoutChunksTheDefaultsStay) {
  TRead r;
  // Three different values, so that a swap of channels would show as well as an overwrite.
  r.Params.PNG_Background = TRGB{1, 2, 3};
  Read(Encode({1, 1, 0, 8, {0}}), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Params.PNG_Background.b, 1);
  EXPECT_EQ(r.Params.PNG_Background.r, 3);
  EXPECT_EQ(r.Params.DpiX(), IEGlobalSettings().DefaultDpiX());
  EXPECT_TRUE(r.Params.PNG_Chunks.empty());
  EXPECT_FALSE(r.Params.InputICCProfile_Assigned());
}

// A PNG inside another stream (an icon's entry) gets its text from libpng but nothing from the chunk scan,
// which looks at the start of the stream only.
TEST(PngReader, NoChunkScanAtAnOffset) {
  TPicture p{1, 1, 0, 8, {5}, Chunk("tEXt", Text("Title\0Inner"s))};
  // The 22 leading zeros move the signature away from the start of the stream, and Read begins at
  // offset 22.
  const Bytes file = Cat({Bytes(22, 0), Encode(p)});
  TRead r;
  Read(file, r, false, false, 22);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Params.PNG_TextKeys, std::vector<std::string>{"Title"});
  EXPECT_TRUE(r.Params.PNG_Chunks.empty());
}

TEST(PngReader, ParametersOnlyLeaveTheBitmapAlone) {
  TPicture p{5, 4, 3, 4, std::vector<uint32_t>(20, 1), Palette({{1, 2, 3}, {4, 5, 6}})};
  p.Interlaced = true;
  TRead r;
  // The last argument asks for parameters alone. Size, palette and the interlace flag must be
  // filled, yet the bitmap stays empty; the 4-bit indices again report as 8 bits.
  Read(Encode(p), r, false, true);
  ASSERT_TRUE(r.Ok);
  EXPECT_TRUE(r.Bitmap.IsEmpty());
  EXPECT_EQ(r.Params.Width(), 5);
  EXPECT_EQ(r.Params.Height(), 4);
  EXPECT_EQ(r.Params.OriginalWidth, 5);
  EXPECT_EQ(r.Params.ImageCount(), 1);
  EXPECT_EQ(r.Params.BitsPerSample, 8);
  EXPECT_EQ(r.Params.SamplesPerPixel, 1);
  ASSERT_EQ(r.Params.ColorMapCount(), 2);
  EXPECT_EQ(r.Params.ColorMap()[1].b, 4);
  EXPECT_TRUE(r.Params.PNG_Interlaced);
}

// --- storage the picture cannot go into as it is

TEST(PngReader, AlphaIntoAnAlphaChannelRaises) {
  const Bytes file = Encode({1, 1, 6, 8, {1, 2, 3, 4}});
  vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  // An alpha channel bitmap is the target here, so TRead does not fit and DecodePng is called
  // directly. The refusal is an exception, not the abort flag.
  auto alpha = TIEBitmap::CreateAsAlphaChannel(1, 1, ieMemory);
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  EXPECT_THROW(DecodePng(s, alpha.get(), params, progress, false), EIEException);
}

TEST(PngReader, SixteenBitGreyIntoAPictureControlKeepsTheHighBytes) {
  TRead r;
  // The storage is chosen before the read. Although native form is asked for, the result is 8-bit
  // grey made by cutting: 0x00FF becomes 0x00 and is not rounded up.
  r.Bitmap.SetLocation(ieTBitmap);
  Read(Encode({2, 2, 0, 16, {0x1234, 0xABCD, 0xFF00, 0x00FF}}), r, true);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie8g);
  const TIEDumpImage d = Dump(r.Bitmap);
  EXPECT_EQ(d.Samples, (Bytes{0x12, 0xAB, 0xFF, 0x00}));
}

// --- bad input

TEST(PngReader, DamagedFilesFailOrLoadAsTheirDamageAllows) {
  const TPicture good{8, 8, 2, 8, std::vector<uint32_t>(8 * 8 * 3, 9)};
  const Bytes file = Encode(good);
  const size_t idatEnd = file.size() - 12;  // IEND is the last 12 bytes
  TPicture extra = good;
  extra.ExtraData = 100;
  TPicture bomb = good;
  bomb.Before = Chunk("zTXt", Cat({Text("Comment\0\0"s), Deflate(Bytes(20000000, 'a'))}));
  Bytes badIdatCrc = file;
  // The last byte before IEND is the final byte of the IDAT chunk's CRC, so the compressed data
  // itself stays intact.
  badIdatCrc[idatEnd - 1] ^= 1;
  Bytes badTextCrc = Encode({1, 1, 0, 8, {0}, Chunk("tEXt", Text("a\0b"s))});
  // The chunk starts at 33, its length and type take 8 bytes and "a\0b" takes 3, so index 44 is
  // the first byte of the stored CRC.
  badTextCrc[33 + 8 + 3] ^= 1;  // after signature and IHDR: the tEXt data
  Bytes noIdat = file;
  // Leaves signature, IHDR and IEND, each still well formed.
  noIdat.erase(noIdat.begin() + 33, noIdat.begin() + static_cast<long>(idatEnd));
  struct TCase {
    const char* Name;
    Bytes Data;
    bool Loads;
    const char* Reason = "";
  } cases[] = {
      {"cut inside the image data", Bytes(file.begin(), file.begin() + static_cast<long>(idatEnd) - 20), false,
       "the file ends before the picture does"},
      {"cut before the end chunk", Bytes(file.begin(), file.begin() + static_cast<long>(idatEnd)), true},
      {"extra compressed data", Encode(extra), true},
      {"bad CRC in the image data", badIdatCrc, false, "IDAT: CRC error"},
      {"bad CRC in a text chunk", badTextCrc, true},
      {"no image data", noIdat, false},
      {"compressed text of 20 MB", Encode(bomb), true},
      {"signature only", Bytes(file.begin(), file.begin() + 8), false, "the file ends before the picture does"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRead r;
    Read(c.Data, r);
    EXPECT_EQ(r.Ok, c.Loads);
    // A reason is given exactly when the load fails. An empty expected prefix matches any text, so
    // "no image data" asks for some reason without fixing its wording.
    EXPECT_EQ(r.Reason.empty(), c.Loads) << r.Reason;
    EXPECT_TRUE(r.Reason.starts_with(c.Reason)) << r.Reason;
    // Holds for the loading cases too: the text with the bad CRC and the 20 MB text are both
    // dropped while their pictures load.
    EXPECT_TRUE(r.Params.PNG_Chunks.empty());
    EXPECT_TRUE(r.Params.PNG_TextKeys.empty());
  }
}

// libpng keeps the text it inflates; the texts of a file are held to a few times libpng's limit for one chunk,
// however many there are.
TEST(PngReader, ManyCompressedTextsAreCapped) {
  // Each text inflates to 7,000,000 bytes, 280 MB for all forty. Under the bound of 32,000,000 at
  // most four whole ones fit. The scan must still keep something, so dropping every text would
  // fail the test.
  const Bytes bomb = Chunk("zTXt", Cat({Text("Comment\0\0"s), Deflate(Bytes(7000000, 'a'))}));
  TPicture p{1, 1, 0, 8, {0}};
  for (int i = 0; i < 40; ++i) p.Before.insert(p.Before.end(), bomb.begin(), bomb.end());
  TRead r;
  Read(Encode(p), r);
  ASSERT_TRUE(r.Ok);
  size_t scanned = 0, kept = 0;
  for (const std::string& line : r.Params.PNG_Chunks) scanned += line.size();
  for (const std::string& text : r.Params.PNG_TextValues) kept += text.size();
  EXPECT_GT(scanned, 0u);
  EXPECT_LE(scanned, 32000000u);
  EXPECT_LE(kept, 32000000u);
}

TEST(PngReader, HugeDeclaredSizesFailBeforeAllocating) {
  for (const uint32_t side : {1000000u, 1000000000u, 0u}) {
    SCOPED_TRACE(side);
    Bytes file = Encode({1, 1, 2, 8, {1, 2, 3}});
    // Overwrites width (bytes 16 to 19) and height (20 to 23) with the same value, high byte
    // first; i % 4 restarts the shift for the height. 1000000 becomes 00 0F 42 40 twice.
    for (int i = 0; i < 8; ++i) file[16 + i] = static_cast<uint8_t>(side >> (24 - 8 * (i % 4)));
    // The CRC is renewed over the type and the 13 header bytes, 17 from offset 12, and stored at
    // 29. Without this the file would fail for its CRC and the sizes would go untested.
    const uLong crc = crc32(0, file.data() + 12, 17);
    for (int i = 0; i < 4; ++i) file[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    TRead r;
    Read(file, r);
    EXPECT_FALSE(r.Ok);
    EXPECT_TRUE(r.Bitmap.IsEmpty());
  }
}

TEST(PngReader, NoEngineNoPicture) {
  const Bytes file = Encode({1, 1, 0, 8, {0}});
  for (const TIEImagingEngine engine : {ieenNone, ieenWIC, ieenDLL}) {
    // The engine is a global setting, so it must be put back after the loop or later tests could
    // not read PNG. The check inside is an EXPECT, which lets the loop run on to that line after a
    // failure.
    IEGlobalSettings().SetPNGEngine(engine);
    TRead r;
    Read(file, r);
    EXPECT_FALSE(r.Ok);
  }
  IEGlobalSettings().SetPNGEngine(ieenNative);
}

// --- through the load component

TEST(PngLoad, BackgroundComesFromTheFileOrStays) {
  const Bytes withBkgd = Encode({1, 1, 2, 8, {1, 2, 3}, Chunk("bKGD", {0, 200, 0, 100, 0, 50})});
  const Bytes without = Encode({1, 1, 2, 8, {1, 2, 3}});
  TImageIO io;
  TIEBitmap bmp;
  io.SetAttachedIEBitmap(&bmp);
  io.SetBackground(vcl::RGB(9, 8, 7));
  // The file without bKGD has to come first: both loads share one component, and the second
  // replaces the background that this one must leave at 9, 8, 7.
  ASSERT_TRUE(io.LoadFromBuffer(without.data(), static_cast<int64_t>(without.size()), iftPNG));
  EXPECT_EQ(io.Background(), vcl::RGB(9, 8, 7));
  ASSERT_TRUE(io.LoadFromBuffer(withBkgd.data(), static_cast<int64_t>(withBkgd.size()), iftPNG));
  EXPECT_EQ(io.Background(), vcl::RGB(200, 100, 50));
  EXPECT_EQ(io.Params().FileType, iftPNG);
}

}  // namespace
}  // namespace ie
