#include "imaging/io/iepicture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/streams.h"

namespace ie {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kRedGreen = std::string(IE_SOURCE_DIR) + "/tests/data/samples/red-green.bmp";

Bytes FileBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ReadPicture, PathBytesAndStreamGiveTheSamePicture) {
  const Bytes file = FileBytes(kRedGreen);
  ASSERT_FALSE(file.empty());
  vcl::TReadOnlyMemoryStream stream(file.data(), static_cast<int64_t>(file.size()));
  const Bytes rows = {255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0};  // red, green on both rows
  for (const TIEPictureRead& r : {ReadPicture(kRedGreen), ReadPicture(file), ReadPicture(stream)}) {
    ASSERT_TRUE(r.Ok) << r.Reason;
    EXPECT_EQ(r.Reason, "");
    EXPECT_EQ(r.Info.Format, "Windows Bitmap");
    EXPECT_EQ(r.Info.Frames, 1);
    EXPECT_EQ(r.Info.BitsPerSample, 8);
    EXPECT_EQ(r.Info.SamplesPerPixel, 3);
    EXPECT_EQ(r.Picture.Width, 2);
    EXPECT_EQ(r.Picture.Height, 2);
    EXPECT_EQ(r.Picture.Channels, 3);
    EXPECT_EQ(r.Picture.BitDepth, 8);
    EXPECT_EQ(r.Picture.Samples, rows);
  }
  const TIEPictureRead info = ReadPicture(kRedGreen, {.InfoOnly = true});
  ASSERT_TRUE(info.Ok);
  EXPECT_EQ(info.Info.Width, 2);
  EXPECT_TRUE(info.Picture.Samples.empty());
}

TEST(ReadPicture, GreyStaysGreyUnlessAskedForRGB) {
  const std::string grey = std::string(IE_SOURCE_DIR) + "/tests/data/samples/grey.tif";
  const TIEPictureRead native = ReadPicture(grey), rgb = ReadPicture(grey, {.NativePixelFormat = false});
  ASSERT_TRUE(native.Ok) << native.Reason;
  ASSERT_TRUE(rgb.Ok) << rgb.Reason;
  EXPECT_EQ(native.Picture.Channels, 1);
  EXPECT_EQ(rgb.Picture.Channels, 3);
  ASSERT_EQ(rgb.Picture.Samples.size(), 3 * native.Picture.Samples.size());
  for (size_t i = 0; i < native.Picture.Samples.size(); ++i)
    EXPECT_EQ(rgb.Picture.Samples[3 * i], native.Picture.Samples[i]);
}

TEST(ReadPicture, FailuresSayWhy) {
  const Bytes file = FileBytes(kRedGreen);
  const Bytes cut(file.begin(), file.begin() + 40);  // the headers without the pixels
  const struct {
    const char* Name;
    TIEPictureRead Read;
    std::string Reason;  // empty: any reason
  } cases[] = {
      {"no such file", ReadPicture(std::string("/nonexistent/picture.bmp")), ""},
      {"no bytes", ReadPicture(Bytes{}), "format not recognised"},
      {"text", ReadPicture(Bytes{'h', 'e', 'l', 'l', 'o'}), "format not recognised"},
      {"a frame past the last", ReadPicture(kRedGreen, {.Index = 3}), "there is no frame 3 (the file has 1)"},
      {"past the pixel limit", ReadPicture(kRedGreen, {.MaxPixels = 3}),
       "the picture needs more than the limit of 3 pixels"},
      {"truncated", ReadPicture(cut), "the pixels start at byte 54, past the end of the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(c.Read.Ok);
    EXPECT_FALSE(c.Read.Reason.empty());
    if (!c.Reason.empty()) {
      EXPECT_EQ(c.Read.Reason, c.Reason);
    }
    EXPECT_TRUE(c.Read.Picture.Samples.empty());
  }
}

}  // namespace
}  // namespace ie
