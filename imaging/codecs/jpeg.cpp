// JPEG over libjpeg-turbo (the libjpeg 6b interface). libjpeg decodes the markers and the entropy-coded data,
// runs the inverse DCT, upsamples and converts colours (straight into blue-green-red rows through
// libjpeg-turbo's extended colour spaces); this file feeds it the stream, picks its options, keeps the markers,
// reads EXIF, IPTC, XMP and the ICC profile from them, and lands the lines in the bitmap.
//
// libjpeg reports an error by calling the error exit, which must not return: it leaves by a long jump to the
// setjmp of RunDecoder or RunFinish. Every libjpeg call happens below one of them, and none of the frames in
// between holds an object with a destructor while it calls the library, so the jump skips no cleanup. C++
// exceptions never cross libjpeg: the source manager catches what the stream throws.
#include "imaging/codecs/jpeg.h"

#include <cstdio>  // jpeglib.h needs FILE
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "imaging/codecs/jpegls.h"
#include "imaging/codecs/ljpeg.h"
#include "imaging/contract/iebufstream.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/ieorient.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

constexpr size_t kInputBuffer = 65536;
constexpr int kJpegStartWindow = 150;  // a JPEG start is looked for at the first 150 positions
constexpr unsigned kMarkerLimit = 65535;
// Progressive files may hold any number of scans, each a pass over every coefficient of the picture: a few
// kilobytes of empty scans cost minutes. Real encoders write about a dozen; the decoders of browsers and
// libjpeg-turbo's own tools stop at a few hundred.
constexpr int kMaxScans = 500;
// Markers are kept in file order up to a count and a total size; past them they are read over. A file of
// a hundred thousand empty comments costs its reading, and the list stays within what a real file carries
// (EXIF, XMP and its extension, an ICC profile of up to 255 chunks, IPTC, comments).
constexpr size_t kMaxKeptMarkers = 4096;
constexpr size_t kMaxKeptMarkerBytes = size_t{64} << 20;
// The most pixels one byte of entropy-coded data can give: a progressive first scan codes a whole 8 x 8
// block of one component in a bit.
constexpr int64_t kPixelsPerScanByte = 512;
constexpr size_t kIccHeader = 14;  // "ICC_PROFILE", 0, sequence number, count
constexpr char kXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";

// ---------------------------------------------------------------------------------------------------------
// The built-in engine

// The error manager: libjpeg's record first, so that the library's pointer is also ours.
struct TNativeError {
  jpeg_error_mgr Pub;
  std::jmp_buf Jump;
  bool* Aborting = nullptr;
  int Warnings = 0;
  int LastCode = 0;
  // A truncated file: the source made up the end of the stream, and libjpeg then found entropy-coded data
  // missing. A file that lacks only its end-of-image marker loses nothing.
  bool EndMadeUp = false;
  bool DataMissing = false;
  int LinesBeforeEnd = -1;  // output lines when the end was made up
  char Text[JMSG_LENGTH_MAX] = {};  // the error, in libjpeg's words
};

// libjpeg's "application transferred too few scanlines" is no failure here: a read may want fewer lines than
// the picture has (TIFF strips, a caller's line limit), and the finish that reports it can go on.
void NativeErrorExit(j_common_ptr Info) {
  auto* e = reinterpret_cast<TNativeError*>(Info->err);
  if (Info->err->msg_code == JERR_TOO_LITTLE_DATA) return;
  e->LastCode = Info->err->msg_code;
  (*Info->err->format_message)(Info, e->Text);  // libjpeg's own words: the failure's reason
  if (e->Aborting) *e->Aborting = true;
  std::longjmp(e->Jump, 1);
}

// Warnings (level -1) are counted; trace messages and the texts of messages are not wanted.
void NativeEmitMessage(j_common_ptr Info, int Level) {
  if (Level != -1) return;
  auto* e = reinterpret_cast<TNativeError*>(Info->err);
  ++e->Warnings;
  e->LastCode = Info->err->msg_code;
  if (e->EndMadeUp && Info->err->msg_code == JWRN_HIT_MARKER) e->DataMissing = true;
}

void NativeOutputMessage(j_common_ptr) {}

void NativeResetError(j_common_ptr Info) {
  auto* e = reinterpret_cast<TNativeError*>(Info->err);
  e->Warnings = 0;
  e->LastCode = 0;
  Info->err->msg_code = 0;
}

// Stops a progressive file after kMaxScans scans.
void NativeProgress(j_common_ptr Info) {
  if (!Info->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(Info)->input_scan_number > kMaxScans) {
    Info->err->msg_code = JERR_NOTIMPL;
    Info->err->error_exit(Info);
  }
}

// The source manager: the stream through a 64 KiB buffer; when the stream has no more, an end-of-image
// marker, so that a truncated file ends like a complete one and keeps the lines decoded.
struct TNativeSource {
  jpeg_source_mgr Pub;
  vcl::TStream* Stream = nullptr;
  bool* Aborting = nullptr;
  bool StartOfData = true;
  bool FromStream = false;  // the buffer holds bytes of the stream, not the made-up end
  uint8_t* Buffer = nullptr;
};

void NativeInitSource(j_decompress_ptr) {}

boolean NativeFillInput(j_decompress_ptr Info) {
  auto* s = reinterpret_cast<TNativeSource*>(Info->src);
  int64_t got = 0;
  try {
    got = ReadUpTo(*s->Stream, s->Buffer, kInputBuffer);
  } catch (...) {
    got = 0;  // a stream that fails ends like one that is exhausted
  }
  s->FromStream = got > 0;
  if (got <= 0) {
    if (s->StartOfData && s->Aborting) *s->Aborting = true;
    auto* e = reinterpret_cast<TNativeError*>(Info->err);
    if (!e->EndMadeUp) e->LinesBeforeEnd = static_cast<int>(Info->output_scanline);
    e->EndMadeUp = true;
    WARNMS(Info, JWRN_JPEG_EOF);
    s->Buffer[0] = 0xFF;
    s->Buffer[1] = JPEG_EOI;
    got = 2;
  }
  s->StartOfData = false;
  s->Pub.next_input_byte = s->Buffer;
  s->Pub.bytes_in_buffer = static_cast<size_t>(got);
  return TRUE;
}

void NativeSkipInput(j_decompress_ptr Info, long Count) {
  if (Count <= 0) return;
  jpeg_source_mgr* src = Info->src;
  auto left = static_cast<size_t>(Count);
  while (left > src->bytes_in_buffer) {
    left -= src->bytes_in_buffer;
    NativeFillInput(Info);
  }
  src->next_input_byte += left;
  src->bytes_in_buffer -= left;
}

void NativeTermSource(j_decompress_ptr) {}

}  // namespace

// A marker kept from the header: its code and its data without the length.
struct TIEJpegMarker {
  int Id = 0;
  std::vector<uint8_t> Data;
};

namespace {

// The markers of the header being read, and what was read over.
struct TNativeMarkers {
  std::vector<TIEJpegMarker> List;
  unsigned Limit[16 + 1] = {};  // length kept of APP0..APP15 and COM (index 16)
  bool Wanted[16 + 1] = {};
  size_t Bytes = 0;
  size_t Dropped = 0;
};

// The next byte of the source (which never suspends: at its end it gives an end marker).
int NextByte(j_decompress_ptr Info) {
  jpeg_source_mgr* src = Info->src;
  if (src->bytes_in_buffer == 0) src->fill_input_buffer(Info);
  --src->bytes_in_buffer;
  return *src->next_input_byte++;
}

// The marker processor of COM and APPn: what libjpeg's own saving does (its JFIF and Adobe fields included),
// into a list that grows in constant time and stops at its bounds.
boolean NativeReadMarker(j_decompress_ptr Info) {
  auto* markers = static_cast<TNativeMarkers*>(Info->client_data);
  const int code = Info->unread_marker;
  const int high = NextByte(Info);
  const int length = std::max((high << 8 | NextByte(Info)) - 2, 0);  // a length below 2 is read as none
  const int slot = code == JPEG_COM ? 16 : code - JPEG_APP0;
  uint8_t head[14];
  const int headLength = std::min(length, 14);
  for (int i = 0; i < headLength; ++i) head[i] = static_cast<uint8_t>(NextByte(Info));
  if (code == JPEG_APP0 && headLength == 14 && std::memcmp(head, "JFIF", 5) == 0) {
    Info->saw_JFIF_marker = TRUE;
    Info->JFIF_major_version = head[5];
    Info->JFIF_minor_version = head[6];
    Info->density_unit = head[7];
    Info->X_density = static_cast<UINT16>(head[8] << 8 | head[9]);
    Info->Y_density = static_cast<UINT16>(head[10] << 8 | head[11]);
  } else if (code == JPEG_APP0 + 14 && headLength >= 12 && std::memcmp(head, "Adobe", 5) == 0) {
    Info->saw_Adobe_marker = TRUE;
    Info->Adobe_transform = head[11];
  }
  const size_t keep = std::min<size_t>(static_cast<size_t>(length), markers->Limit[slot]);
  int left = length - headLength;
  if (markers->Wanted[slot] && markers->List.size() < kMaxKeptMarkers &&
      keep <= kMaxKeptMarkerBytes - markers->Bytes) {
    try {
      TIEJpegMarker& m = markers->List.emplace_back();
      m.Id = code;
      m.Data.resize(keep);
      const size_t fromHead = std::min<size_t>(keep, static_cast<size_t>(headLength));
      if (fromHead > 0) std::memcpy(m.Data.data(), head, fromHead);
      jpeg_source_mgr* src = Info->src;
      for (size_t at = fromHead; at < keep;) {
        if (src->bytes_in_buffer == 0) src->fill_input_buffer(Info);
        const size_t n = std::min(keep - at, src->bytes_in_buffer);
        std::memcpy(m.Data.data() + at, src->next_input_byte, n);
        src->next_input_byte += n;
        src->bytes_in_buffer -= n;
        at += n;
        left -= static_cast<int>(n);
      }
      markers->Bytes += keep;
    } catch (...) {
      ++markers->Dropped;  // no memory for it: read over
    }
  } else {
    ++markers->Dropped;
  }
  if (left > 0) Info->src->skip_input_data(Info, left);
  return TRUE;
}

class TIENativeJPEG final : public TIEGenericJPEG {
 public:
  ~TIENativeJPEG() override {
    Decomp_DestroyDecompress();
    Decomp_FreeDecompStruct();
  }

  bool Decomp_AllocDecompStruct() override {
    fInfo = std::make_unique<jpeg_decompress_struct>();
    fBuffer = std::make_unique<uint8_t[]>(kInputBuffer);
    return true;
  }
  void Decomp_FreeDecompStruct() override {
    fInfo.reset();
    fBuffer.reset();
  }

  void CreateErrorManager(bool* Aborting) override {
    jpeg_std_error(&fError.Pub);
    fError.Pub.error_exit = NativeErrorExit;
    fError.Pub.emit_message = NativeEmitMessage;
    fError.Pub.output_message = NativeOutputMessage;
    fError.Pub.reset_error_mgr = NativeResetError;
    fError.Aborting = Aborting;
  }
  void FreeErrorManager() override { fError.Aborting = nullptr; }
  void Decomp_SetErrorManager() override { fInfo->err = &fError.Pub; }
  void DisableAbortings() override { fError.Aborting = nullptr; }
  int GetNumWarnings() override { return fError.Warnings; }
  int GetErrMsgCode() override { return fError.LastCode; }

  void Decomp_CreateDecompress() override {
    jpeg_create_decompress(fInfo.get());
    fCreated = true;
    fProgress.progress_monitor = NativeProgress;
    fInfo->progress = &fProgress;
  }
  void Decomp_DestroyDecompress() override {
    if (fCreated) jpeg_destroy_decompress(fInfo.get());
    fCreated = false;
  }

  void Decomp_SetupReadStream(vcl::TStream* Stream, bool* Aborting) override {
    fError.Aborting = Aborting;
    fError.EndMadeUp = fError.DataMissing = false;
    fError.LinesBeforeEnd = -1;
    fSource.Pub.init_source = NativeInitSource;
    fSource.Pub.fill_input_buffer = NativeFillInput;
    fSource.Pub.skip_input_data = NativeSkipInput;
    fSource.Pub.resync_to_restart = jpeg_resync_to_restart;
    fSource.Pub.term_source = NativeTermSource;
    fSource.Pub.next_input_byte = nullptr;
    fSource.Pub.bytes_in_buffer = 0;
    fSource.Stream = Stream;
    fSource.Aborting = Aborting;
    fSource.StartOfData = true;
    fSource.FromStream = false;
    fSource.Buffer = fBuffer.get();
    fInfo->src = &fSource.Pub;
  }
  // The bytes read ahead and not used go back to the stream, so that what follows the picture is where a
  // caller expects it.
  void Decomp_CleanupReadStream() override {
    if (!fSource.Stream) return;
    try {
      if (fSource.FromStream && fSource.Pub.bytes_in_buffer > 0)
        fSource.Stream->Seek(-static_cast<int64_t>(fSource.Pub.bytes_in_buffer), vcl::soCurrent);
    } catch (...) {
      // the position is a courtesy; the picture is read
    }
    fSource.Stream = nullptr;
    fInfo->src = nullptr;
  }

  int Decomp_ReadHeader(bool RequireImage) override {
    fMarkers.List.clear();
    fMarkers.Bytes = fMarkers.Dropped = 0;
    return jpeg_read_header(fInfo.get(), RequireImage);
  }
  void Decomp_SaveMarkers(int MarkerCode, unsigned LengthLimit) override {
    const int slot = MarkerCode == JPEG_COM ? 16 : MarkerCode - JPEG_APP0;
    if (slot < 0 || slot > 16) return;
    fMarkers.Wanted[slot] = true;
    fMarkers.Limit[slot] = LengthLimit;
    fInfo->client_data = &fMarkers;
    jpeg_set_marker_processor(fInfo.get(), MarkerCode, NativeReadMarker);
  }
  int64_t Decomp_ScanBytes(int64_t Wanted) override { return CountScanBytes(Wanted); }
  bool Decomp_StartDecompress() override { return jpeg_start_decompress(fInfo.get()); }
  int Decomp_GetOutputWidth() override { return static_cast<int>(fInfo->output_width); }
  int Decomp_GetOutputHeight() override { return static_cast<int>(fInfo->output_height); }
  int Decomp_GetOutputComponents() override { return fInfo->output_components; }
  int Decomp_GetOutputScanline() override { return static_cast<int>(fInfo->output_scanline); }
  int Decomp_ReadScanlines(uint8_t** Rows, int Count) override {
    return static_cast<int>(jpeg_read_scanlines(fInfo.get(), Rows, static_cast<JDIMENSION>(Count)));
  }
  bool Decomp_FinishDecompress() override { return jpeg_finish_decompress(fInfo.get()); }
  void Decomp_AbortDecompress() override {
    if (fCreated) jpeg_abort_decompress(fInfo.get());
  }

  void Decomp_SetOutColorSpace(TIEJpegColorSpace Value) override { fInfo->out_color_space = ToLibrary(Value); }
  TIEJpegColorSpace Decomp_GetOutColorSpace() override { return FromLibrary(fInfo->out_color_space); }
  TIEJpegColorSpace Decomp_GetJpegColorSpace() override { return FromLibrary(fInfo->jpeg_color_space); }
  void Decomp_SetDCTMethod(int Method) override {
    fInfo->dct_method = Method == 1 ? JDCT_IFAST : Method == 2 ? JDCT_FLOAT : JDCT_ISLOW;
  }
  void Decomp_SetFancyUpsampling(bool Fancy) override { fInfo->do_fancy_upsampling = Fancy; }
  int Decomp_GetDensityUnit() override { return fInfo->density_unit; }
  int Decomp_GetXDensity() override { return fInfo->X_density; }
  int Decomp_GetYDensity() override { return fInfo->Y_density; }
  bool Decomp_GetProgressiveMode() override { return fInfo->progressive_mode; }
  int Decomp_GetImageWidth() override { return static_cast<int>(fInfo->image_width); }
  int Decomp_GetImageHeight() override { return static_cast<int>(fInfo->image_height); }
  void Decomp_SetScale(int Numerator, int Denominator) override {
    fInfo->scale_num = static_cast<unsigned>(Numerator);
    fInfo->scale_denom = static_cast<unsigned>(Denominator);
  }

  TIEJpegMarker* Decomp_GetMarkerList() override {
    return fMarkers.List.empty() ? nullptr : fMarkers.List.data();
  }
  int GetMarkerID(TIEJpegMarker* Marker) override { return Marker->Id; }
  const uint8_t* GetMarkerData(TIEJpegMarker* Marker) override { return Marker->Data.data(); }
  unsigned GetMarkerLength(TIEJpegMarker* Marker) override { return static_cast<unsigned>(Marker->Data.size()); }
  TIEJpegMarker* GetMarkerNext(TIEJpegMarker* Marker) override {
    return Marker + 1 == fMarkers.List.data() + fMarkers.List.size() ? nullptr : Marker + 1;
  }
  bool HasMarkers(TIEJpegMarker* Marker) override { return Marker != nullptr; }

  std::jmp_buf* Decomp_JumpBuffer() override { return &fError.Jump; }
  bool Decomp_DataMissing() override { return fError.DataMissing; }
  int Decomp_LinesBeforeEnd() override { return fError.LinesBeforeEnd; }
  std::string ErrorText() override { return fError.Text; }

 private:
  // The entropy-coded bytes from the source's position on, through the scans that follow, up to Wanted:
  // stuffed zeros and restart markers are no data, tables and scan headers between scans are stepped over,
  // the end of image or of the stream ends the count. The bytes are looked at ahead; the source and the
  // stream's position stay as they were.
  int64_t CountScanBytes(int64_t Wanted) {
    enum { kData, kMarkerByte, kBetween, kLength1, kLength2, kSkip } state = kData;
    int64_t count = 0, skip = 0;
    bool scanFollows = false;
    auto step = [&](uint8_t b) {
      switch (state) {
        case kData:
          if (b == 0xFF) state = kMarkerByte;
          else ++count;
          return true;
        case kMarkerByte:
          if (b == 0x00) {
            ++count;
            state = kData;
          } else if (b >= JPEG_RST0 && b <= JPEG_RST0 + 7) {
            state = kData;
          } else if (b == JPEG_EOI) {
            return false;
          } else if (b != 0xFF) {
            scanFollows = b == 0xDA;
            state = b == 0x01 ? kBetween : kLength1;  // TEM has no length
          }
          return true;
        case kBetween:
          if (b == 0xFF) state = kMarkerByte;
          return true;
        case kLength1:
          skip = int64_t{b} << 8;
          state = kLength2;
          return true;
        case kLength2:
          skip = std::max<int64_t>(0, (skip | b) - 2);
          state = skip > 0 ? kSkip : scanFollows ? kData : kBetween;
          return true;
        case kSkip:
          if (--skip == 0) state = scanFollows ? kData : kBetween;
          return true;
      }
      return false;
    };
    const uint8_t* p = fSource.Pub.next_input_byte;
    for (size_t i = 0; i < fSource.Pub.bytes_in_buffer && count < Wanted; ++i)
      if (!step(p[i])) return count;
    if (count >= Wanted || !fSource.FromStream) return count;
    std::vector<uint8_t> ahead(kInputBuffer);
    int64_t taken = 0;
    try {
      while (count < Wanted) {
        const int64_t got = ReadUpTo(*fSource.Stream, ahead.data(), static_cast<int64_t>(ahead.size()));
        if (got <= 0) break;
        taken += got;
        bool more = true;
        for (int64_t i = 0; i < got && count < Wanted && more; ++i) more = step(ahead[static_cast<size_t>(i)]);
        if (!more) break;
      }
      fSource.Stream->Seek(-taken, vcl::soCurrent);
    } catch (...) {
      // a stream that fails further on holds no more data
    }
    return count;
  }
  static J_COLOR_SPACE ToLibrary(TIEJpegColorSpace Value) {
    switch (Value) {
      case jcsGrayscale: return JCS_GRAYSCALE;
      case jcsRGB: return JCS_RGB;
      case jcsYCbCr: return JCS_YCbCr;
      case jcsCMYK: return JCS_CMYK;
      case jcsYCCK: return JCS_YCCK;
      case jcsBGR: return JCS_EXT_BGR;
      default: return JCS_UNKNOWN;
    }
  }
  static TIEJpegColorSpace FromLibrary(J_COLOR_SPACE Value) {
    switch (Value) {
      case JCS_GRAYSCALE: return jcsGrayscale;
      case JCS_RGB: return jcsRGB;
      case JCS_YCbCr: return jcsYCbCr;
      case JCS_CMYK: return jcsCMYK;
      case JCS_YCCK: return jcsYCCK;
      case JCS_EXT_BGR: return jcsBGR;
      default: return jcsUnknown;
    }
  }

  std::unique_ptr<jpeg_decompress_struct> fInfo;
  std::unique_ptr<uint8_t[]> fBuffer;
  TNativeError fError;
  TNativeSource fSource;
  TNativeMarkers fMarkers;
  jpeg_progress_mgr fProgress{};
  bool fCreated = false;
};

// ---------------------------------------------------------------------------------------------------------
// One read

// How the decoded lines reach the bitmap.
enum TLinePath : uint8_t {
  lpDirect,      // the decoder writes the bitmap's rows
  lpCMYKToBGR,   // CMYK lines through the work row and the colour converter
  lpManagedBGR,  // blue-green-red lines through the work row and the input profile
};

struct TJpegRead {
  TIEGenericJPEG* Jpeg = nullptr;
  bool NewDecoder = false;
  vcl::TStream& Stream;
  TIEBitmap* Bitmap;
  const TIEJpegReadOptions& Options;
  TProgressRec& Progress;
  TIOParams& Params;
  bool* Aborting = nullptr;
  bool LocalAborting = false;  // the flag when the caller gave none

  bool ColorManaged = false;
  bool TurnUpright = false;
  bool RedFirst = false;  // the ie24RGB rows are written red first
  bool Started = false;
  TIEJpegColorSpace JpegSpace = jcsUnknown, OutSpace = jcsUnknown;
  TLinePath Path = lpDirect;
  TIEPixelFormat Format = ie24RGB;
  std::vector<uint8_t> WorkRow{};
  int Lines = 0;
  int LastPercent = -1;

  bool Failed() const { return *Aborting; }
  void Fail() { *Aborting = true; }
  void Fail(std::string_view Reason) {
    ie::Fail(Progress, Reason);
    *Aborting = true;
  }
};

bool IsAPP(int Marker, int n) { return Marker == JPEG_APP0 + n; }

std::string_view AsText(const uint8_t* Data, size_t Length) {
  return {reinterpret_cast<const char*>(Data), Length};
}

// The ICC profile of the APP2 markers: chunks "ICC_PROFILE", 0, sequence number (from 1), count, payload. It
// is taken only when every chunk of the count is there once; chunks that contradict the first count are
// ignored.
void ReadIccProfile(TJpegRead& r) {
  int count = 0;
  std::vector<std::pair<const uint8_t*, size_t>> chunks;
  for (TIEJpegMarker* m = r.Jpeg->Decomp_GetMarkerList(); r.Jpeg->HasMarkers(m); m = r.Jpeg->GetMarkerNext(m)) {
    const uint8_t* data = r.Jpeg->GetMarkerData(m);
    const size_t length = r.Jpeg->GetMarkerLength(m);
    if (!IsAPP(r.Jpeg->GetMarkerID(m), 2) || length <= kIccHeader || std::memcmp(data, "ICC_PROFILE", 12) != 0)
      continue;
    const int sequence = data[12];
    if (count == 0) {
      count = data[13];
      if (count == 0) return;
      chunks.assign(static_cast<size_t>(count), {nullptr, 0});
    }
    if (data[13] != count || sequence < 1 || sequence > count || chunks[sequence - 1].first) continue;
    chunks[sequence - 1] = {data + kIccHeader, length - kIccHeader};
  }
  if (count == 0) return;
  std::vector<uint8_t> profile;
  for (const auto& [data, length] : chunks) {
    if (!data) return;
    profile.insert(profile.end(), data, data + length);
  }
  r.Params.InputICCProfile()->LoadFromBuffer(profile.data(), profile.size());
}

// The markers kept for the caller, EXIF, IPTC and XMP.
void ReadMarkers(TJpegRead& r) {
  TIOParams& p = r.Params;
  p.JPEG_MarkerList.Clear();
  const bool metadata = r.Options.ReadMetadata && p.GetMetaData;
  bool firstApp0 = true, iptc = false, exif = false, xmp = false;
  for (TIEJpegMarker* m = r.Jpeg->Decomp_GetMarkerList(); r.Jpeg->HasMarkers(m); m = r.Jpeg->GetMarkerNext(m)) {
    const int id = r.Jpeg->GetMarkerID(m);
    const uint8_t* data = r.Jpeg->GetMarkerData(m);
    const size_t length = r.Jpeg->GetMarkerLength(m);
    if (IsAPP(id, 0) && firstApp0) {
      firstApp0 = false;
    } else {
      p.JPEG_MarkerList.AddMarker(static_cast<uint8_t>(id), data, length);
    }
    if (!metadata) continue;
    if (IsAPP(id, 13) && !iptc) {
      iptc = p.IPTC_Info.LoadFromStandardBuffer(data, length);
    } else if (IsAPP(id, 1) && !exif && length >= 4 && std::memcmp(data, "Exif", 4) == 0) {
      exif = true;
      p.LoadEXIFFromBuffer(data, length, true);
    } else if (IsAPP(id, 1) && !xmp && length >= 30 && std::memcmp(data, kXmpNamespace, 24) == 0) {
      xmp = true;
      const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, length));
      if (end) p.SetXMP_Info(std::string(AsText(end + 1, static_cast<size_t>(data + length - end - 1))));
    }
  }
}

// Resolution, markers, metadata and the colour profile, after the header was read.
void ReadHeaderParams(TJpegRead& r) {
  TIOParams& p = r.Params;
  const int unit = r.Jpeg->Decomp_GetDensityUnit();
  int dx = r.Jpeg->Decomp_GetXDensity(), dy = r.Jpeg->Decomp_GetYDensity();
  if (unit == 2) {
    dx = static_cast<int>(dx * 2.54);
    dy = static_cast<int>(dy * 2.54);
  }
  p.UpdateDpi(dx, dy);
  if (r.Options.ReadAPP2) ReadIccProfile(r);
  ReadMarkers(r);
  if (r.Options.ReadMetadata && p.GetMetaData && p.EXIF_HasEXIFData) {
    // A density of 1:1 states no resolution: EXIF's is taken (the EXIF reader has already turned
    // centimetres into inches).
    if (dx == 1 && dy == 1) p.UpdateDpi(std::trunc(p.EXIF_XResolution()), std::trunc(p.EXIF_YResolution()));
    r.TurnUpright = p.JPEG_EnableAdjustOrientation && !r.Options.ParamsOnly;
  }
  const TIEGlobalSettings& g = IEGlobalSettings();
  if (p.EXIF_InteropIndex == "R03" && !p.InputICCProfile_Assigned() &&
      (g.EXIFInteroperabilityIndexUsage() == ieiiApplyOnly || g.EXIFInteroperabilityIndexUsage() == ieiiApplyAndReset))
    p.InputICCProfile()->Assign_AdobeRGB1998();
  r.ColorManaged = p.InputICCProfile_Assigned() && g.EnableCMS();
}

// Colour spaces, scale and the parameters that follow from the header.
void SetupOutput(TJpegRead& r) {
  TIOParams& p = r.Params;
  p.SetImageCount(1);
  p.BitsPerSample = 8;
  r.JpegSpace = r.Jpeg->Decomp_GetJpegColorSpace();
  r.OutSpace = r.JpegSpace;
  switch (r.JpegSpace) {
    case jcsGrayscale:
      p.JPEG_ColorSpace = ioJPEG_GRAYLEV;
      p.SamplesPerPixel = 1;
      break;
    case jcsRGB:
    case jcsYCbCr:
      p.JPEG_ColorSpace = r.JpegSpace == jcsRGB ? ioJPEG_RGB : ioJPEG_YCbCr;
      p.SamplesPerPixel = 3;
      // Unconverted components come in file order; converted ones in the order of the ie24RGB row.
      if (!r.Options.KeepComponents) r.OutSpace = jcsBGR;
      break;
    case jcsCMYK:
    case jcsYCCK:
      p.JPEG_ColorSpace = r.JpegSpace == jcsCMYK ? ioJPEG_CMYK : ioJPEG_YCbCrK;
      p.SamplesPerPixel = 4;
      r.OutSpace = jcsCMYK;
      break;
    default:
      break;
  }
  r.Jpeg->Decomp_SetOutColorSpace(r.OutSpace);
  r.Jpeg->Decomp_SetDCTMethod(p.JPEG_DCTMethod);
  r.Jpeg->Decomp_SetFancyUpsampling(!r.Options.ReplicateChroma);
  p.FreeColorMap();
  p.JPEG_Progressive = r.Jpeg->Decomp_GetProgressiveMode();
  const int w = r.Jpeg->Decomp_GetImageWidth(), h = r.Jpeg->Decomp_GetImageHeight();
  p.OriginalWidth = w;
  p.OriginalHeight = h;
  int d = 1;
  switch (p.JPEG_Scale) {
    case ioJPEG_HALF: d = 2; break;
    case ioJPEG_QUARTER: d = 4; break;
    case ioJPEG_EIGHTH: d = 8; break;
    case ioJPEG_AUTOCALC:
      if (p.LoadToWidth > 0 && p.LoadToHeight > 0 && w > 0 && h > 0) {
        // The requested size fitted to the picture's aspect; then the coarsest scale still covering it.
        const double x = std::min(static_cast<double>(p.LoadToHeight) / h, static_cast<double>(p.LoadToWidth) / w);
        const int64_t fw = std::max<int64_t>(1, std::min<int64_t>(p.LoadToWidth, std::llround(w * x)));
        const int64_t fh = std::max<int64_t>(1, std::min<int64_t>(p.LoadToHeight, std::llround(h * x)));
        for (const int c : {8, 4, 2})
          if (w / c >= fw && h / c >= fh) {
            d = c;
            break;
          }
      }
      break;
    default:
      break;
  }
  r.Jpeg->Decomp_SetScale(1, d);
  p.JPEG_Scale_Used = d;
}

// The bitmap's pixel format and the way the lines reach it; false for components of no known colour space,
// which nothing can hold.
bool PlanOutput(TJpegRead& r) {
  r.Format = ie24RGB;
  r.Path = lpDirect;
  switch (r.OutSpace) {
    case jcsGrayscale:
      // Grey lines into an ie24RGB bitmap: libjpeg-turbo writes them as blue-green-red, the same either way.
      if (r.Options.NativePixelFormat) {
        r.Format = ie8g;
      } else {
        r.Jpeg->Decomp_SetOutColorSpace(jcsBGR);
        r.RedFirst = r.Options.RGBOrder;
      }
      break;
    case jcsCMYK:
      if (r.Options.NativePixelFormat) r.Format = ieCMYK;
      else r.Path = lpCMYKToBGR;
      break;
    case jcsBGR:
      if (r.ColorManaged) {
        r.Path = lpManagedBGR;
      } else if (r.Options.RGBOrder) {
        r.Jpeg->Decomp_SetOutColorSpace(jcsRGB);  // libjpeg-turbo's RGB output is red, green, blue
        r.RedFirst = true;
      }
      break;
    case jcsRGB:
    case jcsYCbCr:
      break;  // kept components, in file order
    default:
      return false;
  }
  return true;
}

// The bitmap at the output size.
bool AllocateTarget(TJpegRead& r) {
  const int w = r.Jpeg->Decomp_GetOutputWidth(), h = r.Jpeg->Decomp_GetOutputHeight();
  r.Params.SetWidth(w);
  r.Params.SetHeight(h);
  if (!r.Bitmap->Allocate(w, h, r.Format)) return false;
  if (r.Path != lpDirect) r.WorkRow.assign(static_cast<size_t>(w) * 4, 0);
  return true;
}

void InvertBytes(uint8_t* Row, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Row[i] = static_cast<uint8_t>(~Row[i]);
}

// Decodes the lines into the bitmap, one at a time, until the picture, the line limit or the bitmap ends or
// the caller stops the read.
void ReadLines(TJpegRead& r) {
  const int width = r.Jpeg->Decomp_GetOutputWidth(), height = r.Jpeg->Decomp_GetOutputHeight();
  const int maxLines = r.Options.MaxLines < 0 ? r.Bitmap->Height() : r.Options.MaxLines;
  const TIEConvertColorFunction convert = IEGlobalSettings().ConvertColorFunction();
  r.Progress.per1 = 100.0 / height;
  r.Progress.val = 0;
  while (r.Jpeg->Decomp_GetOutputScanline() < height && r.Lines < maxLines && r.Lines < r.Bitmap->Height()) {
    auto* row = static_cast<uint8_t*>(r.Bitmap->GetScanline(r.Lines));
    uint8_t* line = r.Path == lpDirect ? row : r.WorkRow.data();
    if (r.Jpeg->Decomp_ReadScanlines(&line, 1) != 1) break;
    switch (r.Path) {
      case lpDirect:
        if (r.OutSpace == jcsCMYK && r.Options.InvertCMYK) InvertBytes(row, static_cast<size_t>(width) * 4);
        break;
      case lpCMYKToBGR:
        if (r.Options.InvertCMYK) InvertBytes(line, static_cast<size_t>(width) * 4);
        convert(line, iecmsCMYK, row, iecmsBGR, width, &r.Params);
        break;
      case lpManagedBGR:
        convert(line, iecmsBGR, row, iecmsBGR, width, &r.Params);
        break;
    }
    ++r.Lines;
    ++r.Progress.val;
    if (!ReportProgress(r.Progress, static_cast<int>(r.Progress.val * r.Progress.per1), r.LastPercent)) break;
  }
  // A truncated file keeps the lines decoded, but its load fails; the lines handed out before the data ran
  // out are whole (libjpeg fills the rest). A progressive file has handed out none by then.
  if (Aborted(r.Progress)) return;  // stopped by the caller
  const int before = r.Jpeg->Decomp_LinesBeforeEnd();
  if (r.Options.TellDecodedRows && (r.Lines < maxLines || r.Jpeg->Decomp_DataMissing()))
    r.Params.DecodedRows = before < 0 ? r.Lines : std::min(before, r.Lines);
  if (r.Lines < maxLines)
    r.Fail("the data ends inside the picture: " + std::to_string(r.Lines) + " of " + std::to_string(height) +
           " rows decoded");
  else if (r.Jpeg->Decomp_DataMissing())
    r.Fail("the entropy-coded data ends before the picture does");
}

// Set-up, header, parameters and lines. False when libjpeg failed (it has set the abort flag).
bool RunDecoder(TJpegRead& r) {
  if (setjmp(*r.Jpeg->Decomp_JumpBuffer())) return false;
  if (r.NewDecoder) {
    r.Jpeg->Decomp_CreateDecompress();
    if (r.Options.TablesStream && r.Options.TablesStream != &r.Stream && !r.Options.ParamsOnly) {
      r.Jpeg->Decomp_SetupReadStream(r.Options.TablesStream, r.Aborting);
      r.Jpeg->Decomp_ReadHeader(false);
      r.Jpeg->Decomp_CleanupReadStream();
    }
    if (r.Failed()) return true;
  }
  r.Jpeg->Decomp_SetupReadStream(&r.Stream, r.Aborting);
  r.Jpeg->Decomp_SaveMarkers(JPEG_COM, kMarkerLimit);
  for (int n = 0; n < 16; ++n) r.Jpeg->Decomp_SaveMarkers(JPEG_APP0 + n, kMarkerLimit);
  r.Jpeg->Decomp_ReadHeader(true);
  ReadHeaderParams(r);
  if (r.Failed()) return true;
  SetupOutput(r);
  if (r.Options.ParamsOnly) {
    r.Params.SetWidth(r.Jpeg->Decomp_GetImageWidth());
    r.Params.SetHeight(r.Jpeg->Decomp_GetImageHeight());
    return true;
  }
  // Multi-scan files make libjpeg hold the coefficients of the whole picture: the picture must fit the read's
  // pixel budget before they are allocated.
  // The scans must hold the data that so many pixels need at the least: a file of empty scans, or of a scan
  // that stops at once, declares a picture it does not code.
  const int64_t pixels = int64_t{r.Jpeg->Decomp_GetImageWidth()} * r.Jpeg->Decomp_GetImageHeight();
  const int64_t needed = (pixels + kPixelsPerScanByte - 1) / kPixelsPerScanByte;
  if (!r.Bitmap) {
    r.Fail("no bitmap to decode into");
    return true;
  }
  if (!PlanOutput(r)) {
    r.Fail("JPEG components of an unknown colour space are not read");
    return true;
  }
  if (!IEPixelsAllowed(pixels)) {
    r.Fail();  // the read's limits say why
    return true;
  }
  if (const int64_t have = r.Jpeg->Decomp_ScanBytes(needed); have < needed) {
    r.Fail("declares " + std::to_string(r.Jpeg->Decomp_GetImageWidth()) + " x " +
           std::to_string(r.Jpeg->Decomp_GetImageHeight()) + " from " + std::to_string(have) +
           " bytes of scan data");
    return true;
  }
  r.Jpeg->Decomp_StartDecompress();
  r.Started = true;
  if (r.Failed()) return true;
  if (!AllocateTarget(r)) {
    r.Fail(kIENoRoomReason);
    return true;
  }
  ReadLines(r);
  return true;
}

// Ends the decompression: errors here no longer fail the read. False when it could not be finished.
bool RunFinish(TJpegRead& r) {
  if (setjmp(*r.Jpeg->Decomp_JumpBuffer())) return false;
  r.Jpeg->DisableAbortings();
  return r.Jpeg->Decomp_FinishDecompress();
}

// Step back to the state before a header, keeping the tables, so that a kept decoder serves the next strip.
void EndDecoder(TJpegRead& r) {
  const bool finished = !r.Failed() && r.Started && RunFinish(r);
  if (!finished) r.Jpeg->Decomp_AbortDecompress();
  r.Jpeg->Decomp_CleanupReadStream();
  r.Jpeg->DisableAbortings();
}

// The start of the JPEG data within the first 150 positions; false when there is none.
bool FindJpegStart(vcl::TStream& Stream) {
  const std::vector<uint8_t> head = PeekStream(Stream, kJpegStartWindow + 2);
  for (size_t i = 0; i + 2 < head.size() && i < static_cast<size_t>(kJpegStartWindow); ++i)
    if (head[i] == 0xFF && head[i + 1] == 0xD8 && head[i + 2] == 0xFF) {
      Stream.Seek(static_cast<int64_t>(i), vcl::soCurrent);
      return true;
    }
  return false;
}

bool EngineAvailable() {
  // The imaging-library plug-in and the Windows Imaging Component are not part of this system; every
  // other choice resolves to the built-in decoder.
  const TIEImagingEngine engine = IEGlobalSettings().JPEGEngine();
  return engine != ieenNone && engine != ieenWIC && engine != ieenDLL;
}

// The EXIF thumbnail request: the thumbnail when the file has one, else the picture at about 300 x 300.
// True when the request was served and the read ends.
bool ServeThumbnailRequest(vcl::TStream& Stream, TIEBitmap* Bitmap, TProgressRec& Progress, TIOParams& p,
                           int& Lines) {
  p.EXIF_Bitmap.reset();
  const int width = p.Width(), height = p.Height(), originalWidth = p.OriginalWidth,
            originalHeight = p.OriginalHeight;
  const int64_t start = Stream.Position();
  p.SetJPEG_GetExifThumbnail(false);
  ReadJpegStream(Stream, nullptr, {.ReadMetadata = true, .ParamsOnly = true}, Progress, p);
  Stream.SetPosition(start);
  p.SetJPEG_GetExifThumbnail(true);
  if (p.EXIF_Bitmap && !p.EXIF_Bitmap->IsEmpty() && Bitmap) {
    Bitmap->AssignEx(p.EXIF_Bitmap.get(), false);
    Lines = Bitmap->Height();
    return true;
  }
  if (p.JPEG_Scale == ioJPEG_FULLSIZE && Bitmap) {
    if (Progress.Aborting) *Progress.Aborting = false;
    p.LoadToWidth = p.LoadToHeight = 300;
    p.JPEG_Scale = ioJPEG_AUTOCALC;
    p.SetJPEG_GetExifThumbnail(false);
    Lines = ReadJpegStream(
        Stream, Bitmap,
        {.NativePixelFormat = p.NativePixelFormat, .FinishProfile = true, .ReadMetadata = true}, Progress, p);
    p.SetJPEG_GetExifThumbnail(true);
    const int fullWidth = p.OriginalWidth, fullHeight = p.OriginalHeight;
    p.JPEG_Scale = ioJPEG_FULLSIZE;
    p.SetWidth(fullWidth);
    p.SetHeight(fullHeight);
    p.LoadToWidth = p.LoadToHeight = 300;
    return true;
  }
  p.SetWidth(width);
  p.SetHeight(height);
  p.OriginalWidth = originalWidth;
  p.OriginalHeight = originalHeight;
  if (Progress.Aborting) *Progress.Aborting = false;
  return false;
}

// The frame marker of the JPEG stream at the stream's position (SOF0..SOF15) and its sample precision,
// found by stepping over the segments before it; 0 when there is none. The position is restored.
struct TFrameKind {
  int Marker = 0, Precision = 0;
};

TFrameKind FrameKind(vcl::TStream& Stream) try {
  const TIEStreamPositionGuard guard(Stream);
  if (!FindJpegStart(Stream)) return {};
  // The segments through a window of the stream, read again only when a segment leaves it.
  std::vector<uint8_t> window(kInputBuffer);
  int64_t base = Stream.Position();  // the stream position of window[0]
  size_t have = 0, at = 2;
  auto ensure = [&](size_t Count) {
    if (at + Count <= have) return true;
    base += static_cast<int64_t>(at);
    at = 0;
    Stream.SetPosition(base);
    have = static_cast<size_t>(ReadUpTo(Stream, window.data(), static_cast<int64_t>(window.size())));
    return Count <= have;
  };
  while (ensure(2)) {
    const uint8_t* b = &window[at];
    if (b[0] != 0xFF) return {};
    if (b[1] == 0xFF) {  // fill
      ++at;
      continue;
    }
    if ((b[1] >= 0xC0 && b[1] <= 0xCF && b[1] != 0xC4 && b[1] != 0xC8 && b[1] != 0xCC) || b[1] == 0xF7)
      return {b[1], ensure(5) ? window[at + 4] : 0};
    if (b[1] == 0xD9 || b[1] == 0xDA || !ensure(4)) return {};
    at += 2 + (window[at + 2] << 8 | window[at + 3]);
  }
  return {};
} catch (...) {
  return {};  // a stream that fails: libjpeg's path says why
}

// A JPEG stream of a process libjpeg does not decode here (lossless, SOF3; 12-bit sequential DCT) through our
// own decoders: grey or RGB samples of 2 to 16 bits, into 8 or 16 bits a channel.
template <class TDecoder>
void DecodeOwnJpeg(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& p, TProgressRec& Progress, bool ParamsOnly) {
  std::vector<uint8_t> data;
  try {
    if (!FindJpegStart(Stream)) return Fail(Progress, "no JPEG start");
    data.resize(static_cast<size_t>(std::max<int64_t>(0, Stream.Size() - Stream.Position())));
    data.resize(static_cast<size_t>(ReadUpTo(Stream, data.data(), static_cast<int64_t>(data.size()))));
  } catch (const std::bad_alloc&) {
    return Fail(Progress, kIENoRoomReason);
  } catch (...) {
    return Fail(Progress, "the stream could not be read");
  }
  constexpr bool lossless = std::is_same_v<TDecoder, TLosslessJpegDecoder>;
  const char* what = lossless ? "lossless JPEG" : "12-bit JPEG";
  TDecoder jpeg;
  if (!jpeg.ReadHeader(data.data(), data.size()))
    return Fail(Progress, std::string("the ") + what + " header is damaged or of a process that is not read");
  const int n = jpeg.Components(), bits = jpeg.Precision(), w = jpeg.Width(), h = jpeg.Height();
  bool rgb = true;
  if constexpr (!lossless) rgb = jpeg.StoredAsRgb();
  p.SetImageCount(1);
  p.BitsPerSample = bits;
  p.SamplesPerPixel = n;
  p.JPEG_ColorSpace = n == 1 ? ioJPEG_GRAYLEV : rgb ? ioJPEG_RGB : ioJPEG_YCbCr;
  p.JPEG_Progressive = false;
  p.OriginalWidth = w;
  p.OriginalHeight = h;
  p.SetWidth(w);
  p.SetHeight(h);
  p.FreeColorMap();
  if (ParamsOnly) return;
  if (n != 1 && n != 3) return Fail(Progress, std::string(what) + " of " + std::to_string(n) + " components is not read");
  if (!Bitmap) return Fail(Progress, "no bitmap to decode into");
  const bool sixteen = bits > 8 && p.NativePixelFormat;
  const TIEPixelFormat format = !p.NativePixelFormat ? ie24RGB
                                : n == 3             ? (sixteen ? ie48RGB : ie24RGB)
                                                     : (sixteen ? ie16g : ie8g);
  if (!Bitmap->Allocate(w, h, format)) return Fail(Progress, kIENoRoomReason);
  // Samples to the full range of the channel: v x (2^16 - 1) / (2^bits - 1).
  const uint32_t max = (1u << bits) - 1;
  auto full = [max](uint32_t v) { return static_cast<uint16_t>((v * 65535u + max / 2) / max); };
  Progress.per1 = 100.0 / h;
  int last = -1;
  bool stored = true;
  auto store = [&](int y, const uint16_t* s) {
    void* row = Bitmap->GetScanline(y);
    if (!row) return stored = false;
    for (int x = 0; x < w; ++x, s += n) {
      if (format == ie16g) {
        static_cast<uint16_t*>(row)[x] = full(s[0]);
      } else if (format == ie8g) {
        static_cast<uint8_t*>(row)[x] = static_cast<uint8_t>(full(s[0]) >> 8);
      } else if (format == ie48RGB) {
        for (int c = 0; c < 3; ++c) static_cast<uint16_t*>(row)[3 * x + c] = full(s[c]);
      } else {
        for (int c = 0; c < 3; ++c)
          static_cast<uint8_t*>(row)[3 * x + 2 - c] = static_cast<uint8_t>(full(s[n == 3 ? c : 0]) >> 8);
      }
    }
    return ReportProgress(Progress, static_cast<int>(y * Progress.per1), last);
  };
  bool ok;
  if constexpr (lossless) ok = jpeg.Decode(store);
  else ok = jpeg.Decode(store, true);
  if (!stored) return Fail(Progress, kIENoRoomReason);
  if (!ok && !Aborted(Progress)) Fail(Progress, std::string("the ") + what + " data is damaged or cut short");
}

void DecodeJpegEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                     const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) {
  const TFrameKind kind = FrameKind(Stream);
  // JPEG-LS (SOF55) whose frame header lies past what detection looks at.
  if (kind.Marker == 0xF7) return kJpegLsReader.Decode(Stream, Bitmap, IOParams, Progress, Options, Mask);
  if (kind.Marker == 0xC3)
    return DecodeOwnJpeg<TLosslessJpegDecoder>(Stream, Bitmap, IOParams, Progress, Options.ParamsOnly);
  if ((kind.Marker == 0xC0 || kind.Marker == 0xC1) && kind.Precision == 12)
    return DecodeOwnJpeg<TExtendedJpegDecoder>(Stream, Bitmap, IOParams, Progress, Options.ParamsOnly);
  ReadJpegStream(Stream, Bitmap,
                 {.NativePixelFormat = IOParams.NativePixelFormat,
                  .ReadAPP2 = true,
                  .FinishProfile = true,
                  .ReadMetadata = true,
                  .ParamsOnly = Options.ParamsOnly,
                  .RGBOrder = IOParams.RGBOrder,
                  .TellDecodedRows = true},
                 Progress, IOParams);
}

}  // namespace

std::unique_ptr<TIEGenericJPEG> IECreateJPEGDecoder() {
  if (!EngineAvailable()) return nullptr;
  return std::make_unique<TIENativeJPEG>();
}

int ReadJpegStream(vcl::TStream& Stream, TIEBitmap* Bitmap, const TIEJpegReadOptions& Options,
                   TProgressRec& Progress, TIOParams& IOParams, std::unique_ptr<TIEGenericJPEG>* Decoder) {
  if (!EngineAvailable()) {
    Fail(Progress, "no JPEG decoder is selected");
    return 0;
  }
  TIOParams& p = IOParams;
  int lines = 0;
  try {
    if (p.JPEG_GetExifThumbnail() && ServeThumbnailRequest(Stream, Bitmap, Progress, p, lines)) return lines;
    p.JPEG_WarningTot = 0;
    p.JPEG_WarningCode = 0;
    if (!FindJpegStart(Stream)) {
      Fail(Progress, "no JPEG start (FF D8 FF) within the first 150 bytes");
      return 0;
    }
  } catch (...) {
    Fail(Progress, "the stream could not be read");
    return 0;
  }

  TJpegRead r{.Stream = Stream, .Bitmap = Bitmap, .Options = Options, .Progress = Progress, .Params = IOParams};
  r.Aborting = Progress.Aborting ? Progress.Aborting : &r.LocalAborting;
  std::unique_ptr<TIEGenericJPEG> own;
  std::unique_ptr<TIEGenericJPEG>& holder = Decoder ? *Decoder : own;
  try {
    if (!holder) {
      holder = IECreateJPEGDecoder();
      holder->Decomp_AllocDecompStruct();
      holder->CreateErrorManager(r.Aborting);
      holder->Decomp_SetErrorManager();
      r.NewDecoder = true;
    }
    r.Jpeg = holder.get();
    if (!RunDecoder(r)) r.Fail(r.Jpeg->ErrorText());
  } catch (const std::bad_alloc&) {
    r.Fail(kIENoRoomReason);  // for the markers, the metadata or a work row
  } catch (...) {
    r.Fail("the stream could not be read");
  }

  // The end, after errors too.
  if (r.Options.FinishProfile && r.ColorManaged && p.InputICCProfile()->IsTransforming()) {
    p.InputICCProfile()->FreeTransform();
    for (int i = p.JPEG_MarkerList.Count() - 1; i >= 0; --i)
      if (p.JPEG_MarkerList.MarkerType(i) == JPEG_APP0 + 2) p.JPEG_MarkerList.DeleteMarker(i);
    if (IEGlobalSettings().EXIFInteroperabilityIndexUsage() == ieiiApplyAndReset) {
      p.EXIF_InteropIndex.clear();
      p.EXIF_InteropVersion.clear();
    }
  } else if (p.InputICCProfile_Assigned() && Bitmap) {
    Bitmap->ColorProfile().Assign(p.InputICCProfile());
  }
  if (r.Jpeg) {
    EndDecoder(r);
    if (const int warnings = r.Jpeg->GetNumWarnings(); warnings > 0) {
      p.JPEG_WarningTot = warnings;
      p.JPEG_WarningCode = r.Jpeg->GetErrMsgCode();
    }
  }
  if (r.Options.RGBOrder) p.RGBOrder_Used = r.RedFirst;
  if (r.TurnUpright && Bitmap && !r.Failed()) {
    if (!AdjustOrientation(*Bitmap, p.EXIF_Orientation())) r.Fail(kIENoRoomReason);
    p.SetEXIF_Orientation(1);
  }
  // A fresh decoder goes with `own`; one in the caller's holder stays for the next strip.
  return r.Lines;
}

int DecodeJpeg(vcl::TStream& Stream, TIEBitmap* Bitmap, const TIEJpegReadOptions& Options, TProgressRec& Progress,
               TIOParams& IOParams) {
  return ReadJpegStream(Stream, Bitmap, Options, Progress, IOParams);
}

// A whole 8 x 8 block of a component can come from two bits (a DC difference of 0 and an end of block), and
// a progressive first scan of one component from one: 64 pixels a bit.
// A start of image within the first 150 positions: files with a small prefix before the picture load too.
const TIEReaderDescriptor kJpegReader{.FileType = iftJPEG,
                                      .FullName = "JPEG Image",
                                      .Extensions = "JPEG;JPG;JPE;JIF;JFIF",
                                      .Probe = [](const TIEProbeHead& Head) {
                                        for (size_t i = 0; i < 150 && Head.Has(i + 3); ++i)
                                          if (Head.At(i) == 0xFF && Head.At(i + 1) == 0xD8 && Head.At(i + 2) == 0xFF)
                                            return true;
                                        return false;
                                      },
                                      .ProbeOrder = 1800,
                                      .Decode = DecodeJpegEntry,
                                      .Expansion = kPixelsPerScanByte};

}  // namespace ie
