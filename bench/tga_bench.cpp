// TGA decoding of 8000 x 6000 pictures held in memory: raw 24 bits, run-length 32 bits with alpha (runs of 1 to
// 16 pixels, packets crossing rows) and raw 8 bits with a colour map, in megapixels per second. stb_image
// decodes the same files in the same run, and the uncompressed ones are set against a copy of the decoded
// picture's bytes into a fresh buffer; the ratios are printed after the table.
#include <stb_image.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/formats/tga.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "reader_bench.h"

namespace {

using namespace ie;
using iebench::kHeight;
using iebench::kWidth;

enum TKind { kRaw24, kRle32, kMapped8 };

void Put16(std::vector<uint8_t>& b, int v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

std::vector<uint8_t> MakeFile(TKind Kind) {
  const int depth = Kind == kRaw24 ? 24 : Kind == kRle32 ? 32 : 8;
  std::vector<uint8_t> b = {0, uint8_t(Kind == kMapped8), uint8_t(Kind == kRle32 ? 10 : Kind == kMapped8 ? 1 : 2)};
  Put16(b, 0);
  Put16(b, Kind == kMapped8 ? 256 : 0);
  b.push_back(Kind == kMapped8 ? 24 : 0);
  for (int v : {0, 0, kWidth, kHeight}) Put16(b, v);
  b.push_back(static_cast<uint8_t>(depth));
  b.push_back(Kind == kRle32 ? 8 : 0);
  if (Kind == kMapped8)
    for (int i = 0; i < 256; ++i) b.insert(b.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
  uint32_t seed = 1;
  const int64_t pixels = int64_t{kWidth} * kHeight;
  for (int64_t i = 0; i < pixels;) {
    const int x = static_cast<int>(i % kWidth), y = static_cast<int>(i / kWidth);
    if (Kind != kRle32) {
      for (int c = 0; c < depth / 8; ++c) b.push_back(iebench::Sample(x, y, c, seed));
      ++i;
      continue;
    }
    // Alternating runs and literal packets.
    seed = seed * 1664525u + 1013904223u;
    const int count = static_cast<int>(std::min<int64_t>(1 + (seed >> 28), pixels - i));
    const bool run = (seed >> 27) & 1;
    b.push_back(static_cast<uint8_t>((run ? 0x80 : 0) | (count - 1)));
    for (int k = 0; k < (run ? 1 : count); ++k)
      for (int c = 0; c < 4; ++c) b.push_back(iebench::Sample(x + k, y, c, seed));
    i += count;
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
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    std::unique_ptr<TIEMask> mask;
    DecodeTga(s, &bmp, params, false, mask, false, progress);
    if (aborting || bmp.Width() != kWidth || (Kind == kRle32) != (mask != nullptr))
      state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  iebench::CountMegapixels(state);
}

void Stb(benchmark::State& state, TKind Kind) {
  const auto& f = File(Kind);
  for (auto _ : state) {
    int w = 0, h = 0, n = 0;
    stbi_uc* p = stbi_load_from_memory(f.data(), static_cast<int>(f.size()), &w, &h, &n, 0);
    if (!p || w != kWidth) state.SkipWithError("stb_image failed");
    benchmark::DoNotOptimize(p);
    stbi_image_free(p);
  }
  iebench::CountMegapixels(state);
}

// The floor of the uncompressed files: the decoded ie24RGB picture's bytes copied into a fresh buffer.
void Copy(benchmark::State& state, TKind) { iebench::CopyIntoFreshBuffer(state, size_t{kWidth} * kHeight * 3); }

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, TKind> cases[] = {{"24 bits", kRaw24}, {"RLE 32 bits alpha", kRle32},
                                                 {"8 bits colour map", kMapped8}};
  using TBench = void (*)(benchmark::State&, TKind);
  const std::pair<const char*, TBench> readers[] = {{"ours", Ours}, {"stb_image", Stb}};
  for (const auto& [name, kind] : cases)
    for (const auto& [who, f] : readers)
      benchmark::RegisterBenchmark((std::string(name) + "/" + who).c_str(), f, kind)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  for (const TKind kind : {kRaw24, kMapped8})
    benchmark::RegisterBenchmark((std::string(kind == kRaw24 ? "24 bits" : "8 bits colour map") + "/copy").c_str(),
                                 Copy, kind)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  return iebench::RunAndReport(argc, argv, {{"ours", "stb_image"}, {"ours", "copy"}});
}
