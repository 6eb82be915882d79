// The viewer's screen cursors 1778 to 1817: monochrome 32 x 32 drawings with a hot spot, in the classic
// two-mask form. Per pixel, And 1 / Xor 0 leaves the screen, And 1 / Xor 1 inverts it, And 0 / Xor 0 is
// black and And 0 / Xor 1 white. Bit 31 of a row word is the leftmost pixel.
#pragma once
#include <array>
#include <cstdint>

namespace vcl {

struct TCursorImage {
  int HotX = 0, HotY = 0;
  std::array<uint32_t, 32> And{}, Xor{};
};

constexpr int IECursorFirst = 1778, IECursorLast = 1817;
// The cross-hair the main window uses over the viewer, and the viewer's default cursor.
constexpr int IECursorCross = 1784, IECursorCrossSquare = 1785;

// The drawing of cursor Id; false for a number outside 1778..1817.
bool IECursorImage(int Id, TCursorImage& Image);

// The screen's cursors by number: the viewer registers its drawings here, the window maps them to the
// windowing system's cursors.
void RegisterScreenCursor(int Id, const TCursorImage& Image);
const TCursorImage* ScreenCursor(int Id);

}  // namespace vcl
