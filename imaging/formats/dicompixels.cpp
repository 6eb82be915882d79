// DICOM pixel data. Native frames are read row by row from the stream into the bitmap; encapsulated frames
// are read from their fragments as their decoder needs them (RLE and lossless JPEG), or gathered and handed
// to the decoder whole. Grey values are then rescaled and windowed
// in place through a table of every stored value.
#include "imaging/formats/dicompixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/jpeg2000.h"
#include "imaging/codecs/jpegls.h"
#include "imaging/contract/iecodings.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/codecs/ljpeg.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

constexpr const char* kNativeSyntaxes[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2",
                                           "1.2.840.10008.1.2.1.99"};

bool IsNative(const std::string& Syntax) {
  if (Syntax.empty()) return true;  // a bare data set: implicit or explicit VR, uncompressed
  for (const char* s : kNativeSyntaxes)
    if (Syntax == s) return true;
  return false;
}

bool IsGrey(const TDicomImage& Im) {
  return Im.PhotometricInterpretation == "MONOCHROME1" || Im.PhotometricInterpretation == "MONOCHROME2" ||
         Im.PhotometricInterpretation.empty();
}
bool IsPalette(const TDicomImage& Im) { return Im.PhotometricInterpretation == "PALETTE COLOR"; }
bool IsMonochrome1(const TDicomImage& Im) { return Im.PhotometricInterpretation == "MONOCHROME1"; }

uint8_t Clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0)); }

// Full-range YCbCr to RGB, truncated, into a TRGB (blue, green, red).
void YbrToBgr(uint8_t Y, uint8_t Cb, uint8_t Cr, uint8_t* Out) {
  const double cb = Cb - 128.0, cr = Cr - 128.0;
  Out[2] = Clamp8(Y + 1.402 * cr);
  Out[1] = Clamp8(Y - 0.34414 * cb - 0.71414 * cr);
  Out[0] = Clamp8(Y + 1.772 * cb);
}

// Palette entry of value v: values below the first mapped one take the first entry, values past the table
// its last.
uint16_t PaletteEntry(const TDicomImage& Im, int Channel, int64_t v) {
  const std::vector<uint16_t>& map = Im.Map[Channel];
  if (map.empty()) return 0;
  const int64_t i = std::clamp<int64_t>(v - Im.PaletteFirstMapped[Channel], 0, static_cast<int64_t>(map.size()) - 1);
  return map[static_cast<size_t>(i)];
}

// The maps in 16-bit units: tables of 8-bit depth hold values up to 255.
void WidenPalette(TDicomImage& Im) {
  for (int c = 0; c < 3; ++c) {
    if (Im.PaletteDepth[c] != 8) continue;
    const bool small = std::all_of(Im.Map[c].begin(), Im.Map[c].end(), [](uint16_t v) { return v < 256; });
    if (small)
      for (uint16_t& v : Im.Map[c]) v = static_cast<uint16_t>(v * 257);
  }
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Fails the read for Reason (unless a reason is known already) and returns false.
bool Refuse(TProgressRec& Progress, const std::string& Reason) {
  Fail(Progress, Reason);
  return false;
}

// The layout of the data set's pixels in words: "3 samples of 16 bits, YBR_FULL".
std::string LayoutText(const TDicomImage& Im) {
  return std::to_string(Im.SamplesPerPixel) + (Im.SamplesPerPixel == 1 ? " sample of " : " samples of ") +
         std::to_string(Im.BitsAllocated) + " bits, " +
         (Im.PhotometricInterpretation.empty() ? std::string("no photometric interpretation")
                                               : Im.PhotometricInterpretation);
}

uint16_t Get16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// --- the frame's bytes, row by row

// The frame's bytes in order. 8-bit samples (and bits) in 16-bit words of big-endian data come in swapped
// pairs over the whole frame, so such a frame is read at once and put in order first.
class TRowReader {
 public:
  TRowReader(vcl::TStream& Stream, int64_t Start) : fStream(&Stream) { fStream->SetPosition(Start); }
  bool Read(void* Out, int64_t Count) { return fStream->Read(Out, Count) == Count; }
  // Reads Count bytes (rounded up to a whole word where the data go on) and swaps their byte pairs.
  bool Unswap(int64_t Count, int64_t Available) {
    fSwapped.resize(static_cast<size_t>(std::min(Count + (Count & 1), Available)));
    if (!Read(fSwapped.data(), static_cast<int64_t>(fSwapped.size()))) return false;
    for (size_t i = 0; i + 1 < fSwapped.size(); i += 2) std::swap(fSwapped[i], fSwapped[i + 1]);
    fMemory = std::make_unique<vcl::TReadOnlyMemoryStream>(fSwapped.data(), static_cast<int64_t>(fSwapped.size()));
    fStream = fMemory.get();
    return true;
  }

 private:
  vcl::TStream* fStream;
  std::vector<uint8_t> fSwapped;
  std::unique_ptr<vcl::TReadOnlyMemoryStream> fMemory;
};

void Swap16(uint8_t* p, int64_t Count) {
  for (int64_t i = 0; i < Count; ++i, p += 2) std::swap(p[0], p[1]);
}
void Swap32(uint8_t* p, int64_t Count) {
  for (int64_t i = 0; i < Count; ++i, p += 4) {
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
  }
}

// --- windowing

// A stored value (masked to the bits stored) as a signed value where the data are signed.
struct TValueMapping {
  int Bits = 16;
  bool Signed = false;
  int64_t operator()(uint32_t Raw) const {
    const uint32_t mask = Bits >= 32 ? 0xFFFFFFFFu : (1u << Bits) - 1;
    const uint32_t v = Raw & mask;
    if (Signed && Bits < 32 && (v >> (Bits - 1) & 1)) return static_cast<int64_t>(v) - (int64_t{1} << Bits);
    if (Signed && Bits == 32) return static_cast<int32_t>(v);
    return v;
  }
};

struct TWindow {
  double Centre = 0, Width = 0;
};

// The window of the grey values as far as the data set decides it: the stated one, else the stated pixel
// range, else the range the bits stored allow (by the windowing strategy). False when only the values
// themselves can tell.
bool StatedWindow(const TDicomImage& Im, bool EightBit, TWindow& W) {
  const TIEDicomWindowingStrategy strategy = IEGlobalSettings().DICOMWindowingStrategy();
  W = {Im.WindowCenter, Im.WindowWidth};
  bool given = Im.WindowCenter != kDicomNotGiven && Im.WindowWidth != kDicomNotGiven && Im.WindowWidth != 0 &&
               !(EightBit && strategy == iewsCalculateFromActualPixels);
  if (!given && strategy == iewsUseProvidedPixelRanges && Im.Smallest != kDicomNoValue &&
      Im.Largest != kDicomNoValue) {
    W = {(Im.Smallest + Im.Largest + 1) / 2.0, static_cast<double>(Im.Largest - Im.Smallest + 1)};
    given = true;
  }
  if (!given && strategy == iewsCalculateFromBitsStored) {
    W = {std::ldexp(1.0, Im.BitsStored - 1), std::ldexp(1.0, Im.BitsStored)};
    given = true;
  }
  return given && !(W.Centre == 0 && W.Width == 0);
}

// The window of the values' own range, rescaled.
TWindow MeasuredWindow(const TDicomImage& Im, int64_t Min, int64_t Max) {
  TWindow w;
  const double lower = Im.RescaleIntercept + Im.RescaleSlope * static_cast<double>(Min);
  w.Width = Im.RescaleSlope * static_cast<double>(Max) + Im.RescaleIntercept - lower + 1;
  w.Centre = lower + w.Width / 2;
  return w;
}

// The grey mapping of 8- and 16-bit samples (every sample of 24-bit RGB too) through a table of every stored
// value. When the data set decides the window, the table is made first and each row is mapped as soon as the
// decoder has finished it, while it is in the cache; otherwise rows note which values occur, and the table
// follows the last row. Decoders that do not hand over their rows in order leave it all to Finish.
class TSampleMapper {
 public:
  // Once the bitmap is allocated.
  void Begin(const TDicomImage& Im, TIEPixelFormat Format, int Width) {
    fIm = &Im;
    fFormat = Format;
    fSamples = Format == ie24RGB ? 3 * int64_t{Width} : Width;
    fSixteen = Format == ie16g;
    fActive = Format == ie16g || Format == ie8g || Format == ie24RGB;
    fRows = 0;
    if (!fActive) return;
    fPresent.assign(fSixteen ? 65536 : 256, 0);
    fKnown = StatedWindow(Im, !fSixteen, fWindow);
    // Colour is shown as stored unless the data set gives a window: stretching its own range changes it.
    if (Format == ie24RGB && !fKnown) fActive = false;
    else if (fKnown) Build();
  }
  bool Begun() const { return fIm != nullptr; }
  void Row(void* Row) {
    if (!fActive) return;
    ++fRows;
    if (fSixteen) Visit(static_cast<uint16_t*>(Row));
    else Visit(static_cast<uint8_t*>(Row));
  }
  void Finish(TIEBitmap& Bitmap, TDicomResult& Result);

 private:
  template <class T>
  void Visit(T* Row) {
    if (fKnown && fIdentity) return;
    if (fKnown) {
      const uint16_t* lut = fLut.data();
      for (int64_t i = 0; i < fSamples; ++i) Row[i] = static_cast<T>(lut[Row[i]]);
    } else {
      uint8_t* present = fPresent.data();
      for (int64_t i = 0; i < fSamples; ++i) present[Row[i]] = 1;
    }
  }
  TValueMapping Values() const {
    return {std::clamp(fIm->BitsStored, 1, fSixteen ? 16 : 8), fIm->PixelRepresentation == 1};
  }
  void Build();

  const TDicomImage* fIm = nullptr;
  TIEPixelFormat fFormat = ieNull;
  int64_t fSamples = 0;
  bool fSixteen = false, fActive = false, fKnown = false;
  bool fIdentity = false;  // the table changes nothing (the display range, 16 bits stored, unsigned)
  int fRows = 0;
  TWindow fWindow;
  std::vector<uint8_t> fPresent;
  std::vector<uint16_t> fLut;
  TDicomResult fResult;
};

void TSampleMapper::Build() {
  const uint32_t top = fSixteen ? 65535 : 255;
  const double topValue = top;
  const TValueMapping value = Values();
  const TWindow& w = fWindow;
  const bool mono1 = IsMonochrome1(*fIm);
  const double slope = fIm->RescaleSlope, intercept = fIm->RescaleIntercept;
  fLut.resize(size_t{top} + 1);
  fResult.WindowCenter = w.Centre;
  fResult.WindowWidth = w.Width;
  if (fIm->Range == iedrAdjust) {
    const double a = std::trunc(w.Centre - 0.5 - (w.Width - 1) / 2);
    const double b = std::trunc(w.Centre - 0.5 + (w.Width - 1) / 2);
    const double span = a == b ? 2 : b - a;
    for (uint32_t r = 0; r <= top; ++r) {
      const double v = std::clamp(static_cast<double>(value(r)) * slope + intercept, std::min(a, b), std::max(a, b));
      const auto out = static_cast<uint32_t>(std::clamp(std::trunc((v - a) / span * topValue), 0.0, topValue));
      fLut[r] = static_cast<uint16_t>(mono1 ? top - out : out);
    }
    fResult.RangeAdjusted = true;
  } else {
    const bool rescale = value.Signed || slope != 1;
    const double half = std::ldexp(1.0, value.Bits - 1);
    for (uint32_t r = 0; r <= top; ++r) {
      double v = static_cast<double>(value(r));
      if (mono1) v = std::ldexp(1.0, value.Bits) - 1 - v;
      if (rescale) v = std::trunc((value.Signed ? v + half : v) * slope);
      fLut[r] = static_cast<uint16_t>(std::clamp(v, 0.0, topValue));
    }
    fResult.RangeAdjusted = rescale;
    fResult.WindowCenterOffset = value.Signed ? half - intercept : -intercept;
  }
  fIdentity = true;
  for (uint32_t r = 0; r <= top && fIdentity; ++r) fIdentity = fLut[r] == r;
}

// 32-bit integers held as floating point: rescaled, then scaled from their range to 0..1.
void MapFloatRange(const TDicomImage& Im, TIEBitmap& Bitmap, TDicomResult& Result) {
  const int width = Bitmap.Width(), height = Bitmap.Height();
  double mn = INFINITY, mx = -INFINITY;
  for (int y = 0; y < height; ++y) {
    const float* row = static_cast<const float*>(Bitmap.GetScanline(y));
    for (int x = 0; x < width; ++x) {
      const double v = row[x] * Im.RescaleSlope + Im.RescaleIntercept;
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
  }
  const double span = mx == mn ? 2 : mx - mn;
  for (int y = 0; y < height; ++y) {
    float* row = static_cast<float*>(Bitmap.GetScanline(y));
    for (int x = 0; x < width; ++x)
      row[x] = static_cast<float>((std::clamp(row[x] * Im.RescaleSlope + Im.RescaleIntercept, mn, mx) - mn) / span);
  }
  Result.RangeAdjusted = true;
  Result.WindowCenter = (mn + mx) / 2;
  Result.WindowWidth = mx - mn;
}

// The windowing and MONOCHROME1 handling of a decoded frame, by its pixel format.
void TSampleMapper::Finish(TIEBitmap& Bitmap, TDicomResult& Result) {
  const int64_t width = Bitmap.Width();
  const int height = Bitmap.Height();
  if (fFormat == ie32f) return MapFloatRange(*fIm, Bitmap, Result);
  if (fFormat == ie1g) {
    if (IsMonochrome1(*fIm))
      for (int y = 0; y < height; ++y) {
        auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
        for (int64_t i = 0; i < (width + 7) / 8; ++i) row[i] = static_cast<uint8_t>(~row[i]);
      }
    return;
  }
  if (!fActive) return;
  const bool seen = fRows == height;  // every row went through Row
  fRows = 0;
  if (!fKnown) {
    if (!seen)
      for (int y = 0; y < height; ++y) Row(Bitmap.GetScanline(y));
    const TValueMapping value = Values();
    int64_t mn = INT64_MAX, mx = INT64_MIN;
    for (uint32_t r = 0; r < fPresent.size(); ++r)
      if (fPresent[r]) {
        mn = std::min(mn, value(r));
        mx = std::max(mx, value(r));
      }
    if (mn > mx) mn = mx = 0;
    fWindow = MeasuredWindow(*fIm, mn, mx);
    Build();
    fKnown = true;
    for (int y = 0; y < height; ++y) Row(Bitmap.GetScanline(y));
  } else if (!seen) {
    for (int y = 0; y < height; ++y) Row(Bitmap.GetScanline(y));
  }
  Result.WindowCenter = fResult.WindowCenter;
  Result.WindowWidth = fResult.WindowWidth;
  Result.RangeAdjusted = fResult.RangeAdjusted;
  Result.WindowCenterOffset = fResult.WindowCenterOffset;
  if (fIm->Range == iedrSetBlackWhite) {
    const double centre = fWindow.Centre + fResult.WindowCenterOffset;
    Bitmap.SetBlackValue(centre - fWindow.Width / 2);
    Bitmap.SetWhiteValue(centre + fWindow.Width / 2 - 1);
  }
}

// --- uncompressed frames

bool Report(TProgressRec& Progress, int Row, int Height, int& Last) {
  return ReportProgress(Progress, static_cast<int>(std::trunc(static_cast<double>(Row) / Height * 100)), Last);
}

// Layouts of uncompressed frames and the pixel format each gives.
enum TNativeLayout { nlBits1, nlGrey8, nlGrey8Of16, nlGrey12, nlGrey16, nlGrey32, nlPalette8, nlPalette16,
                     nlRgb8, nlYbr422, nlRgb16, nlRgb32, nlNone };

TNativeLayout LayoutOf(const TDicomImage& Im) {
  const int ba = Im.BitsAllocated;
  if (Im.BitsStored < 1 || Im.BitsStored > ba) return nlNone;
  if (Im.SamplesPerPixel == 1) {
    if (IsPalette(Im)) return ba == 8 ? nlPalette8 : ba == 16 ? nlPalette16 : nlNone;
    if (!IsGrey(Im)) return nlNone;
    switch (ba) {
      case 1: return nlBits1;
      case 8: return nlGrey8;
      case 12: return nlGrey12;
      case 16: return Im.BitsStored <= 8 ? nlGrey8Of16 : nlGrey16;
      case 32: return Im.PhotometricInterpretation == "MONOCHROME1" ? nlNone : nlGrey32;
      default: return nlNone;
    }
  }
  if (Im.SamplesPerPixel == 3) {
    if (ba == 8)
      return Im.PhotometricInterpretation == "YBR_FULL_422" && Im.PlanarConfiguration == 0 ? nlYbr422 : nlRgb8;
    if (ba == 16) return nlRgb16;
    if (ba == 32) return nlRgb32;
  }
  return nlNone;
}

TIEPixelFormat FormatOf(TNativeLayout Layout) {
  switch (Layout) {
    case nlBits1: return ie1g;
    case nlGrey8:
    case nlGrey8Of16: return ie8g;
    case nlGrey12:
    case nlGrey16: return ie16g;
    case nlGrey32: return ie32f;
    case nlPalette8:
    case nlRgb8:
    case nlYbr422: return ie24RGB;
    default: return ie48RGB;  // 16 and 32 bits a sample, palettes of 16 bits
  }
}

// Bytes of one frame of the layout.
int64_t FrameBytes(const TDicomImage& Im, TNativeLayout Layout) {
  const int64_t pixels = int64_t{Im.Width} * Im.Height;
  if (Layout == nlYbr422) return 4 * CeilDiv(Im.Width, 2) * Im.Height;
  return CeilDiv(pixels * Im.SamplesPerPixel * Im.BitsAllocated, 8);
}

// RGB of 32 bits a sample (interleaved or planar) into 16-bit channels: the high half of each value, as
// pictures of more bits than the bitmap holds are shown everywhere.
bool DecodeNativeRgb32(const TDicomImage& Im, TRowReader& In, TIEBitmap& Bitmap, TProgressRec& Progress) {
  const int width = Im.Width, height = Im.Height;
  const bool planar = Im.PlanarConfiguration == 1;
  std::vector<uint8_t> line(static_cast<size_t>(width) * (planar ? 4 : 12));
  int last = -1;
  for (int plane = 0; plane < (planar ? 3 : 1); ++plane)
    for (int y = 0; y < height; ++y) {
      auto* row = static_cast<uint16_t*>(Bitmap.GetScanline(y));
      if (!row || !In.Read(line.data(), static_cast<int64_t>(line.size()))) return false;
      const size_t samples = line.size() / 4;
      for (size_t i = 0; i < samples; ++i) {
        const uint8_t* p = &line[4 * i];
        const uint32_t v = Im.LittleEndian ? Get32le(p) : uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | p[2] << 8 | p[3];
        row[planar ? 3 * i + static_cast<size_t>(plane) : i] = static_cast<uint16_t>(v >> 16);
      }
      if (!Report(Progress, (plane * height + y) / (planar ? 3 : 1), height, last)) return true;
    }
  return true;
}

bool DecodeNative(const TDicomImage& Im, const TDicomFrameSource& Source, int Index, TIEBitmap& Bitmap,
                  TProgressRec& Progress, TSampleMapper& Map) {
  const TNativeLayout layout = LayoutOf(Im);
  if (layout == nlNone) return Refuse(Progress, "uncompressed pixels of " + LayoutText(Im) + " are not read");
  const int width = Im.Width, height = Im.Height;
  // Frames follow each other without padding: frames of bits need not start at a byte, and are found by
  // their bit offset (frame Index from bit Index x width x height on).
  const int64_t frameBits = layout == nlBits1 ? int64_t{width} * height : 8 * FrameBytes(Im, layout);
  const int64_t end = Im.PixelsLength == 0xFFFFFFFF ? Source.StreamSize
                                                    : std::min<int64_t>(Source.StreamSize, Im.Pixels + Im.PixelsLength);
  if (Im.Pixels < 0 || end <= Im.Pixels || Index > (end - Im.Pixels) * 8 / frameBits)
    return Refuse(Progress, "frame " + std::to_string(Index) + " lies beyond the pixel data");
  const int64_t startBit = Index * frameBits, start = startBit / 8, skip = startBit % 8;
  const int64_t frame = CeilDiv(skip + frameBits, 8);  // the bytes the frame touches
  if (Im.Pixels + start + frame > end)
    return Refuse(Progress, "the pixel data ends inside frame " + std::to_string(Index));
  if (!Bitmap.Allocate(width, height, FormatOf(layout))) return Refuse(Progress, std::string(kIENoRoomReason));
  Map.Begin(Im, Bitmap.PixelFormat(), width);
  TRowReader in(*Source.Pixels, Source.PixelsBase + Im.Pixels + start);
  const bool little = Im.LittleEndian;
  if (!little && Im.PixelsVR == "OW" && Im.BitsAllocated <= 8 && !in.Unswap(frame, end - Im.Pixels - start))
    return false;
  int last = -1;
  Progress.per1 = 100.0 / height;

  // Layouts packed across rows: the whole frame at once.
  if (layout == nlBits1 || layout == nlGrey12) {
    std::vector<uint8_t> data(static_cast<size_t>(frame));
    if (!in.Read(data.data(), frame)) return false;
    int64_t n = skip;
    for (int y = 0; y < height; ++y) {
      auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
      if (!row) return false;
      if (layout == nlBits1) {
        std::memset(row, 0, static_cast<size_t>((width + 7) / 8));
        for (int x = 0; x < width; ++x, ++n)  // the first pixel in the lowest bit
          if (data[static_cast<size_t>(n >> 3)] >> (n & 7) & 1) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      } else {
        auto* out = reinterpret_cast<uint16_t*>(row);
        for (int x = 0; x < width; ++x, ++n) {
          const uint8_t* b = &data[static_cast<size_t>(n / 2 * 3)];
          out[x] = static_cast<uint16_t>(n & 1 ? (b[1] >> 4) + b[2] * 16 : b[0] + (b[1] & 15) * 256);
        }
      }
      if (!Report(Progress, y, height, last)) return true;
    }
    return true;
  }

  if (layout == nlRgb32) return DecodeNativeRgb32(Im, in, Bitmap, Progress);
  if (layout == nlRgb8 || layout == nlRgb16) {
    const int bytes = layout == nlRgb8 ? 1 : 2;
    const bool ybr = Im.PhotometricInterpretation == "YBR_FULL" && bytes == 1;
    if (Im.PlanarConfiguration == 1) {
      std::vector<uint8_t> line(static_cast<size_t>(width) * bytes);
      for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < height; ++y) {
          auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
          if (!row || !in.Read(line.data(), static_cast<int64_t>(line.size()))) return false;
          if (bytes == 1) {
            for (int x = 0; x < width; ++x) row[3 * x + 2 - plane] = line[static_cast<size_t>(x)];
          } else {
            if (!little) Swap16(line.data(), width);
            auto* out = reinterpret_cast<uint16_t*>(row);
            const auto* v = reinterpret_cast<const uint16_t*>(line.data());
            for (int x = 0; x < width; ++x) out[3 * x + plane] = v[x];  // TRGB48: red first
          }
          if (!Report(Progress, (plane * height + y) / 3, height, last)) return true;
        }
      if (ybr)
        for (int y = 0; y < height; ++y) {
          auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
          for (int x = 0; x < width; ++x, row += 3) YbrToBgr(row[2], row[1], row[0], row);
        }
      return true;
    }
    std::vector<uint8_t> line(static_cast<size_t>(width) * 3 * bytes);
    for (int y = 0; y < height; ++y) {
      auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
      if (!row || !in.Read(line.data(), static_cast<int64_t>(line.size()))) return false;
      if (bytes == 2) {
        if (!little) Swap16(line.data(), 3 * int64_t{width});
        std::memcpy(row, line.data(), line.size());
      } else {
        const uint8_t* s = line.data();
        for (int x = 0; x < width; ++x, s += 3) {
          uint8_t* p = row + 3 * x;
          if (ybr) {
            YbrToBgr(s[0], s[1], s[2], p);
          } else {
            p[0] = s[2];
            p[1] = s[1];
            p[2] = s[0];
          }
        }
        Map.Row(row);
      }
      if (!Report(Progress, y, height, last)) return true;
    }
    return true;
  }

  const int64_t lineBytes = layout == nlYbr422 ? 4 * CeilDiv(width, 2) : CeilDiv(int64_t{width} * Im.BitsAllocated, 8);
  std::vector<uint8_t> line(static_cast<size_t>(lineBytes));
  for (int y = 0; y < height; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (!row) return false;
    // Grey rows of the bitmap's own layout are read in place.
    uint8_t* data = layout == nlGrey8 || layout == nlGrey16 ? row : line.data();
    if (!in.Read(data, lineBytes)) return false;
    switch (layout) {
      case nlGrey8: break;
      case nlGrey16:
        if (!little) Swap16(row, width);
        break;
      case nlGrey8Of16:
        for (int x = 0; x < width; ++x) row[x] = line[2 * static_cast<size_t>(x) + (little ? 0 : 1)];
        break;
      case nlGrey32: {
        if (!little) Swap32(line.data(), width);
        auto* out = reinterpret_cast<float*>(row);
        for (int x = 0; x < width; ++x) {
          uint32_t v;
          std::memcpy(&v, &line[4 * static_cast<size_t>(x)], 4);
          out[x] = Im.PixelRepresentation == 1 ? static_cast<float>(static_cast<int32_t>(v)) : static_cast<float>(v);
        }
        break;
      }
      case nlPalette8:
        for (int x = 0; x < width; ++x)
          for (int c = 0; c < 3; ++c) row[3 * x + 2 - c] = static_cast<uint8_t>(PaletteEntry(Im, c, line[static_cast<size_t>(x)]) / 257);
        break;
      case nlPalette16: {
        if (!little) Swap16(line.data(), width);
        auto* out = reinterpret_cast<uint16_t*>(row);
        const TValueMapping value{Im.BitsStored, Im.PixelRepresentation == 1};
        for (int x = 0; x < width; ++x) {
          uint16_t v;
          std::memcpy(&v, &line[2 * static_cast<size_t>(x)], 2);
          for (int c = 0; c < 3; ++c) out[3 * x + c] = PaletteEntry(Im, c, value(v));
        }
        break;
      }
      case nlYbr422: {
        const uint8_t* s = line.data();
        for (int x = 0; x < width; x += 2, s += 4) {
          YbrToBgr(s[0], s[2], s[3], row + 3 * x);
          if (x + 1 < width) YbrToBgr(s[1], s[2], s[3], row + 3 * (x + 1));
        }
        break;
      }
      default: return false;
    }
    Map.Row(row);
    if (!Report(Progress, y, height, last)) return true;
  }
  return true;
}

// --- encapsulated frames

// The bytes of an encapsulated frame, read from its fragments in the data set's stream as a decoder asks for
// them, so that the frame is never held whole beside the picture (a lossless frame is most of its size).
class TFrameBytes {
 public:
  TFrameBytes(vcl::TStream& Stream, std::vector<TDicomExtent> Fragments) : fStream(Stream), fFragments(std::move(Fragments)) {
    fStarts.reserve(fFragments.size() + 1);
    fStarts.push_back(0);
    for (const TDicomExtent& f : fFragments) fStarts.push_back(fStarts.back() + f.Length);
  }
  uint64_t Size() const { return fStarts.back(); }
  // Up to Count bytes from Offset of the frame into Out: how many there were.
  size_t ReadAt(uint64_t Offset, uint8_t* Out, size_t Count) {
    size_t done = 0;
    auto k = static_cast<size_t>(std::upper_bound(fStarts.begin(), fStarts.end(), Offset) - fStarts.begin());
    for (; done < Count && k < fStarts.size(); ++k) {
      const TDicomExtent& f = fFragments[k - 1];
      const uint64_t into = Offset + done - fStarts[k - 1];
      const auto n = static_cast<size_t>(std::min<uint64_t>(Count - done, f.Length - into));
      fStream.SetPosition(f.Pos + static_cast<int64_t>(into));
      const int64_t got = fStream.Read(Out + done, static_cast<int64_t>(n));
      done += static_cast<size_t>(std::max<int64_t>(got, 0));
      if (got != static_cast<int64_t>(n)) break;
    }
    return done;
  }
  // The next bytes in order, for decoders that read straight through.
  size_t Read(uint8_t* Out, size_t Count) {
    const size_t n = ReadAt(fNext, Out, Count);
    fNext += n;
    return n;
  }
  // The whole frame, for the decoders that take it in one block; false when the stream ends first.
  bool Gather(std::vector<uint8_t>& Out) {
    if (Size() > SIZE_MAX) return false;
    Out.resize(static_cast<size_t>(Size()));
    return ReadAt(0, Out.data(), Out.size()) == Out.size();
  }

 private:
  vcl::TStream& fStream;
  std::vector<TDicomExtent> fFragments;
  std::vector<uint64_t> fStarts;  // the frame offset of each fragment, then the frame's size
  uint64_t fNext = 0;
};

// The layout of decoded samples (Samples per pixel, 16-bit when Sixteen) in the bitmap.
TNativeLayout DecodedLayout(const TDicomImage& Im, int Samples, bool Sixteen) {
  if (Samples == 3) return Sixteen ? nlRgb16 : nlRgb8;
  if (Samples != 1) return nlNone;
  if (IsPalette(Im)) return Sixteen ? nlPalette16 : nlPalette8;
  if (!IsGrey(Im)) return nlNone;
  return Sixteen ? nlGrey16 : nlGrey8;
}

// One row of decoded samples (interleaved, up to 16 bits) into a bitmap row of the layout.
void StoreSamples(const TDicomImage& Im, TNativeLayout Layout, const uint16_t* s, int Width, uint8_t* Row) {
  switch (Layout) {
    case nlGrey8:
      for (int x = 0; x < Width; ++x) Row[x] = static_cast<uint8_t>(s[x]);
      break;
    case nlGrey16: std::memcpy(Row, s, static_cast<size_t>(Width) * 2); break;
    case nlPalette8:
      for (int x = 0; x < Width; ++x)
        for (int c = 0; c < 3; ++c) Row[3 * x + 2 - c] = static_cast<uint8_t>(PaletteEntry(Im, c, s[x]) / 257);
      break;
    case nlPalette16: {
      const TValueMapping value{Im.BitsStored, Im.PixelRepresentation == 1};
      auto* out = reinterpret_cast<uint16_t*>(Row);
      for (int x = 0; x < Width; ++x)
        for (int c = 0; c < 3; ++c) out[3 * x + c] = PaletteEntry(Im, c, value(s[x]));
      break;
    }
    case nlRgb8: {
      const bool ybr = Im.PhotometricInterpretation == "YBR_FULL";
      for (int x = 0; x < Width; ++x, s += 3, Row += 3) {
        if (ybr) {
          YbrToBgr(static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[1]), static_cast<uint8_t>(s[2]), Row);
        } else {
          Row[0] = static_cast<uint8_t>(s[2]);
          Row[1] = static_cast<uint8_t>(s[1]);
          Row[2] = static_cast<uint8_t>(s[0]);
        }
      }
      break;
    }
    case nlRgb16: std::memcpy(Row, s, static_cast<size_t>(Width) * 6); break;
    default: break;
  }
}

// Lossless JPEG: the decoder's rows go straight into the bitmap.
bool DecodeLosslessJpeg(const TDicomImage& Im, TFrameBytes& Data, TIEBitmap& Bitmap, TProgressRec& Progress,
                        TSampleMapper& Map) {
  TLosslessJpegDecoder jpeg;
  if (!jpeg.ReadHeader([&Data](uint8_t* Out, size_t Count) { return Data.Read(Out, Count); }))
    return Refuse(Progress, "the lossless JPEG frame header is damaged or of another process");
  if (jpeg.Width() != Im.Width || jpeg.Height() != Im.Height)
    return Refuse(Progress, "the lossless JPEG frame's size is not the data set's");
  const TNativeLayout layout = DecodedLayout(Im, jpeg.Components(), jpeg.Precision() > 8 || Im.BitsAllocated > 8);
  if (layout == nlNone) return Refuse(Progress, "lossless JPEG of " + LayoutText(Im) + " is not read");
  if (!Bitmap.Allocate(Im.Width, Im.Height, FormatOf(layout))) return Refuse(Progress, std::string(kIENoRoomReason));
  Map.Begin(Im, Bitmap.PixelFormat(), Im.Width);
  Progress.per1 = 100.0 / Im.Height;
  int last = -1;
  bool stored = true;
  const bool ok = jpeg.Decode([&](int y, const uint16_t* Samples) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (!row) return stored = false;
    StoreSamples(Im, layout, Samples, Im.Width, row);
    Map.Row(row);
    return Report(Progress, y, Im.Height, last);
  });
  return ok && stored;
}

// JPEG-LS through CharLS: rows go to the bitmap as the lossless JPEG ones do.
bool DecodeJpegLsFrame(const TDicomImage& Im, const std::vector<uint8_t>& Data, TIEBitmap& Bitmap,
                       TProgressRec& Progress, TSampleMapper& Map) {
  TIEJpegLsFrame f;
  std::string reason;
  if (!ReadJpegLsHeader(Data, f, reason)) return Fail(Progress, reason), false;
  if (f.Width != Im.Width || f.Height != Im.Height)
    return Fail(Progress, "the JPEG-LS frame is " + std::to_string(f.Width) + " x " + std::to_string(f.Height) +
                              ", the data set says " + std::to_string(Im.Width) + " x " + std::to_string(Im.Height)),
           false;
  const TNativeLayout layout = DecodedLayout(Im, f.Components, f.BitsPerSample > 8 || Im.BitsAllocated > 8);
  if (layout == nlNone)
    return Fail(Progress, "JPEG-LS frames of " + std::to_string(f.Components) + " components as " +
                              Im.PhotometricInterpretation + " are not read"),
           false;
  if (!Bitmap.Allocate(Im.Width, Im.Height, FormatOf(layout))) return Fail(Progress, kIENoRoomReason), false;
  Map.Begin(Im, Bitmap.PixelFormat(), Im.Width);
  Progress.per1 = 100.0 / Im.Height;
  int last = -1;
  bool stored = true;
  const bool ok = DecodeJpegLs(
      Data,
      [&](int y, const uint16_t* Samples) {
        auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
        if (!row) return stored = false;
        StoreSamples(Im, layout, Samples, Im.Width, row);
        Map.Row(row);
        return Report(Progress, y, Im.Height, last);
      },
      reason);
  if (!ok) return Fail(Progress, reason), false;
  return stored;
}

// The bytes of one RLE segment go to one byte of every pixel: Offset bytes into each, PixelBytes apart.
class TPlaneWriter {
 public:
  TPlaneWriter(TIEBitmap& Bitmap, int PixelBytes, int Offset)
      : fBitmap(Bitmap), fPixelBytes(PixelBytes), fOffset(Offset), fWidth(Bitmap.Width()), fHeight(Bitmap.Height()) {}
  bool Full() const { return fY >= fHeight; }
  int64_t Written() const { return int64_t{fY} * fWidth + fX; }
  // Count copies of Value (Source null) or Count bytes of Source.
  bool Put(const uint8_t* Source, uint8_t Value, size_t Count) {
    while (Count > 0 && !Full()) {
      if (!fRow) {
        fRow = static_cast<uint8_t*>(fBitmap.GetScanline(fY));
        if (!fRow) return false;
      }
      const int n = static_cast<int>(std::min<int64_t>(Count, fWidth - fX));
      uint8_t* p = fRow + static_cast<size_t>(fX) * fPixelBytes + fOffset;
      if (Source) {
        for (int i = 0; i < n; ++i, p += fPixelBytes) *p = Source[i];
        Source += n;
      } else {
        for (int i = 0; i < n; ++i, p += fPixelBytes) *p = Value;
      }
      Count -= n;
      fX += n;
      if (fX == fWidth) {
        fX = 0;
        ++fY;
        fRow = nullptr;
      }
    }
    return true;
  }

 private:
  TIEBitmap& fBitmap;
  const int fPixelBytes, fOffset, fWidth, fHeight;
  int fX = 0, fY = 0;
  uint8_t* fRow = nullptr;
};


// The length of the whole PackBits runs (a header byte and its literal bytes or its one repeated byte) at
// the start of Size bytes.
size_t WholeRuns(const uint8_t* In, size_t Size) {
  size_t i = 0;
  for (;;) {
    if (i >= Size) return i;
    const auto n = static_cast<int8_t>(In[i]);
    const size_t run = n >= 0 ? size_t(n) + 2 : n != -128 ? 2 : 1;
    if (run > Size - i) return i;
    i += run;
  }
}

// DICOM RLE: a 64-byte header (the segment count and 15 offsets), then one segment per byte of each sample,
// most significant byte first, samples in order. Each segment fills its byte of every pixel in place, read a
// piece at a time; palette indices, YCbCr and 32-bit integers are then turned into the bitmap's pixels row by
// row.
bool DecodeRle(const TDicomImage& Im, TFrameBytes& Data, TIEBitmap& Bitmap, TProgressRec& Progress) {
  const int bytes = Im.BitsAllocated / 8, samples = Im.SamplesPerPixel;
  if (Im.BitsAllocated % 8 || bytes < 1 || bytes > 4 || (samples != 1 && samples != 3))
    return Refuse(Progress, "RLE of " + LayoutText(Im) + " is not read");
  uint8_t header[64];
  if (Data.Size() < 64 || Data.ReadAt(0, header, 64) != 64) return Refuse(Progress, "the RLE header is cut short");
  TNativeLayout layout;
  if (bytes == 4)
    layout = samples == 3 ? nlRgb32 : IsGrey(Im) && !IsMonochrome1(Im) ? nlGrey32 : nlNone;
  else if (bytes == 3)
    layout = nlNone;
  else
    layout = DecodedLayout(Im, samples, bytes == 2);
  if (layout == nlNone) return Refuse(Progress, "RLE of " + LayoutText(Im) + " is not read");
  const uint32_t count = Get32le(header);
  const int needed = samples * bytes;
  if (count < static_cast<uint32_t>(needed) || count > 15)
    return Refuse(Progress, "the RLE header gives " + std::to_string(count) + " segments for " +
                                std::to_string(needed) + " bytes a pixel");
  uint32_t offsets[16];
  for (uint32_t k = 0; k < count; ++k) offsets[k] = Get32le(header + 4 + 4 * k);
  offsets[count] = static_cast<uint32_t>(std::min<uint64_t>(Data.Size(), UINT32_MAX));
  if (!Bitmap.Allocate(Im.Width, Im.Height, FormatOf(layout))) return Refuse(Progress, std::string(kIENoRoomReason));
  const int pixelBytes = IEBitsPerPixel[Bitmap.PixelFormat()] / 8;
  const bool palette = layout == nlPalette8 || layout == nlPalette16;
  constexpr size_t kRlePiece = size_t{1} << 20;
  std::vector<uint8_t> piece;  // of the segment being decoded
  size_t unused = 0;           // its bytes decoded already
  for (int k = 0; k < needed; ++k) {
    const int sample = k / bytes, significance = bytes - 1 - k % bytes;  // 0: the lowest byte
    int offset;
    if (palette || layout == nlGrey8 || layout == nlGrey16 || layout == nlGrey32)
      offset = significance;  // little-endian values in the pixel's first bytes
    else if (layout == nlRgb8)
      offset = 2 - sample;    // blue, green, red
    else if (layout == nlRgb32 && significance < 2)
      continue;               // the low half of 32-bit samples is not shown
    else
      offset = 2 * sample + significance - (layout == nlRgb32 ? 2 : 0);
    const uint32_t from = offsets[k], to = offsets[k + 1];
    if (from < 64 || from > to || to > Data.Size())
      return Refuse(Progress, "RLE segment " + std::to_string(k + 1) + " lies outside the frame's data");
    TPlaneWriter out(Bitmap, pixelBytes, offset);
    // Runs may cross rows and pieces (a run cut at a piece's end waits for the next); bytes beyond the frame
    // are dropped, and a segment that decodes short fails.
    for (uint32_t at = from; !out.Full();) {
      const size_t held = piece.size() - unused;
      if (held && unused) std::memmove(piece.data(), piece.data() + unused, held);
      const size_t want = std::min<size_t>(kRlePiece, to - at);
      piece.resize(held + want);
      const size_t got = Data.ReadAt(at, piece.data() + held, want);
      piece.resize(held + got);
      at += static_cast<uint32_t>(got);
      const bool last = at == to || got < want;
      const size_t whole = last ? piece.size() : WholeRuns(piece.data(), piece.size());
      unused = UnpackBits(piece.data(), whole, out);
      if (last || unused < whole) break;  // the segment's end, or a row the bitmap did not give
    }
    piece.clear();
    unused = 0;
    if (!out.Full())
      return Refuse(Progress, "RLE segment " + std::to_string(k + 1) + " decodes " + std::to_string(out.Written()) +
                                  " of " + std::to_string(int64_t{Im.Width} * Im.Height) + " bytes");
    if (!ReportProgress(Progress, (k + 1) * 100 / needed)) return true;
  }
  // The pixels from what the segments left in them.
  const int width = Im.Width;
  const bool ybr = layout == nlRgb8 && Im.PhotometricInterpretation == "YBR_FULL";
  if (!palette && !ybr && layout != nlGrey32) return true;
  std::vector<uint16_t> line(static_cast<size_t>(width));
  for (int y = 0; y < Im.Height; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (!row) return false;
    if (ybr) {
      for (int x = 0; x < width; ++x) YbrToBgr(row[3 * x + 2], row[3 * x + 1], row[3 * x], row + 3 * x);
    } else if (layout == nlGrey32) {
      auto* out = reinterpret_cast<float*>(row);
      for (int x = 0; x < width; ++x) {
        const uint32_t v = Get32le(row + 4 * x);
        out[x] = Im.PixelRepresentation == 1 ? static_cast<float>(static_cast<int32_t>(v)) : static_cast<float>(v);
      }
    } else {
      for (int x = 0; x < width; ++x)
        line[static_cast<size_t>(x)] = layout == nlPalette8 ? row[pixelBytes * x] : static_cast<uint16_t>(Get16le(row + pixelBytes * x));
      StoreSamples(Im, layout, line.data(), width, row);
    }
  }
  return true;
}

// The position and sign of the first component of a JPEG 2000 code stream (in a JP2 file or bare): false
// when no image and tile size marker is found.
bool Jpeg2000Signed(const std::vector<uint8_t>& Data, bool& Signed, int& Precision) {
  for (size_t i = 0; i + 41 < Data.size(); ++i)
    if (Data[i] == 0xFF && Data[i + 1] == 0x4F && Data[i + 2] == 0xFF && Data[i + 3] == 0x51) {
      const uint8_t ssiz = Data[i + 2 + 40];
      Signed = ssiz & 0x80;
      Precision = (ssiz & 0x7F) + 1;
      return true;
    }
  return false;
}

// JPEG 2000 through its reader. That reader aligns samples to the top of 16 bits and moves signed ones up by
// half their range; the stored values are put back (in two's complement where the code stream says they are
// signed).
bool DecodeJpeg2000Frame(TDicomImage& Im, const std::vector<uint8_t>& Data, TIEBitmap& Bitmap, TProgressRec& Progress,
                         TDicomResult& Result) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress = Progress;
  progress.Aborting = &aborting;
  DecodeJpeg2000(s, &Bitmap, params, false, progress);
  if (aborting || Bitmap.Width() != Im.Width || Bitmap.Height() != Im.Height) return false;
  bool sgnd = false;
  int precision = params.BitsPerSample;
  Jpeg2000Signed(Data, sgnd, precision);
  precision = std::clamp(precision, 1, 16);
  // Signed when either the code stream or the data set says so: encoders that write the samples' bits as
  // they are mark them unsigned in the code stream.
  Im.BitsStored = precision;
  if (sgnd) Im.PixelRepresentation = 1;
  Result.BitsPerSample = precision;
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf == ie16g || pf == ie8g) {
    const int top = pf == ie16g ? 16 : 8;
    const int shift = top - std::min(precision, top);
    const uint32_t flip = sgnd ? 1u << (std::min(precision, top) - 1) : 0;
    for (int y = 0; y < Im.Height; ++y) {
      void* row = Bitmap.GetScanline(y);
      if (!row) return false;
      if (pf == ie16g) {
        auto* v = static_cast<uint16_t*>(row);
        for (int x = 0; x < Im.Width; ++x) v[x] = static_cast<uint16_t>((v[x] >> shift) ^ flip);
      } else {
        auto* v = static_cast<uint8_t*>(row);
        for (int x = 0; x < Im.Width; ++x) v[x] = static_cast<uint8_t>((v[x] >> shift) ^ flip);
      }
    }
  } else if (pf == ie24RGB && Im.PhotometricInterpretation == "YBR_FULL") {
    for (int y = 0; y < Im.Height; ++y) {
      auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
      if (!row) return false;
      for (int x = 0; x < Im.Width; ++x, row += 3) YbrToBgr(row[2], row[1], row[0], row);
    }
  }
  return true;
}

// Baseline and extended JPEG of 8 bits through the JPEG reader: grey into ie8g, colour into ie24RGB, converted
// from YCbCr unless the data set says its components are RGB.
// The sample precision of the first frame header of a JPEG stream; 0 when there is none.
int JpegPrecision(const std::vector<uint8_t>& Data) {
  for (size_t i = 0; i + 4 < Data.size(); ++i)
    if (Data[i] == 0xFF && Data[i + 1] >= 0xC0 && Data[i + 1] <= 0xCF && Data[i + 1] != 0xC4 && Data[i + 1] != 0xC8 &&
        Data[i + 1] != 0xCC)
      return Data[i + 4];
  return 0;
}

// 12-bit JPEG through the own sequential decoder: samples as stored, YCbCr converted unless the data set
// says its components are RGB.
bool DecodeJpeg12Frame(const TDicomImage& Im, const std::vector<uint8_t>& Data, TIEBitmap& Bitmap,
                       TProgressRec& Progress, TSampleMapper& Map) {
  TExtendedJpegDecoder jpeg;
  if (!jpeg.ReadHeader(Data.data(), Data.size()))
    return Fail(Progress, "12-bit JPEG of a process other than sequential Huffman coding is not read"), false;
  if (jpeg.Width() != Im.Width || jpeg.Height() != Im.Height)
    return Fail(Progress, "the JPEG frame's size is not the data set's"), false;
  const TNativeLayout layout = DecodedLayout(Im, jpeg.Components(), true);
  if (layout == nlNone) return Fail(Progress, "this layout of 12-bit JPEG is not read"), false;
  if (!Bitmap.Allocate(Im.Width, Im.Height, FormatOf(layout))) return Fail(Progress, kIENoRoomReason), false;
  Map.Begin(Im, Bitmap.PixelFormat(), Im.Width);
  Progress.per1 = 100.0 / Im.Height;
  int last = -1;
  bool stored = true;
  const bool ok = jpeg.Decode(
      [&](int y, const uint16_t* Samples) {
        auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
        if (!row) return stored = false;
        StoreSamples(Im, layout, Samples, Im.Width, row);
        Map.Row(row);
        return Report(Progress, y, Im.Height, last);
      },
      Im.PhotometricInterpretation != "RGB");
  if (!stored) return Fail(Progress, kIENoRoomReason), false;
  if (!ok) return Fail(Progress, "the 12-bit JPEG data is damaged or cut short"), false;
  return true;
}

bool DecodeJpegFrame(const TDicomImage& Im, const std::vector<uint8_t>& Data, TIEBitmap& Bitmap, TProgressRec& Progress,
                     TSampleMapper& Map) {
  if (const int precision = JpegPrecision(Data); precision == 12) {
    return DecodeJpeg12Frame(Im, Data, Bitmap, Progress, Map);
  } else if (precision > 8) {
    return Fail(Progress, std::to_string(precision) + "-bit JPEG is not read"), false;
  }
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress = Progress;
  progress.Aborting = &aborting;
  const bool rgb = Im.PhotometricInterpretation == "RGB";
  DecodeJpeg(s, &Bitmap,
             {.NativePixelFormat = true, .ReadAPP2 = true, .FinishProfile = true, .KeepComponents = rgb}, progress,
             params);
  if (aborting || Bitmap.Width() != Im.Width || Bitmap.Height() != Im.Height) return false;
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf != ie8g && pf != ie24RGB) return false;
  if (rgb && pf == ie24RGB)  // kept in file order: red first
    for (int y = 0; y < Im.Height; ++y) {
      auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
      if (!row) return false;
      for (int x = 0; x < Im.Width; ++x, row += 3) std::swap(row[0], row[2]);
    }
  return true;
}

enum TSyntaxKind { skNative, skRle, skLossless, skJpeg, skJpegLs, skJpeg2000, skOther };

TSyntaxKind KindOf(const std::string& Syntax) {
  if (IsNative(Syntax)) return skNative;
  if (Syntax == "1.2.840.10008.1.2.5") return skRle;
  if (Syntax == "1.2.840.10008.1.2.4.57" || Syntax == "1.2.840.10008.1.2.4.70") return skLossless;
  if (Syntax == "1.2.840.10008.1.2.4.50" || Syntax == "1.2.840.10008.1.2.4.51") return skJpeg;
  if (Syntax == "1.2.840.10008.1.2.4.80" || Syntax == "1.2.840.10008.1.2.4.81") return skJpegLs;
  // JPEG 2000, also in its high-throughput form, which the library decodes as well
  if (Syntax == "1.2.840.10008.1.2.4.90" || Syntax == "1.2.840.10008.1.2.4.91" ||
      Syntax == "1.2.840.10008.1.2.4.201" || Syntax == "1.2.840.10008.1.2.4.202" ||
      Syntax == "1.2.840.10008.1.2.4.203")
    return skJpeg2000;
  return skOther;  // MPEG and HEVC video and others: not decoded
}

}  // namespace

bool DecodeDicomFrame(const TDicomImage& Image, const TDicomFrameSource& Source, int Index, TIEBitmap& Bitmap,
                      TProgressRec& Progress, TDicomResult& Result) {
  TDicomImage im = Image;
  WidenPalette(im);
  Result.BitsPerSample = im.BitsStored;
  if (im.Width <= 0 || im.Height <= 0 || im.BitsAllocated <= 0 || im.BitsAllocated > 32)
    return Refuse(Progress, "a picture of " + std::to_string(im.Width) + " x " + std::to_string(im.Height) + " at " +
                                std::to_string(im.BitsAllocated) + " bits allocated is not read");
  const TSyntaxKind kind = KindOf(im.TransferSyntax);
  if (kind == skOther) return Refuse(Progress, "pixel data of transfer syntax " + im.TransferSyntax + " is not decoded");
  TSampleMapper map;  // begun by the decoders that hand over rows in order
  bool ok = false;
  if (kind == skNative) {
    ok = DecodeNative(im, Source, Index, Bitmap, Progress, map);
  } else {
    std::vector<TDicomExtent> fragments;
    if (!Source.DataSet || !Source.FindFragments || !Source.FindFragments(Index, fragments))
      return Refuse(Progress, "the fragments of frame " + std::to_string(Index) + " are damaged or lie beyond the data");
    TFrameBytes frame(*Source.DataSet, std::move(fragments));
    std::vector<uint8_t> data;  // the whole frame, for the decoders that take it in one block
    if (kind != skRle && kind != skLossless && !frame.Gather(data))
      return Refuse(Progress, "the fragments of frame " + std::to_string(Index) + " are damaged or lie beyond the data");
    switch (kind) {
      case skRle: ok = DecodeRle(im, frame, Bitmap, Progress); break;
      case skLossless: ok = DecodeLosslessJpeg(im, frame, Bitmap, Progress, map); break;
      case skJpeg: ok = DecodeJpegFrame(im, data, Bitmap, Progress, map); break;
      case skJpegLs: ok = DecodeJpegLsFrame(im, data, Bitmap, Progress, map); break;
      default: ok = DecodeJpeg2000Frame(im, data, Bitmap, Progress, Result); break;
    }
  }
  if (!ok && !Aborted(Progress)) {
    static const char* const kWhat[] = {"uncompressed", "RLE", "lossless JPEG", "JPEG", "JPEG-LS", "JPEG 2000", ""};
    return Refuse(Progress, std::string("the ") + kWhat[kind] + " data of frame " + std::to_string(Index) +
                                " is damaged or cut short");
  }
  if (!ok || Aborted(Progress)) return ok;
  if (!map.Begun()) map.Begin(im, Bitmap.PixelFormat(), Bitmap.Width());
  map.Finish(Bitmap, Result);
  return true;
}

}  // namespace ie
