#include "imaging/formats/tiff.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/ieorient.h"
#include "imaging/formats/tiffcodecs.h"
#include "imaging/formats/tiffimage.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {

namespace {

int ToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

TIOTIFFCompression CompressionOf(int Compression, int T4Options) {
  switch (Compression) {
    case 1: return ioTIFF_UNCOMPRESSED;
    case 2: return ioTIFF_CCITT1D;
    case 3: return T4Options & 1 ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case 4: return ioTIFF_G4FAX;
    case 5: return ioTIFF_LZW;
    case 6: return ioTIFF_OLDJPEG;
    case 7: return ioTIFF_JPEG;
    case 8: return ioTIFF_DEFLATE;
    case 32773: return ioTIFF_PACKBITS;
    case 32946: return ioTIFF_ZIP;
    // Known in every build, so that a build without the JBIG decoder says so rather than "unknown".
    case kTIFFLzma: return ioTIFF_LZMA;
    case kTIFFZstd: return ioTIFF_ZSTD;
    case kTIFFWebP: return ioTIFF_WEBP;
    case kTIFFJbig: return ioTIFF_JBIG;
    case kTIFFLerc: return ioTIFF_LERC;
    default: return ioTIFF_UNKNOWN;
  }
}

TIOTIFFPhotometInterpret PhotometricOf(int Photometric) {
  switch (Photometric) {
    case 1: return ioTIFF_BLACKISZERO;
    case 2: return ioTIFF_RGB;
    case 3: return ioTIFF_RGBPALETTE;
    case 4: return ioTIFF_TRANSPMASK;
    case 5: return ioTIFF_CMYK;
    case 6: return ioTIFF_YCBCR;
    case 8: return ioTIFF_CIELAB;
    default: return ioTIFF_WHITEISZERO;
  }
}

// A directory reader of the same stream and byte order, classic offsets, reading directory 0 at Offset.
void ReadSubDirectory(TIETIFFIFDReader& Reader, const TIETIFFIFDReader& From, int64_t Base, int64_t Offset) {
  Reader.Stream = From.Stream;
  Reader.LittleEndian = From.LittleEndian;
  Reader.StreamBase = Base;
  Reader.IsBigTIFF = false;
  Reader.DataPosSize = 4;
  int count = 0;
  Reader.ReadIFD(0, count, Offset);
}

class TTIFFParamsReader {
 public:
  TTIFFParamsReader(TTIFFReaderContext& Context, TIOParams& Params) : c(Context), p(Params) {}

  // The selected directory and its companions; false (nothing filled) when it is not there.
  bool SelectDirectories(vcl::TStream& Stream, int& numi, bool TranslateBase, bool IsEXIFData,
                         const TTIFFHeader* ProvidedHeader, TProgressRec& Progress);
  // The context's fields; false for differing bits per sample.
  bool ReadContext();
  void WriteParams();

 private:
  void ReadColorMap();
  void ReadExif();
  void ReadGps();
  void ReadMetadataBlocks();
  void ReadMakerNote();
  void ReadUserComment();

  TTIFFReaderContext& c;
  TIOParams& p;
};

bool TTIFFParamsReader::SelectDirectories(vcl::TStream& Stream, int& numi, bool TranslateBase, bool IsEXIFData,
                                          const TTIFFHeader* ProvidedHeader, TProgressRec& Progress) {
  TIETIFFIFDReader& main = c.MainIFD;
  main.Stream = &Stream;
  main.StreamBase = TranslateBase ? Stream.Position() : 0;
  int64_t first = 0;
  if (!ReadTiffHeader(Stream, ProvidedHeader, main.LittleEndian, first, main.DataPosSize, main.IsBigTIFF)) {
    Fail(Progress, "no TIFF header, or its first directory lies outside the file");
    return false;
  }
  c.LittleEndian = main.LittleEndian;
  if (!main.ReadIFD(p.TIFF_ImageIndex, numi, first)) return false;
  if (p.TIFF_SubIndex >= 0) {
    const int64_t sub = main.ReadInteger(330, static_cast<uint64_t>(p.TIFF_SubIndex), 0);
    int count = 0;
    if (sub > 0) main.ReadIFD(0, count, sub);
  }
  const int64_t exif = main.ReadInteger(34665, 0, 0);
  if (exif > 0) {
    ReadSubDirectory(c.ExifIFD, main, IsEXIFData ? main.StreamBase : 0, exif);
    p.EXIF_HasEXIFData = true;
  } else if (IsEXIFData) {
    c.ExifIFD.Assign(main);  // EXIF tags may then stand in the main directory
  }
  const int64_t gps = main.ReadInteger(34853, 0, 0);
  if (gps > 0) ReadSubDirectory(c.GpsIFD, main, 0, gps);
  if (c.ExifIFD.Stream) {
    const int64_t interop = c.ExifIFD.ReadInteger(40965, 0, 0);
    if (interop > 0) ReadSubDirectory(c.InteropIFD, c.ExifIFD, 0, interop);
  }
  return true;
}

bool TTIFFParamsReader::ReadContext() {
  TIETIFFIFDReader& d = c.MainIFD;
  c.TileWidth = d.ReadInteger(322, 0, -1);
  c.TileLength = d.ReadInteger(323, 0, -1);
  if (p.TIFF_GetTile == -1 || c.TileWidth == -1 || c.TileLength == -1) {
    c.ImageWidth = d.ReadInteger(256, 0, 0);
    c.ImageHeight = d.ReadInteger(257, 0, 0);
  } else {
    c.ImageWidth = c.TileWidth;
    c.ImageHeight = c.TileLength;
  }
  c.SamplesPerPixel = ToInt(d.ReadInteger(277, 0, 1));
  c.BitsPerSample = ToInt(d.ReadInteger(258, 0, 1));
  const int bitsTag = d.FindTAG(258);
  bool sameBits = true;
  for (uint64_t i = 1; bitsTag >= 0 && i < std::min<uint64_t>(d.GetDataNum(bitsTag), 64); ++i)
    sameBits = sameBits && d.GetItem(bitsTag, i) == c.BitsPerSample;
  c.RowsPerStrip = d.ReadInteger(278, 0, c.ImageHeight);
  if (c.RowsPerStrip <= 0 || c.RowsPerStrip > c.ImageHeight) c.RowsPerStrip = c.ImageHeight;
  c.PhotometricInterpretation = ToInt(d.ReadInteger(262, 0, 2));
  c.PlanarConfiguration = ToInt(d.ReadInteger(284, 0, 1));
  c.Orientation = ToInt(d.ReadInteger(274, 0, 1));
  c.Compression = ToInt(d.ReadInteger(259, 0, 1));
  c.SampleFormat = ToInt(d.ReadInteger(339, 0, 1));
  d.ReadArrayIntegers(c.StripOffsets, 273);
  d.ReadArrayIntegers(c.StripByteCounts, 279);
  d.ReadArrayIntegers(c.TileOffsets, 324);
  d.ReadArrayIntegers(c.TileByteCounts, 325);
  ReadColorMap();
  c.Predictor = ToInt(d.ReadInteger(317, 0, 1));
  c.JPEGTables = d.ReadRawDataAsArrayOfByte(347);
  c.T4Options = ToInt(d.ReadInteger(292, 0, 0));
  c.T6Options = ToInt(d.ReadInteger(293, 0, 0));
  c.FillOrder = ToInt(d.ReadInteger(266, 0, 1));
  if (c.FillOrder != 1 && c.FillOrder != 2) c.FillOrder = 1;
  c.Software = d.ReadString(305, true);
  for (int i = 0; i < 2; ++i) {
    const int v = ToInt(d.ReadInteger(530, static_cast<uint64_t>(i), 0));
    c.YCbCrSubSampling[static_cast<size_t>(i)] = v == 0 ? 2 : v;
  }
  c.JPEGProc = ToInt(d.ReadInteger(512, 0, 0));
  c.JPEGInterchangeFormat = d.ReadInteger(513, 0, 0);
  c.JPEGInterchangeFormatLength = d.ReadInteger(514, 0, 0);
  c.JPEGRestartInterval = ToInt(d.ReadInteger(515, 0, 0));
  const int tables = std::clamp(c.SamplesPerPixel, 0, 7);
  for (int i = 0; i < tables; ++i) {
    const auto k = static_cast<size_t>(i);
    c.JPEGLosslessPredictors[k] = d.ReadInteger(517, k, 0);
    c.JPEGPointTransforms[k] = d.ReadInteger(518, k, 0);
    c.JPEGQTables[k] = d.ReadInteger(519, k, 0);
    c.JPEGDCTables[k] = d.ReadInteger(520, k, 0);
    c.JPEGACTables[k] = d.ReadInteger(521, k, 0);
  }
  c.ExtraSamples = ToInt(d.ReadInteger(338, 0, 0));
  const int extra = d.FindTAG(338);
  c.ExtraSamplesCount = extra < 0 ? 0 : static_cast<int>(std::min<uint64_t>(d.GetDataNum(extra), 10));
  for (int i = 0; i < c.ExtraSamplesCount; ++i)
    c.ExtraSamplesVal[static_cast<size_t>(i)] = ToInt(d.GetItem(extra, static_cast<uint64_t>(i)));
  // Without the tag, one or two samples of 2 bits or more are grey, as every reader takes them.
  if (d.FindTAG(262) < 0 && c.SamplesPerPixel < 3 && c.BitsPerSample > 1) c.PhotometricInterpretation = 1;
  // A bilevel picture marked RGB is WhiteIsZero fax data.
  if (c.BitsPerSample == 1 && c.SamplesPerPixel == 1 && c.PhotometricInterpretation == 2 && c.Compression >= 1 &&
      c.Compression <= 4)
    c.PhotometricInterpretation = 0;
  return sameBits;
}

// N = 2^bits colours: all red values, then green, then blue; 16-bit values keep their high byte unless every
// value is below 256. Maps of more than 16 bits are not read.
void TTIFFParamsReader::ReadColorMap() {
  c.ColorMap.clear();
  if (c.MainIFD.FindTAG(320) < 0 || c.BitsPerSample < 1 || c.BitsPerSample > 16) return;
  const size_t n = size_t{1} << c.BitsPerSample;
  std::vector<int64_t> values;
  c.MainIFD.ReadArrayIntegers(values, 320);
  values.resize(3 * n, 0);
  const bool eightBit = std::all_of(values.begin(), values.end(), [](int64_t v) { return v < 256; });
  auto channel = [&](size_t i) {
    const auto v = static_cast<uint64_t>(values[i]);
    return static_cast<uint8_t>(eightBit ? v : v >> 8);
  };
  c.ColorMap.resize(n);
  for (size_t i = 0; i < n; ++i) c.ColorMap[i] = {channel(2 * n + i), channel(n + i), channel(i)};
}

void TTIFFParamsReader::WriteParams() {
  TIETIFFIFDReader& d = c.MainIFD;
  p.BitsPerSample = c.BitsPerSample;
  p.SamplesPerPixel = c.SamplesPerPixel;
  p.SetWidth(ToInt(c.ImageWidth));
  p.SetHeight(ToInt(c.ImageHeight));
  p.OriginalWidth = ToInt(c.ImageWidth);
  p.OriginalHeight = ToInt(c.ImageHeight);
  p.TIFF_BigTIFF = d.IsBigTIFF;
  p.TIFF_ByteOrder = c.LittleEndian ? ioLittleEndian : ioBigEndian;
  p.SetTIFF_Orientation(c.Orientation);
  p.TIFF_PlanarConf = c.PlanarConfiguration;
  p.TIFF_FillOrder = c.FillOrder;
  p.TIFF_Compression = CompressionOf(c.Compression, c.T4Options);
  p.TIFF_PhotometInterpret = PhotometricOf(c.PhotometricInterpretation);

  p.TIFF_NewSubfileType = ToInt(d.ReadInteger(254, 0, 0));
  p.TIFF_DocumentName = d.ReadString(269, true);
  p.TIFF_ImageDescription = d.ReadString(270, true);
  p.EXIF_ImageDescription = p.TIFF_ImageDescription;
  p.EXIF_Make = d.ReadString(271, true);
  p.EXIF_Model = d.ReadString(272, true);
  const double xResolution = d.ReadRational(282, 0, IEGlobalSettings().DefaultDpiX());
  const double yResolution = d.ReadRational(283, 0, IEGlobalSettings().DefaultDpiY());
  p.TIFF_PageName = d.ReadString(285, true);
  p.EXIF_ResolutionUnit = ToInt(d.ReadInteger(296, 0, 2));
  const double unit = p.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
  p.TIFF_XPos = ToInt(static_cast<int64_t>(std::clamp(d.ReadRational(286, 0, 0) * unit, -2e9, 2e9)));
  p.TIFF_YPos = ToInt(static_cast<int64_t>(std::clamp(d.ReadRational(287, 0, 0) * unit, -2e9, 2e9)));
  p.TIFF_PageNumber = ToInt(d.ReadInteger(297, 0, 0));
  p.TIFF_PageCount = ToInt(d.ReadInteger(297, 1, 0));
  p.EXIF_Software = d.ReadString(305, true);
  p.EXIF_DateTime = d.ReadString(306, true);
  p.EXIF_Artist = d.ReadString(315, true);
  for (int i = 0; i < 2; ++i) p.SetEXIF_WhitePoint(i, d.ReadRational(318, static_cast<uint64_t>(i), -1));
  for (int i = 0; i < 6; ++i) p.SetEXIF_PrimaryChromaticities(i, d.ReadRational(319, static_cast<uint64_t>(i), -1));
  for (int i = 0; i < 3; ++i) p.SetEXIF_YCbCrCoefficients(i, d.ReadRational(529, static_cast<uint64_t>(i), -1));
  p.EXIF_YCbCrPositioning = ToInt(d.ReadInteger(531, 0, -1));
  for (int i = 0; i < 6; ++i) p.SetEXIF_ReferenceBlackWhite(i, d.ReadRational(532, static_cast<uint64_t>(i), -1));
  p.EXIF_XPRating = ToInt(d.ReadInteger(18246, 0, -1));
  p.EXIF_Copyright = d.ReadString(33432, true);
  p.EXIF_XPTitle = d.ReadWideString(40091);
  p.EXIF_XPComment = d.ReadWideString(40092);
  p.EXIF_XPAuthor = d.ReadWideString(40093);
  p.EXIF_XPKeywords = d.ReadWideString(40094);
  p.EXIF_XPSubject = d.ReadWideString(40095);
  if (c.ExifIFD.Stream) ReadExif();
  if (c.InteropIFD.Stream) {
    p.EXIF_InteropIndex = c.InteropIFD.ReadString(1, true);
    p.EXIF_InteropVersion = c.InteropIFD.ReadString(2, true);
  }
  if (c.GpsIFD.NumTags > 0) ReadGps();
  ReadMetadataBlocks();
  // The resolution ends in dots per inch, in DpiX/DpiY and in the EXIF fields.
  p.UpdateDpi(xResolution * unit, yResolution * unit);
  p.FreeColorMap();
  if (!c.ColorMap.empty()) p.InitColorMap(static_cast<int>(c.ColorMap.size()), c.ColorMap.data());
}

void TTIFFParamsReader::ReadExif() {
  TIETIFFIFDReader& e = c.ExifIFD;
  auto integer = [&](int tag, int def, uint64_t idx = 0) { return ToInt(e.ReadInteger(tag, idx, def)); };
  auto rational = [&](int tag, double def) { return e.ReadRational(tag, 0, def); };
  p.SetEXIF_ExposureTime(rational(33434, -1));
  p.SetEXIF_FNumber(rational(33437, -1));
  p.SetEXIF_ExposureProgram(integer(34850, -1));
  for (int i = 0; i < 2; ++i) p.SetEXIF_ISOSpeedRatings(i, integer(34855, 0, static_cast<uint64_t>(i)));
  p.EXIF_ExifVersion = e.ReadString(36864, true);
  p.EXIF_DateTimeOriginal = e.ReadString(36867, true);
  p.EXIF_DateTimeDigitized = e.ReadString(36868, true);
  p.SetEXIF_CompressedBitsPerPixel(rational(37122, 0));
  p.SetEXIF_ShutterSpeedValue(rational(37377, -1));
  p.SetEXIF_ApertureValue(rational(37378, -1));
  p.SetEXIF_BrightnessValue(rational(37379, -1000));
  p.SetEXIF_ExposureBiasValue(rational(37380, -1000));
  p.SetEXIF_MaxApertureValue(rational(37381, -1000));
  p.SetEXIF_SubjectDistance(rational(37382, -1));
  p.SetEXIF_MeteringMode(integer(37383, -1));
  p.SetEXIF_LightSource(integer(37384, -1));
  p.SetEXIF_Flash(integer(37385, -1));
  p.SetEXIF_FocalLength(rational(37386, -1));
  for (int i = 0; i < 4; ++i) p.SetEXIF_SubjectArea(i, integer(37396, -1, static_cast<uint64_t>(i)));
  ReadMakerNote();
  ReadUserComment();
  p.EXIF_SubsecTime = e.ReadString(37520, true);
  p.EXIF_SubsecTimeOriginal = e.ReadString(37521, true);
  p.EXIF_SubsecTimeDigitized = e.ReadString(37522, true);
  p.EXIF_FlashPixVersion = e.ReadString(40960, true);
  p.SetEXIF_ColorSpace(integer(40961, -1));
  p.SetEXIF_ExifImageWidth(integer(40962, 0));
  p.SetEXIF_ExifImageHeight(integer(40963, 0));
  p.EXIF_RelatedSoundFile = e.ReadString(40964, true);
  p.SetEXIF_FocalPlaneXResolution(rational(41486, -1));
  p.SetEXIF_FocalPlaneYResolution(rational(41487, -1));
  p.SetEXIF_FocalPlaneResolutionUnit(integer(41488, -1));
  p.EXIF_SubjectLocationX = integer(41492, -1, 0);
  p.EXIF_SubjectLocationY = integer(41492, -1, 1);
  p.SetEXIF_ExposureIndex(rational(41493, -1));
  p.SetEXIF_SensingMethod(integer(41495, -1));
  p.SetEXIF_FileSource(integer(41728, -1));
  p.SetEXIF_SceneType(integer(41729, -1));
  p.EXIF_ExposureMode = integer(41986, -1);
  p.EXIF_WhiteBalance = integer(41987, -1);
  p.EXIF_DigitalZoomRatio = rational(41988, -1);
  p.EXIF_FocalLengthIn35mmFilm = integer(41989, -1);
  p.EXIF_SceneCaptureType = integer(41990, -1);
  p.EXIF_GainControl = integer(41991, -1);
  p.EXIF_Contrast = integer(41992, -1);
  p.EXIF_Saturation = integer(41993, -1);
  p.EXIF_Sharpness = integer(41994, -1);
  p.EXIF_SubjectDistanceRange = integer(41996, -1);
  p.EXIF_ImageUniqueID = e.ReadString(42016, true);
  p.EXIF_CameraOwnerName = e.ReadString(42032, true);
  p.EXIF_BodySerialNumber = e.ReadString(42033, true);
  p.EXIF_LensMake = e.ReadString(42035, true);
  p.EXIF_LensModel = e.ReadString(42036, true);
  p.EXIF_LensSerialNumber = e.ReadString(42037, true);
  p.EXIF_Gamma = rational(42240, -1);
}

// Maker notes are kept as the entries of the directory they hold, or as their bytes when the setting says
// so or (unless it asks to discard them) when they are not a directory.
void TTIFFParamsReader::ReadMakerNote() {
  TIETIFFIFDReader& e = c.ExifIFD;
  p.EXIF_MakerNote.Clear();
  const TIEEXIFMakerNotesHandling handling = IEGlobalSettings().EXIFMakerNotesHandling();
  const int i = e.FindTAG(37500);
  if (handling == iemhDisabled || i < 0 || e.GetDataNum(i) == 0) return;
  const uint64_t end = e.GetDataPos(i) + e.GetDataNum(i);
  if (end < e.GetDataPos(i) || end > static_cast<uint64_t>(e.Stream->Size())) return;
  const std::vector<uint8_t> raw = e.ReadRawDataAsArrayOfByte(37500);
  if (handling == iemhMaintainRawOnly) {
    if (raw.size() >= 2) p.EXIF_MakerNote.SetRawData(raw.data(), raw.size());
    return;
  }
  TIETIFFIFDReader note;
  ReadSubDirectory(note, e, e.StreamBase, static_cast<int64_t>(e.GetDataPos(i)));
  for (int k = 0; k < note.NumTags; ++k) {
    // Entries without a value size, or with values that cannot lie inside the note, are not kept.
    const int size = IETIFFTypeSize(note.GetDataType(k));
    if (size == 0 || note.GetDataLengthInBytes(k) > raw.size()) continue;
    std::vector<uint8_t> value;
    for (uint64_t v = 0; v < note.GetDataNum(k); ++v) {
      const auto item = static_cast<uint64_t>(note.GetItem(k, v));
      for (int b = 0; b < size; ++b) value.push_back(static_cast<uint8_t>(item >> (8 * b)));
    }
    p.EXIF_MakerNote.AddTag(note.GetTagID(k), static_cast<uint16_t>(note.GetDataType(k)),
                            static_cast<uint32_t>(note.GetDataNum(k)), value.data(), value.size());
  }
  if (note.NumTags == 0 && handling == iemhDecodeOrMaintainRaw) p.EXIF_MakerNote.SetRawData(raw.data(), raw.size());
}

void TTIFFParamsReader::ReadUserComment() {
  const std::string comment = c.ExifIFD.ReadString(37510, false);
  if (comment.size() <= 8) {
    p.EXIF_UserCommentCode = std::string("UNICODE", 8);
    p.EXIF_UserComment.clear();
    return;
  }
  const std::string code = comment.substr(0, 8);
  const std::string rest = comment.substr(8);
  if (code == std::string("UNICODE", 8)) {
    p.EXIF_UserCommentCode = code;
    p.EXIF_UserComment = vcl::Utf16ToUtf8(reinterpret_cast<const uint8_t*>(rest.data()), rest.size() / 2, false);
  } else if (code == std::string("ASCII\0\0\0", 8) || code == std::string("JIS\0\0\0\0\0", 8) ||
             code == std::string(8, '\0')) {
    p.EXIF_UserCommentCode = code;
    p.EXIF_UserComment = rest;
  } else {
    p.EXIF_UserCommentCode = std::string(8, '\0');
    p.EXIF_UserComment = comment;
  }
}

void TTIFFParamsReader::ReadGps() {
  TIETIFFIFDReader& g = c.GpsIFD;
  const int version = g.FindTAG(0);
  std::string id;
  for (uint64_t i = 0; i < (version < 0 ? 4 : std::min<uint64_t>(g.GetDataNum(version), 64)); ++i) {
    if (!id.empty()) id += ".";
    id += std::to_string(version < 0 ? (i < 2 ? 2 : 0) : g.GetItem(version, i) & 0xFF);
  }
  p.EXIF_GPSVersionID = id;
  p.EXIF_GPSLatitudeRef = g.ReadString(1, true);
  p.EXIF_GPSLongitudeRef = g.ReadString(3, true);
  p.EXIF_GPSDestLatitudeRef = g.ReadString(19, true);
  p.EXIF_GPSDestLongitudeRef = g.ReadString(21, true);
  auto angle = [&](int tag, double& degrees, double& minutes, double& seconds) {
    degrees = g.ReadRational(tag, 0, 0);
    minutes = g.ReadURational(tag, 1, 0);
    seconds = g.ReadURational(tag, 2, 0);
  };
  angle(2, p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds);
  angle(4, p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds);
  angle(20, p.EXIF_GPSDestLatitudeDegrees, p.EXIF_GPSDestLatitudeMinutes, p.EXIF_GPSDestLatitudeSeconds);
  angle(22, p.EXIF_GPSDestLongitudeDegrees, p.EXIF_GPSDestLongitudeMinutes, p.EXIF_GPSDestLongitudeSeconds);
  p.EXIF_GPSAltitudeRef = g.FindTAG(5) < 0 ? std::string() : std::to_string(g.ReadInteger(5, 0, 0));
  p.EXIF_GPSAltitude = g.ReadRational(6, 0, 0);
  p.EXIF_GPSDOP = g.ReadRational(11, 0, 0);
  p.EXIF_GPSSpeed = g.ReadRational(13, 0, 0);
  p.EXIF_GPSTrack = g.ReadRational(15, 0, 0);
  p.EXIF_GPSImgDirection = g.ReadRational(17, 0, 0);
  p.EXIF_GPSDestBearing = g.ReadRational(24, 0, 0);
  p.EXIF_GPSDestDistance = g.ReadRational(26, 0, 0);
  p.EXIF_GPSTimeStampHour = g.ReadRational(7, 0, 0);
  p.EXIF_GPSTimeStampMinute = g.ReadRational(7, 1, 0);
  p.EXIF_GPSTimeStampSecond = g.ReadRational(7, 2, 0);
  p.EXIF_GPSSatellites = g.ReadString(8, true);
  p.EXIF_GPSStatus = g.ReadString(9, true);
  p.EXIF_GPSMeasureMode = g.ReadString(10, true);
  p.EXIF_GPSSpeedRef = g.ReadString(12, true);
  p.EXIF_GPSTrackRef = g.ReadString(14, true);
  p.EXIF_GPSImgDirectionRef = g.ReadString(16, true);
  p.EXIF_GPSMapDatum = g.ReadString(18, true);
  p.EXIF_GPSDestBearingRef = g.ReadString(23, true);
  p.EXIF_GPSDestDistanceRef = g.ReadString(25, true);
  p.EXIF_GPSDateStamp = g.ReadString(29, true);
}

void TTIFFParamsReader::ReadMetadataBlocks() {
  TIETIFFIFDReader& d = c.MainIFD;
  if (p.GetMetaData) {
    p.IPTC_Info.Clear();
    const int iptc = d.FindTAG(33723);
    if (iptc >= 0) {
      const std::vector<uint8_t> bytes = d.ReadRawBytes(33723, d.GetDataLengthInBytes(iptc));
      p.IPTC_Info.LoadFromStandardBuffer(bytes.data(), bytes.size());
    }
    const int xmp = d.FindTAG(700);
    p.SetXMP_Info("");
    if (xmp >= 0 && (d.GetDataType(xmp) == 1 || d.GetDataType(xmp) == 7) && d.GetDataNum(xmp) > 0) {
      const std::vector<uint8_t> bytes = d.ReadRawDataAsArrayOfByte(700);
      p.SetXMP_Info(std::string(bytes.begin(), bytes.end()));
    }
  }
  p.TIFF_PhotoshopImageResources = d.ReadRawDataAsArrayOfByte(34377);
  p.TIFF_PhotoshopImageSourceData = d.ReadRawDataAsStream(37724);
  if (d.FindTAG(32932) >= 0) {
    const std::vector<uint8_t> annot = d.ReadRawDataAsArrayOfByte(32932);
    p.ImagingAnnot()->LoadFromStandardBuffer(annot.data(), annot.size());
  }
  if (d.FindTAG(IEGlobalSettings().ObjectsTIFFTag()) >= 0) {
    const std::vector<uint8_t> objects = d.ReadRawDataAsArrayOfByte(IEGlobalSettings().ObjectsTIFFTag());
    p.ImageAnnot.LoadFromBuffer(objects.data(), objects.size());
  }
  if (d.FindTAG(34675) >= 0) {
    const std::vector<uint8_t> icc = d.ReadRawDataAsArrayOfByte(34675);
    p.InputICCProfile()->LoadFromBuffer(icc.data(), icc.size());
  }
}

}  // namespace

namespace {

// An alpha mask is made for pictures with an extra sample, grey with a second sample, and RGB with four.
bool WantsAlpha(const TTIFFReaderContext& c) {
  const int s = c.SamplesPerPixel;
  const bool alphaExtra = c.ExtraSamplesCount >= 1 && (c.ExtraSamplesVal[0] == 1 || c.ExtraSamplesVal[0] == 2);
  return (s == 4 && c.ExtraSamples == 2) || (s >= 4 && c.ExtraSamplesCount >= 1) ||
         (s == 2 && c.BitsPerSample == 8) || (s >= 2 && alphaExtra) || (s == 4 && c.PhotometricInterpretation == 2);
}

// Whatever ends the decode: a transform the converter used is done with; otherwise the bitmap takes the
// picture's profile.
class TProfileStep {
 public:
  TProfileStep(TIOParams& Params, TIEBitmap* Bitmap, bool ParamsOnly, const bool& Applied)
      : fParams(Params), fBitmap(Bitmap), fParamsOnly(ParamsOnly), fApplied(Applied) {}
  ~TProfileStep() {
    if (fParams.InputICCProfile_Assigned() && fParams.InputICCProfile()->IsTransforming())
      fParams.InputICCProfile()->FreeTransform();
    else if (fBitmap && !fParamsOnly && !fApplied)
      fBitmap->ColorProfile().Assign(fParams.InputICCProfile());
  }
  TProfileStep(const TProfileStep&) = delete;
  TProfileStep& operator=(const TProfileStep&) = delete;

 private:
  TIOParams& fParams;
  TIEBitmap* fBitmap;
  bool fParamsOnly;
  const bool& fApplied;  // the JPEG decoder converted the pixels through the profile already
};

}  // namespace

namespace {

// DecodeTiff, with the strips' and tiles' bytes read from Data (at Stream's positions + DataOffset) when given.
void DecodeTiffFrom(vcl::TStream& Stream, vcl::TStream* Data, int64_t DataOffset, TIEBitmap* Bitmap, int& numi,
                    TIOParams& IOParams, TProgressRec& Progress, std::unique_ptr<TIEMask>& AlphaChannel,
                    const TTIFFReadOptions& Options) {
  numi = 0;
  TTIFFReaderContext context;
  context.RefParams = &IOParams;
  context.DataStream = Data;
  context.DataOffset = DataOffset;
  TTIFFParamsReader reader(context, IOParams);
  const bool selected = reader.SelectDirectories(Stream, numi, Options.TranslateBase, Options.IsEXIFData,
                                                 Options.ProvidedHeader, Progress);
  // A stream without any directory holds no picture.
  if (numi == 0) Fail(Progress, "no image directory");
  if (!selected) return;
  TProfileStep profile(IOParams, Bitmap, Options.ParamsOnly, context.ProfileApplied);
  if (!reader.ReadContext()) return Fail(Progress, "its samples have differing bits");
  reader.WriteParams();
  IOParams.SetImageCount(numi);
  // An EXIF block read for its fields has no picture: a camera's first directory names no size.
  if (Options.IsEXIFData && Options.ParamsOnly) return;
  if (!Options.IsExifThumb && (context.ImageWidth == 0 || context.ImageHeight == 0))
    return Fail(Progress, "a width or height of 0");
  if (Options.ParamsOnly) return;
  if (!Bitmap) return Abort(Progress);
  try {
    context.IgnoreAlpha = Options.IgnoreAlpha;
    if (!Options.IgnoreAlpha && !AlphaChannel && WantsAlpha(context)) AlphaChannel = std::make_unique<TIEMask>();
    if (AlphaChannel) {
      // The pixel decoder gives it its size once the bitmap has its own (so that the layout and the decode
      // limits were checked first); also a given mask starts opaque, whether the picture has alpha or not.
      context.AlphaChannel = AlphaChannel.get();
    } else {
      context.IgnoreAlpha = true;
    }
    DecodeTiffPixels(context, *Bitmap, Progress, Options.IsExifThumb);
    if (IOParams.TIFF_EnableAdjustOrientation && !Aborted(Progress)) {
      if (!AdjustOrientation(*Bitmap, context.Orientation)) return Abort(Progress);
      if (AlphaChannel) AdjustMaskOrientation(*AlphaChannel, context.Orientation);
      context.Orientation = 1;
    }
  } catch (const std::bad_alloc&) {
    Fail(Progress, kIENoRoomReason);  // a buffer the file asked for could not be had
  }
}

}  // namespace

void DecodeTiff(vcl::TStream& Stream, TIEBitmap* Bitmap, int& numi, TIOParams& IOParams, TProgressRec& Progress,
                std::unique_ptr<TIEMask>& AlphaChannel, const TTIFFReadOptions& Options) {
  DecodeTiffFrom(Stream, nullptr, 0, Bitmap, numi, IOParams, Progress, AlphaChannel, Options);
}

bool ReadTiffEXIFBlock(const uint8_t* Data, size_t Size, TIOParams& Params, TIEBitmap* Thumbnail) {
  vcl::TReadOnlyMemoryStream stream(Data, static_cast<int64_t>(Size));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> alpha;
  int count = 0;
  const TTIFFReadOptions fields{.ParamsOnly = true, .TranslateBase = true, .IgnoreAlpha = true, .IsEXIFData = true};
  if (!Thumbnail) {
    DecodeTiff(stream, nullptr, count, Params, progress, alpha, fields);
    return !aborting && count > 0;
  }
  // The thumbnail is the second directory when there are two.
  TIOParams thumb(nullptr);
  DecodeTiff(stream, nullptr, count, thumb, progress, alpha, fields);
  if (aborting || count == 0) return false;
  thumb.TIFF_ImageIndex = std::min(count - 1, 1);
  thumb.TIFF_EnableAdjustOrientation = false;
  stream.Seek(0, vcl::soBeginning);
  DecodeTiff(stream, Thumbnail, count, thumb, progress, alpha,
             {.TranslateBase = true, .IgnoreAlpha = true, .IsExifThumb = true});
  if (aborting) return false;
  AdjustOrientation(*Thumbnail, Params.TIFF_Orientation());
  return true;
}

namespace {

void DecodeTiffEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                     const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) {
  // Directories are read through an 8192-byte buffer, strips and tiles straight from the stream.
  const bool relative = IEGlobalSettings().UseRelativeStreams();
  const int64_t start = Stream.Position();
  TIEBufferedReadStream buffered(&Stream, 8192, relative);
  int images = 0;
  DecodeTiffFrom(buffered, &Stream, relative ? start : 0, Bitmap, images, IOParams, Progress, Mask,
                 {.ParamsOnly = Options.ParamsOnly, .IgnoreAlpha = Options.IgnoreAlpha});
}

int TiffFrameCount(vcl::TStream& Stream) {
  TIEStreamPositionGuard keep(Stream);
  TIETIFFIFDReader reader;
  reader.Stream = &Stream;
  int64_t first = 0;
  if (!ReadTiffHeader(Stream, nullptr, reader.LittleEndian, first, reader.DataPosSize, reader.IsBigTIFF)) return 0;
  int count = 0;
  reader.ReadIFD(0, count, first);
  return count;
}

}  // namespace

// No expansion is declared: one bit of fax data (a Group 4 V0 code) stands for a whole row of any width. The
// pixel decoder compares the picture with what its data can give at the compression in use before it
// allocates anything.
// The first directory can lie anywhere in the file, so the probe reads the stream.
const TIEReaderDescriptor kTiffReader{.FileType = iftTIFF,
                                      .FullName = "TIFF Image",
                                      .Extensions = "TIFF;TIF;FAX;G3F;G3N",
                                      .ProbeStream = ProbeTiff,
                                      .ProbeOrder = 400,
                                      .Decode = DecodeTiffEntry,
                                      .FrameCount = TiffFrameCount};

}  // namespace ie
