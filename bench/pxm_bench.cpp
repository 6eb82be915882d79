// Portable map decoding of 8000 x 6000 pictures held in memory: raw RGB, raw grey, raw 16-bit RGB (native,
// ie48RGB) and plain (ASCII) grey, in megapixels per second. stb_image decodes the same raw files in the same
// run (it reads no plain files), and a copy of the decoded picture's bytes into a fresh buffer shows the floor of
// the raw ones; the ratios are printed after the table.
#include <stb_image.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/formats/pxm.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "reader_bench.h"

namespace {

using namespace ie;
using iebench::kHeight;
using iebench::kWidth;

enum TKind { kRgb8, kGrey8, kRgb16, kPlainGrey };

std::vector<uint8_t> MakeFile(TKind Kind) {
  const int channels = Kind == kRgb8 || Kind == kRgb16 ? 3 : 1;
  const char* magic = Kind == kPlainGrey ? "P2" : channels == 3 ? "P6" : "P5";
  const std::string header = std::string(magic) + "\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                             "\n" + (Kind == kRgb16 ? "65535" : "255") + "\n";
  std::vector<uint8_t> b(header.begin(), header.end());
  uint32_t seed = 1;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < channels; ++c) {
        const uint8_t v = iebench::Sample(x, y, c, seed);
        if (Kind == kPlainGrey) {
          const std::string t = std::to_string(v) + (x == kWidth - 1 ? "\n" : " ");
          b.insert(b.end(), t.begin(), t.end());
        } else {
          b.push_back(v);
          if (Kind == kRgb16) b.push_back(static_cast<uint8_t>(seed >> 24));
        }
      }
  return b;
}

const std::vector<uint8_t>& File(TKind Kind) {
  static std::map<TKind, std::vector<uint8_t>> files;
  auto it = files.find(Kind);
  if (it == files.end()) it = files.emplace(Kind, MakeFile(Kind)).first;
  return it->second;
}

void Ours(benchmark::State& state, TKind Kind) {
  const auto& f = File(Kind);
  for (auto _ : state) {
    vcl::TReadOnlyMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
    TIEBitmap bmp;
    TIOParams params(nullptr);
    params.NativePixelFormat = true;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    DecodePxm(s, &bmp, params, false, progress);
    if (aborting || bmp.Width() != kWidth) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  iebench::CountMegapixels(state);
}

void Stb(benchmark::State& state, TKind Kind) {
  const auto& f = File(Kind);
  for (auto _ : state) {
    int w = 0, h = 0, n = 0;
    void* p = Kind == kRgb16 ? static_cast<void*>(stbi_load_16_from_memory(f.data(), int(f.size()), &w, &h, &n, 0))
                             : static_cast<void*>(stbi_load_from_memory(f.data(), int(f.size()), &w, &h, &n, 0));
    if (!p || w != kWidth) state.SkipWithError("stb_image failed");
    benchmark::DoNotOptimize(p);
    stbi_image_free(p);
  }
  iebench::CountMegapixels(state);
}

// The floor: the decoded picture's bytes (ie24RGB, or ie48RGB for 16 bits) copied into a fresh buffer.
void Copy(benchmark::State& state, TKind Kind) {
  iebench::CopyIntoFreshBuffer(state, size_t{kWidth} * kHeight * (Kind == kRgb16 ? 6 : 3));
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, TKind> cases[] = {
      {"P6 RGB", kRgb8}, {"P5 grey", kGrey8}, {"P6 16-bit RGB", kRgb16}, {"P2 plain grey", kPlainGrey}};
  for (const auto& [name, kind] : cases) {
    benchmark::RegisterBenchmark((std::string(name) + "/ours").c_str(), Ours, kind)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (kind == kPlainGrey) continue;
    benchmark::RegisterBenchmark((std::string(name) + "/stb_image").c_str(), Stb, kind)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string(name) + "/copy").c_str(), Copy, kind)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return iebench::RunAndReport(argc, argv, {{"ours", "stb_image"}, {"ours", "copy"}});
}
