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

// Decodes as the BMP worker does: no block size, a file header, the alpha mask into the alpha channel.
bool DecodeBmpStream(vcl::TStream& Stream, TIEBitmap& Out) {
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> mask;
  DecodeBmp(Stream, &Out, 0, params, progress, false, false, mask, false);
  if (mask) Out.AlphaChannel()->CopyFromTIEMask(mask.get());
  return !aborting;
}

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

// The dump of the first Length bytes decoded, empty when the load failed.
struct TCut {
  bool Ok = false;
  TIEDumpImage Dump;
};

TCut DecodePrefix(const std::vector<uint8_t>& Data, size_t Length) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Length));
  TIEBitmap bmp;
  TCut cut;
  cut.Ok = DecodeBmpStream(s, bmp) && IEDumpImage(bmp, cut.Dump);
  return cut;
}

enum class TRows { BottomUp, TopDown, Compressed };

// Cut anywhere, a file fails while its headers are incomplete and loads at its full size once they are
// there; the uncompressed rows already present are those of the whole file, and two decodes agree.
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
    ASSERT_TRUE(cut.Ok);
    ASSERT_EQ(cut.Dump.Width, whole.Dump.Width);
    ASSERT_EQ(cut.Dump.Height, whole.Dump.Height);
    // A prefix whose alpha values are all missing (zero) has no alpha channel at all.
    if (Rows == TRows::Compressed || cut.Dump.Channels != whole.Dump.Channels) continue;
    // The rows that the prefix holds completely are final: the first stored rows, at the bottom or the top.
    const size_t complete = (n - DataOffset) / stride * rowBytes;
    const auto from = static_cast<std::ptrdiff_t>(Rows == TRows::BottomUp ? height * rowBytes - complete : 0);
    const auto to = from + static_cast<std::ptrdiff_t>(complete);
    EXPECT_TRUE(std::equal(cut.Dump.Samples.begin() + from, cut.Dump.Samples.begin() + to,
                           whole.Dump.Samples.begin() + from));
  }
}

TEST(BmpConformance, TruncatedFilesLoadOrFailAsStated) {
  IE_SKIP_WITHOUT_CORPUS();
  CheckPrefixes("bmp/image-rs/images/V5_A8_R8_G8_B8_Rgb.bmp", 138, TRows::TopDown, 1);  // 32 bits with alpha
  CheckPrefixes("bmp/pillow-bmpsuite/g/pal4rle.bmp", 102, TRows::Compressed, 1);
  CheckPrefixes("bmp/pillow-bmpsuite/g/pal8rle.bmp", 1062, TRows::Compressed, 7);
  CheckPrefixes("bmp/pillow-bmpsuite/g/pal1.bmp", 62, TRows::BottomUp, 1);
  CheckPrefixes("bmp/wuffs/harvesters.bmp", 138, TRows::BottomUp, 75013);  // 24 bits, 3 MB
}

}  // namespace
}  // namespace ie
