// The CCITT fax decoders over arbitrary code data, row after row as a strip is decoded.
//
// Input: mode (1 byte: 0 modified Huffman, 1 one-dimensional, 2 two-dimensional with end-of-line codes, 3
// two-dimensional without; bit 2 fill order 2), width (2 bytes, little-endian, below 8192), rows (1 byte),
// then the code data. Checked: rows come out all white past their width, the two-dimensional decoder leaves
// changes in order within the row as the next reference, positions never go back and stay near the data, and
// decoding again gives the same rows and faults. Rows after a damaged one are decoded too.
#include <cstring>
#include <vector>

#include "fuzz_registry.h"
#include "imaging/formats/ccitt.h"

namespace {

std::vector<uint8_t> DecodeAll(const uint8_t* Data, int64_t Size, int Mode, int FillOrder, int Width, int Rows) {
  const int64_t rowBytes = (Width + 7) / 8;
  std::vector<uint8_t> out(static_cast<size_t>(rowBytes * Rows) + 1);
  ie::TFaxLines lines;
  lines.Reset(Width);
  int64_t bitPos = 0;
  for (int r = 0; r < Rows; ++r) {
    uint8_t* row = out.data() + r * rowBytes;
    const ie::TFaxRow next =
        Mode == 0   ? ie::DecodeMHRow(row, Data, Size, FillOrder, bitPos, Width, lines)
        : Mode == 1 ? ie::DecodeG3Row1D(row, Data, Size, FillOrder, bitPos, Width, lines)
                    : ie::DecodeG3Row2D(row, Data, Size, Mode == 2, FillOrder, bitPos, lines, Width);
    IE_FUZZ_CHECK(next.BitPos >= bitPos && next.BitPos <= Size * 8 + 64);
    bitPos = next.BitPos;
    if (Mode >= 2) {
      // The next row's reference: changes in order, within the row, ending with the width.
      const std::vector<int32_t>& ref = lines.Reference;
      IE_FUZZ_CHECK(!ref.empty() && ref.size() <= 2 * static_cast<size_t>(Width) + 16);
      for (size_t i = 0; i < ref.size() && ref[i] != Width; ++i)
        IE_FUZZ_CHECK(ref[i] >= 0 && ref[i] < Width && (i == 0 || ref[i] >= ref[i - 1]));
    }
    if (Width % 8) {
      const auto padding = static_cast<uint8_t>(0xFF >> (Width % 8));
      IE_FUZZ_CHECK((row[rowBytes - 1] & padding) == padding);
    }
    out.back() += next.Fault != nullptr;
  }
  return out;
}

void FuzzCcitt(const uint8_t* Data, size_t Size) {
  if (Size < 4) return;
  const int mode = Data[0] & 3;
  const int fillOrder = Data[0] & 4 ? 2 : 1;
  const int width = (Data[1] | Data[2] << 8) % 8192;
  const int rows = Data[3] + 1;
  const uint8_t* codes = Data + 4;
  const auto size = static_cast<int64_t>(Size - 4);
  const std::vector<uint8_t> first = DecodeAll(codes, size, mode, fillOrder, width, rows);
  IE_FUZZ_CHECK(DecodeAll(codes, size, mode, fillOrder, width, rows) == first);
}

}  // namespace

IE_FUZZ_HARNESS(ccitt, FuzzCcitt);
