// CCITT fax decoding (ITU-T T.4 one- and two-dimensional coding, T.6): one row at a time.
//
// Rows come out packed 8 pixels per byte, most significant bit first, a set bit white and a clear bit black;
// a row of Width pixels takes (Width + 7) / 8 bytes and starts all white. Bit positions count from the first
// bit of Source; with FillOrder 2 the bits of each source byte are taken least significant first. The decoders
// read nothing at or beyond Size bytes: bits past the end count as 0 and running out of data ends the row.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ie {

// Modified Huffman (one-dimensional rows that each start on a byte boundary): decodes one row from the start
// of Source and returns the bytes it consumed, rounded up to whole bytes.
int64_t DecodeMHRow(uint8_t* Row, const uint8_t* Source, int64_t Size, int FillOrder, int Width);

// One-dimensional T.4 row from bit BitPos; returns the bit position after it. End-of-line codes before the
// first run are passed over; one after it ends the row.
int64_t DecodeG3Row1D(uint8_t* Row, const uint8_t* Source, int64_t Size, int FillOrder, int64_t BitPos, int Width);

// Two-dimensional row (T.4 two-dimensional or T.6) coded against RefLine, the previous row in the same
// packing ((Width + 7) / 8 bytes; all white before the first row); returns the bit position after the row and
// copies the row into RefLine. With EolMode, end-of-line codes (and fill bits before them) are expected: one
// at the start of the row is followed by a bit that selects one-dimensional coding for the row.
int64_t DecodeG3Row2D(uint8_t* Row, const uint8_t* Source, int64_t Size, bool EolMode, int FillOrder,
                      int64_t BitPos, uint8_t* RefLine, int Width);

// CCITT group 4 (T.6): appends the coding of Height rows of Width pixels (packed as above, a set bit white,
// Stride bytes apart) to Out, the first row against an all-white one, ending with the end-of-facsimile-block
// and padded to a whole byte.
void EncodeG4(const uint8_t* Rows, size_t Stride, int Width, int Height, std::vector<uint8_t>& Out);

}  // namespace ie
