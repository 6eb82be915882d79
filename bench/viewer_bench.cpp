// The viewer with an 8000 x 6000 picture in a 1024 x 768 view: the first paint after a load (the update
// that shows the new picture, then one paint) and a repaint at each scale a user zooms to. The window's
// own goals: the first paint well within a second, a zoom repaint 30 times a second or more.
#include <benchmark/benchmark.h>

#include "desktop/viewer/imageview.h"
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

}  // namespace

BENCHMARK_MAIN();
