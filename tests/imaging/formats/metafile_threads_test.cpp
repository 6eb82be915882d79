// Metafiles with text rendered on many threads at once: every rendering is the one a single thread makes.
// Also built into the ThreadSanitizer run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "platform/core/streams.h"
#include "support/metafile_build.h"

namespace ie {
namespace {

// The rendering at Side pixels square.
std::vector<uint8_t> Pixels(const std::vector<uint8_t>& File, TIOFileType Type, int Side) {
  TImageIO io(nullptr);
  io.Params().AutoScaleImport = true;
  io.Params().LoadToWidth = io.Params().LoadToHeight = Side;
  vcl::TReadOnlyMemoryStream s(File.data(), static_cast<int64_t>(File.size()));
  if (!io.LoadFromStream(s, Type)) return {};
  TIEBitmap& b = *io.IEBitmap();
  std::vector<uint8_t> p;
  for (int y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    p.insert(p.end(), row, row + b.RowLen());
  }
  return p;
}

TEST(MetafileThreads, TextOnEightThreads) {
  // Faces of several families in both formats at many sizes, so that threads share fonts, make new ones and
  // drop them.
  struct TCase {
    std::vector<uint8_t> File;
    TIOFileType Type;
  };
  std::vector<TCase> cases;
  for (const char* face : {"Arial", "Times New Roman", "Courier New"}) {
    ietest::TWmf w;
    w.Text(0, face, 2, 2, "Hamburg 1234").Text(1, "Symbol", 2, 50, "abgd");
    cases.push_back({w.Bytes(), iftWMF});
    ietest::TEmf e;
    ietest::AddText(e, face, u"Text \u00e9\u00e8");
    cases.push_back({e.Bytes(), iftEMF});
  }
  constexpr int kSizes = 16;
  const auto side = [](size_t Size) { return 20 + 6 * static_cast<int>(Size); };
  std::vector<std::vector<uint8_t>> expected;
  for (const TCase& c : cases)
    for (size_t size = 0; size < kSizes; ++size) {
      expected.push_back(Pixels(c.File, c.Type, side(size)));
      ASSERT_FALSE(expected.back().empty());
    }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const size_t k = static_cast<size_t>(t * 7 + i) % expected.size(), c = k / kSizes;
        if (Pixels(cases[c].File, cases[c].Type, side(k % kSizes)) != expected[k]) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ie
