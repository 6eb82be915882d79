// Small picture files made for the tests whose behaviour needs a whole file of a format, so that they run on
// a checkout without the public test files: GIF stills and an animation, an 8-bit palette BMP, a PNG with an
// embedded colour profile, a one-page DCX and a layered PSD. Each is written once per process into a folder
// that is removed when the process ends.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include "support/gif_build.h"
#include "support/psd_build.h"

namespace ietest {

// The process's folder of made files.
inline const std::filesystem::path& MadeDir() {
  struct TDir {
    std::filesystem::path Path =
        std::filesystem::temp_directory_path() / ("ie_made_" + std::to_string(::getpid()));
    TDir() { std::filesystem::create_directories(Path); }
    ~TDir() {
      std::error_code ec;
      std::filesystem::remove_all(Path, ec);
    }
  };
  static const TDir dir;
  return dir.Path;
}

inline TBytes ReadFileBytes(const std::filesystem::path& File) {
  std::ifstream in(File, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Path of the made file Name holding Bytes.
inline std::string MadeFile(const std::string& Name, const TBytes& Bytes) {
  const std::filesystem::path path = MadeDir() / Name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  return path.string();
}

// A file of the project's own test data (tests/data/...).
inline std::string TestData(const std::string& Relative) { return std::string(IE_SOURCE_DIR) + "/tests/data/" + Relative; }

// Four colours in diagonal stripes, shifted by Phase: a picture whose frames differ.
inline TBytes Stripes(int Width, int Height, int Phase) {
  TBytes p(static_cast<size_t>(Width) * Height);
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x) p[static_cast<size_t>(y) * Width + x] = static_cast<uint8_t>((x + y + Phase) / 10 % 4);
  return p;
}

// A 100 x 100 GIF89a of one frame; with Transparent, colour 0 is transparent.
inline TBytes StillGif(bool Transparent) {
  TGifBuilder gif;
  gif.Screen(100, 100);
  if (Transparent) gif.Control(ie::ioGIF_DontRemove, 0, 0);
  return gif.Frame(0, 0, 100, 100, Stripes(100, 100, 0)).Trailer();
}

// A looping 100 x 100 animation of four whole-screen frames, 1 s each, each restoring the background.
inline TBytes AnimatedGif() {
  TGifBuilder gif;
  gif.Screen(100, 100).Raw({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0});
  for (int f = 0; f < 4; ++f) gif.Control(ie::ioGIF_DrawBackground, 100).Frame(0, 0, 100, 100, Stripes(100, 100, 10 * f));
  return gif.Trailer();
}

inline void PutLE(TBytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 127 x 64 uncompressed 8-bit palette BMP (version 3 header, 256 grey levels, 72 dpi).
inline TBytes Pal8Bmp() {
  const int w = 127, h = 64, stride = (w + 3) & ~3;
  const uint32_t offset = 14 + 40 + 256 * 4, size = offset + static_cast<uint32_t>(stride * h);
  TBytes b = {'B', 'M'};
  PutLE(b, size, 4);
  PutLE(b, 0, 4);
  PutLE(b, offset, 4);
  for (uint32_t v : {40u, uint32_t(w), uint32_t(h)}) PutLE(b, v, 4);
  PutLE(b, 1, 2);
  PutLE(b, 8, 2);
  for (uint32_t v : {0u, uint32_t(stride * h), 2835u, 2835u, 256u, 0u}) PutLE(b, v, 4);
  for (int i = 0; i < 256; ++i) PutLE(b, uint32_t(i) * 0x010101u, 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < stride; ++x) b.push_back(static_cast<uint8_t>(x < w ? (x * 2 + y) & 0xFF : 0));
  return b;
}

// One PNG chunk with its length and CRC.
inline void PngChunk(TBytes& Out, const char* Type, const TBytes& Data) {
  auto be32 = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) Out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  be32(static_cast<uint32_t>(Data.size()));
  const size_t start = Out.size();
  Out.insert(Out.end(), Type, Type + 4);
  Out.insert(Out.end(), Data.begin(), Data.end());
  be32(static_cast<uint32_t>(crc32(0, Out.data() + start, static_cast<uInt>(Out.size() - start))));
}

inline TBytes Compressed(const TBytes& Data) {
  uLongf n = compressBound(static_cast<uLong>(Data.size()));
  TBytes out(n);
  compress(out.data(), &n, Data.data(), static_cast<uLong>(Data.size()));
  out.resize(n);
  return out;
}

// A 4 x 4 8-bit RGB PNG carrying the "ColorMatch RGB" profile of tests/data/icc in an iCCP chunk.
inline TBytes PngWithProfile() {
  TBytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  PngChunk(png, "IHDR", {0, 0, 0, 4, 0, 0, 0, 4, 8, 2, 0, 0, 0});
  TBytes iccp = {'C', 'o', 'l', 'o', 'r', 'M', 'a', 't', 'c', 'h', 0, 0};
  const TBytes profile = Compressed(ReadFileBytes(TestData("icc/colormatch-rgb.icc")));
  iccp.insert(iccp.end(), profile.begin(), profile.end());
  PngChunk(png, "iCCP", iccp);
  TBytes rows;
  for (int y = 0; y < 4; ++y) {
    rows.push_back(0);
    for (int x = 0; x < 4; ++x) rows.insert(rows.end(), {uint8_t(60 * x), uint8_t(60 * y), 128});
  }
  PngChunk(png, "IDAT", Compressed(rows));
  PngChunk(png, "IEND", {});
  return png;
}

// A Width x Height 8-bit PCX of 256 grey levels, run-length coded as PCX writers do.
inline TBytes GreyPcx(int Width, int Height) {
  const int line = (Width + 1) & ~1;
  TBytes b = {10, 5, 1, 8};
  for (uint32_t v : {0u, 0u, uint32_t(Width - 1), uint32_t(Height - 1), 72u, 72u}) PutLE(b, v, 2);
  b.resize(b.size() + 48 + 1, 0);
  b.push_back(1);  // planes
  PutLE(b, static_cast<uint32_t>(line), 2);
  PutLE(b, 1, 2);  // palette info
  b.resize(128, 0);
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < line; ++x) {
      const uint8_t v = static_cast<uint8_t>(x < Width ? (x + 3 * y) & 0xFF : 0);
      if (v >= 0xC0) b.push_back(0xC1);
      b.push_back(v);
    }
  b.push_back(12);
  for (int i = 0; i < 256; ++i) b.insert(b.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
  return b;
}

// A DCX of one page: the 24-bit PCX of tests/data/extra.
inline TBytes OnePageDcx() {
  TBytes dcx;
  PutLE(dcx, 987654321, 4);
  PutLE(dcx, 12, 4);
  PutLE(dcx, 0, 4);
  const TBytes pcx = ReadFileBytes(TestData("extra/rgb24.pcx"));
  dcx.insert(dcx.end(), pcx.begin(), pcx.end());
  return dcx;
}

// A 64 x 64 RGB document of three layers: "back" (opaque, 64 x 64), "disc" at (8, 16) of 48 x 48 with
// transparency, opacity 128 and a user mask, and "mark" at (0, 0) of 16 x 8 in the "mul " blend mode, hidden.
inline TBytes LayeredPsd() {
  auto plane = [](int w, int h, uint8_t v) { return TPsdChannel{0, w, Bytes(static_cast<size_t>(w) * h, v)}; };
  auto layer = [&](int Left, int Top, int W, int H, const std::string& Name, uint8_t Opacity, bool Alpha) {
    TPsdLayer l;
    l.Left = Left;
    l.Top = Top;
    l.Right = Left + W;
    l.Bottom = Top + H;
    l.Name = Name;
    l.Opacity = Opacity;
    for (int c = 0; c < 3; ++c) {
      TPsdChannel ch = plane(W, H, static_cast<uint8_t>(40 + 60 * c));
      ch.Id = c;
      l.Channels.push_back(ch);
    }
    if (Alpha) {
      TPsdChannel a = plane(W, H, 200);
      a.Id = -1;
      l.Channels.push_back(a);
    }
    return l;
  };
  TPsdDocument d;
  d.Width = d.Height = 64;
  d.Layers.push_back(layer(0, 0, 64, 64, "back", 255, false));
  TPsdLayer disc = layer(8, 16, 48, 48, "disc", 128, true);
  TBigEndian mask;  // a user mask over the layer's rectangle
  mask.u32(16).u32(8).u32(64).u32(56).u8(0).u8(0).u16(0);
  disc.MaskData = mask.out();
  TPsdChannel coverage = plane(48, 48, 255);
  coverage.Id = -2;
  disc.Channels.push_back(coverage);
  d.Layers.push_back(disc);
  TPsdLayer mark = layer(0, 0, 16, 8, "mark", 255, false);
  mark.Key = "mul ";
  mark.Flags = 2;  // hidden
  d.Layers.push_back(mark);
  for (int c = 0; c < 3; ++c) d.Channels.push_back(plane(64, 64, static_cast<uint8_t>(50 + 50 * c)));
  return d.Build();
}

}  // namespace ietest
