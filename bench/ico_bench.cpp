// Icon decoding: every entry of one multi-size icon (16 to 128 pixels as bitmaps of 4, 8 and 32 bits with
// their AND masks, 256 pixels as a PNG stream), the way a program picking a size reads them. In the process
// our reader on the file in memory and Pillow's icon plug-in on the same file (one Python process that times
// all entries many times over) give entries per second; then whole processes per entry, `iedecode info
// --index N` against a Python process opening that entry with Pillow, both loading the pixels. The ratios are
// printed after the table.
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/formats/ico.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "reader_bench.h"

namespace {

using namespace ie;
using TBytes = std::vector<uint8_t>;

// One entry of the icon. The widths in the table below all differ, which lets Ours tell from the
// width alone that it got the entry it asked for.
struct TEntrySpec {
  int Size;
  int Bits;  // 0: a PNG stream
};
const TEntrySpec kEntries[] = {{16, 4}, {24, 8}, {32, 32}, {48, 32}, {64, 8}, {128, 32}, {256, 0}};
constexpr int kEntryCount = static_cast<int>(std::size(kEntries));
// The Pillow side runs in one process; this many passes over every entry make its start-up negligible.
constexpr int kPillowPasses = 40;
const char* const kPython = "/usr/bin/python3";

// Appends the low n bytes of v, least significant first, as the icon and bitmap headers need.
// Put(b, 0x0102, 2) adds 0x02 and then 0x01; n may be at most 4, or the shift would reach the
// width of v.
void Put(TBytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A repeatable gradient that differs by channel. At x = 8, y = 0, channel 1 and size 16 it is 127
// + 0 + 50 = 177; larger sums wrap at 256.
uint8_t Sample(int x, int y, int channel, int size) {
  return static_cast<uint8_t>((x * 255 / size + y * (channel + 1) * 37 / size + channel * 50) & 255);
}

// A bitmap entry: info header of twice the height, palette, colour rows and AND mask, bottom up.
TBytes BitmapEntry(int Size, int Bits) {
  TBytes b;
  Put(b, 40, 4);
  Put(b, static_cast<uint32_t>(Size), 4);
  // The height counts the colour rows and the mask rows together, as an icon's bitmap header
  // requires.
  Put(b, static_cast<uint32_t>(Size * 2), 4);
  Put(b, 1, 2);
  Put(b, static_cast<uint32_t>(Bits), 2);
  // These six zero fields complete the 40-byte header. They include the compression (none) and the
  // number of colours used, where zero means the full palette written next.
  for (int i = 0; i < 6; ++i) Put(b, 0, 4);
  if (Bits <= 8)
    for (int i = 0; i < 1 << Bits; ++i) Put(b, static_cast<uint32_t>(i * 0x010305), 4);
  // Rows are padded to whole groups of 4 bytes: 16 pixels of 4 bits are 64 bits, so 8 bytes. The
  // mask stride below follows the same rule at one bit a pixel, so 48 pixels take 8 bytes instead
  // of 6.
  const int stride = (Size * Bits + 31) / 32 * 4;
  for (int y = Size - 1; y >= 0; --y) {
    TBytes row(static_cast<size_t>(stride), 0);
    for (int x = 0; x < Size; ++x) {
      if (Bits == 32) {
        for (int c = 0; c < 3; ++c) row[static_cast<size_t>(x * 4 + c)] = Sample(x, y, c, Size);
        // The leftmost eighth is transparent, columns 0 to 3 of a 32-pixel entry. The AND mask
        // below marks the same columns, so alpha and mask agree.
        row[static_cast<size_t>(x * 4 + 3)] = static_cast<uint8_t>(x < Size / 8 ? 0 : 255);
      } else {
        // Keeps the top bits of the sample as the palette index: at 4 bits, 200 becomes 12.
        const int v = Sample(x, y, 0, Size) >> (8 - Bits);
        const int bit = x * Bits;
        // The leftmost pixel goes into the high bits of its byte. At 4 bits pixel 0 is shifted by
        // 4 and pixel 1 by 0, so both share byte 0.
        row[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(v << (8 - Bits - bit % 8));
      }
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  const int maskStride = (Size + 31) / 32 * 4;
  for (int y = Size - 1; y >= 0; --y) {
    TBytes row(static_cast<size_t>(maskStride), 0);
    // A set bit means transparent. For 16 pixels the first two columns are set, so each mask row
    // starts with 0xC0.
    for (int x = 0; x < Size / 8; ++x) row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

// libpng's write callback: appends to the vector that PngEntry registered as the I/O pointer.
void Append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<TBytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Encodes an RGBA image with the same transparent left eighth as the bitmaps. Channel 0 of Sample
// is red here but blue in a bitmap entry, because the byte orders differ.
TBytes PngEntry(int Size) {
  TBytes pixels(static_cast<size_t>(Size) * Size * 4), file;
  for (int y = 0; y < Size; ++y)
    for (int x = 0; x < Size; ++x)
      for (int c = 0; c < 4; ++c)
        pixels[(static_cast<size_t>(y) * Size + x) * 4 + c] = c == 3 ? static_cast<uint8_t>(x < Size / 8 ? 0 : 255)
                                                                     : Sample(x, y, c, Size);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &file, Append, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(Size), static_cast<png_uint_32>(Size), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < Size; ++y) png_write_row(png, &pixels[static_cast<size_t>(y) * Size * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return file;
}

const TBytes& Icon() {
  static const TBytes icon = [] {
    // The entries are encoded first, since the directory written before them needs their sizes and
    // offsets.
    std::vector<TBytes> data;
    for (const TEntrySpec& e : kEntries) data.push_back(e.Bits ? BitmapEntry(e.Size, e.Bits) : PngEntry(e.Size));
    TBytes b;
    Put(b, 0, 2);
    Put(b, 1, 2);
    Put(b, kEntryCount, 2);
    // The image data starts after the 6-byte header and seven 16-byte directory records, at 118.
    uint32_t offset = 6 + 16 * kEntryCount;
    for (int i = 0; i < kEntryCount; ++i) {
      const TEntrySpec& e = kEntries[i];
      // Width and height have one byte each, and 256 is stored as 0, which the format reads as
      // 256.
      b.push_back(static_cast<uint8_t>(e.Size & 255));
      b.push_back(static_cast<uint8_t>(e.Size & 255));
      // The colour count is 16 for 4 bits. For 8 bits 256 wraps to 0, which is also the value for
      // entries without a palette.
      b.push_back(static_cast<uint8_t>(e.Bits && e.Bits <= 8 ? (1 << e.Bits) & 255 : 0));
      b.push_back(0);
      Put(b, 1, 2);
      Put(b, static_cast<uint32_t>(e.Bits ? e.Bits : 32), 2);
      Put(b, static_cast<uint32_t>(data[static_cast<size_t>(i)].size()), 4);
      Put(b, offset, 4);
      // The first entry takes 40 + 64 + 128 + 64 = 296 bytes, so the second starts at 414. The
      // data is appended below in this same order, or the offsets would point at the wrong
      // entries.
      offset += static_cast<uint32_t>(data[static_cast<size_t>(i)].size());
    }
    for (const TBytes& d : data) b.insert(b.end(), d.begin(), d.end());
    return b;
  }();
  return icon;
}

// Writes the icon to disk on the first call only. The process id in the name keeps concurrent runs
// apart, and the temporary stream is closed at the end of its statement, so the file is complete
// before another process opens it. main removes it.
const std::string& Path() {
  static const std::string path = [] {
    const std::string p = "/tmp/ico_bench_" + std::to_string(getpid()) + ".ico";
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(Icon().data()), std::streamsize(Icon().size()));
    return p;
  }();
  return path;
}

void CountEntries(benchmark::State& State, int Entries) {
  State.counters["entries/s"] = benchmark::Counter(Entries, benchmark::Counter::kIsIterationInvariantRate);
}

void Ours(benchmark::State& state) {
  const TBytes& f = Icon();
  for (auto _ : state)
    for (int i = 0; i < kEntryCount; ++i) {
      // Each entry gets a new stream and new parameters, so the cost of finding it in the
      // directory is counted every time.
      vcl::TReadOnlyMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
      TIEBitmap bmp;
      TIOParams params(nullptr);
      params.ICO_ImageIndex = i;
      bool aborting = false;
      TProgressRec progress;
      progress.Aborting = &aborting;
      std::unique_ptr<TIEMask> mask;
      DecodeIco(s, &bmp, params, 0, false, mask, progress, false);
      if (aborting || bmp.Width() != kEntries[i].Size) state.SkipWithError("decoding failed");
      benchmark::DoNotOptimize(bmp.GetScanline(0));
    }
  CountEntries(state, kEntryCount);
}

// Output of a command, or "" when it failed.
std::string Output(const std::string& Command) {
  std::string out;
  if (FILE* p = popen(Command.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // A command that fails after printing something still yields an empty string, so partial
    // output is not taken for a result.
    if (pclose(p) != 0) out.clear();
  }
  return out;
}

// Pillow decoding every entry kPillowPasses times in one process; the time it measures itself, per pass.
void Pillow(benchmark::State& state) {
  // The script is passed to the shell in single quotes, so it must not contain any itself. Its
  // clock starts after the import and the opening of the file, so only the decoding passes are
  // measured.
  const std::string script =
      "import sys, time\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "n, passes = len(im.ico.entry), int(sys.argv[2])\n"
      "assert n == " + std::to_string(kEntryCount) + "\n"
      "t = time.perf_counter()\n"
      "for _ in range(passes):\n"
      "    for i in range(n):\n"
      "        im.ico.frame(i).load()\n"
      "print(time.perf_counter() - t)\n";
  const std::string cmd =
      std::string(kPython) + " -c '" + script + "' '" + Path() + "' " + std::to_string(kPillowPasses);
  for (auto _ : state) {
    const std::string out = Output(cmd);
    if (out.empty()) {
      state.SkipWithError("Pillow failed");
      break;
    }
    // The script prints the seconds for all passes: 0.8 s over 40 passes is recorded as 0.02 s,
    // the time for all seven entries once, like one iteration of Ours.
    state.SetIterationTime(std::atof(out.c_str()) / kPillowPasses);
  }
  CountEntries(state, kEntryCount);
}

// Times a whole command, including the shell that std::system starts, which both sides pay alike.
// Each command reads one entry, hence the count of 1.
void Process(benchmark::State& state, std::string Command) {
  for (auto _ : state)
    if (std::system(Command.c_str()) != 0) state.SkipWithError(("failed: " + Command).c_str());
  CountEntries(state, 1);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("every entry/ours", Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
  // Manual time makes the benchmark use what the script measured instead of the time around the
  // process. The iterations are fixed at 5 because each one already runs every pass.
  benchmark::RegisterBenchmark("every entry/Pillow", Pillow)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);
  // These names are the parts after the slash in the benchmark names, ours first and the peer
  // second.
  std::vector<std::pair<std::string, std::string>> pairs = {{"ours", "Pillow"}};
  for (int i = 0; i < kEntryCount; ++i) {
    const TEntrySpec& e = kEntries[i];
    const std::string name = "entry " + std::to_string(i) + " (" + std::to_string(e.Size) + " px, " +
                             (e.Bits ? std::to_string(e.Bits) + " bits)" : std::string("PNG)"));
    const std::string index = std::to_string(i);
    benchmark::RegisterBenchmark((name + "/iedecode process").c_str(), Process,
                                 std::string(IE_IEDECODE) + " info --index " + index + " '" + Path() + "' > /dev/null")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((name + "/Pillow process").c_str(), Process,
                                 std::string(kPython) + " -c 'import sys; from PIL import Image; "
                                 "Image.open(sys.argv[1]).ico.frame(int(sys.argv[2])).load()' '" + Path() +
                                     "' " + index)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  pairs.push_back({"iedecode process", "Pillow process"});
  const int result = iebench::RunAndReport(argc, argv, pairs);
  // Only after all benchmarks have run, since the commands registered above open this file by
  // name.
  std::remove(Path().c_str());
  return result;
}
