// DecodeGif and the composited GIF load over arbitrary bytes.
//
// The frame read is IOParams index (last byte of the input) mod 4. A parameters-only read comes first, then
// the pixels, within the decode limits of a load. Checks: the bitmap's recorded size and format match the parameters and
// its storage, a mask has the frame's size, two reads give the same picture, and stepping to the frame with
// the frame cache gives what a load without the cache gives.
#include <algorithm>
#include <string>

#include "fuzz_registry.h"
#include "imaging/formats/gif.h"
#include "imaging/model/iedump.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"

namespace {

using namespace ie;

struct TRun {
  bool Aborting = false;
  TProgressRec Progress;
  TIOParams Params{nullptr};
  TRun(int Index) {
    Progress.Aborting = &Aborting;
    Params.SetImageIndex(Index);
  }
};

std::string Checksum(TIEBitmap& Bitmap) {
  TIEDumpImage dump;
  if (!IEDumpImage(Bitmap, dump)) return "-";
  const std::string pam = IEDumpToPAM(dump);
  return std::to_string(IECrc32(pam.data(), pam.size()));
}

// The recorded size and format against the storage.
void CheckStorage(TIEBitmap& Bitmap) {
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  IE_FUZZ_CHECK(Bitmap.BitCount() == IEBitsPerPixel[pf]);
  IE_FUZZ_CHECK(Bitmap.RowLen() == IERowLen(Bitmap.Width(), Bitmap.BitCount()));
  if (TIEBitmap* alpha = Bitmap.AlphaChannelOpt()) {
    IE_FUZZ_CHECK(alpha->Width() == Bitmap.Width() && alpha->Height() == Bitmap.Height());
    IE_FUZZ_CHECK(alpha->PixelFormat() == ie8g);
  }
}

// One frame as stored; returns its checksum ("" when the read failed).
std::string ReadStored(const uint8_t* Data, size_t Size, int Index) {
  vcl::TReadOnlyMemoryStream s(Data, static_cast<int64_t>(Size));
  const iefuzz::TFuzzLimits limits(s, kGifReader.Expansion);
  TRun run(Index);
  TIEBitmap bmp;
  std::unique_ptr<TIEMask> mask;
  int frames = -1;
  DecodeGif(s, &bmp, frames, false, mask, false, run.Progress, run.Params);
  if (run.Aborting) return "";
  const TIEPixelFormat pf = bmp.PixelFormat();
  IE_FUZZ_CHECK(pf == ie1g || pf == ie8p || pf == ie24RGB);
  IE_FUZZ_CHECK(pf != ie1g || run.Params.BitsPerSample == 1);
  IE_FUZZ_CHECK(bmp.Width() == run.Params.Width() && bmp.Height() == run.Params.Height());
  IE_FUZZ_CHECK(run.Params.ColorMapCount() == 1 << run.Params.BitsPerSample);
  IE_FUZZ_CHECK(frames == run.Params.ImageCount() && Index < frames);
  CheckStorage(bmp);
  if (mask) {
    IE_FUZZ_CHECK(run.Params.GIF_FlagTranspColor);
    IE_FUZZ_CHECK(mask->Width() == bmp.Width() && mask->Height() == bmp.Height() && mask->BitsPerPixel() == 8);
    IE_FUZZ_CHECK(!mask->Full());
  }
  return Checksum(bmp);
}

// Frame Index as a player shows it, loading frames 0 up to it one after the other through the cache when
// Stepping.
std::string ReadComposited(const uint8_t* Data, size_t Size, int Index, bool Stepping, int WinWidth, int WinHeight) {
  TIEGifFrameCache cache;
  TIEBitmap target;
  bool aborted = false;
  for (int i = Stepping ? 0 : Index; i <= Index; ++i) {
    vcl::TReadOnlyMemoryStream s(Data, static_cast<int64_t>(Size));
    const iefuzz::TFuzzLimits limits(s, kGifReader.Expansion);
    TRun run(i);
    target.RemoveAlphaChannel();
    const int frames = IELoadGif(s, "fuzz.gif", target, run.Params, run.Progress, cache, Stepping);
    aborted = run.Aborting;
    IE_FUZZ_CHECK(cache.MergedBmp == nullptr || (Stepping && frames > 1 && !aborted));
    if (!target.IsEmpty()) CheckStorage(target);
    if (!aborted && frames > 1) IE_FUZZ_CHECK(target.Width() >= WinWidth && target.Height() >= WinHeight);
  }
  return (aborted ? "aborted " : "") + Checksum(target);
}

void FuzzGif(const uint8_t* Data, size_t Size) {
  IEGlobalSettings().SetAutoLocateOnDisk(false);
  const int index = Size > 0 ? Data[Size - 1] % 4 : 0;

  // Parameters of every frame up to the selected one.
  int winWidth = 0, winHeight = 0;
  for (int i = 0; i <= index; ++i) {
    vcl::TReadOnlyMemoryStream s(Data, static_cast<int64_t>(Size));
    TRun run(i);
    std::unique_ptr<TIEMask> mask;
    int frames = -1;
    DecodeGif(s, nullptr, frames, false, mask, true, run.Progress, run.Params);
    IE_FUZZ_CHECK(!mask);
    if (run.Aborting) return;
    IE_FUZZ_CHECK(frames == run.Params.ImageCount());
    winWidth = run.Params.GIF_WinWidth;
    winHeight = run.Params.GIF_WinHeight;
  }

  IE_FUZZ_CHECK(ReadStored(Data, Size, index) == ReadStored(Data, Size, index));
  // The cache keeps the screen of the earlier steps outside the budget of the next read, so near the limits
  // only the load without it may be refused.
  const std::string whole = ReadComposited(Data, Size, index, false, winWidth, winHeight);
  IE_FUZZ_CHECK(whole == ReadComposited(Data, Size, index, true, winWidth, winHeight) ||
                whole.starts_with("aborted"));
}

}  // namespace

IE_FUZZ_HARNESS(gif, FuzzGif);
