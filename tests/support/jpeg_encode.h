// JPEG files made with libjpeg's compressor, for tests, fuzz seeds and benchmarks: every sample, colour space,
// scan layout and marker known.
#pragma once
#include <cstdio>
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace ietest {

struct TJpegSpec {
  int Width = 16, Height = 16;
  J_COLOR_SPACE Input = JCS_RGB;  // the samples given: JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
  J_COLOR_SPACE Stored = JCS_YCbCr;  // the colour space written
  bool Progressive = false;
  int Quality = 100;
  bool Subsample = false;  // 2 x 2 chroma subsampling (4:2:0) of YCbCr and YCCK
  bool JFIF = true;
  int DensityUnit = 1, XDensity = 72, YDensity = 72;
  // Markers written after the header the library writes (JFIF, Adobe): code, data.
  std::vector<std::pair<int, std::vector<uint8_t>>> Markers{};
  // Sample c of pixel (x, y); by default a gradient that differs per component.
  std::function<uint8_t(int x, int y, int c)> Sample{};
};

inline uint8_t DefaultSample(int x, int y, int c) { return static_cast<uint8_t>(x * 13 + y * 7 + c * 71); }

namespace detail {

inline void Setup(jpeg_compress_struct& c, const TJpegSpec& s) {
  c.image_width = static_cast<JDIMENSION>(s.Width);
  c.image_height = static_cast<JDIMENSION>(s.Height);
  c.in_color_space = s.Input;
  c.input_components = s.Input == JCS_GRAYSCALE ? 1 : s.Input == JCS_CMYK ? 4 : 3;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, s.Stored);
  jpeg_set_quality(&c, s.Quality, TRUE);
  for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (s.Subsample && (s.Stored == JCS_YCbCr || s.Stored == JCS_YCCK))
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
  if (s.Stored == JCS_YCCK) c.comp_info[3].h_samp_factor = c.comp_info[3].v_samp_factor = c.comp_info[0].h_samp_factor;
  // JFIF implies YCbCr or grey: a reader takes a JFIF file's three components as YCbCr.
  c.write_JFIF_header = s.JFIF && (s.Stored == JCS_YCbCr || s.Stored == JCS_GRAYSCALE);
  c.density_unit = static_cast<UINT8>(s.DensityUnit);
  c.X_density = static_cast<UINT16>(s.XDensity);
  c.Y_density = static_cast<UINT16>(s.YDensity);
  if (s.Progressive) jpeg_simple_progression(&c);
}

inline void WriteRows(jpeg_compress_struct& c, const TJpegSpec& s) {
  const auto sample = s.Sample ? s.Sample : DefaultSample;
  std::vector<uint8_t> row(static_cast<size_t>(s.Width) * c.input_components);
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < s.Width; ++x)
      for (int k = 0; k < c.input_components; ++k) row[static_cast<size_t>(x) * c.input_components + k] = sample(x, y, k);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
}

inline std::vector<uint8_t> Take(unsigned char* Buffer, unsigned long Size) {
  std::vector<uint8_t> out(Buffer, Buffer + Size);
  std::free(Buffer);
  return out;
}

}  // namespace detail

// A complete JPEG file.
inline std::vector<uint8_t> EncodeJpeg(const TJpegSpec& s) {
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  detail::Setup(c, s);
  jpeg_start_compress(&c, TRUE);
  for (const auto& [code, data] : s.Markers)
    jpeg_write_marker(&c, code, data.data(), static_cast<unsigned>(data.size()));
  detail::WriteRows(c, s);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return detail::Take(buffer, size);
}

// The abbreviated form that TIFF keeps: a table-only datastream (the JPEGTables tag) and the picture without
// tables.
inline void EncodeAbbreviatedJpeg(const TJpegSpec& s, std::vector<uint8_t>& Tables, std::vector<uint8_t>& Image) {
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  detail::Setup(c, s);
  c.write_JFIF_header = FALSE;
  c.write_Adobe_marker = FALSE;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  jpeg_write_tables(&c);
  Tables = detail::Take(buffer, size);
  buffer = nullptr;
  size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  jpeg_start_compress(&c, FALSE);
  detail::WriteRows(c, s);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Image = detail::Take(buffer, size);
}

}  // namespace ietest
