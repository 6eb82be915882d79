// The TIFF structure reading that content detection relies on.
#include <gtest/gtest.h>

#include <vector>

#include "imaging/formats/tiffdir.h"
#include "io_test_bytes.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

using test::ByteWriter;
using test::Bytes;
using test::TiffTag;

// A directory with its entries (values as in ClassicTiff) and its link.
void Dir(ByteWriter& w, const std::vector<TiffTag>& tags, uint32_t next) {
  // A directory takes 2 + 12 * n + 4 bytes for n entries. The tests place their offsets by this
  // sum.
  w.u16(static_cast<uint32_t>(tags.size()));
  for (const TiffTag& t : tags) {
    w.u16(t.Id).u16(t.Type).u32(t.Count);
    // One or two shorts sit inside the entry from its first byte on. Written as one 32-bit number,
    // a big-endian value would land in the second half, so the short is written twice instead.
    if (t.Type == 3 && t.Count <= 2)
      w.u16(t.Value).u16(t.Value);
    else
      w.u32(t.Value);
  }
  w.u32(next);
}

// Keeps the bytes, the stream over them and the directory reader together. bytes must be declared
// before stream, which takes its address during construction, and r points at stream, so a Reader
// has to stay where it was built.
struct Reader {
  explicit Reader(const Bytes& b, bool littleEndian = true)
      : bytes(b), stream(bytes.data(), static_cast<int64_t>(bytes.size())) {
    r.Stream = &stream;
    r.LittleEndian = littleEndian;
  }
  Bytes bytes;
  vcl::TReadOnlyMemoryStream stream;
  TIETIFFIFDReader r;
};

bool Probe(const Bytes& b) {
  vcl::TReadOnlyMemoryStream s(b.data(), static_cast<int64_t>(b.size()));
  return ProbeTiff(s);
}

// Width and length, tags 256 and 257, as one short each of value 4.
const std::vector<TiffTag> kSize = {{256, 3, 1, 4}, {257, 3, 1, 4}};

TEST(TiffHeader, VersionsAndOffsets) {
  // The version word is not held to 42: 0 and 7 pass as well.
  for (uint16_t version : {42, 0, 7}) EXPECT_TRUE(Probe(test::ClassicTiff(false, kSize, 64, version))) << version;
  EXPECT_TRUE(Probe(test::ClassicTiff(true, kSize)));
  Bytes badMark = test::ClassicTiff(false, kSize);
  badMark[1] = 'M';
  EXPECT_FALSE(Probe(badMark));
  EXPECT_FALSE(Probe(test::ClassicTiff(false, kSize, 64, 42, 0)));  // first directory at 0
  Bytes beyond = test::ClassicTiff(false, kSize);
  // Byte 4 is the low byte of the little-endian offset of the first directory.
  beyond[4] = 64;  // first directory at the very end
  EXPECT_FALSE(Probe(beyond));

  const auto bigTiff = [](uint16_t offsetSize, uint16_t reserved) {
    ByteWriter w;
    // The header takes 2 + 2 + 2 + 2 + 8 = 16 bytes, which is why the first directory is at 16.
    // Its entries have 20 bytes: tag, type, a 64-bit count and a 64-bit value. The probe demands
    // an offset size of 8 and a reserved word of 0.
    w.text("II").u16(43).u16(offsetSize).u16(reserved).u64(16);
    w.u64(2);
    for (uint16_t tag : {256, 257}) w.u16(tag).u16(3).u64(1).u64(4);
    return w.u64(0).padTo(80).bytes();
  };
  EXPECT_TRUE(Probe(bigTiff(8, 0)));
  EXPECT_FALSE(Probe(bigTiff(4, 0)));
  EXPECT_FALSE(Probe(bigTiff(8, 1)));
}

TEST(TiffDirectories, ChainWithALoopAndEmptyDirectories) {
  // The empty directory takes 6 bytes (8 to 14) and a directory of one entry 18 (14 to 32). The
  // last link leads back to 14, so the walk must notice a directory it has seen, or it would not
  // end. The empty one is neither counted nor numbered.
  ByteWriter w;
  w.text("II").u16(42).u32(8);
  Dir(w, {}, 14);                          // 8: empty, passed over
  Dir(w, {{256, 3, 1, 1}}, 32);            // 14: directory 0
  Dir(w, {{256, 3, 1, 2}}, 14);            // 32: directory 1, links back to directory 0
  Reader t(w.padTo(64).bytes());
  int count = -1;
  ASSERT_TRUE(t.r.ReadIFD(0, count, 8));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(t.r.ReadInteger(256, 0, -1), 1);
  ASSERT_TRUE(t.r.ReadIFD(1, count, 8));
  EXPECT_EQ(t.r.ReadInteger(256, 0, -1), 2);
  // Asking past the end fails but still reports the count, and it drops the entries of the
  // directory read before.
  EXPECT_FALSE(t.r.ReadIFD(2, count, 8));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(t.r.FindTAG(256), -1);  // nothing kept
}

TEST(TiffDirectories, TruncatedDirectoryKeepsTheCompleteEntries) {
  ByteWriter w;
  // The directory claims 5 entries. Two are whole, at 10 and 22; the third begins at 34 and the
  // stream ends at 42, after 8 of its 12 bytes.
  w.text("II").u16(42).u32(8).u16(5);
  for (uint16_t tag : {256, 257}) w.u16(tag).u16(3).u32(1).u32(9);
  w.u16(258).u16(3).u32(1);  // the third entry is cut
  Reader t(w.bytes());
  int count = 0;
  ASSERT_TRUE(t.r.ReadIFD(0, count, 8));
  EXPECT_EQ(t.r.NumTags, 2);
  EXPECT_EQ(t.r.FindTAG(258), -1);
}

TEST(TiffValues, InlineAndOutOfLineInBothByteOrders) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    ByteWriter w(big);
    w.text(big ? "MM" : "II").u16(42).u32(8);
    // Seven entries from offset 8 end at 8 + 2 + 7 * 12 + 4 = 98, so the values kept outside the
    // entries can begin at 100.
    Dir(w, {{258, 3, 3, 100}, {259, 3, 2, 7}, {260, 4, 1, 0xFFFFFFFF}, {282, 5, 1, 108}, {283, 5, 1, 116},
            {284, 5, 1, 124}, {285, 99, 2, 0}},
        0);
    // 100: three shorts; 108: 7/2; 116: 72/1; 124: 5/0.
    w.padTo(100).u16(8).u16(16).u16(24).u16(0).u32(7).u32(2).u32(72).u32(1).u32(5).u32(0);
    Reader t(w.bytes(), !big);
    t.r.LittleEndian = !big;
    int count = 0;
    ASSERT_TRUE(t.r.ReadIFD(0, count, 8));
    const int shorts = t.r.FindTAG(258);
    EXPECT_EQ(t.r.GetItem(shorts, 0), 8);  // 6 bytes: read from the offset
    EXPECT_EQ(t.r.GetItem(shorts, 2), 24);
    EXPECT_EQ(t.r.GetItem(shorts, 3), 0);  // beyond the count
    EXPECT_EQ(t.r.GetItem(t.r.FindTAG(259), 1), 7);  // 4 bytes: inside the entry
    EXPECT_EQ(t.r.ReadInteger(260, 0, 0), big ? -1 : 4294967295);
    // 7/2 is cut to 3 as an integer, while ReadRational gives 3.5.
    EXPECT_EQ(t.r.ReadInteger(282, 0, 0), 3);
    EXPECT_EQ(t.r.ReadInteger(283, 0, 0), 72);
    EXPECT_DOUBLE_EQ(t.r.ReadRational(282, 0, 0), 3.5);
    EXPECT_DOUBLE_EQ(t.r.ReadRational(284, 0, 0), 5.0);  // a zero denominator counts as 1
    EXPECT_EQ(t.r.ReadInteger(999, 0, -7), -7);
    EXPECT_EQ(t.r.GetItem(t.r.FindTAG(285), 0), 0);  // unknown type: no value
  }
}

TEST(TiffValues, OffsetsFarOutsideTheStreamReadAsZero) {
  ByteWriter w;
  w.text("II").u16(42).u32(8);
  // 0x40000000 values of 4 bytes make 4294967296 bytes, one more than 32 bits can hold, so the
  // length needs 64 bits. The item asked for below is the last within the count; the stream's end,
  // not the count, is what makes it read as 0.
  Dir(w, {{258, 4, 0x40000000, 0xFFFFFFF0}}, 0);
  Reader t(w.padTo(40).bytes());
  int count = 0;
  ASSERT_TRUE(t.r.ReadIFD(0, count, 8));
  const int i = t.r.FindTAG(258);
  EXPECT_EQ(t.r.GetDataLengthInBytes(i), uint64_t{0x40000000} * 4);
  EXPECT_EQ(t.r.GetItem(i, 0x3FFFFFFF), 0);
}

}  // namespace
}  // namespace ie
