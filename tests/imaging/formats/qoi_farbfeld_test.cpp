// QOI and farbfeld: pictures made here (QOI by an encoder following the format's reference algorithm, so
// that every chunk kind occurs) decode to their pixels; cut files fail with their reason; the corpus files
// match their manifest.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/conformance.h"

namespace ie {
namespace {

using Bytes = std::vector<uint8_t>;

struct TRgba {
  uint8_t r, g, b, a;
  bool operator==(const TRgba&) const = default;
};

void PutBE32(Bytes& Out, uint32_t V) {
  for (int i = 3; i >= 0; --i) Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
}

// The reference encoder's choices: a run while the pixel repeats, else the table, a small difference, a
// luma difference, or the whole pixel.
Bytes EncodeQoi(int W, int H, int Channels, const std::vector<TRgba>& Pixels) {
  Bytes out = {'q', 'o', 'i', 'f'};
  PutBE32(out, static_cast<uint32_t>(W));
  PutBE32(out, static_cast<uint32_t>(H));
  out.push_back(static_cast<uint8_t>(Channels));
  out.push_back(0);
  TRgba seen[64] = {};
  TRgba prev{0, 0, 0, 255};
  int run = 0;
  for (size_t i = 0; i < Pixels.size(); ++i) {
    const TRgba px = Pixels[i];
    if (px == prev) {
      if (++run == 62 || i + 1 == Pixels.size()) {
        out.push_back(static_cast<uint8_t>(0xC0 | (run - 1)));
        run = 0;
      }
      continue;
    }
    if (run > 0) {
      out.push_back(static_cast<uint8_t>(0xC0 | (run - 1)));
      run = 0;
    }
    const int slot = (px.r * 3 + px.g * 5 + px.b * 7 + px.a * 11) % 64;
    if (seen[slot] == px) {
      out.push_back(static_cast<uint8_t>(slot));
    } else {
      seen[slot] = px;
      if (px.a == prev.a) {
        const int dr = static_cast<int8_t>(px.r - prev.r), dg = static_cast<int8_t>(px.g - prev.g),
                  db = static_cast<int8_t>(px.b - prev.b), dgr = dr - dg, dgb = db - dg;
        if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
          out.push_back(static_cast<uint8_t>(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
        } else if (dgr >= -8 && dgr <= 7 && dg >= -32 && dg <= 31 && dgb >= -8 && dgb <= 7) {
          out.push_back(static_cast<uint8_t>(0x80 | (dg + 32)));
          out.push_back(static_cast<uint8_t>((dgr + 8) << 4 | (dgb + 8)));
        } else {
          out.insert(out.end(), {0xFE, px.r, px.g, px.b});
        }
      } else {
        out.insert(out.end(), {0xFF, px.r, px.g, px.b, px.a});
      }
    }
    prev = px;
  }
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  return out;
}

// Smooth areas (small differences), steps (luma and whole pixels), repeats (runs longer than 62, across
// rows) and colours seen before (the table); with alpha, a transparent band.
std::vector<TRgba> TestPixels(int W, int H, bool Alpha) {
  std::vector<TRgba> p;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const uint8_t a = Alpha && y % 4 == 1 ? static_cast<uint8_t>(x * 3) : 255;
      if (y % 4 == 3)
        p.push_back({200, 30, 90, a});  // a run over the whole row and into the next
      else if (x % 16 < 8)
        p.push_back({static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x + y), a});
      else
        p.push_back({static_cast<uint8_t>(x * 37), static_cast<uint8_t>(y * 11 + x), static_cast<uint8_t>(x ^ y), a});
    }
  return p;
}

struct TLoad {
  TImageIO io;
  bool ok = false;
  TLoad(const Bytes& Data, bool Native = false) {
    vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
    io.SetNativePixelFormat(Native);
    ok = io.LoadFromStream(s, iftNone);
  }
  TIEBitmap& B() { return *io.IEBitmap(); }
};

TEST(QoiReader, EveryChunkKindDecodesToThePixels) {
  for (const int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    const int w = 150, h = 9;  // rows of 150 pixels: runs of 62 cross their ends
    const std::vector<TRgba> pixels = TestPixels(w, h, channels == 4);
    const Bytes file = EncodeQoi(w, h, channels, pixels);
    TLoad l(file);
    ASSERT_TRUE(l.ok) << l.io.FailureReason();
    EXPECT_EQ(l.io.Params().FileType, iftQOI);
    ASSERT_EQ(l.B().Width(), w);
    ASSERT_EQ(l.B().Height(), h);
    EXPECT_EQ(l.B().PixelFormat(), ie24RGB);
    EXPECT_EQ(l.B().HasAlphaChannel(), channels == 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const TRgba want = pixels[static_cast<size_t>(y) * w + x];
        ASSERT_EQ(l.B().GetPixels_ie24RGB(x, y), CreateRGB(want.r, want.g, want.b)) << x << "," << y;
        if (channels == 4) {
          ASSERT_EQ(l.B().GetAlpha(x, y), want.a) << x << "," << y;
        }
      }
  }
}

TEST(QoiReader, ParametersAndFailures) {
  const Bytes file = EncodeQoi(20, 10, 4, TestPixels(20, 10, true));
  TImageIO io;
  ASSERT_TRUE(io.ParamsFromBuffer(file.data(), static_cast<int64_t>(file.size()), iftNone));
  EXPECT_EQ(io.Params().Width(), 20);
  EXPECT_EQ(io.Params().Height(), 10);
  EXPECT_EQ(io.Params().SamplesPerPixel, 4);

  // Cut inside the chunks: the rows that decoded are named.
  const Bytes cut(file.begin(), file.begin() + 14 + 60);
  TLoad l(cut);
  EXPECT_FALSE(l.ok);
  EXPECT_TRUE(l.io.FailureReason().starts_with("truncated after row ")) << l.io.FailureReason();
  // A huge picture from a few bytes is refused before anything is held.
  Bytes huge = {'q', 'o', 'i', 'f'};
  PutBE32(huge, 65535);
  PutBE32(huge, 65535);
  huge.insert(huge.end(), {4, 0, 0xC0 | 61, 0xC0 | 61});
  TLoad bomb(huge);
  EXPECT_FALSE(bomb.ok);
  EXPECT_NE(bomb.io.FailureReason(), "");
}

// farbfeld: "farbfeld", the size, 16-bit RGBA samples.
Bytes Farbfeld(int W, int H, bool Opaque) {
  Bytes out = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd'};
  PutBE32(out, static_cast<uint32_t>(W));
  PutBE32(out, static_cast<uint32_t>(H));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (const uint16_t s : {uint16_t(x * 4099), uint16_t(y * 257 + 1), uint16_t(0x8001),
                               uint16_t(Opaque ? 0xFFFF : x * 1000)}) {
        out.push_back(static_cast<uint8_t>(s >> 8));
        out.push_back(static_cast<uint8_t>(s));
      }
  return out;
}

TEST(FarbfeldReader, SixteenBitsNativeOrTheirHighBytes) {
  const Bytes file = Farbfeld(7, 3, false);
  TLoad native(file, true);
  ASSERT_TRUE(native.ok) << native.io.FailureReason();
  EXPECT_EQ(native.io.Params().FileType, iftFarbfeld);
  ASSERT_EQ(native.B().PixelFormat(), ie48RGB);
  EXPECT_EQ(native.B().GetPixels_ie48RGB(5, 2), (TRGB48{uint16_t(5 * 4099), 2 * 257 + 1, 0x8001}));
  ASSERT_TRUE(native.B().HasAlphaChannel());
  EXPECT_EQ(native.B().GetAlpha(6, 0), (6 * 1000) >> 8);

  TLoad eight(file);
  ASSERT_TRUE(eight.ok);
  ASSERT_EQ(eight.B().PixelFormat(), ie24RGB);
  EXPECT_EQ(eight.B().GetPixels_ie24RGB(5, 2), CreateRGB((5 * 4099) >> 8, (2 * 257 + 1) >> 8, 0x80));

  TLoad opaque(Farbfeld(4, 4, true));
  ASSERT_TRUE(opaque.ok);
  EXPECT_FALSE(opaque.B().HasAlphaChannel());

  const Bytes cut(file.begin(), file.end() - 3);
  TLoad damaged(cut);
  EXPECT_FALSE(damaged.ok);
  EXPECT_EQ(damaged.io.FailureReason(), "truncated after row 2");
}

TEST(QoiCorpus, MatchesManifest) {
  ietest::CheckManifest("qoi", {"qoi"}, [](const std::string& Path, int Index, TIEBitmap& Out) {
    return ietest::LoadWithImageIO(Path, Index, false, Out);
  });
}

}  // namespace
}  // namespace ie
