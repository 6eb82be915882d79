// Controls as plain objects: bounds, parents, repainting through a window handle, and TImage following its
// picture.
#include <gtest/gtest.h>

#include <vector>

#include "platform/controls/controls.h"
#include "platform/core/sysutils.h"

namespace vcl {
namespace {

class TCountingHandle : public TControlHandle {
 public:
  void Invalidate() override { ++Count; }
  int Count = 0;
};

TEST(Control, BoundsParentAndRepaint) {
  TWinControl parent(nullptr);
  TCountingHandle window;
  parent.SetHandle(&window);
  {
    TControl child(nullptr);
    child.SetParent(&parent);
    ASSERT_EQ(parent.ControlCount(), 1);
    EXPECT_EQ(parent.Controls(0), &child);
    EXPECT_THROW(parent.Controls(1), EListError);
    // A control without a window of its own is repainted by its parent.
    window.Count = 0;
    child.SetBounds(4, 5, 30, -2);
    EXPECT_EQ(child.BoundsRect(), Rect(4, 5, 34, 5));
    EXPECT_EQ(window.Count, 1);
    child.SetBounds(4, 5, 30, 0);
    EXPECT_EQ(window.Count, 1);  // unchanged bounds repaint nothing
    child.SetVisible(false);
    EXPECT_FALSE(child.Visible());
    EXPECT_EQ(window.Count, 2);
  }
  EXPECT_EQ(parent.ControlCount(), 0);  // a destroyed child leaves its parent

  // Children outlive a destroyed parent, without one.
  TControl orphan(nullptr);
  {
    TWinControl shortLived(nullptr);
    orphan.SetParent(&shortLived);
  }
  EXPECT_EQ(orphan.Parent(), nullptr);
}

TEST(Image, ResizesToAPictureOfPositiveSize) {
  TImage image(nullptr);
  EXPECT_EQ(image.Width(), 105);
  EXPECT_EQ(image.Height(), 105);
  EXPECT_EQ(image.Picture()->Graphic(), nullptr);
  image.Picture()->Bitmap()->SetSize(40, 30);
  EXPECT_EQ(image.Width(), 105);  // AutoSize is off
  image.SetAutoSize(true);
  EXPECT_EQ(image.Width(), 40);
  EXPECT_EQ(image.Height(), 30);
  image.Picture()->Bitmap()->SetSize(50, 20);
  EXPECT_EQ(image.Width(), 50);
  // A released or empty picture keeps the last size.
  image.Picture()->SetBitmap(nullptr);
  EXPECT_EQ(image.Width(), 50);
  image.Picture()->Bitmap()->SetSize(0, 8);
  EXPECT_EQ(image.Height(), 20);
}

TEST(Image, PictureChangeHandlers) {
  TImage image(nullptr);
  image.SetAutoSize(true);
  std::vector<int> calls;
  int second = 0;
  const int first = image.AddPictureChangeHandler([&] {
    calls.push_back(image.Width());  // the image has resized already
    image.RemovePictureChangeHandler(second);
  });
  second = image.AddPictureChangeHandler([&] { calls.push_back(-1); });
  TBitmap source;
  source.SetSize(7, 3);
  image.Picture()->SetBitmap(&source);
  EXPECT_EQ(calls, std::vector<int>({7}));  // the second was removed before its turn
  image.RemovePictureChangeHandler(first);
  image.RemovePictureChangeHandler(99);
  image.Picture()->SetBitmap(nullptr);
  EXPECT_EQ(calls.size(), 1u);
}

}  // namespace
}  // namespace vcl
