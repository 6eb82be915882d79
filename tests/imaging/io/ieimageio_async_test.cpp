// The asynchronous mode of TImageIO: loads handed to worker threads, several at once, and what the workers
// tell an attached viewer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/imaging/io/ieimageio_support.h"

namespace ie::test {
namespace {

using Strings = std::vector<std::string>;

// Each of the eight components has its own target, and all loads are started before the first
// wait. Odd numbers load the test format and even ones a BMP, so both kinds of entry run side by
// side.
TEST(ImageIOAsync, SeveralComponentsLoadAtOnce) {
  TTestFormat format;
  TTempDir dir;
  constexpr int kLoads = 8;
  std::vector<std::unique_ptr<TIEBitmap>> bitmaps;
  std::vector<std::unique_ptr<TImageIO>> ios;
  // Atomic because the handlers of several workers may add to it at the same moment.
  std::atomic<int> finished = 0;
  for (int i = 0; i < kLoads; ++i) {
    bitmaps.push_back(std::make_unique<TIEBitmap>());
    ios.push_back(std::make_unique<TImageIO>());
    TImageIO& io = *ios.back();
    io.SetAttachedIEBitmap(bitmaps.back().get());
    io.SetAsyncMode(true);
    io.OnFinishWork = [&](vcl::TObject*) { ++finished; };
    // Size and pixel value both depend on i, so a picture that landed in the wrong bitmap would
    // show. Load 1 gives width 11 and value 11, load 2 gives width 12 and red 12.
    const uint8_t size = static_cast<uint8_t>(10 + i);
    const std::string file = dir.File("p" + std::to_string(i) + ".tst", TestFormatBytes(size, size, size));
    if (i % 2)
      EXPECT_TRUE(io.LoadFromFile(file, kTestFormat));
    else
      EXPECT_TRUE(io.LoadFromFileBMP(dir.File("p" + std::to_string(i) + ".bmp", BmpFile(size, 2, size, 0, 0))));
  }
  for (int i = 0; i < kLoads; ++i) {
    // The wait has to come before the bitmap is read, since until then a worker may still be
    // writing to it.
    ios[static_cast<size_t>(i)]->WaitThreads(false);
    const TIEBitmap& b = *bitmaps[static_cast<size_t>(i)];
    EXPECT_FALSE(ios[static_cast<size_t>(i)]->Aborting()) << i;
    EXPECT_EQ(const_cast<TIEBitmap&>(b).Width(), 10 + i) << i;
  }
  EXPECT_EQ(finished, kLoads);
  EXPECT_EQ(bitmaps[1]->GetPixels_ie8(0, 0), 11);
  EXPECT_EQ(bitmaps[2]->GetPixels_ie24RGB(0, 0), CreateRGB(12, 0, 0));
}

TEST(ImageIOAsync, OneComponentTakesManyRequests) {
  TTestFormat format;
  TTempDir dir;
  // Declared outside the block so that it outlives the component whose workers write into it.
  TIEBitmap target;
  std::atomic<int> finished = 0;
  const std::vector<uint8_t> bytes = TestFormatBytes(7, 3, 99);  // a buffer outlives the loads from it
  {
    TImageIO io;
    io.SetAttachedIEBitmap(&target);
    io.SetAsyncMode(true);
    io.OnFinishWork = [&](vcl::TObject*) { ++finished; };
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(io.LoadFromFile(dir.File("p" + std::to_string(i) + ".tst", TestFormatBytes(7, 3, 99)), true));
      EXPECT_TRUE(io.LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), kTestFormat));
    }
    // The destructor waits for the workers.
  }
  // Five rounds with two requests each: none is dropped or merged while an earlier one is still at
  // work.
  EXPECT_EQ(finished, 10);
  EXPECT_EQ(target.Width(), 7);
  EXPECT_EQ(target.GetPixels_ie8(6, 2), 99);
}

TEST(ImageIOAsync, OwnTargetLoadsAtOnceAndAFailingWorkerAborts) {
  TTestFormat format;
  TTempDir dir;
  TImageIO own;
  own.SetAsyncMode(true);
  EXPECT_TRUE(own.LoadFromFile(dir.File("a.tst", TestFormatBytes(4, 4, 1)), true));
  // Read without WaitThreads: with its own bitmap as target the component has finished the load on
  // return, even in asynchronous mode.
  EXPECT_EQ(own.IEBitmap()->Width(), 4);

  TIEBitmap target;
  TImageIO io;
  io.SetAttachedIEBitmap(&target);
  io.SetAsyncMode(true);
  // True means only that the work was handed over. The failure shows after the wait, in Aborting,
  // and the reader's exception does not reach the caller.
  EXPECT_TRUE(io.LoadFromFile(dir.File("bad.tst", TestFormatBytes(4, 4, 1, 'X')), kTestFormat));
  io.WaitThreads(false);
  EXPECT_TRUE(io.Aborting());
  // Asking the workers to abort sets the flag even when none runs.
  io.SetAborting(false);
  io.WaitThreads(true);
  EXPECT_TRUE(io.Aborting());
}

// From a worker the viewer is told everything by posted messages.
TEST(ImageIOAsync, WorkersPostToTheViewer) {
  TTestFormat format;
  TTempDir dir;
  TViewerDouble viewer;
  TImageIO io;
  io.SetAttachedImageView(&viewer);
  io.OnProgress = [](vcl::TObject*, int) {};
  io.OnFinishWork = [](vcl::TObject*) {};
  io.SetAsyncMode(true);
  const std::string file = dir.File("a.tst", TestFormatBytes(6, 2, 5));
  EXPECT_TRUE(io.LoadFromFile(file, kTestFormat));
  io.WaitThreads(false);
  // The exact order is compared, so the list may be read only after WaitThreads has returned.
  EXPECT_EQ(viewer.Calls(), Strings({"Post 8026 0", "Post 8046 50", "Post 8024 0", "ImageChange 0", "NotModified",
                                     "Post 8026 1", "Post 8046 100", "Post 8047 0"}));
  EXPECT_EQ(viewer.Bitmap->Width(), 6);

  // The same load on the caller's thread calls the viewer.
  viewer.ClearCalls();
  io.SetAsyncMode(false);
  EXPECT_TRUE(io.LoadFromFile(file, kTestFormat));
  EXPECT_EQ(viewer.Calls(), Strings({"IONotify 0", "Update", "ImageChange 0", "NotModified", "IONotify 1"}));
}

}  // namespace
}  // namespace ie::test
