#include "imaging/model/iequant.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <tuple>
#include <utility>

namespace ie {

namespace {

uint32_t PackRGB(TRGB c) { return static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b; }

// The picture's distinct colours in order of first appearance, while they number at most Limit, and
// whether every pixel is grey. Stops reading once neither answer can change.
struct FirstPass {
  bool Grey = true;
  bool Fits = true;
  std::vector<TRGB> Colors;

  FirstPass(int Width, int Height, const TIEQuantizer::TRowReader& GetRow, int Limit) {
    constexpr uint32_t kSlots = 1024;  // more than twice the 257 colours ever inserted
    std::array<uint32_t, kSlots> set{};  // colour + 1 << 24; 0 = free
    for (int y = 0; y < Height && (Grey || Fits); ++y) {
      const TRGB* row = GetRow(y);
      if (row == nullptr) continue;
      for (int x = 0; x < Width; ++x) {
        const TRGB c = row[x];
        if (c.r != c.g || c.g != c.b) Grey = false;
        if (!Fits) continue;
        const uint32_t key = PackRGB(c) | 1u << 24;
        uint32_t slot = (key * 2654435761u) >> 22;
        while (set[slot] != 0 && set[slot] != key) slot = (slot + 1) & (kSlots - 1);
        if (set[slot] == key) continue;
        if (static_cast<int>(Colors.size()) == Limit) {
          Fits = false;
          continue;
        }
        set[slot] = key;
        Colors.push_back(c);
      }
    }
  }
};

// ---------------------------------------------------------------------------------------- NeuQuant
// Kohonen network of NCol neurons trained on a sample of the pixels, after A. Dekker, "Kohonen neural
// networks for optimal colour quantization" (1994). Integer arithmetic with the published constants.

constexpr int kNcycles = 100;           // learning cycles
constexpr int kNetBiasShift = 4;        // colour values are kept with 4 extra bits
constexpr int kIntBiasShift = 16;       // frequency and bias fixed point
constexpr int kIntBias = 1 << kIntBiasShift;
constexpr int kGammaShift = 10;
constexpr int kBetaShift = 10;
constexpr int kBeta = kIntBias >> kBetaShift;
constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
constexpr int kRadiusBiasShift = 6;
constexpr int kRadiusBias = 1 << kRadiusBiasShift;
constexpr int kRadiusDec = 30;          // radius shrinks by 1/30 each cycle
constexpr int kAlphaBiasShift = 10;
constexpr int kInitAlpha = 1 << kAlphaBiasShift;
constexpr int kRadBiasShift = 8;
constexpr int kRadBias = 1 << kRadBiasShift;
constexpr int kAlphaRadBias = 1 << (kAlphaBiasShift + kRadBiasShift);
constexpr int kPrimes[4] = {499, 491, 487, 503};  // sampling steps, chosen not to divide the pixel count

// a^-1 modulo m for coprime a and m > 1.
int64_t ModInverse(int64_t a, int64_t m) {
  int64_t r0 = m, r1 = a % m, t0 = 0, t1 = 1;
  while (r1 != 0) {
    const int64_t q = r0 / r1;
    std::tie(r0, r1) = std::make_pair(r1, r0 - q * r1);
    std::tie(t0, t1) = std::make_pair(t1, t0 - q * t1);
  }
  return t0 < 0 ? t0 + m : t0;
}

class NeuQuantNet {
 public:
  explicit NeuQuantNet(int NetSize) : size_(NetSize), net_(NetSize), bias_(NetSize, 0), freq_(NetSize) {
    for (int i = 0; i < size_; ++i) {
      const int v = (i << (kNetBiasShift + 8)) / size_;
      net_[i] = {v, v, v};
      freq_[i] = kIntBias / size_;
    }
  }

  // Samples in the order the network sees them.
  void Learn(const std::vector<TRGB>& Samples, int SampleFac) {
    const int64_t n = static_cast<int64_t>(Samples.size());
    const int alphadec = 30 + (SampleFac - 1) / 3;
    const int64_t delta = std::max<int64_t>(1, n / kNcycles);  // a cycle's worth of samples, at least one
    int alpha = kInitAlpha;
    int radius = (size_ >> 3) * kRadiusBias;
    std::vector<int> radpower(std::max(1, size_ >> 3));
    int rad = 0;
    auto setRadius = [&] {
      rad = radius >> kRadiusBiasShift;
      if (rad <= 1) rad = 0;
      for (int i = 0; i < rad; ++i) radpower[i] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
    };
    setRadius();
    for (int64_t i = 0; i < n;) {
      const TRGB s = Samples[static_cast<size_t>(i)];
      const int b = s.b << kNetBiasShift, g = s.g << kNetBiasShift, r = s.r << kNetBiasShift;
      const int j = Contest(b, g, r);
      Alter(net_[j], alpha, kInitAlpha, b, g, r);
      if (rad != 0) AlterNeighbours(rad, j, radpower, b, g, r);
      if (++i % delta == 0) {
        alpha -= alpha / alphadec;
        radius -= radius / kRadiusDec;
        setRadius();
      }
    }
  }

  std::vector<TRGB> Palette() const {
    std::vector<TRGB> p(size_);
    auto chan = [](int v) { return static_cast<uint8_t>(std::clamp(v >> kNetBiasShift, 0, 255)); };
    for (int i = 0; i < size_; ++i) p[i] = TRGB{chan(net_[i][0]), chan(net_[i][1]), chan(net_[i][2])};
    return p;
  }

 private:
  using Neuron = std::array<int, 3>;  // b, g, r with kNetBiasShift extra bits

  static void Alter(Neuron& n, int alpha, int scale, int b, int g, int r) {
    n[0] -= (alpha * (n[0] - b)) / scale;
    n[1] -= (alpha * (n[1] - g)) / scale;
    n[2] -= (alpha * (n[2] - r)) / scale;
  }

  // Moves the neurons within rad of i towards the colour, less the farther they are.
  void AlterNeighbours(int rad, int i, const std::vector<int>& radpower, int b, int g, int r) {
    const int lo = std::max(i - rad, -1), hi = std::min(i + rad, size_);
    int j = i + 1, k = i - 1, m = 1;
    while (j < hi || k > lo) {
      const int a = radpower[m++];
      if (j < hi) Alter(net_[j++], a, kAlphaRadBias, b, g, r);
      if (k > lo) Alter(net_[k--], a, kAlphaRadBias, b, g, r);
    }
  }

  // The winning neuron: the closest after subtracting its bias, which favours rarely chosen neurons.
  int Contest(int b, int g, int r) {
    int bestd = INT_MAX, bestbiasd = INT_MAX, bestpos = 0, bestbiaspos = 0;
    for (int i = 0; i < size_; ++i) {
      const Neuron& n = net_[i];
      const int dist = std::abs(n[0] - b) + std::abs(n[1] - g) + std::abs(n[2] - r);
      if (dist < bestd) {
        bestd = dist;
        bestpos = i;
      }
      const int biasdist = dist - (bias_[i] >> (kIntBiasShift - kNetBiasShift));
      if (biasdist < bestbiasd) {
        bestbiasd = biasdist;
        bestbiaspos = i;
      }
      const int betafreq = freq_[i] >> kBetaShift;
      freq_[i] -= betafreq;
      bias_[i] += betafreq << kGammaShift;
    }
    freq_[bestpos] += kBeta;
    bias_[bestpos] -= kBetaGamma;
    return bestbiaspos;
  }

  int size_;
  std::vector<Neuron> net_;
  std::vector<int> bias_, freq_;
};

// Pixel k of the sample is pixel (k x step) mod N of the picture. The sample is gathered in one pass in
// reading order: with step coprime to N, pixel p is sample number p x step^-1 mod N.
std::vector<TRGB> GatherSamples(int Width, int Height, const TIEQuantizer::TRowReader& GetRow, int SampleFac) {
  const int64_t pixels = static_cast<int64_t>(Width) * Height;
  int64_t step = 1;
  if (pixels >= kPrimes[3]) {
    for (int p : kPrimes) {
      if (pixels % p != 0) {
        step = p;
        break;
      }
    }
  }
  const int64_t inverse = step == 1 ? 1 : ModInverse(step, pixels);
  std::vector<TRGB> samples(static_cast<size_t>(pixels / SampleFac));
  const int64_t count = static_cast<int64_t>(samples.size());
  int64_t k = 0;
  for (int y = 0; y < Height; ++y) {
    const TRGB* row = GetRow(y);
    for (int x = 0; x < Width; ++x) {
      if (k < count && row != nullptr) samples[static_cast<size_t>(k)] = row[x];
      k += inverse;
      if (k >= pixels) k -= pixels;
    }
  }
  return samples;
}

// ------------------------------------------------------------------------------------- median cut
// Colours counted in a 32 x 32 x 32 histogram; the most populous box is split at the median of its
// longest side until there are NCol boxes; each box gives its mean colour.

constexpr int kCutBits = 5;
constexpr int kCutSide = 1 << kCutBits;

int CutBin(int r, int g, int b) { return (r << (2 * kCutBits)) | (g << kCutBits) | b; }

struct CutBox {
  int lo[3], hi[3];  // inclusive bin coordinates: r, g, b
  uint64_t count = 0;
};

class CutHistogram {
 public:
  CutHistogram(int Width, int Height, const TIEQuantizer::TRowReader& GetRow)
      : count_(kCutSide * kCutSide * kCutSide), sum_(count_.size() * 3) {
    for (int y = 0; y < Height; ++y) {
      const TRGB* row = GetRow(y);
      if (row == nullptr) continue;
      for (int x = 0; x < Width; ++x) {
        const TRGB c = row[x];
        const int i = CutBin(c.r >> (8 - kCutBits), c.g >> (8 - kCutBits), c.b >> (8 - kCutBits));
        ++count_[i];
        sum_[i * 3] += c.r;
        sum_[i * 3 + 1] += c.g;
        sum_[i * 3 + 2] += c.b;
      }
    }
  }

  // Calls f(bin index, r, g, b) for every bin of the box.
  template <class F>
  static void ForEachBin(const CutBox& box, F f) {
    for (int r = box.lo[0]; r <= box.hi[0]; ++r)
      for (int g = box.lo[1]; g <= box.hi[1]; ++g)
        for (int b = box.lo[2]; b <= box.hi[2]; ++b) f(CutBin(r, g, b), r, g, b);
  }

  // Tightens the box around its occupied bins and counts its pixels.
  void Shrink(CutBox& box) const {
    CutBox t{{kCutSide, kCutSide, kCutSide}, {-1, -1, -1}, 0};
    ForEachBin(box, [&](int i, int r, int g, int b) {
      if (count_[i] == 0) return;
      const int c[3] = {r, g, b};
      for (int a = 0; a < 3; ++a) {
        t.lo[a] = std::min(t.lo[a], c[a]);
        t.hi[a] = std::max(t.hi[a], c[a]);
      }
      t.count += count_[i];
    });
    box = t;
  }

  // Splits the box in two at the median of its longest side; the box must span more than one bin.
  CutBox Split(CutBox& box) const {
    int axis = 0;
    for (int a = 1; a < 3; ++a)
      if (box.hi[a] - box.lo[a] > box.hi[axis] - box.lo[axis]) axis = a;
    uint64_t slice[kCutSide] = {};
    ForEachBin(box, [&](int i, int r, int g, int b) {
      const int c[3] = {r, g, b};
      slice[c[axis]] += count_[i];
    });
    int cut = box.lo[axis];
    for (uint64_t acc = slice[cut]; cut < box.hi[axis] - 1 && acc * 2 < box.count; acc += slice[++cut]) {
    }
    CutBox upper = box;
    box.hi[axis] = cut;
    upper.lo[axis] = cut + 1;
    Shrink(box);
    Shrink(upper);
    return upper;
  }

  TRGB Mean(const CutBox& box) const {
    uint64_t s[3] = {0, 0, 0};
    ForEachBin(box, [&](int i, int, int, int) {
      for (int a = 0; a < 3; ++a) s[a] += sum_[i * 3 + a];
    });
    auto mean = [&](uint64_t v) { return static_cast<uint8_t>((v + box.count / 2) / box.count); };
    return CreateRGB(mean(s[0]), mean(s[1]), mean(s[2]));
  }

 private:
  std::vector<uint64_t> count_, sum_;
};

}  // namespace

int TIEQuantizer::SamplingFactor(int64_t Pixels, int Quality) {
  double f;
  if (Quality != -1)
    f = std::trunc((100 - Quality) / 100.0 * 29) + 1;
  else if (Pixels < 2000)
    f = 1;
  else
    f = std::nearbyint((static_cast<double>(Pixels) * 13 - 26000) / 148000 + 2);  // ties to even
  return static_cast<int>(std::clamp(f, 1.0, 30.0));
}

TIEQuantizer::TIEQuantizer(int Width, int Height, const TRowReader& GetRow, int NCol, int Algorithm, int Quality)
    : fColorMap(256, TRGB{0, 0, 0}) {
  NCol = std::clamp(NCol, 1, 256);
  Width = std::max(Width, 0);
  Height = std::max(Height, 0);
  const FirstPass first(Width, Height, GetRow, NCol);
  if (first.Grey) {
    std::vector<TRGB> ramp(NCol);
    for (int i = 0; i < NCol; ++i) {
      const auto v = static_cast<uint8_t>(NCol == 1 ? 0 : std::trunc(i * 255.0 / (NCol - 1) + 0.5));
      ramp[i] = TRGB{v, v, v};
    }
    SetPalette(ramp);
  } else if (first.Fits) {
    SetPalette(first.Colors);
  } else if (Algorithm == 0 || (Algorithm != 1 && NCol >= 128)) {
    NeuQuant(Width, Height, GetRow, NCol, Quality);
  } else {
    MedianCut(Width, Height, GetRow, NCol);
  }
}

void TIEQuantizer::NeuQuant(int Width, int Height, const TRowReader& GetRow, int NCol, int Quality) {
  const int64_t pixels = static_cast<int64_t>(Width) * Height;
  // Pictures too small for the prime steps are learnt from every pixel.
  const int sampleFac = pixels < kPrimes[3] ? 1 : SamplingFactor(pixels, Quality);
  NeuQuantNet net(NCol);
  net.Learn(GatherSamples(Width, Height, GetRow, sampleFac), sampleFac);
  SetPalette(net.Palette());
}

void TIEQuantizer::MedianCut(int Width, int Height, const TRowReader& GetRow, int NCol) {
  const CutHistogram hist(Width, Height, GetRow);
  std::vector<CutBox> boxes(1, CutBox{{0, 0, 0}, {kCutSide - 1, kCutSide - 1, kCutSide - 1}, 0});
  hist.Shrink(boxes[0]);
  while (static_cast<int>(boxes.size()) < NCol) {
    CutBox* widest = nullptr;
    for (CutBox& b : boxes) {
      const bool splittable = b.lo[0] < b.hi[0] || b.lo[1] < b.hi[1] || b.lo[2] < b.hi[2];
      if (splittable && (widest == nullptr || b.count > widest->count)) widest = &b;
    }
    if (widest == nullptr) break;
    const CutBox upper = hist.Split(*widest);
    boxes.push_back(upper);
  }
  std::vector<TRGB> colors;
  for (const CutBox& b : boxes) colors.push_back(hist.Mean(b));
  SetPalette(colors);
}

void TIEQuantizer::SetPalette(const std::vector<TRGB>& Colors) {
  fColorCount = static_cast<int>(Colors.size());
  fSorted.clear();
  for (int i = 0; i < fColorCount; ++i) {
    fColorMap[i] = Colors[i];
    fSorted.push_back(Entry{Colors[i].g, Colors[i].r, Colors[i].b, static_cast<uint8_t>(i)});
  }
  std::stable_sort(fSorted.begin(), fSorted.end(), [](const Entry& a, const Entry& b) { return a.g < b.g; });
  for (int g = 0, pos = 0; g <= 256; ++g) {
    while (pos < fColorCount && fSorted[pos].g < g) ++pos;
    fGreenStart[g] = pos;
  }
  fCache.assign(4096, CacheSlot{0, 0});
}

int TIEQuantizer::RGBIndex(TRGB c) const {
  if (fColorCount == 0) return 0;
  const uint32_t key = PackRGB(c) | 1u << 24;
  CacheSlot& slot = fCache[(key * 2654435761u) >> 20];
  if (slot.key == key) return slot.index;
  // Search outwards from the colour's green; an entry whose green alone is farther than the best
  // distance ends that direction.
  const int n = fColorCount;
  int best = INT_MAX, bestIndex = 0;
  auto consider = [&](const Entry& e, int dg) {
    const int d = dg + std::abs(e.r - c.r) + std::abs(e.b - c.b);
    if (d < best) {
      best = d;
      bestIndex = e.index;
    }
  };
  for (int i = fGreenStart[c.g], j = i - 1; i < n || j >= 0;) {
    if (i < n) {
      const int dg = fSorted[i].g - c.g;
      if (dg >= best)
        i = n;
      else
        consider(fSorted[i++], dg);
    }
    if (j >= 0) {
      const int dg = c.g - fSorted[j].g;
      if (dg >= best)
        j = -1;
      else
        consider(fSorted[j--], dg);
    }
  }
  slot = CacheSlot{key, static_cast<uint8_t>(bestIndex)};
  return bestIndex;
}

}  // namespace ie
