// PCX decoding of 8000 x 6000 run-length pictures: 256 colours and 24 bits in 3 planes. Our reader runs on the
// file held in memory (megapixels per second); then the same files are loaded by whole processes, `iedecode
// info` against netpbm's `pcxtoppm` writing to /dev/null, and the ratios of those times are printed after the
// table.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "imaging/formats/pcx.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "reader_bench.h"

namespace {

using namespace ie;
using iebench::kHeight;
using iebench::kWidth;

enum TKind { kPalette8, kRgb24 };

// Low byte first: 7999 (0x1F3F) becomes 3F 1F.
void Put16(std::vector<uint8_t>& b, int v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Run-length lines in which about one byte in four starts a run of 2 to 9.
std::vector<uint8_t> MakeFile(TKind Kind) {
  const int planes = Kind == kRgb24 ? 3 : 1;
  std::vector<uint8_t> b = {10, 5, 1, 8};
  // The picture's bounds are inclusive, hence the last column and row rather than the width and
  // height.
  for (int v : {0, 0, kWidth - 1, kHeight - 1, 300, 300}) Put16(b, v);
  // Zero padding puts the number of planes at offset 65 and the bytes per line of one plane right
  // after it; the second resize fills the header to 128 bytes, where the lines begin.
  b.resize(65, 0);
  b.push_back(static_cast<uint8_t>(planes));
  Put16(b, kWidth);
  b.resize(128, 0);
  uint32_t seed = 1;
  // The planes of a line follow one another, and a run never crosses from one plane or line into
  // the next.
  for (int y = 0; y < kHeight; ++y)
    for (int p = 0; p < planes; ++p)
      for (int x = 0; x < kWidth;) {
        const uint8_t v = iebench::Sample(x, y, p, seed);
        // Two bits of the seed decide whether a run starts, its top three bits give a length of 2
        // to 9. At the last column kWidth - x is 1, which leaves a single byte.
        const int run = (seed >> 26) % 4 == 0 ? std::min(2 + static_cast<int>(seed >> 29), kWidth - x) : 1;
        // A byte from 192 up is read as a run count, so a single value in that range needs a count
        // of 1 before it: 200 is written as 193, 200, while 100 stands alone.
        if (run > 1 || v >= 192) b.push_back(static_cast<uint8_t>(192 + run));
        b.push_back(v);
        x += run;
      }
  // The palette goes after the picture data: a marker byte and 256 triples, 769 bytes in all. The
  // third value wraps at 256, so entry 40 gets 280 - 256 = 24.
  if (Kind == kPalette8) {
    b.push_back(12);
    for (int i = 0; i < 256; ++i) b.insert(b.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
  }
  return b;
}

const std::vector<uint8_t>& File(TKind Kind) {
  static std::map<TKind, std::vector<uint8_t>> files;
  auto it = files.find(Kind);
  if (it == files.end()) it = files.emplace(Kind, MakeFile(Kind)).first;
  return it->second;
}

// The file on disk for the process runs.
std::string Path(TKind Kind) {
  // Written once per kind; the process id in the name keeps simultaneous runs apart.
  static std::map<TKind, std::string> paths;
  auto it = paths.find(Kind);
  if (it == paths.end()) {
    const std::string path = "/tmp/pcx_bench_" + std::to_string(getpid()) + "_" + std::to_string(Kind) + ".pcx";
    const auto& f = File(Kind);
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // process opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    it = paths.emplace(Kind, path).first;
  }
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
    DecodePcx(s, &bmp, params, false, progress, s.Size());
    if (aborting || bmp.Width() != kWidth) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  iebench::CountMegapixels(state);
}

// Times the whole command, with process start and file reading. The command line is built before
// the loop, so writing the file is not timed. Error output is not redirected and stays visible.
void Process(benchmark::State& state, TKind Kind, const std::string& Command) {
  const std::string cmd = Command + " '" + Path(Kind) + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
  iebench::CountMegapixels(state);
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, TKind> cases[] = {{"256 colours", kPalette8}, {"24 bits", kRgb24}};
  for (const auto& [name, kind] : cases) {
    const std::string n = name;
    benchmark::RegisterBenchmark((n + "/ours").c_str(), Ours, kind)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((n + "/iedecode process").c_str(), Process, kind, std::string(IE_IEDECODE) + " info")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((n + "/pcxtoppm process").c_str(), Process, kind, std::string("pcxtoppm"))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // The result is kept so that the files can be removed after the last process has run.
  const int result = iebench::RunAndReport(argc, argv, {{"iedecode process", "pcxtoppm process"}});
  for (TKind k : {kPalette8, kRgb24}) std::remove(Path(k).c_str());
  return result;
}
