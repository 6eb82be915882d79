// WebP over libwebp. A WebP file is a RIFF container ("RIFF", the little-endian size of what follows, "WEBP")
// holding one VP8 (lossy) or VP8L (lossless) picture, or, in the extended form (VP8X first), a canvas with
// optional ICCP, EXIF and XMP chunks, an ALPH plane beside a lossy picture and, for an animation, an ANIM chunk
// (background colour, loop count) and ANMF frames (offset, size, duration, blend and dispose bits) each holding
// a picture. libwebpdemux walks the chunks; libwebp decodes each picture, straight into the bitmap's rows when
// they are one block of memory.
//
// The frames of an animation are composed here on a canvas of BGRA pixels exactly as libwebp's animation
// decoder composes them (the reference of the format's makers, which browsers follow): the canvas starts
// transparent (the file's background colour is a hint players ignore), a frame that blends is drawn over it
// with non-premultiplied alpha, one that does not replaces its rectangle, and a frame disposed to the background
// leaves its rectangle transparent for the next. A key frame (the first, one covering the canvas opaquely, or
// one after a disposal that cleared everything) starts from a cleared canvas without blending, which changes
// the rounding of the blend; it is recognised by libwebp's rule, so that the pixels agree to the bit.
#include "imaging/codecs/webp.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/codecs/residentrows.h"
#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iebytes.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/ieparamsread.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieorient.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

constexpr int kRiffHeader = 12;
// The incremental decoder is given the picture's data in this many steps, so that progress is reported
// and an abort is seen while one large picture decodes.
constexpr int kSteps = 64;
constexpr size_t kMinStep = 16384;

// libwebp reports a status code, never a text; these are its names for them.
const char* StatusText(VP8StatusCode Status) {
  switch (Status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
  }
  return "unknown status";
}

// The state of one read.
struct TWebpContext {
  TWebpContext(TIEBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress, const TIEReadOptions& Options)
      : Bitmap(Bitmap), Params(Params), Progress(Progress), Options(Options) {}
  ~TWebpContext() { WebPDemuxDelete(Demux); }
  TWebpContext(const TWebpContext&) = delete;
  TWebpContext& operator=(const TWebpContext&) = delete;

  TIEBitmap* Bitmap;
  TIOParams& Params;
  TProgressRec& Progress;
  const TIEReadOptions& Options;
  std::vector<uint8_t> Data;  // the file, from "RIFF" to the end its header declares
  WebPDemuxer* Demux = nullptr;
  int Width = 0, Height = 0;  // the canvas
  int Frames = 0;
  bool Animated = false;
  int LastPercent = -1;

  bool Fail(std::string_view Why) {
    ie::Fail(Progress, Why);
    return false;
  }
  bool Report(int Percent) { return ReportProgress(Progress, Percent, LastPercent); }
};

// The frame's iterator, released on every exit.
class TFrame {
 public:
  TFrame(WebPDemuxer* Demux, int Number) : fFound(WebPDemuxGetFrame(Demux, Number, &fIter) != 0) {}
  ~TFrame() { WebPDemuxReleaseIterator(&fIter); }
  TFrame(const TFrame&) = delete;
  TFrame& operator=(const TFrame&) = delete;
  bool Found() const { return fFound; }
  const WebPIterator& operator*() const { return fIter; }
  const WebPIterator* operator->() const { return &fIter; }

 private:
  WebPIterator fIter{};
  bool fFound;
};

// The payload of the first chunk of the four-character Type, or an empty one.
std::string ChunkOf(WebPDemuxer* Demux, const char* Type) {
  WebPChunkIterator chunk{};
  std::string bytes;
  if (WebPDemuxGetChunk(Demux, Type, 1, &chunk))
    bytes.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
  WebPDemuxReleaseChunkIterator(&chunk);
  return bytes;
}

// Reads the file's bytes and walks its chunks. A file shorter than its RIFF header declares is refused, as
// libwebp's own tools refuse it.
bool Open(TWebpContext& c, vcl::TStream& Stream) {
  const int64_t left = std::max<int64_t>(Stream.Size() - Stream.Position(), 0);
  const int64_t available = c.Options.BlockSize > 0 ? std::min(c.Options.BlockSize, left) : left;
  uint8_t head[kRiffHeader];
  if (available < kRiffHeader || ReadUpTo(Stream, head, kRiffHeader) != kRiffHeader ||
      std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0)
    return c.Fail("not a WebP file");
  const int64_t declared = int64_t{TIEByteReader(std::span<const uint8_t>(head + 4, 4)).read_u32le()} + 8;
  if (declared < kRiffHeader + 8)
    return c.Fail("the RIFF header declares " + std::to_string(declared) + " bytes, too few for a picture");
  if (declared > available)
    return c.Fail("truncated: the RIFF header declares " + std::to_string(declared) + " bytes, the file has " +
                  std::to_string(available));
  try {
    c.Data.resize(static_cast<size_t>(declared));
  } catch (const std::bad_alloc&) {
    return c.Fail("no memory for the file's " + std::to_string(declared) + " bytes");
  }
  std::memcpy(c.Data.data(), head, kRiffHeader);
  if (ReadUpTo(Stream, c.Data.data() + kRiffHeader, declared - kRiffHeader) != declared - kRiffHeader)
    return c.Fail("the stream ended before the RIFF size");
  const WebPData data{c.Data.data(), c.Data.size()};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  c.Demux = WebPDemuxPartial(&data, &state);
  if (!c.Demux || state != WEBP_DEMUX_DONE)
    return c.Fail(state == WEBP_DEMUX_PARSE_ERROR ? "damaged chunk structure (libwebpdemux: parse error)"
                                                  : "the chunks end before their data");
  c.Width = static_cast<int>(WebPDemuxGetI(c.Demux, WEBP_FF_CANVAS_WIDTH));
  c.Height = static_cast<int>(WebPDemuxGetI(c.Demux, WEBP_FF_CANVAS_HEIGHT));
  c.Frames = static_cast<int>(WebPDemuxGetI(c.Demux, WEBP_FF_FRAME_COUNT));
  c.Animated = (WebPDemuxGetI(c.Demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) != 0;
  if (c.Frames < 1) return c.Fail("no picture in the file");
  return true;
}

// An EXIF chunk holds the TIFF structure; some writers put the "Exif" header of JPEG's APP1 in front.
void ReadMetadata(TWebpContext& c) {
  TIOParams& p = c.Params;
  if (const std::string icc = ChunkOf(c.Demux, "ICCP"); !icc.empty())
    p.InputICCProfile()->LoadFromBuffer(reinterpret_cast<const uint8_t*>(icc.data()), icc.size());
  if (const std::string exif = ChunkOf(c.Demux, "EXIF"); !exif.empty())
    p.LoadEXIFFromBuffer(reinterpret_cast<const uint8_t*>(exif.data()), exif.size(), exif.starts_with("Exif"));
  if (const std::string xmp = ChunkOf(c.Demux, "XMP "); !xmp.empty()) p.SetXMP_Info(xmp);
}

// The parameters of the file and of frame Index.
bool ReadParams(TWebpContext& c, int Index) {
  TIOParams& p = c.Params;
  const TFrame frame(c.Demux, Index + 1);
  if (!frame.Found())
    return c.Fail("frame " + std::to_string(Index) + " asked for, the file has " + std::to_string(c.Frames));
  WebPBitstreamFeatures features{};
  const VP8StatusCode status = WebPGetFeatures(frame->fragment.bytes, frame->fragment.size, &features);
  if (status != VP8_STATUS_OK) return c.Fail(std::string("libwebp: ") + StatusText(status));
  const bool alpha = c.Animated || features.has_alpha;
  p.SetWidth(c.Width);
  p.SetHeight(c.Height);
  p.OriginalWidth = c.Width;
  p.OriginalHeight = c.Height;
  p.SetImageCount(c.Frames);
  p.SetImageIndex(Index);
  p.BitsPerSample = 8;
  p.SamplesPerPixel = alpha ? 4 : 3;
  p.Lossless = features.format == 2;
  p.WEBP_DelayTime = c.Animated ? frame->duration : 0;
  p.WEBP_LoopCount = static_cast<int>(WebPDemuxGetI(c.Demux, WEBP_FF_LOOP_COUNT));
  const uint32_t bg = WebPDemuxGetI(c.Demux, WEBP_FF_BACKGROUND_COLOR);  // blue in the lowest byte
  p.WEBP_Background = {static_cast<uint8_t>(bg), static_cast<uint8_t>(bg >> 8), static_cast<uint8_t>(bg >> 16),
                       static_cast<uint8_t>(bg >> 24)};
  ReadMetadata(c);
  // A picture that will be turned upright reports the size it will have.
  if (p.EnableAdjustOrientation() && p.EXIF_Orientation() >= 5 && p.EXIF_Orientation() <= 8) {
    p.SetWidth(c.Height);
    p.SetHeight(c.Width);
  }
  return true;
}

// The rows of Bitmap as one block of memory: the top row and the distance to the next (negative for rows
// stored bottom up). False when they are kept otherwise.
bool RowBlock(TIEBitmap& Bitmap, uint8_t*& Top, int64_t& Stride) {
  const std::vector<uint8_t*> rows = IEResidentRows(Bitmap);
  if (rows.empty()) return false;
  Top = rows[0];
  Stride = rows.size() > 1 ? rows[1] - rows[0] : Bitmap.RowLen();
  if (Stride != Bitmap.RowLen() && Stride != -Bitmap.RowLen()) return false;
  for (size_t y = 2; y < rows.size(); ++y)
    if (rows[y] != Top + static_cast<int64_t>(y) * Stride) return false;
  return true;
}

// Decodes one picture's data into Config's output in steps, with the progress of its rows after each; false
// (with the reason) when libwebp fails or the caller aborts.
bool DecodeInSteps(TWebpContext& c, const WebPData& Picture, WebPDecoderConfig& Config, int Height) {
  WebPIDecoder* idec = WebPIDecode(nullptr, 0, &Config);
  if (!idec) return c.Fail("libwebp: out of memory");
  const size_t step = std::max(kMinStep, Picture.size / kSteps);
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  for (size_t given = 0; status == VP8_STATUS_SUSPENDED && given < Picture.size;) {
    given = std::min(Picture.size, given + step);
    status = WebPIUpdate(idec, Picture.bytes, given);
    int rows = 0;
    WebPIDecGetRGB(idec, &rows, nullptr, nullptr, nullptr);
    if (!c.Report(static_cast<int>(int64_t{rows} * 100 / std::max(Height, 1)))) {
      WebPIDelete(idec);
      return false;
    }
  }
  WebPIDelete(idec);
  if (status == VP8_STATUS_SUSPENDED) return c.Fail("truncated: the picture's data ends before its last row");
  if (status != VP8_STATUS_OK) return c.Fail(std::string("libwebp: ") + StatusText(status));
  return true;
}

// Decodes the picture of a frame into BGRA (Alpha) or BGR rows at Top, Stride bytes apart. InSteps: with
// progress over the rows of lossy data (a still picture).
bool DecodePicture(TWebpContext& c, const WebPIterator& Frame, bool Alpha, uint8_t* Top, int64_t Stride,
                   bool InSteps) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return c.Fail("libwebp: version mismatch");
  const int bpp = Alpha ? 4 : 3;
  config.output.colorspace = Alpha ? MODE_BGRA : MODE_BGR;
  config.output.is_external_memory = 1;
  config.output.width = Frame.width;
  config.output.height = Frame.height;
  // libwebp writes row y at rgba + y * stride and checks the block's size by the stride's magnitude.
  config.output.u.RGBA.rgba = Top;
  config.output.u.RGBA.stride = static_cast<int>(Stride);
  config.output.u.RGBA.size = static_cast<size_t>((Frame.height - 1) * std::abs(Stride) + int64_t{Frame.width} * bpp);
  // Lossless data is decoded in one call: libwebp's incremental decoder keeps a whole ARGB picture of its own
  // for it and repeats work at every step.
  WebPBitstreamFeatures features{};
  const bool lossless = WebPGetFeatures(Frame.fragment.bytes, Frame.fragment.size, &features) == VP8_STATUS_OK &&
                        features.format == 2;
  if (InSteps && !lossless) return DecodeInSteps(c, Frame.fragment, config, Frame.height);
  const VP8StatusCode status = WebPDecode(Frame.fragment.bytes, Frame.fragment.size, &config);
  if (status != VP8_STATUS_OK)
    return c.Fail("frame " + std::to_string(Frame.frame_num - 1) + ": libwebp: " + StatusText(status));
  return true;
}

// A still picture, straight into the bitmap's rows (through a work block when they are not one block).
bool DecodeStill(TWebpContext& c, const WebPIterator& Frame) {
  TIEBitmap& b = *c.Bitmap;
  const bool alpha = Frame.has_alpha && !c.Options.IgnoreAlpha;
  b.RemoveAlphaChannel();
  if (!b.Allocate(c.Width, c.Height, alpha ? ie32RGB : ie24RGB))
    return c.Fail("no room for the " + std::to_string(c.Width) + " x " + std::to_string(c.Height) + " picture");
  if (alpha) b.SetAlphaLocation(iaRGBA);
  uint8_t* top = nullptr;
  int64_t stride = 0;
  if (RowBlock(b, top, stride)) {
    if (!DecodePicture(c, Frame, alpha, top, stride, true)) return false;
  } else {
    const int bpp = alpha ? 4 : 3;
    std::vector<uint8_t> work;
    try {
      work.resize(size_t(c.Width) * bpp * size_t(c.Height));
    } catch (const std::bad_alloc&) {
      return c.Fail("no memory to decode the picture");
    }
    if (!DecodePicture(c, Frame, alpha, work.data(), int64_t{c.Width} * bpp, true)) return false;
    for (int y = 0; y < c.Height; ++y) {
      auto* row = static_cast<uint8_t*>(b.GetScanline(y));
      if (!row) return c.Fail("no room for row " + std::to_string(y));
      std::memcpy(row, work.data() + size_t(y) * size_t(c.Width) * bpp, size_t(c.Width) * bpp);
    }
  }
  // The fourth bytes go to the alpha channel, in the block the pixels are in.
  if (alpha) {
    b.SetPixelFormat(ie24RGB);
    if (b.PixelFormat() != ie24RGB || !b.AlphaChannelOpt()) return c.Fail("no room for the alpha channel");
  }
  return true;
}

// --- Animation

// libwebp's blend of a non-premultiplied pixel over another, to the bit.
inline void BlendPixel(const uint8_t* Src, uint8_t* Dst) {
  const uint32_t srcA = Src[3];
  if (srcA == 0) return;
  const uint32_t dstFactorA = (uint32_t{Dst[3]} * (256 - srcA)) >> 8;
  const uint32_t blendA = srcA + dstFactorA;
  const uint32_t scale = (1u << 24) / blendA;
  for (int i = 0; i < 3; ++i) Dst[i] = static_cast<uint8_t>(((Src[i] * srcA + Dst[i] * dstFactorA) * scale) >> 24);
  Dst[3] = static_cast<uint8_t>(blendA);
}

struct TRect {
  int X = 0, Y = 0, W = 0, H = 0;
  bool Covers(int Width, int Height) const { return X == 0 && Y == 0 && W == Width && H == Height; }
  bool Contains(int x, int y) const { return x >= X && x < X + W && y >= Y && y < Y + H; }
};

// The canvas of an animation after the frames drawn so far; the input front's frame cache keeps it between
// loads, so that the next frame of the same file costs one frame.
struct TWebpCanvas {
  std::unique_ptr<TIEBitmap> Pixels;  // ie32RGB, the alpha in the fourth bytes
  int Drawn = 0;                      // frames drawn
  // The last frame's rectangle; the whole canvas after a key frame disposed to the background, which leaves
  // all of it clear.
  TRect Last;
  bool LastDisposes = false;  // to the background
  std::string FileName;       // the file it shows, and that file's size
  int64_t FileSize = 0;
};

// Clears Rect of the canvas to transparent black.
bool Clear(TIEBitmap& Canvas, const TRect& Rect) {
  for (int y = Rect.Y; y < Rect.Y + Rect.H; ++y) {
    auto* row = static_cast<uint8_t*>(Canvas.GetScanline(y));
    if (!row) return false;
    std::memset(row + size_t(Rect.X) * 4, 0, size_t(Rect.W) * 4);
  }
  return true;
}

// Draws frame Number (from 1) on the canvas, after disposing of the one before.
bool DrawFrame(TWebpContext& c, TWebpCanvas& Canvas, int Number, std::vector<uint8_t>& Work) {
  const TFrame frame(c.Demux, Number);
  if (!frame.Found()) return c.Fail("frame " + std::to_string(Number - 1) + " is missing");
  // The demuxer keeps every frame inside the canvas; the clip keeps the rows safe whatever it accepts.
  const TRect rect{frame->x_offset, frame->y_offset, std::min(frame->width, c.Width - frame->x_offset),
                   std::min(frame->height, c.Height - frame->y_offset)};
  if (rect.W <= 0 || rect.H <= 0 || frame->width <= 0 || frame->height <= 0)
    return c.Fail("frame " + std::to_string(Number - 1) + " lies outside the canvas");
  const bool blends = frame->blend_method == WEBP_MUX_BLEND && frame->has_alpha;
  const bool key = Number == 1 || (!blends && rect.Covers(c.Width, c.Height)) ||
                   (Canvas.LastDisposes && Canvas.Last.Covers(c.Width, c.Height));
  TIEBitmap& pixels = *Canvas.Pixels;
  if (key) {
    if (!Clear(pixels, {0, 0, c.Width, c.Height})) return c.Fail("no room for the canvas");
  } else if (Canvas.LastDisposes && !Clear(pixels, Canvas.Last)) {
    return c.Fail("no room for the canvas");
  }
  if (!IEPixelsAllowed(int64_t{frame->width} * frame->height))
    return c.Fail("frame " + std::to_string(Number - 1) + " needs more pixels than the limit");
  const size_t rowBytes = size_t(frame->width) * 4;
  try {
    Work.resize(rowBytes * size_t(frame->height));
  } catch (const std::bad_alloc&) {
    return c.Fail("no memory for frame " + std::to_string(Number - 1));
  }
  if (!DecodePicture(c, *frame, true, Work.data(), static_cast<int64_t>(rowBytes), false)) return false;
  // Where the previous frame was cleared, libwebp copies instead of blending over transparent black.
  const bool blendAll = !key && blends && !Canvas.LastDisposes;
  const bool blendOutside = !key && blends && Canvas.LastDisposes;
  for (int y = 0; y < rect.H; ++y) {
    auto* row = static_cast<uint8_t*>(pixels.GetScanline(rect.Y + y));
    if (!row) return c.Fail("no room for the canvas");
    uint8_t* dst = row + size_t(rect.X) * 4;
    const uint8_t* src = Work.data() + size_t(y) * rowBytes;
    if (!blendAll && !blendOutside) {
      std::memcpy(dst, src, size_t(rect.W) * 4);
      continue;
    }
    for (int x = 0; x < rect.W; ++x, dst += 4, src += 4) {
      if (src[3] == 255 || (blendOutside && Canvas.Last.Contains(rect.X + x, rect.Y + y)))
        std::memcpy(dst, src, 4);
      else
        BlendPixel(src, dst);
    }
  }
  Canvas.Drawn = Number;
  Canvas.LastDisposes = frame->dispose_method == WEBP_MUX_DISPOSE_BACKGROUND;
  Canvas.Last = key && Canvas.LastDisposes ? TRect{0, 0, c.Width, c.Height} : rect;
  return true;
}

// Frames up to Index composed on Canvas (continuing from the frames it shows when they come before) and the
// canvas into the bitmap: moved, or copied when the canvas is kept for the next load.
bool DecodeAnimated(TWebpContext& c, int Index, TWebpCanvas& Canvas, bool Keep) {
  if (!Canvas.Pixels || Canvas.Drawn > Index + 1) {
    Canvas = {};
    Canvas.Pixels = std::make_unique<TIEBitmap>();
    if (!Canvas.Pixels->Allocate(c.Width, c.Height, ie32RGB))
      return c.Fail("no room for the " + std::to_string(c.Width) + " x " + std::to_string(c.Height) + " canvas");
    Canvas.Pixels->SetAlphaLocation(iaRGBA);
  }
  std::vector<uint8_t> work;
  const int first = Canvas.Drawn;
  for (int n = first + 1; n <= Index + 1; ++n) {
    if (!DrawFrame(c, Canvas, n, work)) return false;
    if (!c.Report((n - first) * 100 / (Index + 1 - first))) return false;
  }
  work = {};
  TIEBitmap& b = *c.Bitmap;
  b.RemoveAlphaChannel();
  if (!Keep) {
    b.MoveFrom(Canvas.Pixels.get());
    Canvas = {};
  } else {
    if (!b.Allocate(c.Width, c.Height, ie32RGB)) return c.Fail("no room for the picture");
    b.SetAlphaLocation(iaRGBA);
    for (int y = 0; y < c.Height; ++y) {
      const void* from = Canvas.Pixels->GetScanline(y);
      void* to = b.GetScanline(y);
      if (!from || !to) return c.Fail("no room for row " + std::to_string(y));
      std::memcpy(to, from, size_t(c.Width) * 4);
    }
  }
  b.SetPixelFormat(ie24RGB);
  if (b.PixelFormat() != ie24RGB || !b.AlphaChannelOpt()) return c.Fail("no room for the alpha channel");
  if (c.Options.IgnoreAlpha) b.RemoveAlphaChannel();
  return true;
}

// The colour profile goes with the picture; the EXIF orientation turns it when asked.
bool Finish(TWebpContext& c) {
  TIOParams& p = c.Params;
  TIEBitmap& b = *c.Bitmap;
  if (p.InputICCProfile_Assigned()) b.ColorProfile().Assign(p.InputICCProfile());
  if (p.EnableAdjustOrientation() && p.EXIF_Orientation() > 1) {
    if (!AdjustOrientation(b, p.EXIF_Orientation())) return c.Fail("no room to turn the picture upright");
    p.SetEXIF_Orientation(1);
    p.SetWidth(b.Width());
    p.SetHeight(b.Height());
  }
  c.Report(100);
  return true;
}

// The picture of frame Index into Cache's canvas (or one of its own without a cache) and the bitmap.
bool DecodePixels(TWebpContext& c, int Index, std::shared_ptr<TWebpCanvas> Canvas) {
  if (!IEPixelsAllowed(int64_t{c.Width} * c.Height))
    return c.Fail("the " + std::to_string(c.Width) + " x " + std::to_string(c.Height) +
                  " picture needs more pixels than the limit");
  if (!c.Animated) {
    const TFrame frame(c.Demux, 1);
    return DecodeStill(c, *frame) && Finish(c);
  }
  TWebpCanvas own;
  return DecodeAnimated(c, Index, Canvas ? *Canvas : own, Canvas != nullptr) && Finish(c);
}

void DecodeWebp(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  TWebpContext c(Bitmap, IOParams, Progress, Options);
  const int index = std::max(IOParams.ImageIndex(), 0);
  if (!c.Report(0) || !Open(c, Stream) || !ReadParams(c, index) || Options.ParamsOnly) return;
  if (!Bitmap) return Abort(Progress);
  DecodePixels(c, index, nullptr);
}

int WebpFrameCount(vcl::TStream& Stream) {
  TIEStreamPositionGuard keep(Stream);
  TIEParamsOnlyRead scratch;
  TWebpContext c(nullptr, scratch.Params, scratch.Progress, scratch.Options);
  return Open(c, Stream) ? c.Frames : 0;
}

}  // namespace

int IELoadWebp(vcl::TStream& Stream, const std::string& FileName, TIEBitmap& Target, TIOParams& IOParams,
               TProgressRec& Progress, std::shared_ptr<void>& Cache, bool UseCache) {
  const TIEReadOptions options;
  TWebpContext c(&Target, IOParams, Progress, options);
  const int index = std::max(IOParams.ImageIndex(), 0);
  if (!c.Report(0) || !Open(c, Stream) || !ReadParams(c, index)) return c.Frames;
  // A canvas of the same file that shows this frame or the one before is continued; an aborted load leaves
  // the cache empty.
  std::shared_ptr<TWebpCanvas> canvas;
  const bool cached = UseCache && !FileName.empty();
  if (cached) {
    canvas = std::static_pointer_cast<TWebpCanvas>(std::exchange(Cache, nullptr));
    if (!canvas || canvas->FileName != FileName || canvas->FileSize != static_cast<int64_t>(c.Data.size()))
      canvas = std::make_shared<TWebpCanvas>();
  }
  if (DecodePixels(c, index, canvas) && canvas) {
    canvas->FileName = FileName;
    canvas->FileSize = static_cast<int64_t>(c.Data.size());
    Cache = std::move(canvas);
  }
  return c.Frames;
}

bool ProbeWebp(const TIEProbeHead& Head) { return Head.Equals(0, "RIFF") && Head.Equals(8, "WEBP"); }

// libwebp's lossless coding gives any number of pixels of one colour from zero-bit codes and VP8 skips blocks
// for a fraction of a bit: the format bounds nothing, MaxLoadPixels does.
const TIEReaderDescriptor kWebpReader{.FileType = iftWEBP,
                                      .FullName = "WebP",
                                      .Extensions = "WEBP",
                                      .Probe = ProbeWebp,
                                      .ProbeOrder = 650,
                                      .Decode = DecodeWebp,
                                      .FrameCount = WebpFrameCount,
                                      .Expansion = 0};

}  // namespace ie
