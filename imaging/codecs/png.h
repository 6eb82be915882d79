// PNG pictures, decoded by libpng.
#pragma once

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIOParams;
struct TProgressRec;
struct TIEReaderDescriptor;

extern const TIEReaderDescriptor kPngReader;

// Content test of the active PNG engine: for the built-in decoder, a stream longer than 8 bytes whose first
// 4 bytes are those of the PNG signature; the WIC engine and no engine answer no. The stream position is
// restored.
bool ProbePng(vcl::TStream& Stream);

// Reads the PNG picture at the stream's position into Bitmap and IOParams (only IOParams with Preview), and
// the metadata of a PNG that starts at position 0: text chunks, EXIF, XMP and the ICC profile. Failure sets
// *Progress.Aborting. Raises EIEException "Cannot load PNG into alpha channel" when a picture with alpha is
// read into a bitmap that is itself an alpha channel.
void DecodePng(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
               bool Preview);

}  // namespace ie
