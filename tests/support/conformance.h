// Conformance checking against a manifest kept in the repository.
//
// A manifest holds one line per decoded picture:
//   OK  <crc32 of the canonical PAM dump, 8 hex digits>  <path relative to the corpus root>[::<index>]
//   BAD -                                               <path>[::<index>]
// "#" starts a comment line. Running the tests with IE_UPDATE_MANIFESTS=1 rewrites the manifests from what
// the decoders produce now (review the diff: a changed line is a changed behaviour).
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace ie {
class TIEBitmap;
}

namespace ietest {

// Loads frame Index of the file into Out; false when the load failed.
using Loader = std::function<bool(const std::string& Path, int Index, ie::TIEBitmap& Out)>;

struct ManifestEntry {
  bool ok = false;
  std::string crc;   // "-" for BAD
  std::string file;  // relative to the corpus root
  int index = 0;
};

std::vector<ManifestEntry> ReadManifest(const std::string& ManifestPath);

// Every input file below <corpus root>/<Folder>, skipping reference/ folders and README files; paths are
// relative to the corpus root, sorted.
std::vector<std::string> CorpusFiles(const std::string& Folder);

// The corpus root (IE_CORPUS_DIR), or "" when it is missing.
std::string CorpusRoot();

// Why a test that reads the public test files is skipped: they are not at IE_CORPUS_DIR.
std::string NoCorpusReason();
// Skips the running test, with that reason, when the public test files are absent.
#define IE_SKIP_WITHOUT_CORPUS() \
  if (ietest::CorpusRoot().empty()) GTEST_SKIP() << ietest::NoCorpusReason()

// The manifest's file in tests/data/conformance/.
std::string ManifestPath(const std::string& Name);

// Loads Path (frame Index when above 0, as "Path::Index") through the input component into Out, in the native
// pixel formats when asked; an unknown extension falls back to the content.
bool LoadWithImageIO(const std::string& Path, int Index, bool Native, ie::TIEBitmap& Out);

// "OK <crc>" or "BAD -" for one load.
ManifestEntry DecodeEntry(const std::string& File, int Index, const Loader& Load);

// Decodes every manifest line and checks the result; also checks that every file of Folders appears in the
// manifest. With IE_UPDATE_MANIFESTS=1 the manifest is written anew instead, from Files (frame counts
// taken from FramesOf, 1 when null).
void CheckManifest(const std::string& Name, const std::vector<std::string>& Folders, const Loader& Load,
                   const std::function<int(const std::string& Path)>& FramesOf = nullptr);

// A manifest of free-form lines, one per file (a header comment first): with IE_UPDATE_MANIFESTS=1 it is
// written from Lines, otherwise Lines must equal it line by line.
void CheckLines(const std::string& Name, const std::string& Header, const std::vector<std::string>& Lines);

}  // namespace ietest
