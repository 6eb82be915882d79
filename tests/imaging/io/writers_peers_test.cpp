// Round trips of every writer through independent decoders (libpng's pngtopam, libjpeg's djpeg, libtiff's
// tiff2rgba, libwebp's dwebp, netpbm's giftopnm, ...): lossless outputs give back every sample, lossy ones
// stay close. A test whose decoder is not installed skips with its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <tiffio.h>

#include "imaging/io/ieimageio.h"
#include "imaging/codecs/webpwrite.h"
#include "imaging/formats/gifwrite.h"
#include "support/peer_decode.h"
#include "support/write_pictures.h"

using namespace ie;
using namespace ietest;

namespace {

namespace fs = std::filesystem;

// The directory is made on the first call and named after the process id, so test processes that
// run at the same time don't overwrite each other's files. Within one process the same Name gives
// the same path, so a later save replaces an earlier one.
fs::path TempFile(const std::string& Name) {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("ie_peers_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir / Name;
}

// The stream is a temporary that closes at the end of the statement, so the whole file is on disk
// before a decoder is started on it.
void Save(const fs::path& File, const std::vector<uint8_t>& Bytes) {
  std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()),
                                              static_cast<std::streamsize>(Bytes.size()));
}

// The picture that Command (with {} for the file) decodes from the written bytes.
TPeerImage PeerDecode(const std::string& Command, const std::string& Extension, const std::vector<uint8_t>& Bytes) {
  // The name depends on the extension alone, so a call overwrites the file of the call before it;
  // the decoded picture is held in memory by then.
  const fs::path file = TempFile("peer" + Extension);
  Save(file, Bytes);
  std::string command = Command;
  // Replaces the first {} only, and a Command without one makes replace throw, because find then
  // returns npos. The quotes keep the path one word for the shell.
  command.replace(command.find("{}"), 2, "'" + file.string() + "'");
  bool ok = false;
  const std::vector<uint8_t> out = RunCapture(command, ok);
  EXPECT_TRUE(ok) << command;
  return ParseNetpbm(out);
}

// One picture and the options to write it with. The case lists fill it by position, so the order
// of the fields matters: {ie8p, false, {}, 2} is a palette picture of 2 colours, without alpha,
// under default options.
struct TCase {
  TIEPixelFormat Format;
  bool Alpha;
  TIEWriteOptions Options = {};
  int Colours = 200;  // of a palette picture
};

std::string Describe(const TCase& C) {
  return std::string(IEPixelFormatName(C.Format)) + (C.Alpha ? " alpha" : "") + " depth " +
         std::to_string(C.Options.Depth) + (C.Options.Progressive ? " progressive" : "") + " colours " +
         std::to_string(C.Colours);
}

// Every sample back as written, the channel layouts aside (a peer may give grey as RGB, or add alpha).
void ExpectLossless(const char* Writer, const std::string& Command, const std::string& Extension,
                    const std::vector<TCase>& Cases) {
  for (const TCase& c : Cases) {
    TIEBitmap b;
    // A width of 37 is no multiple of 8, so a bilevel row ends with a byte of which 5 bits belong
    // to the picture, and an error in the row padding shows up in the comparison.
    MakePicture(b, c.Format, c.Alpha, 37, 11, c.Colours);
    const std::vector<uint8_t> file = WriteWith(Writer, b, c.Options);
    // A failing ASSERT returns from this helper alone: the remaining cases are dropped, but the
    // calling test goes on with its next statement.
    ASSERT_FALSE(file.empty()) << Describe(c);
    const TPeerImage peer = PeerDecode(Command, Extension, file);
    // The expected samples come from TIEWriteRows at the depth the case asks for, not from the
    // bitmap's own format. A 24-bit picture written with Depth 16 is therefore compared at 16 bits
    // a sample.
    TIEWriteRows rows(b, c.Options.Depth);
    TPeerImage ours{rows.Width(), rows.Height(), rows.Channels(), rows.BitDepth(), {}};
    // Rows lie one after another without gaps, so row y starts at y times RowBytes.
    ours.Samples.resize(rows.RowBytes() * static_cast<size_t>(rows.Height()));
    for (int y = 0; y < rows.Height(); ++y) rows.Row(y, ours.Samples.data() + rows.RowBytes() * static_cast<size_t>(y));
    ASSERT_EQ(peer.Width, ours.Width) << Describe(c);
    ASSERT_EQ(peer.Height, ours.Height) << Describe(c);
    EXPECT_EQ(peer.BitDepth, ours.BitDepth) << Describe(c);
    EXPECT_TRUE(AsRGBA(peer) == AsRGBA(ours)) << Writer << " " << Describe(c);
  }
}

}  // namespace

TEST(WriterPeers, PngThroughLibpng) {
  if (!HaveTool("pngtopam")) GTEST_SKIP() << "pngtopam (netpbm) is not installed";
  // Quality must not change any sample of a lossless format, so the case with 95 is compared as
  // strictly as the others.
  TIEWriteOptions interlaced, deeper, best;
  interlaced.Progressive = true;
  deeper.Depth = 16;
  best.Quality = 95;
  // The palette sizes 2, 3, 16 and 200 need 1, 2, 4 and 8 bits for an index, which are the four
  // index widths PNG knows. -alphapam makes pngtopam hand over the alpha channel together with the
  // colours.
  ExpectLossless("png", "pngtopam -alphapam {}", ".png",
                 {{ie1g, false},
                  {ie8p, false, {}, 2},
                  {ie8p, false, {}, 3},
                  {ie8p, false, {}, 16},
                  {ie8p, false},
                  {ie8p, true},
                  {ie8g, false},
                  {ie8g, true},
                  {ie16g, false},
                  {ie16g, true},
                  {ie24RGB, false},
                  {ie24RGB, true},
                  {ie48RGB, false},
                  {ie48RGB, true},
                  {ie24RGB, true, interlaced},
                  {ie8p, false, interlaced, 5},
                  {ie24RGB, false, deeper},
                  {ie48RGB, true, best}});
}

namespace {

// A picture with smooth areas, edges and fine texture, as lossy coders meet in photographs.
void MakePhoto(TIEBitmap& B, TIEPixelFormat Format, int W = 160, int H = 120) {
  // The picture is computed without random numbers, so a given size and format gives the same
  // pixels on every run and the PSNR limits below stay meaningful.
  ASSERT_TRUE(B.Allocate(W, H, Format));
  const int channels = Format == ie8g ? 1 : 3;
  for (int y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(B.GetScanline(y));
    for (int x = 0; x < W; ++x)
      for (int k = 0; k < channels; ++k) {
        // The sines give smooth areas, at another frequency for each channel so that there is
        // colour; the remainder adds a texture of 0 to 16, and the last term a step of 40 in the
        // lower right. At 160 x 120 the pixel (100, 50) is past both 80 and 40 and gets the step.
        // The sum can reach 128 + 90 + 16 + 40 = 274, hence the clamp.
        const double v = 128 + 90 * std::sin(x * 0.05 * (k + 1)) * std::cos(y * 0.07) + ((x * 7 + y * 13 + k) % 17) +
                         (x > W / 2 && y > H / 3 ? 40 : 0);
        row[x * channels + k] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  }
}

// The picture as a PPM or PGM for a reference encoder.
std::vector<uint8_t> AsNetpbm(TIEBitmap& B) {
  // The header states a maximum of 255 and one or three channels, so B must hold 8-bit grey or RGB
  // without alpha. An RGB picture of 160 x 120 gives 15 bytes of header and 57600 of samples.
  const TPeerImage s = Samples(B);
  std::string header = (s.Channels == 1 ? "P5\n" : "P6\n") + std::to_string(s.Width) + " " + std::to_string(s.Height) + "\n255\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), s.Samples.begin(), s.Samples.end());
  return out;
}

// Our lossy file against the reference encoder's at the same settings: quality within 0.5 dB of PSNR, size
// within 2 %.
void ExpectLikeReference(TIEBitmap& B, const std::vector<uint8_t>& Ours, const std::string& Reference,
                         const std::string& Decoder, const std::string& Extension, const std::string& What) {
  const fs::path in = TempFile("reference-in" + std::string(Samples(B).Channels == 1 ? ".pgm" : ".ppm"));
  const fs::path ref = TempFile("reference" + Extension);
  Save(in, AsNetpbm(B));
  // Reference must contain both {in} and {out}, as replace throws on a missing one.
  std::string command = Reference;
  command.replace(command.find("{in}"), 4, "'" + in.string() + "'");
  command.replace(command.find("{out}"), 5, "'" + ref.string() + "'");
  // Stops here when the encoder fails; otherwise the reference file left by an earlier call would
  // be read below as if this call had made it.
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  std::ifstream file(ref, std::ios::binary);
  const std::vector<uint8_t> theirs{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const TPeerImage original = Samples(B);
  // Both files go through the same decoder and are measured against the same original, so a
  // difference between the two figures comes from the encoders.
  const double ours = Psnr(original, PeerDecode(Decoder, Extension, Ours));
  const double reference = Psnr(original, PeerDecode(Decoder, Extension, theirs));
  // The absolute floor catches the case in which both files are equally bad, which the comparison
  // with the reference alone would let pass.
  EXPECT_GT(ours, 25) << What;
  EXPECT_NEAR(ours, reference, 0.5) << What;
  // The tolerance is relative to the reference: for a reference of 10000 bytes, ours may have 9800
  // to 10200.
  EXPECT_NEAR(static_cast<double>(Ours.size()), static_cast<double>(theirs.size()), 0.02 * theirs.size()) << What;
}

}  // namespace

TEST(WriterPeers, JpegLikeCjpeg) {
  if (!HaveTool("cjpeg") || !HaveTool("djpeg")) GTEST_SKIP() << "cjpeg and djpeg (libjpeg-turbo-progs) are not installed";
  // Flags repeats Quality, Chroma and Progressive in cjpeg's own words, so a change to one of them
  // needs the same change in the other. Default is paired with 2x2 for colour, which states what
  // the writer is expected to choose by itself.
  const struct {
    TIEPixelFormat Format;
    int Quality;
    TIEChroma Chroma;
    bool Progressive;
    const char* Flags;
  } cases[] = {
      {ie24RGB, 85, TIEChroma::Default, false, "-quality 85 -sample 2x2"},
      {ie24RGB, 50, TIEChroma::s444, false, "-quality 50 -sample 1x1"},
      {ie24RGB, 95, TIEChroma::s422, true, "-quality 95 -sample 2x1 -progressive"},
      {ie8g, 75, TIEChroma::Default, false, "-quality 75 -grayscale"},
  };
  for (const auto& c : cases) {
    TIEBitmap b;
    MakePhoto(b, c.Format);
    TIEWriteOptions options;
    options.Quality = c.Quality;
    options.Subsampling = c.Chroma;
    options.Progressive = c.Progressive;
    const std::vector<uint8_t> ours = WriteWith("jpeg", b, options);
    // With -optimize cjpeg computes Huffman tables for the picture instead of taking the standard
    // ones, and the size limit of 2 % is measured against that smaller file.
    ExpectLikeReference(b, ours, std::string("cjpeg -optimize ") + c.Flags + " -outfile {out} {in}", "djpeg -pnm {}", ".jpg",
                        c.Flags);
  }
  // CMYK keeps its four components (Adobe's inverted ink) and comes back as written.
  TIEBitmap cmyk;
  MakePicture(cmyk, ieCMYK, false, 16, 16);
  TIEWriteOptions best;
  best.Quality = 100;
  best.Subsampling = TIEChroma::s444;
  const std::vector<uint8_t> file = WriteWith("jpeg", cmyk, best);
  TImageIO io;
  // The load is asked to keep the file's own pixel format, as the four ink components are what is
  // compared; the assertion on ieCMYK below checks that it did.
  io.SetNativePixelFormat(true);
  ASSERT_TRUE(io.LoadFromBuffer(file.data(), static_cast<int64_t>(file.size()), iftJPEG));
  // Must hold before the loop, which reads 64 bytes from each row: 16 pixels of 4 components. A
  // row of 16 RGB pixels holds only 48.
  ASSERT_EQ(io.IEBitmap()->PixelFormat(), ieCMYK);
  int worst = 0;
  for (int y = 0; y < 16; ++y)
    for (int i = 0; i < 64; ++i)
      worst = std::max(worst, std::abs(static_cast<const uint8_t*>(io.IEBitmap()->GetScanline(y))[i] -
                                       static_cast<const uint8_t*>(cmyk.GetScanline(y))[i]));
  // Even at quality 100 JPEG rounds its coefficients, so the components come back close rather
  // than equal.
  EXPECT_LE(worst, 8);
}

// TIFF through libtiff itself: every coding and native layout decodes to the samples written, with the tags
// that say what they are; in strips and in tiles (edge tiles partly outside the picture, the predictor
// restarting at each tile's left edge).
TEST(WriterPeers, TiffThroughLibtiff) {
  // Keeps libtiff's warnings out of the test output. The handler is global to the process, so this
  // lasts beyond the test.
  TIFFSetWarningHandler(nullptr);
  // Photometric, Bits, Samples and Coding are what the file's tags must say; the other fields are
  // what the writer is given. An empty Compression leaves the choice to the writer, expected to be
  // LZW for colour and CCITT Group 4 for bilevel pictures. Tile comes after Depth, so a tiled case
  // passes 0 for the depth first.
  const struct {
    TIEPixelFormat Format;
    bool Alpha;
    const char* Compression;
    uint16_t Photometric, Bits, Samples, Coding;
    int Depth = 0;
    int Tile = 0;  // square tiles of this size; 0: strips
  } cases[] = {
      {ie24RGB, false, "", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_LZW},
      {ie24RGB, true, "deflate", PHOTOMETRIC_RGB, 8, 4, COMPRESSION_ADOBE_DEFLATE},
      {ie48RGB, true, "lzw", PHOTOMETRIC_RGB, 16, 4, COMPRESSION_LZW},
      {ie48RGB, false, "packbits", PHOTOMETRIC_RGB, 16, 3, COMPRESSION_PACKBITS},
      {ie8g, false, "none", PHOTOMETRIC_MINISBLACK, 8, 1, COMPRESSION_NONE},
      {ie16g, true, "zip", PHOTOMETRIC_MINISBLACK, 16, 2, COMPRESSION_ADOBE_DEFLATE},
      {ie8p, false, "lzw", PHOTOMETRIC_PALETTE, 8, 1, COMPRESSION_LZW},
      {ie1g, false, "", PHOTOMETRIC_MINISWHITE, 1, 1, COMPRESSION_CCITTFAX4},
      {ie1g, false, "packbits", PHOTOMETRIC_MINISBLACK, 1, 1, COMPRESSION_PACKBITS},
      {ieCMYK, false, "lzw", PHOTOMETRIC_SEPARATED, 8, 4, COMPRESSION_LZW},
      {ieCMYK, true, "deflate", PHOTOMETRIC_SEPARATED, 8, 5, COMPRESSION_ADOBE_DEFLATE},
      {ie32f, false, "deflate", PHOTOMETRIC_MINISBLACK, 32, 1, COMPRESSION_ADOBE_DEFLATE},
      {ie24RGB, false, "lzw", PHOTOMETRIC_RGB, 16, 3, COMPRESSION_LZW, 16},
      {ie24RGB, true, "", PHOTOMETRIC_RGB, 8, 4, COMPRESSION_LZW, 0, 64},
      {ie48RGB, false, "deflate", PHOTOMETRIC_RGB, 16, 3, COMPRESSION_ADOBE_DEFLATE, 0, 128},
      {ie8p, false, "packbits", PHOTOMETRIC_PALETTE, 8, 1, COMPRESSION_PACKBITS, 0, 16},
      {ie1g, false, "", PHOTOMETRIC_MINISWHITE, 1, 1, COMPRESSION_CCITTFAX4, 0, 96},
      {ie1g, false, "none", PHOTOMETRIC_MINISBLACK, 1, 1, COMPRESSION_NONE, 0, 32},
  };
  for (const auto& c : cases) {
    // Large enough for several strips and a full LZW table; the bilevel picture with long runs and noise.
    TIEBitmap b;
    // Neither 301 nor 517 is a multiple of a tile size used above, so tiles hang over the right
    // and the bottom edge in every tiled case.
    MakePicture(b, c.Format, c.Alpha, 301, 517);
    // Replaces the bilevel picture's bits, 38 bytes holding 301 pixels. Of every 50 rows the first
    // 20 are solid and the other 30 a fixed pattern: byte 0 of row 20 is 620 % 251 = 118.
    if (c.Format == ie1g)
      for (int y = 0; y < 517; ++y)
        for (int i = 0; i < 38; ++i)
          static_cast<uint8_t*>(b.GetScanline(y))[i] = static_cast<uint8_t>(y % 50 < 20 ? 0xFF : (y * 31 + i * 17) % 251);
    TIEWriteOptions options;
    options.Compression = c.Compression;
    options.Depth = c.Depth;
    options.TileWidth = options.TileHeight = c.Tile;
    const std::vector<uint8_t> file = WriteWith("tiff", b, options);
    const fs::path path = TempFile("t.tif");
    Save(path, file);
    const std::string what = std::string(IEPixelFormatName(c.Format)) + (c.Alpha ? " alpha " : " ") + c.Compression +
                             (c.Tile ? " tiles " + std::to_string(c.Tile) : "");
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr) << what;
    // TIFFGetField takes untyped pointers, so the widths here must match what libtiff stores for a
    // tag: 16 bits for these four, 32 for width and height. The zeros stay in place when a tag is
    // absent and then fail the checks below.
    uint16_t photometric = 0, bits = 0, samples = 0, coding = 0;
    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // TIFF lets a file leave out this tag and the next one when the value is 1, and the Defaulted
    // call fills that value in.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &coding);
    EXPECT_EQ(width, 301u) << what;
    EXPECT_EQ(height, 517u) << what;
    EXPECT_EQ(photometric, c.Photometric) << what;
    EXPECT_EQ(bits, c.Bits) << what;
    EXPECT_EQ(samples, c.Samples) << what;
    EXPECT_EQ(coding, c.Coding) << what;
    // The samples each row should hold.
    TIEWriteRows rows(b, c.Depth);
    // One row over the full picture width, for tiled files as well. Its size is also the number of
    // bytes compared per row.
    std::vector<uint8_t> theirs(static_cast<size_t>(TIFFScanlineSize(tif))), ours(rows.RowBytes());
    EXPECT_EQ(TIFFIsTiled(tif), c.Tile != 0) << what;
    // Tiles are put together into whole rows.
    std::vector<uint8_t> whole;
    if (c.Tile) {
      uint32_t tw = 0, th = 0;
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
      ASSERT_EQ(tw, static_cast<uint32_t>(c.Tile));
      ASSERT_EQ(th, static_cast<uint32_t>(c.Tile));
      // TIFF tile sides are multiples of 16, so a tile row is a whole number of bytes even at one
      // bit a pixel.
      const size_t tileRow = static_cast<size_t>(TIFFTileRowSize(tif)), row = theirs.size();
      std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
      whole.assign(row * height, 0);
      for (uint32_t ty = 0; ty < height; ty += th)
        for (uint32_t tx = 0; tx < width; tx += tw) {
          // Returns the number of bytes decoded, or -1 on an error. An edge tile comes at full
          // size too, with the part outside the picture included.
          ASSERT_GT(TIFFReadTile(tif, tile.data(), tx, ty, 0, 0), 0) << what;
          // The byte at which the tile starts in a picture row. With 64-pixel RGBA tiles a tile
          // row has 256 bytes, so the tile at pixel 256 starts at byte 1024; the picture row has
          // 1204, and the copy below is cut to the 180 bytes of the last 45 pixels.
          const size_t at = static_cast<size_t>(tx) * tileRow / tw;
          // Leaves out tile rows below the picture: with tiles of 64 the last row of tiles starts
          // at 512 and contributes 5 rows.
          for (uint32_t r = 0; r < th && ty + r < height; ++r)
            std::memcpy(&whole[(ty + r) * row + at], &tile[r * tileRow], std::min(tileRow, row - at));
        }
    }
    // Ends the loop at the first row that differs, so a broken case reports one row instead of
    // hundreds.
    bool same = true;
    for (uint32_t y = 0; y < height && same; ++y) {
      if (c.Tile)
        std::memcpy(theirs.data(), &whole[y * theirs.size()], theirs.size());
      else
        ASSERT_EQ(TIFFReadScanline(tif, theirs.data(), y), 1) << what << " row " << y;
      const auto* in = static_cast<const uint8_t*>(b.GetScanline(static_cast<int>(y)));
      std::vector<uint8_t> expect;
      // The bitmap's bits agree with MINISBLACK as they stand; MINISWHITE gives 0 and 1 the
      // opposite meaning, so the expected bits are inverted.
      if (c.Format == ie1g) {
        expect.assign(in, in + theirs.size());
        if (photometric == PHOTOMETRIC_MINISWHITE)
          for (uint8_t& v : expect) v = static_cast<uint8_t>(~v);
        // 301 % 8 is 5, and 0xFF00 shifted right by 5 ends in 0xF8, the top five bits. The other
        // three are padding and are cleared on both sides, as their value is free.
        const auto used = static_cast<uint8_t>(0xFF00 >> (301 % 8));  // the bits of the last byte inside the row
        expect.back() &= used;
        theirs.back() &= used;
      } else if (c.Format == ie8p || c.Format == ie32f) {
        // Palette indices and float samples are compared byte for byte with the scanline, without
        // passing through TIEWriteRows.
        expect.assign(in, in + theirs.size());
      } else if (c.Format == ieCMYK) {
        // The bitmap holds its ink values inverted against TIFF's separated layout, so a 255 in
        // memory is expected as 0 in the file.
        for (int x = 0; x < 301; ++x) {
          for (int k = 0; k < 4; ++k) expect.push_back(static_cast<uint8_t>(255 - in[4 * x + k]));
          // Alpha is a picture of its own in the bitmap and follows the four inks as a fifth
          // sample, not inverted.
          if (c.Alpha) expect.push_back(b.AlphaChannel()->GetPixels_ie8(x, static_cast<int>(y)));
        }
      } else {
        // The 16-bit formats come here as well; libtiff returns such samples in the machine's byte
        // order, so they can be compared as raw bytes.
        rows.Row(static_cast<int>(y), ours.data());
        expect = ours;
      }
      same = expect == theirs;
      EXPECT_TRUE(same) << what << " row " << y;
    }
    if (c.Format == ie8p) {
      // The three pointers lead into memory that libtiff owns, so the colour map has to be checked
      // before TIFFClose.
      uint16_t *r, *g, *bl;
      ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &bl)) << what;
      // TIFF colour maps hold 16-bit values, and a factor of 257 repeats the byte: 0x12 becomes
      // 0x1212, and 255 becomes 65535, the full range.
      EXPECT_EQ(r[7], b.GetPalette(7).r * 257);
      EXPECT_EQ(bl[150], b.GetPalette(150).b * 257);
    }
    TIFFClose(tif);
  }
}

namespace {

// Frames handed out from bitmaps in memory, with their delays.
class TFrames : public TIEPictureSource {
 public:
  // Bitmaps and Params run in parallel: frame i is entry i of both, so frames must be added
  // through Add. The source owns both and has to outlive the encoding that reads from it.
  std::vector<std::unique_ptr<TIEBitmap>> Bitmaps;
  std::vector<std::unique_ptr<TIOParams>> Params;
  void Add(std::unique_ptr<TIEBitmap> B, int DelayMs) {
    Bitmaps.push_back(std::move(B));
    Params.push_back(std::make_unique<TIOParams>(nullptr));
    Params.back()->FileType = iftGIF;
    Params.back()->SetImageDelayTime(DelayMs);
  }
  int Count() override { return static_cast<int>(Bitmaps.size()); }
  // Lends out pointers and keeps ownership. Index is used unchecked and must lie below Count().
  bool Get(int Index, TIEBitmap*& B, TIOParams*& P, std::string&) override {
    B = Bitmaps[static_cast<size_t>(Index)].get();
    P = Params[static_cast<size_t>(Index)].get();
    return true;
  }
};

// Every frame as Pillow composes it, in RGBA.
std::vector<TPeerImage> PillowFrames(const std::vector<uint8_t>& File, const std::string& Extension) {
  const fs::path path = TempFile("frames" + Extension);
  Save(path, File);
  // Writes the frames to standard output one after another as PAM pictures of 8-bit RGBA, which
  // the loop below takes apart again.
  const std::string script =
      "import sys\nfrom PIL import Image, ImageSequence\nim = Image.open(sys.argv[1])\n"
      "for f in ImageSequence.Iterator(im):\n"
      "  f = f.convert('RGBA')\n"
      "  sys.stdout.buffer.write(b'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH 4\\nMAXVAL 255\\nTUPLTYPE RGB_ALPHA\\nENDHDR\\n' % f.size)\n"
      "  sys.stdout.buffer.write(f.tobytes())\n";
  const fs::path py = TempFile("frames.py");
  std::ofstream(py) << script;
  bool ok = false;
  // The same interpreter path as in HavePillow, so that the check holds for the Python that runs
  // the script.
  std::vector<uint8_t> out = RunCapture("/usr/bin/python3 '" + py.string() + "' '" + path.string() + "'", ok);
  EXPECT_TRUE(ok);
  std::vector<TPeerImage> frames;
  while (!out.empty()) {
    TPeerImage f = ParseNetpbm(out);
    // Output that doesn't parse as a picture gives no width; without this exit the loop would go
    // on over the same bytes.
    if (f.Width == 0) break;
    // Finds where the samples start: 7 is the length of "ENDHDR\n". A frame of 30 x 20 then takes
    // 2400 bytes, and erasing both parts brings the next frame to the front.
    const size_t header = std::string(out.begin(), out.end()).find("ENDHDR\n") + 7;
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(header + f.Samples.size()));
    frames.push_back(std::move(f));
  }
  return frames;
}

bool HavePillow() { return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0; }

}  // namespace

TEST(WriterPeers, GifThroughGiftopnmAndPillow) {
  if (!HaveTool("giftopnm")) GTEST_SKIP() << "giftopnm (netpbm) is not installed";
  TIEWriteOptions interlaced;
  interlaced.Progressive = true;
  // Palette, grey and bilevel pictures, and colour ones of few colours, come back exactly.
  ExpectLossless("gif", "giftopnm {}", ".gif",
                 {{ie8p, false}, {ie8p, false, {}, 2}, {ie8g, false}, {ie1g, false}, {ie8p, false, interlaced, 70}});
  TIEBitmap few;
  // Made with 100 colours and then turned into RGB, so the writer has to find the palette by
  // itself; as 100 fit into GIF's 256, nothing may be lost.
  MakePicture(few, ie8p, false, 64, 40, 100);
  few.SetPixelFormat(ie24RGB);
  EXPECT_TRUE(AsRGBA(PeerDecode("giftopnm {}", ".gif", WriteWith("gif", few))) == AsRGBA(Samples(few)));

  // A photograph is reduced to 256 colours, diffused or to the nearest colour.
  TIEBitmap photo;
  MakePhoto(photo, ie24RGB);
  TIEWriteOptions nearest;
  nearest.Dither = ieThreshold;
  const double diffused = Psnr(Samples(photo), PeerDecode("giftopnm {}", ".gif", WriteWith("gif", photo)));
  const double plain = Psnr(Samples(photo), PeerDecode("giftopnm {}", ".gif", WriteWith("gif", photo, nearest)));
  // Diffusion spreads the error of a pixel over its neighbours, which looks better but costs
  // accuracy at the single pixel, so its limit is lower than that of the nearest colour.
  EXPECT_GT(diffused, 25);
  EXPECT_GT(plain, 28);

  // Alpha below one half is the transparent index.
  TIEBitmap cut;
  MakePicture(cut, ie8p, false, 20, 10, 30);
  cut.SetPixelFormat(ie24RGB);
  // Changes row 3 alone: its left half becomes fully transparent and its right half opaque.
  for (int x = 0; x < 20; ++x) cut.AlphaChannel()->SetPixels_ie8(x, 3, x < 10 ? 0 : 255);
  // Captures the mask without the picture. The order of the redirections matters: 3>&1 first
  // points descriptor 3 at the captured output, and only then is standard output sent to
  // /dev/null.
  const TPeerImage alpha = PeerDecode("giftopnm -alphaout=/dev/fd/3 {} 3>&1 >/dev/null", ".gif", WriteWith("gif", cut));
  ASSERT_EQ(alpha.Width, 20);
  // The mask has one sample a pixel, so row 3 starts at sample 60. The check of sample 0
  // afterwards shows that a row left alone stayed opaque.
  for (int x = 0; x < 20; ++x) EXPECT_EQ(alpha.Sample(3 * 20 + static_cast<size_t>(x)), x < 10 ? 0u : 255u) << x;
  EXPECT_EQ(alpha.Sample(0), 255u);

  std::string reason;
  TIEBitmap deep;
  MakePicture(deep, ie48RGB, false);
  // A refused picture gives an empty file and a reason that names the way out; the same picture
  // with Depth 8 has to pass.
  EXPECT_TRUE(WriteWith("gif", deep, {}, &reason).empty());
  EXPECT_EQ(reason, "GIF cannot hold 16-bit samples: reduce with --depth 8");
  TIEWriteOptions eight;
  eight.Depth = 8;
  EXPECT_FALSE(WriteWith("gif", deep, eight).empty());

  // An animation: every frame as written, the delays kept.
  if (!HavePillow()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  TFrames frames;
  for (int i = 0; i < 3; ++i) {
    auto b = std::make_unique<TIEBitmap>();
    MakePicture(*b, ie8p, false, 30, 20, 50);
    b->SetPixelFormat(ie24RGB);
    // The box is 6 x 4 pixels and starts at x = 0, 8 and 16, so the frames differ in a small area
    // while the rest stays equal, and a frame that isn't composed correctly over the one before
    // shows.
    for (int y = 5; y < 9; ++y)
      for (int x = 0; x < 6; ++x) b->SetPixels_ie24RGB(i * 8 + x, y, TRGB{0, 0, 255});  // a red box that moves
    // Delays of 100, 150 and 200 ms: GIF counts in hundredths of a second, so these fit without
    // rounding.
    frames.Add(std::move(b), 100 + 50 * i);
  }
  TIEMemorySink sink;
  TProgressRec progress;
  ASSERT_TRUE(kGifWriter.EncodeAll(frames, {}, sink, progress, reason)) << reason;
  const std::vector<TPeerImage> back = PillowFrames(sink.Bytes, ".gif");
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(AsRGBA(back[i]) == AsRGBA(Samples(*frames.Bitmaps[i]))) << "frame " << i;
}

TEST(WriterPeers, WebpThroughDwebpAndPillow) {
  if (!HaveTool("dwebp") || !HaveTool("cwebp")) GTEST_SKIP() << "dwebp and cwebp (webp) are not installed";
  // Lossless keeps every sample, the colour under transparent pixels included.
  TIEWriteOptions lossless;
  lossless.Lossless = true;
  // dwebp's -pam output carries an alpha channel for opaque pictures too, which the comparison in
  // RGBA evens out.
  ExpectLossless("webp", "dwebp {} -pam -o -", ".webp",
                 {{ie24RGB, false, lossless}, {ie24RGB, true, lossless}, {ie8g, false, lossless}, {ie8p, false, lossless}});
  for (int quality : {50, 75, 90}) {
    TIEBitmap photo;
    MakePhoto(photo, ie24RGB);
    TIEWriteOptions options;
    options.Quality = quality;
    ExpectLikeReference(photo, WriteWith("webp", photo, options), "cwebp -q " + std::to_string(quality) + " {in} -o {out}",
                        "dwebp {} -pam -o -", ".webp", "quality " + std::to_string(quality));
  }
  std::string reason;
  TIEBitmap deep;
  MakePicture(deep, ie48RGB, false);
  // The refusal belongs to the lossless mode: the format stores 8 bits a sample, so a 16-bit
  // picture could not come back as written.
  EXPECT_TRUE(WriteWith("webp", deep, lossless, &reason).empty());
  EXPECT_EQ(reason, "lossless WebP cannot hold 16-bit samples: reduce with --depth 8");

  if (!HavePillow()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  TFrames frames;
  for (int i = 0; i < 3; ++i) {
    auto b = std::make_unique<TIEBitmap>();
    // The frames carry alpha and are written losslessly, so the comparison below covers the alpha
    // of every composed frame along with its colours.
    MakePicture(*b, ie24RGB, true, 30, 20);
    for (int y = 5; y < 9; ++y)
      for (int x = 0; x < 6; ++x) b->SetPixels_ie24RGB(i * 8 + x, y, TRGB{0, 0, 255});
    frames.Add(std::move(b), 100);
  }
  TIEMemorySink sink;
  TProgressRec progress;
  ASSERT_TRUE(kWebpWriter.EncodeAll(frames, lossless, sink, progress, reason)) << reason;
  const std::vector<TPeerImage> back = PillowFrames(sink.Bytes, ".webp");
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(AsRGBA(back[i]) == AsRGBA(Samples(*frames.Bitmaps[i]))) << "frame " << i;
}

TEST(WriterPeers, JxlThroughDjxl) {
  if (!HaveTool("djxl") || !HaveTool("cjxl") || !HaveTool("pngtopam"))
    GTEST_SKIP() << "djxl and cjxl (libjxl-tools) and pngtopam are not installed";
  // Two steps: djxl writes a PNG, and pngtopam turns it into the captured output. djxl's own
  // messages are discarded so that they don't mix with the picture, and && keeps a PNG left by an
  // earlier case from being read when djxl fails.
  const std::string decode = "djxl {} " + TempFile("jxl-back.png").string() + " >/dev/null 2>&1 && pngtopam -alphapam " +
                             TempFile("jxl-back.png").string();
  TIEWriteOptions lossless;
  lossless.Lossless = true;
  ExpectLossless("jxl", decode, ".jxl",
                 {{ie24RGB, false, lossless}, {ie24RGB, true, lossless}, {ie8g, false, lossless}, {ie48RGB, true, lossless}});
  for (int quality : {60, 90}) {
    TIEBitmap photo;
    MakePhoto(photo, ie24RGB);
    TIEWriteOptions options;
    options.Quality = quality;
    ExpectLikeReference(photo, WriteWith("jxl", photo, options), "cjxl -q " + std::to_string(quality) + " {in} {out}", decode,
                        ".jxl", "quality " + std::to_string(quality));
  }
}

TEST(WriterPeers, AvifLikeHeifEnc) {
  if (!HaveTool("heif-enc") || !HaveTool("heif-convert") || !HaveTool("pngtopam"))
    GTEST_SKIP() << "heif-enc and heif-convert (libheif-examples) and pngtopam are not installed";
  const std::string back = TempFile("avif-back.png").string();
  // The same detour through a PNG as for JPEG XL, without an alpha channel as the photographs have
  // none.
  const std::string decode = "heif-convert {} " + back + " >/dev/null 2>&1 && pngtopam " + back;
  for (int quality : {40, 75}) {
    TIEBitmap photo;
    MakePhoto(photo, ie24RGB);
    TIEWriteOptions options;
    options.Quality = quality;
    // heif-enc reads PNG: the reference input is ours, losslessly.
    const fs::path png = TempFile("avif-in.png");
    Save(png, WriteWith("png", photo));
    // ExpectLikeReference insists on an {in} to replace, though heif-enc gets the PNG instead.
    // Behind the # the shell takes it for a comment.
    ExpectLikeReference(photo, WriteWith("avif", photo, options),
                        "heif-enc -A -q " + std::to_string(quality) + " -o {out} " + png.string() + " #{in}", decode, ".avif",
                        "quality " + std::to_string(quality));
  }
  std::string reason;
  TIEBitmap b;
  MakePicture(b, ie24RGB, false);
  // HEIC is written only by a build that takes x265 in; others say why not.
  const bool written = !WriteWith("heic", b, {}, &reason).empty();
  EXPECT_TRUE(written || reason.find("x265, is GPL") != std::string::npos) << reason;
}

namespace {

// An EXIF block in the given byte order: make and model, an EXIF directory (exposure 1/250 s, the date taken, an
// interoperability directory) and a GPS one (latitude 48 deg 30 min N).
std::vector<uint8_t> MakeExifBlock(bool Little) {
  // The offsets are worked out by hand and count from the first byte of the block. Changing the
  // length of a string or adding an entry moves everything behind it, so the later offsets have to
  // follow.
  std::vector<uint8_t> b;
  // Appends the low bytes of V in the chosen order: put(42, 2) gives 2A 00 in little and 00 2A in
  // big endian.
  auto put = [&](uint32_t V, int Bytes) {
    for (int i = 0; i < Bytes; ++i) b.push_back(static_cast<uint8_t>(V >> (8 * (Little ? i : Bytes - 1 - i))));
  };
  // A directory entry of 12 bytes: tag, type, count and a field of 4 bytes. A single 16-bit number
  // (type 3) fills the first half of that field in either byte order; anything else is written as
  // one 32-bit number, be it an offset or the value itself.
  auto entry = [&](uint16_t Tag, uint16_t Type, uint32_t Count, uint32_t Value) {
    put(Tag, 2), put(Type, 2), put(Count, 4);
    if (Type == 3 && Count == 1) put(Value, 2), put(0, 2); else put(Value, 4);
  };
  b = {Little ? uint8_t{'I'} : uint8_t{'M'}, Little ? uint8_t{'I'} : uint8_t{'M'}};
  put(42, 2), put(8, 4);
  // IFD0 at 8: 4 entries (8 + 2 + 48 + 4 = 62), values from 62.
  put(4, 2);
  // Counts of text include the closing NUL: "Camera" takes 7 bytes from 62 to 68, so the model
  // starts at 69.
  entry(271, 2, 7, 62);       // Make "Camera" at 62
  entry(272, 2, 6, 69);       // Model "Z 100" at 69
  entry(34665, 4, 1, 76);     // EXIF directory at 76
  entry(34853, 4, 1, 146);    // GPS directory at 146
  put(0, 4);
  // The length of 14 has to be given, as the string would otherwise end at the first NUL. The
  // extra NUL at the end brings the next directory to the even offset 76.
  for (char c : std::string("Camera\0Z 100\0\0", 14)) b.push_back(static_cast<uint8_t>(c));
  // EXIF at 76: 3 entries (76 + 2 + 36 + 4 = 118), values from 118.
  put(3, 2);
  entry(0x829A, 5, 1, 118);   // ExposureTime 1/250 at 118
  entry(0x9003, 2, 20, 126);  // DateTimeOriginal at 126
  entry(0xA005, 4, 1, 200);   // interoperability directory at 200
  put(0, 4);
  // Rationals are two 32-bit numbers, numerator first: 1 and 250 fill 118 to 125, and the 20 bytes
  // of the date after them end where the GPS directory starts, at 146.
  put(1, 4), put(250, 4);
  for (char c : std::string("2026:05:17 10:20:30\0", 20)) b.push_back(static_cast<uint8_t>(c));
  // GPS at 146: 2 entries (146 + 2 + 24 + 4 = 176), values from 176.
  put(2, 2);
  // Values of up to 4 bytes stand in the entry itself. The shift puts the letter into the first
  // byte of the field in both orders, followed by zeros.
  entry(1, 2, 2, 'N' << (Little ? 0 : 24));  // LatitudeRef "N"
  entry(2, 5, 3, 176);                        // Latitude 48/1 30/1 0/1
  put(0, 4);
  // Degrees, minutes and seconds as three rationals: 48 + 30/60 = 48.5. Their 24 bytes end at 200,
  // where the interoperability directory must start.
  put(48, 4), put(1, 4), put(30, 4), put(1, 4), put(0, 4), put(1, 4);
  while (b.size() < 200) b.push_back(0);
  // Interoperability at 200: the index "R98".
  put(1, 2);
  // The four bytes of "R98" and its NUL fit into the entry; the two constants are mirrored so that
  // both orders store 52 39 38 00.
  entry(1, 2, 4, Little ? 0x00383952u : 0x52393800u);
  put(0, 4);
  return b;
}

}  // namespace

// EXIF travels between formats: a block (either byte order) into TIFF's own EXIF and GPS directories, read by
// libtiff and by our reader; from that TIFF (whose EXIF is directories, not a block) into PNG, JPEG and WebP.
TEST(WriterPeers, ExifFromAnySourceIntoAnyFormat) {
  TIFFSetWarningHandler(nullptr);
  for (const bool little : {true, false}) {
    TIEBitmap b;
    MakePicture(b, ie24RGB, false, 16, 8);
    TImageIO reader;  // installs the EXIF block reader
    TIOParams params(nullptr);
    const std::vector<uint8_t> block = MakeExifBlock(little);
    ASSERT_TRUE(params.LoadEXIFFromBuffer(block.data(), block.size(), false));
    ASSERT_EQ(params.EXIF_Make, "Camera") << little;
    ASSERT_DOUBLE_EQ(params.EXIF_GPSLatitude(), 48.5) << little;
    TIEMemorySink tiff;
    TProgressRec progress;
    std::string reason;
    ASSERT_TRUE(IEWritePicture(*IEWriterOfName("tiff"), {b, params}, {}, tiff, progress, reason)) << reason;
    const fs::path path = TempFile("exif.tif");
    Save(path, tiff.Bytes);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    char* text = nullptr;
    // Read before the EXIF directory, because TIFFReadEXIFDirectory makes that one current and the
    // tags of the main directory are then out of reach.
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_MAKE, &text));
    EXPECT_STREQ(text, "Camera");
    // libtiff stores a 64-bit offset through this pointer, so a narrower variable would be
    // overrun.
    toff_t exif = 0;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif));
    ASSERT_TRUE(TIFFReadEXIFDirectory(tif, exif));
    float exposure = 0;  // libtiff gives this rational as a float
    ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_EXPOSURETIME, &exposure));
    EXPECT_NEAR(exposure, 1.0 / 250, 1e-7);
    TIFFClose(tif);

    // Joins the fields into one string, so that a single comparison covers them and a failure
    // shows which one differs. The type is left to detection by content, and a file that doesn't
    // load gives a text that can't match.
    const auto fields = [](const std::vector<uint8_t>& File) {
      TImageIO io;
      if (!io.LoadFromBuffer(File.data(), static_cast<int64_t>(File.size()), iftNone)) return std::string("not read");
      const TIOParams& p = io.Params();
      return p.EXIF_Make + "|" + p.EXIF_Model + "|" + std::to_string(p.EXIF_ExposureTime()) + "|" +
             p.EXIF_DateTimeOriginal + "|" + std::to_string(p.EXIF_GPSLatitude()) + "|" + p.EXIF_GPSLatitudeRef +
             "|" + p.EXIF_InteropIndex;
    };
    // std::to_string prints six decimals, so the numbers are compared as 0.004000 and 48.500000,
    // and rounding beyond that doesn't matter.
    const std::string expected = "Camera|Z 100|" + std::to_string(1.0 / 250) + "|2026:05:17 10:20:30|" +
                                 std::to_string(48.5) + "|N|R98";
    EXPECT_EQ(fields(tiff.Bytes), expected) << little;
    TImageIO io;
    // From here on the picture and its parameters come from the TIFF as loaded again, so the
    // fields have to survive a second passage, through the directories, before they reach the
    // other formats.
    ASSERT_TRUE(io.LoadFromBuffer(tiff.Bytes.data(), static_cast<int64_t>(tiff.Bytes.size()), iftNone));
    for (const char* format : {"png", "jpeg", "webp", "tiff"}) {
      TIEMemorySink out;
      ASSERT_TRUE(IEWritePicture(*IEWriterOfName(format), {*io.IEBitmap(), io.Params()}, {}, out, progress, reason))
          << format << ": " << reason;
      EXPECT_EQ(fields(out.Bytes), expected) << format << " " << little;
    }
  }
}
