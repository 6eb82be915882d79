// The WebP writer over libwebp: lossy (quality, with alpha) or lossless (exact, alpha included), stills and
// animations; ICC profile, EXIF and XMP go into their chunks. The encoder takes the picture whole: the rows
// are put straight into its ARGB buffer, which is the one copy it needs.
#include "imaging/codecs/webpwrite.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/contract/iewriter.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"

namespace ie {

namespace {

// Fill checks both sides against this before it allocates; the messages spell the number out, so
// they change with it.
constexpr int kMaxSide = WEBP_MAX_DIMENSION;

// WebPPictureFree releases only the pixel buffers that libwebp attached, not the struct, which
// Fill allocates with new; hence the delete after it.
struct TPictureFree {
  void operator()(WebPPicture* P) const {
    WebPPictureFree(P);
    delete P;
  }
};
using TPicture = std::unique_ptr<WebPPicture, TPictureFree>;

// What the encoder's callback needs. WebPPicture holds a bare pointer to it, so it has to live
// until WebPEncode returns. LastPercent is the counter that Fill has already used, which keeps the
// two phases on one scale.
struct TProgressLink {
  TProgressRec* Progress;
  int* LastPercent;
  int Base, Span;  // the encoder's 0..100 maps to Base..Base + Span of the whole
};

// Returning 0 makes WebPEncode stop with VP8_ENC_ERROR_USER_ABORT. With Base 20 and Span 80, the
// encoder's 50 percent is reported as 20 + 50 * 80 / 100 = 60.
extern "C" int WebpProgress(int Percent, const WebPPicture* Picture) {
  auto* link = static_cast<TProgressLink*>(Picture->user_data);
  return ReportProgress(*link->Progress, link->Base + Percent * link->Span / 100, *link->LastPercent) ? 1 : 0;
}

bool Settings(const TIEWriteOptions& Options, WebPConfig& Config, std::string& Reason) {
  if (!WebPConfigInit(&Config)) return IEWriteFailed(Reason, "libwebp does not match its headers");
  // A quality of 0 or less means "not given" and becomes 75; 250 is cut to 100. For lossless,
  // libwebp takes the same number as the effort spent on compression.
  Config.quality = static_cast<float>(Options.Quality > 0 ? std::min(Options.Quality, 100) : 75);
  if (Options.Lossless) {
    Config.lossless = 1;
    Config.exact = 1;  // keep the colour of transparent pixels too
  }
  return WebPValidateConfig(&Config) || IEWriteFailed(Reason, "the WebP settings are not valid");
}

// The picture's rows in a WebP picture: its own ARGB buffer, or with Yuv the encoder's YUV planes where they can be.
TPicture Fill(TIEBitmap& Bitmap, const TIEWriteOptions& Options, TProgressRec& Progress, int& LastPercent, int Base,
              int Span, bool Yuv, std::string& Reason) {
  // An empty pointer is the sign of failure for the callers, which then return with the Reason set
  // here.
  auto fail = [&](const char* Text) {
    Reason = Text;
    return TPicture();
  };
  TIEWriteRows rows(Bitmap, 8);
  if (rows.Empty()) return fail("the picture is empty");
  if (rows.Width() > kMaxSide || rows.Height() > kMaxSide) return fail("WebP holds at most 16383 pixels on a side");
  // The rows above are asked for at 8 bits, so a second view with depth 0 is needed to see 16-bit
  // samples. Lossless refuses them unless the caller chose depth 8; lossy accepts the reduction
  // silently.
  if (Options.Lossless && Options.Depth != 8 && TIEWriteRows(Bitmap, 0).BitDepth() == 16)
    return fail("lossless WebP cannot hold 16-bit samples: reduce with --depth 8");
  TPicture picture(new WebPPicture);
  if (!WebPPictureInit(picture.get())) return fail("libwebp does not match its headers");
  const size_t w = static_cast<size_t>(rows.Width()), c = static_cast<size_t>(rows.Channels());
  // A lossy still without alpha goes straight to the encoder's YUV planes, two rows at a time: libwebp's
  // conversion works on 2 x 2 blocks, so the planes are those of the whole picture converted at once, without
  // its ARGB copy.
  picture->use_argb = !Yuv || c % 2 == 0;
  picture->width = rows.Width();
  picture->height = rows.Height();
  // The allocation reads use_argb, width and height to decide which planes to make and how large,
  // so those are set first.
  if (!WebPPictureAlloc(picture.get())) return fail("out of memory");
  std::vector<uint8_t> row(rows.RowBytes());
  if (!picture->use_argb) {
    TPicture band(new WebPPicture);
    if (!WebPPictureInit(band.get())) return fail("libwebp does not match its headers");
    std::vector<uint8_t> rgb(w * 3 * 2);
    // Stepping by two keeps y even, so that each band begins on a chroma row. A height of 5 gives
    // bands at 0, 2 and 4 with 2, 2 and 1 rows, which fill chroma rows 0, 1 and 2.
    for (int y = 0; y < rows.Height(); y += 2) {
      // Progress is y's share of Span on top of Base, scaled by the height to stay in integers:
      // row 100 of 200 with Base 0 and Span 20 is 2000 of 20000, or 10 percent.
      if (!IEWriteProgress(Progress, static_cast<int64_t>(Base) * rows.Height() + static_cast<int64_t>(y) * Span,
                           100LL * rows.Height(), LastPercent, Reason))
        return nullptr;
      const int n = std::min(2, rows.Height() - y);
      for (int r = 0; r < n; ++r) {
        rows.Row(y + r, row.data());
        uint8_t* out = &rgb[static_cast<size_t>(r) * w * 3];
        if (c == 3)
          std::memcpy(out, row.data(), w * 3);
        else
          for (size_t x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = row[x];
      }
      band->use_argb = 0;
      band->width = rows.Width();
      band->height = n;
      if (!WebPPictureImportRGB(band.get(), rgb.data(), static_cast<int>(w * 3))) return fail("out of memory");
      // Copied row by row, because the strides of the band and of the whole picture may differ.
      for (int r = 0; r < n; ++r)
        std::memcpy(picture->y + static_cast<size_t>(y + r) * static_cast<size_t>(picture->y_stride),
                    band->y + static_cast<size_t>(r) * static_cast<size_t>(band->y_stride), w);
      // Chroma has half the resolution, rounded up: a width of 5 has 3 samples in a row, the last
      // one covering a single column.
      const size_t uv = (w + 1) / 2, at = static_cast<size_t>(y / 2) * static_cast<size_t>(picture->uv_stride);
      std::memcpy(picture->u + at, band->u, uv);
      std::memcpy(picture->v + at, band->v, uv);
    }
    return picture;
  }
  for (int y = 0; y < rows.Height(); ++y) {
    if (!IEWriteProgress(Progress, static_cast<int64_t>(Base) * rows.Height() + static_cast<int64_t>(y) * Span,
                         100LL * rows.Height(), LastPercent, Reason))
      return nullptr;
    rows.Row(y, row.data());
    // argb_stride counts pixels, not bytes, so it is added to the uint32_t pointer as it is.
    uint32_t* argb = picture->argb + static_cast<size_t>(y) * static_cast<size_t>(picture->argb_stride);
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* p = &row[x * c];
      const uint32_t r = p[0], g = c >= 3 ? p[1] : p[0], b = c >= 3 ? p[2] : p[0];
      // One or two channels repeat the grey value in r, g and b; an odd count has no alpha and
      // becomes opaque. The grey and alpha pair 0x80, 0xFF gives 0xFF808080.
      const uint32_t a = c % 2 == 0 ? p[c - 1] : 255;
      argb[x] = a << 24 | r << 16 | g << 8 | b;
    }
  }
  return picture;
}

// The encoded file with the metadata chunks added, written out.
bool Finish(const uint8_t* Data, size_t Size, const TIEWriteMetadata& Metadata, TIEWriteSink& Out, std::string& Reason) {
  if (Metadata.ICC.empty() && Metadata.EXIF.empty() && Metadata.XMP.empty())
    return Out.Write(Data, Size) || IEWriteFailed(Reason, Out.Error());
  const WebPData bitstream{Data, Size};
  std::unique_ptr<WebPMux, decltype(&WebPMuxDelete)> mux(WebPMuxCreate(&bitstream, 1), WebPMuxDelete);
  if (!mux) return IEWriteFailed(Reason, "out of memory");
  // An empty block counts as success and adds no chunk. Chunk names are four characters long,
  // hence the space that ends "XMP ".
  auto chunk = [&](const char* Id, const void* Bytes, size_t Length) {
    if (Length == 0) return true;
    const WebPData d{static_cast<const uint8_t*>(Bytes), Length};
    return WebPMuxSetChunk(mux.get(), Id, &d, 1) == WEBP_MUX_OK;
  };
  if (!chunk("ICCP", Metadata.ICC.data(), Metadata.ICC.size()) ||
      !chunk("EXIF", Metadata.EXIF.data(), Metadata.EXIF.size()) ||
      !chunk("XMP ", Metadata.XMP.data(), Metadata.XMP.size()))
    return IEWriteFailed(Reason, "the metadata could not be added");
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) return IEWriteFailed(Reason, "the file could not be assembled");
  const bool ok = Out.Write(assembled.bytes, assembled.size) || IEWriteFailed(Reason, Out.Error());
  // The assembled bytes belong to the caller of libwebp, so they are released whether or not the
  // write succeeded.
  WebPDataClear(&assembled);
  return ok;
}

const char* EncodingError(WebPEncodingError Error) {
  switch (Error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "WebP holds at most 16383 pixels on a side";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "the picture is too large for one lossy WebP partition";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the picture is too large for a WebP file (4 GiB)";
    case VP8_ENC_ERROR_USER_ABORT: return "stopped by the caller";
    default: return "the WebP encoder failed";
  }
}

// Writes one picture: filling the buffer takes progress from 0 to 20 percent, encoding the rest.
// The file is gathered in memory first, so nothing reaches Out when the encoder fails.
bool EncodeWebp(const TIEWritePicture& Picture, const TIEWriteOptions& Options, TIEWriteSink& Out, TProgressRec& Progress,
                std::string& Reason) {
  WebPConfig config;
  if (!Settings(Options, config, Reason)) return false;
  int last = -1;
  TPicture picture = Fill(Picture.Bitmap, Options, Progress, last, 0, 20, !config.lossless, Reason);
  if (!picture) return false;
  TProgressLink link{&Progress, &last, 20, 80};
  picture->progress_hook = WebpProgress;
  picture->user_data = &link;
  WebPMemoryWriter memory;
  WebPMemoryWriterInit(&memory);
  picture->writer = WebPMemoryWrite;
  picture->custom_ptr = &memory;
  const bool encoded = WebPEncode(&config, picture.get());
  // Copied out now, because the next line frees the picture that holds it. Freeing it before
  // Finish keeps the pixels from sharing memory with the assembled file.
  const WebPEncodingError error = picture->error_code;
  picture.reset();
  bool ok = encoded && Finish(memory.mem, memory.size, IEWriteMetadataOf(Picture.Params, Options), Out, Reason);
  // Only after Finish, which reads memory.mem; it also runs when encoding failed, to drop a
  // partial file.
  WebPMemoryWriterClear(&memory);
  if (!encoded) {
    // The hook's 0 stopped only the encoder; this marks the whole operation as aborted too.
    if (error == VP8_ENC_ERROR_USER_ABORT) Abort(Progress);
    return IEWriteFailed(Reason, EncodingError(error));
  }
  return ok && IEWriteProgress(Progress, 1, 1, last, Reason);
}

// Writes all pictures as one animation. The first one fixes the canvas size, the play count and
// the metadata; later ones add only their pixels and delay. The file is assembled and written
// after the last frame.
bool EncodeWebpFrames(TIEPictureSource& Pictures, const TIEWriteOptions& Options, TIEWriteSink& Out,
                      TProgressRec& Progress, std::string& Reason) {
  WebPConfig config;
  if (!Settings(Options, config, Reason)) return false;
  const int count = Pictures.Count();
  if (count <= 0) return IEWriteFailed(Reason, "no pictures to write");
  std::unique_ptr<WebPAnimEncoder, decltype(&WebPAnimEncoderDelete)> encoder(nullptr, WebPAnimEncoderDelete);
  int last = -1, timestamp = 0, width = 0, height = 0;
  TIEWriteMetadata metadata;
  for (int i = 0; i < count; ++i) {
    TIEBitmap* bitmap = nullptr;
    TIOParams* params = nullptr;
    if (!Pictures.Get(i, bitmap, params, Reason)) return false;
    // Yuv is false because the animation encoder works in ARGB and would convert planes back with
    // some loss. With 3 frames the bases are 0, 33 and 66 and each span is 33; beyond 100 frames
    // the span is 0 and only the base moves.
    TPicture picture = Fill(*bitmap, Options, Progress, last, i * 100 / count, 100 / count, false, Reason);
    if (!picture) return false;
    if (!encoder) {
      width = picture->width;
      height = picture->height;
      WebPAnimEncoderOptions options;
      if (!WebPAnimEncoderOptionsInit(&options)) return IEWriteFailed(Reason, "libwebp does not match its headers");
      // In WebP a loop count of 0 repeats for ever.
      options.anim_params.loop_count = params->AnimationPlays();
      encoder.reset(WebPAnimEncoderNew(width, height, &options));
      if (!encoder) return IEWriteFailed(Reason, "out of memory");
      metadata = IEWriteMetadataOf(*params, Options);
    } else if (picture->width != width || picture->height != height) {
      return IEWriteFailed(Reason, "the frames of an animation differ in size");
    }
    if (!WebPAnimEncoderAdd(encoder.get(), picture.get(), timestamp, &config))
      return IEWriteFailed(Reason, WebPAnimEncoderGetError(encoder.get()));
    // libwebp takes start times in milliseconds, not durations. Delays of 100 and 50 start the
    // frames at 0 and 100 and leave 150 for the end. A negative delay counts as 0, so that time
    // never runs backwards.
    timestamp += std::max(params->ImageDelayTime(), 0);
  }
  WebPData assembled;
  WebPDataInit(&assembled);
  // The null frame closes the sequence: its timestamp gives the last frame its duration.
  if (!WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr) ||
      !WebPAnimEncoderAssemble(encoder.get(), &assembled))
    return IEWriteFailed(Reason, WebPAnimEncoderGetError(encoder.get()));
  const bool ok = Finish(assembled.bytes, assembled.size, metadata, Out, Reason);
  WebPDataClear(&assembled);
  return ok && IEWriteProgress(Progress, 1, 1, last, Reason);
}

}  // namespace

const TIEWriterDescriptor kWebpWriter{
    .FileType = iftWEBP, .Name = "webp", .Extensions = "webp", .Encode = EncodeWebp, .EncodeAll = EncodeWebpFrames};

}  // namespace ie
