// Replays the files of fuzz/regressions/<name>/ (findings) and fuzz/corpus/<name>/ (seeds) through the fuzz
// harness <name>.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_registry.h"

namespace {

namespace fs = std::filesystem;

// Runs stored inputs through the registered harnesses and turns each iefuzz::TFuzzFailure into a
// test failure that names the input. One test starts from the finding folders and needs a harness
// for each; the other starts from the harnesses and passes over those without a seed folder.
const fs::path kFuzzDir = fs::path(IE_SOURCE_DIR) / "fuzz";

void Replay(iefuzz::TFuzzEntry Entry, const fs::path& Folder) {
  for (const auto& file : fs::directory_iterator(Folder)) {
    if (!file.is_regular_file() || file.path().filename().string().starts_with(".")) continue;
    std::ifstream in(file.path(), std::ios::binary);
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
      Entry(data.data(), data.size());
    } catch (const iefuzz::TFuzzFailure& e) {
      // The failure is recorded without leaving the loop, so the remaining inputs still run; an
      // exception of another type would end the test.
      ADD_FAILURE() << file.path() << ": " << e.what();
    }
  }
}

TEST(FuzzRegressions, EveryFindingThroughItsHarness) {
  ASSERT_FALSE(iefuzz::Harnesses().empty());
  for (const auto& folder : fs::directory_iterator(kFuzzDir / "regressions")) {
    if (!folder.is_directory()) continue;
    const auto harness = iefuzz::Harnesses().find(folder.path().filename().string());
    ASSERT_NE(harness, iefuzz::Harnesses().end()) << "no harness for " << folder.path();
    Replay(harness->second, folder.path());
  }
}

TEST(FuzzRegressions, SeedsThroughTheirHarness) {
  for (const auto& [name, entry] : iefuzz::Harnesses())
    if (fs::is_directory(kFuzzDir / "corpus" / name)) Replay(entry, kFuzzDir / "corpus" / name);
}

}  // namespace
