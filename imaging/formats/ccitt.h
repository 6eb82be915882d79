// CCITT fax decoding (ITU-T T.4 one- and two-dimensional coding, T.6): one row at a time.
//
// Rows come out packed 8 pixels per byte, most significant bit first, a set bit white and a clear bit black;
// a row of Width pixels takes (Width + 7) / 8 bytes and starts all white. Bit positions count from the first
// bit of Source; with FillOrder 2 the bits of each source byte are taken least significant first. The decoders
// read nothing at or beyond Size bytes, and never write past a row's bytes, whatever the codes say.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ie {

// The changing elements (the positions where the colour changes, the first from white to black, ending with
// the width repeated) of the previous row of a two-dimensional coding, and room for the current one's.
struct TFaxLines {
  std::vector<int32_t> Reference, Current;
  // An all-white reference row of Width pixels, the state before a strip's first row.
  void Reset(int Width);
};

// Where a row's bits end, and why it is damaged: null when its codes were sound and its runs reached exactly
// its width; otherwise one of the faults below, and the row holds what decoded before the fault.
struct TFaxRow {
  int64_t BitPos = 0;
  const char* Fault = nullptr;
};
extern const char* const kFaxBadCode;         // bits that are no code, or a change left of the last one
extern const char* const kFaxLongRow;         // runs past the row's width
extern const char* const kFaxEarlyEndOfLine;  // an end of line before the row's width
extern const char* const kFaxDataEnds;        // the data ends (or the end of the block comes) first

// Modified Huffman: one-dimensional rows that each start on a byte boundary; BitPos of the next row is
// rounded up to whole bytes. Lines is not used by the one-dimensional decoders.
TFaxRow DecodeMHRow(uint8_t* Row, const uint8_t* Source, int64_t Size, int FillOrder, int64_t BitPos, int Width,
                    TFaxLines& Lines);

// One-dimensional T.4 row from bit BitPos. End-of-line codes (and fill bits) before the first run are passed
// over; one after it ends the row early.
TFaxRow DecodeG3Row1D(uint8_t* Row, const uint8_t* Source, int64_t Size, int FillOrder, int64_t BitPos, int Width,
                      TFaxLines& Lines);

// Two-dimensional row (T.4 two-dimensional or T.6) coded against Lines.Reference (Reset before the first row
// of a strip), which then holds this row's changes. With EolMode, end-of-line codes (and fill bits before
// them) are expected: one at the start of the row is followed by a bit that selects one-dimensional coding.
TFaxRow DecodeG3Row2D(uint8_t* Row, const uint8_t* Source, int64_t Size, bool EolMode, int FillOrder,
                      int64_t BitPos, TFaxLines& Lines, int Width);

// CCITT group 4 (T.6): appends the coding of Height rows of Width pixels (packed as above, a set bit white,
// Stride bytes apart) to Out, the first row against an all-white one, ending with the end-of-facsimile-block
// and padded to a whole byte.
void EncodeG4(const uint8_t* Rows, size_t Stride, int Width, int Height, std::vector<uint8_t>& Out);

}  // namespace ie
