// TBitmap: storage, row access, colour table, pixel format conversion and its canvas.
#include <algorithm>
#include <climits>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/core/graphics.h"
#include "platform/core/sysutils.h"

namespace vcl {

namespace {

bool IsPalette(TPixelFormat F) { return F == pf1bit || F == pf4bit || F == pf8bit; }

int64_t RowBytesOf(int Width, int Bits) { return (int64_t{Width} * Bits + 31) / 32 * 4; }

uint8_t GetIndex(const uint8_t* Row, int X, int Bits) {
  switch (Bits) {
    case 1: return (Row[X >> 3] >> (7 - (X & 7))) & 1;
    case 4: return (Row[X >> 1] >> ((X & 1) ? 0 : 4)) & 15;
    default: return Row[X];
  }
}

void SetIndex(uint8_t* Row, int X, int Bits, uint8_t V) {
  switch (Bits) {
    case 1: {
      uint8_t mask = static_cast<uint8_t>(0x80 >> (X & 7));
      Row[X >> 3] = static_cast<uint8_t>(V ? Row[X >> 3] | mask : Row[X >> 3] & ~mask);
      break;
    }
    case 4: {
      int shift = (X & 1) ? 0 : 4;
      Row[X >> 1] = static_cast<uint8_t>((Row[X >> 1] & ~(15 << shift)) | ((V & 15) << shift));
      break;
    }
    default: Row[X] = V;
  }
}

// Pixel X of a row as a colour; the fourth byte is kept for 32-bit rows and 0 otherwise.
TRGBQuad ReadPixel(const uint8_t* Row, int X, TPixelFormat F, const TRGBQuad* Table) {
  switch (F) {
    case pf1bit:
    case pf4bit:
    case pf8bit: {
      TRGBQuad q = Table[GetIndex(Row, X, PixelFormatBits(F))];
      q.rgbReserved = 0;
      return q;
    }
    case pf15bit:
    case pf16bit: {
      unsigned v = Row[2 * X] | (Row[2 * X + 1] << 8);
      if (F == pf15bit)
        return TRGBQuad{uint8_t((v & 31) << 3), uint8_t(((v >> 5) & 31) << 3), uint8_t(((v >> 10) & 31) << 3), 0};
      return TRGBQuad{uint8_t((v & 31) << 3), uint8_t(((v >> 5) & 63) << 2), uint8_t((v >> 11) << 3), 0};
    }
    case pf24bit: return TRGBQuad{Row[3 * X], Row[3 * X + 1], Row[3 * X + 2], 0};
    case pf32bit:
    case pfDevice: return TRGBQuad{Row[4 * X], Row[4 * X + 1], Row[4 * X + 2], Row[4 * X + 3]};
    case pfCustom: break;
  }
  return TRGBQuad{};
}

int Luminance(uint8_t R, uint8_t G, uint8_t B) { return (R * 299 + G * 587 + B * 114) / 1000; }

// Turns colours into the stored values of one pixel format. Palette formats map a colour to the
// nearest table entry: by luminance for a two-entry table, by squared RGB distance otherwise.
class PixelEncoder {
 public:
  PixelEncoder(TPixelFormat F, const TRGBQuad* Table, bool Cached)
      : format_(F), bits_(PixelFormatBits(F)), table_(Table), count_(IsPalette(F) ? 1 << bits_ : 0) {
    if (Cached && count_ > 2) cache_.assign(kCacheSize, 0);
  }

  uint32_t Encode(TRGBQuad Q) {
    uint8_t r = Q.rgbRed, g = Q.rgbGreen, b = Q.rgbBlue;
    switch (format_) {
      case pf1bit:
      case pf4bit:
      case pf8bit: return CachedNearest(r, g, b);
      case pf15bit: return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
      case pf16bit: return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
      default: return b | (g << 8) | (r << 16) | (uint32_t{Q.rgbReserved} << 24);
    }
  }

  void Store(uint8_t* Row, int X, uint32_t V) const {
    switch (bits_) {
      case 1:
      case 4:
      case 8: SetIndex(Row, X, bits_, static_cast<uint8_t>(V)); break;
      case 16: Row[2 * X] = uint8_t(V); Row[2 * X + 1] = uint8_t(V >> 8); break;
      case 24: Row[3 * X] = uint8_t(V); Row[3 * X + 1] = uint8_t(V >> 8); Row[3 * X + 2] = uint8_t(V >> 16); break;
      case 32: std::memcpy(Row + 4 * X, &V, 4); break;  // little-endian: B, G, R, fourth byte
      default: break;
    }
  }

 private:
  // A direct-mapped cache of colour -> index; an entry holds the index above 0x01RRGGBB.
  static constexpr size_t kCacheSize = 4096;

  uint32_t CachedNearest(uint8_t R, uint8_t G, uint8_t B) {
    if (cache_.empty()) return Nearest(R, G, B);
    uint32_t key = 0x1000000u | (uint32_t{R} << 16) | (uint32_t{G} << 8) | B;
    uint64_t& slot = cache_[(key ^ (key >> 12)) % kCacheSize];
    if (static_cast<uint32_t>(slot) != key) slot = key | (uint64_t{Nearest(R, G, B)} << 32);
    return static_cast<uint32_t>(slot >> 32);
  }

  uint32_t Nearest(uint8_t R, uint8_t G, uint8_t B) const {
    uint32_t best = 0;
    int bestDistance = INT32_MAX;
    int lum = Luminance(R, G, B);
    for (int i = 0; i < count_; ++i) {
      const TRGBQuad& e = table_[i];
      int d;
      if (count_ == 2) {
        d = std::abs(lum - Luminance(e.rgbRed, e.rgbGreen, e.rgbBlue));
      } else {
        int dr = R - e.rgbRed, dg = G - e.rgbGreen, db = B - e.rgbBlue;
        d = dr * dr + dg * dg + db * db;
      }
      if (d < bestDistance) bestDistance = d, best = static_cast<uint32_t>(i);
    }
    return best;
  }

  TPixelFormat format_;
  int bits_;
  const TRGBQuad* table_;
  int count_;
  std::vector<uint64_t> cache_;
};

TRGBQuad QuadOf(TColor Rgb) { return TRGBQuad{GetBValue(Rgb), GetGValue(Rgb), GetRValue(Rgb), 0}; }

// The table a bitmap gets when it enters a palette format from another format: black and white;
// the 16 classic desktop colours; those 16, a 6 x 6 x 6 colour cube and 24 greys.
std::array<TRGBQuad, 256> DefaultTable(TPixelFormat F) {
  static constexpr uint8_t kClassic[16][3] = {
      {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},   {128, 0, 128},
      {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
      {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};  // R, G, B
  std::array<TRGBQuad, 256> t{};
  auto set = [&](int i, int r, int g, int b) { t[i] = TRGBQuad{uint8_t(b), uint8_t(g), uint8_t(r), 0}; };
  if (F == pf1bit) {
    set(1, 255, 255, 255);
    return t;
  }
  for (int i = 0; i < 16; ++i) set(i, kClassic[i][0], kClassic[i][1], kClassic[i][2]);
  if (F == pf8bit) {
    for (int i = 0; i < 216; ++i) set(16 + i, i / 36 * 51, i / 6 % 6 * 51, i % 6 * 51);
    for (int i = 0; i < 24; ++i) set(232 + i, 8 + 10 * i, 8 + 10 * i, 8 + 10 * i);
  }
  return t;
}

}  // namespace

int PixelFormatBits(TPixelFormat Format) {
  static constexpr int kBits[] = {32, 1, 4, 8, 16, 16, 24, 32, 0};
  return kBits[Format];
}

// ---- the canvas of a bitmap

class TBitmapCanvas : public TCanvas {
 public:
  explicit TBitmapCanvas(TBitmap* B) : bitmap_(B) {}

  TRect ClipRect() const override {
    return bitmap_->bits_ ? Rect(0, 0, bitmap_->width_, bitmap_->height_) : TRect{};
  }
  TColor GetPixel(int X, int Y) const override {
    TRGBQuad q = ReadPixel(Row(Y), X, bitmap_->pixelFormat_, bitmap_->colorTable_.data());
    return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
  }
  void PutPixel(int X, int Y, TColor Rgb) override {
    PixelEncoder e(bitmap_->pixelFormat_, bitmap_->colorTable_.data(), false);
    e.Store(Row(Y), X, e.Encode(QuadOf(Rgb)));
  }
  void FillSurface(const TRect& R, TColor Rgb) override {
    PixelEncoder e(bitmap_->pixelFormat_, bitmap_->colorTable_.data(), false);
    uint32_t v = e.Encode(QuadOf(Rgb));
    for (int y = R.Top; y < R.Bottom; ++y) {
      uint8_t* row = Row(y);
      for (int x = R.Left; x < R.Right; ++x) e.Store(row, x, v);
    }
  }

 private:
  uint8_t* Row(int Y) const { return static_cast<uint8_t*>(bitmap_->ScanLine(Y)); }

  TBitmap* bitmap_;
};

// ---- TBitmap

TBitmap::Image::Image(int AWidth, int AHeight, TPixelFormat AFormat)
    : Width(AWidth), Height(AHeight), Format(AFormat), RowBytes(RowBytesOf(AWidth, PixelFormatBits(AFormat))) {
  if (AWidth < 0 || AHeight < 0) throw EInvalidGraphic("Invalid bitmap size");
  if (__builtin_mul_overflow(RowBytes, int64_t{AHeight}, &Size)) throw EOutOfMemory();
  Bits = static_cast<uint8_t*>(AllocMem(Size));
}

TBitmap::Image::~Image() { std::free(Bits); }

TBitmap::TBitmap() = default;

TBitmap::~TBitmap() { std::free(bits_); }

void TBitmap::Adopt(Image& Img) {
  std::free(bits_);
  bits_ = std::exchange(Img.Bits, nullptr);
  width_ = Img.Width;
  height_ = Img.Height;
  pixelFormat_ = Img.Format;
}

void TBitmap::SetWidth(int Value) { SetSize(Value, height_); }
void TBitmap::SetHeight(int Value) { SetSize(width_, Value); }

void TBitmap::SetSize(int AWidth, int AHeight) {
  if (AWidth == width_ && AHeight == height_) return;
  Image img(AWidth, AHeight, pixelFormat_);
  if (bits_ && img.Bits) {
    // Whole bytes of the kept pixels, then the kept bits of a last partial byte; the rest of the
    // new rows stays zero.
    int64_t keptBits = int64_t{std::min(AWidth, width_)} * BitsPerPixel();
    size_t whole = static_cast<size_t>(keptBits / 8);
    int partial = static_cast<int>(keptBits % 8);
    for (int r = 0; r < std::min(AHeight, height_); ++r) {
      const uint8_t* src = static_cast<const uint8_t*>(ScanLine(r));
      uint8_t* dst = img.Row(r);
      std::memcpy(dst, src, whole);
      if (partial) dst[whole] = static_cast<uint8_t>(src[whole] & (0xFF00 >> partial));
    }
  }
  Adopt(img);
  Changed();
}

int64_t TBitmap::RowBytes() const { return RowBytesOf(width_, BitsPerPixel()); }

void TBitmap::SetPixelFormat(TPixelFormat Value) {
  if (Value != pixelFormat_) Convert(Value);
}

void TBitmap::Convert(TPixelFormat Value) {
  if (Value == pfCustom) throw EInvalidGraphic("Invalid pixel format");
  Image img(width_, height_, Value);
  TPixelFormat old = pixelFormat_;
  int oldBits = BitsPerPixel(), newBits = PixelFormatBits(Value);
  // A larger palette format holds every index as it is.
  bool keepIndices = IsPalette(old) && IsPalette(Value) && newBits > oldBits;
  std::array<TRGBQuad, 256> table = IsPalette(Value) && !keepIndices ? DefaultTable(Value) : colorTable_;
  if (bits_ && img.Bits) {
    PixelEncoder encoder(Value, table.data(), true);
    for (int r = 0; r < height_; ++r) {
      const uint8_t* src = static_cast<const uint8_t*>(ScanLine(r));
      uint8_t* dst = img.Row(r);
      for (int x = 0; x < width_; ++x) {
        if (keepIndices)
          SetIndex(dst, x, newBits, GetIndex(src, x, oldBits));
        else
          encoder.Store(dst, x, encoder.Encode(ReadPixel(src, x, old, colorTable_.data())));
      }
    }
  }
  Adopt(img);
  colorTable_ = table;
  Changed();
}

void* TBitmap::ScanLine(int Row) {
  return const_cast<void*>(static_cast<const TBitmap*>(this)->ScanLine(Row));
}

const void* TBitmap::ScanLine(int Row) const {
  if (!bits_ || Row < 0 || Row >= height_) throw EInvalidGraphicOperation("Scan line index out of range");
  return bits_ + (height_ - 1 - Row) * RowBytes();
}

TRGBQuad TBitmap::GetColorTable(int Index) const {
  return Index >= 0 && Index < 256 ? colorTable_[static_cast<size_t>(Index)] : TRGBQuad{};
}

void TBitmap::SetColorTable(int First, int Count, const TRGBQuad* Entries) {
  for (int i = 0; i < Count; ++i)
    if (int64_t index = int64_t{First} + i; index >= 0 && index < 256) colorTable_[static_cast<size_t>(index)] = Entries[i];
  Changed();
}

int TBitmap::ColorTableSize() const { return IsPalette(pixelFormat_) ? 1 << BitsPerPixel() : 0; }

bool TBitmap::Monochrome() const {
  auto rgb = [](TRGBQuad q) { return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue); };
  return pixelFormat_ == pf1bit && rgb(colorTable_[0]) == clBlack && rgb(colorTable_[1]) == clWhite;
}

void TBitmap::SetMonochrome(bool Value) {
  if (Value == Monochrome()) return;
  // A pf1bit bitmap with other colours goes to black and white as well.
  Convert(Value ? pf1bit : pfDevice);
}

TCanvas* TBitmap::Canvas() {
  if (!canvas_) {
    canvas_ = std::make_unique<TBitmapCanvas>(this);
    canvas_->OnChange = [this](TObject*) { Changed(); };
  }
  return canvas_.get();
}

void TBitmap::Assign(TPersistent* Source) {
  if (Source == this) return;
  if (Source && !dynamic_cast<TBitmap*>(Source)) {
    TGraphic::Assign(Source);
    return;
  }
  auto* src = static_cast<TBitmap*>(Source);
  Image img(src ? src->width_ : 0, src ? src->height_ : 0, src ? src->pixelFormat_ : pixelFormat_);
  if (img.Bits) std::memcpy(img.Bits, src->bits_, static_cast<size_t>(img.Size));
  Adopt(img);
  if (src) colorTable_ = src->colorTable_;
  Changed();
}

void TBitmap::Draw(TCanvas* ACanvas, const TRect& R) {
  if (!bits_ || !ACanvas || R.Width() <= 0 || R.Height() <= 0) return;
  TRect clip = IntersectRect(R, ACanvas->ClipRect());
  if (clip.Width() <= 0 || clip.Height() <= 0) return;
  // Drawing onto its own canvas reads from a copy.
  const TBitmap* src = this;
  TBitmap copy;
  if (ACanvas == canvas_.get()) {
    copy.Assign(this);
    src = &copy;
  }
  TColor key = -1;
  if (Transparent()) {
    TRGBQuad q = ReadPixel(static_cast<const uint8_t*>(src->ScanLine(height_ - 1)), 0, pixelFormat_,
                           colorTable_.data());
    key = RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
  }
  for (int y = clip.Top; y < clip.Bottom; ++y) {
    int sy = static_cast<int>(int64_t{y - R.Top} * height_ / R.Height());
    const uint8_t* row = static_cast<const uint8_t*>(src->ScanLine(sy));
    for (int x = clip.Left; x < clip.Right; ++x) {
      int sx = static_cast<int>(int64_t{x - R.Left} * width_ / R.Width());
      TRGBQuad q = ReadPixel(row, sx, pixelFormat_, colorTable_.data());
      TColor c = RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
      if (c != key) ACanvas->PutPixel(x, y, c);
    }
  }
}

std::unique_ptr<TGraphic> TBitmap::NewOfSameClass() const { return std::make_unique<TBitmap>(); }

}  // namespace vcl
