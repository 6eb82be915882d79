// Pictures: geometry, the canvas, the graphic classes (bitmap, icon) and the picture that holds one.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/core/classes.h"
#include "platform/core/colors.h"
#include "platform/core/streams.h"

namespace vcl {

struct TPoint {
  int X = 0, Y = 0;
  bool operator==(const TPoint&) const = default;
};

// Right and Bottom are exclusive.
struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool operator==(const TRect&) const = default;
};

constexpr TPoint Point(int X, int Y) { return TPoint{X, Y}; }
constexpr TRect Rect(int Left, int Top, int Right, int Bottom) { return TRect{Left, Top, Right, Bottom}; }
// The common part of two rectangles; empty (Width or Height 0 or less) when they do not meet.
TRect IntersectRect(const TRect& A, const TRect& B);

struct TRGBQuad {
  uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
  bool operator==(const TRGBQuad&) const = default;
};
static_assert(sizeof(TRGBQuad) == 4);

enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

// Bits per pixel of a format: pfDevice is stored with 32 bits here, pfCustom has no layout (0).
int PixelFormatBits(TPixelFormat Format);

// Stretch modes of a bitmap's canvas.
constexpr int BLACKONWHITE = 1;
constexpr int COLORONCOLOR = 3;

class TGraphic;

// A drawing surface. Subclasses supply the surface primitives (clip rectangle, pixel access,
// filling); the drawing operations on top of them notify OnChange once per operation.
class TCanvas : public TPersistent {
 public:
  TNotifyEvent OnChange;

  TColor BrushColor() const { return brushColor_; }
  void SetBrushColor(TColor Value) { brushColor_ = Value; }

  // The colour of a pixel; -1 outside the surface.
  TColor Pixels(int X, int Y) const;
  // Sets a pixel (system colours resolved); outside the surface nothing happens.
  void SetPixels(int X, int Y, TColor Color);
  // Fills the part of Rect inside the surface with the brush colour.
  void FillRect(const TRect& R);
  // Draws G at its own size with its top-left corner at (X, Y); G null draws nothing.
  void Draw(int X, int Y, TGraphic* G);
  // Draws G stretched into R; G null draws nothing.
  void StretchDraw(const TRect& R, TGraphic* G);

  // Surface primitives, used by graphics drawing themselves; they do not notify.
  virtual TRect ClipRect() const = 0;
  // Colour (0x00BBGGRR) of a pixel inside ClipRect().
  virtual TColor GetPixel(int X, int Y) const = 0;
  // Sets a pixel inside ClipRect() to an RGB colour.
  virtual void PutPixel(int X, int Y, TColor Rgb) = 0;
  // Fills R (already inside ClipRect()) with an RGB colour; the base puts pixel by pixel.
  virtual void FillSurface(const TRect& R, TColor Rgb);

 protected:
  void Changed();

 private:
  TColor brushColor_ = clWhite;
};

// A picture that can be drawn, streamed and assigned.
class TGraphic : public TPersistent {
 public:
  TNotifyEvent OnChange;

  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual void SetWidth(int Value) = 0;
  virtual void SetHeight(int Value) = 0;
  // The base sets the width, then the height.
  virtual void SetSize(int AWidth, int AHeight);
  // The base: width or height is 0.
  virtual bool Empty() const;

  // Draws the picture stretched into Rect of ACanvas.
  virtual void Draw(TCanvas* ACanvas, const TRect& Rect) = 0;

  // Reads the picture from the stream's position; bad data raises EInvalidGraphic.
  virtual void LoadFromStream(TStream* Stream) = 0;
  virtual void SaveToStream(TStream* Stream) = 0;
  // The graphic inside a streamed component; the base is LoadFromStream and SaveToStream.
  virtual void ReadData(TStream* Stream);
  virtual void WriteData(TStream* Stream);
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName);

  // A new, empty graphic of the same class as this one (used to copy a graphic of any class).
  virtual std::unique_ptr<TGraphic> NewOfSameClass() const = 0;

  bool Modified() const { return modified_; }
  // True runs Changed; False only clears the flag.
  void SetModified(bool Value);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool Value);

  // Sets Modified and calls OnChange.
  virtual void Changed();

 protected:
  explicit TGraphic(bool ATransparent = false) : transparent_(ATransparent) {}

 private:
  bool modified_ = false;
  bool transparent_ = false;
};

// A device-independent bitmap. The pixels are one block of rows stored bottom-up (the lowest
// address holds the bottom row), each row padded to a multiple of 4 bytes. Within a row, pf1bit
// and pf4bit pack the leftmost pixel in the most significant bits; pf8bit holds colour-table
// indices; pf15bit is X1R5G5B5 and pf16bit R5G6B5 in little-endian words; pf24bit is B, G, R and
// pf32bit (and pfDevice) B, G, R and a fourth byte.
class TBitmap : public TGraphic {
 public:
  TBitmap();
  ~TBitmap() override;

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  // Changing the size keeps the overlapping content top-left aligned; new area is zero (black).
  // A negative size raises EInvalidGraphic "Invalid bitmap size"; a pixel block that cannot be had
  // raises EOutOfMemory and leaves the bitmap as it was.
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;
  void SetSize(int AWidth, int AHeight) override;

  // pfDevice for a new bitmap.
  TPixelFormat PixelFormat() const { return pixelFormat_; }
  // Converts the pixels: palette formats to 15/16/24/32 bits through the colour table; 24/32
  // bits to 15/16 bits by dropping low bits; 24 <-> 32 bits copying B, G, R (a new fourth byte
  // is 0); a palette format to a larger one keeps indices and table; anything else to a palette
  // format maps each pixel to the nearest entry of that format's default table (pf1bit: black or
  // white by luminance). pfCustom raises EInvalidGraphic "Invalid pixel format".
  void SetPixelFormat(TPixelFormat Value);
  int BitsPerPixel() const { return PixelFormatBits(pixelFormat_); }
  int64_t RowBytes() const;

  // Start of row Row counted from the top (row 0 is at the highest address). A row outside
  // 0..Height-1 raises EInvalidGraphicOperation "Scan line index out of range".
  void* ScanLine(int Row);
  const void* ScanLine(int Row) const;
  // Pixels X .. X+Count-1 of row Row (from the top) as colours, whatever the pixel format; the fourth byte
  // is kept for 32-bit rows and is 0 otherwise. Row and pixels must lie inside the bitmap.
  void ReadRow(int Row, int X, int Count, TRGBQuad* Out) const;
  // The pixel block (lowest address = bottom row); nullptr when empty.
  void* Bits() { return bits_; }
  const void* Bits() const { return bits_; }

  // The colour table always has 256 entries; ColorTableSize of them (2, 16 or 256 for pf1bit,
  // pf4bit, pf8bit, else 0) are in use. Reads and writes outside 0..255 are ignored.
  TRGBQuad GetColorTable(int Index) const;
  void SetColorTable(int First, int Count, const TRGBQuad* Entries);
  const TRGBQuad* ColorTable() const { return colorTable_.data(); }
  int ColorTableSize() const;

  // pf1bit with the table black, white.
  bool Monochrome() const;
  // True makes the bitmap pf1bit black/white; False turns a monochrome bitmap into pfDevice.
  void SetMonochrome(bool Value);

  bool HandleAllocated() const { return bits_ != nullptr; }
  TCanvas* Canvas();
  // The pixels are held in one place only, so there is nothing else to release.
  void Dormant() {}
  void FreeImage() {}

  int StretchMode() const { return stretchMode_; }
  void SetStretchMode(int Value) { stretchMode_ = Value; }

  // From another TBitmap: size, format, pixels and colour table; from nullptr: empty.
  void Assign(TPersistent* Source) override;
  // Nearest-neighbour stretch into Rect. With Transparent set, pixels of the colour of the
  // bottom-left pixel are left out.
  void Draw(TCanvas* ACanvas, const TRect& Rect) override;
  // Uncompressed BMP files: 1, 4, 8, 16, 24 and 32 bits, bottom-up or top-down, with colour table
  // or bit fields. Anything else raises EInvalidGraphic "Bitmap image is not valid" and leaves
  // the bitmap unchanged.
  void LoadFromStream(TStream* Stream) override;
  void SaveToStream(TStream* Stream) override;
  std::unique_ptr<TGraphic> NewOfSameClass() const override;

 private:
  friend class TBitmapCanvas;
  // A zero-filled pixel block being built; the bitmap adopts it once it is complete, so a failure
  // on the way leaves the bitmap as it was. Raises like SetSize.
  struct Image {
    Image(int AWidth, int AHeight, TPixelFormat AFormat);
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image();
    uint8_t* Row(int Row) const { return Bits + (Height - 1 - Row) * RowBytes; }

    int Width, Height;
    TPixelFormat Format;
    int64_t RowBytes, Size;
    uint8_t* Bits = nullptr;
  };
  void Adopt(Image& Img);
  void Convert(TPixelFormat Value);

  int width_ = 0, height_ = 0;
  TPixelFormat pixelFormat_ = pfDevice;
  uint8_t* bits_ = nullptr;  // from AllocMem
  std::array<TRGBQuad, 256> colorTable_{};
  int stretchMode_ = BLACKONWHITE;
  std::unique_ptr<TCanvas> canvas_;
};

// The bytes of an .ico (or .cur) file, kept as they were read.
class TIcon : public TGraphic {
 public:
  TIcon();

  // From the first directory entry (0 there means 256); 0 when empty.
  int Width() const override;
  int Height() const override;
  // An icon's size comes from its file: raises EInvalidGraphicOperation "Cannot change the size
  // of an icon" unless empty.
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;
  bool Empty() const override { return data_.empty(); }

  void Assign(TPersistent* Source) override;
  void Draw(TCanvas* ACanvas, const TRect& Rect) override;
  // Reads exactly the icon file's bytes (header, directory and every image it points to); a bad
  // header or directory raises EInvalidGraphic "Icon image is not valid".
  void LoadFromStream(TStream* Stream) override;
  void SaveToStream(TStream* Stream) override;
  std::unique_ptr<TGraphic> NewOfSameClass() const override;

  const std::vector<uint8_t>& Data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// A graphic class as the picture registry knows it: its identity, a factory, and the test whether a graphic
// is of the class (or derived from it).
struct TGraphicClass {
  const std::type_info* Type;
  std::unique_ptr<TGraphic> (*Create)();  // null for an abstract class
  bool (*IsInstance)(const TGraphic& G);
  bool operator==(const TGraphicClass& Other) const { return *Type == *Other.Type; }
};

template <class T>
TGraphicClass GraphicClassOf() {
  static_assert(std::is_base_of_v<TGraphic, T>);
  std::unique_ptr<TGraphic> (*create)() = nullptr;
  if constexpr (!std::is_abstract_v<T>) create = []() -> std::unique_ptr<TGraphic> { return std::make_unique<T>(); };
  return {&typeid(T), create, [](const TGraphic& G) {
            if constexpr (std::is_same_v<T, TGraphic>)
              return true;
            else
              return dynamic_cast<const T*>(&G) != nullptr;
          }};
}

// Holds at most one graphic, owned, and forwards its changes to OnChange. The class also keeps the
// process-wide list of graphic classes by file extension, which starts with "bmp" for TBitmap.
class TPicture : public TPersistent {
 public:
  TPicture();
  ~TPicture() override;

  TNotifyEvent OnChange;

  TGraphic* Graphic() const { return graphic_.get(); }
  // Holds a copy of Value (a new graphic of Value's class assigned from it); null releases the
  // graphic.
  void SetGraphic(TGraphic* Value);
  // The held graphic if it is a TBitmap; otherwise it is replaced by a new empty TBitmap.
  TBitmap* Bitmap();
  void SetBitmap(TBitmap* Value) { SetGraphic(Value); }

  int Width() const { return graphic_ ? graphic_->Width() : 0; }
  int Height() const { return graphic_ ? graphic_->Height() : 0; }

  // From a TPicture or a TGraphic: a copy of its graphic; from nullptr: no graphic.
  void Assign(TPersistent* Source) override;

  // A new graphic of the class registered for the file's extension (the latest registration wins) reads
  // the file and replaces the held one. An unknown extension raises EInvalidGraphic "Unknown picture file
  // extension (.<ext>)"; a failed read raises and keeps the held graphic.
  void LoadFromFile(const std::string& FileName);

  // Appends a registration; the extension (without the dot) is kept in lower case.
  static void RegisterFileFormat(const std::string& AExtension, const std::string& ADescription,
                                 const TGraphicClass& AGraphicClass);
  // Removes every registration of the class; an unregistered class changes nothing.
  static void UnregisterGraphicClass(const TGraphicClass& AClass);

 protected:
  // To a graphic of the held graphic's class.
  void AssignTo(TPersistent* Dest) override;
  void Changed();

 private:
  void Hold(std::unique_ptr<TGraphic> G);

  std::unique_ptr<TGraphic> graphic_;
};

// The open-dialog filter of the registered classes that are GraphicClass or derived from it:
// "All (*.a;*.b)|*.a;*.b|Desc B (*.b)|*.b|Desc A (*.a)|*.a", the latest registration first.
std::string GraphicFilter(const TGraphicClass& GraphicClass);

// An object that shows a picture (the TImage control): assigning it to a bitmap copies its picture's graphic.
class TPictureHolder {
 public:
  virtual TPicture* Picture() const = 0;

 protected:
  ~TPictureHolder() = default;
};

}  // namespace vcl
