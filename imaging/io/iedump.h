// The canonical dump of a decoded picture: a lossless Netpbm PAM of its pixels and alpha channel, as
// `iedecode convert` writes it and the conformance manifests checksum it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ie {

class TIEBitmap;

// The picture as the samples it is written with: grey or RGB, 8 or 16 bits, with alpha when the bitmap
// has an alpha channel (or keeps it in the fourth bytes of ie32RGB). ie1g gives 8-bit grey 0/255, ie32f
// 16-bit grey, ie16g and ie48RGB 16 bits; palette, CMYK and Lab pictures the RGB of the model's own
// conversion. Samples are interleaved, 16-bit ones in host order.
struct TIEDumpImage {
  int Width = 0, Height = 0;
  int Channels = 0;     // 1 grey, 2 grey + alpha, 3 RGB, 4 RGB + alpha
  int BitDepth = 8;     // 8 or 16
  std::vector<uint8_t> Samples;
};

// False for an empty picture.
bool IEDumpImage(TIEBitmap& Bitmap, TIEDumpImage& Out);

// PAM file bytes (16-bit samples big-endian, as the format defines).
std::string IEDumpToPAM(const TIEDumpImage& Image);

// CRC-32 (the zlib polynomial) of some bytes.
uint32_t IECrc32(const void* Data, size_t Size);

}  // namespace ie
