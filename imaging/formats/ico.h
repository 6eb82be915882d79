// Windows icon and cursor files.
#pragma once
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

// Content tests: an icon (type 1) or cursor (type 2) directory whose entries all have a zero reserved byte,
// a non-zero data size and data placed after the entry. The stream position is restored.
bool ProbeIco(vcl::TStream& Stream);
bool ProbeCur(vcl::TStream& Stream);

// Reads image IOParams.ICO_ImageIndex of the icon file at the stream's position (with IOParams.IsResource,
// the one image of an icon resource) into Bitmap and IOParams. Bitmap entries hand back their AND mask or
// alpha bytes in AlphaMask (unless IgnoreAlpha; null when every pixel is opaque); PNG entries go through the
// PNG reader, and a file that is really a bitmap through the BMP reader. SourceMode is unused (0). Failure
// sets *Progress.Aborting; raises EIEException "Unsupported pixel format" for a NativePixelFormat read of an
// unusual bit count.
void DecodeIco(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, int SourceMode, bool IgnoreAlpha,
               std::unique_ptr<TIEMask>& AlphaMask, TProgressRec& Progress, bool Preview);
// The same for image IOParams.CUR_ImageIndex of a cursor file, also filling the hot spot. An index out of
// range reads nothing and is no failure. Unless IgnoreAlpha, the mask is always handed back.
void DecodeCur(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool IgnoreAlpha,
               std::unique_ptr<TIEMask>& AlphaMask, TProgressRec& Progress, bool Preview);
// What TIEBitmap::AssignEx runs for an icon graphic: its first image, the mask becoming the alpha channel.
// False when it cannot be read.
bool DecodeIconForBitmap(vcl::TStream& Stream, TIEBitmap& Bitmap);

extern const TIEReaderDescriptor kIcoReader;
extern const TIEReaderDescriptor kCurReader;

}  // namespace ie
