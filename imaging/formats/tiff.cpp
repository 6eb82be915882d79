/*
 * Reads one directory of a TIFF stream into the parameter record and, when asked, its pixels into
 * a bitmap and an alpha mask. DecodeTiffFrom runs the steps: TTIFFParamsReader finds the
 * directories, fills a shared TTIFFReaderContext from the tags and copies the metadata out, then
 * DecodeTiffPixels works from that context and the result is turned upright. The order matters,
 * because each step reads context fields that the one before it filled. ReadTiffEXIFBlock sends an
 * EXIF block held in memory through the same path, for its fields or its thumbnail. A failure is
 * reported through the progress record, not by an exception or a return value of the decoder.
 */
#include "imaging/formats/tiff.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/ieorient.h"
#include "imaging/formats/exifblock.h"
#include "imaging/formats/tiffcodecs.h"
#include "imaging/formats/tiffluv.h"
#include "imaging/formats/tiffimage.h"
#include "imaging/formats/tifftags.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {

namespace {

// Saturates instead of wrapping, so a huge tag value stays huge and positive: 4294967295 becomes
// 2147483647, where a plain cast would give -1.
int ToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Serves only the value reported in TIFF_Compression; the context keeps the tag's own number.
// Scheme 3 needs a second tag to be told apart: bit 0 of T4Options set means two-dimensional
// coding, so options 1 or 5 give G3FAX2D and options 4 gives G3FAX1D.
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
    case kTIFFSGILog: return ioTIFF_SGILOG;
    case kTIFFSGILog24: return ioTIFF_SGILOG24;
    default: return ioTIFF_UNKNOWN;
  }
}

// Value 0 has no case of its own and shares the default with every number not listed, so an
// unlisted interpretation is reported as WhiteIsZero while the context still holds the raw number.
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
  // ReadIFD wants somewhere to put its directory count; for a companion directory the number is of
  // no interest and is dropped.
  int count = 0;
  Reader.ReadIFD(0, count, Offset);
}

// Fills the context from the tags, then the parameters from the context. Call SelectDirectories,
// ReadContext and WriteParams in that order, and go on only after a true result: the later two
// read MainIFD, and WriteParams copies fields that ReadContext has set and corrected.
class TTIFFParamsReader {
 public:
  TTIFFParamsReader(TTIFFReaderContext& Context, TIOParams& Params) : c(Context), p(Params) {}

  // The selected directory and its companions; false (nothing filled) when it is not there.
  bool SelectDirectories(vcl::TStream& Stream, int& numi, bool TranslateBase, bool IsEXIFData,
                         const TTIFFHeader* ProvidedHeader, TProgressRec& Progress);
  // The context's fields; false for differing bits per sample.
  bool ReadContext();
  // Copies the context's fields and the metadata of the main, EXIF, interoperability and GPS
  // directories into the parameters.
  void WriteParams();

 private:
  void ReadColorMap();
  void ReadExif();
  void ReadGps();
  void ReadMetadataBlocks();
  void ReadMakerNote();
  void ReadUserComment();

  // Both are references to the caller's objects, which must outlive this reader. What it reads
  // stays in them after it is gone.
  TTIFFReaderContext& c;
  TIOParams& p;
};

// Reads the main directory first, because the offsets of the EXIF and GPS directories are tags in
// it, and the interoperability offset is in turn a tag of the EXIF directory. An offset of 0
// stands for an absent tag, so those companions are simply left unread.
bool TTIFFParamsReader::SelectDirectories(vcl::TStream& Stream, int& numi, bool TranslateBase, bool IsEXIFData,
                                          const TTIFFHeader* ProvidedHeader, TProgressRec& Progress) {
  TIETIFFIFDReader& main = c.MainIFD;
  main.Stream = &Stream;
  // The base is taken before anything is read from the stream, while its position still marks the
  // start of the TIFF data.
  main.StreamBase = TranslateBase ? Stream.Position() : 0;
  int64_t first = 0;
  if (!ReadTiffHeader(Stream, ProvidedHeader, main.LittleEndian, first, main.DataPosSize, main.IsBigTIFF)) {
    Fail(Progress, "no TIFF header, or its first directory lies outside the file");
    return false;
  }
  c.LittleEndian = main.LittleEndian;
  // numi receives the number of directories here. This exit gives no reason of its own; the caller
  // reports one when numi is still 0.
  if (!main.ReadIFD(p.TIFF_ImageIndex, numi, first)) return false;
  // A sub-directory takes the place of the main one in the same reader, so all later tag reads,
  // the EXIF and GPS offsets included, come from it. Its count goes into a local variable so that
  // numi keeps the number of pages. Without such an entry the page's own directory stays.
  if (p.TIFF_SubIndex >= 0) {
    const int64_t sub = main.ReadInteger(kTagSubIFDs, static_cast<uint64_t>(p.TIFF_SubIndex), 0);
    int count = 0;
    if (sub > 0) main.ReadIFD(0, count, sub);
  }
  const int64_t exif = main.ReadInteger(kTagExifIFD, 0, 0);
  if (exif > 0) {
    ReadSubDirectory(c.ExifIFD, main, IsEXIFData ? main.StreamBase : 0, exif);
    p.EXIF_HasEXIFData = true;
  } else if (IsEXIFData) {
    c.ExifIFD.Assign(main);  // EXIF tags may then stand in the main directory
  }
  const int64_t gps = main.ReadInteger(kTagGPSIFD, 0, 0);
  if (gps > 0) ReadSubDirectory(c.GpsIFD, main, 0, gps);
  // A set Stream marks that an EXIF directory was taken above, whether through its own offset or
  // as a copy of the main directory. WriteParams uses the same mark.
  if (c.ExifIFD.Stream) {
    const int64_t interop = c.ExifIFD.ReadInteger(kTagInteroperabilityIFD, 0, 0);
    if (interop > 0) ReadSubDirectory(c.InteropIFD, c.ExifIFD, 0, interop);
  }
  return true;
}

// Gathers what the pixel decoder needs, with a default for each absent tag, and then corrects some
// combinations that files get wrong. The verdict on the sample sizes is returned only at the end,
// so the fields are filled even when the result is false.
bool TTIFFParamsReader::ReadContext() {
  TIETIFFIFDReader& d = c.MainIFD;
  c.TileWidth = d.ReadInteger(kTagTileWidth, 0, -1);
  c.TileLength = d.ReadInteger(kTagTileLength, 0, -1);
  // When one tile is asked for and the file has tiles, that tile is the picture, so its size
  // stands in for the image size. -1 marks both "no tile chosen" and "no such tag".
  if (p.TIFF_GetTile == -1 || c.TileWidth == -1 || c.TileLength == -1) {
    c.ImageWidth = d.ReadInteger(kTagImageWidth, 0, 0);
    c.ImageHeight = d.ReadInteger(kTagImageLength, 0, 0);
  } else {
    c.ImageWidth = c.TileWidth;
    c.ImageHeight = c.TileLength;
  }
  c.SamplesPerPixel = ToInt(d.ReadInteger(kTagSamplesPerPixel, 0, 1));
  c.BitsPerSample = ToInt(d.ReadInteger(kTagBitsPerSample, 0, 1));
  // Item 0 is already in c.BitsPerSample, so the comparison starts at item 1: 8, 8, 8 passes and
  // 5, 6, 5 does not. Without the tag the loop does not run and the default of 1 bit holds. At
  // most 64 items are looked at, however many the tag claims.
  const int bitsTag = d.FindTAG(kTagBitsPerSample);
  bool sameBits = true;
  for (uint64_t i = 1; bitsTag >= 0 && i < std::min<uint64_t>(d.GetDataNum(bitsTag), 64); ++i)
    sameBits = sameBits && d.GetItem(bitsTag, i) == c.BitsPerSample;
  c.RowsPerStrip = d.ReadInteger(kTagRowsPerStrip, 0, c.ImageHeight);
  // A strip cannot be taller than the picture. A file that writes 4294967295 to say "all in one
  // strip" gets the image height, 600 for a picture of 600 rows, and so does one that writes 0.
  if (c.RowsPerStrip <= 0 || c.RowsPerStrip > c.ImageHeight) c.RowsPerStrip = c.ImageHeight;
  // The default of 2, RGB, is provisional: the end of this method replaces it for pictures of one
  // or two samples that lack the tag.
  c.PhotometricInterpretation = ToInt(d.ReadInteger(kTagPhotometricInterpretation, 0, 2));
  c.PlanarConfiguration = ToInt(d.ReadInteger(kTagPlanarConfiguration, 0, 1));
  c.Orientation = ToInt(d.ReadInteger(kTagOrientation, 0, 1));
  c.Compression = ToInt(d.ReadInteger(kTagCompression, 0, 1));
  c.SampleFormat = ToInt(d.ReadInteger(kTagSampleFormat, 0, 1));
  d.ReadArrayIntegers(c.StripOffsets, kTagStripOffsets);
  d.ReadArrayIntegers(c.StripByteCounts, kTagStripByteCounts);
  d.ReadArrayIntegers(c.TileOffsets, kTagTileOffsets);
  d.ReadArrayIntegers(c.TileByteCounts, kTagTileByteCounts);
  // Has to come after BitsPerSample is set, since that decides how many colours the map holds.
  ReadColorMap();
  c.Predictor = ToInt(d.ReadInteger(kTagPredictor, 0, 1));
  c.JPEGTables = d.ReadRawDataAsArrayOfByte(kTagJPEGTables);
  c.T4Options = ToInt(d.ReadInteger(kTagT4Options, 0, 0));
  c.T6Options = ToInt(d.ReadInteger(kTagT6Options, 0, 0));
  c.FillOrder = ToInt(d.ReadInteger(kTagFillOrder, 0, 1));
  // Only 1 and 2 are bit orders; anything else is read as the usual order, highest bit first.
  if (c.FillOrder != 1 && c.FillOrder != 2) c.FillOrder = 1;
  c.Software = d.ReadString(kTagSoftware, true);
  for (int i = 0; i < 2; ++i) {
    const int v = ToInt(d.ReadInteger(kTagYCbCrSubSampling, static_cast<uint64_t>(i), 0));
    // An absent or zero factor becomes 2, the default the TIFF standard gives for both directions.
    c.YCbCrSubSampling[static_cast<size_t>(i)] = v == 0 ? 2 : v;
  }
  c.JPEGProc = ToInt(d.ReadInteger(kTagJPEGProc, 0, 0));
  c.JPEGInterchangeFormat = d.ReadInteger(kTagJPEGInterchangeFormat, 0, 0);
  c.JPEGInterchangeFormatLength = d.ReadInteger(kTagJPEGInterchangeFormatLength, 0, 0);
  c.JPEGRestartInterval = ToInt(d.ReadInteger(kTagJPEGRestartInterval, 0, 0));
  // The clamp keeps the index below within 0 to 6, whatever number of samples the file claims.
  const int tables = std::clamp(c.SamplesPerPixel, 0, 7);
  for (int i = 0; i < tables; ++i) {
    const auto k = static_cast<size_t>(i);
    c.JPEGLosslessPredictors[k] = d.ReadInteger(kTagJPEGLosslessPredictors, k, 0);
    c.JPEGPointTransforms[k] = d.ReadInteger(kTagJPEGPointTransforms, k, 0);
    c.JPEGQTables[k] = d.ReadInteger(kTagJPEGQTables, k, 0);
    c.JPEGDCTables[k] = d.ReadInteger(kTagJPEGDCTables, k, 0);
    c.JPEGACTables[k] = d.ReadInteger(kTagJPEGACTables, k, 0);
  }
  // ExtraSamples keeps the first value alone, while ExtraSamplesVal keeps up to ten of them with
  // their count. WantsAlpha looks at both.
  c.ExtraSamples = ToInt(d.ReadInteger(kTagExtraSamples, 0, 0));
  const int extra = d.FindTAG(kTagExtraSamples);
  c.ExtraSamplesCount = extra < 0 ? 0 : static_cast<int>(std::min<uint64_t>(d.GetDataNum(extra), 10));
  for (int i = 0; i < c.ExtraSamplesCount; ++i)
    c.ExtraSamplesVal[static_cast<size_t>(i)] = ToInt(d.GetItem(extra, static_cast<uint64_t>(i)));
  // Without the tag, one or two samples of 2 bits or more are grey, as every reader takes them.
  if (d.FindTAG(kTagPhotometricInterpretation) < 0 && c.SamplesPerPixel < 3 && c.BitsPerSample > 1)
    c.PhotometricInterpretation = 1;
  // A bilevel picture marked RGB is WhiteIsZero fax data.
  if (c.BitsPerSample == 1 && c.SamplesPerPixel == 1 && c.PhotometricInterpretation == 2 && c.Compression >= 1 &&
      c.Compression <= 4)
    c.PhotometricInterpretation = 0;
  return sameBits;
}

// N = 2^bits colours: all red values, then green, then blue; 16-bit values keep their high byte unless every
// value is below 256. Maps of more than 16 bits are not read.
void TTIFFParamsReader::ReadColorMap() {
  // The old map is dropped before the checks, so a picture without a usable map ends with an empty
  // one, which WriteParams takes as "no palette". The limit of 16 bits also bounds the shift
  // below, to 65536 colours at the most.
  c.ColorMap.clear();
  if (c.MainIFD.FindTAG(kTagColorMap) < 0 || c.BitsPerSample < 1 || c.BitsPerSample > 16) return;
  const size_t n = size_t{1} << c.BitsPerSample;
  std::vector<int64_t> values;
  c.MainIFD.ReadArrayIntegers(values, kTagColorMap);
  // Makes the three runs complete whatever the tag holds: a short map is filled up with zeros and
  // surplus values are cut. For 8 bits that is 768 values.
  values.resize(3 * n, 0);
  // The test covers the whole map, since one value alone does not tell the two kinds apart. In a
  // true 16-bit map 65535 becomes 255 and 200 becomes 0; in a map with nothing above 255, 200
  // stays 200.
  const bool eightBit = std::all_of(values.begin(), values.end(), [](int64_t v) { return v < 256; });
  auto channel = [&](size_t i) {
    const auto v = static_cast<uint64_t>(values[i]);
    return static_cast<uint8_t>(eightBit ? v : v >> 8);
  };
  c.ColorMap.resize(n);
  // TRGB is filled blue first, hence the reversed order of the runs. With 256 colours, colour 1
  // takes its red from value 1, its green from 257 and its blue from 513.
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

  p.TIFF_NewSubfileType = ToInt(d.ReadInteger(kTagNewSubfileType, 0, 0));
  p.TIFF_DocumentName = d.ReadString(kTagDocumentName, true);
  p.TIFF_ImageDescription = d.ReadString(kTagImageDescription, true);
  p.EXIF_ImageDescription = p.TIFF_ImageDescription;
  p.EXIF_Make = d.ReadString(kTagMake, true);
  p.EXIF_Model = d.ReadString(kTagModel, true);
  // The raw numbers are held back until the end of the method, because they need the unit read
  // below. A file without them gets the default resolution of the settings.
  const double xResolution = d.ReadRational(kTagXResolution, 0, IEGlobalSettings().DefaultDpiX());
  const double yResolution = d.ReadRational(kTagYResolution, 0, IEGlobalSettings().DefaultDpiY());
  p.TIFF_PageName = d.ReadString(kTagPageName, true);
  p.EXIF_ResolutionUnit = ToInt(d.ReadInteger(kTagResolutionUnit, 0, 2));
  // Unit 3 is the centimetre: 118.11 dots per centimetre times 2.54 gives 300 dots per inch. Any
  // other unit, the absent tag included, leaves the resolution as stored.
  const double unit = p.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
  // The value is cut to plus or minus 2e9 before the cast, as converting a double that does not
  // fit the integer type is undefined in C++. The fraction is dropped.
  p.TIFF_XPos = ToInt(static_cast<int64_t>(std::clamp(d.ReadRational(kTagXPosition, 0, 0) * unit, -2e9, 2e9)));
  p.TIFF_YPos = ToInt(static_cast<int64_t>(std::clamp(d.ReadRational(kTagYPosition, 0, 0) * unit, -2e9, 2e9)));
  // One tag holds both numbers: item 0 is the page and item 1 the total.
  p.TIFF_PageNumber = ToInt(d.ReadInteger(kTagPageNumber, 0, 0));
  p.TIFF_PageCount = ToInt(d.ReadInteger(kTagPageNumber, 1, 0));
  p.EXIF_Software = d.ReadString(kTagSoftware, true);
  p.EXIF_DateTime = d.ReadString(kTagDateTime, true);
  p.EXIF_Artist = d.ReadString(kTagArtist, true);
  // -1 stands for a value that the file does not give, item by item, so a short array yields its
  // own values followed by -1.
  auto value = [&](int Tag, int Index) { return d.ReadRational(Tag, static_cast<uint64_t>(Index), -1); };
  for (int i = 0; i < 2; ++i) p.SetEXIF_WhitePoint(i, value(kTagWhitePoint, i));
  for (int i = 0; i < 6; ++i) p.SetEXIF_PrimaryChromaticities(i, value(kTagPrimaryChromaticities, i));
  for (int i = 0; i < 3; ++i) p.SetEXIF_YCbCrCoefficients(i, value(kTagYCbCrCoefficients, i));
  p.EXIF_YCbCrPositioning = ToInt(d.ReadInteger(kTagYCbCrPositioning, 0, -1));
  for (int i = 0; i < 6; ++i) p.SetEXIF_ReferenceBlackWhite(i, value(kTagReferenceBlackWhite, i));
  p.EXIF_XPRating = ToInt(d.ReadInteger(kTagRating, 0, -1));
  p.EXIF_Copyright = d.ReadString(kTagCopyright, true);
  p.EXIF_XPTitle = d.ReadWideString(kTagXPTitle);
  p.EXIF_XPComment = d.ReadWideString(kTagXPComment);
  p.EXIF_XPAuthor = d.ReadWideString(kTagXPAuthor);
  p.EXIF_XPKeywords = d.ReadWideString(kTagXPKeywords);
  p.EXIF_XPSubject = d.ReadWideString(kTagXPSubject);
  if (c.ExifIFD.Stream) ReadExif();
  if (c.InteropIFD.Stream) {
    p.EXIF_InteropIndex = c.InteropIFD.ReadString(kInteropIndex, true);
    p.EXIF_InteropVersion = c.InteropIFD.ReadString(kInteropVersion, true);
  }
  // Tests the number of tags, not the stream as above, so a GPS directory that was found but holds
  // no entries leaves the GPS fields alone.
  if (c.GpsIFD.NumTags > 0) ReadGps();
  ReadMetadataBlocks();
  // The resolution ends in dots per inch, in DpiX/DpiY and in the EXIF fields.
  p.UpdateDpi(xResolution * unit, yResolution * unit);
  // Done even when the picture has no map, so that the palette of a picture read earlier into the
  // same parameters does not stay.
  p.FreeColorMap();
  if (!c.ColorMap.empty()) p.InitColorMap(static_cast<int>(c.ColorMap.size()), c.ColorMap.data());
}

// Copies the EXIF directory field by field. The default passed with each tag is what a caller sees
// when the tag is absent, so changing one changes how "not given" is told from a real value.
void TTIFFParamsReader::ReadExif() {
  TIETIFFIFDReader& e = c.ExifIFD;
  auto integer = [&](int tag, int def, uint64_t idx = 0) { return ToInt(e.ReadInteger(tag, idx, def)); };
  auto rational = [&](int tag, double def) { return e.ReadRational(tag, 0, def); };
  p.SetEXIF_ExposureTime(rational(kTagExposureTime, -1));
  p.SetEXIF_FNumber(rational(kTagFNumber, -1));
  p.SetEXIF_ExposureProgram(integer(kTagExposureProgram, -1));
  // Absent ratings read as 0, not -1, and the tag may hold one value or two.
  for (int i = 0; i < 2; ++i) p.SetEXIF_ISOSpeedRatings(i, integer(kTagISOSpeedRatings, 0, static_cast<uint64_t>(i)));
  p.EXIF_ExifVersion = e.ReadString(kTagExifVersion, true);
  p.EXIF_DateTimeOriginal = e.ReadString(kTagDateTimeOriginal, true);
  p.EXIF_DateTimeDigitized = e.ReadString(kTagDateTimeDigitized, true);
  p.SetEXIF_CompressedBitsPerPixel(rational(kTagCompressedBitsPerPixel, 0));
  p.SetEXIF_ShutterSpeedValue(rational(kTagShutterSpeedValue, -1));
  p.SetEXIF_ApertureValue(rational(kTagApertureValue, -1));
  // Brightness and exposure bias can be negative, and a bias of -1 is an ordinary setting, so -1
  // could not mark an absent value here. -1000 lies far outside what a camera records.
  p.SetEXIF_BrightnessValue(rational(kTagBrightnessValue, -1000));
  p.SetEXIF_ExposureBiasValue(rational(kTagExposureBiasValue, -1000));
  p.SetEXIF_MaxApertureValue(rational(kTagMaxApertureValue, -1000));
  p.SetEXIF_SubjectDistance(rational(kTagSubjectDistance, -1));
  p.SetEXIF_MeteringMode(integer(kTagMeteringMode, -1));
  p.SetEXIF_LightSource(integer(kTagLightSource, -1));
  p.SetEXIF_Flash(integer(kTagFlash, -1));
  p.SetEXIF_FocalLength(rational(kTagFocalLength, -1));
  // The tag holds two, three or four numbers depending on the shape of the area; the places it
  // does not fill become -1.
  for (int i = 0; i < 4; ++i) p.SetEXIF_SubjectArea(i, integer(kTagSubjectArea, -1, static_cast<uint64_t>(i)));
  ReadMakerNote();
  ReadUserComment();
  p.EXIF_SubsecTime = e.ReadString(kTagSubsecTime, true);
  p.EXIF_SubsecTimeOriginal = e.ReadString(kTagSubsecTimeOriginal, true);
  p.EXIF_SubsecTimeDigitized = e.ReadString(kTagSubsecTimeDigitized, true);
  p.EXIF_FlashPixVersion = e.ReadString(kTagFlashPixVersion, true);
  p.SetEXIF_ColorSpace(integer(kTagColorSpace, -1));
  p.SetEXIF_ExifImageWidth(integer(kTagPixelXDimension, 0));
  p.SetEXIF_ExifImageHeight(integer(kTagPixelYDimension, 0));
  p.EXIF_RelatedSoundFile = e.ReadString(kTagRelatedSoundFile, true);
  p.SetEXIF_FocalPlaneXResolution(rational(kTagFocalPlaneXResolution, -1));
  p.SetEXIF_FocalPlaneYResolution(rational(kTagFocalPlaneYResolution, -1));
  p.SetEXIF_FocalPlaneResolutionUnit(integer(kTagFocalPlaneResolutionUnit, -1));
  // Items 0 and 1 of the same tag are the two coordinates.
  p.EXIF_SubjectLocationX = integer(kTagSubjectLocation, -1, 0);
  p.EXIF_SubjectLocationY = integer(kTagSubjectLocation, -1, 1);
  p.SetEXIF_ExposureIndex(rational(kTagExposureIndex, -1));
  p.SetEXIF_SensingMethod(integer(kTagSensingMethod, -1));
  p.SetEXIF_FileSource(integer(kTagFileSource, -1));
  p.SetEXIF_SceneType(integer(kTagSceneType, -1));
  p.EXIF_ExposureMode = integer(kTagExposureMode, -1);
  p.EXIF_WhiteBalance = integer(kTagWhiteBalance, -1);
  p.EXIF_DigitalZoomRatio = rational(kTagDigitalZoomRatio, -1);
  p.EXIF_FocalLengthIn35mmFilm = integer(kTagFocalLengthIn35mmFilm, -1);
  p.EXIF_SceneCaptureType = integer(kTagSceneCaptureType, -1);
  p.EXIF_GainControl = integer(kTagGainControl, -1);
  p.EXIF_Contrast = integer(kTagContrast, -1);
  p.EXIF_Saturation = integer(kTagSaturation, -1);
  p.EXIF_Sharpness = integer(kTagSharpness, -1);
  p.EXIF_SubjectDistanceRange = integer(kTagSubjectDistanceRange, -1);
  p.EXIF_ImageUniqueID = e.ReadString(kTagImageUniqueID, true);
  p.EXIF_CameraOwnerName = e.ReadString(kTagCameraOwnerName, true);
  p.EXIF_BodySerialNumber = e.ReadString(kTagBodySerialNumber, true);
  p.EXIF_LensMake = e.ReadString(kTagLensMake, true);
  p.EXIF_LensModel = e.ReadString(kTagLensModel, true);
  p.EXIF_LensSerialNumber = e.ReadString(kTagLensSerialNumber, true);
  p.EXIF_Gamma = rational(kTagGamma, -1);
}

// Maker notes are kept as the entries of the directory they hold, or as their bytes when the setting says
// so or (unless it asks to discard them) when they are not a directory.
void TTIFFParamsReader::ReadMakerNote() {
  // The old note is cleared before any of the early returns, so a disabled setting, an absent tag
  // or bad bounds all leave it empty.
  TIETIFFIFDReader& e = c.ExifIFD;
  p.EXIF_MakerNote.Clear();
  const TIEEXIFMakerNotesHandling handling = IEGlobalSettings().EXIFMakerNotesHandling();
  const int i = e.FindTAG(kTagMakerNote);
  if (handling == iemhDisabled || i < 0 || e.GetDataNum(i) == 0) return;
  // The first test below catches a sum that wraps past 64 bits, which would otherwise look like a
  // small end and pass the second one. The check comes before the read, so a false length does not
  // lead to one.
  const uint64_t end = e.GetDataPos(i) + e.GetDataNum(i);
  if (end < e.GetDataPos(i) || end > static_cast<uint64_t>(e.Stream->Size())) return;
  const std::vector<uint8_t> raw = e.ReadRawDataAsArrayOfByte(kTagMakerNote);
  if (handling == iemhMaintainRawOnly) {
    if (raw.size() >= 2) p.EXIF_MakerNote.SetRawData(raw.data(), raw.size());
    return;
  }
  // The note is tried as a directory in the byte order of the EXIF directory, starting at its
  // first byte. Nothing says beforehand whether it is one; an empty result decides that at the
  // end.
  TIETIFFIFDReader note;
  ReadSubDirectory(note, e, e.StreamBase, static_cast<int64_t>(e.GetDataPos(i)));
  for (int k = 0; k < note.NumTags; ++k) {
    // Entries without a value size, or with values that cannot lie inside the note, are not kept.
    const int size = IETIFFTypeSize(note.GetDataType(k));
    // A note of 500 bytes cannot hold an entry of 1000 two-byte items, which needs 2000, so that
    // entry is skipped. This also bounds the loop below, since the item count comes from the file.
    if (size == 0 || note.GetDataLengthInBytes(k) > raw.size()) continue;
    std::vector<uint8_t> value;
    for (uint64_t v = 0; v < note.GetDataNum(k); ++v) {
      const auto item = static_cast<uint64_t>(note.GetItem(k, v));
      // Values are stored lowest byte first whatever the byte order of the file: a two-byte item
      // 0x1234 is kept as 34 12.
      for (int b = 0; b < size; ++b) value.push_back(static_cast<uint8_t>(item >> (8 * b)));
    }
    p.EXIF_MakerNote.AddTag(note.GetTagID(k), static_cast<uint16_t>(note.GetDataType(k)),
                            static_cast<uint32_t>(note.GetDataNum(k)), value.data(), value.size());
  }
  // Applies when the directory had no entries at all, not when all of them were skipped above.
  // Under the remaining setting such a note is dropped.
  if (note.NumTags == 0 && handling == iemhDecodeOrMaintainRaw) p.EXIF_MakerNote.SetRawData(raw.data(), raw.size());
}

// An EXIF user comment begins with eight bytes that name its character code, and the text follows.
// The two are split here and kept in separate fields.
void TTIFFParamsReader::ReadUserComment() {
  const std::string comment = c.ExifIFD.ReadString(kTagUserComment, false);
  // Eight bytes or fewer leave no room for text, so the comment counts as empty and is given the
  // Unicode code.
  if (comment.size() <= 8) {
    p.EXIF_UserCommentCode = std::string("UNICODE", 8);
    p.EXIF_UserComment.clear();
    return;
  }
  const std::string code = comment.substr(0, 8);
  const std::string rest = comment.substr(8);
  // The length of 8 takes in the literal's closing zero, which is part of the code in the file; a
  // plain "UNICODE" would have 7 characters and never match.
  if (code == std::string("UNICODE", 8)) {
    p.EXIF_UserCommentCode = code;
    // The length is counted in 16-bit units, so an odd last byte is left out.
    p.EXIF_UserComment = vcl::Utf16ToUtf8(reinterpret_cast<const uint8_t*>(rest.data()), rest.size() / 2, false);
  } else if (code == std::string("ASCII\0\0\0", 8) || code == std::string("JIS\0\0\0\0\0", 8) ||
             code == std::string(8, '\0')) {
    // For these codes the text is passed on byte for byte, without conversion.
    p.EXIF_UserCommentCode = code;
    p.EXIF_UserComment = rest;
  } else {
    // The first eight bytes are no known code, so they are taken as part of the text: the whole
    // comment is kept and the code is set to eight zeros, which stands for undefined.
    p.EXIF_UserCommentCode = std::string(8, '\0');
    p.EXIF_UserComment = comment;
  }
}

void TTIFFParamsReader::ReadGps() {
  TIETIFFIFDReader& g = c.GpsIFD;
  const int version = g.FindTAG(kGPSVersionID);
  std::string id;
  for (uint64_t i = 0; i < (version < 0 ? 4 : std::min<uint64_t>(g.GetDataNum(version), 64)); ++i) {
    if (!id.empty()) id += ".";
    id += std::to_string(version < 0 ? (i < 2 ? 2 : 0) : g.GetItem(version, i) & 0xFF);
  }
  p.EXIF_GPSVersionID = id;
  p.EXIF_GPSLatitudeRef = g.ReadString(kGPSLatitudeRef, true);
  p.EXIF_GPSLongitudeRef = g.ReadString(kGPSLongitudeRef, true);
  p.EXIF_GPSDestLatitudeRef = g.ReadString(kGPSDestLatitudeRef, true);
  p.EXIF_GPSDestLongitudeRef = g.ReadString(kGPSDestLongitudeRef, true);
  // An angle is three rationals in one tag, and a part that is absent becomes 0. No sign is
  // applied for south or west; that stays in the Ref strings, which a caller has to combine with
  // the numbers.
  auto angle = [&](int tag, double& degrees, double& minutes, double& seconds) {
    degrees = g.ReadRational(tag, 0, 0);
    minutes = g.ReadURational(tag, 1, 0);
    seconds = g.ReadURational(tag, 2, 0);
  };
  angle(kGPSLatitude, p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds);
  angle(kGPSLongitude, p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds);
  angle(kGPSDestLatitude, p.EXIF_GPSDestLatitudeDegrees, p.EXIF_GPSDestLatitudeMinutes, p.EXIF_GPSDestLatitudeSeconds);
  angle(kGPSDestLongitude, p.EXIF_GPSDestLongitudeDegrees, p.EXIF_GPSDestLongitudeMinutes,
        p.EXIF_GPSDestLongitudeSeconds);
  // An absent reference becomes an empty string, because "0" is a real value that means above sea
  // level.
  p.EXIF_GPSAltitudeRef =
      g.FindTAG(kGPSAltitudeRef) < 0 ? std::string() : std::to_string(g.ReadInteger(kGPSAltitudeRef, 0, 0));
  p.EXIF_GPSAltitude = g.ReadRational(kGPSAltitude, 0, 0);
  p.EXIF_GPSDOP = g.ReadRational(kGPSDOP, 0, 0);
  p.EXIF_GPSSpeed = g.ReadRational(kGPSSpeed, 0, 0);
  p.EXIF_GPSTrack = g.ReadRational(kGPSTrack, 0, 0);
  p.EXIF_GPSImgDirection = g.ReadRational(kGPSImgDirection, 0, 0);
  p.EXIF_GPSDestBearing = g.ReadRational(kGPSDestBearing, 0, 0);
  p.EXIF_GPSDestDistance = g.ReadRational(kGPSDestDistance, 0, 0);
  p.EXIF_GPSTimeStampHour = g.ReadRational(kGPSTimeStamp, 0, 0);
  p.EXIF_GPSTimeStampMinute = g.ReadRational(kGPSTimeStamp, 1, 0);
  p.EXIF_GPSTimeStampSecond = g.ReadRational(kGPSTimeStamp, 2, 0);
  p.EXIF_GPSSatellites = g.ReadString(kGPSSatellites, true);
  p.EXIF_GPSStatus = g.ReadString(kGPSStatus, true);
  p.EXIF_GPSMeasureMode = g.ReadString(kGPSMeasureMode, true);
  p.EXIF_GPSSpeedRef = g.ReadString(kGPSSpeedRef, true);
  p.EXIF_GPSTrackRef = g.ReadString(kGPSTrackRef, true);
  p.EXIF_GPSImgDirectionRef = g.ReadString(kGPSImgDirectionRef, true);
  p.EXIF_GPSMapDatum = g.ReadString(kGPSMapDatum, true);
  p.EXIF_GPSDestBearingRef = g.ReadString(kGPSDestBearingRef, true);
  p.EXIF_GPSDestDistanceRef = g.ReadString(kGPSDestDistanceRef, true);
  p.EXIF_GPSDateStamp = g.ReadString(kGPSDateStamp, true);
}

void TTIFFParamsReader::ReadMetadataBlocks() {
  TIETIFFIFDReader& d = c.MainIFD;
  // GetMetaData governs only the IPTC and XMP blocks. Both are emptied first, so nothing from an
  // earlier picture stays when the tag is absent. The blocks after this branch are read either
  // way.
  if (p.GetMetaData) {
    p.IPTC_Info.Clear();
    const int iptc = d.FindTAG(kTagIPTC);
    if (iptc >= 0) {
      // Asks for the length in bytes, as writers often store this block as 32-bit items: 10 such
      // items are 40 bytes.
      const std::vector<uint8_t> bytes = d.ReadRawBytes(kTagIPTC, d.GetDataLengthInBytes(iptc));
      p.IPTC_Info.LoadFromStandardBuffer(bytes.data(), bytes.size());
    }
    const int xmp = d.FindTAG(kTagXMP);
    p.SetXMP_Info("");
    // Types 1 and 7 are the single-byte ones, BYTE and UNDEFINED; with another type the tag is not
    // taken for an XMP packet.
    if (xmp >= 0 && (d.GetDataType(xmp) == 1 || d.GetDataType(xmp) == 7) && d.GetDataNum(xmp) > 0) {
      const std::vector<uint8_t> bytes = d.ReadRawDataAsArrayOfByte(kTagXMP);
      p.SetXMP_Info(std::string(bytes.begin(), bytes.end()));
    }
  }
  p.TIFF_PhotoshopImageResources = d.ReadRawDataAsArrayOfByte(kTagPhotoshopImageResources);
  p.TIFF_PhotoshopImageSourceData = d.ReadRawDataAsStream(kTagPhotoshopImageSourceData);
  if (d.FindTAG(kTagImagingAnnotation) >= 0) {
    const std::vector<uint8_t> annot = d.ReadRawDataAsArrayOfByte(kTagImagingAnnotation);
    p.ImagingAnnot()->LoadFromStandardBuffer(annot.data(), annot.size());
  }
  // The tag number for stored objects comes from the settings, so a file is read back with them
  // only under the number it was written with.
  if (d.FindTAG(IEGlobalSettings().ObjectsTIFFTag()) >= 0) {
    const std::vector<uint8_t> objects = d.ReadRawDataAsArrayOfByte(IEGlobalSettings().ObjectsTIFFTag());
    p.ImageAnnot.LoadFromBuffer(objects.data(), objects.size());
  }
  if (d.FindTAG(kTagICCProfile) >= 0) {
    const std::vector<uint8_t> icc = d.ReadRawDataAsArrayOfByte(kTagICCProfile);
    p.InputICCProfile()->LoadFromBuffer(icc.data(), icc.size());
  }
}

}  // namespace

namespace {

// An alpha mask is made for pictures with an extra sample, grey with a second sample, and RGB with four.
bool WantsAlpha(const TTIFFReaderContext& c) {
  // Extra sample values 1 and 2 are the two kinds of alpha, premultiplied and not. Plain CMYK,
  // with four samples and no extra one, gets no mask, while CMYK with a fifth sample marked as
  // extra does. Two samples of 8 bits count as grey with alpha even without the tag; two of 16
  // bits need it.
  const int s = c.SamplesPerPixel;
  const bool alphaExtra = c.ExtraSamplesCount >= 1 && (c.ExtraSamplesVal[0] == 1 || c.ExtraSamplesVal[0] == 2);
  return (s == 4 && c.ExtraSamples == 2) || (s >= 4 && c.ExtraSamplesCount >= 1) ||
         (s == 2 && c.BitsPerSample == 8) || (s >= 2 && alphaExtra) || (s == 4 && c.PhotometricInterpretation == 2);
}

// Whatever ends the decode: a transform the converter used is done with; otherwise the bitmap takes the
// picture's profile.
class TProfileStep {
 public:
  // Applied is held by reference because its value is not known yet: the pixel decoder may set it
  // between this constructor and the destructor. The flag must therefore outlive this object.
  TProfileStep(TIOParams& Params, TIEBitmap* Bitmap, bool ParamsOnly, const bool& Applied)
      : fParams(Params), fBitmap(Bitmap), fParamsOnly(ParamsOnly), fApplied(Applied) {}
  // Being a destructor, it runs on each way out of the decode, early returns and exceptions
  // included. A profile still set up for a transform is only released, and pixels already
  // converted do not get the profile a second time.
  ~TProfileStep() {
    if (fParams.InputICCProfile_Assigned() && fParams.InputICCProfile()->IsTransforming())
      fParams.InputICCProfile()->FreeTransform();
    else if (fBitmap && !fParamsOnly && !fApplied)
      fBitmap->ColorProfile().Assign(fParams.InputICCProfile());
  }
  // A copy would run the destructor's step twice for the same picture.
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
  // Set before anything can fail, so a stream without a readable header is seen as having no
  // directories.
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
  // Declared after the context, so it is destroyed first and can still read ProfileApplied. A
  // return above this line leaves the bitmap's profile as it was.
  TProfileStep profile(IOParams, Bitmap, Options.ParamsOnly, context.ProfileApplied);
  if (!reader.ReadContext()) return Fail(Progress, "its samples have differing bits");
  reader.WriteParams();
  // Must follow WriteParams' use of the directories only in the sense that both need MainIFD
  // filled. An EXIF block read on its own is not packed into a block again.
  if (!Options.IsEXIFData && IOParams.GetMetaData) IOParams.EXIF_Block = IEExifBlockOfTiff(context.MainIFD);
  IOParams.SetImageCount(numi);
  // An EXIF block read for its fields has no picture: a camera's first directory names no size.
  if (Options.IsEXIFData && Options.ParamsOnly) return;
  // An EXIF thumbnail may pass without a size in its directory; DecodeTiffPixels is told of this
  // case by its last argument.
  if (!Options.IsExifThumb && (context.ImageWidth == 0 || context.ImageHeight == 0))
    return Fail(Progress, "a width or height of 0");
  if (Options.ParamsOnly) return;
  if (!Bitmap) return Abort(Progress);
  try {
    context.IgnoreAlpha = Options.IgnoreAlpha;
    // A mask handed in by the caller is used as it is, and a new one is made only when the samples
    // call for it. Ownership stays with AlphaChannel; the context gets a bare pointer.
    if (!Options.IgnoreAlpha && !AlphaChannel && WantsAlpha(context)) AlphaChannel = std::make_unique<TIEMask>();
    if (AlphaChannel) {
      // The pixel decoder gives it its size once the bitmap has its own (so that the layout and the decode
      // limits were checked first); also a given mask starts opaque, whether the picture has alpha or not.
      context.AlphaChannel = AlphaChannel.get();
    } else {
      // Without a mask there is nowhere to put alpha samples, so the decoder is told to pass over
      // them even if the caller did want them.
      context.IgnoreAlpha = true;
    }
    DecodeTiffPixels(context, *Bitmap, Progress, Options.IsExifThumb);
    // Turning comes last, since the decoder writes rows in stored order. The mask gets the same
    // turn as the bitmap, or the two would no longer match; the context then says 1, upright, so
    // the turn is not applied again. IOParams keeps the orientation the file gave.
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

// With no separate data stream, directories and pixel data both come from Stream, at the same
// positions.
void DecodeTiff(vcl::TStream& Stream, TIEBitmap* Bitmap, int& numi, TIOParams& IOParams, TProgressRec& Progress,
                std::unique_ptr<TIEMask>& AlphaChannel, const TTIFFReadOptions& Options) {
  DecodeTiffFrom(Stream, nullptr, 0, Bitmap, numi, IOParams, Progress, AlphaChannel, Options);
}

// Without Thumbnail, fills Params from the block. With one, Params is only read, for its
// orientation, so it should already hold the block's fields from an earlier call. True means that
// a directory was found and nothing failed.
bool ReadTiffEXIFBlock(const uint8_t* Data, size_t Size, TIOParams& Params, TIEBitmap* Thumbnail) {
  vcl::TReadOnlyMemoryStream stream(Data, static_cast<int64_t>(Size));
  // The call has its own abort flag, so a damaged EXIF block does not abort the load of the
  // picture around it.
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
  // A first pass without pixels, just to learn how many directories there are. It writes to a
  // record of its own, so the caller's fields are not overwritten.
  DecodeTiff(stream, nullptr, count, thumb, progress, alpha, fields);
  if (aborting || count == 0) return false;
  // With one directory this gives index 0, with two or more index 1.
  thumb.TIFF_ImageIndex = std::min(count - 1, 1);
  // The decoder must not turn the thumbnail by its own directory's tag, because it is turned below
  // by the main picture's orientation; both together would turn it twice.
  thumb.TIFF_EnableAdjustOrientation = false;
  // TranslateBase takes the current position as the start of the block, and the first pass has
  // moved it.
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
  // Noted before the buffered stream is built on top of Stream and begins to move it.
  const int64_t start = Stream.Position();
  TIEBufferedReadStream buffered(&Stream, 8192, relative);
  int images = 0;
  // With relative streams the buffered positions count from start, while Stream itself counts from
  // its own beginning, so start is added back: with a start of 1000, a strip at 8 is read at 1008.
  // Otherwise both count alike and the offset is 0. The page count reaches the caller through
  // IOParams, not through images.
  DecodeTiffFrom(buffered, &Stream, relative ? start : 0, Bitmap, images, IOParams, Progress, Mask,
                 {.ParamsOnly = Options.ParamsOnly, .IgnoreAlpha = Options.IgnoreAlpha});
}

// Reading directory 0 also yields the number of directories, so no tags are interpreted and no
// pixels touched. A stream without a TIFF header counts 0 frames, and the guard puts the position
// back on either return.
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
