// Fuzzing a reader of single pictures: a parameters-only read first, then two full reads, all within the
// decode limits of a load (TFuzzLimits). Checks: a picture of a size above 0 whose parameters could be read
// loads, with that size, unless the limits refuse it or its data is cut short (a failure that tells the rows
// decoded, within the picture, and says so); the bitmap's recorded size and format match the
// parameters and its storage; a mask has the picture's size and 8 bits and is not empty; the two reads give
// the same picture.
#pragma once
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "fuzz_registry.h"
#include "imaging/model/iedump.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace iefuzz {

// One reader call: stream, target, parameters, preview flag, progress, mask.
using TReaderCall = std::function<void(vcl::TStream&, ie::TIEBitmap*, ie::TIOParams&, bool, ie::TProgressRec&,
                                       std::unique_ptr<ie::TIEMask>&)>;

struct TReaderRun {
  bool Ok = false;
  int Width = 0, Height = 0;
  std::string Checksum;
  int64_t Limit = 0;  // the most pixels the read could hold
  int DecodedRows = -1;  // of a read that failed: the rows it decoded whole, -1 when it cannot tell
  std::string Reason;

  // A failure that the limits explain: the picture's pixels were more than the read could hold.
  bool Refused() const { return !Ok && int64_t{Width} * Height > Limit; }
  // A failure of data cut short: the read tells how many rows it decoded.
  bool Cut() const { return !Ok && DecodedRows >= 0; }
};

// EmptyMask: a mask of only transparent pixels is a valid result (an icon may be wholly transparent).
inline TReaderRun RunReader(const uint8_t* Data, size_t Size, const TReaderCall& Read, double Expansion, int Index,
                            bool Preview, std::initializer_list<ie::TIEPixelFormat> Formats, bool EmptyMask = false) {
  vcl::TReadOnlyMemoryStream s(Data, static_cast<int64_t>(Size));
  const TFuzzLimits limits(s, Expansion);
  bool aborting = false;
  ie::TProgressRec progress;
  progress.Aborting = &aborting;
  std::string reason;
  progress.Reason = &reason;
  ie::TIOParams params(nullptr);
  params.SetImageIndex(Index);
  ie::TIEBitmap bmp;
  std::unique_ptr<ie::TIEMask> mask;
  Read(s, Preview ? nullptr : &bmp, params, Preview, progress, mask);
  TReaderRun run{!aborting, params.Width(), params.Height(), "", limits.Limit(), aborting ? params.DecodedRows : -1,
                 reason};
  if (run.Cut()) IE_FUZZ_CHECK(run.DecodedRows <= run.Height);
  if (!run.Ok || Preview) return run;
  const ie::TIEPixelFormat pf = bmp.PixelFormat();
  IE_FUZZ_CHECK(std::find(Formats.begin(), Formats.end(), pf) != Formats.end());
  IE_FUZZ_CHECK(bmp.Width() == params.Width() && bmp.Height() == params.Height());
  IE_FUZZ_CHECK(bmp.BitCount() == ie::IEBitsPerPixel[pf]);
  IE_FUZZ_CHECK(bmp.RowLen() == ie::IERowLen(bmp.Width(), bmp.BitCount()));
  if (mask) {
    IE_FUZZ_CHECK(mask->Width() == bmp.Width() && mask->Height() == bmp.Height() && mask->BitsPerPixel() == 8);
    IE_FUZZ_CHECK(EmptyMask || !mask->IsEmpty());
    if (!bmp.AlphaFromMask(mask.get())) return run;  // no room for the channel: nothing more to compare
  }
  ie::TIEDumpImage dump;
  IE_FUZZ_CHECK(ie::IEDumpImage(bmp, dump));
  const std::string pam = ie::IEDumpToPAM(dump);
  run.Checksum = std::to_string(ie::IECrc32(pam.data(), pam.size()));
  return run;
}

// A parameters-only read, then two full reads: the full read keeps the preview's size and repeats exactly.
// For readers whose data can fail after a good header (cut or damaged pixel data).
inline void CheckPreviewAndRepeat(const uint8_t* Data, size_t Size, const TReaderCall& Read, double Expansion,
                                  std::initializer_list<ie::TIEPixelFormat> Formats, bool EmptyMask = false) {
  const TReaderRun preview = RunReader(Data, Size, Read, Expansion, 0, true, Formats, EmptyMask);
  if (!preview.Ok) return;
  const TReaderRun first = RunReader(Data, Size, Read, Expansion, 0, false, Formats, EmptyMask);
  if (!first.Ok) return;
  IE_FUZZ_CHECK(first.Width == preview.Width && first.Height == preview.Height);
  const TReaderRun second = RunReader(Data, Size, Read, Expansion, 0, false, Formats, EmptyMask);
  IE_FUZZ_CHECK(second.Ok && second.Checksum == first.Checksum);
}

// A parameters-only read, then two full reads of frame Index, which must agree; a full read that succeeds keeps
// the size the parameters gave. For readers over libraries whose coded data may fail after a good header.
inline void CheckFrameReadsAgree(const uint8_t* Data, size_t Size, const TReaderCall& Read, double Expansion,
                                 int Index, std::initializer_list<ie::TIEPixelFormat> Formats) {
  const TReaderRun header = RunReader(Data, Size, Read, Expansion, Index, true, Formats);
  const TReaderRun first = RunReader(Data, Size, Read, Expansion, Index, false, Formats);
  const TReaderRun second = RunReader(Data, Size, Read, Expansion, Index, false, Formats);
  IE_FUZZ_CHECK(first.Ok == second.Ok && first.Checksum == second.Checksum);
  if (!first.Ok) return;
  IE_FUZZ_CHECK(header.Ok && first.Width == header.Width && first.Height == header.Height);
}

inline void FuzzReader(const uint8_t* Data, size_t Size, const TReaderCall& Read, double Expansion,
                       std::initializer_list<ie::TIEPixelFormat> Formats, int Index = 0) {
  const TReaderRun preview = RunReader(Data, Size, Read, Expansion, Index, true, Formats);
  if (!preview.Ok) return;
  const TReaderRun first = RunReader(Data, Size, Read, Expansion, Index, false, Formats);
  IE_FUZZ_CHECK(first.Ok == (preview.Width > 0 && preview.Height > 0) || first.Refused() ||
                (first.Cut() && first.Reason.starts_with("truncated after row ")));
  if (!first.Ok) return;
  IE_FUZZ_CHECK(first.Width == preview.Width && first.Height == preview.Height);
  const TReaderRun second = RunReader(Data, Size, Read, Expansion, Index, false, Formats);
  IE_FUZZ_CHECK(second.Ok && second.Checksum == first.Checksum);
}

// A table reader of frames over a library (HEIF and AVIF, JPEG XL) through CheckFrameReadsAgree: bits 0-1 of the
// last byte choose the frame, bit 2 the native pixel formats, bit 3 applies the file's orientation; an alpha
// channel has the picture's size.
inline void CheckLibraryFrames(const uint8_t* Data, size_t Size, const ie::TIEReaderDescriptor& Reader,
                               std::initializer_list<ie::TIEPixelFormat> Formats) {
  const uint8_t last = Size > 0 ? Data[Size - 1] : 0;
  const auto read = [last, &Reader](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool paramsOnly,
                                    ie::TProgressRec& r, std::unique_ptr<ie::TIEMask>& m) {
    const ie::TIEReadOptions options{.ParamsOnly = paramsOnly};
    p.NativePixelFormat = (last & 4) != 0;
    p.SetEnableAdjustOrientation((last & 8) != 0);
    Reader.Decode(s, b, p, r, options, m);
    if (b && b->HasAlphaChannel())
      IE_FUZZ_CHECK(b->AlphaChannel()->Width() == b->Width() && b->AlphaChannel()->Height() == b->Height());
  };
  CheckFrameReadsAgree(Data, Size, read, Reader.Expansion, last & 3, Formats);
}

}  // namespace iefuzz
