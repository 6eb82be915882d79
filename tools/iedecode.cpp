// iedecode: command-line access to the picture library, one subcommand per task. The decoding subcommands
// load through TImageIO exactly as the main window does (format from the name, by content when that fails),
// into the component's own bitmap, so that an alpha channel is kept.
//
//   iedecode detect [--mode 0|1|2] FILE...
//   iedecode info [--index N] [--native] [--progress] FILE
//   iedecode convert [--index N] [--native] [--progress] FILE OUT
//
// Exit status: 0 on success, 1 when a picture could not be loaded (nothing is written), 2 for a usage error
// or a file that cannot be read or written. Every failure prints one line naming the file.
#include <png.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "imaging/io/iedump.h"
#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace {

constexpr int kExitOk = 0, kExitLoadFailed = 1, kExitFileError = 2, kExitUsage = 2;

struct TSubcommand {
  const char* Name;
  const char* Usage;
  int (*Run)(std::span<const std::string> Args);  // Args after the subcommand's name
};

int Usage();

// True when the file is a regular file that can be opened for reading (a pipe or device would block or
// never end).
bool Readable(const std::string& FileName) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(FileName, ec)) return false;
  try {
    vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int Fail(int Status, const std::string& FileName, const std::string& Reason) {
  std::fprintf(stderr, "iedecode: %s: %s\n", FileName.c_str(), Reason.c_str());
  return Status;
}

// Prints TYPE, FULLNAME and FILE, tab-separated, for every file (type 0 and an empty name when unknown).
int Detect(std::span<const std::string> Args) {
  int mode = 0;
  if (!Args.empty() && Args[0] == "--mode") {
    if (Args.size() < 2 || (Args[1] != "0" && Args[1] != "1" && Args[1] != "2")) return Usage();
    mode = Args[1][0] - '0';
    Args = Args.subspan(2);
  }
  if (Args.empty()) return Usage();
  int status = kExitOk;
  for (const std::string& file : Args) {
    if (!Readable(file)) status = Fail(kExitFileError, file, "cannot read the file");
    const ie::TIOFileType type = ie::DetectFileType(file, mode);
    const ie::TIEFileFormatInfo* info = ie::FormatInfoOfType(type);
    std::printf("%d\t%s\t%s\n", type, info ? info->FullName.c_str() : "", file.c_str());
  }
  return status;
}

// --- loading

struct TLoadOptions {
  int Index = -1;  // -1: as the name says
  bool Native = false;
  bool Progress = false;
  std::vector<std::string> Files;
};

// The options, then exactly Count file names.
bool ParseLoadOptions(std::span<const std::string> Args, size_t Count, TLoadOptions& Options) {
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string& a = Args[i];
    if (a == "--native") {
      Options.Native = true;
    } else if (a == "--progress") {
      Options.Progress = true;
    } else if (a == "--index") {
      if (++i == Args.size()) return false;
      const std::string& n = Args[i];
      const auto [end, error] = std::from_chars(n.data(), n.data() + n.size(), Options.Index);
      if (error != std::errc() || end != n.data() + n.size() || Options.Index < 0) return false;
    } else if (a.starts_with("--")) {
      return false;
    } else {
      Options.Files.push_back(a);
    }
  }
  return Options.Files.size() == Count;
}

void DrawProgress(int Percent) {
  constexpr int kWidth = 40;
  const int filled = std::clamp(Percent, 0, 100) * kWidth / 100;
  std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
               std::string(static_cast<size_t>(kWidth - filled), ' ').c_str(), Percent);
}

// Loads the first file into IO; kExitOk or the status to exit with (its message printed).
int Load(const TLoadOptions& Options, ie::TImageIO& IO) {
  const std::string& file = Options.Files[0];
  std::string path;
  int index;
  ie::SplitImageIndex(file, path, index);
  if (!Readable(path)) return Fail(kExitFileError, file, "cannot read the file");
  const std::string name = Options.Index >= 0 ? path + "::" + std::to_string(Options.Index) : file;
  IO.SetNativePixelFormat(Options.Native);
  if (Options.Progress) IO.OnProgress = [](vcl::TObject*, int Percent) { DrawProgress(Percent); };
  bool loaded;
  try {
    loaded = IO.LoadFromFile(name, true);
  } catch (const vcl::EStreamError& e) {
    if (Options.Progress) std::fputc('\n', stderr);
    return Fail(kExitFileError, file, e.Message());
  } catch (const std::exception& e) {
    if (Options.Progress) std::fputc('\n', stderr);
    return Fail(kExitLoadFailed, file, e.what());
  }
  if (Options.Progress) std::fputc('\n', stderr);
  return loaded ? kExitOk : Fail(kExitLoadFailed, file, "not a picture that can be loaded");
}

// --- info

// One JSON object, a member per line.
class TJsonWriter {
 public:
  TJsonWriter() { std::fputs("{", stdout); }
  ~TJsonWriter() { std::fputs("\n}\n", stdout); }
  void Member(const char* Key, const std::string& Value) { Raw(Key, Quote(Value)); }
  void Member(const char* Key, const char* Value) { Raw(Key, Quote(Value)); }
  void Member(const char* Key, bool Value) { Raw(Key, Value ? "true" : "false"); }
  void Member(const char* Key, int Value) { Raw(Key, std::to_string(Value)); }
  void Member(const char* Key, double Value) { Raw(Key, vcl::Format("%.10g", Value)); }
  void Member(const char* Key, const std::vector<std::string>& Values) {
    std::string list = "[";
    for (size_t i = 0; i < Values.size(); ++i) list += (i ? ", " : "") + Quote(Values[i]);
    Raw(Key, list + "]");
  }
  // An enumeration by its name; the number when the table has none.
  template <size_t N>
  void Member(const char* Key, int Value, const char* const (&Names)[N]) {
    if (Value >= 0 && static_cast<size_t>(Value) < N)
      Member(Key, Names[Value]);
    else
      Member(Key, Value);
  }

 private:
  void Raw(const char* Key, const std::string& Value) {
    std::printf("%s\n  %s: %s", fFirst ? "" : ",", Quote(Key).c_str(), Value.c_str());
    fFirst = false;
  }
  // Texts from files may hold any bytes: control characters are escaped, bytes that do not form UTF-8 are
  // taken as Latin-1.
  static std::string Quote(const std::string& Text) {
    std::string out = "\"";
    for (size_t i = 0; i < Text.size();) {
      const auto c = static_cast<unsigned char>(Text[i]);
      const size_t length = Utf8Length(Text, i);
      if (length > 1) {
        out.append(Text, i, length);
        i += length;
        continue;
      }
      if (c == '"' || c == '\\')
        out += {'\\', static_cast<char>(c)};
      else if (c < 0x20 || c >= 0x7F)
        out += vcl::Format("\\u%04x", c);
      else
        out += static_cast<char>(c);
      ++i;
    }
    return out + "\"";
  }
  // Bytes of the well-formed multi-byte UTF-8 sequence at i; 1 otherwise.
  static size_t Utf8Length(const std::string& Text, size_t i) {
    const auto c = static_cast<unsigned char>(Text[i]);
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    if (n == 1 || i + n > Text.size()) return 1;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(Text[i + k]) & 0xC0) != 0x80) return 1;
    return n;
  }
  bool fFirst = true;
};

constexpr const char* kBMPVersions[] = {"BM", "BM3", "BMOS2V1", "BMOS2V2", "V3", "V4", "V5"};
constexpr const char* kCompressions[] = {"UNCOMPRESSED", "RLE"};
constexpr const char* kTIFFCompressions[] = {"UNCOMPRESSED", "CCITT1D", "G3FAX1D", "G3FAX2D", "G4FAX", "LZW",
                                             "OLDJPEG",      "JPEG",    "PACKBITS", "ZIP",   "DEFLATE", "UNKNOWN"};
constexpr const char* kTIFFPhotometrics[] = {"WHITEISZERO", "BLACKISZERO", "RGB",   "RGBPALETTE",
                                             "TRANSPMASK",  "CMYK",        "YCBCR", "CIELAB"};
constexpr const char* kByteOrders[] = {"BigEndian", "LittleEndian"};
constexpr const char* kGIFActions[] = {"None", "DontRemove", "DrawBackground", "RestorePrev"};
constexpr const char* kJPEGColorSpaces[] = {"RGB", "GRAYLEV", "YCbCr", "CMYK", "YCbCrK"};
constexpr const char* kJ2000ColorSpaces[] = {"GRAYLEV", "RGB", "YCbCr"};

// The fields of the file's format group that tell a user about the file.
void FormatMembers(TJsonWriter& Json, ie::TIOParams& P) {
  switch (P.FileType) {
    case ie::iftBMP:
      Json.Member("BMP_Version", P.BMP_Version, kBMPVersions);
      Json.Member("BMP_Compression", P.BMP_Compression, kCompressions);
      Json.Member("BMP_HandleTransparency", P.BMP_HandleTransparency);
      break;
    case ie::iftGIF:
      Json.Member("GIF_Version", P.GIF_Version);
      Json.Member("GIF_WinWidth", P.GIF_WinWidth);
      Json.Member("GIF_WinHeight", P.GIF_WinHeight);
      Json.Member("GIF_XPos", P.GIF_XPos);
      Json.Member("GIF_YPos", P.GIF_YPos);
      Json.Member("GIF_DelayTime", P.GIF_DelayTime);
      Json.Member("GIF_Interlaced", P.GIF_Interlaced);
      Json.Member("GIF_FlagTranspColor", P.GIF_FlagTranspColor);
      Json.Member("GIF_Action", P.GIF_Action, kGIFActions);
      Json.Member("GIF_Comments", P.GIF_Comments);
      break;
    case ie::iftPCX:
    case ie::iftDCX:
      Json.Member("PCX_Version", P.PCX_Version);
      Json.Member("PCX_Compression", P.PCX_Compression, kCompressions);
      break;
    case ie::iftTGA:
      Json.Member("TGA_XPos", P.TGA_XPos);
      Json.Member("TGA_YPos", P.TGA_YPos);
      Json.Member("TGA_Compressed", P.TGA_Compressed);
      Json.Member("TGA_GrayLevel", P.TGA_GrayLevel);
      Json.Member("TGA_Descriptor", P.TGA_Descriptor);
      Json.Member("TGA_Author", P.TGA_Author);
      Json.Member("TGA_ImageName", P.TGA_ImageName);
      Json.Member("TGA_AspectRatio", P.TGA_AspectRatio);
      Json.Member("TGA_Gamma", P.TGA_Gamma);
      break;
    case ie::iftPXM: Json.Member("PXM_Comments", P.PXM_Comments); break;
    case ie::iftTIFF:
      Json.Member("TIFF_Compression", P.TIFF_Compression, kTIFFCompressions);
      Json.Member("TIFF_PhotometInterpret", P.TIFF_PhotometInterpret, kTIFFPhotometrics);
      Json.Member("TIFF_PlanarConf", P.TIFF_PlanarConf);
      Json.Member("TIFF_ByteOrder", P.TIFF_ByteOrder, kByteOrders);
      Json.Member("TIFF_BigTIFF", P.TIFF_BigTIFF);
      Json.Member("TIFF_Orientation", P.TIFF_Orientation());
      Json.Member("TIFF_DocumentName", P.TIFF_DocumentName);
      Json.Member("TIFF_ImageDescription", P.TIFF_ImageDescription);
      Json.Member("TIFF_PageName", P.TIFF_PageName);
      break;
    case ie::iftJPEG:
      Json.Member("JPEG_ColorSpace", P.JPEG_ColorSpace, kJPEGColorSpaces);
      Json.Member("JPEG_Quality", P.JPEG_Quality);
      Json.Member("JPEG_Progressive", P.JPEG_Progressive);
      break;
    case ie::iftPNG:
      Json.Member("PNG_Interlaced", P.PNG_Interlaced);
      Json.Member("PNG_TextKeys", P.PNG_TextKeys);
      Json.Member("PNG_TextValues", P.PNG_TextValues);
      break;
    case ie::iftCUR:
      Json.Member("CUR_XHotSpot", P.CUR_XHotSpot);
      Json.Member("CUR_YHotSpot", P.CUR_YHotSpot);
      break;
    case ie::iftPSD:
      Json.Member("PSD_HasMergedImage", P.PSD_HasMergedImage);
      Json.Member("PSD_LargeDocumentFormat", P.PSD_LargeDocumentFormat);
      Json.Member("PSD_HasPremultipliedAlpha", P.PSD_HasPremultipliedAlpha);
      break;
    case ie::iftDICOM:
      Json.Member("DICOM_WindowCenter", P.DICOM_WindowCenter);
      Json.Member("DICOM_WindowWidth", P.DICOM_WindowWidth);
      Json.Member("DICOM_RescaleSlope", P.DICOM_RescaleSlope);
      Json.Member("DICOM_RescaleIntercept", P.DICOM_RescaleIntercept);
      break;
    case ie::iftJP2:
    case ie::iftJ2K: Json.Member("J2000_ColorSpace", P.J2000_ColorSpace, kJ2000ColorSpaces); break;
    default: break;
  }
}

// Prints the result of the load and the parameters read, also when the load failed.
int Info(std::span<const std::string> Args) {
  TLoadOptions options;
  if (!ParseLoadOptions(Args, 1, options)) return Usage();
  ie::TImageIO io;
  const int status = Load(options, io);
  if (status == kExitFileError) return status;
  ie::TIOParams& p = io.Params();
  ie::TIEBitmap& bitmap = *io.IEBitmap();
  const ie::TIEFileFormatInfo* format = ie::FormatInfoOfType(p.FileType);
  TJsonWriter json;
  json.Member("File", options.Files[0]);
  json.Member("Loaded", status == kExitOk);
  json.Member("FileType", p.FileType);
  json.Member("Format", format ? format->FullName : "");
  json.Member("Width", p.Width());
  json.Member("Height", p.Height());
  json.Member("PixelFormat", ie::IEPixelFormatName(bitmap.PixelFormat()));
  json.Member("BitsPerSample", p.BitsPerSample);
  json.Member("SamplesPerPixel", p.SamplesPerPixel);
  json.Member("DpiX", p.DpiX());
  json.Member("DpiY", p.DpiY());
  json.Member("ImageIndex", p.ImageIndex());
  json.Member("ImageCount", p.ImageCount());
  json.Member("Alpha", bitmap.HasAlphaChannel());
  FormatMembers(json, p);
  return status;
}

// --- convert

// 8 or 16 bits per sample, grey or RGB, with or without alpha. libpng reports errors by a long jump back
// here, so nothing with a destructor is made after setjmp.
bool WritePng(const ie::TIEDumpImage& Image, FILE* File) {
  static constexpr int kColorTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                        PNG_COLOR_TYPE_RGB_ALPHA};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  const size_t rowBytes = static_cast<size_t>(Image.Width) * Image.Channels * (Image.BitDepth / 8);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, File);
  png_set_IHDR(png, info, static_cast<png_uint_32>(Image.Width), static_cast<png_uint_32>(Image.Height),
               Image.BitDepth, kColorTypes[Image.Channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (Image.BitDepth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  for (int y = 0; y < Image.Height; ++y)
    png_write_row(png, const_cast<png_bytep>(Image.Samples.data() + static_cast<size_t>(y) * rowBytes));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool WriteFile(const ie::TIEDumpImage& Image, const std::string& Out) {
  FILE* file = std::fopen(Out.c_str(), "wb");
  if (!file) return false;
  const std::string ext = ie::ExtractFileExt(Out);
  bool written;
  if (ie::IEFilenameExtMatch(ext, "*.pam")) {
    const std::string pam = ie::IEDumpToPAM(Image);
    written = std::fwrite(pam.data(), 1, pam.size(), file) == pam.size();
  } else {
    written = WritePng(Image, file);
  }
  written = std::fclose(file) == 0 && written;
  if (!written) std::remove(Out.c_str());
  return written;
}

// Writes the decoded picture, alpha channel included, as PNG, or as PAM when OUT ends in ".pam".
int Convert(std::span<const std::string> Args) {
  TLoadOptions options;
  if (!ParseLoadOptions(Args, 2, options)) return Usage();
  ie::TImageIO io;
  if (const int status = Load(options, io); status != kExitOk) return status;
  ie::TIEDumpImage image;
  if (!ie::IEDumpImage(*io.IEBitmap(), image)) return Fail(kExitLoadFailed, options.Files[0], "the picture is empty");
  if (!WriteFile(image, options.Files[1])) return Fail(kExitFileError, options.Files[1], "cannot write the file");
  return kExitOk;
}

constexpr TSubcommand kSubcommands[] = {
    {"detect", "detect [--mode 0|1|2] FILE...   format of each file by content (mode 1: confirmed by the "
               "extension, 2: extension as fallback)",
     Detect},
    {"info", "info [--index N] [--native] [--progress] FILE   loads the file and prints the result and the "
             "parameters read as JSON",
     Info},
    {"convert", "convert [--index N] [--native] [--progress] FILE OUT   loads the file and writes the picture "
                "as PNG, or as PAM when OUT ends in .pam",
     Convert},
};

int Usage() {
  std::fprintf(stderr, "usage: iedecode COMMAND ARGS...\ncommands:\n");
  for (const TSubcommand& c : kSubcommands) std::fprintf(stderr, "  %s\n", c.Usage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return Usage();
  for (const TSubcommand& c : kSubcommands)
    if (args[0] == c.Name) return c.Run(std::span(args).subspan(1));
  return Usage();
}
