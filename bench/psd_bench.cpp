// PSD: the merged image of 6000 x 4000 documents, RGB run-length in 8 and 16 bits, decoded from memory, with
// stb_image decoding the same files in the same run; the whole process of `iedecode convert` to PAM against
// Python loading the 8-bit document with Pillow; and the merge of 20 layers of 3000 x 2000 (alpha, opacity,
// every fourth in another blend mode), in megapixels of layer per second.
#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/formats/psd.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ielayers.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "reader_bench.h"
#include "support/psd_build.h"

namespace {

using namespace ie;

// Times each decoder on inputs made once and shared by the benchmarks of a case. The documents are
// built in memory on first use, and the 8-bit one is also written to a temporary file for the
// benchmarks that start whole processes. Each timed iteration makes its own output bitmap or
// process, so nothing decoded carries over. Names have the form case/who, which the shared
// reporter splits at the last slash to pair each peer with ours; main deletes the file after the
// run.
constexpr int kWidth = 6000, kHeight = 4000;
constexpr int kLayers = 20, kLayerWidth = 3000, kLayerHeight = 2000;
const char* const kPython = "/usr/bin/python3";

// Smooth shading with noise: runs are short, as in photographs.
ietest::Bytes Plane(int Width, int Height, int Channel, int BytesPerSample) {
  ietest::Bytes b(static_cast<size_t>(Width) * Height * BytesPerSample);
  uint32_t seed = static_cast<uint32_t>(Channel + 1);
  size_t i = 0;
  // The bytes of a 16-bit sample come from separate calls with the same x and y, so they differ
  // only by noise of 0 to 7. At x = 16, y = 0, channel 0 the shading gives 16 >> 4 = 1, hence 1 to
  // 8.
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x)
      for (int k = 0; k < BytesPerSample; ++k) b[i++] = iebench::Sample(x, y, Channel, seed);
  return b;
}

ietest::Bytes MakeDocument(int Depth) {
  ietest::TPsdDocument d;
  d.Width = kWidth;
  d.Height = kHeight;
  d.Depth = Depth;
  // The second member is the row length in bytes: 6000 at 8 bits, 12000 at 16.
  for (int c = 0; c < 3; ++c) d.Channels.push_back({c, kWidth * Depth / 8, Plane(kWidth, kHeight, c, Depth / 8)});
  return d.Build();
}

// The first call builds both depths, whichever is asked for. Callers take the reference before
// their timing loop, so building is not measured.
const ietest::Bytes& Document(int Depth) {
  static const ietest::Bytes eight = MakeDocument(8), sixteen = MakeDocument(16);
  return Depth == 8 ? eight : sixteen;
}

const std::string& DocumentFile() {
  static const std::string path = [] {
    // The process id keeps simultaneous runs from writing the same file.
    const std::string p = "/tmp/ie_psd_bench_" + std::to_string(::getpid()) + ".psd";
    const ietest::Bytes& b = Document(8);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // another process opens the path.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return p;
  }();
  return path;
}

// Pixels is the count for one iteration; the library multiplies it by the iterations and divides
// by the time. 24 million pixels in 100 ms show as 240 MP/s.
void CountMegapixels(benchmark::State& state, double Pixels) {
  state.counters["MP/s"] = benchmark::Counter(Pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void Ours(benchmark::State& state, int Depth, bool Native) {
  const ietest::Bytes& f = Document(Depth);
  for (auto _ : state) {
    vcl::TReadOnlyMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
    TIEBitmap bmp;
    TIOParams params(nullptr);
    params.NativePixelFormat = Native;
    bool aborting = false;
    TProgressRec progress;
    // The decoder reports through this pointer, so the flag must outlive the call; it is read just
    // below.
    progress.Aborting = &aborting;
    DecodePsd(s, &bmp, params, nullptr, false, progress);
    if (aborting || bmp.Width() != kWidth) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  CountMegapixels(state, double{kWidth} * kHeight);
}

void Stb(benchmark::State& state, int Depth) {
  const ietest::Bytes& f = Document(Depth);
  for (auto _ : state) {
    int w = 0, h = 0, n = 0;
    // The final 3 asks for three channels whatever the file holds; n receives the file's own
    // count.
    void* pixels = Depth == 8 ? static_cast<void*>(stbi_load_from_memory(f.data(), static_cast<int>(f.size()), &w, &h, &n, 3))
                              : static_cast<void*>(stbi_load_16_from_memory(f.data(), static_cast<int>(f.size()), &w, &h, &n, 3));
    if (!pixels || w != kWidth) state.SkipWithError("stb failed");
    benchmark::DoNotOptimize(pixels);
    stbi_image_free(pixels);
  }
  CountMegapixels(state, double{kWidth} * kHeight);
}

// The time includes the shell that std::system starts. The work happens in a child process, so
// main registers these with real time.
void Process(benchmark::State& state, std::string Command) {
  for (auto _ : state)
    if (std::system(Command.c_str()) != 0) state.SkipWithError(("failed: " + Command).c_str());
  CountMegapixels(state, double{kWidth} * kHeight);
}

TIELayerList MakeLayers() {
  static const TIERenderOperation kOps[] = {ielMul, ielScreen, ielOverlay, ielXFader, ielHue};
  TIELayerList layers;
  for (int i = 0; i < kLayers; ++i) {
    auto l = std::make_unique<TIEImageLayer>();
    l->Bitmap->Allocate(kLayerWidth, kLayerHeight, ie24RGB);
    uint32_t seed = static_cast<uint32_t>(i + 7);
    for (int y = 0; y < kLayerHeight; ++y) {
      auto* row = static_cast<uint8_t*>(l->Bitmap->GetScanline(y));
      // Here x counts bytes, not pixels, up to 8999.
      for (int x = 0; x < kLayerWidth * 3; ++x) row[x] = iebench::Sample(x, y, i % 3, seed);
      auto* a = static_cast<uint8_t*>(l->Bitmap->AlphaChannel()->GetScanline(y));
      // Alpha is a diagonal ramp from 128 to 255: x + y = 300 gives 128 + 44 = 172, so no pixel is
      // fully transparent.
      for (int x = 0; x < kLayerWidth; ++x) a[x] = static_cast<uint8_t>(128 + ((x + y) & 127));
    }
    // The remainders keep offsets below 400 and 300, which is the margin Merge adds to its canvas.
    // Layer 5 lands at 485 % 400 = 85 and 265.
    l->PosX = (i * 97) % 400;
    l->PosY = (i * 53) % 300;
    l->Opacity = 0.8;
    // Layers 3, 7, 11, 15 and 19 take the five operations in turn; layer 7 gets kOps[1],
    // ielScreen.
    l->Operation = i % 4 == 3 ? kOps[(i / 4) % 5] : ielNormal;
    layers.push_back(std::move(l));
  }
  return layers;
}

void Merge(benchmark::State& state) {
  const TIELayerList layers = MakeLayers();
  for (auto _ : state) {
    TIEBitmap out;
    if (!IEMergeLayers(layers, kLayerWidth + 400, kLayerHeight + 300, out)) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(out.GetScanline(0));
  }
  // Counts layer pixels, 120 megapixels an iteration, not the 7.82 of the canvas.
  CountMegapixels(state, double{kLayers} * kLayerWidth * kLayerHeight);
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, depth] : {std::pair{"RGB 8-bit RLE", 8}, std::pair{"RGB 16-bit RLE", 16}}) {
    const std::string n = name;
    benchmark::RegisterBenchmark((n + "/ours").c_str(), Ours, depth, false)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (depth == 16)
      benchmark::RegisterBenchmark((n + "/ours native").c_str(), Ours, depth, true)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((n + "/stb_image").c_str(), Stb, depth)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  // Whole processes, interleaved by the repetitions: start-up, reading the file, decoding, writing nothing.
  const std::string file = DocumentFile();
  // The reporter overwrites a name's time at each repetition, so the printed ratio comes from the
  // last of the three, while the table shows them all.
  benchmark::RegisterBenchmark("RGB 8-bit RLE, whole process/iedecode", Process,
                               std::string(IE_IEDECODE) + " convert '" + file + "' --to pam /dev/null")
      ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(false);
  // Image.open reads lazily; load() is what forces the pixels to be decoded.
  benchmark::RegisterBenchmark("RGB 8-bit RLE, whole process/Pillow", Process,
                               std::string(kPython) + " -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).load()' '" + file + "'")
      ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(false);
  benchmark::RegisterBenchmark("20 layers of 3000 x 2000/merge", Merge)->Unit(benchmark::kMillisecond)->UseRealTime();
  const int result = iebench::RunAndReport(argc, argv, {{"ours", "stb_image"}, {"iedecode", "Pillow"}});
  std::remove(file.c_str());
  return result;
}
