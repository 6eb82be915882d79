// A small 12-bit sequential JPEG writer for tests (no packaged encoder writes 12 bits): floating-point DCT,
// one quantisation table, Huffman tables in which every DC category is a 5-bit code and every AC symbol an
// 8-bit one; components interleaved in one scan or a scan each, any sampling, restart intervals.
#pragma once
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace ietest {

// Builds a complete 12-bit JPEG stream in memory from a sample function. EncodeJpeg12 writes the
// tables and frame header, then codes the components in one scan or in a scan each. Each block is
// sampled, transformed, quantised and then Huffman coded, its DC value as a difference from the
// component's previous block. Headers and coded bits share one TWriter, so the bits must be padded
// to a byte before a marker. Components must not exceed 4, the size of the arrays, and Quant must
// be above 0.
struct TJpeg12Spec {
  int Width = 13, Height = 9, Components = 1;
  int H[4] = {1, 1, 1, 1}, V[4] = {1, 1, 1, 1};  // sampling factors
  int Quant = 1;                                  // every entry of the quantisation table
  int Restart = 0;                                // MCUs a restart interval
  bool SeparateScans = false;
  uint8_t Marker = 0xC1;  // SOF1, or SOF0
  // Sample c at (x, y) of the component's own resolution, 0..4095.
  std::function<int(int x, int y, int c)> Sample = [](int x, int y, int c) { return (x * 150 + y * 90 + c * 700) % 4096; };
};

namespace detail12 {

constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct TWriter {
  std::vector<uint8_t> Out;
  uint32_t Acc = 0;
  int Bits = 0;
  void Marker(uint8_t m) { Out.insert(Out.end(), {0xFF, m}); }
  void Word(int v) { Out.insert(Out.end(), {uint8_t(v >> 8), uint8_t(v)}); }
  // Sends the low n bits of v, highest first, and nothing when n is 0. A zero follows each
  // finished 0xFF byte so that a decoder doesn't take it for a marker.
  void Put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      Acc = Acc << 1 | ((v >> i) & 1);
      if (++Bits == 8) {
        Out.push_back(uint8_t(Acc));
        if (uint8_t(Acc) == 0xFF) Out.push_back(0);
        Acc = 0;
        Bits = 0;
      }
    }
  }
  // Pads the last byte with one bits. Marker writes straight to Out, so bits still held in Acc
  // would otherwise land after it.
  void Align() {
    while (Bits) Put(1, 1);
  }
};

inline int Category(int v) {
  int n = 0;
  for (int a = v < 0 ? -v : v; a; a >>= 1) ++n;
  return n;
}
// A negative value is stored as v + 2^n - 1, which makes its top bit 0: with n = 3, 5 is written
// as 101 and -5 as 010.
inline uint32_t Magnitude(int v, int n) { return static_cast<uint32_t>(v < 0 ? v + (1 << n) - 1 : v); }

}  // namespace detail12

inline std::vector<uint8_t> EncodeJpeg12(const TJpeg12Spec& s) {
  using namespace detail12;
  TWriter w;
  w.Marker(0xD8);
  w.Marker(0xDB);
  w.Word(2 + 129);
  w.Out.push_back(0x10);  // 16-bit entries, table 0
  for (int k = 0; k < 64; ++k) w.Word(s.Quant);
  // DC: categories 0..15, 5 bits each. AC: EOB, ZRL and run/size for sizes 1..15, 8 bits each.
  std::vector<uint8_t> ac = {0x00, 0xF0};
  for (int r = 0; r < 16; ++r)
    for (int z = 1; z < 16; ++z) ac.push_back(uint8_t(r << 4 | z));
  w.Marker(0xC4);
  w.Word(2 + 17 + 16 + 17 + static_cast<int>(ac.size()));
  w.Out.push_back(0x00);
  // All 16 codes have one length, so canonical numbering from 0 makes each code equal its
  // category; the scan relies on this when it writes n in 5 bits.
  for (int l = 1; l <= 16; ++l) w.Out.push_back(l == 5 ? 16 : 0);
  for (int v = 0; v < 16; ++v) w.Out.push_back(uint8_t(v));
  w.Out.push_back(0x10);
  for (int l = 1; l <= 16; ++l) w.Out.push_back(l == 8 ? uint8_t(ac.size()) : 0);
  w.Out.insert(w.Out.end(), ac.begin(), ac.end());
  // The AC codes also share one length, so a symbol's code is its index in ac: 0x00 is 0, 0xF0 is
  // 1, and run 0 with size 1 is 2.
  std::vector<int> acCode(256, -1);
  for (size_t i = 0; i < ac.size(); ++i) acCode[ac[i]] = static_cast<int>(i);
  if (s.Restart) {
    w.Marker(0xDD);
    w.Word(4);
    w.Word(s.Restart);
  }
  w.Marker(s.Marker);
  w.Word(8 + 3 * s.Components);
  w.Out.push_back(12);
  w.Word(s.Height);
  w.Word(s.Width);
  w.Out.push_back(uint8_t(s.Components));
  int hmax = 1, vmax = 1;
  for (int c = 0; c < s.Components; ++c) {
    w.Out.insert(w.Out.end(), {uint8_t(c + 1), uint8_t(s.H[c] << 4 | s.V[c]), 0});
    hmax = std::max(hmax, s.H[c]);
    vmax = std::max(vmax, s.V[c]);
  }
  const int mcusWide = (s.Width + 8 * hmax - 1) / (8 * hmax), mcusHigh = (s.Height + 8 * vmax - 1) / (8 * vmax);
  // The quantised coefficients of block (bx, by) of component c, in zig-zag order.
  auto block = [&](int c, int bx, int by, int* q) {
    const int cw = (s.Width * s.H[c] + hmax - 1) / hmax, ch = (s.Height * s.V[c] + vmax - 1) / vmax;
    double f[64];
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        // Positions past the component's edge repeat its last column or row: at width 13, x = 7 of
        // the second block reads column 12.
        const int sx = std::min(bx * 8 + x, cw - 1), sy = std::min(by * 8 + y, ch - 1);
        f[y * 8 + x] = s.Sample(sx, sy, c) - 2048.0;
      }
    for (int v = 0; v < 8; ++v)
      for (int u = 0; u < 8; ++u) {
        double sum = 0;
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            sum += f[y * 8 + x] * std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
        const double cu = u ? 1 : std::sqrt(0.5), cv = v ? 1 : std::sqrt(0.5);
        // q is filled row by row; the scan applies the zig-zag order when it reads it. A flat
        // block of 2049 has sum 64, so its DC is 64 * 0.5 / 4 = 8 at Quant 1.
        q[v * 8 + u] = static_cast<int>(std::lround(sum * cu * cv / 4 / s.Quant));
      }
  };
  auto scan = [&](const std::vector<int>& comps) {
    w.Marker(0xDA);
    w.Word(6 + 2 * static_cast<int>(comps.size()));
    w.Out.push_back(uint8_t(comps.size()));
    for (int c : comps) w.Out.insert(w.Out.end(), {uint8_t(c + 1), 0x00});
    w.Out.insert(w.Out.end(), {0, 63, 0});
    const bool single = comps.size() == 1;
    const int c0 = comps[0];
    const int unitsWide = single ? (s.Width * s.H[c0] / hmax + 7) / 8 : mcusWide;
    const int unitsHigh = single ? (s.Height * s.V[c0] / vmax + 7) / 8 : mcusHigh;
    int pred[4] = {}, left = s.Restart, restart = 0;
    for (int my = 0; my < unitsHigh; ++my)
      for (int mx = 0; mx < unitsWide; ++mx) {
        // Tested before an MCU, not after, so no restart marker follows the last one: 4 MCUs with
        // Restart 2 get one marker. A decoder resets its DC prediction there, hence the zeros in
        // pred.
        if (s.Restart && left == 0) {
          w.Align();
          w.Marker(uint8_t(0xD0 + restart));
          restart = (restart + 1) & 7;
          left = s.Restart;
          for (int& p : pred) p = 0;
        }
        if (s.Restart) --left;
        for (size_t k = 0; k < comps.size(); ++k) {
          // With one component in the scan an MCU is a single block, whatever the sampling
          // factors.
          const int c = comps[k], bh = single ? 1 : s.H[c], bv = single ? 1 : s.V[c];
          for (int by = 0; by < bv; ++by)
            for (int bx = 0; bx < bh; ++bx) {
              int q[64];
              block(c, mx * bh + bx, my * bv + by, q);
              const int diff = q[0] - pred[k];
              pred[k] = q[0];
              const int n = Category(diff);
              w.Put(static_cast<uint32_t>(n), 5);
              w.Put(Magnitude(diff, n), n);
              int run = 0;
              for (int i = 1; i < 64; ++i) {
                const int v = q[kZigzag[i]];
                if (v == 0) {
                  ++run;
                  continue;
                }
                // A run/size symbol holds at most 15 zeros, so longer runs are cut by 16 first: 20
                // zeros give one 0xF0 and then run 4.
                for (; run > 15; run -= 16) w.Put(static_cast<uint32_t>(acCode[0xF0]), 8);
                const int z = Category(v);
                w.Put(static_cast<uint32_t>(acCode[run << 4 | z]), 8);
                w.Put(Magnitude(v, z), z);
                run = 0;
              }
              // End of block is written only when zeros remain; a nonzero last coefficient already
              // completes the block.
              if (run) w.Put(static_cast<uint32_t>(acCode[0x00]), 8);
            }
        }
      }
    w.Align();
  };
  if (s.SeparateScans) {
    for (int c = 0; c < s.Components; ++c) scan({c});
  } else {
    std::vector<int> all;
    for (int c = 0; c < s.Components; ++c) all.push_back(c);
    scan(all);
  }
  w.Marker(0xD9);
  return w.Out;
}

}  // namespace ietest
