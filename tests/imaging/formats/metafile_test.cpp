// Metafile import: the size rules, the background and key colour, the parameters written and the failures,
// on small metafiles built here; the record interpreter's geometry, text, bitmaps, clipping and state on
// the same; damaged and hostile records; and the public suites against their manifests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "imaging/formats/metafile.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/graphics.h"
#include "platform/core/streams.h"
#include "support/conformance.h"
#include "support/metafile_build.h"
#include "support/metafile_hostile.h"

namespace ie {
namespace {

using ietest::AddText;
using ietest::Floats;
using ietest::PlusRecord;
using ietest::Put16;
using ietest::Put32;
using ietest::PutF;
using ietest::TEmf;
using ietest::TWmf;

// Restores the metafile settings a test changes.
struct TSettingsGuard {
  TIEGlobalSettings& s = IEGlobalSettings();
  bool gdi = s.UseGDIPlus();
  int32_t background = s.EMFBackgroundColor();
  int size = s.MaxImageEMFSize();
  int64_t matrix = s.MaxImageEMFMatrixSize();
  ~TSettingsGuard() {
    s.SetUseGDIPlus(gdi);
    s.SetEMFBackgroundColor(background);
    s.SetMaxImageEMFSize(size);
    s.SetMaxImageEMFMatrixSize(matrix);
  }
};

struct TLoad {
  TImageIO io;
  bool ok = false;
  explicit TLoad(const std::vector<uint8_t>& Data, TIOFileType Type = iftWMF) {
    vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
    ok = io.LoadFromStream(s, Type);
  }
  TIEBitmap& B() { return *io.IEBitmap(); }
  TRGB Px(int X, int Y) { return static_cast<TRGB*>(B().GetScanline(Y))[X]; }
  uint8_t Alpha(int X, int Y) { return B().HasAlphaChannel() ? B().GetAlpha(X, Y) : 255; }
};

bool Is(TRGB P, int R, int G, int B, int Tolerance = 0) {
  return std::abs(P.r - R) <= Tolerance && std::abs(P.g - G) <= Tolerance && std::abs(P.b - B) <= Tolerance;
}

// A red square in the middle of a 100 x 100 picture, in either format.
std::vector<uint8_t> RedSquareWmf() { return TWmf().NullPen().Brush(0x0000FF).Select(0).Select(1).Rect(25, 25, 75, 75).Bytes(); }
std::vector<uint8_t> RedSquareEmf() { return TEmf().NullPen().Brush(1, 0x0000FF).Select(1).Rect(25, 25, 75, 75).Bytes(); }

// --- size rules

TEST(MetafileSize, Rules) {
  TSettingsGuard guard;
  struct TCase {
    int mw, mh, w, h;
    bool ar;
    int ew, eh;
  } cases[] = {
      {1000, 500, -1, -1, true, 1000, 500},    // own size
      {1000, 500, 400, 400, true, 400, 200},   // aspect kept inside the box
      {1000, 500, 400, 400, false, 400, 400},  // stretched
      {1000, 500, 300, -1, true, 300, 150},    // height from the width
      {1000, 500, -1, 250, true, 500, 250},    // width from the height
      {1000, 500, 0, 300, true, 1000, 500},    // one side 0: own size
      {3, 1, 2, 2, true, 2, 1},                // round(0.666...) = 1, at least 1
      {20000, 10000, -1, -1, true, 8000, 3999},  // pixel count, then the side limit
      {1, 30000, -1, -1, true, 1, 8000},
  };
  for (const TCase& c : cases) {
    int w = 0, h = 0;
    IEMetafileRenderSize(c.mw, c.mh, c.w, c.h, c.ar, w, h);
    EXPECT_EQ(w, c.ew) << c.mw << "x" << c.mh << " asked " << c.w << "x" << c.h;
    EXPECT_EQ(h, c.eh) << c.mw << "x" << c.mh << " asked " << c.w << "x" << c.h;
  }
  IEGlobalSettings().SetMaxImageEMFSize(100000);
  int w = 0, h = 0;
  IEMetafileRenderSize(20000, 10000, -1, -1, true, w, h);
  EXPECT_EQ(w, 11313);
  EXPECT_EQ(h, 5656);
}

TEST(MetafileSize, LoadToWidthAndHeight) {
  struct TCase {
    int w, h;
    bool autoScale;
    int ew, eh;
  } cases[] = {{40, 40, true, 40, 40}, {30, 0, true, 30, 30}, {0, 50, true, 50, 50}, {40, 40, false, 100, 100}};
  for (const TCase& c : cases) {
    for (TIOFileType type : {iftWMF, iftEMF}) {
      TImageIO io;
      io.Params().AutoScaleImport = c.autoScale;
      io.Params().LoadToWidth = c.w;
      io.Params().LoadToHeight = c.h;
      const std::vector<uint8_t> data = type == iftWMF ? RedSquareWmf() : RedSquareEmf();
      vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
      ASSERT_TRUE(io.LoadFromStream(s, type));
      EXPECT_EQ(io.IEBitmap()->Width(), c.ew);
      EXPECT_EQ(io.IEBitmap()->Height(), c.eh);
    }
  }
}

// The parameters-only read gives what a load of the same file writes, at the size the load would choose,
// without touching the target.
TEST(MetafileImport, ParamsOnlyMatchLoad) {
  for (TIOFileType type : {iftWMF, iftEMF}) {
    for (int loadToWidth : {0, 30}) {
      const std::vector<uint8_t> data = type == iftWMF ? RedSquareWmf() : RedSquareEmf();
      TImageIO load, params;
      for (TImageIO* io : {&load, &params}) {
        io->Params().AutoScaleImport = true;
        io->Params().LoadToWidth = loadToWidth;
      }
      vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
      ASSERT_TRUE(load.LoadFromStream(s, type));
      ASSERT_TRUE(params.ParamsFromBuffer(data.data(), static_cast<int64_t>(data.size()), iftNone)) << type;
      EXPECT_TRUE(params.IEBitmap()->IsEmpty());
      const TIOParams &a = load.Params(), &b = params.Params();
      EXPECT_EQ(b.FileType, type);
      EXPECT_EQ(b.Width(), loadToWidth ? 30 : 100);
      EXPECT_EQ(b.Width(), a.Width());
      EXPECT_EQ(b.Height(), a.Height());
      EXPECT_EQ(b.OriginalWidth, a.OriginalWidth);
      EXPECT_EQ(b.OriginalHeight, a.OriginalHeight);
      EXPECT_EQ(b.BitsPerSample, a.BitsPerSample);
      EXPECT_EQ(b.SamplesPerPixel, a.SamplesPerPixel);
      EXPECT_EQ(b.ImageCount(), 1);
      EXPECT_EQ(b.DpiX(), a.DpiX());
      EXPECT_EQ(b.DpiY(), a.DpiY());
    }
  }
  TSettingsGuard guard;
  std::vector<uint8_t> garbage(200, 0x55);
  TImageIO io;
  EXPECT_FALSE(io.ParamsFromBuffer(garbage.data(), static_cast<int64_t>(garbage.size()), iftWMF));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, iftNone);
  IEGlobalSettings().SetUseGDIPlus(false);
  const std::vector<uint8_t> good = RedSquareEmf();
  EXPECT_FALSE(io.ParamsFromBuffer(good.data(), static_cast<int64_t>(good.size()), iftEMF));
}

// --- rendering, background and key colour

TEST(MetafileImport, TransparentByDefault) {
  for (TIOFileType type : {iftWMF, iftEMF}) {
    TLoad l(type == iftWMF ? RedSquareWmf() : RedSquareEmf(), type);
    ASSERT_TRUE(l.ok);
    EXPECT_FALSE(l.io.Aborting());
    EXPECT_EQ(l.B().Width(), 100);
    EXPECT_EQ(l.B().Height(), 100);
    EXPECT_EQ(l.B().PixelFormat(), ie24RGB);
    ASSERT_TRUE(l.B().HasAlphaChannel());
    EXPECT_TRUE(Is(l.Px(50, 50), 255, 0, 0)) << type;
    EXPECT_EQ(l.Alpha(50, 50), 255);
    EXPECT_EQ(l.Alpha(5, 5), 0);
    EXPECT_TRUE(Is(l.Px(5, 5), 0, 0, 0)) << "the component's background, black";
    // The square covers 25..75: its edges are where they should be, not a pixel off.
    EXPECT_EQ(l.Alpha(24, 50), 0);
    EXPECT_EQ(l.Alpha(26, 50), 255);
    EXPECT_EQ(l.Alpha(50, 74), 255);
    EXPECT_EQ(l.Alpha(50, 76), 0);
    const TIOParams& p = l.io.Params();
    EXPECT_EQ(p.FileType, type);
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.SamplesPerPixel, 3);
    EXPECT_EQ(p.OriginalWidth, 100);
    EXPECT_EQ(p.ImageCount(), 1);
    EXPECT_TRUE(p.Filename.empty());
  }
}

TEST(MetafileImport, BackgroundSetting) {
  TSettingsGuard guard;
  IEGlobalSettings().SetEMFBackgroundColor(0x00FF00);  // green
  TLoad l(RedSquareEmf(), iftEMF);
  ASSERT_TRUE(l.ok);
  EXPECT_FALSE(l.B().HasAlphaChannel());
  EXPECT_EQ(l.B().PixelFormat(), ie24RGB);
  EXPECT_TRUE(Is(l.Px(5, 5), 0, 255, 0));
  EXPECT_TRUE(Is(l.Px(50, 50), 255, 0, 0));
}

TEST(MetafileImport, KeyColourInTheDrawingBecomesTransparent) {
  const std::vector<uint8_t> data =
      TWmf().NullPen().Brush(0xFDFEFF).Select(0).Select(1).Rect(0, 0, 50, 100).Brush(0x00FF00).Select(2).Rect(50, 0, 100, 100).Bytes();
  TLoad l(data);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.Alpha(20, 50), 0);
  EXPECT_EQ(l.Alpha(80, 50), 255);
  EXPECT_TRUE(Is(l.Px(80, 50), 0, 255, 0));
}

TEST(MetafileImport, NativePixelFormatKeepsAlphaInTheFourthByte) {
  TImageIO io;
  io.SetNativePixelFormat(true);
  const std::vector<uint8_t> data = RedSquareWmf();
  vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(io.LoadFromStream(s, iftWMF));
  TIEBitmap& b = *io.IEBitmap();
  ASSERT_EQ(b.PixelFormat(), ie32RGB);
  EXPECT_EQ(static_cast<TRGBA*>(b.GetScanline(50))[50], (TRGBA{0, 0, 255, 255}));
  EXPECT_EQ(static_cast<TRGBA*>(b.GetScanline(5))[5].a, 0);
}

// The rendering reaches the target the same way wherever the target keeps its pixels (in memory it takes
// the rendering's block over, into a temporary file or a TBitmap it is copied), with the transparency, over
// a background and in the native format, and replaces a previous picture with its alpha channel. (A TBitmap
// target never keeps an alpha channel.)
TEST(MetafileImport, EveryTargetGetsTheSameRendering) {
  TSettingsGuard guard;
  const std::vector<uint8_t> data = RedSquareWmf();
  for (const std::string mode : {"alpha", "background", "native"}) {
    IEGlobalSettings().SetEMFBackgroundColor(mode == "background" ? 0x00FF00 : vcl::clNone);
    std::vector<uint8_t> colours, alpha;
    for (const std::string where : {"memory", "file", "TBitmap"}) {
      SCOPED_TRACE(mode + " into " + where);
      vcl::TBitmap attached;
      TImageIO io;
      if (where == "TBitmap") io.SetAttachedBitmap(&attached);
      io.SetNativePixelFormat(mode == "native");
      TIEBitmap& b = *io.IEBitmap();
      if (where == "file") b.SetMinFileSize(0);
      ASSERT_TRUE(b.Allocate(7, 7, ie24RGB, vcl::clWhite, 100));
      vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
      ASSERT_TRUE(io.LoadFromStream(s, iftWMF));
      EXPECT_EQ(b.Location(), where == "file" ? ieFile : where == "TBitmap" ? ieTBitmap : ieMemory);
      ASSERT_EQ(b.Width(), 100);
      ASSERT_EQ(b.PixelFormat(), mode == "native" ? ie32RGB : ie24RGB);
      EXPECT_EQ(b.HasAlphaChannel(), mode == "alpha" && where != "TBitmap");
      std::vector<uint8_t> c, a;
      for (int y = 0; y < b.Height(); ++y) {
        const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
        c.insert(c.end(), row, row + b.Width() * (b.PixelFormat() == ie32RGB ? 4 : 3));
        for (int x = 0; x < b.Width() && b.HasAlphaChannel(); ++x) a.push_back(b.GetAlpha(x, y));
      }
      if (where == "memory") colours = c, alpha = a;
      EXPECT_EQ(c, colours);
      if (where != "TBitmap") {
        EXPECT_EQ(a, alpha);
      }
    }
    EXPECT_EQ(alpha.empty(), mode != "alpha");
  }
}

TEST(MetafileImport, Failures) {
  TSettingsGuard guard;
  const std::vector<uint8_t> good = RedSquareWmf();
  {
    std::vector<uint8_t> garbage(200, 0x55);
    TLoad l(garbage);
    EXPECT_FALSE(l.ok);
    EXPECT_TRUE(l.io.Aborting());
    EXPECT_EQ(l.io.FailureReason(), "not a metafile header");
    std::vector<uint8_t> noExtent = TWmf().Rect(0, 0, 10, 10).Bytes();
    noExtent.erase(noExtent.begin(), noExtent.begin() + 22);  // the placeable header
    TLoad plain(noExtent);
    EXPECT_NE(plain.io.FailureReason().find("without a window extent"), std::string::npos) << plain.io.FailureReason();
  }
  {
    // Width and height both 0: no change and no abort.
    TImageIO io;
    vcl::TReadOnlyMemoryStream s(good.data(), static_cast<int64_t>(good.size()));
    TIEMetafile m(s);
    EXPECT_FALSE(io.ImportMetafile(m, 0, true, vcl::clNone, true, 0));
    EXPECT_FALSE(io.Aborting());
    EXPECT_TRUE(io.IEBitmap()->IsEmpty());
  }
  IEGlobalSettings().SetUseGDIPlus(false);
  TLoad off(good);
  EXPECT_FALSE(off.ok);
  EXPECT_TRUE(off.io.Aborting());
  EXPECT_NE(off.io.FailureReason().find("switched off"), std::string::npos);
}

TEST(MetafileImport, HeaderExtensionsOnlyWhereTheDescriptionLeavesRoom) {
  // A description of ten characters right after the basic 88-byte header covers the micrometre size
  // (bytes 100-107), which is then not read: the square stays in the middle at the frame's size.
  std::vector<uint8_t> d = RedSquareEmf();
  const auto put32 = [&](size_t At, uint32_t V) {
    for (int i = 0; i < 4; ++i) d[At + i] = static_cast<uint8_t>(V >> (8 * i));
  };
  put32(60, 10), put32(64, 88);
  for (size_t i = 88; i < 108; i += 2) d[i] = 'x', d[i + 1] = 0;
  TSettingsGuard guard;
  IEGlobalSettings().SetEMFBackgroundColor(0xFFFFFF);
  TLoad l(d, iftEMF);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.B().Width(), 100);
  EXPECT_TRUE(Is(l.Px(50, 50), 255, 0, 0));
  EXPECT_TRUE(Is(l.Px(10, 10), 255, 255, 255));
}

TEST(MetafileImport, FileEntryNamesTheFile) {
  const std::string path = testing::TempDir() + "/square_" + std::to_string(::getpid()) + ".wmf";
  {
    const std::vector<uint8_t> data = RedSquareWmf();
    vcl::TFileStream f(path, vcl::fmCreate);
    f.Write(data.data(), static_cast<int64_t>(data.size()));
  }
  TImageIO io;
  EXPECT_TRUE(io.LoadFromFile(path, true));
  EXPECT_EQ(io.Params().Filename, path);
  EXPECT_EQ(io.Params().FileType, iftWMF);
  std::remove(path.c_str());
}

// --- the interpreter

TEST(MetafileRecords, PlainWmfTakesItsWindow) {
  TWmf w;
  w.Size = 60;
  TLoad l(w.NullPen().Brush(0xFF0000).Select(0).Select(1).Rect(0, 0, 30, 60).Bytes(false));
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.B().Width(), 60);
  EXPECT_TRUE(Is(l.Px(10, 10), 0, 0, 255));
  EXPECT_EQ(l.Alpha(45, 10), 0);
}

TEST(MetafileRecords, WindowMapsOntoTheBox) {
  // The window 0..1000 maps onto the 100-pixel box: a rectangle 500..1000 fills the right half.
  TLoad l(TWmf().Rec(0x020B, {0, 0}).Rec(0x020C, {1000, 1000}).NullPen().Brush(0xFF0000).Select(0).Select(1)
              .Rect(500, 0, 1000, 1000).Bytes());
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.Alpha(40, 50), 0);
  EXPECT_EQ(l.Alpha(60, 50), 255);
}

TEST(MetafileRecords, MappingModesWorldTransformAndSaveRestore) {
  // MM_LOMETRIC puts y up; the viewport origin moves it to the bottom; a world transform scales by 2;
  // SaveDC/RestoreDC bring back the first state. Both squares land at 10..30 pixels.
  const double mm = 25.4 / 96;  // one pixel of the reference device in millimetres
  const auto lo = [&](double Px) { return static_cast<int64_t>(Px * mm * 10); };
  TEmf e;
  e.NullPen().Brush(1, 0x0000FF).Select(1);
  e.Rec(17, {2}).Rec(12, {0, 100});                      // MM_LOMETRIC, viewport origin at the bottom
  e.Rect(lo(10), lo(90), lo(30), lo(70));                // top left square, y up
  e.Rec(33, {});                                         // SaveDC
  e.Rec(17, {1}).Rec(12, {0, 0});                        // MM_TEXT
  std::vector<uint8_t> xf;
  for (float f : {2.f, 0.f, 0.f, 2.f, 0.f, 0.f}) PutF(xf, f);
  Put32(xf, 4);                                          // MWT_SET
  e.Raw(36, xf);
  e.Rect(30, 5, 40, 15);                                 // 60..80 x 10..30
  e.Rec(34, {-1});                                       // RestoreDC
  e.Brush(2, 0x00FF00).Select(2);
  e.Rect(lo(10), lo(30), lo(30), lo(10));                // bottom left square, mapping restored
  TLoad l(e.Bytes(), iftEMF);
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(Is(l.Px(20, 20), 255, 0, 0));
  EXPECT_TRUE(Is(l.Px(70, 20), 255, 0, 0));
  EXPECT_TRUE(Is(l.Px(20, 80), 0, 255, 0));
  EXPECT_EQ(l.Alpha(50, 50), 0);
  EXPECT_EQ(l.Alpha(70, 50), 0);
}

TEST(MetafileRecords, ClippingAndPaths) {
  TEmf e;
  e.NullPen().Brush(1, 0x0000FF).Select(1);
  e.Rec(30, {0, 0, 50, 100});  // IntersectClipRect: left half
  e.Rec(29, {0, 0, 20, 20});   // ExcludeClipRect: a corner out
  e.Rect(0, 0, 100, 100);
  TLoad l(e.Bytes(), iftEMF);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.Alpha(10, 10), 0);
  EXPECT_EQ(l.Alpha(30, 50), 255);
  EXPECT_EQ(l.Alpha(70, 50), 0);

  // A path bracket draws nothing until it is filled; a triangle with its corner at the top.
  TEmf p;
  p.NullPen().Brush(1, 0x00FF00).Select(1);
  p.Rec(59, {}).Rec(27, {50, 0}).Rec(54, {100, 100}).Rec(54, {0, 100}).Rec(61, {}).Rec(60, {}).Rec(62, {0, 0, 0, 0});
  TLoad t(p.Bytes(), iftEMF);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.Alpha(50, 80), 255);
  EXPECT_EQ(t.Alpha(10, 10), 0);
  EXPECT_EQ(t.Alpha(90, 10), 0);
}

TEST(MetafileRecords, RegionClipsOffsetOnSavedLevels) {
  // A region of two rectangles (the left half in two bands) as the clip; a saved level moves it right and
  // draws red; the level restored, the clip is the region again (blue); then green but in an excluded square.
  const auto region = [](std::initializer_list<std::array<int, 4>> Rects, int Mode) {
    std::vector<uint8_t> rec, data;
    const auto n = static_cast<int64_t>(Rects.size());
    for (int64_t v : {int64_t{32}, int64_t{1}, n, 16 * n, int64_t{0}, int64_t{0}, int64_t{100}, int64_t{100}})
      Put32(data, v);
    for (const auto& r : Rects)
      for (int v : r) Put32(data, v);
    Put32(rec, static_cast<int64_t>(data.size()));
    Put32(rec, Mode);
    rec.insert(rec.end(), data.begin(), data.end());
    return rec;
  };
  TEmf e;
  e.NullPen().Brush(1, 0x0000FF).Brush(2, 0xFF0000).Brush(3, 0x00FF00).Select(1);
  e.Raw(75, region({{0, 0, 50, 50}, {0, 50, 50, 100}}, 5));
  e.Rec(33, {}).Rec(26, {50, 0}).Rect(0, 0, 100, 100).Rec(34, {-1});  // red (brush 1) on the right half only
  e.Select(2).Rect(0, 0, 100, 100);                                   // blue (brush 2) on the left half
  e.Raw(75, region({{0, 0, 100, 100}}, 5)).Raw(75, region({{40, 40, 60, 60}}, 4)).Select(3).Rect(0, 0, 100, 100);
  TSettingsGuard guard;
  IEGlobalSettings().SetEMFBackgroundColor(0xFFFFFF);
  TLoad l(e.Bytes(), iftEMF);
  ASSERT_TRUE(l.ok);
  // Inside the excluded square the first two draws show.
  EXPECT_TRUE(Is(l.Px(52, 50), 255, 0, 0)) << "the offset clip";
  EXPECT_TRUE(Is(l.Px(45, 50), 0, 0, 255)) << "the clip restored";
  EXPECT_TRUE(Is(l.Px(75, 20), 0, 255, 0)) << "the whole picture but the excluded square";
}

TEST(MetafileRecords, ObjectTableTakesTheLowestFreeSlot) {
  // Pens fill slots 0 to 2; slot 1 freed; a red brush lands there and is selected by its index.
  TWmf w;
  w.NullPen().NullPen().NullPen().Rec(0x01F0, {1}).Brush(0x0000FF).Select(1).Select(0).Rect(0, 0, 100, 100);
  TSettingsGuard guard;
  IEGlobalSettings().SetEMFBackgroundColor(0xFFFFFF);
  TLoad l(w.Bytes());
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(Is(l.Px(50, 50), 255, 0, 0));
}

TEST(MetafileRecords, HostileCostsFailWithTheirReasonOrLoad) {
  // Each of these once cost seconds or gigabytes; now each loads at once, or fails for its reason.
  const struct {
    const char* Name;
    std::vector<uint8_t> Data;
    TIOFileType Type;
    const char* Failure;  // null: loads
  } cases[] = {
      {"a clip region of 50,000 rectangles, then 100 draws", ietest::EmfHugeClipThenDraws(50000, 100), iftEMF,
       "clip regions cost too much"},
      {"a clip region of 5000 rectangles that are not in bands", ietest::EmfNestedSquaresClip(5000), iftEMF, nullptr},
      {"SAVEDC and OFFSETCLIPRGN 4096 times over 20,000 rectangles", ietest::EmfSavedOffsetClips(20000, 4096),
       iftEMF, nullptr},
      {"the same in a Windows metafile", ietest::WmfSavedOffsetClips(200, 100, 4096), iftWMF, nullptr},
      {"EMF+ Save and OffsetClip 4096 times over a path clip", ietest::EmfPlusSavedOffsetClips(10000, 4096), iftEMF,
       nullptr},
      {"100,000 OFFSETCLIPRGN", ietest::EmfManyOffsets(1000, 100000), iftEMF, nullptr},
      {"200,000 CREATEPENINDIRECT", ietest::WmfManyPens(200000), iftWMF, nullptr},
      {"an EMF+ metafile image of 5000 records drawn 1000 times at new sizes",
       ietest::EmfPlusNestedRedraws(ietest::EmfOfRects(5000), 1000), iftEMF, nullptr},
      {"60 bytes asking for 8000 x 8000", ietest::WmfHugeFrame(8000), iftWMF,
       "declares a picture of 8000 x 8000 pixels from 60 bytes"},
      {"152 bytes asking for 8000 x 8000", ietest::EmfHugeFrame(8000), iftEMF,
       "declares a picture of 8000 x 8000 pixels from 152 bytes"},
  };
  for (const auto& c : cases) {
    TLoad l(c.Data, c.Type);
    EXPECT_EQ(l.ok, c.Failure == nullptr) << c.Name;
    if (c.Failure) {
      EXPECT_NE(l.io.FailureReason().find(c.Failure), std::string::npos) << c.Name << ": " << l.io.FailureReason();
    }
  }
  // A size asked for renders the tiny file whatever its frame.
  TImageIO io;
  io.Params().AutoScaleImport = true;
  io.Params().LoadToWidth = 300;
  const std::vector<uint8_t> tiny = ietest::WmfHugeFrame(8000);
  vcl::TReadOnlyMemoryStream s(tiny.data(), static_cast<int64_t>(tiny.size()));
  ASSERT_TRUE(io.LoadFromStream(s, iftWMF));
  EXPECT_EQ(io.IEBitmap()->Width(), 300);
}

TEST(MetafileRecords, TextIsDrawn) {
  TEmf e;
  AddText(e, "Arial", u"HH");
  TSettingsGuard guard;
  IEGlobalSettings().SetEMFBackgroundColor(0xFFFFFF);
  TLoad l(e.Bytes(), iftEMF);
  ASSERT_TRUE(l.ok);
  int dark = 0, darkOutside = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      const bool isDark = l.Px(x, y).g < 128;
      (x < 70 && y < 50 ? dark : darkOutside) += isDark;
    }
  EXPECT_GT(dark, 200);
  EXPECT_EQ(darkOutside, 0);
}

TEST(MetafileRecords, TextFaceDoesNotDependOnEarlierFiles) {
  // Faces are kept for the process, a few hundred of them. Two unknown families fall back to the same face
  // whatever came before, also after a file naming more families than are kept.
  TSettingsGuard guard;
  IEGlobalSettings().SetEMFBackgroundColor(0xFFFFFF);
  const auto pixels = [](const std::vector<uint8_t>& File) {
    TLoad l(File, iftEMF);
    std::vector<uint8_t> p;
    for (int y = 0; y < l.B().Height(); ++y) {
      const auto* row = static_cast<const uint8_t*>(l.B().GetScanline(y));
      p.insert(p.end(), row, row + l.B().Width() * 3);
    }
    return p;
  };
  TEmf first, many, later;
  AddText(first, "Unknown Family One", u"Hamburg");
  AddText(later, "Unknown Family Two", u"Hamburg");
  for (int i = 0; i < 300; ++i) AddText(many, "Family " + std::to_string(i), u"x");
  const std::vector<uint8_t> expected = pixels(first.Bytes());
  pixels(many.Bytes());
  EXPECT_TRUE(pixels(later.Bytes()) == expected);
  EXPECT_TRUE(pixels(first.Bytes()) == expected);
}

TEST(MetafileRecords, StretchDibBits) {
  // A 2 x 2 24-bit DIB (bottom-up: blue, green below red, white) stretched over the whole picture.
  std::vector<uint8_t> bmi;
  for (int64_t v : {40, 2, 2}) Put32(bmi, v);
  Put16(bmi, 1), Put16(bmi, 24);
  for (int i = 0; i < 6; ++i) Put32(bmi, 0);
  const std::vector<uint8_t> bits = {255, 0, 0, 0, 255, 0, 0, 0,  // bottom row: blue, green
                                     0, 0, 255, 255, 255, 255, 0, 0};  // top row: red, white
  std::vector<uint8_t> rec;
  for (int64_t v : {0, 0, 99, 99, 0, 0, 0, 0, 2, 2}) Put32(rec, v);  // bounds, dest, source rectangle
  Put32(rec, 80), Put32(rec, 40), Put32(rec, 120), Put32(rec, 16);    // offsets and sizes
  Put32(rec, 0), Put32(rec, 0x00CC0020), Put32(rec, 100), Put32(rec, 100);
  rec.insert(rec.end(), bmi.begin(), bmi.end());
  rec.insert(rec.end(), bits.begin(), bits.end());
  TLoad l(TEmf().Raw(81, rec).Bytes(), iftEMF);
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(Is(l.Px(10, 10), 255, 0, 0, 8));
  EXPECT_TRUE(Is(l.Px(90, 10), 255, 255, 255, 8));
  EXPECT_TRUE(Is(l.Px(10, 90), 0, 0, 255, 8));
  EXPECT_TRUE(Is(l.Px(90, 90), 0, 255, 0, 8));
}

// One EMF+ record: type, flags, sizes, data.
TEST(MetafileRecords, EmfPlusDrawsWithAlphaAndDualFilesSkipTheirGdiRecords) {
  std::vector<uint8_t> head, fill, dc;
  std::vector<uint8_t> headerData;
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 1, 96, 96}) Put32(headerData, v);
  PlusRecord(head, 0x4001, 1, headerData);  // header, dual
  std::vector<uint8_t> rect;
  Put32(rect, 0x80FF0000);  // half-transparent red
  Put32(rect, 1);
  const std::vector<uint8_t> r = Floats({0, 0, 50, 100});
  rect.insert(rect.end(), r.begin(), r.end());
  PlusRecord(fill, 0x400A, 0x8000, rect);  // FillRects with a colour
  PlusRecord(dc, 0x4004, 0, {});           // GetDC: the next GDI records draw
  TEmf e;
  e.Plus(head).Plus(fill);
  e.NullPen().Brush(1, 0x00FF00).Select(1).Rect(0, 0, 100, 100);  // the GDI version: skipped
  e.Plus(dc).Brush(2, 0xFF0000).Select(2).Rect(50, 50, 100, 100);  // inside GetDC: drawn
  const std::vector<uint8_t> data = e.Bytes();
  vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(TIEMetafile(s).Header().Type, 5);
  TLoad l(data, iftEMF);
  ASSERT_TRUE(l.ok);
  EXPECT_NEAR(l.Alpha(20, 50), 128, 2);
  EXPECT_TRUE(Is(l.Px(20, 50), 255, 0, 0, 2));
  EXPECT_EQ(l.Alpha(75, 25), 0);
  EXPECT_EQ(l.Alpha(75, 75), 255);
  EXPECT_TRUE(Is(l.Px(75, 75), 0, 0, 255, 2));
}

TEST(MetafileRecords, EmfPlusObjectsAndTransforms) {
  // A path object (a triangle) filled through a brush object under a world transform that halves it, and a
  // 2 x 2 bitmap image drawn into the right half.
  std::vector<uint8_t> plus, data;
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 1, 96, 96}) Put32(data, v);
  PlusRecord(plus, 0x4001, 0, data);
  data.clear();
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 0, 0xFF0000FF}) Put32(data, v);  // brush: solid blue
  PlusRecord(plus, 0x4008, 0x0100 | 1, data);
  data.clear();
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 3, 0}) Put32(data, v);  // path: 3 points
  const std::vector<uint8_t> pts = Floats({0, 0, 100, 0, 0, 200});
  data.insert(data.end(), pts.begin(), pts.end());
  data.insert(data.end(), {0, 1, 0x81, 0});
  PlusRecord(plus, 0x4008, 0x0300 | 2, data);
  PlusRecord(plus, 0x402E, 0, Floats({0.5f, 0.5f}));  // scale
  data.clear();
  Put32(data, 1);
  PlusRecord(plus, 0x4014, 2, data);  // FillPath 2 with brush 1
  PlusRecord(plus, 0x402B, 0, {});
  data.clear();
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 1, 2, 2, 8, 0x0026200A, 0}) Put32(data, v);  // a 2 x 2 ARGB bitmap
  for (uint32_t c : {0xFFFF0000u, 0xFFFF0000u, 0xFF00FF00u, 0xFF00FF00u}) Put32(data, c);
  PlusRecord(plus, 0x4008, 0x0500 | 3, data);
  data.clear();
  Put32(data, 0), Put32(data, 2);
  const std::vector<uint8_t> src = Floats({0, 0, 2, 2, 60, 0, 40, 100});
  data.insert(data.end(), src.begin(), src.end());
  PlusRecord(plus, 0x401A, 3, data);  // DrawImage
  TEmf e;
  e.Plus(plus);
  TLoad l(e.Bytes(), iftEMF);
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(Is(l.Px(10, 10), 0, 0, 255, 2));
  EXPECT_EQ(l.Alpha(10, 10), 255);
  EXPECT_EQ(l.Alpha(45, 90), 0);  // outside the halved triangle
  EXPECT_EQ(l.Alpha(55, 50), 0);
  EXPECT_TRUE(Is(l.Px(80, 20), 255, 0, 0, 8));
  EXPECT_TRUE(Is(l.Px(80, 80), 0, 255, 0, 8));
}

TEST(MetafileRecords, EmfPlusClipRegionsAndFilledRegions) {
  // The clip set to the left half (SetClipRect), then replaced by a region of the right half
  // (SetClipRegion): a red fill shows on the right only. The clip reset, a region (the top half but a
  // square) is filled blue.
  std::vector<uint8_t> plus, data;
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 0, 96, 96}) Put32(data, v);
  PlusRecord(plus, 0x4001, 0, data);
  const auto rectNode = [](std::vector<uint8_t>& D, float X, float Y, float W, float H) {
    Put32(D, 0x10000000);
    const std::vector<uint8_t> r = Floats({X, Y, W, H});
    D.insert(D.end(), r.begin(), r.end());
  };
  data.clear();
  Put32(data, 0xDBC01002), Put32(data, 0);
  rectNode(data, 50, 0, 50, 100);
  PlusRecord(plus, 0x4008, 0x0400 | 1, data);  // region 1: the right half
  data.clear();
  Put32(data, 0xDBC01002), Put32(data, 2), Put32(data, 4);  // exclude
  rectNode(data, 0, 0, 100, 50);
  rectNode(data, 40, 10, 20, 20);
  PlusRecord(plus, 0x4008, 0x0400 | 2, data);  // region 2: the top half but a square
  PlusRecord(plus, 0x4032, 0, Floats({0, 0, 50, 100}));  // SetClipRect, replace
  PlusRecord(plus, 0x4034, 0x0000 | 1, {});               // SetClipRegion 1, replace
  data.clear();
  Put32(data, 0xFFFF0000), Put32(data, 1);
  const std::vector<uint8_t> whole = Floats({0, 0, 100, 100});
  data.insert(data.end(), whole.begin(), whole.end());
  PlusRecord(plus, 0x400A, 0x8000, data);  // FillRects red
  PlusRecord(plus, 0x4031, 0, {});         // ResetClip
  data.clear();
  Put32(data, 0xFF0000FF);
  PlusRecord(plus, 0x4013, 0x8000 | 2, data);  // FillRegion 2 blue
  TEmf e;
  e.Plus(plus);
  TLoad l(e.Bytes(), iftEMF);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.Alpha(25, 75), 0) << "the left half is clipped away";
  EXPECT_TRUE(Is(l.Px(75, 75), 255, 0, 0, 2));
  EXPECT_TRUE(Is(l.Px(20, 20), 0, 0, 255, 2)) << "the filled region";
  EXPECT_TRUE(Is(l.Px(50, 20), 255, 0, 0, 2)) << "the square outside the filled region";
  EXPECT_EQ(l.io.Params().Metafile_SkippedRecords, 0u);
}

// Unions, exclusive ors and complements clip to what they cover: through the combine modes of SetClipRect
// and through the nodes of a region object.
TEST(MetafileRecords, EmfPlusClipUnionsExclusiveOrsAndComplements) {
  const struct {
    const char* Name;
    int Mode;         // of the second SetClipRect
    bool Shown[3];    // red at x = 20, 50, 80
  } cases[] = {
      {"union", 2, {true, false, true}},
      {"exclusive or", 3, {true, false, true}},
      {"complement", 5, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> plus, data;
    for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 0, 96, 96}) Put32(data, v);
    PlusRecord(plus, 0x4001, 0, data);
    // The first clip [0, 40) for a union, [0, 60) otherwise; the second [60, 100) or [40, 100).
    PlusRecord(plus, 0x4032, 0, Floats({0, 0, c.Mode == 2 ? 40.0f : 60.0f, 100}));
    PlusRecord(plus, 0x4032, c.Mode << 8, Floats({c.Mode == 2 ? 60.0f : 40.0f, 0, 60, 100}));
    data.clear();
    Put32(data, 0xFFFF0000), Put32(data, 1);
    const std::vector<uint8_t> whole = Floats({0, 0, 100, 100});
    data.insert(data.end(), whole.begin(), whole.end());
    PlusRecord(plus, 0x400A, 0x8000, data);  // FillRects red
    TEmf e;
    e.Plus(plus);
    TLoad l(e.Bytes(), iftEMF);
    ASSERT_TRUE(l.ok);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(l.Alpha(20 + 30 * i, 50), c.Shown[i] ? 255 : 0) << "x = " << 20 + 30 * i;
  }
  // A region of two rectangles joined by a union node, filled blue.
  std::vector<uint8_t> plus, data;
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 0, 96, 96}) Put32(data, v);
  PlusRecord(plus, 0x4001, 0, data);
  data.clear();
  Put32(data, 0xDBC01002), Put32(data, 2), Put32(data, 2);  // union
  for (float x : {0.0f, 60.0f}) {
    Put32(data, 0x10000000);
    const std::vector<uint8_t> r = Floats({x, 0, 40, 100});
    data.insert(data.end(), r.begin(), r.end());
  }
  PlusRecord(plus, 0x4008, 0x0400 | 1, data);
  data.clear();
  Put32(data, 0xFF0000FF);
  PlusRecord(plus, 0x4013, 0x8000 | 1, data);  // FillRegion 1 blue
  TEmf e;
  e.Plus(plus);
  TLoad l(e.Bytes(), iftEMF);
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(Is(l.Px(20, 50), 0, 0, 255, 2));
  EXPECT_EQ(l.Alpha(50, 50), 0);
  EXPECT_TRUE(Is(l.Px(80, 50), 0, 0, 255, 2));
  EXPECT_EQ(l.io.Params().Metafile_SkippedRecords, 0u);
}

// A record whose size runs past the end of the file (a file cut short) or cannot be a record's fails the
// load with its reason, the records before it drawn. The end-of-file record may be missing.
TEST(MetafileRecords, DamagedRecordsFailWithTheDrawingBeforeThem) {
  std::vector<uint8_t> wmf = RedSquareWmf();
  wmf.resize(wmf.size() - 6);  // the end-of-file record
  std::vector<uint8_t> emf = RedSquareEmf();
  emf.resize(emf.size() - 20);
  const auto with = [](std::vector<uint8_t> D, std::initializer_list<uint8_t> Tail) {
    D.insert(D.end(), Tail);
    return D;
  };
  const struct {
    const char* Name;
    std::vector<uint8_t> Data;
    TIOFileType Type;
    const char* Says;  // null: the load succeeds
  } cases[] = {
      {"WMF without its end record", wmf, iftWMF, nullptr},
      {"EMF without its end record", emf, iftEMF, nullptr},
      {"WMF ending in zeros", with(wmf, {0, 0, 0, 0, 0, 0, 0, 0}), iftWMF, nullptr},
      {"WMF cut in a record", with(wmf, {0x20, 0, 0, 0, 0x18, 0x04, 1, 2}), iftWMF, "cut short: record"},
      {"WMF record of one word", with(wmf, {1, 0, 0, 0, 0x18, 0x04}), iftWMF, "declares a size of 1 words"},
      {"EMF cut in a record", with(emf, {43, 0, 0, 0, 24, 0, 0, 0, 1, 2, 3, 4}), iftEMF, "cut short: record"},
      {"EMF record of 10 bytes", with(emf, {43, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0}), iftEMF,
       "declares a size of 10 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoad l(c.Data, c.Type);
    EXPECT_EQ(l.ok, !c.Says);
    EXPECT_TRUE(Is(l.Px(50, 50), 255, 0, 0, 2)) << "the square drawn before";
    if (c.Says) {
      EXPECT_NE(l.io.FailureReason().find(c.Says), std::string::npos) << l.io.FailureReason();
    }
  }
}

TEST(MetafileRecords, EmfPlusMetafileImagesNestFourDeep) {
  // Each level draws the one before it as an image over the whole picture: eight levels deep the square is
  // not drawn (metafile images past four levels are not opened), three levels deep it is.
  std::vector<uint8_t> file = RedSquareEmf();
  for (int level = 0; level < 8; ++level) file = ietest::EmfPlusNestedRedraws(file, 1, 100);
  TLoad l(file, iftEMF);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.io.Params().Metafile_SkippedRecords, 1u) << "the image past four levels, counted once";
  EXPECT_EQ(l.Alpha(50, 50), 0) << "the square is deeper than four levels";

  std::vector<uint8_t> shallow = RedSquareEmf();
  for (int level = 0; level < 3; ++level) shallow = ietest::EmfPlusNestedRedraws(shallow, 1, 100);
  TLoad s(shallow, iftEMF);
  ASSERT_TRUE(s.ok);
  EXPECT_GT(s.Alpha(50, 50), 0) << "three levels deep the square shows";
}

TEST(MetafileRecords, EmfPlusPictureFileAndMetafileImages) {
  // A BMP file (2 x 2: red and white over blue and green) drawn into the top left quarter, a 1-bit indexed
  // bitmap (red and blue, blue and red) into the bottom left, and an enhanced metafile (the red square) into
  // the right half, all EMF+ image objects.
  std::vector<uint8_t> bmp = {'B', 'M'};
  for (int64_t v : {70, 0, 54, 40, 2, 2}) Put32(bmp, v);
  Put16(bmp, 1), Put16(bmp, 24);
  for (int64_t v : {0, 16, 0, 0, 0, 0}) Put32(bmp, v);
  bmp.insert(bmp.end(), {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0});
  std::vector<uint8_t> plus, data;
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 0, 96, 96}) Put32(data, v);
  PlusRecord(plus, 0x4001, 0, data);
  data.clear();
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 1, 2, 2, 0, 0, 1}) Put32(data, v);  // compressed
  data.insert(data.end(), bmp.begin(), bmp.end());
  PlusRecord(plus, 0x4008, 0x0500 | 1, data);
  const std::vector<uint8_t> square = RedSquareEmf();
  data.clear();
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 2, 3, static_cast<int64_t>(square.size())}) Put32(data, v);
  data.insert(data.end(), square.begin(), square.end());
  PlusRecord(plus, 0x4008, 0x0500 | 2, data);
  data.clear();
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 1, 2, 2, 4, 0x00030101, 0, 0, 2, 0xFFFF0000, 0xFF0000FF,
                                                  0x40, 0x80})
    Put32(data, v);
  PlusRecord(plus, 0x4008, 0x0500 | 3, data);
  for (const auto& [id, place] : {std::pair<int, std::vector<float>>{1, {0, 0, 2, 2, 0, 0, 50, 50}},
                                  std::pair<int, std::vector<float>>{3, {0, 0, 2, 2, 0, 50, 50, 50}},
                                  std::pair<int, std::vector<float>>{2, {0, 0, 100, 100, 50, 0, 50, 100}}}) {
    data.clear();
    Put32(data, 0), Put32(data, 2);
    for (float f : place) PutF(data, f);
    PlusRecord(plus, 0x401A, id, data);  // DrawImage
  }
  TEmf e;
  e.Plus(plus);
  TLoad l(e.Bytes(), iftEMF);
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(Is(l.Px(12, 12), 255, 0, 0, 8));
  EXPECT_TRUE(Is(l.Px(37, 37), 0, 255, 0, 8));
  EXPECT_TRUE(Is(l.Px(12, 62), 255, 0, 0, 8));
  EXPECT_TRUE(Is(l.Px(37, 62), 0, 0, 255, 8));
  EXPECT_TRUE(Is(l.Px(12, 87), 0, 0, 255, 8));
  EXPECT_TRUE(Is(l.Px(75, 50), 255, 0, 0, 2)) << "the metafile's square";
  EXPECT_EQ(l.Alpha(55, 10), 0) << "around the square";
  EXPECT_EQ(l.io.Params().Metafile_SkippedRecords, 0u);
}

// --- damaged and hostile records: each loads (or fails) quickly without touching memory it does not own

TEST(MetafileRecords, HostileRecordsAreHarmless) {
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
  {
    TWmf w;
    w.Rec(0x0324, {30000, 1, 1});  // a polygon that claims 30000 points
    cases.push_back({"polygon count", w.Bytes()});
  }
  {
    TWmf w;
    for (int i = 0; i < 5000; ++i) w.Rec(0x001E, {});  // SaveDC far beyond the stack
    w.Rec(0x0127, {-32000}).Rect(0, 0, 10, 10);
    cases.push_back({"save nesting", w.Bytes()});
  }
  {
    TWmf w;
    w.Select(60000).Rec(0x01F0, {65535}).Rec(0x012C, {40000}).Rec(0x0228, {7, 9});
    cases.push_back({"object indices", w.Bytes()});
  }
  {
    TWmf w;
    w.Rec(0x020C, {1, 1}).Rec(0x020B, {-32768, 32767}).Rec(0x0418, {32767, 32767, -32768, -32768});
    w.Rec(0x02FA, {1, 32767, 0, 0, 0}).Select(0).Rec(0x0817, {0, 0, 0, 0, 32767, 32767, -32768, -32768});
    cases.push_back({"huge coordinates and dashes", w.Bytes()});
  }
  {
    TWmf w;
    w.Rec(0x020C, {0, 0}).Rect(0, 0, 10, 10).Rec(0x0521, {30000, 'a'});  // zero extent, text past the end
    cases.push_back({"zero extent, long text", w.Bytes()});
  }
  {
    std::vector<uint8_t> d = TWmf().Rect(0, 0, 10, 10).Bytes();
    d[40] = 0xFF, d[41] = 0xFF, d[42] = 0xFF, d[43] = 0x7F;  // a record past the end
    cases.push_back({"record size", d});
  }
  {
    TEmf e;
    e.Rec(86, {0, 0, 0, 0, 0x7FFFFFFF});                  // POLYGON16 with 2^31 points
    e.Rec(91, {0, 0, 0, 0, 0x10000000, 0x10000000});      // POLYPOLYGON16 with counts past the end
    e.Rec(81, {0, 0, 0, 0, 0, 0, 0, 0, 5, 5, 8, 40, 8, 0x7FFFFFFF, 0, 0xCC0020, 10, 10});  // offsets outside
    e.Rec(84, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0x7FFFFFFF, 8, 0, 0, 0, 0, 0, 0});               // text count
    e.Rec(75, {0x7FFFFFFF, 5});                           // a region past the end
    e.Rec(37, {123456}).Rec(40, {0xFFFFFFFF}).Rec(38, {70000, 0, 1, 1, 0});
    e.Rec(35, {0, 0, 0, 0, 0, 0});                        // a singular world transform
    e.Rect(0, 0, 10, 10);
    e.Rec(9, {0, 0}).Rec(17, {8}).Rect(0, 0, 10, 10);     // zero window extent
    e.Rec(75, {48, 5, 32, 1, 1, 16, 0, 0, 0, 0, -0x80000000LL, -0x80000000LL, 0x7FFFFFFF, 0x7FFFFFFF}).Rect(0, 0, 10, 10);  // a clip rectangle of every coordinate
    cases.push_back({"EMF counts, offsets and transforms", e.Bytes()});
  }
  {
    // A DIB whose header claims 30000 x 30000 pixels in 4 bytes of run-length data.
    std::vector<uint8_t> rec;
    for (int64_t v : {0, 0, 99, 99, 0, 0, 0, 0, 30000, 30000}) Put32(rec, v);
    Put32(rec, 80), Put32(rec, 40), Put32(rec, 120), Put32(rec, 4);
    Put32(rec, 0), Put32(rec, 0x00CC0020), Put32(rec, 100), Put32(rec, 100);
    for (int64_t v : {40, 30000, 30000}) Put32(rec, v);
    Put16(rec, 1), Put16(rec, 8);
    Put32(rec, 1);  // BI_RLE8
    for (int i = 0; i < 5; ++i) Put32(rec, 0);
    for (int i = 0; i < 4; ++i) rec.push_back(0);
    cases.push_back({"DIB that lies", TEmf().Raw(81, rec).Bytes()});
  }
  for (auto& [name, data] : cases) {
    for (TIOFileType type : {iftWMF, iftEMF}) {
      const auto start = std::chrono::steady_clock::now();
      TLoad l(data, type);
      (void)l;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << name;
    }
  }
}

// --- the public suites

TEST(MetafileConformance, Manifests) {
  IE_SKIP_WITHOUT_CORPUS();
  const ietest::Loader load = [](const std::string& Path, int, TIEBitmap& Out) {
    TImageIO io(nullptr);
    io.SetIEBitmap(&Out);
    return io.LoadFromFile(Path, false);
  };
  ietest::CheckManifest("wmf", {"wmf"}, load);
  ietest::CheckManifest("emf", {"emf"}, load);
}

}  // namespace
}  // namespace ie
