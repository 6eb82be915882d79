// Truevision TGA files.
#pragma once
#include <memory>

namespace vcl {
class TStream;
}

namespace ie {

// Image types and pixel depths the reader accepts.
bool IsTgaImageType(int ImageType);
bool IsTgaPixelDepth(int Depth);

// Content test on the 18-byte header (TGA has no magic): accepted image type and depth, a colour map type of
// 0 or 1, non-zero width and height. The stream position is restored.
bool ProbeTga(vcl::TStream& Stream);

class TIEBitmap;
class TIOParams;
class TIEMask;
struct TProgressRec;
struct TIEReaderDescriptor;

// Reads one TGA picture; AlphaMask receives the alpha samples (unless IgnoreAlpha). Failure sets
// *Progress.Aborting.
void DecodeTga(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool IgnoreAlpha,
               std::unique_ptr<TIEMask>& AlphaMask, bool Preview, TProgressRec& Progress);

extern const TIEReaderDescriptor kTgaReader;

}  // namespace ie
