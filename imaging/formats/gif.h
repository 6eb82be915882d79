// GIF pictures and animations, and the LZW decoder they share with old TIFF strips.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "imaging/model/iedefs.h"
#include "imaging/model/ieparams.h"

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIEMask;
struct TIEGifStreamMap;
struct TProgressRec;
struct TIEReaderDescriptor;

// Reads frame IOParams.GIF_ImageIndex as stored; FrameCount receives the number of frames of the stream;
// Mask the transparency (unless IgnoreAlpha). Preview fills IOParams only. Failure sets *Progress.Aborting.
void DecodeGif(vcl::TStream& Stream, TIEBitmap* Bitmap, int& FrameCount, bool IgnoreAlpha,
               std::unique_ptr<TIEMask>& Mask, bool Preview, TProgressRec& Progress, TIOParams& IOParams);

extern const TIEReaderDescriptor kGifReader;

// Decodes the LZW data of one frame into Width x Height bytes of Output, one byte per pixel, placing the rows
// in interlaced order when Interlaced. The stream stands at the minimum-code-size byte followed by the data
// sub-blocks; with Raw the minimum code size is 8 and the rest of the stream is the code data, without
// sub-blocks (old TIFF LZW strips). Pixels the data does not reach are 0. False, with the stream back where it
// was, for a bad minimum code size, a code above the next free one, an end code right after a clear code with
// data left over, or a raw stream without data.
bool GifLzwDecode(vcl::TStream& Stream, int Height, int Width, bool Raw, uint8_t* Output, bool Interlaced);

// The input front's one-entry cache of the composited logical screen.
struct TIEGifFrameCache {
  std::unique_ptr<TIEBitmap> MergedBmp;   // the composited picture
  std::string MergedName;                 // the file it came from
  int MergedIndex = -1;                   // the frame it shows
  TIEGIFAction MergedAction = ioGIF_None;  // pending disposal of that frame
  int MergedBG[4] = {0, 0, 0, 0};         // that frame's rectangle: x, y, width, height
  TIEPixelFormat MergedPF = ieNull;       // highest pixel format among the frames read
  std::unique_ptr<TIEBitmap> MergedRestore;  // the screen to return to when the pending disposal restores
  std::shared_ptr<const TIEGifStreamMap> Map;  // the walk of that file, so that a step reads one frame
  std::shared_ptr<void> Other;  // the composing state of another format's animation (WebP), kept the same way
  TIEGifFrameCache();
  ~TIEGifFrameCache();
  void Clear();
};

// The GIF load of the input front: frame IOParams.GIF_ImageIndex of the stream into Target, as stored when
// GIF_RAWLoad is set, otherwise frames 0 up to it composited on the logical screen (Cache consulted when
// UseCache). Returns the frame count; failure sets *Progress.Aborting.
int IELoadGif(vcl::TStream& Stream, const std::string& FileName, TIEBitmap& Target, TIOParams& IOParams,
              TProgressRec& Progress, TIEGifFrameCache& Cache, bool UseCache);

}  // namespace ie
