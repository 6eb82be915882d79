// Converting a picture file row by row: the rows its reader decodes go to a writer through a bounded buffer,
// so that no whole bitmap is held. For readers that deliver their rows top-down once (JPEG, PNG without
// interlace, TIFF strips, BMP stored top-down, PNM/PAM, QOI, farbfeld) and writers that take them so (PNG
// without interlace, JPEG, TIFF, PAM/PNM; WebP, AVIF, HEIC and JPEG XL into their library's own picture). The
// reader runs on the calling thread, the writer on one of its own.
#pragma once
#include <cstdint>
#include <string>

#include "imaging/contract/iewriter.h"

namespace ie {

struct TIERowConvert {
  std::string Path;  // the file, its format found by content
  int Index = 0;     // the frame or page
  const TIEWriterDescriptor* Writer = nullptr;
  TIEWriteOptions Options;
  // Written upright (orientation 1): the picture is converted row by row only when it needs no turn.
  bool Upright = false;
  // The most bytes of rows waiting between the reader and the writer (at least two rows wait).
  int64_t BufferBytes = int64_t{4} << 20;
};

struct TIERowConvertResult {
  bool Written = false;
  // Why the picture was not written row by row: it takes the whole picture, or the read or write failed (a
  // load of the whole picture then says why in full). Rows may have gone to the output: the caller discards
  // it.
  std::string Reason;
  int Width = 0, Height = 0;
};

class TIEBitmap;
class TIOParams;

// A picture that its reader gives as 24-bit RGB although the file holds one grey sample (8-bit PGM, a grey
// PAM) becomes 8-bit grey again when every pixel is grey, so that a writer that holds grey writes grey (one
// sample a pixel instead of three); one that does not spreads it back to the same RGB. False when it stays.
bool IEGreyFromRgb(TIEBitmap& Bitmap, const TIOParams& Params);

// Reads the picture at the file and writes it into Out as a load of its own pixel format and the writer would,
// byte for byte, with a grey picture that the reader gives as RGB (8-bit PGM) written as grey.
TIERowConvertResult IEConvertRows(const TIERowConvert& Request, TIEWriteSink& Out);

}  // namespace ie
