// JPEG-LS pictures made with CharLS's encoder in memory, for tests and fuzz seeds.
#pragma once
#include <charls/charls.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace ietest {

// Encodes generated samples with CharLS into a byte vector. EncodeJpegLs lays the samples out as
// the interleave mode requires, configures the encoder, lets it write into a buffer sized from its
// own estimate and trims that to the bytes written. Once a call fails the later steps are skipped,
// the encoder is destroyed and the result is empty.
struct TJpegLsSpec {
  int Width = 5, Height = 3;
  int Bits = 8;  // 2..16
  int Components = 1;
  int Near = 0;        // 0: lossless
  int Interleave = 0;  // 0 none, 1 line, 2 sample
  bool Spiff = false;  // a standard SPIFF header first
  // Sample c of pixel (x, y); by default a gradient that differs per component.
  std::function<uint16_t(int x, int y, int c)> Sample{};
};

// Only the default gradient is wrapped to Bits: at 8 bits, x = 2, y = 1, c = 1 gives 1184 % 256 =
// 160. Values from Sample pass through unchanged.
inline uint16_t JpegLsSample(const TJpegLsSpec& s, int x, int y, int c) {
  if (s.Sample) return s.Sample(x, y, c);
  return static_cast<uint16_t>((x * 37 + y * 101 + c * 1009) % (1 << s.Bits));
}

// The stream, or nothing when CharLS refuses the layout asked for.
inline std::vector<uint8_t> EncodeJpegLs(const TJpegLsSpec& s) {
  const size_t bytes = s.Bits > 8 ? 2 : 1, n = static_cast<size_t>(s.Width) * s.Height;
  std::vector<uint8_t> in(n * s.Components * bytes);
  for (int y = 0; y < s.Height; ++y)
    for (int x = 0; x < s.Width; ++x)
      for (int c = 0; c < s.Components; ++c) {
        const size_t p = static_cast<size_t>(y) * s.Width + x;
        // Without interleaving the components are whole planes; both other modes take pixel by
        // pixel input. In a 5 x 3 picture of 3 components, pixel 1 of component 2 is sample 31 or
        // sample 5.
        const size_t i = s.Interleave == 0 ? c * n + p : p * s.Components + c;
        const uint16_t v = JpegLsSample(s, x, y, c);
        if (bytes == 1) in[i] = static_cast<uint8_t>(v);
        else std::memcpy(&in[2 * i], &v, 2);
      }
  charls_jpegls_encoder* e = charls_jpegls_encoder_create();
  charls_frame_info info{static_cast<uint32_t>(s.Width), static_cast<uint32_t>(s.Height), s.Bits, s.Components};
  std::vector<uint8_t> out;
  size_t size = 0;
  bool ok = charls_jpegls_encoder_set_frame_info(e, &info) == charls::jpegls_errc::success &&
            charls_jpegls_encoder_set_near_lossless(e, s.Near) == charls::jpegls_errc::success &&
            charls_jpegls_encoder_set_interleave_mode(e, static_cast<charls_interleave_mode>(s.Interleave)) ==
                charls::jpegls_errc::success &&
            charls_jpegls_encoder_get_estimated_destination_size(e, &size) == charls::jpegls_errc::success;
  if (ok) {
    // The encoder writes directly into this storage, so out must not be resized again until
    // encoding has ended.
    out.resize(size + 1024);
    ok = charls_jpegls_encoder_set_destination_buffer(e, out.data(), out.size()) == charls::jpegls_errc::success;
  }
  if (ok && s.Spiff)
    ok = charls_jpegls_encoder_write_standard_spiff_header(
             e, s.Components == 3 ? charls::spiff_color_space::rgb : charls::spiff_color_space::grayscale,
             charls::spiff_resolution_units::dots_per_inch, 72, 72) == charls::jpegls_errc::success;
  if (ok) ok = charls_jpegls_encoder_encode_from_buffer(e, in.data(), in.size(), 0) == charls::jpegls_errc::success;
  size_t written = 0;
  if (ok) ok = charls_jpegls_encoder_get_bytes_written(e, &written) == charls::jpegls_errc::success;
  charls_jpegls_encoder_destroy(e);
  if (!ok) return {};
  out.resize(written);
  return out;
}

}  // namespace ietest
