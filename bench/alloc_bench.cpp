// First touch of a fresh 36 MB picture (6000 x 2000 ie24RGB, every row written once) from the bitmap's
// allocator, beside the same bytes from calloc: the page faults of a new block are most of what an
// uncompressed load costs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "imaging/model/iebitmap.h"
#include "reader_bench.h"

namespace {

constexpr int kW = 6000, kH = 2000;
constexpr size_t kRow = size_t{3} * kW;

void Ours(benchmark::State& state) {
  for (auto _ : state) {
    ie::TIEBitmap bmp;
    if (!bmp.Allocate(kW, kH, ie::ie24RGB)) state.SkipWithError("allocation failed");
    for (int y = 0; y < kH; ++y) std::memset(bmp.GetScanline(y), y, kRow);
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
}

void Calloc(benchmark::State& state) {
  for (auto _ : state) {
    auto* p = static_cast<unsigned char*>(std::calloc(kH, kRow));
    if (!p) state.SkipWithError("allocation failed");
    for (int y = 0; y < kH; ++y) std::memset(p + y * kRow, y, kRow);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("first touch 36 MB/ours", Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("first touch 36 MB/calloc", Calloc)->Unit(benchmark::kMillisecond)->UseRealTime();
  return iebench::RunAndReport(argc, argv, {{"ours", "calloc"}});
}
