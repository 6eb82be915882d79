/*
 * Recognises and decodes farbfeld pictures, and publishes both abilities through one reader
 * descriptor. The decoder reads the header from the stream, puts it through the same probe that
 * the descriptor offers, and fills the parameters before it touches any pixels. Pixels then pass
 * one row at a time from stored bytes to host-order samples to the bitmap, with a mask created
 * only once a pixel needs one. Failures go through the progress record, and rows already written
 * stay in the bitmap.
 */
#include "imaging/formats/farbfeld.h"

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/ierowops.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

constexpr size_t kHeaderSize = 16;

// Zero widths and heights are refused here, which the decoder relies on when it divides by the
// height.
bool ProbeFarbfeld(const TIEProbeHead& Head) {
  return Head.Has(kHeaderSize) && Head.Equals(0, "farbfeld") && Head.U32BE(8) > 0 && Head.U32BE(12) > 0;
}

// The picture in 16-bit RGB with NativePixelFormat, else in 8 bits (the high byte of each sample, as the
// format's own tools reduce it); the alpha samples' high bytes into the mask unless every pixel is opaque.
void DecodeFarbfeldEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                         const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) {
  uint8_t h[kHeaderSize];
  const TIEProbeHead head{std::span<const uint8_t>(h, kHeaderSize), Stream.Size()};
  // The head is a view of h, so its fields are valid only after this read has filled the array.
  if (ReadUpTo(Stream, h, kHeaderSize) != static_cast<int64_t>(kHeaderSize) || !ProbeFarbfeld(head))
    return Fail(Progress, "not a farbfeld header");
  const uint32_t width = head.U32BE(8), height = head.U32BE(12);
  // Both sizes are cast to int below, so 0x80000000 would turn negative.
  if (width > INT32_MAX || height > INT32_MAX) return Fail(Progress, "declares a width or height past 2^31");
  IOParams.SetWidth(static_cast<int>(width));
  IOParams.SetHeight(static_cast<int>(height));
  IOParams.OriginalWidth = static_cast<int>(width);
  IOParams.OriginalHeight = static_cast<int>(height);
  IOParams.BitsPerSample = 16;
  IOParams.SamplesPerPixel = 4;
  IOParams.SetImageCount(1);
  IOParams.UpdateDpi(dpiResetToDefault);
  if (Options.ParamsOnly) return;

  const int w = static_cast<int>(width), hgt = static_cast<int>(height);
  const bool native = IOParams.NativePixelFormat;
  if (!Bitmap || !Bitmap->Allocate(w, hgt, native ? ie48RGB : ie24RGB)) return Fail(Progress, kIENoRoomReason);
  std::vector<uint8_t> stored(static_cast<size_t>(w) * 8);
  std::vector<uint16_t> samples(static_cast<size_t>(w) * 4);
  bool hasAlpha = false;
  Progress.per1 = 100.0 / hgt;
  int lastPercent = -1;
  for (int y = 0; y < hgt; ++y) {
    // Here y equals the number of complete rows: a short read at y = 5 means rows 0 to 4 were
    // stored.
    if (ReadUpTo(Stream, stored.data(), static_cast<int64_t>(stored.size())) != static_cast<int64_t>(stored.size()))
      return Fail(Progress, "truncated after row " + std::to_string(y));
    IEBigEndian16(stored.data(), samples.data(), static_cast<int64_t>(samples.size()));
    void* row = Bitmap->GetScanline(y);
    if (!row) return Fail(Progress, kIENoRoomReason);
    for (int x = 0; x < w; ++x) {
      const uint16_t* s = &samples[4 * static_cast<size_t>(x)];
      if (native) {
        static_cast<TRGB48*>(row)[x] = TRGB48{s[0], s[1], s[2]};
      } else {
        // TRGB takes blue first, unlike TRGB48 above, hence the reversed sample order.
        static_cast<TRGB*>(row)[x] = TRGB{static_cast<uint8_t>(s[2] >> 8), static_cast<uint8_t>(s[1] >> 8),
                                          static_cast<uint8_t>(s[0] >> 8)};
      }
      // Only the high byte decides: 0xFF00 counts as opaque, while 0xFEFF gives 254 and starts the
      // mask. From then on opaque pixels are written too.
      if (Options.IgnoreAlpha || (s[3] >> 8 == 255 && !hasAlpha)) continue;
      if (!hasAlpha) {
        if (!Mask) Mask = std::make_unique<TIEMask>();
        // Pixels passed over before this point are never written to the mask, so they keep the
        // value it is allocated with.
        Mask->AllocateBits(w, hgt, 8, 255, true);
        Mask->SetFull(false);
        hasAlpha = true;
      }
      uint8_t* alpha = Mask->GetScanline(y);
      if (!alpha) return Fail(Progress, kIENoRoomReason);
      alpha[x] = static_cast<uint8_t>(s[3] >> 8);
    }
    // With 200 rows per1 is 0.5, so finishing row 99 reports 50.
    if (!ReportProgress(Progress, static_cast<int>((y + 1) * Progress.per1), lastPercent)) return;
  }
  if (hasAlpha) Mask->SyncRect();
}

}  // namespace

// Uncompressed: eight bytes a pixel.
const TIEReaderDescriptor kFarbfeldReader{.FileType = iftFarbfeld,
                                          .FullName = "farbfeld",
                                          .Extensions = "FF;FARBFELD",
                                          .Probe = ProbeFarbfeld,
                                          .ProbeOrder = 1210,
                                          .Decode = DecodeFarbfeldEntry,
                                          .Expansion = 1.0 / 8};

}  // namespace ie
