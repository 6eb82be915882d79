// The canonical dump of a decoded picture: a lossless Netpbm PAM of its pixels and alpha channel, as
// `iedecode convert` writes it and the conformance manifests checksum it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/model/iecolor.h"

namespace ie {

class TIEBitmap;

// The picture as the samples it is written with: grey or RGB, 8 or 16 bits, with alpha when the bitmap
// has an alpha channel (or keeps it in the fourth bytes of ie32RGB). ie1g gives 8-bit grey 0/255, ie32f
// 16-bit grey, ie16g and ie48RGB 16 bits; palette, CMYK and Lab pictures the RGB of the model's own
// conversion. Samples are interleaved, 16-bit ones in host order.
//
// Rows are made one at a time from the bitmap, in any order, so that a writer holds no more than a row.
class TIEDumpRows {
 public:
  explicit TIEDumpRows(TIEBitmap& Bitmap);

  // Also when a row would not fit in memory's address range.
  bool Empty() const { return fWidth == 0 || fHeight == 0; }
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int Channels() const { return fChannels; }  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGB + alpha
  int BitDepth() const { return fBitDepth; }  // 8 or 16
  // Bytes of one row.
  size_t RowBytes() const { return fRowBytes; }
  // Writes row Y (0 at the top) into Out, RowBytes() bytes.
  void Row(int Y, uint8_t* Out);

 private:
  TIEBitmap& fBitmap;
  TIEPixelFormat fFormat;
  TIEBitmap* fAlpha = nullptr;  // a separate alpha channel of the picture's size
  bool fRgbaInPixels = false;
  int fWidth = 0, fHeight = 0, fChannels = 0, fBitDepth = 8;
  size_t fRowBytes = 0;
  TRGB fPalette[256] = {};
  std::vector<TRGB> fColours;  // a CMYK or Lab row as RGB
};

struct TIEDumpImage {
  int Width = 0, Height = 0;
  int Channels = 0;
  int BitDepth = 8;
  std::vector<uint8_t> Samples;  // the rows one after the other
};

// The whole picture in memory; false for an empty picture or one whose samples do not fit in memory's
// address range.
bool IEDumpImage(TIEBitmap& Bitmap, TIEDumpImage& Out);

// The header of a PAM file of those samples.
std::string IEPAMHeader(int Width, int Height, int Channels, int BitDepth);
// 16-bit samples from host order to the big-endian order of PAM and PNM files (nothing on a big-endian host).
void IESwapToBigEndian(uint8_t* Samples, size_t Bytes);
// PAM file bytes.
std::string IEDumpToPAM(const TIEDumpImage& Image);

// CRC-32 (the zlib polynomial) of some bytes.
uint32_t IECrc32(const void* Data, size_t Size);

}  // namespace ie
