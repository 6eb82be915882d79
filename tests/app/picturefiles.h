// Small picture files written by the tests: 24-bit BMP files of a given pattern and a 32-bit TGA with alpha.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/graphics.h"

namespace picturefiles {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with the object.
class TTempFolder {
 public:
  TTempFolder() : fPath(fs::path(testing::TempDir()) / ("pictureholders-" + std::to_string(getpid()) + "-" +
                                                        testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(fPath);
    fs::create_directories(fPath);
  }
  ~TTempFolder() { fs::remove_all(fPath); }
  std::string File(const std::string& Name) const { return (fPath / Name).string(); }

 private:
  fs::path fPath;
};

// The colour of pixel (X, Y) in the test pattern.
inline vcl::TColor PatternColor(int X, int Y) {
  return vcl::RGB(static_cast<uint8_t>(X * 7), static_cast<uint8_t>(Y * 5), static_cast<uint8_t>((X + Y) * 3));
}

inline void WriteBmp(const std::string& File, int Width, int Height) {
  vcl::TBitmap b;
  b.SetPixelFormat(vcl::pf24bit);
  b.SetSize(Width, Height);
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x) b.Canvas()->SetPixels(x, y, PatternColor(x, y));
  b.SaveToFile(File);
}

// Whether the bitmap holds the pattern at the given size.
inline testing::AssertionResult HoldsPattern(vcl::TBitmap* B, int Width, int Height) {
  if (!B || B->Width() != Width || B->Height() != Height)
    return testing::AssertionFailure() << "size " << (B ? B->Width() : -1) << " x " << (B ? B->Height() : -1);
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x)
      if (B->Canvas()->Pixels(x, y) != PatternColor(x, y))
        return testing::AssertionFailure() << "pixel " << x << "," << y;
  return testing::AssertionSuccess();
}

// Two pixels, top-left first: red with alpha 0 and green with alpha 128.
inline void WriteTgaWithAlpha(const std::string& File) {
  std::vector<uint8_t> t = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 0x28,
                            0, 0, 255, 0, 0, 255, 0, 128};
  std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char*>(t.data()), static_cast<std::streamsize>(t.size()));
}

// The same two pixels as an RGBA PNG.
inline void WritePngWithAlpha(const std::string& File) {
  const std::vector<uint8_t> p = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4, 0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00,
      0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0x00, 0x04, 0xff, 0x19, 0x1a, 0x00, 0x0b, 0x7e,
      0x02, 0x7f, 0x12, 0xd3, 0x48, 0xd5, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
}

// A 3 x 2 animated GIF of three frames, wholly red, green and blue, each shown for Centiseconds, looping.
// Repeats: the looping block's count (0 forever).
inline void WriteThreeFrameGif(const std::string& File, uint8_t Centiseconds = 10, uint8_t Repeats = 0) {
  std::vector<uint8_t> g = {
      0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x03, 0x00, 0x02, 0x00, 0xf1, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0xff,
      0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x21, 0xff, 0x0b, 0x4e, 0x45, 0x54, 0x53, 0x43, 0x41, 0x50, 0x45,
      0x32, 0x2e, 0x30, 0x03, 0x01, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x04, 0x0a, 0x00, 0x00, 0x00, 0x2c, 0x00,
      0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x02, 0x04, 0x04, 0x08, 0x10, 0x28, 0x00, 0x21, 0xf9, 0x04,
      0x04, 0x0a, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x02, 0x04, 0x4c,
      0x98, 0x30, 0x29, 0x00, 0x21, 0xf9, 0x04, 0x04, 0x0a, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x03,
      0x00, 0x02, 0x00, 0x00, 0x02, 0x04, 0x94, 0x28, 0x51, 0x2a, 0x00, 0x3b};
  // The delay of each graphic control extension (21 F9 04 flags delay).
  for (size_t i = 0; i + 4 < g.size(); ++i)
    if (g[i] == 0x21 && g[i + 1] == 0xf9 && g[i + 2] == 0x04) g[i + 4] = Centiseconds;
  g[41] = Repeats;  // after "NETSCAPE2.0", 3, 1
  std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char*>(g.data()), static_cast<std::streamsize>(g.size()));
}

// A DICOM file (explicit VR little-endian) of one row of 16-bit grey values, with the window it states; with
// several frames, Values holds one row after the other.
inline void WriteDicomRow(const std::string& File, const std::vector<uint16_t>& Values, double Centre, double Width,
                          int Frames = 1) {
  std::vector<uint8_t> f(128, 0);
  f.insert(f.end(), {'D', 'I', 'C', 'M'});
  auto put16 = [&](unsigned v) { f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto head = [&](unsigned g, unsigned e, const char* vr, size_t length) {
    put16(g), put16(e);
    f.insert(f.end(), vr, vr + 2);
    if (std::string(vr) == "OW") put16(0), put16(unsigned(length)), put16(unsigned(length >> 16));
    else put16(unsigned(length));
  };
  auto text = [&](unsigned g, unsigned e, const char* vr, std::string v) {
    if (v.size() % 2) v += std::string(vr) == "UI" ? '\0' : ' ';
    head(g, e, vr, v.size());
    f.insert(f.end(), v.begin(), v.end());
  };
  auto us = [&](unsigned g, unsigned e, unsigned v) { head(g, e, "US", 2), put16(v); };
  auto number = [](double v) {
    char t[32];
    std::snprintf(t, sizeof t, "%g", v);
    return std::string(t);
  };
  text(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
  us(0x0028, 0x0002, 1);
  text(0x0028, 0x0004, "CS", "MONOCHROME2");
  us(0x0028, 0x0010, 1);
  if (Frames > 1) text(0x0028, 0x0008, "IS", std::to_string(Frames));
  us(0x0028, 0x0011, unsigned(Values.size() / size_t(Frames)));
  us(0x0028, 0x0100, 16);
  us(0x0028, 0x0101, 16);
  us(0x0028, 0x0102, 15);
  us(0x0028, 0x0103, 0);
  text(0x0028, 0x1050, "DS", number(Centre));
  text(0x0028, 0x1051, "DS", number(Width));
  head(0x7FE0, 0x0010, "OW", 2 * Values.size());
  for (uint16_t v : Values) put16(v);
  std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

}  // namespace picturefiles
