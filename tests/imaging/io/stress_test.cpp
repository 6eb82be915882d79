// Loads on eight threads at once, as the asynchronous mode and the two-sided window run them: two threads load
// the same file, four load files of every format (metafiles without text among them), one hands many requests
// to one asynchronous component and aborts them now and then, and one changes the global settings that loads
// read. Every load that succeeds gives the pixels a load on one thread gives. The suite runs it under
// ThreadSanitizer too (scripts/test.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "imaging/io/ieimageio.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"
#include "imaging/model/iesettings.h"
#include "support/reader_fixtures.h"

namespace ie {
namespace {

struct TFile {
  std::string Path;
  int64_t Crc = -1;  // of the load on one thread
};

int64_t CrcOf(TIEBitmap& Bitmap) {
  TIEDumpImage dump;
  if (!IEDumpImage(Bitmap, dump)) return -2;
  const std::string pam = IEDumpToPAM(dump);
  return IECrc32(pam.data(), pam.size());
}

// The load of a file as the window makes it, by extension and then by content; -1 when it fails.
int64_t LoadCrc(const std::string& Path) {
  TImageIO io;
  if (!io.LoadFromFile(Path, true)) return -1;
  return CrcOf(*io.IEBitmap());
}

TEST(LoadStress, EightThreadsLoadTogetherWhileSettingsChange) {
  const std::filesystem::path dir = ietest::MadeDir() / "stress";
  std::filesystem::create_directories(dir);
  std::vector<std::string> files;
  for (const TIEFormatRow& row : IEFormatRows()) {
    if (!row.Reads() || row.Rules.Kind == TIELoadKind::Vector) continue;
    const std::string exts = row.Format->Extensions;
    const std::string path = (dir / ("made." + exts.substr(0, exts.find(';')))).string();
    const std::vector<uint8_t> bytes = ietest::ReaderFixture(row.Format->FileType);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    files.push_back(path);
  }

  // The threads start together, so that their first loads (and, in a fresh process, the first use of the
  // format list) meet; each records what it loaded, compared below with loads on one thread.
  std::atomic<int> waiting = 8;
  const auto start = [&] {
    --waiting;
    while (waiting > 0) std::this_thread::yield();
  };
  std::atomic<bool> done = false;
  std::vector<std::vector<std::pair<size_t, int64_t>>> got(6);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      start();
      // Two threads load the same file; four load every format, each from another one on.
      const size_t loads = t < 2 ? 40 : 3 * files.size();
      for (size_t i = 0; i < loads; ++i) {
        const size_t file = t < 2 ? 0 : (i + t * 5) % files.size();
        got[t].emplace_back(file, LoadCrc(files[file]));
      }
    });
  int64_t asyncCrc = 0;
  threads.emplace_back([&] {  // one asynchronous component, many requests, aborts
    start();
    TIEBitmap target;
    TImageIO io;
    io.SetAttachedIEBitmap(&target);
    io.SetAsyncMode(true);
    for (size_t i = 0; i < 2 * files.size(); ++i) {
      io.LoadFromFile(files[i % files.size()], true);
      if (i % 7 == 6) io.WaitThreads(true);
    }
    io.WaitThreads(false);
    io.SetAsyncMode(false);
    asyncCrc = io.LoadFromFile(files.back(), true) ? CrcOf(target) : -1;
  });
  threads.emplace_back([&] {  // settings that loads read, changed to values that keep every picture the same
    start();
    for (int i = 0; !done; ++i) {
      IEGlobalSettings().SetMaxLoadPixels(i % 2 ? int64_t{1} << 28 : int64_t{1} << 30);
      IEGlobalSettings().SetJPEG2000Threads(1 + i % 3);
      IEGlobalSettings().SetDefaultDpiX(300 + i % 2);
      IEGlobalSettings().SetTempPath(i % 2 ? "" : std::filesystem::temp_directory_path().string());
      IEGlobalSettings().IOParamDefaults().JPEG_Quality = 70 + i % 20;
      std::this_thread::yield();
    }
  });
  for (size_t t = 0; t + 1 < threads.size(); ++t) threads[t].join();
  done = true;
  threads.back().join();
  IEGlobalSettings().ResetToDefaults();

  std::vector<int64_t> expected;
  for (const std::string& file : files) {
    expected.push_back(LoadCrc(file));
    EXPECT_GE(expected.back(), 0) << file;
  }
  for (size_t t = 0; t < got.size(); ++t) {
    EXPECT_EQ(got[t].size(), t < 2 ? 40 : 3 * files.size());
    for (const auto& [file, crc] : got[t]) EXPECT_EQ(crc, expected[file]) << files[file] << " on thread " << t;
  }
  EXPECT_EQ(asyncCrc, expected.back());
}

}  // namespace
}  // namespace ie
