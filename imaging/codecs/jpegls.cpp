// JPEG-LS over CharLS (its C interface). CharLS decodes a whole frame into one buffer: one plane per component
// when the components are in separate scans (interleave mode none), pixel by pixel otherwise, in bytes up to 8
// bits a sample and in 16-bit words above. This file checks the frame against its data and the read's budget,
// hands CharLS its buffer, and passes the rows on pixel by pixel.
#include "imaging/codecs/jpegls.h"

#include <charls/charls.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

struct TDecoderDeleter {
  void operator()(charls_jpegls_decoder* d) const { charls_jpegls_decoder_destroy(d); }
};
using TDecoder = std::unique_ptr<charls_jpegls_decoder, TDecoderDeleter>;

std::string CharlsReason(charls_jpegls_errc Error) {
  return std::string("JPEG-LS: ") + charls_get_error_message(Error);
}

// A decoder over Data with its header read, and the frame it describes.
TDecoder OpenDecoder(std::span<const uint8_t> Data, TIEJpegLsFrame& Frame, std::string& Reason) {
  if (Data.empty()) {  // CharLS takes no buffer of nothing
    Reason = "no JPEG-LS data";
    return nullptr;
  }
  TDecoder d(charls_jpegls_decoder_create());
  if (!d) {
    Reason = kIENoRoomReason;
    return nullptr;
  }
  charls_spiff_header spiff{};
  int32_t spiffFound = 0;
  charls_jpegls_errc e = charls_jpegls_decoder_set_source_buffer(d.get(), Data.data(), Data.size());
  if (e == charls::jpegls_errc::success) e = charls_jpegls_decoder_read_spiff_header(d.get(), &spiff, &spiffFound);
  if (e == charls::jpegls_errc::success) e = charls_jpegls_decoder_read_header(d.get());
  charls_frame_info info{};
  int32_t nearLossless = 0;
  charls_interleave_mode mode = charls::interleave_mode::none;
  charls_jpegls_pc_parameters preset{};
  if (e == charls::jpegls_errc::success) e = charls_jpegls_decoder_get_frame_info(d.get(), &info);
  if (e == charls::jpegls_errc::success) e = charls_jpegls_decoder_get_near_lossless(d.get(), 0, &nearLossless);
  if (e == charls::jpegls_errc::success) e = charls_jpegls_decoder_get_interleave_mode(d.get(), &mode);
  if (e == charls::jpegls_errc::success) e = charls_jpegls_decoder_get_preset_coding_parameters(d.get(), 0, &preset);
  if (e != charls::jpegls_errc::success) {
    Reason = CharlsReason(e);
    return nullptr;
  }
  if (info.width == 0 || info.height == 0 || info.width > INT32_MAX || info.height > INT32_MAX ||
      info.bits_per_sample < 2 || info.bits_per_sample > 16 || info.component_count < 1 ||
      info.component_count > 4) {
    Reason = "JPEG-LS: a frame of " + std::to_string(info.component_count) + " components of " +
             std::to_string(info.bits_per_sample) + " bits is not read";
    return nullptr;
  }
  if (static_cast<double>(info.width) * info.height > static_cast<double>(Data.size()) * kJpegLsExpansion) {
    Reason = "JPEG-LS: declares " + std::to_string(info.width) + " x " + std::to_string(info.height) + " from " +
             std::to_string(Data.size()) + " bytes";
    return nullptr;
  }
  Frame.Width = static_cast<int>(info.width);
  Frame.Height = static_cast<int>(info.height);
  Frame.BitsPerSample = info.bits_per_sample;
  Frame.Components = info.component_count;
  Frame.NearLossless = nearLossless;
  Frame.InterleaveMode = static_cast<int>(mode);
  const int top = (1 << info.bits_per_sample) - 1;
  Frame.MaxValue = preset.maximum_sample_value > 0 ? std::min(preset.maximum_sample_value, top) : top;
  return d;
}

}  // namespace

bool ReadJpegLsHeader(std::span<const uint8_t> Data, TIEJpegLsFrame& Frame, std::string& Reason) {
  return OpenDecoder(Data, Frame, Reason) != nullptr;
}

bool DecodeJpegLs(std::span<const uint8_t> Data, const TIEJpegLsRowSink& Row, std::string& Reason) {
  // CharLS reads zero bits past the end of its buffer, and a code of zeros that never ends costs it seconds
  // (about 2^32 bits): the data it is given always ends at an end of image marker, where it stops.
  std::vector<uint8_t> ended;
  if (Data.size() < 2 || Data[Data.size() - 2] != 0xFF || Data[Data.size() - 1] != 0xD9) {
    try {
      ended.reserve(Data.size() + 2);
      ended.assign(Data.begin(), Data.end());
      ended.insert(ended.end(), {0xFF, 0xD9});
    } catch (const std::bad_alloc&) {
      Reason = kIENoRoomReason;
      return false;
    }
    Data = ended;
  }
  TIEJpegLsFrame f;
  TDecoder d = OpenDecoder(Data, f, Reason);
  if (!d) return false;
  const int64_t pixels = int64_t{f.Width} * f.Height;
  if (!IEPixelsAllowed(pixels)) {
    Reason = "JPEG-LS: the picture needs more than the pixel limit";
    return false;
  }
  const size_t bytes = f.BitsPerSample > 8 ? 2 : 1;
  const size_t width = static_cast<size_t>(f.Width), components = static_cast<size_t>(f.Components);
  std::vector<uint8_t> buffer;
  std::vector<uint16_t> line;
  try {
    size_t size = 0;
    const charls_jpegls_errc e = charls_jpegls_decoder_get_destination_size(d.get(), 0, &size);
    if (e != charls::jpegls_errc::success) {
      Reason = CharlsReason(e);
      return false;
    }
    buffer.resize(size);
    line.resize(width * components);
  } catch (const std::bad_alloc&) {
    Reason = kIENoRoomReason;
    return false;
  }
  const charls_jpegls_errc e = charls_jpegls_decoder_decode_to_buffer(d.get(), buffer.data(), buffer.size(), 0);
  if (e != charls::jpegls_errc::success) {
    Reason = CharlsReason(e);
    return false;
  }
  // Planes (interleave mode none) or pixels in order, each sample a byte or a native 16-bit word.
  const bool planar = f.InterleaveMode == 0 && components > 1;
  const size_t plane = width * static_cast<size_t>(f.Height);
  for (int y = 0; y < f.Height; ++y) {
    for (size_t c = 0; c < components; ++c)
      for (size_t x = 0; x < width; ++x) {
        const size_t i = planar ? c * plane + static_cast<size_t>(y) * width + x
                                : (static_cast<size_t>(y) * width + x) * components + c;
        uint16_t v;
        if (bytes == 1) {
          v = buffer[i];
        } else {
          std::memcpy(&v, &buffer[2 * i], 2);
        }
        line[x * components + c] = v;
      }
    if (!Row(y, line.data())) return true;
  }
  return true;
}

namespace {

// A JPEG-LS stream: the start of image, then markers up to a frame header that is SOF55 (a SPIFF header, an
// LSE segment or comments may come first).
bool ProbeJpegLs(const TIEProbeHead& Head) {
  if (Head.At(0) != 0xFF || Head.At(1) != 0xD8) return false;
  for (size_t at = 2; Head.Has(at + 4) && Head.At(at) == 0xFF;) {
    const uint8_t marker = Head.At(at + 1);
    if (marker == 0xF7) return true;
    if ((marker >= 0xC0 && marker <= 0xCF) || marker == 0xDA || marker == 0xD9) return false;
    at += 2 + Head.U16BE(at + 2);
  }
  return false;
}

// Samples up to MaxValue to the 8 or 16 bits of the bitmap's channels.
uint16_t Scale(uint32_t v, uint32_t Max, uint32_t Top) {
  if (Max == Top) return static_cast<uint16_t>(v);
  return static_cast<uint16_t>((std::min(v, Max) * Top + Max / 2) / Max);
}

void DecodeJpegLsEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                       const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  std::vector<uint8_t> data;
  try {
    const int64_t size = std::max<int64_t>(0, (Options.BlockSize ? Options.BlockSize : Stream.Size()) -
                                                  (Options.BlockSize ? 0 : Stream.Position()));
    data.resize(static_cast<size_t>(size));
    data.resize(static_cast<size_t>(ReadUpTo(Stream, data.data(), size)));
  } catch (const std::bad_alloc&) {
    return Fail(Progress, kIENoRoomReason);
  } catch (...) {
    return Fail(Progress, "the stream could not be read");
  }
  TIEJpegLsFrame f;
  std::string reason;
  if (!ReadJpegLsHeader(data, f, reason)) return Fail(Progress, reason);
  TIOParams& p = IOParams;
  p.SetWidth(f.Width);
  p.SetHeight(f.Height);
  p.OriginalWidth = f.Width;
  p.OriginalHeight = f.Height;
  p.BitsPerSample = f.BitsPerSample;
  p.SamplesPerPixel = f.Components;
  p.SetImageCount(1);
  p.FreeColorMap();
  if (Options.ParamsOnly) return;
  if (!Bitmap) return Fail(Progress, "no bitmap to decode into");
  const bool colour = f.Components >= 3, alpha = f.Components == 2 || f.Components == 4;
  const bool sixteen = f.BitsPerSample > 8 && p.NativePixelFormat;
  const TIEPixelFormat format = !p.NativePixelFormat ? ie24RGB
                                : colour             ? (sixteen ? ie48RGB : ie24RGB)
                                                     : (sixteen ? ie16g : ie8g);
  if (!Bitmap->Allocate(f.Width, f.Height, format)) return Fail(Progress, kIENoRoomReason);
  TIEBitmap* alphaChannel = alpha && !Options.IgnoreAlpha ? Bitmap->AlphaChannel() : nullptr;
  if (alpha && !Options.IgnoreAlpha && !alphaChannel) return Fail(Progress, kIENoRoomReason);
  const uint32_t max = static_cast<uint32_t>(f.MaxValue);
  const int channels = colour ? 3 : 1;
  Progress.per1 = 100.0 / f.Height;
  int last = -1;
  bool stored = true;
  const bool ok = DecodeJpegLs(
      data,
      [&](int y, const uint16_t* s) {
        void* row = Bitmap->GetScanline(y);
        if (!row) return stored = false;
        const int n = f.Components;
        for (int x = 0; x < f.Width; ++x, s += n) {
          if (format == ie16g) {
            static_cast<uint16_t*>(row)[x] = Scale(s[0], max, 65535);
          } else if (format == ie8g) {
            static_cast<uint8_t*>(row)[x] = static_cast<uint8_t>(Scale(s[0], max, 255));
          } else if (format == ie48RGB) {
            for (int c = 0; c < 3; ++c) static_cast<uint16_t*>(row)[3 * x + c] = Scale(s[c], max, 65535);
          } else {  // blue, green, red; grey into all three
            for (int c = 0; c < 3; ++c) {
              const uint32_t v = Scale(s[channels == 3 ? c : 0], max, 65535);
              static_cast<uint8_t*>(row)[3 * x + 2 - c] = static_cast<uint8_t>(v >> 8);
            }
          }
          if (alphaChannel)
            static_cast<uint8_t*>(alphaChannel->GetScanline(y))[x] = static_cast<uint8_t>(Scale(s[n - 1], max, 65535) >> 8);
        }
        return ReportProgress(Progress, static_cast<int>(y * Progress.per1), last);
      },
      reason);
  if (!ok) return Fail(Progress, reason);
  if (!stored) return Fail(Progress, kIENoRoomReason);
}

}  // namespace



const TIEReaderDescriptor kJpegLsReader{.FileType = iftJPEGLS,
                                        .FullName = "JPEG-LS",
                                        .Extensions = "JLS",
                                        .Probe = ProbeJpegLs,
                                        .ProbeOrder = 1790,  // before JPEG, whose start it shares
                                        .Decode = DecodeJpegLsEntry,
                                        .Expansion = kJpegLsExpansion};

}  // namespace ie
