// Row colour conversion of a 4000 x 3000 row set, in megapixels per second: CMYK to BGR, BGR to CMYK
// and Lab to BGR through the built-in profiles (TIEICC::Transform, row by row) against LittleCMS's
// cmsDoTransform called directly on the same rows in the same run; and the formula paths of the row
// converter (EnableCMS and UseCMYKProfile off) against a plain copy of the same rows. The ratios are
// printed after the table.
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/model/ieicc.h"
#include "imaging/model/iesettings.h"

namespace {

using namespace ie;

// 4000 x 3000 is 12 megapixels, the amount Finish credits to each iteration.
constexpr int kWidth = 4000, kHeight = 3000;
constexpr double kMegapixels = kWidth * static_cast<double>(kHeight) / 1e6;

// A row set of one colour space: smooth shading with a little noise.
struct Rows {
  TIECMSColorSpace space;
  std::vector<uint8_t> bytes;
  // The size_t makes the product 64 bits wide where size_t is. Rows are packed without padding: at
  // four bytes a pixel the set takes 48,000,000 bytes.
  explicit Rows(TIECMSColorSpace Space) : space(Space), bytes(size_t{kWidth} * kHeight * IECMSBytesPerPixel[Space]) {}
  uint8_t* Row(int y) { return bytes.data() + size_t(y) * kWidth * IECMSBytesPerPixel[space]; }
};

// Fills the rows of a colour space on first use and returns the same ones afterwards, so both
// sides of a comparison share their input. The seed restarts at 1 for every space, which makes the
// data the same in every run.
Rows& Input(TIECMSColorSpace Space) {
  static std::map<int, std::unique_ptr<Rows>> cache;
  auto& slot = cache[Space];
  if (!slot) {
    slot = std::make_unique<Rows>(Space);
    uint32_t seed = 1;
    const int n = IECMSBytesPerPixel[Space];
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* p = slot->Row(y);
      for (int x = 0; x < kWidth; ++x)
        for (int c = 0; c < n; ++c) {
          // A linear congruential step that relies on unsigned wrap-around. Its top three bits
          // become noise of 0 to 7 below; the first step gives 1015568748, whose noise is 1.
          seed = seed * 1664525u + 1013904223u;
          // At x = 100, y = 24, channel 1 gives 200 / 16 = 12 plus 2 plus the noise, so 14 to 21.
          // Larger sums wrap at 256.
          p[x * n + c] = static_cast<uint8_t>((x * (c + 1) / 16 + y / 12 + (seed >> 29)) & 0xFF);
        }
    }
  }
  return *slot;
}

// LittleCMS's 8-bit Lab has a and b unsigned (128 for 0): the peer gets the same colours in that form.
Rows& UnsignedLab() {
  static const std::unique_ptr<Rows> rows = [] {
    auto r = std::make_unique<Rows>(iecmsCIELab);
    // Works on a copy, so the signed rows that our side converts stay as they are.
    r->bytes = Input(iecmsCIELab).bytes;
    for (size_t i = 0; i < r->bytes.size(); i += 3) {
      // Flipping the top bit adds 128 modulo 256: a signed 0 becomes 128 and -1 (0xFF) becomes
      // 127. The lightness byte at i is left alone.
      r->bytes[i + 1] ^= 0x80;
      r->bytes[i + 2] ^= 0x80;
    }
    return r;
  }();
  return *rows;
}

// A Lab identity profile made with LittleCMS (the system has no built-in one).
std::vector<uint8_t> LabProfileBytes() {
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsUInt32Number n = 0;
  // The first call, without a buffer, only yields the size; the second fills a vector of exactly
  // that length.
  cmsSaveProfileToMem(lab, nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(lab, bytes.data(), &n);
  cmsCloseProfile(lab);
  return bytes;
}

// One conversion described for both sides: the member functions set up the TIEICC objects, and the
// two LittleCMS formats tell the peer how the same bytes are laid out.
struct Path {
  std::string name;
  TIECMSColorSpace in, out;
  void (TIEICC::*source)();  // null: the Lab profile
  void (TIEICC::*destination)();
  cmsUInt32Number inType, outType;
};

// The vector is static and never changes, so main can hand out pointers to its elements that stay
// valid while the benchmarks run. The _REV format makes LittleCMS read and write inverted ink
// values, where 255 is no ink.
const std::vector<Path>& Paths() {
  static const std::vector<Path> paths = {
      {"CMYK->BGR", iecmsCMYK, iecmsBGR, &TIEICC::Assign_CMYKProfile, &TIEICC::Assign_sRGBProfile, TYPE_CMYK_8_REV,
       TYPE_BGR_8},
      {"BGR->CMYK", iecmsBGR, iecmsCMYK, &TIEICC::Assign_sRGBProfile, &TIEICC::Assign_CMYKProfile, TYPE_BGR_8,
       TYPE_CMYK_8_REV},
      {"Lab->BGR", iecmsCIELab, iecmsBGR, nullptr, &TIEICC::Assign_sRGBProfile, TYPE_Lab_8, TYPE_BGR_8},
  };
  return paths;
}

void Finish(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(kMegapixels, benchmark::Counter::kIsIterationInvariantRate);
}

// Used by both Ours and Direct, so that the two start from the same source profile.
void LoadSource(TIEICC& icc, const Path& p) {
  if (p.source) {
    (icc.*p.source)();
  } else {
    const std::vector<uint8_t> lab = LabProfileBytes();
    icc.LoadFromBuffer(lab.data(), lab.size());
  }
}

void Ours(benchmark::State& state, const Path* p) {
  TIEICC from, to;
  LoadSource(from, *p);
  (to.*p->destination)();
  Rows& in = Input(p->in);
  Rows out(p->out);
  // The transform is made before the timing starts, as the peer's is (for four-channel input its finer grid
  // takes tens of milliseconds to build).
  if (!from.Transform(&to, p->in, p->out, 0, 0, in.Row(0), out.Row(0), 0)) return state.SkipWithError("no transform");
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y)
      if (!from.Transform(&to, p->in, p->out, 0, 0, in.Row(y), out.Row(y), kWidth)) state.SkipWithError("no transform");
    benchmark::ClobberMemory();
  }
  Finish(state);
}

// LittleCMS with the flags the colour engine uses.
void Direct(benchmark::State& state, const Path* p) {
  TIEICC from, to;
  LoadSource(from, *p);
  (to.*p->destination)();
  // The profiles are opened from the raw bytes held by the TIEICC objects, so both sides convert
  // between the same profiles.
  cmsHPROFILE a = cmsOpenProfileFromMem(from.Raw(), static_cast<cmsUInt32Number>(from.RawLength()));
  cmsHPROFILE b = cmsOpenProfileFromMem(to.Raw(), static_cast<cmsUInt32Number>(to.RawLength()));
  // Built once outside the loop, so only the conversion is timed. NOCACHE turns off the reuse of
  // the last pixel's result, and HIGHRESPRECALC asks for a finer precalculated table.
  cmsHTRANSFORM t = cmsCreateTransform(a, p->inType, b, p->outType, INTENT_PERCEPTUAL,
                                       cmsFLAGS_NOCACHE | cmsFLAGS_HIGHRESPRECALC);
  Rows& in = p->in == iecmsCIELab ? UnsignedLab() : Input(p->in);
  Rows out(p->out);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) cmsDoTransform(t, in.Row(y), out.Row(y), kWidth);
    benchmark::ClobberMemory();
  }
  cmsDeleteTransform(t);
  cmsCloseProfile(a);
  cmsCloseProfile(b);
  Finish(state);
}

void Formula(benchmark::State& state, TIECMSColorSpace In, TIECMSColorSpace Out) {
  // This is a process-wide setting, so it is changed before the conversion function is fetched and
  // set back to true after the loop; otherwise the benchmarks that run later would see it off.
  IEGlobalSettings().SetUseCMYKProfile(false);
  Rows& in = Input(In);
  Rows out(Out);
  const TIEConvertColorFunction convert = IEGlobalSettings().ConvertColorFunction();
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) convert(in.Row(y), In, out.Row(y), Out, kWidth, nullptr);
    benchmark::ClobberMemory();
  }
  IEGlobalSettings().SetUseCMYKProfile(true);
  Finish(state);
}

// The baseline copies the source rows at their own size, so the destination space is ignored: for
// CMYK to BGR it moves the CMYK bytes.
void Copy(benchmark::State& state, TIECMSColorSpace In, TIECMSColorSpace) {
  Rows& in = Input(In);
  Rows out(In);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) std::memcpy(out.Row(y), in.Row(y), size_t{kWidth} * IECMSBytesPerPixel[In]);
    benchmark::ClobberMemory();
  }
  Finish(state);
}

struct FormulaPath {
  std::string name;
  TIECMSColorSpace in, out;
};
const std::vector<FormulaPath> kFormulas = {
    {"formula CMYK->BGR", iecmsCMYK, iecmsBGR}, {"formula BGR->CMYK", iecmsBGR, iecmsCMYK},
    {"formula Lab->BGR", iecmsCIELab, iecmsBGR}, {"formula YCbCr->BGR", iecmsYCBCR, iecmsBGR},
    {"formula RGB->BGR", iecmsRGB, iecmsBGR},
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the time of each successful plain run under its registered name, which is how Print
  // finds the two halves of a pair.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) seconds_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Print(const std::string& name, const std::string& peer, const char* what) const {
    const auto a = seconds_.find(name + "/ours"), b = seconds_.find(name + "/" + peer);
    // Prints nothing unless both sides ran. The figure is the extra time against the peer: 30 ms
    // against 20 ms gives +50.0 %, and a negative one means ours took less.
    if (a != seconds_.end() && b != seconds_.end())
      std::printf("  %-22s %+6.1f %% %s %s\n", name.c_str(), (a->second / b->second - 1) * 100, what, peer.c_str());
  }
  void PrintRatios() const {
    std::printf("\nTime against the peer on the same rows:\n");
    for (const Path& p : Paths()) Print(p.name, "cmsDoTransform", "more than");
    for (const FormulaPath& f : kFormulas) Print(f.name, "memcpy", "more than");
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // The part after the slash must match what the reporter looks up: "/ours" for our side, and
  // "/cmsDoTransform" or "/memcpy" for the peer.
  for (const Path& p : Paths()) {
    benchmark::RegisterBenchmark((p.name + "/ours").c_str(), Ours, &p)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((p.name + "/cmsDoTransform").c_str(), Direct, &p)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const FormulaPath& f : kFormulas) {
    benchmark::RegisterBenchmark((f.name + "/ours").c_str(), Formula, f.in, f.out)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((f.name + "/memcpy").c_str(), Copy, f.in, f.out)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
