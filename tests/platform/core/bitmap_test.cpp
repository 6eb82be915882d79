/*
 * Checks TBitmap from raw storage up to BMP files: row layout, resizing, conversion between pixel
 * formats, drawing through its TCanvas, and saving and loading. Make sets up a bitmap and Row
 * gives its bytes, so most tests write pixels by hand, run one operation and compare exact bytes.
 * Colours therefore appear in memory order, blue first, then green and red. Save and Load pass
 * files through memory streams, and Put32 alters single header fields to build variants and broken
 * files. The tests also pin how often OnChange fires and that a refused size or file leaves the
 * bitmap as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/graphics.h"
#include "platform/core/sysutils.h"
#include "support/conformance.h"

namespace vcl {
namespace {

// R counts from the top of the picture, whatever the order in memory, and a bad index raises from
// ScanLine. The tests fetch the pointer again after a change of size or format rather than keep an
// old one.
uint8_t* Row(TBitmap& B, int R) { return static_cast<uint8_t*>(B.ScanLine(R)); }

// The format is set while the bitmap is still empty, so no pixels have to be converted and the new
// ones start out in format F. The result is B itself; no ownership passes.
TBitmap* Make(TBitmap& B, int W, int H, TPixelFormat F) {
  B.SetPixelFormat(F);
  B.SetSize(W, H);
  return &B;
}

TEST(Bitmap, NewBitmapIsEmptyDeviceFormat) {
  TBitmap b;
  EXPECT_EQ(b.PixelFormat(), pfDevice);
  EXPECT_EQ(b.BitsPerPixel(), 32);
  EXPECT_TRUE(b.Empty());
  EXPECT_FALSE(b.HandleAllocated());
  EXPECT_FALSE(b.Modified());
  EXPECT_EQ(b.ColorTableSize(), 0);
  // With no rows, even index 0 is out of range.
  EXPECT_THROW(b.ScanLine(0), EInvalidGraphicOperation);
}

TEST(Bitmap, RowsAreStoredBottomUpAndPadded) {
  // A row takes its bits rounded up to a multiple of 32. Nine pf4bit pixels are 36 bits, so 8
  // bytes; 101 pf24bit pixels are 303 bytes, so 304, while 100 fill 300 exactly. pf15bit stores 16
  // bits a pixel: three take 6 bytes, padded to 8.
  struct Case {
    TPixelFormat format;
    int width, rowBytes;
  } cases[] = {{pf1bit, 9, 4},   {pf1bit, 33, 8},  {pf4bit, 9, 8},   {pf8bit, 5, 8},  {pf15bit, 3, 8},
               {pf16bit, 2, 4},  {pf24bit, 100, 300}, {pf24bit, 101, 304}, {pf32bit, 3, 12}, {pfDevice, 1, 4}};
  for (const Case& c : cases) {
    TBitmap b;
    Make(b, c.width, 3, c.format);
    SCOPED_TRACE(c.format);
    EXPECT_EQ(b.RowBytes(), c.rowBytes);
    auto* bits = static_cast<uint8_t*>(b.Bits());
    EXPECT_EQ(Row(b, 2), bits);                      // the bottom row is at the lowest address
    EXPECT_EQ(Row(b, 0), bits + 2 * c.rowBytes);     // the top row at the highest
    EXPECT_EQ(Row(b, 1) - Row(b, 2), c.rowBytes);
  }
  TBitmap b;
  Make(b, 2, 2, pf24bit);
  // The two indices just outside the valid range 0 to 1.
  for (int row : {-1, 2}) {
    try {
      b.ScanLine(row);
      FAIL() << "no exception for " << row;
    } catch (const EInvalidGraphicOperation& e) {
      EXPECT_EQ(e.Message(), "Scan line index out of range");
    }
  }
}

TEST(Bitmap, SetSizeKeepsContentTopLeftAndClearsNewArea) {
  TBitmap b;
  Make(b, 2, 2, pf24bit);
  // The fill covers the padding too: two pixels take 6 of the 8 bytes in a row. After widening to
  // three pixels, byte 6 belongs to the new column and must read 0, although the old padding there
  // held 0x11.
  std::memset(b.Bits(), 0x11, static_cast<size_t>(b.RowBytes() * 2));
  Row(b, 0)[0] = 0xAA;  // top-left blue byte
  b.SetSize(3, 3);
  EXPECT_EQ(Row(b, 0)[0], 0xAA);
  EXPECT_EQ(Row(b, 1)[5], 0x11);  // second pixel of the second row kept
  EXPECT_EQ(Row(b, 0)[6], 0);     // new column
  EXPECT_EQ(Row(b, 2)[0], 0);     // new row
  b.SetSize(1, 1);
  EXPECT_EQ(Row(b, 0)[0], 0xAA);

  // Sub-byte formats keep only the bits of the kept pixels.
  TBitmap m;
  Make(m, 8, 1, pf1bit);
  Row(m, 0)[0] = 0xFF;
  // Three pixels keep the top three bits, 0xE0. Growing back to eight must show cleared pixels, so
  // the five dropped bits may not survive in the byte.
  m.SetWidth(3);
  m.SetWidth(8);
  EXPECT_EQ(Row(m, 0)[0], 0xE0);

  // A negative side is refused before anything changes, so the 1 by 1 bitmap remains.
  EXPECT_THROW(b.SetSize(-1, 2), EInvalidGraphic);
  EXPECT_EQ(b.Width(), 1);
}

TEST(Bitmap, SizeOnlyWithoutPixelsWhileOneSideIsZero) {
  TBitmap b;
  // One side alone is remembered but allocates nothing; the pixels come once both sides are
  // positive. This lets callers set width and height in separate steps.
  b.SetWidth(5);
  EXPECT_EQ(b.Width(), 5);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Bits(), nullptr);
  b.SetHeight(2);
  EXPECT_TRUE(b.HandleAllocated());
}

TEST(Bitmap, AbsurdSizeRaisesAndLeavesBitmapAsItWas) {
  TBitmap b;
  Make(b, 4, 4, pf32bit);
  Row(b, 0)[0] = 7;
  // At 4 bytes a pixel this is 40,000,000,000 bytes, more than 32 bits can count. The next size
  // needs nearly 2^64 bytes, which overflows even a signed 64-bit product, so the size check has
  // to hold up against overflow as well.
  EXPECT_THROW(b.SetSize(100000, 100000), EOutOfMemory);
  EXPECT_THROW(b.SetSize(INT32_MAX, INT32_MAX), EOutOfMemory);
  EXPECT_EQ(b.Width(), 4);
  EXPECT_EQ(Row(b, 0)[0], 7);
}

TEST(Bitmap, ColorTableDefaultsAndMonochrome) {
  TBitmap b;
  b.SetPixelFormat(pf1bit);
  EXPECT_EQ(b.ColorTableSize(), 2);
  EXPECT_EQ(b.GetColorTable(0), (TRGBQuad{0, 0, 0, 0}));
  EXPECT_EQ(b.GetColorTable(1), (TRGBQuad{255, 255, 255, 0}));
  EXPECT_TRUE(b.Monochrome());
  b.SetPixelFormat(pf4bit);
  EXPECT_EQ(b.ColorTableSize(), 16);
  // Going through pf24bit leaves the 16-entry table behind, so pf8bit starts with its own default
  // table. A direct change to a larger palette format keeps the existing entries, as
  // LargerPaletteFormatKeepsIndicesAndTable shows for pf1bit.
  b.SetPixelFormat(pf24bit);
  b.SetPixelFormat(pf8bit);
  EXPECT_EQ(b.ColorTableSize(), 256);
  EXPECT_EQ(b.GetColorTable(15), (TRGBQuad{255, 255, 255, 0}));
  EXPECT_EQ(b.GetColorTable(9), (TRGBQuad{0, 0, 255, 0}));  // red
  // Reading past the table gives a zero entry instead of raising.
  EXPECT_EQ(b.GetColorTable(300), TRGBQuad{});
  TRGBQuad grey[3] = {{1, 1, 1, 0}, {2, 2, 2, 0}, {3, 3, 3, 0}};
  b.SetColorTable(254, 3, grey);  // the entry past 255 is ignored
  EXPECT_EQ(b.ColorTable()[255], grey[1]);
  EXPECT_FALSE(b.Monochrome());

  // A pf1bit bitmap with other colours is not monochrome; making it so maps by luminance.
  TBitmap two;
  Make(two, 2, 1, pf1bit);
  TRGBQuad pair[2] = {{0, 0, 200, 0}, {20, 20, 20, 0}};  // bright red, dark grey
  two.SetColorTable(0, 2, pair);
  Row(two, 0)[0] = 0x40;  // pixel 0 = index 0 (red), pixel 1 = index 1 (dark)
  EXPECT_FALSE(two.Monochrome());
  // The colours decide, not the indices: red 200 has a luminance of about 60 and the dark grey 20,
  // both under the middle. Pixel 1 therefore changes from index 1 to index 0; keeping the bits
  // would have turned it white.
  two.SetMonochrome(true);
  EXPECT_TRUE(two.Monochrome());
  EXPECT_EQ(Row(two, 0)[0] & 0xC0, 0x00);  // both below mid-grey: black
  two.SetMonochrome(false);
  EXPECT_EQ(two.PixelFormat(), pfDevice);
}

TEST(Bitmap, PaletteToDirectColourGoesThroughTheTable) {
  TBitmap b;
  Make(b, 3, 1, pf8bit);
  // The fourth byte, 99, has no place in a 24-bit pixel and must not shift the bytes after it.
  // Pixel 2 uses index 0, which still has its default black.
  TRGBQuad entries[2] = {{10, 20, 30, 99}, {40, 50, 60, 0}};
  b.SetColorTable(7, 2, entries);
  uint8_t* r = Row(b, 0);
  r[0] = 7, r[1] = 8, r[2] = 0;
  b.SetPixelFormat(pf24bit);
  const uint8_t expected[] = {10, 20, 30, 40, 50, 60, 0, 0, 0};
  EXPECT_EQ(std::memcmp(Row(b, 0), expected, 9), 0);

  TBitmap n;
  Make(n, 3, 1, pf4bit);
  Row(n, 0)[0] = 0x9C;  // red, blue: leftmost pixel in the high nibble
  Row(n, 0)[1] = 0xF0;  // white
  n.SetPixelFormat(pf32bit);
  const uint8_t quads[] = {0, 0, 255, 0, 255, 0, 0, 0, 255, 255, 255, 0};
  EXPECT_EQ(std::memcmp(Row(n, 0), quads, 12), 0);
}

TEST(Bitmap, DirectColourToPaletteMapsToNearestEntry) {
  TBitmap b;
  Make(b, 4, 1, pf24bit);
  const uint8_t bgr[] = {0, 0, 250, 10, 10, 10, 200, 200, 200, 100, 130, 120};
  std::memcpy(Row(b, 0), bgr, sizeof bgr);
  TBitmap one;
  // SetPixelFormat converts in place and loses colour, so each target format starts from a fresh
  // copy of the 24-bit original.
  one.Assign(&b);
  one.SetPixelFormat(pf1bit);
  // Luminance: red 74, dark 10, light 200, (R120 G130 B100) 124: only the light one is white.
  EXPECT_EQ(Row(one, 0)[0] & 0xF0, 0x20);
  TBitmap four;
  four.Assign(&b);
  four.SetPixelFormat(pf4bit);
  EXPECT_EQ(Row(four, 0)[0], 0x90);  // red, black
  EXPECT_EQ(Row(four, 0)[1], 0x78);  // silver, grey
  TBitmap eight;
  eight.Assign(&b);
  eight.SetPixelFormat(pf8bit);
  // Converting back turns the indices into the colours they stand for, so the test need not know
  // which entries were picked.
  eight.SetPixelFormat(pf24bit);
  // The cube and grey ramp come close: each channel within half a step.
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(Row(eight, 0)[i], bgr[i], 26) << i;
}

TEST(Bitmap, LargerPaletteFormatKeepsIndicesAndTable) {
  TBitmap b;
  Make(b, 9, 1, pf1bit);
  TRGBQuad pair[2] = {{1, 2, 3, 0}, {4, 5, 6, 0}};
  b.SetColorTable(0, 2, pair);
  // The bits 1000 0001 1 become one byte each; the ninth pixel is the top bit of the second byte.
  // Both table colours are nearly black, so a nearest-colour mapping could merge them, whereas
  // keeping the indices tells them apart.
  Row(b, 0)[0] = 0x81;
  Row(b, 0)[1] = 0x80;
  b.SetPixelFormat(pf8bit);
  const uint8_t expected[] = {1, 0, 0, 0, 0, 0, 0, 1, 1};
  EXPECT_EQ(std::memcmp(Row(b, 0), expected, 9), 0);
  EXPECT_EQ(b.GetColorTable(1), pair[1]);
}

TEST(Bitmap, TwentyFourAndThirtyTwoBits) {
  TBitmap b;
  Make(b, 2, 1, pf32bit);
  const uint8_t bgra[] = {1, 2, 3, 200, 4, 5, 6, 201};
  std::memcpy(Row(b, 0), bgra, 8);
  b.SetPixelFormat(pfDevice);  // same storage: all four bytes stay
  EXPECT_EQ(std::memcmp(Row(b, 0), bgra, 8), 0);
  // The fourth byte is lost here, so the way back to pf32bit fills it with 0 instead of the
  // earlier 200 and 201.
  b.SetPixelFormat(pf24bit);
  const uint8_t bgr[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(std::memcmp(Row(b, 0), bgr, 6), 0);
  b.SetPixelFormat(pf32bit);
  const uint8_t back[] = {1, 2, 3, 0, 4, 5, 6, 0};
  EXPECT_EQ(std::memcmp(Row(b, 0), back, 8), 0);
}

TEST(Bitmap, FifteenAndSixteenBits) {
  // Puts the pixel together low byte first, the order in which it is stored, so the result does
  // not depend on the byte order of the machine.
  auto word = [](TBitmap& B, int X) { return Row(B, 0)[2 * X] | (Row(B, 0)[2 * X + 1] << 8); };
  TBitmap b;
  Make(b, 2, 1, pf24bit);
  // Channels are cut, not rounded: 0x0F >> 3 is 1 although 15 / 8 is nearly 2. 0xF4 >> 3 gives
  // 0x1E, and green 0x88 gives 0x11 in five bits but 0x22 in the six bits of pf16bit.
  const uint8_t bgr[] = {0xFF, 0xFF, 0xFF, 0x0F, 0x88, 0xF4};  // white; R F4 G 88 B 0F
  std::memcpy(Row(b, 0), bgr, 6);
  TBitmap b15, b16;
  b15.Assign(&b);
  b15.SetPixelFormat(pf15bit);
  EXPECT_EQ(word(b15, 0), 0x7FFF);
  EXPECT_EQ(word(b15, 1), (0x1E << 10) | (0x11 << 5) | 0x01);
  b16.Assign(&b);
  b16.SetPixelFormat(pf16bit);
  EXPECT_EQ(word(b16, 0), 0xFFFF);
  EXPECT_EQ(word(b16, 1), (0x1E << 11) | (0x22 << 5) | 0x01);
  b15.SetPixelFormat(pf24bit);
  // Widening shifts left and leaves the low bits zero: 31 << 3 is 248 and the six-bit green 63 <<
  // 2 is 252. White does not come back as 255.
  const uint8_t white15[] = {248, 248, 248};
  EXPECT_EQ(std::memcmp(Row(b15, 0), white15, 3), 0);
  b16.SetPixelFormat(pf24bit);
  const uint8_t white16[] = {248, 252, 248};
  EXPECT_EQ(std::memcmp(Row(b16, 0), white16, 3), 0);
  EXPECT_THROW(b.SetPixelFormat(pfCustom), EInvalidGraphic);
}

TEST(Bitmap, AssignCopiesEverythingAndNullEmpties) {
  TBitmap a;
  Make(a, 3, 2, pf8bit);
  Row(a, 1)[2] = 42;
  TRGBQuad e{9, 8, 7, 0};
  a.SetColorTable(42, 1, &e);
  TBitmap b;
  int changes = 0;
  b.OnChange = [&](TObject* Sender) {
    EXPECT_EQ(Sender, &b);
    ++changes;
  };
  b.Assign(&a);
  // Format, size, table and pixels all change, yet listeners hear of it once.
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(b.Modified());
  EXPECT_EQ(b.Width(), 3);
  EXPECT_EQ(b.Height(), 2);
  EXPECT_EQ(b.PixelFormat(), pf8bit);
  EXPECT_EQ(Row(b, 1)[2], 42);
  EXPECT_EQ(b.GetColorTable(42), e);
  EXPECT_NE(b.Bits(), a.Bits());
  // Assigning a bitmap to itself must not release the pixels it is about to copy.
  b.Assign(&b);
  EXPECT_EQ(Row(b, 1)[2], 42);
  b.Assign(nullptr);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Width(), 0);
  TIcon icon;
  // An icon cannot be turned into a bitmap by Assign, so the conversion raises.
  EXPECT_THROW(b.Assign(&icon), EConvertError);
}

TEST(Bitmap, ModifiedAndTransparentNotify) {
  TBitmap b;
  int changes = 0;
  b.OnChange = [&](TObject*) { ++changes; };
  // Clearing the flag is silent; only setting it notifies. Below, repeating the same transparency
  // or size adds no second notification, so the count goes 1, 2, 3.
  b.SetModified(false);
  EXPECT_EQ(changes, 0);
  b.SetModified(true);
  EXPECT_EQ(changes, 1);
  b.SetModified(false);
  EXPECT_FALSE(b.Modified());
  b.SetTransparent(true);
  b.SetTransparent(true);
  EXPECT_EQ(changes, 2);
  b.SetSize(2, 2);
  b.SetSize(2, 2);
  EXPECT_EQ(changes, 3);
  b.SetStretchMode(COLORONCOLOR);
  EXPECT_EQ(b.StretchMode(), COLORONCOLOR);
}

TEST(Canvas, PixelsAndFillRectClipToTheBitmap) {
  TBitmap b;
  Make(b, 4, 3, pf24bit);
  int changes = 0;
  b.OnChange = [&](TObject*) { ++changes; };
  TCanvas* c = b.Canvas();
  EXPECT_EQ(c->ClipRect(), Rect(0, 0, 4, 3));
  c->SetBrushColor(clBtnFace);
  // Right and bottom are exclusive, and clipping leaves columns 0 to 1 of rows 1 to 2. That is why
  // (2, 1) stays black.
  c->FillRect(Rect(-5, 1, 2, 10));
  EXPECT_EQ(c->Pixels(0, 1), 0xF0F0F0);
  EXPECT_EQ(c->Pixels(1, 2), 0xF0F0F0);
  EXPECT_EQ(c->Pixels(2, 1), clBlack);
  EXPECT_EQ(c->Pixels(0, 0), clBlack);
  // Reading outside the bitmap yields -1, which no real colour here equals, and does not raise.
  EXPECT_EQ(c->Pixels(4, 0), -1);
  c->SetPixels(3, 0, clRed);
  EXPECT_EQ(Row(b, 0)[9 + 2], 255);  // red byte of the top-right pixel
  c->SetPixels(-1, 0, clRed);
  c->FillRect(Rect(5, 5, 9, 9));
  // The clipped fill and the red pixel count; the pixel at -1 and the fill wholly outside do not.
  EXPECT_EQ(changes, 2);  // only what touched pixels
}

TEST(Canvas, PaletteSurfacesTakeTheNearestEntry) {
  TBitmap b;
  Make(b, 3, 1, pf1bit);
  TCanvas* c = b.Canvas();
  // Light grey becomes index 1 and dark grey index 0, so only the second bit from the left is set.
  // Reading back gives the table's white, not the 200 that was asked for.
  c->SetPixels(1, 0, RGB(200, 200, 200));
  c->SetPixels(2, 0, RGB(90, 90, 90));
  EXPECT_EQ(Row(b, 0)[0], 0x40);
  EXPECT_EQ(c->Pixels(1, 0), clWhite);
  TBitmap p;
  Make(p, 2, 1, pf8bit);
  p.Canvas()->SetPixels(0, 0, clYellow);
  EXPECT_EQ(Row(p, 0)[0], 11);  // the classic yellow entry
  EXPECT_EQ(p.Canvas()->Pixels(0, 0), clYellow);
}

TEST(Canvas, DrawStretchesAndSkipsTheTransparentColour) {
  TBitmap src;
  Make(src, 2, 1, pf24bit);
  src.Canvas()->SetPixels(0, 0, clRed);
  src.Canvas()->SetPixels(1, 0, clBlue);
  TBitmap dst;
  Make(dst, 5, 2, pf32bit);
  // Each source pixel covers a 2 by 2 block, and column 4 lies outside the target, so it keeps its
  // initial black.
  dst.Canvas()->StretchDraw(Rect(0, 0, 4, 2), &src);
  TCanvas* c = dst.Canvas();
  EXPECT_EQ(c->Pixels(0, 0), clRed);
  EXPECT_EQ(c->Pixels(1, 1), clRed);
  EXPECT_EQ(c->Pixels(2, 0), clBlue);
  EXPECT_EQ(c->Pixels(3, 1), clBlue);
  EXPECT_EQ(c->Pixels(4, 0), clBlack);
  c->SetBrushColor(clWhite);
  c->FillRect(Rect(0, 0, 5, 2));
  src.SetTransparent(true);  // the bottom-left colour (red) is left out
  // The source is one row high, so its bottom-left pixel is also its first. Red would land on (3,
  // 1), which stays white, and blue lands on (4, 1).
  c->Draw(3, 1, &src);
  EXPECT_EQ(c->Pixels(3, 1), clWhite);
  EXPECT_EQ(c->Pixels(4, 1), clBlue);
  // A null graphic draws nothing and does not raise.
  c->Draw(0, 0, nullptr);
  // Drawn onto itself, a bitmap reads from a copy of its pixels.
  dst.Canvas()->StretchDraw(Rect(0, 0, 5, 2), &dst);
  EXPECT_EQ(c->Pixels(4, 1), clBlue);
  // Five columns spread over 20, four each. Visible column 0 lies at offset 10 and reads source
  // column 2; column 4 lies at offset 14 and reads column 3. Both are white, and the blue column
  // would start at x = 6, beyond the edge.
  dst.Canvas()->StretchDraw(Rect(-10, 0, 10, 2), &dst);  // doubled, left half outside
  EXPECT_EQ(c->Pixels(0, 1), clWhite);
  EXPECT_EQ(c->Pixels(4, 1), clWhite);
}

// ---- BMP files

std::vector<uint8_t> Save(TBitmap& B) {
  TMemoryStream s;
  B.SaveToStream(&s);
  auto* p = static_cast<uint8_t*>(s.Memory());
  // The bytes are copied out because the stream's memory ends with this function.
  return std::vector<uint8_t>(p, p + s.Size());
}

// Exceptions from LoadFromStream pass through, which the tests with bad files rely on.
void Load(TBitmap& B, const std::vector<uint8_t>& Data) {
  TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  B.LoadFromStream(&s);
}

// Writes low byte first, as BMP headers store numbers. A failed ASSERT_LE leaves only this helper,
// not the calling test, but it does prevent a write past the end.
void Put32(std::vector<uint8_t>& D, size_t At, uint32_t V) {
  ASSERT_LE(At + 4, D.size());
  for (int i = 0; i < 4; ++i) D[At + i] = static_cast<uint8_t>(V >> (8 * i));
}

TEST(BitmapFile, RoundTripEveryPixelFormat) {
  for (TPixelFormat f : {pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit}) {
    SCOPED_TRACE(f);
    TBitmap a;
    Make(a, 5, 3, f);
    auto* bits = static_cast<uint8_t*>(a.Bits());
    // The pattern also fills padding bytes and unused bits, and the comparison below covers them,
    // so rows have to be written and read whole.
    for (int64_t i = 0; i < a.RowBytes() * 3; ++i) bits[i] = static_cast<uint8_t>(i * 37 + 1);
    TRGBQuad e{1, 2, 3, 0};
    a.SetColorTable(1, 1, &e);
    std::vector<uint8_t> file = Save(a);
    ASSERT_EQ(file[0], 'B');
    TBitmap b;
    Load(b, file);
    EXPECT_EQ(b.PixelFormat(), f);
    EXPECT_EQ(b.Width(), 5);
    EXPECT_EQ(b.Height(), 3);
    EXPECT_EQ(std::memcmp(a.Bits(), b.Bits(), static_cast<size_t>(a.RowBytes() * 3)), 0);
    EXPECT_EQ(std::memcmp(a.ColorTable(), b.ColorTable(), 4 * static_cast<size_t>(a.ColorTableSize())), 0);
  }
  TBitmap device, empty;
  Make(device, 1, 1, pfDevice);
  Load(device, Save(device));
  // pfDevice does not survive the trip: its 32-bit pixels load as pf32bit.
  EXPECT_EQ(device.PixelFormat(), pf32bit);
  Load(empty, Save(empty));
  EXPECT_TRUE(empty.Empty());
}

TEST(BitmapFile, TopDownRowsAndStreamPosition) {
  TBitmap a;
  Make(a, 1, 2, pf8bit);
  Row(a, 0)[0] = 1;  // top
  Row(a, 1)[0] = 2;
  std::vector<uint8_t> file = Save(a);
  // Make it top-down: negative height, rows swapped.
  Put32(file, 22, static_cast<uint32_t>(-2));
  // One pf8bit pixel makes a 4-byte row, so the two rows are the last 8 bytes. The saved file has
  // the bottom row first; exchanging the two pixel bytes puts the top row first, as the negative
  // height demands.
  size_t pixels = file.size() - 8;
  std::swap(file[pixels], file[pixels + 4]);
  file.push_back(0xEE);  // something after the picture
  TBitmap b;
  TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  b.LoadFromStream(&s);
  EXPECT_EQ(Row(b, 0)[0], 1);
  EXPECT_EQ(Row(b, 1)[0], 2);
  // Loading stops right after the pixels, leaving the extra byte for whoever reads the stream
  // next.
  EXPECT_EQ(s.Position(), static_cast<int64_t>(file.size()) - 1);
}

TEST(BitmapFile, BadInputRaisesAndKeepsTheBitmap) {
  TBitmap a;
  Make(a, 3, 2, pf8bit);
  const std::vector<uint8_t> good = Save(a);
  // Overwrites 32 bits of a good file. At offset 26 that spans two 16-bit fields, planes in the
  // low half and bits per pixel in the high half: 0x00080002 means two planes, 0x00070001 seven
  // bits.
  auto mutate = [&](size_t At, uint32_t V) {
    std::vector<uint8_t> d = good;
    Put32(d, At, V);
    return d;
  };
  // Each entry breaks one rule. The byte missing from "truncated pixels" is mere padding, since 3
  // pixels sit in 4-byte rows, yet the file is still refused. Height 0x80000000 has no positive
  // counterpart in 32 bits, so it cannot simply be negated.
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"empty", {}},
      {"magic", mutate(0, 0x4D42 ^ 0x20)},
      {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 30)},
      {"truncated pixels", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"header size", mutate(14, 64)},
      {"negative width", mutate(18, 0xFFFFFFFF)},
      {"most negative height", mutate(22, 0x80000000)},
      {"huge size", mutate(18, 0x7FFFFFFF)},
      {"huge height", mutate(22, 0x7FFFFFFF)},
      {"planes", mutate(26, 0x00080002)},
      {"bits", mutate(26, 0x00070001)},
      {"compression", mutate(30, 1)},
      {"bit fields for 8 bits", mutate(30, 3)},
      {"too many colours", mutate(46, 257)},
      {"pixels inside headers", mutate(10, 20)},
      {"pixels past the end", mutate(10, 0xFFFFFFF0)},
  };
  // The same bitmap serves all cases, so a failed load that altered it would show up at once.
  TBitmap b;
  Make(b, 1, 1, pf24bit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Load(b, c.data);
      FAIL() << "no exception";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(e.Message(), "Bitmap image is not valid");
    }
    EXPECT_EQ(b.Width(), 1);
    EXPECT_EQ(b.PixelFormat(), pf24bit);
  }
}

TEST(BitmapFile, BitFieldsGiveFifteenOrSixteenBits) {
  TBitmap a;
  Make(a, 1, 1, pf16bit);
  std::vector<uint8_t> file = Save(a);
  // File header, info header, three colour masks and one row padded to 4 bytes. The masks for red,
  // green and blue thus start at 54, 58 and 62.
  ASSERT_EQ(file.size(), 14u + 40 + 12 + 4);
  Put32(file, 54, 0x7C00);
  Put32(file, 58, 0x03E0);
  TBitmap b;
  Load(b, file);
  EXPECT_EQ(b.PixelFormat(), pf15bit);
  // This red mask fits neither the 5-5-5 nor the 5-6-5 layout.
  Put32(file, 54, 0x00FF);
  EXPECT_THROW(Load(b, file), EInvalidGraphic);
}

// Files of the BMP suite that show the same picture as the first of their group.
TEST(BitmapFile, SuiteFilesShowTheSamePicture) {
  IE_SKIP_WITHOUT_CORPUS();
  const std::string dir = std::string(IE_CORPUS_DIR) + "/bmp/pillow-bmpsuite/g/";
  const std::vector<std::vector<const char*>> groups = {
      {"rgb24.bmp", "rgb24pal.bmp", "rgb32.bmp"},
      {"pal8.bmp", "pal8topdown.bmp", "pal8-0.bmp", "pal8v4.bmp", "pal8v5.bmp"},
      {"pal1.bmp", "pal1wb.bmp"},
      {"rgb16-565.bmp", "rgb16-565pal.bmp"}};
  for (const auto& group : groups) {
    TBitmap reference;
    reference.LoadFromFile(dir + group[0]);
    // Bringing every file to pf24bit makes palette, top-down and 32-bit files comparable byte by
    // byte. Only 127 * 3 bytes a row are compared, leaving out the padding.
    reference.SetPixelFormat(pf24bit);
    ASSERT_EQ(reference.Width(), 127);
    ASSERT_EQ(reference.Height(), 64);
    for (const char* name : group) {
      SCOPED_TRACE(name);
      TBitmap b;
      b.LoadFromFile(dir + name);
      b.SetPixelFormat(pf24bit);
      ASSERT_EQ(b.Height(), reference.Height());
      ASSERT_EQ(b.Width(), reference.Width());
      for (int r = 0; r < b.Height(); ++r)
        ASSERT_EQ(std::memcmp(b.ScanLine(r), reference.ScanLine(r), 127 * 3), 0) << "row " << r;
    }
  }
  // Neither run-length compression nor unusual bit fields are read here.
  TBitmap other;
  EXPECT_THROW(other.LoadFromFile(dir + "pal8rle.bmp"), EInvalidGraphic);
  EXPECT_THROW(other.LoadFromFile(dir + "rgb32bf.bmp"), EInvalidGraphic);
}

}  // namespace
}  // namespace vcl
