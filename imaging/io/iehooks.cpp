#include "imaging/io/iehooks.h"

#include "imaging/formats/ico.h"
#include "imaging/formats/metafile.h"
#include "imaging/formats/tiff.h"
#include "imaging/io/ieformats.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// A picture file inside a metafile (an EMF+ image) by its content, through the reader table and so within
// the decode limits of its own bytes.
bool DecodeMetafilePicture(const uint8_t* Data, size_t Size, TIEBitmap& Bitmap) {
  vcl::TReadOnlyMemoryStream stream(Data, static_cast<int64_t>(Size));
  const TIOFileType type = DetectStreamFileType(stream);
  if (type != iftPNG && type != iftJPEG && type != iftGIF && type != iftTIFF && type != iftBMP) return false;
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress;
  InitProgress(progress, nullptr, &aborting, nullptr);
  std::unique_ptr<TIEMask> mask;
  IEReadPicture(type, stream, &Bitmap, params, progress, {}, mask);
  if (aborting) return false;
  if (mask) Bitmap.AlphaFromMask(mask.get());
  return true;
}

}  // namespace

void IEInstallReaderHooks() {
  static const bool installed =
      (IESetEXIFBlockReader(&ReadTiffEXIFBlock), IESetIconDecoder(&DecodeIconForBitmap),
       IESetMetafilePictureDecoder(&DecodeMetafilePicture), true);
  (void)installed;
}

}  // namespace ie
