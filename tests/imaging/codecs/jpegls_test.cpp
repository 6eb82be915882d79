// The JPEG-LS reader: every bit depth, component count and interleave mode CharLS writes, near-lossless
// frames, SPIFF headers, detection, and damaged or hostile streams with their reasons.
#include "imaging/codecs/jpegls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/jpegls_encode.h"

namespace ie {
namespace {

using Bytes = std::vector<uint8_t>;
using ietest::TJpegLsSpec;

// What one load left behind. Load fills it and both tests judge it: the first compares Bitmap and
// Bits with the encoder's spec, the second needs Ok false and a matching Reason.
struct TLoaded {
  bool Ok = false;
  std::string Reason;
  TIEBitmap Bitmap;
  int Bits = 0;
};

// The bitmap is attached by pointer, so the pixels land directly in Out, while the reason and bit
// depth are copied out before the local reader goes away.
void Load(const Bytes& File, TLoaded& Out, bool Native = true) {
  TImageIO io;
  io.SetAttachedIEBitmap(&Out.Bitmap);
  io.Params().NativePixelFormat = Native;
  vcl::TReadOnlyMemoryStream s(File.data(), static_cast<int64_t>(File.size()));
  Out.Ok = io.LoadFromStream(s, iftNone);  // detected
  Out.Reason = io.FailureReason();
  Out.Bits = io.Params().BitsPerSample;
}

// The sample the bitmap should hold: at full range of its channel.
int Expected(const TJpegLsSpec& s, int x, int y, int c, int Top) {
  const int64_t max = (1 << s.Bits) - 1;
  // Adding half of max rounds to nearest: a 2-bit sample of 1 at Top 255 gives (255 + 1) / 3 = 85.
  // The product needs 64 bits, since 65535 * 65535 does not fit an int.
  return static_cast<int>((ietest::JpegLsSample(s, x, y, c) * int64_t{Top} + max / 2) / max);
}

TEST(JpegLs, EveryDepthComponentCountAndInterleaveMode) {
  const struct {
    const char* Name;
    TJpegLsSpec Spec;
    TIEPixelFormat Format;
  } cases[] = {
      {"8-bit grey", {.Bits = 8}, ie8g},
      {"2-bit grey", {.Bits = 2}, ie8g},
      {"12-bit grey", {.Bits = 12}, ie16g},
      {"16-bit grey with a SPIFF header", {.Bits = 16, .Spiff = true}, ie16g},
      {"grey and alpha", {.Bits = 8, .Components = 2, .Interleave = 0}, ie8g},
      {"RGB, one scan a component", {.Bits = 8, .Components = 3, .Interleave = 0}, ie24RGB},
      {"RGB, line interleaved", {.Bits = 8, .Components = 3, .Interleave = 1}, ie24RGB},
      {"RGB, sample interleaved", {.Bits = 8, .Components = 3, .Interleave = 2}, ie24RGB},
      {"10-bit RGB", {.Bits = 10, .Components = 3, .Interleave = 1}, ie48RGB},
      {"RGBA", {.Bits = 8, .Components = 4, .Interleave = 1}, ie24RGB},
      {"near-lossless 12-bit", {.Bits = 12, .Near = 3}, ie16g},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TJpegLsSpec& s = c.Spec;
    const Bytes file = ietest::EncodeJpegLs(s);
    ASSERT_FALSE(file.empty());
    vcl::TReadOnlyMemoryStream probe(file.data(), static_cast<int64_t>(file.size()));
    EXPECT_EQ(DetectStreamFileType(probe), iftJPEGLS);
    TLoaded got;
    Load(file, got);
    ASSERT_TRUE(got.Ok) << got.Reason;
    ASSERT_EQ(got.Bitmap.PixelFormat(), c.Format);
    EXPECT_EQ(got.Bits, s.Bits);
    const bool sixteen = c.Format == ie16g || c.Format == ie48RGB;
    // Colour channels only; alpha is compared separately below, so grey with alpha counts 1 and
    // RGBA counts 3.
    const int top = sixteen ? 65535 : 255, colours = c.Format == ie24RGB || c.Format == ie48RGB ? 3 : 1;
    // The permitted error, scaled from sample units to the bitmap's range, plus one level for
    // rounding. Near 3 at 12 bits gives 3 * 65535 / 4095 + 1 = 49; a lossless case gets 1.
    const int tolerance = s.Near * top / ((1 << s.Bits) - 1) + 1;
    int worst = 0;
    for (int y = 0; y < s.Height; ++y) {
      const void* row = got.Bitmap.GetScanline(y);
      for (int x = 0; x < s.Width; ++x)
        for (int k = 0; k < colours; ++k) {
          // 8-bit colour rows hold blue first, so component k sits at 2 - k; 16-bit rows keep the
          // component order.
          const int v = sixteen ? static_cast<const uint16_t*>(row)[x * colours + k]
                                : static_cast<const uint8_t*>(row)[x * colours + (colours == 3 ? 2 - k : 0)];
          worst = std::max(worst, std::abs(v - Expected(s, x, y, k, top)));
        }
      if (s.Components == 2 || s.Components == 4) {
        ASSERT_TRUE(got.Bitmap.HasAlphaChannel());
        const auto* alpha = static_cast<const uint8_t*>(got.Bitmap.AlphaChannel()->GetScanline(y));
        // Alpha is the last component, index 1 after grey or 3 after RGB, and is compared at 8-bit
        // range.
        for (int x = 0; x < s.Width; ++x) worst = std::max(worst, std::abs(alpha[x] - Expected(s, x, y, s.Components - 1, 255)));
      }
    }
    EXPECT_LE(worst, tolerance);
  }
}

TEST(JpegLs, DamagedAndHostileStreamsFailWithTheirReason) {
  const Bytes good = ietest::EncodeJpegLs({.Width = 40, .Height = 30, .Bits = 12});
  // Must come before the cuts below, which step iterators 12 bytes and half the size into this
  // vector.
  ASSERT_FALSE(good.empty());
  // 65535 x 65535 flat grey: a few hundred bytes for 4 G pixels.
  Bytes huge = ietest::EncodeJpegLs({.Width = 200, .Height = 8, .Sample = [](int, int, int) { return uint16_t{0}; }});
  // Finds the frame header, marker FF F7. Two length bytes and one precision byte follow it, so
  // the dimensions start at i + 5; the loop bound keeps i + 8 inside the vector.
  for (size_t i = 0; i + 8 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xF7) {
      huge[i + 5] = huge[i + 6] = huge[i + 7] = huge[i + 8] = 0xFF;  // lines and columns
      break;
    }
  const struct {
    const char* Name;
    Bytes File;
    const char* Reason;
  } cases[] = {
      {"cut in the scan", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), "JPEG-LS: "},
      {"cut in the header", Bytes(good.begin(), good.begin() + 12), "JPEG-LS: "},
      {"declared far beyond its data", huge, "JPEG-LS: declares 65535 x 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoaded got;
    Load(c.File, got);
    EXPECT_FALSE(got.Ok);
    // With position 0, rfind can match only at the start, so this is a prefix test: the text after
    // the prefix is free to vary.
    EXPECT_EQ(got.Reason.rfind(c.Reason, 0), 0u) << got.Reason;
  }
}

}  // namespace
}  // namespace ie
