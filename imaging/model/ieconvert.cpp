// Conversion of a picture between pixel formats. Each direct pair converts row by row in one pass; the
// pairs to and from CMYK, Lab and RGBA (and ie48RGB to a palette) first turn the source into ie24RGB.
#include "imaging/model/ieconvert.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "imaging/model/iebitmap.h"
#include "imaging/model/iecolor.h"
#include "imaging/model/iequant.h"
#include "imaging/model/ierowops.h"
#include "imaging/model/iesettings.h"
#include "platform/core/graphics.h"

namespace ie {

const uint8_t IEDitherMatrix[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};

namespace {

// Masks floating-point exceptions for the duration of a conversion and restores the caller's
// environment (including any traps it enabled) afterwards.
class FPExceptionsMasked {
 public:
  FPExceptionsMasked() { std::feholdexcept(&env_); }
  ~FPExceptionsMasked() { std::fesetenv(&env_); }
  FPExceptionsMasked(const FPExceptionsMasked&) = delete;
  FPExceptionsMasked& operator=(const FPExceptionsMasked&) = delete;

 private:
  std::fenv_t env_;
};

class AccessScope {
 public:
  AccessScope(TIEBitmap& b, TIEDataAccess a) : b_(b), saved_(b.Access) { b.Access = a; }
  ~AccessScope() { b_.Access = saved_; }
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;

 private:
  TIEBitmap& b_;
  TIEDataAccess saved_;
};

// Pairs that go through ie24RGB: the source is converted in place first.
bool ViaRGB(TIEPixelFormat from, TIEPixelFormat to) {
  if (from == to || from == ie24RGB) return false;
  if (to == ieCMYK || to == ieCIELab) return true;
  switch (from) {
    case ieCMYK:
    case ieCIELab: return to != ie24RGB && to != ie32RGB;
    case ie32RGB: return to != ie24RGB;
    case ie48RGB: return to == ie8p;
    default: return false;
  }
}

// Row samples: bits of ie1g (most significant first), little-endian words and floats read without
// assuming alignment.
inline bool Bit(const uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
inline void SetBit(uint8_t* row, int x) { row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7)); }
inline uint16_t Load16(const uint8_t* row, int x) {
  uint16_t v;
  std::memcpy(&v, row + 2 * static_cast<size_t>(x), 2);
  return v;
}
inline void Store16(uint8_t* row, int x, uint16_t v) { std::memcpy(row + 2 * static_cast<size_t>(x), &v, 2); }
inline float LoadF(const uint8_t* row, int x) {
  float v;
  std::memcpy(&v, row + 4 * static_cast<size_t>(x), 4);
  return v;
}
inline void StoreF(uint8_t* row, int x, float v) { std::memcpy(row + 4 * static_cast<size_t>(x), &v, 4); }

inline const TRGB* AsRGB(const uint8_t* row) { return reinterpret_cast<const TRGB*>(row); }
inline const TRGB48* AsRGB48(const uint8_t* row) { return reinterpret_cast<const TRGB48*>(row); }

// Clamped to 0..255 after truncation; NaN gives 0.
inline uint8_t ClampByte(double v) { return v >= 255 ? 255 : v > 0 ? static_cast<uint8_t>(v) : 0; }

// Grey as an integer of the 8-bit scale; a float picture may go beyond 0..255 (kept within +-2^30).
inline int FloatGrey(float f) {
  return static_cast<int>(std::clamp<int64_t>(IETrunc64(f * 255.0), -(1 << 30), 1 << 30));
}

constexpr TRGB Grey(uint8_t v) { return TRGB{v, v, v}; }
constexpr TRGB kBlack{0, 0, 0};
constexpr TRGB kWhite{255, 255, 255};

// The loops read the width and the grey weights from locals: a store into a row of bytes may alias any
// member, which would make the compiler reload them for every pixel.
class Converter {
 public:
  Converter(TIEBitmap& Src, TIEBitmap& Dst)
      : src_(Src), dst_(Dst), from_(Src.PixelFormat()), to_(Dst.PixelFormat()), width_(Src.Width()),
        height_(Src.Height()), weights_(IEGreyWeights()) {
    const int n = std::min(Src.PaletteLength(), 256);
    for (int i = 0; i < n; ++i) pal_[i] = Src.GetPalette(i);
    if (from_ == ie8p) palLut_.emplace(pal_, 256);
  }

  void Run() {
    if (from_ == to_) return CopySame();
    switch (to_) {
      case ie1g: return To1g();
      case ie8p: return To8p();
      case ie8g: return EachRow([&](const uint8_t* s, uint8_t* d, int) { RowTo8g(s, d); });
      case ie16g: return EachRow([&](const uint8_t* s, uint8_t* d, int) { RowTo16g(s, d); });
      case ie24RGB: return To24RGB();
      case ie32f: return EachRow([&](const uint8_t* s, uint8_t* d, int) { RowTo32f(s, d); });
      case ieCMYK:
        return EachRow([&](const uint8_t* s, uint8_t* d, int) {
          IERGB2CMYKRow(AsRGB(s), reinterpret_cast<TCMYK*>(d), width_);
        });
      case ie48RGB: return EachRow([&](const uint8_t* s, uint8_t* d, int) { RowTo48(s, d); });
      case ieCIELab:
        return EachRow([&](const uint8_t* s, uint8_t* d, int) {
          IERGB2CIELabRow(AsRGB(s), reinterpret_cast<TCIELab*>(d), width_);
        });
      case ie32RGB: return To32RGB();
      case ieNull: return;
    }
  }

 private:
  // Row y of the source goes to row y of the destination. Each bitmap hands out its own row buffer, so
  // one row of each at a time is safe for every location.
  template <class F>
  void EachRow(F f) {
    for (int y = 0; y < height_; ++y) {
      const auto* s = static_cast<const uint8_t*>(src_.GetScanline(y));
      auto* d = static_cast<uint8_t*>(dst_.GetScanline(y));
      if (s == nullptr || d == nullptr) return;
      f(s, d, y);
    }
  }

  // Calls f(x, colour) for the pixels of an ie8p or ie24RGB row.
  template <class F>
  void ForEachRGB(const uint8_t* s, F f) const {
    const int n = width_;
    if (from_ == ie8p) {
      for (int x = 0; x < n; ++x) f(x, pal_[s[x]]);
    } else {
      const TRGB* p = AsRGB(s);
      for (int x = 0; x < n; ++x) f(x, p[x]);
    }
  }

  void CopySame() {
    const size_t n = (static_cast<size_t>(width_) * IEBitsPerPixel[from_] + 7) / 8;
    EachRow([&](const uint8_t* s, uint8_t* d, int) { std::memcpy(d, s, n); });
    if (to_ == ie8p)
      for (int i = 0; i < 256; ++i) dst_.SetPalette(i, pal_[i]);
  }

  void RowTo8g(const uint8_t* s, uint8_t* d) const {
    const int n = width_;
    const TIEGreyWeights w = weights_;
    switch (from_) {
      case ie1g:
        for (int x = 0; x < n; ++x) d[x] = Bit(s, x) ? 255 : 0;
        break;
      case ie16g:
        for (int x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(Load16(s, x) >> 8);
        break;
      case ie32f:
        for (int x = 0; x < n; ++x) d[x] = IETruncLowByte(LoadF(s, x) * 255.0);
        break;
      case ie48RGB: {
        const TRGB48* p = AsRGB48(s);
        for (int x = 0; x < n; ++x) d[x] = IEGrey8(p[x].r >> 8, p[x].g >> 8, p[x].b >> 8, w);
        break;
      }
      default: ForEachRGB(s, [&](int x, TRGB c) { d[x] = IEGrey8(c, w); });
    }
  }

  void RowTo16g(const uint8_t* s, uint8_t* d) const {
    const int n = width_;
    switch (from_) {
      case ie1g:
        for (int x = 0; x < n; ++x) Store16(d, x, Bit(s, x) ? 65535 : 0);
        break;
      case ie8g:
        for (int x = 0; x < n; ++x) Store16(d, x, static_cast<uint16_t>(s[x] * 257));
        break;
      case ie32f:
        for (int x = 0; x < n; ++x) Store16(d, x, IETruncLowWord(LoadF(s, x) * 65535.0));
        break;
      case ie48RGB: {
        const TRGB48* p = AsRGB48(s);
        for (int x = 0; x < n; ++x) Store16(d, x, IEGrey16(p[x]));
        break;
      }
      default: ForEachRGB(s, [&](int x, TRGB c) { Store16(d, x, IEGrey16(c)); });
    }
  }

  void RowTo32f(const uint8_t* s, uint8_t* d) const {
    const int n = width_;
    switch (from_) {
      case ie1g:
        for (int x = 0; x < n; ++x) StoreF(d, x, Bit(s, x) ? 1.0f : 0.0f);
        break;
      case ie8g:
        for (int x = 0; x < n; ++x) StoreF(d, x, static_cast<float>(s[x] / 255.0));
        break;
      case ie16g:
        for (int x = 0; x < n; ++x) StoreF(d, x, static_cast<float>(Load16(s, x) / 65535.0));
        break;
      case ie48RGB: {
        const TRGB48* p = AsRGB48(s);
        for (int x = 0; x < n; ++x) StoreF(d, x, IEGreyF(p[x]));
        break;
      }
      default: ForEachRGB(s, [&](int x, TRGB c) { StoreF(d, x, IEGreyF(c)); });
    }
  }

  void RowTo48(const uint8_t* s, uint8_t* d) const {
    const int n = width_;
    auto* p = reinterpret_cast<TRGB48*>(d);
    auto grey = [&](int x, uint16_t v) { p[x] = TRGB48{v, v, v}; };
    switch (from_) {
      case ie1g:
        for (int x = 0; x < n; ++x) grey(x, Bit(s, x) ? 65535 : 0);
        break;
      case ie8g:
        for (int x = 0; x < n; ++x) grey(x, static_cast<uint16_t>(s[x] * 257));
        break;
      case ie16g:
        for (int x = 0; x < n; ++x) grey(x, Load16(s, x));
        break;
      case ie32f:
        for (int x = 0; x < n; ++x) grey(x, IETruncLowWord(LoadF(s, x) * 65535.0));
        break;
      default:
        ForEachRGB(s, [&](int x, TRGB c) {
          p[x] = TRGB48{static_cast<uint16_t>(c.r * 257), static_cast<uint16_t>(c.g * 257),
                        static_cast<uint16_t>(c.b * 257)};
        });
    }
  }

  // The source row as colours; grey sources give (v, v, v) on the 8-bit scale.
  void RowToRGB(const uint8_t* s, TRGB* d) const {
    const int n = width_;
    switch (from_) {
      case ie1g:
        for (int x = 0; x < n; ++x) d[x] = Bit(s, x) ? kWhite : kBlack;
        break;
      case ie8g:
        for (int x = 0; x < n; ++x) d[x] = Grey(s[x]);
        break;
      case ie16g:
        for (int x = 0; x < n; ++x) d[x] = Grey(static_cast<uint8_t>(Load16(s, x) >> 8));
        break;
      case ie32f:
        for (int x = 0; x < n; ++x) d[x] = Grey(IETruncLowByte(LoadF(s, x) * 255.0));
        break;
      case ieCMYK: IECMYK2RGBRow(reinterpret_cast<const TCMYK*>(s), d, width_); break;
      case ie48RGB: {
        const TRGB48* p = AsRGB48(s);
        for (int x = 0; x < n; ++x)
          d[x] = CreateRGB(static_cast<uint8_t>(p[x].r >> 8), static_cast<uint8_t>(p[x].g >> 8),
                           static_cast<uint8_t>(p[x].b >> 8));
        break;
      }
      case ieCIELab: IECIELab2RGBRow(reinterpret_cast<const TCIELab*>(s), d, width_); break;
      case ie32RGB: IESplitAlpha(s, reinterpret_cast<uint8_t*>(d), nullptr, n); break;
      case ie8p: IEExpandPalette(s, *palLut_, d, n); break;
      default: ForEachRGB(s, [&](int x, TRGB c) { d[x] = c; });
    }
  }

  void To24RGB() {
    const int n = width_;
    if (from_ != ie8g && from_ != ie16g)
      return EachRow([&](const uint8_t* s, uint8_t* d, int) { RowToRGB(s, reinterpret_cast<TRGB*>(d)); });
    const bool windowed = BuildGreyWindow();
    const uint8_t* window = window_.data();
    if (from_ == ie16g) {
      EachRow([&](const uint8_t* s, uint8_t* d, int) {
        auto* p = reinterpret_cast<TRGB*>(d);
        for (int x = 0; x < n; ++x) p[x] = Grey(window[Load16(s, x)]);
      });
    } else {  // the window as a palette of greys
      TRGB greys[256];
      for (int v = 0; v < 256; ++v) greys[v] = Grey(window[v]);
      const TIEPaletteLut lut(greys, 256);
      EachRow([&](const uint8_t* s, uint8_t* d, int) { IEExpandPalette(s, lut, reinterpret_cast<TRGB*>(d), n); });
    }
    if (windowed) {
      dst_.SetBlackValue(0);
      dst_.SetWhiteValue(0);
    }
  }

  // The grey window as a table over every source value. With the destination's BlackValue B and
  // WhiteValue W apart, values are mapped linearly from [B, W] to 0..255 (returns true); otherwise the
  // source's own range, truncated, is stretched, or values are taken as they are.
  bool BuildGreyWindow() {
    const int levels = from_ == ie16g ? 65536 : 256;
    window_.resize(levels);
    const double B = dst_.BlackValue(), W = dst_.WhiteValue();
    if (W - B == 0) {
      const double b = static_cast<double>(IETrunc64(src_.BlackValue()));
      const double w = static_cast<double>(IETrunc64(src_.WhiteValue()));
      for (int v = 0; v < levels; ++v) {
        if (w - b != 0)
          window_[v] = ClampByte((std::max(b, std::min<double>(v, w)) - b) / (w - b) * 255);
        else
          window_[v] = static_cast<uint8_t>(levels == 256 ? v : v >> 8);
      }
      return false;
    }
    const double c = (W + B) / 2, r = W - B;
    for (int v = 0; v < levels; ++v) {
      if (v < c - r / 2)
        window_[v] = 0;
      else if (v > c + r / 2)
        window_[v] = 255;
      else
        window_[v] = ClampByte(std::floor(((v - c) / r + 0.5) * 255 + 0.5));
    }
    return true;
  }

  void To32RGB() {
    const int n = width_;
    std::vector<TRGB> rgb(static_cast<size_t>(width_));
    EachRow([&](const uint8_t* s, uint8_t* d, int) {
      RowToRGB(s, rgb.data());
      auto* p = reinterpret_cast<TRGBA*>(d);
      for (int x = 0; x < n; ++x) p[x] = TRGBA{rgb[x].b, rgb[x].g, rgb[x].r, 255};
    });
  }

  void GreyRamp() {
    for (int i = 0; i < 256; ++i) dst_.SetPalette(i, Grey(static_cast<uint8_t>(i)));
  }

  void To8p() {
    const int n = width_;
    switch (from_) {
      case ie1g:
        dst_.SetPalette(0, kBlack);
        dst_.SetPalette(1, kWhite);
        return EachRow([&](const uint8_t* s, uint8_t* d, int) {
          for (int x = 0; x < n; ++x) d[x] = Bit(s, x);
        });
      case ie8g:
        GreyRamp();
        return EachRow([&](const uint8_t* s, uint8_t* d, int) { std::memcpy(d, s, static_cast<size_t>(width_)); });
      case ie16g:
        GreyRamp();
        return EachRow([&](const uint8_t* s, uint8_t* d, int) {
          for (int x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(Load16(s, x) >> 8);
        });
      case ie32f:
        GreyRamp();
        return EachRow([&](const uint8_t* s, uint8_t* d, int) {
          for (int x = 0; x < n; ++x) d[x] = IETruncLowByte(LoadF(s, x) * 255.0);
        });
      case ie24RGB: return Quantize();
      default: return;
    }
  }

  void Quantize() {
    const int n = width_;
    const TIEGlobalSettings& settings = IEGlobalSettings();
    const TIEQuantizer q(
        width_, height_, [&](int y) { return AsRGB(static_cast<const uint8_t*>(src_.GetScanline(y))); },
        dst_.PaletteUsed(), settings.ColorReductionAlgorithm(), settings.ColorReductionQuality());
    for (int i = 0; i < 256; ++i) dst_.SetPalette(i, q.ColorMap()[i]);
    EachRow([&](const uint8_t* s, uint8_t* d, int) {
      const TRGB* p = AsRGB(s);
      for (int x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(q.RGBIndex(p[x]));
    });
  }

  // Grey of a row on the 8-bit scale, the value the reduction to one bit compares.
  void GreyRow(const uint8_t* s, int* g) const {
    const int n = width_;
    const TIEGreyWeights w = weights_;
    switch (from_) {
      case ie8g:
        for (int x = 0; x < n; ++x) g[x] = s[x];
        break;
      case ie16g:
        for (int x = 0; x < n; ++x) g[x] = Load16(s, x) >> 8;
        break;
      case ie32f:
        for (int x = 0; x < n; ++x) g[x] = FloatGrey(LoadF(s, x));
        break;
      case ie48RGB: {
        const TRGB48* p = AsRGB48(s);
        for (int x = 0; x < n; ++x) g[x] = IEGrey8(p[x].r >> 8, p[x].g >> 8, p[x].b >> 8, w);
        break;
      }
      default: ForEachRGB(s, [&](int x, TRGB c) { g[x] = IEGrey8(c, w); });
    }
  }

  // The grey of the picture's average colour: the integer mean of each channel over a row, then the
  // integer mean of the row means.
  int Threshold(std::vector<int>& grey) {
    const int n = width_;
    const TIEGreyWeights w = weights_;
    const bool colour = from_ == ie8p || from_ == ie24RGB || from_ == ie48RGB;
    int64_t total[3] = {0, 0, 0};
    for (int y = 0; y < height_; ++y) {
      const auto* s = static_cast<const uint8_t*>(src_.GetScanline(y));
      if (s == nullptr) break;
      int64_t sum[3] = {0, 0, 0};
      if (!colour) {
        GreyRow(s, grey.data());
        for (int x = 0; x < n; ++x) sum[0] += grey[x];
      } else if (from_ == ie48RGB) {
        const TRGB48* p = AsRGB48(s);
        for (int x = 0; x < n; ++x) {
          sum[0] += p[x].r >> 8;
          sum[1] += p[x].g >> 8;
          sum[2] += p[x].b >> 8;
        }
      } else {
        ForEachRGB(s, [&](int, TRGB c) {
          sum[0] += c.r;
          sum[1] += c.g;
          sum[2] += c.b;
        });
      }
      for (int i = 0; i < 3; ++i) total[i] += sum[i] / width_;
    }
    const int64_t mean[3] = {total[0] / height_, total[1] / height_, total[2] / height_};
    if (!colour) return static_cast<int>(mean[0]);
    return IEGrey8(static_cast<unsigned>(mean[0]), static_cast<unsigned>(mean[1]), static_cast<unsigned>(mean[2]), w);
  }

  // Reduction to black and white by the destination's DefaultDitherMethod: ordered (8 x 8 matrix against
  // grey / 4), threshold (against the average grey) or Floyd-Steinberg error diffusion.
  void To1g() {
    const int n = width_;
    const TIEDitherMethod method = dst_.DefaultDitherMethod();
    std::vector<int> grey(static_cast<size_t>(width_));
    const int threshold = method == ieThreshold ? Threshold(grey) : 0;
    // Errors carried to the current and the next row, one spare entry at each end.
    std::vector<int> err(method == ieDithering ? 2 * static_cast<size_t>(width_ + 2) : 0);
    const size_t bytes = static_cast<size_t>(width_ + 7) / 8;
    EachRow([&](const uint8_t* s, uint8_t* d, int y) {
      GreyRow(s, grey.data());
      std::memset(d, 0, bytes);
      switch (method) {
        case ieOrdered:
          for (int x = 0; x < n; ++x)
            if (IEDitherMatrix[x & 7][y & 7] < std::clamp(grey[x], 0, 255) >> 2) SetBit(d, x);
          break;
        case ieThreshold:
          for (int x = 0; x < n; ++x)
            if (grey[x] >= threshold) SetBit(d, x);
          break;
        case ieDithering: {
          int* cur = err.data() + (y & 1) * (width_ + 2) + 1;
          int* next = err.data() + ((y + 1) & 1) * (width_ + 2) + 1;
          std::fill(next - 1, next + width_ + 1, 0);
          for (int x = 0; x < n; ++x) {
            const int v = std::clamp(grey[x], 0, 255) + cur[x];
            const int out = v >= 128 ? 255 : 0;
            if (out != 0) SetBit(d, x);
            const int e = v - out;
            cur[x + 1] += e * 7 / 16;
            next[x - 1] += e * 3 / 16;
            next[x] += e * 5 / 16;
            next[x + 1] += e - e * 7 / 16 - e * 3 / 16 - e * 5 / 16;
          }
          break;
        }
      }
    });
  }

  TIEBitmap& src_;
  TIEBitmap& dst_;
  const TIEPixelFormat from_, to_;
  const int width_, height_;
  const TIEGreyWeights weights_;
  TRGB pal_[256] = {};
  std::optional<TIEPaletteLut> palLut_;  // pal_ for the row kernel, from ie8p
  std::vector<uint8_t> window_;
};

}  // namespace

void TIEBitmap::CopyAndConvertFormat(TIEBitmap* Source) {
  if (Source == nullptr || Source == this) return;
  if (Source->Width() != Width() || Source->Height() != Height() || Width() <= 0 || Height() <= 0) return;
  const TIEPixelFormat from = Source->PixelFormat(), to = PixelFormat();
  if (from == ieNull || to == ieNull) return;
  const FPExceptionsMasked masked;
  if (ViaRGB(from, to)) {
    Source->SetPixelFormat(ie24RGB);
    if (Source->PixelFormat() == ie24RGB) CopyAndConvertFormat(Source);
    return;
  }
  {
    const AccessScope reading(*Source, TIEDataAccess{iedRead});
    const AccessScope writing(*this, TIEDataAccess{iedWrite});
    Converter(*Source, *this).Run();
  }
  Changed();
}

// ------------------------------------------------------------------------------ TBitmap storage

namespace {

bool TBitmapFormatOf(TIEPixelFormat f, vcl::TPixelFormat& pf) {
  switch (f) {
    case ie1g: pf = vcl::pf1bit; return true;
    case ie8p:
    case ie8g: pf = vcl::pf8bit; return true;
    case ie24RGB: pf = vcl::pf24bit; return true;
    case ie32RGB: pf = vcl::pf32bit; return true;
    default: return false;
  }
}

vcl::TRGBQuad Quad(TRGB c) { return vcl::TRGBQuad{c.b, c.g, c.r, 0}; }

// The colour table that goes with a format: black and white for ie1g, the grey ramp for ie8g, the
// palette for ie8p.
void WriteColorTable(vcl::TBitmap& Bmp, TIEPixelFormat f, TIEBitmap* Palette) {
  vcl::TRGBQuad table[256];
  int count = 0;
  if (f == ie1g) {
    table[0] = Quad(kBlack);
    table[1] = Quad(kWhite);
    count = 2;
  } else if (f == ie8g || (f == ie8p && Palette != nullptr)) {
    for (int i = 0; i < 256; ++i)
      table[i] = Quad(f == ie8g ? Grey(static_cast<uint8_t>(i)) : Palette->GetPalette(i));
    count = 256;
  }
  if (count > 0) Bmp.SetColorTable(0, count, table);
}

}  // namespace

bool IEConvertTBitmap(vcl::TBitmap& Bmp, TIEPixelFormat From, TIEPixelFormat To, TIEDitherMethod Dither) {
  vcl::TPixelFormat fromPf, toPf;
  if (!TBitmapFormatOf(From, fromPf) || !TBitmapFormatOf(To, toPf)) return false;
  if (From == To) return true;
  try {
    const int w = Bmp.Width(), h = Bmp.Height();
    if (w <= 0 || h <= 0) {
      Bmp.SetPixelFormat(toPf);
      WriteColorTable(Bmp, To, nullptr);
      return true;
    }
    // Rows are read in the layout of From whatever the TBitmap held before.
    if (Bmp.PixelFormat() != fromPf) Bmp.SetPixelFormat(fromPf);
    TIEBitmap src, dst;
    if (!src.Allocate(w, h, From)) return false;
    const size_t inBytes = static_cast<size_t>(std::min(src.RowLen(), Bmp.RowBytes()));
    for (int y = 0; y < h; ++y) std::memcpy(src.GetScanline(y), Bmp.ScanLine(y), inBytes);
    if (From == ie8p) {
      for (int i = 0; i < 256; ++i) {
        const vcl::TRGBQuad q = Bmp.GetColorTable(i);
        src.SetPalette(i, TRGB{q.rgbBlue, q.rgbGreen, q.rgbRed});
      }
    }
    dst.SetDefaultDitherMethod(Dither);
    if (!dst.Allocate(w, h, To)) return false;
    dst.CopyAndConvertFormat(&src);
    // The new TBitmap is built aside, so a failure leaves Bmp as it was.
    vcl::TBitmap out;
    out.SetPixelFormat(toPf);
    out.SetSize(w, h);
    const size_t outBytes = static_cast<size_t>(std::min(dst.RowLen(), out.RowBytes()));
    for (int y = 0; y < h; ++y) std::memcpy(out.ScanLine(y), dst.GetScanline(y), outBytes);
    WriteColorTable(out, To, &dst);
    Bmp.Assign(&out);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ie
