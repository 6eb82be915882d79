// GIF pictures and animations, and the LZW decoder they share with old TIFF strips.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIOParams;
class TIEMask;
struct TProgressRec;

// Reads frame IOParams.GIF_ImageIndex as stored; FrameCount receives the number of frames of the stream;
// Mask the transparency (unless IgnoreAlpha). Failure sets *Progress.Aborting.
void DecodeGif(vcl::TStream& Stream, TIEBitmap* Bitmap, int& FrameCount, bool IgnoreAlpha,
               std::unique_ptr<TIEMask>& Mask, bool Preview, TProgressRec& Progress, TIOParams& IOParams);

// The input front's one-entry cache of the composited logical screen.
struct TIEGifFrameCache {
  std::unique_ptr<TIEBitmap> MergedBmp;  // the composited picture
  std::string MergedName;                // the file it came from
  int MergedIndex = -1;                  // the frame it shows
  int MergedAction = 0;                  // pending disposal of that frame
  int MergedBG[4] = {0, 0, 0, 0};        // that frame's rectangle: left, top, right, bottom
  int MergedPF = 0;                      // highest pixel format among the frames read
  void Clear();
};

// The GIF load of the input front: frame IOParams.GIF_ImageIndex of the stream into Target, as stored when
// GIF_RAWLoad is set, otherwise frames 0 up to it composited on the logical screen (Cache consulted when
// UseCache). Returns the frame count; failure sets *Progress.Aborting.
int IELoadGif(vcl::TStream& Stream, const std::string& FileName, TIEBitmap& Target, TIOParams& IOParams,
              TProgressRec& Progress, TIEGifFrameCache& Cache, bool UseCache);

}  // namespace ie
