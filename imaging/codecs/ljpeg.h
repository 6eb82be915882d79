// JPEG processes that libjpeg does not decode here, decoded by our own code: lossless JPEG (ITU-T T.81
// process 14, SOF3) and the 12-bit sequential DCT processes (extended, SOF1, and baseline-coded frames of 12
// bits). Used by the DICOM reader and the JPEG reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ie {

// A Huffman table of the JPEG processes, ready for decoding: codes of up to 9 bits by table (symbol and
// length, 0 for a longer code), longer ones length by length.
struct TIEJpegHuffman {
  bool Defined = false;
  uint8_t FastSymbol[512] = {}, FastLength[512] = {};
  int32_t MaxCode[18] = {};  // largest code of each length, -1 when none
  int32_t ValPtr[17] = {};
  int32_t MinCode[17] = {};
  uint8_t Values[256] = {};
};

// The bytes of a stream that is not all in memory, in order: Read(Out, Count) stores up to Count of the next
// ones and gives how many, 0 at the end.
using TIEByteSource = std::function<size_t(uint8_t* Out, size_t Count)>;

// A decoder's view of its bytes: a block in memory, or a source read a piece at a time into a buffer that
// keeps the bytes from the last position asked for on. Positions count from the stream's first byte and only
// move forward.
class TIEByteWindow {
 public:
  void Reset(const uint8_t* Data, size_t Size);
  void Reset(TIEByteSource Source);
  // Bytes Pos to Pos + Count, valid until the next call; null when the stream ends first.
  const uint8_t* At(size_t Pos, size_t Count);
  // The bytes from Pos that are at hand, at least two unless the stream ends first: their count, and their
  // start in Data.
  size_t From(size_t Pos, const uint8_t*& Data);

 private:
  bool Fill(size_t Pos, size_t End);
  const uint8_t* fData = nullptr;  // holds bytes fBegin to fEnd
  size_t fBegin = 0, fEnd = 0;
  TIEByteSource fSource;  // empty: everything is in memory
  bool fDone = true;
  std::vector<uint8_t> fBuffer;
};

class TLosslessJpegDecoder {
 public:
  // Reads the markers up to the first scan: SOI, the frame header (SOF3 only), tables, restart interval.
  // False when the data are not a lossless JPEG frame this decoder takes (components sampled 1 x 1, 1 to 4
  // of them, a height in the frame header). The data stay in memory or with the source until decoded.
  bool ReadHeader(const uint8_t* Data, size_t Size);
  bool ReadHeader(TIEByteSource Source);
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
  bool DecodeScan(const TScan& Scan, size_t& Pos, const TRowSink& Row);
  bool ReadHeader();

  TIEByteWindow fIn;
  size_t fPos = 0;  // after the header: the first scan's header
  int fWidth = 0, fHeight = 0, fPrecision = 0;
  int fRestartInterval = 0;
  std::vector<TComponent> fComponents;
  TIEJpegHuffman fTables[4];
  std::vector<uint16_t> fImage;  // the whole picture when components come in separate scans
};

}  // namespace ie

namespace ie {

// Sequential DCT JPEG of 12 bits a sample (T.81 processes 2 and 4, Huffman-coded): 1 to 4 components with
// any sampling, interleaved or in scans of their own, restart intervals. Chroma is upsampled by replication.
class TExtendedJpegDecoder {
 public:
  // Reads the markers up to the frame header: false when the data are not a 12-bit sequential Huffman frame.
  bool ReadHeader(const uint8_t* Data, size_t Size);
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int Components() const { return static_cast<int>(fComponents.size()); }
  int Precision() const { return 12; }
  // What libjpeg would take three components for: RGB when an Adobe marker says so (transform 0) or the
  // component identifiers spell R, G, B; else YCbCr.
  bool StoredAsRgb() const { return fRgb; }

  // Decodes every scan. Row(y, Samples) receives the rows in order, Width x Components samples interleaved
  // (YCbCr converted to RGB when ToRgb and the picture is YCbCr); a false result stops decoding. False when
  // the data are damaged or end before the last scan.
  using TRowSink = TLosslessJpegDecoder::TRowSink;
  bool Decode(const TRowSink& Row, bool ToRgb);

 private:
  struct TComponent {
    int Id = 0, H = 1, V = 1, Quant = 0;
    int Dc = 0, Ac = 0;               // tables of the current scan
    int BlocksWide = 0, BlocksHigh = 0;  // in whole MCUs
    std::vector<int16_t> Coefficients;  // 64 a block, blocks in rows
  };
  bool ReadMarkers(size_t& Pos, std::vector<int>* Scan);
  bool DecodeScan(const std::vector<int>& Scan, size_t& Pos);

  const uint8_t* fData = nullptr;
  size_t fSize = 0, fPos = 0;
  TIEByteWindow fIn;  // the same bytes, for the entropy-coded data
  int fWidth = 0, fHeight = 0, fMaxH = 1, fMaxV = 1, fMcusWide = 0, fMcusHigh = 0;
  int fRestartInterval = 0;
  bool fRgb = false, fAdobe = false;
  int fAdobeTransform = 1;
  std::vector<TComponent> fComponents;
  TIEJpegHuffman fDc[4], fAc[4];
  uint16_t fQuant[4][64] = {};
  bool fQuantDefined[4] = {};
};

}  // namespace ie
