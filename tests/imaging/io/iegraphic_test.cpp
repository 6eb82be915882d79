// The graphic adapters in the picture registry: registration and the filter, loading by extension, copies
// to and from TBitmap, streaming inside a component, and the CF_DIB block.
#include "imaging/io/iegraphic.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/picturefiles.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {
namespace {

using picturefiles::HoldsPattern;
using picturefiles::WriteBmp;

class Adapters : public testing::Test {
 protected:
  void SetUp() override { IERegisterFormats(); }
  void TearDown() override { IEUnregisterFormats(); }
  picturefiles::TTempFolder Temp;
};

TEST_F(Adapters, FilterAndUnregistration) {
  std::string filter = vcl::GraphicFilter(vcl::GraphicClassOf<vcl::TGraphic>());
  EXPECT_EQ(filter.rfind("All (*.jxl;*.avifs;*.avif;*.hif;*.heif;*.heic;*.webp;*.ien;*.psd;*.j2c;*.jpc;*.j2k;*.jp2;*.pam;*.pbm;*.pgm;*.ppm;*.pxm;*.pix;*.vst;*.icb;*.vda;"
                         "*.targa;*.tga;*.png;*.rle;*.dib;*.pcx;*.jpe;*.jpeg;*.jpg;*.gif;*.g3f;*.g3n;*.fax;*.tiff;"
                         "*.tif;*.bmp)|*.jxl;",
                         0),
            0u);
  EXPECT_NE(filter.find("|JPEG2000 Code Stream (*.j2c)|*.j2c|JPEG2000 Code Stream (*.jpc)|*.jpc|"), std::string::npos);
  EXPECT_NE(filter.find("|Portable Pixmap, Greymap, Bitmap (*.pbm)|*.pbm|"), std::string::npos);
  EXPECT_NE(filter.find("|WebP (*.webp)|*.webp|"), std::string::npos);
  EXPECT_NE(filter.find("|HEIF Image (*.heic)|*.heic|"), std::string::npos);
  EXPECT_NE(filter.find("|AVIF Image (*.avif)|*.avif|"), std::string::npos);
  EXPECT_NE(filter.find("|JPEG XL (*.jxl)|*.jxl|"), std::string::npos);
  // Only the classes asked for.
  EXPECT_EQ(vcl::GraphicFilter(vcl::GraphicClassOf<TIETIFFImage>()),
            "All (*.g3f;*.g3n;*.fax;*.tiff;*.tif)|*.g3f;*.g3n;*.fax;*.tiff;*.tif|TIFF Image (*.g3f)|*.g3f|"
            "TIFF Image (*.g3n)|*.g3n|TIFF Image (*.fax)|*.fax|TIFF Image (*.tiff)|*.tiff|TIFF Image (*.tif)|*.tif");
  IEUnregisterFormats();
  IEUnregisterFormats();  // nothing left to remove: still quiet
  EXPECT_EQ(vcl::GraphicFilter(vcl::GraphicClassOf<vcl::TGraphic>()), "All (*.bmp)|*.bmp|Bitmaps (*.bmp)|*.bmp");
}

TEST_F(Adapters, PictureLoadsByExtensionLatestRegistrationFirst) {
  vcl::TPicture picture;
  std::string tif = Temp.File("inside-a-bmp.TIF"), dib = Temp.File("p.dib"), bmp = Temp.File("p.bmp");
  WriteBmp(tif, 3, 2);
  WriteBmp(dib, 3, 2);
  WriteBmp(bmp, 3, 2);
  picture.LoadFromFile(tif);  // read as TIFF, which fails quietly
  auto* t = dynamic_cast<TIETIFFImage*>(picture.Graphic());
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->IO()->Aborting());
  EXPECT_FALSE(t->Empty());
  picture.LoadFromFile(dib);
  ASSERT_NE(dynamic_cast<TIEBMPImage*>(picture.Graphic()), nullptr);
  EXPECT_EQ(picture.Width(), 3);
  picture.LoadFromFile(bmp);  // the platform keeps "bmp"
  EXPECT_TRUE(HoldsPattern(dynamic_cast<vcl::TBitmap*>(picture.Graphic()), 3, 2));
  // A registration made later wins over an earlier one of the same extension.
  vcl::TPicture::RegisterFileFormat("BMP", "Windows Bitmap", vcl::GraphicClassOf<TIEBMPImage>());
  picture.LoadFromFile(bmp);
  EXPECT_NE(dynamic_cast<TIEBMPImage*>(picture.Graphic()), nullptr);
  vcl::TPicture::UnregisterGraphicClass(vcl::GraphicClassOf<TIEBMPImage>());
  EXPECT_THROW(picture.LoadFromFile(Temp.File("x.zzz")), vcl::EInvalidGraphic);
  EXPECT_EQ(picture.Width(), 3);  // kept
}

TEST_F(Adapters, CopiesWithTBitmap) {
  std::string file = Temp.File("p.bmp");
  WriteBmp(file, 5, 4);
  TIEBMPImage a;
  a.LoadFromFile(file);
  EXPECT_EQ(a.Width(), 5);
  vcl::TBitmap out;
  out.Assign(&a);  // through AssignTo
  EXPECT_TRUE(HoldsPattern(&out, 5, 4));
  TIEPNGImage b;
  int changes = 0;
  b.OnChange = [&](vcl::TObject*) { ++changes; };
  b.Assign(&a);
  EXPECT_EQ(b.Height(), 4);
  EXPECT_EQ(changes, 1);
  // An 8-bit source bitmap is switched to 24 bits first.
  vcl::TBitmap eight;
  eight.SetPixelFormat(vcl::pf8bit);
  eight.SetSize(2, 2);
  b.Assign(&eight);
  EXPECT_EQ(eight.PixelFormat(), vcl::pf24bit);
  EXPECT_EQ(b.Width(), 2);
  vcl::TIcon icon;
  EXPECT_THROW(b.Assign(&icon), vcl::EConvertError);
  // Drawing stretches over white.
  vcl::TBitmap canvas;
  canvas.SetPixelFormat(vcl::pf24bit);
  canvas.SetSize(10, 8);
  canvas.Canvas()->StretchDraw(vcl::Rect(0, 0, 10, 8), &a);
  EXPECT_EQ(canvas.Canvas()->Pixels(9, 7), picturefiles::PatternColor(4, 3));
  EXPECT_EQ(canvas.Canvas()->Pixels(0, 0), picturefiles::PatternColor(0, 0));
}

TEST_F(Adapters, StreamedInsideAComponent) {
  std::string file = Temp.File("p.bmp");
  WriteBmp(file, 6, 3);
  TIEBMPImage a;
  a.LoadFromFile(file);
  vcl::TMemoryStream s;
  a.WriteData(&s);
  const uint8_t trailer[] = {0xAB, 0xCD};
  s.WriteBuffer(trailer, 2);  // what the component streams next
  auto* bytes = static_cast<const uint8_t*>(s.Memory());
  uint32_t length = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
  EXPECT_EQ(int64_t{length} + 6, s.Size());
  EXPECT_EQ(bytes[4], 'B');
  s.SetPosition(0);
  TIEBMPImage back;
  back.ReadData(&s);
  EXPECT_EQ(s.Position(), s.Size() - 2);  // the following data are left alone
  vcl::TBitmap out;
  out.Assign(&back);
  EXPECT_TRUE(HoldsPattern(&out, 6, 3));
  // A length of 0 or a short stream reads nothing; a length beyond the stream is an error.
  for (std::vector<uint8_t> data : {std::vector<uint8_t>{0, 0, 0, 0}, std::vector<uint8_t>{5, 0}}) {
    vcl::TReadOnlyMemoryStream in(data.data(), static_cast<int64_t>(data.size()));
    TIEBMPImage g;
    g.ReadData(&in);
    EXPECT_EQ(g.Width(), 0);
  }
  std::vector<uint8_t> longer = {200, 0, 0, 0, 'B', 'M'};
  vcl::TReadOnlyMemoryStream in(longer.data(), 6);
  EXPECT_THROW(back.ReadData(&in), vcl::EReadError);
  // Formats without a writer say so instead of writing nothing.
  TIETIFFImage tiff;
  EXPECT_THROW(tiff.WriteData(&s), EIEException);
  EXPECT_FALSE(TIENativeImage().Empty());
}

TEST_F(Adapters, ClipboardBlocks) {
  std::string file = Temp.File("p.bmp");
  WriteBmp(file, 5, 3);
  TIEBMPImage a;
  a.LoadFromFile(file);
  uint16_t format = 0;
  TIEMemoryBlock block;
  a.SaveToClipboardFormat(format, block);
  EXPECT_EQ(format, CF_DIB);
  ASSERT_GE(block.size(), 40u);
  EXPECT_EQ(block[0], 40);
  EXPECT_EQ(block[14], 24);  // bit count
  EXPECT_EQ(block.size(), 40u + 16 * 3);
  // Resolution in pels per metre becomes dots per inch when the bitmap has parameters.
  block[24] = 0x63;  // 3939 px/m = 100 dpi
  block[25] = 0x0F;
  TIEGIFImage b;
  b.IEBitmap()->SetParamsEnabled(true);
  b.LoadFromClipboardFormat(CF_DIB, block);
  EXPECT_EQ(b.IEBitmap()->Params().DpiX(), 100);
  vcl::TBitmap out;
  out.Assign(&b);
  EXPECT_TRUE(HoldsPattern(&out, 5, 3));
  b.LoadFromClipboardFormat(2, {});  // other formats are ignored
  EXPECT_EQ(b.Width(), 5);
  // Broken blocks: too short, a header larger than the block, too many colours, rows missing.
  TIEMemoryBlock huge = block;
  huge[32] = 0x01;
  huge[33] = 0x10;
  TIEMemoryBlock bigHeader = block;
  bigHeader[1] = 0x10;
  for (const TIEMemoryBlock& bad : {TIEMemoryBlock(39, 0), bigHeader, huge, TIEMemoryBlock(block.begin(), block.end() - 20)})
    EXPECT_THROW(b.LoadFromClipboardFormat(CF_DIB, bad), vcl::EInvalidGraphic);
  EXPECT_EQ(b.Width(), 5);
  // A 32-bit picture goes out as 24 bits.
  b.IEBitmap()->SetPixelFormat(ie32RGB);
  b.SaveToClipboardFormat(format, block);
  EXPECT_EQ(block[14], 24);
}

}  // namespace
}  // namespace ie
