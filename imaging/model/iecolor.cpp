#include "imaging/model/iecolor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "imaging/model/iesettings.h"

namespace ie {

TRGB TColor2TRGB(vcl::TColor Color) {
  const vcl::TColor c = vcl::ColorToRGB(Color);
  return CreateRGB(vcl::GetRValue(c), vcl::GetGValue(c), vcl::GetBValue(c));
}

TIEGreyWeights IEGreyWeights() {
  const TIEGlobalSettings& s = IEGlobalSettings();
  auto weight = [](int w) { return static_cast<unsigned>(std::max(w, 0)); };
  return TIEGreyWeights{weight(s.RedToGrayCoef()), weight(s.GreenToGrayCoef()), weight(s.BlueToGrayCoef())};
}

uint8_t IEGrey8(TRGB c) { return IEGrey8(c, IEGreyWeights()); }

int64_t IETrunc64(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Two's-complement low bits, as a truncated value stored into a narrower integer.
uint8_t IETruncLowByte(double v) { return static_cast<uint8_t>(static_cast<uint64_t>(IETrunc64(v))); }
uint16_t IETruncLowWord(double v) { return static_cast<uint16_t>(static_cast<uint64_t>(IETrunc64(v))); }

// ---------------------------------------------------------------------------------------------- CMYK

namespace {

TIECMYKTransformProvider gCMYKProvider = nullptr;

TIECMYKTransform* ActiveCMYKTransform() {
  if (gCMYKProvider == nullptr || !IEGlobalSettings().UseCMYKProfile()) return nullptr;
  return gCMYKProvider();
}

// floor(n / d) for n <= 255 x 255 and 1 <= d <= 255 as (n x ceil(2^24 / d)) >> 24: exact because
// n x (d - 1) < 2^24, and much cheaper than three divisions per pixel.
const std::array<uint32_t, 256>& ReciprocalTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t d = 1; d < 256; ++d) t[d] = ((1u << 24) + d - 1) / d;
    return t;
  }();
  return table;
}

void RGB2CMYKFormula(const TRGB* Src, TCMYK* Dst, int Count) {
  const auto& rec = ReciprocalTable();
  for (int i = 0; i < Count; ++i) {
    const TRGB s = Src[i];
    const uint32_t k = std::max({s.r, s.g, s.b});
    if (k == 0) {
      Dst[i] = TCMYK{255, 255, 255, 0};
      continue;
    }
    const uint64_t m = rec[k];
    Dst[i] = TCMYK{static_cast<uint8_t>((s.r * 255u * m) >> 24), static_cast<uint8_t>((s.g * 255u * m) >> 24),
                   static_cast<uint8_t>((s.b * 255u * m) >> 24), static_cast<uint8_t>(k)};
  }
}

void CMYK2RGBFormula(const TCMYK* Src, TRGB* Dst, int Count) {
  for (int i = 0; i < Count; ++i) {
    const TCMYK s = Src[i];
    Dst[i] = CreateRGB(static_cast<uint8_t>(s.k * s.c / 255), static_cast<uint8_t>(s.k * s.m / 255),
                       static_cast<uint8_t>(s.k * s.y / 255));
  }
}

}  // namespace

TIECMYKTransformProvider IESetCMYKTransformProvider(TIECMYKTransformProvider Provider) {
  return std::exchange(gCMYKProvider, Provider);
}

void IERGB2CMYKRow(const TRGB* Src, TCMYK* Dst, int Count) {
  if (TIECMYKTransform* t = ActiveCMYKTransform())
    t->RGBToCMYK(Src, Dst, Count);
  else
    RGB2CMYKFormula(Src, Dst, Count);
}

void IECMYK2RGBRow(const TCMYK* Src, TRGB* Dst, int Count) {
  if (TIECMYKTransform* t = ActiveCMYKTransform())
    t->CMYKToRGB(Src, Dst, Count);
  else
    CMYK2RGBFormula(Src, Dst, Count);
}

TCMYK IERGB2CMYK(TRGB c) {
  TCMYK r;
  IERGB2CMYKRow(&c, &r, 1);
  return r;
}

TRGB IECMYK2RGB(TCMYK c) {
  TRGB r;
  IECMYK2RGBRow(&c, &r, 1);
  return r;
}

// ----------------------------------------------------------------------------------------------- Lab

namespace {

constexpr double kLabEpsilon = 0.008856;
constexpr double kLabKappa = 7.787;
constexpr double kLabOffset = 16.0 / 116.0;

// sRGB byte to linear light.
const std::array<double, 256>& LinearTable() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      t[i] = c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92;
    }
    return t;
  }();
  return table;
}

// Linear light to a rounded sRGB byte: the byte is the number of thresholds at or below the value, where
// threshold n is the linear value whose companded x 255 is n + 0.5. This gives round(compand(c) x 255)
// clamped to 0..255 without three powers per pixel. The thresholds lie at least 1 / (255 x 12.92) apart
// (closest near black), more than a bin of 1 / 4096, so the count at the start of the value's bin is off
// by at most one.
struct CompandTable {
  static constexpr int kBins = 4096;
  std::array<double, 255> threshold;
  std::array<uint8_t, kBins> base;  // thresholds at or below the start of each bin

  CompandTable() {
    const double knee = 1.055 * std::pow(0.0031308, 1 / 2.4) - 0.055;
    for (int n = 0; n < 255; ++n) {
      const double v = (n + 0.5) / 255.0;
      threshold[n] = v > knee ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
    }
    for (int k = 0; k < kBins; ++k)
      base[k] = static_cast<uint8_t>(
          std::upper_bound(threshold.begin(), threshold.end(), static_cast<double>(k) / kBins) - threshold.begin());
  }

  uint8_t ToByte(double linear) const {
    if (!(linear > 0)) return 0;  // also NaN
    const int k = linear >= 1 ? kBins - 1 : static_cast<int>(linear * kBins);
    int n = base[k];
    if (n > 0 && linear < threshold[n - 1])
      --n;
    else if (n < 255 && linear >= threshold[n])
      ++n;
    return static_cast<uint8_t>(n);
  }
};

const CompandTable& Compand() {
  static const CompandTable table;
  return table;
}

// The cube root of a positive finite t: a first guess from the exponent divided by three (within a few per
// cent), then two Halley steps, each tripling the correct digits (relative error below 1e-14). Checked over
// every 24-bit colour, the conversion gives the bytes it gave with libm's cbrt, which is slower and was most
// of its time; the one input where the last digits matter is white's luminance, 1, whose root is exact.
double CubeRoot(double t) {
  if (t == 1) return 1;
  uint64_t bits;
  std::memcpy(&bits, &t, sizeof bits);
  bits = bits / 3 + 0x2A9F7893782DA1CEull;
  double r;
  std::memcpy(&r, &bits, sizeof r);
  for (int step = 0; step < 2; ++step) {
    const double r3 = r * r * r;
    r *= (r3 + 2 * t) / (2 * r3 + t);
  }
  return r;
}

double LabF(double t) { return t > kLabEpsilon ? CubeRoot(t) : kLabKappa * t + kLabOffset; }

double LabFInverse(double f) {
  const double f3 = f * f * f;
  return f3 > kLabEpsilon ? f3 : (f - kLabOffset) / kLabKappa;
}

TCIELab RGB2Lab(TRGB c, const std::array<double, 256>& lin) {
  const double r = lin[c.r], g = lin[c.g], b = lin[c.b];
  const double x = (0.412453 * r + 0.35758 * g + 0.180423 * b) / 0.95047;
  const double y = 0.212671 * r + 0.71516 * g + 0.072169 * b;
  const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
  const double fx = LabF(x), fy = LabF(y), fz = LabF(z);
  const double l = y > kLabEpsilon ? 116 * fy - 16 : 903.3 * y;
  // L x 2.55 taken as L x 255 / 100: 2.55 has no exact binary form, and 100 x 2.55 would truncate to 254.
  return TCIELab{IETruncLowByte(l * 255 / 100), static_cast<int8_t>(IETruncLowByte(500 * (fx - fy))),
                 static_cast<int8_t>(IETruncLowByte(200 * (fy - fz)))};
}

// The parts of Lab to RGB that depend on one byte each: fy from l, a / 500 and b / 200.
struct LabTables {
  std::array<double, 256> fy, a, b;
  LabTables() {
    for (int i = 0; i < 256; ++i) {
      fy[i] = (i * 0.39215686275 + 16) / 116;
      a[i] = static_cast<int8_t>(i) / 500.0;
      b[i] = static_cast<int8_t>(i) / 200.0;
    }
  }
};

const LabTables& LabToRGBTables() {
  static const LabTables tables;
  return tables;
}

TRGB Lab2RGB(TCIELab c, const LabTables& t, const CompandTable& compand) {
  const double fy = t.fy[c.l];
  const double fx = fy + t.a[static_cast<uint8_t>(c.a)];
  const double fz = fy - t.b[static_cast<uint8_t>(c.b)];
  const double x = LabFInverse(fx) * 0.95047, y = LabFInverse(fy), z = LabFInverse(fz) * 1.08883;
  const double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
  const double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
  const double b = 0.0557 * x - 0.204 * y + 1.057 * z;
  return CreateRGB(compand.ToByte(r), compand.ToByte(g), compand.ToByte(b));
}

}  // namespace

void IERGB2CIELabRow(const TRGB* Src, TCIELab* Dst, int Count) {
  const auto& lin = LinearTable();
  for (int i = 0; i < Count; ++i) Dst[i] = RGB2Lab(Src[i], lin);
}

void IECIELab2RGBRow(const TCIELab* Src, TRGB* Dst, int Count) {
  const LabTables& tables = LabToRGBTables();
  const CompandTable& compand = Compand();
  for (int i = 0; i < Count; ++i) Dst[i] = Lab2RGB(Src[i], tables, compand);
}

TCIELab IERGB2CIELab(TRGB c) { return RGB2Lab(c, LinearTable()); }
TRGB IECIELab2RGB(TCIELab c) { return Lab2RGB(c, LabToRGBTables(), Compand()); }

}  // namespace ie
