// Metafile rendering: a drawing of 20,000 shapes (rectangles, ellipses, rounded rectangles, polygons and
// polylines with 16 brushes and 4 pens) and 2,000 text runs, as a placeable Windows metafile of 4000 x 3000
// pixels. Our renderer runs on the file held in memory (the import's steps: background, drawing, key
// colour); then the same file is rendered by whole processes, `iedecode info` against libwmf's `wmf2gd`
// (writing its PNG to /dev/null), and the ratio of those times is printed after the table. Then hostile
// files of a few hundred bytes to 3 MB (huge clip regions, clips offset on thousands of saved levels, full
// object tables, tiny files with a huge frame), each loaded (or refused) through the input component: each
// should cost well under 2 s and 300 MB (their peak memory: `metafile_bench --load alpha FILE` under
// /usr/bin/time, after `metafile_bench --write-hostile FOLDER`).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/formats/metafile.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "reader_bench.h"
#include "support/metafile_hostile.h"

namespace {

using namespace ie;

constexpr int kW = 4000, kH = 3000, kShapes = 20000, kTexts = 2000;

struct TWriter {
  std::vector<uint8_t> d;
  void U16(int v) {
    d.push_back(static_cast<uint8_t>(v));
    d.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<int>(v & 0xFFFF));
    U16(static_cast<int>(v >> 16));
  }
  void Rec(int Function, std::initializer_list<int> Params) {
    U32(static_cast<uint32_t>(3 + Params.size()));
    U16(Function);
    for (int p : Params) U16(p);
  }
};

std::vector<uint8_t> MakeDrawing() {
  TWriter w;
  w.U32(0x9AC6CDD7);
  w.U16(0);
  for (int v : {0, 0, kW, kH}) w.U16(v);
  w.U16(96);
  w.U32(0);
  w.U16(0);
  w.U16(1), w.U16(9), w.U16(0x300), w.U32(0), w.U16(24), w.U32(64), w.U16(0);
  w.Rec(0x020B, {0, 0});
  w.Rec(0x020C, {kH, kW});
  uint32_t seed = 12345;
  const auto next = [&](int n) {
    seed = seed * 1103515245 + 12345;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
  };
  for (int i = 0; i < 16; ++i) {
    const uint32_t c = static_cast<uint32_t>(next(0xFFFFFF));
    w.Rec(0x02FC, {i % 5 == 4 ? 2 : 0, static_cast<int>(c & 0xFFFF), static_cast<int>(c >> 16), i % 6});
  }
  for (int i = 0; i < 4; ++i) w.Rec(0x02FA, {i == 3 ? 1 : 0, i * 2, 0, next(0xFFFF), 0});
  for (int i = 0; i < kShapes; ++i) {
    w.Rec(0x012D, {next(16)});
    w.Rec(0x012D, {16 + next(4)});
    const int x = next(kW - 200), y = next(kH - 200), sw = 10 + next(190), sh = 10 + next(190);
    switch (i % 5) {
      case 0: w.Rec(0x041B, {y + sh, x + sw, y, x}); break;
      case 1: w.Rec(0x0418, {y + sh, x + sw, y, x}); break;
      case 2: w.Rec(0x061C, {20, 20, y + sh, x + sw, y, x}); break;
      case 3: w.Rec(0x0324, {6, x, y, x + sw, y + 10, x + sw - 5, y + sh, x + sw / 2, y + sh - 20, x + 5, y + sh, x - 5, y + sh / 2}); break;
      default: w.Rec(0x0325, {4, x, y, x + sw, y + sh / 3, x, y + 2 * sh / 3, x + sw, y + sh}); break;
    }
  }
  const char* faces[] = {"Arial", "Times New Roman"};
  for (int f = 0; f < 2; ++f) {
    TWriter fw;
    for (int v : {-(16 + 8 * f), 0, 0, 0, f ? 400 : 700}) fw.U16(v);
    for (int k = 0; k < 8; ++k) fw.d.push_back(0);
    std::string face = faces[f];
    face.resize(32, '\0');
    fw.d.insert(fw.d.end(), face.begin(), face.end());
    w.U32(static_cast<uint32_t>(3 + fw.d.size() / 2));
    w.U16(0x02FB);
    w.d.insert(w.d.end(), fw.d.begin(), fw.d.end());
  }
  w.Rec(0x0102, {1});  // transparent text background
  for (int i = 0; i < kTexts; ++i) {
    w.Rec(0x012D, {20 + (i & 1)});
    const std::string text = "Chart label " + std::to_string(i % 100);
    w.U32(static_cast<uint32_t>(3 + 1 + (text.size() + 1) / 2 + 2));
    w.U16(0x0521);
    w.U16(static_cast<int>(text.size()));
    w.d.insert(w.d.end(), text.begin(), text.end());
    if (text.size() & 1) w.d.push_back(0);
    w.U16(next(kH - 30));
    w.U16(next(kW - 200));
  }
  w.Rec(0, {});
  return w.d;
}

bool WriteDrawing(const std::string& P) {
  const std::vector<uint8_t> d = MakeDrawing();
  std::ofstream out(P, std::ios::binary);
  out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  return static_cast<bool>(out);
}

const std::string& Path() {
  static const std::string path = [] {
    const std::string p = "/tmp/metafile_bench_" + std::to_string(getpid()) + ".wmf";
    WriteDrawing(p);
    return p;
  }();
  return path;
}

void Ours(benchmark::State& state) {
  const std::vector<uint8_t> data = MakeDrawing();
  for (auto _ : state) {
    vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
    TIEMetafile m(s);
    if (m.Header().Width != kW) state.SkipWithError("not opened");
    TIEBitmap bmp(kW, kH, ie32RGB);
    IERenderMetafile(m, bmp, 0, state.range(0) != 0);
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  state.counters["Mpx/s"] = benchmark::Counter(kW * static_cast<double>(kH) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void Process(benchmark::State& state, const std::string& Command) {
  const std::string cmd = Command + " '" + Path() + "' > /dev/null 2>&1";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

// One load of FILE through the input component, as a program whose peak memory bench/peak_memory.sh
// measures: "opaque" over a white background (24 bits), "alpha" with the default transparency (24 bits and an
// alpha channel), "native" with NativePixelFormat (32 bits, the alpha in the fourth bytes); rendered Width
// pixels wide when that is above 0.
int LoadOnce(const std::string& Mode, const std::string& File, int Width) {
  if (Mode == "opaque") IEGlobalSettings().SetEMFBackgroundColor(vcl::clWhite);
  else if (Mode != "alpha" && Mode != "native") return 2;
  TImageIO io;
  io.SetNativePixelFormat(Mode == "native");
  if (Width > 0) {
    io.Params().AutoScaleImport = true;
    io.Params().LoadToWidth = Width;
  }
  return io.LoadFromFile(File, false) ? 0 : 1;
}

const std::vector<std::pair<std::string, std::vector<uint8_t>>>& Hostile() {
  static const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"clip-200k-rects.emf", ietest::EmfHugeClipThenDraws(200000, 200)},
      {"saved-offset-clips.emf", ietest::EmfSavedOffsetClips(20000, 4096)},
      {"saved-offset-clips.wmf", ietest::WmfSavedOffsetClips(200, 100, 4096)},
      {"plus-saved-offset-clips.emf", ietest::EmfPlusSavedOffsetClips(10000, 4096)},
      {"offsets-100k.emf", ietest::EmfManyOffsets(1000, 100000)},
      {"pens-200k.wmf", ietest::WmfManyPens(200000)},
      {"frame-8000.wmf", ietest::WmfHugeFrame(8000)},
      {"frame-8000.emf", ietest::EmfHugeFrame(8000)},
  };
  return files;
}

void HostileLoad(benchmark::State& state, const std::vector<uint8_t>* File, TIOFileType Type) {
  for (auto _ : state) {
    TImageIO io;
    vcl::TReadOnlyMemoryStream s(File->data(), static_cast<int64_t>(File->size()));
    benchmark::DoNotOptimize(io.LoadFromStream(s, Type));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // `metafile_bench --write FILE` only writes the drawing; `metafile_bench --load MODE FILE [WIDTH]` loads a
  // file once (both for bench/peak_memory.sh).
  if (argc == 3 && std::string(argv[1]) == "--write") return WriteDrawing(argv[2]) ? 0 : 1;
  if (argc == 3 && std::string(argv[1]) == "--write-hostile") {
    for (const auto& [name, data] : Hostile()) {
      std::ofstream out(std::string(argv[2]) + "/" + name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      if (!out) return 1;
    }
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--load")
    return LoadOnce(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 0);
  benchmark::RegisterBenchmark("drawing/ours, key colour", Ours)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("drawing/ours, smoothed", Ours)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("drawing/iedecode process", Process, std::string(IE_IEDECODE) + " info")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("drawing/wmf2gd process", Process,
                               std::string("wmf2gd --maxwidth=4000 --maxheight=3000 --maxsize -o /dev/null"))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (const auto& [name, data] : Hostile())
    benchmark::RegisterBenchmark(("hostile/" + name).c_str(), HostileLoad, &data, name.ends_with(".wmf") ? iftWMF : iftEMF)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  const int result = iebench::RunAndReport(argc, argv, {{"iedecode process", "wmf2gd process"}});
  std::remove(Path().c_str());
  return result;
}
