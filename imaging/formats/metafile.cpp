#include "imaging/formats/metafile.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/formats/bmp.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/byteorder.h"
#include "platform/core/streams.h"
#include "platform/metafile/metafile.h"

namespace ie {

namespace {

// Larger metafiles are not read into memory.
constexpr int64_t kMaxMetafileBytes = int64_t{1} << 30;
// Bitmaps in metafiles are drawn through cairo, whose images are at most this wide and high.
constexpr int32_t kMaxDibSide = 32767;

// The picture as premultiplied pixels for cairo, with its alpha channel.
bool ToDib(TIEBitmap& Bitmap, vcl::TMetafileDib& Out) {
  if (Bitmap.Width() <= 0 || Bitmap.Height() <= 0 || Bitmap.Width() > kMaxDibSide || Bitmap.Height() > kMaxDibSide)
    return false;
  if (Bitmap.PixelFormat() != ie24RGB) Bitmap.SetPixelFormat(ie24RGB);
  if (Bitmap.PixelFormat() != ie24RGB) return false;
  TIEBitmap* alpha = Bitmap.HasAlphaChannel() ? Bitmap.AlphaChannel() : nullptr;
  Out.Width = Bitmap.Width();
  Out.Height = Bitmap.Height();
  Out.Pixels.resize(static_cast<size_t>(Out.Width) * static_cast<size_t>(Out.Height));
  for (int y = 0; y < Out.Height; ++y) {
    const auto* row = static_cast<const TRGB*>(Bitmap.GetScanline(y));
    const auto* a = alpha ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
    uint32_t* out = Out.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(Out.Width);
    for (int x = 0; x < Out.Width; ++x) {
      const uint32_t al = a ? a[x] : 255;
      const auto pm = [al](uint32_t c) { return (c * al + 127) / 255; };
      out[x] = al << 24 | pm(row[x].r) << 16 | pm(row[x].g) << 8 | pm(row[x].b);
    }
  }
  return true;
}

// A picture file (an EMF+ image, a DIB of JPEG or PNG data), through the reader installed for it.
std::atomic<TIEPictureDecoder> gPictureDecoder{nullptr};

bool DecodePicture(const uint8_t* Data, size_t Size, vcl::TMetafileDib& Out) {
  const TIEPictureDecoder decode = gPictureDecoder.load();
  if (!decode) return false;
  try {
    TIEBitmap bitmap;
    return decode(Data, Size, bitmap) && ToDib(bitmap, Out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// A bitmap of a metafile record, decoded by the BMP reader in its headerless form.
bool DecodeDib(const uint8_t* Info, size_t InfoSize, const uint8_t* Bits, size_t BitsSize, bool WithAlpha,
               vcl::TMetafileDib& Out) {
  vcl::TByteReader header(std::span<const uint8_t>(Info, InfoSize));
  const uint32_t size = header.read_u32le();
  const int64_t width = size == 12 ? header.read_u16le() : static_cast<int32_t>(header.read_u32le());
  const int64_t height = size == 12 ? header.read_u16le() : static_cast<int32_t>(header.read_u32le());
  if (!header.Good() || width <= 0 || width > kMaxDibSide || height == 0 || std::abs(height) > kMaxDibSide)
    return false;
  // BI_JPEG and BI_PNG: the bits are a whole JPEG or PNG file.
  header.skip(2 + 2);
  const uint32_t compression = size >= 40 ? header.read_u32le() : 0;
  if (compression == 4 || compression == 5) return DecodePicture(Bits, BitsSize, Out);
  try {
    std::vector<uint8_t> dib(Info, Info + InfoSize);
    dib.insert(dib.end(), Bits, Bits + BitsSize);
    vcl::TReadOnlyMemoryStream stream(dib.data(), static_cast<int64_t>(dib.size()));
    TIEDecodeLimits limits(stream, IERunLengthExpansion(255, 2));
    TIEBitmap bitmap;
    TIOParams params(nullptr);
    bool aborting = false;
    TProgressRec progress;
    InitProgress(progress, nullptr, &aborting, nullptr);
    std::unique_ptr<TIEMask> mask;
    DecodeBmp(stream, &bitmap, static_cast<int64_t>(dib.size()), params, progress, false, true, mask, !WithAlpha);
    // Bits that run short are drawn as far as they go, the rest black: a record whose header and bits
    // disagree (more palette entries than its colour count says) stays part of the drawing.
    if (aborting && params.DecodedRows < 0) return false;
    if (mask) bitmap.AlphaFromMask(mask.get());
    return ToDib(bitmap, Out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// TColor keeps red in its low byte and blue in bits 16 to 23, while TRGBA starts with blue, hence
// the shifts in this order.
TRGBA Rgba(vcl::TColor C, uint8_t A) {
  return {static_cast<uint8_t>((C >> 16) & 0xFF), static_cast<uint8_t>((C >> 8) & 0xFF),
          static_cast<uint8_t>(C & 0xFF), A};
}

// Calls Fn on every pixel of an ie32RGB bitmap.
template <class Fn>
void EachPixel(TIEBitmap& Bitmap, Fn&& F) {
  const int w = Bitmap.Width();
  for (int y = 0; y < Bitmap.Height(); ++y) {
    auto* row = static_cast<TRGBA*>(Bitmap.GetScanline(y));
    for (int x = 0; x < w; ++x) F(row[x]);
  }
}

// The stream from its position on, for a file of a size the interpreters take; empty when it cannot be had.
std::vector<uint8_t> ReadRest(vcl::TStream& Stream) {
  const int64_t size = Stream.Size() - Stream.Position();
  if (size <= 0 || size > kMaxMetafileBytes) return {};
  std::vector<uint8_t> data;
  try {
    data.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return {};
  }
  // Cuts the buffer to the bytes that were really read; a negative result counts as none.
  data.resize(static_cast<size_t>(std::max<int64_t>(Stream.Read(data.data(), size), 0)));
  return data;
}

}  // namespace

namespace {
constexpr const char* kSwitchedOff = "metafile rendering is switched off (UseGDIPlus)";
}  // namespace

TIEMetafile::TIEMetafile(const std::string& FileName) : fRefusal(kSwitchedOff) {
  if (!IEGlobalSettings().UseGDIPlus()) return;
  vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  Open(stream);
}

TIEMetafile::TIEMetafile(vcl::TStream& Stream) : fRefusal(kSwitchedOff) {
  if (IEGlobalSettings().UseGDIPlus()) Open(Stream);
}

TIEMetafile::~TIEMetafile() = default;

void IESetMetafilePictureDecoder(TIEPictureDecoder Decoder) { gPictureDecoder.store(Decoder); }

void TIEMetafile::Open(vcl::TStream& Stream) {
  std::vector<uint8_t> data = ReadRest(Stream);
  fBytes = static_cast<int64_t>(data.size());
  if (data.empty()) {
    fRefusal = "empty, larger than 1 GiB, or not readable into memory";
    return;
  }
  fRefusal.clear();
  fHandle = vcl::TMetafile::Open(std::move(data), fRefusal);
  if (!fHandle) return;
  fHeader.Type = fHandle->Header().Type;
  fHeader.Width = fHandle->Header().Width;
  fHeader.Height = fHandle->Header().Height;
  if (fHeader.Width == 0 || fHeader.Height == 0) fRefusal = "its picture is less than a pixel wide or high";
}

TIERenderResult TIEMetafile::Draw(TIEBitmap& Bitmap, bool AntiAlias) const {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const TIERenderResult unfit{.Failure = "the picture's rows cannot be drawn into"};
  if (!fHandle || w <= 0 || h <= 0 || Bitmap.PixelFormat() != ie32RGB) return unfit;
  auto* first = static_cast<uint8_t*>(Bitmap.GetScanline(0));
  auto* last = static_cast<uint8_t*>(Bitmap.GetScanline(h - 1));
  const int64_t stride = Bitmap.RowLen();
  const bool bottomUp = last < first;
  // The renderer needs the rows in one block, the same distance apart.
  if (!first || !last || std::abs(last - first) != stride * (h - 1)) return unfit;
  vcl::TMetafileDrawOptions options;
  options.AntiAlias = AntiAlias;
  options.DecodeDib = DecodeDib;
  options.DecodePicture = DecodePicture;
  const vcl::TMetafileDrawResult drawn = fHandle->Draw(reinterpret_cast<uint32_t*>(bottomUp ? last : first), w, h,
                                                       static_cast<size_t>(stride), bottomUp, options);
  return {drawn.Failure, drawn.Skipped};
}

// MetaWidth and MetaHeight must be above 0 wherever a side is derived from them, as they are
// divisors.
void IEMetafileRenderSize(int MetaWidth, int MetaHeight, int Width, int Height, bool MaintainAR, int& W, int& H) {
  int64_t w = MetaWidth, h = MetaHeight;
  if (Width > 0 && Height > 0) {
    w = Width, h = Height;
    if (MaintainAR) {
      // The smaller ratio fits both sides: 400 x 300 into 200 x 200 gives min(0.667, 0.5) = 0.5,
      // so 200 x 150. The clamps below keep a very thin picture at least 1 pixel wide and high.
      const double x = std::min(static_cast<double>(Height) / MetaHeight, static_cast<double>(Width) / MetaWidth);
      w = std::max<int64_t>(1, std::min<int64_t>(Width, std::llrint(MetaWidth * x)));
      h = std::max<int64_t>(1, std::min<int64_t>(Height, std::llrint(MetaHeight * x)));
    }
  } else if (Width < 0 && Height > 0) {
    // A negative side follows from the other: 400 x 300 with Height 150 gives Width 200. A side of
    // 0 matches no branch, so the metafile's own size stays.
    w = int64_t{MetaWidth} * Height / MetaHeight, h = Height;
  } else if (Height < 0 && Width > 0) {
    h = int64_t{MetaHeight} * Width / MetaWidth, w = Width;
  }
  const int64_t maxPixels = IEGlobalSettings().MaxImageEMFMatrixSize();
  if (maxPixels > 0 && w * h > maxPixels) {
    // The root spreads the reduction over both sides: 4000 x 3000 with a limit of 3000000 gives f
    // = 2, so 2000 x 1500.
    const double f = std::sqrt(static_cast<double>(w) * static_cast<double>(h) / static_cast<double>(maxPixels));
    w = static_cast<int64_t>(w / f), h = static_cast<int64_t>(h / f);
  }
  const int64_t maxSide = IEGlobalSettings().MaxImageEMFSize();
  if (maxSide > 0 && (w > maxSide || h > maxSide)) {
    // The shorter side is computed first, since it needs the longer one before that is
    // overwritten: 4000 x 1000 limited to 1000 gives 1000 x 250.
    if (w >= h) h = maxSide * h / w, w = maxSide;
    else w = maxSide * w / h, h = maxSide;
  }
  // The divisions above round down and can reach 0, which no bitmap can have as a side.
  W = static_cast<int>(std::max<int64_t>(w, 1));
  H = static_cast<int>(std::max<int64_t>(h, 1));
}

std::string IEMetafileOwnSizeRefusal(const TIEMetafile& Metafile, int W, int H) {
  if (static_cast<int64_t>(W) * H <= IEPixelsFromBytes(Metafile.Bytes(), kIEMetafileExpansion)) return {};
  return "declares a picture of " + std::to_string(W) + " x " + std::to_string(H) + " pixels from " +
         std::to_string(Metafile.Bytes()) + " bytes; ask for the size to render it at";
}

void IEMetafileParams(const TIEMetafileHeader& Header, int W, int H, TIOParams& Params) {
  Params.Filename.clear();
  Params.FileType = Header.IsWmf() ? iftWMF : iftEMF;
  Params.BitsPerSample = 8;
  Params.SamplesPerPixel = 3;
  Params.SetWidth(W);
  Params.SetHeight(H);
  Params.OriginalWidth = W;
  Params.OriginalHeight = H;
  Params.SetImageCount(1);
  Params.UpdateDpi(dpiResetToDefault);
  Params.FreeColorMap();
  Params.Metafile_SkippedRecords = 0;
}

TIERenderResult IERenderMetafile(const TIEMetafile& Metafile, TIEBitmap& Bitmap, vcl::TColor Background,
                                 bool WithAlpha) {
  const TRGBA background = Rgba(Background, 0);
  TIERenderResult result;
  if (Metafile.Header().IsEmfPlus()) {
    // Drawn over transparent pixels, keeping the coverage it draws as alpha.
    EachPixel(Bitmap, [](TRGBA& p) { p = {0, 0, 0, 0}; });
    result = Metafile.Draw(Bitmap, true);
    EachPixel(Bitmap, [&](TRGBA& p) {
      if (p.a == 0) {
        p = background;
      } else if (p.a < 255) {
        const auto un = [&](uint8_t c) { return static_cast<uint8_t>(std::min(255, (c * 255 + p.a / 2) / p.a)); };
        p = {un(p.b), un(p.g), un(p.r), p.a};
      }
    });
  } else if (WithAlpha) {
    // Pixels the drawing leaves in the key colour become transparent. Edges are not smoothed here, since a
    // smoothed edge would mix the key colour into the picture.
    const TRGBA key = Rgba(kIEMetafileKeyColor, 0);
    EachPixel(Bitmap, [&](TRGBA& p) { p = key; });
    result = Metafile.Draw(Bitmap, false);
    EachPixel(Bitmap, [&](TRGBA& p) {
      if (p.r == key.r && p.g == key.g && p.b == key.b) p = background;
      else p.a = 255;
    });
  } else {
    const TRGBA opaque = Rgba(Background, 255);
    EachPixel(Bitmap, [&](TRGBA& p) { p = opaque; });
    result = Metafile.Draw(Bitmap, true);
  }
  return result;
}

}  // namespace ie
