// TImageIO: how a file, stream or buffer is read — the format from the name, the content or the caller —
// and the reads of parameters only.
#include <atomic>
#include <memory>

#include "imaging/contract/iebufstream.h"
#include "imaging/formats/metafile.h"
#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/iemask.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {

namespace {

using vcl::LowerCase;

// Windows Portable Devices name their files "WPD:..." or "\\?\" followed by a device path.
bool IsPortableDevicePath(const std::string& Path) {
  return Path.starts_with("WPD:") || (Path.starts_with("\\\\?\\") && Path.size() >= 6 && Path[5] != ':');
}

// Downloads and portable devices have no reader here: such a load ends as one of a format without reader.
bool HasNoReaderHere(const std::string& Path) { return UrlKind(Path) != 0 || IsPortableDevicePath(Path); }

// AVI is recognised by its type, the other video files by extension, and only when no registered
// format claims that extension. An application that registers its own ".mp4" format therefore gets
// its reader called.
bool IsMediaFile(TIOFileType FileFormat, const std::string& Path) {
  const std::string ext = ExtractFileExt(Path);
  return FileFormat == iftAVI ||
         (!FormatInfoOfExtension(ext) && IEFilenameExtMatch(ext, "*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV"));
}

// An application's format with a read function. The built-in entries are read only through the component's
// own entries; their registry functions are placeholders.
bool HasReadFunction(const TIEFileFormatInfo& Info) { return !Info.InternalFormat && Info.ReadFunction; }

// The vector formats need a component that is not part of this system.
[[noreturn]] void VectorUnavailable() { throw EIEException(IEErrorText(IEERR_VECTOR_UNAVAILABLE, 999)); }

// Restores the asynchronous mode on every exit.
class TAsyncModeGuard {
 public:
  // Mode is held by reference but its value is copied into fSaved, so the destructor writes back
  // what was set when the guard was built.
  explicit TAsyncModeGuard(std::atomic<bool>& Mode) : fMode(Mode), fSaved(Mode) {}
  ~TAsyncModeGuard() { fMode = fSaved; }
  TAsyncModeGuard(const TAsyncModeGuard&) = delete;
  TAsyncModeGuard& operator=(const TAsyncModeGuard&) = delete;

 private:
  std::atomic<bool>& fMode;
  bool fSaved;
};

}  // namespace

// The common exit for loads that end without a reader. The old failure reason is cleared so that
// FailureReason does not return the text of an earlier read, and the constant false lets callers
// write "return EndAborted()".
bool TImageIO::EndAborted() {
  SetAborting(true);
  fFailureReason.clear();
  EndWork(ieftAborted);
  return false;
}

// The normal EndWork call stands outside the try block, so an exception raised by it cannot run
// EndWork a second time.
bool TImageIO::WithEndWork(const std::function<bool()>& Body) {
  bool result;
  try {
    result = Body();
  } catch (...) {
    EndWork(ieftAfterLoad);
    throw;
  }
  EndWork(ieftAfterLoad);
  return result;
}

// ---------------------------------------------------------------------------------------------------------
// Files

bool TImageIO::HandedOver(std::function<void()> Repeat) {
  // The worker repeats the same public method and arrives here again; the thread test then returns
  // false, so the load runs in that worker instead of starting another one.
  if (!fIEBitmap || IsWorkerThread()) return false;
  // The mode may be switched on below for this one call. The guard puts it back after
  // StartedWorker has consulted it, also when that raises.
  TAsyncModeGuard asyncMode(fAsyncMode);
  if (fImageView && fImageView->AsyncLoading() && fImageView->LayersCurrent() == 0) {
    // Running loads write to the same target and parameters, so they are stopped and awaited
    // before the new worker is started.
    WaitThreads(true);
    fAsyncMode = true;
  }
  return StartedWorker(std::move(Repeat));
}

// Tries the format that the name suggests, then, with bCheckUnknown, the one the content shows.
// Both attempts go through the virtual overload that takes a format, so an override of that one
// sees them.
bool TImageIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  // The name is captured by value because the worker can outlive the caller's string.
  if (HandedOver([this, FileName, bCheckUnknown] { LoadFromFile(FileName, bCheckUnknown); })) return true;
  SetAborting(true);
  std::string path;
  int index;
  SplitImageIndex(FileName, path, index);
  // An index is stored only when the name carries one: "a.tif::3" gives path "a.tif" and index 3,
  // while plain "a.tif" leaves the index already in Params as it is.
  if (path != FileName) Params().SetImageIndex(index);
  if (HasNoReaderHere(path)) return EndAborted();
  const TIOFileType format =
      LowerCase(ExtractFileExt(path)) == ".avi" ? iftAVI : FileTypeOfFileName(ArchiveHostPath(path, true));
  bool result = false;
  // The path is passed on without its index suffix, so the inner call does not touch the image
  // index set above.
  if (format != iftNone) result = LoadFromFile(path, format);
  TIOFileType detected = iftNone;
  if (!result && bCheckUnknown) {
    detected = DetectFileType(path, 0);
    // A type equal to the one just tried is not read again. A damaged ".png" whose content is also
    // PNG fails once; a JPEG named ".png" fails as PNG and is then loaded as JPEG.
    if (detected != format) result = LoadFromFile(path, detected);  // with 0 it ends as an aborted load
  }
  // Covers the case in which no inner load ran, and so none has ended the work: the name gave no
  // format, and the content either was not examined or gave none. Otherwise the inner load did its
  // own ending.
  if (format == iftNone && (!bCheckUnknown || detected == iftNone)) EndWork(ieftAborted);
  return result;
}

bool TImageIO::LoadFromFile(const std::string& FileName, TIOFileType FileFormat) {
  if (!fIEBitmap) return false;
  if (HandedOver([this, FileName, FileFormat] { LoadFromFile(FileName, FileFormat); })) return true;
  std::string path;
  int index;
  SplitImageIndex(FileName, path, index);
  if (path != FileName) Params().SetImageIndex(index);
  if (path.empty() || HasNoReaderHere(path)) return EndAborted();
  // For a member of an existing archive the content examined is the archive's:
  // "dir/pack.zip/inner/pic.png" is detected as "dir/pack.zip".
  if (FileFormat == iftNone) FileFormat = DetectFileType(ArchiveHostPath(path, true), 0);
  if (FileFormat == iftNone) return EndAborted();
  // CheckTarget raises for a viewer whose active layer has no bitmap; a layers file is let through
  // without that test.
  if (FileFormat != iftLayers) CheckTarget(false);
  // Media files and the Windows Imaging Component have no reader here either.
  if (IsMediaFile(FileFormat, path)) return EndAborted();
  // JPEG is diverted only at full size. With a reduced JPEG_Scale it goes on to the component's
  // own reader, even with fast loading on.
  if (fWicFastLoading &&
      (FileFormat == iftPNG || (FileFormat == iftJPEG && Params().JPEG_Scale == ioJPEG_FULLSIZE)))
    return EndAborted();
  const TIEFileFormatInfo* info = FormatInfoOfType(FileFormat);
  if (!info) return EndAborted();

  // An empty optional means that the built-in format has no entry, which differs from a failed
  // load. Control then reaches LoadGenericFile, where HasReadFunction refuses built-in formats and
  // the load ends as aborted.
  if (info->InternalFormat)
    if (const std::optional<bool> result = LoadInternalFile(info->FileType, path)) return *result;
  return LoadGenericFile(*info, FileName, path);
}

std::optional<bool> TImageIO::LoadInternalFile(TIOFileType FileType, const std::string& Path) {
  const TIEFormatRow* row = IEFormatRowOfType(FileType);
  if (!row || !row->Reads()) return std::nullopt;
  switch (row->Rules.Kind) {
    // VectorUnavailable always throws, so control does not fall into the metafile case.
    case TIELoadKind::Vector: VectorUnavailable();
    case TIELoadKind::Metafile: return ImportMetafileScaled(Path);
    default: break;
  }
  const int result = LoadFormatFile(*row, Path);
  // A counting load that aborted is a failure, also when it counted pictures, so that content detection can
  // follow and the result is the opposite of Aborting.
  return row->Rules.Counts ? result > 0 && !fAborting : result != 0;
}

// Loads an application's format through its registered function. The parameters of the previous
// image are reset before the first check, so a refused load does not leave the old file name and
// type behind.
bool TImageIO::LoadGenericFile(const TIEFileFormatInfo& Info, const std::string& FileName,
                               const std::string& Path) {
  SetAborting(true);
  Params().ResetInfo();
  Params().Filename.clear();
  Params().FileType = iftNone;
  if (!HasReadFunction(Info)) return EndAborted();
  const TIOFileType type = Info.FileType;
  TProgressRec progress;
  BindProgress(progress, fOnIntProgress);
  // BeginWork has not run yet, so this exit needs no EndWork.
  if (!PrepareTarget()) return false;
  BeginWork(ieftBeforeLoad);
  return WithEndWork([&] {
    // Opening the file can raise. Aborting is true during that step and is cleared only once the
    // stream exists, so a file that cannot be opened leaves the component in the aborted state.
    SetAborting(true);
    vcl::TFileStream stream(Path, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    SetAborting(false);
    Params().Filename = Path;
    Params().FileType = type;
    Info.ReadFunction(stream, fIEBitmap, Params(), progress, false);
    // The resolution is equalised before Update, so a viewer is asked to show the resampled
    // picture and not the one just read.
    if (fAutoAdjustDPI) AdjustDPI();
    Update();
    ClearModified(false);
    return !fAborting;
  });
}

bool TImageIO::LoadFromFileAuto(const std::string& FileName) {
  return LoadFromFile(FileName, DetectFileType(ArchiveHostPath(FileName), 2));
}

// Zero must be stopped here, because LoadFromFile would take it as a request to detect the format.
bool TImageIO::LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat) {
  if (FileFormat == iftNone) {
    SetAborting(true);
    return false;
  }
  return LoadFromFile(FileName, FileFormat);
}

// The value for no wish is -1 and not 0, because ImportMetafile fails when both sides are 0. With
// AutoScaleImport on, LoadToWidth 800 and LoadToHeight 0 give 800 and -1, so the height follows
// from the width.
int TImageIO::ImportSize(int Wanted) { return Params().AutoScaleImport && Wanted > 0 ? Wanted : -1; }

// Source is a path or a stream, and the matching ImportMetafile overload is chosen by its type. A
// background of clNone doubles as the request for an alpha channel.
template <class Source>
bool TImageIO::ImportMetafileScaled(Source& From) {
  const vcl::TColor background = IEGlobalSettings().EMFBackgroundColor();
  return ImportMetafile(From, ImportSize(Params().LoadToWidth), true, background, background == vcl::clNone,
                        ImportSize(Params().LoadToHeight));
}

// ---------------------------------------------------------------------------------------------------------
// Streams and buffers

bool TImageIO::LoadFromStream(vcl::TStream& Stream, TIOFileType FileFormat) {
  // The stream is captured by reference. When the load goes to a worker, the caller must keep the
  // stream alive and leave it alone until that worker has finished.
  if (HandedOver([this, &Stream, FileFormat] { LoadFromStream(Stream, FileFormat); })) return true;
  if (FileFormat == iftNone) FileFormat = DetectStreamFileType(Stream);
  if (FileFormat != iftLayers) CheckTarget(false);
  if (fWicFastLoading &&
      (FileFormat == iftPNG || (FileFormat == iftJPEG && Params().JPEG_Scale == ioJPEG_FULLSIZE)))
    return EndAborted();
  const TIEFileFormatInfo* info = FormatInfoOfType(FileFormat);
  if (!info) {
    SetAborting(true);
    return false;
  }
  if (info->InternalFormat)
    if (const std::optional<bool> result = LoadInternalStream(info->FileType, Stream)) return *result;
  return LoadGenericStream(*info, Stream);
}

// Format 0 is not refused here, unlike in LoadFromFileFormat: it makes LoadFromStream detect the
// type.
bool TImageIO::LoadFromStreamFormat(vcl::TStream& Stream, TIOFileType FileFormat) {
  return LoadFromStream(Stream, FileFormat);
}

std::optional<bool> TImageIO::LoadInternalStream(TIOFileType FileType, vcl::TStream& Stream) {
  const TIEFormatRow* row = IEFormatRowOfType(FileType);
  if (!row || !row->Reads()) return std::nullopt;
  switch (row->Rules.Kind) {
    case TIELoadKind::Vector: VectorUnavailable();
    case TIELoadKind::Metafile: return ImportMetafileScaled(Stream);
    default: break;
  }
  const int result = LoadFormatStream(*row, Stream);
  // A counting format returns a number of pictures, which says nothing about an abort, so the flag
  // decides; the other formats return 1 or 0.
  return row->Rules.Counts ? !fAborting : result != 0;
}

// The stream counterpart of LoadGenericFile. There is no file to open, so Aborting can be cleared
// before the read is set up.
bool TImageIO::LoadGenericStream(const TIEFileFormatInfo& Info, vcl::TStream& Stream) {
  const TIOFileType type = Info.FileType;
  Params().ResetInfo();
  Params().Filename.clear();
  Params().FileType = iftNone;
  if (!HasReadFunction(Info)) return EndAborted();
  SetAborting(false);
  TProgressRec progress;
  BindProgress(progress, fOnIntProgress);
  return WithEndWork([&] {
    if (!PrepareTarget()) return false;
    BeginWork(ieftBeforeLoad);
    Params().FileType = type;
    Info.ReadFunction(Stream, fIEBitmap, Params(), progress, false);
    if (fAutoAdjustDPI) AdjustDPI();
    // Taken before Update and ClearModified, so the result reflects the read and the resolution
    // step, whatever the later calls do to the flag.
    const bool result = !fAborting;
    Update();
    ClearModified(false);
    return result;
  });
}

// The worker is given the bare pointer, so with asynchronous loading the memory must stay valid
// and unchanged until the worker ends, for example until WaitThreads returns.
bool TImageIO::LoadFromBuffer(const void* Buffer, int64_t BufferSize, TIOFileType Format) {
  if (!Buffer || BufferSize <= 0) {
    SetAborting(true);
    return false;
  }
  // A worker gets the buffer, not the stream below, which ends with this call.
  if (StartedWorker([this, Buffer, BufferSize, Format] { LoadFromBuffer(Buffer, BufferSize, Format); }))
    return true;
  vcl::TReadOnlyMemoryStream stream(Buffer, BufferSize);
  LoadFromStream(stream, Format);
  return !fAborting;
}

// ---------------------------------------------------------------------------------------------------------
// Parameters only

bool TImageIO::ParamsAborted() {
  // Aborting is set after EndWork, so it is true on return even if a finish handler has cleared
  // it.
  fFailureReason.clear();
  Params().FileType = iftNone;
  EndWork(ieftAborted);
  SetAborting(true);
  return false;
}

bool TImageIO::ParamsFromFile(const std::string& FileName, TIOFileType Format) {
  if (ArchiveHostPath(FileName, true) != FileName) return ParamsAborted();  // a member inside an archive
  if (Format == iftNone) Format = DetectFileType(FileName, 2);
  if (Format == iftNone) return ParamsAborted();
  // Opened outside the try block of ParamsFrom: a file that cannot be opened raises to the caller,
  // while a failure during reading only gives False.
  vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return ParamsFrom(stream, Format, FileName);
}

// An extension that is not known also yields iftNone, so the other overload then examines the file
// in both cases.
bool TImageIO::ParamsFromFile(const std::string& FileName, bool bUseExtension) {
  return ParamsFromFile(FileName, bUseExtension ? FileTypeOfFileName(FileName) : iftNone);
}

bool TImageIO::ParamsFromStream(vcl::TStream& Stream, TIOFileType Format) {
  if (Format == iftNone) Format = DetectStreamFileType(Stream);
  if (Format == iftNone) return ParamsAborted();
  return ParamsFrom(Stream, Format, "");
}

bool TImageIO::ParamsFromBuffer(const void* Buffer, int64_t BufferSize, TIOFileType Format) {
  if (!Buffer || BufferSize <= 0) {
    SetAborting(true);
    return false;
  }
  vcl::TReadOnlyMemoryStream stream(Buffer, BufferSize);
  return ParamsFromStream(stream, Format);
}

// Runs in the calling thread and turns every exception of the reader into False. EndWork follows
// for success and failure alike.
bool TImageIO::ParamsFrom(vcl::TStream& Stream, TIOFileType Format, const std::string& FileName) {
  Params().FileType = Format;
  Params().ResetInfo();
  SetAborting(false);
  TProgressRec progress;
  // Without a handler the read sends no progress events, but it still shares the abort flag and
  // the failure reason with the component.
  BindProgress(progress, nullptr);
  bool read = true;
  try {
    TIEBufferedReadStream buffered(&Stream, 8192);
    ReadParamsOnly(buffered, Format, progress);
  } catch (...) {
    read = false;
  }
  // A reader can fail by raising or by setting the abort flag. Both are brought to one state here:
  // Aborting true, no file type, result False.
  if (!read || fAborting) {
    SetAborting(true);
    Params().FileType = iftNone;
    read = false;
  }
  if (!FileName.empty()) Params().Filename = FileName;
  Params().UpdateDpi(dpiCheckValidity);
  EndWork(ieftAfterOther);
  return read;
}

// The readers in their parameters-only form. They read into a scratch bitmap, so the target stays as it is
// (and need not exist).
void TImageIO::ReadParamsOnly(vcl::TStream& Stream, TIOFileType FileType, TProgressRec& Progress) {
  TIEBitmap scratch;
  TIOParams& params = Params();
  const TIEFileFormatInfo* info = FormatInfoOfType(FileType);
  // An application's function comes first. Its last argument, true here and false in the loads,
  // asks for parameters only.
  if (info && HasReadFunction(*info)) {
    info->ReadFunction(Stream, &scratch, params, Progress, true);
    return;
  }
  if (!info || !info->InternalFormat) return Fail(Progress, "the format has no reader");
  if (const TIEFormatRow* row = IEFormatRowOfType(FileType); row && row->Rules.Kind == TIELoadKind::Metafile) {
    // A metafile's parameters are those of its rendering at the size a load would choose; nothing is drawn.
    const TIEMetafile metafile(Stream);
    const TIEMetafileHeader& header = metafile.Header();
    // A metafile that could not be opened has no size; its own refusal text becomes the failure
    // reason.
    if (header.Width == 0 || header.Height == 0) return Fail(Progress, metafile.Refusal());
    int w = 0, h = 0;
    IEMetafileRenderSize(header.Width, header.Height, ImportSize(params.LoadToWidth), ImportSize(params.LoadToHeight),
                         true, w, h);
    return IEMetafileParams(header, w, h, params);
  }
  // The reader's signature requires a mask. Alpha is ignored in this call, and the mask is dropped
  // together with the scratch bitmap.
  std::unique_ptr<TIEMask> mask;
  IEReadPicture(FileType, Stream, &scratch, params, Progress, {.ParamsOnly = true, .IgnoreAlpha = true}, mask);
}

}  // namespace ie
