// The display transform of pictures that hold linear light (high-dynamic-range files, floating-point
// samples): an exposure in stops, clamping to [0, 1] and the sRGB curve, into 16-bit or 0..1 samples.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ie {

class TIEDisplayTransform {
 public:
  // ExposureStops scales the light by 2^ExposureStops before the curve.
  explicit TIEDisplayTransform(double ExposureStops);
  // With the global setting DisplayExposure.
  TIEDisplayTransform();

  // One linear sample: NaN, negative values and -infinity give 0, 2^-ExposureStops and above (+infinity too)
  // give the top of the range.
  uint16_t To16(float Linear) const;
  float ToUnit(float Linear) const;
  // A half-precision sample (its 16 bits), through a table of every half made on the first call.
  uint16_t HalfTo16(uint16_t Half);

  // Count samples, In and Out advanced by their steps (in elements) after each one.
  void Row16(const float* In, ptrdiff_t InStep, uint16_t* Out, ptrdiff_t OutStep, size_t Count) const;
  void HalfRow16(const uint16_t* In, ptrdiff_t InStep, uint16_t* Out, ptrdiff_t OutStep, size_t Count);

  // Coverage (not light): clamped to [0, 1] and rounded to 8 bits; NaN gives 0.
  static uint8_t Alpha8(float Alpha);

  double Scale() const { return fScale; }

 private:
  float Curve(float Scaled) const;  // 0..65535, unrounded, for Scaled in [0, 1)
  float fScale;
  std::unique_ptr<uint16_t[]> fHalf;
};

// The float value of a half-precision sample's 16 bits.
float IEHalfToFloat(uint16_t Half);

}  // namespace ie
