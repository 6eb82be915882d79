// The viewer: its cursors, its legacy bitmap, Clear, scrolling, change handlers and queued messages.
#include "desktop/viewer/imageview.h"

#include <gtest/gtest.h>

#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "desktop/viewer/cursors.h"

namespace vcl {
namespace {

// 'x' inverts, '.' leaves the screen.
std::vector<std::string> Picture(const TCursorImage& C) {
  std::vector<std::string> rows;
  for (int y = 0; y < 32; ++y) {
    std::string row;
    for (int x = 0; x < 32; ++x) {
      bool a = C.And[y] & (0x80000000u >> x), b = C.Xor[y] & (0x80000000u >> x);
      row += a ? (b ? 'x' : '.') : (b ? 'W' : 'B');
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(ViewerCursors, CrossHairs) {
  TCursorImage cross, square, other;
  ASSERT_TRUE(IECursorImage(1784, cross));
  ASSERT_TRUE(IECursorImage(1785, square));
  EXPECT_FALSE(IECursorImage(1777, other));
  EXPECT_FALSE(IECursorImage(1818, other));
  EXPECT_EQ(cross.HotX, 16);
  EXPECT_EQ(cross.HotY, 15);
  std::vector<std::string> c = Picture(cross);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      char want = (x == 16) != (y == 15) ? 'x' : '.';  // the centre itself is clear
      ASSERT_EQ(c[y][x], want) << x << "," << y;
    }
  std::vector<std::string> s = Picture(square);
  EXPECT_EQ(s[12], std::string(13, '.') + "xxxxxxx" + std::string(12, '.'));
  EXPECT_EQ(s[14], std::string(13, '.') + "x..x..x" + std::string(12, '.'));
  EXPECT_EQ(s[15], std::string(16, 'x') + "." + std::string(15, 'x'));
  EXPECT_EQ(s[0], c[0]);
  EXPECT_EQ(square.HotX, 16);
  // Every number has a drawing of its own.
  for (int id = 1778; id <= 1817; ++id) {
    ASSERT_TRUE(IECursorImage(id, other));
    if (id != 1778) {
      TCursorImage previous;
      IECursorImage(id - 1, previous);
      EXPECT_NE(Picture(previous), Picture(other)) << id;
    }
  }
  // A viewer with an owner installs them as screen cursors.
  TComponent owner(nullptr);
  new TImageView(&owner);
  ASSERT_NE(ScreenCursor(1784), nullptr);
  EXPECT_EQ(Picture(*ScreenCursor(1784)), c);
}

TEST(Viewer, LegacyBitmapUpdateClearAndScroll) {
  TImageView v(nullptr);
  v.SetBounds(0, 0, 50, 40);
  v.SetBorderStyle(bsNone);
  v.SetLegacyBitmap(true);
  int general = 0, destroying = 0;
  v.RegisterBitmapChangeEvent([&](ie::TIEBitmap*, ie::TIEChangeType c) { ++(c == ie::iectGeneral ? general : destroying); });
  TBitmap* b = v.Bitmap();
  ASSERT_NE(b, nullptr);
  b->SetPixelFormat(pf8bit);
  b->SetSize(80, 20);
  v.Update();
  EXPECT_EQ(v.IEBitmap()->Width(), 80);
  EXPECT_EQ(general, 1);
  EXPECT_TRUE(v.ScrollBars().Horz().Visible);
  EXPECT_FALSE(v.ScrollBars().Vert().Visible);
  v.ScrollTo(100, 0);
  EXPECT_EQ(v.ScrollBars().Horz().Position, 30);
  // Painting shows the image from the scroll position on and the bar along the bottom.
  TBitmap screen;
  screen.SetPixelFormat(pf24bit);
  screen.SetSize(50, 40);
  v.IEBitmap()->AlphaChannel()->SetPixels_ie8(0, 0, 0);  // an alpha channel to be removed by Clear
  v.Clear();
  EXPECT_EQ(v.IEBitmap()->Width(), 80);
  EXPECT_FALSE(v.IEBitmap()->HasAlphaChannel());
  EXPECT_EQ(b->Canvas()->Pixels(79, 19), ColorToRGB(clBtnFace));
  v.SetBackground(clRed);
  v.Clear();
  PaintControl(v, *screen.Canvas());
  EXPECT_EQ(screen.Canvas()->Pixels(10, 10), clRed);
  EXPECT_EQ(screen.Canvas()->Pixels(10, 21), clRed);  // the background below the image
  EXPECT_NE(screen.Canvas()->Pixels(10, 35), clRed);  // the scroll bar
}

// A 100 x 50 picture whose pixel (x, y) is RGB(x, y, 0), in a 200 x 100 view without border.
TEST(Viewer, ZoomKeepsThePointUnderTheMouseAndFits) {
  TImageView v(nullptr);
  v.SetBounds(0, 0, 200, 100);
  v.SetBorderStyle(bsNone);
  v.SetLegacyBitmap(true);
  TBitmap* b = v.Bitmap();
  b->SetPixelFormat(pf24bit);
  b->SetSize(100, 50);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x) b->Canvas()->SetPixels(x, y, RGB(uint8_t(x), uint8_t(y), 0));
  v.Update();
  EXPECT_DOUBLE_EQ(v.FitZoom(), 2.0);
  TBitmap screen;
  screen.SetPixelFormat(pf24bit);
  screen.SetSize(200, 100);
  auto shownAt = [&](int X, int Y) {
    PaintControl(v, *screen.Canvas());
    return screen.Canvas()->Pixels(X, Y);
  };
  // Four times about the view point (60, 30): the picture's pixel (60, 30) stays there; the bars scroll.
  v.SetZoom(4, 60, 30);
  EXPECT_EQ(shownAt(60, 30), RGB(60, 30, 0));
  EXPECT_EQ(shownAt(63, 30), RGB(60, 30, 0));
  EXPECT_EQ(shownAt(64, 30), RGB(61, 30, 0));
  EXPECT_TRUE(v.ScrollBars().Horz().Visible && v.ScrollBars().Vert().Visible);
  EXPECT_EQ(v.ScrollBars().Horz().Range, 400);
  // Steps down about the same point, then fitting shows the whole picture twice as large, without bars.
  v.SetZoom(v.Zoom() / 1.25, 60, 30);
  EXPECT_DOUBLE_EQ(v.Zoom(), 3.2);
  EXPECT_EQ(shownAt(60, 30), RGB(60, 30, 0));
  v.SetZoom(v.FitZoom());
  EXPECT_FALSE(v.ScrollBars().Horz().Visible || v.ScrollBars().Vert().Visible);
  EXPECT_EQ(shownAt(199, 99), RGB(99, 49, 0));
  EXPECT_EQ(shownAt(2, 4), RGB(1, 2, 0));
  // Reduced, it is scrolled back within range, each screen pixel the mean of the four it covers; the scale
  // stays within its limits.
  v.SetZoom(0.5, 150, 80);
  EXPECT_EQ(v.ScrollBars().Horz().Position, 0);
  EXPECT_EQ(shownAt(49, 24), RGB(99, 49, 0));
  EXPECT_EQ(shownAt(60, 30), ColorToRGB(clBtnFace));
  v.SetZoom(1000);
  EXPECT_DOUBLE_EQ(v.Zoom(), 64);
}

TEST(Viewer, QueuedMessagesAndNotifications) {
  TImageView v(nullptr);
  std::vector<std::string> log;
  v.OnBeforeLoadImage = [&](TObject*) { log.push_back("before"); };
  v.OnImageLoaded = [&](TObject*) { log.push_back("loaded"); };
  v.OnIONotify = [&](TObject*, ie::TImageIO* io, ie::TIEIOWorkType w) { log.push_back("io " + std::to_string(w) + (io ? " own" : "")); };
  v.OnProgress = [&](TObject*, int p) { log.push_back("progress " + std::to_string(p)); };
  v.OnFinishWork = [&](TObject*) { log.push_back("finish"); };
  int posted = 0;
  v.OnMessagePosted = [&] { ++posted; };
  v.IO();
  v.PostMessage(ie::IEM_IONOTIFY, ie::ieftBeforeLoad, 0);
  v.PostMessage(ie::IEM_PROGRESS, 40, 0);
  v.PostMessage(9999, 0, 0);
  v.PostMessage(ie::IEM_IONOTIFY, ie::ieftAfterLoad, 0);
  v.PostMessage(ie::IEM_FINISHWORK, 0, 0);
  EXPECT_EQ(posted, 5);
  EXPECT_TRUE(log.empty());  // nothing runs before the viewer's own thread handles them
  v.ProcessMessages();
  EXPECT_EQ(log, (std::vector<std::string>{"before", "io 0 own", "progress 40", "loaded", "io 1 own", "finish"}));
  EXPECT_EQ(v.IO()->AttachedImageView(), &v);
}

}  // namespace
}  // namespace vcl
