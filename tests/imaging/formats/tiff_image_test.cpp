// TIFF pixel decoding: pictures in many layouts written by libtiff (a peer, linked into the tests only) decode
// to the samples that were written; alpha, pages, single tiles, orientation, and damaged layouts.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/formats/tiff.h"
#include "imaging/formats/tiffcodecs.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

using TBytes = std::vector<uint8_t>;

// One picture for libtiff to write: the sample s of pixel (x, y) is Sample(x, y, s) cut to Bits bits.
struct TLayout {
  // The test tables fill these fields by position, so their order is part of every table row:
  // {"x", 2, 8, 3, 1, 5, 2, false, true} is 8-bit RGB, chunky, LZW, predictor 2, in strips,
  // big-endian. A field added in the middle would silently shift the values after it.
  const char* Name;
  uint16_t Photometric, Bits, Samples;
  uint16_t Planar = 1, Compression = 1, Predictor = 1;
  bool Tiled = false, BigEndian = false;
  std::vector<uint16_t> Extra = {};
  uint16_t SampleFormat = 1;
  // The default size leaves partial blocks at both edges: strips of 5 rows give four full ones and
  // a last one of a single row, and 16 x 16 tiles give 3 across and 2 down with padding on the
  // right and below. 37 one-bit pixels also end inside a byte.
  int Width = 37, Height = 21;
};

// The writer and the expectations both call this function, so no picture has to be stored. The
// result depends on its arguments alone: Sample(0, 0, 1, 8) is 977 cut to its low 8 bits, 209.
// Folding the high bits down with the shift lets narrow depths vary too.
uint32_t Sample(int x, int y, int s, int Bits) {
  const uint64_t v = static_cast<uint64_t>(x) * 2654435761u + static_cast<uint64_t>(y) * 40503u + s * 977u;
  // For 32 bits the shift is replaced by 0, and 0 - 1 in 64-bit unsigned arithmetic gives a mask
  // of ones, of which the cast keeps 32 bits.
  return static_cast<uint32_t>((v ^ (v >> 13)) & ((Bits >= 32 ? 0 : uint64_t{1} << Bits) - 1));
}

TBytes ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The samples of one row (chunky) or of one plane's row, packed as TIFF stores them, in host order.
TBytes PackRow(const TLayout& l, int y, int FirstSample, int SampleCount, int Width) {
  // Rows end on a whole byte, so the bit count is rounded up: 37 pixels of three 10-bit samples
  // are 1110 bits and take 139 bytes. The zero fill matters, because the bit loop below sets ones
  // and never clears anything.
  TBytes row(static_cast<size_t>((static_cast<int64_t>(Width) * SampleCount * l.Bits + 7) / 8), 0);
  int64_t bit = 0;
  for (int x = 0; x < Width; ++x)
    for (int s = FirstSample; s < FirstSample + SampleCount; ++s) {
      const uint32_t v = Sample(x, y, s, l.Bits);
      // The copy takes the first Bits / 8 bytes of v, which are its low bytes on a little-endian
      // host; the packing of 16-bit and 24-bit samples relies on that.
      if (l.Bits == 16 || l.Bits == 24 || l.Bits == 32) {
        // libtiff takes these in the host's byte order (and swaps them for the file); narrower and odd depths
        // as a stream of bits.
        std::memcpy(&row[static_cast<size_t>(bit / 8)], &v, static_cast<size_t>(l.Bits / 8));
      } else {
        // Bits go out most significant first, so a 10-bit sample spills over into the next byte.
        // 8-bit samples take this path as well and simply land on whole bytes.
        for (int b = l.Bits - 1; b >= 0; --b, ++bit)
          if ((v >> b) & 1) row[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        // The loop has already moved bit past the sample; falling through to the addition below
        // would count its width twice and leave gaps in the row.
        continue;
      }
      bit += l.Bits;
    }
  return row;
}

// More is called after the common tags and before any pixel data, which lets a test add or
// override tags, including those a codec knows about once its compression is set. The picture goes
// through a temporary file that is removed before returning, and the process id in its name keeps
// test processes running side by side apart.
TBytes Write(const TLayout& l, const std::function<void(TIFF*)>& More = nullptr) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ie_tiff_image_" + std::to_string(::getpid()) + ".tif")).string();
  // The mode letter after "w" sets the byte order of the file, not of the rows handed over:
  // libtiff swaps the samples itself when the two differ.
  TIFF* tif = TIFFOpen(path.c_str(), l.BigEndian ? "wb" : "wl");
  EXPECT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.Width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.Height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.Bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.Samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.Photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.Planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, l.Compression);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, l.SampleFormat);
  // Predictor is a tag that libtiff's codec brings with it, so it can be set once the compression
  // is known and not before.
  if (l.Predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, l.Predictor);
  if (!l.Extra.empty()) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(l.Extra.size()), l.Extra.data());
  if (l.Photometric == PHOTOMETRIC_PALETTE) {
    std::vector<uint16_t> r(size_t{1} << l.Bits), g(r.size()), b(r.size());
    for (size_t i = 0; i < r.size(); ++i) {
      // Each channel follows a different formula so that swapped channels show. Multiplying by 257
      // spreads an 8-bit value over the 16 bits of a colour map entry: 255 becomes 65535. Index 3
      // gives red 21, green 252 and blue 93, and Expected repeats the same formulas.
      r[i] = static_cast<uint16_t>((i * 7 % 256) * 257);
      g[i] = static_cast<uint16_t>(((255 - i) & 255) * 257);
      b[i] = static_cast<uint16_t>((i * 31 % 256) * 257);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  if (More) More(tif);
  // Separate planes are written as one-sample pictures one after another; chunky data is a single
  // plane holding the samples of a pixel together. The same pair of numbers serves the tile and
  // the strip branch.
  const int planes = l.Planar == 2 ? l.Samples : 1, perPlane = l.Planar == 2 ? 1 : l.Samples;
  if (l.Tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    const tmsize_t tileSize = TIFFTileSize(tif);
    for (int p = 0; p < planes; ++p)
      for (int ty = 0; ty < l.Height; ty += 16)
        for (int tx = 0; tx < l.Width; tx += 16) {
          // The lower tiles reach past the picture (rows 21 to 31), and the loop over y stops at
          // the last real row, so the zeros here are what their remaining rows hold.
          TBytes tile(static_cast<size_t>(tileSize), 0);
          const size_t rowBytes = tile.size() / 16;
          for (int y = 0; y < 16 && ty + y < l.Height; ++y) {
            // A tile row is the picture's row from column tx, as wide as the tile.
            TBytes whole = PackRow(l, ty + y, p * perPlane, perPlane, l.Width + 16);
            // The byte offset is exact at any depth because tx is a multiple of 16: at column 16,
            // three 14-bit samples give 16 * 3 * 14 / 8 = 84. The row was packed 16 pixels wider
            // than the picture so that the copy for the rightmost tile, which starts at column 32,
            // stays inside it.
            const size_t from = static_cast<size_t>(tx) * perPlane * l.Bits / 8;
            std::memcpy(&tile[y * rowBytes], &whole[from], rowBytes);
          }
          TIFFWriteTile(tif, tile.data(), static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0,
                        static_cast<uint16_t>(p));
        }
  } else {
    if (l.Compression == COMPRESSION_JBIG) {
      // libtiff's JBIG encoder takes one whole strip.
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.Height);
      TBytes strip;
      for (int y = 0; y < l.Height; ++y) {
        const TBytes row = PackRow(l, y, 0, l.Samples, l.Width);
        strip.insert(strip.end(), row.begin(), row.end());
      }
      // The rows are joined first because the encoder needs the whole bilevel picture at once;
      // each row has been padded to a byte, as the strip layout requires.
      TIFFWriteEncodedStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
      // Planes are the outer loop because the strips of a plane are stored together and a
      // compressed strip can be written only in the order of its rows. With 5 rows a strip, a
      // three-plane picture of 21 rows has 15 strips.
      for (int p = 0; p < planes; ++p)
        for (int y = 0; y < l.Height; ++y) {
          TBytes row = PackRow(l, y, p * perPlane, perPlane, l.Width);
          TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), static_cast<uint16_t>(p));
        }
    }
  }
  // Closing writes out the last strip and the directory, so the file can be read back only after
  // it.
  TIFFClose(tif);
  TBytes bytes = ReadFile(path);
  std::filesystem::remove(path);
  return bytes;
}

// Aborted and Reason are filled through pointers held by the progress record, the others through
// DecodeTiff's reference arguments. Alpha stays null when the picture brings no mask, which tests
// check before using it.
struct TDecoded {
  bool Aborted = false;
  int Images = 0;
  std::unique_ptr<TIEMask> Alpha;
  std::string Reason;
};

// Params goes both ways: a test sets the page, tile or native format in it before the call and
// reads the image count, orientation or decoded rows from it afterwards. The stream reads from
// File directly, without a copy of its own made here.
TDecoded Decode(const TBytes& File, TIEBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha = false) {
  vcl::TReadOnlyMemoryStream stream(File.data(), static_cast<int64_t>(File.size()));
  TDecoded d;
  TProgressRec progress;
  progress.Aborting = &d.Aborted;
  progress.Reason = &d.Reason;
  DecodeTiff(stream, &Bitmap, d.Images, Params, progress, d.Alpha, {.IgnoreAlpha = IgnoreAlpha});
  return d;
}

// A sample of Bits bits in 8 bits: the most significant 8, narrower samples spread over 0..255.
uint8_t To8(uint32_t v, int Bits) {
  // Wide samples are cut, not rounded: 0xABCD in 16 bits gives 0xAB. Narrow ones are scaled with
  // rounding so that the largest value reaches 255: a 4-bit 1 gives (255 + 7) / 15 = 17, a 3-bit 5
  // gives (1275 + 3) / 7 = 182.
  if (Bits >= 8) return static_cast<uint8_t>(v >> (Bits - 8));
  return static_cast<uint8_t>((v * 255 + ((1u << Bits) - 1) / 2) / ((1u << Bits) - 1));
}

// What each layout must give, computed from the samples written: 8-bit blue, green, red per pixel.
TRGB Expected(const TLayout& l, int x, int y) {
  // The samples are computed again rather than read from the file, so a mistake in reading cannot
  // hide in the expectation. The braces of TRGB list blue first, hence s(2), s(1), s(0) for RGB.
  auto s = [&](int i) { return Sample(x, y, i, l.Bits); };
  auto to8 = [&](uint32_t v) { return To8(v, l.Bits); };
  switch (l.Photometric) {
    case PHOTOMETRIC_MINISBLACK: return {to8(s(0)), to8(s(0)), to8(s(0))};
    case PHOTOMETRIC_MINISWHITE: {
      // Inversion comes after the reduction to 8 bits. For a 12-bit sample 0x123 that is 255 -
      // 0x12 = 237.
      const auto v = static_cast<uint8_t>(255 - to8(s(0)));
      return {v, v, v};
    }
    case PHOTOMETRIC_PALETTE: {
      // Indices of 12 and 16 bits exceed 255, and the casts keep the low byte just as the colour
      // map's formulas do: for index 300 green is 255 - 300, which wraps to 211 in both places.
      const uint32_t i = s(0);
      return {static_cast<uint8_t>(i * 31 % 256), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)};
    }
    default: return {to8(s(2)), to8(s(1)), to8(s(0))};
  }
}

// Without a native format asked for, grey, palette and RGB layouts of every depth listed come out
// as ie24RGB, which lets one comparison serve the whole table.
TEST(TiffImage, LayoutsDecodeToTheSamplesWritten) {
  const TLayout layouts[] = {
      {"RGB 8", 2, 8, 3},
      {"RGB 8 big-endian LZW predictor", 2, 8, 3, 1, 5, 2, false, true},
      {"RGB 16 big-endian deflate predictor", 2, 16, 3, 1, 8, 2, false, true},
      {"RGB 16 little-endian LZW predictor", 2, 16, 3, 1, 5, 2},
      {"RGB 8 planar PackBits", 2, 8, 3, 2, 32773},
      {"RGB 16 planar deflate predictor, big-endian", 2, 16, 3, 2, 8, 2, false, true},
      {"RGB 8 tiled LZW", 2, 8, 3, 1, 5, 1, true},
      {"RGB 8 tiled LZW predictor", 2, 8, 3, 1, 5, 2, true},
      {"RGB 8 tiled planar deflate predictor", 2, 8, 3, 2, 8, 2, true},
      {"RGB 8 with an unspecified fourth sample", 2, 8, 4, 1, 1, 1, false, false, {0}},
      {"grey 8", 1, 8, 1},
      {"grey 8 WhiteIsZero deflate predictor", 0, 8, 1, 1, 8, 2},
      {"grey 16 big-endian LZW predictor tiled", 1, 16, 1, 1, 5, 2, true, true},
      {"grey 4", 1, 4, 1},
      {"grey 2 tiled", 1, 2, 1, 1, 1, 1, true},
      {"grey 6 LZW", 1, 6, 1, 1, 5},
      {"palette 8 LZW", 3, 8, 1, 1, 5},
      {"palette 4 tiled", 3, 4, 1, 1, 1, 1, true},
      {"palette 2", 3, 2, 1},
      // Every other integer depth, into 8 bits as 16-bit samples go.
      {"RGB 1", 2, 1, 3},
      {"RGB 2", 2, 2, 3},
      {"RGB 4 planar", 2, 4, 3, 2},
      {"RGB 10 LZW", 2, 10, 3, 1, 5},
      {"RGB 12 planar", 2, 12, 3, 2},
      {"RGB 14 big-endian tiled", 2, 14, 3, 1, 1, 1, true, true},
      {"RGB 24", 2, 24, 3},
      {"RGB 24 big-endian planar", 2, 24, 3, 2, 1, 1, false, true},
      {"RGB 32 deflate predictor", 2, 32, 3, 1, 8, 2},
      {"RGB 32 big-endian planar", 2, 32, 3, 2, 1, 1, false, true},
      {"RGBA 4-4-4-4", 2, 4, 4, 1, 5, 1, false, false, {2}},
      {"grey 10", 1, 10, 1},
      {"grey 12 WhiteIsZero", 0, 12, 1},
      {"grey 14 tiled", 1, 14, 1, 1, 1, 1, true},
      {"grey 24 big-endian", 1, 24, 1, 1, 5, 1, false, true},
      {"grey 32 LZW predictor", 1, 32, 1, 1, 5, 2},
      {"palette 16 LZW", 3, 16, 1, 1, 5},
      {"palette 12", 3, 12, 1},
  };
  for (const TLayout& l : layouts) {
    SCOPED_TRACE(l.Name);
    const TBytes file = Write(l);
    TIEBitmap bitmap;
    TIOParams params(nullptr);
    const TDecoded d = Decode(file, bitmap, params);
    ASSERT_FALSE(d.Aborted);
    ASSERT_EQ(bitmap.PixelFormat(), ie24RGB);
    ASSERT_EQ(bitmap.Width(), l.Width);
    ASSERT_EQ(bitmap.Height(), l.Height);
    // The post-increment in the condition below makes the first mismatch report its position while
    // the later ones are merely counted, so a broken layout gives one readable failure instead of
    // 777.
    int wrong = 0;
    for (int y = 0; y < l.Height; ++y)
      for (int x = 0; x < l.Width; ++x)
        if (!(bitmap.GetPixels_ie24RGB(x, y) == Expected(l, x, y)) && wrong++ == 0)
          ADD_FAILURE() << "first wrong pixel " << x << "," << y;
    EXPECT_EQ(wrong, 0);
  }
}

// The codings beyond TIFF 6.0 that libtiff writes (ZSTD, LZMA, WebP, LERC, JBIG), with their predictors.
TEST(TiffImage, LibraryCodingsDecodeToTheSamplesWritten) {
  // These settings belong to the codecs and are not available before the compression is set, which
  // is why they are passed as Write's More. Lossless WebP is needed for an exact comparison with
  // the samples.
  const auto lossless = [](TIFF* t) { TIFFSetField(t, TIFFTAG_WEBP_LOSSLESS, 1); };
  const auto lercDeflate = [](TIFF* t) { TIFFSetField(t, TIFFTAG_LERC_ADD_COMPRESSION, LERC_ADD_COMPRESSION_DEFLATE); };
  const auto lercZstd = [](TIFF* t) { TIFFSetField(t, TIFFTAG_LERC_ADD_COMPRESSION, LERC_ADD_COMPRESSION_ZSTD); };
  const struct {
    TLayout Layout;
    std::function<void(TIFF*)> More = nullptr;
  } cases[] = {
      {{"RGB 8 ZSTD predictor", 2, 8, 3, 1, COMPRESSION_ZSTD, 2}},
      {{"RGB 16 planar ZSTD big-endian", 2, 16, 3, 2, COMPRESSION_ZSTD, 1, false, true}},
      {{"grey 16 LZMA predictor big-endian tiled", 1, 16, 1, 1, COMPRESSION_LZMA, 2, true, true}},
      {{"palette 4 LZMA", 3, 4, 1, 1, COMPRESSION_LZMA}},
      {{"RGB 8 WebP lossless", 2, 8, 3, 1, COMPRESSION_WEBP}, lossless},
      {{"RGBA 8 WebP lossless tiled", 2, 8, 4, 1, COMPRESSION_WEBP, 1, true, false, {2}}, lossless},
      {{"RGB 8 LERC", 2, 8, 3, 1, COMPRESSION_LERC}},
      {{"grey 16 LERC big-endian", 1, 16, 1, 1, COMPRESSION_LERC, 1, false, true}},
      {{"grey 16 LERC, deflate over it", 1, 16, 1, 1, COMPRESSION_LERC}, lercDeflate},
      {{"RGB 16 planar LERC tiled, ZSTD over it", 2, 16, 3, 2, COMPRESSION_LERC, 1, true}, lercZstd},
      {{"grey 1 JBIG", 1, 1, 1, 1, COMPRESSION_JBIG}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Layout.Name);
    const TLayout& l = c.Layout;
    // What this build can decode decides which cases run; a coding left out of the build is passed
    // over without failing the test.
    if (!TIFFLibraryCoding(l.Compression)) continue;  // JBIG in builds with IE_WITH_JBIG
    TIEBitmap bitmap;
    TIOParams params(nullptr);
    const TDecoded d = Decode(Write(l, c.More), bitmap, params);
    ASSERT_FALSE(d.Aborted) << d.Reason;
    // One-bit pictures stay bilevel, so they are compared as bits, a set bit being white; the rest
    // are compared as 24-bit colour. Pixels with zero alpha are left out of the count.
    int wrong = 0;
    for (int y = 0; y < l.Height; ++y)
      for (int x = 0; x < l.Width; ++x)
        if (l.Samples == 4 && Sample(x, y, 3, 8) == 0) continue;  // WebP need not keep a hidden pixel's colour
        else wrong += l.Bits == 1 ? bitmap.GetPixels_ie1g(x, y) != (Sample(x, y, 0, 1) == 1)
                                  : !(bitmap.GetPixels_ie24RGB(x, y) == Expected(l, x, y));
    EXPECT_EQ(wrong, 0);
  }
}

// With NativePixelFormat set, the decoder chooses a bitmap format near the stored one instead of
// ie24RGB. Samples of 10 and 12 bits are shifted up to fill 16 (a 12-bit 0xABC becomes 0xABC0),
// 32-bit ones keep their high half, and CMYK is held in 8 bits with its values inverted.
TEST(TiffImage, NativePixelFormatsKeepTheSamples) {
  struct TCase {
    TLayout Layout;
    TIEPixelFormat Format;
    std::function<bool(TIEBitmap&, const TLayout&, int, int)> Same;
  } cases[] = {
      {{"grey 16", 1, 16, 1, 1, 5, 2, false, true}, ie16g,
       [](TIEBitmap& b, const TLayout& l, int x, int y) { return b.GetPixels_ie16g(x, y) == Sample(x, y, 0, 16); }},
      {{"grey 8 WhiteIsZero", 0, 8, 1}, ie8g,
       [](TIEBitmap& b, const TLayout& l, int x, int y) { return b.GetPixels_ie8(x, y) == 255 - Sample(x, y, 0, 8); }},
      {{"palette 8", 3, 8, 1}, ie8p,
       [](TIEBitmap& b, const TLayout& l, int x, int y) {
         // The pixel has to hold the index itself, not a colour, and the palette is checked at
         // entry 3, where the map written is blue 3 * 31 = 93, green 255 - 3 = 252 and red 3 * 7 =
         // 21.
         return b.GetPixels_ie8(x, y) == Sample(x, y, 0, 8) && b.GetPalette(3) == TRGB{93, 252, 21};
       }},
      {{"RGB 16 planar", 2, 16, 3, 2, 8, 2, true, true}, ie48RGB,
       [](TIEBitmap& b, const TLayout& l, int x, int y) {
         const TRGB48 p = b.GetPixels_ie48RGB(x, y);
         return p.r == Sample(x, y, 0, 16) && p.g == Sample(x, y, 1, 16) && p.b == Sample(x, y, 2, 16);
       }},
      {{"CMYK 8", 5, 8, 4, 1, 5, 2}, ieCMYK,
       [](TIEBitmap& b, const TLayout& l, int x, int y) {
         // TIFF stores the amount of ink while the bitmap holds its complement, so a stored 0 is
         // expected as 255 in each of the four channels.
         const TCMYK p = b.GetPixels_ieCMYK(x, y);
         return p == TCMYK{static_cast<uint8_t>(255 - Sample(x, y, 0, 8)), static_cast<uint8_t>(255 - Sample(x, y, 1, 8)),
                           static_cast<uint8_t>(255 - Sample(x, y, 2, 8)), static_cast<uint8_t>(255 - Sample(x, y, 3, 8))};
       }},
      {{"CMYK 16 planar", 5, 16, 4, 2}, ieCMYK,
       [](TIEBitmap& b, const TLayout& l, int x, int y) {
         // The high byte is taken first and then inverted: a stored 0x1234 gives 255 - 0x12 = 237.
         // The last plane is the one looked at, so a plane read from the wrong place would show.
         return b.GetPixels_ieCMYK(x, y).k == 255 - (Sample(x, y, 3, 16) >> 8);
       }},
      {{"CMYK 12 planar", 5, 12, 4, 2}, ieCMYK,
       [](TIEBitmap& b, const TLayout& l, int x, int y) {
         return b.GetPixels_ieCMYK(x, y).c == 255 - (Sample(x, y, 0, 12) >> 4);
       }},
      {{"CMYK 4", 5, 4, 4}, ieCMYK,
       [](TIEBitmap& b, const TLayout& l, int x, int y) { return b.GetPixels_ieCMYK(x, y).y == 255 - 17 * Sample(x, y, 2, 4); }},
      {{"grey 12, the nearest native format", 1, 12, 1}, ie16g,
       [](TIEBitmap& b, const TLayout& l, int x, int y) { return b.GetPixels_ie16g(x, y) == Sample(x, y, 0, 12) << 4; }},
      {{"grey 4", 1, 4, 1}, ie8g,
       [](TIEBitmap& b, const TLayout& l, int x, int y) { return b.GetPixels_ie8(x, y) == 17 * Sample(x, y, 0, 4); }},
      {{"RGB 10", 2, 10, 3}, ie48RGB,
       [](TIEBitmap& b, const TLayout& l, int x, int y) { return b.GetPixels_ie48RGB(x, y).g == Sample(x, y, 1, 10) << 6; }},
      {{"RGB 32", 2, 32, 3}, ie48RGB,
       [](TIEBitmap& b, const TLayout& l, int x, int y) { return b.GetPixels_ie48RGB(x, y).b == Sample(x, y, 2, 32) >> 16; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Layout.Name);
    TIEBitmap bitmap;
    TIOParams params(nullptr);
    // This has to be set before the decode, as the format of the bitmap is settled while it runs.
    params.NativePixelFormat = true;
    ASSERT_FALSE(Decode(Write(c.Layout), bitmap, params).Aborted);
    ASSERT_EQ(bitmap.PixelFormat(), c.Format);
    int wrong = 0;
    for (int y = 0; y < c.Layout.Height; ++y)
      for (int x = 0; x < c.Layout.Width; ++x) wrong += !c.Same(bitmap, c.Layout, x, y);
    EXPECT_EQ(wrong, 0);
  }
}

TEST(TiffImage, BilevelRowsKeepTheirBitsWhateverTheCoding) {
  // 1 means white in the bitmap: WhiteIsZero data is flipped when stored uncompressed or LZW, not for fax
  // coding (whose decoder writes white as 1 already).
  for (const TLayout& l : {TLayout{"WhiteIsZero LZW", 0, 1, 1, 1, 5}, TLayout{"BlackIsZero", 1, 1, 1},
                           TLayout{"WhiteIsZero Group 4", 0, 1, 1, 1, 4}, TLayout{"WhiteIsZero Group 3 tiled", 0, 1, 1, 1, 3, 1, true}}) {
    SCOPED_TRACE(l.Name);
    TIEBitmap bitmap;
    TIOParams params(nullptr);
    ASSERT_FALSE(Decode(Write(l), bitmap, params).Aborted);
    ASSERT_EQ(bitmap.PixelFormat(), ie1g);
    int wrong = 0;
    // White is sample 1 in BlackIsZero files and sample 0 in WhiteIsZero files. The comparison of
    // the two conditions covers both: for Photometric 0 a sample of 0 makes both sides false, so
    // the expected bit is 1.
    for (int y = 0; y < l.Height; ++y)
      for (int x = 0; x < l.Width; ++x)
        wrong += bitmap.GetPixels_ie1g(x, y) != ((Sample(x, y, 0, 1) == 1) == (l.Photometric == 1));
    EXPECT_EQ(wrong, 0);
  }
}

// Three outcomes are told apart: no extra sample gives no mask, an extra sample of unspecified
// meaning gives a mask that stays opaque, and a declared alpha fills the mask with its values.
// Associated alpha also changes the colours, since they were stored multiplied by it.
TEST(TiffImage, AlphaGoesToTheMask) {
  struct TCase {
    TLayout Layout;
    bool Mask;            // a mask comes back
    bool AlphaSample;     // it holds the last sample (else it stays opaque)
    bool Associated;      // colours were divided by the alpha
  } cases[] = {
      {{"RGBA unassociated", 2, 8, 4, 1, 5, 2, false, false, {2}}, true, true, false},
      {{"RGBA associated planar", 2, 8, 4, 2, 8, 1, false, false, {1}}, true, true, true},
      {{"RGBA unspecified", 2, 8, 4, 1, 1, 1, false, false, {0}}, true, false, false},
      {{"RGB 16 with alpha", 2, 16, 4, 1, 8, 2, false, true, {2}}, true, true, false},
      {{"grey and alpha", 1, 8, 2, 1, 1, 1, true, false, {2}}, true, true, false},
      {{"RGBA 4-4-4-4", 2, 4, 4, 1, 1, 1, false, false, {2}}, true, true, false},
      {{"grey and alpha 12 planar", 1, 12, 2, 2, 1, 1, false, false, {2}}, true, true, false},
      {{"RGB", 2, 8, 3}, false, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Layout.Name);
    const TLayout& l = c.Layout;
    TIEBitmap bitmap;
    TIOParams params(nullptr);
    TDecoded d = Decode(Write(l), bitmap, params);
    ASSERT_FALSE(d.Aborted);
    ASSERT_EQ(d.Alpha != nullptr, c.Mask);
    if (!d.Alpha) continue;
    ASSERT_EQ(d.Alpha->Width(), l.Width);
    const int last = l.Samples - 1;
    int wrong = 0;
    for (int y = 0; y < l.Height; ++y)
      for (int x = 0; x < l.Width; ++x) {
        // Alpha is brought to 8 bits by the same rule as colour: a 12-bit sample loses its low 4
        // bits, a 4-bit one is multiplied by 17.
        const uint32_t a = To8(Sample(x, y, last, l.Bits), l.Bits);
        wrong += d.Alpha->GetPixel(x, y) != static_cast<int>(c.AlphaSample ? a : 255);
        if (c.Associated) {
          // Dividing by alpha can exceed the range, so the result is clipped: red 100 with alpha
          // 200 gives 127, with alpha 50 it gives 255. An alpha of 0 is replaced by 1 to avoid the
          // division by zero.
          const uint32_t red = std::min<uint32_t>(Sample(x, y, 0, 8) * 255 / std::max<uint32_t>(a, 1), 255);
          wrong += bitmap.GetPixels_ie24RGB(x, y).r != red;
        }
      }
    EXPECT_EQ(wrong, 0);
    // Full has to agree with the contents: true for the mask left opaque, false once real alpha
    // values were put in.
    EXPECT_EQ(d.Alpha->Full(), !c.AlphaSample);
  }
  // Ignored alpha: no mask.
  TIEBitmap bitmap;
  TIOParams params(nullptr);
  EXPECT_EQ(Decode(Write({"RGBA", 2, 8, 4, 1, 1, 1, false, false, {2}}), bitmap, params, true).Alpha, nullptr);
}

// Each tile is filled with page * 100 + tile number, so a single pixel tells which page and which
// tile it came from. The pages also differ in height (20, 21 and 22), which shows a wrong page
// even before a pixel is read.
TEST(TiffImage, PagesSubImagesAndSingleTiles) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ie_tiff_pages_" + std::to_string(::getpid()) + ".tif")).string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  for (int page = 0; page < 3; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 40);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 20 + page);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    // 40 pixels across and 20 to 22 rows need 3 x 2 tiles, numbered row by row from 0 to 5. The
    // count depends on the size tags, so they are set first.
    for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); ++t) {
      TBytes tile(256, static_cast<uint8_t>(page * 100 + t));
      TIFFWriteEncodedTile(tif, t, tile.data(), 256);
    }
    // Writing the directory closes the page and begins an empty one, which is why the loop sets
    // all tags again for each page.
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  const TBytes file = ReadFile(path);
  std::filesystem::remove(path);

  TIEBitmap bitmap;
  TIOParams params(nullptr);
  // Pages count from 0, so 2 is the last of the three, the one 22 rows high.
  params.TIFF_ImageIndex = 2;
  TDecoded d = Decode(file, bitmap, params);
  EXPECT_FALSE(d.Aborted);
  EXPECT_EQ(d.Images, 3);
  EXPECT_EQ(params.ImageCount(), 3);
  EXPECT_EQ(bitmap.Height(), 22);
  EXPECT_EQ(bitmap.GetPixels_ie24RGB(39, 21).r, 205);  // the last of 3 x 2 tiles

  params.TIFF_ImageIndex = 1;
  // Tile 4 is the middle one of the lower row. It comes back at its full 16 x 16 although the page
  // ends at row 20, and the pixel checked lies in that padding. The same bitmap is used again and
  // takes the new size.
  params.TIFF_GetTile = 4;
  d = Decode(file, bitmap, params);
  EXPECT_EQ(bitmap.Width(), 16);
  EXPECT_EQ(bitmap.Height(), 16);
  EXPECT_EQ(bitmap.GetPixels_ie24RGB(15, 15).r, 104);

  // Past the last page: nothing is read and nothing fails.
  TIEBitmap untouched;
  TIOParams past(nullptr);
  // The pages are 0 to 2, so 3 is the first index past the end. A fresh bitmap is used because the
  // check is that it stays empty.
  past.TIFF_ImageIndex = 3;
  d = Decode(file, untouched, past);
  EXPECT_FALSE(d.Aborted);
  EXPECT_EQ(untouched.Width(), 0);
}

TEST(TiffImage, SubIndexDecodesTheSubImage) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ie_tiff_subifd_" + std::to_string(::getpid()) + ".tif")).string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  uint64_t offsets[1] = {0};
  for (int image = 0; image < 2; ++image) {
    const int w = image == 0 ? 30 : 12, h = image == 0 ? 20 : 8;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // The tag has to be set before the main directory is written: libtiff then links the next
    // directory below this one instead of adding it to the chain of pages, and fills in the
    // offset, for which the zero is a placeholder.
    if (image == 0) TIFFSetField(tif, TIFFTAG_SUBIFD, 1, offsets);  // the next directory is its sub-image
    TBytes row(static_cast<size_t>(w), static_cast<uint8_t>(image == 0 ? 10 : 200));
    for (int y = 0; y < h; ++y) TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  const TBytes file = ReadFile(path);
  std::filesystem::remove(path);
  // With -1 the main image is decoded, with 0 its first sub-image. Size and grey value differ
  // between the two (30 wide and 10, 12 wide and 200), so either check alone would show the wrong
  // one.
  for (int sub : {-1, 0}) {
    SCOPED_TRACE(sub);
    TIEBitmap bitmap;
    TIOParams params(nullptr);
    params.TIFF_SubIndex = sub;
    ASSERT_FALSE(Decode(file, bitmap, params).Aborted);
    EXPECT_EQ(bitmap.Width(), sub < 0 ? 30 : 12);
    EXPECT_EQ(bitmap.GetPixels_ie24RGB(5, 5).g, sub < 0 ? 10 : 200);
  }
}

// The eight orientations are the eight ways to turn and mirror a rectangle. The picture is not
// square and its samples differ from pixel to pixel, so a wrong turn shows in the size or in the
// samples, and the mask must take the same turn as the colours.
TEST(TiffImage, OrientationTurnsPictureAndMaskUpright) {
  // A 3 x 2 grey picture with alpha; the corner pixel (0, 0) holds 10, (2, 0) 30, (0, 1) 40.
  const TLayout l{"grey and alpha", 1, 8, 2, 1, 1, 1, false, false, {2}, 1, 3, 2};
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const TBytes file = Write(l, [&](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, orientation); });
    TIEBitmap bitmap;
    TIOParams params(nullptr);
    params.TIFF_EnableAdjustOrientation = true;
    TDecoded d = Decode(file, bitmap, params);
    ASSERT_FALSE(d.Aborted);
    // Orientations 5 to 8 exchange rows and columns, so the upright picture is 2 wide and 3 high.
    const bool turned = orientation >= 5;
    ASSERT_EQ(bitmap.Width(), turned ? 2 : 3);
    ASSERT_EQ(d.Alpha->Width(), turned ? 2 : 3);
    // Where the stored pixel (sx, sy) lands when shown upright.
    for (int sy = 0; sy < 2; ++sy)
      for (int sx = 0; sx < 3; ++sx) {
        // Orientation 1 has no case and keeps these starting values. For 6, a quarter turn
        // clockwise, the stored top right pixel (2, 0) goes to x = 1 - 0 = 1, y = 2, the bottom
        // right corner of the upright picture.
        int x = sx, y = sy;
        switch (orientation) {
          case 2: x = 2 - sx; break;
          case 3: x = 2 - sx; y = 1 - sy; break;
          case 4: y = 1 - sy; break;
          case 5: x = sy; y = sx; break;
          case 6: x = 1 - sy; y = sx; break;
          case 7: x = 1 - sy; y = 2 - sx; break;
          case 8: x = sy; y = 2 - sx; break;
        }
        EXPECT_EQ(bitmap.GetPixels_ie24RGB(x, y).g, Sample(sx, sy, 0, 8)) << sx << "," << sy;
        EXPECT_EQ(d.Alpha->GetPixel(x, y), static_cast<int>(Sample(sx, sy, 1, 8)));
      }
    // Turning the picture does not reset the value reported: params still tells the orientation
    // the file declared.
    EXPECT_EQ(params.TIFF_Orientation(), orientation);
  }
}

// A picture of raw blocks written as they are (any layout libtiff's encoders do not make).
TBytes WriteRaw(const std::function<void(TIFF*)>& Tags, const std::vector<TBytes>& Strips) {
  // Raw strips bypass libtiff's encoders and its byte swapping, so the caller's bytes must already
  // be in the file's byte order and coding. Tags has to set everything the layout needs, including
  // the rows per strip that match the data given.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ie_tiff_raw_" + std::to_string(::getpid()) + ".tif")).string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  Tags(tif);
  for (size_t i = 0; i < Strips.size(); ++i)
    TIFFWriteRawStrip(tif, static_cast<uint32_t>(i), const_cast<uint8_t*>(Strips[i].data()),
                      static_cast<tmsize_t>(Strips[i].size()));
  TIFFClose(tif);
  TBytes bytes = ReadFile(path);
  std::filesystem::remove(path);
  return bytes;
}

// Subsampled YCbCr without JPEG, and the file's own coefficients and reference range, against libtiff's RGBA
// rendering of the same file (within rounding: libtiff converts through fixed-point tables).
TEST(TiffImage, YCbCrAsLibtiffRendersIt) {
  struct TCase {
    uint16_t H, V;
    bool Bt709;
  } cases[] = {{1, 1, false}, {2, 1, false}, {2, 2, false}, {4, 1, true}, {1, 2, true}, {4, 2, false}};
  const int w = 19, h = 10;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.H) + "x" + std::to_string(c.V) + (c.Bt709 ? " BT.709" : ""));
    // Blocks are rounded up so that the edges are covered: 19 pixels at 4 across need 5 blocks, 10
    // rows at 2 down need 5. The samples beyond the picture are stored all the same and must not
    // be shown.
    const int across = (w + c.H - 1) / c.H, down = (h + c.V - 1) / c.V;
    TBytes data;
    // A data unit is H * V luma samples followed by one Cb and one Cr shared by them. For 4 x 2
    // that makes 10 bytes, and 5 x 5 units make a strip of 250 bytes.
    for (int u = 0; u < across * down; ++u) {
      for (int k = 0; k < c.H * c.V; ++k) data.push_back(static_cast<uint8_t>(40 + (u * 37 + k * 23) % 180));
      data.push_back(static_cast<uint8_t>(128 + (u * 13) % 90 - 45));
      data.push_back(static_cast<uint8_t>(128 - (u * 7) % 80 + 40));
    }
    const TBytes file = WriteRaw(
        [&](TIFF* t) {
          TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
          TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
          TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
          TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
          TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
          TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, c.H, c.V);
          TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
          if (c.Bt709) {
            // Both tags are needed for this case: the coefficients change the conversion matrix,
            // and the reference range makes luma 16 black and 235 white instead of 0 and 255. The
            // other cases leave them out and so try the defaults.
            float coefficients[3] = {0.2126f, 0.7152f, 0.0722f};
            float range[6] = {16, 235, 128, 240, 128, 240};
            TIFFSetField(t, TIFFTAG_YCBCRCOEFFICIENTS, coefficients);
            TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, range);
          }
        },
        {data});
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("ie_tiff_ycbcr_" + std::to_string(::getpid()) + ".tif")).string();
    // The stream is a temporary, destroyed at the end of the statement, so the file is written out
    // and closed before libtiff opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    std::vector<uint32_t> rgba(static_cast<size_t>(w * h));
    // The orientation is given because libtiff otherwise puts the bottom row first; top left makes
    // rgba[y * w + x] the same pixel as the bitmap's (x, y). The final 0 lets it go on after
    // errors.
    ASSERT_TRUE(TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0));
    TIFFClose(tif);
    std::filesystem::remove(path);

    TIEBitmap bitmap;
    TIOParams params(nullptr);
    ASSERT_FALSE(Decode(file, bitmap, params).Aborted);
    // The largest difference over the three channels of all pixels is kept, so one badly converted
    // pixel fails the case even when the average is close.
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint32_t want = rgba[static_cast<size_t>(y * w + x)];
        const TRGB have = bitmap.GetPixels_ie24RGB(x, y);
        worst = std::max({worst, std::abs(have.r - static_cast<int>(TIFFGetR(want))),
                          std::abs(have.g - static_cast<int>(TIFFGetG(want))),
                          std::abs(have.b - static_cast<int>(TIFFGetB(want)))});
      }
    EXPECT_LE(worst, 3);
  }
}

// Separate YCbCr planes are each as large as the picture whatever YCbCrSubSampling says (libtiff reads and
// writes them so, and Pillow and ImageMagick agree): a subsampled planar file decodes as its 4:4:4 twin. The
// 4:1:0 layout (4 x 2) once read past the end of its rows.
TEST(TiffImage, PlanarYCbCrIgnoresSubsampling) {
  const int w = 19, h = 10;
  // The three files for one compression differ in nothing but the subsampling tag: each plane gets
  // h rows of w samples whatever H and V say. Any difference from the 1 x 1 twin therefore comes
  // from the tag being applied to separate planes.
  auto file = [&](uint16_t H, uint16_t V, uint16_t Compression) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("ie_tiff_planar_ycbcr_" + std::to_string(::getpid()) + ".tif")).string();
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, H, V);
    TIFFSetField(t, TIFFTAG_COMPRESSION, Compression);
    // Strips of 4 rows split the 10 rows into 4, 4 and 2, so each plane also has a short last
    // strip.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
    for (uint16_t p = 0; p < 3; ++p)
      for (int y = 0; y < h; ++y) {
        TBytes row(w);
        // Luma runs from 40 to 219, while the chroma planes stay in separate ranges, 120 to 149
        // and 140 to 169. Planes mixed up or read at half width would change the colours.
        for (int x = 0; x < w; ++x) row[static_cast<size_t>(x)] = static_cast<uint8_t>(p == 0 ? 40 + (x * 7 + y * 11) % 180 : 100 + p * 20 + (x + y) % 30);
        TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), p);
      }
    TIFFClose(t);
    TBytes bytes = ReadFile(path);
    std::filesystem::remove(path);
    return bytes;
  };
  for (const uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
    TIEBitmap twin;
    TIOParams twinParams(nullptr);
    // The twin is decoded once for each compression and serves as the reference for the four
    // subsamplings that follow.
    ASSERT_FALSE(Decode(file(1, 1, compression), twin, twinParams).Aborted);
    for (const auto& [H, V] : {std::pair<uint16_t, uint16_t>{2, 1}, {2, 2}, {4, 2}, {4, 4}}) {
      SCOPED_TRACE(testing::Message() << H << "x" << V << " compression " << compression);
      TIEBitmap bitmap;
      TIOParams params(nullptr);
      ASSERT_FALSE(Decode(file(H, V, compression), bitmap, params).Aborted);
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) wrong += !(bitmap.GetPixels_ie24RGB(x, y) == twin.GetPixels_ie24RGB(x, y));
      EXPECT_EQ(wrong, 0);
    }
  }
}

// Samples wider than the conversions need give the pictures of their narrow forms: 16-bit CIE Lab those of
// its high bytes, 64-bit and half floats those of the same values in 32 bits.
TEST(TiffImage, WideSamplesGiveThePicturesOfTheirNarrowForms) {
  const int w = 7, h = 3;
  // Each picture is one uncompressed strip of w * h pixels, written raw. Format is the
  // SampleFormat tag: 1 for the Lab integers, 3 for floating point.
  auto file = [&](uint16_t Photometric, uint16_t Bits, uint16_t Samples, uint16_t Format, const TBytes& Data) {
    return WriteRaw(
        [&](TIFF* t) {
          TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
          TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
          TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, Bits);
          TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, Samples);
          TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, Format);
          TIFFSetField(t, TIFFTAG_PHOTOMETRIC, Photometric);
          TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        },
        {Data});
  };
  TBytes lab8, lab16, float32, float64, half, rgb32, rgb64, rgbHalf;
  // The bytes are appended in host order, which is right because WriteRaw opens its file in host
  // order too and raw strips are not swapped.
  auto put = [](TBytes& To, auto Value) {
    To.insert(To.end(), reinterpret_cast<const uint8_t*>(&Value), reinterpret_cast<const uint8_t*>(&Value) + sizeof Value);
  };
  for (int i = 0; i < w * h; ++i) {
    for (int k = 0; k < 3; ++k) {
      // L rises from 0 to 240, while a and b start below zero and wrap into a byte, so their
      // signed reading is tried on both sides of 0. The 16-bit form gets a changing low byte that
      // must not affect the picture.
      const auto v = static_cast<uint8_t>(k == 0 ? i * 12 : static_cast<uint8_t>(i * 9 - 100 + k * 60));
      lab8.push_back(v);
      lab16.insert(lab16.end(), {static_cast<uint8_t>(i * 5), v});  // little-endian: low byte first
      // Multiples of 1/64 in 0..1, which half precision holds exactly.
      const float c = static_cast<float>((i * 3 + k * 17) % 65) / 64.0f;
      put(rgb32, c), put(rgb64, static_cast<double>(c)), put(rgbHalf, static_cast<_Float16>(c));
    }
    // Grey runs from -0.5 to 2.0 in steps of 1/8, which half precision holds exactly. Values below
    // 0 and above 1 are included, so the widths must also agree on what happens outside the usual
    // range.
    const float f = static_cast<float>(i) / 8.0f - 0.5f;
    put(float32, f), put(float64, static_cast<double>(f)), put(half, static_cast<_Float16>(f));
  }
  // Floating point at 16, 32 and 64 bits, grey and RGB, gives one picture at each width.
  const std::pair<TBytes, TBytes> pairs[] = {
      {file(PHOTOMETRIC_CIELAB, 8, 3, 1, lab8), file(PHOTOMETRIC_CIELAB, 16, 3, 1, lab16)},
      {file(PHOTOMETRIC_MINISBLACK, 32, 1, 3, float32), file(PHOTOMETRIC_MINISBLACK, 64, 1, 3, float64)},
      {file(PHOTOMETRIC_MINISBLACK, 32, 1, 3, float32), file(PHOTOMETRIC_MINISBLACK, 16, 1, 3, half)},
      {file(PHOTOMETRIC_RGB, 32, 3, 3, rgb32), file(PHOTOMETRIC_RGB, 64, 3, 3, rgb64)},
      {file(PHOTOMETRIC_RGB, 32, 3, 3, rgb32), file(PHOTOMETRIC_RGB, 16, 3, 3, rgbHalf)},
  };
  for (const auto& [narrow, wide] : pairs) {
    TIEBitmap a, b;
    TIOParams pa(nullptr), pb(nullptr);
    ASSERT_FALSE(Decode(narrow, a, pa).Aborted);
    ASSERT_FALSE(Decode(wide, b, pb).Aborted);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) wrong += !(a.GetPixels_ie24RGB(x, y) == b.GetPixels_ie24RGB(x, y));
    EXPECT_EQ(wrong, 0);
    // Two decodes that both came out blank would agree as well. Pixels 10 and 0 were given
    // different samples, so finding them different shows that real data was compared.
    EXPECT_FALSE(a.GetPixels_ie24RGB(3, 1) == a.GetPixels_ie24RGB(0, 0));  // not all one colour
  }
}

// The entry of Tag in the first directory of a little-endian classic file.
uint8_t* Entry(TBytes& File, uint16_t Tag) {
  // Bytes 4 to 7 of the header hold the offset of the first directory. It starts with a 2-byte
  // count, followed by entries of 12 bytes: tag at 0, type at 2, count at 4 and the value, or the
  // offset of the values, at 8. The result points into File and is null when the tag is absent, so
  // callers pass tags they know to be there.
  uint32_t at = 0;
  std::memcpy(&at, &File[4], 4);
  const int count = File[at] | File[at + 1] << 8;
  for (int i = 0; i < count; ++i) {
    uint8_t* e = &File[at + 2 + 12 * static_cast<size_t>(i)];
    if ((e[0] | e[1] << 8) == Tag) return e;
  }
  return nullptr;
}

// Layouts no conversion takes fail before anything is allocated, saying what is not read.
TEST(TiffImage, LayoutsNotReadFailWithTheirReason) {
  // Change edits the finished file, for layouts that libtiff refuses to write; without it the file
  // is used as written. The reason is compared in full, because it names the depth, sample count
  // or coding that was turned down.
  struct TCase {
    TLayout Layout;
    const char* Reason;
    std::function<void(TBytes&)> Change = nullptr;
  } cases[] = {
      {{"12-bit YCbCr", 6, 12, 3}, "12-bit YCbCr is not read"},
      {{"2-sample RGB", 2, 8, 2}, "8-bit 2-sample RGB is not read"},
      {{"10-bit LZW with horizontal differencing", 1, 10, 1, 1, 5}, "horizontal differencing on 10-bit samples is not read",
       [](TBytes& f) {
         // libtiff writes no such file: its PlanarConfiguration entry (1, the default) becomes Predictor 2.
         uint8_t* e = Entry(f, 284);
         // The tag number is stored low byte first, so 317 (0x013D) becomes 0x3D, 0x01. The value
         // at offset 8 then reads as 2, horizontal differencing.
         e[0] = 317 & 0xFF, e[1] = 317 >> 8, e[8] = 2;
       }},
      {{"24-bit float", 1, 24, 1, 1, 1, 1, false, false, {}, 3}, "24-bit floating point is not read"},
      {{"transparency mask of 8 bits", 4, 8, 1}, "8-bit transparency mask is not read"},
      // A fuzzed file of 1 KB: 65535 samples of 1 bit in Group 4 took 13 s to unpack what the fax rows never held.
      {{"Group 4 with three samples", 0, 1, 1, 1, 4}, "fax coding of 3 samples a pixel is not read",
       [](TBytes& f) { Entry(f, 277)[8] = 3; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Layout.Name);
    TIEBitmap bitmap;
    TIOParams params(nullptr);
    TBytes file = Write(c.Layout);
    if (c.Change) c.Change(file);
    const TDecoded d = Decode(file, bitmap, params);
    EXPECT_TRUE(d.Aborted);
    EXPECT_EQ(d.Reason, c.Reason);
    // A width of 0 shows that the refusal came before the bitmap was given a size.
    EXPECT_EQ(bitmap.Width(), 0);
  }
}

// A damaged layout fails; where some strips decoded, their rows stay in the picture (rows of no strip cleared).
TEST(TiffImage, DamagedLayoutsFailKeepingWhatDecoded) {
  // Uncompressed, 37 pixels of 3 bytes make rows of 111 bytes. Strips 0 to 3 hold 5 rows each, and
  // strip 4 holds row 20 alone, so damage to the last strip costs one row.
  const TLayout rgb{"RGB", 2, 8, 3};
  struct TCase {
    const char* Name;
    std::function<void(TBytes&)> Damage;
    bool Kept;
    const char* Reason;
  } cases[] = {
      {"the last strip past the end of the file",
       [](TBytes& f) {
         // Five 4-byte offsets do not fit in the entry's own 4 value bytes, so those hold the
         // position of the array. The offset of strip 4 is 4 * 4 = 16 bytes into it.
         uint32_t values = 0;
         std::memcpy(&values, Entry(f, 273) + 8, 4);
         const uint32_t far = 0x7FFFFFF0;
         std::memcpy(&f[values + 16], &far, 4);
       },
       true, "no data in strip 4"},
      {"the last strip cut by the end of the file",
       [](TBytes& f) {
         uint32_t values = 0;
         std::memcpy(&values, Entry(f, 273) + 8, 4);
         const auto near = static_cast<uint32_t>(f.size() - 50);  // 50 of its 111 bytes
         std::memcpy(&f[values + 16], &near, 4);
       },
       true, "data ends early in strip 4"},
      {"no strip offsets", [](TBytes& f) { Entry(f, 273)[0] = 0x99; }, false, "no strip offsets"},
      {"no strip in the file",
       [](TBytes& f) {
         uint32_t values = 0;
         std::memcpy(&values, Entry(f, 273) + 8, 4);
         // The five offsets all become 0x7F7F7F7F, far past the end. With no strip to be found,
         // nothing is kept, unlike the cases where the last strip alone is damaged.
         for (int i = 0; i < 5; ++i) std::memset(&f[values + 4 * i], 0x7F, 4);
       },
       false, "no data in strip 0"},
      {"a picture far larger than its data",
       [](TBytes& f) {
         uint8_t* e = Entry(f, 257);
         e[8] = 0xFF, e[9] = 0x7F;  // 32767 rows
       },
       false, nullptr},
      {"differing bits per sample", [](TBytes& f) {
         uint32_t values = 0;
         // Three 2-byte depths take 6 bytes and so are stored outside the entry. Changing the
         // second one, at offset 2, makes them 8, 16, 8.
         std::memcpy(&values, Entry(f, 258) + 8, 4);
         f[values + 2] = 16;
       }, false, "its samples have differing bits"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes file = Write(rgb);
    c.Damage(file);
    TIEBitmap bitmap;
    TIOParams params(nullptr);
    const TDecoded d = Decode(file, bitmap, params);
    EXPECT_TRUE(d.Aborted);
    // A null Reason stands for the message whose later part is not fixed here; its beginning is
    // checked instead.
    if (c.Reason) EXPECT_EQ(d.Reason, c.Reason);
    else EXPECT_EQ(d.Reason.rfind("it declares 37 x 32767 pixels from ", 0), 0u) << d.Reason;
    if (c.Kept) {
      ASSERT_EQ(bitmap.Width(), rgb.Width);
      // Row 14 is the last row of strip 2, well inside what was decoded. Row 20 belongs to the
      // damaged strip, and its last pixel starts at byte 108, beyond the 50 bytes left in the cut
      // case, so it must be black in both.
      EXPECT_TRUE(bitmap.GetPixels_ie24RGB(36, 14) == Expected(rgb, 36, 14));
      EXPECT_TRUE(bitmap.GetPixels_ie24RGB(36, 20) == (TRGB{0, 0, 0}));  // never decoded: cleared
    }
  }
  // A bad LZW code in strip 2 (rows 10 to 14): the other strips are kept.
  const TLayout lzw{"RGB LZW", 2, 8, 3, 1, 5};
  TBytes file = Write(lzw);
  uint32_t offsets = 0;
  // As above, the entry gives the position of the offset array, and the third offset, 8 bytes in,
  // leads to the data of strip 2. Overwriting its first bytes leaves the strip's length and its
  // neighbours as they were.
  std::memcpy(&offsets, Entry(file, 273) + 8, 4);
  uint32_t strip2 = 0;
  std::memcpy(&strip2, &file[offsets + 8], 4);
  const uint8_t bad[] = {0x80, 0x7F, 0xFF};  // a clear code, then code 511 with no string defined
  std::memcpy(&file[strip2], bad, 3);
  TIEBitmap bitmap;
  TIOParams params(nullptr);
  EXPECT_EQ(Decode(file, bitmap, params).Reason, "LZW code out of range in strip 2");
  ASSERT_EQ(bitmap.Width(), lzw.Width);
  // Rows 9 and 15 are the ones right before and right after the damaged strip, so damage leaking
  // into a neighbour would be seen; 0 and 20 are the ends of the picture.
  for (const int y : {0, 9, 15, 20}) EXPECT_TRUE(bitmap.GetPixels_ie24RGB(30, y) == Expected(lzw, 30, y)) << y;
  EXPECT_TRUE(bitmap.GetPixels_ie24RGB(30, 12) == (TRGB{0, 0, 0}));
  // The count stops at the first gap from the top, although strips 3 and 4 below it decoded.
  EXPECT_EQ(params.DecodedRows, 10);  // the rows above strip 2
}

// Damaged fax data fails its strip from the damaged row on: the rows before it and the other strips stay, the
// rows after it are white, and the load says how many rows from the top decoded. A strip whose data ends
// before its rows, and a tile of bad LZW data, count the same way.
TEST(TiffImage, DamagedFaxAndTilesTellTheRowsThatDecoded) {
  // DecodedRows follows from the block damaged: strip 2 begins at row 10 and strip 1 at row 5,
  // while tile 3 is the first of the second row of tiles (3 across), so the 16 rows above it are
  // complete.
  struct TCase {
    TLayout Layout;
    uint32_t Block;       // the strip or tile damaged
    uint8_t Bytes[3];     // written over its first bytes
    const char* Reason;
    int DecodedRows;
  } cases[] = {
      {{"Group 4", 0, 1, 1, 1, 4}, 2, {0x01, 0x01, 0x01}, "bad fax code in strip 2: damaged after row 10", 10},
      {{"Group 3 two-dimensional", 0, 1, 1, 1, 3}, 1, {0x00, 0x10, 0x00}, "end of line inside a fax row in strip 1: damaged after row 5", 5},
      {{"LZW tiles", 2, 8, 3, 1, 5, 1, true}, 3, {0x80, 0x7F, 0xFF}, "LZW code out of range in tile 3", 16},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Layout.Name);
    TBytes file = Write(c.Layout, [&](TIFF* tif) {
      // Two-dimensional coding is an option of Group 3 in libtiff and is set through More, after
      // the compression; the other layouts have no such tag to set.
      if (c.Layout.Compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
    });
    uint32_t offsets = 0, block = 0;
    // Tiled files keep their block offsets under tag 324, stripped ones under 273. Both have
    // several blocks here, so the entry holds the position of an array of 4-byte offsets, indexed
    // by Block.
    std::memcpy(&offsets, Entry(file, c.Layout.Tiled ? 324 : 273) + 8, 4);
    std::memcpy(&block, &file[offsets + 4 * c.Block], 4);
    std::memcpy(&file[block], c.Bytes, 3);
    TIEBitmap bitmap;
    TIOParams params(nullptr);
    const TDecoded d = Decode(file, bitmap, params);
    EXPECT_TRUE(d.Aborted);
    EXPECT_EQ(d.Reason, c.Reason);
    EXPECT_EQ(params.DecodedRows, c.DecodedRows);
    ASSERT_EQ(bitmap.Width(), c.Layout.Width);
    // The row checks below are for bilevel fax strips of 5 rows; the tiled RGB case ends with its
    // reason and row count.
    if (c.Layout.Bits != 1) continue;
    int wrong = 0, black = 0;
    for (int y = 0; y < c.Layout.Height; ++y)
      for (int x = 0; x < c.Layout.Width; ++x) {
        const bool white = bitmap.GetPixels_ie1g(x, y);
        // With 10 rows decoded, rows 11 to 14 must be white, and rows 0 to 9 and 15 onwards must
        // match the samples. Row 10 falls in neither branch, as the damaged row may keep the part
        // that decoded before the bad code.
        if (y >= c.DecodedRows + 1 && y < c.DecodedRows + 5) black += !white;  // the damaged strip's later rows
        else if (y < c.DecodedRows || y >= c.DecodedRows + 5) wrong += white != (Sample(x, y, 0, 1) == 0);
      }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(black, 0);
  }
}

}  // namespace
}  // namespace ie

namespace ie {
namespace {

// A LogLuv picture written by libtiff: Values are the user data of Format (floats: XYZ or Y; raw: the coded
// values) for Width x Height pixels, in strips of Height rows.
TBytes WriteLogLuv(uint16_t Compression, uint16_t Photometric, int Format, const void* Values, int Width, int Height) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ie_tiff_luv_" + std::to_string(::getpid()) + ".tif")).string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, Width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, Height);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, Photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, Compression);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // LogL has one sample a pixel, and raw LogLuv packs a pixel into one coded value; XYZ floats
  // need three.
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, Photometric == PHOTOMETRIC_LOGL || Format == SGILOGDATAFMT_RAW ? 1 : 3);
  TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, Format);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, Height);
  // The row size is asked for after Format is set, because it is the size of a row in the caller's
  // data format, not in the file. It is also the step through Values, which must hold Height such
  // rows without gaps.
  const tmsize_t row = TIFFScanlineSize(tif);
  for (int y = 0; y < Height; ++y)
    TIFFWriteScanline(tif, static_cast<uint8_t*>(const_cast<void*>(Values)) + y * row, static_cast<uint32_t>(y), 0);
  TIFFClose(tif);
  TBytes bytes = ReadFile(path);
  std::filesystem::remove(path);
  return bytes;
}

// What libtiff reads of a LogLuv file as linear light: XYZ (or Y) floats.
std::vector<float> LibtiffLight(const TBytes& File, int Samples, int Width, int Height) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ie_tiff_luv_read_" + std::to_string(::getpid()) + ".tif")).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(File.data()), static_cast<std::streamsize>(File.size()));
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(tif, nullptr);
  // Setting the data format after opening makes libtiff convert the rows to floats while reading;
  // the buffer below is sized for that, with Samples floats a pixel.
  TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
  std::vector<float> light(static_cast<size_t>(Width) * Height * Samples);
  for (int y = 0; y < Height; ++y) TIFFReadScanline(tif, &light[static_cast<size_t>(y) * Width * Samples], static_cast<uint32_t>(y), 0);
  TIFFClose(tif);
  std::filesystem::remove(path);
  return light;
}

// Linear light on the sRGB curve in 16 bits.
int Curve16(double v) {
  // Written as a negated comparison so that NaN gives 0 too, along with negative light, which
  // colours outside the sRGB gamut produce. Light of 1 and above is clipped to 65535. A value on
  // the straight part such as 0.001 gives 65535 * 0.01292, rounded to 847.
  if (!(v > 0)) return 0;
  if (v >= 1) return 65535;
  return static_cast<int>(std::lround(65535 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055)));
}

// LogLuv (SGILog and SGILog24) and LogL decode to what libtiff reads of the same files, brought to display by
// the sRGB primaries balanced to LogLuv's equal-energy neutral and the sRGB curve; every chroma index of the
// 24-bit coding is tried. A strip whose data ends early fails its strip.
TEST(TiffImage, LogLuvDecodesAsLibtiffReadsIt) {
  const int w = 64, h = 4;
  std::vector<float> xyz(static_cast<size_t>(w) * h * 3), y(static_cast<size_t>(w) * h);
  for (int i = 0; i < w * h; ++i) {
    // Runs of equal values for the run-length coding, colours of every sort, luminance from dark to past white.
    const int cell = i / 8;
    // Each cell of 8 pixels has one luminance, from 2^-10 to 4, and one chromaticity. The periods
    // 13, 7 and 5 share no factor, so the combinations keep changing over the 32 cells.
    const double Y = std::pow(2.0, (cell % 13) - 10.0), cx = 0.2 + 0.05 * (cell % 7), cy = 0.25 + 0.04 * (cell % 5);
    // XYZ is rebuilt from chromaticity and luminance: X = x / y * Y and Z = (1 - x - y) / y * Y.
    // cy never goes below 0.25, so the division is well defined.
    xyz[3 * i] = static_cast<float>(cx / cy * Y);
    xyz[3 * i + 1] = static_cast<float>(Y);
    xyz[3 * i + 2] = static_cast<float>((1 - cx - cy) / cy * Y);
    // Every fifth luminance is negative, to try the sign in the LogL coding; the factor of 1 to 3
    // on the others breaks up the long runs.
    y[i] = i % 5 == 0 ? -1.0f : static_cast<float>(Y * (1 + (i % 3)));
  }
  std::vector<uint32_t> every(16289);
  // The low 14 bits hold the chroma index and the 10 bits above them the log luminance. Taking c
  // as the index covers 0 to 16288, while the luminance cycles through 100 to 799 and so stays
  // within its 10 bits.
  for (uint32_t c = 0; c < every.size(); ++c) every[c] = (c % 700 + 100) << 14 | c;
  struct TCase {
    const char* Name;
    TBytes File;
    int Width, Height;
    bool Grey;
  } cases[] = {
      {"SGILog LogLuv", WriteLogLuv(COMPRESSION_SGILOG, PHOTOMETRIC_LOGLUV, SGILOGDATAFMT_FLOAT, xyz.data(), w, h), w, h, false},
      {"SGILog24 LogLuv", WriteLogLuv(COMPRESSION_SGILOG24, PHOTOMETRIC_LOGLUV, SGILOGDATAFMT_FLOAT, xyz.data(), w, h), w, h, false},
      {"SGILog24, every chroma index", WriteLogLuv(COMPRESSION_SGILOG24, PHOTOMETRIC_LOGLUV, SGILOGDATAFMT_RAW, every.data(), 16289, 1),
       16289, 1, false},
      {"SGILog LogL", WriteLogLuv(COMPRESSION_SGILOG, PHOTOMETRIC_LOGL, SGILOGDATAFMT_FLOAT, y.data(), w, h), w, h, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // libtiff's own reading of the coded file is the reference, not the floats that were written,
    // so the loss made by the coding itself does not count as an error.
    const std::vector<float> light = LibtiffLight(c.File, c.Grey ? 1 : 3, c.Width, c.Height);
    TIEBitmap native, shown;
    TIOParams params(nullptr);
    params.NativePixelFormat = true;
    ASSERT_FALSE(Decode(c.File, native, params).Aborted);
    TIOParams plain(nullptr);
    ASSERT_FALSE(Decode(c.File, shown, plain).Aborted);
    ASSERT_EQ(native.PixelFormat(), c.Grey ? ie16g : ie48RGB);
    ASSERT_EQ(shown.PixelFormat(), ie24RGB);
    ASSERT_EQ(native.Width(), c.Width);
    int worst = 0, worst8 = 0, lit = 0;
    for (int j = 0; j < c.Height; ++j)
      for (int i = 0; i < c.Width; ++i) {
        const size_t at = static_cast<size_t>(j) * c.Width + i;
        int want[3];
        if (c.Grey) {
          want[0] = want[1] = want[2] = Curve16(light[at]);
        } else {
          const double X = light[3 * at], Y = light[3 * at + 1], Z = light[3 * at + 2];
          // Each row of the matrix sums to 1, so equal X, Y and Z give equal red, green and blue:
          // 2.690 - 1.276 - 0.414 = 1. Colours outside the sRGB gamut give negative results, which
          // Curve16 turns into 0.
          want[0] = Curve16(2.690 * X - 1.276 * Y - 0.414 * Z);
          want[1] = Curve16(-1.022 * X + 1.978 * Y + 0.044 * Z);
          want[2] = Curve16(0.061 * X - 0.224 * Y + 1.163 * Z);
        }
        // The grey value is repeated in the three channels so that one loop can compare both kinds
        // of picture.
        const TRGB48 p = c.Grey ? TRGB48{native.GetPixels_ie16g(i, j), native.GetPixels_ie16g(i, j), native.GetPixels_ie16g(i, j)}
                                : native.GetPixels_ie48RGB(i, j);
        const TRGB q = shown.GetPixels_ie24RGB(i, j);
        const int have[3] = {p.r, p.g, p.b}, have8[3] = {q.r, q.g, q.b};
        for (int k = 0; k < 3; ++k) {
          worst = std::max(worst, std::abs(have[k] - want[k]));
          // The 16-bit expectation is brought to 8 bits with rounding: 32768 gives (32768 * 255 +
          // 32767) / 65535 = 128. One step of difference is accepted.
          worst8 = std::max(worst8, std::abs(have8[k] - (want[k] * 255 + 32767) / 65535));
          lit += have[k] > 1000;
        }
      }
    EXPECT_LE(worst, 8);  // of 65535: libtiff's float XYZ against our double arithmetic
    EXPECT_LE(worst8, 1);
    EXPECT_GT(lit, c.Width);  // the pictures are not black
  }
  // The run-length coded strip cut to half its bytes.
  TBytes cut = cases[0].File;
  // The picture is a single strip, so its byte count (tag 279) sits in the entry itself at offset
  // 8. Halving it leaves the data in the file but tells the decoder to stop midway.
  uint32_t count = 0;
  std::memcpy(&count, Entry(cut, 279) + 8, 4);
  count /= 2;
  std::memcpy(Entry(cut, 279) + 8, &count, 4);
  TIEBitmap bitmap;
  TIOParams params(nullptr);
  const TDecoded d = Decode(cut, bitmap, params);
  EXPECT_TRUE(d.Aborted);
  EXPECT_EQ(d.Reason, "data ends early in strip 0");
  // With one strip for the whole picture, a count of at least 1 shows that rows decoded before the
  // cut are counted although their strip failed.
  EXPECT_GE(params.DecodedRows, 1);
}

}  // namespace
}  // namespace ie
