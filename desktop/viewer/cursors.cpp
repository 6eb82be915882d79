// Cursors 1784 and 1785 are the cross-hairs; the others are an arrow with the cursor's number, counted from
// 1778, written in a small digit font beside it.
#include "desktop/viewer/cursors.h"

#include <cstddef>
#include <map>

namespace vcl {

namespace {

constexpr uint32_t Bit(int X) { return 0x80000000u >> X; }

// Inverts the screen at (X, Y).
void Invert(TCursorImage& C, int X, int Y) { C.Xor[static_cast<std::size_t>(Y)] |= Bit(X); }

// Black with a white outline where the mask says so.
void Opaque(TCursorImage& C, int X, int Y, bool White) {
  C.And[static_cast<std::size_t>(Y)] &= ~Bit(X);
  if (White)
    C.Xor[static_cast<std::size_t>(Y)] |= Bit(X);
  else
    C.Xor[static_cast<std::size_t>(Y)] &= ~Bit(X);
}

TCursorImage Blank() {
  TCursorImage c;
  c.And.fill(0xFFFFFFFFu);
  return c;
}

// A one-pixel cross through (16, 15) over the whole cell, inverting, with its centre left clear.
TCursorImage Cross() {
  TCursorImage c = Blank();
  c.HotX = 16;
  c.HotY = 15;
  for (int i = 0; i < 32; ++i) {
    Invert(c, i, 15);
    Invert(c, 16, i);
  }
  c.Xor[15] &= ~Bit(16);
  return c;
}

// The cross with an open 7 x 7 square about its centre.
TCursorImage CrossSquare() {
  TCursorImage c = Cross();
  for (int i = -3; i <= 3; ++i)
    for (int edge : {-3, 3}) {
      Invert(c, 16 + i, 15 + edge);
      Invert(c, 16 + edge, 15 + i);
    }
  return c;
}

// 3 x 5 digits, one row of three bits per line, top first.
constexpr uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                                    {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                                    {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

// A 12-row arrow with its tip at (0, 0) and the number in two digits below its right side.
TCursorImage NumberedArrow(int Number) {
  TCursorImage c = Blank();
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x <= y && x < 8; ++x) Opaque(c, x, y, x > 0 && x < y && y < 11);
  int digits[2] = {Number / 10, Number % 10};
  for (int d = 0; d < 2; ++d)
    for (int row = 0; row < 5; ++row)
      for (int col = 0; col < 3; ++col)
        if (kDigits[digits[d]][row] & (4 >> col)) Opaque(c, 12 + d * 4 + col, 14 + row, false);
  return c;
}

std::map<int, TCursorImage>& Cursors() {
  static std::map<int, TCursorImage> cursors;
  return cursors;
}

}  // namespace

bool IECursorImage(int Id, TCursorImage& Image) {
  if (Id < IECursorFirst || Id > IECursorLast) return false;
  Image = Id == IECursorCross ? Cross() : Id == IECursorCrossSquare ? CrossSquare() : NumberedArrow(Id - IECursorFirst + 1);
  return true;
}

void RegisterScreenCursor(int Id, const TCursorImage& Image) { Cursors()[Id] = Image; }

const TCursorImage* ScreenCursor(int Id) {
  auto it = Cursors().find(Id);
  return it == Cursors().end() ? nullptr : &it->second;
}

}  // namespace vcl
