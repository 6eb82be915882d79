// The own JPEG decoders. Lossless: every predictor, point transforms, restart intervals, precisions from 2 to
// 16, one to four components in one scan or one scan each. 12-bit sequential DCT: sampling, scans, restarts.
// Damaged streams fail.
#include "imaging/codecs/ljpeg.h"

#include <gtest/gtest.h>

#include "support/jpeg12_encode.h"
#include "support/ljpeg_encode.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ie {
namespace {

using Bytes = std::vector<uint8_t>;
using ietest::TEncoder;

std::vector<uint16_t> Picture(int Width, int Height, int Components, int Precision, uint32_t Seed) {
  std::vector<uint16_t> s(static_cast<size_t>(Width) * Height * Components);
  for (uint16_t& v : s) {
    Seed = Seed * 1664525u + 1013904223u;
    v = static_cast<uint16_t>((Seed >> 8) & ((1u << Precision) - 1));
  }
  return s;
}

// Decodes Data, from memory or (Piece above 0) from a source that hands out 1 to Piece bytes at a time; the
// rows in order as one vector, or empty when decoding failed.
std::vector<uint16_t> DecodeAll(const Bytes& Data, int* Components = nullptr, size_t Piece = 0) {
  TLosslessJpegDecoder d;
  size_t at = 0, turn = 0;
  const auto source = [&](uint8_t* Out, size_t Count) {
    const size_t n = std::min({Count, 1 + turn++ % Piece, Data.size() - at});
    std::copy_n(Data.begin() + static_cast<std::ptrdiff_t>(at), n, Out);
    at += n;
    return n;
  };
  if (Piece ? !d.ReadHeader(source) : !d.ReadHeader(Data.data(), Data.size())) return {};
  if (Components) *Components = d.Components();
  std::vector<uint16_t> out;
  int expected = 0;
  const bool ok = d.Decode([&](int y, const uint16_t* s) {
    EXPECT_EQ(y, expected++);
    out.insert(out.end(), s, s + static_cast<size_t>(d.Width()) * d.Components());
    return true;
  });
  if (!ok || expected != d.Height()) return {};
  return out;
}

TEST(LosslessJpeg, EveryPredictorPrecisionAndLayoutRoundTrips) {
  struct Case {
    int Predictor, Precision, Components, PointTransform, Restart;
    bool Separate;
  };
  const Case cases[] = {
      {1, 8, 1, 0, 0, false},  {2, 8, 1, 0, 0, false},  {3, 12, 1, 0, 0, false}, {4, 16, 1, 0, 0, false},
      {5, 16, 1, 0, 0, false}, {6, 2, 1, 0, 0, false},  {7, 10, 1, 0, 0, false}, {1, 8, 3, 0, 0, false},
      {7, 8, 3, 0, 0, true},   {4, 16, 4, 0, 0, false}, {1, 12, 1, 3, 0, false}, {6, 16, 1, 0, 7, false},
      {4, 8, 3, 0, 5, false},  {5, 16, 1, 0, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "predictor " << c.Predictor << ", " << c.Precision << " bits, " << c.Components
                                    << " components, point transform " << c.PointTransform << ", restart "
                                    << c.Restart << (c.Separate ? ", a scan each" : ""));
    TEncoder e;
    e.Width = 5;
    e.Height = 4;
    e.Components = c.Components;
    e.Precision = c.Precision;
    e.Predictor = c.Predictor;
    e.PointTransform = c.PointTransform;
    e.Restart = c.Restart;
    e.SeparateScans = c.Separate;
    std::vector<uint16_t> px = Picture(e.Width, e.Height, c.Components, c.Precision, 7u * c.Predictor + c.Precision);
    const Bytes data = e.Encode(px);
    for (uint16_t& v : px) v = static_cast<uint16_t>(v >> c.PointTransform << c.PointTransform);
    int components = 0;
    EXPECT_EQ(DecodeAll(data, &components), px);
    EXPECT_EQ(components, c.Components);
    // Read a few bytes at a time: markers, stuffed bytes and restart markers across the pieces.
    EXPECT_EQ(DecodeAll(data, nullptr, 3), px);
  }
}

TEST(LosslessJpeg, DamagedStreamsFail) {
  TEncoder e;
  e.Width = 16;
  e.Height = 16;
  e.Precision = 12;
  e.Restart = 16;
  const Bytes good = e.Encode(Picture(16, 16, 1, 12, 3));
  ASSERT_FALSE(DecodeAll(good).empty());
  // Cut inside the entropy-coded data, and without its last rows, in memory and from a source.
  for (size_t piece : {0, 5}) {
    EXPECT_TRUE(DecodeAll(Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), nullptr, piece).empty());
    EXPECT_TRUE(DecodeAll(Bytes(good.begin(), good.end() - 40), nullptr, piece).empty());
  }
  // A restart marker out of order.
  Bytes wrong = good;
  for (size_t i = 0; i + 1 < wrong.size(); ++i)
    if (wrong[i] == 0xFF && wrong[i + 1] == 0xD3) wrong[i + 1] = 0xD5;
  EXPECT_TRUE(DecodeAll(wrong).empty());
  // Not a lossless frame: a baseline frame header, precision 1 and 17, no components, subsampling.
  for (const auto& [at, value] : std::vector<std::pair<size_t, uint8_t>>{{3, 0xC0}, {6, 1}, {6, 17}, {11, 0}, {13, 0x21}}) {
    Bytes bad = good;
    bad[at] = value;
    EXPECT_TRUE(DecodeAll(bad).empty()) << at;
  }
  // An undefined Huffman code (all ones) in the data.
  Bytes codes = good;
  const size_t sos = [&] {
    for (size_t i = 0; i + 1 < codes.size(); ++i)
      if (codes[i] == 0xFF && codes[i + 1] == 0xDA) return i;
    return size_t{0};
  }();
  codes[sos + 10] = 0xFF;
  codes[sos + 11] = 0x00;
  codes[sos + 12] = 0xFF;
  codes[sos + 13] = 0x00;
  EXPECT_TRUE(DecodeAll(codes).empty());
}

// 12-bit sequential DCT at quantiser 1: every sample back within a level or two (the DCT's rounding),
// subsampled components at their own resolution (replicated).
TEST(ExtendedJpeg, TwelveBitFramesDecodeToTheirSamples) {
  const struct {
    const char* Name;
    ietest::TJpeg12Spec Spec;
  } cases[] = {
      {"grey, extended", {}},
      {"grey, baseline-coded, restarts", {.Width = 20, .Height = 17, .Restart = 2, .Marker = 0xC0}},
      {"three components, 2 x 2 luma, interleaved", {.Width = 21, .Height = 18, .Components = 3, .H = {2, 1, 1, 1}, .V = {2, 1, 1, 1}}},
      {"three components, a scan each, restarts",
       {.Width = 21, .Height = 18, .Components = 3, .H = {2, 1, 1, 1}, .V = {1, 1, 1, 1}, .Restart = 3, .SeparateScans = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const ietest::TJpeg12Spec& s = c.Spec;
    const Bytes data = ietest::EncodeJpeg12(s);
    TExtendedJpegDecoder d;
    ASSERT_TRUE(d.ReadHeader(data.data(), data.size()));
    ASSERT_EQ(d.Width(), s.Width);
    ASSERT_EQ(d.Components(), s.Components);
    int hmax = 1, vmax = 1;
    for (int k = 0; k < s.Components; ++k) {
      hmax = std::max(hmax, s.H[k]);
      vmax = std::max(vmax, s.V[k]);
    }
    int rows = 0, worst = 0;
    const bool ok = d.Decode(
        [&](int y, const uint16_t* p) {
          EXPECT_EQ(y, rows++);
          for (int x = 0; x < s.Width; ++x)
            for (int k = 0; k < s.Components; ++k)
              worst = std::max(worst, std::abs(p[x * s.Components + k] - s.Sample(x * s.H[k] / hmax, y * s.V[k] / vmax, k)));
          return true;
        },
        false);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rows, s.Height);
    EXPECT_LE(worst, 2);
  }
  // Cut in the data, a restart marker out of order, and an 8-bit frame (libjpeg's) are refused.
  const Bytes good = ietest::EncodeJpeg12({.Width = 32, .Height = 32, .Restart = 4});
  TExtendedJpegDecoder d;
  const Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  ASSERT_TRUE(d.ReadHeader(cut.data(), cut.size()));
  EXPECT_FALSE(d.Decode([](int, const uint16_t*) { return true; }, false));
  Bytes wrong = good;
  for (size_t i = 0; i + 1 < wrong.size(); ++i)
    if (wrong[i] == 0xFF && wrong[i + 1] == 0xD2) wrong[i + 1] = 0xD6;
  ASSERT_TRUE(d.ReadHeader(wrong.data(), wrong.size()));
  EXPECT_FALSE(d.Decode([](int, const uint16_t*) { return true; }, false));
  Bytes eight = good;
  for (size_t i = 0; i + 4 < eight.size(); ++i)
    if (eight[i] == 0xFF && eight[i + 1] == 0xC1) eight[i + 4] = 8;
  EXPECT_FALSE(d.ReadHeader(eight.data(), eight.size()));
}

}  // namespace
}  // namespace ie
