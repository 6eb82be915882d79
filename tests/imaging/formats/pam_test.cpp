// PAM (P7) files through the portable map reader: every file `iedecode convert` writes reads back to the
// same samples; the other tuple types, scaled maxvals and the header's faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

struct TLoad {
  TImageIO io;
  bool ok = false;
  explicit TLoad(const std::string& Data, bool Native = false) {
    vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
    io.SetNativePixelFormat(Native);
    ok = io.LoadFromStream(s, iftNone);
  }
  TIEBitmap& B() { return *io.IEBitmap(); }
};

std::string Pam(int W, int H, int Depth, int MaxVal, const std::string& Type, const std::vector<int>& Samples) {
  std::string out = "P7\nWIDTH " + std::to_string(W) + "\nHEIGHT " + std::to_string(H) + "\nDEPTH " +
                    std::to_string(Depth) + "\nMAXVAL " + std::to_string(MaxVal) + "\n";
  if (!Type.empty()) out += "TUPLTYPE " + Type + "\n";
  out += "ENDHDR\n";
  for (int s : Samples) {
    if (MaxVal > 255) out += static_cast<char>(s >> 8);
    out += static_cast<char>(s);
  }
  return out;
}

// Alpha is kept in 8 bits: 16-bit alpha reads back scaled to 0-255 (truncated, as the other samples of
// portable maps are).
TEST(PamReader, ReadsBackEveryDumpLosslessly) {
  for (const int channels : {1, 2, 3, 4})
    for (const int bits : {8, 16}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(bits) + " bits");
      TIEDumpImage d;
      d.Width = 5;
      d.Height = 3;
      d.Channels = channels;
      d.BitDepth = bits;
      const int samples = d.Width * d.Height * channels;
      for (int i = 0; i < samples; ++i) {
        const auto v = static_cast<uint16_t>(i * 4099 + 7);
        if (bits == 8) d.Samples.push_back(static_cast<uint8_t>(i * 37 + 1));
        else d.Samples.insert(d.Samples.end(), reinterpret_cast<const uint8_t*>(&v),
                              reinterpret_cast<const uint8_t*>(&v) + 2);
      }
      const std::string file = IEDumpToPAM(d);
      TLoad l(file, true);
      ASSERT_TRUE(l.ok) << l.io.FailureReason();
      EXPECT_EQ(l.io.Params().FileType, iftPXM);
      TIEDumpImage back;
      ASSERT_TRUE(IEDumpImage(l.B(), back));
      if (bits == 16 && channels % 2 == 0) {
        auto* s = reinterpret_cast<uint16_t*>(d.Samples.data());
        for (int i = channels - 1; i < samples; i += channels) s[i] = static_cast<uint16_t>(s[i] * 255 / 65535 * 257);
      }
      EXPECT_EQ(IEDumpToPAM(back), IEDumpToPAM(d));
    }
}

TEST(PamReader, TupleTypesAndScaledSamples) {
  // Black and white: 1 is white, unlike PBM.
  TLoad bw(Pam(3, 1, 1, 1, "BLACKANDWHITE", {1, 0, 1}));
  ASSERT_TRUE(bw.ok) << bw.io.FailureReason();
  ASSERT_EQ(bw.B().PixelFormat(), ie1g);
  EXPECT_TRUE(bw.B().GetPixels_ie1g(0, 0));
  EXPECT_FALSE(bw.B().GetPixels_ie1g(1, 0));

  // Grey with alpha at maxval 1000, scaled to 8 bits; an opaque pixel stays opaque.
  TLoad ga(Pam(2, 1, 2, 1000, "GRAYSCALE_ALPHA", {1000, 500, 250, 1000}));
  ASSERT_TRUE(ga.ok) << ga.io.FailureReason();
  EXPECT_EQ(ga.B().GetPixels_ie24RGB(0, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(ga.B().GetPixels_ie24RGB(1, 0), CreateRGB(63, 63, 63));
  ASSERT_TRUE(ga.B().HasAlphaChannel());
  EXPECT_EQ(ga.B().GetAlpha(0, 0), 127);
  EXPECT_EQ(ga.B().GetAlpha(1, 0), 255);

  // CMYK samples are ink: none is white, full black ink is near black (through the CMYK profile); natively
  // kept as CMYK.
  const std::string cmyk = Pam(2, 1, 4, 255, "CMYK", {0, 0, 0, 0, 0, 0, 0, 255});
  TLoad rgb(cmyk);
  ASSERT_TRUE(rgb.ok) << rgb.io.FailureReason();
  EXPECT_EQ(rgb.B().GetPixels_ie24RGB(0, 0), CreateRGB(255, 255, 255));
  EXPECT_LT(rgb.B().GetPixels_ie24RGB(1, 0).g, 64);
  TLoad native(cmyk, true);
  ASSERT_TRUE(native.ok);
  EXPECT_EQ(native.B().PixelFormat(), ieCMYK);

  // A type of another name is read by its depth; 8-bit RGB without native stays RGB.
  TLoad other(Pam(1, 1, 3, 255, "", {10, 20, 30}));
  ASSERT_TRUE(other.ok) << other.io.FailureReason();
  EXPECT_EQ(other.B().GetPixels_ie24RGB(0, 0), CreateRGB(10, 20, 30));
  EXPECT_FALSE(other.B().HasAlphaChannel());

  TImageIO params;
  const std::string big = Pam(300, 200, 4, 65535, "RGB_ALPHA", {});
  ASSERT_TRUE(params.ParamsFromBuffer(big.data(), static_cast<int64_t>(big.size()), iftNone));
  EXPECT_EQ(params.Params().Width(), 300);
  EXPECT_EQ(params.Params().SamplesPerPixel, 4);
  EXPECT_EQ(params.Params().BitsPerSample, 16);
}

TEST(PamReader, FaultsAreRefusedWithTheirReason) {
  const struct {
    std::string File, Reason;
  } cases[] = {
      {Pam(2, 2, 3, 255, "RGB", {1, 2, 3, 4, 5, 6, 7}), "truncated after row 1"},
      {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n", "the header has no ENDHDR"},
      {Pam(2, 2, 4, 255, "RGB", {}), "TUPLTYPE RGB with DEPTH 4"},
      {Pam(2, 2, 1, 70000, "GRAYSCALE", {}), "MAXVAL 70000 is above 65535"},
      {Pam(1, 1, 5, 255, "SPECTRAL", {}), "DEPTH 5 of TUPLTYPE 'SPECTRAL' is not read"},
      {"P7\nWIDTH 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n", "the header lacks WIDTH, HEIGHT, DEPTH or MAXVAL"},
      {"P7\nWIDTH 2\nHEIGHT x\nDEPTH 1\nMAXVAL 255\nENDHDR\n", "HEIGHT is not a number above 0"},
      {"P7\nWIDTH 2\nCOLOURS 3\nENDHDR\n", "unknown header keyword COLOURS"},
  };
  for (const auto& c : cases) {
    TLoad l(c.File);
    EXPECT_FALSE(l.ok) << c.Reason;
    EXPECT_EQ(l.io.FailureReason(), c.Reason);
  }
  // A huge picture from a few bytes is refused by the decode limits before it is held.
  TLoad bomb(Pam(2000000000, 2000000000, 4, 65535, "RGB_ALPHA", {}));
  EXPECT_FALSE(bomb.ok);
  EXPECT_NE(bomb.io.FailureReason(), "");
}

}  // namespace
}  // namespace ie
