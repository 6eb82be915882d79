// PNG decoding of 6000 x 4000 photo-like pictures held in memory: 8-bit RGB, 8-bit RGBA, 16-bit RGB and
// interlaced 8-bit RGB, in megapixels per second. libpng called directly (png_read_row into a plain buffer,
// with the transformations our reader asks for) and stb_image decode the same files in the same run; the
// ratios are printed after the table.
#include <png.h>
#include <stb_image.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "imaging/codecs/png.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "reader_bench.h"

namespace {

using namespace ie;

constexpr int kWidth = 6000, kHeight = 4000;

struct TKind {
  int ColorType, BitDepth;
  bool Interlaced;
};

// The map is sorted by name, so the benchmarks are registered as RGB 16, RGB 8, RGB 8 interlaced,
// RGBA 8.
const std::map<std::string, TKind> kKinds = {
    {"RGB 8", {PNG_COLOR_TYPE_RGB, 8, false}},
    {"RGBA 8", {PNG_COLOR_TYPE_RGB_ALPHA, 8, false}},
    {"RGB 16", {PNG_COLOR_TYPE_RGB, 16, false}},
    {"RGB 8 interlaced", {PNG_COLOR_TYPE_RGB, 8, true}},
};

// libpng calls this many times with pieces of the file; the vector it fills is the pointer given
// to png_set_write_fn.
void Append(png_structp Png, png_bytep Data, size_t Length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(Png));
  out->insert(out->end(), Data, Data + Length);
}

// Encoded with libpng's default compression and filters.
std::vector<uint8_t> MakeFile(const TKind& Kind) {
  const int channels = Kind.ColorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
  // Multiplied before dividing: 18000 bytes for 8-bit RGB, 24000 for RGBA, 36000 for 16-bit RGB.
  const size_t rowBytes = size_t(kWidth) * channels * Kind.BitDepth / 8;
  std::vector<uint8_t> pixels(rowBytes * kHeight);
  uint32_t seed = 1;
  for (int y = 0; y < kHeight; ++y)
    for (size_t i = 0; i < rowBytes; ++i) {
      // The divisor is the bytes per pixel, so all bytes of a pixel share one x: in 16-bit RGB,
      // with 6 bytes, byte 13 belongs to column 2.
      const int x = static_cast<int>(i / (channels * Kind.BitDepth / 8));
      pixels[y * rowBytes + i] = iebench::Sample(x, y, static_cast<int>(i % channels), seed);
    }
  std::vector<uint8_t> file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &file, Append, nullptr);
  png_set_IHDR(png, info, kWidth, kHeight, Kind.BitDepth, Kind.ColorType,
               Kind.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // png_write_image goes over the picture once per interlace pass, so it needs pointers to all
  // rows at once.
  std::vector<png_bytep> rows(kHeight);
  for (int y = 0; y < kHeight; ++y) rows[y] = &pixels[y * rowBytes];
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return file;
}

// Each picture is encoded on its first request and then shared by the three readers; they ask for
// it before their timed loop.
const std::vector<uint8_t>& File(const std::string& Name) {
  static std::map<std::string, std::vector<uint8_t>> files;
  auto it = files.find(Name);
  if (it == files.end()) it = files.emplace(Name, MakeFile(kKinds.at(Name))).first;
  return it->second;
}

// The bit depth and channels do not enter: each kind counts as 24 megapixels per picture.
void CountMegapixels(benchmark::State& state) {
  state.counters["MP/s"] =
      benchmark::Counter(kWidth * double(kHeight) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void Ours(benchmark::State& state, std::string Name) {
  const auto& f = File(Name);
  for (auto _ : state) {
    vcl::TReadOnlyMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
    TIEBitmap bmp;
    TIOParams params(nullptr);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    DecodePng(s, &bmp, params, progress, false);
    if (aborting || bmp.Width() != kWidth) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  CountMegapixels(state);
}

struct TMemoryInput {
  const uint8_t* Data;
  size_t Size, Pos = 0;
};

// libpng expects exactly Length bytes or an error. png_error does not return but jumps back to the
// setjmp in Libpng. Comparing with the bytes left keeps Pos within Size and avoids an overflowing
// sum.
void ReadMemory(png_structp Png, png_bytep Out, size_t Length) {
  auto* in = static_cast<TMemoryInput*>(png_get_io_ptr(Png));
  if (Length > in->Size - in->Pos) png_error(Png, "short");
  std::memcpy(Out, in->Data + in->Pos, Length);
  in->Pos += Length;
}

// libpng with the reader's transformations (blue-green-red order, 16 bits cut to 8), row by row into one
// block of the decoded size; interlaced pictures read every pass into it.
void Libpng(benchmark::State& state, std::string Name) {
  const auto& f = File(Name);
  for (auto _ : state) {
    TMemoryInput in{f.data(), f.size()};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Declared outside the branch because it is still used after it.
    std::vector<uint8_t> pixels;
    // Returns 0 when first called and non-zero when a libpng error jumps back here; both ways lead
    // to the destroy call below.
    if (setjmp(png_jmpbuf(png))) {
      state.SkipWithError("libpng failed");
    } else {
      png_set_read_fn(png, &in, ReadMemory);
      png_read_info(png, info);
      // Changes only the 16-bit pictures; 8-bit ones pass through.
      png_set_strip_16(png);
      png_set_bgr(png);
      // Gives 7 passes for an interlaced picture and 1 otherwise. Like the other transformations
      // it has to be requested before png_read_update_info.
      const int passes = png_set_interlace_handling(png);
      png_read_update_info(png, info);
      // Valid only after the update, as it then counts the transformed row: 18000 bytes for 16-bit
      // RGB instead of 36000.
      const size_t rowBytes = png_get_rowbytes(png, info);
      pixels.resize(rowBytes * kHeight);
      // Each pass visits every row and adds its pixels to those already there, so the same buffer
      // must be passed each time; an interlaced picture takes 7 * 4000 = 28000 calls.
      for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < kHeight; ++y) png_read_row(png, &pixels[y * rowBytes], nullptr);
      png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    benchmark::DoNotOptimize(pixels.data());
  }
  CountMegapixels(state);
}

void Stb(benchmark::State& state, std::string Name) {
  const auto& f = File(Name);
  for (auto _ : state) {
    int w = 0, h = 0, n = 0;
    // The final 0 keeps the file's own channel count. The result has 8 bits per channel in
    // red-green-blue order, so unlike the other two readers nothing is swapped.
    stbi_uc* p = stbi_load_from_memory(f.data(), static_cast<int>(f.size()), &w, &h, &n, 0);
    if (!p || w != kWidth) state.SkipWithError("stb_image failed");
    benchmark::DoNotOptimize(p);
    // The pixels belong to the caller and are released in each iteration, so this is timed as
    // well.
    stbi_image_free(p);
  }
  CountMegapixels(state);
}

}  // namespace

int main(int argc, char** argv) {
  using TBench = void (*)(benchmark::State&, std::string);
  const std::pair<const char*, TBench> readers[] = {{"ours", Ours}, {"libpng", Libpng}, {"stb_image", Stb}};
  // Four pictures and three readers give 12 benchmarks, with the readers of one picture next to
  // each other.
  for (const auto& [name, kind] : kKinds)
    for (const auto& [who, f] : readers)
      benchmark::RegisterBenchmark((name + "/" + who).c_str(), f, name)->Unit(benchmark::kMillisecond)->UseRealTime();
  return iebench::RunAndReport(argc, argv, {{"ours", "libpng"}, {"ours", "stb_image"}});
}
