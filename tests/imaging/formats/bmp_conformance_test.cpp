// The BMP corpus against its manifest, and truncated copies of real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "imaging/formats/bmp.h"
#include "imaging/model/iedump.h"
#include "imaging/io/ieimageio.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/conformance.h"

namespace ie {
namespace {

// As the window opens a file: the format from the extension, by content when that load fails.
bool LoadBmp(const std::string& Path, int, TIEBitmap& Out) {
  TImageIO io;
  io.SetAttachedIEBitmap(&Out);
  return io.LoadFromFile(Path, true);
}

TEST(BmpConformance, CorpusMatchesManifest) { ietest::CheckManifest("bmp", {"bmp"}, LoadBmp); }

std::vector<uint8_t> ReadCorpusFile(const std::string& Rel) {
  std::ifstream in(ietest::CorpusRoot() + "/" + Rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first Length bytes decoded: whether the load succeeded, why not, the whole rows it reports and the
// picture it keeps.
struct TCut {
  bool Ok = false;
  std::string Reason;
  int WholeRows = -1;
  TIEDumpImage Dump;
};

TCut DecodePrefix(const std::vector<uint8_t>& Data, size_t Length) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Length));
  TIEBitmap bmp;
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress;
  TCut cut;
  progress.Aborting = &aborting;
  progress.Reason = &cut.Reason;
  std::unique_ptr<TIEMask> mask;
  DecodeBmp(s, &bmp, 0, params, progress, false, false, mask, false);
  if (mask) bmp.AlphaChannel()->CopyFromTIEMask(mask.get());
  cut.Ok = !aborting;
  cut.WholeRows = params.DecodedRows;
  if (!bmp.IsEmpty()) IEDumpImage(bmp, cut.Dump);
  return cut;
}

enum class TRows { BottomUp, TopDown, Compressed };

// A file cut inside its pixel data is damaged: the load fails with the number of stored rows that the prefix
// holds whole, and keeps the picture at its full size with those rows as in the whole file. A last row that
// lacks only its padding is whole. Cut in its headers a file fails; two decodes of a prefix agree.
void CheckPrefixes(const std::string& Rel, size_t DataOffset, TRows Rows, size_t Step) {
  const std::vector<uint8_t> data = ReadCorpusFile(Rel);
  ASSERT_GT(data.size(), DataOffset) << Rel;
  const TCut whole = DecodePrefix(data, data.size());
  ASSERT_TRUE(whole.Ok) << Rel;
  const auto height = static_cast<size_t>(whole.Dump.Height);
  const size_t rowBytes = whole.Dump.Samples.size() / height;
  const size_t stride = (data.size() - DataOffset) / height;
  std::vector<size_t> lengths;
  for (size_t n = 0; n < data.size(); n += Step) lengths.push_back(n);
  lengths.push_back(data.size());
  int lastWhole = -1;
  for (size_t n : lengths) {
    SCOPED_TRACE(Rel + " cut at " + std::to_string(n));
    const TCut cut = DecodePrefix(data, n);
    const TCut again = DecodePrefix(data, n);
    EXPECT_EQ(cut.Ok, again.Ok);
    EXPECT_EQ(cut.Dump.Samples, again.Dump.Samples);
    if (n < 18) {
      EXPECT_FALSE(cut.Ok);  // no info-header size
      continue;
    }
    if (n < DataOffset) continue;
    if (cut.Ok) {
      EXPECT_GT(n + 4, data.size());  // at most the last row's padding, or the end codes, are missing
      continue;
    }
    ASSERT_EQ(cut.Reason, "truncated after row " + std::to_string(cut.WholeRows));
    ASSERT_EQ(cut.Dump.Width, whole.Dump.Width);
    ASSERT_EQ(cut.Dump.Height, whole.Dump.Height);
    // Whole rows only grow as the cut moves on.
    EXPECT_GE(cut.WholeRows, lastWhole);
    lastWhole = cut.WholeRows;
    // A prefix whose alpha values are all missing (zero) has no alpha channel at all.
    if (Rows == TRows::Compressed || cut.Dump.Channels != whole.Dump.Channels) continue;
    ASSERT_EQ(static_cast<size_t>(cut.WholeRows), (n - DataOffset) / stride);
    // The rows that the prefix holds completely are final: the first stored rows, at the bottom or the top.
    const size_t complete = static_cast<size_t>(cut.WholeRows) * rowBytes;
    const auto from = static_cast<std::ptrdiff_t>(Rows == TRows::BottomUp ? height * rowBytes - complete : 0);
    const auto to = from + static_cast<std::ptrdiff_t>(complete);
    EXPECT_TRUE(std::equal(cut.Dump.Samples.begin() + from, cut.Dump.Samples.begin() + to,
                           whole.Dump.Samples.begin() + from));
  }
}

TEST(BmpConformance, CutFilesFailKeepingTheirWholeRows) {
  IE_SKIP_WITHOUT_CORPUS();
  CheckPrefixes("bmp/image-rs/images/V5_A8_R8_G8_B8_Rgb.bmp", 138, TRows::TopDown, 1);  // 32 bits with alpha
  CheckPrefixes("bmp/pillow-bmpsuite/g/pal4rle.bmp", 102, TRows::Compressed, 1);
  CheckPrefixes("bmp/pillow-bmpsuite/g/pal8rle.bmp", 1062, TRows::Compressed, 7);
  CheckPrefixes("bmp/pillow-bmpsuite/g/pal1.bmp", 62, TRows::BottomUp, 1);
  CheckPrefixes("bmp/wuffs/harvesters.bmp", 138, TRows::BottomUp, 75013);  // 24 bits, 3 MB
}

}  // namespace
}  // namespace ie
