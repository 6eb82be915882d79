// The directory reader's text, array and raw-data reads, BigTIFF entries, and counts that would cost
// gigabytes if they were believed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/formats/tiffdir.h"
#include "imaging/io/io_test_bytes.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

using test::ByteWriter;
using test::Bytes;

struct TEntry {
  uint16_t Tag, Type;
  uint32_t Count;
  uint32_t Field;  // the value bytes (little-endian) or the offset
};

// A classic TIFF with one directory at 8; Data is placed at 100.
Bytes Classic(bool Big, const std::vector<TEntry>& Entries, const Bytes& Data, size_t PadTo = 0) {
  ByteWriter w(Big);
  w.text(Big ? "MM" : "II").u16(42).u32(8).u16(static_cast<uint32_t>(Entries.size()));
  for (const TEntry& e : Entries) {
    w.u16(e.Tag).u16(e.Type).u32(e.Count);
    if (uint64_t{e.Count} * IETIFFTypeSize(e.Type) > 4) {
      w.u32(e.Field);  // an offset, in the file's byte order
      continue;
    }
    ByteWriter field(false);  // inline bytes are in file order whatever the byte order
    field.u32(e.Field);
    for (uint8_t b : field.bytes()) w.u8(b);
  }
  w.u32(0).padTo(100);
  for (uint8_t b : Data) w.u8(b);
  return w.padTo(PadTo).bytes();
}

struct TReader {
  explicit TReader(Bytes b, bool Little = true) : bytes(std::move(b)), stream(bytes.data(), static_cast<int64_t>(bytes.size())) {
    r.Stream = &stream;
    r.LittleEndian = Little;
    int count = 0;
    r.ReadIFD(0, count, 8);
  }
  Bytes bytes;
  vcl::TReadOnlyMemoryStream stream;
  TIETIFFIFDReader r;
};

TEST(TiffTexts, StringsAndWideStrings) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const Bytes data = {'A', 'B', 'C', 0, 'D', 'E', 'F', 0, 'H', 0, 'i', 0, 0, 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0};
    TReader t(Classic(big,
                      {{270, 2, 7, 100},                 // ABC\0DEF out of line
                       {271, 2, 3, 0x00434241},          // "ABC" inline (3 bytes)
                       {272, 2, 2, 0x00000041},          // "A\0" inline
                       {40091, 1, 6, 108},               // H i, wide
                       {40092, 1, 10, 112},              // \0 é 😀: a character and a surrogate pair
                       {40093, 1, 4, 0x00690048},        // inline wide: "H" (count 4: one character)
                       {40094, 1, 1, 0}},                // too short
                      data),
              !big);
    EXPECT_EQ(t.r.ReadString(270, true), "ABC");
    EXPECT_EQ(t.r.ReadString(270, false), std::string("ABC\0DEF", 7));
    EXPECT_EQ(t.r.ReadString(271, false), "ABC");
    EXPECT_EQ(t.r.ReadString(272, true), "A");
    EXPECT_EQ(t.r.ReadString(999, true), "");
    EXPECT_EQ(t.r.ReadWideString(40091), "Hi");
    EXPECT_EQ(t.r.ReadWideString(40092), std::string("\0\xC3\xA9\xF0\x9F\x98\x80", 7));
    EXPECT_EQ(t.r.ReadWideString(40093), "H");
    EXPECT_EQ(t.r.ReadWideString(40094), "");
  }
}

TEST(TiffArrays, ValuesInOneReadAndCountsBeyondTheStream) {
  Bytes data;
  for (uint32_t v : {10u, 20u, 30u}) {
    ByteWriter w;
    w.u32(v);
    for (uint8_t b : w.bytes()) data.push_back(b);
  }
  TReader t(Classic(false,
                    {{273, 4, 3, 100},             // three longs
                     {279, 4, 0x40000000, 100},    // a billion longs, 12 bytes of which the file holds
                     {280, 3, 2, 0x00090008},      // inline shorts
                     {281, 99, 0xFFFFFFFF, 0},     // no value size
                     {282, 5, 1, 100},             // 10/20
                     {283, 10, 1, 0xFFFFFFF0}},    // an offset past the end
                    data));
  std::vector<int64_t> ar;
  EXPECT_EQ(t.r.ReadArrayIntegers(ar, 273), 3u);
  EXPECT_EQ(ar, (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(t.r.ReadArrayIntegers(ar, 279), 3u);
  EXPECT_EQ(t.r.ReadArrayIntegers(ar, 280), 2u);
  EXPECT_EQ(ar, (std::vector<int64_t>{8, 9}));
  EXPECT_LE(t.r.ReadArrayIntegers(ar, 281), t.bytes.size());
  ar = {7};
  EXPECT_EQ(t.r.ReadArrayIntegers(ar, 999), 0u);
  EXPECT_EQ(ar, std::vector<int64_t>{7});  // untouched when absent
  EXPECT_DOUBLE_EQ(t.r.ReadURational(282, 0, -1), 0.5);
  EXPECT_EQ(t.r.ReadArrayIntegers(ar, 283), 0u);
  // Raw data: refused when the count is not below the stream's size, cut to what the stream holds otherwise.
  uint64_t size = 1;
  EXPECT_TRUE(t.r.ReadRawData(279, size).empty());
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(t.r.ReadRawData(273, size).size(), 3u);
  EXPECT_EQ(t.r.ReadRawDataAsArrayOfByte(279).size(), 12u);
  EXPECT_EQ(t.r.ReadRawBytes(273, 12), data);
  EXPECT_TRUE(t.r.ReadRawDataAsArrayOfByte(283).empty());
  EXPECT_EQ(t.r.ReadRawDataAsStream(999), nullptr);
  // A copy reads the same directory.
  TIETIFFIFDReader copy;
  copy.Assign(t.r);
  EXPECT_EQ(copy.ReadInteger(273, 2, 0), 30);
}

TEST(TiffArrays, LargeRawDataGoesToATemporaryFile) {
  const Bytes big(1 << 20, 0x5A);
  TReader t(Classic(false, {{37724, 7, 1 << 20, 100}, {34377, 7, 5, 100}}, big));
  const auto small = t.r.ReadRawDataAsStream(34377);
  ASSERT_NE(small, nullptr);
  EXPECT_NE(dynamic_cast<vcl::TMemoryStream*>(small.get()), nullptr);
  const auto large = t.r.ReadRawDataAsStream(37724);
  ASSERT_NE(large, nullptr);
  EXPECT_NE(dynamic_cast<TIETemporaryFileStream*>(large.get()), nullptr);
  EXPECT_EQ(large->Size(), 1 << 20);
  EXPECT_EQ(large->Position(), 0);
  Bytes back(1 << 20);
  large->ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, big);
}

TEST(TiffBigTiff, EntriesCountsAndInlineValues) {
  ByteWriter w;
  w.text("II").u16(43).u16(8).u16(0).u64(16);
  w.u64(3);
  w.u16(256).u16(3).u64(4).u16(1).u16(2).u16(3).u16(4);  // four shorts fit in the 8-byte field
  w.u16(273).u16(16).u64(uint64_t{1} << 63).u64(200);      // 2^63 LONG8 values
  w.u16(257).u16(4).u64(1).u64(7);
  w.u64(0).padTo(200).u64(11).u64(12);
  const Bytes file = w.bytes();
  vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TIETIFFIFDReader r;
  r.Stream = &s;
  int64_t first = 0;
  ASSERT_TRUE(ReadTiffHeader(s, nullptr, r.LittleEndian, first, r.DataPosSize, r.IsBigTIFF));
  int count = 0;
  ASSERT_TRUE(r.ReadIFD(0, count, first));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(r.ReadInteger(256, 3, 0), 4);
  EXPECT_EQ(r.ReadInteger(257, 0, 0), 7);
  const int huge = r.FindTAG(273);
  EXPECT_EQ(r.GetDataLengthInBytes(huge), UINT64_MAX);  // saturated
  EXPECT_EQ(r.GetItem(huge, 1), 12);
  std::vector<int64_t> ar;
  EXPECT_EQ(r.ReadArrayIntegers(ar, 273), 2u);  // what the file holds
  EXPECT_EQ(r.GetItem(huge, (uint64_t{1} << 63) - 1), 0);
}

}  // namespace
}  // namespace ie
