// The contract between the input front and the readers: the progress and abort record every reader receives,
// the reader descriptor through which the input front runs a reader, and the procedure types of the registry
// entries.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "imaging/model/iedefs.h"

namespace vcl {
class TObject;
class TStream;
}  // namespace vcl

namespace ie {

class TIEBitmap;
class TIEMask;
class TIOParams;

using TIEProgressEvent = std::function<void(vcl::TObject* Sender, int Percent)>;

// Progress and abort state of one read. Readers set per1 to 100 / their unit count and report
// Trunc(done * per1); on failure they call Fail, which sets *Aborting (when Aborting is not null) and records
// why in *Reason.
struct TProgressRec {
  TIEProgressEvent OnProgress;      // may be empty
  vcl::TObject* Sender = nullptr;   // passed to OnProgress
  int32_t val = 0;                  // work counter, free for the reader
  int32_t tot = 0;                  // total, free for the reader
  double per1 = 0;                  // unit of work to percent
  double per2 = 0;                  // free for the reader
  bool* Aborting = nullptr;         // the caller's abort flag; may be null
  // Set by another thread to ask the read to stop; the reader's thread then sets *Aborting itself at its next
  // report, so that the abort flag has one writer while the read runs. May be null.
  const std::atomic<bool>* AbortRequest = nullptr;
  // Why the read failed, in the format's own terms ("truncated after row 1512", "LZW code out of range in
  // strip 3"); the first reason recorded stays. Empty while none is known. May be null: the reasons are then
  // dropped. A record made for a nested read (a picture inside a picture) passes the pointer on.
  std::string* Reason = nullptr;
};

// Binds the record to a caller and clears the counters; per1 and per2 are kept.
void InitProgress(TProgressRec& Progress, vcl::TObject* Sender, bool* Aborting, TIEProgressEvent Handler);

// Marks the read as failed: sets the caller's abort flag when there is one.
void Abort(TProgressRec& Progress);
// Marks the read as failed for Reason: records it unless a reason is recorded already, and sets the abort flag.
void Fail(TProgressRec& Progress, std::string_view Reason);
// Fails a read whose data ends after Rows whole rows, counted in the order the file stores them:
// "truncated after row N". The rows decoded stay in the bitmap, and the parameters say which are whole for a
// partial write: the first Rows from the top, or from the bottom for a picture stored bottom-up.
void FailTruncated(TProgressRec& Progress, TIOParams& Params, int Rows, bool FromBottom = false);
// The reason of a read whose bitmap or work buffer found no storage.
inline constexpr std::string_view kIENoRoomReason = "no room for the picture: memory and the temporary folder are full";
// The reason recorded so far; empty when none.
std::string_view FailureReason(const TProgressRec& Progress);
// True when the caller's abort flag is set: the read failed or the caller wants it stopped.
bool Aborted(const TProgressRec& Progress);

// Calls the handler once per distinct Percent (LastPercent remembers the last one sent), swallowing whatever
// the handler throws. Returns false when the caller's abort flag is set: the reader should stop.
bool ReportProgress(TProgressRec& Progress, int Percent, int& LastPercent);
// The same, always calling the handler.
bool ReportProgress(TProgressRec& Progress, int Percent);

// What the input front asks of a reader, the same for every format. The file's own pixel format and the
// picture of a multi-picture file are asked for in the parameters (NativePixelFormat, ImageIndex), where the
// readers read them.
struct TIEReadOptions {
  bool ParamsOnly = false;   // fill the parameters only (the readers' preview)
  bool IgnoreAlpha = false;  // hand back no transparency mask
  int64_t BlockSize = 0;     // bytes of the picture's data from the stream's position; 0: the stream's size
};

// What content detection shows a probe: the first bytes of the stream from its position (up to
// kIEProbeHeadSize) and the bytes from that position to the end of the stream.
inline constexpr size_t kIEProbeHeadSize = 512;
struct TIEProbeHead {
  std::span<const uint8_t> Bytes;
  int64_t Size = 0;  // the size of the whole stream

  bool Has(size_t Count) const { return Bytes.size() >= Count; }
  uint8_t At(size_t Offset) const { return Offset < Bytes.size() ? Bytes[Offset] : 0; }
  // Little- and big-endian values at Offset; 0 when the head ends before them.
  uint32_t U16LE(size_t Offset) const { return Has(Offset + 2) ? At(Offset) | At(Offset + 1) << 8 : 0; }
  uint32_t U32LE(size_t Offset) const { return Has(Offset + 4) ? U16LE(Offset) | U16LE(Offset + 2) << 16 : 0; }
  uint32_t U16BE(size_t Offset) const { return Has(Offset + 2) ? At(Offset) << 8 | At(Offset + 1) : 0; }
  uint32_t U32BE(size_t Offset) const { return Has(Offset + 4) ? U16BE(Offset) << 16 | U16BE(Offset + 2) : 0; }
  // The characters at Offset are exactly Text.
  bool Equals(size_t Offset, std::string_view Text) const {
    return Has(Offset + Text.size()) && std::equal(Text.begin(), Text.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(Offset));
  }
};

// One format as the system knows it, with its reader when it has one. Each reader file defines the descriptor
// of its format; the input front's table lists them (imaging/io/iereaders.h), and the registry, detection,
// the loads and iedecode take everything from there.
struct TIEReaderDescriptor {
  TIOFileType FileType = iftNone;
  const char* FullName = "";    // the registry's description, e.g. "Windows Bitmap"
  const char* Extensions = "";  // without dots, separated by ";", the usual one first
  // Content probe: true when the head holds this format. Null: recognised by ProbeStream, or not by content.
  bool (*Probe)(const TIEProbeHead& Head) = nullptr;
  // For a format whose signature can lie past the head (TIFF's first directory anywhere in the file, an icon
  // directory of many entries, a DCX page table, the comments before a portable map's size): a probe over the
  // stream at its position, used in place of Probe. Detection restores the position.
  bool (*ProbeStream)(vcl::TStream& Stream) = nullptr;
  // Detection runs the probes by ascending ProbeOrder, the first that recognises the stream deciding; the
  // order matters only between formats whose signatures can overlap (a Targa header is little more than
  // plausible numbers; a JPEG start is looked for within the first bytes of anything).
  int ProbeOrder = 0;
  // Calls the reader with the argument list of its own Decode function. Bitmap may be null with
  // Options.ParamsOnly; Mask receives the transparency the reader hands back. Failure sets *Progress.Aborting.
  // Null for a format that is recognised but not read.
  void (*Decode)(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                 const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) = nullptr;
  // Frames or pages of the file at the stream's position, which is restored; 0 when it is not one of the
  // format. Null for formats of one picture per file.
  int (*FrameCount)(vcl::TStream& Stream) = nullptr;
  // The most pixels one byte of the format's data can give, over all the codings the reader takes
  // (imaging/contract/ielimits.h); the reader table bounds every read by it. 0: bounded by MaxLoadPixels only.
  double Expansion = 0;
};

// Decodes the picture at the stream's position into Bitmap and IOParams (IOParams only with ParamsOnly).
using TIEReadImageStream = void (*)(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams,
                                    TProgressRec& Progress, bool ParamsOnly);
using TIEWriteImageStream = void (*)(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams,
                                     TProgressRec& Progress);
// Content test: true when the stream at its position holds TryingFormat (the entry's own number).
using TIETryImageStream = bool (*)(vcl::TStream& Stream, TIOFileType TryingFormat);
// Number of frames in the stream.
using TIECountImageStream = int (*)(vcl::TStream& Stream);

}  // namespace ie
