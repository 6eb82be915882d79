// JPEG-LS (ITU-T T.87) pictures, decoded by CharLS: plain .jls files, and the frames of DICOM's JPEG-LS
// transfer syntaxes. Lossless and near-lossless, 2 to 16 bits a sample, 1 to 4 components in any interleave
// mode, with or without a SPIFF header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace ie {

struct TIEReaderDescriptor;
extern const TIEReaderDescriptor kJpegLsReader;

// The most pixels one byte of a JPEG-LS stream can give: in run mode one bit stands for a run of up to 2^15
// pixels (and every line that ends in a run costs a bit).
constexpr double kJpegLsExpansion = 32768.0 * 8;

struct TIEJpegLsFrame {
  int Width = 0, Height = 0;
  int BitsPerSample = 0;
  int Components = 0;
  int NearLossless = 0;    // 0: lossless
  int InterleaveMode = 0;  // 0 none (one scan per component), 1 line, 2 sample
  int MaxValue = 0;        // the largest sample value (2^bits - 1 unless the stream presets another)
};

// Reads the header of the JPEG-LS stream in Data (after an optional SPIFF header). False, with the reason,
// when it is not a JPEG-LS picture that CharLS decodes, or one larger than its bytes can code
// (kJpegLsExpansion).
bool ReadJpegLsHeader(std::span<const uint8_t> Data, TIEJpegLsFrame& Frame, std::string& Reason);

// Decodes the stream. Row(y, Samples) receives the rows in order, Width x Components samples each, pixel
// by pixel; a false result stops decoding. The picture must fit the read's pixel budget. False, with the
// reason, when the data are damaged or cannot be decoded.
using TIEJpegLsRowSink = std::function<bool(int Row, const uint16_t* Samples)>;
bool DecodeJpegLs(std::span<const uint8_t> Data, const TIEJpegLsRowSink& Row, std::string& Reason);

}  // namespace ie
