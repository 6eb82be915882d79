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
#include "imaging/model/ieicc.h"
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

// Checks JPEG 2000 decoding mostly by round trip: a test fills a picture from a sample formula,
// encodes it with EncodeJ2k, reads it back through Decode and works out the same formula again for
// each pixel that Pixel returns. The corpus tests instead go through TImageIO, which fills the
// caller's bitmap. The failure cases patch or cut the bytes of a good file and expect the abort
// flag and an empty bitmap. Engine and thread count are global settings, so the tests that change
// them set them again at their end.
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
  std::string Reason;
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
  progress.Reason = &read.Reason;
  DecodeJpeg2000(s, Bitmap, Params, ParamsOnly, progress);
  read.Ok = !aborting;
  return read;
}

// Pixel (x, y) as blue, green, red (grey formats: the value in all three; ie16g: the 16-bit value).
std::array<int, 3> Pixel(TIEBitmap& b, int x, int y) {
  const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
  switch (b.PixelFormat()) {
    case ie1g: {
      // The leftmost pixel is the highest bit: x = 10 reads byte 1 with mask 0x80 >> 2 = 0x20. The
      // result is brought to 0 or 1 so that it compares directly with a 1-bit sample.
      const int v = row[x >> 3] & (0x80 >> (x & 7)) ? 1 : 0;
      return {v, v, v};
    }
    case ie8g: return {row[x], row[x], row[x]};
    case ie16g: {
      uint16_t v;
      // Copying avoids reading a 16-bit value through a byte pointer; the row holds it in the
      // machine's byte order.
      std::memcpy(&v, row + 2 * x, 2);
      return {v, v, v};
    }
    // Any other format is read as three bytes per pixel, so a test must check the pixel format
    // before it relies on these values.
    default: return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
  }
}

// Sample value for component c at (x, y), wrapped into the range of the precision; encoder and
// expectation both call it. Signed samples are centred on zero: 8 bits, c = 0, x = 5, y = 2 gives
// 185 + 22 = 207, then 207 - 128 = 79.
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
      {"16-bit grey on a VCL bitmap", 16, false, 1, OPJ_CLRSPC_GRAY, false, ieTBitmap, ie24RGB,
       [&](int32_t v, int32_t, int32_t) { return grey(v >> 8); }},
      {"1-bit grey on a VCL bitmap", 1, false, 1, OPJ_CLRSPC_GRAY, false, ieTBitmap, ie1g,
       [&](int32_t v, int32_t, int32_t) { return grey(v); }},
      {"RGB code stream (no colour space)", 8, false, 3, OPJ_CLRSPC_UNSPECIFIED, false, ieMemory, ie24RGB,
       [](int32_t r, int32_t g, int32_t b) { return std::array<int, 3>{b, g, r}; }},
      {"10-bit sRGB", 10, false, 3, OPJ_CLRSPC_SRGB, true, ieMemory, ie24RGB,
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
  // The two chroma terms are rounded separately, and the expected values depend on it. With Cb and
  // Cr both 228 they are 71.41 and 34.41, which give 71 + 34 = 105, while rounding their sum would
  // give 106.
  const int g = Y - static_cast<int>(std::nearbyint(kr * (2 - 2 * kr) / kg * (Cr - 128))) -
                static_cast<int>(std::nearbyint(kb * (2 - 2 * kb) / kg * (Cb - 128)));
  const int b = Y + static_cast<int>(std::nearbyint((2 - 2 * kb) * (Cb - 128)));
  // Clamping comes last, on the finished sums, and the order is that of Pixel: blue, green, red.
  return {clamp(b), clamp(g), clamp(r)};
}

// Subsampled components: each pixel takes the sample that covers it on the grid, for YCbCr 4:2:0 and for RGB
// with a picture that starts at an odd grid position.
TEST(Jpeg2000Reader, SubsampledComponentsCoverTheirPixels) {
  // The coordinates count from a component's own first sample, not from the grid. At the sizes
  // used below the two chroma formulas stay within 0 to 255 without wrapping; the largest 4:2:0
  // value of component 1 is 40 + 5 * 20 + 4 = 144.
  const auto chroma = [](int comp, uint32_t x, uint32_t y) {
    return static_cast<int32_t>(comp == 0 ? (x * 13 + y * 7) % 256 : comp == 1 ? 40 + x * 20 + y : 230 - x * 9 - y * 5);
  };
  {
    SCOPED_TRACE("YCbCr 4:2:0");
    // Odd sizes leave 6 x 5 chroma samples for 11 x 9 pixels, so the last chroma column and row
    // cover a single pixel column and row.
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
        // The clamp matters at the left and top edges. For x = 0, grid column 3 gives 3 / 2 - 2 =
        // -1, since the first sample sits at grid column 4; the pixel then takes sample 0. The
        // arithmetic stays in int until max has removed the negative values.
        const uint32_t sx = std::max(0, (3 + x) / 2 - 2), sy = std::max(0, (1 + y) / 3 - 1);
        const std::array<int, 3> want{chroma(2, sx, sy), chroma(1, sx, sy), chroma(0, x, y)};
        ASSERT_EQ(Pixel(bmp, x, y), want) << x << "," << y;
      }
  }
}

std::vector<uint8_t> SmallGrey(bool Jp2, uint32_t Width = 64, uint32_t Height = 48) {
  TJ2kSpec spec{0, 0, Width, Height, {{1, 1, 8, false}}, OPJ_CLRSPC_GRAY, Jp2};
  // The mask keeps samples within 8 bits when a side exceeds 256, as in the 16 x 400 picture of
  // the progress test.
  return EncodeJ2k(spec, [](int, uint32_t x, uint32_t y) { return static_cast<int32_t>((x ^ y) & 255); });
}

// Offset of the SIZ marker segment's fields in a code stream or a JP2 file made by EncodeJ2k.
size_t SizAt(const std::vector<uint8_t>& Bytes) {
  // Looks for the start-of-code-stream marker directly followed by the SIZ marker, which also
  // finds a code stream embedded in a JP2 file.
  for (size_t i = 0; i + 4 <= Bytes.size(); ++i)
    if (Bytes[i] == 0xFF && Bytes[i + 1] == 0x4F && Bytes[i + 2] == 0xFF && Bytes[i + 3] == 0x51) return i + 4;
  // A match returns at least 4, so 0 can only mean that none was found.
  return 0;
}

// Overwrites four bytes in big-endian order, as JPEG 2000 headers store them: 60000 becomes 00 00
// EA 60. The caller must make sure that at + 4 does not pass the end.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A JP2 file of Comps components whose colour box names the enumerated colour space Space.
std::vector<uint8_t> WithEnumeratedSpace(int Comps, uint32_t Space) {
  TJ2kSpec spec{0, 0, 8, 8, std::vector<TJ2kComponent>(static_cast<size_t>(Comps)), OPJ_CLRSPC_UNKNOWN, true};
  auto b = EncodeJ2k(spec, [](int, uint32_t x, uint32_t) { return static_cast<int32_t>(x); });
  // After the box type come one byte each for method, precedence and approximation, then the
  // four-byte colour space at i + 7. The bound of 11 bytes keeps that last field inside the file.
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
    const char* Reason = "";  // the start of the reason of a full read
  };
  const TCase cases[] = {
      {"no JPEG 2000 signature", [] { return std::vector<uint8_t>{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; },
       "not a JPEG 2000 file"},
      {"code stream cut after its start", [&] { return std::vector<uint8_t>(j2k.begin(), j2k.begin() + 4); },
       "the code stream ends in its image and tile size marker"},
      {"code stream cut in the middle", [&] { return std::vector<uint8_t>(j2k.begin(), j2k.begin() + j2k.size() / 2); },
       "the code stream is damaged"},
      {"JP2 file cut in the middle", [&] { return std::vector<uint8_t>(jp2.begin(), jp2.begin() + jp2.size() / 2); }},
      {"60000 x 60000 declared by a few hundred bytes",
       [&] {
         auto b = j2k;
         Put32(b, siz + 4, 60000);
         Put32(b, siz + 8, 60000);
         Put32(b, siz + 20, 60000);
         Put32(b, siz + 24, 60000);
         return b;
       },
       "declares 60000 x 60000 from"},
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
      {"e-YCC colour space", [] { return WithEnumeratedSpace(3, 24); }, "e-YCC JPEG 2000 is not read"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto bytes = c.Make();
    for (bool paramsOnly : {true, false}) {
      if (paramsOnly && std::string(c.Name).find("cut in the middle") != std::string::npos) continue;
      TIEBitmap bmp;
      TIOParams params(nullptr);
      const TRead read = Decode(bytes, &bmp, params, paramsOnly);
      EXPECT_FALSE(read.Ok) << (paramsOnly ? "parameters only" : "full read");
      EXPECT_FALSE(read.Reason.empty());
      if (!paramsOnly) {
        EXPECT_TRUE(read.Reason.starts_with(c.Reason)) << read.Reason;
      }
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
    // A non-fatal check lets the loop go on after a mismatch and reach the call that sets the
    // engine again.
    EXPECT_EQ(Decode(bytes, &bmp, params).Ok, decodes);
  }
  IEGlobalSettings().SetJPEG2000Engine(ieenNative);
}

// The offset of box Type's contents in a JP2 file made by EncodeJ2k; 0 when there is none.
size_t BoxAt(const std::vector<uint8_t>& Bytes, const char* Type) {
  for (size_t i = 4; i + 4 <= Bytes.size(); ++i)
    if (std::memcmp(&Bytes[i], Type, 4) == 0) return i + 4;
  return 0;
}

// A JP2 file made by EncodeJ2k with its channel definitions (index, type, association each) in place of the
// encoder's, which the file may lack.
std::vector<uint8_t> WithDefinitions(std::vector<uint8_t> Bytes, const std::vector<std::array<uint16_t, 3>>& Defs) {
  const auto get32 = [&](size_t At) {
    return uint32_t{Bytes[At]} << 24 | uint32_t{Bytes[At + 1]} << 16 | uint32_t{Bytes[At + 2]} << 8 | Bytes[At + 3];
  };
  const size_t jp2h = BoxAt(Bytes, "jp2h") - 8;
  uint32_t length = get32(jp2h);
  if (const size_t cdef = BoxAt(Bytes, "cdef")) {
    const uint32_t old = get32(cdef - 8);
    Bytes.erase(Bytes.begin() + static_cast<std::ptrdiff_t>(cdef - 8), Bytes.begin() + static_cast<std::ptrdiff_t>(cdef - 8 + old));
    length -= old;
  }
  std::vector<uint8_t> box(10 + 6 * Defs.size());
  Put32(box, 0, static_cast<uint32_t>(box.size()));
  std::memcpy(&box[4], "cdef", 4);
  box[9] = static_cast<uint8_t>(Defs.size());
  for (size_t i = 0; i < Defs.size(); ++i)
    for (size_t k = 0; k < 3; ++k) {
      box[10 + 6 * i + 2 * k] = static_cast<uint8_t>(Defs[i][k] >> 8);
      box[11 + 6 * i + 2 * k] = static_cast<uint8_t>(Defs[i][k]);
    }
  Bytes.insert(Bytes.begin() + static_cast<std::ptrdiff_t>(jp2h + length), box.begin(), box.end());
  Put32(Bytes, jp2h, length + static_cast<uint32_t>(box.size()));
  return Bytes;
}

uint8_t Alpha(TIEBitmap& b, int x, int y) { return static_cast<uint8_t*>(b.AlphaChannel()->GetScanline(y))[x]; }

// Opacity: a component that the channel definitions mark as opacity (premultiplied opacity divided out), or,
// without channel definitions, the one component beyond the colour channels; nothing else.
TEST(Jpeg2000Reader, AlphaFromTheChannelDefinitionsOrTheExtraComponent) {
  // Colour samples, and the opacity's in the component that carries it.
  const auto colour = [](int c, uint32_t x, uint32_t y) { return static_cast<int32_t>(20 + x * 7 + y * 5 + c * 9); };
  const auto opacity = [](uint32_t x, uint32_t y) { return static_cast<int32_t>(60 + x * 40 + y * 3); };
  using TDefs = std::vector<std::array<uint16_t, 3>>;
  const TDefs rgb{{0, 0, 1}, {1, 0, 2}, {2, 0, 3}};
  const auto plus = [](TDefs d, std::initializer_list<std::array<uint16_t, 3>> more) {
    d.insert(d.end(), more);
    return d;
  };
  struct TCase {
    const char* Name;
    int Comps;
    bool Jp2;
    TDefs Definitions;  // none: as the encoder wrote them
    int Opacity;        // the component of opacity samples
    bool Alpha;         // an alpha channel from it
    bool Premultiplied;
  };
  const TCase cases[] = {
      {"RGB and opacity", 4, true, plus(rgb, {{3, 1, 0}}), 3, true, false},
      {"RGB and premultiplied opacity", 4, true, plus(rgb, {{3, 2, 0}}), 3, true, true},
      {"RGB and a component of unspecified type", 4, true, plus(rgb, {{3, 0xFFFF, 0}}), 3, false, false},
      {"RGB and a fourth component, no channel definitions", 4, true, {}, 3, true, false},
      {"code stream of four components", 4, false, {}, 3, true, false},
      {"code stream of grey and a second component", 2, false, {}, 1, true, false},
      {"grey and opacity", 2, true, {{0, 0, 1}, {1, 1, 0}}, 1, true, false},
      {"RGB and two more components: only the first three", 5, false, {}, 3, false, false},
      {"six components, the fifth the opacity", 6, true, plus(rgb, {{3, 0xFFFF, 0}, {4, 1, 0}, {5, 0xFFFF, 0}}), 4,
       true, false},
      {"six components, the first the opacity", 6, true, {{0, 1, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}}, 0, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool grey = c.Comps == 2;
    // Beyond five components, without the component transform that the encoder applies to sRGB: only the
    // components used are decoded then.
    TJ2kSpec spec{0, 0, 5, 3, std::vector<TJ2kComponent>(static_cast<size_t>(c.Comps)),
                  grey ? OPJ_CLRSPC_GRAY : c.Comps > 5 ? OPJ_CLRSPC_UNKNOWN : OPJ_CLRSPC_SRGB, c.Jp2};
    // Colour channel k is component k, or k + 1 past the opacity when that comes first.
    const int first = c.Opacity == 0 ? 1 : 0;
    auto bytes = EncodeJ2k(spec, [&](int comp, uint32_t x, uint32_t y) {
      return comp == c.Opacity ? opacity(x, y) : colour(comp - first, x, y);
    });
    ASSERT_FALSE(bytes.empty());
    if (!c.Definitions.empty()) bytes = WithDefinitions(bytes, c.Definitions);
    TIEBitmap bmp;
    TIOParams params(nullptr);
    ASSERT_TRUE(Decode(bytes, &bmp, params).Ok);
    ASSERT_EQ(bmp.HasAlphaChannel(), c.Alpha);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        const int a = opacity(x, y);
        const auto v = [&](int comp) {
          const int s = colour(comp, x, y);
          return c.Premultiplied ? std::min(255, (s * 255 + a / 2) / a) : s;
        };
        const std::array<int, 3> want = grey ? std::array<int, 3>{v(0), v(0), v(0)} : std::array<int, 3>{v(2), v(1), v(0)};
        ASSERT_EQ(Pixel(bmp, x, y), want) << x << "," << y;
        if (c.Alpha) {
          ASSERT_EQ(Alpha(bmp, x, y), a) << x << "," << y;
        }
      }
  }
}

// The first three components of a code stream as OpenJPEG's whole decode gives them, component by component.
std::vector<std::vector<int32_t>> LibraryDecode(const std::vector<uint8_t>& Bytes) {
  struct TSource {
    const std::vector<uint8_t>& Data;
    size_t Pos = 0;
  } source{Bytes};
  opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_TRUE);
  opj_stream_set_user_data(stream, &source, nullptr);
  opj_stream_set_user_data_length(stream, Bytes.size());
  opj_stream_set_read_function(stream, [](void* Buffer, OPJ_SIZE_T Count, void* User) -> OPJ_SIZE_T {
    auto* s = static_cast<TSource*>(User);
    const size_t n = std::min(Count, s->Data.size() - s->Pos);
    if (n == 0) return static_cast<OPJ_SIZE_T>(-1);
    std::memcpy(Buffer, s->Data.data() + s->Pos, n);
    s->Pos += n;
    return n;
  });
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_image_t* image = nullptr;
  std::vector<std::vector<int32_t>> comps;
  if (opj_setup_decoder(codec, &parameters) && opj_read_header(stream, codec, &image) &&
      opj_decode(codec, stream, image))
    for (int c = 0; c < 3; ++c)
      comps.emplace_back(image->comps[c].data, image->comps[c].data + size_t{image->comps[c].w} * image->comps[c].h);
  if (image) opj_image_destroy(image);
  opj_destroy_codec(codec);
  opj_stream_destroy(stream);
  return comps;
}

// A picture of far more components than it can use gives the first three as the library's whole decode gives
// them: through the code stream's component transform, reversible or not (the encoder applies it to sRGB),
// or without it, when only the three are decoded.
TEST(Jpeg2000Reader, ComponentsBeyondThoseUsed) {
  for (const auto& [space, ratio] : {std::pair{OPJ_CLRSPC_SRGB, 0.0f}, {OPJ_CLRSPC_SRGB, 8.0f},
                                     {OPJ_CLRSPC_UNSPECIFIED, 0.0f}, {OPJ_CLRSPC_UNSPECIFIED, 8.0f}}) {
    SCOPED_TRACE(testing::Message() << space << " " << ratio);
    TJ2kSpec spec{0, 0, 16, 12, std::vector<TJ2kComponent>(300), space, false, ratio};
    const auto bytes = EncodeJ2k(spec, [](int c, uint32_t x, uint32_t y) {
      return static_cast<int32_t>(20 + x * 10 + y * 6 + c % 7 * 25) & 255;
    });
    ASSERT_FALSE(bytes.empty());
    const auto want = LibraryDecode(bytes);
    ASSERT_EQ(want.size(), 3u);
    TIEBitmap bmp;
    TIOParams params(nullptr);
    ASSERT_TRUE(Decode(bytes, &bmp, params).Ok);
    ASSERT_EQ(bmp.PixelFormat(), ie24RGB);
    EXPECT_FALSE(bmp.HasAlphaChannel());
    int worst = 0;
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 16; ++x) {
        const auto p = Pixel(bmp, x, y);
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(p[k] - want[2 - k][16 * size_t(y) + x]));

      }
    EXPECT_LE(worst, ratio > 0 ? 1 : 0);  // the irreversible transform rounds once more
  }
}

// CMYK (enumerated space 12): ink amounts through the model's CMYK conversion, or kept as CMYK with the file's
// own pixel format.
TEST(Jpeg2000Reader, CmykThroughTheModelsConversion) {
  const auto bytes = WithEnumeratedSpace(4, 12);  // component c of pixel (x, y) is x
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native);
    TIEBitmap bmp;
    TIOParams params(nullptr);
    params.NativePixelFormat = native;
    ASSERT_TRUE(Decode(bytes, &bmp, params).Ok);
    ASSERT_EQ(bmp.PixelFormat(), native ? ieCMYK : ie24RGB);
    EXPECT_FALSE(bmp.HasAlphaChannel());
    EXPECT_EQ(params.SamplesPerPixel, 4);
    for (int x = 0; x < 8; ++x) {
      uint8_t ink[4];
      std::memset(ink, 255 - x, 4);
      const auto* row = static_cast<const uint8_t*>(bmp.GetScanline(3));
      if (native) {
        ASSERT_EQ(std::memcmp(row + 4 * x, ink, 4), 0) << x;
      } else {
        uint8_t bgr[3];
        DefaultConvertColor(ink, iecmsCMYK, bgr, iecmsBGR, 1, &params);
        ASSERT_EQ(std::memcmp(row + 3 * x, bgr, 3), 0) << x;
      }
    }
  }
}

// CIELab (enumerated space 14) through the colour engine to sRGB: with the colour box's default ranges, and
// with ranges of its own.
TEST(Jpeg2000Reader, CieLabToSRGB) {
  // L, a, b samples of white, black and red under the default ranges (a: (v - 128) x 170 / 255, b: (v - 96)
  // x 200 / 255), and a pixel that is white only under ranges whose b offset is 128.
  const int32_t kSamples[4][3] = {{255, 128, 96}, {0, 128, 96}, {136, 248, 182}, {255, 128, 128}};
  TJ2kSpec spec{0, 0, 4, 1, std::vector<TJ2kComponent>(3), OPJ_CLRSPC_UNKNOWN, true};
  auto plain = EncodeJ2k(spec, [&](int c, uint32_t x, uint32_t) { return kSamples[x][c]; });
  const size_t colr = BoxAt(plain, "colr");
  ASSERT_GT(colr, 0u);
  Put32(plain, colr + 3, 14);
  // The same with ranges 100, 255, 255, offsets 0, 128, 128 and the D50 illuminant after the space.
  auto ranged = plain;
  std::vector<uint8_t> extra(28);
  const uint32_t fields[7] = {100, 0, 255, 128, 255, 128, 0x00443530};
  for (int i = 0; i < 7; ++i) Put32(extra, 4 * static_cast<size_t>(i), fields[i]);
  ranged.insert(ranged.begin() + static_cast<std::ptrdiff_t>(colr + 7), extra.begin(), extra.end());
  const size_t jp2h = BoxAt(ranged, "jp2h");
  for (const size_t length : {colr - 8, jp2h - 8}) {
    const uint32_t old = uint32_t{ranged[length]} << 24 | ranged[length + 1] << 16 | ranged[length + 2] << 8 | ranged[length + 3];
    Put32(ranged, length, old + 28);
  }
  const auto near = [](const std::array<int, 3>& Got, const std::array<int, 3>& Want) {
    for (int k = 0; k < 3; ++k)
      if (std::abs(Got[k] - Want[k]) > 12) return false;
    return true;
  };
  for (const bool withRanges : {false, true}) {
    SCOPED_TRACE(withRanges);
    TIEBitmap bmp;
    TIOParams params(nullptr);
    ASSERT_TRUE(Decode(withRanges ? ranged : plain, &bmp, params).Ok);
    ASSERT_EQ(bmp.PixelFormat(), ie24RGB);
    if (!withRanges) {
      EXPECT_TRUE(near(Pixel(bmp, 0, 0), {255, 255, 255}));
      EXPECT_TRUE(near(Pixel(bmp, 1, 0), {0, 0, 0}));
      EXPECT_TRUE(near(Pixel(bmp, 2, 0), {0, 0, 255})) << Pixel(bmp, 2, 0)[0] << " " << Pixel(bmp, 2, 0)[1];
      EXPECT_FALSE(near(Pixel(bmp, 3, 0), {255, 255, 255}));  // yellowish: b* is 25
    } else {
      EXPECT_TRUE(near(Pixel(bmp, 3, 0), {255, 255, 255}));
    }
  }
}

// The parameters alone come from the headers; nothing is decoded or allocated.
TEST(Jpeg2000Reader, ParametersOnly) {
  TJ2kSpec spec{0, 0, 300, 200, {{1, 1, 12}, {1, 1, 12}, {1, 1, 12}}, OPJ_CLRSPC_SRGB, true};
  const auto bytes = EncodeJ2k(spec, [](int, uint32_t x, uint32_t) { return static_cast<int32_t>(x); });
  TIOParams params(nullptr);
  // The null bitmap shows that a parameters-only read needs no place for pixels.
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
  // With 400 rows there are four to each percent, and the row index gives 0 to 99: 100 calls, and
  // 100 itself is not reported.
  ASSERT_EQ(whole.Percents.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(whole.Percents[i], i);
  const TRead stopped = Decode(bytes, &bmp, params, false, 30);
  EXPECT_FALSE(stopped.Ok);
  // The handler raises the flag at 30, so a later entry would mean that rows were still written
  // after the abort.
  EXPECT_EQ(stopped.Percents.back(), 30);
}

// One decoder thread and many give the same picture (a tiled lossy picture, so that threads share work).
TEST(Jpeg2000Reader, ThreadCountDoesNotChangeThePicture) {
  // Tiles of 64 split 257 x 130 into 5 x 3, the last column 1 pixel wide and the last row 2 pixels
  // high, so the threads also get very uneven tiles.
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
  // The setting is global and the loop leaves it at 8 threads, so it is changed again for the
  // tests that follow.
  IEGlobalSettings().SetJPEG2000Threads(0);
  EXPECT_EQ(dumps[0], dumps[1]);
}

// Large pictures are decoded a piece at a time (bands of rows of a single tile beyond the memory budget, or
// tile by tile), and converted by several threads that give the planes' pages back as they go: every pixel,
// at the pieces' and the threads' edges too, is the one the lossless stream holds, with subsampled components
// taking the sample above and to the left as a whole decode does.
TEST(Jpeg2000Reader, LargePicturesDecodedInPiecesKeepEveryPixel) {
  struct TCase {
    const char* Name;
    std::vector<TJ2kComponent> Comps;
    uint32_t TileSize;
    int64_t Budget;  // 0: the default, which holds these pictures whole
  };
  const TCase cases[] = {{"grey, one tile, in bands", {{1, 1}}, 0, 4 << 20},
                         {"grey, tile by tile", {{1, 1}}, 1000, 0},
                         {"RGB with halved chroma, in bands", {{1, 1}, {2, 2}, {2, 2}}, 0, 4 << 20},
                         {"RGB with halved chroma, whole", {{1, 1}, {2, 2}, {2, 2}}, 0, 0}};
  const auto sample = [](int c, uint32_t x, uint32_t y) { return static_cast<int32_t>((x * (c + 3) + y * 7) & 255); };
  IEGlobalSettings().SetJPEG2000Threads(8);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    IEGlobalSettings().SetJPEG2000MemoryBudget(c.Budget);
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
  IEGlobalSettings().SetJPEG2000MemoryBudget(0);
  IEGlobalSettings().SetJPEG2000Threads(0);
}

// The load component reads both forms from streams, by their format number and by content.
TEST(Jpeg2000Reader, LoadsThroughTheComponent) {
  for (bool jp2 : {true, false}) {
    const auto bytes = SmallGrey(jp2);
    // With iftNone the format is not given, so the file type checked below has to come from the
    // content.
    for (TIOFileType format : {jp2 ? iftJP2 : iftJ2K, iftNone}) {
      // Each attempt gets its own stream, so the second does not start where the first one stopped
      // reading.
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
