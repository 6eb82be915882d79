// The composited load of the last frame of long animations of small frames: 1,000 and 10,000 frames of 8 x 8
// pixels wandering over a 256 x 256 screen, every fourth one restored away by the next, and the 10,000 with
// 2,000 comments of 255 bytes besides. Our load (no cache) against giflib reading every frame once and
// composing them the same way; the time per frame is printed after the table, and is the same for 1,000 and
// 10,000 frames when the load is linear. The inputs are written with giflib's encoder.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "giflib_memory.h"
#include "imaging/contract/iereader.h"
#include "imaging/formats/gif.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace {

using namespace ie;
using TBytes = std::vector<uint8_t>;

constexpr int kScreen = 256, kFrame = 8;

// giflib calls this with each chunk it encodes. The vector is found through the user data given to
// EGifOpen, and returning n reports the whole chunk as written; a smaller count would be taken as
// a write error.
int WriteToVector(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<TBytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

void Check(int result) {
  if (result != GIF_OK) throw std::runtime_error("giflib could not write the input");
}

// Frames 3, 7, 11 and so on are undone before the frame that follows them. With 1,000 or 10,000
// frames the last one (999 or 9999) is of this kind too, but nothing follows it, so it stays
// visible in the result.
int Disposal(int Frame) { return Frame % 4 == 3 ? DISPOSE_PREVIOUS : DISPOSE_DO_NOT; }
// The modulus is 248, so a left edge lies in 0 to 247 and the frame never crosses the border of
// the screen. Frame 36 gives 252 % 248 = 4. The same bound holds for Y, where frame 60 gives 780 /
// 3 = 260 and then 12.
int X(int Frame) { return Frame * 7 % (kScreen - kFrame); }
int Y(int Frame) { return Frame * 13 / 3 % (kScreen - kFrame); }

// Encodes the whole file in memory in the order the format needs: version and screen first, then
// the comments, then for every frame its graphics control extension directly before its image. Any
// failing write throws through Check.
TBytes Animation(int Frames, int Comments) {
  TBytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, WriteToVector, &error);
  GifColorType colors[256];
  // The palette gives every index its own colour, so a wrong index shows. Entry 100 is red 100,
  // green 700 & 255 = 188 and blue 155.
  for (int i = 0; i < 256; ++i)
    colors[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>((i * 7) & 255),
                 static_cast<GifByteType>(255 - i)};
  ColorMapObject* map = GifMakeMapObject(256, colors);
  // Must come before the screen descriptor, because the file header with the version is written
  // together with it.
  EGifSetGifVersion(gif, true);
  Check(EGifPutScreenDesc(gif, kScreen, kScreen, 8, 0, map));
  // 255 bytes is the most a GIF data sub-block can hold, so each comment fills exactly one.
  const std::string comment(255, 'c');
  for (int i = 0; i < Comments; ++i) Check(EGifPutComment(gif, comment.c_str()));
  GifPixelType pixels[kFrame * kFrame];
  for (int f = 0; f < Frames; ++f) {
    // With no transparent colour every frame overwrites all 64 pixels it covers. The delay of 2 is
    // in hundredths of a second.
    GraphicsControlBlock gcb{Disposal(f), false, 2, NO_TRANSPARENT_COLOR};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    Check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext));
    Check(EGifPutImageDesc(gif, X(f), Y(f), kFrame, kFrame, false, nullptr));
    // The pattern shifts by one with each frame and wraps at 256: in frame 250, pixel 5 is 255 and
    // pixel 6 is 0.
    for (int i = 0; i < kFrame * kFrame; ++i) pixels[i] = static_cast<GifPixelType>((f + i) & 255);
    Check(EGifPutLine(gif, pixels, kFrame * kFrame));
  }
  // Closing writes the trailer, so it has to happen before the vector is returned. The colour map
  // is freed separately since giflib keeps its own copy for the screen.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

struct TCase {
  int Frames, Comments;
};

// Encodes an input on first use and keeps it, so both sides of a case read identical bytes and the
// encoding stays outside the timed loops. The returned reference stays valid when other cases are
// added, because a std::map does not move its elements.
const TBytes& Input(const TCase& Case) {
  static std::map<std::pair<int, int>, TBytes> inputs;
  auto& in = inputs[{Case.Frames, Case.Comments}];
  if (in.empty()) in = Animation(Case.Frames, Case.Comments);
  return in;
}

void PerFrame(benchmark::State& State, const TCase& Case) {
  // The counter is multiplied by the iterations and divided by the elapsed time: 5 iterations of
  // 1,000 frames in 0.1 s give 50,000 frames/s.
  State.counters["frames/s"] = benchmark::Counter(Case.Frames, benchmark::Counter::kIsIterationInvariantRate);
}

void Ours(benchmark::State& state, TCase Case) {
  const TBytes& gif = Input(Case);
  for (auto _ : state) {
    vcl::TReadOnlyMemoryStream s(gif.data(), static_cast<int64_t>(gif.size()));
    // Stream, cache, bitmap and parameters are made anew in each iteration, so no decoded frame
    // carries over from the one before.
    TIEGifFrameCache cache;
    TIEBitmap target;
    TIOParams params(nullptr);
    // The index counts from zero, so 1,000 frames ask for 999.
    params.SetImageIndex(Case.Frames - 1);
    bool aborting = false;
    TProgressRec progress;
    // The record holds only a pointer, so the flag must outlive the load; it is read again below
    // to catch an aborted one.
    progress.Aborting = &aborting;
    if (IELoadGif(s, "animation.gif", target, params, progress, cache, false) != Case.Frames || aborting)
      state.SkipWithError("load failed");
  }
  PerFrame(state, Case);
}

// giflib reads every frame once; the frames are drawn on an RGBA screen, a frame that restores keeping what
// it covers, as our load does.
void Giflib(benchmark::State& state, TCase Case) {
  const TBytes& gif = Input(Case);
  // One 8 x 8 patch is enough to save, since at most one frame is waiting to be undone at a time.
  std::vector<uint32_t> screen(static_cast<size_t>(kScreen) * kScreen), saved(kFrame * kFrame);
  for (auto _ : state) {
    iebench::TGifMemoryInput in{&gif};
    int error = 0;
    GifFileType* g = DGifOpen(&in, iebench::ReadGifFromMemory, &error);
    if (DGifSlurp(g) != GIF_OK || g->ImageCount != Case.Frames) state.SkipWithError("giflib failed");
    // Clears what the previous iteration drew; zero is a fully transparent pixel.
    std::fill(screen.begin(), screen.end(), 0);
    // A negative restoreX means there is nothing to undo. A real left edge is never negative, so
    // no separate flag is needed.
    int restoreX = -1, restoreY = 0;
    for (int f = 0; f < g->ImageCount; ++f) {
      const SavedImage& frame = g->SavedImages[f];
      const GifImageDesc& d = frame.ImageDesc;
      if (restoreX >= 0)
        for (int y = 0; y < kFrame; ++y)
          std::memcpy(&screen[static_cast<size_t>(restoreY + y) * kScreen + restoreX], &saved[y * kFrame],
                      kFrame * sizeof(uint32_t));
      GraphicsControlBlock gcb;
      DGifSavedExtensionToGCB(g, f, &gcb);
      // Set only after the previous frame's patch has been put back above, because this overwrites
      // the position that copy used.
      restoreX = gcb.DisposalMode == DISPOSE_PREVIOUS ? d.Left : -1;
      restoreY = d.Top;
      const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
      for (int y = 0; y < d.Height; ++y) {
        uint32_t* row = &screen[static_cast<size_t>(d.Top + y) * kScreen + d.Left];
        // The covered pixels are saved row by row just before the loop below overwrites them;
        // saving later would keep the new frame instead.
        if (restoreX >= 0) std::memcpy(&saved[y * kFrame], row, kFrame * sizeof(uint32_t));
        for (int x = 0; x < d.Width; ++x) {
          const GifColorType c = map->Colors[frame.RasterBits[y * d.Width + x]];
          // Packs alpha, red, green and blue from the high byte down. Palette entry 100 (100, 188,
          // 155) becomes 0xFF64BC9B.
          row[x] = 0xFF000000u | uint32_t{c.Red} << 16 | uint32_t{c.Green} << 8 | c.Blue;
        }
      }
    }
    benchmark::DoNotOptimize(screen.data());
    DGifCloseFile(g, &error);
  }
  PerFrame(state, Case);
}

class TReporter : public benchmark::ConsoleReporter {
 public:
  // Collects the time of each plain run by its registered name, then lets the base class print the
  // table as usual. Aggregates and failed runs are left out, and with repetitions the last one
  // wins. Times are in the unit of the benchmark, milliseconds here, which Print relies on.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        seconds_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Print(const std::vector<std::pair<std::string, int>>& Cases) const {
    std::printf("\nPer frame (ms), and giflib's time / ours (above 1 means we are faster):\n");
    for (const auto& [name, frames] : Cases) {
      const auto ours = seconds_.find(name + "/ours"), peer = seconds_.find(name + "/giflib");
      // A case lacking either side, for example through a filter on the command line or an error,
      // is left out.
      if (ours == seconds_.end() || peer == seconds_.end()) continue;
      std::printf("  %-40s ours %.5f  giflib %.5f  %6.2f x\n", name.c_str(), ours->second / frames,
                  peer->second / frames, peer->second / ours->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // The last two cases differ only in the comments, so the gap between them is the cost of
  // skipping or storing those.
  const std::pair<std::string, TCase> cases[] = {{"1000 frames", {1000, 0}},
                                                 {"10000 frames", {10000, 0}},
                                                 {"10000 frames, 2000 comments", {10000, 2000}}};
  std::vector<std::pair<std::string, int>> names;
  for (const auto& [name, c] : cases) {
    benchmark::RegisterBenchmark((name + "/ours").c_str(), Ours, c)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((name + "/giflib").c_str(), Giflib, c)->Unit(benchmark::kMillisecond)->UseRealTime();
    names.push_back({name, c.Frames});
  }
  benchmark::Initialize(&argc, argv);
  TReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print(names);
  benchmark::Shutdown();
  return 0;
}
