// PSD and PSB reading: the merged image in every mode and depth, image resources, layer records and channels,
// the load's handling of layers, damaged documents.
#include "imaging/formats/psd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/io/iehooks.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/io_test_bytes.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "desktop/viewer/imageview.h"
#include "support/psd_build.h"
#include "support/jpeg_encode.h"

namespace ie {
namespace {

using ietest::Bytes;
using ietest::Resource;
using ietest::TBigEndian;
using ietest::TPsdChannel;
using ietest::TPsdDocument;
using ietest::TPsdLayer;

struct TRead {
  bool Ok = false;
  TIEBitmap Bitmap;
  TIOParams Params{nullptr};
  TIELayerList Layers;
  std::string Reason;
};

void Read(const Bytes& Data, TRead& Out, bool Native = false, bool WithLayers = false, bool LoadLayers = false) {
  IEInstallReaderHooks();  // EXIF blocks go through the TIFF reader
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &Out.Reason;
  Out.Params.NativePixelFormat = Native;
  DecodePsd(s, &Out.Bitmap, Out.Params, WithLayers ? &Out.Layers : nullptr, LoadLayers, progress);
  Out.Ok = !aborting;
}

// RowBytes splits Data into rows: eight bytes with a RowBytes of 4 are two rows of four. The rows
// matter once the document is stored run-length, where each is coded on its own.
TPsdChannel Channel(int Id, int RowBytes, const Bytes& Data) { return {Id, RowBytes, Data}; }

Bytes Words(std::initializer_list<uint16_t> Values) {
  TBigEndian w;
  for (uint16_t v : Values) w.u16(v);
  return w.out();
}

Bytes Floats(std::initializer_list<float> Values) {
  TBigEndian w;
  for (float v : Values) {
    uint32_t bits;
    // The bit pattern is copied rather than the value converted, so that 0.5f is stored as the
    // big-endian bytes of 0x3F000000.
    std::memcpy(&bits, &v, 4);
    w.u32(bits);
  }
  return w.out();
}

// A 2 x 1 document of the given depth and mode.
TPsdDocument Document(int Depth, int Mode, std::vector<Bytes> Planes) {
  TPsdDocument d;
  d.Width = 2;
  d.Height = 1;
  d.Depth = Depth;
  d.Mode = Mode;
  // With a height of 1 each plane is a single row, so its size is also its row length: 2 bytes at
  // 8 bits, 4 at 16, 8 at 32, and 1 at a depth of 1. The merged image's planes all have id 0;
  // their order tells them apart.
  for (const Bytes& p : Planes) d.Channels.push_back(Channel(0, static_cast<int>(p.size()), p));
  return d;
}

// Expected 16-bit value of a linear float sample: an exponent of 256/563, about 1/2.2, then
// truncation. 0.5 becomes about 0.73 of full scale, near 47,800. The argument must lie in 0 to 1;
// samples outside it are given as literals in the case.
uint16_t Gamma16(float s) { return static_cast<uint16_t>(std::pow(s, 256.0 / 563.0) * 65535); }

// Every placement of the merged image, raw and run-length, in PSD and PSB: the same pixels.
TEST(PsdReader, MergedImageInEveryModeAndDepth) {
  struct TCase {
    const char* Name;
    TPsdDocument Doc;
    bool Native;
    TIEPixelFormat Format;
    // Runs only after the pixel format has been asserted, so it may use the accessor that belongs
    // to that format.
    std::function<void(TIEBitmap&)> Check;
  };
  const std::vector<TCase> cases = {
      {"RGB with alpha", Document(8, 3, {{10, 20}, {30, 40}, {50, 60}, {255, 0}}), false, ie24RGB,
       [](TIEBitmap& b) {
         // Planes are stored one after another, so pixel 1 takes the second byte of each: 20, 40,
         // 60. The fourth plane becomes the alpha channel.
         EXPECT_EQ(b.GetPixels_ie24RGB(1, 0), CreateRGB(20, 40, 60));
         ASSERT_TRUE(b.HasAlphaChannel());
         EXPECT_EQ(b.AlphaChannel()->GetPixels_ie8(0, 0), 255);
         EXPECT_EQ(b.AlphaChannel()->GetPixels_ie8(1, 0), 0);
       }},
      {"16-bit RGB, native", Document(16, 3, {Words({0x1234, 0xFFFF}), Words({2, 3}), Words({4, 0x8000})}), true,
       ie48RGB, [](TIEBitmap& b) { EXPECT_EQ(b.GetPixels_ie48RGB(0, 0), (TRGB48{0x1234, 2, 4})); }},
      {"16-bit RGB", Document(16, 3, {Words({0x1234, 0xFFFF}), Words({2, 3}), Words({4, 0x8000})}), false, ie24RGB,
       [](TIEBitmap& b) { EXPECT_EQ(b.GetPixels_ie24RGB(1, 0), CreateRGB(0xFF, 0, 0x80)); }},
      {"Lab: a stored 128 is 0", Document(8, 9, {{200, 0}, {128, 0}, {128, 255}}), true, ieCIELab,
       [](TIEBitmap& b) {
         EXPECT_EQ(b.GetPixels_ieCIELab(0, 0), (TCIELab{200, 0, 0}));
         // The a and b samples are stored with an offset of 128: 0 gives -128 and 255 gives 127,
         // while the lightness is taken as it is.
         EXPECT_EQ(b.GetPixels_ieCIELab(1, 0), (TCIELab{0, -128, 127}));
       }},
      {"16-bit Lab", Document(16, 9, {Words({0xC8FF, 0}), Words({0x8000, 0}), Words({0x80FF, 0xFFFF})}), true,
       ieCIELab, [](TIEBitmap& b) { EXPECT_EQ(b.GetPixels_ieCIELab(0, 0), (TCIELab{200, 0, 0})); }},
      {"bitmap, inverted", Document(1, 0, {{0x80}}), false, ie1g,
       [](TIEBitmap& b) {
         // In 0x80 the first bit is set and the second clear. A set bit in the document is black,
         // hence false for pixel 0 and true for pixel 1.
         EXPECT_FALSE(b.GetPixels_ie1g(0, 0));
         EXPECT_TRUE(b.GetPixels_ie1g(1, 0));
       }},
      {"CMYK as stored, native, with alpha", Document(8, 4, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}), true,
       ieCMYK, [](TIEBitmap& b) {
         EXPECT_EQ(b.GetPixels_ieCMYK(1, 0), (TCMYK{2, 4, 6, 8}));
         // Four planes are the inks, so the fifth is the alpha.
         EXPECT_EQ(b.AlphaChannel()->GetPixels_ie8(1, 0), 10);
       }},
      {"16-bit CMYK", Document(16, 4, {Words({0x0100, 0}), Words({0x0200, 0}), Words({0x0300, 0}), Words({0x0400, 0})}),
       true, ieCMYK, [](TIEBitmap& b) { EXPECT_EQ(b.GetPixels_ieCMYK(0, 0), (TCMYK{1, 2, 3, 4})); }},
      {"16-bit grey with alpha, native", Document(16, 1, {Words({0x1234, 0xABCD}), Words({0x7F00, 0xFFFF})}), true,
       ie16g, [](TIEBitmap& b) {
         EXPECT_EQ(b.GetPixels_ie16g(1, 0), 0xABCD);
         // The alpha channel has 8 bits even beside a native 16-bit picture: 0x7F00 keeps its high
         // byte, 0x7F.
         EXPECT_EQ(b.AlphaChannel()->GetPixels_ie8(0, 0), 0x7F);
       }},
      {"8-bit grey", Document(8, 1, {{7, 250}}), false, ie24RGB,
       [](TIEBitmap& b) { EXPECT_EQ(b.GetPixels_ie24RGB(1, 0), CreateRGB(250, 250, 250)); }},
      {"duotone, native", Document(8, 8, {{7, 250}}), true, ie8g,
       [](TIEBitmap& b) { EXPECT_EQ(b.GetPixels_ie8(0, 0), 7); }},
      {"16-bit multichannel", Document(16, 7, {Words({0x1100, 0x2200}), Words({0, 0})}), true, ie16g,
       [](TIEBitmap& b) { EXPECT_EQ(b.GetPixels_ie16g(1, 0), 0x2200); }},
      {"32-bit RGB", Document(32, 3, {Floats({0.5f, 1}), Floats({0, -1}), Floats({0.25f, 2}), Floats({0.5f, 1})}),
       true, ie48RGB, [](TIEBitmap& b) {
         EXPECT_EQ(b.GetPixels_ie48RGB(0, 0), (TRGB48{Gamma16(0.5f), 0, Gamma16(0.25f)}));
         // Samples outside 0 to 1 are clamped before scaling: the green -1 gives 0 and the blue 2
         // gives 65535, like the red 1.
         EXPECT_EQ(b.GetPixels_ie48RGB(1, 0), (TRGB48{65535, 0, 65535}));
         // Alpha goes through the same curve as the colours, but to 8 bits: 0.5 gives 186, not
         // 127.
         EXPECT_EQ(b.AlphaChannel()->GetPixels_ie8(0, 0), static_cast<uint8_t>(std::pow(0.5, 256.0 / 563.0) * 255));
       }},
      {"32-bit grey", Document(32, 1, {Floats({0.5f, 1})}), true, ie16g,
       [](TIEBitmap& b) { EXPECT_EQ(b.GetPixels_ie16g(0, 0), Gamma16(0.5f)); }},
  };
  // Each case is built four times, in both versions and both compressions. The expectations do not
  // change, so a difference points to row counts, length fields or unpacking rather than to the
  // conversion of samples.
  for (const TCase& c : cases)
    for (int version : {1, 2})
      for (int compression : {0, 1}) {
        SCOPED_TRACE(std::string(c.Name) + (version == 2 ? " PSB" : " PSD") + (compression ? " RLE" : " raw"));
        // Work on a copy: the case is const and its document serves all four combinations.
        TPsdDocument d = c.Doc;
        d.Version = version;
        d.Compression = compression;
        TRead r;
        Read(d.Build(), r, c.Native);
        ASSERT_TRUE(r.Ok);
        // A fatal assertion, because the check below reads pixels through an accessor for this
        // very format.
        ASSERT_EQ(r.Bitmap.PixelFormat(), c.Format);
        EXPECT_EQ(r.Bitmap.Width(), 2);
        EXPECT_EQ(r.Params.BitsPerSample, d.Depth);
        // Counts every stored channel, the alpha included: RGB with alpha gives 4, and the
        // two-plane multichannel case gives 2 although its picture is a single grey.
        EXPECT_EQ(r.Params.SamplesPerPixel, static_cast<int>(d.Channels.size()));
        EXPECT_EQ(r.Params.PSD_LargeDocumentFormat, version == 2);
        c.Check(r.Bitmap);
      }
}

TEST(PsdReader, IndexedWithTransparencyIndex) {
  TPsdDocument d = Document(8, 2, {{5, 6}});
  // The palette is stored by component, 256 reds, then 256 greens, then 256 blues. Entry 6 is
  // therefore (6, 255 - 6, 7) = (6, 249, 7).
  for (int part = 0; part < 3; ++part)
    for (int i = 0; i < 256; ++i) d.ColourModeData.push_back(static_cast<uint8_t>(part == 0 ? i : part == 1 ? 255 - i : 7));
  // Names palette index 5 as the transparent one. The first pixel has index 5 and gets alpha 0,
  // the second has index 6 and stays opaque.
  d.Resources = Resource(1047, Words({5}));
  TRead r;
  Read(d.Build(), r, true);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie8p);
  EXPECT_EQ(r.Bitmap.GetPalette(6), CreateRGB(6, 249, 7));
  EXPECT_EQ(r.Bitmap.AlphaChannel()->GetPixels_ie8(0, 0), 0);
  EXPECT_EQ(r.Bitmap.AlphaChannel()->GetPixels_ie8(1, 0), 255);
  TRead rgb;
  Read(d.Build(), rgb);
  EXPECT_EQ(rgb.Bitmap.GetPixels_ie24RGB(1, 0), CreateRGB(6, 249, 7));
}

// A file that cannot be opened gives an empty result rather than an error, so callers test for
// empty before using the bytes.
Bytes FileBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PsdReader, ImageResources) {
  TPsdDocument d = Document(8, 3, {{1, 2}, {3, 4}, {5, 6}});
  TBigEndian resolution;
  // Resolutions are 16.16 fixed point: 300 << 16 is exactly 300, and 72 << 16 | 0x8000 is 72.5,
  // which is expected to read as 72.
  resolution.u32(300u << 16).u16(1).u16(1).u32(72u << 16 | 0x8000).u16(1).u16(1);
  TBigEndian exif;  // a TIFF structure whose first directory gives a size and names the camera's maker
  // Big-endian TIFF header: the mark 42, then the first directory at offset 8, directly behind
  // these 8 bytes, with three entries.
  exif.text("MM").u16(42).u32(8).u16(3);
  exif.u16(256).u16(3).u32(1).u16(2).u16(0).u16(257).u16(3).u32(1).u16(1).u16(0);
  // The text with its terminating zero has 3 bytes and so fits in the entry's 4-byte value field,
  // filled up with one more zero. The last u32 says that no further directory follows.
  exif.u16(271).u16(2).u32(3).text("ab").u8(0).u8(0).u32(0);
  TBigEndian version;
  version.u32(1).u8(0).u32(0);
  const Bytes icc = FileBytes(std::string(IE_SOURCE_DIR) + "/tests/data/icc/gimp-srgb-v4.icc");
  ASSERT_FALSE(icc.empty());
  const std::string xmp = "<x:xmpmeta/>";
  // A block with a name and an odd number of data bytes comes first: the reader finds the
  // following blocks only if it steps over both with the right padding.
  d.Resources = Resource(1000, {1, 2, 3}, "a named block");
  for (const Bytes& b : {Resource(1005, resolution.out()), Resource(1058, exif.out()), Resource(1039, icc),
                         Resource(1060, Bytes(xmp.begin(), xmp.end())), Resource(1057, version.out())})
    d.Resources.insert(d.Resources.end(), b.begin(), b.end());
  // A block whose length goes beyond the data ends the section; the rest of the document is read.
  TBigEndian bad;
  bad.text("8BIM").u16(1061).u16(0).u32(0x7FFFFFFF);
  d.Resources.insert(d.Resources.end(), bad.out().begin(), bad.out().end());

  TRead r;
  Read(d.Build(), r, true);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Params.DpiX(), 300);
  EXPECT_EQ(r.Params.DpiY(), 72);
  EXPECT_EQ(r.Params.EXIF_Make, "ab");
  EXPECT_TRUE(r.Params.EXIF_HasEXIFData);
  EXPECT_TRUE(r.Params.InputICCProfile()->IsValid());
  EXPECT_TRUE(r.Bitmap.ColorProfile().IsValid());  // the native picture carries its profile
  EXPECT_EQ(r.Params.XMP_Info(), xmp);
  // The version block's zero byte says that the merged image is not a real one. As this document
  // has no layers to use instead, the stored pixels are still read, as the next expectation shows.
  EXPECT_FALSE(r.Params.PSD_HasMergedImage);
  EXPECT_EQ(r.Bitmap.GetPixels_ie24RGB(1, 0), CreateRGB(2, 4, 6));

  // Without resources the resolution is 96 dpi.
  TRead plain;
  Read(Document(8, 3, {{1, 2}, {3, 4}, {5, 6}}).Build(), plain);
  EXPECT_EQ(plain.Params.DpiX(), 96);
  EXPECT_TRUE(plain.Params.PSD_HasMergedImage);
}

// A document of 4 x 2 with three layers: "back" (the whole canvas, alpha, luminosity, half opaque, hidden), a
// zero-size "ghost" with a mask, and "top" (2 x 1 at (1, 1), a user mask in a 36-byte mask block, "pass",
// clipped, a tagged block after its name).
TPsdDocument Layered(int Version = 1) {
  TPsdDocument d;
  d.Version = Version;
  d.Width = 4;
  d.Height = 2;
  // Each merged plane has one constant value, 10, 20 and 30, unlike any layer's samples, so a test
  // can tell from a pixel whether it came from the merged image or from a layer.
  d.Channels = {Channel(0, 4, Bytes(8, 10)), Channel(1, 4, Bytes(8, 20)), Channel(2, 4, Bytes(8, 30))};
  TPsdLayer back;
  back.Bottom = 2;
  back.Right = 4;
  // Channel ids in a layer: 0, 1 and 2 are the colours, -1 the transparency and -2 the user mask.
  back.Channels = {Channel(-1, 4, Bytes(8, 128)), Channel(0, 4, Bytes(8, 1)), Channel(1, 4, Bytes(8, 2)),
                   Channel(2, 4, Bytes(8, 3))};
  // Blend keys have four characters, so the trailing space is part of the key.
  back.Key = "lum ";
  back.Opacity = 128;
  // Bit 1 of the flags hides the layer.
  back.Flags = 2;
  back.Name = "back";
  TPsdLayer ghost;
  ghost.Name = "ghost";
  TBigEndian ghostMask;
  ghostMask.u32(0).u32(0).u32(1).u32(1).u8(255).u8(0).u16(0);
  ghost.MaskData = ghostMask.out();
  // The colour channel is empty, but the mask channel has a byte of data. The reader must still
  // consume it, or the channels of "top" would be read from the wrong place.
  ghost.Channels = {Channel(0, 0, {}), Channel(-2, 1, {77})};
  TPsdLayer top;
  top.Top = 1;
  top.Left = 1;
  top.Bottom = 2;
  top.Right = 3;
  top.Channels = {Channel(0, 2, {100, 101}), Channel(1, 2, {102, 103}), Channel(2, 2, {104, 105}),
                  Channel(-2, 2, {0, 255, 0, 9})};
  top.Key = "pass";
  top.Clipping = 1;
  top.Name = "top";
  TBigEndian mask;  // rectangle (0, 2)-(2, 4), default 255, flags 0, then 16 bytes of the real mask
  mask.u32(0).u32(2).u32(2).u32(4).u8(255).u8(0).u8(0).u8(0).u32(0).u32(0).u32(0).u32(0).u16(0);
  top.MaskData = mask.out();
  TBigEndian tagged;
  // A Unicode name block with a character count of 0. The layer is still expected to be called
  // "top", the name in its record.
  tagged.text("8BIMluni").u32(4).u32(0);
  top.TaggedData = tagged.out();
  d.Layers = {back, ghost, top};
  return d;
}

TEST(PsdReader, LayerRecordsChannelsAndMasks) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version == 2 ? "PSB" : "PSD");
    TRead r;
    Read(Layered(version).Build(), r, false, true, true);
    ASSERT_TRUE(r.Ok);
    EXPECT_TRUE(r.Bitmap.IsEmpty());  // layers were read: no merged image
    // Three records give three entries for another reason than it seems: "back", "top", and the
    // mask of "top" as an entry of its own right after its layer.
    ASSERT_EQ(r.Layers.size(), 3u);   // "ghost" went with its mask
    const TIEImageLayer& back = *r.Layers[0];
    EXPECT_EQ(back.Name, "back");
    EXPECT_EQ(back.Operation, ielLuminosity);
    EXPECT_NEAR(back.Opacity, 128 / 255.0, 1e-9);
    EXPECT_FALSE(back.Visible);
    EXPECT_FALSE(back.IsMask);
    ASSERT_EQ(back.Bitmap->PixelFormat(), ie24RGB);
    EXPECT_EQ(back.Bitmap->GetPixels_ie24RGB(3, 1), CreateRGB(1, 2, 3));
    // The transparency channel is kept as stored. The layer's opacity, also 128, stays in Opacity
    // and is not multiplied in here.
    EXPECT_EQ(back.Bitmap->AlphaChannel()->GetPixels_ie8(3, 1), 128);

    const TIEImageLayer& top = *r.Layers[1];
    EXPECT_EQ(top.Name, "top");
    // "pass" has no blending operation of its own and falls back to normal; BlendKey keeps the
    // original key.
    EXPECT_EQ(top.Operation, ielNormal);
    EXPECT_EQ(top.BlendKey, "pass");
    EXPECT_TRUE(top.Clipped);
    EXPECT_TRUE(top.Visible);
    EXPECT_EQ(top.PosX, 1);
    EXPECT_EQ(top.PosY, 1);
    EXPECT_EQ(top.Bitmap->Width(), 2);
    EXPECT_EQ(top.Bitmap->GetPixels_ie24RGB(1, 0), CreateRGB(101, 103, 105));
    EXPECT_FALSE(top.Bitmap->HasAlphaChannel());

    const TIEImageLayer& mask = *r.Layers[2];
    EXPECT_TRUE(mask.IsMask);
    EXPECT_FALSE(mask.Visible);
    // Mask rectangles are stored as top, left, bottom, right, so (0, 2)-(2, 4) puts the mask at x
    // 2, y 0, in document coordinates rather than relative to its layer.
    EXPECT_EQ(mask.PosX, 2);
    EXPECT_EQ(mask.PosY, 0);
    EXPECT_EQ(mask.MaskDefault, 255);
    ASSERT_EQ(mask.Bitmap->PixelFormat(), ie8g);
    EXPECT_EQ(mask.Bitmap->Width(), 2);
    EXPECT_EQ(mask.Bitmap->Height(), 2);
    EXPECT_EQ(mask.Bitmap->GetPixels_ie8(1, 0), 255);
    // The mask bytes 0, 255, 0, 9 fill two rows of two, so the last one is at (1, 1).
    EXPECT_EQ(mask.Bitmap->GetPixels_ie8(1, 1), 9);
  }
}

// A read of the layer records alone lists what a full read of the layers does, each with its rectangle's size,
// but decodes no channel: every bitmap stays empty. Layers without pixels, masks without a channel, damaged
// rectangles and deflated channels of deep documents are dropped or kept alike.
TEST(PsdReader, LayerRecordsAloneListTheLayersWithoutPixels) {
  TPsdDocument deep = Document(16, 1, {Words({0x1000, 0x2000})});
  deep.LayerBlockKey = "Lr16";
  deep.LayerCompression = 3;
  TPsdLayer layer;
  layer.Bottom = 2;
  layer.Right = 3;
  layer.Name = "deep";
  layer.Channels = {Channel(0, 6, Words({0x0100, 0x0302, 0xFFFF, 0x1234, 0x1230, 0x0001}))};
  deep.Layers = {layer};
  const std::vector<std::pair<const char*, std::function<TPsdDocument()>>> documents = {
      {"PSD", [] { return Layered(1); }},
      {"PSB", [] { return Layered(2); }},
      {"deflated 16-bit layers", [&] { return deep; }},
      {"a layer rectangle upside down", [] { TPsdDocument d = Layered(); d.Layers[0].Bottom = -5; return d; }},
      {"a layer of billions of pixels",
       [] { TPsdDocument d = Layered(); d.Layers[2].Right = 0x7FFFFFFF; d.Layers[2].Bottom = 0x40000000; return d; }},
      {"more layers than records", [] { TPsdDocument d = Layered(); d.LayerCountSign = 300; return d; }},
  };
  for (const auto& [name, make] : documents) {
    SCOPED_TRACE(name);
    const Bytes data = make().Build();
    TRead full;
    Read(data, full, false, true, true);
    vcl::TReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIOParams params(nullptr);
    TIELayerList records;
    ReadPsdLayerRecords(s, params, records, progress);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(params.Width(), full.Params.Width());
    ASSERT_EQ(records.size(), full.Layers.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const TIEImageLayer &r = *records[i], &f = *full.Layers[i];
      EXPECT_TRUE(r.Bitmap->IsEmpty()) << i;
      EXPECT_EQ(f.StoredWidth, f.Bitmap->Width()) << i;
      EXPECT_EQ(f.StoredHeight, f.Bitmap->Height()) << i;
      EXPECT_EQ(std::tie(r.Name, r.PosX, r.PosY, r.StoredWidth, r.StoredHeight, r.IsMask, r.BlendKey, r.Visible,
                         r.Clipped, r.MaskDefault),
                std::tie(f.Name, f.PosX, f.PosY, f.StoredWidth, f.StoredHeight, f.IsMask, f.BlendKey, f.Visible,
                         f.Clipped, f.MaskDefault))
          << i;
      EXPECT_EQ(r.Opacity, f.Opacity) << i;
      EXPECT_EQ(r.Operation, f.Operation) << i;
    }
  }
}

TEST(PsdReader, WhichLayersAndWhetherTheMergedImage) {
  const Bytes layered = Layered().Build();
  // Several layers not asked for: the merged image only.
  TRead merged;
  Read(layered, merged, false, true, false);
  EXPECT_TRUE(merged.Layers.empty());
  EXPECT_EQ(merged.Bitmap.GetPixels_ie24RGB(0, 0), CreateRGB(10, 20, 30));
  // A selected layer: only its channels, and no merged image.
  TRead selected;
  selected.Params.PSD_SelectLayer = "top";
  Read(layered, selected, false, true, true);
  // The selected layer brings its mask along as a second entry.
  ASSERT_EQ(selected.Layers.size(), 2u);
  EXPECT_EQ(selected.Layers[0]->Name, "top");
  EXPECT_TRUE(selected.Layers[1]->IsMask);
  EXPECT_TRUE(selected.Bitmap.IsEmpty());
  // A single layer is read even when not asked for, beside the merged image.
  TPsdDocument one = Layered();
  one.Layers.resize(1);
  TRead single;
  Read(one.Build(), single, false, true, false);
  EXPECT_EQ(single.Layers.size(), 1u);
  EXPECT_FALSE(single.Bitmap.IsEmpty());
  // Without a merged image the layers are read anyway; a negative count marks premultiplied alpha.
  TPsdDocument none = Layered();
  TBigEndian version;
  version.u32(1).u8(0);
  none.Resources = Resource(1057, version.out());
  // Makes the stored layer count negative; its size must still be taken as the number of records,
  // hence three entries below.
  none.LayerCountSign = -1;
  TRead layers;
  Read(none.Build(), layers, false, true, false);
  EXPECT_EQ(layers.Layers.size(), 3u);
  EXPECT_TRUE(layers.Params.PSD_HasPremultipliedAlpha);
  EXPECT_TRUE(layers.Bitmap.IsEmpty());
}

// The JPEG thumbnail goes to EXIF_Bitmap; asked for with GetThumbnail, it is the picture read.
TEST(PsdReader, Thumbnail) {
  const Bytes jpeg = ietest::EncodeJpeg({.Width = 128, .Height = 128});
  TPsdDocument d = Layered();
  TBigEndian thumbnail;
  thumbnail.u32(1).u32(128).u32(128).u32(384).u32(49152).u32(jpeg.size()).u16(24).u16(1).bytes(jpeg);
  d.Resources = Resource(1036, thumbnail.out());
  TRead merged;
  Read(d.Build(), merged, false, true, false);
  ASSERT_TRUE(merged.Ok);
  ASSERT_TRUE(merged.Params.EXIF_Bitmap);
  EXPECT_EQ(merged.Params.EXIF_Bitmap->Width(), 128);
  EXPECT_EQ(merged.Bitmap.Width(), 4);
  TRead asked;
  asked.Params.SetGetThumbnail(true);
  Read(d.Build(), asked, false, true, true);
  ASSERT_TRUE(asked.Ok);
  EXPECT_EQ(asked.Bitmap.Width(), 128);
  EXPECT_EQ(asked.Bitmap.Height(), 128);
  EXPECT_TRUE(asked.Layers.empty());
  // A thumbnail that is no JPEG leaves none.
  d.Resources = Resource(1036, Bytes(40, 7));
  TRead damaged;
  Read(d.Build(), damaged);
  EXPECT_TRUE(damaged.Ok);
  EXPECT_FALSE(damaged.Params.EXIF_Bitmap);
}

// --- the load

bool Load(TImageIO& IO, const Bytes& Data) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  return IO.LoadFromStreamPSD(s);
}

// Takes the document by value, so the caller's copy is untouched, and replaces all its resources
// with a version block that denies a real merged image.
TPsdDocument WithoutMergedImage(TPsdDocument d) {
  TBigEndian version;
  version.u32(1).u8(0);
  d.Resources = Resource(1057, version.out());
  return d;
}

TEST(PsdLoad, WithoutMergedImageTheLayersAreMerged) {
  TPsdDocument d = WithoutMergedImage(Layered());
  d.Layers[0].Flags = 0;   // "back" shown, luminosity over nothing, half opaque
  d.Layers[0].Key = "norm";
  // Unclipped, "top" no longer depends on the alpha of "back" beneath it, which is why it can
  // reach alpha 255 below.
  d.Layers[2].Clipping = 0;
  TIEBitmap target;
  TImageIO io;
  io.SetAttachedIEBitmap(&target);
  ASSERT_TRUE(Load(io, d.Build()));
  ASSERT_EQ(target.Width(), 4);
  ASSERT_EQ(target.Height(), 2);
  EXPECT_EQ(io.Params().FileType, iftPSD);
  // "back" has alpha 128 x opacity 128/255; "top" shows outside its mask's rectangle (default 255) and is
  // hidden where the mask is 0.
  EXPECT_EQ(target.GetPixels_ie24RGB(0, 0), CreateRGB(1, 2, 3));
  // 128 x 128 / 255 is 64.25, so 64.
  EXPECT_EQ(target.AlphaChannel()->GetPixels_ie8(0, 0), 64);
  // "top" covers (1, 1) and (2, 1), while its mask starts at column 2. At (1, 1) the default of
  // 255 applies; at (2, 1) the mask holds 0 and "back" shows through.
  EXPECT_EQ(target.GetPixels_ie24RGB(1, 1), CreateRGB(100, 102, 104));
  EXPECT_EQ(target.AlphaChannel()->GetPixels_ie8(1, 1), 255);
  EXPECT_EQ(target.GetPixels_ie24RGB(2, 1), CreateRGB(1, 2, 3));
  EXPECT_EQ(target.AlphaChannel()->GetPixels_ie8(2, 1), 64);
}

TEST(PsdLoad, OneLayerGivesTheMergedImageItsTransparency) {
  TPsdDocument d = Document(8, 3, {{1, 2}, {3, 4}, {5, 6}});
  TPsdLayer l;
  l.Left = 1;
  l.Right = 2;
  l.Bottom = 1;
  // The colours here are all 1, unlike the merged image's, so the pixel checked below proves that
  // only the transparency is taken from the layer.
  l.Channels = {Channel(-1, 1, {77}), Channel(0, 1, {1}), Channel(1, 1, {1}), Channel(2, 1, {1})};
  d.Layers = {l};
  TIEBitmap target;
  TImageIO io;
  io.SetAttachedIEBitmap(&target);
  ASSERT_TRUE(Load(io, d.Build()));
  EXPECT_EQ(target.GetPixels_ie24RGB(1, 0), CreateRGB(2, 4, 6));
  // Column 0 lies outside the layer's rectangle and so becomes fully transparent.
  EXPECT_EQ(target.AlphaChannel()->GetPixels_ie8(0, 0), 0);
  EXPECT_EQ(target.AlphaChannel()->GetPixels_ie8(1, 0), 77);
}

TEST(PsdLoad, ASelectedLayerIsThePicture) {
  TIEBitmap target;
  TImageIO io;
  io.SetAttachedIEBitmap(&target);
  io.Params().PSD_SelectLayer = "top";
  ASSERT_TRUE(Load(io, Layered().Build()));
  // The picture has the layer's width of 2, not the document's 4.
  EXPECT_EQ(target.Width(), 2);
  EXPECT_EQ(target.GetPixels_ie24RGB(0, 0), CreateRGB(100, 102, 104));
  io.Params().PSD_SelectLayer = "none of them";
  // A name that matches no layer fails the load instead of falling back to the merged image.
  EXPECT_FALSE(Load(io, Layered().Build()));
}

TEST(PsdLoad, LayersGoToTheViewer) {
  vcl::TImageView view(nullptr);
  TImageIO& io = *view.IO();
  io.Params().PSD_LoadLayers = true;
  ASSERT_TRUE(Load(io, Layered().Build()));
  ASSERT_EQ(view.LayersCount(), 3);
  EXPECT_EQ(view.Layer(0).Name, "back");
  EXPECT_EQ(view.IEBitmap()->Width(), 4);
  EXPECT_TRUE(view.Layer(2).IsMask);

  // Replacing again, with a first layer away from (0, 0): a locked background of the document's size first.
  TPsdDocument shifted = Layered();
  // Leaves only "top", at (1, 1). The load then gives three layers: the added background, "top"
  // and its mask.
  shifted.Layers.erase(shifted.Layers.begin(), shifted.Layers.begin() + 2);
  ASSERT_TRUE(Load(io, shifted.Build()));
  ASSERT_EQ(view.LayersCount(), 3);
  EXPECT_TRUE(view.Layer(0).Locked);
  EXPECT_EQ(view.Layer(0).Bitmap->Width(), 4);
  EXPECT_EQ(view.Layer(0).Bitmap->GetPixels_ie24RGB(0, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(view.Layer(1).Name, "top");

  // Adding instead of replacing.
  io.Params().PSD_ReplaceLayers = false;
  ASSERT_TRUE(Load(io, shifted.Build()));
  // The three layers already in the view stay, and this load adds three more, as the one before
  // did.
  EXPECT_EQ(view.LayersCount(), 6);
}

// --- damaged documents

TEST(PsdReader, DamagedDocumentsFailOrLoadWithinTheirData) {
  struct TCase {
    const char* Name;
    std::function<void(TPsdDocument&)> Damage;
    bool Loads;
    size_t Layers;  // read with layers asked for
    const char* Reason = "";
  };
  const std::vector<TCase> cases = {
      {"25 channels", [](TPsdDocument& d) { d.DeclaredChannels = 25; }, false, 0,
       "the header declares version 1, 25 channels"},
      {"depth 3", [](TPsdDocument& d) { d.Depth = 3; }, false, 0},
      {"mode 5", [](TPsdDocument& d) { d.Mode = 5; }, false, 0},
      {"more rows than the data can code", [](TPsdDocument& d) { d.Height = 30000; d.Width = 30000; }, false, 3,
       "the merged image declares 30000 x 30000 x 3 from"},
      {"a layer of billions of pixels",
       [](TPsdDocument& d) { d.Layers[0].Right = 0x7FFFFFFF; d.Layers[0].Bottom = 0x40000000; }, true, 2},
      {"a layer rectangle upside down", [](TPsdDocument& d) { d.Layers[0].Bottom = -5; }, true, 2},
      {"more layers than records", [](TPsdDocument& d) { d.LayerCountSign = 300; }, true, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPsdDocument d = Layered();
    c.Damage(d);
    const Bytes data = d.Build();
    TRead merged, layers;
    Read(data, merged);
    EXPECT_EQ(merged.Ok, c.Loads);
    EXPECT_EQ(merged.Reason.empty(), c.Loads) << merged.Reason;
    EXPECT_TRUE(merged.Reason.starts_with(c.Reason)) << merged.Reason;
    Read(data, layers, false, true, true);
    EXPECT_EQ(layers.Layers.size(), c.Layers);
  }

  // Run-length rows whose counts promise more than the data holds, or that overflow their row: the data ends
  // before the merged image does, and the read fails.
  Bytes data = Document(8, 3, {{1, 2}, {3, 4}, {5, 6}}).Build();
  const size_t merged = data.size() - 17;  // compression, three counts, three rows of 3 bytes
  data[merged + 3] = 0xFF;                 // the first count: 255 bytes
  data[merged + 8] = 0x7F;                 // a literal of 128 bytes in a row of 2
  TRead r;
  Read(data, r);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Bitmap.Width(), 2);
  EXPECT_EQ(r.Params.DecodedRows, 0);
}

// A merged image cut short keeps the rows that decoded, opaque where its transparency did not arrive, and the
// read fails saying how many rows are whole.
TEST(PsdReader, MergedImageCutShortKeepsWhatDecoded) {
  TPsdDocument d;
  d.Width = 8;
  d.Height = 4;
  for (int c = 0; c < 4; ++c) {
    Bytes plane(32);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(c == 3 ? 0 : 40 + c + 3 * i);
    d.Channels.push_back(Channel(c, 8, plane));
  }
  Bytes data = d.Build();
  data.resize(data.size() - 4);  // the last (alpha) channel's rows 2 and 3, two bytes of run each
  TRead r;
  Read(data, r);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Reason, "the merged image is cut short after row 2");
  EXPECT_EQ(r.Params.DecodedRows, 2);
  ASSERT_EQ(r.Bitmap.Height(), 4);
  ASSERT_TRUE(r.Bitmap.HasAlphaChannel());
  EXPECT_EQ(r.Bitmap.GetPixels_ie24RGB(1, 3), CreateRGB(40 + 75, 41 + 75, 42 + 75));
  EXPECT_EQ(r.Bitmap.AlphaChannel()->GetPixels_ie8(0, 1), 0);
  EXPECT_EQ(r.Bitmap.AlphaChannel()->GetPixels_ie8(1, 3), 255);
}

// Only a channel that the document marks as transparency becomes the merged image's alpha: a negative layer
// count, a merged transparency block, the alpha identifier 0, or, without any of them, the one channel beyond
// the mode's colours; spot and multichannel channels do not.
TEST(PsdReader, OnlyTransparencyBecomesAlpha) {
  TBigEndian transparencyId, spotId, mergedTransparency;
  transparencyId.u32(0);
  spotId.u32(6);
  mergedTransparency.text("8BIM").text("Mtrn").u32(0);
  struct TCase {
    const char* Name;
    int Mode, Channels;
    Bytes Resources, Tags;
    bool Alpha;
  };
  const TCase cases[] = {
      {"RGB and one more channel", 3, 4, {}, {}, true},
      {"RGB and two spot channels", 3, 5, {}, {}, false},
      {"CMYK and three spot channels", 4, 7, {}, {}, false},
      {"grey and a channel of identifier 6", 1, 2, Resource(1053, spotId.out()), {}, false},
      {"RGB and a channel of identifier 0", 3, 4, Resource(1053, transparencyId.out()), {}, true},
      {"RGB, a spot channel, merged transparency", 3, 5, {}, mergedTransparency.out(), true},
      {"multichannel of two", 7, 2, {}, {}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPsdDocument d;
    d.Width = 2;
    d.Height = 1;
    d.Mode = c.Mode;
    for (int k = 0; k < c.Channels; ++k) d.Channels.push_back(Channel(k, 2, {static_cast<uint8_t>(60 + k), 0}));
    d.Resources = c.Resources;
    d.SectionTags = c.Tags;
    TRead r;
    Read(d.Build(), r);
    ASSERT_TRUE(r.Ok);
    ASSERT_EQ(r.Bitmap.HasAlphaChannel(), c.Alpha);
    if (c.Alpha) {
      EXPECT_EQ(r.Bitmap.AlphaChannel()->GetPixels_ie8(1, 0), 0);
    }
  }
  // A negative layer count marks it too, with spot channels beside it.
  TPsdDocument d = Layered();
  d.Channels.push_back(Channel(3, 4, Bytes(8, 0)));
  d.Channels.push_back(Channel(4, 4, Bytes(8, 9)));
  d.LayerCountSign = -1;
  TRead marked, unmarked;
  Read(d.Build(), marked);
  ASSERT_TRUE(marked.Ok);
  EXPECT_TRUE(marked.Bitmap.HasAlphaChannel());
  d.LayerCountSign = 1;
  Read(d.Build(), unmarked);
  EXPECT_FALSE(unmarked.Bitmap.HasAlphaChannel());
}

// Layers of 16- and 32-bit documents are kept in an "Lr16" or "Lr32" block, their channels mostly deflated,
// with or without prediction.
TEST(PsdReader, LayersOfDeepDocuments) {
  for (const auto& [key, compression] : {std::pair{"Lr16", 2}, {"Lr16", 3}}) {
    SCOPED_TRACE(testing::Message() << key << " " << compression);
    TPsdDocument d = Document(16, 1, {Words({0x1000, 0x2000})});
    d.LayerBlockKey = key;
    d.LayerCompression = compression;
    TPsdLayer layer;
    layer.Bottom = 2;
    layer.Right = 3;
    layer.Name = "deep";
    layer.Channels = {Channel(0, 6, Words({0x0100, 0x0302, 0xFFFF, 0x1234, 0x1230, 0x0001}))};
    d.Layers = {layer};
    TRead r;
    Read(d.Build(), r, true, true, true);
    ASSERT_TRUE(r.Ok);
    ASSERT_EQ(r.Layers.size(), 1u);
    TIEBitmap& b = *r.Layers[0]->Bitmap;
    EXPECT_EQ(r.Layers[0]->Name, "deep");
    ASSERT_EQ(b.PixelFormat(), ie16g);
    EXPECT_EQ(b.GetPixels_ie16g(1, 0), 0x0302);
    EXPECT_EQ(b.GetPixels_ie16g(2, 0), 0xFFFF);
    EXPECT_EQ(b.GetPixels_ie16g(2, 1), 0x0001);
  }
}

// With colour management on, an 8-bit RGB document goes through its profile like every other: the merged
// image and each layer.
TEST(PsdReader, EightBitRgbThroughTheProfile) {
  TIEICC adobe;
  adobe.Assign_AdobeRGB1998();
  TPsdDocument d = Layered();
  d.Resources = Resource(1039, Bytes(adobe.Raw(), adobe.Raw() + adobe.RawLength()));
  const Bytes data = d.Build();
  struct TCms {
    TCms() { IEGlobalSettings().SetEnableCMS(true); }
    ~TCms() { IEGlobalSettings().SetEnableCMS(false); }
  } cms;
  TRead r, layers;
  Read(data, r);
  Read(data, layers, false, true, true);
  ASSERT_TRUE(r.Ok);
  // The stored colour (30, 20, 10 as blue, green, red) as the profile gives it in sRGB.
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  uint8_t want[3] = {30, 20, 10};
  ASSERT_TRUE(adobe.Transform(&srgb, iecmsBGR, iecmsBGR, 0, 0, want, want, 1));
  const TRGB merged = r.Bitmap.GetPixels_ie24RGB(0, 0);
  EXPECT_EQ(merged, (TRGB{want[0], want[1], want[2]}));
  EXPECT_NE(merged, CreateRGB(10, 20, 30));
  ASSERT_FALSE(layers.Layers.empty());
  EXPECT_NE(layers.Layers[0]->Bitmap->GetPixels_ie24RGB(0, 0), CreateRGB(1, 2, 3));
}

// Every prefix of a small layered document: no read goes beyond its data, and a second read agrees.
TEST(PsdReader, EveryPrefixOfADocument) {
  const Bytes whole = Layered(2).Build();
  for (size_t n = 0; n <= whole.size(); ++n) {
    // The prefix gets a buffer of its own size. Read in place from the whole document, bytes
    // beyond the end would still be valid memory and an overrun could go unnoticed.
    const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    TRead a, b;
    Read(part, a, false, true, true);
    // The same bytes are decoded twice: a result that depended on anything but the data, such as
    // uninitialised memory, could differ between the two.
    Read(part, b, false, true, true);
    ASSERT_EQ(a.Ok, b.Ok) << n;
    ASSERT_EQ(a.Layers.size(), b.Layers.size()) << n;
    // The fixed file header has 26 bytes, so a shorter prefix can never load. Longer ones may
    // succeed or fail, but must do so consistently.
    if (n < 26) {
      EXPECT_FALSE(a.Ok) << n;
    }
  }
}

}  // namespace
}  // namespace ie
