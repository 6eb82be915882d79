// JPEG 2000 decoding of a 6000 x 4000 RGB picture, lossless (5-3 wavelet) and lossy (9-7 wavelet, 1:20), with
// one decoder thread and with all cores: our reader into a TIEBitmap against OpenJPEG called directly, its
// components then interleaved into a plain 8-bit RGB buffer, on the same code stream in memory. The ratios
// are printed after the table.
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "imaging/codecs/jpeg2000.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"
#include "reader_bench.h"
#include "support/jpeg2000_encode.h"

namespace {

using namespace ie;

constexpr int kWidth = 6000, kHeight = 4000;
constexpr double kMegapixels = kWidth * static_cast<double>(kHeight) / 1e6;

// Encodes each variant on its first request and keeps it, so both readers decode the same bytes.
// The reference stays valid when the other variant is added, since std::map does not move its
// elements. Callers fetch it before their timed loop, which keeps the encoding out of the results.
const std::vector<uint8_t>& File(bool Lossy) {
  static std::map<bool, std::vector<uint8_t>> files;
  auto it = files.find(Lossy);
  if (it == files.end()) {
    ietest::TJ2kSpec spec{0, 0, kWidth, kHeight, {{}, {}, {}}, OPJ_CLRSPC_SRGB, true, Lossy ? 20.0f : 0.0f};
    spec.Threads = static_cast<int>(std::thread::hardware_concurrency());
    uint32_t seed = 1;
    it = files.emplace(Lossy, ietest::EncodeJ2k(spec, [&](int c, uint32_t x, uint32_t y) {
                         return static_cast<int32_t>(iebench::Sample(static_cast<int>(x), static_cast<int>(y), c, seed));
                       })).first;
  }
  return it->second;
}

// hardware_concurrency() may return 0 when the count is unknown; the lower bound turns that into
// 1.
int Threads(bool All) { return All ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) : 1; }

void Ours(benchmark::State& state, bool Lossy, bool All) {
  const auto& f = File(Lossy);
  // The setting is global and outlasts this run, so every run sets it, the one with a single
  // thread too.
  IEGlobalSettings().SetJPEG2000Threads(Threads(All));
  for (auto _ : state) {
    vcl::TReadOnlyMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
    TIEBitmap bmp;
    TIOParams params(nullptr);
    bool aborting = false;
    TProgressRec progress;
    // The record holds a pointer, so the flag has to outlive the decoder call.
    progress.Aborting = &aborting;
    DecodeJpeg2000(s, &bmp, params, false, progress);
    if (aborting || bmp.Width() != kWidth) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  // The value is multiplied by the iterations and divided by the time: 10 pictures in 2 seconds
  // give 24 * 10 / 2 = 120 MP/s.
  state.counters["MP/s"] = benchmark::Counter(kMegapixels, benchmark::Counter::kIsIterationInvariantRate);
}

struct TSource {
  const std::vector<uint8_t>* Data;
  size_t Pos = 0;
};

// With 100 bytes left, a request for 1 MiB copies and returns 100; the next call returns -1, which
// OpenJPEG takes as the end of the stream. Pos must not exceed the data size, because the
// subtraction is unsigned.
OPJ_SIZE_T SourceRead(void* Buffer, OPJ_SIZE_T Count, void* User) {
  auto* s = static_cast<TSource*>(User);
  const size_t n = std::min(Count, s->Data->size() - s->Pos);
  if (n == 0) return static_cast<OPJ_SIZE_T>(-1);
  std::memcpy(Buffer, s->Data->data() + s->Pos, n);
  s->Pos += n;
  return n;
}

// Stops at the end of the data yet reports the full Count; the end then shows in the next
// SourceRead.
OPJ_OFF_T SourceSkip(OPJ_OFF_T Count, void* User) {
  auto* s = static_cast<TSource*>(User);
  s->Pos = std::min(s->Data->size(), s->Pos + static_cast<size_t>(Count));
  return Count;
}

OPJ_BOOL SourceSeek(OPJ_OFF_T Pos, void* User) {
  static_cast<TSource*>(User)->Pos = static_cast<size_t>(Pos);
  return OPJ_TRUE;
}

void OpenJpeg(benchmark::State& state, bool Lossy, bool All) {
  const auto& f = File(Lossy);
  for (auto _ : state) {
    TSource source{&f};
    opj_stream_t* stream = opj_stream_create(1 << 20, OPJ_TRUE);
    // No free function is given because source lives on the stack of this iteration.
    opj_stream_set_user_data(stream, &source, nullptr);
    opj_stream_set_user_data_length(stream, f.size());
    opj_stream_set_read_function(stream, SourceRead);
    opj_stream_set_skip_function(stream, SourceSkip);
    opj_stream_set_seek_function(stream, SourceSeek);
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_JP2);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    opj_image_t* image = nullptr;
    // The chain stops at the first failure and its order matters: the thread count has to be set
    // after the decoder setup and before the header is read, and image is looked into only after
    // the calls that fill it.
    const bool ok = opj_setup_decoder(codec, &parameters) && opj_codec_set_threads(codec, Threads(All)) &&
                    opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) &&
                    opj_end_decompress(codec, stream) && image->numcomps == 3;
    if (!ok) {
      state.SkipWithError("OpenJPEG failed");
    } else {
      std::vector<uint8_t> rgb(size_t{kWidth} * kHeight * 3);
      // Each component is a plane of 32-bit values; the narrowing below relies on 8-bit unsigned
      // samples and on three planes of full size.
      const int32_t *r = image->comps[0].data, *g = image->comps[1].data, *b = image->comps[2].data;
      for (size_t i = 0, n = size_t{kWidth} * kHeight; i < n; ++i) {
        rgb[3 * i] = static_cast<uint8_t>(r[i]);
        rgb[3 * i + 1] = static_cast<uint8_t>(g[i]);
        rgb[3 * i + 2] = static_cast<uint8_t>(b[i]);
      }
      benchmark::DoNotOptimize(rgb.data());
    }
    // Also reached after a failure, when image may still be null, which opj_image_destroy accepts.
    opj_image_destroy(image);
    opj_destroy_codec(codec);
    opj_stream_destroy(stream);
  }
  state.counters["MP/s"] = benchmark::Counter(kMegapixels, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  vcl::KeepFreedHeap();  // as iedecode does: the bands' buffers are not faulted in anew for every band
  using TBench = void (*)(benchmark::State&, bool, bool);
  const std::pair<const char*, TBench> readers[] = {{"ours", Ours}, {"openjpeg", OpenJpeg}};
  for (bool lossy : {false, true})
    for (bool all : {false, true})
      for (const auto& [who, f] : readers) {
        const std::string name = std::string(lossy ? "lossy 1:20" : "lossless") + (all ? " all cores" : " 1 thread");
        // Wall-clock time is used because the main thread's CPU time would leave out the work of
        // the decoder threads.
        benchmark::RegisterBenchmark((name + "/" + who).c_str(), f, lossy, all)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(2);
      }
  return iebench::RunAndReport(argc, argv, {{"ours", "openjpeg"}});
}
