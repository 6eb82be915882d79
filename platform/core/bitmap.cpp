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

// Stores a bitmap as one block of padded rows and converts between pixel formats by way of
// four-byte colours. ReadPixels decodes part of a row into TRGBQuad values and PixelEncoder stores
// such values in a format, so no format needs code for any other. Operations that resize, convert
// or copy build a separate Image, then Adopt swaps it in and Changed reports it, so an exception
// while building leaves the bitmap untouched. The canvas and the drawing code find rows through
// ScanLine, which turns top-based row numbers into positions in the bottom-up block.
bool IsPalette(TPixelFormat F) { return F == pf1bit || F == pf4bit || F == pf8bit; }

// Rounds the row up to whole 32-bit units: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
// units, 12 bytes. The 64-bit product keeps wide rows from overflowing int.
int64_t RowBytesOf(int Width, int Bits) { return (int64_t{Width} * Bits + 31) / 32 * 4; }

// The leftmost pixel sits in the highest bits. With 1 bit, X = 10 reads byte 1 shifted right by 5;
// with 4 bits, X = 5 reads the low half of byte 2.
uint8_t GetIndex(const uint8_t* Row, int X, int Bits) {
  switch (Bits) {
    case 1: return (Row[X >> 3] >> (7 - (X & 7))) & 1;
    case 4: return (Row[X >> 1] >> ((X & 1) ? 0 : 4)) & 15;
    default: return Row[X];
  }
}

// Packed formats rewrite only the pixel's own bits, so its neighbours in the same byte survive.
// With 1 bit, a V other than 0 sets the pixel; with 4 bits, the high bits of V are dropped.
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

// Pixel X of a row of 16-bit pixels, stored little-endian.
unsigned Pixel16(const uint8_t* Row, int X) { return Row[2 * X] | Row[2 * X + 1] << 8; }

// Pixels X .. X+Count-1 of a row as colours; the fourth byte is kept for 32-bit rows and is 0
// otherwise.
void ReadPixels(const uint8_t* Row, int X, int Count, TPixelFormat F, const TRGBQuad* Table, TRGBQuad* Out) {
  switch (F) {
    case pf1bit:
    case pf4bit:
    case pf8bit: {
      int bits = PixelFormatBits(F);
      for (int i = 0; i < Count; ++i) {
        // The index is at most 255 and the table must have an entry for each index the row can
        // hold; the bitmap's own table has 256, so stored data cannot lead outside it.
        Out[i] = Table[GetIndex(Row, X + i, bits)];
        Out[i].rgbReserved = 0;
      }
      break;
    }
    case pf15bit: {
      for (int i = 0; i < Count; ++i) {
        const unsigned v = Pixel16(Row, X + i);
        // Five bits are widened by a shift, so full intensity 31 becomes 248, not 255. The top bit
        // of the word is masked out. PixelEncoder drops the same low bits, so decoding and
        // encoding again gives the same five-bit values.
        Out[i] = TRGBQuad{uint8_t((v & 31) << 3), uint8_t(((v >> 5) & 31) << 3), uint8_t(((v >> 10) & 31) << 3), 0};
      }
      break;
    }
    case pf16bit: {
      for (int i = 0; i < Count; ++i) {
        const unsigned v = Pixel16(Row, X + i);
        Out[i] = TRGBQuad{uint8_t((v & 31) << 3), uint8_t(((v >> 5) & 63) << 2), uint8_t((v >> 11) << 3), 0};
      }
      break;
    }
    case pf24bit:
      for (int i = 0; i < Count; ++i) {
        const uint8_t* p = Row + 3 * (X + i);
        Out[i] = TRGBQuad{p[0], p[1], p[2], 0};
      }
      break;
    case pf32bit:
    // Works as a plain copy because TRGBQuad has the byte order of the stored pixel, which also
    // preserves the fourth byte.
    case pfDevice: std::memcpy(Out, Row + 4 * X, 4 * static_cast<size_t>(Count)); break;
    case pfCustom: std::fill(Out, Out + Count, TRGBQuad{}); break;
  }
}

// The weights add up to 1000, so the result stays in 0..255: white gives 255, pure red 76, pure
// green 149.
int Luminance(uint8_t R, uint8_t G, uint8_t B) { return (R * 299 + G * 587 + B * 114) / 1000; }

// Stores colours as the pixels of one format. Palette formats map a colour to the nearest table
// entry: by luminance for a two-entry table, by squared RGB distance otherwise.
class PixelEncoder {
 public:
  // Cached: remember recent colour -> index answers (worth it for more than a few pixels).
  PixelEncoder(TPixelFormat F, const TRGBQuad* Table, bool Cached)
      : format_(F), bits_(PixelFormatBits(F)), table_(Table), count_(IsPalette(F) ? 1 << bits_ : 0) {
    // A two-entry table is quicker to search than to cache, so cache_ stays empty and
    // CachedNearest goes straight to Nearest.
    if (Cached && count_ > 2) cache_.assign(kCacheSize, 0);
  }

  // Writes In[0 .. Count-1] into pixels X .. X+Count-1 of a row.
  void Write(const TRGBQuad* In, int X, int Count, uint8_t* Row) {
    switch (format_) {
      case pf1bit:
      case pf4bit:
      case pf8bit:
        for (int i = 0; i < Count; ++i)
          SetIndex(Row, X + i, bits_, static_cast<uint8_t>(CachedNearest(In[i].rgbRed, In[i].rgbGreen, In[i].rgbBlue)));
        break;
      case pf15bit:
      case pf16bit:
        for (int i = 0; i < Count; ++i) {
          unsigned r = In[i].rgbRed, g = In[i].rgbGreen, b = In[i].rgbBlue;
          // Low bits are cut off, not rounded. Red 255, green 128, blue 0 becomes 0x7E00 in
          // pf15bit and 0xFC00 in pf16bit, where green has six bits.
          unsigned v = format_ == pf15bit ? ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)
                                          : ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
          Row[2 * (X + i)] = uint8_t(v);
          Row[2 * (X + i) + 1] = uint8_t(v >> 8);
        }
        break;
      case pf24bit:
        for (int i = 0; i < Count; ++i) {
          uint8_t* p = Row + 3 * (X + i);
          p[0] = In[i].rgbBlue, p[1] = In[i].rgbGreen, p[2] = In[i].rgbRed;
        }
        break;
      case pf32bit:
      case pfDevice: std::memcpy(Row + 4 * X, In, 4 * static_cast<size_t>(Count)); break;
      case pfCustom: break;
    }
  }

 private:
  // A direct-mapped cache of colour -> index; an entry holds the index above 0x01RRGGBB.
  static constexpr size_t kCacheSize = 4096;

  // Looks up one slot and, when it holds another colour, searches the table and overwrites it.
  // Collisions therefore cost time but never give a wrong index.
  uint32_t CachedNearest(uint8_t R, uint8_t G, uint8_t B) {
    if (cache_.empty()) return Nearest(R, G, B);
    // The marker bit above the colour keeps every key nonzero. Without it black would have key 0
    // and match a slot that was never filled.
    uint32_t key = 0x1000000u | (uint32_t{R} << 16) | (uint32_t{G} << 8) | B;
    // Folding the upper bits in spreads colours that differ only in red or high green. Pure red
    // has key 0x01FF0000, whose low 12 bits are 0; after the fold it lands in slot 0xFF0.
    uint64_t& slot = cache_[(key ^ (key >> 12)) % kCacheSize];
    if (static_cast<uint32_t>(slot) != key) slot = key | (uint64_t{Nearest(R, G, B)} << 32);
    return static_cast<uint32_t>(slot >> 32);
  }

  // A linear search in which only a strictly smaller distance wins, so equal entries resolve to
  // the lowest index. With a black and white table, luminance 127 gives black (127 against 128)
  // and 128 gives white.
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
  // Entry 0 is already black because the array starts zeroed.
  if (F == pf1bit) {
    set(1, 255, 255, 255);
    return t;
  }
  for (int i = 0; i < 16; ++i) set(i, kClassic[i][0], kClassic[i][1], kClassic[i][2]);
  if (F == pf8bit) {
    // Red changes slowest and blue fastest, in steps of 51. For i = 180 the digits are 5, 0, 0,
    // which puts pure red at entry 196. It is also classic entry 9, and Nearest picks that one as
    // the lower index.
    for (int i = 0; i < 216; ++i) set(16 + i, i / 36 * 51, i / 6 % 6 * 51, i % 6 * 51);
    // Greys run from 8 to 238 and fill entries 232 to 255, the end of the table.
    for (int i = 0; i < 24; ++i) set(232 + i, 8 + 10 * i, 8 + 10 * i, 8 + 10 * i);
  }
  return t;
}

}  // namespace

int PixelFormatBits(TPixelFormat Format) {
  // Indexed by the enum value, so the order must follow TPixelFormat.
  static constexpr int kBits[] = {32, 1, 4, 8, 16, 16, 24, 32, 0};
  return Format >= pfDevice && Format <= pfCustom ? kBits[Format] : 0;
}

// ---- the canvas of a bitmap

class TBitmapCanvas : public TCanvas {
 public:
  // Holds a plain pointer to the bitmap that owns this canvas. Size, format, table and block are
  // looked up on each call, so the canvas stays usable after a resize or conversion.
  explicit TBitmapCanvas(TBitmap* B) : bitmap_(B) {}

  TRect ClipRect() const override {
    return bitmap_->bits_ ? Rect(0, 0, bitmap_->width_, bitmap_->height_) : TRect{};
  }
  TColor GetPixel(int X, int Y) const override {
    TRGBQuad q{};
    ReadPixels(Row(Y), X, 1, bitmap_->pixelFormat_, bitmap_->colorTable_.data(), &q);
    return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
  }
  void PutPixel(int X, int Y, TColor Rgb) override {
    TRGBQuad q = QuadOf(Rgb);
    // Uncached, since otherwise each pixel in a larger palette format would first allocate and
    // clear 4096 cache slots.
    PixelEncoder(bitmap_->pixelFormat_, bitmap_->colorTable_.data(), false).Write(&q, X, 1, Row(Y));
  }
  void FillSurface(const TRect& R, TColor Rgb) override {
    PixelEncoder e(bitmap_->pixelFormat_, bitmap_->colorTable_.data(), true);
    // One row of the colour is built and encoded again for each line. In 16- and 256-colour
    // formats the cache reduces the table search to the first pixel.
    std::vector<TRGBQuad> line(static_cast<size_t>(R.Width()), QuadOf(Rgb));
    for (int y = R.Top; y < R.Bottom; ++y) e.Write(line.data(), R.Left, R.Width(), Row(y));
  }

 private:
  uint8_t* Row(int Y) const { return static_cast<uint8_t*>(bitmap_->ScanLine(Y)); }

  TBitmap* bitmap_;
};

// ---- TBitmap

TBitmap::Image::Image(int AWidth, int AHeight, TPixelFormat AFormat)
    : Width(AWidth), Height(AHeight), Format(AFormat), RowBytes(RowBytesOf(AWidth, PixelFormatBits(AFormat))) {
  // Both checks come before the allocation, so a throw here leaves no block behind.
  if (AWidth < 0 || AHeight < 0) throw EInvalidGraphic("Invalid bitmap size");
  if (__builtin_mul_overflow(RowBytes, int64_t{AHeight}, &Size)) throw EOutOfMemory();
  Bits = static_cast<uint8_t*>(AllocMem(Size));
}

// Frees the block only if it was not adopted, as Adopt leaves Bits null.
TBitmap::Image::~Image() { std::free(Bits); }

TBitmap::TBitmap() = default;

TBitmap::~TBitmap() { std::free(bits_); }

// Takes over the block and its description together, so they always match. It neither touches the
// colour table nor notifies; callers set the table if needed and then call Changed, so that
// handlers see the finished state.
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
    // Going from 20 to 10 pixels in pf1bit keeps 10 bits: one whole byte and 2 bits of the next.
    // The mask 0xFF00 >> 2 has the low byte 0xC0, which keeps just those two pixels and leaves the
    // padding zero.
    size_t whole = static_cast<size_t>(keptBits / 8);
    int partial = static_cast<int>(keptBits % 8);
    for (int r = 0; r < std::min(AHeight, height_); ++r) {
      // Both row lookups count from the top, which keeps the content at the top although the
      // blocks are stored bottom-up.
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
  // Setting the current format does nothing, not even a notification. Convert has no such test
  // because SetMonochrome relies on converting pf1bit to pf1bit.
  if (Value != pixelFormat_) Convert(Value);
}

void TBitmap::Convert(TPixelFormat Value) {
  if (Value == pfCustom) throw EInvalidGraphic("Invalid pixel format");
  Image img(width_, height_, Value);
  TPixelFormat old = pixelFormat_;
  int oldBits = BitsPerPixel(), newBits = PixelFormatBits(Value);
  // A larger palette format holds every index as it is.
  bool keepIndices = IsPalette(old) && IsPalette(Value) && newBits > oldBits;
  // A local copy, because decoding still needs the old colorTable_ while the encoder uses the new
  // one. Formats without a palette carry the old table along unused; entering a palette format
  // from one of them later replaces it with the default.
  std::array<TRGBQuad, 256> table = IsPalette(Value) && !keepIndices ? DefaultTable(Value) : colorTable_;
  if (bits_ && img.Bits) {
    PixelEncoder encoder(Value, table.data(), true);
    std::vector<TRGBQuad> line(keepIndices ? 0 : static_cast<size_t>(width_));
    for (int r = 0; r < height_; ++r) {
      const uint8_t* src = static_cast<const uint8_t*>(ScanLine(r));
      uint8_t* dst = img.Row(r);
      if (keepIndices) {
        for (int x = 0; x < width_; ++x) SetIndex(dst, x, newBits, GetIndex(src, x, oldBits));
      } else {
        ReadPixels(src, 0, width_, old, colorTable_.data(), line.data());
        encoder.Write(line.data(), 0, width_, dst);
      }
    }
  }
  Adopt(img);
  // Must follow the loop, which decodes old indices through the previous table.
  colorTable_ = table;
  Changed();
}

void* TBitmap::ScanLine(int Row) {
  return const_cast<void*>(static_cast<const TBitmap*>(this)->ScanLine(Row));
}

const void* TBitmap::ScanLine(int Row) const {
  if (!bits_ || Row < 0 || Row >= height_) throw EInvalidGraphicOperation("Scan line index out of range");
  // With height 3, row 0 starts 2 * RowBytes() into the block and row 2 at its beginning.
  return bits_ + (height_ - 1 - Row) * RowBytes();
}

TRGBQuad TBitmap::GetColorTable(int Index) const {
  return Index >= 0 && Index < 256 ? colorTable_[static_cast<size_t>(Index)] : TRGBQuad{};
}

void TBitmap::SetColorTable(int First, int Count, const TRGBQuad* Entries) {
  // Entries outside the table are skipped but still count: First = -2 puts Entries[2] at index 0.
  // The 64-bit sum avoids overflow for a large First. Pixels keep their indices, so palette
  // bitmaps change colour at once.
  for (int i = 0; i < Count; ++i)
    if (int64_t index = int64_t{First} + i; index >= 0 && index < 256) colorTable_[static_cast<size_t>(index)] = Entries[i];
  Changed();
}

int TBitmap::ColorTableSize() const { return IsPalette(pixelFormat_) ? 1 << BitsPerPixel() : 0; }

bool TBitmap::Monochrome() const {
  // Compares through RGB so that the fourth byte of an entry does not matter.
  auto rgb = [](TRGBQuad q) { return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue); };
  return pixelFormat_ == pf1bit && rgb(colorTable_[0]) == clBlack && rgb(colorTable_[1]) == clWhite;
}

void TBitmap::SetMonochrome(bool Value) {
  // False on a pf1bit bitmap with other colours also ends here, as Monochrome() is already false;
  // its format stays.
  if (Value == Monochrome()) return;
  // A pf1bit bitmap with other colours goes to black and white as well.
  Convert(Value ? pf1bit : pfDevice);
}

// Created on first use and kept for the bitmap's lifetime. Its OnChange carries drawing operations
// on to Changed, so replacing that handler cuts the bitmap off from them.
TCanvas* TBitmap::Canvas() {
  if (!canvas_) {
    canvas_ = std::make_unique<TBitmapCanvas>(this);
    canvas_->OnChange = [this](TObject*) { Changed(); };
  }
  return canvas_.get();
}

void TBitmap::Assign(TPersistent* Source) {
  if (Source == this) return;
  // Null passes this test and continues below as a 0 x 0 image that keeps the current format and
  // colour table.
  if (Source && !dynamic_cast<TBitmap*>(Source)) {
    TGraphic::Assign(Source);
    return;
  }
  auto* src = static_cast<TBitmap*>(Source);
  Image img(src ? src->width_ : 0, src ? src->height_ : 0, src ? src->pixelFormat_ : pixelFormat_);
  // One copy is enough: equal width, height and format give equal row sizes and the same row
  // order.
  if (img.Bits) std::memcpy(img.Bits, src->bits_, static_cast<size_t>(img.Size));
  Adopt(img);
  if (src) colorTable_ = src->colorTable_;
  Changed();
}

void TBitmap::ReadRow(int Row, int X, int Count, TRGBQuad* Out) const {
  ReadPixels(static_cast<const uint8_t*>(ScanLine(Row)), X, Count, pixelFormat_, colorTable_.data(), Out);
}

void TBitmap::Draw(TCanvas* ACanvas, const TRect& R) {
  if (!bits_ || !ACanvas || R.Width() <= 0 || R.Height() <= 0) return;
  // Limits the loops to the visible part, while the source position is still computed from R, so a
  // partly hidden picture is cut off and not squeezed.
  TRect clip = IntersectRect(R, ACanvas->ClipRect());
  if (clip.Width() <= 0 || clip.Height() <= 0) return;
  // Drawing onto its own canvas reads from a copy.
  const TBitmap* src = this;
  TBitmap copy;
  // Otherwise pixels already written would be read again as source.
  if (ACanvas == canvas_.get()) {
    copy.Assign(this);
    src = &copy;
  }
  // One source row at a time, decoded once for all the target rows it covers.
  std::vector<TRGBQuad> line(static_cast<size_t>(width_));
  auto rgb = [](TRGBQuad q) { return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue); };
  // RGB never yields a negative value, so -1 matches no pixel and everything is drawn when the
  // bitmap is not transparent.
  TColor key = -1;
  if (Transparent()) {
    ReadPixels(static_cast<const uint8_t*>(src->ScanLine(height_ - 1)), 0, 1, pixelFormat_, colorTable_.data(),
               line.data());
    key = rgb(line[0]);
  }
  int decoded = -1;
  for (int y = clip.Top; y < clip.Bottom; ++y) {
    // Rounds down, so the result stays below height_: with 3 rows drawn onto 6, target rows 0 to 5
    // read 0, 0, 1, 1, 2, 2. The 64-bit product prevents overflow in large stretches.
    int sy = static_cast<int>(int64_t{y - R.Top} * height_ / R.Height());
    if (sy != decoded) {
      ReadPixels(static_cast<const uint8_t*>(src->ScanLine(sy)), 0, width_, pixelFormat_, colorTable_.data(),
                 line.data());
      decoded = sy;
    }
    for (int x = clip.Left; x < clip.Right; ++x) {
      TColor c = rgb(line[static_cast<size_t>(int64_t{x - R.Left} * width_ / R.Width())]);
      if (c != key) ACanvas->PutPixel(x, y, c);
    }
  }
}

std::unique_ptr<TGraphic> TBitmap::NewOfSameClass() const { return std::make_unique<TBitmap>(); }

}  // namespace vcl
