// Lossless JPEG (ITU-T T.81 process 14, SOF3): Huffman-coded differences from one of seven predictors, 2 to
// 16 bits a sample, with point transform and restart intervals. Used by the DICOM reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ie {

class TLosslessJpegDecoder {
 public:
  // Reads the markers up to the first scan: SOI, the frame header (SOF3 only), tables, restart interval.
  // False when the data are not a lossless JPEG frame this decoder takes (components sampled 1 x 1, 1 to 4
  // of them, a height in the frame header).
  bool ReadHeader(const uint8_t* Data, size_t Size);
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int Components() const { return static_cast<int>(fComponents.size()); }
  int Precision() const { return fPrecision; }

  // Decodes every scan. Row(y, Samples) receives the rows in order, each Width x Components samples
  // interleaved, already shifted back by the point transform; a false result stops decoding. False when the
  // data are damaged or end before the last row.
  using TRowSink = std::function<bool(int Row, const uint16_t* Samples)>;
  bool Decode(const TRowSink& Row);

 private:
  struct THuffman {
    bool Defined = false;
    // Codes of up to kFastBits bits by table: symbol and length (0: longer code).
    uint8_t FastSymbol[512] = {}, FastLength[512] = {};
    int32_t MaxCode[18] = {};  // largest code of each length, -1 when none
    int32_t ValPtr[17] = {};
    int32_t MinCode[17] = {};
    uint8_t Values[256] = {};
  };
  struct TComponent {
    int Id = 0;
    int Table = 0;  // Huffman table of the current scan
  };
  struct TScan {
    std::vector<int> Components;  // indices into fComponents
    int Predictor = 1;
    int PointTransform = 0;
  };

  bool ReadTables(size_t& Pos, TScan* Scan);
  bool DefineHuffman(const uint8_t* p, size_t Length);
  bool DecodeScan(const TScan& Scan, size_t& Pos, const TRowSink& Row);

  const uint8_t* fData = nullptr;
  size_t fSize = 0;
  size_t fPos = 0;  // after the header: the first scan's header
  int fWidth = 0, fHeight = 0, fPrecision = 0;
  int fRestartInterval = 0;
  std::vector<TComponent> fComponents;
  THuffman fTables[4];
  std::vector<uint16_t> fImage;  // the whole picture when components come in separate scans
};

}  // namespace ie
