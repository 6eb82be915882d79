// BMP decoding of 8000 x 6000 pictures held in memory: 24 bits, 32 bits with varying alpha, 8 bits with a
// palette and RLE8, in megapixels per second. stb_image decodes the same files in the same run (it reads no
// RLE), and for the uncompressed files a plain copy of the decoded picture's bytes into a fresh buffer shows
// what the memory alone costs. The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/formats/bmp.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "reader_bench.h"

namespace {

using namespace ie;

constexpr int kWidth = 8000, kHeight = 6000;
constexpr double kMegapixels = kWidth * static_cast<double>(kHeight) / 1e6;

struct TFile {
  std::vector<uint8_t> Bytes;
  size_t PixelOffset = 0;
};

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// A file of the given depth and compression around pixel data or RLE codes; palette pictures get 256 greys.
TFile MakeFile(int Bits, uint32_t Compression, const std::vector<uint8_t>& Data) {
  const uint32_t palette = Bits <= 8 ? 1024 : 0, offset = 14 + 40 + palette;
  TFile f;
  std::vector<uint8_t>& b = f.Bytes;
  b.reserve(offset + Data.size());
  b.push_back('B');
  b.push_back('M');
  Put32(b, static_cast<uint32_t>(offset + Data.size()));
  Put32(b, 0);
  Put32(b, offset);
  for (uint32_t v : {40u, static_cast<uint32_t>(kWidth), static_cast<uint32_t>(kHeight)}) Put32(b, v);
  Put16(b, 1);
  Put16(b, static_cast<uint32_t>(Bits));
  for (uint32_t v : {Compression, static_cast<uint32_t>(Data.size()), 2835u, 2835u, 0u, 0u}) Put32(b, v);
  for (uint32_t i = 0; i < palette / 4; ++i) Put32(b, i * 0x010101);
  f.PixelOffset = b.size();
  b.insert(b.end(), Data.begin(), Data.end());
  return f;
}

// Smooth shading with noise, so that the pictures have many colours and no long runs.
uint8_t Sample(int x, int y, int channel, uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return static_cast<uint8_t>(((x * (channel + 1) + y * (3 - channel)) >> 4) + (seed >> 29));
}

TFile MakeUncompressed(int Bits) {
  const size_t bytesPerPixel = static_cast<size_t>(Bits / 8), stride = (kWidth * bytesPerPixel + 3) / 4 * 4;
  std::vector<uint8_t> data(stride * kHeight, 0);
  uint32_t seed = 1;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (size_t c = 0; c < bytesPerPixel; ++c)
        data[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bytesPerPixel + c] =
            Sample(x, y, static_cast<int>(c), seed);
  return MakeFile(Bits, 0, data);
}

// Runs of 1 to 32 pixels, each row closed by an end of line, the picture by an end of bitmap.
TFile MakeRle8() {
  std::vector<uint8_t> codes;
  uint32_t seed = 7;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth;) {
      seed = seed * 1664525u + 1013904223u;
      const int run = std::min(1 + static_cast<int>(seed >> 27), kWidth - x);
      codes.push_back(static_cast<uint8_t>(run));
      codes.push_back(static_cast<uint8_t>(Sample(x, y, 0, seed)));
      x += run;
    }
    codes.push_back(0);
    codes.push_back(0);
  }
  codes.push_back(0);
  codes.push_back(1);
  return MakeFile(8, 1, codes);
}

const TFile& File(int Which) {
  static std::map<int, TFile> files;
  auto it = files.find(Which);
  if (it == files.end()) it = files.emplace(Which, Which == 0 ? MakeRle8() : MakeUncompressed(Which)).first;
  return it->second;
}

void Finish(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(kMegapixels, benchmark::Counter::kIsIterationInvariantRate);
}

// Which: the bit count of an uncompressed file, 0 for RLE8.
void Ours(benchmark::State& state, int Which) {
  const TFile& f = File(Which);
  for (auto _ : state) {
    vcl::TReadOnlyMemoryStream s(f.Bytes.data(), static_cast<int64_t>(f.Bytes.size()));
    TIEBitmap bmp;
    TIOParams params(nullptr);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    std::unique_ptr<TIEMask> mask;
    DecodeBmp(s, &bmp, 0, params, progress, false, false, mask, false);
    if (aborting || bmp.Width() != kWidth || (Which == 32 && !mask)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  Finish(state);
}

void Stb(benchmark::State& state, int Which) {
  const TFile& f = File(Which);
  for (auto _ : state) {
    int w = 0, h = 0, n = 0;
    stbi_uc* p = stbi_load_from_memory(f.Bytes.data(), static_cast<int>(f.Bytes.size()), &w, &h, &n,
                                       Which == 32 ? 4 : 3);
    if (!p || w != kWidth) state.SkipWithError("stb_image failed");
    benchmark::DoNotOptimize(p);
    stbi_image_free(p);
  }
  Finish(state);
}

// What a decoder without conversion costs at least: the decoded picture's bytes (colour, then the alpha mask)
// copied into a fresh buffer.
void Copy(benchmark::State& state, int Which) {
  iebench::CopyIntoFreshBuffer(state, size_t{kWidth} * kHeight * (Which == 32 ? 4 : 3));
}

struct TCase {
  std::string Name;
  int Which;
  bool Peer, Copy;
};

const std::vector<TCase> kCases = {
    {"24 bits", 24, true, true}, {"32 bits alpha", 32, true, true}, {"8 bits palette", 8, true, true},
    {"RLE8", 0, false, false}};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        seconds_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nSpeed against stb_image (its time / ours; above 1 means faster) and cost against a copy:\n");
    for (const TCase& c : kCases) {
      const auto ours = seconds_.find(c.Name + "/ours");
      if (ours == seconds_.end()) continue;
      const auto stb = seconds_.find(c.Name + "/stb_image"), copy = seconds_.find(c.Name + "/copy");
      if (stb != seconds_.end()) std::printf("  %-16s %6.2f x stb_image\n", c.Name.c_str(), stb->second / ours->second);
      if (copy != seconds_.end())
        std::printf("  %-16s %6.2f x the time of the copy\n", c.Name.c_str(), ours->second / copy->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const TCase& c : kCases) {
    auto add = [&](const std::string& who, void (*f)(benchmark::State&, int)) {
      benchmark::RegisterBenchmark((c.Name + "/" + who).c_str(), f, c.Which)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    add("ours", Ours);
    if (c.Peer) add("stb_image", Stb);
    if (c.Copy) add("copy", Copy);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
