#include "imaging/codecs/svg.h"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/codecs/residentrows.h"
#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iereader.h"
#include "imaging/contract/ielimits.h"
#include "imaging/model/iebitmap.h"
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

// SVGZ: the document compressed by gzip. The drawing's text is inflated here, so that a small file cannot
// hand the parser gigabytes of it (deflate gives up to 1032 bytes for one).
constexpr size_t kMaxInflated = size_t{256} << 20;

bool IsGzip(std::span<const uint8_t> Data) { return Data.size() >= 3 && Data[0] == 0x1F && Data[1] == 0x8B && Data[2] == 8; }

// The inflated text, at most Limit bytes of it; Complete tells whether the stream ended within them. Empty
// with Complete false when the data is not a readable gzip stream.
std::vector<uint8_t> Inflate(std::span<const uint8_t> Data, size_t Limit, bool& Complete, bool& Damaged) {
  std::vector<uint8_t> out;
  Complete = Damaged = false;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(Data.data());
  z.avail_in = static_cast<uInt>(std::min<size_t>(Data.size(), UINT32_MAX));
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < Limit) {
    const size_t at = out.size();
    out.resize(std::min(Limit, std::max<size_t>(at * 2, 65536)));
    z.next_out = out.data() + at;
    z.avail_out = static_cast<uInt>(out.size() - at);
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in > 0 && out.size() < Limit) rc = Z_OK;
  }
  Complete = rc == Z_STREAM_END;
  Damaged = rc != Z_STREAM_END && rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_in == 0);
  inflateEnd(&z);
  return out;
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
    if (IsGzip(Data)) {
      bool complete = false, damaged = false;
      std::vector<uint8_t> text = Inflate(Data, kMaxInflated, complete, damaged);
      if (damaged) return "the compressed drawing is damaged";
      if (!complete && text.size() >= kMaxInflated) return "the compressed drawing inflates past 256 MiB";
      if (!complete) return "truncated: the compressed drawing ends early";
      Data = std::move(text);
    }
    GError* error = nullptr;
    {
      std::unique_ptr<GInputStream, TGObjectDeleter> in(
          g_memory_input_stream_new_from_data(Data.data(), static_cast<gssize>(Data.size()), nullptr));
      Handle.reset(rsvg_handle_new_from_stream_sync(in.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
    }
    std::vector<uint8_t>().swap(Data);  // parsed: the text is not needed while the drawing renders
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

// Cairo's premultiplied native-endian ARGB is, in memory, the blue, green, red and alpha bytes of an ie32RGB
// row: the rows are unpremultiplied where they were drawn.
void Unpremultiply(uint8_t* Row, int Width) {
  for (int x = 0; x < Width; ++x, Row += 4) {
    const uint32_t a = Row[3];
    if (a == 255) continue;
    for (int k = 0; k < 3; ++k) Row[k] = a ? static_cast<uint8_t>((Row[k] * 255u + a / 2) / a) : 0;
  }
}

// The address of the first row when the bitmap's rows follow each other top-down at cairo's stride, so that
// the drawing is rendered straight into them; null otherwise (a bitmap in a temporary file).
uint8_t* RowsForCairo(TIEBitmap& Bitmap) {
  const std::vector<uint8_t*> rows = IEResidentRows(Bitmap);
  const int64_t stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, Bitmap.Width());
  if (rows.empty() || Bitmap.RowLen() != stride) return nullptr;
  for (size_t y = 1; y < rows.size(); ++y)
    if (rows[y] - rows[y - 1] != stride) return nullptr;
  return rows[0];
}

void DecodeSvgEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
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

  // The picture is blue, green, red and alpha bytes, as cairo draws them: rendered in bands straight into its
  // rows where they lie top-down at cairo's stride (no second copy), else each band into a surface of its own
  // and copied. Refused before anything is rendered: the picture and such a band.
  const int bandRows = static_cast<int>(std::clamp<int64_t>(kBandPixels / w, 1, h));
  if (!IEPixelsAllowed(int64_t{w} * h))
    return Fail(Progress, "a drawing of " + std::to_string(w) + " x " + std::to_string(h) +
                              " pixels is past the decode limits");
  if (!Bitmap) return Fail(Progress, kIENoRoomReason);
  Bitmap->FreeImage(true);
  Bitmap->SetOrigin(ieboTOPLEFT);
  if (!Bitmap->Allocate(w, h, ie32RGB)) return Fail(Progress, kIENoRoomReason);
  uint8_t* rows = RowsForCairo(*Bitmap);
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w);
  std::unique_ptr<cairo_surface_t, TCairoDeleter> band;
  if (!rows) {
    if (!IEPixelsAllowed(int64_t{w} * bandRows)) return Fail(Progress, kIENoRoomReason);
    band.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, bandRows));
    if (cairo_surface_status(band.get()) != CAIRO_STATUS_SUCCESS) return Fail(Progress, kIENoRoomReason);
  }
  // The drawing at its scale, not stretched to whole pixels: a fractional size leaves a part pixel at the edge.
  const RsvgRectangle viewport{0, 0, r.Width * scale, r.Height * scale};
  Progress.per1 = 100.0 / h;
  int lastPercent = -1;
  for (int y0 = 0; y0 < h; y0 += bandRows) {
    const int n = std::min(bandRows, h - y0);
    uint8_t* pixels = rows ? rows + int64_t{y0} * stride : cairo_image_surface_get_data(band.get());
    std::memset(pixels, 0, static_cast<size_t>(stride) * static_cast<size_t>(n));
    std::unique_ptr<cairo_surface_t, TCairoDeleter> target(
        rows ? cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, w, n, stride)
             : cairo_surface_reference(band.get()));
    if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS) return Fail(Progress, kIENoRoomReason);
    cairo_surface_mark_dirty(target.get());
    std::unique_ptr<cairo_t, TCairoDeleter> cr(cairo_create(target.get()));
    cairo_translate(cr.get(), 0, -y0);
    GError* error = nullptr;
    if (!rsvg_handle_render_document(r.Handle.get(), cr.get(), &viewport, &error))
      return Fail(Progress, TakeError(error, "the drawing could not be rendered"));
    cr.reset();
    cairo_surface_flush(target.get());
    for (int k = 0; k < n; ++k) {
      uint8_t* row = pixels + int64_t{k} * stride;
      Unpremultiply(row, w);
      if (rows) continue;
      auto* out = static_cast<uint8_t*>(Bitmap->GetScanline(y0 + k));
      if (!out) return Fail(Progress, kIENoRoomReason);
      std::memcpy(out, row, static_cast<size_t>(w) * 4);
    }
    if (!ReportProgress(Progress, static_cast<int>((y0 + n) * Progress.per1), lastPercent)) return;
  }
  if (Options.IgnoreAlpha) Bitmap->SetPixelFormat(ie24RGB);
  else Bitmap->SetAlphaLocation(iaRGBA);
}

}  // namespace

bool ProbeSvgz(const TIEProbeHead& Head) {
  if (!IsGzip(Head.Bytes)) return false;
  bool complete = false, damaged = false;
  const std::vector<uint8_t> text = Inflate(Head.Bytes, 4096, complete, damaged);
  constexpr std::string_view tag = "<svg";
  return std::search(text.begin(), text.end(), tag.begin(), tag.end()) != text.end();
}

// A drawing's pixels are not bounded by its bytes: only MaxLoadPixels bounds it. Detection finds "<svg" in
// the head after every other test, the application's formats included; SVGZ by its probe, after the other
// formats of the table.
const TIEReaderDescriptor kSvgReader{.FileType = iftSVG,
                                     .FullName = "Scalable Vector Graphics",
                                     .Extensions = "SVG;SVGZ",
                                     .Probe = ProbeSvgz,
                                     .ProbeOrder = 2000,
                                     .Decode = DecodeSvgEntry,
                                     .Expansion = 0};

}  // namespace ie
