// One small made file for every format the library reads: a few pixels each, every reader's main path, made in
// the test (through the writer table where the library writes the format, by hand or with the format's
// library otherwise), so that the shared tests over the format table run without the public test files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/io/iewriters.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "support/dng_build.h"
#include "support/exr_encode.h"
#include "support/hdr_encode.h"
#include "support/jpeg2000_encode.h"
#include "support/jpegls_encode.h"
#include "support/made_files.h"
#include "support/metafile_build.h"
#include "support/psd_build.h"

namespace ietest {

namespace fixture_detail {

using TFix = std::vector<uint8_t>;

inline void Le(TFix& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 6 x 4 true-colour picture with every sample different, written by the library's writer of that name.
inline TFix Written(const char* Writer) {
  ie::TIEBitmap b;
  b.Allocate(6, 4, ie::ie24RGB);
  for (int y = 0; y < 4; ++y) {
    auto* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int i = 0; i < b.RowLen(); ++i) row[i] = static_cast<uint8_t>(y * 61 + i * 13 + 7);
  }
  const ie::TIEWriterDescriptor* writer = ie::IEWriterOfName(Writer);
  if (!writer) return {};
  ie::TIOParams params(nullptr);
  ie::TIEMemorySink sink;
  ie::TProgressRec progress;
  std::string reason;
  return ie::IEWritePicture(*writer, {b, params}, {}, sink, progress, reason) ? sink.Bytes : TFix{};
}

// A 4 x 3 bitmap entry of an icon (Type 1) or cursor (Type 2): 32 bits a pixel and its AND mask.
inline TFix Icon(int Type) {
  TFix dib;
  Le(dib, 40, 4), Le(dib, 4, 4), Le(dib, 6, 4), Le(dib, 1, 2), Le(dib, 32, 2);
  for (int i = 0; i < 6; ++i) Le(dib, 0, 4);
  for (int p = 0; p < 12; ++p) Le(dib, 0x80000000u | static_cast<uint32_t>(p * 0x10305), 4);
  for (int r = 0; r < 3; ++r) Le(dib, 0, 4);  // the mask's rows, 32 bits each
  TFix f;
  Le(f, 0, 2), Le(f, static_cast<uint32_t>(Type), 2), Le(f, 1, 2);
  f.insert(f.end(), {4, 3, 0, 0});
  Le(f, Type == 1 ? 1 : 0, 2), Le(f, Type == 1 ? 32 : 0, 2);
  Le(f, static_cast<uint32_t>(dib.size()), 4), Le(f, 22, 4);
  f.insert(f.end(), dib.begin(), dib.end());
  return f;
}

// A 5 x 3 true-colour Targa with a run-length packet and a raw packet in each row, bottom-up.
inline TFix Tga() {
  TFix f = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Le(f, 5, 2), Le(f, 3, 2);
  f.insert(f.end(), {24, 0});
  for (int y = 0; y < 3; ++y) {
    f.insert(f.end(), {0x81, static_cast<uint8_t>(y * 40), 20, 200});  // two pixels of one colour
    f.push_back(0x02);                                                  // three pixels as they are
    for (int x = 0; x < 3; ++x) f.insert(f.end(), {static_cast<uint8_t>(x * 70), static_cast<uint8_t>(y * 90), 9});
  }
  return f;
}

// An explicit little-endian DICOM file of a 4 x 3 8-bit grey picture.
inline TFix Dicom() {
  TFix meta, data;
  auto element = [](TFix& Out, uint16_t Group, uint16_t Element, const char* Vr, const TFix& Value) {
    Le(Out, Group, 2), Le(Out, Element, 2);
    Out.insert(Out.end(), Vr, Vr + 2);
    if (std::string(Vr) == "OB" || std::string(Vr) == "OW") {
      Le(Out, 0, 2), Le(Out, static_cast<uint32_t>(Value.size()), 4);
    } else {
      Le(Out, static_cast<uint32_t>(Value.size()), 2);
    }
    Out.insert(Out.end(), Value.begin(), Value.end());
  };
  auto text = [](std::string s) {
    if (s.size() % 2) s.push_back('\0');
    return TFix(s.begin(), s.end());
  };
  auto us = [](uint16_t v) { return TFix{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; };
  element(meta, 0x0002, 0x0010, "UI", text("1.2.840.10008.1.2.1"));
  TFix group;
  element(group, 0x0002, 0x0000, "UL", {static_cast<uint8_t>(meta.size()), 0, 0, 0});
  element(data, 0x0028, 0x0002, "US", us(1));
  element(data, 0x0028, 0x0004, "CS", text("MONOCHROME2 "));
  element(data, 0x0028, 0x0010, "US", us(3));
  element(data, 0x0028, 0x0011, "US", us(4));
  element(data, 0x0028, 0x0100, "US", us(8));
  element(data, 0x0028, 0x0101, "US", us(8));
  element(data, 0x0028, 0x0102, "US", us(7));
  element(data, 0x0028, 0x0103, "US", us(0));
  TFix pixels;
  for (int i = 0; i < 12; ++i) pixels.push_back(static_cast<uint8_t>(i * 21));
  element(data, 0x7FE0, 0x0010, "OB", pixels);
  TFix f(128, 0);
  f.insert(f.end(), {'D', 'I', 'C', 'M'});
  f.insert(f.end(), group.begin(), group.end());
  f.insert(f.end(), meta.begin(), meta.end());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

inline TFix Jpeg2000(bool Jp2) {
  TJ2kSpec spec;
  spec.Width = 5;
  spec.Height = 4;
  spec.Comps.assign(3, TJ2kComponent{});
  spec.ColorSpace = OPJ_CLRSPC_SRGB;
  spec.Jp2 = Jp2;
  return EncodeJ2k(spec, [](int c, uint32_t x, uint32_t y) { return static_cast<int32_t>((c * 80 + x * 30 + y * 50) % 256); });
}

inline TFix Psd() {
  TPsdDocument d;
  d.Width = 5;
  d.Height = 3;
  for (int c = 0; c < 3; ++c) {
    Bytes plane(15);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(c * 70 + i * 11);
    d.Channels.push_back(TPsdChannel{0, 5, plane});
  }
  return d.Build();
}

// Metafiles without text: a few filled rectangles.
inline TFix Wmf() {
  TWmf w;
  w.Size = 16;
  w.NullPen().Brush(0x0000FF).Select(0).Rect(2, 2, 12, 10).Brush(0x00FF00).Select(1).Rect(6, 4, 15, 15);
  return w.Bytes();
}

inline TFix Emf() {
  TEmf e;
  e.Size = 12;
  e.NullPen().Brush(1, 0xFF0000).Select(1).Rect(1, 1, 10, 8);
  return e.Bytes();
}

// An 8 x 6 animation: a whole first frame, then a smaller one whose colour 0 is transparent.
inline TFix Gif() {
  TGifBuilder gif;
  gif.Screen(8, 6).Control(ie::ioGIF_DontRemove, 10).Frame(0, 0, 8, 6, Stripes(8, 6, 0));
  return gif.Control(ie::ioGIF_DontRemove, 10, 0).Frame(2, 1, 4, 3, Stripes(4, 3, 5)).Trailer();
}

// A 4 x 2 QOI picture using every kind of chunk: colour, run, difference, luma, index.
inline TFix Qoi() {
  TFix f = {'q', 'o', 'i', 'f', 0, 0, 0, 4, 0, 0, 0, 2, 3, 0};
  f.insert(f.end(), {0xFE, 10, 20, 30, 0xC1, 0xFE, 200, 100, 50, 0x79, 0xA4, 0x88, 0x09, 0xFE, 1, 2, 3});
  f.insert(f.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  return f;
}

// A 3 x 2 farbfeld picture: 16-bit big-endian RGBA.
inline TFix Farbfeld() {
  TFix f = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd', 0, 0, 0, 3, 0, 0, 0, 2};
  for (int p = 0; p < 6; ++p)
    for (int c = 0; c < 4; ++c) {
      const int v = c == 3 ? 0xFFFF - p * 4000 : p * 9000 + c * 3000;
      f.insert(f.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
  return f;
}

// A one-page DCX around a 5 x 3 grey PCX.
inline TFix Dcx() {
  TFix f;
  Le(f, 987654321, 4), Le(f, 12, 4), Le(f, 0, 4);
  const TFix page = GreyPcx(5, 3);
  f.insert(f.end(), page.begin(), page.end());
  return f;
}

}  // namespace fixture_detail

// The made file of the format; empty when there is none.
inline std::vector<uint8_t> ReaderFixture(ie::TIOFileType Type) {
  using namespace fixture_detail;
  switch (Type) {
    case ie::iftBMP: return Written("bmp");
    case ie::iftPNG: return Written("png");
    case ie::iftJPEG: return Written("jpeg");
    case ie::iftTIFF: return Written("tiff");
    case ie::iftWEBP: return Written("webp");
    case ie::iftHEIF: return ReadFileBytes(TestData("made/ten.heic"));  // no HEVC encoder is at hand
    case ie::iftAVIF: return Written("avif");
    case ie::iftJXL: return Written("jxl");
    case ie::iftGIF: return Gif();
    case ie::iftPXM: {
      std::string p6 = "P6\n# made\n3 2\n255\n";
      for (int i = 0; i < 18; ++i) p6.push_back(static_cast<char>(i * 14));
      return TFix(p6.begin(), p6.end());
    }
    case ie::iftWBMP: return {0, 0, 10, 3, 0xA5, 0xC0, 0x5A, 0x40, 0xFF, 0x00};
    case ie::iftPCX: return GreyPcx(5, 3);
    case ie::iftDCX: return Dcx();
    case ie::iftTGA: return Tga();
    case ie::iftICO: return Icon(1);
    case ie::iftCUR: return Icon(2);
    case ie::iftPSD: return Psd();
    case ie::iftDICOM: return Dicom();
    case ie::iftJP2: return Jpeg2000(true);
    case ie::iftJ2K: return Jpeg2000(false);
    case ie::iftWMF: return Wmf();
    case ie::iftEMF: return Emf();
    case ie::iftQOI: return Qoi();
    case ie::iftJPEGLS: return EncodeJpegLs({.Width = 5, .Height = 3, .Components = 3, .Interleave = 2});
    case ie::iftFarbfeld: return Farbfeld();
    case ie::iftRAW: return MakeDng({.Width = 24, .Height = 22});  // LibRaw takes no smaller sensor
    case ie::iftEXR: return ietest::EncodeExr({});
    case ie::iftHDR: {
      std::vector<std::vector<TRgbe>> lines(3);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 10; ++x)
          lines[static_cast<size_t>(y)].push_back({static_cast<uint8_t>(x < 5 ? 90 : x * 20), 40,
                                                   static_cast<uint8_t>(y * 70), 129});
      return EncodeHdr(lines, "-Y 3 +X 10", THdrCoding::Runs);
    }
    case ie::iftSVG: {
      const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"6\" height=\"4\"><rect width=\"3\" "
                              "height=\"4\" fill=\"#0a0\"/><circle cx=\"4\" cy=\"2\" r=\"1.5\" fill-opacity=\".5\"/></svg>";
      return TFix(svg.begin(), svg.end());
    }
    default: return {};
  }
}

}  // namespace ietest
