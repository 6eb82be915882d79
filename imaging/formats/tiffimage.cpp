// TIFF pixels: the picture's strips or tiles are read one at a time, their rows decompressed (tiffdecomp.h),
// the predictor undone, planes interleaved, and each row converted into the bitmap (and the alpha mask) by a
// conversion chosen once per picture from the photometric interpretation, samples, bits and pixel format.
#include "imaging/formats/tiffimage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imaging/codecs/jpeg.h"
#include "imaging/contract/iebufstream.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/ieorient.h"
#include "imaging/formats/tiff.h"
#include "imaging/formats/tiffcodecs.h"
#include "imaging/formats/tiffdecomp.h"
#include "imaging/formats/tiffluv.h"
#include "imaging/formats/tifftags.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/ierowops.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

enum : int {
  kWhiteIsZero = 0, kBlackIsZero = 1, kRGB = 2, kPalette = 3, kSeparated = 5, kYCbCr = 6, kCIELab = 8, kICCLab = 9
};
enum : int { kSigned = 2, kFloat = 3 };
enum : int { kNone = 1, kLzw = 5, kOldJpeg = 6, kJpeg = 7, kDeflate = 8, kPackBits = 32773, kDeflateOld = 32946 };

bool IsGrey(int Photometric) { return Photometric == kWhiteIsZero || Photometric == kBlackIsZero; }
bool IsFax(int Compression) { return Compression >= 2 && Compression <= 4; }
// The codings libtiff undoes a predictor after.
bool HasPredictor(int Compression) {
  return Compression == kLzw || Compression == kDeflate || Compression == kDeflateOld || Compression == kTIFFZstd ||
         Compression == kTIFFLzma;
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

uint8_t Byte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// IEEE 754 half precision: 1 sign bit, 5 exponent bits (bias 15), 10 fraction bits.
float HalfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16, exponent = (h >> 10) & 31, fraction = h & 1023;
  if (exponent == 0) {
    const float v = std::ldexp(static_cast<float>(fraction), -24);
    return sign ? -v : v;
  }
  const uint32_t bits =
      exponent == 31 ? sign | 0x7F800000u | fraction << 13 : sign | (exponent + 112) << 23 | fraction << 13;
  return std::bit_cast<float>(bits);
}

// The bytes one row of Width pixels holds (Samples samples of Bits bits each), rounded up to whole bytes.
int64_t RowBytes(int64_t Width, int Samples, int Bits) { return CeilDiv(Width * Samples * Bits, 8); }

// Alpha of a colour whose samples were stored multiplied by it: the colour divided by alpha / Max.
template <class T>
T Unassociate(T Colour, T Alpha, uint32_t Max) {
  const uint64_t v = static_cast<uint64_t>(Colour) * Max / std::max<uint32_t>(Alpha, 1);
  return static_cast<T>(std::min<uint64_t>(v, Max));
}

// ---------------------------------------------------------------------------------------------------------
// Sample layouts

// How the decoded samples reach the row conversions. 8- and 16-bit integers and 32-bit floats come as the
// decompressors, the byte swap and the predictor leave them (samples of 2 to 7 bits widened to a byte each,
// spread over 0..255 unless they are palette indices); every other depth is unpacked first into 8-bit
// (1-bit samples beside others), 16-bit (9 to 32 bits) or float samples, the way 16-bit samples reach 8 bits:
// the most significant bits kept, narrower samples shifted up.
struct TSampleLayout {
  enum TUnpack { kAsIs, kBits, kWord24, kWord32, kHalf, kDouble };
  int Bits = 8;           // after unpacking: 1 (bilevel, 1-bit palette), 8, 16, or 32 (float)
  bool Float = false;
  TUnpack Unpack = kAsIs;
  bool Indices = false;   // palette indices, kept as they are
  bool Invert = false;    // unpacking turns WhiteIsZero grey round (so that white stays white when shifted)
  std::string NotRead;    // why the layout cannot be decoded; empty when it can
};

std::string Depth(int Bits) { return std::to_string(Bits) + "-bit"; }
std::string PhotometricName(int Photometric, int Samples);

TSampleLayout SampleLayoutOf(const TTIFFReaderContext& c) {
  TSampleLayout l;
  const int b = c.BitsPerSample, p = c.PhotometricInterpretation, s = c.SamplesPerPixel;
  l.Indices = p == kPalette && s < 3;
  if (HasPredictor(c.Compression)) {
    // libtiff's predictors: horizontal differencing on 8, 16, 32 and 64 bits, floating point on floats.
    const bool horizontal = b == 8 || b == 16 || b == 32 || b == 64;
    if (c.Predictor == 2 && !horizontal) l.NotRead = "horizontal differencing on " + Depth(b) + " samples";
    else if (c.Predictor == 3 && c.SampleFormat != kFloat) l.NotRead = "the floating-point predictor on integers";
    else if (c.Predictor < 1 || c.Predictor > 3) l.NotRead = "predictor " + std::to_string(c.Predictor);
  }
  // Fax codings code one bilevel sample a pixel; anything else would be decoded as a row of pixels and read
  // as many times as there are samples.
  if (IsTIFFSGILog(c.Compression)) {
    // LogL and LogLuv values, whatever the depth the directory states (libtiff writes 16 bits a sample).
    const bool logL = p == kTIFFLogL && c.Compression == kTIFFSGILog;
    if (!logL && p != kTIFFLogLuv) l.NotRead = "SGILog data of " + PhotometricName(p, s);
    else if (c.PlanarConfiguration == 2 && s > 1) l.NotRead = "SGILog data in separate planes";
    l.Bits = 16;
    return l;
  }
  if (IsFax(c.Compression) && (s != 1 || b != 1)) {
    l.NotRead = "fax coding of " + (s != 1 ? std::to_string(s) + " samples a pixel" : Depth(b) + " samples");
    return l;
  }
  if (c.SampleFormat == kFloat) {
    l.Float = true;
    l.Bits = 32;
    if (b == 16) l.Unpack = TSampleLayout::kHalf;
    else if (b == 64) l.Unpack = TSampleLayout::kDouble;
    else if (b != 32) l.NotRead = Depth(b) + " floating point";
    return l;
  }
  if (b < 1 || b > 32) {
    l.NotRead = Depth(b) + " samples";
  } else if (b == 1) {
    l.Bits = s == 1 ? 1 : 8;
    if (s > 1) l.Unpack = TSampleLayout::kBits;
  } else if (b <= 8) {
    l.Bits = 8;
  } else if (l.Indices && b > 16) {
    l.NotRead = Depth(b) + " palette indices";
  } else {
    l.Bits = 16;
    if (b == 24) l.Unpack = TSampleLayout::kWord24;
    else if (b == 32) l.Unpack = TSampleLayout::kWord32;
    else if (b != 16) l.Unpack = TSampleLayout::kBits;
  }
  l.Invert = l.Unpack != TSampleLayout::kAsIs && p == kWhiteIsZero;
  return l;
}

// Unpacks Count samples of InBits bits from Src into Out as the layout says (Out holds Count samples of
// Layout.Bits bits). 24-bit samples are in the file's byte order, 32-bit ones and floats in the host's,
// other depths packed most significant bit first.
void UnpackSamples(const TSampleLayout& l, int InBits, bool LittleEndian, const uint8_t* Src, int64_t Count,
                   uint8_t* Out) {
  using U = TSampleLayout;
  if (l.Unpack == U::kHalf) {
    for (int64_t i = 0; i < Count; ++i) Store<float>(Out + 4 * i, HalfToFloat(Load<uint16_t>(Src + 2 * i)));
    return;
  }
  if (l.Unpack == U::kDouble) {
    for (int64_t i = 0; i < Count; ++i) Store<float>(Out + 4 * i, static_cast<float>(Load<double>(Src + 8 * i)));
    return;
  }
  const uint64_t top = (uint64_t{1} << InBits) - 1;
  for (int64_t i = 0; i < Count; ++i) {
    uint64_t v = 0;
    if (l.Unpack == U::kWord24) {
      const uint8_t* q = Src + 3 * i;
      v = LittleEndian ? q[0] | q[1] << 8 | uint64_t{q[2]} << 16 : uint64_t{q[0]} << 16 | q[1] << 8 | q[2];
    } else if (l.Unpack == U::kWord32) {
      v = Load<uint32_t>(Src + 4 * i);
    } else {
      const int64_t bit = i * InBits;
      // Up to 32 bits at any offset lie in the five bytes from the first.
      const int64_t first = bit >> 3, last = (bit + InBits - 1) >> 3;
      uint64_t window = 0;
      for (int64_t k = first; k <= last; ++k) window = window << 8 | Src[k];
      v = (window >> ((last + 1) * 8 - bit - InBits)) & top;
    }
    if (l.Invert) v = top - v;
    if (l.Bits == 8) {
      Out[i] = static_cast<uint8_t>(l.Indices ? v : v * 255 / top);
    } else {
      const uint64_t w = l.Indices ? v : InBits < 16 ? v << (16 - InBits) : v >> (InBits - 16);
      Store<uint16_t>(Out + 2 * i, static_cast<uint16_t>(w));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// YCbCr by the file's coefficients and reference black and white

TYCbCrCoding ReadYCbCrCoding(TIETIFFIFDReader& d) {
  TYCbCrCoding y;
  if (d.FindTAG(kTagYCbCrCoefficients) >= 0) {
    y.LumaRed = d.ReadRational(kTagYCbCrCoefficients, 0, 0.299);
    y.LumaGreen = d.ReadRational(kTagYCbCrCoefficients, 1, 0.587);
    y.LumaBlue = d.ReadRational(kTagYCbCrCoefficients, 2, 0.114);
  }
  if (d.FindTAG(kTagReferenceBlackWhite) >= 0)
    for (int i = 0; i < 6; ++i)
      y.Range[i] = d.ReadRational(kTagReferenceBlackWhite, static_cast<uint64_t>(i), y.Range[i]);
  const TYCbCrCoding standard;
  y.Own = !(y.LumaRed == standard.LumaRed && y.LumaGreen == standard.LumaGreen && y.LumaBlue == standard.LumaBlue) ||
          !std::equal(y.Range, y.Range + 6, standard.Range);
  // Unusable coefficients leave the standard ones.
  if (!(y.LumaGreen > 0) || !std::isfinite(y.LumaRed + y.LumaGreen + y.LumaBlue)) y = standard;
  return y;
}

// The samples scaled by the reference range (luma to 0..255, chroma to -127..127), then the inverse of the luma
// equation with the file's coefficients.
void ConvertYCbCr(const TYCbCrCoding& k, const uint8_t* In, uint8_t* Out, int Count) {
  auto scale = [](double v, double black, double white, double range) {
    return (v - black) * range / (white - black != 0 ? white - black : 1);
  };
  for (int i = 0; i < Count; ++i) {
    const double y = scale(In[3 * i], k.Range[0], k.Range[1], 255);
    const double cb = scale(In[3 * i + 1] - 128.0, k.Range[2] - 128, k.Range[3] - 128, 127);
    const double cr = scale(In[3 * i + 2] - 128.0, k.Range[4] - 128, k.Range[5] - 128, 127);
    const double r = y + cr * (2 - 2 * k.LumaRed), b = y + cb * (2 - 2 * k.LumaBlue);
    const double g = (y - k.LumaBlue * b - k.LumaRed * r) / k.LumaGreen;
    auto clamp = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
    Out[3 * i] = clamp(b);
    Out[3 * i + 1] = clamp(g);
    Out[3 * i + 2] = clamp(r);
  }
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Row conversion

class TRowWriter {
 public:
  // Rows of the layout into Bitmap, which is (or will be) allocated in Format.
  TRowWriter(TTIFFReaderContext& Context, const TSampleLayout& Layout, TIEBitmap& Bitmap, TIEPixelFormat Format);

  // Number of image rows one decoded row covers: the vertical subsampling of YCbCr data, else 1.
  int UnitRows() const { return fKind == kYCbCrSub ? fSubV : 1; }
  // The bytes of one decoded row of Width pixels as the decompressors deliver it.
  int64_t DecodedRowBytes(int64_t Width) const;
  // Src: one decoded row (chunky; samples above 8 bits in host order; samples of 2 to 7 bits one per byte,
  // 1-bit rows packed); Count of its pixels go to bitmap row Y from column X (YCbCr units: UnitRows rows).
  void Write(const uint8_t* Src, int X, int Y, int Count);
  // Whether an alpha sample was below opaque.
  bool Transparent() const { return fTransparent; }
  // Whether the conversion writes rows at all (else they stay as allocated).
  bool Writes() const { return fKind != kLeave; }
  // Rows no block reached are cleared, so that a damaged file gives the same picture every time; returns the
  // first of them (the height when there are none).
  int ClearUnwritten();
  // Where an uncompressed row of Count pixels may be read straight into bitmap row Y, whose own layout it
  // has up to a change in place (FinishDirect); null when the conversion needs the row elsewhere.
  uint8_t* DirectRow(int X, int Y, int Count);
  void FinishDirect(uint8_t* Row, int Y, int Count);
  // 8-bit RGB rows still horizontally differenced go to 24-bit rows in one pass (the commonest LZW and
  // deflate layout), where the conversion is the plain formula; false when the row needs the general way.
  bool WriteDifferencedRGB(const uint8_t* Src, int X, int Y, int Count);

 private:
  enum TKind {
    kLeave, kBilevel, kPalette1, kPaletteIndex, kGrey8, kGrey16, kGreyFloat, kRGB8, kRGB16, kRGBFloat,
    kRGB555, kCMYK8, kCMYK16, kLab, kYCbCrRows, kYCbCrSub, kLogL, kLogLuv
  };
  void Convert(uint8_t* In, TIECMSColorSpace Space, uint8_t* Out, int Count);
  void PutAlpha(int X, int Y, int Count, const uint8_t* Src, int Stride);
  void PutAlpha16(int X, int Y, int Count, const uint8_t* Src, int Stride);
  uint8_t* Scratch(size_t Bytes) {
    if (fScratch.size() < Bytes) fScratch.resize(Bytes);
    return fScratch.data();
  }
  TRGB PaletteEntry(unsigned Index) const {
    return Index < fPalette.size() ? fPalette[Index] : TRGB{0, 0, 0};
  }
  void WriteYCbCrUnits(const uint8_t* Src, int X, int Y, int Count);

  TTIFFReaderContext& c;
  TIEBitmap& fBitmap;
  TIEPixelFormat fFormat;
  TKind fKind = kLeave;
  int fSamples, fBits;           // fBits: the bits of a sample after unpacking
  bool fInvert = false;          // grey: WhiteIsZero; bilevel: the bits are flipped
  int fAlpha = -1;               // sample index of the alpha, -1 without
  bool fAssociated = false;      // the colour samples are multiplied by the alpha
  int fShift = 8;                // 16-bit grey to 8 bits
  int fSubH = 1, fSubV = 1;
  TYCbCrCoding fYCbCr;
  int fLabOffset = 0;            // ICC Lab stores a and b offset by half their range
  std::vector<TRGB> fPalette;
  TIEConvertColorFunction fConvert;
  bool fFormulas;                // the converter is the default one without colour management
  bool fTransparent = false;
  std::vector<uint8_t> fScratch;
  std::vector<bool> fWritten;    // per bitmap row
};

TRowWriter::TRowWriter(TTIFFReaderContext& Context, const TSampleLayout& Layout, TIEBitmap& Bitmap,
                       TIEPixelFormat Format)
    : c(Context), fBitmap(Bitmap), fFormat(Format), fSamples(Context.SamplesPerPixel), fBits(Layout.Bits),
      fPalette(Context.ColorMap) {
  fWritten.assign(static_cast<size_t>(std::clamp<int64_t>(c.ImageHeight, 0, INT32_MAX)), false);
  fConvert = IEGlobalSettings().ConvertColorFunction();
  fFormulas = fConvert == &DefaultConvertColor && !IEGlobalSettings().EnableCMS();
  const int p = c.PhotometricInterpretation, s = fSamples, b = fBits;
  const bool floats = Layout.Float, alphaWanted = c.AlphaChannel && !c.IgnoreAlpha;
  // The first extra sample that is alpha (1 associated, 2 unassociated), after Colours colour samples.
  auto extraAlpha = [&](int Colours) {
    for (int k = 0; k < c.ExtraSamplesCount && Colours + k < s; ++k) {
      const int v = c.ExtraSamplesVal[static_cast<size_t>(k)];
      if (v == 1 || v == 2) {
        fAlpha = Colours + k;
        fAssociated = v == 1;
        return;
      }
    }
  };
  if (IsTIFFSGILog(c.Compression)) {
    fKind = p == kTIFFLogL ? kLogL : kLogLuv;
    return;
  }
  if (fFormat == ie1g) {
    fKind = kBilevel;
    fInvert = (p == kWhiteIsZero && (c.Compression == kNone || c.Compression >= kLzw)) ||
              (p == kBlackIsZero && IsFax(c.Compression));
    return;
  }
  if (p == kRGB || (p == kPalette && s >= 3)) {
    if (s >= 3 && !floats && (b == 8 || b == 16)) {
      fKind = b == 8 ? kRGB8 : kRGB16;
      extraAlpha(3);
      // Four samples with an extra sample of another kind: the fourth sample is alpha, as stored.
      if (fAlpha < 0 && s == 4 && c.ExtraSamplesCount >= 1 && c.ExtraSamples >= 1) fAlpha = 3;
    } else if (s >= 3 && floats) {
      fKind = kRGBFloat;
      extraAlpha(3);
    } else if (s == 1 && c.BitsPerSample == 16 && !floats && p == kRGB) {
      fKind = kRGB555;
    }
  } else if (p == kPalette) {
    if (b == 1 && s == 1) fKind = kPalette1;
    else if (!floats && s == 1) fKind = kPaletteIndex;
    else if (!floats && s == 2) {
      fKind = kPaletteIndex;
      fAlpha = 1;
    }
  } else if (IsGrey(p)) {
    // Unpacked samples were turned round already.
    fInvert = p == kWhiteIsZero && !Layout.Invert;
    extraAlpha(1);
    if (floats) {
      fKind = fFormat == ie32f ? kGreyFloat : kLeave;
    } else if (b == 8) {
      fKind = kGrey8;
      if (fAlpha < 0 && s >= 2 && c.BitsPerSample == 8) fAlpha = 1;
    } else if (b == 16) {
      fKind = kGrey16;
      fShift = c.BitsPerSample == 16 && c.Software.compare(0, 15, "Look@Molli v1.1") == 0 ? 4 : 8;
    }
  } else if (p == kSeparated && s >= 4 && !floats && (b == 8 || b == 16)) {
    fKind = b == 8 ? kCMYK8 : kCMYK16;
    if (s >= 5 && c.ExtraSamples >= 1) fAlpha = 4;
  } else if ((p == kCIELab || p == kICCLab) && s >= 3 && !floats && (b == 8 || b == 16)) {
    fKind = kLab;
    fLabOffset = p == kICCLab ? 128 : 0;
  } else if (p == kYCbCr && s >= 3 && c.BitsPerSample == 8) {
    fYCbCr = ReadYCbCrCoding(c.MainIFD);
    fSubH = c.YCbCrSubSampling[0];
    fSubV = c.YCbCrSubSampling[1];
    const auto valid = [](int v) { return v == 1 || v == 2 || v == 4; };
    // Subsampling applies to chunky data only: separate planes are each as large as the picture (libtiff's
    // rule, which its writers follow and the other readers share).
    if (c.PlanarConfiguration == 2) fSubH = fSubV = 1;
    if (!valid(fSubH) || !valid(fSubV)) fKind = kLeave;
    else fKind = fSubH == 1 && fSubV == 1 ? kYCbCrRows : kYCbCrSub;
  }
  // Only the formats the bitmap was allocated for take native rows; the rest is 24-bit.
  if (fKind == kGrey16 && fFormat != ie16g && fFormat != ie24RGB) fKind = kLeave;
  if (!alphaWanted) fAlpha = -1;
}

uint8_t* TRowWriter::DirectRow(int X, int Y, int Count) {
  const bool rgb = fKind == kRGB8 && fSamples == 3 && c.BitsPerSample == 8 && fFormulas && fFormat == ie24RGB;
  const bool grey = fKind == kGrey8 && fSamples == 1 && c.BitsPerSample == 8 && !fInvert && fFormat == ie8g;
  if ((!rgb && !grey) || X != 0 || Count != fBitmap.Width()) return nullptr;
  return static_cast<uint8_t*>(fBitmap.GetScanline(Y));
}

bool TRowWriter::WriteDifferencedRGB(const uint8_t* Src, int X, int Y, int Count) {
  if (fKind != kRGB8 || fSamples != 3 || c.BitsPerSample != 8 || !fFormulas || fFormat != ie24RGB) return false;
  auto* row = static_cast<uint8_t*>(fBitmap.GetScanline(Y));
  if (!row) return true;
  uint8_t* out = row + 3 * static_cast<size_t>(X);
  uint8_t r = 0, g = 0, b = 0;
  for (int i = 0; i < Count; ++i, Src += 3, out += 3) {
    r = static_cast<uint8_t>(r + Src[0]);
    g = static_cast<uint8_t>(g + Src[1]);
    b = static_cast<uint8_t>(b + Src[2]);
    out[0] = b;
    out[1] = g;
    out[2] = r;
  }
  fWritten[static_cast<size_t>(Y)] = true;
  return true;
}

void TRowWriter::FinishDirect(uint8_t* Row, int Y, int Count) {
  if (fKind == kRGB8) IESwapRedBlue(Row, Count);
  fWritten[static_cast<size_t>(Y)] = true;
}

int TRowWriter::ClearUnwritten() {
  int first = fBitmap.Height();
  for (int y = fBitmap.Height() - 1; y >= 0; --y)
    if (!fWritten[static_cast<size_t>(y)]) {
      first = y;
      if (void* row = fBitmap.GetScanline(y)) std::memset(row, 0, static_cast<size_t>(fBitmap.RowLen()));
    }
  return first;
}

int64_t TRowWriter::DecodedRowBytes(int64_t Width) const {
  if (fKind == kYCbCrSub) return CeilDiv(Width, fSubH) * (fSubH * fSubV + 2);
  if (fKind == kLogL || fKind == kLogLuv) return TIFFLogLuvRowBytes(Width, c.PhotometricInterpretation);
  return RowBytes(Width, fSamples, c.BitsPerSample);
}

void TRowWriter::Convert(uint8_t* In, TIECMSColorSpace Space, uint8_t* Out, int Count) {

  if (fFormulas && Space == iecmsYCBCR && fYCbCr.Own) return ConvertYCbCr(fYCbCr, In, Out, Count);
  if (fFormulas) {
    switch (Space) {
      case iecmsRGB:
        std::memcpy(Out, In, static_cast<size_t>(Count) * 3);
        IESwapRedBlue(Out, Count);
        return;
      case iecmsGray8: IESpreadGrey(In, Out, Count); return;
      case iecmsRGB48:
        for (int i = 0; i < Count; ++i)
          for (int k = 0; k < 3; ++k) Out[3 * i + 2 - k] = In[6 * i + 2 * k + 1];
        return;
      default: break;
    }
  }
  fConvert(In, Space, Out, iecmsBGR, Count, c.RefParams);
}

void TRowWriter::PutAlpha(int X, int Y, int Count, const uint8_t* Src, int Stride) {
  uint8_t* a = c.AlphaChannel->GetScanline(Y) + X;
  uint8_t all = 255;
  for (int i = 0; i < Count; ++i) all &= a[i] = Src[static_cast<size_t>(i) * Stride];
  if (all != 255) fTransparent = true;
}

void TRowWriter::PutAlpha16(int X, int Y, int Count, const uint8_t* Src, int Stride) {
  uint8_t* a = c.AlphaChannel->GetScanline(Y) + X;
  uint8_t all = 255;
  for (int i = 0; i < Count; ++i) all &= a[i] = static_cast<uint8_t>(Load<uint16_t>(Src + 2 * i * Stride) >> 8);
  if (all != 255) fTransparent = true;
}

void TRowWriter::Write(const uint8_t* Src, int X, int Y, int Count) {
  if (Count <= 0 || fKind == kLeave) return;
  if (fKind == kYCbCrSub) return WriteYCbCrUnits(Src, X, Y, Count);
  auto* row = static_cast<uint8_t*>(fBitmap.GetScanline(Y));
  if (!row) return;
  fWritten[static_cast<size_t>(Y)] = true;
  const int s = fSamples;
  const auto n = static_cast<size_t>(Count);
  uint8_t* bgr = row + 3 * static_cast<size_t>(X);
  switch (fKind) {
    case kBilevel: {
      const uint8_t flip = fInvert ? 0xFF : 0;
      if (X % 8 == 0) {
        uint8_t* d = row + X / 8;
        const size_t whole = n / 8;
        for (size_t i = 0; i < whole; ++i) d[i] = Src[i] ^ flip;
        if (n % 8) {
          const auto keep = static_cast<uint8_t>(0xFF >> (n % 8));  // pixels past Count are not ours
          d[whole] = static_cast<uint8_t>((d[whole] & keep) | ((Src[whole] ^ flip) & ~keep));
        }
      } else {
        for (int i = 0; i < Count; ++i) {
          const bool white = ((Src[i >> 3] ^ flip) >> (7 - (i & 7))) & 1;
          const int x = X + i;
          if (white) row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
          else row[x >> 3] = static_cast<uint8_t>(row[x >> 3] & ~(0x80 >> (x & 7)));
        }
      }
      return;
    }
    case kPalette1:
      for (size_t i = 0; i < n; ++i) {
        const TRGB e = PaletteEntry((Src[i >> 3] >> (7 - (i & 7))) & 1);
        std::memcpy(bgr + 3 * i, &e, 3);
      }
      return;
    case kPaletteIndex:
      if (fFormat == ie8p) {
        for (size_t i = 0; i < n; ++i) row[static_cast<size_t>(X) + i] = Src[i * s];
      } else {
        for (size_t i = 0; i < n; ++i) {
          const TRGB e = PaletteEntry(fBits == 16 ? Load<uint16_t>(Src + 2 * i * s) : Src[i * s]);
          std::memcpy(bgr + 3 * i, &e, 3);
        }
      }
      if (fAlpha >= 0) {
        if (fBits == 16) PutAlpha16(X, Y, Count, Src + 2 * fAlpha, s);
        else PutAlpha(X, Y, Count, Src + fAlpha, s);
      }
      return;
    case kGrey8: {
      uint8_t* grey = fFormat == ie8g ? row + X : Scratch(n);
      const uint8_t flip = fInvert ? 0xFF : 0;
      if (fAlpha >= 0 && fAssociated) {
        for (size_t i = 0; i < n; ++i)
          grey[i] = Unassociate<uint8_t>(Src[i * s] ^ flip, Src[i * s + fAlpha], 255);
      } else if (s == 1 && !flip && fFormat != ie8g) {
        grey = const_cast<uint8_t*>(Src);
      } else {
        for (size_t i = 0; i < n; ++i) grey[i] = Src[i * s] ^ flip;
      }
      if (fFormat != ie8g) Convert(grey, iecmsGray8, bgr, Count);
      if (fAlpha >= 0) PutAlpha(X, Y, Count, Src + fAlpha, s);
      return;
    }
    case kGrey16:
      for (size_t i = 0; i < n; ++i) {
        unsigned v = Load<uint16_t>(Src + 2 * i * s);
        if (fInvert) v = 65535 - v;
        else if (c.SampleFormat == kSigned) v = (v + 32768) & 0xFFFF;
        if (fFormat == ie16g) Store<uint16_t>(row + 2 * (X + i), static_cast<uint16_t>(v));
        else std::memset(bgr + 3 * i, Byte(static_cast<int>(v >> fShift)), 3);
      }
      if (fAlpha >= 0) PutAlpha16(X, Y, Count, Src + 2 * fAlpha, s);
      return;
    case kGreyFloat:
      if (fInvert)
        for (size_t i = 0; i < n; ++i) Store<float>(row + 4 * (X + i), 1.0f - Load<float>(Src + 4 * i * s));
      else
        for (size_t i = 0; i < n; ++i) std::memcpy(row + 4 * (X + i), Src + 4 * i * s, 4);
      return;
    case kRGB8: {
      if (s == 3) {
        Convert(const_cast<uint8_t*>(Src), iecmsRGB, bgr, Count);
        return;
      }
      uint8_t* rgb = Scratch(3 * n);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = Src + i * s;
        if (fAlpha >= 0 && fAssociated)
          for (int k = 0; k < 3; ++k) rgb[3 * i + k] = Unassociate<uint8_t>(p[k], p[fAlpha], 255);
        else
          std::memcpy(rgb + 3 * i, p, 3);
      }
      Convert(rgb, iecmsRGB, bgr, Count);
      if (fAlpha >= 0) PutAlpha(X, Y, Count, Src + fAlpha, s);
      return;
    }
    case kRGB16: {
      if (fFormulas && fFormat != ie48RGB && !(fAlpha >= 0 && fAssociated)) {
        // What the converter's formula gives, in one pass: the high byte of each sample.
        for (size_t i = 0; i < n; ++i)
          for (int k = 0; k < 3; ++k)
            bgr[3 * i + 2 - k] = static_cast<uint8_t>(Load<uint16_t>(Src + 2 * (i * s + k)) >> 8);
        if (fAlpha >= 0) PutAlpha16(X, Y, Count, Src + 2 * fAlpha, s);
        return;
      }
      uint8_t* rgb = fFormat == ie48RGB ? row + 6 * static_cast<size_t>(X) : Scratch(6 * n);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = Src + 2 * i * s;
        for (int k = 0; k < 3; ++k) {
          uint16_t v = Load<uint16_t>(p + 2 * k);
          if (fAlpha >= 0 && fAssociated) v = Unassociate<uint16_t>(v, Load<uint16_t>(p + 2 * fAlpha), 65535);
          Store<uint16_t>(rgb + 6 * i + 2 * k, v);
        }
      }
      if (fFormat != ie48RGB) Convert(rgb, std::endian::native == std::endian::little ? iecmsRGB48 : iecmsRGB48_SE,
                                      bgr, Count);
      if (fAlpha >= 0) PutAlpha16(X, Y, Count, Src + 2 * fAlpha, s);
      return;
    }
    case kRGBFloat:
      // Linear light to a display gamma of 2.2 (1 / 2.19921875, as 8-bit tables have it).
      for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
          float v = Load<float>(Src + 4 * (i * s + k));
          const double g = v > 0 ? std::pow(static_cast<double>(v), 0.4547069271758437) : 0.0;
          if (fFormat == ie48RGB) {
            Store<uint16_t>(row + 6 * (X + i) + 2 * k, static_cast<uint16_t>(std::min(g * 65535, 65535.0)));
          } else {
            bgr[3 * i + 2 - k] = static_cast<uint8_t>(std::lround(std::min(g * 255, 255.0)));
          }
        }
      }
      if (fAlpha >= 0) {
        uint8_t* a = Scratch(n);
        for (size_t i = 0; i < n; ++i) {
          const float v = Load<float>(Src + 4 * (i * s + fAlpha));
          a[i] = static_cast<uint8_t>(std::lround(std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) * 255 : 255.0f));
        }
        PutAlpha(X, Y, Count, a, 1);
      }
      return;
    case kRGB555:
      for (size_t i = 0; i < n; ++i) {
        const unsigned v = Load<uint16_t>(Src + 2 * i);
        bgr[3 * i] = static_cast<uint8_t>((v & 31) << 3);
        bgr[3 * i + 1] = static_cast<uint8_t>(((v >> 5) & 31) << 3);
        bgr[3 * i + 2] = static_cast<uint8_t>(((v >> 10) & 31) << 3);
      }
      return;
    case kCMYK8:
    case kCMYK16: {
      uint8_t* cmyk = fFormat == ieCMYK ? row + 4 * static_cast<size_t>(X) : Scratch(4 * n);
      if (fKind == kCMYK8) {
        for (size_t i = 0; i < n; ++i)
          for (int k = 0; k < 4; ++k) cmyk[4 * i + k] = static_cast<uint8_t>(255 - Src[i * s + k]);
      } else {
        for (size_t i = 0; i < n; ++i)
          for (int k = 0; k < 4; ++k)
            cmyk[4 * i + k] = static_cast<uint8_t>(255 - (Load<uint16_t>(Src + 2 * (i * s + k)) >> 8));
      }
      if (fFormat != ieCMYK) Convert(cmyk, iecmsCMYK, bgr, Count);
      if (fAlpha >= 0) {
        if (fKind == kCMYK8) PutAlpha(X, Y, Count, Src + fAlpha, s);
        else PutAlpha16(X, Y, Count, Src + 2 * fAlpha, s);
      }
      return;
    }
    case kLab:
      if (fBits == 16 || fLabOffset) {
        // 16-bit L* and a*, b* to their high bytes; ICC Lab's a* and b* lose their offset.
        uint8_t* lab = Scratch(3 * n);
        const int step = fBits / 8;
        for (size_t i = 0; i < n; ++i)
          for (int k = 0; k < 3; ++k) {
            const uint8_t* p = Src + (i * s + k) * step;
            const uint8_t high = step == 2 ? static_cast<uint8_t>(Load<uint16_t>(p) >> 8) : *p;
            lab[3 * i + k] = static_cast<uint8_t>(k == 0 ? high : high - fLabOffset);
          }
        Convert(lab, iecmsCIELab, bgr, Count);
        return;
      }
      [[fallthrough]];
    case kYCbCrRows: {
      uint8_t* in = const_cast<uint8_t*>(Src);
      if (s != 3) {
        in = Scratch(3 * n);
        for (size_t i = 0; i < n; ++i) std::memcpy(in + 3 * i, Src + i * s, 3);
      }
      Convert(in, fKind == kLab ? iecmsCIELab : iecmsYCBCR, bgr, Count);
      return;
    }
    case kLogL:
    case kLogLuv: {
      // Display samples in 16 bits, kept or brought to 8.
      const size_t channels = fKind == kLogL ? 1 : 3;
      auto* wide = fFormat == ie16g || fFormat == ie48RGB ? reinterpret_cast<uint16_t*>(row) + channels * X
                                                           : reinterpret_cast<uint16_t*>(Scratch(2 * channels * n));
      if (fKind == kLogL) LogLToGrey16(Src, wide, Count);
      else LogLuvToRGB16(Src, c.Compression == kTIFFSGILog24, wide, Count);
      if (fFormat != ie24RGB) return;
      for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < 3; ++k)
          bgr[3 * i + 2 - k] = static_cast<uint8_t>((wide[i * channels + (channels == 3 ? k : 0)] * 255u + 32767) / 65535);
      return;
    }
    default: return;
  }
}

// Subsampled YCbCr: each unit holds SubH x SubV luma samples (row by row), then Cb and Cr, for a block of
// SubH columns and SubV rows; the row of units covers SubV image rows.
void TRowWriter::WriteYCbCrUnits(const uint8_t* Src, int X, int Y, int Count) {
  const int unit = fSubH * fSubV + 2;
  const auto n = static_cast<size_t>(Count);
  uint8_t* ycc = Scratch(3 * n);
  for (int r = 0; r < fSubV && Y + r < fBitmap.Height(); ++r) {
    auto* row = static_cast<uint8_t*>(fBitmap.GetScanline(Y + r));
    if (!row) return;
    fWritten[static_cast<size_t>(Y + r)] = true;
    for (size_t x = 0; x < n; ++x) {
      const uint8_t* u = Src + (x / fSubH) * unit;
      ycc[3 * x] = u[r * fSubH + x % fSubH];
      ycc[3 * x + 1] = u[unit - 2];
      ycc[3 * x + 2] = u[unit - 1];
    }
    Convert(ycc, iecmsYCBCR, row + 3 * static_cast<size_t>(X), Count);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Predictors

template <class T>
void HorizontalDifferencing(uint8_t* Row, int64_t Width, int Samples) {
  const int64_t n = Width * Samples;
  for (int64_t i = Samples; i < n; ++i)
    Store<T>(Row + i * sizeof(T), static_cast<T>(Load<T>(Row + i * sizeof(T)) + Load<T>(Row + (i - Samples) * sizeof(T))));
}

// Floating point: the bytes were differenced across the row, after the samples were split into byte planes
// (most significant first). Scratch holds the row's bytes.
void FloatingPointDifferencing(uint8_t* Row, int64_t Width, int Samples, int Bytes, std::vector<uint8_t>& Scratch) {
  const int64_t n = Width * Samples, total = n * Bytes;
  for (int64_t i = Samples; i < total; ++i) Row[i] = static_cast<uint8_t>(Row[i] + Row[i - Samples]);
  Scratch.assign(Row, Row + total);
  const bool little = std::endian::native == std::endian::little;
  for (int64_t i = 0; i < n; ++i)
    for (int j = 0; j < Bytes; ++j)
      Row[i * Bytes + (little ? j : Bytes - 1 - j)] = Scratch[static_cast<size_t>(i + n * (Bytes - 1 - j))];
  if (Bytes != 4) return;
  for (int64_t i = 0; i < n; ++i) {
    const float v = Load<float>(Row + 4 * i);
    Store<float>(Row + 4 * i, std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 1.0f);
  }
}

void SwapBytes(uint8_t* Row, int64_t Count, int Bits) {
  if (Bits == 16)
    for (int64_t i = 0; i < Count; ++i) Store<uint16_t>(Row + 2 * i, __builtin_bswap16(Load<uint16_t>(Row + 2 * i)));
  else if (Bits == 32)
    for (int64_t i = 0; i < Count; ++i) Store<uint32_t>(Row + 4 * i, __builtin_bswap32(Load<uint32_t>(Row + 4 * i)));
  else if (Bits == 64)
    for (int64_t i = 0; i < Count; ++i) Store<uint64_t>(Row + 8 * i, __builtin_bswap64(Load<uint64_t>(Row + 8 * i)));
}

// ---------------------------------------------------------------------------------------------------------
// Blocks

// JPEG data codes at most the JPEG reader's largest expansion of pixels a byte, whatever the strips or tiles
// it is split into.
bool JpegPlausible(int64_t Width, int64_t Rows, int64_t Available) {
  int64_t pixels = 0;
  return !__builtin_mul_overflow(Width, Rows, &pixels) &&
         pixels <= IEPixelsFromBytes(std::max<int64_t>(Available, 0), kJpegReader.Expansion);
}

// One plane of one strip or tile while its rows are decoded.
struct TPlane {
  bool Present = false;             // the plane's block has data
  std::unique_ptr<uint8_t[]> Data;  // compressed bytes
  int64_t Capacity = 0;
  int64_t Position = 0;             // uncompressed data: where the next row lies in the stream
  TTIFFBlockState Block;
  std::vector<uint8_t> Row;         // decoded row
  std::vector<uint8_t> Raw;         // uncompressed data: the row as read
  std::vector<uint8_t> Unpacked;    // the row's samples unpacked (TSampleLayout)
  bool Undone = false;              // read ahead: the rows are in host order with the predictor undone
  std::vector<uint8_t> Scratch;     // for the floating-point predictor, read ahead
};

// Blocks of the codings decoded whole are read and decompressed ahead of their rows by worker threads, each
// into a plane of a ring of them; the rows are still converted on the caller's thread, block after block.
class TAhead {
 public:
  // Work(Plane, N) reads and decodes job N into Plane.
  using TWork = std::function<void(TPlane&, size_t)>;
  TAhead(size_t Jobs, size_t Slots, int Workers, TWork Work) : fJobs(Jobs), fSlots(Slots), fWork(std::move(Work)) {
    for (int i = 0; i < Workers; ++i) fThreads.emplace_back([this] { Run(); });
  }
  ~TAhead() {
    {
      const std::lock_guard<std::mutex> hold(fLock);
      fStop = true;
    }
    fFree.notify_all();
    for (std::thread& t : fThreads) t.join();
  }
  TAhead(const TAhead&) = delete;
  TAhead& operator=(const TAhead&) = delete;

  // Job N's plane, once it is decoded; raises what its decoding raised. Jobs are taken in order.
  TPlane& Take(size_t N) {
    TSlot& slot = fSlots[N % fSlots.size()];
    std::unique_lock<std::mutex> hold(fLock);
    fReady.wait(hold, [&] { return slot.Job == N; });
    if (slot.Error) std::rethrow_exception(slot.Error);
    return slot.Plane;
  }
  // Job N is done with: its plane takes a later job.
  void Give(size_t N) {
    {
      const std::lock_guard<std::mutex> hold(fLock);
      fGiven = N + 1;
    }
    fFree.notify_all();
  }

 private:
  struct TSlot {
    TPlane Plane;
    size_t Job = std::numeric_limits<size_t>::max();  // the job the plane holds, once decoded
    std::exception_ptr Error;
  };
  void Run() {
    for (;;) {
      size_t n;
      {
        std::unique_lock<std::mutex> hold(fLock);
        fFree.wait(hold, [&] { return fStop || fNext >= fJobs || fNext < fGiven + fSlots.size(); });
        if (fStop || fNext >= fJobs) return;
        n = fNext++;
      }
      TSlot& slot = fSlots[n % fSlots.size()];
      std::exception_ptr error;
      try {
        fWork(slot.Plane, n);
      } catch (...) {
        error = std::current_exception();
      }
      {
        const std::lock_guard<std::mutex> hold(fLock);
        slot.Error = error;
        slot.Job = n;
      }
      fReady.notify_all();
    }
  }

  size_t fJobs;
  std::vector<TSlot> fSlots;
  TWork fWork;
  std::mutex fLock;
  std::condition_variable fReady, fFree;
  size_t fNext = 0, fGiven = 0;
  bool fStop = false;
  std::vector<std::thread> fThreads;
};

class TPixelDecoder {
 public:
  TPixelDecoder(TTIFFReaderContext& Context, const TSampleLayout& Layout, TIEBitmap& Bitmap, TIEPixelFormat Format,
                TProgressRec& Progress)
      : c(Context), fLayout(Layout), fBitmap(Bitmap), fProgress(Progress),
        fStream(Context.DataStream ? *Context.DataStream : *Context.MainIFD.Stream),
        fBase(Context.MainIFD.StreamBase + (Context.DataStream ? Context.DataOffset : 0)),
        fWriter(Context, Layout, Bitmap, Format), fTiled(c.TileWidth >= 1 && c.TileLength >= 1) {
    fCoding.Compression = c.Compression;
    fCoding.BitsPerSample = c.BitsPerSample;
    fCoding.Photometric = c.PhotometricInterpretation;
    fCoding.FillOrder = c.FillOrder;
    fCoding.T4Options = c.T4Options;
    fPlanes = c.PlanarConfiguration == 2 && c.SamplesPerPixel > 1 ? c.SamplesPerPixel : 1;
    fCoding.Samples = fPlanes > 1 ? 1 : c.SamplesPerPixel;
    fCoding.SampleFormat = c.SampleFormat;
    fCoding.Planar = fPlanes > 1;
    fCoding.LercCompression = static_cast<int>(c.MainIFD.ReadInteger(kTagLercParameters, 1, 0));
    fStreamSize = Context.MainIFD.Stream->Size() + (Context.DataStream ? Context.DataOffset : 0);
  }

  // Checks the layout against the data before any buffer is made; false fails the read.
  bool Plausible(int64_t Width, int64_t Rows) const;
  int64_t Available() const { return std::max<int64_t>(fStreamSize - fBase, 0); }
  void Strips();
  void Tiles();
  bool Transparent() const { return fWriter.Transparent(); }
  bool Writes() const { return fWriter.Writes(); }
  // Rows no block reached are cleared; returns the first of them (the height when there are none).
  int ClearUnwritten() { return fWriter.ClearUnwritten(); }
  // Blocks that gave all their rows, and why the first of the others did not (empty when none failed).
  int64_t Decoded() const { return fDecoded; }
  const std::string& Fault() const { return fFault; }
  // The rows from the top that decoded whole as far as the blocks tell.
  int64_t WholeRows() const { return fWholeRows; }

 private:
  // Decodes block Index of plane 0 (its other planes follow Index by PerPlane blocks) of Width x Rows pixels
  // at (X, Y) of the bitmap; Ready: plane 0 read and decoded ahead (ReadAhead), or null.
  void Block(const std::vector<int64_t>& Offsets, const std::vector<int64_t>& Counts, size_t Index,
             size_t PerPlane, int X, int Y, int Width, int Rows, TPlane* Ready = nullptr);
  // Whether samples come in the other byte order than the host's; brings a decoded row of Width pixels of
  // RowSamples samples to host order and undoes the predictor.
  bool Swapped() const;
  void Undo(uint8_t* Data, int Width, int RowSamples, std::vector<uint8_t>& Scratch) const;
  // Reads and decodes block Index of Width x Rows pixels into Plane, on a worker thread, its rows brought to
  // host order and the predictor undone.
  void ReadAhead(TPlane& Plane, const std::vector<int64_t>& Offsets, const std::vector<int64_t>& Counts,
                 size_t Index, int Width, int Rows);
  // The number of worker threads for Blocks blocks of BlockBytes decoded bytes each, and the planes of the
  // ring; 0 when the blocks are decoded one at a time here.
  int AheadWorkers(size_t Blocks, int64_t BlockBytes, size_t& Slots) const;
  bool Prepare(TPlane& Plane, const std::vector<int64_t>& Offsets, const std::vector<int64_t>& Counts,
               size_t Index, int64_t RowLength, int Width);
  bool NextRow(TPlane& Plane, int Unit, int Units, int64_t RowLength, int Width, uint8_t*& Out);
  // Notes why block Index did not give its rows, and that the picture's rows from WholeRows on may not be
  // whole. Fax data says how far it decoded: rows after a damaged one are not decoded at all.
  void Damaged(size_t Index, const std::string& Why, int64_t WholeRows) {
    if (fFault.empty()) {
      fFault = Why + " in " + (fTiled ? "tile " : "strip ") + std::to_string(Index);
      if (IsFax(c.Compression) && !fTiled) fFault += ": damaged after row " + std::to_string(WholeRows);
    }
    fWholeRows = std::min(fWholeRows, WholeRows);
  }
  bool Progress() {
    ++fRowsDone;
    const int percent = fRowsTotal > 0 ? static_cast<int>(fRowsDone * 100 / fRowsTotal) : 100;
    return ReportProgress(fProgress, percent, fLastPercent);
  }

  TTIFFReaderContext& c;
  const TSampleLayout& fLayout;
  TIEBitmap& fBitmap;
  TProgressRec& fProgress;
  vcl::TStream& fStream;
  int64_t fBase;
  int64_t fStreamSize = 0;
  TRowWriter fWriter;
  bool fTiled;
  TTIFFCoding fCoding;
  int fPlanes = 1;
  std::vector<TPlane> fPlaneState;
  std::mutex fStreamLock;  // the stream, read by the workers reading ahead
  std::vector<uint8_t> fChunky, fScratch;
  int64_t fRowsDone = 0, fRowsTotal = 0;
  int fLastPercent = -1;
  int64_t fDecoded = 0;
  std::string fFault;
  int64_t fWholeRows = std::numeric_limits<int64_t>::max();
};

bool TPixelDecoder::Plausible(int64_t Width, int64_t Rows) const {
  if (c.BitsPerSample < 1 || c.BitsPerSample > 64 || c.SamplesPerPixel < 1) return false;
  // What the data can give at the compression's largest expansion (with room for truncated uncompressed
  // files) must cover the picture; fax rows take a bit at least whatever their width.
  const int64_t available = Available();
  int64_t ratio;
  switch (c.Compression) {
    case kLzw: ratio = 2731; break;
    case kDeflate:
    case kDeflateOld: ratio = 1032; break;
    case kPackBits: ratio = 64; break;
    case kTIFFZstd:
    case kTIFFLzma: ratio = TIFFLibraryExpansion(c.Compression); break;
    case kTIFFWebP:
    case kTIFFLerc:
    case kTIFFJbig: return true;  // each block's header states its size, checked when it is decoded
    case kTIFFSGILog: ratio = 65; break;  // a run of 129 bytes from two
    case kJpeg:
    case kOldJpeg: return JpegPlausible(Width, Rows, available);
    default:
      if (IsFax(c.Compression)) return Rows <= available * 8 + 64 * 1024;
      ratio = 4;
  }
  const double need = static_cast<double>(RowBytes(Width, c.SamplesPerPixel, c.BitsPerSample)) * Rows;
  return need <= static_cast<double>(available) * ratio + (1 << 20);
}

bool TPixelDecoder::Prepare(TPlane& Plane, const std::vector<int64_t>& Offsets, const std::vector<int64_t>& Counts,
                            size_t Index, int64_t RowLength, int Width) {
  Plane.Present = false;
  Plane.Block.Begin(nullptr, 0);
  const auto rowBuffer = static_cast<size_t>(TIFFRowBufferSize(RowLength, Width, fCoding) + 16);
  if (Plane.Row.size() < rowBuffer) Plane.Row.resize(rowBuffer);
  if (Index >= Offsets.size()) return false;
  const int64_t offset = Offsets[Index];
  if (offset < 0 || offset >= fStreamSize - fBase) return false;
  const int64_t left = fStreamSize - fBase - offset;
  if (c.Compression == kNone) {
    Plane.Position = fBase + offset;
    if (Plane.Raw.size() < static_cast<size_t>(RowLength)) Plane.Raw.resize(static_cast<size_t>(RowLength));
    return Plane.Present = true;
  }
  int64_t count = Index < Counts.size() ? Counts[Index] : 0;
  if (count <= 0 || count > left) count = left;
  if (Plane.Capacity < count) {
    Plane.Data.reset();
    Plane.Data.reset(new uint8_t[static_cast<size_t>(count + 16)]);
    Plane.Capacity = count;
  }
  int64_t got = 0;
  {
    const std::lock_guard<std::mutex> hold(fStreamLock);
    fStream.Seek(fBase + offset, vcl::soBeginning);
    got = ReadUpTo(fStream, Plane.Data.get(), count);
  }
  std::memset(Plane.Data.get() + got, 0, 16);
  Plane.Block.Begin(Plane.Data.get(), got);
  return Plane.Present = got > 0;
}

// Uncompressed rows are read one at a time, so that a picture of one strip needs no buffer of its size; a
// row the stream does not hold in full reads as far as it goes and makes the block damaged.
bool TPixelDecoder::NextRow(TPlane& Plane, int Unit, int Units, int64_t RowLength, int Width, uint8_t*& Out) {
  if (c.Compression != kNone) return DecompressRow(Unit, Plane.Row.data(), Out, Plane.Block, RowLength, Width,
                                                    Units, fCoding);
  int64_t got = 0;
  if (Plane.Position < fStreamSize) {
    fStream.Seek(Plane.Position, vcl::soBeginning);
    got = ReadUpTo(fStream, Plane.Raw.data(), RowLength);
  }
  Plane.Position += RowLength;
  std::memset(Plane.Raw.data() + got, 0, static_cast<size_t>(RowLength - got));
  const char* fault = got < RowLength ? kTIFFDataEndsEarly : nullptr;
  Plane.Block.Begin(Plane.Raw.data(), RowLength);
  const bool ok = DecompressRow(0, Plane.Row.data(), Out, Plane.Block, RowLength, Width, 1, fCoding);
  if (fault) Plane.Block.Fault = fault;
  return ok;
}

void TPixelDecoder::ReadAhead(TPlane& Plane, const std::vector<int64_t>& Offsets, const std::vector<int64_t>& Counts,
                              size_t Index, int Width, int Rows) {
  const int64_t rowLength = fWriter.DecodedRowBytes(Width);
  const int units = static_cast<int>(CeilDiv(Rows, fWriter.UnitRows()));
  const int widen = c.BitsPerSample < 8 ? Width * c.SamplesPerPixel : Width;
  Plane.Undone = false;
  if (!Prepare(Plane, Offsets, Counts, Index, rowLength, widen)) return;
  DecodeTIFFBlock(Plane.Block, rowLength, widen, units, fCoding);
  // The rows are ready where the block decoded to its full size (rows past its data read as 0 either way).
  if ((!Swapped() && !HasPredictor(c.Compression)) || fWriter.UnitRows() != 1 || c.BitsPerSample < 8 ||
      Plane.Block.WholeSize != rowLength * units)
    return;
  for (int k = 0; k < units; ++k) Undo(Plane.Block.Whole.get() + k * rowLength, Width, c.SamplesPerPixel, Plane.Scratch);
  Plane.Undone = true;
}

bool TPixelDecoder::Swapped() const {
  const int b = c.BitsPerSample;
  return b > 8 && b % 8 == 0 && c.LittleEndian != (std::endian::native == std::endian::little) &&
         !IsTIFFSGILog(c.Compression) && !(c.Predictor == 3 && HasPredictor(c.Compression));
}

void TPixelDecoder::Undo(uint8_t* Data, int Width, int RowSamples, std::vector<uint8_t>& Scratch) const {
  const int b = c.BitsPerSample;
  if (Swapped()) SwapBytes(Data, static_cast<int64_t>(Width) * RowSamples, b);
  if (!HasPredictor(c.Compression) || fWriter.UnitRows() != 1) return;
  if (c.Predictor == 2 && b == 8) HorizontalDifferencing<uint8_t>(Data, Width, RowSamples);
  else if (c.Predictor == 2 && b == 16) HorizontalDifferencing<uint16_t>(Data, Width, RowSamples);
  else if (c.Predictor == 2 && b == 32) HorizontalDifferencing<uint32_t>(Data, Width, RowSamples);
  else if (c.Predictor == 2 && b == 64) HorizontalDifferencing<uint64_t>(Data, Width, RowSamples);
  else if (c.Predictor == 3 && c.SampleFormat == kFloat && b % 8 == 0)
    FloatingPointDifferencing(Data, Width, RowSamples, b / 8, Scratch);
}

int TPixelDecoder::AheadWorkers(size_t Blocks, int64_t BlockBytes, size_t& Slots) const {
  // Codings whose libraries keep no state between calls; a picture of a few blocks is not worth threads.
  const int k = c.Compression;
  const bool coding = k == kLzw || k == kDeflate || k == kDeflateOld || k == kTIFFZstd || k == kTIFFLzma;
  constexpr int64_t kRing = 16 << 20;  // the decoded bytes the ring may hold
  const int workers = std::min<int>(4, static_cast<int>(std::thread::hardware_concurrency()) - 1);
  if (!coding || fPlanes != 1 || Blocks < 4 || BlockBytes <= 0 || BlockBytes > kRing / 4 || workers < 1) return 0;
  Slots = static_cast<size_t>(std::min<int64_t>(2 * workers + 2, kRing / BlockBytes));
  return workers;
}

void TPixelDecoder::Block(const std::vector<int64_t>& Offsets, const std::vector<int64_t>& Counts, size_t Index,
                          size_t PerPlane, int X, int Y, int Width, int Rows, TPlane* Ready) {
  const int visible = std::min(Width, fBitmap.Width() - X);
  if (visible <= 0 || Y >= fBitmap.Height()) return;
  if (c.Compression == kJpeg) {
    // The one place where a strip or tile goes to a decoder of its own: JPEG data is decoded a block at a time.
    TPlane& plane = fPlaneState[0];
    if (!Prepare(plane, Offsets, Counts, Index, 0, Width)) Damaged(Index, "no data", Y);
    else if (!DecodeTiffJpegBlock(c, plane.Block.Source, plane.Block.SourceSize, fBitmap, X, Y, Width, Rows))
      Damaged(Index, "JPEG data damaged", Y);
    else ++fDecoded;
    ++c.Block;
    fRowsDone += Rows - 1;
    Progress();
    return;
  }
  const int s = c.SamplesPerPixel, b = c.BitsPerSample;
  const int unitRows = fWriter.UnitRows();
  const int64_t rowLength = fPlanes > 1 ? RowBytes(Width, 1, b) : fWriter.DecodedRowBytes(Width);
  const int units = static_cast<int>(CeilDiv(Rows, unitRows));
  const int rowSamples = fPlanes > 1 ? 1 : s;
  // The decompressors widen sub-byte samples of a row of this many (fax rows are pixels).
  const int widen = b < 8 && !IsFax(c.Compression) ? Width * rowSamples : Width;
  auto planeOf = [&](int p) -> TPlane& { return p == 0 && Ready ? *Ready : fPlaneState[static_cast<size_t>(p)]; };
  bool all = true;
  for (int p = 0; p < fPlanes; ++p)
    all = (p == 0 && Ready ? Ready->Present
                           : Prepare(planeOf(p), Offsets, Counts, Index + static_cast<size_t>(p) * PerPlane, rowLength,
                                     widen)) &&
          all;
  if (!all) {
    // A block (or one of its planes) that is not in the file gives no rows.
    Damaged(Index, "no data", Y);
    fRowsDone += Rows;
    return;
  }
  const bool swap = Swapped();
  const bool undone = Ready && Ready->Undone;
  const int sampleBytes = std::max(fLayout.Bits / 8, 1);
  const bool differencedRGB =
      HasPredictor(c.Compression) && c.Predictor == 2 && fPlanes == 1 && unitRows == 1 && !undone;
  // Only a block as wide as what it shows of the bitmap has rows of the bitmap row's length.
  const bool direct =
      c.Compression == kNone && fPlanes == 1 && unitRows == 1 && !swap && c.FillOrder == 1 && Width == visible;
  const char* fault = nullptr;
  size_t faultBlock = Index;  // the plane's own block number
  int64_t goodUnits = units;  // the units that decoded whole
  for (int k = 0; k < units; ++k) {
    const int y = Y + k * unitRows;
    if (y >= fBitmap.Height()) break;
    if (uint8_t* target = direct ? fWriter.DirectRow(X, y, visible) : nullptr) {
      // The row's bytes are the bitmap row's own, up to a swap in place: read where they belong.
      TPlane& plane = planeOf(0);
      int64_t got = 0;
      if (plane.Position < fStreamSize) {
        fStream.Seek(plane.Position, vcl::soBeginning);
        got = ReadUpTo(fStream, target, rowLength);
      }
      plane.Position += rowLength;
      std::memset(target + got, 0, static_cast<size_t>(rowLength - got));
      fWriter.FinishDirect(target, y, visible);
      if (got < rowLength) {
        if (!fault) fault = kTIFFDataEndsEarly;
        goodUnits = std::min<int64_t>(goodUnits, k);
      }
      if (!Progress()) return;
      continue;
    }
    uint8_t* row = nullptr;
    bool delivered = true, written = false;
    for (int p = 0; p < fPlanes && delivered; ++p) {
      TPlane& plane = planeOf(p);
      uint8_t* data = nullptr;
      // A block decoded whole gives its rows as far as its data went, also when it then failed.
      const bool ok = NextRow(plane, k, units, rowLength, widen, data);
      if (plane.Block.Fault || !ok) {
        if (!fault) {
          fault = plane.Block.Fault ? plane.Block.Fault : "data damaged";
          faultBlock = Index + static_cast<size_t>(p) * PerPlane;
        }
        goodUnits = std::min<int64_t>(goodUnits, plane.Block.GoodRows >= 0 ? plane.Block.GoodRows : k);
      }
      delivered = ok || plane.Block.WholeSize > 0;
      if (!delivered) break;
      if (differencedRGB && fWriter.WriteDifferencedRGB(data, X, y, visible)) {
        written = true;
        break;
      }
      if (!undone) Undo(data, Width, rowSamples, fScratch);
      if (fLayout.Unpack != TSampleLayout::kAsIs) {
        const int64_t count = static_cast<int64_t>(Width) * rowSamples;
        const auto need = static_cast<size_t>(count * sampleBytes);
        if (plane.Unpacked.size() < need) plane.Unpacked.resize(need);
        UnpackSamples(fLayout, b, c.LittleEndian, data, count, plane.Unpacked.data());
        data = plane.Unpacked.data();
      }
      if (fPlanes == 1) {
        row = data;
      } else {
        // Planes interleave into one chunky row (samples below 8 bits arrive one per byte).
        const size_t need = static_cast<size_t>(Width) * s * sampleBytes;
        if (fChunky.size() < need) fChunky.resize(need);
        for (int x = 0; x < Width; ++x)
          std::memcpy(fChunky.data() + (static_cast<size_t>(x) * s + p) * sampleBytes,
                      data + static_cast<size_t>(x) * sampleBytes, static_cast<size_t>(sampleBytes));
        row = fChunky.data();
      }
    }
    if (!delivered) break;
    if (!written) fWriter.Write(row, X, y, visible);
    for (int r = 0; r < unitRows; ++r)
      if (!Progress()) return;
  }
  if (fault) Damaged(faultBlock, fault, Y + std::min<int64_t>(goodUnits * unitRows, Rows));
  else ++fDecoded;
}

void TPixelDecoder::Strips() {
  const int h = fBitmap.Height(), w = fBitmap.Width();
  const int64_t rps = std::max<int64_t>(c.RowsPerStrip, 1);
  const size_t perPlane = fPlanes > 1 ? c.StripOffsets.size() / static_cast<size_t>(fPlanes) : c.StripOffsets.size();
  fPlaneState.resize(static_cast<size_t>(fPlanes));
  fRowsTotal = h;
  const size_t strips = std::min(perPlane, static_cast<size_t>(CeilDiv(h, rps)));
  auto rowsOf = [&](size_t i) { return static_cast<int>(std::min<int64_t>(rps, h - static_cast<int64_t>(i) * rps)); };
  size_t slots = 0;
  const int workers = AheadWorkers(strips, fWriter.DecodedRowBytes(w) * rps, slots);
  std::unique_ptr<TAhead> ahead;
  if (workers)
    ahead = std::make_unique<TAhead>(strips, slots, workers, [&](TPlane& Plane, size_t i) {
      ReadAhead(Plane, c.StripOffsets, c.StripByteCounts, i, w, rowsOf(i));
    });
  for (size_t i = 0; i < strips && !Aborted(fProgress); ++i) {
    Block(c.StripOffsets, c.StripByteCounts, i, perPlane, 0, static_cast<int>(static_cast<int64_t>(i) * rps), w,
          rowsOf(i), ahead ? &ahead->Take(i) : nullptr);
    if (ahead) ahead->Give(i);
  }
}

void TPixelDecoder::Tiles() {
  const bool own = !c.TileOffsets.empty();
  const std::vector<int64_t>& offsets = own ? c.TileOffsets : c.StripOffsets;
  const std::vector<int64_t>& counts = own ? c.TileByteCounts : c.StripByteCounts;
  const int tw = static_cast<int>(c.TileWidth), tl = static_cast<int>(c.TileLength);
  // The picture's own size gives the tile grid, also when one tile is the bitmap.
  const int64_t width = c.MainIFD.ReadInteger(kTagImageWidth, 0, 0);
  const int64_t height = c.MainIFD.ReadInteger(kTagImageLength, 0, 0);
  const int64_t across = CeilDiv(width, tw), down = CeilDiv(height, tl);
  const size_t perPlane = static_cast<size_t>(across * down);
  fPlaneState.resize(static_cast<size_t>(fPlanes));
  const int single = c.RefParams->TIFF_GetTile;
  if (single >= 0) {
    fRowsTotal = tl;
    if (static_cast<size_t>(single) < perPlane) Block(offsets, counts, static_cast<size_t>(single), perPlane, 0, 0, tw, tl);
    else Damaged(static_cast<size_t>(single), "no data", 0);
    return;
  }
  fRowsTotal = static_cast<int64_t>(perPlane) * tl;
  size_t slots = 0;
  const int workers = AheadWorkers(perPlane, fWriter.DecodedRowBytes(tw) * tl, slots);
  std::unique_ptr<TAhead> ahead;
  if (workers)
    ahead = std::make_unique<TAhead>(perPlane, slots, workers, [&](TPlane& Plane, size_t t) {
      ReadAhead(Plane, offsets, counts, t, tw, tl);
    });
  for (size_t t = 0; t < perPlane && !Aborted(fProgress); ++t) {
    const int64_t x = static_cast<int64_t>(t % static_cast<size_t>(across)) * tw;
    const int64_t y = static_cast<int64_t>(t / static_cast<size_t>(across)) * tl;
    Block(offsets, counts, t, perPlane, static_cast<int>(x), static_cast<int>(y), tw, tl,
          ahead ? &ahead->Take(t) : nullptr);
    if (ahead) ahead->Give(t);
  }
}

// The bitmap's pixel format for the layout; Working is set for float grey decoded to ie32f first.
TIEPixelFormat ChoosePixelFormat(const TTIFFReaderContext& c, const TSampleLayout& l, bool Native, bool& Working) {
  const int p = c.PhotometricInterpretation, s = c.SamplesPerPixel, b = l.Bits;
  const bool grey = IsGrey(p);
  Working = false;
  if (IsTIFFSGILog(c.Compression)) return !Native ? ie24RGB : p == kTIFFLogL ? ie16g : ie48RGB;
  if (b == 1 && p != kPalette) return ie1g;
  if (grey && l.Float) {
    Working = !Native;
    return ie32f;
  }
  if (!Native) return ie24RGB;
  if (l.Float) return s == 3 && p == kRGB ? ie48RGB : ie24RGB;
  if (c.BitsPerSample == 8 && s == 1 && p == kPalette) return ie8p;
  if (b == 8 && s == 1 && grey) return ie8g;
  if (b == 16 && grey) return ie16g;
  if (b == 8 && s >= 4 && p == kSeparated) return ieCMYK;
  if (b == 16 && s == 4 && p == kSeparated) return ieCMYK;
  if (b == 16 && s == 3 && p == kRGB) return ie48RGB;
  return ie24RGB;
}

std::string PhotometricName(int Photometric, int Samples) {
  switch (Photometric) {
    case kWhiteIsZero: return "WhiteIsZero grey";
    case kBlackIsZero: return "grey";
    case kRGB: return "RGB";
    case kPalette: return "palette";
    case 4: return "transparency mask";
    case kSeparated: return Samples == 4 ? "CMYK" : "separated";
    case kYCbCr: return "YCbCr";
    case kCIELab: return "CIE L*a*b*";
    case kICCLab: return "ICC L*a*b*";
    case 10: return "ITU L*a*b*";
    case 32803: return "colour filter array";
    case 32844: return "LogL";
    case 32845: return "LogLuv";
    case 34892: return "linear raw";
    default: return "photometric " + std::to_string(Photometric);
  }
}

// What a layout no conversion takes is called: "12-bit YCbCr", "2-sample RGB", "32-bit floating-point CMYK".
std::string LayoutName(const TTIFFReaderContext& c, const TSampleLayout& l) {
  std::string name = Depth(c.BitsPerSample) + (l.Float ? " floating-point " : " ");
  const int p = c.PhotometricInterpretation, s = c.SamplesPerPixel;
  const int usual = p == kRGB || p == kYCbCr || p == kCIELab || p == kICCLab ? 3 : p == kSeparated ? 4 : 1;
  if (s < usual) name += std::to_string(s) + "-sample ";
  if (p == kYCbCr && c.BitsPerSample == 8 && s >= 3 && c.PlanarConfiguration != 2)
    return "YCbCr subsampled " + std::to_string(c.YCbCrSubSampling[0]) + " x " + std::to_string(c.YCbCrSubSampling[1]);
  return name + PhotometricName(p, s);
}

// The codings of the TIFF registry this reader does not decode, by name.
std::string CompressionName(int Compression) {
  switch (Compression) {
    case 9: return "JBIG (T.85) compression";
    case 10: return "JBIG colour (T.43) compression";
    case 32809: return "ThunderScan compression";
    case 32895: case 32896: case 32897: case 32898: return "IT8 compression";
    case 32908: case 32909: return "Pixar compression";
    case 34661: return "JBIG compression (in builds without libjbig)";
    case 34676: return "SGILog (LogLuv) compression";
    case 34677: return "SGILog24 (LogLuv) compression";
    case 34712: return "JPEG 2000 compression";
    case 34892: return "lossy JPEG (DNG) compression";
    case 50002: return "JPEG XL compression";
    default: return "compression " + std::to_string(Compression);
  }
}

bool KnownCompression(int Compression) {
  switch (Compression) {
    case kNone: case 2: case 3: case 4: case kLzw: case kJpeg: case kDeflate: case kPackBits: case kDeflateOld:
    case kTIFFSGILog: case kTIFFSGILog24:
      return true;
    default:
      return TIFFLibraryCoding(Compression);
  }
}

}  // namespace

void DecodeTiffPixels(TTIFFReaderContext& c, TIEBitmap& Bitmap, TProgressRec& Progress, bool IsExifThumb) {
  TIOParams& params = *c.RefParams;
  if (IsExifThumb && (c.ImageWidth > 1024 || c.ImageHeight > 1024))
    return Fail(Progress, "the thumbnail is larger than 1024 pixels");
  const int64_t available = c.MainIFD.Stream->Size() - c.MainIFD.StreamBase;
  auto tooLarge = [&](int64_t Width, int64_t Height) {
    return "it declares " + std::to_string(Width) + " x " + std::to_string(Height) + " pixels from " +
           std::to_string(std::max<int64_t>(available, 0)) + " bytes";
  };
  if ((c.Compression == kOldJpeg || (c.JPEGInterchangeFormat != 0 && c.Compression != kLzw && c.Compression != kJpeg)) &&
      c.JPEGProc < 2) {
    // The picture the directory declares is allocated before its strips are decoded.
    if (c.ImageWidth > 0 && c.ImageHeight > 0 && !JpegPlausible(c.ImageWidth, c.ImageHeight, available))
      return Fail(Progress, tooLarge(c.ImageWidth, c.ImageHeight));
    if (!DecodeTiffOldJpeg(c, Bitmap, Progress)) return Fail(Progress, "old-style JPEG data damaged");
    if (c.AlphaChannel) {
      c.AlphaChannel->AllocateBits(Bitmap.Width(), Bitmap.Height(), 8, 255, true);
      if (!c.AlphaChannel->HasBits()) Abort(Progress);
    }
    return;
  }
  if (c.ImageWidth <= 0 || c.ImageHeight <= 0 || c.ImageWidth > INT32_MAX || c.ImageHeight > INT32_MAX)
    return Fail(Progress, "no picture size");
  if (!KnownCompression(c.Compression)) return Fail(Progress, CompressionName(c.Compression) + " is not read");
  if (c.BitsPerSample == 1 && c.SamplesPerPixel == 1 && c.PhotometricInterpretation == kRGB) {
    c.PhotometricInterpretation = kBlackIsZero;
    params.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
  }
  const int w = static_cast<int>(c.ImageWidth), h = static_cast<int>(c.ImageHeight);
  const bool tiled = c.TileWidth >= 1 && c.TileLength >= 1;
  if (!tiled && c.StripOffsets.empty()) return Fail(Progress, "no strip offsets");
  if (tiled && (c.TileWidth > INT32_MAX || c.TileLength > INT32_MAX)) return Fail(Progress, "tiles too large");

  const TSampleLayout layout = SampleLayoutOf(c);
  const bool jpeg = c.Compression == kJpeg;
  if (jpeg && c.PlanarConfiguration == 2 && c.SamplesPerPixel > 1)
    return Fail(Progress, "JPEG in separate planes is not read");
  if (!jpeg && !layout.NotRead.empty()) return Fail(Progress, layout.NotRead + " is not read");
  bool working = false;
  const TIEPixelFormat format = ChoosePixelFormat(c, layout, params.NativePixelFormat, working);
  std::unique_ptr<TIEBitmap> work;
  TIEBitmap* target = &Bitmap;
  if (working) {
    work = std::make_unique<TIEBitmap>();
    target = work.get();
  }
  const TIEDataAccess access = target->Access;
  target->Access = tiled ? TIEDataAccess{iedRead, iedWrite} : TIEDataAccess{iedWrite};
  struct TRestore {
    TIEBitmap& b;
    TIEDataAccess a;
    ~TRestore() { b.Access = a; }
  } restore{*target, access};

  TPixelDecoder decoder(c, layout, *target, format, Progress);
  if (!jpeg && !decoder.Writes()) return Fail(Progress, LayoutName(c, layout) + " is not read");
  const int64_t blockWidth = tiled ? c.TileWidth : c.ImageWidth;
  // A row buffer per plane holds a row of every sample.
  if (!IEPixelsAllowed(std::max<int64_t>(blockWidth, c.ImageWidth) * c.SamplesPerPixel)) return Abort(Progress);
  if (!decoder.Plausible(std::max<int64_t>(blockWidth, c.ImageWidth), c.ImageHeight))
    return Fail(Progress, tooLarge(c.ImageWidth, c.ImageHeight));
  if (tiled && !IEPixelsAllowed(c.TileWidth * c.TileLength)) return Fail(Progress, "tiles too large");
  if (!target->Allocate(w, h, format)) return Abort(Progress);
  if (format == ie8p)
    for (int i = 0; i < params.ColorMapCount() && i < 256; ++i) target->SetPalette(i, params.ColorMap()[i]);
  if (c.AlphaChannel) {
    c.AlphaChannel->AllocateBits(w, h, 8, 255, true);
    if (!c.AlphaChannel->HasBits()) return Abort(Progress);
  }

  // Strips write whole rows, and the rows they miss are cleared afterwards; tiles start from a cleared bitmap.
  const bool clearFirst = tiled || IsExifThumb || jpeg;
  if (clearFirst) target->Fill(0);
  if (tiled) decoder.Tiles();
  else decoder.Strips();
  const int firstUnwritten = clearFirst ? h : decoder.ClearUnwritten();
  if (c.AlphaChannel) {
    c.AlphaChannel->SyncRect();
    c.AlphaChannel->SetFull(!decoder.Transparent());
  }
  if (Aborted(Progress)) return;
  // What decoded stays in the picture; a picture with a block that did not decode is still a failed load,
  // which tells how many rows from the top decoded whole.
  const bool failed = !decoder.Fault().empty() || firstUnwritten < h || decoder.Decoded() == 0;
  if (!decoder.Fault().empty()) Fail(Progress, decoder.Fault());
  else if (firstUnwritten < h) Fail(Progress, "rows in no strip");
  else if (decoder.Decoded() == 0) Fail(Progress, "no strip decoded");
  // A picture that would be turned upright says nothing: its rows as stored are not the picture's rows.
  const bool upright = !params.TIFF_EnableAdjustOrientation || c.Orientation <= 2;
  if (failed && upright)
    params.DecodedRows = static_cast<int>(std::min<int64_t>(decoder.WholeRows(), firstUnwritten));

  if (format == ie32f && params.TIFF_Normalize32fImages) target->Normalize();
  if (working) {
    if (!Bitmap.Allocate(w, h, ie24RGB)) return Abort(Progress);
    Bitmap.CopyAndConvertFormat(work.get());
  }
}

// The mask goes through the picture's own turning, as a grey picture of its size.
void AdjustMaskOrientation(TIEMask& Mask, int Orientation) {
  const int w = Mask.Width(), h = Mask.Height();
  if (Orientation < 2 || Orientation > 8 || w <= 0 || h <= 0 || Mask.BitsPerPixel() != 8 || !Mask.Bits()) return;
  TIEBitmap grey;
  if (!grey.Allocate(w, h, ie8g)) return;
  for (int y = 0; y < h; ++y) std::memcpy(grey.GetScanline(y), Mask.GetScanline(y), static_cast<size_t>(w));
  if (!AdjustOrientation(grey, Orientation)) return;
  const bool full = Mask.Full();
  Mask.AllocateBits(grey.Width(), grey.Height(), 8, 0, true);
  if (!Mask.Bits()) return;
  for (int y = 0; y < grey.Height(); ++y)
    std::memcpy(Mask.GetScanline(y), grey.GetScanline(y), static_cast<size_t>(grey.Width()));
  Mask.SyncRect();
  Mask.SetFull(full);
}

}  // namespace ie
