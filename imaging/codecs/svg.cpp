#include "imaging/codecs/svg.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iereader.h"
#include "imaging/contract/ielimits.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// Lengths in inches, points and so on become pixels at this resolution, as in CSS.
constexpr double kSvgDpi = 96;
// The drawing is rendered in bands of at most this many pixels, so that the renderer's surface stays small
// beside the picture; a drawing of up to this size is rendered at once.
constexpr int64_t kBandPixels = int64_t{1} << 22;

struct TGObjectDeleter {
  void operator()(void* p) const { g_object_unref(p); }
};
struct TCairoDeleter {
  void operator()(cairo_t* p) const { cairo_destroy(p); }
  void operator()(cairo_surface_t* p) const { cairo_surface_destroy(p); }
};

std::string TakeError(GError* Error, std::string_view What) {
  std::string text(What);
  if (Error) {
    text += ": ";
    text += Error->message;
    g_error_free(Error);
  }
  return text;
}

// The state of one read.
struct TSvgRead {
  std::vector<uint8_t> Data;
  std::unique_ptr<RsvgHandle, TGObjectDeleter> Handle;
  double Width = 0, Height = 0;  // the drawing's own size in pixels

  // Parses the file. No base file is given, so librsvg resolves no reference outside the file: images,
  // style sheets and inclusions by name or URL are not loaded, data: URLs are.
  std::string Open(vcl::TStream& Stream) {
    const int64_t size = Stream.Size() - Stream.Position();
    if (size <= 0) return "the file is empty";
    Data.resize(static_cast<size_t>(size));
    if (ReadUpTo(Stream, Data.data(), size) != size) return "the file could not be read";
    std::unique_ptr<GInputStream, TGObjectDeleter> in(
        g_memory_input_stream_new_from_data(Data.data(), static_cast<gssize>(Data.size()), nullptr));
    GError* error = nullptr;
    Handle.reset(rsvg_handle_new_from_stream_sync(in.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
    if (!Handle) return TakeError(error, "not a readable SVG document");
    rsvg_handle_set_dpi(Handle.get(), kSvgDpi);
    // Width and height in absolute units; else (none, or percentages) the viewBox's size.
    if (!rsvg_handle_get_intrinsic_size_in_pixels(Handle.get(), &Width, &Height)) {
      gboolean hasWidth = false, hasHeight = false, hasViewBox = false;
      RsvgLength w, h;
      RsvgRectangle box;
      rsvg_handle_get_intrinsic_dimensions(Handle.get(), &hasWidth, &w, &hasHeight, &h, &hasViewBox, &box);
      if (!hasViewBox) return "the drawing has neither an absolute width and height nor a viewBox";
      Width = box.width;
      Height = box.height;
    }
    if (!std::isfinite(Width) || !std::isfinite(Height) || Width <= 0 || Height <= 0 || Width > INT32_MAX ||
        Height > INT32_MAX)
      return "the drawing's size is not a size of pixels";
    return {};
  }
};

// The picture's size: the drawing's own, rounded up, or the size asked for, the drawing's aspect kept.
// With both a width and a height the drawing fits within them. Scale: the drawing's pixels to the picture's.
void RenderSize(const TSvgRead& R, const TIOParams& IOParams, int& W, int& H, double& Scale) {
  const auto pixels = [](double v) { return static_cast<int>(std::clamp(std::ceil(v - 1e-6), 1.0, double{INT32_MAX})); };
  const int askW = IOParams.AutoScaleImport ? IOParams.LoadToWidth : 0;
  const int askH = IOParams.AutoScaleImport ? IOParams.LoadToHeight : 0;
  double scale = 1;
  if (askW > 0 && askH > 0) scale = std::min(askW / R.Width, askH / R.Height);
  else if (askW > 0) scale = askW / R.Width;
  else if (askH > 0) scale = askH / R.Height;
  W = askW > 0 && (askH <= 0 || R.Width * scale >= askW - 0.5) ? askW : pixels(R.Width * scale);
  H = askH > 0 && (askW <= 0 || R.Height * scale >= askH - 0.5) ? askH : pixels(R.Height * scale);
  Scale = scale;
}

// Premultiplied native-endian ARGB rows of the band into the picture's rows and the mask.
void PutBand(const uint8_t* Pixels, int Stride, int Y0, int Rows, TIEBitmap& Bitmap, TIEMask* Mask, bool& Ok) {
  const int w = Bitmap.Width();
  for (int r = 0; r < Rows && Ok; ++r) {
    const auto* src = reinterpret_cast<const uint32_t*>(Pixels + static_cast<size_t>(r) * Stride);
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(Y0 + r));
    uint8_t* alpha = Mask ? Mask->GetScanline(Y0 + r) : nullptr;
    if (!row || (Mask && !alpha)) {
      Ok = false;
      return;
    }
    for (int x = 0; x < w; ++x) {
      const uint32_t p = src[x];
      const uint32_t a = p >> 24;
      const auto unpremultiply = [a](uint32_t c) { return a ? static_cast<uint8_t>((c * 255 + a / 2) / a) : 0; };
      row[3 * x] = unpremultiply(p & 0xFF);  // blue, green, red as the bitmap keeps them
      row[3 * x + 1] = unpremultiply(p >> 8 & 0xFF);
      row[3 * x + 2] = unpremultiply(p >> 16 & 0xFF);
      if (alpha) alpha[x] = static_cast<uint8_t>(a);
    }
  }
}

void DecodeSvgEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) {
  TSvgRead r;
  if (std::string refused = r.Open(Stream); !refused.empty()) return Fail(Progress, refused);
  int w = 0, h = 0;
  double scale = 1;
  RenderSize(r, IOParams, w, h, scale);
  IOParams.SetWidth(w);
  IOParams.SetHeight(h);
  IOParams.OriginalWidth = static_cast<int>(std::ceil(r.Width - 1e-6));
  IOParams.OriginalHeight = static_cast<int>(std::ceil(r.Height - 1e-6));
  IOParams.BitsPerSample = 8;
  IOParams.SamplesPerPixel = 4;
  IOParams.SetImageCount(1);
  IOParams.UpdateDpi(dpiResetToDefault);
  if (Options.ParamsOnly) return;

  // Refused before anything is rendered: the picture, its mask and the renderer's band.
  const int bandRows = static_cast<int>(std::clamp<int64_t>(kBandPixels / w, 1, h));
  if (!IEPixelsAllowed(int64_t{w} * h * 2 + int64_t{w} * bandRows))
    return Fail(Progress, "a drawing of " + std::to_string(w) + " x " + std::to_string(h) +
                              " pixels is past the decode limits");
  if (!Bitmap || !Bitmap->Allocate(w, h, ie24RGB)) return Fail(Progress, kIENoRoomReason);
  if (!Options.IgnoreAlpha) {
    if (!Mask) Mask = std::make_unique<TIEMask>();
    Mask->AllocateBits(w, h, 8, 0, true);
    Mask->SetFull(false);
  }
  std::unique_ptr<cairo_surface_t, TCairoDeleter> band(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, bandRows));
  if (cairo_surface_status(band.get()) != CAIRO_STATUS_SUCCESS) return Fail(Progress, kIENoRoomReason);
  // The drawing at its scale, not stretched to whole pixels: a fractional size leaves a part pixel at the edge.
  const RsvgRectangle viewport{0, 0, r.Width * scale, r.Height * scale};
  Progress.per1 = 100.0 / h;
  int lastPercent = -1;
  for (int y0 = 0; y0 < h; y0 += bandRows) {
    const int rows = std::min(bandRows, h - y0);
    std::memset(cairo_image_surface_get_data(band.get()), 0,
                static_cast<size_t>(cairo_image_surface_get_stride(band.get())) * static_cast<size_t>(bandRows));
    cairo_surface_mark_dirty(band.get());
    std::unique_ptr<cairo_t, TCairoDeleter> cr(cairo_create(band.get()));
    cairo_translate(cr.get(), 0, -y0);
    GError* error = nullptr;
    if (!rsvg_handle_render_document(r.Handle.get(), cr.get(), &viewport, &error))
      return Fail(Progress, TakeError(error, "the drawing could not be rendered"));
    cr.reset();
    cairo_surface_flush(band.get());
    bool ok = true;
    PutBand(cairo_image_surface_get_data(band.get()), cairo_image_surface_get_stride(band.get()), y0, rows, *Bitmap,
            Options.IgnoreAlpha ? nullptr : Mask.get(), ok);
    if (!ok) return Fail(Progress, kIENoRoomReason);
    if (!ReportProgress(Progress, static_cast<int>((y0 + rows) * Progress.per1), lastPercent)) return;
  }
  if (!Options.IgnoreAlpha) Mask->SyncRect();
}

}  // namespace

// A drawing's pixels are not bounded by its bytes: only MaxLoadPixels bounds it. Detection finds "<svg" in
// the head after every other test, the application's formats included.
const TIEReaderDescriptor kSvgReader{.FileType = iftSVG,
                                     .FullName = "Scalable Vector Graphics",
                                     .Extensions = "SVG",
                                     .Decode = DecodeSvgEntry,
                                     .Expansion = 0};

}  // namespace ie
