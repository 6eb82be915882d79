// Windows and OS/2 bitmaps (BMP, DIB, RLE).
#pragma once
#include <cstdint>
#include <memory>

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIOParams;
class TIEMask;
struct TProgressRec;
struct TIEReaderDescriptor;

// Reads the bitmap at the stream's position (the file header, or the info header when Headerless or
// IOParams.IsResource) into Bitmap and IOParams. BlockSize is the size of the data in bytes (0 = unknown).
// AlphaMask receives one 8-bit alpha value per pixel when the picture carries transparency (unless
// IgnoreAlpha). Failure sets *Progress.Aborting; no exception of its own.
void DecodeBmp(vcl::TStream& Stream, TIEBitmap* Bitmap, int64_t BlockSize, TIOParams& IOParams,
               TProgressRec& Progress, bool Preview, bool Headerless, std::unique_ptr<TIEMask>& AlphaMask,
               bool IgnoreAlpha);

extern const TIEReaderDescriptor kBmpReader;

}  // namespace ie
