// TIFF strip and tile decompression, one row at a time: none, CCITT modified Huffman, Group 3 and Group 4 fax,
// LZW (also the old least-significant-bit-first variant), deflate, PackBits and SGILog (tiffluv.h), the
// codings of tiffcodecs.h (ZSTD, LZMA, WebP, LERC, JBIG), and the widening of samples below 8 bits to one byte
// each.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/formats/ccitt.h"
#include "platform/core/sysutils.h"

namespace ie {

// zlib reports a failure that is not about the data (set-up, tear-down, a state error).
class EZDecompressionError : public vcl::Exception {
 public:
  using vcl::Exception::Exception;
};

// The tags that steer decompression.
struct TTIFFCoding {
  int Compression = 1;      // 259
  int BitsPerSample = 1;    // 258
  int Photometric = 2;      // 262
  int FillOrder = 1;        // 266: 1 or 2
  int T4Options = 0;        // 292
  int Samples = 1;          // 277, in one block's rows (1 for separate planes)
  int SampleFormat = 1;     // 339
  bool Planar = false;      // 284 is 2
  int LercCompression = 0;  // LercParameters value 1: 0 none, 1 deflate, 2 ZSTD over the LERC blob
};

// State of one strip or tile while its rows are decoded; Begin starts a block.
struct TTIFFBlockState {
  uint8_t* Source = nullptr;  // the block's bytes; decompression of uncompressed data may reverse bits in place
  int64_t SourceSize = 0;
  int64_t Consumed = 0;            // bytes taken so far (none, PackBits, SGILog)
  bool SourceReversed = false;     // PackBits data of fill order 2 has had its bits reversed in place
  int64_t BitPos = 0;              // bits taken so far (fax)
  TFaxLines Fax;                   // the previous fax row's changes, all white at the start
  std::unique_ptr<uint8_t[]> Whole;  // the whole block decoded at once (LZW, deflate), made on the first row
  int64_t WholeSize = 0;
  int64_t WholeCapacity = 0;         // kept from block to block, so that fresh pages are not touched again
  bool WholeDone = false;
  bool WholeOk = true;               // the whole-block decoder's result
  const char* Fault = nullptr;       // why the block's data does not give all its rows; null while it does
  int64_t GoodRows = -1;             // with a fault, the rows given whole before it, when the decoder knows

  void Begin(uint8_t* Data, int64_t Size);
};

// The fault of a block whose data ends before its rows do.
extern const char* const kTIFFDataEndsEarly;

// Whether the coding decodes a block whole on its first row (LZW, deflate, the codings of tiffcodecs.h).
bool TIFFWholeBlockCoding(int Compression);

// Decodes a block of such a coding whole, as its first row would (the block's state is all it touches, so
// that blocks may be decoded ahead of their rows on other threads). Raises what DecompressRow raises.
void DecodeTIFFBlock(TTIFFBlockState& Block, int64_t RowLength, int Width, int Rows, const TTIFFCoding& Coding);

// Bytes a row buffer must hold for rows of RowLength bytes and Width pixels: room for the fax row and for
// samples widened to a byte each.
int64_t TIFFRowBufferSize(int64_t RowLength, int Width, const TTIFFCoding& Coding);

// Decodes row Row (counted from the block's first row; rows come in order) of a block of Rows rows into
// RowBuffer, which holds TIFFRowBufferSize bytes, and widens sub-byte samples. RowData receives the row:
// RowBuffer, or for data of 8 bits and more a place in the block's source or decoded data. False when the LZW
// data is corrupt (a code past the table after a clear code, or a table that overflows), or when the block's
// decoded data cannot be allocated. Raises EZDecompressionError for zlib failures that are not data errors.
bool DecompressRow(int Row, uint8_t* RowBuffer, uint8_t*& RowData, TTIFFBlockState& Block, int64_t RowLength,
                   int Width, int Rows, const TTIFFCoding& Coding);

// The decompression of DecompressRow without the widening: RowLength bytes (for fax rows (Width + 7) / 8).
bool DecodeTIFFRow(int Row, uint8_t* RowBuffer, uint8_t*& RowData, TTIFFBlockState& Block, int64_t RowLength,
                   int Width, int Rows, const TTIFFCoding& Coding);

// Widens a decoded row in place: 4-bit samples to two bytes per byte (2 x RowLength bytes), 2-, 3-, 5-, 6- and
// 7-bit samples of non-fax rows to Width bytes; samples other than palette indices are then scaled to 0..255
// (2 and 4 bits exactly, 7 bits doubled, 3, 5 and 6 bits rounded).
void WidenTIFFSamples(uint8_t* Row, int64_t RowLength, int Width, const TTIFFCoding& Coding);

}  // namespace ie
