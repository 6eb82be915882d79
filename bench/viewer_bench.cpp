// The viewer with an 8000 x 6000 picture in a 1024 x 768 view: the first paint after a load (the update
// that shows the new picture, then one paint, at 1:1 and fitted, which makes the halved copies that reduced
// drawings read), a repaint at each scale a user zooms to, and zooming itself (each paint at the next
// scale a wheel notch gives). The same for the picture side, a TImage in a scroll box. The window's own
// goals: the first paint well within a second, a zoom repaint 30 times a second or more.
#include <benchmark/benchmark.h>

#include <vector>

#include "desktop/viewer/imageview.h"
#include "platform/controls/controls.h"
#include "platform/core/graphics.h"

namespace {

struct TSetup {
  vcl::TImageView View{nullptr};
  vcl::TBitmap Screen;
  TSetup() {
    View.SetBounds(0, 0, 1024, 768);
    View.SetBorderStyle(vcl::bsNone);
    View.SetLegacyBitmap(true);
    vcl::TBitmap* b = View.Bitmap();
    b->SetPixelFormat(vcl::pf24bit);
    b->SetSize(8000, 6000);
    Screen.SetPixelFormat(vcl::pf24bit);
    Screen.SetSize(1024, 768);
  }
};

TSetup& Setup() {
  static TSetup s;
  return s;
}

void BM_UpdateAndFirstPaint(benchmark::State& State) {
  TSetup& s = Setup();
  s.View.SetZoom(1);
  for (auto _ : State) {
    s.View.Update();
    vcl::PaintControl(s.View, *s.Screen.Canvas());
  }
}
BENCHMARK(BM_UpdateAndFirstPaint)->Unit(benchmark::kMillisecond);

// Arg: the scale in percent; 0 fits the picture to the view.
void BM_ZoomRepaint(benchmark::State& State) {
  TSetup& s = Setup();
  s.View.SetZoom(State.range(0) == 0 ? s.View.FitZoom() : State.range(0) / 100.0, 300, 200);
  for (auto _ : State) vcl::PaintControl(s.View, *s.Screen.Canvas());
  State.counters["paints/s"] = benchmark::Counter(double(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZoomRepaint)->Arg(0)->Arg(25)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_UpdateAndFirstPaintFitted(benchmark::State& State) {
  TSetup& s = Setup();
  for (auto _ : State) {
    s.View.Update();
    s.View.SetZoom(s.View.FitZoom());
    vcl::PaintControl(s.View, *s.Screen.Canvas());
  }
}
BENCHMARK(BM_UpdateAndFirstPaintFitted)->Unit(benchmark::kMillisecond);

// The scales of wheel notches (x 1.25) from fitted to 2:1, stepped through up and down.
struct TZoomSteps {
  std::vector<double> Scales;
  size_t At = 0;
  int Direction = 1;
  explicit TZoomSteps(double Fit) {
    for (double z = Fit; z < 2; z *= 1.25) Scales.push_back(z);
  }
  double Next() {
    if (At + Direction >= Scales.size()) Direction = -Direction;
    At += Direction;
    return Scales[At];
  }
};

void BM_ZoomStepRepaint(benchmark::State& State) {
  TSetup& s = Setup();
  s.View.Update();
  TZoomSteps steps(s.View.FitZoom());
  for (auto _ : State) {
    s.View.SetZoom(steps.Next(), 512, 384);
    vcl::PaintControl(s.View, *s.Screen.Canvas());
  }
  State.counters["paints/s"] = benchmark::Counter(double(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZoomStepRepaint)->Unit(benchmark::kMillisecond);

// The picture side: the image (AutoSize) in a 1024 x 768 scroll box.
struct TImageSetup {
  vcl::TScrollBox Box{nullptr};
  vcl::TImage Image{nullptr};
  vcl::TBitmap Screen;
  TImageSetup() {
    Box.SetBounds(0, 0, 1024, 768);
    Box.SetBorderStyle(vcl::bsNone);
    Image.SetParent(&Box);
    Image.SetAutoSize(true);
    vcl::TBitmap* b = Image.Picture()->Bitmap();
    b->SetPixelFormat(vcl::pf24bit);
    b->SetSize(8000, 6000);
    Screen.SetPixelFormat(vcl::pf24bit);
    Screen.SetSize(1024, 768);
  }
};

TImageSetup& ImageSetup() {
  static TImageSetup s;
  return s;
}

void BM_ImageFirstPaintFitted(benchmark::State& State) {
  TImageSetup& s = ImageSetup();
  for (auto _ : State) {
    s.Image.Picture()->Bitmap()->SetModified(true);
    s.Image.SetZoom(768.0 / 6000);
    vcl::PaintControl(s.Box, *s.Screen.Canvas());
  }
}
BENCHMARK(BM_ImageFirstPaintFitted)->Unit(benchmark::kMillisecond);

void BM_ImageZoomStepRepaint(benchmark::State& State) {
  TImageSetup& s = ImageSetup();
  TZoomSteps steps(768.0 / 6000);
  for (auto _ : State) {
    s.Image.SetZoom(steps.Next());
    vcl::PaintControl(s.Box, *s.Screen.Canvas());
  }
  State.counters["paints/s"] = benchmark::Counter(double(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImageZoomStepRepaint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
