// TIOParams: everything a reader learns about a picture besides its pixels (size, depth, resolution,
// frames, palette, profiles, metadata, one group of fields per file format) and the settings that
// steer a read. Many per-format fields are writer settings; they are kept because they belong to the
// record and are reset with it.
//
// The plain fields live in two base structs whose member initialisers are the defaults: resetting a
// group is assigning a default-constructed struct, copying a record copies the structs. Fields whose
// setters keep other fields in step are private behind getter/setter pairs.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/model/iedefs.h"
#include "imaging/model/iemeta.h"
#include "imaging/model/iesettings.h"
#include "platform/core/classes.h"
#include "platform/core/sets.h"

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIEICC;
class TIOParams;

// --- TDateTime: days since 1899-12-30, the time of day as the fraction ---

using TDateTime = double;

// False (and Value untouched) for a date or time that does not exist, e.g. the 30th of February.
bool TryEncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, TDateTime& Value);
void DecodeDateTime(TDateTime Value, int& Year, int& Month, int& Day, int& Hour, int& Minute, int& Second);
TDateTime IEDate();  // today, without the time

// EXIF date texts "yyyy:mm:dd hh:mm:ss". A text that is not such a date (including
// "0000:00:00 00:00:00" and the empty text) reads as 0; 0 writes as the empty text.
TDateTime EXIFDateTimeToDateTime(const std::string& Text);
std::string DateTimeToEXIFDateTime(TDateTime Value);

// --- enumerations of the record ---

enum TIOTIFFCompression : uint8_t {
  ioTIFF_UNCOMPRESSED, ioTIFF_CCITT1D, ioTIFF_G3FAX1D, ioTIFF_G3FAX2D, ioTIFF_G4FAX, ioTIFF_LZW,
  ioTIFF_OLDJPEG, ioTIFF_JPEG, ioTIFF_PACKBITS, ioTIFF_ZIP, ioTIFF_DEFLATE, ioTIFF_UNKNOWN,
  // Codings beyond TIFF 6.0 and its technical notes.
  ioTIFF_LZMA, ioTIFF_ZSTD, ioTIFF_WEBP, ioTIFF_JBIG, ioTIFF_LERC, ioTIFF_SGILOG, ioTIFF_SGILOG24
};
enum TIOTIFFPhotometInterpret : uint8_t {
  ioTIFF_WHITEISZERO, ioTIFF_BLACKISZERO, ioTIFF_RGB, ioTIFF_RGBPALETTE, ioTIFF_TRANSPMASK, ioTIFF_CMYK,
  ioTIFF_YCBCR, ioTIFF_CIELAB
};
enum TIOByteOrder : uint8_t { ioBigEndian, ioLittleEndian };
enum TIEGIFAction : uint8_t { ioGIF_None, ioGIF_DontRemove, ioGIF_DrawBackground, ioGIF_RestorePrev };
enum TIOJPEGColorspace : uint8_t { ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };
enum TIOJPEGCromaSubsampling : uint8_t { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE };
enum TIOJ2000ColorSpace : uint8_t { ioJ2000_GRAYLEV, ioJ2000_RGB, ioJ2000_YCbCr };
enum TIOJ2000ScalableBy : uint8_t { ioJ2000_Rate, ioJ2000_Resolution };
enum TIOBMPVersion : uint8_t { ioBMP_BM, ioBMP_BM3, ioBMP_BMOS2V1, ioBMP_BMOS2V2, ioBMP_V3, ioBMP_V4, ioBMP_V5 };
enum TIOBMPCompression : uint8_t { ioBMP_UNCOMPRESSED, ioBMP_RLE };
enum TIOPCXCompression : uint8_t { ioPCX_UNCOMPRESSED, ioPCX_RLE };
enum TIOICOFormat : uint8_t { ieifICO, ieifPNG };
enum TIOPNGFilter : uint8_t {
  ioPNG_FILTER_NONE, ioPNG_FILTER_SUB, ioPNG_FILTER_PAETH, ioPNG_FILTER_UP, ioPNG_FILTER_AVG, ioPNG_FILTER_ALL
};
enum TIEDicomCompression : uint8_t {
  iedcUncompressed_Implicit, iedcUncompressed, iedcUncompressed_BE, iedcRLE, iedcLSJPEG1, iedcLSJPEG2,
  iedcJPEG, iedcJPEG12Bit, iedcJPEG2000, iedcLosslessJPEG2000, iedcMPEG
};
enum TIOBMPRAWChannelOrder : uint8_t { coRGB, coBGR };
enum TIOBMPRAWPlanes : uint8_t { plInterleaved, plPlanar };
enum TIOBMPRAWDataFormat : uint8_t { dfBinary, dfTextDecimal, dfTextHex };
// Settings of the camera raw plug-in and of the writers, which lie outside this system: only the
// members that serve as defaults are named.
enum TIERAWHighlight : uint8_t { ieRAWHighlightClip };
enum TIERAWOutputColorSpace : uint8_t { iercsSRGB };
enum TIOPSCompression : uint8_t { ioPS_G4FAX };
enum TIOPDFCompression : uint8_t { ioPDF_G4FAX };

enum TIEDpiAction : uint8_t { dpiResetToDefault, dpiCheckValidity };

enum TIEMetaInfoItem : uint8_t {
  ierAnnotations, ierDicomTags, ierEXIF, ierICC, ierIPTC, ierJPEGMarkers, ierXMP, ierOtherTextMeta,
  ierOtherResources
};
using TIEMetaInfoItems = vcl::Set<TIEMetaInfoItem>;

struct TIOICOSize {
  int cx = 0;
  int cy = 0;
};

// The input front as the record sees its owner.
class TIEImageIOBase : public vcl::TComponent {
 public:
  using vcl::TComponent::TComponent;
  virtual TIEBitmap* IEBitmap() = 0;
};

// The global I/O defaults that some fields start from.
inline const TIOParamDefaults& IOParamDefaults() { return IEGlobalSettings().IOParamDefaults(); }

// EXIF tags whose setters keep EXIF_Tags up to date: type, name, tag number, value of an absent tag.
#define IE_EXIF_TRACKED(X)                           \
  X(double, ExposureTime, 0x829A, -1)                \
  X(double, FNumber, 0x829D, -1)                     \
  X(int, ExposureProgram, 0x8822, -1)                \
  X(double, CompressedBitsPerPixel, 0x9102, 0)       \
  X(double, ShutterSpeedValue, 0x9201, -1)           \
  X(double, ApertureValue, 0x9202, -1)               \
  X(double, BrightnessValue, 0x9203, -1000)          \
  X(double, ExposureBiasValue, 0x9204, -1000)        \
  X(double, MaxApertureValue, 0x9205, -1000)         \
  X(double, SubjectDistance, 0x9206, -1)             \
  X(int, MeteringMode, 0x9207, -1)                   \
  X(int, LightSource, 0x9208, -1)                    \
  X(int, Flash, 0x9209, -1)                          \
  X(double, FocalLength, 0x920A, -1)                 \
  X(int, ColorSpace, 0xA001, -1)                     \
  X(int, ExifImageWidth, 0xA002, 0)                  \
  X(int, ExifImageHeight, 0xA003, 0)                 \
  X(double, FocalPlaneXResolution, 0xA20E, -1)       \
  X(double, FocalPlaneYResolution, 0xA20F, -1)       \
  X(int, FocalPlaneResolutionUnit, 0xA210, -1)       \
  X(double, ExposureIndex, 0xA215, -1)               \
  X(int, SensingMethod, 0xA217, -1)                  \
  X(int, FileSource, 0xA300, -1)                     \
  X(int, SceneType, 0xA301, -1)

// The EXIF group. Initialisers are the values that stand for an absent tag (-1, -1000, 0 or empty).
class TIOEXIFFields {
 public:
  std::string EXIF_ImageDescription, EXIF_Make, EXIF_Model, EXIF_Software, EXIF_Artist, EXIF_DateTime,
      EXIF_Copyright, EXIF_ExifVersion, EXIF_DateTimeOriginal, EXIF_DateTimeDigitized, EXIF_SubsecTime,
      EXIF_SubsecTimeOriginal, EXIF_SubsecTimeDigitized, EXIF_FlashPixVersion, EXIF_RelatedSoundFile,
      EXIF_UserCommentCode, EXIF_ImageUniqueID, EXIF_CameraOwnerName, EXIF_BodySerialNumber, EXIF_LensMake,
      EXIF_LensModel, EXIF_LensSerialNumber, EXIF_InteropIndex, EXIF_InteropVersion;
  std::string EXIF_UserComment, EXIF_XPTitle, EXIF_XPComment, EXIF_XPAuthor, EXIF_XPKeywords, EXIF_XPSubject;
  int EXIF_YCbCrPositioning = -1, EXIF_XPRating = -1, EXIF_ExposureMode = -1, EXIF_WhiteBalance = -1,
      EXIF_FocalLengthIn35mmFilm = -1, EXIF_SceneCaptureType = -1, EXIF_GainControl = -1, EXIF_Contrast = -1,
      EXIF_Saturation = -1, EXIF_Sharpness = -1, EXIF_SubjectDistanceRange = -1, EXIF_SubjectLocationX = -1,
      EXIF_SubjectLocationY = -1;
  double EXIF_DigitalZoomRatio = -1, EXIF_Gamma = -1;
  int EXIF_ResolutionUnit = 0;
  double EXIF_GPSLatitudeDegrees = 0, EXIF_GPSLatitudeMinutes = 0, EXIF_GPSLatitudeSeconds = 0,
         EXIF_GPSLongitudeDegrees = 0, EXIF_GPSLongitudeMinutes = 0, EXIF_GPSLongitudeSeconds = 0,
         EXIF_GPSAltitude = 0, EXIF_GPSTimeStampHour = 0, EXIF_GPSTimeStampMinute = 0,
         EXIF_GPSTimeStampSecond = 0, EXIF_GPSDOP = 0, EXIF_GPSSpeed = 0, EXIF_GPSTrack = 0,
         EXIF_GPSImgDirection = 0, EXIF_GPSDestLatitudeDegrees = 0, EXIF_GPSDestLatitudeMinutes = 0,
         EXIF_GPSDestLatitudeSeconds = 0, EXIF_GPSDestLongitudeDegrees = 0, EXIF_GPSDestLongitudeMinutes = 0,
         EXIF_GPSDestLongitudeSeconds = 0, EXIF_GPSDestBearing = 0, EXIF_GPSDestDistance = 0;
  std::string EXIF_GPSVersionID, EXIF_GPSLatitudeRef, EXIF_GPSLongitudeRef, EXIF_GPSAltitudeRef,
      EXIF_GPSSatellites, EXIF_GPSStatus, EXIF_GPSMeasureMode, EXIF_GPSSpeedRef, EXIF_GPSTrackRef,
      EXIF_GPSImgDirectionRef, EXIF_GPSMapDatum, EXIF_GPSDestLatitudeRef, EXIF_GPSDestLongitudeRef,
      EXIF_GPSDestBearingRef, EXIF_GPSDestDistanceRef, EXIF_GPSDateStamp;
  TIETagsHandler EXIF_MakerNote;
  bool EXIF_HasEXIFData = false;
  // The EXIF block as the file held it (a TIFF structure without JPEG's "Exif\0\0"; for a TIFF file, one made
  // from its own EXIF and GPS directories), which the writers store; empty without one.
  std::vector<uint8_t> EXIF_Block;

#define IE_EXIF_TRACKED_ACCESSORS(type, name, tag, absent)       \
  type EXIF_##name() const { return fEXIF_##name; }              \
  void SetEXIF_##name(type Value) {                              \
    fEXIF_##name = Value;                                        \
    TrackEXIFTag(tag, Value != absent);                          \
  }
  IE_EXIF_TRACKED(IE_EXIF_TRACKED_ACCESSORS)
#undef IE_EXIF_TRACKED_ACCESSORS

  // Numbers of the tracked tags that hold a value, in the order they were first set.
  const std::vector<uint16_t>& EXIF_Tags() const { return fEXIF_Tags; }

  // Indexed values; an index outside the range raises EIEException "Index out of bounds (%d)".
  int GetEXIF_ISOSpeedRatings(int Index) const;                     // 0..1
  void SetEXIF_ISOSpeedRatings(int Index, int Value);
  int GetEXIF_SubjectArea(int Index) const;                         // 0..3
  void SetEXIF_SubjectArea(int Index, int Value);
  double GetEXIF_WhitePoint(int Index) const;                       // 0..1
  void SetEXIF_WhitePoint(int Index, double Value);
  double GetEXIF_PrimaryChromaticities(int Index) const;            // 0..5
  void SetEXIF_PrimaryChromaticities(int Index, double Value);
  double GetEXIF_YCbCrCoefficients(int Index) const;                // 0..2
  void SetEXIF_YCbCrCoefficients(int Index, double Value);
  double GetEXIF_ReferenceBlackWhite(int Index) const;              // 0..5
  void SetEXIF_ReferenceBlackWhite(int Index, double Value);

  int EXIF_Orientation() const { return fEXIF_Orientation; }
  double EXIF_XResolution() const { return fEXIF_XResolution; }
  double EXIF_YResolution() const { return fEXIF_YResolution; }

  // The date texts as TDateTime.
  TDateTime EXIF_DateTime2() const { return EXIFDateTimeToDateTime(EXIF_DateTime); }
  void SetEXIF_DateTime2(TDateTime v) { EXIF_DateTime = DateTimeToEXIFDateTime(v); }
  TDateTime EXIF_DateTimeOriginal2() const { return EXIFDateTimeToDateTime(EXIF_DateTimeOriginal); }
  void SetEXIF_DateTimeOriginal2(TDateTime v) { EXIF_DateTimeOriginal = DateTimeToEXIFDateTime(v); }
  TDateTime EXIF_DateTimeDigitized2() const { return EXIFDateTimeToDateTime(EXIF_DateTimeDigitized); }
  void SetEXIF_DateTimeDigitized2(TDateTime v) { EXIF_DateTimeDigitized = DateTimeToEXIFDateTime(v); }

  // Signed decimal degrees: south and west are negative.
  double EXIF_GPSLatitude() const;
  double EXIF_GPSLongitude() const;

 protected:
#define IE_EXIF_TRACKED_FIELD(type, name, tag, absent) type fEXIF_##name = absent;
  IE_EXIF_TRACKED(IE_EXIF_TRACKED_FIELD)
#undef IE_EXIF_TRACKED_FIELD
  int fEXIF_Orientation = 0;
  double fEXIF_XResolution = 0, fEXIF_YResolution = 0;

 private:
  void TrackEXIFTag(uint16_t Tag, bool Present);

  std::vector<uint16_t> fEXIF_Tags;
  std::array<int, 2> fEXIF_ISOSpeedRatings{0, 0};
  std::array<int, 4> fEXIF_SubjectArea{-1, -1, -1, -1};
  std::array<double, 2> fEXIF_WhitePoint{-1, -1};
  std::array<double, 6> fEXIF_PrimaryChromaticities{-1, -1, -1, -1, -1, -1};
  std::array<double, 3> fEXIF_YCbCrCoefficients{-1, -1, -1};
  std::array<double, 6> fEXIF_ReferenceBlackWhite{-1, -1, -1, -1, -1, -1};
};
#undef IE_EXIF_TRACKED

// Every field that SetDefaultParams resets, with its default, grouped by format.
struct TIOParamsFields {
  // Common
  std::string Filename;
  TIOFileType FileType = iftNone;
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  int OriginalWidth = 0, OriginalHeight = 0;   // size before scaled loading
  int DecodedRows = -1;                        // after a failed load, the rows from the top that the reader
                                               // decoded whole (the rest as the bitmap was); -1: it cannot tell
  bool DecodedRowsAtBottom = false;            // DecodedRows counts from the bottom (rows stored bottom-up)
  int LoadToWidth = 0, LoadToHeight = 0;       // wanted size of a scaled load; 0 = full size
  bool AutoScaleImport = false;
  bool NativePixelFormat = false;              // keep the file's own pixel format
  // ie24RGB rows may be written red first, the order of plain RGB samples, for a caller that hands the rows
  // on as they are (arrays over the bitmap's memory); a reader that did so sets RGBOrder_Used. The bitmap is
  // then no longer in the model's blue-green-red order: that caller turns the rows of the other readers.
  bool RGBOrder = false;
  bool RGBOrder_Used = false;
  bool GetMetaData = true;
  bool IsResource = false;
  bool Lossless = false;
  TIEDictionary Dict;
  TIEIPTCInfoList IPTC_Info;
  TIEImageAnnot ImageAnnot;

  // TIFF
  TIOTIFFCompression TIFF_Compression = ioTIFF_UNCOMPRESSED;
  int TIFF_ImageIndex = 0;
  int TIFF_SubIndex = -1;
  int TIFF_ImageCount = 0;
  TIOTIFFPhotometInterpret TIFF_PhotometInterpret = ioTIFF_RGB;
  int TIFF_PlanarConf = 1;
  int TIFF_NewSubfileType = 0;
  int TIFF_XPos = 0, TIFF_YPos = 0;
  int TIFF_GetTile = -1;
  std::string TIFF_DocumentName, TIFF_ImageDescription, TIFF_PageName;
  int TIFF_PageNumber = -1, TIFF_PageCount = -1;
  bool TIFF_EnableAdjustOrientation = IOParamDefaults().EnableAdjustOrientation;
  int TIFF_JPEGQuality = IOParamDefaults().JPEG_Quality;
  TIOJPEGColorspace TIFF_JPEGColorSpace = ioJPEG_YCbCr;
  int TIFF_FillOrder = 1;
  int TIFF_ZIPCompression = 1;
  int TIFF_StripCount = 0;
  TIOByteOrder TIFF_ByteOrder = ioLittleEndian;
  std::vector<uint8_t> TIFF_PhotoshopImageResources;
  bool TIFF_BigTIFF = false;
  bool TIFF_Normalize32fImages = true;

  // GIF
  std::string GIF_Version = "GIF89a";
  int GIF_ImageIndex = 0, GIF_ImageCount = 0;
  int GIF_XPos = 0, GIF_YPos = 0;
  int GIF_DelayTime = 0;  // hundredths of a second
  bool GIF_FlagTranspColor = false;
  TRGB GIF_TranspColor{0, 0, 0};
  bool GIF_Interlaced = false;
  int GIF_WinWidth = 0, GIF_WinHeight = 0;
  TRGB GIF_Background{0, 0, 0};
  int GIF_Ratio = 0;
  std::vector<std::string> GIF_Comments;
  int GIF_LoopCount = -1;  // how often an animation repeats: 0 forever, -1 the file does not say (shown once)
  TIEGIFAction GIF_Action = ioGIF_DrawBackground;
  bool GIF_RAWLoad = false;

  // WebP (Lossless tells the frame's coding)
  int WEBP_DelayTime = 0;  // milliseconds the frame shows
  int WEBP_LoopCount = 0;  // 0: forever
  TRGBA WEBP_Background{255, 255, 255, 255};  // the canvas colour the file suggests; players start transparent

  // HEIF and AVIF
  std::string HEIF_Color;  // the file's nclx colour code points and what became of them; empty without

  // OpenEXR: every part of the file ("name: type, compression"), and of the part read its channels ("R half",
  // "RY half 2x2" with the sampling when not 1), windows ("(0, 0) - (1919, 1079)", corners included) and
  // compression
  std::vector<std::string> EXR_Parts, EXR_Channels;
  std::string EXR_DataWindow, EXR_DisplayWindow, EXR_Compression;

  // Radiance HDR: the FORMAT line's coding, the product of its EXPOSURE lines (the factor the stored values
  // were already multiplied by; 1 without), the resolution line as the file gives it ("-Y 512 +X 768")
  std::string HDR_Format;
  double HDR_Exposure = 1;
  std::string HDR_Orientation;

  // JPEG XL
  int JXL_DelayTime = 0;  // milliseconds the frame shows
  int JXL_LoopCount = 0;  // 0: forever

  // JPEG (OriginalWidth and OriginalHeight serve as its original size)
  TIOJPEGColorspace JPEG_ColorSpace = ioJPEG_YCbCr;
  int JPEG_Quality = IOParamDefaults().JPEG_Quality;
  TIOJPEGDctMethod JPEG_DCTMethod = IOParamDefaults().JPEG_DCTMethod;
  TIOJPEGCromaSubsampling JPEG_CromaSubsampling = ioJPEG_HIGH;
  bool JPEG_OptimalHuffman = false, JPEG_Progressive = false;
  int JPEG_Smooth = 0;
  TIOJPEGScale JPEG_Scale = IOParamDefaults().JPEG_Scale;
  int JPEG_Scale_Used = 1;
  TIEMarkerList JPEG_MarkerList;
  bool JPEG_EnableAdjustOrientation = IOParamDefaults().EnableAdjustOrientation;

  // JPEG 2000
  TIOJ2000ColorSpace J2000_ColorSpace = ioJ2000_RGB;
  double J2000_Rate = 0.95;
  TIOJ2000ScalableBy J2000_ScalableBy = ioJ2000_Rate;
  int J2000_SubSamplingH = 1, J2000_SubSamplingV = 1;
  int J2000_Reduce = 0;
  double J2000_Quality = 100;

  // BMP, PCX
  TIOBMPVersion BMP_Version = ioBMP_BM3;
  TIOBMPCompression BMP_Compression = ioBMP_UNCOMPRESSED;
  bool BMP_HandleTransparency = false;
  int PCX_Version = 5;
  TIOPCXCompression PCX_Compression = ioPCX_RLE;

  // ICO, CUR
  int ICO_ImageIndex = 0, CUR_ImageIndex = 0;
  TRGB ICO_Background{255, 255, 255}, CUR_Background{255, 255, 255};
  TIOICOFormat ICO_Format = ieifICO;
  int CUR_XHotSpot = 0, CUR_YHotSpot = 0;
  std::array<TIOICOSize, 32> ICO_Sizes{};
  std::array<int, 32> ICO_BitCount{8};

  // PNG
  bool PNG_Interlaced = false;
  TRGB PNG_Background{0, 0, 0};
  TIOPNGFilter PNG_Filter = ioPNG_FILTER_NONE;
  int PNG_Compression = 5;
  std::vector<std::string> PNG_TextKeys, PNG_TextValues, PNG_Chunks;

  // TGA, PXM
  int TGA_XPos = 0, TGA_YPos = 0;
  bool TGA_Compressed = true;
  std::string TGA_Descriptor, TGA_Author, TGA_ImageName;
  TDateTime TGA_Date = IEDate();
  TRGB TGA_Background{0, 0, 0};
  double TGA_AspectRatio = 1;
  double TGA_Gamma = 2.2;
  bool TGA_GrayLevel = false;
  std::vector<std::string> PXM_Comments;

  // PSD
  bool PSD_LoadLayers = IOParamDefaults().PSD_LoadLayers;
  bool PSD_ReplaceLayers = true;
  bool PSD_HasPremultipliedAlpha = false;
  bool PSD_HasMergedImage = true;
  bool PSD_LargeDocumentFormat = false;
  std::string PSD_SelectLayer;

  // DICOM (the tags, compression and frame time are behind accessors of TIOParams)
  double DICOM_WindowCenterOffset = 0;
  TIEDicomRange DICOM_Range = IOParamDefaults().DICOM_Range;
  double DICOM_RescaleIntercept = 0;
  double DICOM_RescaleSlope = 1;
  bool DICOM_ContainsImage = true;
  int DICOM_JPEGQuality = IOParamDefaults().JPEG_Quality;
  double DICOM_J2000Rate = 0.07;
  double DICOM_WindowCenter = 0, DICOM_WindowWidth = 0;
  bool DICOM_RangeAdjusted = false;

  // Camera raw (read by a plug-in outside this system)
  bool RAW_HalfSize = IOParamDefaults().RAW_HalfSize;
  double RAW_Gamma = 2.222;
  double RAW_GammaToeSlope = 4.5;
  double RAW_Bright = 1;
  bool RAW_AutoBright = true;
  TIERAWHighlight RAW_Highlight = ieRAWHighlightClip;
  double RAW_RedScale = 1, RAW_BlueScale = 1;
  TIERAWInterpolation RAW_Interpolation = IOParamDefaults().RAW_Interpolation;
  bool RAW_QuickInterpolate = IOParamDefaults().RAW_QuickInterpolate;
  bool RAW_UseAutoWB = IOParamDefaults().RAW_UseAutoWB;
  bool RAW_UseCameraWB = IOParamDefaults().RAW_UseCameraWB;
  bool RAW_GetEmbeddedJpeg = IOParamDefaults().RAW_GetEmbeddedJpeg;
  int RAW_EmbeddedJpegMinWidth = IOParamDefaults().RAW_EmbeddedJpegMinWidth;
  int RAW_EmbeddedJpegMinHeight = IOParamDefaults().RAW_EmbeddedJpegMinHeight;
  TIERAWEmbeddedJpegLoading RAW_EmbeddedJpegLoading = IOParamDefaults().RAW_EmbeddedJpegLoading;
  bool RAW_AutoAdjustColors = IOParamDefaults().RAW_AutoAdjustColors;
  bool RAW_FourColorRGB = false;
  TIERAWOutputColorSpace RAW_OutputColorSpace = iercsSRGB;
  std::string RAW_Camera, RAW_ExtraParams;
  bool RAW_GetExifThumbnail = false;
  bool RAW_FallbackToEmbeddedJpeg = true;

  // Raw bitmap
  TIOBMPRAWChannelOrder BMPRAW_ChannelOrder = coRGB;
  TIOBMPRAWPlanes BMPRAW_Planes = plInterleaved;
  int BMPRAW_RowAlign = 8;
  int BMPRAW_HeaderSize = 0;
  TIOBMPRAWDataFormat BMPRAW_DataFormat = dfBinary;

  // Writers and formats read elsewhere
  int PS_PaperWidth = 595, PS_PaperHeight = 842;
  TIOPSCompression PS_Compression = ioPS_G4FAX;
  std::string PS_Title = "No Title";
  int PDF_PaperWidth = 595, PDF_PaperHeight = 842, PDF_PageMargin = 0;
  TIOPDFCompression PDF_Compression = ioPDF_G4FAX;
  std::string PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer, PDF_CreateDate,
      PDF_ModifyDate, PDF_FileVersion;
  int AVI_FrameCount = 0, MEDIAFILE_FrameCount = 0;  // kept equal to ImageCount
  double AVI_FrameDelayTime = 0;                      // milliseconds
  int IEN_Compression = -1;
  std::string IEN_Description;
  int IEN_LayerCount = 0, IEN_Version = 0;
  bool IEN_GetThumbnail = false;
  bool IEN_StoreBackground = true;
  int IEN_SaveAsVersion = -1;
  TIOFileType SVG_ImageCompression = iftPNG;
  std::string SVG_Title;
  int SVG_TagCount = 0;
  std::string WIC_CodecInfo;
  // Metafiles: drawing records of kinds the renderer does not draw, passed over by the last rendering.
  uint64_t Metafile_SkippedRecords = 0;

 protected:
  // Behind the accessors of TIOParams.
  std::vector<TRGB> fColorMap;
  int fImageIndex = 0, fImageCount = 0;
  bool fGetThumbnail = false;
  bool fEnableAdjustOrientation = IOParamDefaults().EnableAdjustOrientation;
  double fImageQuality = IOParamDefaults().JPEG_Quality / 100.0;
  std::string fXMP_Info;
  bool fXMPMergePending = false;
  int fTIFF_Orientation = 1;
  bool fJPEG_GetExifThumbnail = false;
  TIEDicomCompression fDICOM_Compression = iedcUncompressed;
  double fDICOM_FrameTime = 0;
  std::array<double, 4> fRAW_UserWhiteBalance{};
};

// Reads the TIFF structure of an EXIF block (without its "Exif" header). With Thumbnail null it is a
// parameters-only read that fills the EXIF fields of Params; otherwise it decodes the thumbnail
// directory (the second one when there are two or more) into Thumbnail and turns it upright by
// Params.TIFF_Orientation. The input front installs the TIFF reader's; False when the block cannot be read.
using TIEEXIFBlockReader = bool (*)(const uint8_t* Data, size_t Size, TIOParams& Params,
                                    TIEBitmap* Thumbnail);
void IESetEXIFBlockReader(TIEEXIFBlockReader Reader);

class TIOParams : public vcl::TObject, public TIOParamsFields, public TIOEXIFFields {
 public:
  // AttachTo is kept when it is an input front or a TIEBitmap, otherwise dropped.
  explicit TIOParams(vcl::TObject* AttachTo);
  ~TIOParams() override;

  vcl::TObject* AttachedTo() const;
  TIEImageIOBase* ImageIO() const { return fImageIO; }
  // The input front's bitmap, or the owning bitmap.
  TIEBitmap* IEBitmap() const;

  void SetDefaultParams();
  // Clears the metadata named by the set; the empty set means all of it.
  void ResetInfo(TIEMetaInfoItems ResetItems = {});
  TIEMetaInfoItems ContainsInfo() const;
  void ResetEXIF();
  // Copies every field and the content of every container; the resolution goes through the Dpi
  // setters, so values below 2 become the default.
  void Assign(const TIOParams* Source);

  // Reads an EXIF block into the EXIF fields and EXIF_Bitmap. With RequireHeader the block must start
  // with "Exif" and its 6-byte header is skipped. False (record unchanged) for a missing header or a
  // block that cannot be read, and while no EXIF block reader is installed.
  bool LoadEXIFFromBuffer(const uint8_t* Data, size_t Size, bool RequireHeader);

  // Fill the record from a file, stream or buffer without keeping the picture: a temporary input front
  // reads the parameters only (defined with the input front, in imaging/io).
  bool Read(const std::string& FileName, TIOFileType Format);
  bool Read(const std::string& FileName, bool bUseExtension);
  bool Read(vcl::TStream& Stream, TIOFileType Format);
  bool Read(const void* Buffer, int64_t BufferSize, TIOFileType Format);

  int Width() const { return fWidth; }
  void SetWidth(int Value);  // also LoadToWidth
  int Height() const { return fHeight; }
  void SetHeight(int Value);  // also LoadToHeight

  // Resolution in dots per inch; a value below 2 becomes the global default.
  int DpiX() const { return fDpiX; }
  void SetDpiX(int Value) { UpdateDpi(Value, -1); }
  int DpiY() const { return fDpiY; }
  void SetDpiY(int Value) { UpdateDpi(-1, Value); }
  int Dpi() const { return fDpiX; }
  void SetDpi(int Value) { UpdateDpi(Value, Value); }
  // Takes each resolution above -1 (rounded half to even), repairs values below 2 and keeps the EXIF
  // resolutions in step.
  void UpdateDpi(double XRes, double YRes);
  void UpdateDpi(TIEDpiAction Action);
  void SetEXIF_XResolution(double Value);  // DpiX := trunc(Value), then the exact value is kept
  void SetEXIF_YResolution(double Value);

  // The palette found in the file (null when none).
  TRGB* ColorMap() { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  const TRGB* ColorMap() const { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  int ColorMapCount() const { return static_cast<int>(fColorMap.size()); }
  // A palette of Count entries (at most 65536), copied from SourceMap when given, else zeroed for
  // the reader to fill. False and no palette for a count outside 0..65536.
  bool InitColorMap(int Count, const TRGB* SourceMap);
  void FreeColorMap() { fColorMap.clear(); }

  // BitsPerSample, SamplesPerPixel and the colour-space fields for a pixel format; GIF and PCX
  // output is limited to 8 bits and 3 samples.
  void UpdateBitDepth(TIEPixelFormat PixelFormat, TIOFileType OutputFileType);
  // Prepares a read for display at the given size (below 1: no size).
  void OptimizeLoadingParams(int DisplayWidth, int DisplayHeight, bool AllowThumbnails);

  // Setters that keep the per-format copies equal.
  int ImageIndex() const { return fImageIndex; }
  void SetImageIndex(int Value);  // also TIFF_, GIF_, ICO_, CUR_ImageIndex
  int ImageCount() const { return fImageCount; }
  void SetImageCount(int Value);  // also TIFF_, GIF_ImageCount, AVI_, MEDIAFILE_FrameCount
  // How many times the animation plays through: 0 forever. A GIF's loop count counts the repeats after the
  // first play (without a looping block it plays once), WebP's and JPEG XL's the plays; frames of other kinds
  // (pages, a sequence) loop forever.
  int AnimationPlays() const;
  // Delay of the frame in milliseconds, from the delay field of GIF, AVI, media files or DICOM.
  int ImageDelayTime() const;
  void SetImageDelayTime(int Value);
  bool GetThumbnail() const { return fGetThumbnail; }
  void SetGetThumbnail(bool Value);  // also JPEG_, RAW_GetExifThumbnail and IEN_GetThumbnail
  bool JPEG_GetExifThumbnail() const { return fJPEG_GetExifThumbnail; }
  void SetJPEG_GetExifThumbnail(bool Value);  // also GetThumbnail
  bool EnableAdjustOrientation() const { return fEnableAdjustOrientation; }
  void SetEnableAdjustOrientation(bool Value);  // also TIFF_ and JPEG_EnableAdjustOrientation
  double ImageQuality() const { return fImageQuality; }
  void SetImageQuality(double Value);  // also JPEG_, DICOM_JPEGQuality and TIFF_JPEGQuality (x 100)
  int TIFF_Orientation() const { return fTIFF_Orientation; }
  void SetTIFF_Orientation(int Value);  // both orientations
  void SetEXIF_Orientation(int Value);  // both orientations

  const std::string& XMP_Info() const { return fXMP_Info; }
  void SetXMP_Info(const std::string& Value);
  // A non-empty XMP packet was set that the "XMP" entry of Dict does not reflect yet.
  bool XMPMergePending() const { return fXMPMergePending; }

  double GetRAW_UserWhiteBalance(int Index) const;  // 0..3
  void SetRAW_UserWhiteBalance(int Index, double Value);

  // Created on first use; at creation they hold the transfer syntax of DICOM_Compression.
  TIEDicomTags* DICOM_Tags();
  // Read from the transfer-syntax element once tags exist; the setters also write the element.
  TIEDicomCompression DICOM_Compression() const;
  void SetDICOM_Compression(TIEDicomCompression Value);
  double DICOM_FrameTime() const;  // milliseconds
  void SetDICOM_FrameTime(double Value);

  TIEImagingAnnot* ImagingAnnot();  // created on first use

  // Colour profiles, created empty on first use; the output profile starts as the built-in sRGB.
  TIEICC* InputICCProfile();
  bool InputICCProfile_Assigned() const { return fInputICCProfile != nullptr; }
  TIEICC* DefaultICCProfile();
  bool DefaultICCProfile_Assigned() const { return fDefaultICCProfile != nullptr; }
  TIEICC* OutputICCProfile();

  std::unique_ptr<TIEBitmap> EXIF_Bitmap;  // the EXIF thumbnail, created when one is read
  std::unique_ptr<vcl::TStream> TIFF_PhotoshopImageSourceData;

  // Not reset by SetDefaultParams.
  int JPEG_WarningTot = 0, JPEG_WarningCode = 0;
  double MEDIAFILE_FrameDelayTime = 0;  // milliseconds

 private:
  TIEImageIOBase* fImageIO = nullptr;
  TIEBitmap* fBitmapOwner = nullptr;
  int fWidth = 0, fHeight = 0;
  int fDpiX = 0, fDpiY = 0;
  std::unique_ptr<TIEDicomTags> fDICOM_Tags;
  std::unique_ptr<TIEImagingAnnot> fImagingAnnot;
  std::unique_ptr<TIEICC> fInputICCProfile, fDefaultICCProfile, fOutputICCProfile;
};

}  // namespace ie
