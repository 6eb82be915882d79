// JPEG XL over libjxl. A file is a bare code stream (FF 0A) or an ISO base media container (the 12-byte
// "JXL " signature box, "ftyp", the code stream in "jxlc" or "jxlp" boxes, metadata in "Exif" and "xml " boxes,
// which may be Brotli-compressed in "brob" boxes). libjxl parses and decodes everything; it composes the frames
// of an animation on the canvas (coalescing), turns the picture by the code stream's orientation unless told
// not to, converts XYB to the colour encoding it reports for the pixels, and describes that encoding as an ICC
// profile. This file checks the declared size before any pixel is decoded, gives libjxl the whole file
// (progress and abort between frames) and lands the pixel runs libjxl hands out, from its worker threads,
// straight in the bitmap's rows.
//
// libjxl reports failures by status only, without a text: a failure names the stage it happened in.
#include "imaging/codecs/jxl.h"

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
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
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

constexpr size_t kMaxBox = size_t{16} << 20;  // the largest metadata box kept (after decompression)

struct TJxlDeleter {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};

// How the pixels land: the bitmap's rows and the sample layout libjxl is asked for.
struct TJxlTarget {
  std::vector<uint8_t*> Rows, AlphaRows;  // AlphaRows empty without alpha
  int Width = 0;
  int Channels = 3;       // in libjxl's output: colour (1 or 3) and alpha
  bool Grey = false;      // one colour channel
  TIEPixelFormat Format = ie24RGB;
  JxlDataType Type = JXL_TYPE_UINT8;
};

// The state of one read.
struct TJxlContext {
  TJxlContext(TIEBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress, const TIEReadOptions& Options)
      : Bitmap(Bitmap), Params(Params), Progress(Progress), Options(Options) {}
  ~TJxlContext() {
    Decoder.reset();
    if (Runner) JxlThreadParallelRunnerDestroy(Runner);
  }
  TJxlContext(const TJxlContext&) = delete;
  TJxlContext& operator=(const TJxlContext&) = delete;

  TIEBitmap* Bitmap;
  TIOParams& Params;
  TProgressRec& Progress;
  const TIEReadOptions& Options;
  std::span<const uint8_t> Data;  // the file
  std::unique_ptr<JxlDecoder, TJxlDeleter> Decoder;
  void* Runner = nullptr;
  JxlBasicInfo Info{};
  int Width = 0, Height = 0;  // as the picture is handed out (turned when the orientation is applied)
  bool Turn = false;
  int Frames = 0;             // frames seen so far
  std::vector<uint8_t> Box;   // the metadata box being read
  std::string BoxType;
  TJxlTarget Target;
  int LastPercent = -1;

  bool Fail(std::string_view Why) {
    ie::Fail(Progress, Why);
    return false;
  }
  bool Report(int Percent) { return ReportProgress(Progress, Percent, LastPercent); }
};

// The file's bytes from the stream's position into File.
bool ReadFile(TJxlContext& c, vcl::TStream& Stream, std::vector<uint8_t>& File) {
  const int64_t left = std::max<int64_t>(Stream.Size() - Stream.Position(), 0);
  const int64_t available = c.Options.BlockSize > 0 ? std::min(c.Options.BlockSize, left) : left;
  try {
    File.resize(static_cast<size_t>(available));
  } catch (const std::bad_alloc&) {
    return c.Fail("no memory for the file's " + std::to_string(available) + " bytes");
  }
  if (ReadUpTo(Stream, File.data(), available) != available) return c.Fail("the stream could not be read");
  if (JxlSignatureCheck(File.data(), File.size()) < JXL_SIG_CODESTREAM) return c.Fail("not a JPEG XL file");
  c.Data = File;
  return true;
}

// The TIFF structure of an EXIF box follows a 32-bit offset to it.
void KeepBox(TJxlContext& c) {
  if (c.BoxType.empty()) return;
  const size_t size = c.Box.size() - JxlDecoderReleaseBoxBuffer(c.Decoder.get());
  const std::string type = std::exchange(c.BoxType, {});
  if (type == "xml ") {
    c.Params.SetXMP_Info(std::string(c.Box.begin(), c.Box.begin() + static_cast<long>(size)));
  } else if (size >= 4) {
    const uint32_t offset = TIEByteReader(c.Box).read_u32be();
    if (offset > size - 4) return;
    const uint8_t* tiff = c.Box.data() + 4 + offset;
    const size_t length = size - 4 - offset;
    c.Params.LoadEXIFFromBuffer(tiff, length, length >= 4 && std::memcmp(tiff, "Exif", 4) == 0);
    // The code stream's orientation is the one applied.
    c.Params.SetEXIF_Orientation(c.Turn ? 1 : static_cast<int>(c.Info.orientation));
  }
}

// An EXIF or XMP box starts: it is read into Box, which grows while libjxl asks for more room.
bool StartBox(TJxlContext& c) {
  JxlBoxType type;
  if (JxlDecoderGetBoxType(c.Decoder.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS) return true;
  const std::string_view name(type, 4);
  if (name != "Exif" && name != "xml ") return true;
  c.BoxType = name;
  c.Box.resize(65536);
  return JxlDecoderSetBoxBuffer(c.Decoder.get(), c.Box.data(), c.Box.size()) == JXL_DEC_SUCCESS;
}

bool GrowBox(TJxlContext& c) {
  const size_t used = c.Box.size() - JxlDecoderReleaseBoxBuffer(c.Decoder.get());
  if (c.Box.size() >= kMaxBox) {
    c.BoxType.clear();  // too large to keep: passed over
    return true;
  }
  c.Box.resize(std::min(kMaxBox, c.Box.size() * 2));
  return JxlDecoderSetBoxBuffer(c.Decoder.get(), c.Box.data() + used, c.Box.size() - used) == JXL_DEC_SUCCESS;
}

void ReadBasicInfo(TJxlContext& c) {
  const JxlBasicInfo& i = c.Info;
  const bool across = c.Turn && i.orientation >= JXL_ORIENT_TRANSPOSE;  // 5 to 8 exchange width and height
  c.Width = static_cast<int>(across ? i.ysize : i.xsize);
  c.Height = static_cast<int>(across ? i.xsize : i.ysize);
  TIOParams& p = c.Params;
  p.SetWidth(c.Width);
  p.SetHeight(c.Height);
  p.OriginalWidth = c.Width;
  p.OriginalHeight = c.Height;
  p.BitsPerSample = static_cast<int>(i.bits_per_sample);
  p.SamplesPerPixel = static_cast<int>(i.num_color_channels) + (i.alpha_bits > 0 ? 1 : 0);
  p.Lossless = i.uses_original_profile != 0;
  p.JXL_LoopCount = static_cast<int>(i.animation.num_loops);
  p.SetEXIF_Orientation(c.Turn ? 1 : static_cast<int>(i.orientation));
}

void ReadColour(TJxlContext& c) {
  size_t size = 0;
  if (JxlDecoderGetICCProfileSize(c.Decoder.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) != JXL_DEC_SUCCESS ||
      size == 0)
    return;
  std::vector<uint8_t> icc(size);
  if (JxlDecoderGetColorAsICCProfile(c.Decoder.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, icc.data(), size) ==
      JXL_DEC_SUCCESS)
    c.Params.InputICCProfile()->LoadFromBuffer(icc.data(), icc.size());
}

// The frame's delay in milliseconds, from ticks of tps_denominator / tps_numerator seconds.
void ReadFrameHeader(TJxlContext& c) {
  JxlFrameHeader header;
  if (JxlDecoderGetFrameHeader(c.Decoder.get(), &header) != JXL_DEC_SUCCESS || !c.Info.have_animation) return;
  const double ms = c.Info.animation.tps_numerator
                        ? 1000.0 * header.duration * c.Info.animation.tps_denominator / c.Info.animation.tps_numerator
                        : 0;
  c.Params.JXL_DelayTime = static_cast<int>(std::min(std::round(ms), 2147483647.0));
}

// Pixel runs from libjxl, on any of its threads, into distinct parts of the rows.
void StoreRun(void* Opaque, size_t X, size_t Y, size_t Count, const void* Pixels) {
  const TJxlTarget& t = *static_cast<const TJxlTarget*>(Opaque);
  if (Y >= t.Rows.size() || X >= size_t(t.Width)) return;
  const size_t n = std::min(Count, size_t(t.Width) - X);
  const int colour = t.Grey ? 1 : 3;
  uint8_t* alpha = t.AlphaRows.empty() ? nullptr : t.AlphaRows[Y] + X;
  switch (t.Type) {
    case JXL_TYPE_UINT8: {
      const auto* in = static_cast<const uint8_t*>(Pixels);
      uint8_t* out = t.Rows[Y];
      for (size_t i = 0; i < n; ++i, in += t.Channels) {
        if (t.Format == ie8g) {
          out[X + i] = in[0];
        } else {
          uint8_t* px = out + 3 * (X + i);
          px[0] = in[t.Grey ? 0 : 2];
          px[1] = in[t.Grey ? 0 : 1];
          px[2] = in[0];
        }
        if (alpha) alpha[i] = in[colour];
      }
      break;
    }
    case JXL_TYPE_UINT16: {
      const auto* in = static_cast<const uint16_t*>(Pixels);
      auto* out = reinterpret_cast<uint16_t*>(t.Rows[Y]);
      for (size_t i = 0; i < n; ++i, in += t.Channels) {
        if (t.Format == ie16g) {
          out[X + i] = in[0];
        } else {
          for (int k = 0; k < 3; ++k) out[3 * (X + i) + size_t(k)] = in[t.Grey ? 0 : k];
        }
        if (alpha) alpha[i] = static_cast<uint8_t>((in[colour] * 255u + 32767u) / 65535u);
      }
      break;
    }
    case JXL_TYPE_FLOAT: {
      const auto* in = static_cast<const float*>(Pixels);
      auto* out = reinterpret_cast<float*>(t.Rows[Y]);
      for (size_t i = 0; i < n; ++i, in += t.Channels) {
        out[X + i] = in[0];
        if (alpha) alpha[i] = static_cast<uint8_t>(std::lround(std::clamp(in[1], 0.0f, 1.0f) * 255));
      }
      break;
    }
    default: break;
  }
}

// The bitmap and the output format for the picture: 8-bit RGB unless the native formats are asked for, which
// keep grey as grey, deeper samples in 16 bits and floating-point grey as float.
bool PrepareTarget(TJxlContext& c) {
  const JxlBasicInfo& i = c.Info;
  TJxlTarget& t = c.Target;
  const bool native = c.Params.NativePixelFormat;
  const bool alpha = i.alpha_bits > 0 && !c.Options.IgnoreAlpha;
  const bool floating = i.exponent_bits_per_sample > 0;
  t.Grey = i.num_color_channels == 1;
  t.Width = c.Width;
  t.Channels = (t.Grey ? 1 : 3) + (alpha ? 1 : 0);
  if (!native || (i.bits_per_sample <= 8 && !floating)) {
    t.Format = native && t.Grey ? ie8g : ie24RGB;
    t.Type = JXL_TYPE_UINT8;
  } else if (floating && t.Grey) {
    t.Format = ie32f;
    t.Type = JXL_TYPE_FLOAT;
  } else {
    t.Format = t.Grey ? ie16g : ie48RGB;
    t.Type = JXL_TYPE_UINT16;
  }
  TIEBitmap& b = *c.Bitmap;
  b.RemoveAlphaChannel();
  if (!b.Allocate(c.Width, c.Height, t.Format) || b.PixelFormat() != t.Format)
    return c.Fail("no room for the " + std::to_string(c.Width) + " x " + std::to_string(c.Height) + " picture");
  t.Rows = IEResidentRows(b);
  if (t.Rows.empty()) return c.Fail("the picture's rows are not in memory");
  if (alpha) {
    TIEBitmap* channel = b.AlphaChannel();
    if (!channel) return c.Fail("no room for the alpha channel");
    t.AlphaRows = IEResidentRows(*channel);
    if (t.AlphaRows.empty()) return c.Fail("the alpha channel's rows are not in memory");
    channel->SetFull(false);
  }
  const JxlPixelFormat format{static_cast<uint32_t>(t.Channels), t.Type, JXL_NATIVE_ENDIAN, 0};
  if (JxlDecoderSetImageOutCallback(c.Decoder.get(), &format, StoreRun, &t) != JXL_DEC_SUCCESS)
    return c.Fail("libjxl refused the output format");
  return true;
}

// Runs the decoder over the file, for frame Index when pixels are wanted; with ParamsOnly up to the colour
// encoding, and with Count through every frame header (no pixels).
bool Run(TJxlContext& c, int Index, bool Count) {
  c.Decoder.reset(JxlDecoderCreate(nullptr));
  if (!c.Decoder) return c.Fail("libjxl: out of memory");
  JxlDecoder* d = c.Decoder.get();
  const bool pixels = !Count && !c.Options.ParamsOnly;
  int events = JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_BOX;
  if (pixels) events |= JXL_DEC_FULL_IMAGE;
  if (Count) events = JXL_DEC_BASIC_INFO | JXL_DEC_FRAME;
  if (JxlDecoderSubscribeEvents(d, events) != JXL_DEC_SUCCESS) return c.Fail("libjxl refused the events");
  c.Turn = c.Params.EnableAdjustOrientation();
  JxlDecoderSetKeepOrientation(d, c.Turn ? JXL_FALSE : JXL_TRUE);
  JxlDecoderSetUnpremultiplyAlpha(d, JXL_TRUE);
  JxlDecoderSetDecompressBoxes(d, JXL_TRUE);
  if (pixels) {
    c.Runner = JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads());
    if (c.Runner && JxlDecoderSetParallelRunner(d, JxlThreadParallelRunner, c.Runner) != JXL_DEC_SUCCESS)
      return c.Fail("libjxl refused its worker threads");
  }
  // The whole file at once: libjxl decodes a frame fastest with all its data there (given in pieces it runs a
  // third slower), so progress and abort come between frames.
  const size_t size = c.Data.size();
  JxlDecoderSetInput(d, c.Data.data(), size);
  JxlDecoderCloseInput(d);
  bool basic = false, colour = false;
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(d);
    switch (status) {
      case JXL_DEC_ERROR:
        return c.Fail(!basic ? "libjxl: damaged header" : "libjxl: damaged data in frame " + std::to_string(c.Frames - 1));
      case JXL_DEC_NEED_MORE_INPUT:
        return c.Fail("truncated: the file ends " + std::string(basic ? "inside frame " + std::to_string(c.Frames - 1)
                                                                       : "inside the header"));
      case JXL_DEC_BASIC_INFO:
        if (JxlDecoderGetBasicInfo(d, &c.Info) != JXL_DEC_SUCCESS) return c.Fail("libjxl: damaged header");
        basic = true;
        ReadBasicInfo(c);
        if (c.Width <= 0 || c.Height <= 0) return c.Fail("the picture declares no size");
        // Before libjxl allocates a frame: the declared size against the limits.
        if (pixels && !IEPixelsAllowed(int64_t{c.Width} * c.Height))
          return c.Fail("the " + std::to_string(c.Width) + " x " + std::to_string(c.Height) +
                        " picture needs more pixels than the limit");
        if (Index > 0) JxlDecoderSkipFrames(d, static_cast<size_t>(Index));
        c.Frames = Index;
        break;
      case JXL_DEC_COLOR_ENCODING:
        colour = true;
        ReadColour(c);
        break;
      case JXL_DEC_FRAME:
        ++c.Frames;
        if (!Count) {
          ReadFrameHeader(c);
          if (!pixels && colour) return true;
          if (!c.Report(50)) return false;
        }
        break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
        if (!PrepareTarget(c)) return false;
        break;
      case JXL_DEC_FULL_IMAGE:
        // The frame asked for is in; what follows (metadata boxes after the code stream among it) is read on.
        if (!Count) JxlDecoderSkipFrames(d, 1u << 30);
        break;
      case JXL_DEC_BOX:
        KeepBox(c);
        if (!StartBox(c)) return c.Fail("libjxl refused a box buffer");
        break;
      case JXL_DEC_BOX_NEED_MORE_OUTPUT:
        if (!GrowBox(c)) return c.Fail("libjxl refused a box buffer");
        break;
      case JXL_DEC_SUCCESS:
        KeepBox(c);
        if (Count || !pixels) return basic;
        if (c.Target.Rows.empty())
          return c.Fail("frame " + std::to_string(Index) + " asked for, the file has " + std::to_string(c.Frames));
        return true;
      default:
        return c.Fail("libjxl: unexpected status " + std::to_string(static_cast<int>(status)));
    }
  }
}

void DecodeJxl(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
               const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  TJxlContext c(Bitmap, IOParams, Progress, Options);
  std::vector<uint8_t> file;
  if (!c.Report(0) || !ReadFile(c, Stream, file)) return;
  const int index = std::max(IOParams.ImageIndex(), 0);
  {
    // The frame count first: an animation's frames are counted from their headers, without their pixels,
    // and without progress of their own.
    TProgressRec quiet;
    quiet.Aborting = Progress.Aborting;
    quiet.AbortRequest = Progress.AbortRequest;
    quiet.Reason = Progress.Reason;
    TJxlContext count(nullptr, IOParams, quiet, Options);
    count.Data = c.Data;
    if (!Run(count, 0, true)) return;
    IOParams.SetImageCount(count.Frames);
    if (index >= count.Frames) {
      c.Fail("frame " + std::to_string(index) + " asked for, the file has " + std::to_string(count.Frames));
      return;
    }
  }
  IOParams.SetImageIndex(index);
  if (!Options.ParamsOnly && !Bitmap) return Abort(Progress);
  if (!Run(c, index, false) || Options.ParamsOnly) return;
  if (IOParams.InputICCProfile_Assigned()) Bitmap->ColorProfile().Assign(IOParams.InputICCProfile());
  c.Report(100);
}

int JxlFrameCount(vcl::TStream& Stream) {
  TIEStreamPositionGuard keep(Stream);
  TIEParamsOnlyRead scratch;
  TJxlContext c(nullptr, scratch.Params, scratch.Progress, scratch.Options);
  std::vector<uint8_t> file;
  return ReadFile(c, Stream, file) && Run(c, 0, true) ? c.Frames : 0;
}

}  // namespace

bool ProbeJxl(const TIEProbeHead& Head) {
  return JxlSignatureCheck(Head.Bytes.data(), std::min<size_t>(Head.Bytes.size(), 12)) >= JXL_SIG_CODESTREAM;
}

// Modular coding gives any number of pixels of one colour from zero-bit entropy codes: the format bounds
// nothing, MaxLoadPixels does.
const TIEReaderDescriptor kJxlReader{.FileType = iftJXL,
                                     .FullName = "JPEG XL",
                                     .Extensions = "JXL",
                                     .Probe = ProbeJxl,
                                     .ProbeOrder = 680,
                                     .Decode = DecodeJxl,
                                     .FrameCount = JxlFrameCount,
                                     .Expansion = 0};

}  // namespace ie
