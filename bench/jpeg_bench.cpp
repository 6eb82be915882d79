// JPEG decoding of 6000 x 4000 photo-like pictures held in memory, in megapixels per second: 4:2:0 baseline,
// the same progressive, 4:4:4 CMYK (Adobe, into ieCMYK) and the baseline at 1/8 scale. libjpeg-turbo called
// directly (its libjpeg interface, lines into one block of the decoded size, in the same blue-green-red or
// CMYK layout) and its TurboJPEG interface decode the same files in the same run; the ratios are printed
// after the table.
#include <turbojpeg.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codecs/jpeg.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "reader_bench.h"
#include "support/jpeg_encode.h"

namespace {

using namespace ie;

constexpr int kWidth = 6000, kHeight = 4000;

// Input is the layout of the samples given to the encoder, and it also decides what the decoders
// write: CMYK stays CMYK, anything else comes out blue-green-red. Stored is the colour space
// inside the file.
struct TKind {
  J_COLOR_SPACE Input, Stored;
  bool Progressive, Subsample;
  int Scale;  // the denominator: 1 or 8
};

// The keys serve as benchmark names and as lookup keys for File and the decoders, whose at()
// throws on a name not listed here.
const std::map<std::string, TKind> kKinds = {
    {"420 baseline", {JCS_RGB, JCS_YCbCr, false, true, 1}},
    {"420 progressive", {JCS_RGB, JCS_YCbCr, true, true, 1}},
    {"CMYK", {JCS_CMYK, JCS_CMYK, false, false, 1}},
    {"420 baseline 1/8", {JCS_RGB, JCS_YCbCr, false, true, 8}},
};

// Encodes a kind on its first request and keeps it, so the readers of one kind share the same
// bytes. The benchmarks call it before their timed loops, which keeps encoding out of the results.
// References stay valid as more kinds are added, since map nodes do not move.
const std::vector<uint8_t>& File(const std::string& Name) {
  static std::map<std::string, std::vector<uint8_t>> files;
  auto it = files.find(Name);
  if (it == files.end()) {
    const TKind& k = kKinds.at(Name);
    // The seed restarts at 1 for each file and is captured by reference, so it carries on from
    // sample to sample within one picture.
    uint32_t seed = 1;
    ietest::TJpegSpec spec{.Width = kWidth,
                           .Height = kHeight,
                           .Input = k.Input,
                           .Stored = k.Stored,
                           .Progressive = k.Progressive,
                           .Quality = 90,
                           .Subsample = k.Subsample,
                           .Sample = [&seed](int x, int y, int c) { return iebench::Sample(x, y, c, seed); }};
    it = files.emplace(Name, ietest::EncodeJpeg(spec)).first;
  }
  return it->second;
}

// Counts decoded pixels, not stored ones: 24 MP at full size, but 24 / 64 = 0.375 MP at 1/8.
void CountMegapixels(benchmark::State& state, int Scale) {
  state.counters["MP/s"] = benchmark::Counter(kWidth * double(kHeight) / 1e6 / (Scale * Scale),
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void Ours(benchmark::State& state, std::string Name) {
  const auto& f = File(Name);
  const TKind& k = kKinds.at(Name);
  for (auto _ : state) {
    vcl::TReadOnlyMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
    // A new bitmap per iteration puts its allocation in the measured time, as the pixel blocks of
    // the two peers are.
    TIEBitmap bmp;
    TIOParams params(nullptr);
    params.JPEG_Scale = k.Scale == 8 ? ioJPEG_EIGHTH : ioJPEG_FULLSIZE;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    DecodeJpeg(s, &bmp,
               {.NativePixelFormat = true, .ReadAPP2 = true, .FinishProfile = true, .ReadMetadata = true}, progress,
               params);
    if (aborting || bmp.Width() != kWidth / k.Scale) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  CountMegapixels(state, k.Scale);
}

// libjpeg with the reader's settings, line by line into one block.
void Libjpeg(benchmark::State& state, std::string Name) {
  const auto& f = File(Name);
  const TKind& k = kKinds.at(Name);
  for (auto _ : state) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr e{};
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, f.data(), static_cast<unsigned long>(f.size()));
    jpeg_read_header(&d, TRUE);
    // Output settings belong between reading the header, which fills in defaults, and the start of
    // decompression, which fixes the output size from them.
    d.out_color_space = k.Input == JCS_CMYK ? JCS_CMYK : JCS_EXT_BGR;
    d.scale_num = 1;
    d.scale_denom = static_cast<unsigned>(k.Scale);
    jpeg_start_decompress(&d);
    // Valid only after the start call: 6000 x 3 = 18000 bytes for full-size BGR, 750 x 3 = 2250 at
    // 1/8.
    const size_t rowBytes = size_t(d.output_width) * d.output_components;
    // Not filled: the bitmap's rows are not either.
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[rowBytes * d.output_height]);
    // jpeg_read_scanlines advances output_scanline itself, which moves the row pointer and ends
    // the loop.
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = &pixels[d.output_scanline * rowBytes];
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(pixels.get());
  }
  CountMegapixels(state, k.Scale);
}

void TurboJpeg(benchmark::State& state, std::string Name) {
  const auto& f = File(Name);
  const TKind& k = kKinds.at(Name);
  // One handle serves all iterations, while Libjpeg sets up its decompressor in each.
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    // Rounds up as the library does for scaled sizes; here 6007 / 8 gives 750 and 4007 / 8 gives
    // 500.
    const int w = (kWidth + k.Scale - 1) / k.Scale, h = (kHeight + k.Scale - 1) / k.Scale;
    const int format = k.Input == JCS_CMYK ? TJPF_CMYK : TJPF_BGR;
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[size_t(w) * h * tjPixelSize[format]]);
    // The scale follows from the requested width and height; pitch 0 means rows without padding.
    if (tjDecompress2(tj, f.data(), static_cast<unsigned long>(f.size()), pixels.get(), w, 0, h, format, 0) != 0)
      state.SkipWithError("TurboJPEG failed");
    benchmark::DoNotOptimize(pixels.get());
  }
  tjDestroy(tj);
  CountMegapixels(state, k.Scale);
}

}  // namespace

int main(int argc, char** argv) {
  using TBench = void (*)(benchmark::State&, std::string);
  // These names end the benchmark names and recur in the pairs given to RunAndReport, so change
  // both together.
  const std::pair<const char*, TBench> readers[] = {{"ours", Ours}, {"libjpeg", Libjpeg}, {"turbojpeg", TurboJpeg}};
  for (const auto& [name, kind] : kKinds)
    for (const auto& [who, f] : readers)
      benchmark::RegisterBenchmark((name + "/" + who).c_str(), f, name)->Unit(benchmark::kMillisecond)->UseRealTime();
  return iebench::RunAndReport(argc, argv, {{"ours", "libjpeg"}, {"ours", "turbojpeg"}});
}
