// Every page of the TIFF files of the corpus through the input front ("file::page") against the verified
// manifest (tests/data/conformance/tiff.manifest, verified with tools/reference/tiff_reference.py), and in the
// native pixel formats against tiff-native.manifest.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/io/ieimageio.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "platform/core/streams.h"
#include "support/conformance.h"

namespace ie {
namespace {

int PageCount(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  return std::max(IEFrameCount(iftTIFF, s), 1);
}

bool LoadPage(const std::string& Path, int Index, bool Native, TIEBitmap& Out) {
  TImageIO io;
  io.SetAttachedIEBitmap(&Out);
  io.SetNativePixelFormat(Native);
  return io.LoadFromFile(Path + "::" + std::to_string(Index), false);
}

TEST(TiffConformance, CorpusMatchesTheManifest) {
  ietest::CheckManifest(
      "tiff", {"tiff"},
      [](const std::string& Path, int Index, TIEBitmap& Out) { return LoadPage(Path, Index, false, Out); },
      PageCount);
}

TEST(TiffConformance, NativePixelFormatsMatchTheManifest) {
  ietest::CheckManifest(
      "tiff-native", {"tiff"},
      [](const std::string& Path, int Index, TIEBitmap& Out) { return LoadPage(Path, Index, true, Out); },
      PageCount);
}

}  // namespace
}  // namespace ie
