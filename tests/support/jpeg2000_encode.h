// JPEG 2000 pictures made with OpenJPEG's encoder in memory, for the reader's tests and benchmarks.
#pragma once
#include <openjpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace ietest {

// Encodes generated samples with OpenJPEG into a byte vector. EncodeJ2k derives each component's
// size from the image grid, fills an OpenJPEG image through the sample callback, sets the coding
// parameters and runs the encoder. The output arrives through the three Sink callbacks, which
// treat a TJ2kSink as a seekable file. Dx and Dy must be above 0, as they are divisors.
struct TJ2kComponent {
  uint32_t Dx = 1, Dy = 1;  // step on the image grid
  uint32_t Prec = 8;
  bool Signed = false;
  uint16_t Alpha = 0;  // 1: the opacity, written into a JP2 file's channel definitions
};

struct TJ2kSpec {
  uint32_t X0 = 0, Y0 = 0;  // image offset on the grid
  uint32_t Width = 0, Height = 0;
  std::vector<TJ2kComponent> Comps;
  OPJ_COLOR_SPACE ColorSpace = OPJ_CLRSPC_GRAY;  // written into a JP2 file's colour box
  bool Jp2 = false;
  float Ratio = 0;        // 0: lossless; else the lossy compression ratio
  uint32_t TileSize = 0;  // 0: one tile
  int Threads = 1;        // encoder threads
};

// Sample (x, y) of component c, in the component's own sample coordinates.
using TJ2kSamples = std::function<int32_t(int c, uint32_t x, uint32_t y)>;

namespace detail {

struct TJ2kSink {
  std::vector<uint8_t> Data;
  size_t Pos = 0;
};

inline OPJ_SIZE_T SinkWrite(void* Buffer, OPJ_SIZE_T Count, void* User) {
  auto* s = static_cast<TJ2kSink*>(User);
  // Grows only when the write passes the end, so going back to overwrite earlier bytes keeps what
  // follows. A gap left by a skip is filled with zeros here.
  if (s->Data.size() < s->Pos + Count) s->Data.resize(s->Pos + Count);
  std::memcpy(s->Data.data() + s->Pos, Buffer, Count);
  s->Pos += Count;
  return Count;
}

inline OPJ_OFF_T SinkSkip(OPJ_OFF_T Count, void* User) {
  static_cast<TJ2kSink*>(User)->Pos += static_cast<size_t>(Count);
  return Count;
}

inline OPJ_BOOL SinkSeek(OPJ_OFF_T Pos, void* User) {
  static_cast<TJ2kSink*>(User)->Pos = static_cast<size_t>(Pos);
  return OPJ_TRUE;
}

}  // namespace detail

// The encoded file or code stream; empty when the encoder refuses these settings.
inline std::vector<uint8_t> EncodeJ2k(const TJ2kSpec& Spec, const TJ2kSamples& Sample) {
  std::vector<opj_image_cmptparm_t> params(Spec.Comps.size());
  uint32_t smallest = UINT32_MAX;
  for (size_t i = 0; i < params.size(); ++i) {
    const TJ2kComponent& c = Spec.Comps[i];
    opj_image_cmptparm_t& p = params[i];
    std::memset(&p, 0, sizeof p);
    p.dx = c.Dx;
    p.dy = c.Dy;
    p.x0 = (Spec.X0 + c.Dx - 1) / c.Dx;
    p.y0 = (Spec.Y0 + c.Dy - 1) / c.Dy;
    // Both grid edges are divided by the step and rounded up, and the size is their difference: X0
    // = 1, Width = 5 and Dx = 2 give 3 - 1 = 2 samples.
    p.w = (Spec.X0 + Spec.Width + c.Dx - 1) / c.Dx - p.x0;
    p.h = (Spec.Y0 + Spec.Height + c.Dy - 1) / c.Dy - p.y0;
    p.prec = c.Prec;
    p.sgnd = c.Signed;
    smallest = std::min({smallest, p.w, p.h});
  }
  opj_image_t* image = opj_image_create(static_cast<OPJ_UINT32>(params.size()), params.data(), Spec.ColorSpace);
  if (!image) return {};
  image->x0 = Spec.X0;
  image->y0 = Spec.Y0;
  image->x1 = Spec.X0 + Spec.Width;
  image->y1 = Spec.Y0 + Spec.Height;
  for (size_t i = 0; i < params.size(); ++i) image->comps[i].alpha = Spec.Comps[i].Alpha;
  // x and y count from the component's first sample, so an image offset doesn't shift what Sample
  // is asked for.
  for (size_t i = 0; i < params.size(); ++i)
    for (uint32_t y = 0; y < params[i].h; ++y)
      for (uint32_t x = 0; x < params[i].w; ++x)
        image->comps[i].data[size_t{y} * params[i].w + x] = Sample(static_cast<int>(i), x, y);

  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  // Each further resolution halves the picture, so the count stops before the smallest side would
  // reach 0, and at 6: a side of 5 gives 3, a side of 32 or more gives 6.
  int resolutions = 1;
  while (resolutions < 6 && (smallest >> resolutions) > 0) ++resolutions;
  cp.numresolution = resolutions;
  cp.tcp_numlayers = 1;
  cp.tcp_rates[0] = Spec.Ratio;
  cp.cp_disto_alloc = 1;
  cp.irreversible = Spec.Ratio > 0;
  const bool sameSize = std::all_of(Spec.Comps.begin(), Spec.Comps.end(),
                                    [](const TJ2kComponent& c) { return c.Dx == 1 && c.Dy == 1; });
  // The colour transform combines the first three components sample by sample, so they need equal
  // sizes.
  cp.tcp_mct = Spec.Comps.size() >= 3 && sameSize && Spec.ColorSpace == OPJ_CLRSPC_SRGB ? 1 : 0;
  if (Spec.TileSize) {
    cp.tile_size_on = OPJ_TRUE;
    cp.cp_tdx = cp.cp_tdy = static_cast<int>(Spec.TileSize);
  }
  opj_codec_t* codec = opj_create_compress(Spec.Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  detail::TJ2kSink sink;
  opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
  // No free function is given because sink is a local; it has to outlive the stream.
  opj_stream_set_user_data(stream, &sink, nullptr);
  opj_stream_set_write_function(stream, detail::SinkWrite);
  opj_stream_set_skip_function(stream, detail::SinkSkip);
  opj_stream_set_seek_function(stream, detail::SinkSeek);
  // The chain stops at the first failure, and the objects below are still destroyed. The thread
  // count has to be set between setup and start.
  const bool ok = opj_setup_encoder(codec, &cp, image) &&
                  (Spec.Threads <= 1 || opj_codec_set_threads(codec, Spec.Threads)) &&
                  opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                  opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  return ok ? sink.Data : std::vector<uint8_t>{};
}

}  // namespace ietest
