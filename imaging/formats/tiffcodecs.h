// TIFF strip and tile codings decoded by libraries: ZSTD (libzstd), LZMA2 in xz streams (liblzma), WebP
// (libwebp), LERC (liblerc) and, in builds with IE_WITH_JBIG, ISO JBIG (libjbig). Internal to the TIFF reader.
#pragma once
#include <cstdint>

namespace ie {

struct TTIFFCoding;

enum : int { kTIFFJbig = 34661, kTIFFLerc = 34887, kTIFFLzma = 34925, kTIFFZstd = 50000, kTIFFWebP = 50001 };

// Whether this build decodes the compression with a library.
bool TIFFLibraryCoding(int Compression);

// The most bytes one byte of the coding can give (0: no bound but the block's own size, as for WebP, LERC and
// JBIG, whose headers state the block's size and whose constant blocks cost a few bytes whatever their size).
int64_t TIFFLibraryExpansion(int Compression);

// One whole block: Size bytes of Data decoded into Out (OutSize bytes, the block's Width x Rows samples as the
// TIFF stores them, uncompressed); returns the bytes written and sets Fault when the data is damaged or does
// not fit the block. Samples come in the file's byte order (libtiff hands LERC its samples in that order
// too, whatever LERC's own byte order).
int64_t DecodeTIFFLibraryBlock(const uint8_t* Data, int64_t Size, uint8_t* Out, int64_t OutSize, int Width, int Rows,
                               const TTIFFCoding& Coding, const char*& Fault);

}  // namespace ie
