// Damaged files say why they fail, in the format's own terms, through the load component: the reason the
// reader records is what TImageIO::FailureReason gives after the load, and nothing once a load succeeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/io/ieimageio.h"
#include "support/gif_build.h"
#include "support/reader_fixtures.h"
#include "tests/imaging/io/io_test_bytes.h"

namespace ie::test {
namespace {

// Takes the length from the string, so zero bytes inside it are kept, as the BMP case below needs.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Works on its own copy, so one fixture can be cut at several lengths. Keep has to be at most the
// file's size, since resize would otherwise append zeros.
Bytes Cut(Bytes File, size_t Keep) {
  File.resize(Keep);
  return File;
}

TEST(FailureReasons, DamagedFilesOfEachReaderSayWhy) {
  const Bytes gif = ietest::ReaderFixture(iftGIF);
  const struct {
    const char* Name;
    Bytes File;
    TIOFileType Format;
    // Frame to load, counted from 0; index 3 of a file with one cursor is out of range.
    int Index;
    // Compared as a whole, so a reworded message in a reader has to be changed here too.
    const char* Reason;
  } cases[] = {
      {"GIF cut before its first frame", Cut(gif, 40), iftGIF, 0, "the file holds no frame"},
      {"GIF cut inside its first frame", Cut(gif, 43), iftGIF, 0, "frame 0 breaks off after 0 of 6 rows"},
      {"GIF of a signature only", Text("GIF89a"), iftGIF, 0, "no GIF screen descriptor"},
      {"GIF of a frame 0 pixels wide", ietest::TGifBuilder().Screen(2, 2).Frame(0, 0, 0, 2, {}).Trailer(), iftGIF, 0,
       "frame 0 declares an empty picture of 0 x 2"},
      {"PGM with a maximum value of 0", Text("P5 2 2 0\n\1\2\3\4"), iftPXM, 0, "declares a maximum value of 0"},
      {"PGM of no columns", Text("P5 0 2 255\n"), iftPXM, 0, "declares a picture of 0 x 2"},
      {"WBMP of type 1", Bytes{1, 0, 2, 2, 0, 0}, iftWBMP, 0, "type 1 is not read"},
      {"TGA of image type 5", ByteWriter().u8(0).u8(0).u8(5).zeros(9).u16(2).u16(2).u8(24).u8(0).zeros(12).bytes(),
       iftTGA, 0, "image type 5 of 24 bits a pixel is not read"},
      {"DCX without its page table", Bytes(16, 0), iftDCX, 0, "no page table"},
      {"PCX cut inside its header", Cut(ietest::ReaderFixture(iftPCX), 100), iftPCX, 0, "the header is cut short"},
      {"cursor beyond the last", ietest::ReaderFixture(iftCUR), iftCUR, 3, "there is no cursor 3 (the file has 1)"},
      {"BMP without its signature", Text("XX" + std::string(60, '\0')), iftBMP, 0, "no bitmap signature"},
  };
  for (const auto& c : cases) {
    // A new component for each case, so that no reason is left from the one before.
    TImageIO io;
    // Set before the load, which takes the frame to read from it.
    io.Params().SetImageIndex(c.Index);
    // The format is named outright, so even bytes without a signature reach the reader whose
    // message is expected.
    EXPECT_FALSE(io.LoadFromBuffer(c.File.data(), static_cast<int64_t>(c.File.size()), c.Format)) << c.Name;
    EXPECT_EQ(io.FailureReason(), c.Reason) << c.Name;
  }
  // A load that succeeds after a failed one has no reason.
  TImageIO io;
  EXPECT_FALSE(io.LoadFromBuffer(gif.data(), 40, iftGIF));
  // Makes sure there is a reason to clear; otherwise the last check would prove nothing.
  EXPECT_FALSE(io.FailureReason().empty());
  EXPECT_TRUE(io.LoadFromBuffer(gif.data(), static_cast<int64_t>(gif.size()), iftGIF));
  EXPECT_EQ(io.FailureReason(), "");
}

}  // namespace
}  // namespace ie::test
