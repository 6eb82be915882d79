// iedecode: command-line access to the picture library, one subcommand per task. The decoding subcommands
// load through TImageIO exactly as the main window does (format from the name, by content when that fails),
// into the component's own bitmap, so that an alpha channel is kept. `iedecode --help` prints the usage.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/ieinfo.h"
#include "imaging/io/ieoutput.h"
#include "imaging/io/ielayerread.h"
#include "imaging/io/iereaders.h"
#include "imaging/io/iestreamconvert.h"
#include "imaging/io/iewriters.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/iepixelbudget.h"
#include "imaging/model/ieresample.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace {

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

constexpr const char* kUsage =
    "usage: iedecode COMMAND [OPTION]... FILE...\n"
    "\n"
    "Commands:\n"
    "  detect [--mode 0|1|2] FILE...\n"
    "      The format of each file by its content, a line per file: the type number, the format's name and\n"
    "      the file (0 and an empty name when unknown). Mode 1: only when the extension agrees; mode 2: the\n"
    "      extension when the content says nothing.\n"
    "  info [--index N] [--decode] [--native] [--all] [--progress] [--max-pixels N] [--threads N]\n"
    "       [--width W] [--height H] FILE...\n"
    "      Prints what each file says of its picture as JSON, from its header (no pixel data is read): the\n"
    "      format found by content, size, samples, frame count, resolution when the file states one, and the\n"
    "      fields and metadata the reader found; for a layered document (PSD) its layers. --decode decodes the\n"
    "      pixels too: \"Decoded\" says whether they decode, and the pixel format and alpha channel follow.\n"
    "      --all prints the whole parameters record instead, defaults included. One file gives an object with\n"
    "      a member per line, several files an object per line.\n"
    "  convert [OPTION]... FILE OUT\n"
    "      Loads FILE and writes the picture to OUT, in the format that OUT's extension (or --to) names,\n"
    "      keeping its depth and alpha where the format can hold them. FILE '-' is standard input, OUT '-'\n"
    "      standard output (give --to). An OUT with a number pattern (out-%03d.png) writes every frame or\n"
    "      page to a file of its own; --frames writes them all into one file where the format holds several\n"
    "      (GIF, WebP, TIFF). Where the reader and the writer take rows in order, the rows pass from one to\n"
    "      the other without the whole picture in memory; a grey picture is written as grey where OUT's\n"
    "      format holds grey.\n"
    "  convert [OPTION]... [-j N] --outdir DIR --to FORMAT FILE...\n"
    "      Converts every FILE into DIR, named after it with FORMAT's extension, N files at a time (by\n"
    "      default as many as there are cores), and ends with a list of the files that failed.\n"
    "  --version\n"
    "      Prints the version.\n"
    "  help\n"
    "      Prints this text (also --help, -h).\n"
    "\n"
    "Options:\n"
    "  --index N     frame or page N, counted from 0 (a file name may also end in ::N)\n"
    "  --native      keep the file's own pixel format (16-bit samples, CMYK, float grey) where the\n"
    "                reader can\n"
    "  --cms         colour management while loading: rows in a colour space that the file's own ICC\n"
    "                profile describes are converted through it to sRGB\n"
    "  --progress    a progress bar on standard error (for a batch also shown when that is a terminal)\n"
    "  --max-pixels N  the most pixels one load may hold, alpha channels and animation screens included\n"
    "                (default 1073741824, that is 2^30; 0: no limit). Whatever the limit, a file that declares\n"
    "                a picture larger than its data could code is refused as damaged\n"
    "  --threads N   decoder threads of one picture (JPEG 2000; default one per core)\n"
    "  --exposure N  stops of exposure for pictures of linear light (OpenEXR, Radiance HDR) before the sRGB\n"
    "                curve: +1 doubles the light, -1 halves it (default 0)\n"
    "  --layer NAME  of a layered document (PSD), the layer of that name, in its own rectangle, instead of\n"
    "                the merged picture\n"
    "  --to FORMAT   the output format: png, jpeg, tiff, gif, webp, avif, heic, jxl, pam, ppm, pgm, pnm or\n"
    "                bmp (or one of their extensions). PNG, TIFF, JPEG XL and PAM keep every sample and the\n"
    "                alpha channel; PPM is RGB, PGM grey, PNM either; BMP, GIF and JPEG have 8 bits per\n"
    "                sample. HEIC needs a build with x265 (GPL), which is off by default\n"
    "  -q, --quality N  1 to 100: the quality of a lossy coding (JPEG: default the file's own; WebP 75,\n"
    "                AVIF 50, JPEG XL distance 1);\n"
    "                for PNG the zlib level (tens) and row filter (units)\n"
    "  --lossless    a lossless coding where the format has both (WebP, AVIF, JPEG XL)\n"
    "  --depth 8|16  bits per sample of the output (default the picture's own)\n"
    "  --subsampling 444|422|420  chroma subsampling of JPEG (default 420)\n"
    "  --progressive progressive JPEG, interlaced PNG and GIF\n"
    "  --compression NAME  TIFF's coding: lzw (default, with the predictor), deflate, packbits, none, or g4\n"
    "                for bilevel pictures (their default)\n"
    "  --restart N   JPEG: a restart marker after every N rows of blocks (a damaged file loses less)\n"
    "  --tile WxH    TIFF: tiles of W x H pixels (multiples of 16) instead of strips\n"
    "  --strip       leave out the ICC profile, EXIF and XMP (kept by default)\n"
    "  --auto-orient turn the picture upright by its EXIF or TIFF orientation and write orientation 1\n"
    "  --resize WxH|Wx|xH|N%  resample (Lanczos-3, premultiplied alpha) to fit within W x H, keeping the\n"
    "                aspect ratio, or by N percent\n"
    "  --frames      every frame or page into one output (see above)\n"
    "  --json        a JSON line on standard output for each file written: its format, size and bytes\n"
    "  --partial     a picture damaged part-way is written as far as its rows decoded (the readers of PNG\n"
    "                and PSD tell how far), with a message saying how many; the exit status stays 1\n"
    "  --outdir DIR  the folder that a batch writes into (it must exist)\n"
    "  -j N          convert N files at a time\n"
    "  --width W     metafiles (WMF, EMF) are rendered W pixels wide; with --height too, within W x H\n"
    "                keeping the aspect ratio; alone, the height follows the aspect ratio\n"
    "  --height H    metafiles are rendered H pixels high (see --width)\n"
    "  --raw-preview camera raw files (DNG, CR2, NEF...): the preview the camera embedded (mostly a JPEG,\n"
    "                8 bits) instead of the full picture demosaiced with the camera's white balance\n"
    "\n"
    "An output is written completely or not at all: a regular file through a temporary file in its folder,\n"
    "renamed over OUT at the end; a device or a pipe directly.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  a file could not be read, recognised, decoded or written (with several files: at least one)\n"
    "  2  a usage error: an unknown command or option, a missing or bad argument, an unknown output format\n";

void Message(const std::string& Subject, const std::string& Text) {
  std::fprintf(stderr, "iedecode: %s%s%s\n", Subject.c_str(), Subject.empty() ? "" : ": ", Text.c_str());
}

int UsageError(const std::string& Text) {
  Message("", Text);
  std::fputs("Run 'iedecode --help' for the usage.\n", stderr);
  return kExitUsage;
}

// --- command lines

struct TOptions {
  int Mode = 0;    // detect
  int Index = -1;  // -1: as the name says
  bool Native = false, Progress = false, All = false, Cms = false;
  bool Decode = false;  // info: decode the pixels too
  const ie::TIEWriterDescriptor* To = nullptr;  // the output format that --to names
  std::string OutDir;
  std::string Layer;  // of a layered document
  int Jobs = 0;  // 0: one per core
  std::optional<int64_t> MaxPixels;
  int Threads = 0;  // decoder threads of one load; 0: one per core
  std::optional<double> Exposure;  // stops for pictures of linear light
  int Width = 0, Height = 0;  // metafiles: the size to render at (0: its own, or from the other side)
  // convert
  ie::TIEWriteOptions Write;
  bool Converting = false;  // a missing frame fails
  bool AutoOrient = false, Frames = false, Json = false;
  bool Partial = false;  // a damaged picture: write the rows that decoded
  bool RawPreview = false;  // camera raw: the embedded preview instead of the demosaiced picture
  int ResizeWidth = 0, ResizeHeight = 0, ResizePercent = 0;  // 0: not given
  std::vector<std::string> Files;
};

bool ParseInt(const std::string& Text, int Min, int& Value) {
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return error == std::errc() && end == Text.data() + Text.size() && Value >= Min;
}

// "WxH", both multiples of 16 (as TIFF requires of tiles) from 16 to 65536.
bool ParseTile(const std::string& Text, ie::TIEWriteOptions& Write) {
  const size_t x = Text.find('x');
  int w = 0, h = 0;
  if (x == std::string::npos || !ParseInt(Text.substr(0, x), 16, w) || !ParseInt(Text.substr(x + 1), 16, h)) return false;
  if (w % 16 || h % 16 || w > 65536 || h > 65536) return false;
  Write.TileWidth = w;
  Write.TileHeight = h;
  return true;
}

// "WxH", "Wx", "xH" (pixels from 1) or "N%" (from 1).
bool ParseResize(const std::string& Text, TOptions& Options) {
  if (Text.ends_with('%')) return ParseInt(Text.substr(0, Text.size() - 1), 1, Options.ResizePercent);
  const size_t x = Text.find('x');
  if (x == std::string::npos || (x == 0 && x + 1 == Text.size())) return false;
  return (x == 0 || ParseInt(Text.substr(0, x), 1, Options.ResizeWidth)) &&
         (x + 1 == Text.size() || ParseInt(Text.substr(x + 1), 1, Options.ResizeHeight));
}

// The options a command allows, then its files; an error text for a bad command line.
std::optional<std::string> ParseOptions(std::span<const std::string> Args, std::initializer_list<const char*> Allowed,
                                        TOptions& Options) {
  bool filesOnly = false;
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string& a = Args[i];
    if (filesOnly || a == "-" || !a.starts_with("-")) {
      Options.Files.push_back(a);
      continue;
    }
    if (a == "--") {
      filesOnly = true;
      continue;
    }
    if (std::find_if(Allowed.begin(), Allowed.end(), [&](const char* o) { return a == o; }) == Allowed.end())
      return "unknown option '" + a + "'";
    const std::pair<const char*, bool*> flags[] = {
        {"--native", &Options.Native},           {"--progress", &Options.Progress},
        {"--all", &Options.All},                 {"--cms", &Options.Cms},
        {"--lossless", &Options.Write.Lossless}, {"--progressive", &Options.Write.Progressive},
        {"--auto-orient", &Options.AutoOrient},  {"--frames", &Options.Frames},
        {"--json", &Options.Json},                {"--partial", &Options.Partial},
        {"--decode", &Options.Decode},           {"--raw-preview", &Options.RawPreview},
    };
    if (const auto* f = std::find_if(std::begin(flags), std::end(flags), [&](const auto& f) { return a == f.first; });
        f != std::end(flags)) {
      *f->second = true;
      continue;
    }
    if (a == "--strip") {
      Options.Write.Metadata = false;
      continue;
    }
    if (++i == Args.size()) return "option '" + a + "' needs a value";
    const std::string& v = Args[i];
    if (a == "--mode") {
      if (v != "0" && v != "1" && v != "2") return "--mode takes 0, 1 or 2, not '" + v + "'";
      Options.Mode = v[0] - '0';
    } else if (a == "--index") {
      if (!ParseInt(v, 0, Options.Index)) return "--index takes a frame number from 0, not '" + v + "'";
    } else if (a == "--width" || a == "--height") {
      if (!ParseInt(v, 1, a == "--width" ? Options.Width : Options.Height))
        return a + " takes a number of pixels from 1, not '" + v + "'";
    } else if (a == "-j") {
      if (!ParseInt(v, 1, Options.Jobs)) return "-j takes a number of files from 1, not '" + v + "'";
    } else if (a == "--to") {
      Options.To = ie::IEWriterOfName(v);
      if (!Options.To) return "unknown output format '" + v + "' (known: " + ie::IEWriterNames() + ")";
    } else if (a == "--threads") {
      if (!ParseInt(v, 1, Options.Threads)) return "--threads takes a number of threads from 1, not '" + v + "'";
    } else if (a == "--max-pixels") {
      int64_t n = 0;
      const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (error != std::errc() || end != v.data() + v.size() || n < 0)
        return "--max-pixels takes a number of pixels from 0, not '" + v + "'";
      Options.MaxPixels = n;
    } else if (a == "--exposure") {
      double stops = 0;
      const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), stops);
      if (error != std::errc() || end != v.data() + v.size() || !(stops >= -64 && stops <= 64))
        return "--exposure takes a number of stops from -64 to 64, not '" + v + "'";
      Options.Exposure = stops;
    } else if (a == "--outdir") {
      Options.OutDir = v;
    } else if (a == "--layer") {
      if (v.empty()) return "--layer takes the name of a layer";
      Options.Layer = v;
    } else if (a == "-q" || a == "--quality") {
      if (!ParseInt(v, 1, Options.Write.Quality) || Options.Write.Quality > 100)
        return a + " takes a quality from 1 to 100, not '" + v + "'";
    } else if (a == "--depth") {
      if (v != "8" && v != "16") return "--depth takes 8 or 16, not '" + v + "'";
      Options.Write.Depth = v == "8" ? 8 : 16;
    } else if (a == "--subsampling") {
      const std::pair<const char*, ie::TIEChroma> names[] = {
          {"444", ie::TIEChroma::s444}, {"4:4:4", ie::TIEChroma::s444}, {"422", ie::TIEChroma::s422},
          {"4:2:2", ie::TIEChroma::s422}, {"420", ie::TIEChroma::s420}, {"4:2:0", ie::TIEChroma::s420}};
      const auto* n = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return v == n.first; });
      if (n == std::end(names)) return "--subsampling takes 444, 422 or 420, not '" + v + "'";
      Options.Write.Subsampling = n->second;
    } else if (a == "--compression") {
      Options.Write.Compression = vcl::LowerCase(v);
    } else if (a == "--restart") {
      if (!ParseInt(v, 1, Options.Write.RestartRows) || Options.Write.RestartRows > 65535)
        return "--restart takes a number of block rows from 1 to 65535, not '" + v + "'";
    } else if (a == "--tile") {
      if (!ParseTile(v, Options.Write)) return "--tile takes WxH, multiples of 16 up to 65536, not '" + v + "'";
    } else if (a == "--resize") {
      if (!ParseResize(v, Options)) return "--resize takes WxH, Wx, xH or N%, not '" + v + "'";
    }
  }
  return std::nullopt;
}

// --- input files

// Why the file cannot be read as a picture; nothing when it can be.
std::optional<std::string> InputProblem(const std::string& Path) {
  struct stat st {};
  if (stat(Path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";  // a pipe or a device would block or never end
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  if (st.st_size == 0) return "the file is empty";
  return std::nullopt;
}

// The format by content; 0 when none or the file cannot be read.
ie::TIOFileType ContentType(const std::string& Path) {
  try {
    return ie::DetectFileType(Path, 0);
  } catch (const std::exception&) {
    return 0;
  }
}

// Frames or pages of the file as its reader counts them; 0 when unknown.
int FrameCount(const std::string& Path, ie::TIOFileType Type) {
  try {
    vcl::TFileStream stream(Path, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    return ie::IEFrameCount(Type, stream);
  } catch (const std::exception&) {
    return 0;
  }
}

// The layer records (no pixels) of a layered document as its reader finds them, first at the bottom; empty
// for other files or when they cannot be read.
ie::TIELayerList DocumentLayers(const std::string& Path) {
  try {
    vcl::TFileStream stream(Path, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    return ie::IEReadDocumentLayerRecords(stream);
  } catch (const std::exception&) {
    return {};
  }
}

// Prints TYPE, FULLNAME and FILE, tab-separated, for every file (type 0 and an empty name when unknown).
int Detect(std::span<const std::string> Args) {
  TOptions options;
  if (auto error = ParseOptions(Args, {"--mode"}, options)) return UsageError(*error);
  if (options.Files.empty()) return UsageError("detect needs at least one file");
  int status = kExitOk;
  for (const std::string& file : options.Files) {
    if (auto problem = InputProblem(file)) {
      Message(file, *problem);
      status = kExitFailed;
    }
    ie::TIOFileType type = 0;
    try {
      type = ie::DetectFileType(file, options.Mode);
    } catch (const std::exception&) {
    }
    std::printf("%d\t%s\t%s\n", type, ie::IEFormatName(type).c_str(), file.c_str());
  }
  return status;
}

// --- loading

// Pictures whose file states no resolution get 0 rather than the usual default, so that what remains is
// what the file said.
void OnlyStatedResolution() {
  ie::IEGlobalSettings().SetDefaultDpiX(0);
  ie::IEGlobalSettings().SetDefaultDpiY(0);
}

void DrawBar(int Percent, const std::string& Suffix = "") {
  constexpr int kWidth = 40;
  const int filled = std::clamp(Percent, 0, 100) * kWidth / 100;
  std::fprintf(stderr, "\r[%s%s] %3d%%%s", std::string(static_cast<size_t>(filled), '#').c_str(),
               std::string(static_cast<size_t>(kWidth - filled), ' ').c_str(), Percent, Suffix.c_str());
}

struct TLoaded {
  std::string Path;            // the file without its "::N"
  int Requested = 0;           // the frame asked for
  ie::TIOFileType Content = 0;  // the format by content
  bool Ok = false;
  bool Decoded = false;        // the pixels were decoded (not a parameters-only read)
};

// Whether a load refuses the picture that a header read found, before any pixel data: no picture, one larger
// than the file's data could code, a coding the format's rules refuse. The load then says why.
bool LoadRefuses(ie::TIOParams& Params, const std::string& Path) {
  const ie::TIEFormatRow* row = ie::IEFormatRowOfType(Params.FileType);
  if (!row || (row->Rules.Refuses && row->Rules.Refuses(Params))) return true;
  if (row->Rules.Kind != ie::TIELoadKind::Read) return false;  // frames, layers and drawings have their own sizes
  if (Params.Width() <= 0 || Params.Height() <= 0) return true;
  std::error_code error;
  const auto bytes = static_cast<double>(std::filesystem::file_size(Path, error));
  const double expansion = row->Format ? row->Format->Expansion : 0;
  return !error && expansion > 0 && double(Params.Width()) * Params.Height() > bytes * expansion;
}

// Loads File into IO, or with ParamsOnly reads only what its header says (no pixel data is read); the reason
// when it failed (a malformed "::N" among them). A frame beyond the last one is a failure of a conversion, a
// warning on stderr otherwise.
std::optional<std::string> Load(const std::string& File, const TOptions& Options, ie::TImageIO& IO, TLoaded& Out,
                                bool ParamsOnly = false) {
  ie::SplitImageIndex(File, Out.Path, Out.Requested);
  if (const size_t at = File.find("::"); at != std::string::npos) {
    const std::string n = File.substr(at + 2);
    if (n.empty() || n.size() > 9 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "'" + n + "' after '::' is not a frame number";
  }
  if (auto problem = InputProblem(Out.Path)) return problem;
  if (Options.Index >= 0) Out.Requested = Options.Index;
  const std::string name = Options.Index >= 0 ? Out.Path + "::" + std::to_string(Options.Index) : File;
  IO.SetNativePixelFormat(Options.Native);
  IO.Params().SetEnableAdjustOrientation(Options.AutoOrient);
  IO.Params().PSD_SelectLayer = Options.Layer;
  IO.Params().RAW_GetEmbeddedJpeg = Options.RawPreview;
  if (Options.Width > 0 || Options.Height > 0) {
    IO.Params().AutoScaleImport = true;
    IO.Params().LoadToWidth = Options.Width;
    IO.Params().LoadToHeight = Options.Height;
  }
  if (Options.Progress && !ParamsOnly) IO.OnProgress = [](vcl::TObject*, int Percent) { DrawBar(Percent); };
  std::optional<std::string> thrown;
  bool refused = false;  // a header that a load refuses (a TIFF of an unknown compression)
  const ie::TIEPixelBudgetScope watch(0);  // no limit of its own: it sees whether a limit refused the picture
  try {
    if (ParamsOnly) {
      IO.Params().SetImageIndex(Out.Requested);
      // By content, the extension when the content says nothing (as a load does).
      Out.Content = ContentType(Out.Path);
      Out.Ok = IO.ParamsFromFile(Out.Path, Out.Content ? Out.Content : ie::iftNone);
      refused = Out.Ok && LoadRefuses(IO.Params(), Out.Path);
    } else {
      Out.Ok = IO.LoadFromFile(name, true);
      Out.Decoded = Out.Ok;
    }
  } catch (const std::bad_alloc&) {
    thrown = "out of memory";
  } catch (const vcl::Exception& e) {
    thrown = e.Message();
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  if (Options.Progress && !ParamsOnly) std::fputc('\n', stderr);
  if (!ParamsOnly) Out.Content = ContentType(Out.Path);
  if (thrown) {
    Out.Ok = false;
    return thrown;
  }
  // The load says why it refuses a header (its reader fails before any pixel data). A frame past the last
  // one: what a load does then (read another frame, or nothing) takes the load.
  if (refused) return Load(File, Options, IO, Out, false);
  if (ParamsOnly && Out.Requested > 0 && Out.Content)
    if (const int count = FrameCount(Out.Path, Out.Content); count > 0 && Out.Requested >= count)
      return Load(File, Options, IO, Out, false);
  const auto noSuchFrame = [&](int Count) {
    return "there is no frame " + std::to_string(Out.Requested) + " (the file has " + std::to_string(Count) + ")";
  };
  if (!Out.Ok) {
    if (Out.Content == 0) return "format not recognised";
    if (!Options.Layer.empty() && Out.Content == ie::iftPSD) {
      const ie::TIELayerList layers = DocumentLayers(Out.Path);
      if (std::none_of(layers.begin(), layers.end(), [&](const auto& l) { return l->Name == Options.Layer; }))
        return "there is no layer named '" + Options.Layer + "'";
    }
    const int count = Out.Requested > 0 ? FrameCount(Out.Path, Out.Content) : 0;
    if (count > 0 && Out.Requested >= count) return noSuchFrame(count);
    const std::string known = ie::IEFormatName(Out.Content);
    const std::string format = known.empty() ? "file type " + std::to_string(Out.Content) : known;
    const ie::TIEFormatRow* row = ie::IEFormatRowOfType(Out.Content);
    if (!row || !row->Reads()) return "recognised as " + format + ", which is not read";
    if (const int64_t limit = watch.Budget().RefusedBy()) {
      const int64_t setting = ie::IEGlobalSettings().MaxLoadPixels();
      if (setting > 0 && limit >= setting)
        return "recognised as " + format + ", but the picture needs more than the limit of " +
               std::to_string(setting) + " pixels (see --max-pixels)";
    }
    std::string reason = IO.FailureReason();
    if (reason.empty() && watch.Budget().RefusedBy()) reason = "it declares a picture larger than its data could hold";
    // A valid file of a kind the reader does not read says so ("12-bit CMYK is not read"): it is not damaged.
    if (reason.ends_with(" not read")) return "recognised as " + format + ", but " + reason;
    return "recognised as " + format + " but damaged" + (reason.empty() ? "" : ": " + reason);
  }
  // A page past the last one reads nothing (TIFF).
  if (Out.Requested > 0 && IO.IEBitmap() && IO.IEBitmap()->Width() == 0) {
    const int frames = FrameCount(Out.Path, Out.Content);
    if (frames > 0 && Out.Requested >= frames) return noSuchFrame(frames);
  }
  if (!Options.Layer.empty() && IO.Params().FileType != ie::iftPSD) return std::string("the file has no layers");
  // The library reads another frame then: the one the record names, or else the last. A conversion fails
  // rather than write a frame that was not asked for; info says which one it shows.
  const int count = IO.Params().ImageCount(), read = IO.Params().ImageIndex();
  if (Out.Requested > 0 && count > 0 && Out.Requested >= count) {
    if (Options.Converting) {
      Out.Ok = false;
      return noSuchFrame(count);
    }
    Message(File, "warning: " + noSuchFrame(count) + "; frame " + std::to_string(read < count ? read : count - 1) +
                      " was read");
  }
  return std::nullopt;
}

// --- info

// What the read found, as JSON: the fields of the library's report after the file's name and whether it was
// read (and, with --decode, decoded).
void PrintInfo(const std::string& File, const TLoaded& Loaded, ie::TImageIO& IO, const TOptions& Options,
               bool OneLine) {
  ie::TIEInfoFields fields = {{"File", File}, {"Loaded", Loaded.Ok}};
  if (Options.Decode) fields.emplace_back("Decoded", Loaded.Decoded);
  const ie::TIEInfoFields read = ie::IEInfoFields({.Params = IO.Params(),
                                                   .Bitmap = Loaded.Decoded ? IO.IEBitmap() : nullptr,
                                                   .Path = Loaded.Path,
                                                   .Content = Loaded.Content,
                                                   .Ok = Loaded.Ok,
                                                   .All = Options.All});
  fields.insert(fields.end(), read.begin(), read.end());
  std::printf("%s\n", ie::IEInfoJson(fields, OneLine).c_str());
}

// Prints what each file says, also when it could not be read. Without --decode only the parameters are read,
// never the pixel data; with it the picture is decoded too, and a file whose pixels do not decode fails (its
// header fields still reported).
int Info(std::span<const std::string> Args) {
  TOptions options;
  if (auto error = ParseOptions(Args, {"--index", "--native", "--all", "--progress", "--max-pixels", "--threads",
                                       "--width", "--height", "--decode", "--raw-preview", "--exposure"},
                                options))
    return UsageError(*error);
  if (options.MaxPixels) ie::IEGlobalSettings().SetMaxLoadPixels(*options.MaxPixels);
  if (options.Threads) ie::IEGlobalSettings().SetJPEG2000Threads(options.Threads);
  if (options.Exposure) ie::IEGlobalSettings().SetDisplayExposure(*options.Exposure);
  if (options.Files.empty()) return UsageError("info needs at least one file");
  if (!options.All) OnlyStatedResolution();
  int status = kExitOk;
  for (const std::string& file : options.Files) {
    auto io = std::make_unique<ie::TImageIO>();
    TLoaded loaded;
    auto reason = Load(file, options, *io, loaded, !options.Decode);
    if (reason && options.Decode) {
      // The pixels do not decode: what the header says is still reported.
      auto header = std::make_unique<ie::TImageIO>();
      TLoaded read;
      if (!Load(file, options, *header, read, true)) {
        io = std::move(header);
        loaded = read;
      }
    }
    if (reason) {
      Message(file, *reason);
      status = kExitFailed;
    }
    PrintInfo(file, loaded, *io, options, options.Files.size() > 1);
    std::fflush(stdout);
  }
  return status;
}

// --- convert

struct TConversion {
  std::string In, Out;
  const ie::TIEWriterDescriptor* Writer;
};

// Standard input as a file that the library can open: copied once into an unnamed temporary file, which
// vanishes with the process, and opened again through /proc.
std::optional<std::string> StdinFile(std::string& Path) {
  static std::string path, problem;
  static bool done = false;
  if (!done) {
    done = true;
    const char* dir = std::getenv("TMPDIR");
    const int fd = open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      problem = std::string("standard input cannot be held: ") + std::strerror(errno);
    } else {
      char buffer[65536];
      ssize_t n;
      while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || write(fd, buffer, static_cast<size_t>(n)) != n) {
          problem = std::string("standard input cannot be held: ") + std::strerror(errno);
          break;
        }
      }
      path = "/proc/self/fd/" + std::to_string(fd);
    }
  }
  Path = path;
  if (!problem.empty()) return problem;
  return std::nullopt;
}

// The file that a name opens: standard input's copy for "-" (with a frame number after it), else the name.
std::optional<std::string> InputName(const std::string& Name, std::string& Opened) {
  Opened = Name;
  if (Name != "-" && !Name.starts_with("-::")) return std::nullopt;
  std::string path;
  if (auto problem = StdinFile(path)) return problem;
  Opened = path + Name.substr(1);
  return std::nullopt;
}

// An output name with a frame number pattern (out-%03d.png): one file per frame.
bool HasFramePattern(const std::string& Name) {
  const size_t at = Name.find('%');
  if (at == std::string::npos) return false;
  size_t i = at + 1;
  while (i < Name.size() && Name[i] >= '0' && Name[i] <= '9') ++i;
  return i < Name.size() && Name[i] == 'd';
}

std::string FrameName(const std::string& Pattern, int Frame) {
  const size_t at = Pattern.find('%');
  size_t i = at + 1;
  int width = 0;
  while (Pattern[i] >= '0' && Pattern[i] <= '9') width = std::min(width * 10 + (Pattern[i++] - '0'), 20);
  std::string number = std::to_string(Frame);
  if (static_cast<int>(number.size()) < width) number.insert(0, static_cast<size_t>(width) - number.size(), '0');
  return Pattern.substr(0, at) + number + Pattern.substr(i + 1);
}

// The loaded picture as the options shape it: upright orientation recorded, resampled.
std::optional<std::string> Shape(ie::TImageIO& IO, const TOptions& Options) {
  ie::TIEBitmap& bitmap = *IO.IEBitmap();
  if (bitmap.IsEmpty()) return std::string("the picture is empty");
  if (Options.AutoOrient) IO.Params().SetEXIF_Orientation(1);  // the reader turned it
  // With colour management the rows are sRGB now: the file's profile describes them no longer.
  if (Options.Cms && IO.Params().InputICCProfile_Assigned()) IO.Params().InputICCProfile()->Clear();
  ie::IEGreyFromRgb(bitmap, IO.Params());
  if (!Options.ResizePercent && !Options.ResizeWidth && !Options.ResizeHeight) return std::nullopt;
  const double w = bitmap.Width(), h = bitmap.Height();
  double scale = Options.ResizePercent / 100.0;
  if (!Options.ResizePercent) {
    const double sx = Options.ResizeWidth ? Options.ResizeWidth / w : INFINITY;
    const double sy = Options.ResizeHeight ? Options.ResizeHeight / h : INFINITY;
    scale = std::min(sx, sy);
  }
  const double width = std::max(1.0, std::round(w * scale)), height = std::max(1.0, std::round(h * scale));
  const int64_t limit = ie::IEGlobalSettings().MaxLoadPixels();
  if (width > std::numeric_limits<int32_t>::max() || height > std::numeric_limits<int32_t>::max() ||
      (limit > 0 && width * height > static_cast<double>(limit)))
    return "--resize asks for more than the limit of " + std::to_string(limit) + " pixels (see --max-pixels)";
  ie::TIEBitmap resized;
  if (!ie::IEResample(bitmap, static_cast<int>(width), static_cast<int>(height), resized))
    return std::string("out of memory for the resized picture");
  bitmap.Swap(&resized);
  return std::nullopt;
}

// A conversion that can go row by row: one picture, as the file holds it (no resampling, colour management,
// layer or rendering size), written whole or not at all (no --partial) and without a progress bar.
bool Streamable(const TOptions& Options) {
  return !Options.Frames && !Options.Partial && !Options.Progress && !Options.Cms && Options.Layer.empty() &&
         !Options.ResizePercent && !Options.ResizeWidth && !Options.ResizeHeight && !Options.Width && !Options.Height;
}

// An output that a conversion can start and then drop: a file (written beside it and renamed) or standard
// output (held until the end); not a device or a pipe, which get the bytes at once.
bool Discardable(const std::string& Out) {
  struct stat st {};
  return Out == "-" || stat(Out.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// The frames or pages of a file, loaded one at a time as the writer asks for them.
class TFileFrames : public ie::TIEPictureSource {
 public:
  TFileFrames(std::string Path, int Count, const TOptions& Options) : fPath(std::move(Path)), fCount(Count), fOptions(Options) {
    fOptions.Index = -1;
    fOptions.Progress = false;
  }
  int Count() override { return fCount; }
  bool Get(int Index, ie::TIEBitmap*& Bitmap, ie::TIOParams*& Params, std::string& Reason) override {
    fIO = std::make_unique<ie::TImageIO>();
    TLoaded loaded;
    auto problem = Load(fPath + "::" + std::to_string(Index), fOptions, *fIO, loaded);
    if (!problem) problem = Shape(*fIO, fOptions);
    if (problem) {
      Reason = "frame " + std::to_string(Index) + ": " + *problem;
      Failed = true;
      return false;
    }
    Bitmap = fIO->IEBitmap();
    Params = &fIO->Params();
    if (Index == 0) {
      Width = Bitmap->Width();
      Height = Bitmap->Height();
    }
    return true;
  }
  int Width = 0, Height = 0;  // of the first frame
  bool Failed = false;        // a frame could not be read: the input is at fault, not the output

 private:
  std::string fPath;
  int fCount;
  TOptions fOptions;
  std::unique_ptr<ie::TImageIO> fIO;
};

// A JSON line for a file written.
void ReportOutput(const TConversion& C, const std::string& Out, int Width, int Height, int Frames, uint64_t Bytes) {
  std::printf("{\"File\": %s, \"Output\": %s, \"Format\": %s, \"Width\": %d, \"Height\": %d, \"Frames\": %d, "
              "\"Bytes\": %llu}\n",
              ie::IEJsonQuote(C.In).c_str(), ie::IEJsonQuote(Out).c_str(), ie::IEJsonQuote(C.Writer->Name).c_str(),
              Width, Height, Frames, static_cast<unsigned long long>(Bytes));
  std::fflush(stdout);
}

bool WriteStdout(const std::vector<uint8_t>& Bytes, std::string& Error) {
  size_t at = 0;
  while (at < Bytes.size()) {
    const ssize_t n = write(STDOUT_FILENO, Bytes.data() + at, Bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error = std::strerror(n < 0 ? errno : EIO);
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return true;
}

// An output being written: a file that is complete or absent, or standard output ("-"), which gets the
// whole file at the end so that a failure sends nothing and formats that go back over what they wrote work.
class TOutput {
 public:
  bool Open(const std::string& Name) {
    fStdout = Name == "-";
    return fStdout || fFile.Open(Name);
  }
  ie::TIEWriteSink& Sink() { return fStdout ? static_cast<ie::TIEWriteSink&>(fMemory) : fFile; }
  std::string Error() const { return fStdout ? fError : fFile.Error(); }
  bool Commit() {
    if (!fStdout) return fFile.Commit();
    return WriteStdout(fMemory.Bytes, fError);
  }

 private:
  bool fStdout = false;
  ie::TIEOutputFile fFile;
  ie::TIEMemorySink fMemory;
  std::string fError;
};

// Loads and writes one picture, every frame into one file, or every frame into a file of its own; the reason
// (naming the file it is about) when that failed.
std::optional<std::pair<std::string, std::string>> ConvertOne(const TConversion& C, const TOptions& Options) {
  std::string opened;
  if (auto problem = InputName(C.In, opened)) return std::pair{C.In, *problem};
  std::string path;
  int index;
  ie::SplitImageIndex(opened, path, index);
  if (auto problem = InputProblem(path)) return std::pair{C.In, *problem};
  const bool pattern = HasFramePattern(C.Out);
  auto fail = [&](const std::string& About, const std::string& Reason) {
    return std::optional<std::pair<std::string, std::string>>(std::pair{About == opened ? C.In : About, Reason});
  };
  ie::TProgressRec progress;
  if (Options.Progress) progress.OnProgress = [](vcl::TObject*, int Percent) { DrawBar(Percent, " writing"); };
  auto ended = [&] {
    if (Options.Progress) std::fputc('\n', stderr);
  };

  if (Options.Frames || pattern) {
    const ie::TIOFileType type = ContentType(path);
    const int count = type ? FrameCount(path, type) : 0;
    if (count <= 0) {
      // Not a file of frames: the load says why.
      ie::TImageIO io;
      TLoaded loaded;
      if (auto reason = Load(opened, Options, io, loaded)) return fail(C.In, *reason);
    }
    const int frames = std::max(count, 1);
    if (!pattern) {
      if (!C.Writer->EncodeAll && frames > 1)
        return fail(C.Out, std::string(C.Writer->Name) + " holds one picture a file: give a name with a frame number "
                                                         "pattern, such as out-%03d" + ie::IEWriterExtension(*C.Writer));
      TOutput out;
      if (!out.Open(C.Out)) return fail(C.Out, out.Error());
      TFileFrames source(path, frames, Options);
      std::string error;
      bool ok = false;
      if (C.Writer->EncodeAll) {
        ok = C.Writer->EncodeAll(source, Options.Write, out.Sink(), progress, error);
      } else {  // one frame, into a format of one picture a file
        ie::TIEBitmap* bitmap;
        ie::TIOParams* params;
        ok = source.Get(0, bitmap, params, error) &&
             ie::IEWritePicture(*C.Writer, {*bitmap, *params}, Options.Write, out.Sink(), progress, error);
      }
      ended();
      if (!ok || !out.Commit()) return fail(source.Failed ? C.In : C.Out, error.empty() ? out.Error() : error);
      if (Options.Json) ReportOutput(C, C.Out, source.Width, source.Height, frames, out.Sink().Position());
      return std::nullopt;
    }
    TFileFrames source(path, frames, Options);
    for (int i = 0; i < frames; ++i) {
      const std::string name = FrameName(C.Out, i);
      TOutput out;
      if (!out.Open(name)) return fail(name, out.Error());
      ie::TIEBitmap* bitmap;
      ie::TIOParams* params;
      std::string error;
      if (!source.Get(i, bitmap, params, error)) return fail(C.In, error);
      if (!ie::IEWritePicture(*C.Writer, {*bitmap, *params}, Options.Write, out.Sink(), progress, error) || !out.Commit())
        return fail(name, error.empty() ? out.Error() : error);
      if (Options.Json) ReportOutput(C, name, bitmap->Width(), bitmap->Height(), 1, out.Sink().Position());
    }
    ended();
    return std::nullopt;
  }

  // Row by row where the reader and the writer allow it: no whole bitmap. Anything that this path does not
  // write (another order of rows, a damaged file, a failed write) is done again through the whole picture,
  // which also says why it failed.
  if (Streamable(Options) && Discardable(C.Out)) {
    TOutput out;
    if (!out.Open(C.Out)) return fail(C.Out, out.Error());
    const ie::TIERowConvertResult r = ie::IEConvertRows(
        {.Path = path, .Index = Options.Index >= 0 ? Options.Index : index, .Writer = C.Writer,
         .Options = Options.Write, .Upright = Options.AutoOrient},
        out.Sink());
    if (r.Written) {
      if (!out.Commit()) return fail(C.Out, out.Error());
      if (Options.Json) ReportOutput(C, C.Out, r.Width, r.Height, 1, out.Sink().Position());
      return std::nullopt;
    }
  }

  // The output is opened before the decode, so that a folder that cannot be written fails before a long
  // one; but after the input's own checks, so that a pipe is not held open for a file that is not there.
  TOutput out;
  if (!out.Open(C.Out)) return fail(C.Out, out.Error());
  ie::TImageIO io;
  TLoaded loaded;
  std::string damaged;  // with --partial: what was written of a picture that did not load whole
  if (auto reason = Load(opened, Options, io, loaded)) {
    // The rows a reader decoded whole before the damage, as far as it can tell.
    ie::TIEBitmap& bitmap = *io.IEBitmap();
    const int rows = io.Params().DecodedRows, height = bitmap.Height();
    if (!Options.Partial || rows <= 0 || rows > height || bitmap.Width() == 0) return fail(C.In, *reason);
    Message(C.In, *reason);
    // The rows that did not decode are cut off: those below, or above those of a picture stored bottom-up.
    if (io.Params().DecodedRowsAtBottom)
      bitmap.Resize(0, rows - height, 0, 0, 0, 255);
    else
      bitmap.Resize(0, 0, 0, rows - height, 0, 255);
    if (bitmap.Height() != rows) return fail(C.In, "out of memory");
    damaged = "damaged: wrote " + std::to_string(rows) + " of " + std::to_string(height) + " rows";
  }
  if (auto reason = Shape(io, Options)) return fail(C.In, *reason);
  std::string error;
  const bool ok = ie::IEWritePicture(*C.Writer, {*io.IEBitmap(), io.Params()}, Options.Write, out.Sink(), progress, error);
  ended();
  if (!ok || !out.Commit()) return fail(C.Out, error.empty() ? out.Error() : error);
  if (Options.Json) ReportOutput(C, C.Out, io.IEBitmap()->Width(), io.IEBitmap()->Height(), 1, out.Sink().Position());
  if (!damaged.empty()) return fail(C.Out, damaged);
  return std::nullopt;
}

// The conversions of a batch, in the order given. A second file that would write the same output is
// refused rather than let the two overwrite each other.
std::vector<TConversion> PlanBatch(const TOptions& Options, std::map<size_t, std::string>& Refused) {
  std::vector<TConversion> plan;
  std::map<std::string, std::string> taken;  // output -> input
  for (size_t i = 0; i < Options.Files.size(); ++i) {
    const std::string& in = Options.Files[i];
    std::string path;
    int index;
    ie::SplitImageIndex(in, path, index);
    const std::string name = std::filesystem::path(path).stem().string() + ie::IEWriterExtension(*Options.To);
    const std::string out = (std::filesystem::path(Options.OutDir) / name).string();
    if (auto [it, fresh] = taken.emplace(out, in); !fresh) Refused[i] = in + ": writes the same file as " + it->second;
    plan.push_back({in, out, Options.To});
  }
  return plan;
}

// The running conversions of a batch, for the handler of the signals that stop iedecode: it passes the
// signal on to them as SIGTERM and waits for them before dying of it itself. Each child also dies with its
// parent (PR_SET_PDEATHSIG), so that a SIGKILL of iedecode ends them too. So no conversion goes on, nor puts
// an output in place, once iedecode was told to stop.
class TBatchChildren {
 public:
  explicit TBatchChildren(size_t Slots) : fPids(Slots, 0) {
    gPids = fPids.data();
    gSlots = fPids.size();
    for (int s : kStopSignals) {
      struct sigaction stop {};
      stop.sa_handler = StopAll;
      sigemptyset(&stop.sa_mask);
      sigaction(s, &stop, nullptr);
    }
  }
  ~TBatchChildren() {
    for (int s : kStopSignals) signal(s, SIG_DFL);
    gSlots = 0;
  }
  // A free slot for a child about to be started; the signals are held until Started or Failed.
  size_t Reserve() {
    sigset_t set = StopSet();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return static_cast<size_t>(std::find(fPids.begin(), fPids.end(), 0) - fPids.begin());
  }
  void Started(size_t Slot, pid_t Pid) {
    fPids[Slot] = Pid;
    Release();
  }
  void Ended(pid_t Pid) {
    sigset_t set = StopSet();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    std::replace(fPids.begin(), fPids.end(), Pid, pid_t{0});
    Release();
  }
  static void Release() {
    sigset_t set = StopSet();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }
  // In the child, right after fork: it dies with its parent, and the stop signals end it as they would any
  // program (the output file sets its own handler while a named temporary file exists).
  static void BecomeChild(pid_t Parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != Parent) _exit(kExitFailed);  // the parent ended before the line above
    for (int s : kStopSignals) signal(s, SIG_DFL);
    Release();
  }

 private:
  static constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  static sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    return set;
  }
  static void StopAll(int Signal) {
    for (size_t i = 0; i < gSlots; ++i)
      if (gPids[i] > 0) kill(gPids[i], SIGTERM);
    for (size_t i = 0; i < gSlots; ++i)
      if (gPids[i] > 0) waitpid(gPids[i], nullptr, 0);
    signal(Signal, SIG_DFL);
    raise(Signal);
  }
  static inline pid_t* gPids = nullptr;
  static inline volatile size_t gSlots = 0;
  std::vector<pid_t> fPids;
};

// One child process per file, Jobs at a time: a picture that brings its decoder down fails alone, and the
// library's process-wide state is never shared between threads. A child's standard error comes back
// through a pipe and is printed above the progress bar.
int ConvertBatch(const TOptions& Options) {
  struct stat st {};
  if (stat(Options.OutDir.c_str(), &st) != 0) {
    Message(Options.OutDir, std::strerror(errno));
    return kExitFailed;
  }
  if (!S_ISDIR(st.st_mode)) {
    Message(Options.OutDir, "not a directory");
    return kExitFailed;
  }
  std::map<size_t, std::string> failures;  // file index -> "FILE: reason"
  const std::vector<TConversion> plan = PlanBatch(Options, failures);
  const size_t total = plan.size();
  const size_t jobs = std::min<size_t>(
      total, Options.Jobs > 0 ? static_cast<size_t>(Options.Jobs) : std::max(1u, std::thread::hardware_concurrency()));
  const bool bar = Options.Progress || isatty(STDERR_FILENO);
  TOptions child = Options;
  child.Progress = false;

  struct TRunning {
    size_t Index;
    pid_t Pid;
    int Pipe;
    std::string Errors;
  };
  std::vector<TRunning> running;
  TBatchChildren children(jobs);
  const pid_t parent = getpid();
  size_t next = 0, done = 0;
  auto drawBar = [&] {
    if (bar)
      DrawBar(static_cast<int>(total ? done * 100 / total : 100),
              " " + std::to_string(done) + "/" + std::to_string(total));
  };
  auto print = [&](const std::string& Text) {
    if (bar) std::fprintf(stderr, "\r%60s\r", "");
    std::fputs(Text.c_str(), stderr);
    drawBar();
  };
  auto finish = [&](size_t Index, const std::string& Reason) {
    failures[Index] = plan[Index].In + ": " + Reason;
    print("iedecode: " + failures[Index] + "\n");
  };
  for (const auto& [index, line] : failures) print("iedecode: " + line + "\n");
  drawBar();
  std::fflush(stdout);
  std::fflush(stderr);
  while (next < total || !running.empty()) {
    while (next < total && running.size() < jobs) {
      const size_t i = next++;
      if (failures.count(i)) {
        ++done;
        continue;
      }
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
        finish(i, std::strerror(errno));
        ++done;
        continue;
      }
      const size_t slot = children.Reserve();
      const pid_t pid = fork();
      if (pid == 0) {
        TBatchChildren::BecomeChild(parent);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        int status = kExitOk;
        try {
          if (auto failure = ConvertOne(plan[i], child)) {
            Message(failure->first, failure->second);
            status = kExitFailed;
          }
        } catch (const std::bad_alloc&) {
          Message(plan[i].In, "out of memory");
          status = kExitFailed;
        } catch (const std::exception& e) {
          Message(plan[i].In, e.what());
          status = kExitFailed;
        }
        std::exit(status);
      }
      close(fds[1]);
      if (pid < 0) {
        TBatchChildren::Release();
        close(fds[0]);
        finish(i, std::strerror(errno));
        ++done;
        continue;
      }
      children.Started(slot, pid);
      running.push_back({i, pid, fds[0], {}});
    }
    if (running.empty()) continue;
    std::vector<pollfd> polls;
    for (const TRunning& r : running) polls.push_back({r.Pipe, POLLIN, 0});
    if (poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) break;
    for (size_t k = running.size(); k-- > 0;) {
      if (!polls[k].revents) continue;
      TRunning& r = running[k];
      char buffer[4096];
      const ssize_t n = read(r.Pipe, buffer, sizeof buffer);
      if (n > 0) {
        r.Errors.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      close(r.Pipe);
      int status = 0;
      while (waitpid(r.Pid, &status, 0) < 0 && errno == EINTR) {
      }
      children.Ended(r.Pid);
      ++done;
      if (!r.Errors.empty()) print(r.Errors.back() == '\n' ? r.Errors : r.Errors + "\n");
      if (!WIFEXITED(status) || WEXITSTATUS(status) != kExitOk) {
        // The child's last line names the file and says why; a child killed by a signal says nothing.
        std::string last = r.Errors.substr(0, r.Errors.find_last_not_of('\n') + 1);
        last.erase(0, last.find_last_of('\n') == std::string::npos ? 0 : last.find_last_of('\n') + 1);
        const std::string prefix = "iedecode: ";
        if (WIFSIGNALED(status))
          failures[r.Index] =
              plan[r.Index].In + ": the conversion was killed by signal " + std::to_string(WTERMSIG(status));
        else if (last.starts_with(prefix))
          failures[r.Index] = last.substr(prefix.size());
        else
          failures[r.Index] = plan[r.Index].In + ": the conversion failed";
      }
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
      drawBar();
    }
  }
  // Children ending in the same poll, or a refusal counted after the last child, leave the bar short of the count.
  drawBar();
  if (bar) std::fputc('\n', stderr);
  if (failures.empty()) return kExitOk;
  std::fprintf(stderr, "iedecode: %zu of %zu files failed:\n", failures.size(), total);
  for (const auto& [index, line] : failures) std::fprintf(stderr, "  %s\n", line.c_str());
  return kExitFailed;
}

int Convert(std::span<const std::string> Args) {
  TOptions options;
  if (auto error =
          ParseOptions(Args, {"--index", "--native", "--progress", "--cms", "--max-pixels", "--threads", "--layer", "--to",
                              "--outdir", "-j", "--width", "--height", "-q", "--quality", "--lossless", "--depth",
                              "--subsampling", "--progressive", "--compression", "--strip", "--auto-orient",
                              "--resize", "--frames", "--json", "--partial", "--restart", "--tile",
                              "--raw-preview", "--exposure"},
                       options))
    return UsageError(*error);
  if (options.Exposure) ie::IEGlobalSettings().SetDisplayExposure(*options.Exposure);
  // The output keeps what the file holds (16 bits, palette, CMYK) where its format can.
  options.Native = true;
  options.Converting = true;
  if (options.MaxPixels) ie::IEGlobalSettings().SetMaxLoadPixels(*options.MaxPixels);
  if (options.Threads) ie::IEGlobalSettings().SetJPEG2000Threads(options.Threads);
  ie::IEGlobalSettings().SetEnableCMS(options.Cms);
  if (!options.OutDir.empty()) {
    if (!options.To) return UsageError("--outdir needs --to FORMAT");
    if (options.Files.empty()) return UsageError("convert --outdir needs at least one file");
    OnlyStatedResolution();
    return ConvertBatch(options);
  }
  OnlyStatedResolution();
  if (options.Jobs) return UsageError("-j goes with --outdir");
  if (options.Files.size() != 2) return UsageError("convert needs a file and an output (or --outdir DIR)");
  const std::string& out = options.Files[1];
  if (out == "-" && !options.To) return UsageError("output to standard output needs --to FORMAT");
  if (out == "-" && options.Json) return UsageError("--json writes to standard output, which the picture takes");
  const ie::TIEWriterDescriptor* writer = options.To ? options.To : ie::IEWriterOfFileName(out);
  if (!writer)
    return UsageError(out + ": unknown output format '" + ie::ExtractFileExt(out) + "' (known: " +
                      ie::IEWriterNames() + "; or give --to)");
  if (auto failure = ConvertOne({options.Files[0], out, writer}, options)) {
    Message(failure->first, failure->second);
    return kExitFailed;
  }
  return kExitOk;
}

int Version(std::span<const std::string>) {
  std::printf("iedecode %s\n", IE_VERSION);
  return kExitOk;
}

int Help(std::span<const std::string>) {
  std::fputs(kUsage, stdout);
  return kExitOk;
}

struct TSubcommand {
  const char* Name;
  int (*Run)(std::span<const std::string> Args);  // Args after the subcommand's name
};

constexpr TSubcommand kSubcommands[] = {
    {"detect", Detect}, {"info", Info},       {"convert", Convert},   {"help", Help},
    {"--help", Help},   {"-h", Help},         {"--version", Version}, {"version", Version},
};

int Run(const std::vector<std::string>& Args) {
  if (Args.empty()) return UsageError("no command given");
  for (const TSubcommand& c : kSubcommands)
    if (Args[0] == c.Name) return c.Run(std::span(Args).subspan(1));
  return UsageError("unknown command '" + Args[0] + "'");
}

}  // namespace

// Nothing escapes: a lack of memory or any other exception ends as a failure with its message.
int main(int argc, char** argv) {
  vcl::KeepFreedHeap();
  try {
    return Run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::bad_alloc&) {
    Message("", "out of memory");
  } catch (const vcl::Exception& e) {
    Message("", e.Message());
  } catch (const std::exception& e) {
    Message("", e.what());
  }
  return kExitFailed;
}
