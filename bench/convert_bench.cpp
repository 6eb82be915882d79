// Pixel-format conversion of a 4000 x 3000 photo-like picture from ie24RGB to grey, black and white, a
// palette, CMYK and Lab and back, in megapixels per second. Peers run on the same picture in the same
// run: LittleCMS for Lab, straightforward loops for grey and the CMYK formulas. The speed ratios are
// printed after the table.
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/model/iebitmap.h"
#include "imaging/model/iecolor.h"
#include "imaging/model/iesettings.h"

namespace {

using namespace ie;

// The size is 12 megapixels. The cast to double comes before the product, so the calculation is
// not done in int.
constexpr int kWidth = 4000, kHeight = 3000;
constexpr double kMegapixels = kWidth * static_cast<double>(kHeight) / 1e6;

// Smooth shading with a little noise, so that the picture has many colours and no long runs.
TIEBitmap& Photo() {
  // Built on first use and shared by the benchmarks. The fixed seed makes the picture identical in
  // every run, so timings of different runs refer to the same data.
  static const std::unique_ptr<TIEBitmap> photo = [] {
    auto b = std::make_unique<TIEBitmap>(kWidth, kHeight, ie24RGB);
    uint32_t seed = 1;
    for (int y = 0; y < kHeight; ++y) {
      auto* p = static_cast<TRGB*>(b->GetScanline(y));
      for (int x = 0; x < kWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        // The top four bits of the seed give 0 to 15, so the noise runs from -8 to 7. One value
        // serves all three channels of a pixel, and the clamp is needed at the edges: green is 0
        // in the first row and would otherwise wrap below zero.
        const int noise = static_cast<int>(seed >> 28) - 8;
        auto c = [&](double v) { return static_cast<uint8_t>(std::clamp(static_cast<int>(v) + noise, 0, 255)); };
        p[x] = CreateRGB(c(128 + 100 * std::sin(x * 0.003) * std::cos(y * 0.002)), c(y * 255.0 / kHeight),
                         c(128 + 90 * std::sin((x + y) * 0.004)));
      }
    }
    return b;
  }();
  return *photo;
}

// The photo in another format (converted once and kept).
TIEBitmap& PhotoIn(TIEPixelFormat format, TIEDitherMethod dither = ieThreshold) {
  // Keyed by format and dither method, because a black and white picture differs with the method.
  // The map holds pointers, so a returned reference stays valid when later entries are added.
  static std::map<std::pair<int, int>, std::unique_ptr<TIEBitmap>> cache;
  auto& slot = cache[{format, dither}];
  if (!slot) {
    slot = std::make_unique<TIEBitmap>(&Photo());
    // The method is set before the format, since SetPixelFormat does the conversion that uses it.
    slot->SetDefaultDitherMethod(dither);
    slot->SetPixelFormat(format);
  }
  return *slot;
}

// The counter is multiplied by the iterations and divided by the elapsed time: 12 megapixels in 6
// ms per iteration show as 2000 MP/s.
void Finish(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(kMegapixels, benchmark::Counter::kIsIterationInvariantRate);
}

void Convert(benchmark::State& state, TIEPixelFormat from, TIEPixelFormat to, TIEDitherMethod dither) {
  // The source is prepared outside the timed loop. For conversions back to ie24RGB it is the photo
  // already converted with the same dither method, so the ordered case reads an ordered pattern.
  TIEBitmap& src = from == ie24RGB ? Photo() : PhotoIn(from, dither);
  // Allocated once and overwritten by each iteration, so the loop measures conversion rather than
  // allocation. The reference loops do the same.
  TIEBitmap dst(kWidth, kHeight, to);
  dst.SetDefaultDitherMethod(dither);
  for (auto _ : state) {
    dst.CopyAndConvertFormat(&src);
    // Makes the compiler treat the written pixels as observed, so that it cannot drop the stores.
    benchmark::ClobberMemory();
  }
  Finish(state);
}

// --- peers

void ReferenceGrey(benchmark::State& state) {
  TIEBitmap& src = Photo();
  TIEBitmap dst(kWidth, kHeight, ie8g);
  const TIEGlobalSettings& s = IEGlobalSettings();
  // Read once before the loop, from the same global settings object that main adjusts, so the
  // inner loop holds no calls for them.
  const int wr = s.RedToGrayCoef(), wg = s.GreenToGrayCoef(), wb = s.BlueToGrayCoef();
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      const auto* p = static_cast<const TRGB*>(src.GetScanline(y));
      auto* d = static_cast<uint8_t*>(dst.GetScanline(y));
      // The weights are percentages: if they sum to 100, white gives 255 * 100 / 100 = 255. The
      // integer division rounds down.
      for (int x = 0; x < kWidth; ++x) d[x] = static_cast<uint8_t>((p[x].r * wr + p[x].g * wg + p[x].b * wb) / 100);
    }
    benchmark::ClobberMemory();
  }
  Finish(state);
}

void ReferenceGreyBack(benchmark::State& state) {
  TIEBitmap& src = PhotoIn(ie8g);
  TIEBitmap dst(kWidth, kHeight, ie24RGB);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      const auto* p = static_cast<const uint8_t*>(src.GetScanline(y));
      auto* d = static_cast<TRGB*>(dst.GetScanline(y));
      // All three channels get the same value, so the field order of TRGB does not matter here.
      for (int x = 0; x < kWidth; ++x) d[x] = TRGB{p[x], p[x], p[x]};
    }
    benchmark::ClobberMemory();
  }
  Finish(state);
}

// The CMYK formulas without profile, one division per channel.
void ReferenceCMYK(benchmark::State& state) {
  TIEBitmap& src = Photo();
  TIEBitmap dst(kWidth, kHeight, ieCMYK);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      const auto* p = static_cast<const TRGB*>(src.GetScanline(y));
      auto* d = static_cast<TCMYK*>(dst.GetScanline(y));
      for (int x = 0; x < kWidth; ++x) {
        // k is the largest channel, so it grows with brightness and 0 means black. For r, g, b =
        // 200, 100, 50, k is 200 and the others become 255, 127 and 63.
        const int k = std::max({p[x].r, p[x].g, p[x].b});
        // Black is handled apart because the other branch would divide by zero.
        d[x] = k == 0 ? TCMYK{255, 255, 255, 0}
                      : TCMYK{static_cast<uint8_t>(p[x].r * 255 / k), static_cast<uint8_t>(p[x].g * 255 / k),
                              static_cast<uint8_t>(p[x].b * 255 / k), static_cast<uint8_t>(k)};
      }
    }
    benchmark::ClobberMemory();
  }
  Finish(state);
}

// Undoes ReferenceCMYK by multiplying each channel by k. Both directions round down, so the trip
// is not exact: 200, 255, 127, 63 comes back as 200, 99, 49 instead of 200, 100, 50.
void ReferenceCMYKBack(benchmark::State& state) {
  TIEBitmap& src = PhotoIn(ieCMYK);
  TIEBitmap dst(kWidth, kHeight, ie24RGB);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      const auto* p = static_cast<const TCMYK*>(src.GetScanline(y));
      auto* d = static_cast<TRGB*>(dst.GetScanline(y));
      for (int x = 0; x < kWidth; ++x)
        d[x] = CreateRGB(static_cast<uint8_t>(p[x].k * p[x].c / 255), static_cast<uint8_t>(p[x].k * p[x].m / 255),
                         static_cast<uint8_t>(p[x].k * p[x].y / 255));
    }
    benchmark::ClobberMemory();
  }
  Finish(state);
}

// LittleCMS between sRGB and CIE L*a*b* (D65), 8 bits, row by row.
void LittleCMSLab(benchmark::State& state, bool toLab) {
  cmsCIExyY d65;
  cmsWhitePointFromTemp(&d65, 6504);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(&d65);
  // The scanlines are handed to LittleCMS as they are, so the type constants have to match the
  // bitmap's memory layout: blue first for ie24RGB, and one byte each for L, a and b.
  cmsHTRANSFORM t = toLab ? cmsCreateTransform(srgb, TYPE_BGR_8, lab, TYPE_Lab_8, INTENT_RELATIVE_COLORIMETRIC, 0)
                          : cmsCreateTransform(lab, TYPE_Lab_8, srgb, TYPE_BGR_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  // The way back starts from the Lab picture made by our own conversion, so both contestants read
  // the same input.
  TIEBitmap& src = toLab ? Photo() : PhotoIn(ieCIELab);
  TIEBitmap dst(kWidth, kHeight, toLab ? ieCIELab : ie24RGB);
  for (auto _ : state) {
    // Each row is fetched through GetScanline, so nothing here depends on the rows being
    // contiguous in memory.
    for (int y = 0; y < kHeight; ++y) cmsDoTransform(t, src.GetScanline(y), dst.GetScanline(y), kWidth);
    benchmark::ClobberMemory();
  }
  cmsDeleteTransform(t);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  Finish(state);
}

// --- registration and the ratio table

struct Conversion {
  // Also the first part of the benchmark name; PrintRatios rebuilds the same strings to find the
  // times.
  std::string name;
  TIEPixelFormat from, to;
  // For a conversion back to ie24RGB this selects how the source picture was made.
  TIEDitherMethod dither;
  std::string peerName;
  // Null when there is nothing to compare with; peerName is then empty, and main registers just
  // our side.
  void (*peer)(benchmark::State&);
};

// These wrappers fix the direction, since the peer pointer takes a function with the state as its
// single argument.
void LabPeer(benchmark::State& s) { LittleCMSLab(s, true); }
void LabBackPeer(benchmark::State& s) { LittleCMSLab(s, false); }

const std::vector<Conversion>& Conversions() {
  static const std::vector<Conversion> list = {
      {"ie24RGB->ie8g", ie24RGB, ie8g, ieThreshold, "reference loop", ReferenceGrey},
      {"ie8g->ie24RGB", ie8g, ie24RGB, ieThreshold, "reference loop", ReferenceGreyBack},
      {"ie24RGB->ie1g threshold", ie24RGB, ie1g, ieThreshold, "", nullptr},
      {"ie1g threshold->ie24RGB", ie1g, ie24RGB, ieThreshold, "", nullptr},
      {"ie24RGB->ie1g ordered", ie24RGB, ie1g, ieOrdered, "", nullptr},
      {"ie1g ordered->ie24RGB", ie1g, ie24RGB, ieOrdered, "", nullptr},
      {"ie24RGB->ie8p NeuQuant", ie24RGB, ie8p, ieThreshold, "", nullptr},
      {"ie8p->ie24RGB", ie8p, ie24RGB, ieThreshold, "", nullptr},
      {"ie24RGB->ieCMYK", ie24RGB, ieCMYK, ieThreshold, "reference loop", ReferenceCMYK},
      {"ieCMYK->ie24RGB", ieCMYK, ie24RGB, ieThreshold, "reference loop", ReferenceCMYKBack},
      {"ie24RGB->ieCIELab", ie24RGB, ieCIELab, ieThreshold, "LittleCMS", LabPeer},
      {"ieCIELab->ie24RGB", ieCIELab, ie24RGB, ieThreshold, "LittleCMS", LabBackPeer},
  };
  return list;
}

// Prints the usual table and remembers the times on the way, so that the ratios can be worked out
// once all benchmarks have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregates such as means and failed runs are left out. The key is the registered name
    // without the suffix for real time; with repetitions the last one replaces the earlier ones.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        seconds_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nSpeed against the peer (peer time / our time; above 1 means faster than the peer):\n");
    for (const Conversion& c : Conversions()) {
      if (!c.peer) continue;
      // A command-line filter may have left out one side, in which case the row is skipped. Both
      // times are in milliseconds, so the unit cancels: 30 ms for the peer and 10 ms for ours
      // print 3.00.
      const auto ours = seconds_.find(c.name + "/ours"), peer = seconds_.find(c.name + "/" + c.peerName);
      if (ours == seconds_.end() || peer == seconds_.end()) continue;
      std::printf("  %-24s %6.2f x %s\n", c.name.c_str(), peer->second / ours->second, c.peerName.c_str());
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

// The settings are changed before anything is converted, because PhotoIn keeps its pictures and
// would not redo them after a later change.
int main(int argc, char** argv) {
  // NeuQuant regardless of the palette size, as in the default setting for 256 colours.
  IEGlobalSettings().SetColorReductionAlgorithm(0);
  // The CMYK formulas, which the reference loops compute; the profile path is timed by icc_bench.
  IEGlobalSettings().SetUseCMYKProfile(false);
  for (const Conversion& c : Conversions()) {
    benchmark::RegisterBenchmark((c.name + "/ours").c_str(), Convert, c.from, c.to, c.dither)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (c.peer)
      benchmark::RegisterBenchmark((c.name + "/" + c.peerName).c_str(), c.peer)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
