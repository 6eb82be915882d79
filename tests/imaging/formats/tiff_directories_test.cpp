// What the directory reader finds in every corpus file, kept in tests/data/conformance/tiff-directories.manifest
// (verified once against libtiff's tiffdump, see tools/reference/tiff_directories_reference.py): the page count
// and per page width x height, compression, photometric interpretation, bits, samples, planar configuration,
// and strips or tiles.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/formats/tiffdir.h"
#include "platform/core/streams.h"
#include "support/conformance.h"

namespace ie {
namespace {

// The line for a file reads like "1 page II | 37x21 c5 p2 b8 s3 pl1 strips": page count and byte
// order first, then one group per directory. A header that does not parse gives "no header"
// instead, so a damaged corpus file still has a line to compare.
std::string Directories(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  // The memory stream is built on this vector's data and the reader holds a pointer to the stream,
  // so both have to live until the last ReadInteger below.
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  vcl::TReadOnlyMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIETIFFIFDReader r;
  r.Stream = &stream;
  int64_t first = 0;
  if (!ReadTiffHeader(stream, nullptr, r.LittleEndian, first, r.DataPosSize, r.IsBigTIFF)) return "no header";
  int pages = 0;
  // A first read of directory 0 fills in the page count that bounds the loop; the loop then reads
  // directory 0 again for its tags.
  r.ReadIFD(0, pages, first);
  std::ostringstream out;
  out << pages << (pages == 1 ? " page" : " pages") << (r.IsBigTIFF ? " BigTIFF" : "")
      << (r.LittleEndian ? " II" : " MM");
  for (int i = 0; i < pages; ++i) {
    int count = 0;
    // A directory that cannot be read is written down as missing and the loop goes on, so later
    // pages keep their place in the line.
    if (!r.ReadIFD(i, count, first)) {
      out << " | missing";
      continue;
    }
    // Photometric 0 is a real value (WhiteIsZero), so an absent tag is asked for as -1 and printed
    // as "-".
    const int64_t photometric = r.ReadInteger(262, 0, -1);
    out << " | " << r.ReadInteger(256, 0, 0) << "x" << r.ReadInteger(257, 0, 0) << " c" << r.ReadInteger(259, 0, 1)
        << " p" << (photometric < 0 ? std::string("-") : std::to_string(photometric)) << " b"
        << r.ReadInteger(258, 0, 1) << " s" << r.ReadInteger(277, 0, 1) << " pl" << r.ReadInteger(284, 0, 1)
        << (r.FindTAG(322) >= 0 && r.FindTAG(323) >= 0 ? " tiles" : " strips");
  }
  return out.str();
}

TEST(TiffDirectories, CorpusManifest) {
  IE_SKIP_WITHOUT_CORPUS();
  std::vector<std::string> lines;
  for (const std::string& file : ietest::CorpusFiles("tiff"))
    lines.push_back(file + "  " + Directories(ietest::CorpusRoot() + "/" + file));
  ietest::CheckLines("tiff-directories",
                     "file, pages, byte order | per page: width x height, compression, photometric, bits, samples, "
                     "planar configuration, strips or tiles",
                     lines);
}

}  // namespace
}  // namespace ie
