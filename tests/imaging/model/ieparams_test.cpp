/*
 * Checks the parameter record TIOParams: its defaults, the setters that keep several fields in
 * step, resolution, EXIF, date and GPS conversions, and how metadata is reset, detected and
 * copied. The metadata containers it holds are then tested by themselves. Records are created on a
 * bitmap, on a small fake front or on nothing, because the owner decides the size and the starting
 * resolution. FillAllInfo provides a fully loaded record for the reset and copy tests, and
 * ContainsInfo measures what is left. The global defaults and the EXIF block reader are
 * process-wide, so tests that change them put them back.
 */
#include "imaging/model/ieparams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imaging/model/iebitmap.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/ieicc.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {
namespace {

// An input front with an optional bitmap, or one that fails when asked for it.
class TestFront : public TIEImageIOBase {
 public:
  TestFront() : TIEImageIOBase(nullptr) {}
  TIEBitmap* IEBitmap() override {
    // Stands for a front whose bitmap cannot be produced; the record must cope with the exception
    // by itself.
    if (fail) throw vcl::Exception("no bitmap");
    return bitmap.get();
  }
  std::unique_ptr<TIEBitmap> bitmap;
  bool fail = false;
};

// JPEG marker types without the leading 0xFF. APP1 carries EXIF or XMP, APP2 the ICC profile, and
// COM a plain comment.
constexpr uint8_t kAPP1 = 0xE1, kAPP2 = 0xE2, kCOM = 0xFE;

TEST(TIOParams, NewRecordOnAFrontHasTheDefaults) {
  TestFront front;
  front.bitmap = std::make_unique<TIEBitmap>(3, 2, ie24RGB);
  TIOParams p(&front);
  EXPECT_EQ(p.AttachedTo(), &front);
  EXPECT_EQ(p.ImageIO(), &front);
  EXPECT_EQ(p.IEBitmap(), front.bitmap.get());
  EXPECT_EQ(p.Width(), 3);
  EXPECT_EQ(p.Height(), 2);
  EXPECT_EQ(p.LoadToWidth, 0);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_EQ(p.EXIF_XResolution(), 0);  // the EXIF group is reset after the resolution
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_TRUE(p.GetMetaData);
  EXPECT_EQ(p.TIFF_SubIndex, -1);
  EXPECT_EQ(p.TIFF_PageNumber, -1);
  EXPECT_EQ(p.TIFF_Orientation(), 1);
  EXPECT_EQ(p.EXIF_Orientation(), 0);
  EXPECT_EQ(p.GIF_Version, "GIF89a");
  EXPECT_EQ(p.GIF_Action, ioGIF_DrawBackground);
  EXPECT_EQ(p.JPEG_Quality, 80);
  EXPECT_EQ(p.TIFF_JPEGQuality, 80);
  EXPECT_EQ(p.DICOM_JPEGQuality, 80);
  // The quality as a fraction of the JPEG value: 80 reads as 0.8.
  EXPECT_DOUBLE_EQ(p.ImageQuality(), 0.8);
  EXPECT_EQ(p.JPEG_Scale, ioJPEG_FULLSIZE);
  EXPECT_EQ(p.PCX_Version, 5);
  EXPECT_EQ(p.PNG_Compression, 5);
  EXPECT_DOUBLE_EQ(p.TGA_Gamma, 2.2);
  EXPECT_EQ(p.TGA_Date, IEDate());
  // Brightness may well be negative, so -1 cannot mean absent as it does for the exposure time;
  // -1000 takes that part.
  EXPECT_EQ(p.EXIF_BrightnessValue(), -1000);
  EXPECT_EQ(p.EXIF_ExposureTime(), -1);
  EXPECT_EQ(p.GetEXIF_SubjectArea(3), -1);
  EXPECT_EQ(p.GetEXIF_ISOSpeedRatings(1), 0);
  EXPECT_EQ(p.ICO_Background, CreateRGB(255, 255, 255));
  EXPECT_EQ(p.ICO_BitCount[0], 8);
  EXPECT_EQ(p.ICO_BitCount[31], 0);
  EXPECT_EQ(p.PS_Title, "No Title");
  EXPECT_EQ(p.SVG_ImageCompression, iftPNG);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth, 800);
  EXPECT_EQ(p.ColorMap(), nullptr);
  EXPECT_FALSE(p.InputICCProfile_Assigned());
  EXPECT_EQ(p.EXIF_Bitmap, nullptr);
  EXPECT_TRUE(p.EXIF_Tags().empty());
  EXPECT_TRUE(p.ContainsInfo().Empty());
}

TEST(TIOParams, DefaultsFollowTheGlobalIODefaults) {
  TIOParamDefaults& g = IEGlobalSettings().IOParamDefaults();
  // The defaults are global, so a copy is kept and put back directly after the record is built,
  // before any check runs. That the record still shows 65 afterwards proves it took the values
  // when it was constructed.
  TIOParamDefaults saved = g;
  g.JPEG_Quality = 65;
  g.EnableAdjustOrientation = true;
  g.PSD_LoadLayers = true;
  TIOParams p(nullptr);
  g = saved;
  EXPECT_EQ(p.JPEG_Quality, 65);
  EXPECT_EQ(p.TIFF_JPEGQuality, 65);
  EXPECT_DOUBLE_EQ(p.ImageQuality(), 0.65);
  EXPECT_TRUE(p.EnableAdjustOrientation());
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation);
  EXPECT_TRUE(p.JPEG_EnableAdjustOrientation);
  EXPECT_TRUE(p.PSD_LoadLayers);
}

// A record accepts a bitmap or a front as its owner. The kind of owner decides which size it
// reports and whether it starts with the default resolution.
TEST(TIOParams, OwnersAndTheirSizes) {
  TIEBitmap bitmap(4, 5, ie8g);
  TIOParams onBitmap(&bitmap);
  EXPECT_EQ(onBitmap.AttachedTo(), &bitmap);
  EXPECT_EQ(onBitmap.ImageIO(), nullptr);
  EXPECT_EQ(onBitmap.IEBitmap(), &bitmap);
  EXPECT_EQ(onBitmap.Width(), 4);
  EXPECT_EQ(onBitmap.Height(), 5);
  // A bitmap's record has no resolution until one is set; values below 2 become the default.
  EXPECT_EQ(onBitmap.DpiX(), 0);
  EXPECT_EQ(onBitmap.DpiY(), 0);
  for (int dpi : {0, 1}) {
    onBitmap.SetDpiX(dpi);
    EXPECT_EQ(onBitmap.DpiX(), 300) << dpi;
  }

  // Any other object is dropped.
  vcl::TMemoryStream other;
  // A stream is neither a bitmap nor a front, so the record behaves as if it had no owner and gets
  // the default of 300, unlike a bitmap's record.
  TIOParams unattached(&other);
  EXPECT_EQ(unattached.AttachedTo(), nullptr);
  EXPECT_EQ(unattached.IEBitmap(), nullptr);
  EXPECT_EQ(unattached.DpiX(), 300);

  // A front without a bitmap leaves the size as it was; one that fails gives 0.
  TestFront front;
  TIOParams p(&front);
  p.SetWidth(7);
  p.SetDefaultParams();
  EXPECT_EQ(p.Width(), 7);
  // The exception from the front must not leave SetDefaultParams; it shows up only as a size of 0
  // x 0.
  front.fail = true;
  p.SetDefaultParams();
  EXPECT_EQ(p.Width(), 0);
  EXPECT_EQ(p.Height(), 0);
}

// Sets one value of each kind and then resets. Besides the resolution of a bitmap's record, the
// JPEG warning count and the media frame delay survive.
TEST(TIOParams, SetDefaultParamsResetsAllButWhatIsKept) {
  TIEBitmap bitmap(1, 1, ie24RGB);
  TIOParams p(&bitmap);
  p.SetDpi(72);
  p.FileType = iftGIF;
  p.GIF_Comments = {"hi"};
  p.SetImageIndex(2);
  p.SetTIFF_Orientation(6);
  p.SetEXIF_ExposureTime(0.5);
  p.InitColorMap(2, nullptr);
  p.InputICCProfile()->Assign_sRGBProfile();
  // The call alone creates the tag list, which gives the reset something to drop.
  p.DICOM_Tags();
  p.JPEG_WarningTot = 4;
  p.MEDIAFILE_FrameDelayTime = 40;
  p.SetDefaultParams();
  EXPECT_EQ(p.DpiX(), 72);  // kept by a bitmap's record
  EXPECT_EQ(p.FileType, iftNone);
  EXPECT_TRUE(p.GIF_Comments.empty());
  EXPECT_EQ(p.GIF_ImageIndex, 0);
  EXPECT_EQ(p.CUR_ImageIndex, 0);
  EXPECT_EQ(p.TIFF_Orientation(), 1);
  EXPECT_TRUE(p.EXIF_Tags().empty());
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_FALSE(p.InputICCProfile_Assigned());
  EXPECT_EQ(p.JPEG_WarningTot, 4);
  EXPECT_EQ(p.MEDIAFILE_FrameDelayTime, 40);
}

TEST(TIOParams, UpdateDpiRoundsAndRepairs) {
  struct Case {
    // A value of -1 leaves that axis as it was, so the starting 200 and 150 show through in the
    // expected columns.
    double x, y;
    int dpiX, dpiY;
    double exifX, exifY;
  } cases[] = {
      {72.5, -1, 72, 150, 72, 150},   // halves round to the even neighbour
      {73.5, -1, 74, 150, 74, 150},
      {-1, 96.4, 200, 96, 200, 96},
      {1.4, -1, 300, 150, 300, 150},  // below 2: the global default
      {-1, -1, 200, 150, 200, 150},
      {1e300, -1, 300, 150, 300, 150},  // does not fit: the default
      {0, 0, 300, 300, 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    TIOParams p(nullptr);
    p.SetDpiX(200);
    p.SetDpiY(150);
    // Rounding comes before the range check: 1.4 becomes 1, which is below 2 and so turns into
    // 300.
    p.UpdateDpi(c.x, c.y);
    EXPECT_EQ(p.DpiX(), c.dpiX);
    EXPECT_EQ(p.DpiY(), c.dpiY);
    // The EXIF resolution follows the repaired whole number and not the fraction passed in: 72.5
    // gives 72 in both places.
    EXPECT_EQ(p.EXIF_XResolution(), c.exifX);
    EXPECT_EQ(p.EXIF_YResolution(), c.exifY);
  }
}

TEST(TIOParams, DpiActionsAndEXIFResolutionSetters) {
  TIOParams p(nullptr);
  p.SetDpi(72);
  p.SetEXIF_XResolution(180.9);  // DpiX truncated, the exact value kept
  EXPECT_EQ(p.DpiX(), 180);
  EXPECT_EQ(p.EXIF_XResolution(), 180.9);
  // Truncated, 0.5 is 0 and too low for a resolution, so DpiY falls back to 300 while the EXIF
  // field keeps the exact value.
  p.SetEXIF_YResolution(0.5);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_EQ(p.EXIF_YResolution(), 0.5);

  // Checking validity keeps good values and replaces non-positive EXIF resolutions.
  p.ResetEXIF();
  // After the EXIF reset the resolutions there are no longer positive, so each is filled from its
  // own axis: 180 from DpiX and 300 from DpiY.
  p.UpdateDpi(dpiCheckValidity);
  EXPECT_EQ(p.DpiX(), 180);
  EXPECT_EQ(p.EXIF_XResolution(), 180);
  EXPECT_EQ(p.EXIF_YResolution(), 300);
  p.UpdateDpi(dpiResetToDefault);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.Dpi(), 300);
}

// Several formats keep their own copy of the same setting. The common setters must write all of
// them, while a format's own setter may reach only some.
TEST(TIOParams, SharedSetters) {
  TIOParams p(nullptr);
  p.SetImageIndex(3);
  for (int v : {p.ImageIndex(), p.TIFF_ImageIndex, p.GIF_ImageIndex, p.ICO_ImageIndex, p.CUR_ImageIndex})
    EXPECT_EQ(v, 3);
  p.SetImageCount(9);
  for (int v : {p.ImageCount(), p.TIFF_ImageCount, p.GIF_ImageCount, p.AVI_FrameCount, p.MEDIAFILE_FrameCount})
    EXPECT_EQ(v, 9);

  p.SetGetThumbnail(true);
  EXPECT_TRUE(p.JPEG_GetExifThumbnail() && p.RAW_GetExifThumbnail && p.IEN_GetThumbnail);
  // Turning off the JPEG request also clears the general one, but the RAW request stays on.
  p.SetJPEG_GetExifThumbnail(false);
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail);

  p.SetEnableAdjustOrientation(true);
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation && p.JPEG_EnableAdjustOrientation);

  p.SetImageQuality(0.87);
  for (int q : {p.JPEG_Quality, p.DICOM_JPEGQuality, p.TIFF_JPEGQuality}) EXPECT_EQ(q, 87);

  // The TIFF and EXIF orientations mirror each other, whichever of the two is set.
  p.SetTIFF_Orientation(6);
  EXPECT_EQ(p.EXIF_Orientation(), 6);
  p.SetEXIF_Orientation(3);
  EXPECT_EQ(p.TIFF_Orientation(), 3);

  p.SetXMP_Info("<x:xmpmeta/>");
  // Text marks the XMP as waiting to be merged, and an empty text takes the mark away again.
  EXPECT_TRUE(p.XMPMergePending());
  p.SetXMP_Info("");
  EXPECT_FALSE(p.XMPMergePending());

  p.SetRAW_UserWhiteBalance(3, 1.5);
  EXPECT_EQ(p.GetRAW_UserWhiteBalance(3), 1.5);
  // The array has four elements, so index 3 is the last valid one and 4 throws.
  EXPECT_THROW(p.SetRAW_UserWhiteBalance(4, 1), EIEException);
  EXPECT_THROW(p.GetEXIF_WhitePoint(-1), EIEException);
}

// One property in milliseconds stands for a different field in each format, picked by FileType at
// the moment of the call.
TEST(TIOParams, ImageDelayTimeByFormat) {
  TIOParams p(nullptr);
  p.FileType = iftGIF;
  p.GIF_DelayTime = 7;
  // GIF counts in hundredths of a second, so 7 reads as 70 ms. Writing 75 ms stores 7 again,
  // because the remainder is dropped.
  EXPECT_EQ(p.ImageDelayTime(), 70);
  p.SetImageDelayTime(75);
  EXPECT_EQ(p.GIF_DelayTime, 7);

  p.FileType = iftAVI;
  p.AVI_FrameDelayTime = 33.5;
  EXPECT_EQ(p.ImageDelayTime(), 34);
  p.SetImageDelayTime(41);
  EXPECT_EQ(p.AVI_FrameDelayTime, 41);

  for (TIOFileType media : {iftWMV, iftMPEG}) {
    p.FileType = media;
    // Adding the file type gives each format its own value, so the second pass cannot succeed on
    // what the first one left.
    p.SetImageDelayTime(20 + media);
    EXPECT_EQ(p.MEDIAFILE_FrameDelayTime, 20 + media);
    EXPECT_EQ(p.ImageDelayTime(), 20 + media);
  }

  // DICOM reads the frame time element once tags exist, and writes it back.
  p.FileType = iftDICOM;
  // No tag list exists yet at this point, so the value goes to and comes from the stored field.
  p.SetImageDelayTime(40);
  EXPECT_EQ(p.ImageDelayTime(), 40);
  // Element (0018,1063) is the DICOM Frame Time, kept as text; 66.6 is rounded to 67.
  p.DICOM_Tags()->SetTagString(0x0018, 0x1063, "DS", "66.6");
  EXPECT_EQ(p.ImageDelayTime(), 67);
  p.SetImageDelayTime(55);
  EXPECT_EQ(p.DICOM_Tags()->GetTagString(0x0018, 0x1063), "55");
  p.DICOM_Tags()->SetTagString(0x0018, 0x1063, "DS", "fast");
  // The 55 was written while tags existed, so the setter updates the stored field along with the
  // element.
  EXPECT_EQ(p.DICOM_FrameTime(), 55);  // not a number: the stored field

  p.FileType = iftBMP;
  p.SetImageDelayTime(100);
  // A format without a delay ignores the write and reads as 0.
  EXPECT_EQ(p.ImageDelayTime(), 0);
}

// Once a tag list exists, the compression is read from the transfer syntax element (0002,0010).
// The stored field is used only when that text is not recognised.
TEST(TIOParams, DicomCompressionThroughTheTransferSyntax) {
  TIOParams p(nullptr);
  p.SetDICOM_Compression(iedcRLE);
  TIEDicomTags* tags = p.DICOM_Tags();  // created holding the stored compression
  ASSERT_EQ(tags->Count(), 1);
  EXPECT_EQ(tags->GetTagString(0x0002, 0x0010), "1.2.840.10008.1.2.5");
  // DICOM values have even length. This identifier has 19 characters, so one byte of padding is
  // stored, and GetTagString removes it again.
  EXPECT_EQ(tags->Tags(0).Data.size() % 2, 0u);

  struct Case {
    std::string syntax;
    TIEDicomCompression expected;
  } cases[] = {
      {std::string("1.2.840.10008.1.2.4.50\0", 23), iedcJPEG},
      {" 1.2.840.10008.1.2 ", iedcUncompressed_Implicit},
      {"1.2.840.10008.1.2.4.90", iedcLosslessJPEG2000},
      {"1.2.840.10008.1.2.4.100", iedcMPEG},
      {"1.2.3", iedcRLE},  // unknown: the stored field
  };
  for (const Case& c : cases) {
    // The bytes are put in directly, so that the trailing NUL and the surrounding spaces reach the
    // parser unchanged.
    tags->Tags(0).Data.assign(c.syntax.begin(), c.syntax.end());
    EXPECT_EQ(p.DICOM_Compression(), c.expected) << c.syntax;
  }
  p.SetDICOM_Compression(iedcUncompressed_BE);
  EXPECT_EQ(tags->GetTagString(0x0002, 0x0010), "1.2.840.10008.1.2.2");
}

TEST(TIOParams, InitColorMap) {
  TIOParams p(nullptr);
  ASSERT_TRUE(p.InitColorMap(16, nullptr));
  EXPECT_EQ(p.ColorMapCount(), 16);
  ASSERT_NE(p.ColorMap(), nullptr);
  // Sixteen entries take 48 bytes, which holds only while TRGB is packed to three bytes.
  EXPECT_EQ(sizeof(TRGB) * p.ColorMapCount(), 48u);
  p.ColorMap()[15] = CreateRGB(1, 2, 3);

  const TRGB source[2] = {CreateRGB(9, 8, 7), CreateRGB(6, 5, 4)};
  ASSERT_TRUE(p.InitColorMap(2, source));
  EXPECT_EQ(p.ColorMapCount(), 2);
  EXPECT_EQ(p.ColorMap()[1], source[1]);

  p.FreeColorMap();
  EXPECT_EQ(p.ColorMap(), nullptr);
  EXPECT_EQ(p.ColorMapCount(), 0);

  // 65536 entries is the largest map accepted, as many as a 16-bit index can address.
  EXPECT_TRUE(p.InitColorMap(65536, nullptr));
  // A refused count also discards the map that was there: the first bad value comes directly after
  // a valid map of 65536 entries.
  for (int bad : {-1, 65537, 1 << 30}) {
    EXPECT_FALSE(p.InitColorMap(bad, nullptr)) << bad;
    EXPECT_EQ(p.ColorMap(), nullptr);
    EXPECT_EQ(p.ColorMapCount(), 0);
  }
}

// UpdateBitDepth turns a pixel format into the fields of each file format. The output type then
// limits the result: 16-bit grey stays at 16 for TIFF and drops to 8 for PCX, and CMYK going to
// GIF is written with three samples in place of four.
TEST(TIOParams, UpdateBitDepthTable) {
  struct Case {
    TIEPixelFormat format;
    TIOFileType output;
    int bits, samples;
    TIOJPEGColorspace jpeg;
    TIOJ2000ColorSpace j2000;
    TIOTIFFPhotometInterpret tiff;
  } cases[] = {
      {ie1g, iftTIFF, 1, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {ie8p, iftTIFF, 8, 1, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGBPALETTE},
      {ie8g, iftTIFF, 8, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {ie16g, iftTIFF, 16, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {ie16g, iftPCX, 8, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {ie24RGB, iftTIFF, 8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
      {ie32f, iftTIFF, 32, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {ieCMYK, iftTIFF, 8, 4, ioJPEG_CMYK, ioJ2000_RGB, ioTIFF_CMYK},
      {ieCMYK, iftGIF, 8, 3, ioJPEG_CMYK, ioJ2000_RGB, ioTIFF_CMYK},
      {ie48RGB, iftTIFF, 16, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
      {ie48RGB, iftGIF, 8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
      {ieCIELab, iftTIFF, 8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_CIELAB},
      {ie32RGB, iftTIFF, 8, 4, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << IEPixelFormatName(c.format) << " to " << c.output);
    TIOParams p(nullptr);
    p.UpdateBitDepth(c.format, c.output);
    EXPECT_EQ(p.BitsPerSample, c.bits);
    EXPECT_EQ(p.SamplesPerPixel, c.samples);
    EXPECT_EQ(p.JPEG_ColorSpace, c.jpeg);
    EXPECT_EQ(p.TIFF_JPEGColorSpace, c.jpeg);
    EXPECT_EQ(p.J2000_ColorSpace, c.j2000);
    EXPECT_EQ(p.TIFF_PhotometInterpret, c.tiff);
    // Only the 32-bit RGB format turns on transparency for BMP.
    EXPECT_EQ(p.BMP_HandleTransparency, c.format == ie32RGB);
  }
  TIOParams p(nullptr);
  p.BitsPerSample = 16;
  p.JPEG_ColorSpace = ioJPEG_CMYK;
  // A null pixel format selects no row of the table, so the JPEG colour space stays CMYK and is
  // merely copied to the TIFF field, while GIF limits 16 bits to 8.
  p.UpdateBitDepth(ieNull, iftGIF);  // only the copy and the cap
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.TIFF_JPEGColorSpace, ioJPEG_CMYK);
}

// The display size decides how much of a picture needs loading. Small sizes can make do with
// embedded thumbnails, larger ones use scaling, and a size that is not positive asks for neither.
TEST(TIOParams, OptimizeLoadingParams) {
  struct Case {
    int w, h;
    // Governs the JPEG and RAW EXIF thumbnails only. With it off, 100 x 100 still scales on import
    // and still takes the IEN thumbnail.
    bool allow;
    bool thumb, jpegThumb, rawThumb, scaled, halfSize, ienThumb;
    int reduce;
  } cases[] = {
      {100, 100, true, true, true, true, true, true, true, -1},
      {120, 110, true, true, true, false, true, true, true, -1},  // the JPEG request sets GetThumbnail
      {140, 90, true, false, false, true, true, true, true, -1},
      {100, 100, false, false, false, false, true, true, true, -1},
      {1000, 800, true, false, false, false, true, true, false, -1},
      {2000, 800, true, false, false, false, true, false, false, -1},
      // Without a display size nothing asks for thumbnails or scaling.
      {0, 0, true, false, false, false, false, false, false, 0},
      {-1, 100, false, false, false, false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << (c.allow ? " allow" : ""));
    TIOParams p(nullptr);
    p.OptimizeLoadingParams(c.w, c.h, c.allow);
    EXPECT_EQ(p.GetThumbnail(), c.thumb);
    EXPECT_EQ(p.JPEG_GetExifThumbnail(), c.jpegThumb);
    EXPECT_EQ(p.RAW_GetExifThumbnail, c.rawThumb);
    EXPECT_EQ(p.AutoScaleImport, c.scaled);
    EXPECT_EQ(p.JPEG_Scale, c.scaled ? ioJPEG_AUTOCALC : ioJPEG_FULLSIZE);
    // The requested size is stored as given, even when it is 0 or -1 and nothing else follows from
    // it.
    EXPECT_EQ(p.LoadToWidth, c.w);
    EXPECT_EQ(p.LoadToHeight, c.h);
    EXPECT_EQ(p.RAW_HalfSize, c.halfSize);
    EXPECT_EQ(p.RAW_GetEmbeddedJpeg, c.scaled);
    // The smallest acceptable embedded JPEG is as wide as the display; without scaling the default
    // of 800 remains.
    EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth, c.scaled ? c.w : 800);
    EXPECT_EQ(p.RAW_EmbeddedJpegLoading, c.scaled ? ierlScaled : ierlDefault);
    EXPECT_EQ(p.J2000_Reduce, c.reduce);
    EXPECT_EQ(p.IEN_GetThumbnail, c.ienThumb);
  }
}

// EXIF_Tags lists the tags that hold a value. The setters maintain it: a real value adds the tag
// once, and the value that means absent removes it.
TEST(TIOParams, EXIFTagTracking) {
  TIOParams p(nullptr);
  p.SetEXIF_ExposureTime(0.01);
  p.SetEXIF_ExposureTime(0.02);
  EXPECT_EQ(p.EXIF_Tags(), std::vector<uint16_t>{0x829A});
  p.SetEXIF_ExposureTime(-1);
  EXPECT_TRUE(p.EXIF_Tags().empty());

  // Each setter has its own tag and value for an absent tag.
  p.SetEXIF_BrightnessValue(-1);     // present: only -1000 means absent
  p.SetEXIF_CompressedBitsPerPixel(-1);
  p.SetEXIF_ExifImageWidth(640);
  p.SetEXIF_SceneType(1);
  // Tags stand in the order in which they were first set, not in numeric order.
  EXPECT_EQ(p.EXIF_Tags(), (std::vector<uint16_t>{0x9203, 0x9102, 0xA002, 0xA301}));
  p.SetEXIF_BrightnessValue(-1000);
  // For this field 0 means absent, which is why -1 counted as present above.
  p.SetEXIF_CompressedBitsPerPixel(0);
  p.SetEXIF_ExifImageWidth(0);
  EXPECT_EQ(p.EXIF_Tags(), std::vector<uint16_t>{0xA301});
  EXPECT_EQ(p.EXIF_SceneType(), 1);

  p.EXIF_Gamma = 2.2;  // untracked
  p.SetEXIF_SubjectArea(0, 5);
  // The subject area is not tracked either, so the scene type remains the only entry.
  EXPECT_EQ(p.EXIF_Tags().size(), 1u);
  p.ResetEXIF();
  EXPECT_TRUE(p.EXIF_Tags().empty());
  EXPECT_EQ(p.EXIF_SceneType(), -1);
  EXPECT_EQ(p.GetEXIF_SubjectArea(0), -1);
}

// The EXIF dates are stored as text and converted on each call. Text that is too short, holds a
// non-digit or names an impossible date or time reads as 0.
TEST(TIOParams, EXIFDates) {
  // TDateTime counts days from 1899-12-30 and keeps the time as a fraction of a day, so 18:00 is
  // 0.75.
  TDateTime y2k = 36526;  // 2000-01-01
  struct Case {
    const char* text;
    TDateTime value;
  } cases[] = {
      {"2000:01:01 00:00:00", y2k},
      {"2000:01:01 18:00:00", y2k + 0.75},
      {"2000-01-01T06:00:00", y2k + 0.25},  // read by position
      {"2020:02:29 00:00:00", 43890},
      {"2021:02:30 12:00:00", 0},  // no such day
      {"1900:02:29 00:00:00", 0},
      {"2021:13:01 00:00:00", 0},
      {"2021:01:01 24:00:00", 0},
      {"0000:00:00 00:00:00", 0},
      {"2021:01:01", 0},
      {"2021:01:0x 00:00:00", 0},
      {"", 0},
  };
  TIOParams p(nullptr);
  for (const Case& c : cases) {
    p.EXIF_DateTime = c.text;
    EXPECT_DOUBLE_EQ(p.EXIF_DateTime2(), c.value) << c.text;
  }
  // Half a day plus one of 86400 seconds gives 12:00:01.
  p.SetEXIF_DateTimeOriginal2(y2k + 0.5 + 1.0 / 86400);
  EXPECT_EQ(p.EXIF_DateTimeOriginal, "2000:01:01 12:00:01");
  p.SetEXIF_DateTimeDigitized2(-1.25);  // before 1899-12-30 the fraction still counts forward
  // Worked through, -1 is the day before 1899-12-30 and the fraction 0.25 is six hours into it.
  EXPECT_EQ(p.EXIF_DateTimeDigitized, "1899:12:29 06:00:00");
  EXPECT_DOUBLE_EQ(p.EXIF_DateTimeDigitized2(), -1.25);
  // Zero stands for no date, and the two others lie outside the range that can be written, so all
  // three clear the text.
  for (TDateTime none : {0.0, 1e300, -1e9}) {
    p.SetEXIF_DateTime2(none);
    EXPECT_EQ(p.EXIF_DateTime, "") << none;
  }
}

// Worked through, 45 + 30 / 60 + 45 / 3600 = 45.5125 and 7 + 15 / 60 = 7.25. Either S or W makes a
// coordinate negative, even when given for the other axis, and an empty reference leaves it
// positive.
TEST(TIOParams, GPSCoordinatesAreSignedByTheirReference) {
  struct Case {
    const char* latRef;
    const char* lonRef;
    double lat, lon;
  } cases[] = {
      {"N", "E", 45.5125, 7.25},
      {"S", "W", -45.5125, -7.25},
      {"W", "S", -45.5125, -7.25},
      {"", "", 45.5125, 7.25},
  };
  for (const Case& c : cases) {
    TIOParams p(nullptr);
    p.EXIF_GPSLatitudeDegrees = 45;
    p.EXIF_GPSLatitudeMinutes = 30;
    p.EXIF_GPSLatitudeSeconds = 45;
    p.EXIF_GPSLongitudeDegrees = 7;
    p.EXIF_GPSLongitudeMinutes = 15;
    p.EXIF_GPSLatitudeRef = c.latRef;
    p.EXIF_GPSLongitudeRef = c.lonRef;
    EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitude(), c.lat) << c.latRef;
    EXPECT_DOUBLE_EQ(p.EXIF_GPSLongitude(), c.lon) << c.lonRef;
  }
}

// A record holding every kind of metadata, with JPEG markers that survive any single reset but one.
void FillAllInfo(TIOParams& p) {
  p.ImageAnnot.LoadFromBuffer("a", 1);
  p.DICOM_Tags()->AddTag(0x0010, 0x0010, "PN", "Doe", 3);
  p.EXIF_HasEXIFData = true;
  p.InputICCProfile()->Assign_sRGBProfile();
  p.IPTC_Info.Add(2, 5, "title", 5);
  p.JPEG_MarkerList.AddMarker(kAPP2, "ICC_PROFILE", 11);
  // The comment marker belongs to neither EXIF nor ICC, so the marker item is still reported after
  // one of those has taken its own marker away.
  p.JPEG_MarkerList.AddMarker(kCOM, "note", 4);
  p.JPEG_MarkerList.AddMarker(kAPP1, "Exif\0\0", 6);
  p.SetXMP_Info("<x/>");
  p.Dict.InsertDictionary("XMP").Insert("dc:title", "t");
  p.GIF_Comments.push_back("comment");
  p.TIFF_PhotoshopImageResources = {1, 2};
}

// Needs every item that ContainsInfo can report. FillAllInfo has to supply each of them too, or
// the check before the reset fails.
constexpr TIEMetaInfoItem kAllItems[] = {ierAnnotations, ierDicomTags, ierEXIF,          ierICC,           ierIPTC,
                                         ierJPEGMarkers, ierXMP,       ierOtherTextMeta, ierOtherResources};

TEST(TIOParams, ResetInfoClearsExactlyTheNamedItems) {
  TIEMetaInfoItems all;
  for (TIEMetaInfoItem item : kAllItems) all.Include(item);
  for (TIEMetaInfoItem item : kAllItems) {
    SCOPED_TRACE(static_cast<int>(item));
    // A new record for each item keeps the resets from adding up.
    TIOParams p(nullptr);
    FillAllInfo(p);
    ASSERT_EQ(p.ContainsInfo(), all);
    p.ResetInfo({item});
    EXPECT_EQ(p.ContainsInfo(), all - TIEMetaInfoItems{item});
  }
  TIOParams p(nullptr);
  FillAllInfo(p);
  p.SetDpiX(72);
  p.SetImageIndex(2);
  p.ResetInfo();
  EXPECT_TRUE(p.ContainsInfo().Empty());
  EXPECT_EQ(p.JPEG_MarkerList.Count(), 0);
  EXPECT_FALSE(p.InputICCProfile_Assigned());
  EXPECT_TRUE(p.Dict.GetDictionary("XMP")->Empty());
  // Resolution and image index are settings and not metadata, so a full reset leaves them alone.
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.ImageIndex(), 2);
}

TEST(TIOParams, ResetInfoOfMarkersKeepsTheProfileUnlessICCGoesToo) {
  TIOParams p(nullptr);
  FillAllInfo(p);
  // Of the three markers only the APP2 one stays, because it holds the profile and the profile was
  // not named. Naming both items removes it as well.
  p.ResetInfo({ierJPEGMarkers});
  ASSERT_EQ(p.JPEG_MarkerList.Count(), 1);
  EXPECT_EQ(p.JPEG_MarkerList.MarkerType(0), kAPP2);
  EXPECT_TRUE(p.InputICCProfile_Assigned());
  p.ResetInfo({ierJPEGMarkers, ierICC});
  EXPECT_EQ(p.JPEG_MarkerList.Count(), 0);
  EXPECT_FALSE(p.InputICCProfile_Assigned());

  // ResetEXIF takes only the first EXIF APP1 marker with it.
  p.JPEG_MarkerList.AddMarker(kAPP1, "http://ns.adobe.com/xap/1.0/", 28);
  p.JPEG_MarkerList.AddMarker(kAPP1, "Exif\0\0", 6);
  p.JPEG_MarkerList.AddMarker(kAPP1, "Exif\0\0", 6);
  p.ResetInfo({ierEXIF});
  ASSERT_EQ(p.JPEG_MarkerList.Count(), 2);
  // The 28-byte XMP marker is still first, so the one removed was an Exif marker, and the second
  // Exif marker stayed.
  EXPECT_EQ(p.JPEG_MarkerList.MarkerLength(0), 28u);
}

// Having a container is not enough to count as information. Each item has its own threshold,
// tested here from both sides for several of them.
TEST(TIOParams, ContainsInfoThresholds) {
  TIOParams p(nullptr);
  p.JPEG_MarkerList.AddMarker(kAPP2, "ICC_PROFILE", 11);
  // A profile marker alone is accounted for by the ICC item and does not make the marker item
  // present.
  EXPECT_FALSE(p.ContainsInfo().Contains(ierJPEGMarkers));
  p.JPEG_MarkerList.Clear();
  p.JPEG_MarkerList.AddMarker(kCOM, "x", 1);
  EXPECT_TRUE(p.ContainsInfo().Contains(ierJPEGMarkers));

  p.DICOM_Tags();  // holds the transfer syntax only
  EXPECT_FALSE(p.ContainsInfo().Contains(ierDicomTags));
  p.InputICCProfile();  // an empty profile is no information
  EXPECT_FALSE(p.ContainsInfo().Contains(ierICC));
  p.ImagingAnnot()->LoadFromStandardBuffer("w", 1);
  EXPECT_TRUE(p.ContainsInfo().Contains(ierAnnotations));

  p.TIFF_PhotoshopImageSourceData = std::make_unique<vcl::TMemoryStream>();
  // The stream counts by being there, although nothing was written to it.
  EXPECT_TRUE(p.ContainsInfo().Contains(ierOtherResources));

  // A PDF counts only its document texts.
  p.FileType = iftPDF;
  p.GIF_Comments = {"c"};
  EXPECT_FALSE(p.ContainsInfo().Contains(ierOtherTextMeta));
  p.PDF_Producer = "maker";
  EXPECT_TRUE(p.ContainsInfo().Contains(ierOtherTextMeta));
  p.FileType = iftTIFF;
  p.PDF_Producer.clear();
  // The GIF comment is still set from above. It was ignored for a PDF and counts again as soon as
  // the file type changes.
  EXPECT_TRUE(p.ContainsInfo().Contains(ierOtherTextMeta));
  p.GIF_Comments.clear();
  p.TIFF_PageName = "page";
  EXPECT_TRUE(p.ContainsInfo().Contains(ierOtherTextMeta));
}

TEST(TIOParams, AssignCopiesEveryContainerAndRepairsTheResolution) {
  TIEBitmap owner(2, 2, ie24RGB);
  TIOParams src(&owner);  // DpiX and DpiY 0
  FillAllInfo(src);
  src.FileType = iftGIF;
  // The source's indices disagree on purpose, TIFF 4 against CUR 2. After Assign all indices of
  // the copy are 2.
  src.TIFF_ImageIndex = 4;
  src.CUR_ImageIndex = 2;
  src.SetEXIF_FNumber(2.8);
  src.InitColorMap(1, nullptr);
  src.ColorMap()[0] = CreateRGB(1, 2, 3);
  src.JPEG_WarningTot = 3;
  src.EXIF_Bitmap = std::make_unique<TIEBitmap>(3, 1, ie8g);
  auto stream = std::make_unique<vcl::TMemoryStream>();
  stream->WriteBuffer("psd", 3);
  src.TIFF_PhotoshopImageSourceData = std::move(stream);
  // Creates the output profile without assigning anything; the comparison below shows that it
  // starts out as sRGB.
  src.OutputICCProfile();

  TestFront front;
  TIOParams dst(&front);
  dst.Assign(&src);
  EXPECT_EQ(dst.AttachedTo(), &front);
  // The size comes from the source record, as the target's front has no bitmap.
  EXPECT_EQ(dst.Width(), 2);
  EXPECT_EQ(dst.DpiX(), 300);
  EXPECT_EQ(dst.DpiY(), 300);
  EXPECT_EQ(dst.EXIF_XResolution(), 0);  // the EXIF resolutions as they are
  EXPECT_EQ(dst.FileType, iftGIF);
  for (int v : {dst.ImageIndex(), dst.TIFF_ImageIndex, dst.GIF_ImageIndex, dst.ICO_ImageIndex}) EXPECT_EQ(v, 2);
  EXPECT_EQ(dst.EXIF_Tags(), std::vector<uint16_t>{0x829D});
  EXPECT_EQ(dst.ColorMap()[0], CreateRGB(1, 2, 3));
  EXPECT_EQ(dst.JPEG_WarningTot, 3);
  EXPECT_EQ(dst.ContainsInfo(), src.ContainsInfo());
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  for (TIEICC* copied : {dst.InputICCProfile(), dst.OutputICCProfile()}) {
    ASSERT_EQ(copied->RawLength(), srgb.RawLength());
    EXPECT_EQ(0, std::memcmp(copied->Raw(), srgb.Raw(), srgb.RawLength()));
    // Equal bytes at a different address: the copy must own its data.
    EXPECT_NE(copied->Raw(), src.OutputICCProfile()->Raw());
  }
  EXPECT_FALSE(dst.DefaultICCProfile_Assigned());
  ASSERT_NE(dst.EXIF_Bitmap, nullptr);
  EXPECT_EQ(dst.EXIF_Bitmap->Width(), 3);
  EXPECT_EQ(dst.EXIF_Bitmap->PixelFormat(), ie8g);
  ASSERT_NE(dst.TIFF_PhotoshopImageSourceData, nullptr);
  EXPECT_EQ(dst.TIFF_PhotoshopImageSourceData->Size(), 3);
  // The copy starts at its beginning, and the source stream is returned to position 3, where the
  // writing had left it.
  EXPECT_EQ(dst.TIFF_PhotoshopImageSourceData->Position(), 0);
  EXPECT_EQ(src.TIFF_PhotoshopImageSourceData->Position(), 3);

  // Deep copies: changing the source leaves the copy alone.
  src.ResetInfo();
  src.ColorMap()[0] = CreateRGB(0, 0, 0);
  EXPECT_EQ(dst.IPTC_Info.Count(), 1);
  // One is the patient name, the other the transfer syntax that every new list starts with.
  EXPECT_EQ(dst.DICOM_Tags()->Count(), 2);
  EXPECT_EQ(dst.JPEG_MarkerList.Count(), 3);
  EXPECT_EQ(*dst.Dict.GetDictionary("XMP")->GetString("dc:title"), "t");
  EXPECT_EQ(dst.ColorMap()[0], CreateRGB(1, 2, 3));
  EXPECT_NE(dst.EXIF_Bitmap, nullptr);

  // Assigning again over a filled record must work as well. The source now has 72 as whole
  // resolution and 72.5 in EXIF, and both arrive unchanged.
  src.SetEXIF_XResolution(72.5);
  dst.Assign(&src);
  EXPECT_EQ(dst.DpiX(), 72);
  EXPECT_EQ(dst.EXIF_XResolution(), 72.5);
}

// EXIF block reading through an installed reader that fills fixed values.
struct FakeEXIFReader {
  // The installed reader is a plain function without an object behind it, so the switches that
  // tests set and the size it reports have to be static.
  static inline bool fieldsOk = true, thumbnailOk = true;
  static inline size_t seenSize = 0;
  static bool Read(const uint8_t* Data, size_t Size, TIOParams& Params, TIEBitmap* Thumbnail) {
    seenSize = Size;
    // The reader is called in two ways: without a bitmap it fills the fields, with one it delivers
    // the thumbnail.
    if (!Thumbnail) {
      Params.EXIF_Make = "Cam";
      Params.SetEXIF_ExposureTime(0.004);
      Params.SetTIFF_Orientation(6);
      return fieldsOk;
    }
    return thumbnailOk && Thumbnail->Allocate(2, 1, ie24RGB);
  }
};

class LoadEXIF : public testing::Test {
 protected:
  void SetUp() override {
    // The flags are shared by all tests, so each one starts by setting them back to success.
    FakeEXIFReader::fieldsOk = FakeEXIFReader::thumbnailOk = true;
    IESetEXIFBlockReader(&FakeEXIFReader::Read);
  }
  // Uninstalls the fake reader so that later tests do not run into it.
  void TearDown() override { IESetEXIFBlockReader(nullptr); }
  // The length is given because the text contains NUL bytes: six of EXIF header and four of a
  // little-endian TIFF start.
  const std::string block = std::string("Exif\0\0II*\0", 10);
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(block.data()); }
};

TEST_F(LoadEXIF, FillsTheEXIFGroupAndTheThumbnail) {
  TIOParams p(nullptr);
  p.SetTIFF_Orientation(1);
  ASSERT_TRUE(p.LoadEXIFFromBuffer(data(), block.size(), true));
  EXPECT_EQ(FakeEXIFReader::seenSize, 4u);  // the header is skipped
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  EXPECT_EQ(p.EXIF_Make, "Cam");
  EXPECT_EQ(p.EXIF_Orientation(), 6);
  EXPECT_EQ(p.TIFF_Orientation(), 6);  // the two orientations stay equal
  // The orientation the reader sets is not listed; only the exposure time is tracked as a tag
  // here.
  EXPECT_EQ(p.EXIF_Tags(), std::vector<uint16_t>{0x829A});
  ASSERT_NE(p.EXIF_Bitmap, nullptr);
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 2);

  FakeEXIFReader::thumbnailOk = false;
  // The data starts after the six header bytes, and false says that none is expected. A missing
  // thumbnail does not fail the load, but the one from the previous load is dropped.
  ASSERT_TRUE(p.LoadEXIFFromBuffer(data() + 6, block.size() - 6, false));
  EXPECT_EQ(p.EXIF_Bitmap, nullptr);
}

TEST_F(LoadEXIF, RefusesWithoutHeaderReaderOrReadableBlock) {
  TIOParams p(nullptr);
  // Shifted by one byte, the signature no longer matches. The next call is shorter than the header
  // itself.
  EXPECT_FALSE(p.LoadEXIFFromBuffer(data() + 1, block.size() - 1, true));
  EXPECT_FALSE(p.LoadEXIFFromBuffer(data(), 5, true));
  FakeEXIFReader::fieldsOk = false;
  EXPECT_FALSE(p.LoadEXIFFromBuffer(data(), block.size(), true));
  IESetEXIFBlockReader(nullptr);
  FakeEXIFReader::fieldsOk = true;
  EXPECT_FALSE(p.LoadEXIFFromBuffer(data(), block.size(), true));
  // The fake reader had already written the camera make before it reported failure, so a failed
  // load must clear what was filled in.
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_EQ(p.EXIF_Make, "");
}

// --- metadata containers ---

std::string IIM(int record, int dataSet, const std::string& value) {
  std::string s = {'\x1C', static_cast<char>(record), static_cast<char>(dataSet),
                   static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xFF)};
  return s + value;
}

// The same two data sets must come out whether the buffer holds them bare or inside Photoshop
// image resources.
TEST(TIEIPTCInfoList, LoadsBareAndPhotoshopWrappedDataSets) {
  // The three zero bytes at the end are no data set and must be skipped. They also make the size
  // odd (8 + 10 + 3 = 21), so the wrapped form needs a padding byte.
  std::string bare = IIM(1, 90, "\x1B%G") + IIM(2, 5, "Title") + std::string(3, '\0');
  // The literal is split because a hex escape takes every hex digit that follows, and a, b and c
  // are hex digits.
  std::string name = std::string("\x03" "abc", 4);  // padded to even length: 4 bytes
  std::string resource = "8BIM" + std::string("\x04\x04", 2) + name + std::string("\0\0\0", 3) +
                         static_cast<char>(bare.size()) + bare + (bare.size() % 2 ? std::string(1, '\0') : "");
  // An unrelated resource placed first, with an empty name and two bytes of data. The reader must
  // step over it by its length to reach the IPTC one.
  std::string other = "8BIM" + std::string("\x03\xED\0\0\0\0\0\x02xy", 10);
  std::string photoshop = std::string("Photoshop 3.0\0", 14) + other + resource;
  for (const std::string& buffer : {bare, photoshop}) {
    TIEIPTCInfoList list;
    ASSERT_TRUE(list.LoadFromStandardBuffer(buffer.data(), buffer.size()));
    ASSERT_EQ(list.Count(), 2);
    int title = list.IndexOf(2, 5);
    ASSERT_EQ(title, 1);
    EXPECT_EQ(std::string(list.Items(title).Data.begin(), list.Items(title).Data.end()), "Title");
  }
  // Extended lengths: 0x8002 says that two bytes of length follow.
  std::string extended = std::string("\x1C\x02\x78\x80\x02\x00\x03" "abc", 10);
  TIEIPTCInfoList list;
  ASSERT_TRUE(list.LoadFromStandardBuffer(extended.data(), extended.size()));
  EXPECT_EQ(list.Items(0).Data.size(), 3u);
}

// Cuts the buffer at every length. The data sets take 10 and 12 bytes, so up to 9 bytes give
// nothing, 10 to 21 give the title, and 22 give both. Loading succeeds as soon as one data set is
// whole.
TEST(TIEIPTCInfoList, TruncatedOrForeignBuffersKeepWhatIsWhole) {
  std::string two = IIM(2, 5, "Title") + IIM(2, 120, "Caption");
  TIEIPTCInfoList list;
  for (size_t n = 0; n <= two.size(); ++n) {
    // The same list is used throughout, so each load has to replace the earlier contents and not
    // add to them.
    bool ok = list.LoadFromStandardBuffer(two.data(), n);
    EXPECT_EQ(list.Count(), n < 10 ? 0 : n < two.size() ? 1 : 2) << n;
    EXPECT_EQ(ok, n >= 10);
  }
  std::string adobe = std::string("Photoshop 3.0\0", 14) + "8BIM\x04\x04\0\0\xFF\xFF\xFF\xFF";
  EXPECT_FALSE(list.LoadFromStandardBuffer(adobe.data(), adobe.size()));
  EXPECT_FALSE(list.LoadFromStandardBuffer("Adobe_CM", 8));
  EXPECT_FALSE(list.LoadFromStandardBuffer(nullptr, 4));
  // The list held two entries after the loop; a refused load leaves it empty.
  EXPECT_TRUE(list.Empty());
  EXPECT_THROW(list.Items(0), EIEException);
}

TEST(TIEMarkerList, AddFindDelete) {
  TIEMarkerList m;
  // AddMarker returns the index of the new marker.
  EXPECT_EQ(m.AddMarker(kAPP1, "Exif", 4), 0);
  // A marker without data is allowed and keeps its place with length 0.
  EXPECT_EQ(m.AddMarker(kCOM, nullptr, 0), 1);
  EXPECT_EQ(m.AddMarker(kAPP2, "ICC", 3), 2);
  EXPECT_EQ(m.IndexOf(kAPP2), 2);
  EXPECT_EQ(m.IndexOf(0xE0), -1);
  EXPECT_EQ(m.MarkerLength(1), 0u);
  EXPECT_EQ(std::memcmp(m.MarkerData(2), "ICC", 3), 0);
  TIEMarkerList copy = m;
  m.DeleteMarker(0);
  // Later markers move down by one, so an index kept from before a deletion no longer fits. The
  // copy made earlier is not affected.
  EXPECT_EQ(m.Count(), 2);
  EXPECT_EQ(m.MarkerType(0), kCOM);
  EXPECT_EQ(copy.Count(), 3);
  // Two markers are left, so 2 is the first index past the end.
  for (int bad : {-1, 2}) {
    EXPECT_THROW(m.MarkerType(bad), EIEException);
    EXPECT_THROW(m.DeleteMarker(bad), EIEException);
  }
  m.Clear();
  EXPECT_TRUE(m.Empty());
}

TEST(TIEDicomTags, SequencesPaddingAndLookup) {
  TIEDicomTags tags;
  TIEDicomTags::Tag& seq = tags.AddTag(0x0028, 0x3110, "SQ", nullptr, 0);
  // A sequence element carries no data of its own; its items are complete tag lists among the
  // children. The trailing space of the value is padding, which reading strips.
  seq.Children.emplace_back().AddTag(0x0028, 0x1050, "DS", "40 ", 3);
  tags.SetTagString(0x0010, 0x0010, "PN", "Doe");
  EXPECT_EQ(tags.FindTag(0x0010, 0x0010)->Data.size(), 4u);  // padded with a space
  EXPECT_EQ(tags.GetTagString(0x0010, 0x0010), "Doe");
  tags.SetTagString(0x0010, 0x0010, "PN", "Roe^Ann");
  // Setting an existing tag replaces its value, so there are still two: the sequence and the name.
  EXPECT_EQ(tags.Count(), 2);
  EXPECT_EQ(tags.GetTagString(0x0010, 0x0010), "Roe^Ann");
  EXPECT_EQ(tags.GetTagString(0x7FE0, 0x0010), "");
  TIEDicomTags copy = tags;
  tags.Clear();
  ASSERT_EQ(copy.Count(), 2);
  // Nested lists are copied as well, since the child is still readable after the original has been
  // cleared.
  EXPECT_EQ(copy.Tags(0).Children.at(0).GetTagString(0x0028, 0x1050), "40");
  EXPECT_THROW(tags.Tags(0), EIEException);
}

TEST(TIEDictionary, NestedValues) {
  TIEDictionary d;
  d.Insert("a", "1");
  // A second insert under the same key replaces the text, which leaves two entries in all.
  d.Insert("a", "2");
  TIEDictionary& xmp = d.InsertDictionary("XMP");
  xmp.Insert("dc:creator", "me");
  EXPECT_EQ(d.Count(), 2);
  EXPECT_EQ(*d.GetString("a"), "2");
  // Asking for an entry as the wrong kind gives null, just as the dictionary lookup on a text
  // entry does.
  EXPECT_EQ(d.GetString("XMP"), nullptr);
  EXPECT_EQ(d.GetDictionary("a"), nullptr);
  TIEDictionary copy = d;
  d.GetDictionary("XMP")->Clear();
  // Clearing the nested dictionary of the original does not reach the copy.
  EXPECT_EQ(*copy.GetDictionary("XMP")->GetString("dc:creator"), "me");
  d.InsertDictionary("a");  // a text entry becomes a dictionary
  EXPECT_NE(d.GetDictionary("a"), nullptr);
  d.Remove("a");
  d.Remove("XMP");
  EXPECT_TRUE(d.Empty());
}

}  // namespace
}  // namespace ie
