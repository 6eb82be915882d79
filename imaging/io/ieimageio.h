// TImageIO: the input front. It decides how a file, stream or buffer is to be read (image index in the name,
// format by extension, by content, or as given), runs that format's worker, which calls the reader, and
// places the result in its target: an own bitmap, an application's TIEBitmap, a TBitmap, the picture of a
// TImage or a viewer's current bitmap. Every load is bracketed by begin and end notifications, progress
// reports and the abort flag.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/io/ieviewerintf.h"
#include "imaging/model/iedefs.h"
#include "imaging/model/ieparams.h"
#include "platform/core/classes.h"
#include "platform/core/colors.h"

namespace vcl {
class TBitmap;
class TImage;
class TStream;
}  // namespace vcl

namespace ie {

class TIEBitmap;
class TIEFileFormatInfo;
struct TIEGifFrameCache;
class TIEMask;
class TIEMetafile;
struct TIEFormatRow;
struct TIELoadRules;

enum TIEGIFFrameCaching : uint8_t { iefcNever, iefcAuto, iefcAlways, iefcAllFrames };

// A name "path::index" gives the path and the index read as a decimal integer (0 when it is not one);
// any other name is the path, with index 0.
void SplitImageIndex(const std::string& Name, std::string& Path, int& Index);
// 1 for an HTTP, 2 for an HTTPS, 3 for an FTP address, else 0.
int UrlKind(const std::string& Name);
// A path that runs through a file ("dir/pack.zip/inner/pic.png") is reduced to that file's path
// ("dir/pack.zip"); with MustExist False a path element with an archive extension counts even when it does
// not exist. Any other name is returned unchanged.
std::string ArchiveHostPath(const std::string& Name, bool MustExist = false);

class TImageIO : public TIEImageIOBase {
 public:
  // An own empty target bitmap, own parameters, no attachment.
  explicit TImageIO(vcl::TComponent* Owner = nullptr);
  // Waits for the asynchronous workers first. A subclass whose overrides run in workers waits for them in
  // its own destructor (WaitThreads(false)).
  ~TImageIO() override;

  // --- target and attachments

  // The parameters in use: the target's own when it has them enabled, else the component's.
  TIOParams& Params();
  TIEBitmap* IEBitmap() override { return fIEBitmap; }
  // The plain setter: the target becomes Bitmap (not owned); an owned target is freed.
  void SetIEBitmap(TIEBitmap* Value);
  // The VCL bitmap of the target when it is stored in one, else the attached TBitmap.
  vcl::TBitmap* Bitmap() { return GetBitmap(); }
  // The plain setter: the target wraps Value.
  void SetBitmap(vcl::TBitmap* Value);
  vcl::TImage* AttachedTImage() const { return fTImage; }
  // Loads go into the TBitmap that the image's picture holds at the start of each load; a bitmap that the
  // picture releases or replaces is forgotten at once, without being touched.
  void SetAttachedTImage(vcl::TImage* Value);
  vcl::TBitmap* AttachedBitmap() const { return fBitmap; }
  void SetAttachedBitmap(vcl::TBitmap* Value);
  TIEBitmap* AttachedIEBitmap() const { return fIEBitmap; }
  void SetAttachedIEBitmap(TIEBitmap* Value);
  TIEViewer* AttachedImageView() const { return fImageView; }
  // Raises EIEException "IEBitmap invalid!" (and changes nothing) for a viewer without a current bitmap.
  void SetAttachedImageView(TIEViewer* Value);

  // The viewer's background when one is attached, else the component's own (default 0).
  vcl::TColor Background();
  void SetBackground(vcl::TColor Value);

  // Decoded pixels go into the target; the alpha channel is dropped for a TBitmap holder, which is marked
  // modified; a viewer is asked to update.
  void Update();
  // Resamples the target so that its horizontal and vertical resolution become equal.
  void AdjustDPI();

  // --- settings
  bool StreamHeaders() const { return fStreamHeaders; }
  void SetStreamHeaders(bool Value) { fStreamHeaders = Value; }
  bool AutoAdjustDPI() const { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool Value) { fAutoAdjustDPI = Value; }
  bool FilteredAdjustDPI() const { return fFilteredAdjustDPI; }
  void SetFilteredAdjustDPI(bool Value) { fFilteredAdjustDPI = Value; }
  bool AsyncMode() const { return fAsyncMode; }
  void SetAsyncMode(bool Value) { fAsyncMode = Value; }
  bool WicFastLoading() const { return fWicFastLoading; }
  void SetWicFastLoading(bool Value) { fWicFastLoading = Value; }
  // Readers keep the file's own pixel format (a field of Params).
  bool NativePixelFormat() { return Params().NativePixelFormat; }
  void SetNativePixelFormat(bool Value) { Params().NativePixelFormat = Value; }
  TIEGIFFrameCaching GIFFrameCaching() const { return fGIFFrameCaching; }
  void SetGIFFrameCaching(TIEGIFFrameCaching Value) { fGIFFrameCaching = Value; }
  // Set while a caller steps through the frames of a file; with iefcAuto it enables the GIF frame cache.
  bool Seeking() const { return fSeeking; }
  void SetSeeking(bool Value) { fSeeking = Value; }
  bool SimplifiedParamsDialogs() const { return fSimplifiedParamsDialogs; }
  void SetSimplifiedParamsDialogs(bool Value) { fSimplifiedParamsDialogs = Value; }

  // True when the last operation failed or was cancelled; a handler sets it to stop a load.
  bool Aborting() const { return fAborting; }
  void SetAborting(bool Value) { fAborting = Value; }
  TIETask ProgressTask() const { return fProgressTask; }
  // Why the last load or parameters-only read failed, as its reader put it ("truncated after row 1512");
  // empty when it succeeded or no reason is known.
  std::string FailureReason() const { return fAborting ? fFailureReason : std::string(); }

  TIEProgressEvent OnProgress;
  vcl::TNotifyEvent OnFinishWork;

  // --- loads. They call each other through these virtual methods, so that an override of one changes
  // what the others do. Results are success; Aborting is then normally the opposite.

  // With a known format, or by content when FileFormat is 0.
  virtual bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat);
  // The format from the index in the name and the extension; with bCheckUnknown, by content when that
  // load fails.
  virtual bool LoadFromFile(const std::string& FileName, bool bCheckUnknown);
  // The format by content, the extension as fallback.
  virtual bool LoadFromFileAuto(const std::string& FileName);
  virtual bool LoadFromBuffer(const void* Buffer, int64_t BufferSize, TIOFileType Format);
  // False at once (Aborting True) for format 0.
  virtual bool LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat);
  virtual bool LoadFromStreamFormat(vcl::TStream& Stream, TIOFileType FileFormat);
  // Only the parameters of the file into Params.
  virtual bool ParamsFromFile(const std::string& FileName, TIOFileType Format);
  virtual bool ParamsFromFile(const std::string& FileName, bool bUseExtension);
  virtual bool ParamsFromStream(vcl::TStream& Stream, TIOFileType Format);
  virtual bool ParamsFromBuffer(const void* Buffer, int64_t BufferSize, TIOFileType Format);
  // From the stream's position; format 0 detects it there.
  virtual bool LoadFromStream(vcl::TStream& Stream, TIOFileType FileFormat);

  // Per-format entries. A file that cannot be opened raises the stream's exception. TIFF gives the number
  // of images in the file, GIF the number of frames; both give -1 when the load went to a worker, the
  // GIF stream form also when it aborted.
  int LoadFromFileTIFF(const std::string& FileName);
  int LoadFromStreamTIFF(vcl::TStream& Stream);
  int LoadFromFileGIF(const std::string& FileName);
  int LoadFromStreamGIF(vcl::TStream& Stream);
  bool LoadFromFileJpeg(const std::string& FileName);
  bool LoadFromStreamJpeg(vcl::TStream& Stream);
  bool LoadFromFilePCX(const std::string& FileName);
  bool LoadFromStreamPCX(vcl::TStream& Stream);
  bool LoadFromFileBMP(const std::string& FileName);
  bool LoadFromStreamBMP(vcl::TStream& Stream);
  bool LoadFromFileICO(const std::string& FileName);
  bool LoadFromStreamICO(vcl::TStream& Stream);
  bool LoadFromFileCUR(const std::string& FileName);
  bool LoadFromStreamCUR(vcl::TStream& Stream);
  bool LoadFromFilePNG(const std::string& FileName);
  bool LoadFromStreamPNG(vcl::TStream& Stream);
  bool LoadFromFileTGA(const std::string& FileName);
  bool LoadFromStreamTGA(vcl::TStream& Stream);
  bool LoadFromFilePXM(const std::string& FileName);
  bool LoadFromStreamPXM(vcl::TStream& Stream);
  bool LoadFromFileJP2(const std::string& FileName);
  bool LoadFromStreamJP2(vcl::TStream& Stream);
  bool LoadFromFileJ2K(const std::string& FileName);
  bool LoadFromStreamJ2K(vcl::TStream& Stream);
  bool LoadFromFileWBMP(const std::string& FileName);
  bool LoadFromStreamWBMP(vcl::TStream& Stream);
  bool LoadFromFileDCX(const std::string& FileName);
  bool LoadFromStreamDCX(vcl::TStream& Stream);
  bool LoadFromFileDICOM(const std::string& FileName);
  bool LoadFromStreamDICOM(vcl::TStream& Stream);
  bool LoadFromFilePSD(const std::string& FileName);
  bool LoadFromStreamPSD(vcl::TStream& Stream);
  // Windows and enhanced metafiles, rendered at Width x Height (below 1: from the other side or the
  // metafile's own size).
  bool ImportMetafile(const std::string& FileName, int Width, bool MaintainAR, vcl::TColor BackgroundFill,
                      bool WithAlpha, int Height);
  bool ImportMetafile(vcl::TStream& Stream, int Width, bool MaintainAR, vcl::TColor BackgroundFill,
                      bool WithAlpha, int Height);
  // The common core: an opened metafile rendered into the target. Without a size (a metafile that could not
  // be opened) it fails with Aborting; with Width and Height both 0 it fails and changes nothing.
  bool ImportMetafile(TIEMetafile& Metafile, int Width, bool MaintainAR, vcl::TColor BackgroundFill,
                      bool WithAlpha, int Height);

  // --- notifications, progress and target checks

  // Raises EIEException "Unexpected Error (#11021)" for a work type that does not begin anything.
  virtual void BeginWork(TIEIOWorkType WorkType);
  // Reports 100 percent unless the operation has reported it already, then the finish event.
  virtual void EndWork(TIEIOWorkType WorkType);
  // The sink of every progress report; what OnProgress raises is ignored.
  virtual void InternalProgress(vcl::TObject* Sender, int Percent);

  // Raises EIEException "Bitmap is not valid" without a target (when saving, also for an empty one), or
  // "Active layer does not contain a bitmap" for a viewer without one.
  void CheckTarget(bool ForSave);
  // CheckTarget, then the target wraps the attached TBitmap again; False without a target.
  bool PrepareTarget();
  void ClearModified(bool AllLayers);

  // Waits until no asynchronous worker runs; AbortAll first sets Aborting.
  void WaitThreads(bool AbortAll);

  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;

 protected:
  virtual vcl::TBitmap* GetBitmap();

 private:
  // Set once, waking one waiter, and cleared by the wait it ends.
  class TAutoResetEvent {
   public:
    void Set();
    void Reset();
    void Wait();

   private:
    std::mutex fMutex;
    std::condition_variable fCondition;
    bool fSignalled = false;
  };
  struct TWorkerThread {
    std::thread::id ThreadId;  // recorded by the thread itself
  };
  // All frames of one GIF file, for a viewer that steps through them.
  struct TGifFrame {
    std::unique_ptr<TIEBitmap> Bitmap;
    std::unique_ptr<TIOParams> Params;
  };
  using TReadStep = std::function<void(TProgressRec& Progress, std::unique_ptr<TIEMask>& Mask)>;

  // Attachment bookkeeping.
  void NewOwnTarget();
  void LinkTImage(vcl::TImage* Image);
  void LinkViewer(TIEViewer* View);
  void RemoveViewerHandler();
  void ForgetTImageBitmap();
  void TImagePictureChanged();
  void ViewerChanged(TIEChangeType Change);
  void ViewerGone();

  // Asynchronous workers.
  bool IsWorkerThread();
  // Workers own the parameters record and the abort flag while they run, so an entry called from outside
  // them decides first, before it touches either: a viewer that loads asynchronously has its running loads
  // stopped and awaited and the call goes to a worker too; with AsyncMode the call goes to a worker (Repeat,
  // result True).
  bool HandedOver(std::function<void()> Repeat);
  // InitProgress for a read of this component: its abort flag, its abort request, its failure reason (cleared)
  // and Handler.
  void BindProgress(TProgressRec& Progress, TIEProgressEvent Handler);
  // When the target is not owned, AsyncMode is on and the caller is not a worker: Call goes to a new
  // worker thread and the result is True.
  bool StartedWorker(std::function<void()> Call);
  void SetProgressTask(TIETask Task);
  void NotifyViewer(TIEIOWorkType WorkType);
  void PostToViewer(int Msg, intptr_t WParam);

  // Load decisions.
  bool EndAborted();
  // Runs Body, then EndWork(ieftAfterLoad), also when Body raises.
  bool WithEndWork(const std::function<bool()>& Body);
  // The entries of the built-in formats; nothing when the type has none.
  std::optional<bool> LoadInternalFile(TIOFileType FileType, const std::string& Path);
  std::optional<bool> LoadInternalStream(TIOFileType FileType, vcl::TStream& Stream);
  bool LoadGenericFile(const TIEFileFormatInfo& Info, const std::string& FileName, const std::string& Path);
  bool LoadGenericStream(const TIEFileFormatInfo& Info, vcl::TStream& Stream);
  void ReadParamsOnly(vcl::TStream& Stream, TIOFileType FileType, TProgressRec& Progress);
  bool ParamsFrom(vcl::TStream& Stream, TIOFileType Format, const std::string& FileName);
  bool ParamsAborted();

  // Entries and the worker.
  int FileEntry(const std::string& FileName, std::function<void()> Repeat, int AsyncResult,
                const std::function<int(vcl::TStream&)>& Worker);
  int StreamEntry(std::function<void()> Repeat, int AsyncResult, const std::function<int()>& Worker);
  // The steps every load shares around its reader; without EndsWork the caller ends the work.
  bool RunWorker(const TIEFormatRow& Row, const std::string& FileName, const TReadStep& Read, bool EndsWork = true);
  // The load of a format through its row: the file or stream entry, the stream header, the worker. The
  // result is 1 or 0 (loaded or not), the frame count of a composed load, or for a load that went to an
  // asynchronous worker -1 with a counting format and 1 otherwise. BlockSize as in TIEReadOptions.
  int LoadFormatFile(const TIEFormatRow& Row, const std::string& FileName);
  int LoadFormatStream(const TIEFormatRow& Row, vcl::TStream& Stream);
  int WorkFormat(const TIEFormatRow& Row, vcl::TStream& Stream, const std::string& FileName, int64_t BlockSize = 0);
  // A stream load behind the stream header of the rules (imaging/io/iereaders.h); Work gets the bytes the
  // header announces when they bound the read, else 0.
  int LoadBehindHeader(vcl::TStream& Stream, const TIELoadRules& Rules, const std::function<int(int64_t)>& Work);
  int LoadFrameOfAll(const TIEFormatRow& Row, vcl::TStream& Stream, const std::string& FileName);
  // A layered document: the merged picture and the layers read, then placed.
  void ReadLayers(const TIEFormatRow& Row, vcl::TStream& Stream, TProgressRec& Progress);
  // What the layers of a document read become: the viewer's layers, or the picture's transparency or pixels.
  void PlaceLayers(TIELayerList& Layers, bool ToViewer);
  // The wanted size of a scaled import (-1: none), and the import with it and the settings' background.
  int ImportSize(int Wanted);
  template <class Source>
  bool ImportMetafileScaled(Source& From);
  bool UseGifCache() const;

  std::unique_ptr<TIOParams> fParams;
  vcl::TBitmap* fBitmap = nullptr;        // the VCL bitmap the target wraps; not owned
  TIEBitmap* fIEBitmap = nullptr;         // the target
  std::unique_ptr<TIEBitmap> fOwnBitmap;  // the target when the component created it
  TIEViewer* fImageView = nullptr;
  vcl::TComponent* fImageViewComponent = nullptr;  // the same viewer, recorded for its removal
  int fImageViewChangeHandle = 0;
  vcl::TImage* fTImage = nullptr;
  vcl::TComponent* fTImageComponent = nullptr;  // the same TImage, recorded for its removal
  int fTImagePictureHandle = 0;
  vcl::TColor fBackground = 0;
  bool fStreamHeaders = false;
  bool fAutoAdjustDPI = false, fFilteredAdjustDPI = false;
  std::atomic<bool> fAsyncMode = false;  // also changed for one call while workers run
  bool fWicFastLoading = false;
  bool fSimplifiedParamsDialogs = true;
  TIEGIFFrameCaching fGIFFrameCaching = iefcAuto;
  std::unique_ptr<TIEGifFrameCache> fGifCache;  // the GIF reader's, kept from one load to the next
  std::vector<TGifFrame> fAllGifFrames;
  bool fSeeking = false;
  bool fAborting = false;
  std::string fFailureReason;  // written, like fAborting, by the read under way
  std::atomic<bool> fAbortRequest = false;  // WaitThreads(True) asks the running workers to stop
  TIEProgressEvent fOnIntProgress;
  bool fReported100 = false;  // the operation under way has reported 100 percent
  TIETask fProgressTask = ietUnknown;

  std::mutex fAsyncThreadsCS;  // over fAsyncThreads
  std::vector<std::unique_ptr<TWorkerThread>> fAsyncThreads;
  TAutoResetEvent fAsyncThreadsFinishEvent;  // set when the list becomes empty
  // The workers of one component share its target and parameters, so they run their loads one at a time.
  std::mutex fAsyncWorkLock;
};

}  // namespace ie
