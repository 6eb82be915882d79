// OpenEXR and Radiance HDR decoded in process through the reader table ("ours": the picture in a 16-bit RGB
// bitmap after the display transform, as a load has it) against the decoder called directly into a buffer of
// its own ("library": OpenEXR's RGBA interface into half RGBA on the same thread pool; stb_image's float RGB
// for HDR), on the files bench/exr_hdr.sh makes (folder IE_BENCH_DIR); and the display transform alone.
#include <ImfArray.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_HDR
#include <stb/stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedisplay.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "reader_bench.h"

namespace {

using namespace ie;

std::string PathOf(const std::string& Name) {
  const char* dir = std::getenv("IE_BENCH_DIR");
  return std::string(dir ? dir : ".") + "/" + Name;
}

const std::vector<uint8_t>& File(const std::string& Name) {
  static std::map<std::string, std::vector<uint8_t>> files;
  auto& bytes = files[Name];
  if (bytes.empty()) {
    std::ifstream in(PathOf(Name), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return bytes;
}

void Ours(benchmark::State& state, const std::string& Name, TIOFileType Type) {
  const std::vector<uint8_t>& bytes = File(Name);
  if (bytes.empty()) return state.SkipWithError("no input: run bench/exr_hdr.sh");
  for (auto _ : state) {
    vcl::TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    TIEBitmap bmp;
    TIOParams params(nullptr);
    params.FileType = Type;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    std::unique_ptr<TIEMask> mask;
    IEReadPicture(Type, s, &bmp, params, progress, {}, mask);
    if (aborting) return state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
}

// The library from the same bytes in memory, through an input stream of its own kind.
class TMemoryIn : public Imf::IStream {
 public:
  explicit TMemoryIn(const std::vector<uint8_t>& B) : Imf::IStream("memory"), fBytes(B) {}
  bool read(char C[], int N) override {
    if (fPos + static_cast<size_t>(N) > fBytes.size()) throw Iex::InputExc("end");
    std::memcpy(C, fBytes.data() + fPos, static_cast<size_t>(N));
    fPos += static_cast<size_t>(N);
    return fPos < fBytes.size();
  }
  uint64_t tellg() override { return fPos; }
  void seekg(uint64_t P) override { fPos = static_cast<size_t>(P); }

 private:
  const std::vector<uint8_t>& fBytes;
  size_t fPos = 0;
};

void Exr(benchmark::State& state, const std::string& Name) {
  const std::vector<uint8_t>& bytes = File(Name);
  if (bytes.empty()) return state.SkipWithError("no input");
  for (auto _ : state) {
    TMemoryIn in(bytes);
    Imf::RgbaInputFile file(in, Imf::globalThreadCount());
    const Imath::Box2i d = file.dataWindow();
    const int w = d.max.x - d.min.x + 1, h = d.max.y - d.min.y + 1;
    std::vector<Imf::Rgba> pixels(static_cast<size_t>(w) * h);
    file.setFrameBuffer(pixels.data() - d.min.x - static_cast<ptrdiff_t>(d.min.y) * w, 1, static_cast<size_t>(w));
    file.readPixels(d.min.y, d.max.y);
    benchmark::DoNotOptimize(pixels.data());
  }
}

void Stb(benchmark::State& state, const std::string& Name) {
  const std::vector<uint8_t>& bytes = File(Name);
  if (bytes.empty()) return state.SkipWithError("no input");
  for (auto _ : state) {
    int w = 0, h = 0, n = 0;
    float* pixels = stbi_loadf_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 3);
    if (!pixels) return state.SkipWithError("stb_image failed");
    benchmark::DoNotOptimize(pixels);
    stbi_image_free(pixels);
  }
}

// The transform alone over 12 million samples: halves through their table, floats through the curve.
void Transform(benchmark::State& state, bool Halves) {
  const size_t n = 12'000'000;
  std::vector<uint16_t> halves(n), out(n);
  std::vector<float> floats(n);
  for (size_t i = 0; i < n; ++i) {
    floats[i] = static_cast<float>(i % 4099) / 3000.0f;
    halves[i] = static_cast<uint16_t>(0x3000 + i % 0x1000);
  }
  TIEDisplayTransform t(0);
  for (auto _ : state) {
    if (Halves) t.HalfRow16(halves.data(), 1, out.data(), 1, n);
    else t.Row16(floats.data(), 1, out.data(), 1, n);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["Msamples/s"] = benchmark::Counter(n / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

struct TCase {
  const char* Name;
  const char* File;
  TIOFileType Type;
  void (*Library)(benchmark::State&, const std::string&);
};
const TCase kCases[] = {{"exr_piz", "piz.exr", iftEXR, Exr},     {"exr_zip", "zip.exr", iftEXR, Exr},
                        {"exr_tiled", "tiled.exr", iftEXR, Exr}, {"exr_float", "float.exr", iftEXR, Exr},
                        {"hdr", "runs.hdr", iftHDR, Stb}};

}  // namespace

int main(int argc, char** argv) {
  // The pool our reader sizes on its first read (the cores, at most 4), for the library's runs too.
  Imf::setGlobalThreadCount(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)));
  for (const TCase& c : kCases) {
    benchmark::RegisterBenchmark((std::string(c.Name) + "/ours").c_str(), Ours, std::string(c.File), c.Type)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string(c.Name) + "/library").c_str(), c.Library, std::string(c.File))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("transform_half", Transform, true)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("transform_float", Transform, false)->Unit(benchmark::kMillisecond);
  return iebench::RunAndReport(argc, argv, {{"ours", "library"}});
}
