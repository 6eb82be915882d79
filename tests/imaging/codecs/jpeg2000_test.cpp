// The JPEG 2000 reader: the public suites against their manifests, pictures made with OpenJPEG's encoder for
// the pixel formats, precisions, subsampling and YCbCr, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imaging/codecs/jpeg2000.h"
#include "imaging/model/iedump.h"
#include "imaging/io/ieimageio.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/graphics.h"
#include "platform/core/streams.h"
#include "support/conformance.h"
#include "support/jpeg2000_encode.h"

namespace ie {
namespace {

using ietest::EncodeJ2k;
using ietest::TJ2kComponent;
using ietest::TJ2kSpec;

bool LoadDefault(const std::string& Path, int, TIEBitmap& Out) {
  TImageIO io;
  io.SetAttachedIEBitmap(&Out);
  return io.LoadFromFile(Path, true);
}

TEST(Jpeg2000Corpus, Jp2MatchesManifest) { ietest::CheckManifest("jp2", {"jp2"}, LoadDefault); }
TEST(Jpeg2000Corpus, J2kMatchesManifest) { ietest::CheckManifest("j2k", {"j2k"}, LoadDefault); }

struct TRead {
  bool Ok = false;
  std::vector<int> Percents;
};

TRead Decode(const std::vector<uint8_t>& Bytes, TIEBitmap* Bitmap, TIOParams& Params, bool ParamsOnly = false,
             int AbortAt = 101) {
  vcl::TReadOnlyMemoryStream s(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  bool aborting = false;
  TRead read;
  TProgressRec progress;
  InitProgress(progress, nullptr, &aborting, [&](vcl::TObject*, int Percent) {
    read.Percents.push_back(Percent);
    if (Percent >= AbortAt) aborting = true;
  });
  DecodeJpeg2000(s, Bitmap, Params, ParamsOnly, progress);
  read.Ok = !aborting;
  return read;
}

// Pixel (x, y) as blue, green, red (grey formats: the value in all three; ie16g: the 16-bit value).
std::array<int, 3> Pixel(TIEBitmap& b, int x, int y) {
  const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
  switch (b.PixelFormat()) {
    case ie1g: {
      const int v = row[x >> 3] & (0x80 >> (x & 7)) ? 1 : 0;
      return {v, v, v};
    }
    case ie8g: return {row[x], row[x], row[x]};
    case ie16g: {
      uint16_t v;
      std::memcpy(&v, row + 2 * x, 2);
      return {v, v, v};
    }
    default: return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
  }
}

int32_t Ramp(int c, uint32_t x, uint32_t y, uint32_t Prec, bool Signed) {
  const int64_t range = int64_t{1} << Prec;
  const int64_t v = (x * 37 + y * 11 + c * 101) % range;
  return static_cast<int32_t>(Signed ? v - range / 2 : v);
}

// The pixel formats and scaling by colour model, precision and storage.
TEST(Jpeg2000Reader, PixelFormatsByModelAndPrecision) {
  struct TCase {
    const char* Name;
    uint32_t Prec;
    bool Signed;
    int Comps;
    OPJ_COLOR_SPACE Space;
    bool Jp2;
    TIELocation Location;
    TIEPixelFormat Format;
    std::function<std::array<int, 3>(int32_t, int32_t, int32_t)> Want;  // from the samples of components 0-2
  };
  const auto grey = [](int v) { return std::array<int, 3>{v, v, v}; };
  const TCase cases[] = {
      {"12-bit grey, 16 bits of output", 12, false, 1, OPJ_CLRSPC_GRAY, false, ieMemory, ie16g,
       [&](int32_t v, int32_t, int32_t) { return grey(v * 16); }},
      {"16-bit grey", 16, false, 1, OPJ_CLRSPC_GRAY, true, ieMemory, ie16g,
       [&](int32_t v, int32_t, int32_t) { return grey(v); }},
      {"8-bit grey", 8, false, 1, OPJ_CLRSPC_GRAY, true, ieMemory, ie8g,
       [&](int32_t v, int32_t, int32_t) { return grey(v); }},
      {"signed 8-bit grey moves up by 128", 8, true, 1, OPJ_CLRSPC_GRAY, false, ieMemory, ie8g,
       [&](int32_t v, int32_t, int32_t) { return grey(v + 128); }},
      {"1-bit grey", 1, false, 1, OPJ_CLRSPC_GRAY, false, ieMemory, ie1g,
       [&](int32_t v, int32_t, int32_t) { return grey(v); }},
      {"4-bit grey in three channels, at the top of the byte", 4, false, 1, OPJ_CLRSPC_GRAY, false, ieMemory,
       ie24RGB, [&](int32_t v, int32_t, int32_t) { return grey(v << 4); }},
      {"grey and alpha: the alpha is ignored", 8, false, 2, OPJ_CLRSPC_GRAY, true, ieMemory, ie8g,
       [&](int32_t v, int32_t, int32_t) { return grey(v); }},
      {"16-bit grey on a VCL bitmap", 16, false, 1, OPJ_CLRSPC_GRAY, false, ieTBitmap, ie24RGB,
       [&](int32_t v, int32_t, int32_t) { return grey(v >> 8); }},
      {"1-bit grey on a VCL bitmap", 1, false, 1, OPJ_CLRSPC_GRAY, false, ieTBitmap, ie1g,
       [&](int32_t v, int32_t, int32_t) { return grey(v); }},
      {"RGB code stream (no colour space)", 8, false, 3, OPJ_CLRSPC_UNSPECIFIED, false, ieMemory, ie24RGB,
       [](int32_t r, int32_t g, int32_t b) { return std::array<int, 3>{b, g, r}; }},
      {"10-bit sRGB with alpha", 10, false, 4, OPJ_CLRSPC_SRGB, true, ieMemory, ie24RGB,
       [](int32_t r, int32_t g, int32_t b) { return std::array<int, 3>{b >> 2, g >> 2, r >> 2}; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TJ2kSpec spec{0, 0, 19, 7, std::vector<TJ2kComponent>(c.Comps, {1, 1, c.Prec, c.Signed}), c.Space, c.Jp2};
    const auto bytes =
        EncodeJ2k(spec, [&](int comp, uint32_t x, uint32_t y) { return Ramp(comp, x, y, c.Prec, c.Signed); });
    ASSERT_FALSE(bytes.empty());
    TIEBitmap bmp;
    bmp.SetLocation(c.Location);
    TIOParams params(nullptr);
    ASSERT_TRUE(Decode(bytes, &bmp, params).Ok);
    EXPECT_EQ(bmp.PixelFormat(), c.Format);
    ASSERT_EQ(bmp.Width(), 19);
    ASSERT_EQ(bmp.Height(), 7);
    EXPECT_EQ(params.BitsPerSample, static_cast<int>(c.Prec));
    EXPECT_EQ(params.SamplesPerPixel, c.Comps >= 3 ? 3 : 1);
    EXPECT_EQ(params.ImageCount(), 1);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 19; ++x) {
        const auto s = [&](int comp) { return Ramp(comp, x, y, c.Prec, c.Signed); };
        ASSERT_EQ(Pixel(bmp, x, y), c.Want(s(0), s(1), s(2))) << x << "," << y;
      }
  }
}

// The YCbCr to RGB conversion of 8-bit values.
std::array<int, 3> FromYCbCr(int Y, int Cb, int Cr) {
  const auto clamp = [](int v) { return std::clamp(v, 0, 255); };
  const float kr = 0.299f, kg = 0.587f, kb = 0.114f;
  const int r = Y + static_cast<int>(std::nearbyint((2 - 2 * kr) * (Cr - 128)));
  const int g = Y - static_cast<int>(std::nearbyint(kr * (2 - 2 * kr) / kg * (Cr - 128))) -
                static_cast<int>(std::nearbyint(kb * (2 - 2 * kb) / kg * (Cb - 128)));
  const int b = Y + static_cast<int>(std::nearbyint((2 - 2 * kb) * (Cb - 128)));
  return {clamp(b), clamp(g), clamp(r)};
}

// Subsampled components: each pixel takes the sample that covers it on the grid, for YCbCr 4:2:0 and for RGB
// with a picture that starts at an odd grid position.
TEST(Jpeg2000Reader, SubsampledComponentsCoverTheirPixels) {
  const auto chroma = [](int comp, uint32_t x, uint32_t y) {
    return static_cast<int32_t>(comp == 0 ? (x * 13 + y * 7) % 256 : comp == 1 ? 40 + x * 20 + y : 230 - x * 9 - y * 5);
  };
  {
    SCOPED_TRACE("YCbCr 4:2:0");
    TJ2kSpec spec{0, 0, 11, 9, {{1, 1}, {2, 2}, {2, 2}}, OPJ_CLRSPC_SYCC, true};
    TIEBitmap bmp;
    TIOParams params(nullptr);
    ASSERT_TRUE(Decode(EncodeJ2k(spec, chroma), &bmp, params).Ok);
    ASSERT_EQ(bmp.PixelFormat(), ie24RGB);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 11; ++x)
        ASSERT_EQ(Pixel(bmp, x, y), FromYCbCr(chroma(0, x, y), chroma(1, x / 2, y / 2), chroma(2, x / 2, y / 2)))
            << x << "," << y;
  }
  {
    SCOPED_TRACE("RGB from grid position (3, 1), green and blue at steps 2 x 3");
    TJ2kSpec spec{3, 1, 8, 7, {{1, 1}, {2, 3}, {2, 3}}, OPJ_CLRSPC_SRGB, true};
    TIEBitmap bmp;
    TIOParams params(nullptr);
    ASSERT_TRUE(Decode(EncodeJ2k(spec, chroma), &bmp, params).Ok);
    // Subsampled samples start at grid column ceil(3 / 2) = 2 and row ceil(1 / 3) = 1: grid column 3 + x
    // takes sample floor((3 + x) / 2) - 2, row 1 + y sample floor((1 + y) / 3) - 1, at least 0.
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 8; ++x) {
        const uint32_t sx = std::max(0, (3 + x) / 2 - 2), sy = std::max(0, (1 + y) / 3 - 1);
        const std::array<int, 3> want{chroma(2, sx, sy), chroma(1, sx, sy), chroma(0, x, y)};
        ASSERT_EQ(Pixel(bmp, x, y), want) << x << "," << y;
      }
  }
}

std::vector<uint8_t> SmallGrey(bool Jp2, uint32_t Width = 64, uint32_t Height = 48) {
  TJ2kSpec spec{0, 0, Width, Height, {{1, 1, 8, false}}, OPJ_CLRSPC_GRAY, Jp2};
  return EncodeJ2k(spec, [](int, uint32_t x, uint32_t y) { return static_cast<int32_t>((x ^ y) & 255); });
}

// Offset of the SIZ marker segment's fields in a code stream or a JP2 file made by EncodeJ2k.
size_t SizAt(const std::vector<uint8_t>& Bytes) {
  for (size_t i = 0; i + 4 <= Bytes.size(); ++i)
    if (Bytes[i] == 0xFF && Bytes[i + 1] == 0x4F && Bytes[i + 2] == 0xFF && Bytes[i + 3] == 0x51) return i + 4;
  return 0;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A JP2 file of Comps components whose colour box names the enumerated colour space Space.
std::vector<uint8_t> WithEnumeratedSpace(int Comps, uint32_t Space) {
  TJ2kSpec spec{0, 0, 8, 8, std::vector<TJ2kComponent>(static_cast<size_t>(Comps)), OPJ_CLRSPC_UNKNOWN, true};
  auto b = EncodeJ2k(spec, [](int, uint32_t x, uint32_t) { return static_cast<int32_t>(x); });
  for (size_t i = 0; i + 11 <= b.size(); ++i)
    if (std::memcmp(&b[i], "colr", 4) == 0 && b[i + 4] == 1) Put32(b, i + 7, Space);  // method 1: enumerated
  return b;
}

TEST(Jpeg2000Reader, FailuresSetTheAbortFlag) {
  const auto j2k = SmallGrey(false), jp2 = SmallGrey(true);
  const size_t siz = SizAt(j2k);  // Lsiz, Rsiz, Xsiz at +4, Ysiz at +8, XTsiz at +20, YTsiz at +24
  ASSERT_GT(siz, 0u);
  struct TCase {
    const char* Name;
    std::function<std::vector<uint8_t>()> Make;
  };
  const TCase cases[] = {
      {"no JPEG 2000 signature", [] { return std::vector<uint8_t>{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }},
      {"code stream cut after its start", [&] { return std::vector<uint8_t>(j2k.begin(), j2k.begin() + 4); }},
      {"code stream cut in the middle", [&] { return std::vector<uint8_t>(j2k.begin(), j2k.begin() + j2k.size() / 2); }},
      {"JP2 file cut in the middle", [&] { return std::vector<uint8_t>(jp2.begin(), jp2.begin() + jp2.size() / 2); }},
      {"60000 x 60000 declared by a few hundred bytes",
       [&] {
         auto b = j2k;
         Put32(b, siz + 4, 60000);
         Put32(b, siz + 8, 60000);
         Put32(b, siz + 20, 60000);
         Put32(b, siz + 24, 60000);
         return b;
       }},
      {"tiles of 1 x 1: more tiles than tile indices",
       [&] {
         auto b = j2k;
         Put32(b, siz + 20, 1);
         Put32(b, siz + 24, 1);
         return b;
       }},
      {"component precision of 38 bits", [&] {
         auto b = j2k;
         b[siz + 38] = 37;
         return b;
       }},
      {"segment length that does not fit the component count", [&] {
         auto b = j2k;
         b[siz + 1] += 3;
         return b;
       }},
      {"component step of 0", [&] {
         auto b = j2k;
         b[siz + 39] = 0;
         return b;
       }},
      {"JP2 header box longer than the file",
       [&] {
         auto b = jp2;
         for (size_t i = 4; i + 4 <= b.size(); ++i)
           if (std::memcmp(&b[i], "jp2h", 4) == 0) Put32(b, i - 4, 0x7FFFFFF0);
         return b;
       }},
      {"e-YCC colour space", [] { return WithEnumeratedSpace(3, 24); }},
      {"CMYK colour space", [] { return WithEnumeratedSpace(4, 12); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto bytes = c.Make();
    for (bool paramsOnly : {true, false}) {
      if (paramsOnly && std::string(c.Name).find("cut in the middle") != std::string::npos) continue;
      TIEBitmap bmp;
      TIOParams params(nullptr);
      EXPECT_FALSE(Decode(bytes, &bmp, params, paramsOnly).Ok) << (paramsOnly ? "parameters only" : "full read");
      EXPECT_TRUE(bmp.IsEmpty());
    }
  }
}

TEST(Jpeg2000Reader, EngineSetting) {
  const auto bytes = SmallGrey(true);
  for (const auto& [engine, decodes] : {std::pair{ieenNative, true}, std::pair{ieenAuto, true},
                                        std::pair{ieenDLL, false}, std::pair{ieenNone, false}}) {
    SCOPED_TRACE(engine);
    IEGlobalSettings().SetJPEG2000Engine(engine);
    TIEBitmap bmp;
    TIOParams params(nullptr);
    EXPECT_EQ(Decode(bytes, &bmp, params).Ok, decodes);
  }
  IEGlobalSettings().SetJPEG2000Engine(ieenNative);
}

// The parameters alone come from the headers; nothing is decoded or allocated.
TEST(Jpeg2000Reader, ParametersOnly) {
  TJ2kSpec spec{0, 0, 300, 200, {{1, 1, 12}, {1, 1, 12}, {1, 1, 12}}, OPJ_CLRSPC_SRGB, true};
  const auto bytes = EncodeJ2k(spec, [](int, uint32_t x, uint32_t) { return static_cast<int32_t>(x); });
  TIOParams params(nullptr);
  ASSERT_TRUE(Decode(bytes, nullptr, params, true).Ok);
  EXPECT_EQ(params.Width(), 300);
  EXPECT_EQ(params.Height(), 200);
  EXPECT_EQ(params.OriginalWidth, 300);
  EXPECT_EQ(params.BitsPerSample, 12);
  EXPECT_EQ(params.SamplesPerPixel, 3);
  EXPECT_EQ(params.ImageCount(), 1);
}

// Progress once per percent as the rows are written; a handler that aborts stops the rows.
TEST(Jpeg2000Reader, ProgressPerRowAndAbort) {
  const auto bytes = SmallGrey(false, 16, 400);
  TIEBitmap bmp;
  TIOParams params(nullptr);
  const TRead whole = Decode(bytes, &bmp, params);
  ASSERT_TRUE(whole.Ok);
  ASSERT_EQ(whole.Percents.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(whole.Percents[i], i);
  const TRead stopped = Decode(bytes, &bmp, params, false, 30);
  EXPECT_FALSE(stopped.Ok);
  EXPECT_EQ(stopped.Percents.back(), 30);
}

// One decoder thread and many give the same picture (a tiled lossy picture, so that threads share work).
TEST(Jpeg2000Reader, ThreadCountDoesNotChangeThePicture) {
  TJ2kSpec spec{0, 0, 257, 130, {{1, 1}, {1, 1}, {1, 1}}, OPJ_CLRSPC_SRGB, true, 20, 64};
  const auto bytes = EncodeJ2k(
      spec, [](int c, uint32_t x, uint32_t y) { return static_cast<int32_t>((x * (c + 1) + y * 3) & 255); });
  std::string dumps[2];
  for (int i = 0; i < 2; ++i) {
    IEGlobalSettings().SetJPEG2000Threads(i == 0 ? 1 : 8);
    TIEBitmap bmp;
    TIOParams params(nullptr);
    ASSERT_TRUE(Decode(bytes, &bmp, params).Ok);
    TIEDumpImage dump;
    ASSERT_TRUE(IEDumpImage(bmp, dump));
    dumps[i] = IEDumpToPAM(dump);
  }
  IEGlobalSettings().SetJPEG2000Threads(0);
  EXPECT_EQ(dumps[0], dumps[1]);
}

// Large pictures are decoded a piece at a time (bands of rows of a single tile, or tile by tile): every pixel,
// at the pieces' edges too, is the one the lossless stream holds, with subsampled components taking the
// sample above and to the left as a whole decode does.
TEST(Jpeg2000Reader, LargePicturesDecodedInPiecesKeepEveryPixel) {
  struct TCase {
    const char* Name;
    std::vector<TJ2kComponent> Comps;
    uint32_t TileSize;
  };
  const TCase cases[] = {{"grey, one tile, in bands", {{1, 1}}, 0},
                         {"grey, tile by tile", {{1, 1}}, 1000},
                         {"RGB with halved chroma, in bands", {{1, 1}, {2, 2}, {2, 2}}, 0}};
  const auto sample = [](int c, uint32_t x, uint32_t y) { return static_cast<int32_t>((x * (c + 3) + y * 7) & 255); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool rgb = c.Comps.size() == 3;
    TJ2kSpec spec{0, 0, 4096, 2100, c.Comps, rgb ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY, true, 0, c.TileSize, 4};
    const auto bytes = EncodeJ2k(spec, sample);
    ASSERT_FALSE(bytes.empty());
    TIEBitmap bmp;
    TIOParams params(nullptr);
    const TRead read = Decode(bytes, &bmp, params);
    ASSERT_TRUE(read.Ok);
    ASSERT_EQ(bmp.PixelFormat(), rgb ? ie24RGB : ie8g);
    EXPECT_TRUE(std::is_sorted(read.Percents.begin(), read.Percents.end()));
    int wrong = 0;
    for (uint32_t y = 0; y < spec.Height; ++y)
      for (uint32_t x = 0; x < spec.Width; ++x) {
        const std::array<int, 3> want =
            rgb ? std::array<int, 3>{sample(2, x / 2, y / 2), sample(1, x / 2, y / 2), sample(0, x, y)}
                : std::array<int, 3>{sample(0, x, y), sample(0, x, y), sample(0, x, y)};
        if (Pixel(bmp, static_cast<int>(x), static_cast<int>(y)) != want && ++wrong <= 3)
          ADD_FAILURE() << "pixel " << x << ", " << y;
      }
    EXPECT_EQ(wrong, 0);
  }
}

// The load component reads both forms from streams, by their format number and by content.
TEST(Jpeg2000Reader, LoadsThroughTheComponent) {
  for (bool jp2 : {true, false}) {
    const auto bytes = SmallGrey(jp2);
    for (TIOFileType format : {jp2 ? iftJP2 : iftJ2K, iftNone}) {
      vcl::TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
      TImageIO io;
      ASSERT_TRUE(io.LoadFromStream(s, format));
      EXPECT_EQ(io.IEBitmap()->Width(), 64);
      EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie8g);
      EXPECT_EQ(io.Params().FileType, jp2 ? iftJP2 : iftJ2K);
    }
  }
}

}  // namespace
}  // namespace ie
