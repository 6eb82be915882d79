// Shared pieces of the reader benchmarks: the picture size, photo-like samples, the megapixel counter, and a
// reporter that prints, after the table, how a peer's time compares with ours on the same case.
#pragma once
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace iebench {

constexpr int kWidth = 8000, kHeight = 6000;
constexpr double kMegapixels = kWidth * static_cast<double>(kHeight) / 1e6;

// Smooth shading with noise, so that pictures have many colours and few long runs.
inline uint8_t Sample(int x, int y, int channel, uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return static_cast<uint8_t>(((x * (channel + 1) + y * (3 - channel)) >> 4) + (seed >> 29));
}

inline void CountMegapixels(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(kMegapixels, benchmark::Counter::kIsIterationInvariantRate);
}

// The floor of an uncompressed read: Size bytes copied into a fresh buffer of that size (pages the process has
// not touched, mapped anew each time so that no allocator hands back warm memory), from a source that is
// already in memory. Register it as "<case>/copy" with Size the bytes of the decoded picture (alpha included).
inline void CopyIntoFreshBuffer(benchmark::State& state, size_t Size) {
  static std::vector<uint8_t> source;
  if (source.size() != Size) source.assign(Size, 0x5A);
  for (auto _ : state) {
    void* p = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return state.SkipWithError("mmap failed");
    std::memcpy(p, source.data(), Size);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
    munmap(p, Size);
  }
  CountMegapixels(state);
}

// Benchmarks are named "<case>/<who>"; Print gives, for every case, each peer's time divided by ours, from
// the medians of their repetitions (which RunAndReport interleaves), so that neither a warming allocator nor a
// burst of load in one repetition decides the figure.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        const std::string name = r.run_name.function_name;
        const auto slash = name.rfind('/');
        seconds_[name.substr(0, slash)][name.substr(slash + 1)].push_back(r.GetAdjustedRealTime());
      }
    ConsoleReporter::ReportRuns(runs);
  }

  // Ours names the benchmark of our reader in each pair of (ours, peer).
  void Print(const std::vector<std::pair<std::string, std::string>>& Pairs) const {
    std::printf("\nSpeed against the peers (median of their times / median of ours; above 1 means we are faster):\n");
    for (const auto& [name, who] : seconds_)
      for (const auto& [ours, peer] : Pairs)
        if (who.count(ours) && who.count(peer))
          std::printf("  %-24s %-18s %6.2f x %s  (%zu/%zu runs)\n", name.c_str(), ours.c_str(),
                      Median(who.at(peer)) / Median(who.at(ours)), peer.c_str(), who.at(ours).size(),
                      who.at(peer).size());
  }

 private:
  static double Median(std::vector<double> Times) {
    std::sort(Times.begin(), Times.end());
    const size_t n = Times.size();
    return n % 2 ? Times[n / 2] : (Times[n / 2 - 1] + Times[n / 2]) / 2;
  }
  std::map<std::string, std::map<std::string, std::vector<double>>> seconds_;
};

// Runs the registered benchmarks and prints the ratios. Unless the command line says otherwise, each runs 5
// times, the repetitions of all benchmarks interleaved in random order.
inline int RunAndReport(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& Pairs) {
  std::vector<char*> args(argv, argv + argc);
  auto given = [&](const char* Flag) {
    return std::any_of(args.begin(), args.end(), [&](const char* a) { return std::strncmp(a, Flag, std::strlen(Flag)) == 0; });
  };
  static char repetitions[] = "--benchmark_repetitions=5", interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!given("--benchmark_repetitions")) args.push_back(repetitions);
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print(Pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace iebench
