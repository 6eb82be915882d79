// TIFF blocks of LZW and deflate data are read and decompressed ahead of their rows on worker threads: the
// picture is the same as the rows written, a damaged strip among them fails as it does on one thread, and a
// load aborted part-way stops the workers. The suite runs it under ThreadSanitizer too (scripts/test.sh).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/contract/iewriter.h"
#include "imaging/formats/tiff.h"
#include "imaging/io/iewriters.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

uint8_t SampleAt(int x, int y, int k) { return static_cast<uint8_t>((x * (k + 1) + y * 3) / 5 + (x * y % 7)); }

// 700 x 300 RGB, strips of 31 rows (the writer's 64 KB), in the coding and tiles asked for.
std::vector<uint8_t> Written(const std::string& Compression, int Tile) {
  TIEBitmap b;
  b.Allocate(700, 300, ie24RGB);
  for (int y = 0; y < b.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int x = 0; x < b.Width(); ++x)
      for (int k = 0; k < 3; ++k) row[3 * x + k] = SampleAt(x, y, 2 - k);
  }
  TIOParams params(nullptr);
  TIEMemorySink sink;
  TProgressRec progress;
  std::string reason;
  TIEWriteOptions options;
  options.Compression = Compression;
  options.TileWidth = options.TileHeight = Tile;
  EXPECT_TRUE(IEWritePicture(*IEWriterOfName("tiff"), {b, params}, options, sink, progress, reason)) << reason;
  return sink.Bytes;
}

struct TRead {
  bool Aborted = false;
  std::string Reason;
  int Wrong = 0;
};

TRead Read(const std::vector<uint8_t>& File, int AbortAt = -1) {
  vcl::TReadOnlyMemoryStream stream(File.data(), static_cast<int64_t>(File.size()));
  TRead r;
  TProgressRec progress;
  progress.Aborting = &r.Aborted;
  progress.Reason = &r.Reason;
  progress.OnProgress = [&](vcl::TObject*, int Percent) {
    if (AbortAt >= 0 && Percent >= AbortAt) r.Aborted = true;
  };
  std::unique_ptr<TIEMask> alpha;
  TIEBitmap b;
  TIOParams params(nullptr);
  int images = 0;
  DecodeTiff(stream, &b, images, params, progress, alpha, {});
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB p = b.GetPixels_ie24RGB(x, y);
      r.Wrong += p.r != SampleAt(x, y, 0) || p.g != SampleAt(x, y, 1) || p.b != SampleAt(x, y, 2);
    }
  return r;
}

TEST(TiffAhead, BlocksDecodedAheadGiveThePicture) {
  for (const auto& [compression, tile] : {std::pair<std::string, int>{"lzw", 0}, {"deflate", 0}, {"lzw", 64}}) {
    SCOPED_TRACE(compression + (tile ? " tiles" : " strips"));
    std::vector<uint8_t> file = Written(compression, tile);
    const TRead whole = Read(file);
    EXPECT_FALSE(whole.Aborted) << whole.Reason;
    EXPECT_EQ(whole.Wrong, 0);
    // Aborted a third of the way: the workers stop with the load.
    EXPECT_TRUE(Read(file, 33).Aborted);
  }
  // LZW data cut by a clear code and a code past the table in the middle of the file: that block fails, the
  // others stay.
  std::vector<uint8_t> file = Written("lzw", 0);
  const size_t middle = file.size() / 2;
  file[middle] = 0x80, file[middle + 1] = 0x7F, file[middle + 2] = 0xFF;
  const TRead damaged = Read(file);
  EXPECT_TRUE(damaged.Aborted);
  EXPECT_NE(damaged.Reason.find(" in strip "), std::string::npos) << damaged.Reason;
  EXPECT_GT(damaged.Wrong, 0);
  EXPECT_LT(damaged.Wrong, 700 * 300 / 2);
}

}  // namespace
}  // namespace ie
