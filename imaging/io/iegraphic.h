// The graphic classes of the picture registry for the system's formats: thin adapters over a TIEBitmap and a
// private TImageIO, one class per format, so that every TPicture and the open dialog's filter know them.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/model/iedefs.h"
#include "platform/core/graphics.h"

namespace ie {

class TIEBitmap;
class TImageIO;

// Draws a bitmap stretched into Dest by nearest-neighbour sampling; an alpha channel is blended over
// Background. Only the part inside the canvas's clip rectangle is touched.
void IERenderToCanvas(TIEBitmap& Bitmap, vcl::TCanvas& Canvas, const vcl::TRect& Dest, vcl::TColor Background);

// Drawing filters of the adapters; stretching is nearest-neighbour.
enum TResampleFilter : uint8_t { rfNone };

// A memory block exchanged in a clipboard format; CF_DIB holds a device-independent bitmap: its
// BITMAPINFOHEADER (40 bytes or a later version), colour table or bit masks, and rows bottom-up.
using TIEMemoryBlock = std::vector<uint8_t>;
constexpr uint16_t CF_DIB = 8;

class TIEGraphicBase : public vcl::TGraphic {
 public:
  ~TIEGraphicBase() override;

  // The private input front, attached to IEBitmap.
  TImageIO* IO() const { return fio.get(); }
  TIEBitmap* IEBitmap() const { return bmp.get(); }
  TIOFileType FileType() const { return fFiletype; }
  TResampleFilter ResampleFilter() const { return fResampleFilter; }
  void SetResampleFilter(TResampleFilter Value) { fResampleFilter = Value; }

  int Width() const override;
  int Height() const override;
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;
  // Always False, so that the graphic's data are always streamed.
  bool Empty() const override { return false; }

  // Stretched into Rect over white.
  void Draw(vcl::TCanvas* ACanvas, const vcl::TRect& Rect) override;
  // Reads the class's own format from the stream's position, without content detection. A stream in
  // another format raises nothing: the load aborts and the bitmap keeps what the reader left.
  void LoadFromStream(vcl::TStream* Stream) override;
  // Only the BMP adapter can write (a BMP file without alpha); the others raise EIEException "Write Error".
  void SaveToStream(vcl::TStream* Stream) override;
  // From another adapter or a TBitmap (which is first made pf24bit unless it is pf24bit or pf1bit).
  void Assign(vcl::TPersistent* Source) override;

  // A 32-bit little-endian length, then the saved picture.
  void WriteData(vcl::TStream* Stream) override;
  // The length, then the picture, read from exactly that many bytes; the stream ends up behind them. A
  // length beyond the stream raises EReadError; fewer than four bytes or a length of 0 read nothing more.
  void ReadData(vcl::TStream* Stream) override;

  // Only CF_DIB is taken (other formats are ignored): the bitmap becomes the block's picture and, with
  // parameters enabled, positive pels-per-metre values become DpiX and DpiY. A block that does not hold
  // a device-independent bitmap raises EInvalidGraphic "Bitmap image is not valid".
  void LoadFromClipboardFormat(uint16_t AFormat, const TIEMemoryBlock& AData);
  // The bitmap as a CF_DIB block: 1-bit, 8-bit and 24-bit pictures as they are, others as 24-bit.
  void SaveToClipboardFormat(uint16_t& AFormat, TIEMemoryBlock& AData);

 protected:
  explicit TIEGraphicBase(TIOFileType FileType);
  // To another adapter or a TBitmap (without alpha).
  void AssignTo(vcl::TPersistent* Dest) override;

 private:
  std::unique_ptr<TIEBitmap> bmp;  // declared before fio, which refers to it
  std::unique_ptr<TImageIO> fio;
  TIOFileType fFiletype;
  TResampleFilter fResampleFilter = rfNone;
};

// One concrete adapter class per format.
template <class Derived, TIOFileType Type>
class TIEGraphicOf : public TIEGraphicBase {
 public:
  TIEGraphicOf() : TIEGraphicBase(Type) {}
  std::unique_ptr<vcl::TGraphic> NewOfSameClass() const override { return std::make_unique<Derived>(); }
};

class TIETIFFImage final : public TIEGraphicOf<TIETIFFImage, iftTIFF> {};
class TIEGIFImage final : public TIEGraphicOf<TIEGIFImage, iftGIF> {};
class TIEJpegImage final : public TIEGraphicOf<TIEJpegImage, iftJPEG> {};
class TIEPCXImage final : public TIEGraphicOf<TIEPCXImage, iftPCX> {};
class TIEBMPImage final : public TIEGraphicOf<TIEBMPImage, iftBMP> {};
class TIEPNGImage final : public TIEGraphicOf<TIEPNGImage, iftPNG> {};
class TIETGAImage final : public TIEGraphicOf<TIETGAImage, iftTGA> {};
class TIEPXMImage final : public TIEGraphicOf<TIEPXMImage, iftPXM> {};
class TIEJP2Image final : public TIEGraphicOf<TIEJP2Image, iftJP2> {};
class TIEJ2KImage final : public TIEGraphicOf<TIEJ2KImage, iftJ2K> {};
class TIEPSDImage final : public TIEGraphicOf<TIEPSDImage, iftPSD> {};
class TIEWebPImage final : public TIEGraphicOf<TIEWebPImage, iftWEBP> {};
class TIEHEIFImage final : public TIEGraphicOf<TIEHEIFImage, iftHEIF> {};
class TIEAVIFImage final : public TIEGraphicOf<TIEAVIFImage, iftAVIF> {};
class TIEJXLImage final : public TIEGraphicOf<TIEJXLImage, iftJXL> {};
// PDF documents and layer files have no readers here: their loads abort.
class TIEPDFImage final : public TIEGraphicOf<TIEPDFImage, iftPDF> {};
class TIENativeImage final : public TIEGraphicOf<TIENativeImage, iftLayers> {};

// Registers the adapters with TPicture by extension (the PDF adapter only with a PDF renderer, which this
// system has not); "BMP" stays with TBitmap.
void IERegisterFormats();
// Unregisters every adapter class; never raises.
void IEUnregisterFormats();

// The open dialog's filter: GraphicFilter of the registered classes, widened by every extension of every
// format the reader table reads (the "All" entry and one entry a format for those the registry does not list),
// and "All files (*)" at the end.
std::string IEOpenPictureFilter();

}  // namespace ie
