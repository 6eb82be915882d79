#include "imaging/formats/qoi.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// The header: "qoif", width and height (32-bit big-endian), channels (3 or 4), colour space (0: sRGB with
// linear alpha, 1: all channels linear). The pixels follow as chunks, then seven 0 bytes and a 1.
constexpr size_t kHeaderSize = 14;
constexpr uint8_t kOpIndex = 0x00, kOpDiff = 0x40, kOpLuma = 0x80, kOpRun = 0xC0, kOpRgb = 0xFE, kOpRgba = 0xFF;

bool ProbeQoi(const TIEProbeHead& Head) {
  return Head.Has(kHeaderSize) && Head.Equals(0, "qoif") && (Head.At(12) == 3 || Head.At(12) == 4) &&
         Head.At(13) <= 1 && Head.U32BE(4) > 0 && Head.U32BE(8) > 0;
}

struct TQoiPixel {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// The per-call state: the chunk bytes through a buffer of our own (the coding is byte by byte), the previous
// pixel (opaque black at the start), the table of 64 recently seen pixels and the run still to give.
struct TQoiContext {
  explicit TQoiContext(vcl::TStream& In) : Stream(In) {
    for (TQoiPixel& p : Seen) p.a = 0;  // the table starts all zero, alpha included
  }
  vcl::TStream& Stream;
  std::vector<uint8_t> Buffer = std::vector<uint8_t>(64 * 1024);
  size_t Pos = 0, Fill = 0;
  bool End = false;
  TQoiPixel Px;
  TQoiPixel Seen[64]{};
  int Run = 0;

  // The next chunk byte; false at the end of the stream.
  bool Byte(uint8_t& Out) {
    if (Pos == Fill) {
      if (End) return false;
      const int64_t got = ReadUpTo(Stream, Buffer.data(), static_cast<int64_t>(Buffer.size()));
      End = got < static_cast<int64_t>(Buffer.size());
      Pos = 0;
      Fill = static_cast<size_t>(got);
      if (Fill == 0) return false;
    }
    Out = Buffer[Pos++];
    return true;
  }

  // The next pixel into Px; false when the data ends first.
  bool Next() {
    if (Run > 0) {
      --Run;
      return true;
    }
    uint8_t op;
    if (!Byte(op)) return false;
    if (op == kOpRgb || op == kOpRgba) {
      if (!Byte(Px.r) || !Byte(Px.g) || !Byte(Px.b) || (op == kOpRgba && !Byte(Px.a))) return false;
    } else if ((op & 0xC0) == kOpIndex) {
      Px = Seen[op];
    } else if ((op & 0xC0) == kOpDiff) {
      Px.r = static_cast<uint8_t>(Px.r + ((op >> 4) & 3) - 2);
      Px.g = static_cast<uint8_t>(Px.g + ((op >> 2) & 3) - 2);
      Px.b = static_cast<uint8_t>(Px.b + (op & 3) - 2);
    } else if ((op & 0xC0) == kOpLuma) {
      uint8_t second;
      if (!Byte(second)) return false;
      const int dg = (op & 0x3F) - 32;
      Px.r = static_cast<uint8_t>(Px.r + dg + ((second >> 4) & 0x0F) - 8);
      Px.g = static_cast<uint8_t>(Px.g + dg);
      Px.b = static_cast<uint8_t>(Px.b + dg + (second & 0x0F) - 8);
    } else {
      Run = op & 0x3F;  // the run's length less one; this pixel is its first
    }
    Seen[(Px.r * 3 + Px.g * 5 + Px.b * 7 + Px.a * 11) % 64] = Px;
    return true;
  }
};

void DecodeQoiEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) {
  uint8_t h[kHeaderSize];
  if (ReadUpTo(Stream, h, kHeaderSize) != static_cast<int64_t>(kHeaderSize) ||
      !ProbeQoi({std::span<const uint8_t>(h, kHeaderSize), Stream.Size()}))
    return Fail(Progress, "not a QOI header");
  const TIEProbeHead head{std::span<const uint8_t>(h, kHeaderSize), Stream.Size()};
  const uint32_t width = head.U32BE(4), height = head.U32BE(8);
  const int channels = h[12];
  if (width > INT32_MAX || height > INT32_MAX) return Fail(Progress, "declares a width or height past 2^31");
  IOParams.SetWidth(static_cast<int>(width));
  IOParams.SetHeight(static_cast<int>(height));
  IOParams.OriginalWidth = static_cast<int>(width);
  IOParams.OriginalHeight = static_cast<int>(height);
  IOParams.BitsPerSample = 8;
  IOParams.SamplesPerPixel = channels;
  IOParams.SetImageCount(1);
  IOParams.UpdateDpi(dpiResetToDefault);
  if (Options.ParamsOnly) return;

  const int w = static_cast<int>(width), hgt = static_cast<int>(height);
  if (!Bitmap || !Bitmap->Allocate(w, hgt, ie24RGB)) return Fail(Progress, kIENoRoomReason);
  // Alpha is kept only where a pixel is not opaque, so the mask is made at the first such pixel.
  const bool wantsAlpha = channels == 4 && !Options.IgnoreAlpha;
  bool hasAlpha = false;
  TQoiContext in(Stream);
  Progress.per1 = 100.0 / hgt;
  int lastPercent = -1;
  for (int y = 0; y < hgt; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap->GetScanline(y));
    if (!row) return Fail(Progress, kIENoRoomReason);
    for (int x = 0; x < w; ++x) {
      if (!in.Next()) return Fail(Progress, "truncated after row " + std::to_string(y));
      row[3 * x] = in.Px.b;
      row[3 * x + 1] = in.Px.g;
      row[3 * x + 2] = in.Px.r;
      if (wantsAlpha && in.Px.a != 255 && !hasAlpha) {
        if (!Mask) Mask = std::make_unique<TIEMask>();
        Mask->AllocateBits(w, hgt, 8, 255, true);
        Mask->SetFull(false);
        hasAlpha = true;
      }
      if (hasAlpha) {
        uint8_t* alpha = Mask->GetScanline(y);
        if (!alpha) return Fail(Progress, kIENoRoomReason);
        alpha[x] = in.Px.a;
      }
    }
    if (!ReportProgress(Progress, static_cast<int>((y + 1) * Progress.per1), lastPercent)) return;
  }
  if (hasAlpha) Mask->SyncRect();
}

}  // namespace

// A run byte repeats the previous pixel up to 62 times.
const TIEReaderDescriptor kQoiReader{.FileType = iftQOI,
                                     .FullName = "Quite OK Image",
                                     .Extensions = "QOI",
                                     .Probe = ProbeQoi,
                                     .ProbeOrder = 1200,
                                     .Decode = DecodeQoiEntry,
                                     .Expansion = IERunLengthExpansion(62, 1)};

}  // namespace ie
