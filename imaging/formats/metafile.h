// Windows metafiles and enhanced metafiles, rendered into pictures by the metafile renderer
// (platform/metafile): the opened metafile with its header, the size a rendering gets, and the rendering with
// its background and key colour.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/classes.h"
#include "platform/core/colors.h"

namespace vcl {
class TMetafile;
class TStream;
}  // namespace vcl

namespace ie {

class TIEBitmap;
class TIOParams;

struct TIEMetafileHeader {
  // 1 or 2 a Windows metafile (plain, placeable), 3 an enhanced metafile, 4 EMF+, 5 EMF+ with GDI records.
  int Type = 0;
  int Width = 0, Height = 0;  // pixels
  bool IsWmf() const { return Type == 1 || Type == 2; }
  bool IsEmf() const { return Type == 3; }
  bool IsEmfPlus() const { return Type > 3; }
  bool IsEmfPlusDual() const { return Type == 5; }
};

// What a rendering gave: Failure says why it failed (empty: it drew); Skipped counts the drawing records of
// kinds the renderer does not draw, which were passed over.
struct TIERenderResult {
  std::string Failure;
  uint64_t Skipped = 0;
  bool Ok() const { return Failure.empty(); }
};

// A metafile rendered at its own size (no size asked for) gets at most this many pixels per byte of its
// file, so that a few dozen bytes cannot ask for hundreds of megabytes; a size asked for is rendered within
// MaxImageEMFSize and MaxImageEMFMatrixSize whatever the file's size. Real drawings hold far more records for
// their size (a small clip-art file of 500 bytes gets 8 million pixels).
constexpr double kIEMetafileExpansion = 16384;

// Decodes a picture file held in memory (the PNG, JPEG, GIF, TIFF and BMP images of EMF+ records) into
// Bitmap, with its transparency as the alpha channel; false when it is none of those or fails. The reader
// table sits above this file: imaging/io installs the decoder (IEInstallReaderHooks); without one, such
// images are skipped.
using TIEPictureDecoder = bool (*)(const uint8_t* Data, size_t Size, TIEBitmap& Bitmap);
void IESetMetafilePictureDecoder(TIEPictureDecoder Decoder);

// Colour red 255, green 254, blue 253: what the drawing did not touch.
constexpr vcl::TColor kIEMetafileKeyColor = 0xFDFEFF;

class TIEMetafile : public vcl::TObject {
 public:
  // The whole file; the file's open errors pass through. Without the renderer (UseGDIPlus False) or for data
  // that is no metafile the header stays zero.
  explicit TIEMetafile(const std::string& FileName);
  // The stream from its position to its end.
  explicit TIEMetafile(vcl::TStream& Stream);
  ~TIEMetafile() override;

  const TIEMetafileHeader& Header() const { return fHeader; }
  bool Opened() const { return fHandle != nullptr; }
  // The file's size in bytes.
  int64_t Bytes() const { return fBytes; }
  // Why the header stays zero.
  const std::string& Refusal() const { return fRefusal; }

  // Draws the records stretched over the whole of Bitmap (ie32RGB, rows in one block), over its pixels,
  // which are premultiplied: colour bytes at most the alpha byte, or opaque. False when Bitmap's rows are
  // not of that kind (nothing drawn).
  TIERenderResult Draw(TIEBitmap& Bitmap, bool AntiAlias) const;

 private:
  void Open(vcl::TStream& Stream);
  std::unique_ptr<vcl::TMetafile> fHandle;
  TIEMetafileHeader fHeader;
  int64_t fBytes = 0;
  std::string fRefusal;
};

// The size of a rendering: Width and Height asked for (below 1: none, or from the other side), the
// metafile's own size, the aspect ratio kept or not, then the global limits MaxImageEMFMatrixSize and
// MaxImageEMFSize.
void IEMetafileRenderSize(int MetaWidth, int MetaHeight, int Width, int Height, bool MaintainAR, int& W, int& H);

// Why a rendering of W x H pixels at the metafile's own size is refused (beyond kIEMetafileExpansion);
// empty when it is not.
std::string IEMetafileOwnSizeRefusal(const TIEMetafile& Metafile, int W, int H);

// The parameters a rendering of W x H pixels gives: the file type, 8 bits in 3 samples, the size, one image,
// the default dpi and no colour map. Loads and parameters-only reads alike.
void IEMetafileParams(const TIEMetafileHeader& Header, int W, int H, TIOParams& Params);

// Renders into Bitmap, allocated ie32RGB with the alpha in the fourth bytes: a Windows or enhanced metafile
// over the key colour with WithAlpha (key-coloured pixels then take Background and alpha 0, all others alpha
// 255) or over Background; an EMF+ file over a transparent Background, keeping the alpha it draws.
// Background is an RGB colour. Fails when Bitmap's rows cannot be drawn into (see TIEMetafile::Draw) or the
// playback fails; what was drawn until then stays in Bitmap.
TIERenderResult IERenderMetafile(const TIEMetafile& Metafile, TIEBitmap& Bitmap, vcl::TColor Background,
                                 bool WithAlpha);

}  // namespace ie
