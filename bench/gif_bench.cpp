// GIF decoding against giflib on the same input in the same run: a 4000 x 3000 photo-like frame of 256
// colours (the LZW decoder alone, and the whole read to RGB) and an animation of 200 frames of 500 x 500
// stepped through in order (our load with its frame cache; giflib reading every frame once and composing
// them). The inputs are written with giflib's encoder. The speed ratios are printed after the table, with the
// cost of a single step early and late in the animation (equal when stepping is not quadratic).
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/formats/gif.h"
#include "giflib_memory.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace {

using namespace ie;
using TBytes = std::vector<uint8_t>;

constexpr int kWidth = 4000, kHeight = 3000;
constexpr int kAnimSize = 500, kAnimFrames = 200;
// Shade stays at 254 or below and the sprite at 249 or below, so this index never stands for a
// visible colour.
constexpr uint8_t kTransparent = 255;

// --- inputs, written by giflib

int WriteToVector(GifFileType* gif, const GifByteType* data, int n) {
  // UserData is the vector whose address EncodeGif passes to EGifOpen.
  auto* out = static_cast<TBytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  // giflib compares the returned count with the requested one, so returning n reports a complete
  // write.
  return n;
}

// Ends the benchmark setup with an exception rather than letting a damaged input be timed.
void Check(int result) {
  if (result != GIF_OK) throw std::runtime_error("giflib could not write the input");
}

// Borrows the indices, one byte per pixel without row padding; they have to live until EncodeGif
// returns.
struct TFrameSpec {
  const uint8_t* Pixels;
  int Transparent;  // -1: none
};

// Writes the screen and global palette, then each frame's optional control extension, descriptor
// and rows, the order the format requires. Frames cover the whole screen, which the compositing
// loop in AnimationGiflib relies on.
TBytes EncodeGif(int Width, int Height, const std::vector<TFrameSpec>& Frames) {
  TBytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, WriteToVector, &error);
  GifColorType colors[256];
  // Red equals the index, so all 256 colours differ; index 10 becomes 10, 70, 245.
  for (int i = 0; i < 256; ++i)
    colors[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>((i * 7) & 255),
                 static_cast<GifByteType>(255 - i)};
  ColorMapObject* map = GifMakeMapObject(256, colors);
  // Selects GIF89a, the version that has control extensions. It comes before the screen descriptor
  // because the signature is written with that.
  EGifSetGifVersion(gif, true);
  Check(EGifPutScreenDesc(gif, Width, Height, 8, 0, map));
  for (const TFrameSpec& f : Frames) {
    // A single frame gets no control extension, so its Transparent value is ignored and its
    // descriptor directly follows the palette. LzwOurs depends on this for its fixed offset.
    if (Frames.size() > 1) {
      // Leaves each frame in place for the next one to draw over, which the transparent pixels of
      // Animation need. The delay is in hundredths of a second, so 4 is 40 ms.
      GraphicsControlBlock gcb{DISPOSE_DO_NOT, false, 4, f.Transparent};
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      Check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext));
    }
    Check(EGifPutImageDesc(gif, 0, 0, Width, Height, false, nullptr));
    for (int y = 0; y < Height; ++y)
      Check(EGifPutLine(gif, const_cast<GifPixelType*>(f.Pixels + static_cast<size_t>(y) * Width), Width));
  }
  // Closing writes the trailer, so the bytes are complete only after this call.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// Smooth shading with ordered noise, as a photo reduced to 256 colours with dithering looks to LZW.
uint8_t Shade(int x, int y, uint32_t& Seed) {
  // The top three bits less 4 give noise from -4 to 3. The caller owns the seed, so the result
  // depends on the order in which pixels are asked for.
  Seed = Seed * 1664525u + 1013904223u;
  const double v = 128 + 60 * std::sin(x * 0.004) * std::cos(y * 0.003) + 50 * std::sin((x + 2 * y) * 0.0015);
  return static_cast<uint8_t>(std::clamp(static_cast<int>(v) + static_cast<int>(Seed >> 29) - 4, 0, 254));
}

const TBytes& LargeFrame() {
  static const TBytes gif = [] {
    TBytes pixels(static_cast<size_t>(kWidth) * kHeight);
    uint32_t seed = 1;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) pixels[static_cast<size_t>(y) * kWidth + x] = Shade(x, y, seed);
    // The pixels are local to the lambda and can go afterwards, since the encoded bytes hold
    // everything.
    return EncodeGif(kWidth, kHeight, {{pixels.data(), -1}});
  }();
  return gif;
}

// A sprite moving over a still photo-like scene; what did not change from the previous frame is transparent,
// as optimising encoders write it. Every frame changes about the same number of pixels.
const TBytes& Animation() {
  static const TBytes gif = [] {
    const size_t n = static_cast<size_t>(kAnimSize) * kAnimSize;
    std::vector<TBytes> frames(kAnimFrames, TBytes(n));
    TBytes previous(n), scene(n);
    for (int f = 0; f < kAnimFrames; ++f) {
      // Restarting the seed for each frame repeats the same noise, so the background really stands
      // still. A seed carried over would change nearly every pixel and leave little to be
      // transparent.
      uint32_t seed = 7;
      for (int y = 0; y < kAnimSize; ++y)
        for (int x = 0; x < kAnimSize; ++x) {
          // The sprite is 119 pixels wide and 159 high. Its centre goes from 80, 90 in frame 0 to
          // 378, 289 in frame 199, so it stays inside the 500 by 500 picture and covers the same
          // area throughout.
          const bool sprite = std::abs(x - 80 - 3 * f / 2) < 60 && std::abs(y - 90 - f) < 80;
          // Computed even where the sprite hides it, so that the seed advances equally in every
          // frame.
          const uint8_t still = Shade(x, y, seed);
          scene[static_cast<size_t>(y) * kAnimSize + x] = sprite ? static_cast<uint8_t>(200 + (x + y + f) % 50) : still;
        }
      // The first frame is stored in full, because there is nothing before it to show through.
      for (size_t i = 0; i < n; ++i) frames[f][i] = f > 0 && scene[i] == previous[i] ? kTransparent : scene[i];
      previous = scene;
    }
    std::vector<TFrameSpec> specs;
    // The specs point into frames, which is not changed again before the encoder has read them.
    for (const TBytes& f : frames) specs.push_back({f.data(), kTransparent});
    return EncodeGif(kAnimSize, kAnimSize, specs);
  }();
  return gif;
}

// --- giflib reading from memory

// The indices of the first frame.
void GiflibFirstFrame(const TBytes& Data, TBytes& Indices, int& Width, int& Height, GifColorType* Colors) {
  iebench::TGifMemoryInput in{&Data};
  int error = 0;
  GifFileType* gif = DGifOpen(&in, iebench::ReadGifFromMemory, &error);
  GifRecordType type;
  // Advances to the first image descriptor. LargeFrame has no extensions, so there the first
  // record already is one.
  while (DGifGetRecordType(gif, &type) == GIF_OK && type != IMAGE_DESC_RECORD_TYPE) {
  }
  DGifGetImageDesc(gif);
  Width = gif->Image.Width;
  Height = gif->Image.Height;
  Indices.resize(static_cast<size_t>(Width) * Height);
  // Asks for all rows in a single call, which works because the frame is not interlaced and its
  // indices follow one another.
  DGifGetLine(gif, Indices.data(), static_cast<int>(Indices.size()));
  // A local palette takes precedence over the global one.
  const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
  // Callers that need just the indices pass null. Otherwise Colors needs room for up to 256
  // entries.
  if (Colors) std::copy(map->Colors, map->Colors + map->ColorCount, Colors);
  DGifCloseFile(gif, &error);
}

// --- the benchmarks

void Pixels(benchmark::State& State, double PixelsPerIteration) {
  State.counters["MP/s"] = benchmark::Counter(PixelsPerIteration / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void LzwOurs(benchmark::State& state) {
  const TBytes& gif = LargeFrame();
  TBytes indices(static_cast<size_t>(kWidth) * kHeight);
  // 13 + 768 + 10 = 791, the position of the minimum code size byte with which the LZW data
  // begins. Here 13 is the 6-byte signature plus the 7-byte screen descriptor.
  const int64_t codeStart = 13 + 3 * 256 + 10;  // screen, global table, image descriptor
  for (auto _ : state) {
    vcl::TReadOnlyMemoryStream s(gif.data(), static_cast<int64_t>(gif.size()));
    s.SetPosition(codeStart);
    if (!GifLzwDecode(s, kHeight, kWidth, false, indices.data(), false)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(indices.data());
  }
  Pixels(state, double{kWidth} * kHeight);
}

// Times giflib's opening and header parsing along with the decoding, a small part beside 12
// million pixels. The index buffer gets its size in the first iteration and is reused.
void LzwGiflib(benchmark::State& state) {
  const TBytes& gif = LargeFrame();
  TBytes indices;
  int w = 0, h = 0;
  for (auto _ : state) {
    GiflibFirstFrame(gif, indices, w, h, nullptr);
    benchmark::DoNotOptimize(indices.data());
  }
  Pixels(state, double{kWidth} * kHeight);
}

void ReadOurs(benchmark::State& state) {
  const TBytes& gif = LargeFrame();
  for (auto _ : state) {
    vcl::TReadOnlyMemoryStream s(gif.data(), static_cast<int64_t>(gif.size()));
    // The bitmap is new in each iteration, so its allocation is part of the measured read.
    TIEBitmap bmp;
    TIOParams params(nullptr);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    std::unique_ptr<TIEMask> mask;
    int frames = 0;
    DecodeGif(s, &bmp, frames, false, mask, false, progress, params);
    // Requires ie24RGB, so that the expansion through the palette is known to have taken place, as
    // ReadGiflib does it by hand.
    if (aborting || bmp.PixelFormat() != ie24RGB) state.SkipWithError("read failed");
  }
  Pixels(state, double{kWidth} * kHeight);
}

void ReadGiflib(benchmark::State& state) {
  const TBytes& gif = LargeFrame();
  TBytes indices;
  std::vector<TRGB> rgb(static_cast<size_t>(kWidth) * kHeight);
  GifColorType colors[256];
  int w = 0, h = 0;
  for (auto _ : state) {
    GiflibFirstFrame(gif, indices, w, h, colors);
    TRGB lut[256];
    // Converting the palette once leaves a single table lookup per pixel in the loop below.
    for (int i = 0; i < 256; ++i) lut[i] = CreateRGB(colors[i].Red, colors[i].Green, colors[i].Blue);
    for (size_t i = 0; i < indices.size(); ++i) rgb[i] = lut[indices[i]];
    benchmark::DoNotOptimize(rgb.data());
  }
  Pixels(state, double{kWidth} * kHeight);
}

// Loads frame Index through the cache, as a viewer stepping forward does.
bool LoadStep(const TBytes& Gif, int Index, TIEBitmap& Target, TIEGifFrameCache& Cache) {
  // Stream and parameters are new for each step, so what carries over from one frame to the next
  // is in Target and Cache.
  vcl::TReadOnlyMemoryStream s(Gif.data(), static_cast<int64_t>(Gif.size()));
  TIOParams params(nullptr);
  params.SetImageIndex(Index);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  // The load returns the number of frames in the file, so this check fits just the GIF made by
  // Animation.
  return IELoadGif(s, "animation.gif", Target, params, progress, Cache, true) == kAnimFrames && !aborting;
}

// Reports pixels too: 200 frames of 500 by 500 count as 50 megapixels per iteration.
void Frames(benchmark::State& State, int FramesPerIteration) {
  State.counters["frames/s"] = benchmark::Counter(FramesPerIteration, benchmark::Counter::kIsIterationInvariantRate);
  Pixels(State, static_cast<double>(FramesPerIteration) * kAnimSize * kAnimSize);
}

void AnimationOurs(benchmark::State& state) {
  const TBytes& gif = Animation();
  for (auto _ : state) {
    // A new cache for each pass, so that frame 0 never starts from the end of the previous pass.
    TIEGifFrameCache cache;
    TIEBitmap target;
    for (int i = 0; i < kAnimFrames; ++i)
      if (!LoadStep(gif, i, target, cache)) state.SkipWithError("load failed");
  }
  Frames(state, kAnimFrames);
}

void AnimationGiflib(benchmark::State& state) {
  const TBytes& gif = Animation();
  const size_t n = static_cast<size_t>(kAnimSize) * kAnimSize;
  std::vector<TRGBA> canvas(n), shown(n);
  for (auto _ : state) {
    iebench::TGifMemoryInput in{&gif};
    int error = 0;
    GifFileType* g = DGifOpen(&in, iebench::ReadGifFromMemory, &error);
    // Decodes every frame into SavedImages at once; the loop below then only composes them.
    DGifSlurp(g);
    // Each pass starts from a fully transparent canvas, without the last frame of the pass before.
    std::fill(canvas.begin(), canvas.end(), TRGBA{0, 0, 0, 0});
    for (int f = 0; f < g->ImageCount; ++f) {
      const SavedImage& frame = g->SavedImages[f];
      GraphicsControlBlock gcb;
      DGifSavedExtensionToGCB(g, f, &gcb);
      const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : g->SColorMap;
      for (size_t i = 0; i < n; ++i) {
        const int index = frame.RasterBits[i];
        // Skipping leaves the pixel of the earlier frames in place. No disposal is handled, since
        // Animation asks for none.
        if (index == gcb.TransparentColor) continue;
        const GifColorType c = map->Colors[index];
        canvas[i] = TRGBA{c.Blue, c.Green, c.Red, 255};
      }
      shown = canvas;  // the picture of this frame, as our load hands one over per step
      benchmark::DoNotOptimize(shown.data());
    }
    DGifCloseFile(g, &error);
  }
  Frames(state, kAnimFrames);
}

// Jumps straight to frame 199 with an empty cache, for comparison with stepping there. The rate
// credits all 200 frames to this one load, though it delivers a single picture.
void LastFrameWithoutCache(benchmark::State& state) {
  const TBytes& gif = Animation();
  for (auto _ : state) {
    TIEGifFrameCache cache;
    TIEBitmap target;
    vcl::TReadOnlyMemoryStream s(gif.data(), static_cast<int64_t>(gif.size()));
    TIOParams params(nullptr);
    params.SetImageIndex(kAnimFrames - 1);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    IELoadGif(s, "animation.gif", target, params, progress, cache, false);
    if (aborting) state.SkipWithError("load failed");
  }
  Frames(state, kAnimFrames);
}

// One step from frame Index - 1 to Index; the cache is put back before every step.
void SingleStep(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const TBytes& gif = Animation();
  TIEGifFrameCache before;
  TIEBitmap target;
  // Brings the cache to the state after frame index - 1. The index has to be at least 1, because
  // the merged bitmap is copied below.
  for (int i = 0; i < index; ++i) LoadStep(gif, i, target, before);
  for (auto _ : state) {
    // The copying is kept out of the measured time. The load may change the cache it gets, so it
    // works on a copy and the prepared one stays valid for every iteration.
    state.PauseTiming();
    TIEGifFrameCache cache;
    cache.MergedBmp = std::make_unique<TIEBitmap>(before.MergedBmp.get());
    cache.MergedName = before.MergedName;
    cache.MergedIndex = before.MergedIndex;
    cache.MergedAction = before.MergedAction;
    std::copy(std::begin(before.MergedBG), std::end(before.MergedBG), cache.MergedBG);
    cache.MergedPF = before.MergedPF;
    cache.Map = before.Map;
    state.ResumeTiming();
    if (!LoadStep(gif, index, target, cache)) state.SkipWithError("load failed");
  }
  Frames(state, 1);
}

// Keeps the times under the full benchmark name, including arguments and the real-time suffix,
// because the single steps differ only in their argument.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\nSpeed against giflib (giflib time / our time; above 1 means faster):\n");
    for (const char* what : {"LZW decoder, 4000x3000", "read to RGB, 4000x3000", "animation, 200 frames in order"}) {
      // These strings have to match the names registered in main plus the suffix; a name that is
      // not found just drops its line.
      const auto ours = seconds_.find(std::string(what) + "/ours/real_time");
      const auto peer = seconds_.find(std::string(what) + "/giflib/real_time");
      if (ours != seconds_.end() && peer != seconds_.end())
        std::printf("  %-32s %6.2f x\n", what, peer->second / ours->second);
    }
    // With 2 ms for the late step and 1 ms for the early one this prints 2.00; a value near 1
    // means that the cost does not grow with the position.
    const auto early = seconds_.find("single step/1/real_time"), late = seconds_.find("single step/199/real_time");
    if (early != seconds_.end() && late != seconds_.end())
      std::printf("  step to frame 199 / step to frame 1: %.2f\n", late->second / early->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // Returns the registered benchmark so that the single step can add its arguments.
  const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    return benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  add("LZW decoder, 4000x3000/ours", LzwOurs);
  add("LZW decoder, 4000x3000/giflib", LzwGiflib);
  add("read to RGB, 4000x3000/ours", ReadOurs);
  add("read to RGB, 4000x3000/giflib", ReadGiflib);
  add("animation, 200 frames in order/ours", AnimationOurs);
  add("animation, 200 frames in order/giflib", AnimationGiflib);
  add("last frame without the cache/ours", LastFrameWithoutCache);
  // The arguments are frame indices, and 199 is the last one of the animation. PrintRatios looks
  // up 1 and 199 by name.
  add("single step", SingleStep)->Arg(1)->Arg(100)->Arg(199);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
