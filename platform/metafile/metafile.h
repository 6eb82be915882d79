// Windows metafiles (plain and placeable WMF), enhanced metafiles (EMF) and EMF+ played by our own record
// interpreter, drawing with cairo into a 32-bit picture. Only this layer includes cairo and fontconfig.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vcl {

// The kinds a metafile header reports.
enum TMetafileType : int {
  mftInvalid = 0,
  mftWmf = 1,
  mftWmfPlaceable = 2,
  mftEmf = 3,
  mftEmfPlusOnly = 4,
  mftEmfPlusDual = 5,
};

struct TMetafileHeader {
  TMetafileType Type = mftInvalid;
  // The picture's size in pixels at 96 pixels per inch: the placeable header's box, the frame of an
  // enhanced metafile, the window extent of a plain Windows metafile.
  int Width = 0, Height = 0;
};

// A device-independent bitmap decoded for drawing: top-down rows of premultiplied 32-bit pixels in cairo's
// ARGB32 layout (blue, green, red, alpha bytes on this machine).
struct TMetafileDib {
  int Width = 0, Height = 0;
  std::vector<uint32_t> Pixels;
};

// Decodes a BITMAPINFO (Info, InfoSize bytes: header and colour table) and its bits; false when they do not
// make a picture. WithAlpha keeps the fourth byte of 32-bit pixels (else every pixel is opaque).
using TMetafileDibDecoder = std::function<bool(const uint8_t* Info, size_t InfoSize, const uint8_t* Bits,
                                               size_t BitsSize, bool WithAlpha, TMetafileDib& Out)>;

// What a playback gave.
struct TMetafileDrawResult {
  // Why the playback failed (a clip budget spent, no memory); empty when it went on to the records' end or
  // to a damaged record.
  std::string Failure;
  // Drawing records of kinds the renderer does not draw (flood fills, masks, gradients, glyph numbers of
  // the writer's fonts, ...), skipped; the others are drawn.
  uint64_t Skipped = 0;
};

// Decodes a picture file held in memory (a PNG, JPEG, GIF, TIFF or BMP image of an EMF+ record); false when
// it is none of those or does not decode.
using TMetafilePictureDecoder = std::function<bool(const uint8_t* Data, size_t Size, TMetafileDib& Out)>;

struct TMetafileDrawOptions {
  bool AntiAlias = true;
  // Without one, bitmap records are skipped.
  TMetafileDibDecoder DecodeDib;
  // Without one, EMF+ images of picture files are skipped.
  TMetafilePictureDecoder DecodePicture;
  // How deep this playback is inside metafiles drawn as EMF+ images of others; at kMaxMetafileNesting such
  // images are skipped.
  int Depth = 0;
};

constexpr int kMaxMetafileNesting = 4;

class TMetafile {
 public:
  // Null when Data does not start with a metafile header that can be played; Why then says what is wrong.
  static std::unique_ptr<TMetafile> Open(std::vector<uint8_t> Data, std::string& Why);
  ~TMetafile();
  TMetafile(const TMetafile&) = delete;
  TMetafile& operator=(const TMetafile&) = delete;

  const TMetafileHeader& Header() const { return fHeader; }
  size_t Bytes() const { return fData.size(); }

  // Plays the records stretched into (0, 0, Width, Height) of a premultiplied ARGB32 picture, drawing over
  // what the pixels hold. Rows are Stride bytes apart (a multiple of 4, at least 4 * Width); with BottomUp the
  // first row in memory is the bottom row of the picture. Records that are not understood are skipped; a
  // damaged record ends the playback.
  TMetafileDrawResult Draw(uint32_t* Pixels, int Width, int Height, size_t Stride, bool BottomUp,
                           const TMetafileDrawOptions& Options) const;

 private:
  TMetafile() = default;
  std::vector<uint8_t> fData;
  TMetafileHeader fHeader;
  // Where the records start and how their coordinates reach the header's size.
  size_t fFirstRecord = 0;
  double fLeft = 0, fTop = 0, fRight = 0, fBottom = 0;  // WMF: logical box; EMF: frame in device pixels
  double fDevicePerMmX = 0, fDevicePerMmY = 0;           // EMF: pixels of the reference device per mm
};

}  // namespace vcl
