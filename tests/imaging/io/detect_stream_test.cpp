/*
 * Feeds small hand-built byte buffers to DetectStreamFileType and checks which format it names.
 * The builder functions make a minimal valid header for one format, with arguments that let a case
 * spoil one field at a time. A single table of cases drives two tests, one for the answer and one
 * for how the stream is read and left. The later tests register a format or change global
 * settings, so they run in a fixture that undoes both before the next test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/io/ieformats.h"
#include "imaging/model/iesettings.h"
#include "io_test_bytes.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

using test::ByteWriter;
using test::Bytes;
using test::ClassicTiff;
using test::Concat;

TIOFileType Detect(const Bytes& b) {
  vcl::TReadOnlyMemoryStream s(b.data(), static_cast<int64_t>(b.size()));
  return DetectStreamFileType(s);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Grows with zeros but never shortens, so a buffer that already has n bytes comes back unchanged.
// Many size limits are tested by a pair of calls: "JFIF" padded to 13 bytes is recognised, padded
// to 12 it is not.
Bytes Pad(Bytes b, size_t n) {
  if (b.size() < n) b.resize(n, 0);
  return b;
}
// Unlike Pad this also cuts, which is how the truncated TIFF and icon cases are made.
Bytes Head(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
// Padding to at + s.size() first keeps the copy inside the buffer. Put({}, 128, "DICM") gives 128
// zeros and the four letters, 132 bytes in all; bytes beyond the written text are kept.
Bytes Put(Bytes b, size_t at, const std::string& s) {
  b = Pad(b, at + s.size());
  std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

// Width and length, both 4. The table expects a TIFF with only tag 256 to be refused, so cases
// meant to pass as TIFF need the two together.
const std::vector<test::TiffTag> kImageSize = {{256, 3, 1, 4}, {257, 3, 1, 4}};

// The size tags go in front because TIFF wants entries in ascending tag order; extra tags given
// here should therefore be above 257.
Bytes Tiff(std::vector<test::TiffTag> extra = {}, bool bigEndian = false) {
  extra.insert(extra.begin(), kImageSize.begin(), kImageSize.end());
  return ClassicTiff(bigEndian, extra);
}

// The five tags are added behind those passed in, so kImageSize still leads in ascending order.
// All five are written because the near miss in the table, with just two of them, must not be
// recognised.
Bytes HDPhoto(std::vector<test::TiffTag> tags = {}) {
  for (uint16_t t : {48129, 48256, 48257, 48320, 48321}) tags.push_back({t, 4, 1, 0});
  return ClassicTiff(false, tags, 128, 0x01BC);
}

// One icon or cursor entry of 16 x 16 at 32 bits with its data right after the directory.
Bytes Icon(uint16_t type, uint8_t reserved = 0, uint32_t size = 40, uint32_t offset = 22) {
  // The 6-byte header and one 16-byte entry make 22 bytes, so 22 is the lowest offset that does
  // not overlap the entry, and 22 + 40 = 62 is the padded length. Size and offset are written as
  // given and move no data, which lets a case describe an impossible entry such as offset 21.
  return ByteWriter().u16(0).u16(type).u16(1).u8(16).u8(16).u8(0).u8(reserved).u16(1).u16(32).u32(size)
      .u32(offset).padTo(62).bytes();
}

// Width lands at byte 12, height at 14 and depth at 16 of an 18-byte header. Padding to 21 leaves
// three bytes, just enough for one 24-bit pixel.
Bytes Tga(uint8_t colorMapType, uint8_t imageType, uint16_t width, uint16_t height, uint8_t depth) {
  return ByteWriter().u8(0).u8(colorMapType).u8(imageType).zeros(9).u16(width).u16(height).u8(depth).u8(0)
      .padTo(21).bytes();
}

// PSD numbers are big-endian, hence the writer's flag. The fields add up to 26 bytes, and the rest
// up to 40 is zero.
Bytes Psd(uint16_t version, uint16_t channels, uint16_t depth, uint16_t mode) {
  return ByteWriter(true).text("8BPS").u16(version).zeros(6).u16(channels).u32(2).u32(2).u16(depth).u16(mode)
      .padTo(40).bytes();
}

// A zero closes the list of page offsets. With 1024 offsets it is written at byte 4 + 1024 * 4 =
// 4100, behind the last table slot. An offset must lie below the stream's size: 40 of 64 bytes
// passes, 64 does not.
Bytes Dcx(std::vector<uint32_t> offsets, size_t size = 64) {
  ByteWriter w;
  w.u32(987654321);
  for (uint32_t o : offsets) w.u32(o);
  return w.u32(0).padTo(size).bytes();
}

// The plain header is 18 bytes, the 9 words it declares; the placeable form puts 22 bytes in front
// of it.
Bytes Wmf(bool placeable, uint16_t type = 1, uint16_t headerWords = 9, uint16_t parameters = 0) {
  ByteWriter w;
  if (placeable) w.u32(0x9AC6CDD7).zeros(18);
  return w.u16(type).u16(headerWords).u16(0x300).u32(100).u16(0).u32(10).u16(parameters).padTo(w.size() + 40)
      .bytes();
}

// The signature sits at byte 40, after two 4-byte fields and 32 zeros. The near miss changes just
// its lowest byte.
Bytes Emf(uint32_t signature = 0x464D4520) {
  return ByteWriter().u32(1).u32(108).zeros(32).u32(signature).padTo(108).bytes();
}

// Name is printed when a check fails, so it should be unique in the table. An Expected of iftNone
// means that no test may accept the data.
struct DetectCase {
  const char* Name;
  Bytes Data;
  TIOFileType Expected;
};

// Every content test with a stream it accepts and near misses, then streams that two tests accept, where the
// earlier test must win.
std::vector<DetectCase> Cases() {
  // Placed behind other content in several cases, since a JPEG start is also searched for further
  // in: after 149 bytes it is found, after 150 it is not.
  const Bytes jpegStart = {0xFF, 0xD8, 0xFF, 0xE0};
  // The order cases need bytes that two tests accept. In "ICO before TGA" the icon's data size
  // 0x00080428 is stored as 28 04 08 00 from byte 14, which a TGA reader takes as height 1064 and
  // depth 8, while the icon type 1 at byte 2 is its image type. Setting the reserved byte to 1
  // spoils only the icon reading, so the same bytes then come out as TGA. When adding a format
  // test, add such a pair for each format it can be confused with.
  return {
      {"empty", {}, iftNone},
      {"JPEG stream header", Pad(Text("JFIF"), 13), iftJPEG},
      {"JPEG stream header, 12 bytes", Pad(Text("JFIF"), 12), iftNone},
      {"JPEG stream header text goes on", Pad(Text("JFIFX"), 13), iftNone},
      {"GIF", Pad(Text("GIF89a"), 14), iftGIF},
      {"GIF below 14 bytes", Pad(Text("GIF89a"), 13), iftNone},
      {"PCX2 stream header", Pad(Text("PCX2"), 13), iftPCX},
      {"old PCX stream header", Pad(Text("PCX"), 5), iftPCX},
      {"old PCX stream header, 4 bytes", Pad(Text("PCX"), 4), iftNone},
      {"PCX signature", Pad({10, 5, 1, 8}, 129), iftPCX},
      {"PCX signature, 128 bytes", Pad({10, 5, 1, 8}, 128), iftNone},
      {"PCX version 6", Pad({10, 6, 1, 8}, 129), iftNone},
      {"TIFF stream header", Pad(Text("TIFF"), 13), iftTIFF},
      {"HD Photo", HDPhoto(), iftHDP},
      {"HD Photo missing a tag", ClassicTiff(false, {{48129, 4, 1, 0}, {48256, 4, 1, 0}}, 128, 0x01BC), iftNone},
      {"TIFF little-endian", Tiff(), iftTIFF},
      {"TIFF big-endian", Tiff({}, true), iftTIFF},
      {"TIFF without image length", ClassicTiff(false, {{256, 3, 1, 4}}), iftNone},
      {"TIFF cut to 20 bytes", Head(Tiff(), 20), iftNone},
      {"TIFF with a raw header", Put(ClassicTiff(false, kImageSize, 64, 42, 16), 8, "CR"), iftRAW},
      {"DNG", Tiff({{50706, 1, 4, 0x00000401}}), iftRAW},
      {"DNG version of another type", Tiff({{50706, 3, 2, 1}}), iftTIFF},
      {"colour filter array", ClassicTiff(false, {{256, 3, 1, 4}, {257, 3, 1, 4}, {262, 3, 1, 32803}}), iftRAW},
      {"linear raw", ClassicTiff(false, {{256, 3, 1, 4}, {257, 3, 1, 4}, {262, 3, 1, 34892}}), iftRAW},
      {"RGB photometry", ClassicTiff(false, {{256, 3, 1, 4}, {257, 3, 1, 4}, {262, 3, 1, 2}}), iftTIFF},
      {"TIFF/EP preview", ClassicTiff(false, {{256, 3, 1, 160}, {257, 3, 1, 120}, {330, 4, 1, 0}, {37398, 1, 4, 1}}),
       iftRAW},
      {"TIFF/EP large", ClassicTiff(false, {{256, 3, 1, 300}, {257, 3, 1, 120}, {330, 4, 1, 0}, {37398, 1, 4, 1}}),
       iftTIFF},
      {"TIFF with a DICOM preamble", Put(Pad(Tiff(), 200), 128, "DICM"), iftDICOM},
      {"PNG", Pad({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 9), iftPNG},
      {"PNG signature only", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, iftNone},
      {"DICOM", Put({}, 128, "DICM"), iftDICOM},
      {"ICO", Icon(1), iftICO},
      {"CUR", Icon(2), iftCUR},
      {"icon type 3", Icon(3), iftNone},
      {"icon data overlapping its entry", Icon(1, 0, 40, 21), iftNone},
      {"icon without data", Icon(1, 0, 0), iftNone},
      {"icon of 22 bytes", Head(Icon(1), 22), iftNone},
      {"icon directory past the end", Pad(ByteWriter().u16(0).u16(1).u16(2).bytes(), 30), iftNone},
      {"TGA", Tga(0, 2, 1, 1, 24), iftTGA},
      {"TGA colour-mapped, RLE", Tga(1, 9, 1, 1, 8), iftTGA},
      {"TGA colour map type 2", Tga(2, 2, 1, 1, 24), iftNone},
      {"TGA image type 4", Tga(0, 4, 1, 1, 24), iftNone},
      {"TGA depth 15", Tga(0, 2, 1, 1, 15), iftNone},
      {"TGA zero width", Tga(0, 2, 0, 1, 24), iftNone},
      {"TGA header cut", Bytes(17, 0), iftNone},
      {"PPM", Text("P6\n3 2\n255\n" + std::string(18, 'x')), iftPXM},
      {"PBM with comments", Text("P1\n# made by hand\n#\n2 1\n0 1\n"), iftPXM},
      {"PGM with a zero height", Text("P5 7 0 255 "), iftNone},
      {"PGM with a bad width", Text("P5 7x 2 255 "), iftNone},
      {"PGM with an overflowing width", Text("P5 99999999999 2 255 "), iftNone},
      {"P7", Text("P7 3 2 255 "), iftNone},
      {"JP2", Pad(ByteWriter(true).u32(12).u32(0x6A502020).u32(0x0D0A870A).bytes(), 40), iftJP2},
      {"J2K", Pad({0xFF, 0x4F, 0xFF, 0x51}, 40), iftJ2K},
      {"AVI", Pad(Put(Text("RIFF"), 8, "AVI "), 40), iftAVI},
      {"WebP", Pad(Put(Text("RIFF"), 8, "WEBP"), 40), iftWEBP},
      {"DCX", Dcx({12, 40}), iftDCX},
      {"DCX page beyond the end", Dcx({12, 64}), iftNone},
      {"DCX without pages", Dcx({}), iftNone},
      {"DCX table without its end", Dcx(std::vector<uint32_t>(1024, 8), 4 + 1024 * 4), iftDCX},
      {"WMF", Wmf(false), iftWMF},
      {"placeable WMF", Wmf(true), iftWMF},
      {"WMF with parameters", Wmf(false, 1, 9, 3), iftNone},
      {"WMF header of 10 words", Wmf(false, 1, 10), iftNone},
      {"EMF", Emf(), iftEMF},
      {"EMF without signature", Emf(0x464D4521), iftNone},
      {"PSD", Psd(1, 3, 8, 3), iftPSD},
      {"PSB of 32-bit Lab", Psd(2, 24, 32, 9), iftPSD},
      {"PSD version 3", Psd(3, 3, 8, 3), iftNone},
      {"PSD of 25 channels", Psd(1, 25, 8, 3), iftNone},
      {"PSD depth 17", Psd(1, 3, 17, 3), iftNone},
      {"PSD mode 10", Psd(1, 3, 8, 10), iftNone},
      {"JPEG", Pad(jpegStart, 40), iftJPEG},
      {"JPEG after a prefix of 149", Pad(Concat(Bytes(149, 0x20), jpegStart), 200), iftJPEG},
      {"JPEG after a prefix of 150", Pad(Concat(Bytes(150, 0x20), jpegStart), 200), iftNone},
      {"BMP", Pad(Text("BM"), 15), iftBMP},
      {"BMP of 14 bytes", Pad(Text("BM"), 14), iftNone},
      {"OS/2 bitmap array", Pad(Put(Pad(Text("BA"), 14), 14, "BM"), 29), iftBMP},
      {"OS/2 bitmap array of 28 bytes", Pad(Put(Pad(Text("BA"), 14), 14, "BM"), 28), iftNone},
      {"OS/2 array of icons", Pad(Put(Pad(Text("BA"), 14), 14, "CI"), 40), iftNone},
      {"SVG", Text("<?xml version=\"1.0\"?>\n<svg width=\"1\"/>"), iftSVG},
      {"SVG after 500 bytes", Concat(Bytes(497, ' '), Text("<svg")), iftNone},
      // Order between tests.
      {"TGA of 129 bytes", Pad(Tga(1, 2, 1, 1, 24), 129), iftTGA},
      {"PCX signature before TGA", Put(Pad(Tga(1, 2, 1, 1, 24), 129), 0, "\n"), iftPCX},
      {"HD Photo before TIFF", HDPhoto(kImageSize), iftHDP},
      {"PNG before DICOM", Put(Pad({0x89, 'P', 'N', 'G'}, 9), 128, "DICM"), iftPNG},
      {"DICOM before ICO", Put(Pad(Icon(1), 128), 128, "DICM"), iftDICOM},
      {"ICO before TGA", Pad(ByteWriter().u16(0).u16(1).u16(1).u8(16).u8(16).u8(0).u8(0).u16(1).u16(32)
                                 .u32(0x00080428).u32(22).bytes(), 64), iftICO},
      {"TGA when the icon entry is bad", Pad(ByteWriter().u16(0).u16(1).u16(1).u8(16).u8(16).u8(0).u8(1).u16(1)
                                                 .u16(32).u32(0x00080428).u32(22).bytes(), 64), iftTGA},
      {"PSD before a JPEG start", Concat(Psd(1, 3, 8, 3), jpegStart), iftPSD},
      {"JPEG start before BMP", Pad(Concat(Pad(Text("BM"), 60), jpegStart), 80), iftJPEG},
      {"raw header hides a JPEG start", Pad(Concat(Pad(Text("IIRO"), 20), jpegStart), 40), iftRAW},
      {"raw header with a zero byte first", Pad(Concat(Put(Pad({}, 4), 1, "MRM"), jpegStart), 40), iftJPEG},
      {"BMP before SVG", Pad(Concat(Text("BM"), Text("<svg")), 40), iftBMP},
  };
}

// EXPECT_EQ does not stop the loop, so one run reports every failing case by name.
TEST(DetectStreamFileType, RecognisesEachFormatInOrder) {
  for (const DetectCase& c : Cases()) EXPECT_EQ(Detect(c.Data), c.Expected) << c.Name;
}

// A stream that records reads asking for bytes beyond its end.
class TCountingStream : public vcl::TReadOnlyMemoryStream {
 public:
  using vcl::TReadOnlyMemoryStream::TReadOnlyMemoryStream;
  // The request is compared with the bytes left before the base call moves the position. At
  // position 10 of 13 bytes, asking for 4 is counted and asking for 3 is not. The read itself is
  // passed on unchanged, so detection behaves as usual.
  int64_t Read(void* Buffer, int64_t Count) override {
    ++Reads;
    if (Count > Size() - position_) ++ReadsPastEnd;
    return TReadOnlyMemoryStream::Read(Buffer, Count);
  }
  int Reads = 0;
  int ReadsPastEnd = 0;
};

TEST(DetectStreamFileType, RestoresThePositionAndNeverReadsPastTheEnd) {
  for (const DetectCase& c : Cases())
    for (int64_t start : {int64_t{0}, int64_t{3}}) {
      // The start at 3 behind filler bytes catches code that rewinds to 0 instead of to where it
      // began.
      const Bytes data = Concat(Bytes(static_cast<size_t>(start), 0x55), c.Data);
      TCountingStream s(data.data(), static_cast<int64_t>(data.size()));
      s.SetPosition(start);
      // The result is ignored, because a shifted start can change it: TIFF offsets count from the
      // start of the stream by default.
      DetectStreamFileType(s);
      EXPECT_EQ(s.Position(), start) << c.Name;
      EXPECT_EQ(s.ReadsPastEnd, 0) << c.Name;
    }
}

TEST(DetectStreamFileType, ReadsFromTheStreamPosition) {
  // Reading from 0 would see "junk", so BMP can be found only from position 4.
  const Bytes data = Concat(Text("junk"), Pad(Text("BM"), 20));
  vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  s.SetPosition(4);
  EXPECT_EQ(DetectStreamFileType(s), iftBMP);
  EXPECT_EQ(s.Position(), 4);
}

// TearDown removes every registration of this type, so the number must not be that of a built-in
// format.
constexpr TIOFileType kAppType = 7101;

// AcceptAll is a plain function and leaves its record in these globals. They outlive a test, so
// one that counts calls must zero the counter first.
int gTryCalls = 0;
int64_t gTryPosition = -1;
TIOFileType gTryFormat = 0;
// The position is recorded before it is moved, so gTryPosition shows where detection handed over
// the stream.
bool AcceptAll(vcl::TStream& Stream, TIOFileType TryingFormat) {
  ++gTryCalls;
  gTryPosition = Stream.Position();
  gTryFormat = TryingFormat;
  Stream.SetPosition(Stream.Size());  // detection must put the stream back
  return true;
}
bool Throws(vcl::TStream&, TIOFileType) { throw std::runtime_error("broken plug-in"); }

// Registered formats and settings are global, and a leftover accept-all format would change the
// results of other tests.
class DetectWithApplicationFormat : public ::testing::Test {
 protected:
  void TearDown() override {
    while (FormatInfoOfType(kAppType)) RemoveFileFormat(kAppType);
    // Resets all the settings, so a test can change engines or stream modes without restoring them
    // itself.
    IEGlobalSettings().ResetToDefaults();
  }
  // Only the try function is filled in; the null arguments are enough as these tests just detect.
  void Register(TIETryImageStream Try) {
    AddFileFormat(std::make_unique<TIEFileFormatInfo>(kAppType, "Mine", "MINE", nullptr, nullptr, Try, nullptr));
  }
};

TEST_F(DetectWithApplicationFormat, TryFunctionsComeAfterTheBuiltInTests) {
  Register(AcceptAll);
  gTryCalls = 0;
  // BMP is a built-in test, so the count must stay 0 even though the registered function would
  // accept anything.
  EXPECT_EQ(Detect(Pad(Text("BM"), 20)), iftBMP);
  EXPECT_EQ(gTryCalls, 0);

  // The content must match no built-in test, or the try function would not be reached.
  const Bytes data = Concat(Text("xx"), Text("unknown content"));
  vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  s.SetPosition(2);
  EXPECT_EQ(DetectStreamFileType(s), kAppType);
  EXPECT_EQ(gTryPosition, 2);
  EXPECT_EQ(gTryFormat, kAppType);
  EXPECT_EQ(s.Position(), 2);
}

// The same text is detected as SVG when nothing is registered. Getting iftNone shows that the
// exception is caught and that detection stops there instead of going on to the SVG test.
TEST_F(DetectWithApplicationFormat, AFailingTryFunctionEndsDetection) {
  Register(Throws);
  EXPECT_EQ(Detect(Text("<svg></svg>")), iftNone);
}

TEST_F(DetectWithApplicationFormat, NativeCameraRawEngineEndsDetection) {
  const Bytes svg = Text("<svg></svg>");
  EXPECT_EQ(Detect(svg), iftSVG);
  IEGlobalSettings().SetCameraRawEngine(ieenNative);  // there is no such reader: detection fails there
  EXPECT_EQ(Detect(svg), iftNone);
  // TIFF is tested before the point where detection gives up, so it is still found with this
  // engine.
  EXPECT_EQ(Detect(Tiff()), iftTIFF);
}

// Without a suitable engine the PNG signature is not accepted and no later test takes the data.
// Four signature bytes and enough length suffice here.
TEST_F(DetectWithApplicationFormat, PngEngineDecidesThePngTest) {
  const Bytes png = Pad({0x89, 'P', 'N', 'G'}, 20);
  for (TIEImagingEngine e : {ieenNone, ieenWIC}) {
    IEGlobalSettings().SetPNGEngine(e);
    EXPECT_EQ(Detect(png), iftNone) << int(e);
  }
  IEGlobalSettings().SetPNGEngine(ieenDLL);
  EXPECT_EQ(Detect(png), iftPNG);
}

// Offsets of a TIFF inside a larger stream count from the header when relative streams are on.
TEST_F(DetectWithApplicationFormat, RelativeStreamsLetTiffStartAnywhere) {
  const Bytes data = Concat(Bytes(10, 0x55), Tiff());
  vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  s.SetPosition(10);
  // With the setting off, offsets count from the stream's start and miss by 10 bytes: a directory
  // at 8 in the TIFF is really at 18, and position 8 holds filler.
  EXPECT_EQ(DetectStreamFileType(s), iftNone);
  IEGlobalSettings().SetUseRelativeStreams(true);
  EXPECT_EQ(DetectStreamFileType(s), iftTIFF);
  EXPECT_EQ(s.Position(), 10);
}

}  // namespace
}  // namespace ie
