// Every writer over whatever a reader makes of arbitrary bytes: the input is loaded as a file of any format
// (content detection, native pixel formats when the last byte is odd), then written by each writer of the
// table into memory. Loads run within a pixel limit of 2^16 (the slow encoders, AV1 and JPEG XL, would
// otherwise take most of the time); a larger picture is an ordinary refused load. Checks: a writer succeeds
// or says why; PAM gives the canonical dump; what PNG and TIFF make loads back at the
// picture's size.
#include <string>

#include "fuzz_registry.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/iewriters.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"
#include "imaging/model/iesettings.h"

namespace {

using namespace ie;

std::string Pam(TIEBitmap& Bitmap) {
  TIEDumpImage dump;
  return IEDumpImage(Bitmap, dump) ? IEDumpToPAM(dump) : "";
}

void FuzzWriters(const uint8_t* Data, size_t Size) {
  IEInstallReaderHooks();
  const int64_t saved = IEGlobalSettings().MaxLoadPixels();
  IEGlobalSettings().SetMaxLoadPixels(int64_t{1} << 16);
  TImageIO io;
  io.SetNativePixelFormat(Size > 0 && (Data[Size - 1] & 1));
  const bool loaded = io.LoadFromBuffer(Data, static_cast<int64_t>(Size), iftNone);
  IEGlobalSettings().SetMaxLoadPixels(saved);
  if (!loaded || io.IEBitmap()->IsEmpty()) return;
  TIEBitmap& bitmap = *io.IEBitmap();
  const std::string dump = Pam(bitmap);
  for (const TIEWriterDescriptor* writer : IEWriters()) {
    TIEMemorySink sink;
    TProgressRec progress;
    std::string reason;
    const bool ok = IEWritePicture(*writer, {bitmap, io.Params()}, {}, sink, progress, reason);
    IE_FUZZ_CHECK(ok || !reason.empty());
    if (!ok) continue;
    IE_FUZZ_CHECK(!sink.Bytes.empty());
    const std::string name = writer->Name;
    if (name == "pam") IE_FUZZ_CHECK(std::string(sink.Bytes.begin(), sink.Bytes.end()) == dump);
    if (name != "png" && name != "tiff") continue;
    TImageIO back;
    back.SetNativePixelFormat(true);
    IE_FUZZ_CHECK(back.LoadFromBuffer(sink.Bytes.data(), static_cast<int64_t>(sink.Bytes.size()), iftNone));
    IE_FUZZ_CHECK(back.IEBitmap()->Width() == bitmap.Width() && back.IEBitmap()->Height() == bitmap.Height());
  }
}

}  // namespace

IE_FUZZ_HARNESS(writers, FuzzWriters);
