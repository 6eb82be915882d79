// The OpenEXR reader on files made here with the library: every compression in scan lines and tiles, channel
// types, grey, alpha, windows, parts and luminance-chroma, each against what the library itself reads from
// the file put through the display transform; refusals with their reasons; the corpus against its manifest.
#include <gtest/gtest.h>

#include <ImfInputFile.h>
#include <ImfRgbaFile.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedisplay.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/conformance.h"
#include "support/exr_encode.h"

namespace ie {
namespace {

using ietest::TExrSpec;

// Loads in the constructor and keeps the TImageIO, because the bitmap, the parameters and the
// failure reason are all read from it afterwards. B() dereferences without a check, so a test
// asserts ok before using it.
struct TLoad {
  TImageIO io;
  bool ok = false;
  explicit TLoad(const std::vector<uint8_t>& Data, int Index = 0) {
    vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
    // Set before loading, since it selects which part of the file is read.
    io.Params().SetImageIndex(Index);
    ok = io.LoadFromStream(s, iftNone);
  }
  TIEBitmap& B() { return *io.IEBitmap(); }
};

// Lets the library read a file held in a vector. Only a reference is kept, so the vector must
// outlive the stream and whatever reads from it.
class TExrMemoryIn : public Imf::IStream {
 public:
  explicit TExrMemoryIn(const std::vector<uint8_t>& B) : Imf::IStream("memory"), fBytes(B) {}
  bool read(char C[], int N) override {
    // The library's stream contract: reading past the end throws, while a read that ends exactly
    // there succeeds and returns false. With 10 bytes, reading 4 at position 6 returns false and
    // reading 4 at position 7 throws.
    if (fPos + static_cast<size_t>(N) > fBytes.size()) throw Iex::InputExc("end");
    std::memcpy(C, fBytes.data() + fPos, static_cast<size_t>(N));
    fPos += static_cast<size_t>(N);
    return fPos < fBytes.size();
  }
  uint64_t tellg() override { return fPos; }
  void seekg(uint64_t P) override { fPos = static_cast<size_t>(P); }

 private:
  const std::vector<uint8_t>& fBytes;
  size_t fPos = 0;
};

// What the library reads from channel Name of the file's first part, as floats over the data window.
std::vector<float> LibraryChannel(const std::vector<uint8_t>& File, const std::string& Name, int W, int H) {
  TExrMemoryIn in(File);
  Imf::InputFile file(in);
  std::vector<float> v(static_cast<size_t>(W) * H);
  Imf::FrameBuffer frame;
  // Make shifts the base pointer by the data window's origin, so the window's first pixel lands in
  // v[0]; W and H must therefore be the window's own size. Asking for FLOAT makes the library
  // convert half samples.
  frame.insert(Name, Imf::Slice::Make(Imf::FLOAT, v.data(), file.header().dataWindow()));
  file.setFrameBuffer(frame);
  const Imath::Box2i d = file.header().dataWindow();
  file.readPixels(d.min.y, d.max.y);
  return v;
}

TEST(ExrReader, EveryCompressionInScanLinesAndTiles) {
  const Imf::Compression compressions[] = {
      Imf::NO_COMPRESSION,  Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION,  Imf::PIZ_COMPRESSION,
      Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION, Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION};
  const TIEDisplayTransform display(0);
  for (const Imf::Compression c : compressions)
    for (const int tile : {0, 16}) {
      SCOPED_TRACE(std::to_string(c) + (tile ? " tiled" : " scan lines"));
      TExrSpec spec;
      // 70 is four tiles of 16 and 6 pixels over, 300 is eighteen and 12 over. 300 lines also
      // exceed the 256 that a DWAB chunk holds.
      spec.Width = 70, spec.Height = 300;  // several chunks and bands, a part of a tile at the edges
      spec.Compression = c;
      spec.Tile = tile;
      spec.Channels = {{"R", Imf::HALF}, {"G", Imf::FLOAT}, {"B", Imf::HALF}};
      spec.Value = [](const std::string& ch, int x, int y, int) {
        // The channel's letter shifts the pattern, so swapped channels show: at (0, 0) R is 8.2
        // mod 1.3 = 0.4, G 0.6 and B 0.1. Values reach up to 1.3, so some lie above 1.
        return static_cast<float>(std::fmod(x * 0.013 + y * 0.0071 + ch[0] * 0.1, 1.3));
      };
      const std::vector<uint8_t> file = ietest::EncodeExr(spec);
      TLoad l(file);
      ASSERT_TRUE(l.ok) << l.io.FailureReason();
      ASSERT_EQ(l.B().PixelFormat(), ie48RGB);
      ASSERT_EQ(l.B().Width(), spec.Width);
      ASSERT_EQ(l.B().Height(), spec.Height);
      // The reference is what the library decodes, not spec.Value, because B44 and DWA are lossy
      // and change the samples when the file is written.
      const std::vector<float> r = LibraryChannel(file, "R", spec.Width, spec.Height),
                               g = LibraryChannel(file, "G", spec.Width, spec.Height),
                               b = LibraryChannel(file, "B", spec.Width, spec.Height);
      for (int y = 0; y < spec.Height; ++y)
        for (int x = 0; x < spec.Width; ++x) {
          const size_t i = static_cast<size_t>(y) * spec.Width + x;
          // An ASSERT ends the test at the first wrong pixel instead of reporting up to 21,000 of
          // them.
          ASSERT_EQ(static_cast<const TRGB48*>(l.B().GetScanline(y))[x],
                    (TRGB48{display.To16(r[i]), display.To16(g[i]), display.To16(b[i])}))
              << x << "," << y;
        }
    }
}

TEST(ExrReader, GreyUintAlphaAndTheWindows) {
  const TIEDisplayTransform display(0);
  {  // one float channel of any name: float grey
    TExrSpec spec;
    spec.Channels = {{"Z", Imf::FLOAT}};
    TLoad l(ietest::EncodeExr(spec));
    ASSERT_TRUE(l.ok) << l.io.FailureReason();
    ASSERT_EQ(l.B().PixelFormat(), ie32f);
    EXPECT_FLOAT_EQ(l.B().GetPixels_ie32f(3, 2), display.ToUnit(spec.Value("Z", 3, 2, 0)));
  }
  {  // uint channels are read as their numbers
    TExrSpec spec;
    spec.Channels = {{"R", Imf::UINT}, {"G", Imf::HALF}};
    spec.Value = [](const std::string& c, int x, int, int) { return c == "R" ? static_cast<float>(x % 2) : 0.25f; };
    TLoad l(ietest::EncodeExr(spec));
    ASSERT_TRUE(l.ok) << l.io.FailureReason();
    // R is x % 2, so pixel 1 holds the integer 1 and must come out as full 65535; scaling by the
    // uint range would leave it near 0. The file has no B channel, which is expected as 0.
    EXPECT_EQ(static_cast<const TRGB48*>(l.B().GetScanline(0))[1], (TRGB48{65535, display.To16(0.25f), 0}));
    EXPECT_EQ(static_cast<const TRGB48*>(l.B().GetScanline(0))[0].r, 0);
  }
  // A data window partly outside a display window of 8 x 5, with premultiplied alpha: black and transparent
  // around it, the colour divided by alpha, the part outside cut off.
  TExrSpec spec;
  // The data window covers x 2 to 9 and y -1 to 2, the display window x 0 to 7 and y 0 to 4. They
  // overlap in x 2 to 7 and y 0 to 2.
  spec.DataX = 2, spec.DataY = -1, spec.Width = 8, spec.Height = 4;
  spec.DisplayWidth = 8, spec.DisplayHeight = 5;
  spec.Channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF}};
  spec.Value = [](const std::string& c, int x, int, int) { return c == "A" ? 0.5f : c == "R" ? 0.1f * x : 0.2f; };
  TLoad l(ietest::EncodeExr(spec));
  ASSERT_TRUE(l.ok) << l.io.FailureReason();
  ASSERT_EQ(l.B().Width(), 8);
  ASSERT_EQ(l.B().Height(), 5);
  ASSERT_TRUE(l.B().HasAlphaChannel());
  EXPECT_EQ(l.io.Params().EXR_DataWindow, "(2, -1) - (9, 2)");
  EXPECT_EQ(l.io.Params().EXR_DisplayWindow, "(0, 0) - (7, 4)");
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 8; ++x) {
      // Two tests are enough: the loops already keep x at most 7 and y at least 0.
      const bool inside = x >= 2 && y <= 2;
      const TRGB48 px = static_cast<const TRGB48*>(l.B().GetScanline(y))[x];
      // Alpha 0.5 is 127.5 of 255, rounded up to 128.
      EXPECT_EQ(l.B().GetAlpha(x, y), inside ? 128 : 0) << x << "," << y;
      // The value is rounded to half first, as the file stores it, and then doubled, which is the
      // division by alpha 0.5. At x = 4 the stored 0.4 becomes about 0.8 before the display
      // transform.
      const TRGB48 want = inside ? TRGB48{display.To16(static_cast<float>(Imath::half(0.1f * x)) * 2),
                                          display.To16(static_cast<float>(Imath::half(0.2f)) * 2),
                                          display.To16(static_cast<float>(Imath::half(0.2f)) * 2)}
                                 : TRGB48{0, 0, 0};
      EXPECT_EQ(px, want) << x << "," << y;
    }
}

TEST(ExrReader, PartsAreFrames) {
  TExrSpec spec;
  spec.Parts = 3;
  spec.Tile = 4;
  const std::vector<uint8_t> file = ietest::EncodeExr(spec);
  const TIEDisplayTransform display(0);
  for (int part = 0; part < 3; ++part) {
    SCOPED_TRACE(part);
    TLoad l(file, part);
    ASSERT_TRUE(l.ok) << l.io.FailureReason();
    EXPECT_EQ(l.io.Params().ImageCount(), 3);
    EXPECT_EQ(l.io.Params().EXR_Parts,
              (std::vector<std::string>{"part0: tiles, ZIP", "part1: tiles, ZIP", "part2: tiles, ZIP"}));
    // The library keeps channels sorted by name, hence B before G before R.
    EXPECT_EQ(l.io.Params().EXR_Channels, (std::vector<std::string>{"B half", "G half", "R half"}));
    EXPECT_EQ(static_cast<const TRGB48*>(l.B().GetScanline(3))[5].g,
              display.To16(static_cast<float>(Imath::half(spec.Value("G", 5, 3, part)))));
  }
  // Parts are numbered 0 to 2, so index 3 must fail rather than fall back to another part.
  TLoad none(file, 3);
  EXPECT_FALSE(none.ok);
}

TEST(ExrReader, LuminanceChromaAsTheRgbaInterfaceGivesIt) {
  // Both sizes are even because the library requires a data window divisible by the channels'
  // sampling.
  const int w = 38, h = 22;  // chroma is sampled 2 x 2
  std::vector<Imf::Rgba> pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels.emplace_back(0.02f * x, 0.04f * y, 0.5f - 0.01f * x, 1.0f);
  const std::vector<uint8_t> file = ietest::EncodeExrLumaChroma(w, h, pixels);
  TExrMemoryIn in(file);
  // RgbaInputFile rebuilds RGB from luminance and chroma itself, which makes its output the
  // reference; the original pixels would not do, as subsampling loses chroma detail.
  Imf::RgbaInputFile reference(in);
  std::vector<Imf::Rgba> back(static_cast<size_t>(w) * h);
  // The strides count pixels, not bytes: 1 to the next column, w to the next row.
  reference.setFrameBuffer(back.data(), 1, w);
  reference.readPixels(0, h - 1);
  TLoad l(file);
  ASSERT_TRUE(l.ok) << l.io.FailureReason();
  ASSERT_EQ(l.B().PixelFormat(), ie48RGB);
  const TIEDisplayTransform display(0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Imf::Rgba& p = back[static_cast<size_t>(y) * w + x];
      ASSERT_EQ(static_cast<const TRGB48*>(l.B().GetScanline(y))[x],
                (TRGB48{display.To16(p.r), display.To16(p.g), display.To16(p.b)}))
          << x << "," << y;
    }
}

TEST(ExrReader, RefusalsWithTheirReasons) {
  TExrSpec big;
  big.Width = 400, big.Height = 300;
  big.Compression = Imf::NO_COMPRESSION;
  const std::vector<uint8_t> full = ietest::EncodeExr(big);
  TExrSpec odd;
  // Two channels are needed here, since a single one of any name is accepted as grey.
  odd.Channels = {{"U", Imf::HALF}, {"V", Imf::HALF}};
  // A header that declares 400 x 300 uncompressed pixels, cut after its offset table: the samples cannot be
  // there.
  const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 3));
  // Reason is looked for as a part of the message. An empty one is found in any text, so the last
  // case asks only for a failure with some reason given.
  const struct {
    std::vector<uint8_t> File;
    std::string Reason;
  } cases[] = {
      {ietest::EncodeDeepExr(5, 3), "deep data"},
      {ietest::EncodeExr(odd), "no R, G, B or Y channel"},
      {cut, "declares 400 x 300 none pixels from"},
      {std::vector<uint8_t>(full.begin(), full.end() - 1000), ""},  // the last scan lines missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reason);
    TLoad l(c.File);
    EXPECT_FALSE(l.ok);
    EXPECT_NE(l.io.FailureReason().find(c.Reason), std::string::npos) << l.io.FailureReason();
    EXPECT_FALSE(l.io.FailureReason().empty());
  }
}

TEST(ExrReader, CorpusMatchesItsManifest) {
  IE_SKIP_WITHOUT_CORPUS();
  ietest::CheckManifest(
      "exr", {"exr"},
      [](const std::string& Path, int Index, TIEBitmap& Out) { return ietest::LoadWithImageIO(Path, Index, true, Out); },
      [](const std::string& Path) {
        TImageIO io;
        // A file whose parameters cannot be read counts as one image.
        return io.ParamsFromFile(Path, iftNone) ? io.Params().ImageCount() : 1;
      });
}

}  // namespace
}  // namespace ie
