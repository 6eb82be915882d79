#include "imaging/io/ieformats.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "imaging/codecs/jpeg2000.h"
#include "imaging/codecs/png.h"
#include "imaging/formats/dicom.h"
#include "imaging/formats/ico.h"
#include "imaging/contract/iebytes.h"
#include "imaging/formats/pcx.h"
#include "imaging/formats/psd.h"
#include "imaging/formats/pxm.h"
#include "imaging/formats/tga.h"
#include "imaging/formats/tiffdir.h"
#include "imaging/contract/iebufstream.h"
#include "imaging/io/iewriters.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {

namespace {

using vcl::LowerCase;
using vcl::UpperCase;

// The non-empty parts of a ";"-separated list.
std::vector<std::string> SplitExtensions(const std::string& Extensions) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= Extensions.size()) {
    size_t end = Extensions.find(';', start);
    if (end == std::string::npos) end = Extensions.size();
    if (end > start) parts.push_back(Extensions.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The built-in formats are read by the input front's own entries; their read and content functions only mark
// what is possible.
void PlaceholderRead(vcl::TStream&, TIEBitmap*, TIOParams&, TProgressRec&, bool) {}
bool PlaceholderTry(vcl::TStream&, TIOFileType) { return false; }

struct TBuiltInFormat {
  TIOFileType FileType;
  const char* FullName;
  const char* Extensions;
  bool CanRead, CanWrite;
};

// Without the Windows Imaging Component the WebP entry is the only one of its group.
constexpr TBuiltInFormat kBuiltInFormats[] = {
    {iftTIFF, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N", true, true},
    {iftGIF, "GIF Image", "GIF", true, true},
    {iftJPEG, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true},
    {iftPCX, "PaintBrush", "PCX", true, true},
    {iftBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true},
    {iftBMPRAW, "Raw Bitmap", "", true, true},
    {iftICO, "Windows Icon", "ICO", true, true},
    {iftCUR, "Windows Cursor", "CUR", true, false},
    {iftPNG, "Portable Network Graphics", "PNG", true, true},
    {iftDICOM, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true},
    {iftWMF, "Windows Metafile", "WMF", true, false},
    {iftEMF, "Enhanced Metafile", "EMF", true, false},
    {iftTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true},
    {iftPXM, "Portable Pixmap", "PXM;PBM;PGM;PPM", true, true},
    {iftWBMP, "Wireless Bitmap", "WBMP", true, true},
    {iftJP2, "JPEG2000", "JP2", true, true},
    {iftJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true},
    {iftPS, "PostScript", "PS;EPS", false, true},
    {iftPDF, "Adobe PDF", "PDF;PDFA;EPDF", true, true},
    {iftDCX, "Multipage PCX", "DCX", true, true},
    {iftRAW, "Camera Raw Image",
     "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;FFF;MDC;"
     "MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
     true, false},
    {iftPSD, "Photoshop PSD", "PSD;PSB", true, true},
    {iftIEV, "Vector Objects File", "IEV", true, true},
    {iftALL, "Vector Advanced File", "ALL", true, true},
    {iftLayers, "Image Layers", "IEN;LYR", true, true},
    {iftSVG, "Scalable Vector Graphics", "SVG", true, true},
    {iftWEBP, "WebP", "WEBP", true, true},
};

// A writable format's write function writes through the writer table; where the table has no writer of the
// format yet, the write fails (the abort flag is set) instead of writing nothing as if it had worked.
template <size_t I>
void WriteBuiltIn(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  IEWriteStream(kBuiltInFormats[I].FileType, Stream, Bitmap, IOParams, Progress);
}
template <size_t... I>
constexpr std::array<TIEWriteImageStream, sizeof...(I)> BuiltInWriters(std::index_sequence<I...>) {
  return {WriteBuiltIn<I>...};
}
constexpr auto kBuiltInWriters = BuiltInWriters(std::make_index_sequence<std::size(kBuiltInFormats)>());

class TIEFileFormatList : public vcl::TObject {
 public:
  TIEFileFormatList() {
    for (size_t i = 0; i < std::size(kBuiltInFormats); ++i) {
      const TBuiltInFormat& f = kBuiltInFormats[i];
      if (f.CanRead || f.CanWrite)
        Items.push_back(std::make_unique<TIEFileFormatInfo>(f.FileType, f.FullName, f.Extensions, true, 0,
                                                            f.CanRead ? PlaceholderRead : nullptr,
                                                            f.CanWrite ? kBuiltInWriters[i] : nullptr, PlaceholderTry));
    }
  }
  std::vector<std::unique_ptr<TIEFileFormatInfo>> Items;
};

TIEFileFormatList& FileFormats() {
  std::unique_ptr<vcl::TObject>& slot = IEGlobalSettings().FileFormatsSlot();
  if (!slot) slot = std::make_unique<TIEFileFormatList>();
  return static_cast<TIEFileFormatList&>(*slot);
}

// The catch-all entry of the Windows Imaging Component takes its extensions from a setting of masks.
void RefreshWicExtensions(TIEFileFormatInfo& Info) {
  if (Info.FileType != iftWIC) return;
  std::string exts;
  for (char c : IEGlobalSettings().WICFileTypes())
    if (c != '*' && c != '.') exts += c;
  Info.Extensions = UpperCase(exts);
}

}  // namespace

TIEFileFormatInfo::TIEFileFormatInfo(TIOFileType FileType, std::string FullName, std::string Extensions,
                                     TIEReadImageStream ReadFunction, TIEWriteImageStream WriteFunction,
                                     TIETryImageStream TryFunction, TIECountImageStream CountFunction)
    : FileType(FileType), FullName(std::move(FullName)), Extensions(std::move(Extensions)),
      ReadFunction(ReadFunction), WriteFunction(WriteFunction), TryFunction(TryFunction),
      CountFunction(CountFunction) {}

TIEFileFormatInfo::TIEFileFormatInfo(TIOFileType FileType, std::string FullName, std::string Extensions,
                                     bool InternalFormat, int, TIEReadImageStream ReadFunction,
                                     TIEWriteImageStream WriteFunction, TIETryImageStream TryFunction)
    : FileType(FileType), FullName(std::move(FullName)), Extensions(std::move(Extensions)),
      InternalFormat(InternalFormat), ReadFunction(ReadFunction), WriteFunction(WriteFunction),
      TryFunction(TryFunction) {}

TIEFileFormatInfo::TIEFileFormatInfo(TIOFileType FileType, std::string FullName, std::string Extensions,
                                     const std::string&, bool InternalFormat, int DialogPage,
                                     TIEReadImageStream ReadFunction, TIEWriteImageStream WriteFunction,
                                     TIETryImageStream TryFunction)
    : TIEFileFormatInfo(FileType, std::move(FullName), std::move(Extensions), InternalFormat, DialogPage,
                        ReadFunction, WriteFunction, TryFunction) {}

std::string TIEFileFormatInfo::SuitableExtension() const {
  return LowerCase(Extensions.substr(0, Extensions.find(';')));
}

int FileFormatCount() { return static_cast<int>(FileFormats().Items.size()); }

TIEFileFormatInfo* GetFileFormat(int Index) {
  auto& items = FileFormats().Items;
  return Index >= 0 && static_cast<size_t>(Index) < items.size() ? items[Index].get() : nullptr;
}

void AddFileFormat(std::unique_ptr<TIEFileFormatInfo> Info) {
  if (Info) FileFormats().Items.push_back(std::move(Info));
}

void RemoveFileFormat(TIOFileType FileType) {
  auto& items = FileFormats().Items;
  auto it = std::find_if(items.begin(), items.end(), [&](const auto& e) { return e->FileType == FileType; });
  if (it != items.end()) items.erase(it);
}

TIEFileFormatInfo* FormatInfoOfType(TIOFileType FileType) {
  if (FileType == iftNone) return nullptr;
  for (const auto& e : FileFormats().Items)
    if (e->FileType == FileType) {
      RefreshWicExtensions(*e);
      return e.get();
    }
  return nullptr;
}

TIEFileFormatInfo* FormatInfoOfExtension(const std::string& Ext) {
  std::string ext = LowerCase(Ext);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  const std::string wicTypes = UpperCase(IEGlobalSettings().WICFileTypes()) + ";";
  if (wicTypes.find(UpperCase("." + ext + ";")) != std::string::npos) return FormatInfoOfType(iftWIC);
  for (const auto& e : FileFormats().Items) {
    RefreshWicExtensions(*e);
    for (const std::string& candidate : SplitExtensions(e->Extensions))
      if (LowerCase(candidate) == ext) return e.get();
  }
  return nullptr;
}

bool IEFilenameExtMatch(const std::string& Ext, const std::string& Masks) {
  const std::string ext = !Ext.empty() && Ext[0] == '.' ? LowerCase(Ext) : "." + LowerCase(Ext);
  const std::string masks = LowerCase(Masks);
  if (masks == "*.*" || masks == "*.*;") return true;
  if (ext.size() < 2) return false;
  return (masks + ";").find(ext + ";") != std::string::npos;
}

TIOFileType FileTypeOfExtension(const std::string& Ext) {
  if (const TIEFileFormatInfo* info = FormatInfoOfExtension(Ext)) return info->FileType;
  // Video files have no entry of their own; the input front hands them to its media readers.
  if (IEFilenameExtMatch(Ext, "*.MPEG;*.MPG;*.MP4;*.MKV")) return iftMPEG;
  if (IEFilenameExtMatch(Ext, "*.WMV")) return iftWMV;
  return iftNone;
}

std::string ExtractFileExt(const std::string& FileName) {
  const size_t name = FileName.find_last_of('/');
  const size_t dot = FileName.find_last_of('.');
  if (dot == std::string::npos || (name != std::string::npos && dot < name)) return "";
  return FileName.substr(dot);
}

TIOFileType FileTypeOfFileName(const std::string& FileName) { return FileTypeOfExtension(ExtractFileExt(FileName)); }

int ExtensionCount(TIOFileType FileType) {
  const TIEFileFormatInfo* info = FormatInfoOfType(FileType);
  return info ? static_cast<int>(SplitExtensions(info->Extensions).size()) : 0;
}

std::string ExtensionOf(TIOFileType FileType, int Index) {
  const TIEFileFormatInfo* info = FormatInfoOfType(FileType);
  if (!info || Index < 0) return "";
  const auto parts = SplitExtensions(info->Extensions);
  return static_cast<size_t>(Index) < parts.size() ? parts[Index] : "";
}

namespace {

// The first bytes of the stream, from its position, for the tests that look only at a fixed header.
class THead {
 public:
  explicit THead(std::vector<uint8_t> Bytes) : fBytes(std::move(Bytes)) {}

  bool has(size_t Count) const { return fBytes.size() >= Count; }
  uint8_t at(size_t Offset) const { return Offset < fBytes.size() ? fBytes[Offset] : 0; }
  uint16_t u16le(size_t Offset) const { return static_cast<uint16_t>(value(Offset, 2, false)); }
  uint16_t u16be(size_t Offset) const { return static_cast<uint16_t>(value(Offset, 2, true)); }
  uint32_t u32le(size_t Offset) const { return static_cast<uint32_t>(value(Offset, 4, false)); }
  uint32_t u32be(size_t Offset) const { return static_cast<uint32_t>(value(Offset, 4, true)); }
  // The characters at Offset are exactly Text (which may hold no zero byte).
  bool equals(size_t Offset, const char* Text) const {
    const size_t n = std::strlen(Text);
    return has(Offset + n) && std::memcmp(fBytes.data() + Offset, Text, n) == 0;
  }
  // Bytes From to To (both included) read as a zero-terminated text.
  std::string text(size_t From, size_t To) const {
    std::string t;
    for (size_t i = From; i <= To && i < fBytes.size() && fBytes[i] != 0; ++i) t += static_cast<char>(fBytes[i]);
    return t;
  }
  // Text occurs within the first Limit bytes.
  bool contains(const char* Text, size_t Limit) const {
    const size_t n = std::strlen(Text);
    const size_t end = std::min(Limit, fBytes.size());
    for (size_t i = 0; i + n <= end; ++i)
      if (std::memcmp(fBytes.data() + i, Text, n) == 0) return true;
    return false;
  }

 private:
  uint64_t value(size_t Offset, size_t Count, bool BigEndian) const {
    TIEByteReader r(fBytes);
    r.seek(Offset);
    return Count == 2 ? r.read_u16(BigEndian) : r.read_u32(BigEndian);
  }

  std::vector<uint8_t> fBytes;
};

constexpr size_t kHeadSize = 512;  // covers every fixed-offset test below

// Camera raw files that carry a TIFF-like or other recognisable header. The first 16 bytes are also taken as
// a zero-terminated text, whose characters are counted from 1: a signature after a zero byte is not seen.
bool IsRawHeader(const THead& h, int64_t Size) {
  if (Size <= 16 || !h.has(16)) return false;
  const std::string t = h.text(0, 15);
  const bool tiffMark = t.starts_with("MM") || t.starts_with("II");
  if (tiffMark && t.size() >= 4) {
    const std::string c34 = t.substr(2, 2);
    if (c34 == "RO" || c34 == "OR" || c34 == "RS") return true;
  }
  if (t.starts_with("FUJIFILM")) return true;
  if (t.size() >= 4 && t.substr(1, 3) == "MRM") return true;
  if (tiffMark && h.at(8) == 'C' && h.at(9) == 'R') return true;
  return tiffMark && h.at(6) == 'H' && h.at(11) == 'C' && h.at(12) == 'D' && h.at(13) == 'R';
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

// HD Photo keeps its header byte order mark and a TIFF-like first directory with tags of its own.
bool IsHDPhoto(vcl::TStream& Stream, int64_t Size, const THead& h) {
  return Size > 8 && h.equals(0, "II") && TestFirstTiffDirectory(Stream, 8, [](TIETIFFIFDReader& r) {
           for (int tag : {48256, 48257, 48129, 48320, 48321})
             if (r.FindTAG(tag) < 0) return false;
           return true;
         });
}

bool IsDicom(const THead& h) { return h.equals(128, "DICM"); }

bool IsWindowsMetafile(const THead& h) {
  const size_t start = h.u32le(0) == 0x9AC6CDD7 ? 22 : 0;  // placeable header
  return h.has(start + 18) && h.u16le(start) == 1 && h.u16le(start + 2) == 9 && h.u16le(start + 16) == 0;
}

bool IsEnhancedMetafile(const THead& h) {
  return h.has(44) && h.u32le(0) == 1 && h.u32le(40) == 0x464D4520;  // EMR_HEADER, " EMF"
}

// A JPEG start of image within the first 150 positions (files with a small prefix before the picture).
bool HasJpegStart(const THead& h) {
  for (size_t i = 0; i < 150 && h.has(i + 3); ++i)
    if (h.at(i) == 0xFF && h.at(i + 1) == 0xD8 && h.at(i + 2) == 0xFF) return true;
  return false;
}

// The tests of the formats this system reads, in their order of precedence; the first that succeeds decides.
TIOFileType DetectOwnFormats(vcl::TStream& Stream, int64_t Size, const THead& h) {
  // 12-byte stream headers written by the save side, and the old 4-byte PCX header.
  if (Size > 12 && h.text(0, 4) == "JFIF") return iftJPEG;
  if (Size > 13 && h.equals(0, "GIF")) return iftGIF;
  if (Size > 12 && h.text(0, 4) == "PCX2") return iftPCX;
  if (Size > 4 && h.text(0, 3) == "PCX") return iftPCX;
  if (Size > 128 && h.has(2) && h.at(0) == 10 && h.at(1) <= 5) return iftPCX;  // manufacturer, version
  if (Size > 12 && h.text(0, 4) == "TIFF") return iftTIFF;
  if (IsHDPhoto(Stream, Size, h)) return iftHDP;
  if (ProbeTiff(Stream) && !IsRawTiff(Stream) && !IsDicom(h)) return IsRawHeader(h, Size) ? iftRAW : iftTIFF;
  if (Size > 8 && ProbePng(Stream)) return iftPNG;
  if (IsDicom(h) || ProbeDicom(Stream)) return iftDICOM;
  if (ProbeIco(Stream)) return iftICO;
  if (ProbeCur(Stream)) return iftCUR;
  if (ProbeTga(Stream)) return iftTGA;
  if (ProbePxm(Stream)) return iftPXM;
  if (ProbeJp2(Stream)) return iftJP2;
  if (ProbeJ2k(Stream)) return iftJ2K;
  if (h.equals(0, "RIFF") && h.equals(8, "AVI ")) return iftAVI;
  if (ProbeDcx(Stream)) return iftDCX;
  if (IsWindowsMetafile(h)) return iftWMF;
  if (IsEnhancedMetafile(h)) return iftEMF;
  if (ProbePsd(Stream)) return iftPSD;
  // The vector objects, layers and vector advanced files need plug-ins (the layers file's signature is not
  // known here), so they are never recognised.
  if (!IsRawHeader(h, Size) && HasJpegStart(h)) return iftJPEG;
  if (Size > 14 && h.has(2) && h.u16le(0) == 0x4D42) return iftBMP;  // "BM"
  if (Size > 28 && h.u16le(0) == 0x4142 && h.u16le(14) == 0x4D42) return iftBMP;  // an OS/2 array of bitmaps
  // Formats of the application (and of plug-ins), each with the stream at the start.
  const int64_t start = Stream.Position();
  for (int i = 0; i < FileFormatCount(); ++i) {
    const TIEFileFormatInfo* info = GetFileFormat(i);
    if (!info || !info->TryFunction) continue;
    Stream.SetPosition(start);
    if (info->TryFunction(Stream, info->FileType)) return info->FileType;
  }
  return iftNone;
}

}  // namespace

TIOFileType DetectStreamFileType(vcl::TStream& Stream) {
  TIOFileType result = iftNone;
  try {
    TIEStreamPositionGuard guard(Stream);
    const int64_t size = Stream.Size();
    const THead head(PeekStream(Stream, kHeadSize));
    result = DetectOwnFormats(Stream, size, head);
    if (result != iftNone) return result;
    // No camera raw reader exists; the native engine, when asked for, is a failure that ends detection.
    if (IEGlobalSettings().CameraRawEngine() == ieenNative) throw EIEException(IEErrorText(11, 11005));
    // PDF, WebP, the Windows Imaging Component and archives need components that are not present.
    if (head.contains("<svg", 500)) result = iftSVG;
  } catch (...) {
    // Detection answers what it found before the failure.
  }
  return result;
}

TIOFileType DetectFileType(const std::string& FileName, int Mode) {
  std::error_code ec;
  if (FileName.empty() || !std::filesystem::is_regular_file(FileName, ec)) return iftNone;
  TIOFileType result = iftNone;
  try {
    vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    result = DetectStreamFileType(stream);
  } catch (...) {
    // A file that cannot be opened is not recognised.
  }
  const std::string ext = ExtractFileExt(FileName);
  const TIEFileFormatInfo* info = FormatInfoOfExtension(ext);
  if (info && info->FileType == iftRAW && result == iftTIFF) return iftRAW;
  if (info && info->FileType == iftRAW && result == iftWIC && Mode != 0) return iftRAW;
  if (info && !info->InternalFormat) return info->FileType;  // an application's format: the extension decides
  if (Mode == 1 && result != iftNone) {
    if (info) {
      // Icons and cursors share their content test's structure and follow the extension.
      if (result == iftICO || result == iftCUR) return info->FileType;
      return result == info->FileType ? result : iftNone;
    }
    return result == iftAVI && LowerCase(ext) == ".avi" ? result : iftNone;
  }
  if (Mode == 2 && result == iftNone && info) return info->FileType;
  return result;
}

}  // namespace ie
