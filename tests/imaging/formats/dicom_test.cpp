// The DICOM reader: data sets in every encoding, the pixel layouts, frame selection, windowing, and damaged
// input; the corpus against its manifest.
#include "imaging/formats/dicom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "imaging/contract/iereader.h"
#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "support/conformance.h"
#include "support/jpeg2000_encode.h"
#include "support/jpegls_encode.h"
#include "support/ljpeg_encode.h"

namespace ie {
namespace {

using Bytes = std::vector<uint8_t>;

// A data set written element by element in one encoding; group 0002 always explicit little-endian.
struct TDataSet {
  // The defaults give explicit little-endian, so a test that sets neither flag can hand Out to
  // File() with kExplicitLE. Both flags have to be set before the first element is written, since
  // bytes already in Out are not converted.
  bool Little = true, Implicit = false;
  Bytes Out;

  // The cast to uint8_t keeps the low byte: 0x0028 goes out as 28 00 in little-endian and 00 28 in
  // big-endian.
  void Put16(uint16_t v, bool little) {
    if (little) Out.insert(Out.end(), {uint8_t(v), uint8_t(v >> 8)});
    else Out.insert(Out.end(), {uint8_t(v >> 8), uint8_t(v)});
  }
  // The two halves are ordered here and the bytes inside each half by Put16. 0x12345678 becomes 78
  // 56 34 12 in little-endian and 12 34 56 78 in big-endian.
  void Put32(uint32_t v, bool little) {
    Put16(little ? uint16_t(v) : uint16_t(v >> 16), little);
    Put16(little ? uint16_t(v >> 16) : uint16_t(v), little);
  }
  // Tag, VR (unless implicit) and length.
  void Head(uint16_t g, uint16_t e, const std::string& vr, uint32_t length) {
    // The meta group ignores both flags, because a reader must be able to read the transfer syntax
    // before it knows the encoding of the rest.
    const bool meta = g == 2, little = meta || Little;
    Put16(g, little);
    Put16(e, little);
    // Items and delimiters (group FFFE) carry no VR even in the explicit encodings, just a 32-bit
    // length. This test has to come before the VR is written; the callers pass an empty string for
    // it.
    if (g == 0xFFFE) return Put32(length, little);
    // Implicit elements also have a 32-bit length directly after the tag, so the VR argument is
    // dropped and the same builder calls serve both forms.
    if (Implicit && !meta) return Put32(length, little);
    Out.insert(Out.end(), vr.begin(), vr.end());
    // The spaces keep the substring search from matching across two neighbouring names, such as
    // "BO" out of "OB OD".
    static const std::string kLong = "OB OD OF OL OV OW SQ SV UC UN UR UT UV";
    if (kLong.find(vr) != std::string::npos) {
      // These VRs have two reserved bytes before a 32-bit length, which makes the header 12 bytes
      // long instead of 8.
      Put16(0, little);
      Put32(length, little);
    } else {
      // The short form has room for 16 bits only, so a length above 0xFFFF would be cut to its low
      // half.
      Put16(static_cast<uint16_t>(length), little);
    }
  }
  // The bytes go out as given, with neither swapping nor padding. DICOM values have an even
  // length, so the caller adds a fill byte where the data is odd.
  TDataSet& Raw(uint16_t g, uint16_t e, const std::string& vr, const Bytes& v) {
    Head(g, e, vr, static_cast<uint32_t>(v.size()));
    Out.insert(Out.end(), v.begin(), v.end());
    return *this;
  }
  TDataSet& Text(uint16_t g, uint16_t e, const std::string& vr, std::string s) {
    // UIDs are padded with a zero byte and other text with a space, as the standard asks: "501" is
    // stored as "501 " with length 4.
    if (s.size() % 2) s += vr == "UI" ? '\0' : ' ';
    return Raw(g, e, vr, Bytes(s.begin(), s.end()));
  }
  TDataSet& US(uint16_t g, uint16_t e, std::initializer_list<uint16_t> vs) {
    Head(g, e, "US", static_cast<uint32_t>(2 * vs.size()));
    // The values use the same byte order rule as Head, so a group 0002 element stays little-endian
    // inside a big-endian data set.
    for (uint16_t v : vs) Put16(v, g == 2 || Little);
    return *this;
  }
  // 16-bit words (OW) in the data set's byte order.
  TDataSet& Words(uint16_t g, uint16_t e, const std::vector<uint16_t>& vs) {
    Head(g, e, "OW", static_cast<uint32_t>(2 * vs.size()));
    for (uint16_t v : vs) Put16(v, Little);
    return *this;
  }
  // Bits stored (0028,0101) starts equal to bits allocated. Tests that need fewer stored bits
  // append a second 0028,0101 and count on the reader taking the later one. Signedness (0028,0103)
  // is not written here; a test for signed pixels adds it.
  TDataSet& Image(int Width, int Height, int Bits, const std::string& Photometric = "MONOCHROME2", int Samples = 1) {
    US(0x0028, 0x0002, {uint16_t(Samples)});
    Text(0x0028, 0x0004, "CS", Photometric);
    US(0x0028, 0x0010, {uint16_t(Height)});
    US(0x0028, 0x0011, {uint16_t(Width)});
    US(0x0028, 0x0100, {uint16_t(Bits)});
    US(0x0028, 0x0101, {uint16_t(Bits)});
    return *this;
  }
};

// The implicit UID is a prefix of the other three, so a transfer syntax has to be compared whole
// and not by how it begins.
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
constexpr const char* kExplicitBE = "1.2.840.10008.1.2.2";
constexpr const char* kDeflatedLE = "1.2.840.10008.1.2.1.99";

// Preamble, "DICM", the meta group with the transfer syntax, then the data set's bytes.
Bytes File(const std::string& Syntax, const Bytes& DataSet) {
  // The meta group holds no group length element (0002,0000), so its end can be found only by
  // seeing the group number change.
  TDataSet meta;
  meta.Text(0x0002, 0x0010, "UI", Syntax);
  Bytes f(128, 0);
  f.insert(f.end(), {'D', 'I', 'C', 'M'});
  f.insert(f.end(), meta.Out.begin(), meta.Out.end());
  f.insert(f.end(), DataSet.begin(), DataSet.end());
  return f;
}

// Packs the data set alone; File() puts the uncompressed preamble and meta group in front of it
// afterwards.
Bytes Deflate(const Bytes& In) {
  z_stream z{};
  // Negative window bits select a raw deflate stream without the zlib header and checksum, which
  // is the form this transfer syntax uses.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The whole stream is produced by one Z_FINISH call, so the buffer must hold it at once. The 64
  // spare bytes cover small input that does not shrink.
  Bytes out(In.size() + 64);
  z.next_in = const_cast<uint8_t*>(In.data());
  z.avail_in = static_cast<uInt>(In.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct TDecoded {
  bool Ok = false;
  std::string Reason;
  TIEBitmap Bitmap;
  TIOParams Params{nullptr};
};

void Decode(const Bytes& Data, TDecoded& Out, int Index = 0, bool ParamsOnly = false) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &Out.Reason;
  Out.Params.SetImageIndex(Index);
  DecodeDicom(s, Out.Params, &Out.Bitmap, ParamsOnly, progress);
  Out.Ok = !aborting;
}

// A 3 x 2 picture of 16-bit values 0..500 with a window, in each encoding.
TDataSet Grey16(bool Little, bool Implicit) {
  TDataSet d;
  d.Little = Little;
  d.Implicit = Implicit;
  d.Text(0x0008, 0x0060, "CS", "CT").Text(0x0010, 0x0010, "PN", "Doe^Jane").Image(3, 2, 16);
  // The centre has two values separated by a backslash while the width has one. The tests expect
  // the first centre, 250.5, to be used.
  d.Text(0x0028, 0x1050, "DS", "250.5\\40").Text(0x0028, 0x1051, "DS", "501");
  d.Words(0x7FE0, 0x0010, {0, 100, 200, 300, 400, 500});
  return d;
}

// Copies just Width() values, so any padding at the end of the scan line stays out of the
// comparisons.
std::vector<uint16_t> Row16(TIEBitmap& b, int y) {
  const auto* p = static_cast<const uint16_t*>(b.GetScanline(y));
  return {p, p + b.Width()};
}

TEST(Dicom, EveryEncodingGivesThePicture) {
  // Without a preamble the encoding must be worked out from the first element, 0008,0060 "CT".
  // Explicit little-endian begins 08 00 60 00 'C' 'S' 02 00, implicit 08 00 60 00 02 00 00 00, and
  // big-endian 00 08 00 60 'C' 'S' 00 02.
  const Bytes le = Grey16(true, false).Out, implicit = Grey16(true, true).Out, be = Grey16(false, false).Out;
  const struct {
    const char* Name;
    Bytes File;
  } cases[] = {
      {"explicit little-endian", File(kExplicitLE, le)},
      {"implicit little-endian", File(kImplicitLE, implicit)},
      {"explicit big-endian", File(kExplicitBE, be)},
      {"deflated", File(kDeflatedLE, Deflate(le))},
      {"no preamble, implicit", implicit},
      {"no preamble, explicit", le},
      {"no preamble, explicit big-endian", be},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TDecoded d;
    Decode(c.File, d);
    ASSERT_TRUE(d.Ok);
    // Row16 reads the scan line as 16-bit words, so a different pixel format has to stop the test
    // here.
    ASSERT_EQ(d.Bitmap.PixelFormat(), ie16g);
    EXPECT_EQ(d.Bitmap.Width(), 3);
    EXPECT_EQ(d.Bitmap.Height(), 2);
    // Window 250.5/501: a = 0, b = 500, so value v becomes trunc(v / 500 * 65535).
    EXPECT_EQ(Row16(d.Bitmap, 0), (std::vector<uint16_t>{0, 13107, 26214}));
    EXPECT_EQ(Row16(d.Bitmap, 1), (std::vector<uint16_t>{39321, 52428, 65535}));
    EXPECT_EQ(d.Params.DICOM_Tags()->GetTagString(0x0010, 0x0010), "Doe^Jane");
    EXPECT_EQ(d.Params.DICOM_Tags()->GetTagString(0x0008, 0x0060), "CT");
    EXPECT_DOUBLE_EQ(d.Params.DICOM_WindowCenter, 250.5);
    EXPECT_DOUBLE_EQ(d.Params.DICOM_WindowWidth, 501);
    EXPECT_EQ(d.Params.BitsPerSample, 16);
    EXPECT_EQ(d.Params.ImageCount(), 1);
    EXPECT_TRUE(d.Params.DICOM_RangeAdjusted);
  }
}

TEST(Dicom, ContentTestFindsBareDataSetsOnly) {
  // One complete file and three bare data sets, one for each uncompressed encoding.
  for (const Bytes& f : {File(kExplicitLE, Grey16(true, false).Out), Grey16(true, true).Out, Grey16(true, false).Out,
                         Grey16(false, false).Out}) {
    vcl::TReadOnlyMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
    EXPECT_TRUE(ProbeDicom(s));
    // The same stream goes on to DetectStreamFileType, so the probe has to put the position back
    // to the start.
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(DetectStreamFileType(s), iftDICOM);
  }
  // Other pictures and text that start with the same bytes.
  const std::vector<Bytes> others = {{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                     {8, 0, 5, 0, 'C', 'S', 200, 0, 'I', 'S'},  // length past the data
                                     {8, 0, 5, 0, 'X', 'Y', 2, 0, 'A', 'B', 8, 0, 6, 0, 'C', 'S', 0, 0},
                                     Bytes(300, 0)};
  // In the third entry the lengths fit and only the VR "XY" is unknown; read as implicit, the same
  // bytes give a length of 0x25958, far past the end. The 300 zero bytes are long enough for a
  // preamble, but the "DICM" mark at offset 128 is missing.
  for (const Bytes& f : others) {
    vcl::TReadOnlyMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
    EXPECT_FALSE(ProbeDicom(s));
  }
}

TEST(Dicom, SequencesOfAnyFormAreListed) {
  TDataSet d;
  // A defined-length sequence of one item, and an undefined-length one whose item holds another sequence.
  TDataSet item;
  item.Text(0x0008, 0x0100, "SH", "T-1234");
  // The sequence length counts the item's own 8-byte header too: the text element takes 8 + 6 = 14
  // bytes, so the item says 14 and the sequence 22.
  d.Head(0x0008, 0x1110, "SQ", static_cast<uint32_t>(item.Out.size() + 8));
  d.Head(0xFFFE, 0xE000, "", static_cast<uint32_t>(item.Out.size()));
  d.Out.insert(d.Out.end(), item.Out.begin(), item.Out.end());
  // From here lengths of 0xFFFFFFFF mean "undefined": each such item ends at an E00D delimiter and
  // each such sequence at E0DD.
  d.Head(0x0008, 0x1140, "SQ", 0xFFFFFFFF);
  d.Head(0xFFFE, 0xE000, "", 0xFFFFFFFF);
  d.Head(0x0040, 0x0260, "SQ", 0xFFFFFFFF);
  d.Head(0xFFFE, 0xE000, "", 0xFFFFFFFF);
  d.Text(0x0008, 0x0104, "LO", "inner");
  // The delimiters close from the inside out: inner item, inner sequence, outer item, outer
  // sequence. A reader that loses one level would put the elements that follow into the wrong
  // item.
  d.Head(0xFFFE, 0xE00D, "", 0);
  d.Head(0xFFFE, 0xE0DD, "", 0);
  d.Head(0xFFFE, 0xE00D, "", 0);
  d.Head(0xFFFE, 0xE0DD, "", 0);
  // A window inside the shared functional groups sets the context.
  TDataSet voi;
  voi.Text(0x0028, 0x1050, "DS", "100").Text(0x0028, 0x1051, "DS", "50");
  // A mixed form: the sequence has an undefined length and its item a defined one, so there is a
  // sequence delimiter but no item delimiter.
  d.Head(0x5200, 0x9229, "SQ", 0xFFFFFFFF);
  d.Head(0xFFFE, 0xE000, "", static_cast<uint32_t>(voi.Out.size()));
  d.Out.insert(d.Out.end(), voi.Out.begin(), voi.Out.end());
  d.Head(0xFFFE, 0xE0DD, "", 0);
  // This element lands at the top level only if every sequence before it was closed at the right
  // byte.
  d.Text(0x0020, 0x0010, "SH", "after");
  TDecoded out;
  // ParamsOnly is set because this data set has tags to read but no picture.
  Decode(File(kExplicitLE, d.Out), out, 0, true);
  ASSERT_TRUE(out.Ok);
  TIEDicomTags& tags = *out.Params.DICOM_Tags();
  // IndexOf gives -1 for a missing tag, so this check has to stop the test before the result is
  // used as an index.
  ASSERT_GE(tags.IndexOf(0x0008, 0x1110), 0);
  const auto& first = tags.Tags(tags.IndexOf(0x0008, 0x1110));
  ASSERT_EQ(first.Children.size(), 1u);
  EXPECT_EQ(first.Children[0].GetTagString(0x0008, 0x0100), "T-1234");
  const auto& second = tags.Tags(tags.IndexOf(0x0008, 0x1140));
  ASSERT_EQ(second.Children.size(), 1u);
  const auto* nested = second.Children[0].FindTag(0x0040, 0x0260);
  ASSERT_NE(nested, nullptr);
  ASSERT_EQ(nested->Children.size(), 1u);
  EXPECT_EQ(nested->Children[0].GetTagString(0x0008, 0x0104), "inner");
  EXPECT_EQ(tags.GetTagString(0x0020, 0x0010), "after");
  // The window was given only inside the nested item, yet it has to reach the parameters of the
  // whole file.
  EXPECT_DOUBLE_EQ(out.Params.DICOM_WindowCenter, 100);
  EXPECT_DOUBLE_EQ(out.Params.DICOM_WindowWidth, 50);
  EXPECT_EQ(out.Params.ImageCount(), 0);  // no pixel data
  EXPECT_FALSE(out.Params.DICOM_ContainsImage);
}

// Frames of 1 x 1 pixels of 8 bits, the value the frame's number x 10 + 5, with a window that keeps them.
TDataSet MultiFrame(int Frames) {
  TDataSet d;
  d.Image(1, 1, 8).Text(0x0028, 0x0008, "IS", std::to_string(Frames));
  // Centre 128 and width 256 give a = trunc(127.5 - 127.5) = 0 and b = trunc(127.5 + 127.5) = 255,
  // so an 8-bit value maps to itself.
  d.Text(0x0028, 0x1050, "DS", "128").Text(0x0028, 0x1051, "DS", "256");
  Bytes px;
  // The value fits a byte for up to 26 frames (10 x 25 + 5 = 255); beyond that it would wrap and
  // frames would share values.
  for (int i = 0; i < Frames; ++i) px.push_back(static_cast<uint8_t>(10 * i + 5));
  // Three frames make three bytes plus one of padding, so the frame count has to come from
  // 0028,0008 and not from the data's length.
  if (px.size() % 2) px.push_back(0);
  d.Raw(0x7FE0, 0x0010, "OB", px);
  return d;
}

TEST(Dicom, ImageIndexSelectsTheFrameAndIsLimited) {
  const Bytes f = File(kExplicitLE, MultiFrame(10).Out);
  // Index 99 is beyond the ten frames and is limited to the last one, so it gives the same 95 as
  // index 9.
  for (const auto& [index, value] : std::vector<std::pair<int, int>>{{0, 5}, {2, 25}, {9, 95}, {99, 95}}) {
    TDecoded d;
    Decode(f, d, index);
    ASSERT_TRUE(d.Ok) << index;
    EXPECT_EQ(d.Bitmap.PixelFormat(), ie8g);
    EXPECT_EQ(*static_cast<uint8_t*>(d.Bitmap.GetScanline(0)), value) << index;
    EXPECT_EQ(d.Params.ImageCount(), 10);
  }
  vcl::TReadOnlyMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
  // Counting frames must leave the position at the start, so that the stream can still be loaded
  // afterwards.
  EXPECT_EQ(DicomFrameCount(s), 10);
  EXPECT_EQ(s.Position(), 0);
}

uint8_t First8(TIEBitmap& b, int x = 0) { return static_cast<uint8_t*>(b.GetScanline(0))[x]; }

TEST(Dicom, MonochromeOneIsInvertedAndTheRangeWindows) {
  TDataSet m1, m2;
  for (TDataSet* d : {&m1, &m2}) {
    // No window is given, so the values' own range 0..255 applies and leaves them unchanged. The
    // two files differ only in the photometric interpretation, which makes the swapped result the
    // effect of the inversion alone.
    d->Image(2, 1, 8, d == &m1 ? "MONOCHROME1" : "MONOCHROME2");
    d->Raw(0x7FE0, 0x0010, "OB", {0, 255});
  }
  TDecoded a, b;
  Decode(File(kExplicitLE, m1.Out), a);
  Decode(File(kExplicitLE, m2.Out), b);
  ASSERT_TRUE(a.Ok && b.Ok);
  EXPECT_EQ(First8(a.Bitmap, 0), 255);
  EXPECT_EQ(First8(a.Bitmap, 1), 0);
  EXPECT_EQ(First8(b.Bitmap, 0), 0);
  EXPECT_EQ(First8(b.Bitmap, 1), 255);

  // No window: the stated smallest and largest values give one.
  TDataSet r;
  r.Image(2, 1, 16).US(0x0028, 0x0101, {12});
  r.US(0x0028, 0x0106, {0}).US(0x0028, 0x0107, {4095});
  // The smallest value present is 1024, not the stated 0. A window taken from the data would turn
  // the first pixel into 0; the stated range gives 1024 x 65535 / 4095 = 16387.
  r.Words(0x7FE0, 0x0010, {1024, 4095});
  TDecoded c;
  Decode(File(kExplicitLE, r.Out), c);
  ASSERT_TRUE(c.Ok);
  EXPECT_DOUBLE_EQ(c.Params.DICOM_WindowCenter, 2048);
  EXPECT_DOUBLE_EQ(c.Params.DICOM_WindowWidth, 4096);
  EXPECT_EQ(Row16(c.Bitmap, 0), (std::vector<uint16_t>{16387, 65535}));  // a = 0, b = 4095

  // Neither: the values' own range, rescaled.
  TDataSet own;
  // Intercept -1000 and slope 2 turn 100, 200 and 300 into -800, -600 and -400.
  own.Image(3, 1, 16).Text(0x0028, 0x1052, "DS", "-1000").Text(0x0028, 0x1053, "DS", "2");
  own.Words(0x7FE0, 0x0010, {100, 200, 300});
  TDecoded e;
  Decode(File(kExplicitLE, own.Out), e);
  ASSERT_TRUE(e.Ok);
  EXPECT_DOUBLE_EQ(e.Params.DICOM_WindowWidth, 401);     // 2 x 300 - 1000 - (-800) + 1
  EXPECT_DOUBLE_EQ(e.Params.DICOM_WindowCenter, -599.5);  // -800 + 401 / 2
  // The window runs from -800 to -400, so -600 lies halfway: 0.5 x 65535 = 32767.5, truncated to
  // 32767.
  EXPECT_EQ(Row16(e.Bitmap, 0), (std::vector<uint16_t>{0, 32767, 65535}));
}

TEST(Dicom, SignedValuesBelowTheAllocatedBits) {
  // 12 bits stored in 16, signed; the bits above carry overlay data that must not count.
  TDataSet d;
  d.Image(3, 1, 16).US(0x0028, 0x0101, {12}).US(0x0028, 0x0103, {1});
  d.Text(0x0028, 0x1050, "DS", "0").Text(0x0028, 0x1051, "DS", "4096");
  d.Words(0x7FE0, 0x0010, {0xF800, 0x0000, 0x07FF});  // -2048 (with a stray top bit), 0, 2047
  TDecoded out;
  Decode(File(kExplicitLE, d.Out), out);
  ASSERT_TRUE(out.Ok);
  // a = trunc(-0.5 - 2047.5) = -2048, b = trunc(-0.5 + 2047.5) = 2047
  EXPECT_EQ(Row16(out.Bitmap, 0), (std::vector<uint16_t>{0, 32775, 65535}));
}

TEST(Dicom, BlackAndWhiteRangeLeavesValuesForTheDisplay) {
  TDataSet d;
  d.Image(2, 1, 16).US(0x0028, 0x0101, {12}).US(0x0028, 0x0103, {1});
  d.Text(0x0028, 0x1050, "DS", "40").Text(0x0028, 0x1051, "DS", "400").Text(0x0028, 0x1052, "DS", "-1024");
  d.Words(0x7FE0, 0x0010, {0xFFFF, 0x0010});  // -1, 16
  TDecoded out;
  // Set before Decode, because the reader consults it while decoding. In this mode the pixels are
  // not stretched to the window; the window goes into the bitmap's black and white values instead.
  out.Params.DICOM_Range = iedrSetBlackWhite;
  Decode(File(kExplicitLE, d.Out), out);
  ASSERT_TRUE(out.Ok);
  EXPECT_EQ(Row16(out.Bitmap, 0), (std::vector<uint16_t>{2047, 2064}));  // moved up by 2^11
  EXPECT_TRUE(out.Params.DICOM_RangeAdjusted);
  // The offset joins the shift by 2^11, which makes signed values storable as unsigned, with the
  // removed intercept of -1024. Subtracting it gives the real value back: 2047 - 3072 = -1025,
  // which is the stored -1 plus the intercept.
  EXPECT_DOUBLE_EQ(out.Params.DICOM_WindowCenterOffset, 2048 + 1024);
  // The window is moved by the same 3072 as the pixels: black 40 + 3072 - 200 = 2912, white 3311.
  EXPECT_DOUBLE_EQ(out.Bitmap.BlackValue(), 40 + 3072 - 200);
  EXPECT_DOUBLE_EQ(out.Bitmap.WhiteValue(), 40 + 3072 + 200 - 1);
}

TEST(Dicom, PackedAndColourLayouts) {
  // 12 bits packed: two values in three bytes.
  TDataSet p12;
  // Width 4097 puts the window's ends at -0.5 and 4095.5, truncated to 0 and 4095. So 0x321 = 801
  // becomes 801 x 65535 / 4095 = 12818.
  p12.Image(2, 1, 12).Text(0x0028, 0x1050, "DS", "2048").Text(0x0028, 0x1051, "DS", "4097");
  // The first value takes the byte 0x21 and the low half of 0x43; the second takes the high half
  // of 0x43 and the byte 0x65. The last byte is padding.
  p12.Raw(0x7FE0, 0x0010, "OB", {0x21, 0x43, 0x65, 0});  // 0x321, 0x654
  TDecoded a;
  Decode(File(kExplicitLE, p12.Out), a);
  ASSERT_TRUE(a.Ok);
  ASSERT_EQ(a.Bitmap.PixelFormat(), ie16g);
  EXPECT_EQ(Row16(a.Bitmap, 0), (std::vector<uint16_t>{12818, 25925}));  // trunc(v / 4096 * 65535)

  // 1 bit: the first pixel in the lowest bit, rows not padded.
  TDataSet bits;
  // Read from the lowest bit, the byte gives 1 0 1 for the first row and 0 0 1 for the second,
  // which starts in the middle of the byte.
  bits.Image(3, 2, 1).Raw(0x7FE0, 0x0010, "OB", {0b00100101, 0});
  TDecoded b;
  Decode(File(kExplicitLE, bits.Out), b);
  ASSERT_TRUE(b.Ok);
  ASSERT_EQ(b.Bitmap.PixelFormat(), ie1g);
  // In the bitmap the first pixel is in the highest bit, the reverse of the file. The mask keeps
  // the row's three pixels, as the other five bits are not part of the picture.
  EXPECT_EQ(First8(b.Bitmap) & 0xE0, 0b10100000);
  EXPECT_EQ(*static_cast<uint8_t*>(b.Bitmap.GetScanline(1)) & 0xE0, 0b00100000);

  // Planar RGB, interleaved YBR_FULL and YBR_FULL_422, each two pixels.
  const struct {
    // Second is the expected right-hand pixel, in the order b, g, r. Planar RGB stores 10 20, 30
    // 40, 50 60, so that pixel is r 20, g 40, b 60. In YBR_FULL_422 the two Y values come first
    // and share one Cb and Cr pair.
    const char* Photometric;
    int Planar;
    Bytes Pixels;
    TRGB Second;
  } colour[] = {
      {"RGB", 1, {10, 20, 30, 40, 50, 60}, TRGB{60, 40, 20}},
      {"YBR_FULL", 0, {0, 128, 128, 100, 90, 200}, TRGB{32, 61, 200}},
      {"YBR_FULL_422", 0, {0, 100, 90, 200}, TRGB{32, 61, 200}},
  };
  for (const auto& c : colour) {
    SCOPED_TRACE(c.Photometric);
    TDataSet d;
    d.Image(2, 1, 8, c.Photometric, 3).US(0x0028, 0x0006, {uint16_t(c.Planar)});
    // This window keeps 8-bit values as they are, so the results show the colour conversion alone.
    d.Text(0x0028, 0x1050, "DS", "128").Text(0x0028, 0x1051, "DS", "256");
    d.Raw(0x7FE0, 0x0010, "OB", c.Pixels);
    TDecoded out;
    Decode(File(kExplicitLE, d.Out), out);
    ASSERT_TRUE(out.Ok);
    ASSERT_EQ(out.Bitmap.PixelFormat(), ie24RGB);
    const TRGB px = out.Bitmap.GetPixels_ie24RGB(1, 0);
    // Y 100, Cb 90, Cr 200: R = 100 + 1.402 x 72, G = 100 - 0.34414 x (-38) - 0.71414 x 72, B = 100 - 1.772 x 38
    EXPECT_EQ(px.r, c.Second.r);
    EXPECT_EQ(px.g, c.Second.g);
    EXPECT_EQ(px.b, c.Second.b);
  }
}

TEST(Dicom, PaletteColourThroughTheMaps) {
  // Three entries from first mapped value 10; values below and above take the first and last entry.
  TDataSet d;
  d.Image(4, 1, 8, "PALETTE COLOR");
  // Each descriptor holds the number of entries, the first pixel value mapped, and the bits per
  // entry.
  for (uint16_t e : {0x1101, 0x1102, 0x1103}) d.US(0x0028, e, {3, 10, 16});
  d.Words(0x0028, 0x1201, {0x0000, 0x8080, 0xFFFF});
  d.Words(0x0028, 0x1202, {0xFFFF, 0x8080, 0x0000});
  // Segmented blue: a discrete entry, then a linear run of two up to 0xFFFF.
  d.Words(0x0028, 0x1223, {0, 1, 0x0000, 1, 2, 0xFFFF});
  d.Text(0x0028, 0x1050, "DS", "128").Text(0x0028, 0x1051, "DS", "256");
  // Value 0 lies below the map and takes entry 0, 10 is entry 0, 11 is entry 1, and 200 lies above
  // and takes entry 2.
  d.Raw(0x7FE0, 0x0010, "OB", {0, 10, 11, 200});
  TDecoded out;
  Decode(File(kExplicitLE, d.Out), out);
  ASSERT_TRUE(out.Ok);
  ASSERT_EQ(out.Bitmap.PixelFormat(), ie24RGB);
  // The blue run reaches 0xFFFF from 0 in two steps, so its middle entry is about half, with a
  // high byte of 127. Red and green state 0x8080 there and give 128.
  const TRGB want[] = {{0, 255, 0}, {0, 255, 0}, {127, 128, 128}, {255, 0, 255}};  // b, g, r
  for (int x = 0; x < 4; ++x) {
    const TRGB px = out.Bitmap.GetPixels_ie24RGB(x, 0);
    EXPECT_EQ(px.b, want[x].b) << x;
    EXPECT_EQ(px.g, want[x].g) << x;
    EXPECT_EQ(px.r, want[x].r) << x;
  }
}

TEST(Dicom, DamagedFilesFailWithoutHarm) {
  const Bytes good = File(kExplicitLE, Grey16(true, false).Out);
  // Pixel data cut short.
  TDecoded cut;
  Decode(Bytes(good.begin(), good.end() - 2), cut);
  EXPECT_FALSE(cut.Ok);
  // Bits allocated of 0 and 64.
  for (uint16_t bits : {0, 64}) {
    TDataSet d;
    d.Image(1, 1, 16).US(0x0028, 0x0100, {bits}).Words(0x7FE0, 0x0010, {0, 0, 0, 0});
    TDecoded out;
    Decode(File(kExplicitLE, d.Out), out);
    EXPECT_FALSE(out.Ok) << bits;
  }
  // A frame beyond the data: the frame count lies.
  TDataSet frames;
  frames.Image(1, 1, 8).Text(0x0028, 0x0008, "IS", "4").Raw(0x7FE0, 0x0010, "OB", {5, 15});
  TDecoded beyond;
  Decode(File(kExplicitLE, frames.Out), beyond, 3);
  EXPECT_FALSE(beyond.Ok);
  // Sequences nested thousands deep, without delimiters.
  TDataSet deep;
  for (int i = 0; i < 5000; ++i) {
    deep.Head(0x0008, 0x1115, "SQ", 0xFFFFFFFF);
    deep.Head(0xFFFE, 0xE000, "", 0xFFFFFFFF);
  }
  TDecoded dd;
  Decode(File(kExplicitLE, deep.Out), dd, 0, true);
  EXPECT_EQ(dd.Params.ImageCount(), 0);
}

// A data set that describes a picture and ends before its pixel data has lost it: every such cut fails, in
// the parameters-only read too. One that describes none (a report, a presentation state) has nothing to lose,
// cut or not, nor has a complete one padded with zeros.
TEST(Dicom, DataSetsCutBeforeTheirPixelDataFail) {
  const Bytes good = File(kExplicitLE, Grey16(true, false).Out);
  // Where Grey16's elements end from its rows and columns on: a cut there leaves a whole data set.
  TDataSet part;
  part.Text(0x0008, 0x0060, "CS", "CT").Text(0x0010, 0x0010, "PN", "Doe^Jane").Image(3, 2, 16);
  std::vector<size_t> ends = {File(kExplicitLE, part.Out).size()};
  part.Text(0x0028, 0x1050, "DS", "250.5\\40");
  ends.push_back(File(kExplicitLE, part.Out).size());
  part.Text(0x0028, 0x1051, "DS", "501");
  ends.push_back(File(kExplicitLE, part.Out).size());
  const size_t pixelsHead = 12;  // OW: tag, VR, two reserved bytes, 32-bit length
  for (size_t size = ends.front(); size < ends.back() + pixelsHead; ++size)
    for (bool paramsOnly : {false, true}) {
      TDecoded cut;
      Decode(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)), cut, 0, paramsOnly);
      if (std::find(ends.begin(), ends.end(), size) != ends.end()) {
        EXPECT_TRUE(cut.Ok) << size << ": " << cut.Reason;
      } else {
        EXPECT_FALSE(cut.Ok) << size;
        EXPECT_NE(cut.Reason.find("before its pixel data"), std::string::npos) << size << ": " << cut.Reason;
      }
    }
  struct TCase {
    const char* Name;
    Bytes Data;
    bool Ok;
  };
  TDataSet lying, report, padded;
  lying.Image(1, 1, 8).Head(0x0008, 0x0070, "LO", 0xFFF0);
  report.Text(0x0008, 0x0060, "CS", "SR").Text(0x0040, 0xA040, "CS", "CONTAINER").Head(0x0040, 0xA160, "UT", 0x1000);
  padded.Image(1, 1, 8).Text(0x0020, 0x0010, "SH", "1");
  padded.Out.insert(padded.Out.end(), 6, 0);
  const TCase cases[] = {{"an element runs past the end", File(kExplicitLE, lying.Out), false},
                         {"a report cut short", File(kExplicitLE, report.Out), true},
                         {"a complete data set with padding", File(kExplicitLE, padded.Out), true}};
  for (const TCase& c : cases) {
    TDecoded out;
    Decode(c.Data, out);
    EXPECT_EQ(out.Ok, c.Ok) << c.Name << ": " << out.Reason;
    if (c.Ok) {
      EXPECT_TRUE(out.Bitmap.IsEmpty()) << c.Name;
    }
  }
}

// Deflate of Before, Zeros zero bytes and After, made piece by piece.
Bytes DeflateWithZeros(const Bytes& Before, size_t Zeros, const Bytes& After) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out, chunk(1 << 16);
  const Bytes zeros(1 << 20, 0);
  auto feed = [&](const uint8_t* p, size_t n, int flush) {
    z.next_in = const_cast<uint8_t*>(p);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, flush);
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  feed(Before.data(), Before.size(), Z_NO_FLUSH);
  for (size_t left = Zeros; left > 0; left -= std::min(left, zeros.size()))
    feed(zeros.data(), std::min(left, zeros.size()), Z_NO_FLUSH);
  feed(After.data(), After.size(), Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A small deflated file inflates only as far as its picture needs: a private element of 70 MB before a 1 x 1
// picture ends the data set there (no picture: the load fails), and a pixel data element that goes on for
// 70 MB past its one pixel gives the pixel.
TEST(Dicom, DeflatedDataSetsInflateOnlyWhatThePictureNeeds) {
  TDataSet head;
  head.Image(1, 1, 8);
  TDataSet priv = head;
  priv.Head(0x0009, 0x1010, "OB", 70u << 20);
  TDataSet pixel;
  pixel.Raw(0x7FE0, 0x0010, "OB", {0x80, 0x00});
  TDecoded bomb;
  Decode(File(kDeflatedLE, DeflateWithZeros(priv.Out, size_t{70} << 20, pixel.Out)), bomb);
  EXPECT_FALSE(bomb.Ok);
  EXPECT_TRUE(bomb.Bitmap.IsEmpty());

  TDataSet tail = head;
  tail.Text(0x0028, 0x1050, "DS", "128").Text(0x0028, 0x1051, "DS", "256");
  tail.Head(0x7FE0, 0x0010, "OB", 0xFFFFFFF0);
  tail.Out.push_back(0xC0);
  TDecoded one;
  Decode(File(kDeflatedLE, DeflateWithZeros(tail.Out, size_t{70} << 20, {})), one);
  ASSERT_TRUE(one.Ok);
  ASSERT_EQ(one.Bitmap.Width(), 1);
  EXPECT_EQ(First8(one.Bitmap), 0xC0);  // through the window 128/256: as stored
}

// Encapsulated pixel data: the Basic Offset Table item (offsets, or empty), then one item per fragment.
Bytes Encapsulated(const std::vector<Bytes>& Fragments, bool Table, TDataSet& d) {
  d.Head(0x7FE0, 0x0010, "OB", 0xFFFFFFFF);
  std::vector<uint32_t> offsets;
  uint32_t at = 0;
  for (const Bytes& f : Fragments) {
    // Offsets count from the first fragment's item tag, and each fragment takes its 8-byte header
    // plus its padded size. Three RLE frames of 144 bytes give 0, 152 and 304.
    offsets.push_back(at);
    at += static_cast<uint32_t>(8 + f.size() + (f.size() & 1));
  }
  d.Head(0xFFFE, 0xE000, "", Table ? static_cast<uint32_t>(4 * offsets.size()) : 0);
  // The table gets one offset per fragment, which says that each fragment is a frame of its own. A
  // frame split into several fragments therefore has to be written without the table.
  if (Table)
    for (uint32_t o : offsets) d.Put32(o, true);
  for (const Bytes& f : Fragments) {
    Bytes padded = f;
    if (padded.size() & 1) padded.push_back(0);
    d.Head(0xFFFE, 0xE000, "", static_cast<uint32_t>(padded.size()));
    d.Out.insert(d.Out.end(), padded.begin(), padded.end());
  }
  // The pixel data element has an undefined length, so this delimiter is what ends it.
  d.Head(0xFFFE, 0xE0DD, "", 0);
  return d.Out;
}

// An RLE frame of 16-bit values: the high bytes in one segment, the low bytes in another, each a literal run
// per row followed by nothing (Short: the low segment ends 10 bytes early).
Bytes RleFrame(const std::vector<uint16_t>& Values, int Width, bool Short = false) {
  Bytes seg[2];
  for (int k = 0; k < 2; ++k)
    for (size_t i = 0; i < Values.size(); i += static_cast<size_t>(Width)) {
      // In RLE a control byte n from 0 to 127 means that n + 1 bytes follow as they are, so Width
      // may be 128 at most. Values must hold whole rows.
      seg[k].push_back(static_cast<uint8_t>(Width - 1));
      for (int x = 0; x < Width; ++x) seg[k].push_back(static_cast<uint8_t>(k == 0 ? Values[i + x] >> 8 : Values[i + x]));
    }
  // Only the segment's content shrinks. The header is built from the first segment's size, so both
  // offsets stay correct and the shortage shows only while decoding.
  if (Short) seg[1].resize(seg[1].size() - 10);
  // The RLE header is sixteen little-endian 32-bit words: the number of segments, then their
  // offsets from the start of the frame. For 7 x 5 values the first segment has 5 x 8 = 40 bytes,
  // so the offsets are 64 and 104.
  Bytes f(64, 0);
  f[0] = 2;
  f[4] = 64;
  const uint32_t second = static_cast<uint32_t>(64 + seg[0].size());
  for (int b = 0; b < 4; ++b) f[8 + b] = static_cast<uint8_t>(second >> (8 * b));
  f.insert(f.end(), seg[0].begin(), seg[0].end());
  f.insert(f.end(), seg[1].begin(), seg[1].end());
  return f;
}

// A frame is read from its fragments as its decoder goes: cut into fragments of a few bytes to 64 KiB
// (through the RLE header and runs, and the lossless JPEG markers) and with RLE segments longer than the
// pieces the reader takes at a time, it gives the uncompressed picture.
TEST(Dicom, FramesAreReadFromTheirFragments) {
  constexpr int w = 128, h = 9000;  // RLE segments of 1.1 MB
  std::vector<uint16_t> values;
  uint32_t seed = 5;
  for (int i = 0; i < w * h; ++i) {
    seed = seed * 1664525u + 1013904223u;
    values.push_back(static_cast<uint16_t>((i / w + (seed >> 29)) & 0xFFF));
  }
  auto header = [&](TDataSet& d) {
    d.Image(w, h, 16).US(0x0028, 0x0101, {12}).Text(0x0028, 0x1050, "DS", "2048").Text(0x0028, 0x1051, "DS", "4096");
  };
  TDataSet plain;
  header(plain);
  plain.Words(0x7FE0, 0x0010, values);
  TDecoded want;
  Decode(File(kExplicitLE, plain.Out), want);
  ASSERT_TRUE(want.Ok);
  ietest::TEncoder e;
  e.Width = w;
  e.Height = h;
  e.Precision = 12;
  e.Predictor = 1;
  e.Restart = 1000;
  const struct {
    const char* Syntax;
    Bytes Frame;
  } cases[] = {{"1.2.840.10008.1.2.5", RleFrame(values, w)}, {"1.2.840.10008.1.2.4.70", e.Encode(values)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Syntax);
    std::vector<Bytes> fragments;
    const size_t sizes[] = {1, 3, 62, 1000, 65536, 7};  // even sizes keep the items unpadded
    for (size_t at = 0, k = 0; at < c.Frame.size(); ++k) {
      const size_t n = std::min(c.Frame.size() - at, sizes[k % 6] + sizes[k % 6] % 2);
      fragments.emplace_back(c.Frame.begin() + static_cast<std::ptrdiff_t>(at), c.Frame.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    ASSERT_EQ(c.Frame.size() % 2, 0u);
    TDataSet d;
    header(d);
    TDecoded got;
    Decode(File(c.Syntax, Encapsulated(fragments, false, d)), got);
    ASSERT_TRUE(got.Ok) << got.Reason;
    int wrong = 0;
    for (int y = 0; y < h; ++y) wrong += Row16(got.Bitmap, y) != Row16(want.Bitmap, y);
    EXPECT_EQ(wrong, 0);
  }
}

TEST(Dicom, EncapsulatedFramesGiveTheUncompressedPicture) {
  constexpr int w = 7, h = 5, frames = 3;
  std::vector<std::vector<uint16_t>> values(frames);
  // A fixed seed makes the pixels look random but stay the same on each run, so a failure can be
  // repeated.
  uint32_t seed = 11;
  for (auto& f : values)
    for (int i = 0; i < w * h; ++i) {
      seed = seed * 1664525u + 1013904223u;
      f.push_back(static_cast<uint16_t>(seed >> 20));  // 12 bits
    }
  // Shared by the plain and the compressed files, so that they differ only in the transfer syntax
  // and the form of the pixel data.
  auto header = [&](TDataSet& d) {
    d.Image(w, h, 16).US(0x0028, 0x0101, {12}).Text(0x0028, 0x0008, "IS", std::to_string(frames));
    d.Text(0x0028, 0x1050, "DS", "2048").Text(0x0028, 0x1051, "DS", "4096");
  };
  TDataSet plain;
  header(plain);
  std::vector<uint16_t> all;
  for (const auto& f : values) all.insert(all.end(), f.begin(), f.end());
  plain.Words(0x7FE0, 0x0010, all);
  const Bytes reference = File(kExplicitLE, plain.Out);

  std::vector<Bytes> rle, lossless;
  for (const auto& f : values) {
    rle.push_back(RleFrame(f, w));
    ietest::TEncoder e;
    e.Width = w;
    e.Height = h;
    e.Precision = 12;
    e.Predictor = 6;
    e.Restart = 9;
    lossless.push_back(e.Encode(f));
  }
  const struct {
    const char* Name;
    const char* Syntax;
    const std::vector<Bytes>& Fragments;
    bool Table;
  } cases[] = {
      {"RLE with offsets", "1.2.840.10008.1.2.5", rle, true},
      {"RLE without", "1.2.840.10008.1.2.5", rle, false},
      {"lossless JPEG with offsets", "1.2.840.10008.1.2.4.70", lossless, true},
      {"lossless JPEG without", "1.2.840.10008.1.2.4.57", lossless, false},
  };
  for (const auto& c : cases)
    for (int index = 0; index < frames; ++index) {
      SCOPED_TRACE(testing::Message() << c.Name << ", frame " << index);
      TDataSet d;
      header(d);
      // Encapsulated appends to the header already in d and returns the complete data set.
      const Bytes file = File(c.Syntax, Encapsulated(c.Fragments, c.Table, d));
      TDecoded got, want;
      Decode(file, got, index);
      // The same frame is taken from the uncompressed file, so a wrong frame choice shows up as
      // well as a wrong decoder.
      Decode(reference, want, index);
      ASSERT_TRUE(got.Ok && want.Ok);
      ASSERT_EQ(got.Bitmap.PixelFormat(), ie16g);
      for (int y = 0; y < h; ++y) EXPECT_EQ(Row16(got.Bitmap, y), Row16(want.Bitmap, y));
      EXPECT_EQ(got.Params.DICOM_Compression(), std::string(c.Syntax) == "1.2.840.10008.1.2.5" ? iedcRLE
                                                : std::string(c.Syntax) == "1.2.840.10008.1.2.4.70" ? iedcLSJPEG1
                                                                                                    : iedcLSJPEG2);
    }

  // One frame in two fragments: they are joined.
  TDataSet split;
  split.Image(w, h, 16).US(0x0028, 0x0101, {12}).Text(0x0028, 0x1050, "DS", "2048").Text(0x0028, 0x1051, "DS", "4096");
  const Bytes& whole = lossless[0];
  // The cut is at an even offset, because Encapsulated would add a zero byte to an odd first
  // fragment and that byte would land in the middle of the joined JPEG stream.
  const Bytes first(whole.begin(), whole.begin() + 30), second(whole.begin() + 30, whole.end());
  TDecoded joined, want;
  Decode(File("1.2.840.10008.1.2.4.70", Encapsulated({first, second}, false, split)), joined);
  Decode(reference, want);
  ASSERT_TRUE(joined.Ok);
  // The last row needs the data at the end of the second fragment, so it would be wrong if only
  // the first were decoded.
  EXPECT_EQ(Row16(joined.Bitmap, h - 1), Row16(want.Bitmap, h - 1));
}

// JPEG-LS frames in every layout CharLS writes give the picture of their uncompressed twin (near-lossless
// ones within their NEAR).
TEST(Dicom, JpegLsFramesGiveTheUncompressedPicture) {
  const struct {
    const char* Name;
    ietest::TJpegLsSpec Spec;
    const char* Photometric;
  } cases[] = {
      {"8-bit grey", {.Width = 7, .Height = 5, .Bits = 8}, "MONOCHROME2"},
      {"12-bit grey", {.Width = 7, .Height = 5, .Bits = 12}, "MONOCHROME2"},
      {"16-bit grey", {.Width = 7, .Height = 5, .Bits = 16}, "MONOCHROME1"},
      {"RGB, one scan a component", {.Width = 7, .Height = 5, .Components = 3, .Interleave = 0}, "RGB"},
      {"RGB, line interleaved", {.Width = 7, .Height = 5, .Components = 3, .Interleave = 1}, "RGB"},
      {"RGB, sample interleaved", {.Width = 7, .Height = 5, .Components = 3, .Interleave = 2}, "RGB"},
      {"near-lossless 12-bit", {.Width = 7, .Height = 5, .Bits = 12, .Near = 3}, "MONOCHROME2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const ietest::TJpegLsSpec& spec = c.Spec;
    const int allocated = spec.Bits > 8 ? 16 : 8;
    auto header = [&](TDataSet& d) {
      d.Image(spec.Width, spec.Height, allocated, c.Photometric, spec.Components).US(0x0028, 0x0101, {uint16_t(spec.Bits)});
      d.Text(0x0028, 0x1050, "DS", std::to_string(1 << (spec.Bits - 1))).Text(0x0028, 0x1051, "DS", std::to_string(1 << spec.Bits));
    };
    TDataSet plain;
    header(plain);
    Bytes samples;
    for (int y = 0; y < spec.Height; ++y)
      for (int x = 0; x < spec.Width; ++x)
        for (int k = 0; k < spec.Components; ++k) {
          const uint16_t v = ietest::JpegLsSample(spec, x, y, k);
          samples.push_back(static_cast<uint8_t>(v));
          if (allocated == 16) samples.push_back(static_cast<uint8_t>(v >> 8));
        }
    plain.Raw(0x7FE0, 0x0010, "OB", samples);
    TDataSet ls;
    header(ls);
    const Bytes stream = ietest::EncodeJpegLs(spec);
    ASSERT_FALSE(stream.empty());
    TDecoded got, want;
    Decode(File(spec.Near ? "1.2.840.10008.1.2.4.81" : "1.2.840.10008.1.2.4.80", Encapsulated({stream}, false, ls)), got);
    Decode(File(kExplicitLE, plain.Out), want);
    ASSERT_TRUE(got.Ok);
    ASSERT_TRUE(want.Ok);
    ASSERT_EQ(got.Bitmap.PixelFormat(), want.Bitmap.PixelFormat());
    const int bytes = IEBitsPerPixel[got.Bitmap.PixelFormat()] / 8;
    // The window spans the whole range: 8-bit output steps by one per sample, 16-bit by 16 for 12 bits.
    const int tolerance = spec.Near * (allocated == 16 ? 65536 >> spec.Bits : 1);
    int worst = 0;
    for (int y = 0; y < spec.Height; ++y) {
      const auto* g = static_cast<const uint8_t*>(got.Bitmap.GetScanline(y));
      const auto* w = static_cast<const uint8_t*>(want.Bitmap.GetScanline(y));
      for (int i = 0; i < spec.Width * bytes; i += allocated == 16 && spec.Components == 1 ? 2 : 1) {
        const int a = allocated == 16 && spec.Components == 1 ? g[i] | g[i + 1] << 8 : g[i];
        const int b = allocated == 16 && spec.Components == 1 ? w[i] | w[i + 1] << 8 : w[i];
        worst = std::max(worst, std::abs(a - b));
      }
    }
    EXPECT_LE(worst, tolerance);
  }
  // A stream that is not JPEG-LS, and one cut short, fail with their reason.
  const Bytes small = ietest::EncodeJpegLs({});
  for (const Bytes& bad : {Bytes(40, 7), Bytes(small.begin(), small.begin() + 30)}) {
    TDataSet d;
    d.Image(5, 3, 8);
    const Bytes file = File("1.2.840.10008.1.2.4.80", Encapsulated({bad}, false, d));
    vcl::TReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    TIOParams params(nullptr);
    TIEBitmap bitmap;
    bool aborting = false;
    std::string reason;
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.Reason = &reason;
    DecodeDicom(s, params, &bitmap, false, progress);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(reason.rfind("JPEG-LS: ", 0), 0u) << reason;
  }
}

// Frames of one bit a pixel are packed without padding: frame 1 of 3 x 3 pixels starts at bit 9.
TEST(Dicom, BitFramesAreFoundByTheirBitOffset) {
  // Frame 0 all set, frame 1 only its first pixel, frame 2 only its last: 27 bits.
  const uint32_t bits = 0x1FFu | 1u << 9 | 1u << 26;
  TDataSet d;
  d.Image(3, 3, 1).Text(0x0028, 0x0008, "IS", "3");
  d.Raw(0x7FE0, 0x0010, "OB", {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)});
  const Bytes file = File(kExplicitLE, d.Out);
  const uint8_t want[3][3] = {{0xE0, 0xE0, 0xE0}, {0x80, 0, 0}, {0, 0, 0x20}};
  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    TDecoded out;
    Decode(file, out, index);
    ASSERT_TRUE(out.Ok);
    ASSERT_EQ(out.Bitmap.PixelFormat(), ie1g);
    for (int y = 0; y < 3; ++y) EXPECT_EQ(*static_cast<uint8_t*>(out.Bitmap.GetScanline(y)) & 0xE0, want[index][y]);
  }
}

// Colour is shown as stored unless the data set gives a window; 32-bit samples by their high half.
TEST(Dicom, ColourWithoutAWindowIsShownAsStored) {
  for (const int planar : {0, 1}) {
    SCOPED_TRACE(planar);
    TDataSet d;
    d.Image(2, 1, 8, "RGB", 3).US(0x0028, 0x0006, {uint16_t(planar)});
    d.Raw(0x7FE0, 0x0010, "OB", {10, 20, 30, 40, 50, 60});
    TDecoded out;
    Decode(File(kExplicitLE, d.Out), out);
    ASSERT_TRUE(out.Ok);
    const TRGB px = out.Bitmap.GetPixels_ie24RGB(1, 0);
    EXPECT_EQ(px.r, planar ? 20 : 40);
    EXPECT_EQ(px.b, 60);
  }
  TDataSet wide;
  wide.Image(1, 1, 32, "RGB", 3);
  wide.Raw(0x7FE0, 0x0010, "OB", {0x11, 0x22, 0x33, 0x44, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x80});
  TDecoded w;
  Decode(File(kExplicitLE, wide.Out), w);
  ASSERT_TRUE(w.Ok);
  ASSERT_EQ(w.Bitmap.PixelFormat(), ie48RGB);
  const auto* rgb = static_cast<const uint16_t*>(w.Bitmap.GetScanline(0));
  EXPECT_EQ(rgb[0], 0x4433);
  EXPECT_EQ(rgb[1], 0xFFFF);
  EXPECT_EQ(rgb[2], 0x8000);
}

// A JPEG 2000 code stream that calls its samples unsigned while the data set says signed: the samples are
// two's complement values, windowed as such.
TEST(Dicom, Jpeg2000SamplesAreSignedWhenEitherSaysSo) {
  const std::vector<int16_t> values = {-100, -1, 0, 50, 100, 3};
  const Bytes j2k = ietest::EncodeJ2k({.Width = 3, .Height = 2, .Comps = {{.Prec = 16}}},
                                      [&](int, uint32_t x, uint32_t y) { return int32_t(uint16_t(values[y * 3 + x])); });
  for (const bool signedCodeStream : {false, true}) {
    SCOPED_TRACE(signedCodeStream);
    const Bytes stream = signedCodeStream ? ietest::EncodeJ2k({.Width = 3, .Height = 2, .Comps = {{.Prec = 16, .Signed = true}}},
                                                              [&](int, uint32_t x, uint32_t y) { return int32_t(values[y * 3 + x]); })
                                          : j2k;
    TDataSet d;
    d.Image(3, 2, 16).US(0x0028, 0x0103, {1});
    d.Text(0x0028, 0x1050, "DS", "0").Text(0x0028, 0x1051, "DS", "201");
    TDecoded out;
    Decode(File("1.2.840.10008.1.2.4.90", Encapsulated({stream}, false, d)), out);
    ASSERT_TRUE(out.Ok);
    // Window -100..100: -100 is black, 100 white, 0 the middle.
    EXPECT_EQ(Row16(out.Bitmap, 0)[0], 0);
    EXPECT_EQ(Row16(out.Bitmap, 1)[1], 65535);
    EXPECT_NEAR(Row16(out.Bitmap, 0)[2], 32767, 400);
  }
}

TEST(Dicom, DamagedEncapsulatedFramesFail) {
  constexpr int w = 4, h = 3;
  const std::vector<uint16_t> v(w * h, 1000);
  auto file = [&](const std::vector<Bytes>& Fragments, bool Table, const char* Syntax, int Frames = 1) {
    TDataSet d;
    d.Image(w, h, 16).Text(0x0028, 0x0008, "IS", std::to_string(Frames));
    return File(Syntax, Encapsulated(Fragments, Table, d));
  };
  const char* rle = "1.2.840.10008.1.2.5";
  TDecoded ok;
  // The undamaged frame must decode first; otherwise the failures below could come from the
  // builder and not from the damage.
  Decode(file({RleFrame(v, w)}, true, rle), ok);
  EXPECT_TRUE(ok.Ok);
  Bytes cut = file({RleFrame(v, w)}, true, rle);
  // The last 8 bytes are the sequence delimiter, so 12 more come off the fragment, leaving 82 of
  // its stated 94.
  cut.resize(cut.size() - 20);  // the fragment ends beyond the stream
  const struct {
    const char* Name;
    Bytes File;
    int Index;
  } cases[] = {
      {"an RLE segment that decodes short", file({RleFrame(v, w, true)}, true, rle), 0},
      {"a fragment beyond the stream", cut, 0},
      {"a frame beyond the fragments", file({RleFrame(v, w), RleFrame(v, w)}, false, rle, 3), 2},
      {"lossless JPEG that ends early", file({Bytes{0xFF, 0xD8, 0xFF, 0xC3, 0, 11, 8, 0, 3, 0, 4, 1, 1, 0x11, 0}}, false,
                                              "1.2.840.10008.1.2.4.70"), 0},
      {"an MPEG syntax", file({RleFrame(v, w)}, false, "1.2.840.10008.1.2.4.100"), 0},
  };
  // The third case states three frames but has two fragments, so index 2 is not limited and must
  // fail. The JPEG case has a complete frame header for 4 x 3 pixels and then stops before any
  // scan.
  for (const auto& c : cases) {
    TDecoded d;
    Decode(c.File, d, c.Index);
    EXPECT_FALSE(d.Ok) << c.Name;
  }
}

TEST(Dicom, SettingsKeepThePixelDataElementAndChooseTheWindow) {
  TDataSet d;
  d.Image(2, 1, 16).US(0x0028, 0x0101, {10}).Words(0x7FE0, 0x0010, {0, 1023});
  // Placed behind the pixel data, so it is listed only when the reader goes on past that element.
  d.Text(0x0040, 0x0100, "LO", "after the pixels");
  const Bytes f = File(kExplicitLE, d.Out);
  TIEGlobalSettings& settings = IEGlobalSettings();
  TDecoded plain;
  Decode(f, plain);
  ASSERT_TRUE(plain.Ok);
  EXPECT_EQ(plain.Params.DICOM_Tags()->IndexOf(0x7FE0, 0x0010), -1);  // parsing stops at the pixel data
  EXPECT_EQ(plain.Params.DICOM_Tags()->IndexOf(0x0040, 0x0100), -1);
  settings.SetDICOMKeepMainImageTag(true);
  settings.SetDICOMWindowingStrategy(iewsCalculateFromBitsStored);
  TDecoded kept;
  Decode(f, kept);
  // Both settings are global to the process. They are set back before the next ASSERT, which would
  // leave the test on failure and carry them into later tests.
  settings.SetDICOMKeepMainImageTag(false);
  settings.SetDICOMWindowingStrategy(iewsUseProvidedPixelRanges);
  ASSERT_TRUE(kept.Ok);
  const TIEDicomTags::Tag* pixels = kept.Params.DICOM_Tags()->FindTag(0x7FE0, 0x0010);
  ASSERT_NE(pixels, nullptr);
  // Two pixels of 16 bits: the kept tag holds the raw bytes of the element.
  EXPECT_EQ(pixels->Data.size(), 4u);
  EXPECT_EQ(kept.Params.DICOM_Tags()->GetTagString(0x0040, 0x0100), "after the pixels");
  // Window 512/1024 from the bits stored: a = 0, b = 1023.
  EXPECT_DOUBLE_EQ(kept.Params.DICOM_WindowCenter, 512);
  EXPECT_DOUBLE_EQ(kept.Params.DICOM_WindowWidth, 1024);
  EXPECT_EQ(Row16(kept.Bitmap, 0), (std::vector<uint16_t>{0, 65535}));
}

TEST(Dicom, LoadsThroughTheComponent) {
  const Bytes f = File(kExplicitLE, MultiFrame(3).Out);
  vcl::TReadOnlyMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
  TImageIO io;
  // The index has to be set before the load; frame 1 holds 10 x 1 + 5 = 15.
  io.Params().SetImageIndex(1);
  ASSERT_TRUE(io.LoadFromStreamDICOM(s));
  EXPECT_EQ(io.Params().FileType, iftDICOM);
  EXPECT_EQ(io.IEBitmap()->Width(), 1);
  EXPECT_EQ(*static_cast<uint8_t*>(io.IEBitmap()->GetScanline(0)), 15);
}

TEST(Dicom, DictionaryKnowsStandardAndRepeatingElements) {
  EXPECT_STREQ(DicomDictionaryVR(0x0028, 0x0010), "US");
  EXPECT_STREQ(DicomDictionaryVR(0x0008, 0x1140), "SQ");
  // "xs" stands for US or SS; which one applies depends on the pixel representation of the data
  // set.
  EXPECT_STREQ(DicomDictionaryVR(0x0028, 0x0106), "xs");
  EXPECT_STREQ(DicomDictionaryVR(0x6002, 0x3000), "OW");  // overlay data, a repeating group
  EXPECT_STREQ(DicomDictionaryVR(0x0029, 0x0010), "LO");  // a private creator
  EXPECT_STREQ(DicomDictionaryVR(0x0011, 0x0000), "UL");  // a group length
  // The meaning of a private element is known only to its creator, so a null pointer is returned
  // and callers must check for it.
  EXPECT_EQ(DicomDictionaryVR(0x0029, 0x1010), nullptr);  // private data
}

// As the window opens a file: the format from the extension, by content when that load fails.
bool LoadDicom(const std::string& Path, int Index, TIEBitmap& Out) {
  TImageIO io;
  // The picture is loaded straight into the caller's bitmap, which outlives the local component.
  io.SetAttachedIEBitmap(&Out);
  io.Params().SetImageIndex(Index);
  return io.LoadFromFile(Path, true);
}

int FramesOf(const std::string& Path) {
  vcl::TFileStream s(Path, vcl::fmOpenRead);
  // A file that reports no frames still counts as one picture here, so the result is at least 1.
  return std::max(DicomFrameCount(s), 1);
}

TEST(DicomConformance, CorpusMatchesManifest) { ietest::CheckManifest("dicom", {"dicom"}, LoadDicom, FramesOf); }

}  // namespace
}  // namespace ie
