// JPEG-compressed TIFF pictures: new-style JPEG written by libtiff (a peer, linked into the tests only) in
// strips and tiles, RGB, YCbCr, grey and CMYK, with and without JPEGTables; old-style JPEG built here the way
// its writers laid it out.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/formats/tiff.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/iesettings.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/jpeg_encode.h"

namespace ie {
namespace {

using TBytes = std::vector<uint8_t>;

// Blocks of flat colour (JPEG keeps them within a level or two): sample s of pixel (x, y).
uint8_t Flat(int x, int y, int s) { return static_cast<uint8_t>(40 + 50 * s + ((x / 8 + y / 8) % 2) * 60); }

struct TLayout {
  const char* Name;
  uint16_t Photometric, Samples;
  bool Tiled = false;
  bool RgbMode = false;  // YCbCr written from RGB rows by libtiff (JPEGCOLORMODE_RGB)
  int Width = 40, Height = 24;
  uint16_t Compression = COMPRESSION_JPEG;
  TBytes Icc = {};  // the ICCProfile tag
};

TBytes ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TBytes Write(const TLayout& l) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ie_tiff_jpeg_" + std::to_string(::getpid()) + ".tif")).string();
  TIFF* tif = TIFFOpen(path.c_str(), "wl");
  EXPECT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.Width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.Height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.Samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.Photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, l.Compression);
  if (l.Compression == COMPRESSION_JPEG) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 100);
  if (!l.Icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(l.Icc.size()), l.Icc.data());
  if (l.Photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  if (l.RgbMode) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  const int rowSamples = l.Width * l.Samples;
  auto row = [&](int y, int x0, int w, uint8_t* Out) {
    for (int x = 0; x < w; ++x)
      for (int s = 0; s < l.Samples; ++s) Out[x * l.Samples + s] = Flat(x0 + x, y, s);
  };
  if (l.Tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    TBytes tile(static_cast<size_t>(16 * 16 * l.Samples));
    for (int ty = 0; ty < l.Height; ty += 16)
      for (int tx = 0; tx < l.Width; tx += 16) {
        for (int y = 0; y < 16; ++y) row(ty + y, tx, 16, &tile[static_cast<size_t>(y * 16 * l.Samples)]);
        TIFFWriteTile(tif, tile.data(), static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0, 0);
      }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    TBytes line(static_cast<size_t>(rowSamples));
    for (int y = 0; y < l.Height; ++y) {
      row(y, 0, l.Width, line.data());
      TIFFWriteScanline(tif, line.data(), static_cast<uint32_t>(y), 0);
    }
  }
  TIFFClose(tif);
  TBytes bytes = ReadFile(path);
  std::filesystem::remove(path);
  return bytes;
}

bool Decode(const TBytes& File, TIEBitmap& Bitmap, TIOParams& Params) {
  vcl::TReadOnlyMemoryStream stream(File.data(), static_cast<int64_t>(File.size()));
  bool aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  std::unique_ptr<TIEMask> alpha;
  int images = 0;
  DecodeTiff(stream, &Bitmap, images, Params, progress, alpha, {});
  return !aborted;
}

// The largest difference between the bitmap and the written samples, each pixel's bytes taken from the
// written samples Order names (255 - sample where Invert).
int WorstDifference(TIEBitmap& b, std::vector<int> Order, bool Invert = false) {
  int worst = 0;
  const int bytes = b.BitCount() / 8;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x)
      for (size_t k = 0; k < Order.size(); ++k) {
        const int want = Invert ? 255 - Flat(x, y, Order[k]) : Flat(x, y, Order[k]);
        worst = std::max(worst, std::abs(static_cast<const uint8_t*>(b.GetScanline(y))[x * bytes + k] - want));
      }
  return worst;
}

TEST(TiffJpeg, NewStyleStripsAndTilesDecodeToTheWrittenSamples) {
  const TLayout layouts[] = {
      {"RGB strips", PHOTOMETRIC_RGB, 3},
      {"RGB tiles", PHOTOMETRIC_RGB, 3, true},
      {"YCbCr strips", PHOTOMETRIC_YCBCR, 3, false, true},
      {"YCbCr tiles", PHOTOMETRIC_YCBCR, 3, true, true},
      {"grey strips", PHOTOMETRIC_MINISBLACK, 1},
      {"CMYK tiles", PHOTOMETRIC_SEPARATED, 4, true},
  };
  for (const TLayout& l : layouts) {
    for (const bool native : {false, true}) {
      SCOPED_TRACE(testing::Message() << l.Name << (native ? " native" : ""));
      TIEBitmap bmp;
      TIOParams params(nullptr);
      params.NativePixelFormat = native;
      ASSERT_TRUE(Decode(Write(l), bmp, params));
      ASSERT_EQ(bmp.Width(), l.Width);
      ASSERT_EQ(bmp.Height(), l.Height);
      EXPECT_EQ(params.TIFF_Compression, ioTIFF_JPEG);
      if (l.Samples == 3) {
        EXPECT_EQ(bmp.PixelFormat(), ie24RGB);
        EXPECT_LE(WorstDifference(bmp, {2, 1, 0}), l.Photometric == PHOTOMETRIC_YCBCR ? 12 : 3);
      } else if (l.Samples == 1) {
        ASSERT_EQ(bmp.PixelFormat(), native ? ie8g : ie24RGB);
        EXPECT_LE(WorstDifference(bmp, native ? std::vector<int>{0} : std::vector<int>{0, 0, 0}), 3);
      } else if (native) {
        // TIFF stores inks as they are; the ieCMYK row holds them inverted.
        ASSERT_EQ(bmp.PixelFormat(), ieCMYK);
        EXPECT_LE(WorstDifference(bmp, {0, 1, 2, 3}, true), 3);
      } else {
        EXPECT_EQ(bmp.PixelFormat(), ie24RGB);
      }
    }
  }
}

struct TEntry {
  uint16_t Tag, Type;
  uint32_t Count, Value;
};

// A little-endian TIFF: header, Data at offset 8, then one directory of the entries (SHORT or LONG values).
TBytes BuildTiff(const TBytes& Data, const std::vector<TEntry>& Entries) {
  TBytes f = {'I', 'I', 42, 0, 0, 0, 0, 0};
  f.insert(f.end(), Data.begin(), Data.end());
  while (f.size() % 2) f.push_back(0);
  const auto ifd = static_cast<uint32_t>(f.size());
  std::memcpy(&f[4], &ifd, 4);
  const auto put16 = [&](uint16_t v) { f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  const auto put32 = [&](uint32_t v) { f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
  put16(static_cast<uint16_t>(Entries.size()));
  for (const TEntry& e : Entries) {
    put16(e.Tag), put16(e.Type), put32(e.Count);
    if (e.Type == 3) put16(static_cast<uint16_t>(e.Value)), put16(static_cast<uint16_t>(e.Value >> 16));
    else put32(e.Value);
  }
  put32(0);
  return f;
}

// The directory's ICC profile converts JPEG-compressed pixels as it converts uncompressed ones (the JPEG data
// carries no profile of its own), in new-style and old-style JPEG alike.
TEST(TiffJpeg, TheDirectorysProfileAppliesToJpegData) {
  std::ifstream in(std::string(IE_SOURCE_DIR) + "/tests/data/icc/colormatch-rgb.icc", std::ios::binary);
  const TBytes icc{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(icc.empty());
  struct TCms {
    TCms() { IEGlobalSettings().SetEnableCMS(true); }
    ~TCms() { IEGlobalSettings().SetEnableCMS(false); }
  } cms;
  TIEBitmap plain;
  TIOParams plainParams(nullptr);
  ASSERT_TRUE(
      Decode(Write({"RGB", PHOTOMETRIC_RGB, 3, false, false, 40, 24, COMPRESSION_NONE, icc}), plain, plainParams));
  EXPECT_GT(WorstDifference(plain, {2, 1, 0}), 8);  // the profile does change the colours
  // Old-style: JPEGInterchangeFormat pointing at a whole JPEG stream, the profile after it.
  const TBytes jpeg = ietest::EncodeJpeg({.Width = 40, .Height = 24, .Sample = Flat});
  TBytes data = jpeg;
  data.insert(data.end(), icc.begin(), icc.end());
  const uint32_t at = 8, length = static_cast<uint32_t>(jpeg.size());
  const TBytes oldStyle =
      BuildTiff(data, {{256, 3, 1, 40}, {257, 3, 1, 24}, {258, 3, 1, 8}, {259, 3, 1, 6}, {262, 3, 1, 2},
                       {273, 4, 1, at}, {277, 3, 1, 3}, {278, 3, 1, 24}, {279, 4, 1, length}, {512, 3, 1, 1},
                       {513, 4, 1, at}, {514, 4, 1, length},
                       {34675, 7, static_cast<uint32_t>(icc.size()), at + length}});
  struct TCase {
    const char* Name;
    TBytes File;
    int Tolerance;
  };
  for (const TCase& t :
       {TCase{"RGB JPEG", Write({"RGB JPEG", PHOTOMETRIC_RGB, 3, false, false, 40, 24, COMPRESSION_JPEG, icc}), 4},
        TCase{"YCbCr JPEG", Write({"YCbCr JPEG", PHOTOMETRIC_YCBCR, 3, false, true, 40, 24, COMPRESSION_JPEG, icc}),
              12},
        TCase{"old-style JPEG", oldStyle, 6}}) {
    SCOPED_TRACE(t.Name);
    TIEBitmap decoded;
    TIOParams params(nullptr);
    ASSERT_TRUE(Decode(t.File, decoded, params));
    int worst = 0;
    for (int y = 0; y < plain.Height(); ++y)
      for (int x = 0; x < plain.Width(); ++x)
        for (int k = 0; k < 3; ++k)
          worst = std::max(worst, std::abs(static_cast<const uint8_t*>(decoded.GetScanline(y))[3 * x + k] -
                                           static_cast<const uint8_t*>(plain.GetScanline(y))[3 * x + k]));
    EXPECT_LE(worst, t.Tolerance);
  }
}

// Old-style JPEG as its writers laid it out: JPEGInterchangeFormat pointing at a whole JPEG stream (here the
// only strip's data as well).
TEST(TiffJpeg, OldStyleInterchangeFormatDecodes) {
  const TBytes jpeg = ietest::EncodeJpeg({.Width = 24, .Height = 16, .Sample = Flat});
  const uint32_t at = 8, length = static_cast<uint32_t>(jpeg.size());
  const TBytes f = BuildTiff(jpeg, {{256, 3, 1, 24}, {257, 3, 1, 16}, {258, 3, 1, 8}, {259, 3, 1, 6},
                                    {262, 3, 1, 6}, {273, 4, 1, at}, {277, 3, 1, 3}, {278, 3, 1, 16},
                                    {279, 4, 1, length}, {512, 3, 1, 1}, {513, 4, 1, at}, {514, 4, 1, length}});
  TIEBitmap bmp;
  TIOParams params(nullptr);
  ASSERT_TRUE(Decode(f, bmp, params));
  ASSERT_EQ(bmp.Width(), 24);
  ASSERT_EQ(bmp.Height(), 16);
  EXPECT_LE(WorstDifference(bmp, {2, 1, 0}), 3);
}

// Subsampled old-style JPEG chroma is repeated, not interpolated, as libtiff decodes it: the picture agrees
// with libtiff's RGBA rendering of the same file within its rounding.
TEST(TiffJpeg, OldStyleChromaAsLibtiffDecodesIt) {
  auto sample = [](int x, int y, int c) { return static_cast<uint8_t>(c == 0 ? 120 : ((x / 3 + y / 5) % 2) * 150 + 40 * c); };
  const TBytes jpeg = ietest::EncodeJpeg({.Width = 24, .Height = 16, .Subsample = true, .Sample = sample});
  const uint32_t at = 8, length = static_cast<uint32_t>(jpeg.size());
  const TBytes f = BuildTiff(jpeg, {{256, 3, 1, 24}, {257, 3, 1, 16}, {258, 3, 1, 8}, {259, 3, 1, 6},
                                    {262, 3, 1, 6}, {273, 4, 1, at}, {277, 3, 1, 3}, {278, 3, 1, 16},
                                    {279, 4, 1, length}, {512, 3, 1, 1}, {513, 4, 1, at}, {514, 4, 1, length},
                                    {530, 3, 2, 2 | 2 << 16}});
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ie_tiff_ojpeg_" + std::to_string(::getpid()) + ".tif")).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::vector<uint32_t> rgba(24 * 16);
  const bool read = TIFFReadRGBAImageOriented(tif, 24, 16, rgba.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  std::filesystem::remove(path);
  ASSERT_TRUE(read);
  TIEBitmap bmp;
  TIOParams params(nullptr);
  ASSERT_TRUE(Decode(f, bmp, params));
  int worst = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) {
      const uint32_t want = rgba[static_cast<size_t>(y * 24 + x)];
      const TRGB have = bmp.GetPixels_ie24RGB(x, y);
      worst = std::max({worst, std::abs(have.r - static_cast<int>(TIFFGetR(want))),
                        std::abs(have.g - static_cast<int>(TIFFGetG(want))),
                        std::abs(have.b - static_cast<int>(TIFFGetB(want)))});
    }
  EXPECT_LE(worst, 3);
}

// A few bytes of JPEG data declaring a picture of gigabytes: refused before the picture is allocated (a JPEG
// byte codes at most 512 pixels), in either style, with or without an interchange header.
TEST(TiffJpeg, HugeDeclaredPicturesFromTinyDataFailBeforeAllocating) {
  const TBytes jpeg = ietest::EncodeJpeg({.Width = 8, .Height = 8, .Sample = Flat});
  const uint32_t at = 8, length = static_cast<uint32_t>(jpeg.size());
  for (const uint32_t compression : {6u, 7u})
    for (const bool header : {false, true}) {
      SCOPED_TRACE(testing::Message() << "compression " << compression << (header ? " with a header" : ""));
      std::vector<TEntry> entries = {{256, 4, 1, 30000}, {257, 4, 1, 30000}, {258, 3, 1, 8},
                                     {259, 3, 1, compression}, {262, 3, 1, 6}, {273, 4, 1, at},
                                     {277, 3, 1, 3}, {278, 4, 1, 30000}, {279, 4, 1, length}};
      if (header) entries.insert(entries.end(), {{513, 4, 1, at}, {514, 4, 1, length}});
      TIEBitmap bmp;
      TIOParams params(nullptr);
      EXPECT_FALSE(Decode(BuildTiff(jpeg, entries), bmp, params));
      EXPECT_EQ(bmp.Width(), 0);
    }
}

}  // namespace
}  // namespace ie
