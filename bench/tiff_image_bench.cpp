// Whole TIFF pictures decoded by our reader (the reader table's entry, from the file's bytes in memory, into a
// fresh bitmap) against libtiff in the same run: TIFFReadRGBAImage, and the fairer TIFFReadEncodedStrip or
// TIFFReadEncodedTile plus a plain conversion into the same pixel layout (blue, green, red bytes; 8 bits of
// 16-bit samples; the fax page as 1-bit rows), each into a fresh buffer. The cases: an 8000 x 6000 photo
// uncompressed, LZW with the horizontal predictor, deflate, 16-bit RGB, in 512 x 512 LZW tiles, and a
// 5000 x 7000 Group 4 fax page. Uncompressed RGB is also compared with copying its bytes into a fresh buffer.
// Counters give megapixels per second; the ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/formats/tiff.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "reader_bench.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Writes each case to a temporary TIFF with libtiff, keeps the file's bytes in memory as well, and
// times the readers on the same data. Our reader and the plain copy work from the bytes in memory,
// while the libtiff benchmarks open the path once before their loop. The registered benchmarks
// hold pointers into one vector of inputs, so it must be complete before the first registration,
// and the files must stay until the run is over.
constexpr int kFaxWidth = 5000, kFaxHeight = 7000;

// The defaults describe uncompressed 8-bit RGB in strips of 16 rows. Tile is the side of a square
// tile; 0 means strips, and any other value makes Write ignore RowsPerStrip. Cases are initialized
// by position, so the order of the members matters.
struct TCase {
  std::string Name;
  int Width, Height;
  uint16_t Bits = 8, Samples = 3, Photometric = PHOTOMETRIC_RGB, Compression = COMPRESSION_NONE, Predictor = 1;
  uint32_t RowsPerStrip = 16, Tile = 0;
};

// Path and File hold the same picture, for the libtiff readers and for ours.
struct TInput {
  TCase Case;
  std::string Path;
  TBytes File;
  double Megapixels = 0;
};

// Smooth shading with a little noise (about 2:1 for LZW, as photos of soft scenes), or a fax page of text.
uint32_t SampleAt(const TCase& c, int x, int y, int s, uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  if (c.Bits == 1) {
    // Text comes in bands of 40 rows with ink in the first 28, and every third band is blank: y =
    // 85 is in band 2 and stays white.
    const bool text = (y / 40) % 3 != 2 && (y % 40) < 28 && x > 200 && x < c.Width - 200;
    // The condition covers both sides of the ||, so each thousandth row is a black rule that runs
    // through the margins too.
    return (text && (x / 9 + y / 5) % 7 < 2 && (x / 60) % 9 != 0) || y % 1000 == 0 ? 1 : 0;
  }
  // The noise adds 1 for about one sample in sixteen. At x = 640, y = 64, s = 0 the shading is
  // (640 + 192) >> 6 = 13.
  const uint32_t v = ((x * (s + 1) + y * (3 - s)) >> 6) + ((seed >> 28) == 0);
  // Multiplying by 257 puts the same value in both bytes, 13 becoming 0x0D0D, and the noise is
  // added at the low end. The shading can pass 255 (up to 468 at 8000 x 6000), so the masks make
  // it wrap.
  return c.Bits == 16 ? (v * 257 + (seed >> 24)) & 0xFFFF : v & 0xFF;
}

TInput Write(const TCase& c) {
  TInput in;
  in.Case = c;
  in.Path = (std::filesystem::temp_directory_path() /
             ("ie_tiff_image_bench_" + std::to_string(::getpid()) + "_" + c.Name + ".tif")).string();
  TIFF* tif = TIFFOpen(in.Path.c_str(), "w");
  if (!tif) throw std::runtime_error("libtiff cannot write " + in.Path);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.Width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.Height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.Bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.Samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.Photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, c.Compression);
  // The predictor tag belongs to the codec, so it can be set only after the compression that
  // defines it, and is left alone for the cases that use none.
  if (c.Predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, c.Predictor);
  const int64_t rowBytes = (int64_t{c.Width} * c.Samples * c.Bits + 7) / 8;
  auto row = [&](int y, int x0, int width, uint8_t* out) {
    // The noise restarts from the row and its first column, so a row's content does not depend on
    // what was written before it.
    uint32_t seed = static_cast<uint32_t>(y * 7919 + x0);
    // The 1-bit branch only sets bits, so the buffer must start at zero.
    std::memset(out, 0, static_cast<size_t>((int64_t{width} * c.Samples * c.Bits + 7) / 8));
    for (int x = 0; x < width; ++x)
      for (int s = 0; s < c.Samples; ++s) {
        const uint32_t v = SampleAt(c, x0 + x, y, s, seed);
        const int64_t i = int64_t{x} * c.Samples + s;
        // The leftmost pixel is the highest bit: i = 10 sets 0x20 in byte 1. A set bit is black,
        // as the fax case is written with white as 0.
        if (c.Bits == 1) out[i / 8] |= static_cast<uint8_t>(v << (7 - i % 8));
        else if (c.Bits == 8) out[i] = static_cast<uint8_t>(v);
        else reinterpret_cast<uint16_t*>(out)[i] = static_cast<uint16_t>(v);
      }
  };
  if (c.Tile) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, c.Tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, c.Tile);
    const size_t tileRow = static_cast<size_t>(c.Tile) * c.Samples * c.Bits / 8;
    TBytes tile(tileRow * c.Tile);
    // Tiles at the right and bottom edges are written whole, filled with samples beyond the
    // picture. At 8000 x 6000 with 512 that makes 16 across and 12 down.
    for (int ty = 0; ty < c.Height; ty += static_cast<int>(c.Tile))
      for (int tx = 0; tx < c.Width; tx += static_cast<int>(c.Tile)) {
        for (uint32_t y = 0; y < c.Tile; ++y) row(ty + static_cast<int>(y), tx, static_cast<int>(c.Tile), &tile[y * tileRow]);
        // Takes the pixel position of the tile, not its index.
        TIFFWriteTile(tif, tile.data(), static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0, 0);
      }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.RowsPerStrip);
    TBytes line(static_cast<size_t>(rowBytes));
    for (int y = 0; y < c.Height; ++y) {
      row(y, 0, c.Width, line.data());
      TIFFWriteScanline(tif, line.data(), static_cast<uint32_t>(y), 0);
    }
  }
  // Closing writes out the last strip and the directory, so the file can be read back only after
  // this.
  TIFFClose(tif);
  std::ifstream f(in.Path, std::ios::binary);
  in.File.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  in.Megapixels = c.Width * static_cast<double>(c.Height) / 1e6;
  return in;
}

void Count(benchmark::State& State, const TInput& In) {
  State.counters["MP/s"] = benchmark::Counter(In.Megapixels, benchmark::Counter::kIsIterationInvariantRate);
}

void Ours(benchmark::State& State, TInput& In) {
  for (auto _ : State) {
    vcl::TReadOnlyMemoryStream stream(In.File.data(), static_cast<int64_t>(In.File.size()));
    // The bitmap is created inside the loop, so its allocation is part of the measured time.
    auto bitmap = std::make_unique<ie::TIEBitmap>();
    ie::TIOParams params(nullptr);
    bool aborting = false;
    ie::TProgressRec progress;
    progress.Aborting = &aborting;
    std::unique_ptr<ie::TIEMask> mask;
    ie::kTiffReader.Decode(stream, bitmap.get(), params, progress, {}, mask);
    if (aborting) State.SkipWithError("our reader failed");
    benchmark::DoNotOptimize(bitmap->GetScanline(bitmap->Height() - 1));
  }
  Count(State, In);
}

void LibtiffRGBA(benchmark::State& State, TInput& In) {
  TIFF* tif = TIFFOpen(In.Path.c_str(), "r");
  for (auto _ : State) {
    // The array is left uninitialized, so no time goes into clearing it. It holds 4 bytes per
    // pixel against 3 in the other readers' output.
    std::unique_ptr<uint32_t[]> raster(new uint32_t[static_cast<size_t>(In.Case.Width) * In.Case.Height]);
    // The plain TIFFReadRGBAImage puts the bottom row first; this variant gives the top row first.
    if (!TIFFReadRGBAImageOriented(tif, static_cast<uint32_t>(In.Case.Width), static_cast<uint32_t>(In.Case.Height),
                                   raster.get(), ORIENTATION_TOPLEFT, 0))
      State.SkipWithError("libtiff failed");
    benchmark::DoNotOptimize(raster[0]);
  }
  TIFFClose(tif);
  Count(State, In);
}

// The decoded block's rows into the picture's rows at (X, Y): blue, green, red bytes (16-bit samples by their
// high byte, in the machine's order as libtiff delivers them), or 1-bit rows with white as 1.
void Convert(const TCase& c, const uint8_t* Block, int BlockWidth, int Rows, int X, int Y, uint8_t* Picture,
             size_t PictureRow) {
  for (int r = 0; r < Rows && Y + r < c.Height; ++r) {
    // Cuts off the part of an edge tile outside the picture: at X = 7680 only 320 of 512 columns
    // are copied. The source row still advances by the full BlockWidth.
    const int width = std::min(BlockWidth, c.Width - X);
    uint8_t* out = Picture + static_cast<size_t>(Y + r) * PictureRow;
    if (c.Bits == 1) {
      const uint8_t* in = Block + static_cast<size_t>(r) * ((BlockWidth + 7) / 8);
      // Whole bytes are copied, so X must be a multiple of 8; the fax page is read in strips,
      // where it is 0.
      for (int i = 0; i < (width + 7) / 8; ++i) out[X / 8 + i] = static_cast<uint8_t>(~in[i]);
    } else if (c.Bits == 8) {
      const uint8_t* in = Block + static_cast<size_t>(r) * BlockWidth * 3;
      out += static_cast<size_t>(X) * 3;
      for (int i = 0; i < width; ++i) {
        out[3 * i] = in[3 * i + 2];
        out[3 * i + 1] = in[3 * i + 1];
        out[3 * i + 2] = in[3 * i];
      }
    } else {
      // The offset counts 16-bit samples, not bytes, because the pointer is cast first.
      const auto* in = reinterpret_cast<const uint16_t*>(Block) + static_cast<size_t>(r) * BlockWidth * 3;
      out += static_cast<size_t>(X) * 3;
      for (int i = 0; i < width; ++i)
        for (int k = 0; k < 3; ++k) out[3 * i + 2 - k] = static_cast<uint8_t>(in[3 * i + k] >> 8);
    }
  }
}

void LibtiffBlocks(benchmark::State& State, TInput& In) {
  const TCase& c = In.Case;
  TIFF* tif = TIFFOpen(In.Path.c_str(), "r");
  const bool tiled = TIFFIsTiled(tif);
  const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  TBytes block(static_cast<size_t>(size));
  // 625 bytes a row for the fax page, 24000 for the photos.
  const size_t pictureRow = c.Bits == 1 ? static_cast<size_t>((c.Width + 7) / 8) : static_cast<size_t>(c.Width) * 3;
  for (auto _ : State) {
    std::unique_ptr<uint8_t[]> picture(new uint8_t[pictureRow * c.Height]);
    if (tiled) {
      for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); ++t) {
        if (TIFFReadEncodedTile(tif, t, block.data(), size) < 0) State.SkipWithError("libtiff failed");
        // Rounds up to count the partly filled column: (8000 + 511) / 512 = 16. Tile 17 is then
        // column 1, row 1, at (512, 512).
        const uint32_t across = (static_cast<uint32_t>(c.Width) + c.Tile - 1) / c.Tile;
        Convert(c, block.data(), static_cast<int>(c.Tile), static_cast<int>(c.Tile), static_cast<int>(t % across * c.Tile),
                static_cast<int>(t / across * c.Tile), picture.get(), pictureRow);
      }
    } else {
      // The fax page is a single strip, so its block has all the rows; this must agree with the
      // strip height main sets for that case.
      const uint32_t rps = c.Bits == 1 ? static_cast<uint32_t>(c.Height) : c.RowsPerStrip;
      for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        if (TIFFReadEncodedStrip(tif, s, block.data(), size) < 0) State.SkipWithError("libtiff failed");
        Convert(c, block.data(), c.Width, static_cast<int>(rps), 0, static_cast<int>(s * rps), picture.get(), pictureRow);
      }
    }
    benchmark::DoNotOptimize(picture[0]);
  }
  TIFFClose(tif);
  Count(State, In);
}

// Copying the picture's bytes out of the file into a fresh buffer: the floor of an uncompressed decode.
void Copy(benchmark::State& State, TInput& In) {
  // Three bytes per pixel hold only for 8-bit RGB, and main registers this for the uncompressed
  // case alone.
  const size_t bytes = static_cast<size_t>(In.Case.Width) * In.Case.Height * 3;
  for (auto _ : State) {
    std::unique_ptr<uint8_t[]> picture(new uint8_t[bytes]);
    // Starts after the TIFF header; the limit keeps the read within the file's bytes.
    std::memcpy(picture.get(), In.File.data() + 8, std::min(bytes, In.File.size() - 8));
    benchmark::DoNotOptimize(picture[bytes - 1]);
  }
  Count(State, In);
}

}  // namespace

int main(int argc, char** argv) {
  TIFFSetWarningHandler(nullptr);
  const int w = iebench::kWidth, h = iebench::kHeight;
  std::vector<TCase> cases = {
      {"rgb-none", w, h},
      {"rgb-lzw-predictor", w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2},
      {"rgb-deflate", w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE},
      {"rgb16-none", w, h, 16, 3},
      {"rgb-tiled-lzw", w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 1, 0, 512},
      {"fax-g4", kFaxWidth, kFaxHeight, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 1, 0},
  };
  // The fax case gives 0 for its strip height above, so the real value, one strip for the page,
  // must be set before Write runs.
  cases.back().RowsPerStrip = kFaxHeight;
  static std::vector<TInput> inputs;
  // Growing the vector moves its elements, so all inputs are added before the next loop takes
  // their addresses.
  for (const TCase& c : cases) inputs.push_back(Write(c));
  for (TInput& in : inputs) {
    TInput* p = &in;
    std::printf("%-18s %.1f MB file, %.1f megapixels\n", in.Case.Name.c_str(), in.File.size() / 1e6, in.Megapixels);
    auto reg = [&](const std::string& who, void (*fn)(benchmark::State&, TInput&)) {
      // The stored function outlives this loop, so it captures fn and p by value; the name is
      // needed only during registration.
      benchmark::RegisterBenchmark((in.Case.Name + "/" + who).c_str(), [fn, p](benchmark::State& s) { fn(s, *p); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    };
    reg("ours", Ours);
    reg("libtiff-blocks", LibtiffBlocks);
    // The 1-bit page has no RGBA run, so the reporter finds no such peer and prints no ratio for
    // it.
    if (in.Case.Bits != 1) reg("libtiff-rgba", LibtiffRGBA);
    if (in.Case.Name == "rgb-none") reg("copy", Copy);
  }
  const int status =
      iebench::RunAndReport(argc, argv, {{"ours", "libtiff-blocks"}, {"ours", "libtiff-rgba"}, {"ours", "copy"}});
  // The libtiff benchmarks open these paths during the run, so the files are removed only after
  // it.
  for (TInput& in : inputs) std::filesystem::remove(in.Path);
  return status;
}
