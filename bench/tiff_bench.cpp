// TIFF strip decompression against libtiff on the same strips in the same run: an 8000 x 6000 RGB photo in
// LZW, deflate, PackBits and none, and a 5000 x 7000 bilevel fax page in Group 3 one- and two-dimensional and
// Group 4.
// The files are written by libtiff's encoders; ours decodes every row of every strip from the raw strips in
// memory (DecompressRow), libtiff reads every strip with TIFFReadEncodedStrip from the memory-mapped file.
// Deflate is also timed with zlib's one-shot uncompress of whole strips, the speed zlib alone would give.
// Counters give MB/s of decoded data; the ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/formats/tiffdecomp.h"
#include "reader_bench.h"

namespace {

using TBytes = std::vector<uint8_t>;

constexpr int kFaxWidth = 5000, kFaxHeight = 7000;

struct TInput {
  std::string Path;
  ie::TTIFFCoding Coding;
  int Width = 0;
  int64_t RowLength = 0;
  uint32_t RowsPerStrip = 0, Height = 0;
  std::vector<TBytes> Strips;  // raw
  double DecodedBytes = 0;
};

// A page of text-sized marks and rules, about what a scanned letter holds.
TBytes FaxPage() {
  const int64_t rowBytes = (kFaxWidth + 7) / 8;
  TBytes page(static_cast<size_t>(rowBytes * kFaxHeight), 0);
  uint32_t seed = 7;
  for (int y = 0; y < kFaxHeight; ++y) {
    const bool textLine = (y / 40) % 3 != 2 && (y % 40) < 28;
    for (int x = 200; x < kFaxWidth - 200; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const bool glyph = textLine && ((x / 9 + y / 5) % 7 < 2) && ((x / 60) % 9 != 0);
      if (glyph || (seed >> 24) == 0 || y % 1000 == 0)
        page[static_cast<size_t>(y * rowBytes + x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  return page;
}

// Smooth shading with a little sensor noise: LZW packs it about 2:1, as it does photos of soft scenes (the
// noisier samples of the other reader benchmarks do not compress with LZW at all).
TBytes Photo() {
  TBytes photo(static_cast<size_t>(iebench::kWidth) * iebench::kHeight * 3);
  uint32_t seed = 1;
  size_t i = 0;
  for (int y = 0; y < iebench::kHeight; ++y)
    for (int x = 0; x < iebench::kWidth; ++x)
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        photo[i++] = static_cast<uint8_t>(((x * (c + 1) + y * (3 - c)) >> 6) + ((seed >> 28) == 0));
      }
  return photo;
}

TInput Write(const std::string& Name, const TBytes& Pixels, int Width, int Height, bool Fax, uint16_t Compression,
             uint32_t T4Options) {
  TInput in;
  in.Path = (std::filesystem::temp_directory_path() / ("ie_tiff_bench_" + std::to_string(::getpid()) + "_" + Name +
                                                       ".tif")).string();
  TIFF* tif = TIFFOpen(in.Path.c_str(), "w");
  if (!tif) throw std::runtime_error("libtiff cannot write " + in.Path);
  const uint16_t samples = Fax ? 1 : 3;
  const int64_t rowBytes = Fax ? (Width + 7) / 8 : int64_t{Width} * 3;
  in.RowsPerStrip = Fax ? static_cast<uint32_t>(Height) : 16;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, Width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, Height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, Fax ? 1 : 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, Fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, in.RowsPerStrip);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, Compression);
  if (Compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, T4Options);
  for (int y = 0; y < Height; ++y)
    TIFFWriteScanline(tif, const_cast<uint8_t*>(Pixels.data() + y * rowBytes), static_cast<uint32_t>(y), 0);
  TIFFClose(tif);

  tif = TIFFOpen(in.Path.c_str(), "r");
  uint64_t* counts = nullptr;
  TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
    TBytes raw(static_cast<size_t>(counts[s]));
    TIFFReadRawStrip(tif, s, raw.data(), static_cast<tmsize_t>(raw.size()));
    in.Strips.push_back(std::move(raw));
  }
  TIFFClose(tif);
  in.Coding = {Compression, Fax ? 1 : 8, Fax ? 0 : 2, 1, static_cast<int>(T4Options)};
  in.Width = Width;
  in.Height = static_cast<uint32_t>(Height);
  in.RowLength = rowBytes;
  in.DecodedBytes = static_cast<double>(rowBytes) * Height;
  return in;
}

void CountBytes(benchmark::State& State, const TInput& In) {
  State.counters["MB/s"] = benchmark::Counter(In.DecodedBytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void Ours(benchmark::State& State, TInput& In) {
  std::vector<uint8_t> buffer(static_cast<size_t>(ie::TIFFRowBufferSize(In.RowLength, In.Width, In.Coding)));
  ie::TTIFFBlockState block;  // one state for all strips, as an image decoder keeps it
  for (auto _ : State) {
    uint64_t sum = 0;
    for (size_t s = 0; s < In.Strips.size(); ++s) {
      TBytes& strip = In.Strips[s];  // fill order 1: decoding leaves the strip as it is
      const int rows = static_cast<int>(std::min<uint64_t>(In.RowsPerStrip, In.Height - s * In.RowsPerStrip));
      block.Begin(strip.data(), static_cast<int64_t>(strip.size()));
      for (int r = 0; r < rows; ++r) {
        uint8_t* row = nullptr;
        if (!ie::DecompressRow(r, buffer.data(), row, block, In.RowLength, In.Width, rows, In.Coding))
          State.SkipWithError("decoder failed");
        sum += row[In.RowLength - 1];
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  CountBytes(State, In);
}

void Libtiff(benchmark::State& State, TInput& In) {
  TIFF* tif = TIFFOpen(In.Path.c_str(), "r");
  std::vector<uint8_t> buffer(static_cast<size_t>(TIFFStripSize(tif)));
  for (auto _ : State) {
    uint64_t sum = 0;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
      const tmsize_t n = TIFFReadEncodedStrip(tif, s, buffer.data(), static_cast<tmsize_t>(buffer.size()));
      if (n <= 0) State.SkipWithError("libtiff failed");
      sum += buffer[static_cast<size_t>(n - 1)];
    }
    benchmark::DoNotOptimize(sum);
  }
  TIFFClose(tif);
  CountBytes(State, In);
}

void ZlibWholeStrips(benchmark::State& State, TInput& In) {
  std::vector<uint8_t> buffer(static_cast<size_t>(In.RowLength * In.RowsPerStrip));
  for (auto _ : State) {
    uint64_t sum = 0;
    for (const TBytes& strip : In.Strips) {
      uLongf n = static_cast<uLongf>(buffer.size());
      if (uncompress(buffer.data(), &n, strip.data(), static_cast<uLong>(strip.size())) != Z_OK)
        State.SkipWithError("zlib failed");
      sum += buffer[n - 1];
    }
    benchmark::DoNotOptimize(sum);
  }
  CountBytes(State, In);
}

}  // namespace

int main(int argc, char** argv) {
  TIFFSetWarningHandler(nullptr);
  const TBytes photo = Photo();
  const TBytes page = FaxPage();
  static std::vector<std::pair<std::string, TInput>> inputs;
  inputs.emplace_back("lzw", Write("lzw", photo, iebench::kWidth, iebench::kHeight, false, COMPRESSION_LZW, 0));
  inputs.emplace_back("deflate", Write("deflate", photo, iebench::kWidth, iebench::kHeight, false,
                                       COMPRESSION_ADOBE_DEFLATE, 0));
  inputs.emplace_back("packbits", Write("packbits", photo, iebench::kWidth, iebench::kHeight, false,
                                        COMPRESSION_PACKBITS, 0));
  inputs.emplace_back("none", Write("none", photo, iebench::kWidth, iebench::kHeight, false, COMPRESSION_NONE, 0));
  inputs.emplace_back("g3-1d", Write("g3-1d", page, kFaxWidth, kFaxHeight, true, COMPRESSION_CCITTFAX3, 0));
  inputs.emplace_back("g3-2d", Write("g3", page, kFaxWidth, kFaxHeight, true, COMPRESSION_CCITTFAX3,
                                     GROUP3OPT_2DENCODING));
  inputs.emplace_back("g4", Write("g4", page, kFaxWidth, kFaxHeight, true, COMPRESSION_CCITTFAX4, 0));
  for (auto& [name, in] : inputs) {
    TInput* p = &in;
    std::printf("%-9s %zu strips, %.1f MB compressed, %.1f MB decoded\n", name.c_str(), in.Strips.size(),
                [&] {
                  double n = 0;
                  for (const TBytes& s : in.Strips) n += static_cast<double>(s.size());
                  return n / 1e6;
                }(),
                in.DecodedBytes / 1e6);
    auto reg = [&](const std::string& who, void (*fn)(benchmark::State&, TInput&)) {
      benchmark::RegisterBenchmark((name + "/" + who).c_str(), [fn, p](benchmark::State& s) { fn(s, *p); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    };
    reg("ours", Ours);
    reg("libtiff", Libtiff);
    if (name == "deflate") reg("zlib", ZlibWholeStrips);
  }
  const int status = iebench::RunAndReport(argc, argv, {{"ours", "libtiff"}, {"ours", "zlib"}});
  for (auto& [name, in] : inputs) std::filesystem::remove(in.Path);
  return status;
}
