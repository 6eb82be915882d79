// Strip and tile decompression compared with libtiff's TIFFReadEncodedStrip/TIFFReadEncodedTile of the same
// block: pictures written by libtiff's own encoders in every compression and fill order, and every block of
// the corpus. The corpus summary (blocks compared per file, or why a directory is not compared) is kept in
// tests/data/conformance/tiff-strips.manifest.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/formats/tiffdecomp.h"
#include "support/conformance.h"

namespace ie {
namespace {

// Compressions decoded row by row here; JPEG data goes through the JPEG reader instead.
bool RowCompression(int c) {
  // 1 is uncompressed, 2 to 4 are the fax codings, 5 is LZW, 8 and 32946 are the two numbers of
  // Deflate, and 32773 is PackBits.
  return c == 1 || c == 2 || c == 3 || c == 4 || c == 5 || c == 8 || c == 32773 || c == 32946;
}

struct TBlockResult {
  int Compared = 0;     // blocks decoded as libtiff decodes them
  int Different = 0;
  // Only the first mismatch is described; later ones just raise Different.
  std::string FirstDifference;
  // A count of 0 marks a reason that covers a whole directory or file rather than a number of
  // blocks; the corpus summary then prints the reason alone.
  std::map<std::string, int> NotCompared;  // blocks by reason, per directory
};

// These handlers are global to the process, so libtiff stays silent for whatever runs afterwards
// too.
void Quiet() {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
}

// Our rows of one block against libtiff's decode of it. Fax rows: libtiff writes black as 1, we write white
// as 1; bits past the row's width are not compared.
bool SameBlock(TIFF* tif, uint32_t Index, bool Tiled, const TTIFFCoding& Coding, int Width, int64_t RowLength,
               std::string& Why) {
  const tmsize_t size = Tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  // Hostile files declare blocks of gigabytes; libtiff's decode of them is not what this test is about.
  if (size <= 0 || size > (tmsize_t{1} << 26) || Width > (1 << 20)) {
    // The caller sorts failures by the start of this text: "libtiff" means the block was not
    // compared, while the messages starting with "block" below count as differences. Keep those
    // prefixes when rewording.
    Why = "libtiff's block size is not examined for";
    return false;
  }
  std::vector<uint8_t> expected(static_cast<size_t>(size));
  // got can be smaller than size, as for a last strip with fewer rows, and the rows to compare are
  // derived from it.
  const tmsize_t got = Tiled ? TIFFReadEncodedTile(tif, Index, expected.data(), size)
                             : TIFFReadEncodedStrip(tif, Index, expected.data(), size);
  if (got < 0) {
    Why = "libtiff fails on";
    return false;
  }
  // libtiff hands out samples above 8 bits in the host's byte order; the decompressors keep the file's.
  const int bytesPerSample = Coding.BitsPerSample / 8;
  if (TIFFIsByteSwapped(tif) && Coding.BitsPerSample % 8 == 0 && bytesPerSample > 1)
    for (tmsize_t i = 0; i + bytesPerSample <= got; i += bytesPerSample)
      std::reverse(expected.begin() + i, expected.begin() + i + bytesPerSample);
  // The array belongs to libtiff and must not be freed here.
  uint64_t* counts = nullptr;
  TIFFGetField(tif, Tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts);
  // The byte count comes from the file, so it is capped at 256 MB before it sizes a buffer. A
  // missing count becomes 0 and the decoder is given an empty block.
  const auto rawSize = static_cast<tmsize_t>(counts ? std::min<uint64_t>(counts[Index], uint64_t{1} << 28) : 0);
  std::vector<uint8_t> raw(static_cast<size_t>(std::max<tmsize_t>(rawSize, 0)) + 1);
  // Raw reads return the stored bytes without decoding them or reversing their bits, so our
  // decoder has to apply the fill order it receives in Coding.
  const tmsize_t rawGot = rawSize <= 0 ? 0
                          : Tiled  ? TIFFReadRawTile(tif, Index, raw.data(), rawSize)
                                   : TIFFReadRawStrip(tif, Index, raw.data(), rawSize);
  const bool fax = Coding.Compression >= 2 && Coding.Compression <= 4;
  // A fax row is as long as its pixels need, one bit each: 997 pixels take 125 bytes.
  const int64_t length = fax ? (Width + 7) / 8 : RowLength;
  // Rounded up, so that a partial last row is still compared. For 1728 bilevel pixels a row is 216
  // bytes, and a last strip of 4320 bytes has 20 rows.
  const int rows = static_cast<int>((got + length - 1) / length);
  TTIFFBlockState block;
  // The state is started once per block and passed to each row call, so the rows are decoded in
  // order from the first.
  block.Begin(raw.data(), std::max<tmsize_t>(rawGot, 0));
  std::vector<uint8_t> buffer(static_cast<size_t>(TIFFRowBufferSize(RowLength, Width, Coding)));
  for (int r = 0; r < rows; ++r) {
    // The decoder sets row to where the decoded bytes are, so the comparison reads through it
    // rather than assuming the start of buffer.
    uint8_t* row = nullptr;
    if (!DecodeTIFFRow(r, buffer.data(), row, block, RowLength, Width, rows, Coding)) {
      Why = "block " + std::to_string(Index) + " row " + std::to_string(r) + ": decoder failed";
      return false;
    }
    // Limits the last row to the bytes libtiff delivered, which keeps the index into expected
    // within got.
    const int64_t count = std::min<int64_t>(length, got - r * length);
    for (int64_t i = 0; i < count; ++i) {
      uint8_t want = expected[static_cast<size_t>(r * length + i)];
      uint8_t have = row[i];
      if (fax) {
        have = static_cast<uint8_t>(~have);
        // Keeps only the leading bits that belong to pixels: at a width of 997 the last byte holds
        // 5 of them and the mask is 0xF8.
        if (i == length - 1 && Width % 8) {
          const auto mask = static_cast<uint8_t>(0xFF << (8 - Width % 8));
          want &= mask;
          have &= mask;
        }
      }
      if (want != have) {
        Why = "block " + std::to_string(Index) + " row " + std::to_string(r) + " byte " + std::to_string(i);
        return false;
      }
    }
  }
  return true;
}

// Walks the file's directories and compares their blocks one at a time through SameBlock. A
// directory in another compression is recorded with its reason and passed over.
TBlockResult CompareWithLibtiff(const std::string& Path) {
  Quiet();
  TBlockResult result;
  TIFF* tif = TIFFOpen(Path.c_str(), "r");
  if (!tif) {
    result.NotCompared["libtiff cannot open it"] = 0;
    return result;
  }
  int directory = 0;
  do {
    const std::string where = "directory " + std::to_string(directory) + ": ";
    // TIFFGetField leaves its variable alone when the tag is absent, so these initial values serve
    // as the defaults for photometric, width and the T4 options.
    uint16_t compression = 1, bits = 1, photometric = 2, fillOrder = 1, planar = 1, spp = 1;
    uint32_t width = 0, t4 = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    if (compression == 3) TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &t4);
    if (!RowCompression(compression)) {
      result.NotCompared[where + (compression == 6 || compression == 7
                                      ? "JPEG, decoded by the JPEG reader"
                                      : "compression " + std::to_string(compression) + ", not one of these")] = 0;
      // In a do-while loop this jumps to the condition, so the directory number still advances and
      // the next directory is read.
      continue;
    }
    // The predictor is undone by the image decoder, after decompression: libtiff is asked not to.
    uint16_t predictor = 1;
    // The predictor tag belongs to the LZW and Deflate codecs, so it is asked for only with them.
    // The change affects this open handle; the file is open for reading and is not altered.
    if ((compression == 5 || compression == 8 || compression == 32946) &&
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor) && predictor != 1)
      TIFFSetField(tif, TIFFTAG_PREDICTOR, 1);
    const bool tiled = TIFFIsTiled(tif);
    uint32_t blockWidth = width;
    // Tiles are decoded at their full width, including the padding past the picture's right edge.
    if (tiled) TIFFGetField(tif, TIFFTAG_TILEWIDTH, &blockWidth);
    const int64_t rowLength = tiled ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
    // Any fill order other than 2 is treated as 1.
    const TTIFFCoding coding{compression, bits, photometric, fillOrder == 2 ? 2 : 1, static_cast<int>(t4)};
    const uint32_t blocks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (uint32_t i = 0; i < blocks; ++i) {
      std::string why;
      if (SameBlock(tif, i, tiled, coding, static_cast<int>(blockWidth), rowLength, why)) {
        ++result.Compared;
      } else if (why.starts_with("libtiff")) {
        ++result.NotCompared[where + why];
      } else {
        if (result.Different++ == 0) result.FirstDifference = where + why;
      }
    }
  } while (++directory, TIFFReadDirectory(tif));
  TIFFClose(tif);
  return result;
}

// --- pictures written by libtiff

struct TWriteCase {
  const char* Name;
  uint16_t Compression;
  uint16_t Bits, Samples, Photometric, FillOrder;
  // Bit 1 selects two-dimensional coding and bit 4 byte-aligned line ends, so 5 asks for both.
  // Used only with compression 3.
  uint32_t T4Options;
  uint32_t Width, Height, RowsPerStrip;
};

// A fax-like page (text-sized blocks and rules) or a photo-like shading with noise.
std::vector<uint8_t> Picture(const TWriteCase& c, int64_t RowBytes) {
  // Seeded from the picture's size, so a case gets the same pixels on each run and a failure can
  // be repeated.
  std::mt19937 rng(c.Width * 31 + c.Height);
  std::vector<uint8_t> pixels(static_cast<size_t>(RowBytes * c.Height), 0);
  for (uint32_t y = 0; y < c.Height; ++y) {
    uint8_t* row = pixels.data() + y * RowBytes;
    if (c.Bits == 1) {
      for (uint32_t x = 0; x < c.Width; ++x) {
        // Patches 7 pixels wide and 8 rows high out of every 11, a full rule every 50 rows, and
        // scattered specks that break up the long runs.
        const bool ink = ((x / 7 + y / 11) % 5 == 0 && (y % 11) < 8) || (y % 50 == 0) || rng() % 97 == 0;
        // Pixels are packed from the high bit down: x = 9 sets 0x40 in byte 1. This holds for both
        // fill orders, as libtiff does the reversal when it writes.
        if (ink) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    } else {
      // Works on bytes whatever the sample depth, and the sum wraps at 256. About one byte in five
      // gets noise of 0 to 8.
      for (int64_t i = 0; i < RowBytes; ++i) row[i] = static_cast<uint8_t>(i / 3 + y * 2 + (rng() % 5 == 0 ? rng() % 9 : 0));
    }
  }
  return pixels;
}

// Returns the path of the new file, which the caller must remove, or an empty string when it
// cannot be created. The process id and the case name keep concurrent runs from sharing a file.
std::string WriteWithLibtiff(const TWriteCase& c) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ie_tiff_strips_" + std::to_string(::getpid()) + "_" + c.Name + ".tif")).string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return "";
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.Width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.Height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.Bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.Samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.Photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_FILLORDER, c.FillOrder);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.RowsPerStrip);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, c.Compression);
  // The options tag is defined by the fax codec, so it can be set only after the compression has
  // been chosen.
  if (c.Compression == 3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, c.T4Options);
  // Rounded up to whole bytes: 333 samples of 4 bits are 1332 bits, or 167 bytes.
  const int64_t rowBytes = (int64_t{c.Width} * c.Bits * c.Samples + 7) / 8;
  const std::vector<uint8_t> pixels = Picture(c, rowBytes);
  for (uint32_t y = 0; y < c.Height; ++y)
    TIFFWriteScanline(tif, const_cast<uint8_t*>(pixels.data() + y * rowBytes), y, 0);
  // Closing writes out the last strip and the directory, so the file can be read only after this.
  TIFFClose(tif);
  return path;
}

TEST(TiffStrips, LibtiffEncodingsDecodeAsLibtiffDecodesThem) {
  Quiet();
  // The row counts include strips that do not divide the height, such as 40 rows in strips of 7,
  // so that a short last strip of 5 is decoded as well.
  const TWriteCase cases[] = {
      {"none_rgb", 1, 8, 3, 2, 1, 0, 301, 40, 7},
      {"none_bilevel_lsb", 1, 1, 1, 0, 2, 0, 301, 40, 7},
      {"mh", 2, 1, 1, 0, 1, 0, 1728, 120, 50},
      {"mh_odd_lsb", 2, 1, 1, 0, 2, 0, 997, 60, 60},
      {"g3_1d", 3, 1, 1, 0, 1, 0, 1728, 120, 50},
      {"g3_1d_aligned", 3, 1, 1, 0, 1, 4, 997, 60, 17},
      {"g3_2d", 3, 1, 1, 0, 1, 1, 1728, 120, 50},
      {"g3_2d_aligned_lsb", 3, 1, 1, 0, 2, 5, 997, 60, 60},
      {"g4", 4, 1, 1, 0, 1, 0, 1728, 120, 50},
      {"g4_odd_lsb", 4, 1, 1, 0, 2, 0, 997, 60, 60},
      {"lzw_rgb", 5, 8, 3, 2, 1, 0, 640, 90, 32},
      {"lzw_grey_lsb", 5, 8, 1, 1, 2, 0, 333, 50, 50},
      {"lzw_4bit", 5, 4, 1, 1, 1, 0, 333, 50, 9},
      {"deflate_rgb", 8, 8, 3, 2, 1, 0, 640, 90, 32},
      {"deflate_old_number", 32946, 8, 1, 1, 1, 0, 333, 50, 50},
      {"packbits_rgb", 32773, 8, 3, 2, 1, 0, 301, 40, 7},
      {"packbits_bilevel_lsb", 32773, 1, 1, 0, 2, 0, 997, 40, 40},
  };
  for (const TWriteCase& c : cases) {
    const std::string path = WriteWithLibtiff(c);
    ASSERT_FALSE(path.empty()) << c.Name;
    const TBlockResult r = CompareWithLibtiff(path);
    std::filesystem::remove(path);
    // Without this a file in which no block was compared would pass the check for differences.
    EXPECT_GT(r.Compared, 0) << c.Name;
    EXPECT_EQ(r.Different, 0) << c.Name << ": " << r.FirstDifference;
    // The message is evaluated only when the expectation fails, that is, when the map has a first
    // element to name.
    EXPECT_TRUE(r.NotCompared.empty()) << c.Name << ": " << r.NotCompared.begin()->first;
  }
}

TEST(TiffStrips, CorpusBlocksDecodeAsLibtiffDecodesThem) {
  IE_SKIP_WITHOUT_CORPUS();
  std::vector<std::string> lines;
  for (const std::string& file : ietest::CorpusFiles("tiff")) {
    const TBlockResult r = CompareWithLibtiff(ietest::CorpusRoot() + "/" + file);
    std::ostringstream line;
    line << r.Compared << "  " << file;
    // The map is ordered by its text, so the reasons come out in the same order on each run and
    // the line can be compared with the stored one.
    for (const auto& [why, blocks] : r.NotCompared) {
      line << "  [" << why;
      if (blocks) line << " " << blocks << " block" << (blocks > 1 ? "s" : "");
      line << "]";
    }
    // A mismatch becomes part of the line, so it shows up as a departure from the manifest instead
    // of stopping the loop, and the remaining files are still examined.
    if (r.Different) line << "  DIFFERENT " << r.Different << ", first " << r.FirstDifference;
    lines.push_back(line.str());
  }
  ietest::CheckLines("tiff-strips",
                     "blocks decoded as libtiff decodes them, file, directories or blocks not compared (why)", lines);
}

}  // namespace
}  // namespace ie
