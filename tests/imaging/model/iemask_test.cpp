/*
 * Checks TIEMask, a 1-bit or 8-bit image mask, and then its exchange with TIEBitmap in both
 * directions. A mask keeps three things that can change separately: pixel memory that comes on
 * first use, the box X1, Y1, X2, Y2 around written pixels, and the Full flag. SetPixel grows the
 * box and can drop the flag, Fill sets the flag but leaves the box, and SyncRect and SyncFull work
 * both out again from the pixels. The exchange tests follow which of size, depth, box and flag a
 * copy carries over.
 */
#include "imaging/model/iemask.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "imaging/model/iebitmap.h"

namespace ie {
namespace {

struct Size {
  int w, h;
};
// Widths around the byte and the 32-bit word of a 1-bit row.
const Size kSizes[] = {{0, 0}, {1, 1}, {7, 3}, {8, 3}, {9, 3}, {31, 2}, {32, 2}, {33, 2}};

TEST(TIEMask, NewMaskIsEmpty) {
  TIEMask m;
  EXPECT_EQ(m.Width(), 0);
  EXPECT_EQ(m.BitsPerPixel(), 0);
  EXPECT_FALSE(m.HasBits());
  EXPECT_TRUE(m.IsEmpty());
  // An empty box has its low corner at INT_MAX and its high corner at 0, so taking the minimum and
  // maximum with a first pixel at x = 2 gives 2 for both.
  EXPECT_EQ(m.X1(), INT_MAX);
  EXPECT_EQ(m.Y1(), INT_MAX);
  EXPECT_EQ(m.X2(), 0);
  EXPECT_FALSE(m.Full());
}

TEST(TIEMask, RowLengthsAndLayout) {
  // Rows fill whole 32-bit words: 33 one-bit pixels need two words, 8 bytes, and nine 8-bit pixels
  // have 72 bits, so three words, 12 bytes.
  struct Case {
    int w, bpp;
    int64_t rowLen;
  };
  for (const Case c : {Case{10, 1, 4}, Case{10, 8, 12}, Case{0, 1, 0}, Case{1, 1, 4}, Case{7, 1, 4},
                       Case{32, 1, 4}, Case{33, 1, 8}, Case{1, 8, 4}, Case{7, 8, 8}, Case{9, 8, 12},
                       Case{31, 8, 32}, Case{33, 8, 36}}) {
    TIEMask m;
    m.AllocateBits(c.w, 3, c.bpp, -1, true);
    EXPECT_EQ(m.RowLen(), c.rowLen) << c.w << " x " << c.bpp;
  }
  TIEMask m;
  m.AllocateBits(10, 3, 8, -1, true);
  // With three rows of 12 bytes, row 0 comes last in memory, at byte 24, and pixel (4, 0) is byte
  // 28.
  EXPECT_EQ(m.GetScanline(0), m.Bits() + 2 * 12) << "rows are stored bottom-up";
  m.SetPixel(4, 0, 99);
  EXPECT_EQ(m.Bits()[2 * 12 + 4], 99);
}

TEST(TIEMask, MemoryComesOnFirstUse) {
  TIEMask m;
  m.AllocateBits(8, 8, 1, -1, true);
  EXPECT_FALSE(m.HasBits());
  // A read counts as use too: it brings zeroed memory, but the box stays empty because nothing was
  // written.
  EXPECT_EQ(m.GetPixel(3, 3), 0);
  EXPECT_TRUE(m.HasBits());
  EXPECT_TRUE(m.IsEmpty());
  m.AllocateBits(8, 8, 8, 255, true);
  EXPECT_TRUE(m.HasBits()) << "a fill allocates";
  EXPECT_EQ(m.GetPixel(7, 7), 255);
}

TEST(TIEMask, SetPixelGrowsTheBoxAndIgnoresOutside) {
  TIEMask m;
  m.AllocateBits(8, 8, 1, -1, true);
  m.SetPixel(2, 5, 0);
  EXPECT_TRUE(m.IsEmpty());
  m.SetPixel(2, 5, 1);
  EXPECT_EQ((std::vector<int>{m.X1(), m.Y1(), m.X2(), m.Y2()}), (std::vector<int>{2, 5, 2, 5}));
  m.SetPixel(3, 1, 7);
  // For 1-bit masks GetPixel returns the bit in its place within the byte, not 1: x = 3 gives 0x80
  // >> 3 = 16. Callers must compare with 0.
  EXPECT_EQ(m.GetPixel(3, 1), 16);
  EXPECT_EQ((std::vector<int>{m.X1(), m.Y1(), m.X2(), m.Y2()}), (std::vector<int>{2, 1, 3, 5}));
  m.SetPixel(3, 1, 0);
  EXPECT_EQ(m.GetPixel(3, 1), 0);
  EXPECT_EQ(m.X2(), 3) << "writing 0 never shrinks the box";
  // One step outside on each side, then the extremes of int, where careless arithmetic on the
  // coordinates would overflow.
  for (auto [x, y] : {std::pair{-1, 0}, {8, 0}, {0, -1}, {0, 8}, {INT_MIN, INT_MAX}}) {
    m.SetPixel(x, y, 1);
    EXPECT_EQ(m.GetPixel(x, y), 0);
    EXPECT_FALSE(m.IsPointInside(x, y));
  }
  EXPECT_EQ((std::vector<int>{m.X1(), m.Y1(), m.X2(), m.Y2()}), (std::vector<int>{2, 1, 3, 5}));
  EXPECT_TRUE(m.IsPointInside(2, 5));
}

TEST(TIEMask, FullOnlyWhenEveryPixelIsOpaque) {
  TIEMask one, eight;
  one.AllocateBits(10, 2, 1, -1, true);
  eight.AllocateBits(10, 2, 8, -1, true);
  one.Fill(0);
  EXPECT_FALSE(one.Full()) << "a cleared mask lets everything through";
  EXPECT_FALSE(one.SyncFull());
  // Fill writes its value as a whole byte, so 1 becomes 00000001 and sets x = 7 of a row but none
  // of its neighbours. A solid 1-bit mask needs 255.
  one.Fill(1);
  EXPECT_FALSE(one.Full()) << "1 sets every eighth pixel";
  one.Fill(255);
  EXPECT_TRUE(one.Full());
  EXPECT_TRUE(one.SyncFull());
  one.SetPixel(9, 1, 1);
  EXPECT_TRUE(one.Full());
  one.SetPixel(9, 1, 0);
  EXPECT_FALSE(one.Full());

  eight.Fill(254);
  EXPECT_FALSE(eight.Full());
  eight.Fill(255);
  EXPECT_TRUE(eight.Full());
  eight.SetPixel(0, 0, 255);
  EXPECT_TRUE(eight.Full());
  // One pixel below 255 drops the flag at once, without a SyncFull.
  eight.SetPixel(0, 0, 128);
  EXPECT_FALSE(eight.Full());
  eight.Fill(255);
  eight.Empty();
  EXPECT_FALSE(eight.Full());
  EXPECT_EQ(eight.GetPixel(5, 1), 0);
}

TEST(TIEMask, FillLeavesTheBoxUntilSyncRect) {
  TIEMask m;
  m.AllocateBits(5, 4, 8, -1, true);
  m.Fill(255);
  EXPECT_TRUE(m.IsEmpty());
  m.SyncRect();
  // SyncRect scans the pixels, so the filled 5 x 4 mask gets the corners (0, 0) and (4, 3).
  EXPECT_EQ((std::vector<int>{m.X1(), m.Y1(), m.X2(), m.Y2()}), (std::vector<int>{0, 0, 4, 3}));
  m.Empty();
  EXPECT_TRUE(m.IsEmpty());
  m.SetPixel(1, 2, 3);
  m.SetPixel(3, 1, 3);
  m.SyncRect();
  // Pixels (1, 2) and (3, 1) share no corner of the box: its low corner (1, 1) and high corner (3,
  // 2) are both unset.
  EXPECT_EQ((std::vector<int>{m.X1(), m.Y1(), m.X2(), m.Y2()}), (std::vector<int>{1, 1, 3, 2}));
}

TEST(TIEMask, BoundarySizes) {
  for (const Size s : kSizes) {
    for (int bpp : {1, 8}) {
      SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h) + " x " + std::to_string(bpp));
      TIEMask m;
      m.AllocateBits(s.w, s.h, bpp, -1, true);
      // Set every pixel one by one: the padding stays clear and the mask is full.
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) m.SetPixel(x, y, 255);
      // The 0 x 0 mask comes through here as well: with no pixel to fail the test, it counts as
      // full.
      EXPECT_TRUE(m.SyncFull());
      const int pixelBits = s.w * bpp;
      for (int y = 0; y < s.h; ++y) {
        const uint8_t* row = m.GetScanline(y);
        // Walks the bits after the last pixel up to the end of the row. For 9 pixels these are
        // bits 9 to 31 at depth 1 and bits 72 to 95 at depth 8.
        for (int bit = pixelBits; bit < m.RowLen() * 8; ++bit)
          ASSERT_EQ(row[bit / 8] & (0x80 >> (bit % 8)), 0) << "padding bit " << bit << " of row " << y;
      }
      m.SyncRect();
      // Without columns there is no last pixel, and s.w - 1 would be negative, so the remaining
      // steps are left out.
      if (s.w == 0) {
        EXPECT_TRUE(m.IsEmpty());
        continue;
      }
      EXPECT_EQ((std::vector<int>{m.X1(), m.Y1(), m.X2(), m.Y2()}), (std::vector<int>{0, 0, s.w - 1, s.h - 1}));
      // The last pixel alone decides.
      m.SetPixel(s.w - 1, s.h - 1, 0);
      EXPECT_FALSE(m.SyncFull());
      EXPECT_EQ(m.GetPixel(s.w - 1, s.h - 1), 0);
      // In the 1 x 1 mask the pixel just cleared is also the top-left one, so it can't be expected
      // to be set.
      const bool single = s.w * s.h == 1;
      if (!single) {
        EXPECT_NE(m.GetPixel(0, 0), 0);
      }
      // Grow and shrink around the same boundaries; the top-left stays.
      m.Resize(s.w + 1, s.h + 1);
      if (!single) {
        EXPECT_NE(m.GetPixel(0, 0), 0);
      }
      // The gained row and column read as 0. Going from 32 to 33 one-bit pixels also lengthens the
      // rows from 4 to 8 bytes, so every row has to move.
      EXPECT_EQ(m.GetPixel(s.w, s.h), 0);
      EXPECT_EQ(m.GetPixel(s.w - 1, s.h - 1), 0);
      if (s.w > 1) {
        EXPECT_NE(m.GetPixel(s.w - 2, s.h - 1), 0);
      }
      // From s.w + 1 down to s.w - 1: the last column left, s.w - 2, was set before and must still
      // be.
      m.Resize(s.w - 1, s.h);
      EXPECT_EQ(m.Width(), s.w - 1);
      if (s.w > 1) {
        EXPECT_NE(m.GetPixel(s.w - 2, 0), 0);
      }
    }
  }
}

TEST(TIEMask, ResizeKeepsTopRowsAndClampsTheBox) {
  TIEMask m;
  m.AllocateBits(4, 4, 8, -1, true);
  m.SetPixel(0, 0, 10);
  m.SetPixel(3, 3, 20);
  m.Resize(2, 2);
  EXPECT_EQ(m.GetPixel(0, 0), 10);
  EXPECT_EQ(m.RowLen(), 4);
  // The box was (0, 0) to (3, 3) and is cut to the new size, not measured again: pixel (1, 1) is 0
  // and still lies in it.
  EXPECT_EQ((std::vector<int>{m.X1(), m.Y1(), m.X2(), m.Y2()}), (std::vector<int>{0, 0, 1, 1}));
  m.Resize(-5, 3);
  EXPECT_EQ(m.Width(), 0);
  EXPECT_TRUE(m.IsEmpty()) << "nothing is left to bound";

  TIEMask lazy;
  lazy.AllocateBits(4, 4, 1, -1, true);
  // Before the memory exists a resize changes the geometry alone: 40 bits need two words, 8 bytes.
  lazy.Resize(40, 4);
  EXPECT_FALSE(lazy.HasBits());
  EXPECT_EQ(lazy.RowLen(), 8);
}

TEST(TIEMask, DepthConversion) {
  TIEMask m;
  m.AllocateBits(3, 1, 8, -1, true);
  m.SetPixel(1, 0, 1);
  m.SetPixel(2, 0, 200);
  // Going down to 1 bit keeps whatever is not 0, so 1 and 200 both become set. The way back gives
  // 255 for both, as their old values are lost.
  m.SetBitsPerPixel(1);
  EXPECT_EQ(m.BitsPerPixel(), 1);
  EXPECT_EQ(m.GetPixel(0, 0), 0);
  EXPECT_NE(m.GetPixel(1, 0), 0);
  EXPECT_NE(m.GetPixel(2, 0), 0);
  EXPECT_EQ(m.X1(), 1) << "the box is kept";
  m.SetBitsPerPixel(8);
  EXPECT_EQ(m.GetPixel(0, 0), 0);
  EXPECT_EQ(m.GetPixel(1, 0), 255);
  EXPECT_EQ(m.GetPixel(2, 0), 255);
  m.SetBitsPerPixel(4);
  EXPECT_EQ(m.BitsPerPixel(), 8) << "only 1 and 8 are taken";

  TIEMask unused;
  unused.AllocateBits(3, 1, 8, -1, true);
  unused.SetBitsPerPixel(1);
  EXPECT_FALSE(unused.HasBits());
  EXPECT_EQ(unused.RowLen(), 4);
}

TEST(TIEMask, OddDepthsAndHugeSizesAreHarmless) {
  TIEMask odd;
  odd.AllocateBits(4, 4, 4, -1, true);
  odd.SetPixel(1, 1, 255);
  // With a depth other than 1 or 8 writes are dropped and reads give 0.
  EXPECT_EQ(odd.GetPixel(1, 1), 0);
  EXPECT_TRUE(odd.IsEmpty());
  EXPECT_FALSE(odd.SyncFull());

  // Row length x height beyond 64 bits: no memory, no pixels, no crash.
  TIEMask huge;
  // A row alone takes about 2^62 bits, or 2^59 bytes, and 2^31 such rows make about 2^90 bytes.
  huge.AllocateBits(INT_MAX, INT_MAX, INT_MAX, -1, true);
  EXPECT_EQ(huge.Bits(), nullptr);
  EXPECT_EQ(huge.GetScanline(0), nullptr);
  huge.Fill(255);
  huge.SyncRect();
  EXPECT_TRUE(huge.IsEmpty());

  TIEMask negative;
  negative.AllocateBits(-3, -4, 8, 255, true);
  EXPECT_EQ(negative.Width(), 0);
  EXPECT_EQ(negative.Bits(), nullptr);
}

TEST(TIEMask, FreeBitsKeepsTheBoxAndFull) {
  TIEMask m;
  m.AllocateBits(4, 4, 8, 255, true);
  // The fill in AllocateBits sets the flag but not the box, so this write gives the box a value
  // that can be seen to outlive FreeBits.
  m.SetPixel(1, 1, 255);
  m.FreeBits();
  EXPECT_EQ(m.Width(), 0);
  EXPECT_EQ(m.BitsPerPixel(), 0);
  EXPECT_FALSE(m.HasBits());
  EXPECT_EQ(m.X1(), 1);
  EXPECT_TRUE(m.Full());
}

TEST(TIEMask, AssignFromAMask) {
  TIEMask a, b;
  a.AllocateBits(9, 2, 1, -1, true);
  a.SetPixel(8, 1, 1);
  // The flag is set by hand although one pixel is set, which shows that Assign copies it and does
  // not work it out from the pixels.
  a.SetFull(true);
  b.Assign(&a);
  EXPECT_EQ(b.Width(), 9);
  EXPECT_EQ(b.BitsPerPixel(), 1);
  EXPECT_NE(b.GetPixel(8, 1), 0);
  EXPECT_EQ(b.X1(), 8);
  EXPECT_TRUE(b.Full());
  // Assign also takes a bitmap, so a bare nullptr would be ambiguous. A null source leaves the
  // target as it was.
  b.Assign(static_cast<const TIEMask*>(nullptr));
  EXPECT_EQ(b.Width(), 9);

  TIEMask lazy, c;
  lazy.AllocateBits(3, 3, 8, -1, true);
  c.Assign(&lazy);
  EXPECT_FALSE(c.HasBits());
  EXPECT_EQ(c.Height(), 3);
}

// ------------------------------------------------------------------------------- exchange with the bitmap

TEST(TIEMaskExchange, CopyFromTIEMask) {
  TIEMask one;
  one.AllocateBits(9, 2, 1, -1, true);
  one.SetPixel(0, 0, 1);
  one.SetPixel(8, 1, 1);
  TIEBitmap bmp;
  bmp.CopyFromTIEMask(&one);
  ASSERT_EQ(bmp.PixelFormat(), ie1g);
  EXPECT_EQ(bmp.Width(), 9);
  EXPECT_TRUE(bmp.GetPixels_ie1g(0, 0));
  EXPECT_FALSE(bmp.GetPixels_ie1g(1, 0));
  EXPECT_TRUE(bmp.GetPixels_ie1g(8, 1));

  // An alpha channel takes the bits as 0 and 255.
  TIEBitmap picture(9, 2, ie24RGB);
  // An alpha channel stays ie8g, whereas the plain bitmap above turned into ie1g to match the
  // mask.
  picture.AlphaChannel()->CopyFromTIEMask(&one);
  TIEBitmap* alpha = picture.AlphaChannel();
  ASSERT_EQ(alpha->PixelFormat(), ie8g);
  EXPECT_EQ(alpha->GetPixels_ie8(0, 0), 255);
  EXPECT_EQ(alpha->GetPixels_ie8(1, 0), 0);
  EXPECT_EQ(alpha->GetPixels_ie8(8, 1), 255);
  EXPECT_FALSE(alpha->Full());

  TIEMask eight;
  eight.AllocateBits(3, 1, 8, 255, true);
  // The alpha channel takes the mask's size, 3 x 1, even though its picture is 9 x 2.
  alpha->CopyFromTIEMask(&eight);
  EXPECT_EQ(alpha->Width(), 3);
  EXPECT_TRUE(alpha->Full());

  TIEMask unwritten;
  unwritten.AllocateBits(2, 2, 8, -1, true);
  alpha->CopyFromTIEMask(&unwritten);
  EXPECT_EQ(alpha->GetPixels_ie8(1, 1), 0);
  EXPECT_FALSE(unwritten.HasBits()) << "an unwritten mask reads as zero without making its memory";

  // No mask means fully opaque: the pixels become 255 and the flag is set.
  alpha->CopyFromTIEMask(nullptr);
  EXPECT_EQ(alpha->GetPixels_ie8(1, 1), 255);
  EXPECT_TRUE(alpha->Full());
}

// A reader's mask becomes the alpha channel and is used up; a large one gives its copied pages back on the
// way, which must never reach a row not yet copied.
TEST(TIEMaskExchange, AlphaFromMaskUsesTheMaskUp) {
  constexpr int kWidth = 3001, kHeight = 4000;  // 12 MB of 8-bit rows of an odd length
  TIEMask mask;
  mask.AllocateBits(kWidth, kHeight, 8, -1, true);
  // Writes x = 0, 997, 1994 and 2991 of each row. The value is at least 1, so a lost pixel can't
  // pass for an unwritten one, and it shifts by 3 per row, so a row copied from its neighbour
  // shows up.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; x += 997) mask.SetPixel(x, y, static_cast<uint8_t>(1 + (x + 3 * y) % 255));
  TIEBitmap picture(kWidth, kHeight, ie24RGB);
  ASSERT_TRUE(picture.AlphaFromMask(&mask));
  EXPECT_FALSE(mask.HasBits());
  TIEBitmap* alpha = picture.AlphaChannel();
  ASSERT_EQ(alpha->PixelFormat(), ie8g);
  ASSERT_EQ(alpha->Width(), kWidth);
  // Counting the mismatches gives one failure at the end instead of up to twelve million.
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y) {
    const auto* row = static_cast<const uint8_t*>(alpha->GetScanline(y));
    for (int x = 0; x < kWidth; ++x)
      wrong += row[x] != (x % 997 == 0 ? 1 + (x + 3 * y) % 255 : 0);
  }
  EXPECT_EQ(wrong, 0);

  TIEMask one;  // a 1-bit mask gives 0 and 255
  one.AllocateBits(5, 1, 1, -1, true);
  one.SetPixel(4, 0, 1);
  TIEBitmap small(5, 1, ie24RGB);
  ASSERT_TRUE(small.AlphaFromMask(&one));
  EXPECT_EQ(small.AlphaChannel()->GetPixels_ie8(4, 0), 255);
  EXPECT_EQ(small.AlphaChannel()->GetPixels_ie8(3, 0), 0);
}

TEST(TIEMaskExchange, CopyToTIEMask) {
  TIEBitmap grey(3, 2, ie8g);
  grey.SetPixels_ie8(2, 1, 77);
  grey.SetFull(true);
  TIEMask m;
  m.AllocateBits(1, 1, 1, 255, true);
  // Gives the mask a box to lose, so that the reset by CopyToTIEMask can be seen.
  m.SyncRect();
  grey.CopyToTIEMask(&m);
  EXPECT_EQ(m.BitsPerPixel(), 8);
  EXPECT_EQ(m.Width(), 3);
  EXPECT_EQ(m.GetPixel(2, 1), 77);
  EXPECT_TRUE(m.IsEmpty()) << "the box is reset";
  EXPECT_TRUE(m.Full());

  TIEBitmap bits(9, 1, ie1g, 0.0);
  bits.SetPixels_ie1g(8, 0, true);
  bits.CopyToTIEMask(&m);
  EXPECT_EQ(m.BitsPerPixel(), 1);
  EXPECT_NE(m.GetPixel(8, 0), 0);
  EXPECT_EQ(m.GetPixel(7, 0), 0);

  // Colour gives the grey of each pixel on the full 0..255 scale.
  TIEBitmap colour(2, 1, ie24RGB);
  colour.SetPixels_ie24RGB(0, 0, CreateRGB(200, 150, 100));
  colour.SetPixels_ie24RGB(1, 0, CreateRGB(255, 255, 255));
  colour.SetFull(true);
  colour.CopyToTIEMask(&m);
  EXPECT_EQ(m.BitsPerPixel(), 8);
  // The plain mean of the three values is 150, so 156 shows that the channels are weighted.
  EXPECT_EQ(m.GetPixel(0, 0), 156);
  EXPECT_EQ(m.GetPixel(1, 0), 255);
  // Unlike the copy from ie8g above, the flag set on a colour bitmap is not taken over.
  EXPECT_FALSE(m.Full());

  TIEBitmap other(5, 5, ie16g);
  other.CopyToTIEMask(&m);
  EXPECT_EQ(m.Width(), 2) << "other formats leave the mask alone";
}

TEST(TIEMaskExchange, AssignFromABitmap) {
  TIEBitmap wide(4, 2, ie16g);
  for (int x = 0; x < 4; ++x) {
    wide.SetPixels_ie16g(x, 0, static_cast<uint16_t>(x * 0x4000));
    wide.SetPixels_ie16g(x, 1, 0xFFFF);
  }
  TIEMask m;
  m.Assign(&wide, false);
  EXPECT_EQ(m.BitsPerPixel(), 8);
  // The 16-bit value 0x4000 keeps its high byte.
  EXPECT_EQ(m.GetPixel(1, 0), 0x40);
  EXPECT_EQ(wide.PixelFormat(), ie16g) << "the source is not changed";
  EXPECT_EQ((std::vector<int>{m.X1(), m.Y1(), m.X2(), m.Y2()}), (std::vector<int>{0, 0, 3, 1}));

  // Adapted to a 1-bit 2 x 1 mask: the nearest pixels are (0, 0) and (2, 0).
  TIEBitmap picture(4, 2, ie8g);
  const uint8_t values[4] = {0, 0, 255, 255};
  for (int x = 0; x < 4; ++x) picture.SetPixels_ie8(x, 0, values[x]);
  TIEMask small;
  small.AllocateBits(2, 1, 1, -1, true);
  small.Assign(&picture, true);
  EXPECT_EQ(small.Width(), 2);
  EXPECT_EQ(small.BitsPerPixel(), 1);
  EXPECT_EQ(small.GetPixel(0, 0), 0);
  EXPECT_NE(small.GetPixel(1, 0), 0);
  // Pixel (0, 0) is 0 and yet inside the box: Assign from a bitmap bounds the whole mask, not its
  // set pixels.
  EXPECT_EQ((std::vector<int>{small.X1(), small.Y1(), small.X2(), small.Y2()}), (std::vector<int>{0, 0, 1, 0}));

  TIEMask unsized;
  // Adapting to a mask without a size leaves it without one, where passing false would take the
  // bitmap's size.
  unsized.Assign(&picture, true);
  EXPECT_EQ(unsized.Width(), 0);
  unsized.Assign(static_cast<TIEBitmap*>(nullptr), false);
  EXPECT_EQ(unsized.Width(), 0);
}

}  // namespace
}  // namespace ie
