// Colour formulas shared by the pixel-format conversion, Fill and the per-pixel accessors: TColor to
// TRGB, the grey weights, RGB <-> CMYK and RGB <-> CIE L*a*b* (sRGB, D65).
#pragma once
#include <algorithm>
#include <cstdint>

#include "imaging/model/iedefs.h"
#include "platform/core/colors.h"

namespace ie {

// A VCL colour (system colours resolved first; red is the low byte) as a TRGB.
TRGB TColor2TRGB(vcl::TColor Color);

// --- grey

// Weights of red, green and blue in percent for 8-bit grey (the global RedToGrayCoef and kin), never
// negative.
struct TIEGreyWeights {
  unsigned Red = 21, Green = 71, Blue = 8;
};
// The weights of the global settings (a negative one counts as 0), read once per conversion rather than
// per pixel.
TIEGreyWeights IEGreyWeights();

// (R x wr + G x wg + B x wb) div 100 for samples 0..255. With weights that add up to more than 100 the
// value is clamped to a byte.
inline uint8_t IEGrey8(unsigned R, unsigned G, unsigned B, const TIEGreyWeights& W) {
  return static_cast<uint8_t>(std::min((R * W.Red + G * W.Green + B * W.Blue) / 100, 255u));
}
inline uint8_t IEGrey8(TRGB c, const TIEGreyWeights& W) { return IEGrey8(c.r, c.g, c.b, W); }
// With the global weights.
uint8_t IEGrey8(TRGB c);

// Fixed weights 0.212, 0.713, 0.075 on 16-bit samples.
inline uint16_t IEGrey16(uint32_t R16, uint32_t G16, uint32_t B16) {
  return static_cast<uint16_t>((R16 * 212 + G16 * 713 + B16 * 75) / 1000);
}
// 8-bit samples widened by x 257.
inline uint16_t IEGrey16(TRGB c) { return IEGrey16(c.r * 257u, c.g * 257u, c.b * 257u); }
inline uint16_t IEGrey16(TRGB48 c) { return IEGrey16(c.r, c.g, c.b); }

// Rec. 709 weights; 0.0 black to 1.0 white.
inline float IEGreyF(TRGB c) { return static_cast<float>((0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255); }
// 16-bit samples: each term is brought to the 8-bit scale first.
inline float IEGreyF(TRGB48 c) {
  return static_cast<float>((0.2126 * c.r / 256 + 0.7152 * c.g / 256 + 0.0722 * c.b / 256) / 255);
}

// --- CMYK

// A colour-management transform between sRGB and the built-in CMYK output profile, on ie24RGB and
// ieCMYK rows (stored inverted ink). Installed by the colour profiles (ieicc.cpp).
class TIECMYKTransform {
 public:
  virtual ~TIECMYKTransform() = default;
  virtual void RGBToCMYK(const TRGB* Src, TCMYK* Dst, int Count) = 0;
  virtual void CMYKToRGB(const TCMYK* Src, TRGB* Dst, int Count) = 0;
};
// Returns the shared transform, creating it on first call; null when the profile cannot be made usable.
using TIECMYKTransformProvider = TIECMYKTransform* (*)();
// Without a provider (or with UseCMYKProfile False) the formulas without profile are used. Returns the
// provider installed before.
TIECMYKTransformProvider IESetCMYKTransformProvider(TIECMYKTransformProvider Provider);

// Stored bytes are inverted ink (255 = none). Without profile: K = max(R, G, B), C = R x 255 div K and
// so on; black is (255, 255, 255, 0).
TCMYK IERGB2CMYK(TRGB c);
// Without profile: R = K x C div 255 and so on.
TRGB IECMYK2RGB(TCMYK c);
void IERGB2CMYKRow(const TRGB* Src, TCMYK* Dst, int Count);
void IECMYK2RGBRow(const TCMYK* Src, TRGB* Dst, int Count);

// --- CIE L*a*b*

// Truncated, each byte keeping the low 8 bits of its value.
TCIELab IERGB2CIELab(TRGB c);
// Rounded and clamped to 0..255.
TRGB IECIELab2RGB(TCIELab c);
void IERGB2CIELabRow(const TRGB* Src, TCIELab* Dst, int Count);
void IECIELab2RGBRow(const TCIELab* Src, TRGB* Dst, int Count);

// --- well-defined float to integer

// Truncates toward zero and keeps the low 8 / 16 bits; NaN gives 0, values beyond the 64-bit range are
// clamped to it first.
uint8_t IETruncLowByte(double v);
uint16_t IETruncLowWord(double v);
// Truncates toward zero, clamped to the 64-bit range; NaN gives 0.
int64_t IETrunc64(double v);

}  // namespace ie
