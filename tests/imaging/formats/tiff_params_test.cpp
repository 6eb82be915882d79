// The parameters-only TIFF read: tags of the selected directory and of its EXIF, GPS and Interoperability
// directories into TIOParams, the EXIF block reader of the parameters record, and the read's failures.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "imaging/formats/tiff.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

using TBytes = std::vector<uint8_t>;

// A little-endian classic TIFF laid out by hand: directories at fixed offsets, values that do not fit in an
// entry in a pool after them.
class TTiffBuilder {
 public:
  // Count is the number of values of the given Type, not of bytes, and Value holds them already in
  // little-endian order. Entries written out by hand, such as {2, 7, 4, {'0', '1', '0', '0'}},
  // must keep the two consistent, because Build checks nothing.
  struct TEntry {
    uint16_t Tag, Type;
    uint32_t Count;
    TBytes Value;
  };
  static TBytes U16(std::initializer_list<uint16_t> v) {
    TBytes b;
    for (uint16_t x : v) b.insert(b.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8)});
    return b;
  }
  static TBytes U32(std::initializer_list<uint32_t> v) {
    TBytes b;
    for (uint32_t x : v)
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return b;
  }
  static TEntry Short(uint16_t Tag, std::initializer_list<uint16_t> v) {
    return {Tag, 3, static_cast<uint32_t>(v.size()), U16(v)};
  }
  static TEntry Long(uint16_t Tag, uint32_t v) { return {Tag, 4, 1, U32({v})}; }
  // The numbers come in numerator, denominator pairs, so the count is half the list: {48, 1, 51,
  // 1, 3000, 100} makes 3 values in 24 bytes.
  static TEntry Rational(uint16_t Tag, std::initializer_list<uint32_t> v) {
    return {Tag, 5, static_cast<uint32_t>(v.size() / 2), U32(v)};
  }
  // No terminating NUL is added and the count is the plain string length, so text of up to 4
  // characters stays inside the entry. Type can be overridden for text stored as undefined bytes
  // (7).
  static TEntry Text(uint16_t Tag, const std::string& s, uint16_t Type = 2) {
    return {Tag, Type, static_cast<uint32_t>(s.size()), TBytes(s.begin(), s.end())};
  }

  // Directories by offset; each links to none.
  TBytes Build(const std::map<uint32_t, std::vector<TEntry>>& Dirs) const {
    TBytes out = {'I', 'I', 42, 0};
    // The map is sorted by offset, so the directory with the lowest offset is the one the header
    // names; the others are reached only through pointer tags.
    const TBytes first = U32({Dirs.begin()->first});
    out.insert(out.end(), first.begin(), first.end());
    // The directories must end before this offset, since the final resize to it would otherwise
    // cut them off.
    uint32_t pool = 2000;
    TBytes poolBytes;
    for (const auto& [offset, entries] : Dirs) {
      // Pads up to the directory's offset. A directory of n entries takes 2 + 12n + 4 bytes, and
      // the next key must lie beyond its end: the 17 entries of RichFile's main directory run from
      // 8 to 218, well short of 400.
      out.resize(offset, 0);
      const TBytes n = U16({static_cast<uint16_t>(entries.size())});
      out.insert(out.end(), n.begin(), n.end());
      for (const TEntry& e : entries) {
        const TBytes head = U16({e.Tag, e.Type});
        const TBytes count = U32({e.Count});
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), count.begin(), count.end());
        TBytes field = e.Value;
        // An entry has room for 4 bytes. A longer value goes to the pool and the entry holds its
        // file offset instead: in RichFile the three SHORTs of tag 258 land at 2000, and the 14
        // bytes of tag 270 follow at 2006.
        if (field.size() > 4) {
          field = U32({pool + static_cast<uint32_t>(poolBytes.size())});
          poolBytes.insert(poolBytes.end(), e.Value.begin(), e.Value.end());
        }
        // Short values stand at the start of the field with zeros after them, so the SHORT 3 is
        // stored as 03 00 00 00.
        field.resize(4, 0);
        out.insert(out.end(), field.begin(), field.end());
      }
      const TBytes link = U32({0});
      out.insert(out.end(), link.begin(), link.end());
    }
    out.resize(pool, 0);
    out.insert(out.end(), poolBytes.begin(), poolBytes.end());
    return out;
  }
};

using B = TTiffBuilder;

// Images starts at -1, which no test expects, so a count the decoder never sets shows up as a
// failure.
struct TRead {
  int Images = -1;
  bool Aborted = false;
};

// Runs DecodeTiff without a bitmap. The decoder reports failure through the Aborting pointer into
// r, so r has to outlive the call; with ParamsOnly false the same call asks for a full read.
TRead ReadParams(const TBytes& File, TIOParams& Params, bool ParamsOnly = true) {
  vcl::TReadOnlyMemoryStream stream(File.data(), static_cast<int64_t>(File.size()));
  TRead r;
  TProgressRec progress;
  progress.Aborting = &r.Aborted;
  std::unique_ptr<TIEMask> alpha;
  DecodeTiff(stream, nullptr, r.Images, Params, progress, alpha, {.ParamsOnly = ParamsOnly, .IgnoreAlpha = true});
  return r;
}

// A 3 x 2 RGB picture of 8 bits per sample marked as LZW, with no strip tags. Failures replaces
// the width and the bits per sample by position (0 and 2), so the order of these entries matters.
const std::vector<B::TEntry> kSmall = {B::Short(256, {3}), B::Short(257, {2}), B::Short(258, {8, 8, 8}),
                                       B::Short(259, {5}), B::Short(262, {2}), B::Short(277, {3})};

// Main, EXIF, GPS and Interoperability directories in one file. The values of tags 34665, 34853
// and 40965 must equal the offsets given to Build below, or the reader would look for those
// directories in the wrong place.
TBytes RichFile() {
  std::vector<B::TEntry> main = kSmall;
  const std::u16string title = u"Hi\u00e9";
  TBytes wide;
  // Two bytes per character, low byte first, then a two-byte terminator: U+00E9 is stored as E9
  // 00, and the test expects it back as the UTF-8 bytes C3 A9.
  for (char16_t c : title) wide.insert(wide.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  wide.insert(wide.end(), {0, 0});
  // The explicit length 14 keeps the NUL and the junk behind it in the value, which shows that the
  // reader ends the text at the first NUL.
  main.insert(main.end(), {B::Text(270, std::string("A picture\0junk", 14)), B::Text(271, "Maker"),
                           B::Rational(282, {150, 1}), B::Rational(283, {100, 1}), B::Short(274, {6}),
                           B::Short(296, {3}), B::Short(297, {2, 5}), B::Text(305, "Soft"),
                           B::Long(34665, 400), B::Long(34853, 600), {40091, 1, static_cast<uint32_t>(wide.size()), wide}});
  // The user comment is an 8-byte character code followed by the text, 13 bytes in all; the test
  // expects the two parts in separate fields.
  const std::vector<B::TEntry> exif = {B::Rational(33434, {1, 125}), B::Short(34855, {200}),
                                       B::Text(36867, "2020:01:02 03:04:05"),
                                       B::Text(37510, std::string("ASCII\0\0\0hello", 13), 7), B::Long(40965, 800)};
  // The seconds are 3000/100, so a reader that dropped the denominator would not give the expected
  // 30. The four version bytes are expected back joined by dots.
  const std::vector<B::TEntry> gps = {{0, 1, 4, {2, 3, 0, 0}}, B::Text(1, "N"), B::Rational(2, {48, 1, 51, 1, 3000, 100}),
                                      B::Short(5, {1})};
  const std::vector<B::TEntry> interop = {B::Text(1, "R98"), {2, 7, 4, {'0', '1', '0', '0'}}};
  return B().Build({{8, main}, {400, exif}, {600, gps}, {800, interop}});
}

TEST(TiffParams, DirectoryExifGpsAndInteroperability) {
  TIOParams p(nullptr);
  const TRead r = ReadParams(RichFile(), p);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(r.Images, 1);
  EXPECT_EQ(p.ImageCount(), 1);
  EXPECT_EQ(p.Width(), 3);
  EXPECT_EQ(p.Height(), 2);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.TIFF_Compression, ioTIFF_LZW);
  EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_RGB);
  EXPECT_EQ(p.TIFF_Orientation(), 6);
  EXPECT_EQ(p.EXIF_Orientation(), 6);
  EXPECT_EQ(p.TIFF_ImageDescription, "A picture");
  EXPECT_EQ(p.EXIF_ImageDescription, "A picture");
  EXPECT_EQ(p.EXIF_Make, "Maker");
  EXPECT_EQ(p.EXIF_Software, "Soft");
  EXPECT_EQ(p.TIFF_PageNumber, 2);
  EXPECT_EQ(p.TIFF_PageCount, 5);
  EXPECT_EQ(p.EXIF_XPTitle, "Hi\xc3\xa9");
  // Centimetres: 150 and 100 dots per cm are 381 and 254 dots per inch.
  EXPECT_EQ(p.DpiX(), 381);
  EXPECT_EQ(p.DpiY(), 254);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 381);
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), 1.0 / 125);
  EXPECT_EQ(p.GetEXIF_ISOSpeedRatings(0), 200);
  EXPECT_EQ(p.EXIF_DateTimeOriginal, "2020:01:02 03:04:05");
  EXPECT_EQ(p.EXIF_UserCommentCode, std::string("ASCII\0\0\0", 8));
  EXPECT_EQ(p.EXIF_UserComment, "hello");
  EXPECT_EQ(p.EXIF_FNumber(), -1);  // absent
  EXPECT_EQ(p.EXIF_InteropIndex, "R98");
  EXPECT_EQ(p.EXIF_InteropVersion, "0100");
  EXPECT_EQ(p.EXIF_GPSVersionID, "2.3.0.0");
  EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N");
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeDegrees, 48);
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeMinutes, 51);
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeSeconds, 30);
  EXPECT_EQ(p.EXIF_GPSAltitudeRef, "1");
  const auto& tags = p.EXIF_Tags();
  // 0x829A is tag 33434, which RichFile writes; 0x829D is 33437, which it leaves out.
  EXPECT_NE(std::find(tags.begin(), tags.end(), 0x829A), tags.end());  // exposure time holds a value
  EXPECT_EQ(std::find(tags.begin(), tags.end(), 0x829D), tags.end());   // f-number does not
}

TEST(TiffParams, Failures) {
  struct TCase {
    const char* Name;
    TBytes File;
    bool Aborted;
    int Images;
  };
  std::vector<B::TEntry> zeroWidth = kSmall;
  zeroWidth[0] = B::Short(256, {0});
  std::vector<B::TEntry> mixedBits = kSmall;
  mixedBits[2] = B::Short(258, {8, 16, 8});
  TBytes badMark = B().Build({{8, kSmall}});
  badMark[0] = 'X';
  // Images tells how far the read got: 0 when the header is rejected, 1 when the directory was
  // counted before its contents made the read fail.
  const TCase cases[] = {
      {"unknown byte order", badMark, true, 0},
      {"no width", B().Build({{8, zeroWidth}}), true, 1},
      {"differing bits per sample", B().Build({{8, mixedBits}}), true, 1},
  };
  for (const TCase& c : cases) {
    TIOParams p(nullptr);
    const TRead r = ReadParams(c.File, p);
    EXPECT_EQ(r.Aborted, c.Aborted) << c.Name;
    EXPECT_EQ(r.Images, c.Images) << c.Name;
  }
  // A directory past the last: nothing filled, no failure.
  TIOParams p(nullptr);
  // The index counts from 0, so 1 asks for a second directory in a file that has one.
  p.SetImageIndex(1);
  const TRead past = ReadParams(B().Build({{8, kSmall}}), p);
  EXPECT_FALSE(past.Aborted);
  EXPECT_EQ(past.Images, 1);
  EXPECT_EQ(p.Width(), 0);
  // A directory that names no strips: a full read fills the parameters and fails, for want of pixel data.
  TIOParams full(nullptr);
  const TRead r = ReadParams(B().Build({{8, kSmall}}), full, false);
  EXPECT_TRUE(r.Aborted);
  EXPECT_EQ(full.Width(), 3);
}

TEST(TiffParams, ExifBlockOfTheParametersRecord) {
  IESetEXIFBlockReader(&ReadTiffEXIFBlock);
  // An EXIF block whose EXIF tags stand in its first directory.
  std::vector<B::TEntry> main = kSmall;
  main.push_back(B::Rational(33434, {1, 60}));
  main.push_back(B::Text(271, "Cam"));
  // The six-byte prefix stands before the TIFF header, and the offsets inside the TIFF count from
  // that header, not from the start of the block.
  TBytes block = {'E', 'x', 'i', 'f', 0, 0};
  const TBytes tiff = B().Build({{8, main}});
  block.insert(block.end(), tiff.begin(), tiff.end());
  TIOParams p(nullptr);
  ASSERT_TRUE(p.LoadEXIFFromBuffer(block.data(), block.size(), true));
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  EXPECT_EQ(p.EXIF_Make, "Cam");
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), 1.0 / 60);
  EXPECT_FALSE(p.EXIF_Bitmap);  // the thumbnail needs the image decoder
  // A camera's first directory names no picture size: its fields are read all the same.
  const TBytes camera = B().Build({{8, {B::Text(271, "Cam"), B::Rational(33434, {1, 60})}}});
  TBytes cameraBlock = {'E', 'x', 'i', 'f', 0, 0};
  cameraBlock.insert(cameraBlock.end(), camera.begin(), camera.end());
  TIOParams c(nullptr);
  ASSERT_TRUE(c.LoadEXIFFromBuffer(cameraBlock.data(), cameraBlock.size(), true));
  EXPECT_EQ(c.EXIF_Make, "Cam");
  EXPECT_DOUBLE_EQ(c.EXIF_ExposureTime(), 1.0 / 60);
  TIOParams q(nullptr);
  EXPECT_FALSE(q.LoadEXIFFromBuffer(tiff.data(), tiff.size(), true));  // no "Exif" header
  // Ten bytes are the prefix and the first four of the TIFF header, which stops before the offset
  // of the first directory.
  EXPECT_FALSE(q.LoadEXIFFromBuffer(block.data(), 10, true));          // no TIFF structure
}

}  // namespace
}  // namespace ie
