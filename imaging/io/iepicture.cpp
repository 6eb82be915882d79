#include "imaging/io/iepicture.h"

#include <exception>
#include <memory>
#include <new>

#include "imaging/contract/iebufstream.h"
#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"
#include "imaging/model/iepixelbudget.h"
#include "imaging/model/ierowops.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {

namespace {

void TakeInfo(TIOParams& Params, TIEPictureInfo& Info) {
  Info.Width = Params.Width();
  Info.Height = Params.Height();
  Info.BitsPerSample = Params.BitsPerSample;
  Info.SamplesPerPixel = Params.SamplesPerPixel;
  Info.DpiX = Params.DpiX();
  Info.DpiY = Params.DpiY();
}

// The red and blue bytes of ie24RGB rows exchanged.
void SwapRedBlue(TIEBitmap& Bitmap) {
  if (Bitmap.PixelFormat() != ie24RGB) return;
  for (int y = 0; y < Bitmap.Height(); ++y) IESwapRedBlue(static_cast<uint8_t*>(Bitmap.GetScanline(y)), Bitmap.Width());
}

// The order a read with RGBOrder promises: red first where the rows are plain samples, else the model's.
void SettleRGBOrder(TIEBitmap& Bitmap, bool RedFirst) {
  TIEPlainSamples plain;
  if (IEPlainSamples(Bitmap, plain) != RedFirst) SwapRedBlue(Bitmap);
}

// The read itself; exceptions pass. Fallback: the format when the content shows none (a file's extension, for
// formats without a signature such as WBMP).
void Read(vcl::TStream& Stream, const TIEPictureOptions& Options, TIEPictureRead& Out,
          TIOFileType Fallback = iftNone) {
  const int64_t start = Stream.Position();
  TIOFileType type = DetectStreamFileType(Stream);
  if (type == iftNone) type = Fallback;
  Stream.SetPosition(start);
  if (type == iftNone) {
    Out.Reason = "format not recognised";
    return;
  }
  Out.Info.FileType = type;
  if (const TIEFileFormatInfo* format = FormatInfoOfType(type)) Out.Info.Format = format->FullName;
  // A format outside the reader table (the metafiles, which the input front renders itself) holds one picture.
  Out.Info.Frames = IEReaderOfType(type) ? IEFrameCount(type, Stream) : 1;
  if (Options.Index < 0 || (Options.Index > 0 && Options.Index >= Out.Info.Frames)) {
    Out.Reason = "there is no frame " + std::to_string(Options.Index) + " (the file has " +
                 std::to_string(Out.Info.Frames) + ")";
    return;
  }
  TImageIO own;
  TImageIO& io = Options.Into ? *Options.Into : own;
  io.Params().SetImageIndex(Options.Index);
  io.SetNativePixelFormat(Options.NativePixelFormat);
  const bool rgbOrder = Options.RGBOrder && Options.Into && !Options.InfoOnly;
  io.Params().RGBOrder = rgbOrder;
  io.Params().RGBOrder_Used = false;
  const TIEPixelBudgetScope limit(Options.MaxPixels);
  const bool ok = Options.InfoOnly ? io.ParamsFromStream(Stream, type) : io.LoadFromStream(Stream, type);
  io.Params().RGBOrder = false;
  TakeInfo(io.Params(), Out.Info);
  if (!ok) {
    Out.Reason = Options.MaxPixels > 0 && limit.Budget().RefusedBy() == Options.MaxPixels
                     ? "the picture needs more than the limit of " + std::to_string(Options.MaxPixels) + " pixels"
                     : io.FailureReason();
    if (Out.Reason.empty()) Out.Reason = "damaged";
    return;
  }
  if (Options.Into && !Options.InfoOnly && io.IEBitmap()->IsEmpty()) {
    Out.Reason = "the file holds no picture";
    return;
  }
  if (rgbOrder) SettleRGBOrder(*io.IEBitmap(), io.Params().RGBOrder_Used);
  if (!Options.InfoOnly && !Options.Into) {
    TIEDumpImage dump;
    if (!IEDumpImage(*io.IEBitmap(), dump)) {
      Out.Reason =
          Options.Index > 0 ? "there is no frame " + std::to_string(Options.Index) : "the file holds no picture";
      return;
    }
    Out.Picture = {.Width = dump.Width,
                   .Height = dump.Height,
                   .Channels = dump.Channels,
                   .BitDepth = dump.BitDepth,
                   .Samples = std::move(dump.Samples)};
  }
  Out.Ok = true;
}

// Room for the bytes of a file read whole. A thread keeps one block of up to kKeptFileBytes between reads, so
// that reading file after file costs neither an allocation nor fresh pages from the kernel each time (these
// were a sixth of a PNG read); a larger file, or a read within a read, gets a block of its own.
class TWholeFile {
 public:
  explicit TWholeFile(size_t Size) {
    if (Size > kKeptFileBytes || tKept.InUse) {
      fOwn = std::make_unique_for_overwrite<uint8_t[]>(Size);
      fData = fOwn.get();
      return;
    }
    if (Size > tKept.Size) {
      tKept.Data.reset();
      tKept.Size = 0;
      tKept.Data = std::make_unique_for_overwrite<uint8_t[]>(Size);
      tKept.Size = Size;
    }
    tKept.InUse = true;
    fData = tKept.Data.get();
  }
  ~TWholeFile() {
    if (!fOwn) tKept.InUse = false;
  }
  TWholeFile(const TWholeFile&) = delete;
  TWholeFile& operator=(const TWholeFile&) = delete;
  uint8_t* Data() const { return fData; }

 private:
  static constexpr size_t kKeptFileBytes = size_t{4} << 20;
  struct TKept {
    std::unique_ptr<uint8_t[]> Data;
    size_t Size = 0;
    bool InUse = false;
  };
  static thread_local TKept tKept;
  std::unique_ptr<uint8_t[]> fOwn;
  uint8_t* fData = nullptr;
};

thread_local TWholeFile::TKept TWholeFile::tKept;

// Runs Action, turning what it throws into a failed read.
template <class TAction>
TIEPictureRead Guarded(TAction&& Action) {
  TIEPictureRead out;
  try {
    Action(out);
  } catch (const std::bad_alloc&) {
    out.Reason = "out of memory";
  } catch (const vcl::Exception& e) {
    out.Reason = e.Message();
  } catch (const std::exception& e) {
    out.Reason = e.what();
  }
  if (!out.Reason.empty()) {
    out.Ok = false;
    out.Picture = {};
  }
  return out;
}

}  // namespace

bool IEPlainSamples(TIEBitmap& Bitmap, TIEPlainSamples& Out) {
  if (Bitmap.IsEmpty() || Bitmap.Location() != ieMemory || Bitmap.FragmentsCount() > 0 || Bitmap.AlphaChannelOpt())
    return false;
  TIEPlainSamples s{.Width = Bitmap.Width(), .Height = Bitmap.Height(), .Channels = 1};
  switch (Bitmap.PixelFormat()) {
    case ie8g: break;
    case ie16g: s.SampleBytes = 2; break;
    case ie32f: s.SampleBytes = 4; s.Float = true; break;
    case ie24RGB: s.Channels = 3; break;
    case ie48RGB: s.Channels = 3; s.SampleBytes = 2; break;
    default: return false;
  }
  auto* first = static_cast<uint8_t*>(Bitmap.GetScanline(0));
  s.Data = first;
  s.RowStep = s.Height > 1 ? static_cast<uint8_t*>(Bitmap.GetScanline(1)) - first : Bitmap.RowLen();
  Out = s;
  return true;
}

TIEPictureRead ReadPicture(vcl::TStream& Stream, const TIEPictureOptions& Options) {
  return Guarded([&](TIEPictureRead& Out) { Read(Stream, Options, Out); });
}

TIEPictureRead ReadPicture(const std::string& Path, const TIEPictureOptions& Options) {
  return Guarded([&](TIEPictureRead& Out) {
    vcl::TFileStream stream(Path, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    const TIOFileType byName = FileTypeOfExtension(ExtractFileExt(Path));
    const TIOFileType fallback = IEReaderOfType(byName) ? byName : iftNone;
    const int64_t size = stream.Size();
    if (Options.InfoOnly || size > kIEWholeFileRead) return Read(stream, Options, Out, fallback);
    TWholeFile bytes(static_cast<size_t>(size));
    const int64_t got = ReadUpTo(stream, bytes.Data(), size);  // less when the file shrank meanwhile
    vcl::TReadOnlyMemoryStream memory(bytes.Data(), got);
    Read(memory, Options, Out, fallback);
  });
}

TIEPictureRead ReadPicture(std::span<const uint8_t> Data, const TIEPictureOptions& Options) {
  return Guarded([&](TIEPictureRead& Out) {
    vcl::TReadOnlyMemoryStream stream(Data.data(), static_cast<int64_t>(Data.size()));
    Read(stream, Options, Out);
  });
}

}  // namespace ie
