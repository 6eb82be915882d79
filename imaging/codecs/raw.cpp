// Camera raw files and DNG over LibRaw. A raw file holds the sensor's samples behind a colour filter array
// (or, in a linear DNG, already whole RGB pixels), the camera's white balance and colour matrices, EXIF data
// and one or more previews the camera rendered (mostly JPEG). LibRaw identifies the camera, unpacks the
// samples, demosaics them and converts them to sRGB with the curve a raw developer's default gives; this file
// feeds it the file's bytes from memory, checks the sizes before it unpacks anything, lands its output rows
// in the bitmap and turns its errors into the reader's reasons.
#include "imaging/codecs/raw.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/residentrows.h"
#include "imaging/contract/iebufstream.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieorient.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// LibRaw's rotation code (0 upright, 3 half round, 5 a quarter anticlockwise, 6 a quarter clockwise, and
// the mirrored ones) as an EXIF orientation, as raw developers write it into their TIFF output.
int OrientationOfFlip(int Flip) { return Flip >= 0 && Flip < 8 ? "12435867"[Flip] - '0' : 1; }

// The file's bytes as LibRaw reads them. While the samples are unpacked, a read that finds fewer bytes than it
// asks for is damage: LibRaw itself goes on with what its buffer held before.
class TRawBytes : public LibRaw_buffer_datastream {
 public:
  TRawBytes(std::vector<uint8_t>& Data, std::string& Error)
      : LibRaw_buffer_datastream(Data.data(), Data.size()), fError(Error) {}
  int read(void* Buffer, size_t Size, size_t Count) override {
    const INT64 at = tell();
    const int got = LibRaw_buffer_datastream::read(Buffer, Size, Count);
    if (Unpacking && fError.empty() && static_cast<uint64_t>(tell() - at) < uint64_t{Size} * Count)
      fError = "the raw data ends early";
    return got;
  }
  bool Unpacking = false;

 private:
  std::string& fError;
};

// LibRaw leaves some of its fields unset for damaged files and reads them while it identifies the camera (as
// memcheck shows): its object is made in zeroed memory, so that such a file decodes the same every time.
struct TLibRawDeleter {
  void operator()(LibRaw* Raw) const {
    Raw->~LibRaw();
    std::free(Raw);
  }
};
using TLibRawPtr = std::unique_ptr<LibRaw, TLibRawDeleter>;
TLibRawPtr MakeLibRaw(unsigned Flags) {
  void* memory = std::calloc(1, sizeof(LibRaw));
  if (!memory) throw std::bad_alloc();
  return TLibRawPtr(new (memory) LibRaw(Flags));
}

// LibRaw also reads stack variables it never set while it parses a damaged directory (memcheck shows them in
// parse_tiff_ifd: a colour filter pattern shorter than the repeat it declares takes its missing colours from
// there): the stack below the caller is cleared before each call that parses or decodes, so that they read as
// zeros.
[[gnu::noinline]] void ClearStackBelow() {
  uint8_t pad[size_t{1} << 17];
  explicit_bzero(pad, sizeof pad);
}

// LibRaw processes on OpenMP threads (Debian's build). For a picture of one colour (a monochrome sensor, or a
// damaged file that declares one) its threads race: the same file gives another picture each time. Such a
// picture is processed on the reading thread alone: the number of threads is set for parallel regions
// started from this thread only, and restored. Bound weakly, to the OpenMP runtime LibRaw brings; without
// one there is nothing to set.
extern "C" [[gnu::weak]] void omp_set_num_threads(int);
extern "C" [[gnu::weak]] int omp_get_max_threads();
class TOneThread {
 public:
  explicit TOneThread(bool Active)
      : fThreads(Active && omp_get_max_threads && omp_set_num_threads ? omp_get_max_threads() : 0) {
    if (fThreads > 1) omp_set_num_threads(1);
  }
  ~TOneThread() {
    if (fThreads > 1) omp_set_num_threads(fThreads);
  }
  TOneThread(const TOneThread&) = delete;
  TOneThread& operator=(const TOneThread&) = delete;

 private:
  int fThreads;
};

// The state of one read.
struct TRawRead {
  TRawRead(TIEBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress, const TIEReadOptions& Options)
      : Bitmap(Bitmap), Params(Params), Progress(Progress), Options(Options) {}

  TIEBitmap* Bitmap;
  TIOParams& Params;
  TProgressRec& Progress;
  const TIEReadOptions& Options;
  std::vector<uint8_t> Data;  // the file
  std::string DataError;      // LibRaw met damaged or missing data
  std::unique_ptr<TRawBytes> Bytes;  // over Data, for as long as Raw lives
  TLibRawPtr Raw;
  bool Turn = false;         // the file's rotation is applied
  int Flip = 0;              // the file's rotation
  int LastPercent = -1;

  bool Fail(std::string_view Why) {
    ie::Fail(Progress, Why);
    return false;
  }
  // LibRaw's code, or the damage it met that led to it (an input error for data cut short).
  bool Fail(int Code) { return Fail(DataError.empty() ? std::string("LibRaw: ") + libraw_strerror(Code) : DataError); }
  bool Report(int Percent) { return ReportProgress(Progress, Percent, LastPercent); }
};

// LibRaw reports its stages as bits in order, the last of a full decode being the stretch of non-square
// pixels; the percentage is the stage's place. A non-zero answer stops the decode.
int OnProgress(void* User, LibRaw_progress Stage, int, int) {
  auto& r = *static_cast<TRawRead*>(User);
  int place = 0;
  for (unsigned s = static_cast<unsigned>(Stage); s > 1; s >>= 1) ++place;
  return r.Report(std::min(place * 90 / 19, 90)) ? 0 : 1;
}

// Damaged data: LibRaw goes on with zeros, so the read fails at the end with the first place named.
void OnDataError(void* User, const char*, const int Offset) {
  auto& r = *static_cast<TRawRead*>(User);
  if (r.DataError.empty())
    r.DataError = Offset < 0 ? "the raw data ends early" : "damaged raw data at byte " + std::to_string(Offset);
}
void OnMemoryError(void* User, const char*, const char* Where) {
  auto& r = *static_cast<TRawRead*>(User);
  if (r.DataError.empty()) r.DataError = std::string("LibRaw ran out of memory in ") + (Where ? Where : "a decoder");
}

bool Open(TRawRead& r, vcl::TStream& Stream) {
  const int64_t left = std::max<int64_t>(Stream.Size() - Stream.Position(), 0);
  const int64_t available = r.Options.BlockSize > 0 ? std::min(r.Options.BlockSize, left) : left;
  if (available <= 0) return r.Fail("the file is empty");
  try {
    r.Data.resize(static_cast<size_t>(available));
    // The library's own callbacks print to the standard error; these record the failure instead (its
    // names of the flags are spelt so).
    r.Raw = MakeLibRaw(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
  } catch (const std::bad_alloc&) {
    return r.Fail(kIENoRoomReason);
  }
  if (ReadUpTo(Stream, r.Data.data(), available) != available) return r.Fail("the stream could not be read");
  r.Bytes = std::make_unique<TRawBytes>(r.Data, r.DataError);
  LibRaw& raw = *r.Raw;
  raw.set_progress_handler(OnProgress, &r);
  raw.set_dataerror_handler(OnDataError, &r);
  raw.set_memerror_handler(OnMemoryError, &r);
  // The library's allocations for the raw samples stay within what the budget leaves: at most 8 bytes a
  // pixel (four 16-bit samples).
  const int64_t budgetMb = IEPixelsLeft() / (int64_t{1} << 17);
  raw.imgdata.params.max_raw_memory_mb = static_cast<unsigned>(std::clamp<int64_t>(budgetMb, 1, LIBRAW_MAX_ALLOC_MB_DEFAULT));
  ClearStackBelow();
  if (const int rc = raw.open_datastream(r.Bytes.get()); rc != LIBRAW_SUCCESS) return r.Fail(rc);
  if (!r.DataError.empty()) return r.Fail(r.DataError);
  return true;
}

void ReadExif(TRawRead& r) {
  const libraw_data_t& d = r.Raw->imgdata;
  TIOParams& p = r.Params;
  p.EXIF_Make = d.idata.make;
  p.EXIF_Model = d.idata.model;
  if (d.other.iso_speed > 0) p.SetEXIF_ISOSpeedRatings(0, static_cast<int>(d.other.iso_speed + 0.5f));
  if (d.other.shutter > 0) p.SetEXIF_ExposureTime(d.other.shutter);
  if (d.other.aperture > 0) p.SetEXIF_FNumber(d.other.aperture);
  if (d.other.focal_len > 0) p.SetEXIF_FocalLength(d.other.focal_len);
  // LibRaw reads the EXIF date as local time; written back the same way it is the file's text.
  if (d.other.timestamp > 0) {
    std::tm t{};
    char text[20];
    if (localtime_r(&d.other.timestamp, &t) && std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &t) == 19) {
      p.EXIF_DateTime = text;
      p.EXIF_DateTimeOriginal = text;
    }
  }
  p.EXIF_HasEXIFData = true;
  p.RAW_Camera = std::string(d.idata.make) + " " + d.idata.model;
}

// Reads the preview's bytes and its true size: a JPEG's own header decides, not the directory around it.
bool OpenPreview(TRawRead& r, int& W, int& H) {
  LibRaw& raw = *r.Raw;
  const libraw_thumbnail_t& t = raw.imgdata.thumbnail;
  if (t.twidth == 0 || t.theight == 0) return r.Fail("the file has no embedded preview");
  if (!IEPixelsAllowed(int64_t{t.twidth} * t.theight))
    return r.Fail("the " + std::to_string(t.twidth) + " x " + std::to_string(t.theight) +
                  " preview needs more pixels than the limit");
  ClearStackBelow();
  if (const int rc = raw.unpack_thumb(); rc != LIBRAW_SUCCESS) return r.Fail(rc);
  if (!t.thumb || t.tlength == 0) return r.Fail("the file has no embedded preview");
  W = t.twidth;
  H = t.theight;
  if (t.tformat == LIBRAW_THUMBNAIL_JPEG) {
    vcl::TReadOnlyMemoryStream jpeg(t.thumb, t.tlength);
    TIOParams header(nullptr);
    DecodeJpeg(jpeg, nullptr, {.ParamsOnly = true}, r.Progress, header);
    if (Aborted(r.Progress)) return false;
    W = header.Width();
    H = header.Height();
  } else if (t.tformat != LIBRAW_THUMBNAIL_BITMAP || (t.tcolors != 3 && t.tcolors != 1)) {
    return r.Fail("a preview of LibRaw's kind " + std::to_string(t.tformat) + " is not read");
  } else if (size_t{t.tlength} < size_t{t.twidth} * static_cast<size_t>(t.tcolors) * t.theight) {
    return r.Fail("the preview is cut short");
  }
  if (r.Turn && (r.Flip & 4)) std::swap(W, H);
  return true;
}

// The parameters of the picture a load gives, from the header alone.
bool ReadParams(TRawRead& r) {
  LibRaw& raw = *r.Raw;
  libraw_data_t& d = raw.imgdata;
  TIOParams& p = r.Params;
  r.Flip = d.sizes.flip;
  r.Turn = p.EnableAdjustOrientation();
  const bool preview = p.RAW_GetEmbeddedJpeg;
  if (d.sizes.raw_width == 0 || d.sizes.raw_height == 0 || d.sizes.width == 0 || d.sizes.height == 0)
    return r.Fail("the file declares no picture size");
  int w = d.sizes.width, h = d.sizes.height;
  if (preview) {
    if (!OpenPreview(r, w, h)) return false;
  } else if (r.Options.ParamsOnly) {
    // The sizes after the half-size choice, the turn and the stretch of non-square pixels (LibRaw unpacks
    // nothing after this; a load takes the sizes of its output).
    d.params.half_size = p.RAW_HalfSize;
    d.params.user_flip = r.Turn ? -1 : 0;
    if (const int rc = raw.adjust_sizes_info_only(); rc != LIBRAW_SUCCESS) return r.Fail(rc);
    w = d.sizes.iwidth;
    h = d.sizes.iheight;
  } else if (r.Turn && (r.Flip & 4)) {
    std::swap(w, h);
  }
  p.SetWidth(w);
  p.SetHeight(h);
  p.OriginalWidth = d.sizes.raw_width;
  p.OriginalHeight = d.sizes.raw_height;
  p.BitsPerSample = preview || !p.NativePixelFormat ? 8 : 16;
  p.SamplesPerPixel = d.idata.colors == 1 && !preview ? 1 : 3;
  p.SetImageCount(1);
  p.SetImageIndex(0);
  ReadExif(r);
  p.SetEXIF_Orientation(r.Turn ? 1 : OrientationOfFlip(r.Flip));
  return true;
}

// Rows of Bitmap that lie at one distance from each other, so that LibRaw can write them at once; 0 when
// they do not (a bitmap in a temporary file, or in fragments) or the distance does not fit its int.
int64_t EvenStride(TIEBitmap& Bitmap, uint8_t*& First) {
  const std::vector<uint8_t*> rows = IEResidentRows(Bitmap);
  if (rows.size() < 2) {
    First = rows.empty() ? nullptr : rows[0];
    return rows.empty() ? 0 : Bitmap.RowLen();
  }
  const int64_t stride = rows[1] - rows[0];
  for (size_t y = 2; y < rows.size(); ++y)
    if (rows[y] - rows[y - 1] != stride) return 0;
  const int64_t span = stride < 0 ? -stride : stride;
  if (span * static_cast<int64_t>(rows.size()) > INT32_MAX) return 0;
  First = rows[0];
  return stride;
}

// The demosaiced picture in sRGB through LibRaw's output curve, 16 bits a sample with the native pixel
// format (8 otherwise), into the bitmap's own rows where they allow it.
bool DecodeFull(TRawRead& r) {
  LibRaw& raw = *r.Raw;
  libraw_data_t& d = raw.imgdata;
  const bool deep = r.Params.NativePixelFormat;
  // The sensor's samples and the picture must fit the budget before LibRaw allocates for them.
  const int64_t sensor = int64_t{d.sizes.raw_width} * d.sizes.raw_height;
  if (!IEPixelsAllowed(sensor + int64_t{r.Params.Width()} * r.Params.Height()))
    return r.Fail("the sensor's " + std::to_string(d.sizes.raw_width) + " x " + std::to_string(d.sizes.raw_height) +
                  " samples and the picture need more pixels than the limit");
  d.params.use_camera_wb = 1;  // the camera's white balance, daylight where the file has none
  d.params.use_auto_wb = r.Params.RAW_UseAutoWB;
  d.params.half_size = r.Params.RAW_HalfSize;
  d.params.output_color = 1;  // sRGB
  d.params.output_bps = deep ? 16 : 8;
  d.params.user_flip = r.Turn ? -1 : 0;
  r.Bytes->Unpacking = true;
  ClearStackBelow();
  const int unpacked = raw.unpack();
  r.Bytes->Unpacking = false;
  if (unpacked != LIBRAW_SUCCESS) return r.Fail(unpacked);
  if (!r.DataError.empty()) return r.Fail(r.DataError);
  ClearStackBelow();
  const int processed = [&] {
    const TOneThread one(d.idata.colors != 3);
    return raw.dcraw_process();
  }();
  if (processed != LIBRAW_SUCCESS) return r.Fail(processed);
  if (!r.DataError.empty()) return r.Fail(r.DataError);
  int w = 0, h = 0, colors = 0, bps = 0;
  raw.get_mem_image_format(&w, &h, &colors, &bps);
  if (colors != 1 && colors != 3) return r.Fail("LibRaw gave " + std::to_string(colors) + " colours a pixel");
  if (w <= 0 || h <= 0) return r.Fail("LibRaw gave no picture");
  const TIEPixelFormat format = colors == 1 ? (deep ? ie16g : ie8g) : (deep ? ie48RGB : ie24RGB);
  TIEBitmap& b = *r.Bitmap;
  b.RemoveAlphaChannel();
  if (!b.Allocate(w, h, format)) return r.Fail(kIENoRoomReason);
  uint8_t* first = nullptr;
  const int64_t stride = EvenStride(b, first);
  // 8-bit RGB in the bitmap's blue, green, red order; 16-bit as red, green, blue.
  const int bgr = deep || colors == 1 ? 0 : 1;
  if (stride != 0) {
    if (const int rc = raw.copy_mem_image(first, static_cast<int>(stride), bgr); rc != LIBRAW_SUCCESS) return r.Fail(rc);
  } else {
    int rc = LIBRAW_SUCCESS;
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> image(raw.dcraw_make_mem_image(&rc),
                                                                                        LibRaw::dcraw_clear_mem);
    if (!image) return r.Fail(rc);
    const size_t rowBytes = static_cast<size_t>(w) * colors * (bps / 8);
    for (int y = 0; y < h; ++y) {
      auto* row = static_cast<uint8_t*>(b.GetScanline(y));
      if (!row) return r.Fail(kIENoRoomReason);
      const uint8_t* in = image->data + rowBytes * static_cast<size_t>(y);
      if (bgr)
        for (size_t x = 0; x + 2 < rowBytes; x += 3) row[x] = in[x + 2], row[x + 1] = in[x + 1], row[x + 2] = in[x];
      else
        std::memcpy(row, in, rowBytes);
    }
  }
  raw.recycle();  // LibRaw's buffers go before anything else is done with the picture
  r.Params.SetWidth(w);
  r.Params.SetHeight(h);
  if (colors == 1 && !deep) b.SetPixelFormat(ie24RGB);
  return true;
}

// The camera's own preview (opened by OpenPreview): a JPEG through the JPEG reader, a bitmap of 8-bit RGB or
// grey directly.
bool DecodePreview(TRawRead& r) {
  LibRaw& raw = *r.Raw;
  const libraw_thumbnail_t& t = raw.imgdata.thumbnail;
  TIEBitmap& b = *r.Bitmap;
  b.RemoveAlphaChannel();
  if (t.tformat == LIBRAW_THUMBNAIL_JPEG) {
    vcl::TReadOnlyMemoryStream jpeg(t.thumb, t.tlength);
    TIOParams scratch(nullptr);
    scratch.SetEnableAdjustOrientation(false);  // the raw file's rotation applies, below
    DecodeJpeg(jpeg, &b, {}, r.Progress, scratch);
    if (Aborted(r.Progress)) return false;
  } else {
    const size_t rowBytes = size_t{t.twidth} * static_cast<size_t>(t.tcolors);
    if (!b.Allocate(t.twidth, t.theight, ie24RGB)) return r.Fail(kIENoRoomReason);
    for (int y = 0; y < t.theight; ++y) {
      auto* row = static_cast<uint8_t*>(b.GetScanline(y));
      if (!row) return r.Fail(kIENoRoomReason);
      const auto* in = reinterpret_cast<const uint8_t*>(t.thumb) + rowBytes * static_cast<size_t>(y);
      for (int x = 0; x < t.twidth; ++x) {
        const uint8_t* px = in + static_cast<size_t>(t.tcolors) * static_cast<size_t>(x);
        row[3 * x] = px[t.tcolors == 3 ? 2 : 0];
        row[3 * x + 1] = px[t.tcolors == 3 ? 1 : 0];
        row[3 * x + 2] = px[0];
      }
    }
  }
  raw.recycle();
  if (r.Turn && !AdjustOrientation(b, OrientationOfFlip(r.Flip))) return r.Fail(kIENoRoomReason);
  r.Params.SetWidth(b.Width());
  r.Params.SetHeight(b.Height());
  return true;
}

void DecodeRaw(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
               const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  TRawRead r(Bitmap, IOParams, Progress, Options);
  if (!r.Report(0) || !Open(r, Stream) || !ReadParams(r) || Options.ParamsOnly) return;
  if (!Bitmap) return Abort(Progress);
  try {
    if (IOParams.RAW_GetEmbeddedJpeg ? !DecodePreview(r) : !DecodeFull(r)) return;
  } catch (const std::bad_alloc&) {
    r.Fail(kIENoRoomReason);
    return;
  }
  r.Report(100);
}

}  // namespace

bool ProbeRawSignature(const TIEProbeHead& h) {
  using namespace std::string_view_literals;
  return h.Equals(4, "ftypcrx "sv) || h.Equals(0, "IIU\0\x08\0\0\0"sv) || h.Equals(0, "FOVb"sv);
}

// Raw codings give a sample for as little as a bit (lossless JPEG); deflated floating-point DNG gives up to
// 1032 bytes, 516 samples of 16 bits, for one. The deflate ratio as pixels per byte bounds them all.
const TIEReaderDescriptor kRawReader{
    .FileType = iftRAW,
    .FullName = "Camera Raw Image",
    .Extensions = "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;"
                  "DCS;FFF;MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
    .ProbeOrder = 390,
    .Decode = DecodeRaw,
    .Expansion = kIEDeflateRatio};

}  // namespace ie
