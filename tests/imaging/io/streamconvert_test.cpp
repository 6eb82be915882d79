// Converting row by row: the same bytes as loading the whole picture and writing it, for the readers and
// writers that take rows in order (through a buffer of two rows, so that both sides wait on each other); the
// other pairs are left to the whole picture, and a file damaged part-way is not written.
#include "imaging/io/iestreamconvert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "imaging/io/ieimageio.h"
#include "imaging/io/iewriters.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"
#include "imaging/model/ieparams.h"
#include "support/write_pictures.h"

using namespace ie;

namespace {

namespace fs = std::filesystem;

class StreamConvert : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(fDir); }
  void TearDown() override { fs::remove_all(fDir); }
  // A 37 x 29 picture of the format written by the writer of that name, with its options.
  std::string Made(const std::string& Name, const char* Writer, TIEPixelFormat Format, bool Alpha = false,
                   const TIEWriteOptions& Options = {}) {
    TIEBitmap b;
    ietest::MakePicture(b, Format, Alpha, 37, 29);
    const std::vector<uint8_t> bytes = ietest::WriteWith(Writer, b, Options);
    return Save(Name, bytes);
  }
  std::string Save(const std::string& Name, const std::vector<uint8_t>& Bytes) {
    const std::string path = (fDir / Name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()),
                                                static_cast<std::streamsize>(Bytes.size()));
    return path;
  }
  fs::path fDir = fs::temp_directory_path() / ("ie_streamconvert_" + std::to_string(getpid()));
};

// What the whole picture gives: the load of the file's own pixel format, grey again where it was, the writer.
std::vector<uint8_t> Whole(const std::string& Path, const char* Writer) {
  TImageIO io;
  io.SetNativePixelFormat(true);
  EXPECT_TRUE(io.LoadFromFile(Path, true)) << Path;
  IEGreyFromRgb(*io.IEBitmap(), io.Params());
  TIEMemorySink sink;
  TProgressRec progress;
  std::string reason;
  EXPECT_TRUE(IEWritePicture(*IEWriterOfName(Writer), {*io.IEBitmap(), io.Params()}, {}, sink, progress, reason))
      << reason;
  return sink.Bytes;
}

TIERowConvertResult Rows(const std::string& Path, const char* Writer, TIEMemorySink& Sink) {
  return IEConvertRows({.Path = Path, .Writer = IEWriterOfName(Writer), .Options = {}, .BufferBytes = 1}, Sink);
}

}  // namespace

TEST_F(StreamConvert, SameBytesAsTheWholePicture) {
  TIEWriteOptions interlaced;
  interlaced.Progressive = true;
  const struct {
    std::string File;
    const char* Writer;
    bool Rows;  // converted row by row
  } cases[] = {
      {Made("rgb.ppm", "ppm", ie24RGB), "pam", true},
      {Made("rgb.ppm", "ppm", ie24RGB), "png", true},
      {Made("rgb.ppm", "ppm", ie24RGB), "tiff", true},
      {Made("rgb.ppm", "ppm", ie24RGB), "jpeg", true},
      {Made("grey.pgm", "pgm", ie8g), "pam", true},  // grey, though the reader gives RGB
      {Made("grey.pgm", "pgm", ie8g), "jpeg", true},
      {Made("rgb.jpg", "jpeg", ie24RGB), "pam", true},
      {Made("rgb.jpg", "jpeg", ie24RGB), "jpeg", true},
      {Made("rgb.png", "png", ie24RGB), "tiff", true},
      {Made("deep.png", "png", ie48RGB), "pam", true},
      {Made("palette.png", "png", ie8p), "pam", true},
      {Made("rgb.tif", "tiff", ie24RGB), "png", true},
      {Made("rgb.ppm", "ppm", ie24RGB), "webp", true},  // into the library's picture
      {Made("rgb.ppm", "ppm", ie24RGB), "avif", true},
      {Made("rgb.ppm", "ppm", ie24RGB), "jxl", true},
      {Made("alpha.png", "png", ie24RGB, true), "pam", false},       // an alpha channel of its own
      {Made("interlaced.png", "png", ie24RGB, false, interlaced), "pam", false},
      {Made("palette.png", "png", ie8p), "png", false},              // the writer cuts the palette first
      {Made("rgb.bmp", "bmp", ie24RGB), "pam", false},               // rows bottom-up
      {Made("rgb.ppm", "ppm", ie24RGB), "gif", false},               // the writer reduces the whole picture
  };
  for (const auto& c : cases) {
    TIEMemorySink sink;
    const TIERowConvertResult r = Rows(c.File, c.Writer, sink);
    EXPECT_EQ(r.Written, c.Rows) << c.File << " to " << c.Writer << ": " << r.Reason;
    if (!r.Written) continue;
    EXPECT_EQ(r.Width, 37);
    EXPECT_EQ(r.Height, 29);
    EXPECT_TRUE(sink.Bytes == Whole(c.File, c.Writer)) << c.File << " to " << c.Writer;
  }
}

// A file cut inside its rows, and one that is not a picture: nothing is written, and the whole-picture path
// that follows says why.
TEST_F(StreamConvert, DamagedFilesAreNotWritten) {
  const std::string jpeg = Made("rgb.jpg", "jpeg", ie24RGB);
  fs::resize_file(jpeg, fs::file_size(jpeg) * 2 / 3);
  const std::string text = Save("note.ppm", {'h', 'e', 'l', 'l', 'o'});
  for (const std::string& file : {jpeg, text}) {
    TIEMemorySink sink;
    const TIERowConvertResult r = Rows(file, "pam", sink);
    EXPECT_FALSE(r.Written) << file;
    EXPECT_FALSE(r.Reason.empty()) << file;
  }
}

TEST(GreyFromRgb, OnlyWhatTheFileHeldAsGrey) {
  TIOParams grey(nullptr);
  grey.SamplesPerPixel = 1;
  grey.BitsPerSample = 8;
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(3, 2, ie24RGB));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) b.SetPixels_ie24RGB(x, y, TRGB{uint8_t(x * 9 + y), uint8_t(x * 9 + y), uint8_t(x * 9 + y)});
  TIOParams colour(nullptr);
  colour.SamplesPerPixel = 3;
  EXPECT_FALSE(IEGreyFromRgb(b, colour));
  EXPECT_TRUE(IEGreyFromRgb(b, grey));
  ASSERT_EQ(b.PixelFormat(), ie8g);
  EXPECT_EQ(b.GetPixels_ie8(2, 1), 19);
  // A picture of one sample whose pixels are colours (a palette read as RGB) stays as it is.
  TIEBitmap c;
  ASSERT_TRUE(c.Allocate(2, 1, ie24RGB));
  c.SetPixels_ie24RGB(0, 0, TRGB{1, 2, 3});
  EXPECT_FALSE(IEGreyFromRgb(c, grey));
  EXPECT_EQ(c.PixelFormat(), ie24RGB);
}
