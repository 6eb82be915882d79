// The library-backed writers against their libraries called directly, on the same 4000 x 3000 photo-like
// picture in memory, into memory: our glue (the bitmap's rows in the library's layout, the output sink) is
// what the ratio shows. JPEG at quality 85 with optimised Huffman tables through libjpeg-turbo from a packed
// RGB buffer; lossy WebP at quality 75 through WebPEncodeRGB. The ratios are printed after the table.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <webp/encode.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/codecs/jpegwrite.h"
#include "imaging/codecs/webpwrite.h"
#include "imaging/contract/iewriter.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "reader_bench.h"

namespace {

using namespace ie;

constexpr int kW = 4000, kH = 3000;
constexpr double kMP = kW * static_cast<double>(kH) / 1e6;

TIEBitmap& Picture() {
  static TIEBitmap b;
  if (b.IsEmpty()) {
    b.Allocate(kW, kH, ie24RGB);
    uint32_t seed = 1;
    for (int y = 0; y < kH; ++y) {
      auto* row = static_cast<uint8_t*>(b.GetScanline(y));
      for (int x = 0; x < kW; ++x)
        for (int k = 0; k < 3; ++k) row[3 * x + k] = iebench::Sample(x, y, k, seed);
    }
  }
  return b;
}

// The same picture packed as RGB, as the libraries' own tools hold it.
const std::vector<uint8_t>& Packed() {
  static std::vector<uint8_t> rgb;
  if (rgb.empty()) {
    TIEBitmap& b = Picture();
    rgb.resize(static_cast<size_t>(kW) * kH * 3);
    for (int y = 0; y < kH; ++y) {
      const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
      for (int x = 0; x < kW; ++x)
        for (int k = 0; k < 3; ++k) rgb[(static_cast<size_t>(y) * kW + x) * 3 + k] = row[3 * x + 2 - k];
    }
  }
  return rgb;
}

void Count(benchmark::State& state) { state.counters["MP/s"] = benchmark::Counter(kMP, benchmark::Counter::kIsIterationInvariantRate); }

void Ours(benchmark::State& state, const TIEWriterDescriptor* Writer, int Quality) {
  TIOParams params(nullptr);
  TIEWriteOptions options;
  options.Quality = Quality;
  for (auto _ : state) {
    TIEMemorySink sink;
    TProgressRec progress;
    std::string reason;
    if (!Writer->Encode({Picture(), params}, options, sink, progress, reason)) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(sink.Bytes.data());
  }
  Count(state);
}

void Libjpeg(benchmark::State& state) {
  const std::vector<uint8_t>& rgb = Packed();
  for (auto _ : state) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = kW;
    c.image_height = kH;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    c.optimize_coding = TRUE;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = const_cast<uint8_t*>(&rgb[static_cast<size_t>(c.next_scanline) * kW * 3]);
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    benchmark::DoNotOptimize(out);
    free(out);
  }
  Count(state);
}

void Libwebp(benchmark::State& state) {
  const std::vector<uint8_t>& rgb = Packed();
  for (auto _ : state) {
    uint8_t* out = nullptr;
    const size_t size = WebPEncodeRGB(rgb.data(), kW, kH, kW * 3, 75, &out);
    if (!size) state.SkipWithError("libwebp failed");
    benchmark::DoNotOptimize(out);
    WebPFree(out);
  }
  Count(state);
}

}  // namespace

BENCHMARK_CAPTURE(Ours, jpeg, &kJpegWriter, 85)->Name("jpeg/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Libjpeg)->Name("jpeg/libjpeg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, webp, &kWebpWriter, 75)->Name("webp/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Libwebp)->Name("webp/libwebp")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  Picture();
  Packed();
  return iebench::RunAndReport(argc, argv, {{"ours", "libjpeg"}, {"ours", "libwebp"}});
}
