#include "platform/color/colorengine.h"

#include <lcms2.h>
#include <lcms2_plugin.h>

#include <iterator>
#include <limits>

namespace vcl {

namespace {

// L*a*b* with signed a and b bytes has no pixel type of LittleCMS's own; a formatter plugin reads and
// writes it under the type of 8-bit Lab with the "reversed" flavour, in the engine's 16-bit encoding
// (L x 257, and a and b moved to 0..255 by flipping the sign bit, x 257).
constexpr cmsUInt32Number kSignedLab8 = TYPE_Lab_8 | FLAVOR_SH(1);

cmsUInt8Number* UnrollSignedLab(_cmstransform_struct*, cmsUInt16Number Values[], cmsUInt8Number* Buffer,
                                cmsUInt32Number) {
  Values[0] = static_cast<cmsUInt16Number>(Buffer[0] * 257);
  Values[1] = static_cast<cmsUInt16Number>((Buffer[1] ^ 0x80) * 257);
  Values[2] = static_cast<cmsUInt16Number>((Buffer[2] ^ 0x80) * 257);
  return Buffer + 3;
}

// Rounds a 16-bit value to 8 bits as LittleCMS does for its own 8-bit types.
cmsUInt8Number To8(cmsUInt16Number v) { return static_cast<cmsUInt8Number>((v * 65281u + 8388608u) >> 24); }

cmsUInt8Number* PackSignedLab(_cmstransform_struct*, cmsUInt16Number Values[], cmsUInt8Number* Buffer,
                              cmsUInt32Number) {
  Buffer[0] = To8(Values[0]);
  Buffer[1] = To8(Values[1]) ^ 0x80;
  Buffer[2] = To8(Values[2]) ^ 0x80;
  return Buffer + 3;
}

cmsFormatter SignedLabFormatter(cmsUInt32Number Type, cmsFormatterDirection Dir, cmsUInt32Number Flags) {
  cmsFormatter f{};
  if (Type == kSignedLab8 && !(Flags & CMS_PACK_FLAGS_FLOAT))
    f.Fmt16 = Dir == cmsFormatterInput ? UnrollSignedLab : PackSignedLab;
  return f;
}

void RegisterSignedLab() {
  static cmsPluginFormatters plugin{{cmsPluginMagicNumber, 2000, cmsPluginFormattersSig, nullptr},
                                    SignedLabFormatter};
  static const bool registered = cmsPlugin(&plugin) != 0;
  (void)registered;
}

struct LayoutInfo {
  cmsUInt32Number format;
  size_t bytes;
};

// Indexed by TCMSLayout.
constexpr LayoutInfo kLayouts[] = {
    {TYPE_RGB_8, 3},
    {TYPE_BGR_8, 3},
    {TYPE_CMYK_8_REV, 4},
    {COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(1) | EXTRA_SH(2), 6},
    {kSignedLab8, 3},
    {TYPE_GRAY_8, 1},
    {TYPE_GRAY_16, 2},
    {TYPE_RGB_16, 6},
    {TYPE_RGB_16_SE, 6},
    {TYPE_YCbCr_8, 3},
    {TYPE_Lab_DBL, 3 * sizeof(double)},
};
static_assert(std::size(kLayouts) == static_cast<size_t>(TCMSLayout::LabDouble) + 1);

const LayoutInfo& Info(TCMSLayout Layout) { return kLayouts[static_cast<size_t>(Layout)]; }

}  // namespace

size_t CMSLayoutBytes(TCMSLayout Layout) { return Info(Layout).bytes; }

std::unique_ptr<TCMSProfile> TCMSProfile::Open(const void* Data, size_t Size) {
  if (!Data || Size == 0 || Size > std::numeric_limits<cmsUInt32Number>::max()) return nullptr;
  cmsHPROFILE h = cmsOpenProfileFromMem(Data, static_cast<cmsUInt32Number>(Size));
  if (!h) return nullptr;
  return std::unique_ptr<TCMSProfile>(new TCMSProfile(h));
}

std::unique_ptr<TCMSProfile> TCMSProfile::Lab() {
  cmsHPROFILE h = cmsCreateLab4Profile(cmsD50_xyY());
  if (!h) return nullptr;
  return std::unique_ptr<TCMSProfile>(new TCMSProfile(h));
}

TCMSProfile::~TCMSProfile() { cmsCloseProfile(fHandle); }

void CMSAdaptLabToD50(double WhiteX, double WhiteY, double* Lab, size_t Count) {
  const cmsCIExyY white{WhiteX, WhiteY, 1.0};
  cmsCIEXYZ source;
  cmsxyY2XYZ(&source, &white);
  for (size_t i = 0; i < Count; ++i, Lab += 3) {
    cmsCIELab lab{Lab[0], Lab[1], Lab[2]};
    cmsCIEXYZ xyz, adapted;
    cmsLab2XYZ(&source, &xyz, &lab);
    cmsAdaptToIlluminant(&adapted, &source, cmsD50_XYZ(), &xyz);
    cmsXYZ2Lab(cmsD50_XYZ(), &lab, &adapted);
    Lab[0] = lab.L;
    Lab[1] = lab.a;
    Lab[2] = lab.b;
  }
}

std::unique_ptr<TCMSTransform> TCMSTransform::Create(const TCMSProfile& Input, TCMSLayout InputLayout,
                                                     const TCMSProfile& Output, TCMSLayout OutputLayout) {
  RegisterSignedLab();
  // Without the one-pixel cache a transform holds no state while it runs, so threads may share one; the
  // cache pays only on flat areas. The finer precalculated grid keeps 8-bit results within a level of
  // the exact transform (the normal grid of four-channel input is off by more).
  cmsHTRANSFORM h = cmsCreateTransform(Input.fHandle, Info(InputLayout).format, Output.fHandle,
                                       Info(OutputLayout).format, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE | cmsFLAGS_HIGHRESPRECALC);
  if (!h) return nullptr;
  return std::unique_ptr<TCMSTransform>(new TCMSTransform(h));
}

TCMSTransform::~TCMSTransform() { cmsDeleteTransform(fHandle); }

void TCMSTransform::Run(const void* Input, void* Output, uint32_t Count) const {
  cmsDoTransform(fHandle, Input, Output, Count);
}

std::vector<uint8_t> CMSMakeRGBProfile(const double (&Chromaticities)[8], const TCMSTransfer& Transfer,
                                       const char* Description) {
  const double* xy = Chromaticities;
  for (int i = 0; i < 8; ++i)
    if (!(xy[i] > 0 && xy[i] < 1)) return {};
  const cmsCIExyY white{xy[6], xy[7], 1.0};
  const cmsCIExyYTRIPLE primaries{{xy[0], xy[1], 1.0}, {xy[2], xy[3], 1.0}, {xy[4], xy[5], 1.0}};
  const double params[5] = {Transfer.G, Transfer.A, Transfer.B, Transfer.C, Transfer.D};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
  if (!curve) return {};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  if (!profile) return {};
  std::vector<uint8_t> bytes;
  if (cmsMLU* text = cmsMLUalloc(nullptr, 1)) {
    cmsMLUsetASCII(text, "en", "US", Description);
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
  }
  cmsUInt32Number size = 0;
  if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
    bytes.resize(size);
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
  }
  cmsCloseProfile(profile);
  return bytes;
}

}  // namespace vcl
