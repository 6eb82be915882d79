#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/model/ieexception.h"

namespace ie {
namespace {

class BufferedReadStream : public ::testing::Test {
 protected:
  BufferedReadStream() : fData(1000), fSource(fData.data(), static_cast<int64_t>(fData.size())) {
    for (size_t i = 0; i < fData.size(); ++i) fData[i] = static_cast<uint8_t>(i * 7 + i / 256);
  }
  // Reads Count bytes and checks that they are the source's bytes from the absolute position From.
  void ExpectRead(vcl::TStream& s, int64_t Count, int64_t From, int64_t Expected) {
    std::vector<uint8_t> out(static_cast<size_t>(std::max<int64_t>(Count, 0)) + 1, 0xEE);
    ASSERT_EQ(s.Read(out.data(), Count), Expected);
    for (int64_t i = 0; i < Expected; ++i) ASSERT_EQ(out[i], fData[From + i]) << "byte " << i;
    EXPECT_EQ(out[static_cast<size_t>(Expected)], 0xEE);  // nothing written beyond what was read
  }
  std::vector<uint8_t> fData;
  vcl::TReadOnlyMemoryStream fSource;
};

TEST_F(BufferedReadStream, ReadsAcrossRefills) {
  fSource.SetPosition(5);
  TIEBufferedReadStream s(&fSource, 16);
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(s.Size(), 1000);
  ExpectRead(s, 1, 5, 1);
  ExpectRead(s, 100, 6, 100);  // several refills
  ExpectRead(s, 0, 106, 0);
  ExpectRead(s, -4, 106, 0);
  for (int i = 0; i < 20; ++i) ExpectRead(s, 1, 106 + i, 1);  // single bytes through a refill
  EXPECT_EQ(s.Position(), 126);
  EXPECT_FALSE(s.OverPosition());
}

// Reads of a buffer or more bypass the buffer: what follows them still reads and seeks from the right place.
TEST_F(BufferedReadStream, LargeReadsBetweenBufferedOnes) {
  TIEBufferedReadStream s(&fSource, 16);
  ExpectRead(s, 1, 0, 1);
  ExpectRead(s, 50, 1, 50);  // the rest of the buffer, then straight from the source
  EXPECT_EQ(s.Position(), 51);
  ExpectRead(s, 2, 51, 2);
  EXPECT_EQ(s.Seek(-5, vcl::soCurrent), 48);
  ExpectRead(s, 5, 48, 5);
  ExpectRead(s, 16, 53, 16);
  EXPECT_EQ(s.Seek(980, vcl::soBeginning), 980);
  ExpectRead(s, 0, 980, 0);
  ExpectRead(s, 100, 980, 20);
  EXPECT_TRUE(s.OverPosition());
  EXPECT_EQ(s.Position(), 1000);
}

TEST_F(BufferedReadStream, CutsReadsAndSeeksAtTheEnd) {
  TIEBufferedReadStream s(&fSource, 64);
  s.Seek(990, vcl::soBeginning);
  ExpectRead(s, 20, 990, 10);
  EXPECT_TRUE(s.OverPosition());
  ExpectRead(s, 1, 1000, 0);
  EXPECT_TRUE(s.OverPosition());
  s.Seek(-10, vcl::soEnd);
  EXPECT_FALSE(s.OverPosition());
  ExpectRead(s, 5, 990, 5);
  EXPECT_FALSE(s.OverPosition());

  EXPECT_EQ(s.Seek(5000, vcl::soBeginning), 1000);
  EXPECT_TRUE(s.OverPosition());
  EXPECT_EQ(s.Seek(1000, vcl::soBeginning), 1000);  // the end itself counts as over
  EXPECT_TRUE(s.OverPosition());
  EXPECT_EQ(s.Seek(-5000, vcl::soCurrent), 0);
  EXPECT_FALSE(s.OverPosition());
  EXPECT_EQ(s.Seek(10, vcl::soEnd), 990);  // from the end the sign does not matter
  EXPECT_EQ(s.Seek(INT64_MAX, vcl::soCurrent), 1000);
  EXPECT_EQ(s.Seek(INT64_MIN, vcl::soEnd), 0);
  ExpectRead(s, 3, 0, 3);
}

TEST_F(BufferedReadStream, SeeksInsideAndOutsideTheBuffer) {
  TIEBufferedReadStream s(&fSource, 32);
  EXPECT_EQ(s.Seek(20, vcl::soBeginning), 20);  // inside the first block
  ExpectRead(s, 4, 20, 4);
  EXPECT_EQ(s.Seek(-24, vcl::soCurrent), 0);
  ExpectRead(s, 40, 0, 40);
  EXPECT_EQ(s.Seek(500, vcl::soBeginning), 500);  // refilled there
  ExpectRead(s, 40, 500, 40);
}

TEST_F(BufferedReadStream, RelativePositionStartsAtTheWrappedPosition) {
  fSource.SetPosition(100);
  TIEBufferedReadStream s(&fSource, 16, true);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 900);
  ExpectRead(s, 10, 100, 10);
  EXPECT_EQ(s.Position(), 10);
  EXPECT_EQ(s.Seek(0, vcl::soBeginning), 0);
  ExpectRead(s, 1, 100, 1);
  EXPECT_EQ(s.Seek(0, vcl::soEnd), 900);
  EXPECT_TRUE(s.OverPosition());
}

TEST_F(BufferedReadStream, WriteRaises) {
  TIEBufferedReadStream s(&fSource, 16);
  const uint8_t b = 0;
  try {
    s.Write(&b, 1);
    FAIL() << "Write did not raise";
  } catch (const EIEException& e) {
    EXPECT_EQ(e.Message(), "TIEBufferedReadStream cannot write!");
  }
}

TEST_F(BufferedReadStream, LeavesTheWrappedStreamAtTheNextUnreadByte) {
  fSource.SetPosition(3);
  {
    TIEBufferedReadStream s(&fSource, 64);
    ExpectRead(s, 10, 3, 10);
    s.Seek(2, vcl::soCurrent);
  }
  EXPECT_EQ(fSource.Position(), 15);
  {
    TIEBufferedReadStream s(&fSource, 64, true);
    s.Seek(100, vcl::soBeginning);
  }
  EXPECT_EQ(fSource.Position(), 115);
}

TEST_F(BufferedReadStream, WithoutBufferGoesStraightThrough) {
  fSource.SetPosition(10);
  {
    TIEBufferedReadStream s(&fSource, 0, true);
    EXPECT_EQ(s.Position(), 10);  // no buffer: positions are those of the wrapped stream
    EXPECT_EQ(s.Size(), 1000);
    ExpectRead(s, 5, 10, 5);
    EXPECT_EQ(fSource.Position(), 15);
    EXPECT_EQ(s.Seek(2000, vcl::soBeginning), 2000);  // the wrapped stream's own rule
    EXPECT_FALSE(s.OverPosition());
    s.Seek(40, vcl::soBeginning);
    ExpectRead(s, 2, 40, 2);
  }
  EXPECT_EQ(fSource.Position(), 42);  // where reading stopped, not where the wrapper began
}

TEST(StreamHelpers, PeekAndGuardRestoreThePosition) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  vcl::TReadOnlyMemoryStream s(data, 5);
  s.SetPosition(3);
  EXPECT_EQ(PeekStream(s, 10), (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(s.Position(), 3);
  EXPECT_TRUE(PeekStream(s, -1).empty());
  s.SetPosition(9);  // beyond the end
  EXPECT_TRUE(PeekStream(s, 4).empty());
  {
    TIEStreamPositionGuard guard(s);
    s.SetPosition(1);
  }
  EXPECT_EQ(s.Position(), 9);
}

}  // namespace
}  // namespace ie
