/*
 * Reads one small BMP sample without a TImageIO, through the TIEBitmap constructors for pixels and
 * TIOParams::Read for the picture's properties. Both accept a path or a memory block, and Read
 * also takes a stream. Unreadable input must show as an empty bitmap or a false result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

using namespace ie;

namespace {
const std::string kSample = std::string(IE_SOURCE_DIR) + "/tests/data/samples/red-green.bmp";

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(IERead, BitmapFromFileAndBuffer) {
  TIOParams params(nullptr);
  TIEBitmap fromFile(kSample, &params);
  EXPECT_FALSE(fromFile.Modified());
  ASSERT_EQ(fromFile.Width(), 2);
  EXPECT_EQ(fromFile.GetPixels(0, 0), CreateRGB(255, 0, 0));  // bottom-up file: the last row is the top
  EXPECT_EQ(fromFile.GetPixels(1, 0), CreateRGB(0, 255, 0));
  EXPECT_EQ(params.FileType, iftBMP);
  EXPECT_EQ(params.Width(), 2);

  const std::string bytes = Bytes(kSample);
  TIEBitmap fromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), iftBMP);
  EXPECT_EQ(fromBuffer.Height(), 2);
  EXPECT_EQ(fromBuffer.GetPixels(1, 1), CreateRGB(0, 255, 0));
  // 13 is the text's length without its terminator. The constructor has no result to return, so
  // IsEmpty() is how failure is seen.
  TIEBitmap garbage("not a picture", 13, iftBMP);
  EXPECT_TRUE(garbage.IsEmpty());
}

TEST(IERead, ParamsOnly) {
  TIOParams p(nullptr);
  EXPECT_TRUE(p.Read(kSample, iftBMP));
  EXPECT_EQ(p.Width(), 2);
  EXPECT_EQ(p.Height(), 2);
  EXPECT_EQ(p.BitsPerSample, 8);
  TIOParams q(nullptr);
  // The second argument is a bool here, not a format, so the iftBMP expected next has to come from
  // Read itself.
  EXPECT_TRUE(q.Read(kSample, true));
  EXPECT_EQ(q.FileType, iftBMP);
  const std::string bytes = Bytes(kSample);
  vcl::TReadOnlyMemoryStream ms(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIOParams r(nullptr);
  EXPECT_TRUE(r.Read(ms, iftBMP));
  EXPECT_EQ(r.Width(), 2);
  TIOParams s(nullptr);
  EXPECT_FALSE(s.Read("xx", 2, iftBMP));
}
