// WebP, HEIF, AVIF, JPEG XL, camera raw (DNG) and SVG decoded in process through the reader table ("ours": the
// picture in a bitmap, as a load has it) against the library called directly into a buffer of its own
// ("library": what dwebp, heif-convert, djxl, dcraw_emu and rsvg-convert do before they write), on the files
// bench/new_formats.sh makes (folder IE_BENCH_DIR). The glue is meant to cost nothing: the goal is a ratio of at
// least 0.95. With --write-dng FILE W H the program writes the DNG of the camera raw case and ends.
#include <cairo.h>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <librsvg/rsvg.h>
#include <webp/decode.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "reader_bench.h"
#include "support/dng_build.h"

namespace {

using namespace ie;

// Reads a benchmark file once and keeps it for the life of the process. The returned reference
// stays valid while other files are added, because std::map does not move its elements. A file
// that is missing or empty gives an empty vector, which the callers test, and it is tried again at
// the next call.
const std::vector<uint8_t>& File(const std::string& Name) {
  static std::map<std::string, std::vector<uint8_t>> files;
  auto& bytes = files[Name];
  if (bytes.empty()) {
    const char* dir = std::getenv("IE_BENCH_DIR");
    std::ifstream in(std::string(dir ? dir : ".") + "/" + Name, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return bytes;
}

// Native pixel formats: the camera raw case is 16-bit, as dcraw_emu -6 writes it.
void Ours(benchmark::State& state, const std::string& Name, TIOFileType Type) {
  // Fetched before the loop: timing starts with the first iteration, so reading from disk is not
  // counted.
  const std::vector<uint8_t>& bytes = File(Name);
  if (bytes.empty()) return state.SkipWithError("no input: run bench/new_formats.sh");
  for (auto _ : state) {
    // Stream, bitmap and parameters are built anew in each iteration, so every decode starts at
    // byte 0 with an empty picture, and the allocation is timed as it is on the library's side.
    vcl::TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    TIEBitmap bmp;
    TIOParams params(nullptr);
    params.FileType = Type;
    params.NativePixelFormat = Type == iftRAW;
    bool aborting = false;
    TProgressRec progress;
    // The reader reports failure through this flag, which is tested after the call; the bool must
    // outlive the read.
    progress.Aborting = &aborting;
    std::unique_ptr<TIEMask> mask;
    IEReadPicture(Type, s, &bmp, params, progress, {}, mask);
    if (aborting) return state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
}

// libwebp allocates the pixel buffer itself, so it goes back through WebPFree. Allocation and
// release both fall inside the timed loop.
void Webp(benchmark::State& state, const std::string& Name) {
  const std::vector<uint8_t>& bytes = File(Name);
  if (bytes.empty()) return state.SkipWithError("no input");
  for (auto _ : state) {
    int w = 0, h = 0;
    uint8_t* rgb = WebPDecodeBGR(bytes.data(), bytes.size(), &w, &h);
    if (!rgb) return state.SkipWithError("libwebp failed");
    benchmark::DoNotOptimize(rgb);
    WebPFree(rgb);
  }
}

// Serves both the HEIC and the AVIF case, since libheif picks the codec from the file itself.
void Heif(benchmark::State& state, const std::string& Name) {
  const std::vector<uint8_t>& bytes = File(Name);
  if (bytes.empty()) return state.SkipWithError("no input");
  for (auto _ : state) {
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    // The && chain stops at the first step that fails, leaving the later pointers null. The
    // context reads straight from the cached bytes, which therefore have to outlive it.
    const bool ok = heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code == 0 &&
                    heif_context_get_primary_image_handle(ctx, &handle).code == 0 &&
                    heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code == 0;
    // Cleanup comes before the test of ok, so a failed decode also releases whatever had been
    // created.
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(ctx);
    if (!ok) return state.SkipWithError("libheif failed");
  }
}

// libjxl into a buffer of its own (Callback false: djxl's way) or through an image-out callback that copies
// each run into such a buffer (the least a reader that lands runs in its rows can do): the floor of ours.
void JxlDecode(benchmark::State& state, const std::string& Name, bool Callback) {
  const std::vector<uint8_t>& bytes = File(Name);
  if (bytes.empty()) return state.SkipWithError("no input");
  for (auto _ : state) {
    JxlDecoder* dec = JxlDecoderCreate(nullptr);
    void* runner = JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads());
    JxlDecoderSetParallelRunner(dec, JxlThreadParallelRunner, runner);
    // ProcessInput stops at the events subscribed here. Basic info has to be among them, because
    // the row stride is worked out from its width.
    JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
    JxlDecoderSetInput(dec, bytes.data(), bytes.size());
    JxlDecoderCloseInput(dec);
    // Three 8-bit channels with alignment 0, which means rows without padding; the stride of xsize
    // * 3 below depends on that.
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    struct TOut {
      std::vector<uint8_t> Pixels;
      size_t Stride = 0;
    } out;
    JxlBasicInfo info{};
    bool ok = false;
    // Each call runs the decoder up to its next event, and the loop's step resumes it after the
    // event has been handled.
    for (JxlDecoderStatus st = JxlDecoderProcessInput(dec); st != JXL_DEC_ERROR; st = JxlDecoderProcessInput(dec)) {
      if (st == JXL_DEC_BASIC_INFO) {
        JxlDecoderGetBasicInfo(dec, &info);
      } else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
        size_t size = 0;
        JxlDecoderImageOutBufferSize(dec, &format, &size);
        // Sized before the decoder gets the pointer or the callback; a later resize could move the
        // pixels while they are being written.
        out.Pixels.resize(size);
        out.Stride = size_t{info.xsize} * 3;
        if (Callback)
          JxlDecoderSetImageOutCallback(
              dec, &format,
              [](void* Opaque, size_t X, size_t Y, size_t N, const void* Px) {
                // libjxl may call this from several worker threads at once. No lock is needed, as
                // each run has its own place in the buffer: with a width of 1000 the stride is
                // 3000, and a run at X 10, Y 2 starts at byte 2 * 3000 + 10 * 3 = 6030.
                auto& o = *static_cast<TOut*>(Opaque);
                std::memcpy(o.Pixels.data() + Y * o.Stride + X * 3, Px, N * 3);
              },
              &out);
        else
          JxlDecoderSetImageOutBuffer(dec, &format, out.Pixels.data(), size);
      } else if (st == JXL_DEC_FULL_IMAGE || st == JXL_DEC_SUCCESS) {
        // The first complete frame ends the loop, so an animation would be timed for one frame.
        ok = true;
        break;
      } else {
        // Any other status, such as a request for more input, leaves ok false and is reported as a
        // failure after the cleanup.
        break;
      }
    }
    JxlThreadParallelRunnerDestroy(runner);
    JxlDecoderDestroy(dec);
    if (!ok) return state.SkipWithError("libjxl failed");
  }
}
// These two wrappers fix the Callback argument so that the signature fits TCase::Library; main
// also compares against Jxl to find the JPEG XL cases.
void Jxl(benchmark::State& state, const std::string& Name) { JxlDecode(state, Name, false); }
void JxlCallback(benchmark::State& state, const std::string& Name) { JxlDecode(state, Name, true); }

// dcraw_emu -w -6: the camera's white balance, 16 bits, sRGB; the picture in LibRaw's own buffer.
void Raw(benchmark::State& state, const std::string& Name) {
  // A copy of the cached bytes, made outside the timed loop.
  std::vector<uint8_t> bytes = File(Name);
  if (bytes.empty()) return state.SkipWithError("no input");
  for (auto _ : state) {
    // On the heap because a LibRaw object is very large for a stack frame.
    auto raw = std::make_unique<LibRaw>();
    raw->imgdata.params.use_camera_wb = 1;
    raw->imgdata.params.output_bps = 16;
    int rc = raw->open_buffer(bytes.data(), bytes.size());
    // Each stage runs if the one before it succeeded; otherwise rc carries the error down and
    // image stays null.
    if (rc == LIBRAW_SUCCESS) rc = raw->unpack();
    if (rc == LIBRAW_SUCCESS) rc = raw->dcraw_process();
    libraw_processed_image_t* image = rc == LIBRAW_SUCCESS ? raw->dcraw_make_mem_image(&rc) : nullptr;
    if (!image) return state.SkipWithError("LibRaw failed");
    benchmark::DoNotOptimize(image->data);
    // The image is a block separate from the LibRaw object, so destroying that object would not
    // free it.
    LibRaw::dcraw_clear_mem(image);
  }
}

// rsvg-convert's rendering: the document at its own size into one ARGB surface.
void Svg(benchmark::State& state, const std::string& Name) {
  const std::vector<uint8_t>& bytes = File(Name);
  if (bytes.empty()) return state.SkipWithError("no input");
  for (auto _ : state) {
    RsvgHandle* handle = rsvg_handle_new_from_data(bytes.data(), bytes.size(), nullptr);
    double w = 0, h = 0;
    if (!handle || !rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) return state.SkipWithError("librsvg failed");
    // The surface size drops fractions while the viewport keeps them: a drawing 100.7 wide gets
    // 100 pixels.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
    cairo_t* cr = cairo_create(surface);
    const RsvgRectangle viewport{0, 0, w, h};
    const bool ok = rsvg_handle_render_document(handle, cr, &viewport, nullptr);
    cairo_destroy(cr);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    if (!ok) return state.SkipWithError("librsvg failed");
  }
}

// One benchmark case: the input file, the type handed to our reader, and the function that times
// the library on the same file.
struct TCase {
  const char* Name;
  const char* File;
  TIOFileType Type;
  void (*Library)(benchmark::State&, const std::string&);
};
const TCase kCases[] = {{"webp_lossy", "lossy.webp", iftWEBP, Webp},   {"webp_lossless", "lossless.webp", iftWEBP, Webp},
                        {"heic", "photo.heic", iftHEIF, Heif},          {"avif", "photo.avif", iftAVIF, Heif},
                        {"jxl_lossy", "lossy.jxl", iftJXL, Jxl},        {"jxl_lossless", "lossless.jxl", iftJXL, Jxl},
                        {"dng", "photo.dng", iftRAW, Raw},              {"svg", "drawing.svg", iftSVG, Svg}};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--write-dng") {
    ietest::TDngSpec spec{.Width = std::atoi(argv[3]), .Height = std::atoi(argv[4])};
    uint32_t seed = 1;
    // Adds noise of 0 to 63 to the default sample: a default of 1000 and a Sample of 200 give 1000
    // + (200 & 63) = 1008. The seed is captured by reference so that it advances from call to
    // call, and it starts at 1, so runs of the same size repeat the same noise.
    spec.Sample = [&spec, &seed](int x, int y, int c) {
      return static_cast<uint16_t>(ietest::DngDefaultSample(spec, x, y, c) + (iebench::Sample(x, y, c, seed) & 63));
    };
    const std::vector<uint8_t> dng = ietest::MakeDng(spec);
    // The temporary stream is closed at the end of this statement, which flushes the file before
    // the program returns.
    std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(dng.data()), static_cast<std::streamsize>(dng.size()));
    return 0;
  }
  for (const TCase& c : kCases) {
    // The part after the last slash is what the reporter pairs on, so it must match the names
    // given to RunAndReport. Real time is measured because decoders may work on several threads.
    benchmark::RegisterBenchmark((std::string(c.Name) + "/ours").c_str(), Ours, std::string(c.File), c.Type)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string(c.Name) + "/library").c_str(), c.Library, std::string(c.File))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (c.Library == Jxl)
      benchmark::RegisterBenchmark((std::string(c.Name) + "/callback").c_str(), JxlCallback, std::string(c.File))
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  }
  // A pair prints where a case has both names, so the callback lines appear for JPEG XL alone. The
  // ratio is the second name's median time over the first's: library 40 ms and ours 42 ms print
  // 0.95.
  return iebench::RunAndReport(argc, argv, {{"ours", "library"}, {"ours", "callback"}, {"callback", "library"}});
}
