// The shared torture over the format table: every format the load component reads loads its small made file
// through TImageIO::LoadFromStream, is recognised by its content (all but WBMP, which has no signature), fails
// or loads without a fault on every prefix of it, and gives the same pixels on every repeated load.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "support/reader_fixtures.h"
#include "support/torture.h"

namespace ie {
namespace {

// Where the prefixes of a made file stop. A JPEG-LS scan cut short costs seconds inside CharLS (about 4 s for
// one of 5 x 3 pixels under the sanitizers), so its prefixes stop where the scan data begins until the reader
// bounds that; every other file is cut everywhere.
size_t PrefixEnd(TIOFileType Type, const std::vector<uint8_t>& File) {
  if (Type != iftJPEGLS) return File.size();
  for (size_t i = 2; i + 3 < File.size(); ++i)
    if (File[i] == 0xFF && File[i + 1] == 0xDA) return i + 2 + (size_t{File[i + 2]} << 8 | File[i + 3]);
  return File.size();
}

// The rows whose formats load: every reader, and the metafiles, which are rendered.
std::vector<const TIEFormatRow*> LoadedRows() {
  std::vector<const TIEFormatRow*> rows;
  for (const TIEFormatRow& row : IEFormatRows())
    if (row.Reads() && row.Rules.Kind != TIELoadKind::Vector) rows.push_back(&row);
  return rows;
}

TEST(ReaderTorture, EveryReaderHasAMadeFileThatLoads) {
  EXPECT_EQ(LoadedRows().size(), IEReaders().size() + 2);
  for (const TIEFormatRow* row : LoadedRows()) {
    const TIOFileType type = row->Format->FileType;
    const std::vector<uint8_t> file = ietest::ReaderFixture(type);
    ASSERT_FALSE(file.empty()) << row->Format->FullName << ": no made file";
    if (type != iftWBMP) {
      vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
      EXPECT_EQ(DetectStreamFileType(s), type) << row->Format->FullName;
    }
    TImageIO io;
    vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    ASSERT_TRUE(io.LoadFromStream(s, type)) << row->Format->FullName << ": " << io.FailureReason();
    EXPECT_FALSE(io.Aborting()) << row->Format->FullName;
    EXPECT_GT(io.IEBitmap()->Width(), 0) << row->Format->FullName;
    EXPECT_EQ(io.IEBitmap()->Width(), io.Params().Width()) << row->Format->FullName;
    EXPECT_EQ(io.IEBitmap()->Height(), io.Params().Height()) << row->Format->FullName;
  }
}

// Every prefix fails (with the abort flag) or loads; a second load of the same bytes gives the same pixels,
// through the same component and through a fresh one. JPEG 2000 decodes with one thread here, which takes the
// same path as many and saves starting a pool of threads for every prefix.
TEST(ReaderTorture, EveryPrefixFailsOrLoadsAndRepeats) {
  const int threads = IEGlobalSettings().JPEG2000Threads();
  IEGlobalSettings().SetJPEG2000Threads(1);
  for (const TIEFormatRow* row : LoadedRows()) {
    const TIOFileType type = row->Format->FileType;
    const std::vector<uint8_t> file = ietest::ReaderFixture(type);
    TImageIO again;
    for (size_t n = 0; n <= PrefixEnd(type, file); ++n) {
      const int64_t crc = ietest::LoadedCrc(file, n, type);
      EXPECT_EQ(ietest::LoadedCrc(file, n, type, &again), crc) << row->Format->FullName << " cut at " << n;
      if (crc == -1) {
        EXPECT_TRUE(again.Aborting()) << row->Format->FullName << " cut at " << n;
      } else if (type != iftDICOM) {
        // A DICOM data set cut before its pixel data loads with no picture, as the reader defines it.
        EXPECT_NE(crc, -2) << row->Format->FullName << " cut at " << n << " loaded no picture";
      }
    }
    EXPECT_GE(ietest::LoadedCrc(file, file.size(), type), 0) << row->Format->FullName;
  }
  IEGlobalSettings().SetJPEG2000Threads(threads);
}

}  // namespace
}  // namespace ie
