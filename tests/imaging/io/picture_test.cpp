/*
 * Reads small sample pictures through ReadPicture and checks the two outcomes it can have: Ok with
 * filled Info and Picture, or not Ok with a Reason and no samples. The first tests compare the
 * sources and options of a read, and the next goes through the failures. The last two tie in
 * IEPlainSamples, which describes a bitmap's rows as a start address and a step. With Into and
 * RGBOrder set, the pixels land in the caller's TImageIO, and its rows must hold the same bytes as
 * an ordinary read returns in Picture.Samples.
 */
#include "imaging/io/iepicture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "platform/core/streams.h"
#include "support/jpeg_encode.h"

namespace ie {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kRedGreen = std::string(IE_SOURCE_DIR) + "/tests/data/samples/red-green.bmp";

// A file that cannot be opened gives an empty vector rather than an error, because the iterator
// over a stream without a file is at its end at once.
Bytes FileBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ReadPicture, PathBytesAndStreamGiveTheSamePicture) {
  const Bytes file = FileBytes(kRedGreen);
  ASSERT_FALSE(file.empty());
  vcl::TReadOnlyMemoryStream stream(file.data(), static_cast<int64_t>(file.size()));
  // Four pixels of three samples make 12 bytes, red first and with no gap between rows. A 24-bit
  // BMP stores blue first and pads each 6-byte row to 8, so equal bytes show that both were
  // undone.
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
  // InfoOnly still fills in the size but leaves the samples empty.
  const TIEPictureRead info = ReadPicture(kRedGreen, {.InfoOnly = true});
  ASSERT_TRUE(info.Ok);
  EXPECT_EQ(info.Info.Width, 2);
  EXPECT_TRUE(info.Picture.Samples.empty());
}

TEST(ReadPicture, GreyStaysGreyUnlessAskedForRGB) {
  const std::string grey = std::string(IE_SOURCE_DIR) + "/tests/data/samples/grey.tif";
  // The first read relies on the default, which keeps the file's own pixel format.
  const TIEPictureRead native = ReadPicture(grey), rgb = ReadPicture(grey, {.NativePixelFormat = false});
  ASSERT_TRUE(native.Ok) << native.Reason;
  ASSERT_TRUE(rgb.Ok) << rgb.Reason;
  EXPECT_EQ(native.Picture.Channels, 1);
  EXPECT_EQ(rgb.Picture.Channels, 3);
  // The sizes must agree before the loop, which indexes the RGB samples by the grey count.
  ASSERT_EQ(rgb.Picture.Samples.size(), 3 * native.Picture.Samples.size());
  // Grey pixel i becomes the triple that starts at 3 * i, so pixel 2 is compared with sample 6.
  for (size_t i = 0; i < native.Picture.Samples.size(); ++i)
    EXPECT_EQ(rgb.Picture.Samples[3 * i], native.Picture.Samples[i]);
}

TEST(ReadPicture, FailuresSayWhy) {
  const Bytes file = FileBytes(kRedGreen);
  // The pixels of this file start at byte 54, so 40 bytes end before the first of them.
  const Bytes cut(file.begin(), file.begin() + 40);  // the headers without the pixels
  // The reads run while this array is built, before the loop looks at any result. Frames count
  // from 0, so a file of one frame has only index 0, and 2 x 2 = 4 pixels exceed a limit of 3.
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

// A read with RGBOrder leaves rows of plain samples that are the picture's own, whichever way the reader
// took to them: written red first (JPEG, PNG), turned after the read (BMP, TIFF), or kept in the model's order
// beside an alpha channel (which no caller takes as it is).
TEST(ReadPicture, RGBOrderRowsAreThePicturesSamples) {
  const struct {
    const char* Name;
    Bytes File;
    // Rows that leave this out keep the file's own format; the grey and CMYK files set it to false
    // to be turned into RGB.
    bool Native = true;
  } cases[] = {
      {"JPEG YCbCr", ietest::EncodeJpeg({.Width = 19, .Height = 5})},
      {"JPEG grey as RGB", ietest::EncodeJpeg({.Width = 9, .Height = 4, .Input = JCS_GRAYSCALE, .Stored = JCS_GRAYSCALE}),
       false},
      {"JPEG CMYK as RGB", ietest::EncodeJpeg({.Width = 9, .Height = 4, .Input = JCS_CMYK, .Stored = JCS_CMYK}), false},
      {"PNG", FileBytes(std::string(IE_SOURCE_DIR) + "/tests/data/samples/red-blue.png")},
      {"BMP", FileBytes(kRedGreen)},
      {"TIFF grey as RGB", FileBytes(std::string(IE_SOURCE_DIR) + "/tests/data/samples/grey.tif"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The reference read uses the same NativePixelFormat as the one below, as otherwise the
    // channel counts could differ.
    const TIEPictureRead plain = ReadPicture(c.File, {.NativePixelFormat = c.Native});
    ASSERT_TRUE(plain.Ok) << plain.Reason;
    // Must outlive the use of s below, whose Data points into this object's bitmap.
    TImageIO io;
    const TIEPictureRead into = ReadPicture(c.File, {.NativePixelFormat = c.Native, .Into = &io, .RGBOrder = true});
    ASSERT_TRUE(into.Ok) << into.Reason;
    TIEPlainSamples s;
    ASSERT_TRUE(IEPlainSamples(*io.IEBitmap(), s));
    ASSERT_EQ(s.Channels, plain.Picture.Channels);
    ASSERT_EQ(s.SampleBytes, 1);
    // Counts only the pixels of a row, 19 * 3 = 57 bytes for the first JPEG. Rows are found by
    // RowStep but copied by this length, so padding never enters the comparison. It holds only for
    // samples of one byte, hence the check above.
    const size_t rowBytes = static_cast<size_t>(s.Width) * static_cast<size_t>(s.Channels);
    Bytes rows;
    for (int y = 0; y < s.Height; ++y) {
      const uint8_t* row = static_cast<const uint8_t*>(s.Data) + y * s.RowStep;
      rows.insert(rows.end(), row, row + rowBytes);
    }
    EXPECT_EQ(rows, plain.Picture.Samples);
    EXPECT_FALSE(io.Params().RGBOrder);  // the request ends with the read
  }
}

TEST(ReadPicture, OnlyRowsInOneBlockWithoutAlphaArePlainSamples) {
  TIEBitmap b;
  TIEPlainSamples s;
  EXPECT_FALSE(IEPlainSamples(b, s));  // empty
  const struct {
    TIEPixelFormat Format;
    int Channels, SampleBytes;
    bool Float;
  } plain[] = {{ie8g, 1, 1, false}, {ie16g, 1, 2, false}, {ie32f, 1, 4, true}, {ie24RGB, 3, 1, false},
               {ie48RGB, 3, 2, false}};
  for (const auto& p : plain) {
    ASSERT_TRUE(b.Allocate(5, 3, p.Format));
    ASSERT_TRUE(IEPlainSamples(b, s)) << IEPixelFormatName(p.Format);
    EXPECT_EQ(s.Channels, p.Channels);
    EXPECT_EQ(s.SampleBytes, p.SampleBytes);
    EXPECT_EQ(s.Float, p.Float);
    // One step from the first row must lead to scanline 1.
    EXPECT_EQ(static_cast<uint8_t*>(s.Data) + s.RowStep, b.GetScanline(1));
  }
  // The bitmap is still the ie48RGB one that passed in the last round; asking for its alpha
  // channel is all that happens before it is refused.
  ASSERT_TRUE(b.AlphaChannel());
  EXPECT_FALSE(IEPlainSamples(b, s));  // alpha beside the rows
  for (const TIEPixelFormat f : {ie1g, ie8p, ieCMYK, ieCIELab, ie32RGB}) {
    ASSERT_TRUE(b.Allocate(5, 3, f));
    // Without an alpha channel, a refusal can only come from the pixel format.
    b.RemoveAlphaChannel();
    EXPECT_FALSE(IEPlainSamples(b, s)) << IEPixelFormatName(f);
  }
}

}  // namespace
}  // namespace ie
