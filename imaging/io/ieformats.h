// The process-wide registry of picture file formats, lookups by number and extension, and content detection.
#pragma once
#include <memory>
#include <string>

#include "imaging/contract/iereader.h"
#include "imaging/model/iedefs.h"
#include "platform/core/classes.h"

namespace vcl {
class TStream;
}

namespace ie {

// One registered format.
class TIEFileFormatInfo : public vcl::TObject {
 public:
  TIOFileType FileType = iftNone;   // unique in the registry
  std::string FullName;             // description, e.g. "Windows Bitmap"
  std::string Extensions;           // without dots, separated by ";", compared without regard to case
  bool InternalFormat = false;      // read by the input front's own entry, else through ReadFunction
  TIEReadImageStream ReadFunction = nullptr;    // null: cannot be read
  TIEWriteImageStream WriteFunction = nullptr;  // null: cannot be written
  TIETryImageStream TryFunction = nullptr;      // content test offered to detection
  TIECountImageStream CountFunction = nullptr;  // frames in a stream

  TIEFileFormatInfo() = default;
  // An application's format (not internal).
  TIEFileFormatInfo(TIOFileType FileType, std::string FullName, std::string Extensions,
                    TIEReadImageStream ReadFunction, TIEWriteImageStream WriteFunction,
                    TIETryImageStream TryFunction, TIECountImageStream CountFunction);
  // DialogPage (and SuitableExtension in the second form) are accepted for compatibility and not stored.
  TIEFileFormatInfo(TIOFileType FileType, std::string FullName, std::string Extensions, bool InternalFormat,
                    int DialogPage, TIEReadImageStream ReadFunction, TIEWriteImageStream WriteFunction,
                    TIETryImageStream TryFunction);
  TIEFileFormatInfo(TIOFileType FileType, std::string FullName, std::string Extensions,
                    const std::string& SuitableExtension, bool InternalFormat, int DialogPage,
                    TIEReadImageStream ReadFunction, TIEWriteImageStream WriteFunction,
                    TIETryImageStream TryFunction);

  // The first extension in lower case; empty when there is none.
  std::string SuitableExtension() const;
};

// The registry, created and filled with the built-in formats on first use and owned by the global settings.
// Order matters: every lookup returns the first match.
int FileFormatCount();
TIEFileFormatInfo* GetFileFormat(int Index);  // null when Index is out of range

// Appends an entry; the registry owns it from then on.
void AddFileFormat(std::unique_ptr<TIEFileFormatInfo> Info);
// Removes and frees the first entry of that number; nothing when there is none.
void RemoveFileFormat(TIOFileType FileType);

TIEFileFormatInfo* FormatInfoOfType(TIOFileType FileType);  // null for 0 or an unknown number
// With or without the leading dot, in any case.
TIEFileFormatInfo* FormatInfoOfExtension(const std::string& Ext);
// As FormatInfoOfExtension, then the video extensions that have no entry; 0 when unknown.
TIOFileType FileTypeOfExtension(const std::string& Ext);
TIOFileType FileTypeOfFileName(const std::string& FileName);
int ExtensionCount(TIOFileType FileType);
std::string ExtensionOf(TIOFileType FileType, int Index);  // "" when there is no such extension

// The extension of the last path element, from its last "." (dot included); "" when it has none.
std::string ExtractFileExt(const std::string& FileName);

// True when the extension (with or without its dot) matches one of the masks "*.ext" separated by ";".
bool IEFilenameExtMatch(const std::string& Ext, const std::string& Masks);

// Content detection of a file. Mode 0: content only; 1: content confirmed by the extension; 2: content,
// then the extension as fallback. 0 when the file does not exist, is not a regular file or is not recognised.
TIOFileType DetectFileType(const std::string& FileName, int Mode);
// Content detection at the stream's position, which is restored; never throws.
TIOFileType DetectStreamFileType(vcl::TStream& Stream);

}  // namespace ie
