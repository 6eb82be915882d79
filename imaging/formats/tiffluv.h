// SGI LogLuv pictures in TIFF (compression 34676, SGILog, run-length coded, and 34677, SGILog24, three bytes
// a pixel; photometric 32844, LogL, luminance only, and 32845, LogLuv, luminance and CIE u'v' chroma): the
// decompression of a row and its values to display samples. Internal to the TIFF reader.
#pragma once
#include <cstdint>

namespace ie {

struct TTIFFBlockState;

enum : int { kTIFFSGILog = 34676, kTIFFSGILog24 = 34677 };
enum : int { kTIFFLogL = 32844, kTIFFLogLuv = 32845 };

bool IsTIFFSGILog(int Compression);

// The bytes of a decoded row of Width pixels: one 16-bit LogL value (LogL) or one 32-bit LogLuv value (LogLuv;
// the 24-bit values of SGILog24 widened, luminance in bits 14 to 23, chroma index in bits 0 to 13), in the
// host's byte order.
int64_t TIFFLogLuvRowBytes(int64_t Width, int Photometric);

// Decodes row Index of the block (rows come in order: each row is coded on its own, SGILog as one run-length
// coded string per byte of the values, most significant first) into Row, RowLength bytes (TIFFLogLuvRowBytes);
// data that ends before the row does sets the block's fault.
void DecodeTIFFLogLuvRow(int Index, uint8_t* Row, int64_t RowLength, TTIFFBlockState& Block, int Compression,
                         int Photometric);

// Count decoded values to display samples: linear luminance (LogL) or CIE XYZ (LogLuv, whose neutral is the
// equal-energy white) through the sRGB primaries white-balanced to that neutral, then the sRGB curve,
// clipped to 0..65535; LogLuv gives red, green, blue.
void LogLToGrey16(const uint8_t* In, uint16_t* Out, int Count);
void LogLuvToRGB16(const uint8_t* In, bool Packed24, uint16_t* Out, int Count);

}  // namespace ie
