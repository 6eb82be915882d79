// The reader table: every reader a built-in format once, the uniform entry and the frame counts.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "imaging/io/ieformats.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "io_test_bytes.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

using test::ByteWriter;
using test::Bytes;

// Walks the table once. Each reader must decode, have a built-in format entry, and be the one that
// IEReaderOfType returns for its number, so two readers under one number would fail here.
TEST(ReaderTable, EveryReaderIsABuiltInFormatOnce) {
  std::set<TIOFileType> seen;
  for (const TIEReaderDescriptor* reader : IEReaders()) {
    ASSERT_NE(reader->Decode, nullptr);
    // insert returns false in second when the number is already in the set, which is how a
    // duplicate shows up.
    EXPECT_TRUE(seen.insert(reader->FileType).second) << reader->FileType;
    const TIEFileFormatInfo* info = FormatInfoOfType(reader->FileType);
    ASSERT_NE(info, nullptr) << reader->FileType;
    EXPECT_TRUE(info->InternalFormat);
    EXPECT_EQ(IEReaderOfType(reader->FileType), reader);
  }
  // These seven must be present; further readers in the table do not fail the test.
  for (TIOFileType type : {iftBMP, iftGIF, iftPCX, iftDCX, iftPXM, iftWBMP, iftTGA}) EXPECT_TRUE(seen.count(type));
  EXPECT_EQ(IEReaderOfType(iftNone), nullptr);
}

// The registry shows what the rows say, in their order; a format appears once; a reader's row reads.
TEST(ReaderTable, RegistryListsTheRowsInOrder) {
  std::set<TIOFileType> seen;
  int listed = 0;
  for (const TIEFormatRow& row : IEFormatRows()) {
    const TIEReaderDescriptor& f = *row.Format;
    EXPECT_TRUE(seen.insert(f.FileType).second) << f.FileType;
    if (f.Decode) {
      EXPECT_TRUE(row.Reads()) << f.FileType;
    }
    if (!row.Listed) continue;
    const TIEFileFormatInfo* info = GetFileFormat(listed++);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->FileType, f.FileType);
    EXPECT_EQ(info->FullName, f.FullName);
    EXPECT_EQ(info->Extensions, f.Extensions);
    // Only the cursor, the metafiles and camera raw files are never written.
    const bool readOnly = f.FileType == iftCUR || f.FileType == iftWMF || f.FileType == iftEMF || f.FileType == iftRAW;
    EXPECT_EQ(info->WriteFunction == nullptr, readOnly) << f.FileType;
  }
  EXPECT_EQ(FileFormatCount(), listed);
}

// A 1 x 1 PCX of one plane of 1 bit, uncompressed, with its two bytes of row.
Bytes PcxPage() {
  ByteWriter w;
  // The window runs from 0 to 0 in both directions, and its ends are inclusive, so the picture is
  // 0 - 0 + 1 = 1 pixel wide and high. The fields written here take 68 bytes, hence the padding to
  // the 128 byte header.
  w.u8(10).u8(5).u8(0).u8(1).u16(0).u16(0).u16(0).u16(0).u16(72).u16(72).zeros(48).u8(0).u8(1).u16(2);
  return w.padTo(128).u8(0x80).u8(0).bytes();
}

Bytes Dcx(int Pages) {
  ByteWriter w;
  w.u32(987654321);
  // The signature takes 4 bytes and the offset list Pages + 1 entries, the last one being the
  // terminating 0. For two pages the first starts at 4 + 4 * 3 = 16 and the second at 16 + 130 =
  // 146, a page being 128 + 2 bytes.
  const uint32_t first = 4 + 4 * (Pages + 1);
  for (int i = 0; i < Pages; ++i) w.u32(first + i * 130);
  w.u32(0);
  Bytes b = w.bytes();
  for (int i = 0; i < Pages; ++i) b = test::Concat(b, PcxPage());
  return b;
}

// Frames of 1 x 1 over a global table of two colours; each frame's LZW codes are clear, 0, end (3 bits).
Bytes Gif(int Frames) {
  ByteWriter w;
  w.text("GIF89a").u16(1).u16(1).u8(0x80).u8(0).u8(0).zeros(6);
  // Codes are packed from the low bit up: 0x44, 0x01 gives 100 (4, clear), 000 (colour 0) and 101
  // (5, end).
  for (int i = 0; i < Frames; ++i) w.u8(0x2C).u16(0).u16(0).u16(1).u16(1).u8(0).u8(2).u8(2).u8(0x44).u8(0x01).u8(0);
  return w.u8(0x3B).bytes();
}

TEST(ReaderTable, FrameCountsThroughTheTable) {
  const struct {
    TIOFileType Type;
    Bytes Data;
    int Frames;
  } cases[] = {
      {iftGIF, Gif(1), 1},  {iftGIF, Gif(3), 3},  {iftGIF, Dcx(2), 0},   {iftDCX, Dcx(2), 2},
      {iftDCX, Dcx(1), 1},  {iftDCX, Gif(2), 0},  {iftPCX, PcxPage(), 1}, {iftBMP, Gif(2), 0},
      {iftBMP, test::Os2BitmapArray({{1, 2, 3}, {4, 5, 6}}), 2},
      {iftTIFF, Gif(2), 0},  // not a TIFF
      {iftPDF, Gif(2), 0},   // no reader here
  };
  for (const auto& c : cases) {
    Bytes data = test::Concat({'x'}, c.Data);
    vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
    s.SetPosition(1);
    EXPECT_EQ(IEFrameCount(c.Type, s), c.Frames) << c.Type << " " << c.Frames;
    EXPECT_EQ(s.Position(), 1);
  }
}

TEST(ReaderTable, UniformEntryReadsPicturesAndParameters) {
  const Bytes dcx = Dcx(2);
  for (bool paramsOnly : {false, true}) {
    vcl::TReadOnlyMemoryStream s(dcx.data(), static_cast<int64_t>(dcx.size()));
    TIEBitmap bmp;
    TIOParams params(nullptr);
    params.SetImageIndex(1);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    std::unique_ptr<TIEMask> mask;
    IEReadPicture(iftDCX, s, paramsOnly ? nullptr : &bmp, params, progress, {.ParamsOnly = paramsOnly}, mask);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(params.ImageCount(), 2);
    EXPECT_EQ(params.Width(), 1);
    EXPECT_EQ(bmp.Width(), paramsOnly ? 0 : 1);
  }
  const Bytes gif = Gif(1);
  vcl::TReadOnlyMemoryStream s(gif.data(), static_cast<int64_t>(gif.size()));
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> mask;
  std::string reason;
  progress.Reason = &reason;
  ASSERT_EQ(IEReaderOfType(iftPDF), nullptr);
  for (bool paramsOnly : {false, true}) {
    TIEBitmap bmp;
    aborting = false;
    IEReadPicture(iftPDF, s, &bmp, params, progress, {.ParamsOnly = paramsOnly}, mask);
    EXPECT_TRUE(aborting);  // a format without a reader fails the read
    EXPECT_EQ(reason, "the format has no reader");
    EXPECT_TRUE(bmp.IsEmpty());
  }
}

}  // namespace
}  // namespace ie
