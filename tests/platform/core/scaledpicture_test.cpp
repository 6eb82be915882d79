// Pictures drawn at a scale: enlarged pixels stay sharp, reduced ones are averaged (no aliasing), the halved
// copies are made once per picture and only the rows a drawing shows are read.
#include "platform/core/scaledpicture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace vcl {
namespace {

// A picture given by a function of its pixel, read through the row reader, counting the rows read.
struct TSource {
  TSource(int W, int H, std::function<TColor(int X, int Y)> P) : Width(W), Height(H), Pixel(std::move(P)) {}
  int Width, Height;
  std::function<TColor(int X, int Y)> Pixel;
  std::multiset<int> RowsRead;
  TScaledPicture::TRowReader Reader() {
    return [this](int Y, int X, int Count, uint8_t* Rgb) {
      EXPECT_TRUE(Y >= 0 && Y < Height && X >= 0 && Count > 0 && X + Count <= Width) << Y << " " << X << " " << Count;
      RowsRead.insert(Y);
      for (int i = 0; i < Count; ++i, Rgb += 3) {
        const TColor c = Pixel(X + i, Y);
        Rgb[0] = GetRValue(c), Rgb[1] = GetGValue(c), Rgb[2] = GetBValue(c);
      }
    };
  }
};

struct TScreen {
  TBitmap Bitmap;
  TScreen(int W, int H) {
    Bitmap.SetPixelFormat(pf24bit);
    Bitmap.SetSize(W, H);
  }
  TColor At(int X, int Y) { return Bitmap.Canvas()->Pixels(X, Y); }
};

TColor Pattern(int X, int Y) { return RGB(uint8_t(X * 7), uint8_t(Y * 5), uint8_t((X + Y) * 3)); }

TEST(ScaledPicture, EnlargedShowsThePixelUnderEachScreenPixel) {
  TSource src{37, 23, Pattern};
  for (double scale : {1.0, 2.0, 3.5, 64.0}) {
    TScaledPicture p;
    TScreen screen(90, 70);
    // Scrolled: the picture's top-left corner lies left of and above the screen.
    const TRect dest = Rect(-11, -7, -11 + int(std::lround(37 * scale)), -7 + int(std::lround(23 * scale)));
    p.Draw(*screen.Bitmap.Canvas(), dest, 37, 23, src.Reader());
    for (int y = 0; y < 70; ++y)
      for (int x = 0; x < 90; ++x) {
        if (x >= dest.Right || y >= dest.Bottom) continue;
        const int sx = int(int64_t{x + 11} * 37 / dest.Width()), sy = int(int64_t{y + 7} * 23 / dest.Height());
        ASSERT_EQ(screen.At(x, y), Pattern(sx, sy)) << scale << " at " << x << "," << y;
      }
    EXPECT_EQ(p.Levels(), 0);
  }
}

// One-pixel black and white columns: nearest pixels would show stripes of pure black or white; averaged,
// the picture is grey wherever a screen pixel covers two columns or more, and never pure black or white.
TEST(ScaledPicture, ReducedAveragesWhatEachScreenPixelCovers) {
  TSource stripes{300, 200, [](int X, int) { return X % 2 ? clWhite : clBlack; }};
  struct TCase {
    int Width, Height;  // of the drawing
    int Lowest, Highest;
  } cases[] = {{250, 166, 40, 215}, {210, 140, 70, 185}, {150, 100, 127, 128}, {100, 66, 127, 128}, {37, 25, 127, 128}, {3, 2, 127, 128}};
  for (const TCase& c : cases) {
    TScaledPicture p;
    TScreen screen(c.Width, c.Height);
    p.Draw(*screen.Bitmap.Canvas(), Rect(0, 0, c.Width, c.Height), 300, 200, stripes.Reader());
    for (int y = 0; y < c.Height; ++y)
      for (int x = 0; x < c.Width; ++x) {
        const TColor v = screen.At(x, y);
        ASSERT_TRUE(GetRValue(v) == GetGValue(v) && GetGValue(v) == GetBValue(v));
        ASSERT_GE(GetRValue(v), c.Lowest) << c.Width << " at " << x << "," << y;
        ASSERT_LE(GetRValue(v), c.Highest) << c.Width << " at " << x << "," << y;
      }
  }
  // A smooth picture keeps its values: each screen pixel near the mean of the area it covers.
  TSource ramp{400, 300, [](int X, int Y) { return RGB(uint8_t(X * 255 / 399), uint8_t(Y * 255 / 299), 77); }};
  TScaledPicture p;
  TScreen screen(70, 50);
  p.Draw(*screen.Bitmap.Canvas(), Rect(0, 0, 70, 50), 400, 300, ramp.Reader());
  for (auto [x, y] : {std::pair{0, 0}, {35, 25}, {69, 49}}) {
    const double cx = (x + 0.5) * 400 / 70, cy = (y + 0.5) * 300 / 50;  // the centre of the covered area
    EXPECT_NEAR(GetRValue(screen.At(x, y)), cx * 255 / 399, 3) << x;
    EXPECT_NEAR(GetGValue(screen.At(x, y)), cy * 255 / 299, 3) << y;
    EXPECT_EQ(GetBValue(screen.At(x, y)), 77);
  }
}

// The halved copies are made on the first reduced drawing (each row of the picture read once) and serve
// every later one at any scale; a drawing shows only what lies in the canvas's clip, and reads only those
// rows at 1:1; Clear or a picture of another size starts anew.
TEST(ScaledPicture, HalvedCopiesAreKeptAndOnlyShownRowsRead) {
  TSource src{800, 600, Pattern};
  TScaledPicture p;
  TScreen screen(100, 80);
  p.Draw(*screen.Bitmap.Canvas(), Rect(0, 0, 100, 75), 800, 600, src.Reader());
  EXPECT_EQ(p.Levels(), 3);
  EXPECT_EQ(src.RowsRead.size(), 600u);
  EXPECT_EQ(std::set<int>(src.RowsRead.begin(), src.RowsRead.end()).size(), 600u);
  src.RowsRead.clear();
  for (int w : {120, 90, 60, 30, 7}) p.Draw(*screen.Bitmap.Canvas(), Rect(0, 0, w, w * 3 / 4), 800, 600, src.Reader());
  EXPECT_TRUE(src.RowsRead.empty());
  EXPECT_EQ(p.Levels(), 6);
  p.Draw(*screen.Bitmap.Canvas(), Rect(-300, -200, 500, 400), 800, 600, src.Reader());
  EXPECT_EQ(std::set<int>(src.RowsRead.begin(), src.RowsRead.end()), [] {
    std::set<int> rows;
    for (int y = 200; y < 280; ++y) rows.insert(y);
    return rows;
  }());
  EXPECT_EQ(screen.At(0, 0), Pattern(300, 200));
  p.Clear();
  EXPECT_EQ(p.Levels(), 0);
  p.Draw(*screen.Bitmap.Canvas(), Rect(0, 0, 100, 75), 800, 600, src.Reader());
  EXPECT_EQ(p.Levels(), 3);
  TSource other{40, 30, [](int, int) { return clRed; }};
  p.Draw(*screen.Bitmap.Canvas(), Rect(0, 0, 10, 7), 40, 30, other.Reader());
  EXPECT_EQ(p.Levels(), 2);
  EXPECT_EQ(screen.At(5, 5), clRed);
}

}  // namespace
}  // namespace vcl
