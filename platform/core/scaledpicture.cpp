#include "platform/core/scaledpicture.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace vcl {

namespace {

// Extent of a picture of Extent pixels halved Level times (a last odd pixel stays one pixel).
int Halved(int Extent, int Level) {
  for (int i = 0; i < Level; ++i) Extent = (Extent + 1) / 2;
  return Extent;
}

// Which pixels of a row (or column) of the source each screen pixel along it shows, with what weight. Along
// an enlarged (or 1:1) axis, the one under it; along a reduced one, those of a level of the pyramid that its
// screen pixel covers, weighted by the part covered.
struct TTaps {
  std::vector<int> First, Count, At;  // per screen pixel: first source pixel, how many, where its weights start
  std::vector<float> Weight;
  int MaxCount = 0;

  // Screen pixels From..To-1 of a drawing Extent wide of a source N wide, read from the level that is the
  // source halved Level times (N at that level: Nl).
  void Make(int From, int To, int Extent, int N, int Level, int Nl) {
    const bool enlarged = Extent >= N;
    const double step = double(N) / Extent / std::ldexp(1.0, Level);  // level pixels a screen pixel covers
    for (int o = From; o < To; ++o) {
      At.push_back(static_cast<int>(Weight.size()));
      if (enlarged) {
        First.push_back(static_cast<int>(int64_t{o} * N / Extent));
        Count.push_back(1);
        Weight.push_back(1);
        MaxCount = std::max(MaxCount, 1);
        continue;
      }
      // The covered part, within the picture's own extent at that level (a last odd pixel of a level holds
      // half as much of it).
      const double end = double(N) / std::ldexp(1.0, Level);
      const double a = std::min(o * step, end - 1e-6), b = std::max(std::min((o + 1) * step, end), a + 1e-6);
      const int i0 = static_cast<int>(a), i1 = std::min(static_cast<int>(std::ceil(b)), Nl);
      float sum = 0;
      for (int i = i0; i < i1; ++i) sum += static_cast<float>(std::min(b, i + 1.0) - std::max(a, double(i)));
      for (int i = i0; i < i1; ++i)
        Weight.push_back(static_cast<float>(std::min(b, i + 1.0) - std::max(a, double(i))) / sum);
      First.push_back(i0);
      Count.push_back(i1 - i0);
      MaxCount = std::max(MaxCount, i1 - i0);
    }
  }
};

}  // namespace

void TScaledPicture::Clear() {
  fLevels.clear();
  fWidth = fHeight = 0;
}

const TScaledPicture::TLevel& TScaledPicture::Level(int Level, const TRowReader& Read) {
  while (static_cast<int>(fLevels.size()) < Level) {
    const int k = static_cast<int>(fLevels.size());  // making the picture halved k + 1 times from level k
    const int w = k ? fLevels.back().Width : fWidth, h = k ? fLevels.back().Height : fHeight;
    TLevel next;
    next.Width = (w + 1) / 2;
    next.Height = (h + 1) / 2;
    next.Rgb.resize(size_t(next.Width) * next.Height * 3);
    std::vector<uint8_t> read[2];
    if (!k) read[0].resize(size_t(w) * 3), read[1].resize(size_t(w) * 3);
    auto row = [&](int Y) -> const uint8_t* {
      if (k) return fLevels.back().Rgb.data() + size_t(Y) * w * 3;
      Read(Y, 0, w, read[Y & 1].data());
      return read[Y & 1].data();
    };
    for (int y = 0; y < next.Height; ++y) {
      const uint8_t* a = row(2 * y);
      const uint8_t* b = 2 * y + 1 < h ? row(2 * y + 1) : a;
      uint8_t* out = next.Rgb.data() + size_t(y) * next.Width * 3;
      for (int x = 0; x < next.Width; ++x) {
        const size_t l = size_t(2 * x) * 3, r = size_t(std::min(2 * x + 1, w - 1)) * 3;
        for (int c = 0; c < 3; ++c) *out++ = static_cast<uint8_t>((a[l + c] + a[r + c] + b[l + c] + b[r + c] + 2) / 4);
      }
    }
    fLevels.push_back(std::move(next));
  }
  return fLevels[static_cast<size_t>(Level - 1)];
}

void TScaledPicture::Draw(TCanvas& Canvas, const TRect& Dest, int Width, int Height, const TRowReader& Read) {
  if (Width <= 0 || Height <= 0 || Dest.Width() <= 0 || Dest.Height() <= 0) return;
  const TRect clip = IntersectRect(Dest, Canvas.ClipRect());
  if (clip.Width() <= 0 || clip.Height() <= 0) return;
  if (Width != fWidth || Height != fHeight) {
    Clear();
    fWidth = Width;
    fHeight = Height;
  }
  // The most halved level whose pixels still cover a screen pixel or more along both axes.
  const double scale = std::max(double(Dest.Width()) / Width, double(Dest.Height()) / Height);
  int level = 0;
  while (std::ldexp(1.0, -(level + 1)) >= scale && (Halved(Width, level) > 1 || Halved(Height, level) > 1)) ++level;
  const TLevel* from = nullptr;
  if (level > 0) {
    // Without the memory for the level, the most halved one made so far (or the picture) serves, with more
    // pixels averaged for each screen pixel.
    try {
      from = &Level(level, Read);
    } catch (const std::bad_alloc&) {
      level = static_cast<int>(fLevels.size());
      from = level ? &fLevels.back() : nullptr;
    }
  }
  TTaps cols, rows;
  cols.Make(clip.Left - Dest.Left, clip.Right - Dest.Left, Dest.Width(), Width, level, Halved(Width, level));
  rows.Make(clip.Top - Dest.Top, clip.Bottom - Dest.Top, Dest.Height(), Height, level, Halved(Height, level));
  const int x0 = cols.First.front(), span = cols.First.back() + cols.Count.back() - x0;

  // Rows of the picture itself are read as the screen rows need them, each once while it is needed.
  struct TReadRow {
    int Y = -1;
    std::vector<uint8_t> Rgb;
  };
  std::vector<TReadRow> cache(from ? 0 : static_cast<size_t>(rows.MaxCount) + 1);
  size_t nextSlot = 0;
  auto rowAt = [&](int Y) -> const uint8_t* {
    if (from) return from->Rgb.data() + (size_t(Y) * from->Width + x0) * 3;
    for (TReadRow& r : cache)
      if (r.Y == Y) return r.Rgb.data();
    TReadRow& r = cache[nextSlot++ % cache.size()];
    r.Y = Y;
    r.Rgb.resize(size_t(span) * 3);
    Read(Y, x0, span, r.Rgb.data());
    return r.Rgb.data();
  };

  const int n = clip.Width();
  std::vector<float> acc(size_t(n) * 3);
  std::vector<TColor> line(static_cast<size_t>(n));
  int lineOf = -1;  // the source row that line shows, when a screen row shows one row alone
  for (int j = 0; j < clip.Height(); ++j) {
    const size_t at = static_cast<size_t>(rows.At[static_cast<size_t>(j)]);
    const int first = rows.First[static_cast<size_t>(j)], count = rows.Count[static_cast<size_t>(j)];
    if (count != 1 || first != lineOf) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int t = 0; t < count; ++t) {
        const uint8_t* p = rowAt(first + t);
        const float wy = rows.Weight[at + static_cast<size_t>(t)];
        for (int i = 0; i < n; ++i) {
          const size_t ca = static_cast<size_t>(cols.At[static_cast<size_t>(i)]);
          const uint8_t* q = p + size_t(cols.First[static_cast<size_t>(i)] - x0) * 3;
          float r = 0, g = 0, b = 0;
          for (int k = 0; k < cols.Count[static_cast<size_t>(i)]; ++k, q += 3) {
            const float w = cols.Weight[ca + static_cast<size_t>(k)];
            r += w * q[0];
            g += w * q[1];
            b += w * q[2];
          }
          acc[size_t(i) * 3] += wy * r;
          acc[size_t(i) * 3 + 1] += wy * g;
          acc[size_t(i) * 3 + 2] += wy * b;
        }
      }
      auto byte = [](float v) { return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); };
      for (int i = 0; i < n; ++i)
        line[static_cast<size_t>(i)] = RGB(byte(acc[size_t(i) * 3]), byte(acc[size_t(i) * 3 + 1]), byte(acc[size_t(i) * 3 + 2]));
      lineOf = count == 1 ? first : -1;
    }
    for (int i = 0; i < n; ++i) Canvas.PutPixel(clip.Left + i, clip.Top + j, line[static_cast<size_t>(i)]);
  }
}

}  // namespace vcl
