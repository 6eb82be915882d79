/*
 * Turns linear light into sRGB-coded samples. The constructor fixes the scale, To16 and ToUnit
 * scale and clamp a value, and Curve then looks it up in one table shared by the process.
 * Half-precision samples go through a second table that each object fills from To16 on first use.
 */
#include "imaging/model/iedisplay.h"

#include <array>
#include <cmath>
#include <cstring>

#include "imaging/model/iesettings.h"

namespace ie {

namespace {

// The sRGB curve (IEC 61966-2-1) is linear below 0.0031308; from 2^-9 to 1 it is sampled at every float
// whose mantissa ends in 13 zero bits (1024 points an octave) and interpolated between them, which is
// within 1/5000 of a 16-bit step of the exact curve. Below 2^-9 the linear part is computed.
constexpr int kFirstOctave = -9;
constexpr uint32_t kShift = 13;
constexpr uint32_t kFractionMask = (1u << kShift) - 1;
// 118 * 1024 = 120832, so subtracting it from a float's shifted bits gives a table index.
constexpr uint32_t kBase = (127u + kFirstOctave) << (23 - kShift);  // the float bits of 2^-9, shifted
// 9 * 1024 + 1 = 9217 points. The extra one is the value at exactly 1, which the last interval
// needs as its upper end.
constexpr size_t kPoints = static_cast<size_t>(-kFirstOctave) * 1024 + 1;
constexpr float kLinearEnd = 1.0f / 512;  // 2^-9

double SrgbCurve(double X) { return X <= 0.0031308 ? 12.92 * X : 1.055 * std::pow(X, 1 / 2.4) - 0.055; }

const std::array<float, kPoints>& CurveTable() {
  static const std::array<float, kPoints> table = [] {
    std::array<float, kPoints> t{};
    for (size_t i = 0; i < kPoints; ++i) {
      const uint32_t bits = static_cast<uint32_t>((kBase + i) << kShift);
      float x;
      std::memcpy(&x, &bits, 4);
      t[i] = static_cast<float>(SrgbCurve(x) * 65535);
    }
    return t;
  }();
  return table;
}

}  // namespace

float IEHalfToFloat(uint16_t Half) {
  const uint32_t sign = static_cast<uint32_t>(Half & 0x8000) << 16;
  const uint32_t exponent = (Half >> 10) & 0x1F, mantissa = Half & 0x3FF;
  uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | mantissa << 13;  // infinity, NaN
  } else if (exponent != 0) {
    // Moves the exponent bias from 15 to 127. Half 0x3C00 has exponent 15, which becomes 127, the
    // float 1.0.
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  } else {
    const float subnormal = static_cast<float>(mantissa) * (1.0f / 16777216);  // mantissa * 2^-24
    return sign ? -subnormal : subnormal;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// An infinite or NaN exposure counts as 0 stops. Building the curve table here keeps that cost out
// of the first conversion.
TIEDisplayTransform::TIEDisplayTransform(double ExposureStops)
    : fScale(static_cast<float>(std::exp2(std::isfinite(ExposureStops) ? ExposureStops : 0.0))) {
  (void)CurveTable();
}

TIEDisplayTransform::TIEDisplayTransform() : TIEDisplayTransform(IEGlobalSettings().DisplayExposure()) {}

// X must be below 1, as i + 1 would pass the end of the table at 1; To16 and ToUnit return earlier
// for such values. For 0.5 the shifted bits are 129024, so i is 8192 with fraction 0, and the
// result is about 48192.
float TIEDisplayTransform::Curve(float X) const {
  if (X < kLinearEnd) return X * static_cast<float>(12.92 * 65535);
  uint32_t bits;
  std::memcpy(&bits, &X, 4);
  const std::array<float, kPoints>& t = CurveTable();
  const size_t i = (bits >> kShift) - kBase;
  const float f = static_cast<float>(bits & kFractionMask) * (1.0f / (kFractionMask + 1));
  return t[i] + (t[i + 1] - t[i]) * f;
}

uint16_t TIEDisplayTransform::To16(float Linear) const {
  const float x = Linear * fScale;
  if (!(x > 0)) return 0;  // NaN too
  if (x >= 1) return 65535;
  return static_cast<uint16_t>(Curve(x) + 0.5f);
}

float TIEDisplayTransform::ToUnit(float Linear) const {
  const float x = Linear * fScale;
  if (!(x > 0)) return 0;
  if (x >= 1) return 1;
  return Curve(x) * (1.0f / 65535);
}

// The table stays right for the object's lifetime because the scale is set at construction.
// Filling it changes the object, hence no const.
uint16_t TIEDisplayTransform::HalfTo16(uint16_t Half) {
  if (!fHalf) {
    fHalf = std::make_unique<uint16_t[]>(65536);
    for (uint32_t h = 0; h < 65536; ++h) fHalf[h] = To16(IEHalfToFloat(static_cast<uint16_t>(h)));
  }
  return fHalf[Half];
}

void TIEDisplayTransform::Row16(const float* In, ptrdiff_t InStep, uint16_t* Out, ptrdiff_t OutStep,
                                size_t Count) const {
  for (size_t i = 0; i < Count; ++i, In += InStep, Out += OutStep) *Out = To16(*In);
}

void TIEDisplayTransform::HalfRow16(const uint16_t* In, ptrdiff_t InStep, uint16_t* Out, ptrdiff_t OutStep,
                                    size_t Count) {
  if (Count == 0) return;
  HalfTo16(0);  // the table
  const uint16_t* table = fHalf.get();
  for (size_t i = 0; i < Count; ++i, In += InStep, Out += OutStep) *Out = table[*In];
}

// Neither exposure nor curve applies here: 0.5 gives 128.
uint8_t TIEDisplayTransform::Alpha8(float Alpha) {
  if (!(Alpha > 0)) return 0;
  if (Alpha >= 1) return 255;
  return static_cast<uint8_t>(Alpha * 255 + 0.5f);
}

}  // namespace ie
