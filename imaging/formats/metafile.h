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

  // Draws the records stretched over the whole of Bitmap (ie32RGB, rows in one block), over its pixels,
  // which are premultiplied: colour bytes at most the alpha byte, or opaque. False when Bitmap's rows are
  // not of that kind (nothing drawn).
  bool Draw(TIEBitmap& Bitmap, bool AntiAlias) const;

 private:
  void Open(std::vector<uint8_t> Data);
  std::unique_ptr<vcl::TMetafile> fHandle;
  TIEMetafileHeader fHeader;
};

// The size of a rendering: Width and Height asked for (below 1: none, or from the other side), the
// metafile's own size, the aspect ratio kept or not, then the global limits MaxImageEMFMatrixSize and
// MaxImageEMFSize.
void IEMetafileRenderSize(int MetaWidth, int MetaHeight, int Width, int Height, bool MaintainAR, int& W, int& H);

// The parameters a rendering of W x H pixels gives: the file type, 8 bits in 3 samples, the size, one image,
// the default dpi and no colour map. Loads and parameters-only reads alike.
void IEMetafileParams(const TIEMetafileHeader& Header, int W, int H, TIOParams& Params);

// Renders into Bitmap, allocated ie32RGB with the alpha in the fourth bytes: a Windows or enhanced metafile
// over the key colour with WithAlpha (key-coloured pixels then take Background and alpha 0, all others alpha
// 255) or over Background; an EMF+ file over a transparent Background, keeping the alpha it draws.
// Background is an RGB colour. False when Bitmap's rows cannot be drawn into (see TIEMetafile::Draw).
bool IERenderMetafile(const TIEMetafile& Metafile, TIEBitmap& Bitmap, vcl::TColor Background, bool WithAlpha);

}  // namespace ie
