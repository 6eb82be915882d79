/*
 * Reduces each decoded picture to a status and a checksum, and compares these with a manifest
 * stored in the source tree. CheckManifest collects the corpus files, passes each entry through
 * DecodeEntry, which calls the caller's loader, and then either writes the results or compares
 * them with what ReadManifest returns. CheckLines does the same for ready-made text lines and
 * needs no corpus. Both read IE_UPDATE_MANIFESTS to choose between writing and comparing, and both
 * report a writing run as skipped.
 */
#include "support/conformance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "imaging/model/iedump.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"

namespace fs = std::filesystem;

namespace ietest {

std::string CorpusRoot() {
  std::error_code ec;
  // The error_code overload makes a missing folder read as false instead of throwing, so callers
  // need only test for an empty string.
  return fs::is_directory(IE_CORPUS_DIR, ec) ? std::string(IE_CORPUS_DIR) : std::string();
}

std::string NoCorpusReason() {
  return "needs the public test files, absent at " + std::string(IE_CORPUS_DIR) +
         " (configure with -DIE_CORPUS_DIR=<folder> to use them)";
}

std::string ManifestPath(const std::string& Name) {
  return std::string(IE_SOURCE_DIR) + "/tests/data/conformance/" + Name + ".manifest";
}

std::vector<std::string> CorpusFiles(const std::string& Folder) {
  std::vector<std::string> files;
  const std::string root = CorpusRoot();
  if (root.empty()) return files;
  const fs::path base = fs::path(root) / Folder;
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return files;
  // An explicit iterator is needed because disable_recursion_pending belongs to the iterator, not
  // to the entry a range-for would give.
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "reference") {
      // Skipping the entry alone would still descend into the folder.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (name.rfind("README", 0) == 0 || name == "LICENSE" || name.rfind("LICENCE", 0) == 0) continue;
    // Relative to the root and not to base, so that DecodeEntry can append the path to the root.
    files.push_back(fs::relative(it->path(), root).string());
  }
  // Directory order is unspecified; sorting keeps the order of a rewritten manifest stable.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<ManifestEntry> ReadManifest(const std::string& ManifestPath) {
  std::vector<ManifestEntry> entries;
  std::ifstream in(ManifestPath);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string status, crc, file;
    ss >> status >> crc;
    // Takes the rest of the line, so file names with spaces survive.
    std::getline(ss >> std::ws, file);
    ManifestEntry e;
    e.ok = status == "OK";
    e.crc = crc;
    // "a/b.tif::3" becomes file "a/b.tif" with index 3; without a suffix the index stays 0.
    const auto sep = file.rfind("::");
    if (sep != std::string::npos) {
      e.index = std::atoi(file.c_str() + sep + 2);
      file.resize(sep);
    }
    e.file = file;
    entries.push_back(e);
  }
  return entries;
}

ManifestEntry DecodeEntry(const std::string& File, int Index, const Loader& Load) {
  ManifestEntry e;
  e.file = File;
  e.index = Index;
  ie::TIEBitmap bmp;
  ie::TIEDumpImage dump;
  if (Load(CorpusRoot() + "/" + File, Index, bmp) && ie::IEDumpImage(bmp, dump)) {
    const std::string pam = ie::IEDumpToPAM(dump);
    char hex[9];
    // Padded with zeros to eight digits because checksums are compared as text: 0x1a2b gives
    // "00001a2b".
    std::snprintf(hex, sizeof hex, "%08x", ie::IECrc32(pam.data(), pam.size()));
    e.ok = true;
    e.crc = hex;
  } else {
    e.crc = "-";
  }
  return e;
}

namespace {

std::string Key(const ManifestEntry& e) { return e.index ? e.file + "::" + std::to_string(e.index) : e.file; }

void WriteManifest(const std::string& path, const std::vector<ManifestEntry>& entries) {
  std::ofstream out(path);
  out << "# status  crc32-of-canonical-dump  file (relative to the corpus root)\n";
  // ReadManifest splits on white space, so the padding after "-" is dropped there and the text
  // equals DecodeEntry's "-".
  for (const auto& e : entries) out << (e.ok ? "OK  " : "BAD ") << (e.ok ? e.crc : "-       ") << "  " << Key(e) << "\n";
}

}  // namespace

void CheckManifest(const std::string& Name, const std::vector<std::string>& Folders, const Loader& Load,
                   const std::function<int(const std::string& Path)>& FramesOf) {
  IE_SKIP_WITHOUT_CORPUS();
  std::vector<std::string> files;
  for (const auto& f : Folders) {
    auto part = CorpusFiles(f);
    files.insert(files.end(), part.begin(), part.end());
  }
  const std::string path = ManifestPath(Name);
  const char* update = std::getenv("IE_UPDATE_MANIFESTS");
  if (update && std::string(update) == "1") {
    std::vector<ManifestEntry> entries;
    for (const auto& f : files) {
      // A frame count of 0 or less still yields one entry, so the file is recorded even then.
      const int frames = FramesOf ? std::max(1, FramesOf(CorpusRoot() + "/" + f)) : 1;
      for (int i = 0; i < frames; ++i) entries.push_back(DecodeEntry(f, i, Load));
    }
    WriteManifest(path, entries);
    GTEST_SKIP() << "manifest written: " << path;
  }
  const auto entries = ReadManifest(path);
  ASSERT_FALSE(entries.empty()) << "no manifest at " << path;
  std::set<std::string> listed;
  int mismatches = 0;
  for (const auto& want : entries) {
    listed.insert(want.file);
    const ManifestEntry got = DecodeEntry(want.file, want.index, Load);
    if (got.ok != want.ok || got.crc != want.crc) {
      ++mismatches;
      ADD_FAILURE() << Key(want) << ": manifest says " << (want.ok ? "OK " : "BAD ") << want.crc << ", decoded "
                    << (got.ok ? "OK " : "BAD ") << got.crc;
    }
  }
  // The loop above starts from the manifest; this covers the other direction, a corpus file that
  // no manifest line names.
  for (const auto& f : files) EXPECT_TRUE(listed.count(f)) << f << " is not in " << path;
  EXPECT_EQ(mismatches, 0);
}

// Elements of Lines must not be empty or start with "#": such lines are dropped on reading back
// and would not match.
void CheckLines(const std::string& Name, const std::string& Header, const std::vector<std::string>& Lines) {
  const std::string path = ManifestPath(Name);
  const char* update = std::getenv("IE_UPDATE_MANIFESTS");
  if (update && std::string(update) == "1") {
    std::ofstream out(path);
    out << "# " << Header << "\n";
    for (const auto& l : Lines) out << l << "\n";
    GTEST_SKIP() << "manifest written: " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "no manifest at " << path;
  std::vector<std::string> want;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') want.push_back(line);
  // Runs to the longer list, so a missing or surplus line shows up against "(nothing)".
  for (size_t i = 0; i < std::max(want.size(), Lines.size()); ++i) {
    const std::string w = i < want.size() ? want[i] : "(nothing)";
    const std::string g = i < Lines.size() ? Lines[i] : "(nothing)";
    EXPECT_EQ(w, g) << path << ", line " << i + 1;
  }
}

bool LoadWithImageIO(const std::string& Path, int Index, bool Native, ie::TIEBitmap& Out) {
  ie::TImageIO io;
  io.SetAttachedIEBitmap(&Out);
  io.SetNativePixelFormat(Native);
  return io.LoadFromFile(Index > 0 ? Path + "::" + std::to_string(Index) : Path, true);
}

}  // namespace ietest
