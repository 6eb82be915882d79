// Small DNG files for the raw reader's tests, fuzz seeds and benchmarks. A DNG is a little-endian TIFF whose
// raw directory holds the sensor's samples: a colour filter array (photometric 32803 with its repeat pattern)
// or linear RGB (34892), with the DNG version, the camera's names, a colour matrix for D65, the white
// balance as shot (AsShotNeutral), black and white levels, and optionally a preview in the first directory
// with the raw data in a sub-directory, as cameras and converters write them.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ietest {

struct TDngSpec {
  int Width = 64, Height = 64;
  bool Linear = false;  // three samples a pixel instead of an RGGB mosaic
  // The 16-bit sample c (0 red, 1 green, 2 blue) at (x, y); for a mosaic only the filter's colour is asked.
  std::function<uint16_t(int x, int y, int c)> Sample{};
  int WhiteLevel = 4095, BlackLevel = 0;
  double Neutral[3] = {0.5, 1.0, 0.7};  // AsShotNeutral: the camera's reading of white
  int Orientation = 1;
  std::string Make = "Testmaker", Model = "Bayer 64";
  // EXIF: ISO, exposure time (1/N s), f-number, focal length (mm), date; none when 0 or empty.
  int Iso = 200, ExposureDenominator = 125;
  double FNumber = 5.6, FocalLength = 35;
  std::string Date = "2024:05:17 10:20:30";
  // A preview in the first directory, the raw data then in a sub-directory: a JPEG stream (baseline,
  // YCbCr), or 8-bit RGB rows of PreviewWidth x PreviewHeight.
  std::vector<uint8_t> JpegPreview{};
  std::vector<uint8_t> RgbPreview{};
  int PreviewWidth = 0, PreviewHeight = 0;
};

// The filter colour of the RGGB mosaic at (x, y).
inline int DngFilterColour(int x, int y) { return (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2); }

// A default pattern: four quadrants of red, green, blue and grey light over a gradient, within the levels.
inline uint16_t DngDefaultSample(const TDngSpec& s, int x, int y, int c) {
  const int q = (y >= s.Height / 2 ? 2 : 0) + (x >= s.Width / 2 ? 1 : 0);
  const double base = 0.15 + 0.5 * x / s.Width;
  const double light[4][3] = {{0.9, 0.2, 0.15}, {0.2, 0.8, 0.2}, {0.1, 0.2, 0.6}, {0.5, 0.5, 0.5}};
  const double v = base * light[q][c] * s.Neutral[c];
  return static_cast<uint16_t>(s.BlackLevel + std::min(1.0, v) * (s.WhiteLevel - s.BlackLevel));
}

namespace detail {

// A TIFF directory entry: type 1 byte, 2 ASCII, 3 short, 4 long, 5 rational, 10 signed rational.
struct TDngEntry {
  uint16_t Tag, Type;
  uint32_t Count;
  std::vector<uint8_t> Bytes;
};

class TDngWriter {
 public:
  using Dir = std::map<uint16_t, TDngEntry>;

  static void Put(std::vector<uint8_t>& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  static void Shorts(Dir& d, uint16_t Tag, std::vector<uint32_t> Values) {
    TDngEntry e{Tag, 3, static_cast<uint32_t>(Values.size()), {}};
    for (uint32_t v : Values) Put(e.Bytes, v, 2);
    d[Tag] = e;
  }
  static void Longs(Dir& d, uint16_t Tag, std::vector<uint32_t> Values) {
    TDngEntry e{Tag, 4, static_cast<uint32_t>(Values.size()), {}};
    for (uint32_t v : Values) Put(e.Bytes, v, 4);
    d[Tag] = e;
  }
  static void Bytes(Dir& d, uint16_t Tag, std::vector<uint8_t> Values) {
    d[Tag] = TDngEntry{Tag, 1, static_cast<uint32_t>(Values.size()), Values};
  }
  static void Text(Dir& d, uint16_t Tag, const std::string& Value) {
    TDngEntry e{Tag, 2, static_cast<uint32_t>(Value.size() + 1), {Value.begin(), Value.end()}};
    e.Bytes.push_back(0);
    d[Tag] = e;
  }
  // Rationals with a denominator of 10000 (signed ones as type 10).
  static void Rationals(Dir& d, uint16_t Tag, std::vector<double> Values, bool Signed = false) {
    TDngEntry e{Tag, static_cast<uint16_t>(Signed ? 10 : 5), static_cast<uint32_t>(Values.size()), {}};
    for (double v : Values) {
      Put(e.Bytes, static_cast<uint32_t>(static_cast<int32_t>(v * 10000 + (v < 0 ? -0.5 : 0.5))), 4);
      Put(e.Bytes, 10000, 4);
    }
    d[Tag] = e;
  }
  static void Rational(Dir& d, uint16_t Tag, uint32_t Num, uint32_t Den) {
    TDngEntry e{Tag, 5, 1, {}};
    Put(e.Bytes, Num, 4);
    Put(e.Bytes, Den, 4);
    d[Tag] = e;
  }

  // Appends Data at an even offset; its offset.
  uint32_t Blob(const std::vector<uint8_t>& Data) {
    if (Out.size() & 1) Out.push_back(0);
    const auto at = static_cast<uint32_t>(Out.size());
    Out.insert(Out.end(), Data.begin(), Data.end());
    return at;
  }
  // Writes the directory with its out-of-line values; its offset. Next: the next directory's offset.
  uint32_t Write(const Dir& d, uint32_t Next = 0) {
    std::vector<uint8_t> values;
    if (Out.size() & 1) Out.push_back(0);
    const auto at = static_cast<uint32_t>(Out.size());
    const uint32_t valuesAt = at + 2 + 12 * static_cast<uint32_t>(d.size()) + 4;
    std::vector<uint8_t> ifd;
    Put(ifd, static_cast<uint32_t>(d.size()), 2);
    for (const auto& [tag, e] : d) {
      Put(ifd, e.Tag, 2);
      Put(ifd, e.Type, 2);
      Put(ifd, e.Count, 4);
      if (e.Bytes.size() <= 4) {
        std::vector<uint8_t> v = e.Bytes;
        v.resize(4, 0);
        ifd.insert(ifd.end(), v.begin(), v.end());
      } else {
        if (values.size() & 1) values.push_back(0);
        Put(ifd, valuesAt + static_cast<uint32_t>(values.size()), 4);
        values.insert(values.end(), e.Bytes.begin(), e.Bytes.end());
      }
    }
    Put(ifd, Next, 4);
    Out.insert(Out.end(), ifd.begin(), ifd.end());
    Out.insert(Out.end(), values.begin(), values.end());
    return at;
  }
  // Where the value of Tag lies in the directory D written at At.
  static uint32_t ValueAt(const Dir& D, uint32_t At, uint16_t Tag) {
    uint32_t index = 0;
    for (auto it = D.begin(); it != D.end() && it->first != Tag; ++it) ++index;
    return At + 2 + 12 * index + 8;
  }
  void Patch(uint32_t At, uint32_t Value) {
    for (int i = 0; i < 4; ++i) Out[At + i] = static_cast<uint8_t>(Value >> (8 * i));
  }

  std::vector<uint8_t> Out{'I', 'I', 42, 0, 0, 0, 0, 0};
};

}  // namespace detail

inline std::vector<uint8_t> MakeDng(const TDngSpec& s) {
  using W = detail::TDngWriter;
  W w;
  const int spp = s.Linear ? 3 : 1;
  std::vector<uint8_t> samples;
  samples.reserve(static_cast<size_t>(s.Width) * s.Height * spp * 2);
  for (int y = 0; y < s.Height; ++y)
    for (int x = 0; x < s.Width; ++x)
      for (int k = 0; k < spp; ++k) {
        const int c = s.Linear ? k : DngFilterColour(x, y);
        const uint16_t v = s.Sample ? s.Sample(x, y, c) : DngDefaultSample(s, x, y, c);
        W::Put(samples, v, 2);
      }

  W::Dir raw;
  W::Longs(raw, 254, {0});
  W::Longs(raw, 256, {static_cast<uint32_t>(s.Width)});
  W::Longs(raw, 257, {static_cast<uint32_t>(s.Height)});
  W::Shorts(raw, 258, std::vector<uint32_t>(static_cast<size_t>(spp), 16));
  W::Shorts(raw, 259, {1});
  W::Shorts(raw, 262, {s.Linear ? 34892u : 32803u});
  W::Longs(raw, 273, {0});  // the samples go last, as in most files: set below
  W::Shorts(raw, 277, {static_cast<uint32_t>(spp)});
  W::Longs(raw, 278, {static_cast<uint32_t>(s.Height)});
  W::Longs(raw, 279, {static_cast<uint32_t>(samples.size())});
  W::Shorts(raw, 284, {1});
  if (!s.Linear) {
    W::Shorts(raw, 33421, {2, 2});
    W::Bytes(raw, 33422, {0, 1, 1, 2});
  }
  W::Longs(raw, 50714, {static_cast<uint32_t>(s.BlackLevel)});
  W::Longs(raw, 50717, {static_cast<uint32_t>(s.WhiteLevel)});

  // The first directory: the camera, the colour, the EXIF pointer and the preview if there is one.
  W::Dir main;
  const bool preview = !s.JpegPreview.empty() || !s.RgbPreview.empty();
  W::Text(main, 271, s.Make);
  W::Text(main, 272, s.Model);
  W::Shorts(main, 274, {static_cast<uint32_t>(s.Orientation)});
  W::Bytes(main, 50706, {1, 4, 0, 0});
  W::Bytes(main, 50707, {1, 1, 0, 0});
  W::Text(main, 50708, s.Make + " " + s.Model);
  // A colour matrix from XYZ (D65) to the camera's RGB: sRGB's own, so that the camera sees in sRGB.
  W::Rationals(main, 50721, {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570}, true);
  W::Shorts(main, 50778, {21});
  W::Rationals(main, 50728, {s.Neutral[0], s.Neutral[1], s.Neutral[2]});
  if (!s.Date.empty()) W::Text(main, 306, s.Date);

  W::Dir exif;
  if (s.Iso > 0) W::Shorts(exif, 34855, {static_cast<uint32_t>(s.Iso)});
  if (s.ExposureDenominator > 0) W::Rational(exif, 33434, 1, static_cast<uint32_t>(s.ExposureDenominator));
  if (s.FNumber > 0) W::Rationals(exif, 33437, {s.FNumber});
  if (s.FocalLength > 0) W::Rationals(exif, 37386, {s.FocalLength});
  if (!s.Date.empty()) W::Text(exif, 36867, s.Date);
  const uint32_t exifAt = exif.empty() ? 0 : w.Write(exif);
  if (exifAt) W::Longs(main, 34665, {exifAt});

  uint32_t rawIfd = 0;
  if (preview) {
    const bool jpeg = !s.JpegPreview.empty();
    const std::vector<uint8_t>& data = jpeg ? s.JpegPreview : s.RgbPreview;
    const uint32_t previewAt = w.Blob(data);
    rawIfd = w.Write(raw);
    W::Longs(main, 254, {1});
    W::Longs(main, 256, {static_cast<uint32_t>(s.PreviewWidth)});
    W::Longs(main, 257, {static_cast<uint32_t>(s.PreviewHeight)});
    W::Shorts(main, 258, {8, 8, 8});
    W::Shorts(main, 259, {jpeg ? 7u : 1u});
    W::Shorts(main, 262, {jpeg ? 6u : 2u});
    W::Longs(main, 273, {previewAt});
    W::Shorts(main, 277, {3});
    W::Longs(main, 278, {static_cast<uint32_t>(s.PreviewHeight)});
    W::Longs(main, 279, {static_cast<uint32_t>(data.size())});
    W::Shorts(main, 284, {1});
    W::Longs(main, 330, {rawIfd});
  } else {
    for (const auto& [tag, e] : raw) main[tag] = e;
  }
  const uint32_t mainAt = w.Write(main);
  w.Patch(4, mainAt);
  const uint32_t rawDir = preview ? rawIfd : mainAt;
  w.Patch(w.ValueAt(preview ? raw : main, rawDir, 273), w.Blob(samples));
  return w.Out;
}

}  // namespace ietest
