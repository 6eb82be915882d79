// The GIF files of the corpus through the input front against their verified manifest (every frame as a player
// shows it), the same frames stepped through with the frame cache, and cut-off copies of large files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "imaging/formats/gif.h"
#include "imaging/model/iedump.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/iereaders.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/conformance.h"

namespace ie {
namespace {

// A file that cannot be opened gives an empty vector rather than an error, so callers that need
// data have to check for it.
std::vector<uint8_t> ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Frame Index composited, read from memory; through the frame cache when one is given. False when the load
// failed.
bool LoadFrame(const std::vector<uint8_t>& Data, int Index, TIEBitmap& Out) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  TIOParams params(nullptr);
  params.SetImageIndex(Index);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  // The cache is local and caching is passed as false, so two calls share no state and every load
  // composes its frame from the stream alone.
  TIEGifFrameCache cache;
  const int frames = IELoadGif(s, "", Out, params, progress, cache, false);
  // Both checks are needed: a read can count frames and still fail on the one asked for, which
  // shows only in the abort flag.
  return frames > 0 && !aborting;
}

// Frame Index of the file as the input front loads it ("file::index").
bool LoadThroughInputFront(TImageIO& IO, const std::string& Path, int Index, TIEBitmap& Out) {
  IO.SetAttachedIEBitmap(&Out);
  return IO.LoadFromFile(Path + "::" + std::to_string(Index), false);
}

int FrameCount(const std::string& Path) {
  const auto data = ReadFile(Path);
  vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  return IEFrameCount(iftGIF, s);
}

// Checksum of the bitmap's PAM dump as eight lower-case hex digits, zero-padded (0x1a2b gives
// "00001a2b"), because it is compared as text with the manifest. A bitmap that cannot be dumped
// gives "-".
std::string Crc(TIEBitmap& Bitmap) {
  TIEDumpImage dump;
  if (!IEDumpImage(Bitmap, dump)) return "-";
  const std::string pam = IEDumpToPAM(dump);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", IECrc32(pam.data(), pam.size()));
  return hex;
}

TEST(GifConformance, CorpusMatchesTheManifest) {
  ietest::CheckManifest(
      "gif", {"gif"},
      [](const std::string& Path, int Index, TIEBitmap& Out) {
        // A new TImageIO for each frame keeps one load from influencing the next; the stepping
        // test below shares one on purpose.
        TImageIO io;
        return LoadThroughInputFront(io, Path, Index, Out);
      },
      FrameCount);
}

TEST(GifConformance, SteppingThroughAnimationsWithTheCacheGivesTheSameFrames) {
  IE_SKIP_WITHOUT_CORPUS();
  std::map<std::string, std::vector<ietest::ManifestEntry>> byFile;
  for (const auto& e : ietest::ReadManifest(ietest::ManifestPath("gif"))) byFile[e.file].push_back(e);
  int stepped = 0;
  for (const auto& [file, entries] : byFile) {
    if (entries.size() < 2) continue;
    // The reader and bitmap live for all entries of one file, so a cached frame can serve the next
    // step, and are renewed for the next file.
    TImageIO io;
    io.SetGIFFrameCaching(iefcAlways);
    TIEBitmap bmp;
    for (const auto& e : entries) {
      const bool ok = LoadThroughInputFront(io, ietest::CorpusRoot() + "/" + file, e.index, bmp);
      EXPECT_EQ(ok, e.ok) << file << "::" << e.index;
      if (ok) {
        EXPECT_EQ(Crc(bmp), e.crc) << file << "::" << e.index;
      }
      ++stepped;
    }
  }
  // Guards against passing without having compared much, as with a nearly empty manifest.
  EXPECT_GT(stepped, 100);
}

TEST(GifConformance, CutOffFilesLoadOrFailNeverCrash) {
  IE_SKIP_WITHOUT_CORPUS();
  for (const char* name : {"gif/wuffs/harvesters.gif", "gif/wuffs/gifplayer-muybridge.gif", "gif/pillow/iss634.gif"}) {
    const auto data = ReadFile(ietest::CorpusRoot() + "/" + name);
    ASSERT_FALSE(data.empty()) << name;
    // Cuts start at the empty prefix and number at most 37: 1000 bytes give a step of 28 and cuts
    // 0, 28, ... 980. The + 1 keeps the step above zero for tiny files.
    for (size_t n = 0; n < data.size(); n += data.size() / 37 + 1) {
      const std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      TIEBitmap a, b;
      // Either outcome is accepted for a cut file; the test only demands that two independent
      // loads agree.
      const bool okA = LoadFrame(prefix, 3, a), okB = LoadFrame(prefix, 3, b);
      ASSERT_EQ(okA, okB) << name << " cut at " << n;
      if (okA) {
        EXPECT_EQ(Crc(a), Crc(b)) << name << " cut at " << n;
      }
    }
  }
}

}  // namespace
}  // namespace ie
