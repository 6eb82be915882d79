/*
 * Resizes a bitmap in two separable passes: each source row is filtered across to the new width,
 * then those rows are blended down into output rows. MakeTaps works out both sets of weights
 * beforehand, and IEResample pulls source rows in on demand while it walks the output from top to
 * bottom. Colours stay multiplied by alpha through both passes and are divided by it again just
 * before they are stored.
 */
#include "imaging/model/ieresample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <vector>

#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"

namespace ie {

namespace {

constexpr double kSupport = 3;  // Lanczos-3

double Lanczos(double X) {
  X = std::abs(X);
  // The formula below would be 0/0 at the centre, where the limit is 1.
  if (X < 1e-9) return 1;
  if (X >= kSupport) return 0;
  const double px = std::numbers::pi * X;
  return kSupport * std::sin(px) * std::sin(px / kSupport) / (px * px);
}

// The weights of each output position over its source positions, normalised; the filter widens with the
// scale when shrinking.
struct TTaps {
  std::vector<int> First, Count;
  std::vector<float> Weights;  // Count[i] weights for output i, one after the other
  std::vector<size_t> Offset;
};

// An output pixel's centre is mapped into source coordinates and the source pixels around it are
// weighted by distance. Doubling 100 to 200 gives scale 0.5 and stretch 1, so output 100 is
// centred at 50.25 and takes sources 47 to 54; those beyond distance 3, here 53 and 54, get weight
// 0.
TTaps MakeTaps(int In, int Out) {
  TTaps t;
  const double scale = static_cast<double>(In) / Out, stretch = std::max(scale, 1.0);
  const double support = kSupport * stretch;
  for (int i = 0; i < Out; ++i) {
    const double centre = (i + 0.5) * scale;
    const int first = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int last = std::min(In - 1, static_cast<int>(std::ceil(centre + support)));
    t.First.push_back(first);
    t.Offset.push_back(t.Weights.size());
    double sum = 0;
    std::vector<double> w;
    for (int s = first; s <= last; ++s) {
      const double v = Lanczos((s + 0.5 - centre) / stretch);
      w.push_back(v);
      sum += v;
    }
    // Dividing by the sum keeps flat areas at their value, also at the borders, where the range is
    // cut off and part of the filter is lost.
    for (double v : w) t.Weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
    t.Count.push_back(last - first + 1);
  }
  return t;
}

}  // namespace

bool IEResample(TIEBitmap& Source, int Width, int Height, TIEBitmap& Out) {
  if (Width < 1 || Height < 1) return false;
  TIEDumpRows rows(Source);
  if (rows.Empty()) return false;
  const int channels = rows.Channels(), depth = rows.BitDepth();
  // An even channel count (2 or 4) means the last channel is alpha.
  const bool alpha = channels % 2 == 0;
  const int colours = alpha ? channels - 1 : channels;
  const double peak = depth == 16 ? 65535 : 255;
  const TIEPixelFormat format = colours == 1 ? (depth == 16 ? ie16g : ie8g) : (depth == 16 ? ie48RGB : ie24RGB);
  try {
    if (!Out.Allocate(Width, Height, format)) return false;
    const TTaps across = MakeTaps(rows.Width(), Width), down = MakeTaps(rows.Height(), Height);
    const size_t c = static_cast<size_t>(channels), w = static_cast<size_t>(Width);
    // Source rows filtered across, premultiplied, kept while the rows below still need them.
    std::vector<std::vector<float>> across_rows(static_cast<size_t>(rows.Height()));
    std::vector<uint8_t> in(rows.RowBytes());
    auto sample = [&](size_t i) -> float {
      if (depth == 16) {
        uint16_t v;
        std::memcpy(&v, &in[2 * i], 2);
        return v;
      }
      return in[i];
    };
    // An empty vector marks a row not filtered yet, so each row is read once while it is kept. The
    // outer vector is never resized, so the returned reference stays good.
    auto filtered = [&](int Y) -> const std::vector<float>& {
      std::vector<float>& r = across_rows[static_cast<size_t>(Y)];
      if (!r.empty()) return r;
      rows.Row(Y, in.data());
      r.assign(w * c, 0);
      for (size_t x = 0; x < w; ++x) {
        const float* wt = &across.Weights[across.Offset[x]];
        for (int k = 0; k < across.Count[x]; ++k) {
          const size_t s = static_cast<size_t>(across.First[x] + k) * c;
          const float a = alpha ? sample(s + c - 1) / static_cast<float>(peak) : 1;
          for (size_t ch = 0; ch < static_cast<size_t>(colours); ++ch) r[x * c + ch] += wt[k] * sample(s + ch) * a;
          if (alpha) r[x * c + c - 1] += wt[k] * a;
        }
      }
      return r;
    };
    std::vector<float> acc(w * c);
    int freed = 0;
    for (int y = 0; y < Height; ++y) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      const float* wt = &down.Weights[down.Offset[static_cast<size_t>(y)]];
      const int first = down.First[static_cast<size_t>(y)];
      for (int k = 0; k < down.Count[static_cast<size_t>(y)]; ++k) {
        const std::vector<float>& r = filtered(first + k);
        for (size_t i = 0; i < acc.size(); ++i) acc[i] += wt[k] * r[i];
      }
      // The first source row never decreases as y grows, so rows above it are not asked for again.
      for (; freed < first; ++freed) std::vector<float>().swap(across_rows[static_cast<size_t>(freed)]);
      auto* outRow = static_cast<uint8_t*>(Out.GetScanline(y));
      uint8_t* alphaRow = alpha ? static_cast<uint8_t*>(Out.AlphaChannel()->GetScanline(y)) : nullptr;
      for (size_t x = 0; x < w; ++x) {
        const float a = alpha ? std::clamp(acc[x * c + c - 1], 0.0f, 1.0f) : 1;
        for (int ch = 0; ch < colours; ++ch) {
          // Blending opaque 200 and fully transparent 100 half and half gives colour 100 and alpha
          // 0.5, hence 200. Zero alpha yields black instead of a division by zero, and the clamp
          // catches overshoot from the filter's negative lobes.
          const double v = std::clamp(a > 0 ? acc[x * c + static_cast<size_t>(ch)] / a : 0.0, 0.0, peak);
          // ie24RGB keeps blue, green, red; ie48RGB red, green, blue.
          const bool reversed = colours == 3 && depth == 8;
          const size_t at = x * static_cast<size_t>(colours) + static_cast<size_t>(reversed ? 2 - ch : ch);
          if (depth == 16) {
            const auto s = static_cast<uint16_t>(std::lround(v));
            std::memcpy(outRow + 2 * at, &s, 2);
          } else {
            outRow[at] = static_cast<uint8_t>(std::lround(v));
          }
        }
        if (alphaRow) alphaRow[x] = static_cast<uint8_t>(std::lround(a * 255));
      }
    }
  } catch (const std::bad_alloc&) {
    // Out may already have its new size and some finished rows by this point.
    return false;
  }
  return true;
}

}  // namespace ie
