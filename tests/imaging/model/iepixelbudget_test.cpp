#include "imaging/model/iepixelbudget.h"

#include <gtest/gtest.h>

#include "imaging/model/iebitmap.h"

namespace ie {
namespace {

// Bitmaps charge their pixels while their storage lives, alpha channels included; what goes back may be
// taken again; storage that moves to another bitmap keeps its charge; a nested budget counts for the outer,
// which also learns of a refusal.
TEST(PixelBudget, BitmapsHoldTheirPixelsWhileTheirStorageLives) {
  const TIEPixelBudgetScope outer(0);
  {
    const TIEPixelBudgetScope load(1000);
    TIEBitmap a;
    ASSERT_TRUE(a.Allocate(20, 20, ie24RGB));
    EXPECT_EQ(load.Budget().Used(), 400);
    TIEBitmap b;
    EXPECT_EQ(outer.Budget().RefusedBy(), 0);
    EXPECT_FALSE(b.Allocate(20, 20, ie24RGB, -1, 0));  // 400 more and a channel of 400: over the limit
    EXPECT_EQ(outer.Budget().RefusedBy(), 1000) << "the outer budget learns which limit refused";
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(load.Budget().Used(), 400);
    ASSERT_TRUE(b.Allocate(20, 20, ie8g));
    EXPECT_EQ(load.Budget().Used(), 800);
    EXPECT_FALSE(TIEBitmap(20, 20, ie8g).Width());
    TIEBitmap c;
    b.SwitchTo(&c);
    EXPECT_EQ(load.Budget().Used(), 800);
    c.FreeImage(true);
    a.Allocate(10, 10, ie8g);  // the new size replaces the old charge
    EXPECT_EQ(load.Budget().Used(), 100);
    EXPECT_EQ(load.Budget().Peak(), 800);
    EXPECT_EQ(outer.Budget().Used(), 100);
  }
  EXPECT_EQ(outer.Budget().Used(), 0);
  EXPECT_EQ(outer.Budget().Peak(), 800);
  EXPECT_EQ(TIEPixelBudgetScope::Current().get(), &outer.Budget());
}

// Without room for an alpha channel a bitmap never keeps one of another size than its pixels: a copy
// that has room for the picture only has no channel, a resize that cannot grow the channel leaves both empty.
TEST(PixelBudget, WithoutRoomForTheChannelNoneOfAnotherSizeIsKept) {
  TIEBitmap source(10, 10, ie24RGB);
  ASSERT_NE(source.AlphaChannel(), nullptr);
  const TIEPixelBudgetScope load(150);
  TIEBitmap copy;
  copy.AssignEx(&source, false);
  EXPECT_EQ(copy.Width(), 10);
  EXPECT_EQ(copy.Height(), 10);
  EXPECT_FALSE(copy.HasAlphaChannel());

  source.Resize(12, 12, 0, 255, iehLeft, ievTop);  // 144 pixels fit, and its channel with them not
  EXPECT_TRUE(source.IsEmpty());
  EXPECT_FALSE(source.HasAlphaChannel());
}

}  // namespace
}  // namespace ie
