// The row colour converter and the shared CMYK objects behind the CMYK formulas.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "imaging/model/iecolor.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/ierowops.h"
#include "imaging/model/iesettings.h"

namespace ie {

namespace {

// The built-in CMYK profile and sRGB, with one transform each way, made on first need and kept until
// the program ends. When the CMYK profile cannot be used the formulas without profile run from then on.
class TSharedCMYK final : public TIECMYKTransform {
 public:
  void RGBToCMYK(const TRGB* Src, TCMYK* Dst, int Count) override {
    fSRGB.Transform(&fCMYK, iecmsBGR, iecmsCMYK, 0, 0, Src, Dst, Count);
  }
  void CMYKToRGB(const TCMYK* Src, TRGB* Dst, int Count) override {
    fCMYK.Transform(&fSRGB, iecmsCMYK, iecmsBGR, 0, 0, Src, Dst, Count);
  }

  static TIECMYKTransform* Instance() {
    static const std::unique_ptr<TSharedCMYK> shared = [] {
      auto s = std::make_unique<TSharedCMYK>();
      s->fCMYK.Assign_CMYKProfile();
      if (!s->fCMYK.IsValid()) return std::unique_ptr<TSharedCMYK>();
      s->fSRGB.Assign_sRGBProfile();
      if (!s->fCMYK.InitTransform(&s->fSRGB, iecmsCMYK, iecmsBGR, 0, 0) ||
          !s->fSRGB.InitTransform(&s->fCMYK, iecmsBGR, iecmsCMYK, 0, 0))
        return std::unique_ptr<TSharedCMYK>();
      return s;
    }();
    return shared.get();
  }

 private:
  TIEICC fCMYK, fSRGB;
};

[[maybe_unused]] const bool kSharedCMYKInstalled = (IESetCMYKTransformProvider(TSharedCMYK::Instance), true);

// The profile the converter uses: the input profile, unless the parameters carry a default profile and
// the input profile is missing or not valid.
TIEICC* ChosenProfile(TIOParams& Params) {
  if (!Params.DefaultICCProfile_Assigned() || (Params.InputICCProfile_Assigned() && Params.InputICCProfile()->IsValid()))
    return Params.InputICCProfile();
  return Params.DefaultICCProfile();
}

bool ColourManaged(void* In, TIECMSColorSpace InSpace, void* Out, TIECMSColorSpace OutSpace, int32_t Width,
                   TIOParams* Params) {
  if (!IEGlobalSettings().EnableCMS() || !Params) return false;
  TIEICC* profile = ChosenProfile(*Params);
  if (!profile->IsValid() || profile->IsApplied() || !Params->OutputICCProfile()->IsValid() ||
      !profile->CheckTransform(InSpace))
    return false;
  return profile->Transform(Params->OutputICCProfile(), InSpace, OutSpace, 0, 0, In, Out, Width);
}

uint8_t ClampByte(double v) { return static_cast<uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0)); }

TRGB YCbCrToRGB(const uint8_t* p) {
  const double y = p[0], cb = p[1] - 128.0, cr = p[2] - 128.0;
  return CreateRGB(ClampByte(y + 1.402 * cr), ClampByte(y - 0.34414 * cb - 0.71414 * cr), ClampByte(y + 1.772 * cb));
}

uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The fixed formulas; pairs without one leave the output untouched.
void Formulas(uint8_t* in, TIECMSColorSpace InSpace, uint8_t* out, TIECMSColorSpace OutSpace, int32_t Width) {
  auto* rgbOut = reinterpret_cast<TRGB*>(out);
  const size_t n = static_cast<size_t>(Width);
  if (OutSpace == iecmsBGR) {
    switch (InSpace) {
      case iecmsRGB:
        if (out != in) std::memmove(out, in, n * 3);
        IESwapRedBlue(out, Width);
        return;
      case iecmsBGR: std::memmove(out, in, n * 3); return;
      case iecmsCMYK: IECMYK2RGBRow(reinterpret_cast<const TCMYK*>(in), rgbOut, Width); return;
      case iecmsCMYK6: {
        // Ink bytes become the stored inverted form in place, then go through the CMYK conversion.
        std::vector<TCMYK> row(n);
        for (size_t i = 0; i < n; ++i) {
          uint8_t* p = in + 6 * i;
          for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(~p[c]);
          row[i] = TCMYK{p[0], p[1], p[2], p[3]};
        }
        IECMYK2RGBRow(row.data(), rgbOut, Width);
        return;
      }
      case iecmsCIELab: IECIELab2RGBRow(reinterpret_cast<const TCIELab*>(in), rgbOut, Width); return;
      case iecmsGray8:
        if (out + 3 * n <= in || in + n <= out) return IESpreadGrey(in, out, Width);
        for (size_t i = n; i-- > 0;) rgbOut[i] = CreateRGB(in[i], in[i], in[i]);  // in place: from the end
        return;
      case iecmsGray16:
        for (size_t i = 0; i < n; ++i) {
          const uint8_t v = in[2 * i + 1];  // the high byte of the little-endian word
          rgbOut[i] = CreateRGB(v, v, v);
        }
        return;
      case iecmsRGB48:
        for (size_t i = 0; i < n; ++i) {
          const uint8_t* p = in + 6 * i;
          rgbOut[i] = CreateRGB(static_cast<uint8_t>(LE16(p) >> 8), static_cast<uint8_t>(LE16(p + 2) >> 8),
                                static_cast<uint8_t>(LE16(p + 4) >> 8));
        }
        return;
      case iecmsRGB48_SE:
        for (size_t i = 0; i < n; ++i) rgbOut[i] = CreateRGB(in[6 * i], in[6 * i + 2], in[6 * i + 4]);
        return;
      case iecmsYCBCR:
        for (size_t i = 0; i < n; ++i) rgbOut[i] = YCbCrToRGB(in + 3 * i);
        return;
    }
    return;
  }
  if (InSpace != iecmsBGR) return;
  const auto* rgbIn = reinterpret_cast<const TRGB*>(in);
  switch (OutSpace) {
    case iecmsCMYK: IERGB2CMYKRow(rgbIn, reinterpret_cast<TCMYK*>(out), Width); return;
    case iecmsCIELab: IERGB2CIELabRow(rgbIn, reinterpret_cast<TCIELab*>(out), Width); return;
    case iecmsGray8: {
      const TIEGreyWeights w = IEGreyWeights();
      for (size_t i = 0; i < n; ++i) out[i] = IEGrey8(rgbIn[i], w);
      return;
    }
    case iecmsGray16: {
      const TIEGreyWeights w = IEGreyWeights();
      for (size_t i = 0; i < n; ++i) {
        out[2 * i] = 0;
        out[2 * i + 1] = IEGrey8(rgbIn[i], w);
      }
      return;
    }
    default: return;
  }
}

}  // namespace

void DefaultConvertColor(void* InputScanline, TIECMSColorSpace InputColorSpace, void* OutputScanline,
                         TIECMSColorSpace OutputColorSpace, int32_t ImageWidth, TIOParams* IOParams) {
  if (ImageWidth <= 0 || !InputScanline || !OutputScanline) return;
  if (ColourManaged(InputScanline, InputColorSpace, OutputScanline, OutputColorSpace, ImageWidth, IOParams)) return;
  Formulas(static_cast<uint8_t*>(InputScanline), InputColorSpace, static_cast<uint8_t*>(OutputScanline),
           OutputColorSpace, ImageWidth);
}

}  // namespace ie
