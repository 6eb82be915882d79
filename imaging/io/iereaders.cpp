#include "imaging/io/iereaders.h"

#include <array>

#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/jpeg2000.h"
#include "imaging/codecs/png.h"
#include "imaging/contract/ielimits.h"
#include "imaging/formats/bmp.h"
#include "imaging/formats/dicom.h"
#include "imaging/formats/gif.h"
#include "imaging/formats/ico.h"
#include "imaging/formats/pcx.h"
#include "imaging/formats/psd.h"
#include "imaging/formats/pxm.h"
#include "imaging/formats/tga.h"
#include "imaging/formats/tiff.h"
#include "imaging/io/iehooks.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

const auto kReaders = std::to_array<const TIEReaderDescriptor*>({
    &kBmpReader,
    &kIcoReader,
    &kCurReader,
    &kGifReader,
    &kPcxReader,
    &kDcxReader,
    &kPxmReader,
    &kWbmpReader,
    &kTgaReader,
    &kPsdReader,
    &kPngReader,
    &kJpegReader,
    &kTiffReader,
    &kJp2Reader,
    &kJ2kReader,
    &kDicomReader,
});

}  // namespace

std::span<const TIEReaderDescriptor* const> IEReaders() { return kReaders; }

const TIEReaderDescriptor* IEReaderOfType(TIOFileType FileType) {
  for (const TIEReaderDescriptor* reader : kReaders)
    if (reader->FileType == FileType) return reader;
  return nullptr;
}

void IEReadPicture(TIOFileType FileType, vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress, TIEReadOptions Options, std::unique_ptr<TIEMask>& Mask) {
  IEInstallReaderHooks();
  const TIEReaderDescriptor* reader = IEReaderOfType(FileType);
  if (!reader) return Fail(Progress, "the format has no reader");
  if (Options.BlockSize == 0) Options.BlockSize = Stream.Size();
  const TIEDecodeLimits limits(Stream, reader->Expansion);
  reader->Decode(Stream, Bitmap, IOParams, Progress, Options, Mask);
  limits.Explain(Progress);
}

int IEFrameCount(TIOFileType FileType, vcl::TStream& Stream) {
  const TIEReaderDescriptor* reader = IEReaderOfType(FileType);
  if (!reader) return 0;
  return reader->FrameCount ? reader->FrameCount(Stream) : 1;
}

}  // namespace ie
