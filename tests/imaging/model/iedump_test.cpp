/*
 * Turns small bitmaps into sample dumps and compares them byte for byte. IEDumpImage converts a
 * filled TIEBitmap into a TIEDumpImage of interleaved 8-bit or 16-bit samples, colour in RGB order
 * with alpha last, and IEDumpToPAM puts a text header in front of those samples. Samples are in
 * host order in the dump and big-endian in the PAM.
 */
#include "imaging/model/iedump.h"

#include <gtest/gtest.h>

#include <cstring>

#include "imaging/model/iebitmap.h"

using namespace ie;

TEST(IEDump, SamplesPerFormat) {
  struct Case {
    TIEPixelFormat fmt;
    std::vector<uint8_t> pixel;  // one pixel as stored
    bool alpha;
    int channels, depth;
    std::vector<uint8_t> samples;  // as dumped (16-bit in host order)
  };
  // The 1-bit pixel is the top bit of its byte. 24-bit pixels are stored blue first and get
  // swapped, 48-bit ones are not. The float bytes are 0x3F800000, 1.0, which becomes 65535. CMYK
  // at 255 throughout comes out white, so 255 means no ink. Alpha 100 widens to 100 * 257, two
  // bytes of 100.
  const Case cases[] = {
      {ie1g, {0x80}, false, 1, 8, {255}},
      {ie8g, {9}, true, 2, 8, {9, 100}},
      {ie16g, {0x34, 0x12}, false, 1, 16, {0x34, 0x12}},
      {ie24RGB, {1, 2, 3}, true, 4, 8, {3, 2, 1, 100}},
      {ie48RGB, {1, 0, 2, 0, 3, 0}, true, 4, 16, {1, 0, 2, 0, 3, 0, 100, 100}},
      {ie32f, {0, 0, 0x80, 0x3F}, false, 1, 16, {0xFF, 0xFF}},
      {ieCMYK, {255, 255, 255, 255}, false, 3, 8, {255, 255, 255}},
  };
  for (const auto& c : cases) {
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(1, 1, c.fmt));
    std::memcpy(b.GetScanline(0), c.pixel.data(), c.pixel.size());
    if (c.alpha) b.AlphaChannel()->Fill(100);
    TIEDumpImage d;
    ASSERT_TRUE(IEDumpImage(b, d));
    EXPECT_EQ(d.Channels, c.channels) << IEPixelFormatName(c.fmt);
    EXPECT_EQ(d.BitDepth, c.depth) << IEPixelFormatName(c.fmt);
    EXPECT_EQ(d.Samples, c.samples) << IEPixelFormatName(c.fmt);
  }
}

TEST(IEDump, RGBAInPixelsAndPAMBytes) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(2, 1, ie32RGB));
  // Alpha now lives in the fourth byte of the pixel, so no separate alpha channel is filled here.
  b.SetAlphaLocation(iaRGBA);
  b.SetPixels_ie32RGB(0, 0, TRGBA{1, 2, 3, 4});
  b.SetPixels_ie32RGB(1, 0, TRGBA{5, 6, 7, 8});
  TIEDumpImage d;
  ASSERT_TRUE(IEDumpImage(b, d));
  EXPECT_EQ(d.Samples, (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
  EXPECT_EQ(IEDumpToPAM(d), std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n") +
                                std::string("\x03\x02\x01\x04\x07\x06\x05\x08", 8));
  TIEDumpImage g{1, 1, 1, 16, {0x34, 0x12}};
  EXPECT_EQ(IEDumpToPAM(g).substr(IEDumpToPAM(g).size() - 2), "\x12\x34");  // big-endian samples
  // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits.
  EXPECT_EQ(IECrc32("123456789", 9), 0xCBF43926u);
  TIEBitmap empty;
  EXPECT_FALSE(IEDumpImage(empty, d));
}
