// The icon and cursor files of the corpus, every directory entry through the input front ("file::N"), against
// their verified manifests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "imaging/io/ieimageio.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "platform/core/streams.h"
#include "support/conformance.h"

namespace ie {
namespace {

bool Load(const std::string& Path, int Index, TIEBitmap& Out) {
  TImageIO io;
  io.SetAttachedIEBitmap(&Out);
  return io.LoadFromFile(Path + "::" + std::to_string(Index), true);
}

// Directory entries, at least one line per file.
int Entries(const std::string& Path, TIOFileType Type) {
  vcl::TFileStream s(Path, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return std::max(IEFrameCount(Type, s), 1);
}

TEST(IcoCorpus, MatchesManifest) {
  ietest::CheckManifest("ico", {"ico"}, Load, [](const std::string& p) { return Entries(p, iftICO); });
}
TEST(CurCorpus, MatchesManifest) {
  ietest::CheckManifest("cur", {"cur"}, Load, [](const std::string& p) { return Entries(p, iftCUR); });
}

}  // namespace
}  // namespace ie
