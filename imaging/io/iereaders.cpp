#include "imaging/io/iereaders.h"

#include <array>
#include <string>
#include <vector>

#include "imaging/codecs/exr.h"
#include "imaging/codecs/heif.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/jpeg2000.h"
#include "imaging/codecs/jpegls.h"
#include "imaging/codecs/jxl.h"
#include "imaging/codecs/png.h"
#include "imaging/codecs/raw.h"
#include "imaging/codecs/svg.h"
#include "imaging/codecs/webp.h"
#include "imaging/contract/ielimits.h"
#include "imaging/formats/bmp.h"
#include "imaging/formats/dicom.h"
#include "imaging/formats/farbfeld.h"
#include "imaging/formats/gif.h"
#include "imaging/formats/hdr.h"
#include "imaging/formats/ico.h"
#include "imaging/formats/pcx.h"
#include "imaging/formats/psd.h"
#include "imaging/formats/pxm.h"
#include "imaging/formats/qoi.h"
#include "imaging/formats/tga.h"
#include "imaging/formats/tiff.h"
#include "imaging/io/iehooks.h"
#include "imaging/formats/tiffdir.h"
#include "imaging/io/iegraphic.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// ---------------------------------------------------------------------------------------------------------
// Formats without a reader here: the registry lists them and detection knows some of them.

// Camera raw files that carry a TIFF-like or other recognisable header. The first 16 bytes are also taken as
// a zero-terminated text, whose characters are counted from 1: a signature after a zero byte is not seen.
bool IsRawHeader(const TIEProbeHead& h) {
  if (h.Size <= 16 || !h.Has(16)) return false;
  std::string t;
  for (size_t i = 0; i < 16 && h.At(i) != 0; ++i) t += static_cast<char>(h.At(i));
  const bool tiffMark = t.starts_with("MM") || t.starts_with("II");
  if (tiffMark && t.size() >= 4) {
    const std::string c34 = t.substr(2, 2);
    if (c34 == "RO" || c34 == "OR" || c34 == "RS") return true;
  }
  if (t.starts_with("FUJIFILM")) return true;
  if (t.size() >= 4 && t.substr(1, 3) == "MRM") return true;
  if (tiffMark && h.At(8) == 'C' && h.At(9) == 'R') return true;
  return tiffMark && h.At(6) == 'H' && h.At(11) == 'C' && h.At(12) == 'D' && h.At(13) == 'R';
}

// TIFF structures that are camera raw data: a DNG version tag, colour filter array or linear raw photometry,
// or the sub-directories of TIFF/EP with a small (preview) first image.
bool IsRawTiff(vcl::TStream& Stream) {
  return TestFirstTiffDirectory(Stream, 0, [](TIETIFFIFDReader& r) {
    const int dng = r.FindTAG(50706);  // DNGVersion
    if (dng >= 0 && r.GetDataType(dng) == ieTIFFByte && r.GetDataNum(dng) == 4) return true;
    const int photometric = r.FindTAG(262);
    if (photometric >= 0 && r.GetDataType(photometric) == ieTIFFShort && r.GetDataNum(photometric) == 1) {
      const int64_t v = r.GetItem(photometric, 0);
      if (v == 32803 || v == 34892) return true;  // CFA, LinearRaw
    }
    return r.FindTAG(330) >= 0 && r.FindTAG(37398) >= 0 &&  // SubIFDs, TIFF/EP standard id
           r.ReadInteger(256, 0, 0) < 200 && r.ReadInteger(257, 0, 0) < 200;
  });
}

bool HasDicomPreamble(const TIEProbeHead& h) { return h.Equals(128, "DICM"); }

// A TIFF structure that is a picture rather than camera raw data or a DICOM preamble; the header then tells
// a camera's raw file from a TIFF.
bool IsTiffStructure(vcl::TStream& Stream, const TIEProbeHead& h) {
  return ProbeTiff(Stream) && !IsRawTiff(Stream) && !HasDicomPreamble(h);
}

// Camera raw files by content. Most raw formats are TIFF structures (DNG, CR2, NEF, ARW, PEF...); of those,
// a file is raw when its first directory says so (a DNG version, colour filter array or linear raw samples,
// a small TIFF/EP preview with sub-directories) or its header carries a maker's mark (Canon's "CR" at byte 8,
// Olympus's "IIRO"); any other TIFF stays a TIFF, and a raw file that looks like a plain TIFF (NEF, ARW with a
// full-size first image) is raw by its extension (DetectFileType). The makers' own containers are known by
// their signatures (Fuji's "FUJIFILM", Minolta's "MRM", Canon's CRW and CR3, Panasonic, Sigma). A DICOM
// preamble wins over all of these.
bool IsRawFile(vcl::TStream& Stream, const TIEProbeHead& h) {
  if (HasDicomPreamble(h)) return false;
  if (ProbeTiff(Stream)) return IsRawTiff(Stream) || IsRawHeader(h);
  return IsRawHeader(h) || ProbeRawSignature(h);
}

constexpr TIEReaderDescriptor kBmpRawFormat{.FileType = iftBMPRAW, .FullName = "Raw Bitmap"};
constexpr TIEReaderDescriptor kPsFormat{.FileType = iftPS, .FullName = "PostScript", .Extensions = "PS;EPS"};
constexpr TIEReaderDescriptor kPdfFormat{.FileType = iftPDF, .FullName = "Adobe PDF", .Extensions = "PDF;PDFA;EPDF"};
constexpr TIEReaderDescriptor kIevFormat{.FileType = iftIEV, .FullName = "Vector Objects File", .Extensions = "IEV"};
constexpr TIEReaderDescriptor kAllFormat{.FileType = iftALL, .FullName = "Vector Advanced File", .Extensions = "ALL"};
// The layers file's signature is not known here, so it is never recognised by content.
constexpr TIEReaderDescriptor kLayersFormat{.FileType = iftLayers, .FullName = "Image Layers", .Extensions = "IEN;LYR"};
// Recognised by its "<svg" after every other test (ieformats.cpp): it needs a component not present.

// HD Photo keeps its header byte order mark and a TIFF-like first directory with tags of its own.
constexpr TIEReaderDescriptor kHdpFormat{.FileType = iftHDP, .ProbeOrder = 300};
bool IsHDPhoto(vcl::TStream& Stream, const TIEProbeHead& h) {
  return h.Size > 8 && h.Equals(0, "II") && TestFirstTiffDirectory(Stream, 8, [](TIETIFFIFDReader& r) {
           for (int tag : {48256, 48257, 48129, 48320, 48321})
             if (r.FindTAG(tag) < 0) return false;
           return true;
         });
}

constexpr TIEReaderDescriptor kAviFormat{
    .FileType = iftAVI,
    .Probe = [](const TIEProbeHead& h) { return h.Equals(0, "RIFF") && h.Equals(8, "AVI "); },
    .ProbeOrder = 1300};

// Metafiles are rendered, not decoded: the load imports them (TImageIO::ImportMetafile).
constexpr TIEReaderDescriptor kWmfFormat{
    .FileType = iftWMF,
    .FullName = "Windows Metafile",
    .Extensions = "WMF",
    .Probe =
        [](const TIEProbeHead& h) {
          const size_t start = h.U32LE(0) == 0x9AC6CDD7 ? 22 : 0;  // placeable header
          return h.Has(start + 18) && h.U16LE(start) == 1 && h.U16LE(start + 2) == 9 && h.U16LE(start + 16) == 0;
        },
    .ProbeOrder = 1500};
constexpr TIEReaderDescriptor kEmfFormat{
    .FileType = iftEMF,
    .FullName = "Enhanced Metafile",
    .Extensions = "EMF",
    .Probe = [](const TIEProbeHead& h) { return h.Has(44) && h.U32LE(0) == 1 && h.U32LE(40) == 0x464D4520; },
    .ProbeOrder = 1600};

// ---------------------------------------------------------------------------------------------------------
// Load rules

template <class T>
vcl::TGraphicClass ClassOf() {
  return vcl::GraphicClassOf<T>();
}

const char* RefuseUnknownTiffCompression(const TIOParams& Params) {
  return Params.TIFF_Compression == ioTIFF_UNKNOWN ? "its compression is not read" : nullptr;
}

TRGB GifBackground(const TIOParams& Params) {
  return Params.GIF_FlagTranspColor ? Params.GIF_TranspColor : Params.GIF_Background;
}

bool GifViewerPosition(const TIOParams& Params, int& X, int& Y) {
  X = Params.GIF_XPos;
  Y = Params.GIF_YPos;
  return Params.GIF_RAWLoad;
}

const TIEFormatRow kRows[] = {
    {.Format = &kTiffReader,
     .Rules = {.StreamTag = "TIFF", .Counts = true, .Refuses = RefuseUnknownTiffCompression},
     .Picture = {"TIF;TIFF;FAX;G3N;G3F", "TIFF Image", ClassOf<TIETIFFImage>},
     .Detect = [](vcl::TStream& Stream, const TIEProbeHead& h) { return IsTiffStructure(Stream, h) && !IsRawHeader(h); }},
    {.Format = &kGifReader,
     .Rules = {.Kind = TIELoadKind::Compose,
               .Counts = true,
               .BackgroundOut = GifBackground,
               .ViewerPosition = GifViewerPosition,
               .Compose = IELoadGif},
     .Picture = {"GIF", "GIF Image", ClassOf<TIEGIFImage>}},
    {.Format = &kJpegReader,
     .Rules = {.StreamTag = "JFIF", .StreamTagAlways = true, .ChecksResolution = true},
     .Picture = {"JPG;JPEG;JPE", "JPEG Image", ClassOf<TIEJpegImage>},
     .Detect = [](vcl::TStream&, const TIEProbeHead& h) { return !IsRawHeader(h) && kJpegReader.Probe(h); }},
    {.Format = &kPcxReader,
     .Rules = {.StreamTag = "PCX2", .StreamTagBounds = true, .ShortStreamTag = "PCX"},
     .Picture = {"PCX", "PaintBrush", ClassOf<TIEPCXImage>}},
    {.Format = &kBmpReader, .Picture = {"DIB;RLE", "Windows Bitmap", ClassOf<TIEBMPImage>}},
    {.Format = &kBmpRawFormat, .Rules = {.Kind = TIELoadKind::None}},
    {.Format = &kIcoReader},
    {.Format = &kCurReader},
    {.Format = &kPngReader,
     .Rules = {.ChecksResolution = true,
               .BackgroundIn = [](TIOParams& Params, TRGB Background) { Params.PNG_Background = Background; },
               .BackgroundOut = [](const TIOParams& Params) { return Params.PNG_Background; }},
     .Picture = {"PNG", "Portable Network Graphics", ClassOf<TIEPNGImage>}},
    {.Format = &kDicomReader, .Rules = {.KeepsResolution = true}},
    {.Format = &kWmfFormat, .Rules = {.Kind = TIELoadKind::Metafile}},
    {.Format = &kEmfFormat, .Rules = {.Kind = TIELoadKind::Metafile}},
    {.Format = &kTgaReader, .Picture = {"TGA;TARGA;VDA;ICB;VST;PIX", "Targa Image", ClassOf<TIETGAImage>}},
    {.Format = &kPxmReader, .Picture = {"PXM;PPM;PGM;PBM;PAM", "Portable Pixmap, Greymap, Bitmap", ClassOf<TIEPXMImage>}},
    {.Format = &kWbmpReader, .Rules = {.KeepsResolution = true}},
    {.Format = &kJp2Reader,
     .Rules = {.ChecksResolution = true, .EndsOnOpenFailure = true},
     .Picture = {"JP2", "JPEG2000", ClassOf<TIEJP2Image>}},
    {.Format = &kJ2kReader,
     .Rules = {.ChecksResolution = true, .EndsOnOpenFailure = true},
     .Picture = {"J2K;JPC;J2C", "JPEG2000 Code Stream", ClassOf<TIEJ2KImage>}},
    {.Format = &kPsFormat, .Rules = {.Kind = TIELoadKind::None}},
    // The PDF adapter is registered only with a PDF renderer, which this system has not.
    {.Format = &kPdfFormat, .Rules = {.Kind = TIELoadKind::None}, .Picture = {.GraphicClass = ClassOf<TIEPDFImage>}},
    {.Format = &kDcxReader},
    {.Format = &kRawReader, .Detect = IsRawFile},
    {.Format = &kPsdReader,
     .Rules = {.Kind = TIELoadKind::Layered, .ChecksResolution = true, .ReadLayers = DecodePsd},
     .Picture = {"PSD", "Adobe PSD", ClassOf<TIEPSDImage>}},
    {.Format = &kIevFormat, .Rules = {.Kind = TIELoadKind::Vector}},
    {.Format = &kAllFormat, .Rules = {.Kind = TIELoadKind::Vector}},
    {.Format = &kLayersFormat,
     .Rules = {.Kind = TIELoadKind::None},
     .Picture = {"IEN", "Image Layers", ClassOf<TIENativeImage>}},
    {.Format = &kSvgReader},
    {.Format = &kWebpReader,
     .Rules = {.Kind = TIELoadKind::Compose,
               .Counts = true,
               .Compose =
                   [](vcl::TStream& Stream, const std::string& FileName, TIEBitmap& Target, TIOParams& IOParams,
                      TProgressRec& Progress, TIEGifFrameCache& Cache, bool UseCache) {
                     return IELoadWebp(Stream, FileName, Target, IOParams, Progress, Cache.Other, UseCache);
                   }},
     .Picture = {"WEBP", "WebP", ClassOf<TIEWebPImage>}},
    {.Format = &kHeifReader, .Picture = {"HEIC;HEIF;HIF", "HEIF Image", ClassOf<TIEHEIFImage>}},
    {.Format = &kAvifReader, .Picture = {"AVIF;AVIFS", "AVIF Image", ClassOf<TIEAVIFImage>}},
    {.Format = &kJxlReader, .Picture = {"JXL", "JPEG XL", ClassOf<TIEJXLImage>}},
    {.Format = &kJpegLsReader},
    {.Format = &kHdpFormat, .Rules = {.Kind = TIELoadKind::None}, .Listed = false, .Detect = IsHDPhoto},
    {.Format = &kAviFormat, .Rules = {.Kind = TIELoadKind::None}, .Listed = false},
    {.Format = &kQoiReader},
    {.Format = &kFarbfeldReader},
    {.Format = &kExrReader},
    {.Format = &kHdrReader},
};

const std::vector<const TIEReaderDescriptor*>& Readers() {
  static const std::vector<const TIEReaderDescriptor*> readers = [] {
    std::vector<const TIEReaderDescriptor*> list;
    for (const TIEFormatRow& row : kRows)
      if (row.Format->Decode) list.push_back(row.Format);
    return list;
  }();
  return readers;
}

}  // namespace

std::span<const TIEFormatRow> IEFormatRows() { return kRows; }

const TIEFormatRow* IEFormatRowOfType(TIOFileType FileType) {
  for (const TIEFormatRow& row : kRows)
    if (row.Format->FileType == FileType) return &row;
  return nullptr;
}

std::span<const TIEReaderDescriptor* const> IEReaders() { return Readers(); }

const TIEReaderDescriptor* IEReaderOfType(TIOFileType FileType) {
  const TIEFormatRow* row = IEFormatRowOfType(FileType);
  return row && row->Format->Decode ? row->Format : nullptr;
}

void IEReadPicture(TIOFileType FileType, vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress, TIEReadOptions Options, std::unique_ptr<TIEMask>& Mask) {
  IEInstallReaderHooks();
  const TIEReaderDescriptor* reader = IEReaderOfType(FileType);
  if (!reader) return Fail(Progress, "the format has no reader");
  if (Options.BlockSize == 0) Options.BlockSize = Stream.Size();
  const TIEDecodeLimits limits(Stream, reader->Expansion);
  reader->Decode(Stream, Bitmap, IOParams, Progress, Options, Mask);
  limits.Explain(Progress);
}

int IEFrameCount(TIOFileType FileType, vcl::TStream& Stream) {
  const TIEReaderDescriptor* reader = IEReaderOfType(FileType);
  if (!reader) return 0;
  // A null FrameCount marks a one-picture format, and the stream is not touched.
  return reader->FrameCount ? reader->FrameCount(Stream) : 1;
}

}  // namespace ie
