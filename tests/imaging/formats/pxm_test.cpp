// Portable map (P1-P6) and wireless bitmap reading.
#include "imaging/formats/pxm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {
namespace {

using TDecoder = void (*)(vcl::TStream&, TIEBitmap*, TIOParams&, bool, TProgressRec&);

// Collects what one decode leaves behind. When a test passes the same object to Read again, Ok is
// replaced but Percents keeps growing, because Read never clears it.
struct TRead {
  bool Ok = false;
  std::string Reason;
  TIEBitmap Bitmap;
  TIOParams Params{nullptr};
  std::vector<int> Percents;
};

// Decoders return nothing, so failure shows only through the flag that progress.Aborting points
// to, and Ok is its inverse. The flag and the progress record live on this stack frame and serve
// just this one call. Preview asks for the parameters without pixels, Native for the file's own
// sample depth.
void Read(TDecoder Decode, const std::string& Data, TRead& Out, bool Preview = false, bool Native = false) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &Out.Reason;
  progress.OnProgress = [&Out](vcl::TObject*, int Percent) { Out.Percents.push_back(Percent); };
  // Set on every call, so a value that a test put into Out.Params.NativePixelFormat beforehand is
  // lost.
  Out.Params.NativePixelFormat = Native;
  Decode(s, &Out.Bitmap, Out.Params, Preview, progress);
  Out.Ok = !aborting;
}

// Appends one char per value, so zero bytes stay inside the string and count in its size. A plain
// literal turned into a string would end at the first zero.
std::string Bytes(std::initializer_list<int> Values) {
  std::string s;
  for (int v : Values) s += static_cast<char>(v);
  return s;
}

// The grey of each pixel of an ie24RGB row (the three channels must agree) or the bits of an ie1g row.
std::vector<int> Row(TIEBitmap& Bitmap, int y) {
  std::vector<int> v;
  for (int x = 0; x < Bitmap.Width(); ++x) {
    // An ie1g pixel is returned as its raw bit, so 1 stands for white here while grey rows give 0
    // to 255.
    if (Bitmap.PixelFormat() == ie1g) {
      v.push_back(Bitmap.GetPixels_ie1g(x, y));
      continue;
    }
    const TRGB c = Bitmap.GetPixels_ie24RGB(x, y);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The row is still completed with the red channel.
    EXPECT_TRUE(c.r == c.g && c.g == c.b) << "pixel " << x << "," << y << " is not grey";
    v.push_back(c.r);
  }
  return v;
}

TEST(PxmReader, BitmapsPlainWithAndWithoutSpacesAndRaw) {
  // In a plain bitmap each digit is a pixel of its own, so "010101" fills two rows of three. The
  // last file also puts a tab, a letter and a line break between digits, and all of them are
  // skipped.
  const char* files[] = {"P1\n3 2\n0 1 0\n1 0 1\n", "P1\n3 2\n010101", "P1 3 2 0\t1x0\r\n101"};
  for (const char* f : files) {
    TRead r;
    Read(DecodePxm, f, r);
    ASSERT_TRUE(r.Ok) << f;
    EXPECT_EQ(r.Bitmap.PixelFormat(), ie1g);
    EXPECT_EQ(Row(r.Bitmap, 0), (std::vector<int>{1, 0, 1})) << f;  // "0" is white
    EXPECT_EQ(Row(r.Bitmap, 1), (std::vector<int>{0, 1, 0})) << f;
    EXPECT_EQ(r.Params.BitsPerSample, 1);
    EXPECT_EQ(r.Params.SamplesPerPixel, 1);
  }
  // Raw rows take ceil(width / 8) bytes; 1 is black.
  TRead r;
  // Nine pixels need two bytes a row. In the second row 0x7F gives one clear bit and seven set
  // ones, and the top bit of 0x00 is the ninth pixel. After inversion that reads 1, seven zeros,
  // 1.
  Read(DecodePxm, "P4\n9 2\n" + Bytes({0x80, 0x80, 0x7F, 0x00}), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Row(r.Bitmap, 0), (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(Row(r.Bitmap, 1), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(PxmReader, GreySamplesScaleByMaxval) {
  struct Case {
    std::string File;
    std::vector<int> Grey;
  };
  // Scaling is sample * 255 / maxval, rounded down: 7 of 15 gives 119, and 0x01FF of 1023 gives
  // 511 * 255 / 1023 = 127. Raw samples take two bytes, high byte first, once maxval is above 255.
  // With 65535 the result for 0xABCD equals its high byte.
  const Case cases[] = {
      {"P2 3 1 15 15 7 0", {255, 119, 0}},
      {"P2 3 1 255 200 x 300", {200, 0, 255}},  // a token that is no number is 0; samples above maxval saturate
      {"P5 3 1 15\n" + Bytes({15, 7, 0}), {255, 119, 0}},
      {"P5 2 1 255\n" + Bytes({200, 1}), {200, 1}},
      {"P5 2 1 1023\n" + Bytes({0x03, 0xFF, 0x01, 0xFF}), {255, 127}},
      {"P5 1 1 65535\n" + Bytes({0xAB, 0xCD}), {0xAB}},
  };
  for (const Case& c : cases) {
    TRead r;
    Read(DecodePxm, c.File, r);
    ASSERT_TRUE(r.Ok) << c.File;
    EXPECT_EQ(r.Bitmap.PixelFormat(), ie24RGB);
    EXPECT_EQ(Row(r.Bitmap, 0), c.Grey) << c.File;
    EXPECT_EQ(r.Params.SamplesPerPixel, 1);
  }
}

TEST(PxmReader, NativeSixteenBitGreyScalesToFullRange) {
  TRead r;
  // The third sample, 0x0400, is 1024 and so one above maxval. It must stop at 65535 and not wrap
  // round in 16 bits.
  Read(DecodePxm, "P5 3 1 1023\n" + Bytes({0x03, 0xFF, 0x01, 0xFF, 0x04, 0x00}), r, false, true);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie16g);
  EXPECT_EQ(r.Bitmap.GetPixels_ie16g(0, 0), 65535);
  // The division rounds down: 33488385 / 1023 gives 32735.
  EXPECT_EQ(r.Bitmap.GetPixels_ie16g(1, 0), 511 * 65535 / 1023);
  EXPECT_EQ(r.Bitmap.GetPixels_ie16g(2, 0), 65535);  // above maxval
  EXPECT_EQ(r.Params.BitsPerSample, 16);
}

TEST(PxmReader, ColourSamples) {
  // Plain RGB is scaled, raw RGB is not (maxval 100 keeps 100), raw 16-bit keeps its high bytes.
  struct Case {
    std::string File;
    // TRGB lists blue first, so the expected values stand in the reverse order of the samples in
    // the file.
    TRGB First, Second;
    int Bits;
  };
  // In the plain file 100 50 0 becomes red 255, green 127 (127.5 rounded down) and blue 0, written
  // {0, 127, 255}. The 16-bit file gives 0x12 for 0x1234, and 1 for the byte pair 1, 0.
  const Case cases[] = {
      {"P3 2 1 100 100 50 0 1 2 3", {0, 127, 255}, {7, 5, 2}, 8},
      {"P6 2 1 100\n" + Bytes({100, 50, 0, 1, 2, 3}), {0, 50, 100}, {3, 2, 1}, 8},
      {"P6 2 1 65535\n" + Bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 1, 0, 2, 0, 3, 0}), {0x9A, 0x56, 0x12}, {3, 2, 1},
       16},
  };
  for (const Case& c : cases) {
    TRead r;
    Read(DecodePxm, c.File, r);
    ASSERT_TRUE(r.Ok) << c.File;
    ASSERT_EQ(r.Bitmap.PixelFormat(), ie24RGB);
    EXPECT_EQ(r.Bitmap.GetPixels_ie24RGB(0, 0), c.First) << c.File;
    EXPECT_EQ(r.Bitmap.GetPixels_ie24RGB(1, 0), c.Second) << c.File;
    EXPECT_EQ(r.Params.BitsPerSample, c.Bits);
    EXPECT_EQ(r.Params.SamplesPerPixel, 3);
  }
  TRead r;
  // All three samples exceed the maxval of 1000, yet they come back unchanged. TRGB48 lists red
  // first, unlike TRGB, so the expected values follow file order.
  Read(DecodePxm, "P6 1 1 1000\n" + Bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}), r, false, true);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie48RGB);
  EXPECT_EQ(r.Bitmap.GetPixels_ie48RGB(0, 0), (TRGB48{0x1234, 0x5678, 0x9ABC}));  // not scaled
}

TEST(PxmReader, CommentsBeforeAndBetweenTheNumbers) {
  TRead r;
  // A comment may follow a number directly: in "1#third" the mark also ends the height. Blanks
  // around the text are trimmed, and a lone "#" still adds an empty entry.
  Read(DecodePxm, "P2\n#  first one \n2 # second\n1#third\n#\n255\n7 8", r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Params.PXM_Comments, (std::vector<std::string>{"first one", "second", "third", ""}));
  EXPECT_EQ(Row(r.Bitmap, 0), (std::vector<int>{7, 8}));
  // Comments of an earlier read are cleared.
  Read(DecodePxm, "P2 1 1 255 9", r);
  EXPECT_TRUE(r.Params.PXM_Comments.empty());
}

TEST(PxmReader, DataStartsAfterOneSeparator) {
  // The byte after maxval is the only separator: a blank that follows it is already a sample.
  TRead r;
  // The header asks for two samples and gets the second line feed, value 10, and the 9. Skipping
  // all white space after maxval would leave the data one byte short.
  Read(DecodePxm, "P5 2 1 255\n\n" + Bytes({9}), r);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Row(r.Bitmap, 0), (std::vector<int>{'\n', 9}));
}

TEST(PxmReader, ParametersAndPreview) {
  TRead r;
  // A colour map and a resolution are planted first, to show that the read resets parameters this
  // format does not carry.
  r.Params.InitColorMap(4, nullptr);
  r.Params.SetDpi(72);
  // The stream ends right after the header, so the read can succeed only if a preview asks for no
  // samples.
  Read(DecodePxm, "P5 4 3 255\n", r, true);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Bitmap.Width(), 0);  // nothing allocated
  EXPECT_EQ(r.Params.Width(), 4);
  EXPECT_EQ(r.Params.Height(), 3);
  EXPECT_EQ(r.Params.OriginalWidth, 4);
  EXPECT_EQ(r.Params.OriginalHeight, 3);
  EXPECT_EQ(r.Params.ImageCount(), 1);
  EXPECT_EQ(r.Params.ColorMapCount(), 0);
  EXPECT_EQ(r.Params.DpiX(), IEGlobalSettings().DefaultDpiX());
}

TEST(PxmReader, FailuresOfTheHeader) {
  // These cover a zero width or height, a maxval of 0 or one above 65535, an unknown magic,
  // headers that stop early and sizes too large for 32 bits. The "x" in place of a maxval reads as
  // 0 and is refused for that reason.
  const char* files[] = {"P5 0 2 255\n",     "P5 2 0 255\n", "P5 2 2 65536\n", "P5 2 2 0\n", "P2 1 1 x 1",
                         "P7 2 2 255\n",     "P5 2",         "P5 2 2",         "",           "P632 35888888863 2!\n",
                         "P4 99999999999 1"};
  for (const char* f : files) {
    TRead r;
    Read(DecodePxm, f, r);
    EXPECT_FALSE(r.Ok) << f;
  }
}

// Data that ends inside the picture fails the read, keeping the rows above the one it ends in (the rest
// of that row reads as 0) for a partial write.
TEST(PxmReader, ShortDataFailsKeepingTheRowsDecoded) {
  // The decoder is part of each case, so portable maps and wireless bitmaps are held to the same
  // rule. In the P3 case one whole pixel arrives for a row of two: no row counts as whole, and the
  // row reads 7, 0. The 0x40 of the P4 case has the bits 01, which invert to 1, 0.
  const struct {
    TDecoder Decode;
    std::string Data;  // two rows of two pixels, cut
    int WholeRows;
    std::vector<int> FirstRow;
  } cases[] = {
      {DecodePxm, "P1 2 2 0 1 1", 1, {1, 0}},
      {DecodePxm, "P2 2 2 255 10 20", 1, {10, 20}},
      {DecodePxm, "P3 2 2 255 7 7 7", 0, {7, 0}},
      {DecodePxm, "P4 2 2 " + Bytes({0x40}), 1, {1, 0}},
      {DecodePxm, "P5 2 2 255\n" + Bytes({50, 60, 70}), 1, {50, 60}},
      {DecodePxm, "P5 2 2 65535\n" + Bytes({50, 50, 60, 60, 70}), 1, {50, 60}},
      {DecodePxm, "P6 2 2 255\n" + Bytes({9, 9, 9}), 0, {9, 0}},
      {DecodeWbmp, Bytes({0, 0, 2, 2, 0x80}), 1, {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Data);
    TRead r;
    Read(c.Decode, c.Data, r);
    EXPECT_FALSE(r.Ok);
    // The number in the reason is a count of whole rows, not the index of the row that broke off.
    EXPECT_EQ(r.Reason, "truncated after row " + std::to_string(c.WholeRows));
    EXPECT_EQ(r.Params.DecodedRows, c.WholeRows);
    EXPECT_FALSE(r.Params.DecodedRowsAtBottom);
    EXPECT_EQ(Row(r.Bitmap, 0), c.FirstRow);
  }
}

TEST(PxmReader, ProgressAfterEveryRow) {
  TRead r;
  Read(DecodePxm, "P5 1 4 255\n" + Bytes({1, 2, 3, 4}), r);
  // Each report comes after its row, so four rows step by 25 and end at 100.
  EXPECT_EQ(r.Percents, (std::vector<int>{25, 50, 75, 100}));
  TRead plain;
  Read(DecodePxm, "P1 1 4 0 0 0 0", plain);  // plain bitmaps skip the last row
  EXPECT_EQ(plain.Percents, (std::vector<int>{25, 50, 75}));

  // An abort asked for by the handler does not stop the rows.
  const std::string data = "P5 1 4 255\n" + Bytes({1, 2, 3, 4});
  // The decoder is called directly because the handler in Read only records percentages and cannot
  // ask for an abort.
  vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  bool aborting = false;
  int reports = 0;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.OnProgress = [&](vcl::TObject*, int) {
    ++reports;
    // The flag is set on the first report, so four reports and a decoded last row show that the
    // decoder went on regardless.
    aborting = true;
  };
  TIEBitmap bmp;
  TIOParams params(nullptr);
  DecodePxm(s, &bmp, params, false, progress);
  EXPECT_EQ(reports, 4);
  EXPECT_EQ(Row(bmp, 3), (std::vector<int>{4}));
}

TEST(PxmProbe, MagicAndPositiveSize) {
  struct Case {
    const char* Data;
    bool Expected;
  };
  // Width and height are enough for a positive answer, with comments skipped on the way. "P6 2"
  // fails because its height is absent.
  const Case cases[] = {{"P6 2 2 255", true}, {"P1\n# c\n1 1", true},  {"P7 2 2", false},
                        {"P6 0 2", false},    {"P6 2", false},         {"P6", false}};
  for (const Case& c : cases) {
    vcl::TReadOnlyMemoryStream s(c.Data, static_cast<int64_t>(std::string(c.Data).size()));
    EXPECT_EQ(ProbePxm(s), c.Expected) << c.Data;
    // The position must be back at the start after a refusal too, so that another probe or the
    // decoder sees the whole stream.
    EXPECT_EQ(s.Position(), 0);
  }
}

// --- wireless bitmaps

TEST(WbmpReader, RowsOfWholeBytesOneIsWhite) {
  TRead r;
  // After two zero bytes come width 9 and height 2. The picture bytes are those of the P4 test,
  // but here a set bit is white, so the rows come out inverted against that test.
  Read(DecodeWbmp, Bytes({0, 0, 9, 2, 0x80, 0x80, 0x7F, 0x00}), r);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie1g);
  EXPECT_EQ(Row(r.Bitmap, 0), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Row(r.Bitmap, 1), (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(r.Params.BitsPerSample, 1);
  EXPECT_EQ(r.Params.SamplesPerPixel, 1);
  EXPECT_EQ(r.Params.ImageCount(), 1);
  // The figure here is the row index over the height, 0/2 and 1/2, so unlike the raw portable maps
  // it begins at 0 and does not reach 100.
  EXPECT_EQ(r.Percents, (std::vector<int>{0, 50}));
}

TEST(WbmpReader, MultiByteSizes) {
  TRead r;
  // Sizes hold seven bits a byte, with the top bit set on all but the last. 0x81 0x00 is 1 * 128 +
  // 0, and 0x82 0x80 0x01 is 2 * 16384 + 0 * 128 + 1.
  Read(DecodeWbmp, Bytes({0, 0, 0x81, 0x00, 0x82, 0x80, 0x01}), r, true);  // 128 x 32769
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Params.Width(), 128);
  EXPECT_EQ(r.Params.Height(), 32769);
  EXPECT_EQ(r.Bitmap.Width(), 0);
}

TEST(WbmpReader, FailuresOfTheHeader) {
  // The first two files would be complete 1 x 1 pictures but for a nonzero byte among the first
  // two. The next ones have a zero width, a zero height and no size at all.
  const std::string files[] = {Bytes({1, 0, 1, 1, 0}),  Bytes({0, 1, 1, 1, 0}), Bytes({0, 0, 0, 1, 0}),
                               Bytes({0, 0, 1, 0}),     Bytes({0, 0}),
                               Bytes({0, 0, 0x84, 0xE2, 0xAD, 0x01, 1})};  // width 10000001
  for (const std::string& f : files) {
    TRead r;
    Read(DecodeWbmp, f, r);
    EXPECT_FALSE(r.Ok);
  }
}

}  // namespace
}  // namespace ie
