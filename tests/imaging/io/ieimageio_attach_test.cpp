// The targets of TImageIO: its own bitmap, an application's TIEBitmap, a TBitmap, a TImage's picture and a
// viewer; their removal, Update, Background and AdjustDPI.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imaging/model/iedump.h"
#include "imaging/model/ieexception.h"
#include "platform/controls/controls.h"
#include "support/made_files.h"
#include "tests/imaging/io/ieimageio_support.h"

namespace ie::test {
namespace {

using Strings = std::vector<std::string>;

std::string TransparentGif() { return ietest::MadeFile("transparent.gif", ietest::StillGif(true)); }

class ImageIOAttach : public ::testing::Test {
 protected:
  std::string Bmp(int Width, int Height, uint8_t r = 10, uint8_t g = 20, uint8_t b = 30) {
    return fDir.File("pic" + std::to_string(fFiles++) + ".bmp", BmpFile(Width, Height, r, g, b));
  }
  TTempDir fDir;
  int fFiles = 0;
};

TEST_F(ImageIOAttach, OwnTargetKeepsTheAlphaChannel) {
  TImageIO io;
  EXPECT_NE(io.IEBitmap(), nullptr);
  EXPECT_EQ(io.Background(), 0);
  EXPECT_TRUE(io.LoadFromFile(TransparentGif(), true));
  EXPECT_TRUE(io.IEBitmap()->HasAlphaChannel());
  EXPECT_EQ(io.Bitmap(), nullptr);  // stored in memory, no VCL bitmap
}

TEST_F(ImageIOAttach, TImageGetsTheOpaquePictureAndResizes) {
  vcl::TImage image(nullptr);
  image.SetAutoSize(true);
  ASSERT_EQ(image.Picture()->Graphic(), nullptr);
  TImageIO io;
  io.SetAttachedTImage(&image);
  // Attaching makes the picture hold an empty TBitmap, which the first load fills.
  vcl::TBitmap* held = image.Picture()->Bitmap();
  ASSERT_NE(image.Picture()->Graphic(), nullptr);
  EXPECT_EQ(io.AttachedTImage(), &image);
  EXPECT_EQ(io.Bitmap(), held);

  EXPECT_TRUE(io.LoadFromFile(TransparentGif(), true));
  EXPECT_EQ(image.Picture()->Bitmap(), held);
  EXPECT_EQ(held->Width(), 100);
  EXPECT_EQ(image.Width(), 100);
  EXPECT_EQ(image.Height(), 100);
  EXPECT_FALSE(io.IEBitmap()->HasAlphaChannel());  // dropped, not blended
  EXPECT_FALSE(io.IEBitmap()->Modified());

  const std::string bmp = Bmp(30, 20, 200, 100, 50);
  EXPECT_TRUE(io.LoadFromFile(bmp, true));
  EXPECT_EQ(image.Width(), 30);
  const auto* row = static_cast<const uint8_t*>(held->ScanLine(19));
  EXPECT_EQ(row[0], 50);
  EXPECT_EQ(row[2], 200);
}

// The window's "Clear" releases the picture's bitmap: it is forgotten at once and the next load goes into
// the picture's current bitmap.
TEST_F(ImageIOAttach, TImagePictureReleasedOrReplacedBetweenLoads) {
  vcl::TImage image(nullptr);
  image.SetAutoSize(true);
  TImageIO io;
  io.SetAttachedTImage(&image);
  EXPECT_TRUE(io.LoadFromFile(Bmp(12, 8), true));

  image.Picture()->SetBitmap(nullptr);
  EXPECT_EQ(image.Picture()->Graphic(), nullptr);
  EXPECT_EQ(io.IEBitmap()->Width(), 0);  // the released bitmap is not looked at
  EXPECT_EQ(image.Width(), 12);           // an empty picture does not resize the image
  EXPECT_TRUE(io.LoadFromFile(Bmp(16, 9), true));
  ASSERT_NE(image.Picture()->Graphic(), nullptr);
  EXPECT_EQ(image.Picture()->Bitmap()->Width(), 16);
  EXPECT_EQ(image.Width(), 16);

  // A picture given another bitmap: the next load fills that one.
  vcl::TBitmap other;
  other.SetSize(3, 3);
  image.Picture()->SetBitmap(&other);
  EXPECT_EQ(io.IEBitmap()->Width(), 0);
  EXPECT_TRUE(io.LoadFromFile(Bmp(5, 4), true));
  EXPECT_EQ(image.Picture()->Bitmap()->Width(), 5);
  EXPECT_EQ(other.Width(), 3);
}

TEST_F(ImageIOAttach, TImageRemovalAndDetaching) {
  TImageIO io;
  {
    vcl::TImage image(nullptr);
    io.SetAttachedTImage(&image);
    EXPECT_TRUE(io.LoadFromFile(Bmp(6, 6), true));
  }
  EXPECT_EQ(io.AttachedTImage(), nullptr);
  EXPECT_EQ(io.Bitmap(), nullptr);
  EXPECT_TRUE(io.LoadFromFile(Bmp(7, 2), true));
  EXPECT_EQ(io.IEBitmap()->Width(), 7);

  vcl::TImage image(nullptr);
  io.SetAttachedTImage(&image);
  EXPECT_TRUE(io.LoadFromFile(Bmp(9, 2), true));
  io.SetAttachedTImage(nullptr);
  EXPECT_EQ(io.AttachedTImage(), nullptr);
  EXPECT_TRUE(io.IEBitmap()->IsEmpty());  // the image was freed, the picture keeps its pixels
  EXPECT_EQ(image.Picture()->Bitmap()->Width(), 9);
  EXPECT_TRUE(io.LoadFromFile(Bmp(4, 2), true));
  EXPECT_EQ(image.Picture()->Bitmap()->Width(), 9);

  // Both owned by a form: the image goes first.
  vcl::TComponent form(nullptr);
  auto* owned = new vcl::TImage(&form);
  auto* formIO = new TImageIO(&form);
  formIO->SetAttachedTImage(owned);
  delete owned;
  EXPECT_EQ(formIO->AttachedTImage(), nullptr);
  EXPECT_TRUE(formIO->LoadFromFile(Bmp(3, 3), true));
}

TEST_F(ImageIOAttach, TBitmapAttachment) {
  vcl::TBitmap bitmap;
  ASSERT_EQ(bitmap.PixelFormat(), vcl::pfDevice);
  int changes = 0;
  bitmap.OnChange = [&](vcl::TObject*) { ++changes; };
  TImageIO io;
  io.SetAttachedBitmap(&bitmap);
  EXPECT_EQ(bitmap.PixelFormat(), vcl::pf24bit);
  EXPECT_EQ(io.AttachedBitmap(), &bitmap);
  changes = 0;
  EXPECT_TRUE(io.LoadFromFile(TransparentGif(), true));
  EXPECT_EQ(bitmap.Width(), 100);
  EXPECT_FALSE(io.IEBitmap()->HasAlphaChannel());
  EXPECT_TRUE(bitmap.Modified());
  EXPECT_GT(changes, 0);
  EXPECT_EQ(io.Bitmap(), &bitmap);

  // An application's target is replaced by an own one that wraps the bitmap.
  TIEBitmap app;
  TImageIO other;
  other.SetAttachedIEBitmap(&app);
  other.SetAttachedBitmap(&bitmap);
  EXPECT_NE(other.IEBitmap(), &app);
  EXPECT_TRUE(other.LoadFromFile(Bmp(8, 3), true));
  EXPECT_EQ(bitmap.Width(), 8);
  EXPECT_TRUE(app.IsEmpty());
}

TEST_F(ImageIOAttach, ApplicationBitmapOutlivesTheComponent) {
  TIEBitmap app;
  {
    TImageIO io;
    io.SetAttachedIEBitmap(&app);
    EXPECT_EQ(io.IEBitmap(), &app);
    EXPECT_TRUE(io.LoadFromFile(TransparentGif(), true));
    EXPECT_TRUE(app.HasAlphaChannel());
  }
  EXPECT_EQ(app.Width(), 100);

  // Null is refused while a TImage is attached, and a null target refuses loads.
  vcl::TImage image(nullptr);
  TImageIO io;
  io.SetAttachedTImage(&image);
  io.SetAttachedIEBitmap(nullptr);
  EXPECT_EQ(io.AttachedTImage(), &image);
  io.SetAttachedTImage(nullptr);
  io.SetAttachedIEBitmap(nullptr);
  EXPECT_EQ(io.IEBitmap(), nullptr);
  EXPECT_FALSE(io.LoadFromFile(Bmp(2, 2), iftBMP));
  EXPECT_THROW(io.LoadFromFileBMP(Bmp(2, 2)), EIEException);
  vcl::TMemoryStream empty;
  try {
    io.LoadFromStream(empty, iftBMP);
    ADD_FAILURE() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_EQ(e.Message(), "Bitmap is not valid");
  }
}

TEST_F(ImageIOAttach, ViewerReceivesTheLoadAndItsNotifications) {
  TViewerDouble viewer;
  TImageIO io;
  io.SetAttachedImageView(&viewer);
  EXPECT_EQ(io.AttachedImageView(), &viewer);
  EXPECT_EQ(io.IEBitmap(), viewer.Bitmap.get());
  EXPECT_EQ(viewer.HandlerCount(), 1);
  EXPECT_TRUE(io.LoadFromFile(TransparentGif(), true));
  EXPECT_TRUE(viewer.Bitmap->HasAlphaChannel());  // a viewer keeps the alpha channel
  EXPECT_EQ(viewer.Calls(),
            Strings({"IONotify 0", "Update", "ImageChange 0", "NotModified", "IONotify 1"}));
  EXPECT_EQ(viewer.UpdateReason, ieurIO);
  EXPECT_EQ(viewer.ProgressTask, ietUnknown);

  // Without a parent window the viewer hears of the work only through its update.
  viewer.ParentWindow = false;
  viewer.ClearCalls();
  EXPECT_TRUE(io.LoadFromFile(Bmp(4, 4), true));
  EXPECT_EQ(viewer.Calls(), Strings({"Update", "ImageChange 0", "NotModified"}));
}

TEST_F(ImageIOAttach, ViewerBackground) {
  TViewerDouble viewer;
  TImageIO io;
  io.SetBackground(vcl::clRed);
  EXPECT_EQ(io.Background(), vcl::clRed);
  io.SetAttachedImageView(&viewer);
  EXPECT_EQ(io.Background(), vcl::clBtnFace);
  io.SetBackground(vcl::clBlue);
  EXPECT_EQ(viewer.BackgroundColor, vcl::clBtnFace);
  viewer.MayChangeBackground = true;
  io.SetBackground(vcl::clBlue);
  EXPECT_EQ(viewer.BackgroundColor, vcl::clBlue);
  // A GIF load sets its background colour.
  EXPECT_TRUE(io.LoadFromFile(ietest::MadeFile("opaque.gif", ietest::StillGif(false)), true));
  const TRGB b = io.Params().GIF_Background;
  EXPECT_EQ(viewer.BackgroundColor, vcl::RGB(b.r, b.g, b.b));
}

TEST_F(ImageIOAttach, ViewerAttachmentRulesAndRemoval) {
  TImageIO io;
  TViewerDouble empty;
  empty.Bitmap.reset();
  TIEBitmap* own = io.IEBitmap();
  try {
    io.SetAttachedImageView(&empty);
    ADD_FAILURE() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_EQ(e.Message(), "IEBitmap invalid!");
  }
  EXPECT_EQ(io.AttachedImageView(), nullptr);
  EXPECT_EQ(io.IEBitmap(), own);

  TViewerDouble multi;
  multi.MultiView = true;
  io.SetAttachedImageView(&multi);
  EXPECT_EQ(io.AttachedImageView(), nullptr);

  auto viewer = std::make_unique<TViewerDouble>();
  io.SetAttachedImageView(viewer.get());
  // The viewer's image changed in general: the target follows its current bitmap.
  viewer->Bitmap = std::make_unique<TIEBitmap>(5, 5, ie24RGB);
  viewer->Changed();
  EXPECT_EQ(io.IEBitmap(), viewer->Bitmap.get());
  // Detaching gives a new own empty target.
  io.SetAttachedImageView(nullptr);
  EXPECT_EQ(viewer->HandlerCount(), 0);
  EXPECT_NE(io.IEBitmap(), viewer->Bitmap.get());
  EXPECT_TRUE(io.IEBitmap()->IsEmpty());

  // A viewer that goes away takes its bitmap along; the component gets an own one.
  io.SetAttachedImageView(viewer.get());
  viewer.reset();
  EXPECT_EQ(io.AttachedImageView(), nullptr);
  EXPECT_TRUE(io.LoadFromFile(Bmp(3, 2), true));
  EXPECT_EQ(io.IEBitmap()->Width(), 3);
  // Attaching a TImage ends the viewer attachment.
  TViewerDouble next;
  vcl::TImage image(nullptr);
  io.SetAttachedImageView(&next);
  io.SetAttachedTImage(&image);
  EXPECT_EQ(io.AttachedImageView(), nullptr);
  EXPECT_EQ(next.HandlerCount(), 0);
  EXPECT_NE(io.IEBitmap(), next.Bitmap.get());
  EXPECT_TRUE(io.LoadFromFile(Bmp(6, 5), true));
  EXPECT_EQ(image.Picture()->Bitmap()->Width(), 6);
  EXPECT_TRUE(next.Bitmap->IsEmpty());
}

// A viewer stepping through an animation with every frame cached: each load hands out one composed frame.
TEST_F(ImageIOAttach, ViewerWithAllGifFramesCached) {
  const std::string anim = ietest::MadeFile("animated.gif", ietest::AnimatedGif());
  auto frame = [&](int Index) {
    TImageIO plain;
    EXPECT_TRUE(plain.LoadFromFile(anim + "::" + std::to_string(Index), true));
    TIEDumpImage dump;
    IEDumpImage(*plain.IEBitmap(), dump);
    return dump.Samples;
  };
  TViewerDouble viewer;
  TImageIO io;
  io.SetAttachedImageView(&viewer);
  io.SetGIFFrameCaching(iefcAllFrames);
  for (int index : {2, 0, 3}) {
    io.Params().SetImageIndex(index);
    EXPECT_EQ(io.LoadFromFileGIF(anim), 4) << index;
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().GIF_ImageIndex, index);
    EXPECT_EQ(io.Params().Filename, anim);
    TIEDumpImage dump;
    IEDumpImage(*viewer.Bitmap, dump);
    EXPECT_EQ(dump.Samples, frame(index)) << index;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Resolution

// Rows of 2 x 2 blocks so that a stretch shows where each pixel came from.
TIEBitmap& FillPattern(TImageIO& io, int Width, int Height, int DpiX, int DpiY) {
  TIEBitmap& b = *io.IEBitmap();
  b.Allocate(Width, Height, ie8g);
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x) b.SetPixels_ie8(x, y, static_cast<uint8_t>(y * 2 + (x & 1)));
  io.Params().SetWidth(Width);
  io.Params().SetHeight(Height);
  io.Params().SetDpiX(DpiX);
  io.Params().SetDpiY(DpiY);
  return b;
}

TEST(ImageIOAdjustDPI, ShorterSideOnPaperGrows) {
  TImageIO io;
  TIEBitmap& b = FillPattern(io, 100, 50, 200, 100);
  b.AlphaChannel()->SetPixels_ie8(0, 49, 7);
  io.AdjustDPI();
  EXPECT_EQ(b.Width(), 100);
  EXPECT_EQ(b.Height(), 100);
  EXPECT_EQ(io.Params().DpiY(), 200);
  EXPECT_EQ(io.Params().Height(), 100);
  EXPECT_EQ(b.PixelFormat(), ie8g);
  // Row y comes from row Trunc(50 / 100 x y).
  EXPECT_EQ(b.GetPixels_ie8(1, 0), 1);
  EXPECT_EQ(b.GetPixels_ie8(1, 1), 1);
  EXPECT_EQ(b.GetPixels_ie8(0, 99), 98);
  EXPECT_EQ(b.AlphaChannel()->GetPixels_ie8(0, 99), 7);
  EXPECT_EQ(b.AlphaChannel()->GetPixels_ie8(0, 97), 255);

  // Taller than wide: the width grows.
  TIEBitmap& t = FillPattern(io, 10, 20, 100, 300);
  io.AdjustDPI();
  EXPECT_EQ(t.Width(), 30);
  EXPECT_EQ(t.Height(), 20);
  EXPECT_EQ(io.Params().DpiX(), 300);
  EXPECT_EQ(t.GetPixels_ie8(29, 0), 1);  // column Trunc(10 / 30 x 29) = 9
}

TEST(ImageIOAdjustDPI, FilteredAndUnchangedCases) {
  TImageIO io;
  io.SetFilteredAdjustDPI(true);
  TIEBitmap& b = FillPattern(io, 4, 2, 100, 50);
  io.AdjustDPI();
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(b.Height(), 4);
  EXPECT_EQ(b.Width(), 4);
  // Equal resolutions, or sizes below 1, change nothing.
  TIEBitmap& same = FillPattern(io, 4, 2, 100, 100);
  io.AdjustDPI();
  EXPECT_EQ(same.Height(), 2);
  TIEBitmap& noSize = FillPattern(io, 4, 2, 100, 50);
  io.Params().SetWidth(0);
  io.AdjustDPI();
  EXPECT_EQ(noSize.Height(), 2);
}

TEST_F(ImageIOAttach, AutoAdjustDPIDuringTheLoad) {
  // A BMP stores its resolution in pixels per metre: 3937 across and 7874 down are 100 and 200 dpi.
  std::vector<uint8_t> file = BmpFile(10, 10, 1, 2, 3);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(38, 3937);
  put(42, 7874);
  TImageIO io;
  io.SetAutoAdjustDPI(true);
  EXPECT_TRUE(io.LoadFromFile(fDir.File("dpi.bmp", file), true));
  EXPECT_EQ(io.IEBitmap()->Width(), 20);
  EXPECT_EQ(io.IEBitmap()->Height(), 10);
  EXPECT_EQ(io.Params().DpiX(), io.Params().DpiY());
}

}  // namespace
}  // namespace ie::test
