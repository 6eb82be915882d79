// DICOM pixel data: one frame of a data set decoded into a bitmap (uncompressed in every layout, RLE, lossless
// JPEG, JPEG 2000 and JPEG fragments), then rescaled and windowed to grey levels.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "imaging/model/iesettings.h"

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
struct TProgressRec;

constexpr double kDicomNotGiven = 10000000.0;                             // a window not stated
constexpr int64_t kDicomNoValue = std::numeric_limits<int32_t>::max();  // a pixel value not stated

// What the data set says of its pixel data.
struct TDicomImage {
  int SamplesPerPixel = 1;
  std::string PhotometricInterpretation;  // trimmed, upper case
  int PlanarConfiguration = 0;
  int FrameCount = 1;
  int PixelRepresentation = 0;  // 1: signed
  int Width = 0, Height = 0;
  int BitsAllocated = 0, BitsStored = 0;
  std::vector<uint16_t> Map[3];  // red, green, blue palette entries
  int PaletteEntriesCount[3] = {0, 0, 0};
  int PaletteFirstMapped[3] = {0, 0, 0};
  int PaletteDepth[3] = {16, 16, 16};
  double WindowCenter = kDicomNotGiven, WindowWidth = kDicomNotGiven;
  double RescaleIntercept = 0, RescaleSlope = 1;
  int64_t Smallest = kDicomNoValue, Largest = kDicomNoValue;
  std::string TransferSyntax;
  // The pixel data element: position of its value, its length (0xFFFFFFFF: encapsulated), its VR, and the
  // byte order of the data set.
  int64_t Pixels = -1;
  uint32_t PixelsLength = 0xFFFFFFFF;
  std::string PixelsVR;
  bool LittleEndian = true;
  TIEDicomRange Range = iedrAdjust;
};

// A fragment of an encapsulated frame: where its bytes are in the data set's stream.
struct TDicomExtent {
  int64_t Pos = 0;
  uint32_t Length = 0;
};

// Where the frame's bytes come from: the size of the data set's stream, that stream again unbuffered for the
// rows of uncompressed frames (with the position of the data set's byte 0 in it), and the fragments of an
// encapsulated frame in the data set's stream (false when the fragment items are damaged or the frame lies
// beyond them). Fragments are read as the decoder needs their bytes.
struct TDicomFrameSource {
  int64_t StreamSize = 0;
  vcl::TStream* Pixels = nullptr;
  int64_t PixelsBase = 0;
  vcl::TStream* DataSet = nullptr;
  std::function<bool(int Index, std::vector<TDicomExtent>& Fragments)> FindFragments;
};

// What decoding found out beyond the pixels: the window that was used and how the values were mapped.
struct TDicomResult {
  double WindowCenter = 0, WindowWidth = 0, WindowCenterOffset = 0;
  bool RangeAdjusted = false;
  int BitsPerSample = 0;
};

// Decodes frame Index into Bitmap by the transfer syntax; false when the frame cannot be decoded (a layout or
// syntax that is not supported, data missing or damaged, a bitmap that cannot be had).
bool DecodeDicomFrame(const TDicomImage& Image, const TDicomFrameSource& Source, int Index, TIEBitmap& Bitmap,
                      TProgressRec& Progress, TDicomResult& Result);

}  // namespace ie
