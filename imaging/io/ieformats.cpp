#include "imaging/io/ieformats.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/io/iewriters.h"
#include "imaging/io/iereaders.h"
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

// PostScript is written only; these are read only.
constexpr TIOFileType kWrittenOnly[] = {iftPS};
constexpr TIOFileType kReadOnly[] = {iftCUR, iftWMF, iftEMF, iftRAW};

bool Among(std::span<const TIOFileType> Types, TIOFileType Type) {
  return std::find(Types.begin(), Types.end(), Type) != Types.end();
}

// A writable format's write function writes through the writer table; where the table has no writer of the
// format yet, the write fails (the abort flag is set) instead of writing nothing as if it had worked. The
// function of the row at index I writes its format.
constexpr size_t kMaxRows = 64;
template <size_t I>
void WriteRow(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  IEWriteStream(IEFormatRows()[I].Format->FileType, Stream, Bitmap, IOParams, Progress);
}
template <size_t... I>
constexpr std::array<TIEWriteImageStream, sizeof...(I)> RowWriters(std::index_sequence<I...>) {
  return {WriteRow<I>...};
}
constexpr auto kRowWriters = RowWriters(std::make_index_sequence<kMaxRows>());

// The registry's entries are the format table's listed rows, in its order.
class TIEFileFormatList : public vcl::TObject {
 public:
  TIEFileFormatList() {
    const auto rows = IEFormatRows();
    for (size_t i = 0; i < rows.size(); ++i) {
      const TIEFormatRow& row = rows[i];
      if (!row.Listed) continue;
      const TIOFileType type = row.Format->FileType;
      Items.push_back(std::make_unique<TIEFileFormatInfo>(
          type, row.Format->FullName, row.Format->Extensions, true, 0,
          Among(kWrittenOnly, type) ? nullptr : PlaceholderRead, Among(kReadOnly, type) || i >= kMaxRows ? nullptr : kRowWriters[i],
          PlaceholderTry));
    }
  }
  std::vector<std::unique_ptr<TIEFileFormatInfo>> Items;
};

// Made once, on the first use from any thread; applications change it only through AddFileFormat and
// RemoveFileFormat, which take no lock (no load may run meanwhile).
TIEFileFormatList& FileFormats() {
  static std::once_flag made;
  std::unique_ptr<vcl::TObject>& slot = IEGlobalSettings().FileFormatsSlot();
  std::call_once(made, [&] {
    if (!slot) slot = std::make_unique<TIEFileFormatList>();
  });
  return static_cast<TIEFileFormatList&>(*slot);
}

// The catch-all entry of the Windows Imaging Component takes its extensions from a setting of masks. The
// entry changes only when the setting did, so that lookups write nothing while it stays.
void RefreshWicExtensions(TIEFileFormatInfo& Info) {
  if (Info.FileType != iftWIC) return;
  std::string exts;
  for (char c : IEGlobalSettings().WICFileTypes())
    if (c != '*' && c != '.') exts += c;
  exts = UpperCase(exts);
  if (Info.Extensions != exts) Info.Extensions = std::move(exts);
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

// The rows with a content test, by ascending ProbeOrder.
const std::vector<const TIEFormatRow*>& ProbedRows() {
  static const std::vector<const TIEFormatRow*> rows = [] {
    std::vector<const TIEFormatRow*> list;
    for (const TIEFormatRow& row : IEFormatRows())
      if (row.Detect || row.Format->Probe || row.Format->ProbeStream) list.push_back(&row);
    std::stable_sort(list.begin(), list.end(),
                     [](const auto* a, const auto* b) { return a->Format->ProbeOrder < b->Format->ProbeOrder; });
    return list;
  }();
  return rows;
}

// The head starts with Tag as a zero-terminated text (or the head ends right after it).
bool StartsWithTag(const TIEProbeHead& Head, std::string_view Tag) {
  return Head.Equals(0, Tag) && Head.At(Tag.size()) == 0;
}

// The tests of the formats of the table, in their order of precedence, then those of the application's
// formats; the first that succeeds decides.
TIOFileType DetectOwnFormats(vcl::TStream& Stream, const TIEProbeHead& Head) {
  // 12-byte stream headers written by the save side, and the older 4-byte ones.
  for (const TIEFormatRow& row : IEFormatRows()) {
    if (row.Rules.StreamTag && Head.Size > 12 && StartsWithTag(Head, row.Rules.StreamTag)) return row.Format->FileType;
    if (row.Rules.ShortStreamTag && Head.Size > 4 && StartsWithTag(Head, row.Rules.ShortStreamTag))
      return row.Format->FileType;
  }
  const int64_t start = Stream.Position();
  for (const TIEFormatRow* row : ProbedRows()) {
    Stream.SetPosition(start);
    const TIEReaderDescriptor& f = *row->Format;
    const bool found = row->Detect ? row->Detect(Stream, Head) : f.Probe ? f.Probe(Head) : f.ProbeStream(Stream);
    if (found) return f.FileType;
  }
  // Formats of the application (and of plug-ins), each with the stream at the start.
  for (int i = 0; i < FileFormatCount(); ++i) {
    const TIEFileFormatInfo* info = GetFileFormat(i);
    if (!info || !info->TryFunction) continue;
    Stream.SetPosition(start);
    if (info->TryFunction(Stream, info->FileType)) return info->FileType;
  }
  return iftNone;
}

// Text occurs within the first Limit bytes.
bool HeadContains(const TIEProbeHead& Head, std::string_view Text, size_t Limit) {
  const std::span<const uint8_t> bytes = Head.Bytes.first(std::min(Limit, Head.Bytes.size()));
  return std::search(bytes.begin(), bytes.end(), Text.begin(), Text.end()) != bytes.end();
}

}  // namespace

TIOFileType DetectStreamFileType(vcl::TStream& Stream) {
  TIOFileType result = iftNone;
  try {
    TIEStreamPositionGuard guard(Stream);
    const std::vector<uint8_t> bytes = PeekStream(Stream, kIEProbeHeadSize);
    const TIEProbeHead head{bytes, Stream.Size()};
    result = DetectOwnFormats(Stream, head);
    if (result != iftNone) return result;
    // Camera raw files are the raw row's (above); a native raw engine, when asked for, is a failure that ends
    // detection of anything else.
    if (IEGlobalSettings().CameraRawEngine() == ieenNative) throw EIEException(IEErrorText(11, 11005));
    // PDF, WebP, the Windows Imaging Component and archives need components that are not present.
    if (HeadContains(head, "<svg", 500)) result = iftSVG;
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
