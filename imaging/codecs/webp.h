// WebP pictures and animations, decoded by libwebp (libwebpdemux walks the container).
#pragma once
#include <memory>
#include <string>

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIOParams;
struct TIEProbeHead;
struct TIEReaderDescriptor;
struct TProgressRec;

// Reads picture IOParams.ImageIndex() of the file: a still picture as stored, a frame of an animation as a
// player shows it (frames 0 up to it composed on the canvas).
extern const TIEReaderDescriptor kWebpReader;

// The WebP load of the input front: frame IOParams.ImageIndex() of the stream into Target, as the descriptor
// reads it; with UseCache the canvas of an animation stays in Cache (the front's frame cache) for the next load,
// which continues from it when it is of the same file and shows that frame or the one before. Returns the
// frame count; failure sets *Progress.Aborting.
int IELoadWebp(vcl::TStream& Stream, const std::string& FileName, TIEBitmap& Target, TIOParams& IOParams,
               TProgressRec& Progress, std::shared_ptr<void>& Cache, bool UseCache);

// "RIFF", a size and "WEBP".
bool ProbeWebp(const TIEProbeHead& Head);

}  // namespace ie
