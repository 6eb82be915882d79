// Truevision TGA files.
#pragma once

namespace vcl {
class TStream;
}

namespace ie {

// Image types and pixel depths the reader accepts.
bool IsTgaImageType(int ImageType);
bool IsTgaPixelDepth(int Depth);

// Content test on the 18-byte header: accepted image type and depth, a colour map type of 0 or 1, non-zero
// width and height; a stream that starts like a P2-P6 portable map header is refused (TGA has no magic, and
// those bytes would pass). The stream position is restored.
bool ProbeTga(vcl::TStream& Stream);

}  // namespace ie
