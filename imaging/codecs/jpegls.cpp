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
  TIEJpegLsFrame f;
  TDecoder d = OpenDecoder(Data, f, Reason);
  if (!d) return false;
  const int64_t pixels = int64_t{f.Width} * f.Height;
  if (static_cast<double>(pixels) > static_cast<double>(Data.size()) * kJpegLsExpansion) {
    Reason = "JPEG-LS: declares " + std::to_string(f.Width) + " x " + std::to_string(f.Height) + " from " +
             std::to_string(Data.size()) + " bytes";
    return false;
  }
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

}  // namespace ie
