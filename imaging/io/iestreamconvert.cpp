#include "imaging/io/iestreamconvert.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/iereaders.h"
#include "imaging/io/iewriters.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iepixelbudget.h"
#include "imaging/model/ierowstore.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// A grey picture given as 24-bit RGB becomes 8-bit grey; false when a pixel of the row is not grey.
bool RgbRowToGrey(const uint8_t* In, uint8_t* Out, int64_t Width) {
  for (int64_t x = 0; x < Width; ++x, In += 3) {
    if (In[0] != In[1] || In[0] != In[2]) return false;
    Out[x] = In[0];
  }
  return true;
}

// The rows between the reader (the producer, writing rows in order, each possibly more than once while it is
// the last) and the writer (the consumer, reading rows in order, the last one possibly again). A row reaches
// the consumer once the producer has gone past it or finished. Any other order breaks the pipe: both sides
// are told to stop, and the conversion takes the whole picture instead.
class TRowPipe {
 public:
  explicit TRowPipe(int64_t Bytes) : fBytes(Bytes) {}
  // Runs on the producer's thread when row 0 arrives, before the consumer exists; false breaks the pipe.
  std::function<bool()> OnFirstRow;
  // Makes a consumer row of a producer row; null: the rows are the same. False breaks the pipe.
  std::function<bool(const uint8_t* In, uint8_t* Out)> Convert;

  bool Broken() const { return fBroken; }
  const std::atomic<bool>* BrokenFlag() const { return &fBroken; }
  void Break() {
    std::lock_guard lock(fMutex);
    fBroken = true;
    fChanged.notify_all();
  }
  // The producer wrote its last row.
  void Finish() {
    std::lock_guard lock(fMutex);
    fDone = true;
    fChanged.notify_all();
  }

  bool Put(int64_t Pos, const void* Data, int64_t N) {
    int64_t row;
    {
      std::unique_lock lock(fMutex);
      if (!Row(Pos, N, fProducerBytes, row) || row < fHigh || row > fHigh + 1) return BreakLocked();
      if (fRing.empty()) {
        fCapacity = std::max<int64_t>(2, fBytes / N);
        try {
          fRing.resize(static_cast<size_t>(fCapacity * N));
        } catch (const std::bad_alloc&) {
          return BreakLocked();
        }
      }
      fChanged.wait(lock, [&] { return fBroken || row < fLow + fCapacity; });
      if (fBroken) return false;
    }
    // The slot is the producer's alone: the consumer reads no row above fHigh, and none below fLow.
    std::memcpy(Slot(row), Data, static_cast<size_t>(N));
    const bool first = row == 0 && fHigh < 0;
    {
      std::lock_guard lock(fMutex);
      fHigh = std::max(fHigh, row);
      fChanged.notify_all();
    }
    if (first && OnFirstRow && !OnFirstRow()) {
      Break();
      return false;
    }
    return true;
  }

  // The producer reads a row back: one not written yet reads as zeros, one the consumer may still read as
  // it was written; an earlier one is gone.
  bool Peek(int64_t Pos, void* Data, int64_t N) {
    std::lock_guard lock(fMutex);
    int64_t row;
    if (!Row(Pos, N, fProducerBytes, row)) return BreakLocked();
    if (row > fHigh) {
      std::memset(Data, 0, static_cast<size_t>(N));
      return true;
    }
    if (row < fLow) return BreakLocked();
    std::memcpy(Data, Slot(row), static_cast<size_t>(N));
    return true;
  }

  bool Take(int64_t Pos, void* Data, int64_t N) {
    int64_t row;
    {
      std::unique_lock lock(fMutex);
      if (!Row(Pos, N, fConsumerBytes, row) || row < fLow) return BreakLocked();
      fLow = row;
      fChanged.notify_all();
      fChanged.wait(lock, [&] { return fBroken || fDone || fHigh > row; });
      if (fBroken || row > fHigh) {  // a row never written is a failed read
        std::memset(Data, 0, static_cast<size_t>(N));
        return row > fHigh && !fBroken ? BreakLocked() : false;
      }
    }
    // Rows from fLow to fHigh stay where they are until the consumer moves on.
    const uint8_t* in = Slot(row);
    if (!Convert) {
      if (N != fProducerBytes) return Fail();
      std::memcpy(Data, in, static_cast<size_t>(N));
      return true;
    }
    return Convert(in, static_cast<uint8_t*>(Data)) || Fail();
  }

 private:
  bool BreakLocked() {
    fBroken = true;
    fChanged.notify_all();
    return false;
  }
  bool Fail() {
    Break();
    return false;
  }
  // The row at byte offset Pos, whole rows of one length only.
  static bool Row(int64_t Pos, int64_t N, int64_t& Bytes, int64_t& Row) {
    if (N <= 0 || Pos < 0 || (Bytes && N != Bytes) || Pos % N) return false;
    if (!Bytes) Bytes = N;  // set once, under the lock, before the other side reads it
    Row = Pos / N;
    return true;
  }
  uint8_t* Slot(int64_t Row) { return fRing.data() + static_cast<size_t>((Row % fCapacity) * fProducerBytes); }

  std::mutex fMutex;
  std::condition_variable fChanged;
  std::vector<uint8_t> fRing;
  const int64_t fBytes;
  int64_t fCapacity = 0, fProducerBytes = 0, fConsumerBytes = 0;
  int64_t fHigh = -1;  // the last row the producer wrote
  int64_t fLow = 0;    // the first row the consumer may still read
  bool fDone = false;
  std::atomic<bool> fBroken = false;
};

// One side of the pipe as a bitmap's row store.
class TPipeEnd : public TIERowStore {
 public:
  TPipeEnd(TRowPipe& Pipe, bool Producer) : fPipe(Pipe), fProducer(Producer) {}
  bool Begin(int64_t) override { return !fPipe.Broken(); }
  bool ReadAt(int64_t Pos, void* Buf, int64_t N) override {
    return fProducer ? fPipe.Peek(Pos, Buf, N) : fPipe.Take(Pos, Buf, N);
  }
  // What a writer would write into its rows is not kept (writers only read them).
  bool WriteAt(int64_t Pos, const void* Buf, int64_t N) override { return !fProducer || fPipe.Put(Pos, Buf, N); }

 private:
  TRowPipe& fPipe;
  bool fProducer;
};

// Readers that write every row once, top-down, into the bitmap they allocated (where the file allows it;
// the pipe finds out otherwise).
bool ReadsRowsInOrder(TIOFileType Type, const TIOParams& Header) {
  switch (Type) {
    case iftPNG: return !Header.PNG_Interlaced;
    case iftTIFF: return Header.TIFF_PlanarConf != 2;
    case iftJPEG:
    case iftPXM:
    case iftBMP:
    case iftQOI:
    case iftFarbfeld: return true;
    default: return false;
  }
}

// Writers that ask for every row once, top-down: into the file, or into the picture that their library
// encodes (WebP, AVIF, HEIC, JPEG XL), which then holds it instead of the bitmap.
bool WritesRowsInOrder(const TIEWriterDescriptor& Writer, TIEPixelFormat Format, const TIEWriteOptions& Options) {
  const std::string name = Writer.Name;
  if (name == "png") return !Options.Progressive && Format != ie8p;  // a palette is cut to the entries used
  for (const char* n : {"jpeg", "tiff", "pam", "ppm", "pgm", "pnm", "webp", "avif", "heic", "jxl"})
    if (name == n) return true;
  return false;
}

// What a writer takes from the bitmap besides its rows, to see that the reader changed none of it after the
// first row.
struct TBitmapSeen {
  explicit TBitmapSeen(TIEBitmap& B)
      : Format(B.PixelFormat()), Alpha(B.AlphaLocation()), Width(B.Width()), Height(B.Height()),
        HasAlpha(B.AlphaChannelOpt() != nullptr) {
    if (Format == ie8p)
      for (int i = 0; i < B.PaletteLength(); ++i) Palette.push_back(B.GetPalette(i));
  }
  bool operator==(const TBitmapSeen& O) const {
    return Format == O.Format && Alpha == O.Alpha && Width == O.Width && Height == O.Height && HasAlpha == O.HasAlpha &&
           std::equal(Palette.begin(), Palette.end(), O.Palette.begin(), O.Palette.end(), [](TRGB a, TRGB b) {
             return a.r == b.r && a.g == b.g && a.b == b.b;
           });
  }
  TIEPixelFormat Format;
  TIEAlphaLocation Alpha;
  int Width, Height;
  bool HasAlpha;
  std::vector<TRGB> Palette;
};

// The metadata that a writer takes from the parameters, to see that the reader found none after the rows.
struct TMetadataSeen {
  explicit TMetadataSeen(TIOParams& P)
      : Items(P.ContainsInfo().Bits()), Texts(P.PNG_TextKeys.size()), Xmp(P.XMP_Info().size()),
        Icc(P.InputICCProfile_Assigned() ? P.InputICCProfile()->RawLength() : 0), DpiX(P.DpiX()), DpiY(P.DpiY()) {}
  bool operator==(const TMetadataSeen&) const = default;
  uint64_t Items;
  size_t Texts, Xmp, Icc;
  int DpiX, DpiY;
};

}  // namespace

bool IEGreyFromRgb(TIEBitmap& Bitmap, const TIOParams& Params) {
  if (Bitmap.PixelFormat() != ie24RGB || Params.SamplesPerPixel != 1 || Params.BitsPerSample > 8 || Bitmap.IsEmpty())
    return false;
  const int width = Bitmap.Width(), height = Bitmap.Height();
  TIEBitmap grey;
  if (!grey.Allocate(width, height, ie8g)) return false;
  for (int y = 0; y < height; ++y)
    if (!RgbRowToGrey(static_cast<const uint8_t*>(Bitmap.GetScanline(y)), static_cast<uint8_t*>(grey.GetScanline(y)), width))
      return false;
  if (Bitmap.AlphaChannelOpt()) grey.ReplaceAlphaChannel(Bitmap.DetachAlphaChannel(false));
  Bitmap.Swap(&grey);
  return true;
}

TIERowConvertResult IEConvertRows(const TIERowConvert& Request, TIEWriteSink& Out) {
  TIERowConvertResult result;
  const auto notHere = [&](const char* Why) {
    result.Reason = Why;
    return result;
  };
  if (!Request.Writer) return notHere("no writer");
  const TIOFileType type = DetectFileType(Request.Path, 0);
  const TIEFormatRow* row = IEFormatRowOfType(type);
  if (!row || row->Rules.Kind != TIELoadKind::Read || !row->Format) return notHere("the reader takes the whole picture");
  TImageIO header;
  header.Params().SetImageIndex(Request.Index);
  if (!ReadsRowsInOrder(type, header.Params()) || !header.ParamsFromFile(Request.Path, type) ||
      !ReadsRowsInOrder(type, header.Params()))
    return notHere("the reader takes the whole picture");
  if (Request.Upright && (header.Params().EXIF_Orientation() > 1 || header.Params().TIFF_Orientation() > 1))
    return notHere("the picture is turned");

  // What a load of the file's own pixel format sets before its reader runs.
  TIOParams params(nullptr);
  params.NativePixelFormat = true;
  params.SetEnableAdjustOrientation(Request.Upright);
  params.SetImageIndex(Request.Index);
  params.ResetInfo();
  TIEBitmap source;
  TRowPipe pipe(Request.BufferBytes);
  TIEBitmap target;
  TIOParams written(nullptr);
  std::unique_ptr<TMetadataSeen> seen;
  std::unique_ptr<TBitmapSeen> shape;
  std::thread writer;
  bool wrote = false;
  std::string writeReason;
  TProgressRec writeProgress;
  bool writeAborting = false;
  writeProgress.Aborting = &writeAborting;
  writeProgress.AbortRequest = pipe.BrokenFlag();
  pipe.OnFirstRow = [&] {
    // The picture as the writer sees it: the reader's size, format and palette, with what the file said.
    const TIEPixelFormat format = source.PixelFormat();
    if (source.AlphaChannelOpt() || !WritesRowsInOrder(*Request.Writer, format, Request.Options)) return false;
    const bool grey = format == ie24RGB && params.SamplesPerPixel == 1 && params.BitsPerSample <= 8;
    const int64_t width = source.Width();
    if (grey) pipe.Convert = [width](const uint8_t* In, uint8_t* Out) { return RgbRowToGrey(In, Out, width); };
    target.SetRowStore(std::make_shared<TPipeEnd>(pipe, false));
    const TIEPixelBudgetScope unlimited(0);  // the reader's budget has the picture already
    if (!target.Allocate(source.Width(), source.Height(), grey ? ie8g : format)) return false;
    target.Access = {iedRead};
    if (target.AlphaLocation() != source.AlphaLocation()) return false;  // alpha in the fourth bytes
    if (format == ie8p) source.CopyPaletteTo(&target);
    shape = std::make_unique<TBitmapSeen>(source);
    written.Assign(&params);
    if (Request.Upright) written.SetEXIF_Orientation(1);
    seen = std::make_unique<TMetadataSeen>(params);
    writer = std::thread([&] {
      wrote = IEWritePicture(*Request.Writer, {target, written}, Request.Options, Out, writeProgress, writeReason);
      if (!wrote) pipe.Break();
    });
    return true;
  };
  source.SetRowStore(std::make_shared<TPipeEnd>(pipe, true));

  bool readAborting = false;
  std::string readReason;
  TProgressRec readProgress;
  readProgress.Aborting = &readAborting;
  readProgress.AbortRequest = pipe.BrokenFlag();
  readProgress.Reason = &readReason;
  std::unique_ptr<TIEMask> mask;
  try {
    vcl::TFileStream stream(Request.Path, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    params.FileType = type;
    IEReadPicture(type, stream, &source, params, readProgress, {}, mask);
    source.FlushScanline();  // the last row goes to the writer
  } catch (const std::exception&) {
    readAborting = true;
  }
  const char* refused = row->Rules.Refuses ? row->Rules.Refuses(params) : nullptr;
  // A reader that ended well in the order the pipe takes, with nothing for the writer that it did not have.
  const bool read = !readAborting && !refused && !mask && writer.joinable() && !pipe.Broken() && shape &&
                    *shape == TBitmapSeen(source) && !shape->HasAlpha && *seen == TMetadataSeen(params);
  if (read)
    pipe.Finish();
  else
    pipe.Break();
  if (writer.joinable()) writer.join();
  if (!read || !wrote || pipe.Broken()) {
    result.Reason = !readReason.empty() ? readReason : !writeReason.empty() ? writeReason : "the rows came out of order";
    return result;
  }
  result.Written = true;
  result.Width = target.Width();
  result.Height = target.Height();
  return result;
}

}  // namespace ie
