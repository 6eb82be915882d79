// TIFF pixel decoding behind DecodeTiff: strips and tiles, chunky and planar data, the predictors and the
// conversion of decoded rows into the bitmap and the alpha mask. Internal to the TIFF reader.
#pragma once
#include <cstdint>

namespace ie {

class TIEBitmap;
class TIEMask;
class TIOParams;
struct TProgressRec;
struct TTIFFReaderContext;
class TIETIFFIFDReader;

// YCbCr by the file's coefficients (YCbCrCoefficients) and reference black and white (ReferenceBlackWhite).
struct TYCbCrCoding {
  bool Own = false;  // the file states coefficients or a range of its own
  double LumaRed = 0.299, LumaGreen = 0.587, LumaBlue = 0.114;
  double Range[6] = {0, 255, 128, 255, 128, 255};
};
TYCbCrCoding ReadYCbCrCoding(TIETIFFIFDReader& Directory);
// Count pixels of Y, Cb, Cr bytes into blue, green, red (In and Out may be the same).
void ConvertYCbCr(const TYCbCrCoding& Coding, const uint8_t* In, uint8_t* Out, int Count);

// Decodes the pixels of the directory the context holds into Bitmap and the context's AlphaChannel (made by
// the caller when wanted; both are given the picture's size here). Failures set the abort flag.
void DecodeTiffPixels(TTIFFReaderContext& Context, TIEBitmap& Bitmap, TProgressRec& Progress, bool IsExifThumb);

// The alpha mask turned upright as AdjustOrientation turns its picture.
void AdjustMaskOrientation(TIEMask& Mask, int Orientation);

// JPEG-compressed data, decoded by the JPEG reader core (tiffjpeg.cpp).
//
// One new-style JPEG strip or tile (compression 7): Data holds its Size bytes, which cover Rows rows of Width
// pixels placed at (Column, Row) of Bitmap, already allocated in its pixel format (rows and columns past the
// bitmap are dropped). Context.JPEGTables holds the JPEGTables bytes (empty when absent),
// Context.PhotometricInterpretation says what the components are (2 RGB kept as is, 5 separated inks written
// inverted, 6 YCbCr converted, 1 or 0 grey) and Context.YCbCrSubSampling their subsampling; Context.Block
// counts the blocks of the picture (0 first, so that tables read once may be kept for the next).
// False when the block cannot be decoded; the caller then sets the abort flag.
bool DecodeTiffJpegBlock(TTIFFReaderContext& Context, const uint8_t* Data, int64_t Size, TIEBitmap& Bitmap,
                         int Column, int Row, int Width, int Rows);
// Old-style JPEG (compression 6, or JPEGInterchangeFormat with another compression): the whole picture into
// Bitmap, which it allocates (ie24RGB). False when it cannot be decoded.
bool DecodeTiffOldJpeg(TTIFFReaderContext& Context, TIEBitmap& Bitmap, TProgressRec& Progress);

}  // namespace ie
