// TImageIO: construction, attachments, update and resolution adjustment, notifications, progress and the
// asynchronous workers.
#include "imaging/io/ieimageio.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "imaging/formats/gif.h"
#include "imaging/io/ieformats.h"
#include "imaging/io/iehooks.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieexception.h"
#include "platform/controls/controls.h"
#include "platform/core/graphics.h"
#include "platform/core/sysutils.h"

namespace ie {

namespace {

using vcl::LowerCase;

// Source index of a nearest-neighbour stretch: Trunc(source / result x i), kept inside the source.
int NearestIndex(int Source, int Result, int i) {
  // With Source 3 and Result 7 the indexes for i = 0 to 6 are 0, 0, 0, 1, 1, 2, 2. The upper bound
  // catches a floating-point product that rounds up to Source.
  return std::min(Source - 1, static_cast<int>(static_cast<double>(Source) / Result * i));
}

// Source (any pixel format) into Dest of the same pixel format, nearest neighbour.
void StretchNearest(TIEBitmap& Source, TIEBitmap& Dest) {
  const int sw = Source.Width(), sh = Source.Height(), dw = Dest.Width(), dh = Dest.Height();
  const int bits = Source.BitCount();
  const size_t bytes = static_cast<size_t>(bits / 8);
  // The column mapping is the same in every row, so it is worked out once.
  std::vector<int> columns(static_cast<size_t>(dw));
  for (int x = 0; x < dw; ++x) columns[static_cast<size_t>(x)] = NearestIndex(sw, dw, x);
  for (int y = 0; y < dh; ++y) {
    const auto* s = static_cast<const uint8_t*>(Source.GetScanline(NearestIndex(sh, dh, y)));
    auto* d = static_cast<uint8_t*>(Dest.GetScanline(y));
    for (int x = 0; x < dw; ++x) {
      const int sx = columns[static_cast<size_t>(x)];
      if (bits == 1) {
        // The leftmost pixel is the highest bit of its byte: x = 10 is bit 0x20 of byte 1. The bit
        // is either set or cleared, so Dest needs no clearing beforehand.
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
        if (s[sx >> 3] & (0x80 >> (sx & 7)))
          d[x >> 3] |= bit;
        else
          d[x >> 3] &= static_cast<uint8_t>(~bit);
      } else {
        std::memcpy(d + static_cast<size_t>(x) * bytes, s + static_cast<size_t>(sx) * bytes, bytes);
      }
    }
  }
}

// Bilinear resampling of an ie24RGB Source into the ie24RGB Dest, pixel centres aligned.
void ResampleFastLinear(TIEBitmap& Source, TIEBitmap& Dest) {
  const int sw = Source.Width(), sh = Source.Height(), dw = Dest.Width(), dh = Dest.Height();
  auto coordinate = [](int i, int source, int result, int& i0, int& i1, double& f) {
    // Stretching 2 pixels to 4 gives -0.25, 0.25, 0.75 and 1.25, clamped to 0, 0.25, 0.75 and 1.
    // The clamp keeps the outer half pixels on the edge instead of reading outside the source.
    const double c = std::clamp((i + 0.5) * source / result - 0.5, 0.0, static_cast<double>(source - 1));
    i0 = static_cast<int>(c);
    // On the last pixel both neighbours are the same one, so the read stays within the row.
    i1 = std::min(i0 + 1, source - 1);
    f = c - i0;
  };
  std::vector<uint8_t> row0(static_cast<size_t>(sw) * 3), row1(row0.size());
  for (int y = 0; y < dh; ++y) {
    int y0, y1;
    double fy;
    coordinate(y, sh, dh, y0, y1, fy);
    // Both rows are copied out, so nothing here depends on one scanline pointer staying valid
    // while the next is fetched.
    std::memcpy(row0.data(), Source.GetScanline(y0), row0.size());
    std::memcpy(row1.data(), Source.GetScanline(y1), row1.size());
    auto* d = static_cast<uint8_t*>(Dest.GetScanline(y));
    for (int x = 0; x < dw; ++x) {
      int x0, x1;
      double fx;
      coordinate(x, sw, dw, x0, x1, fx);
      for (int c = 0; c < 3; ++c) {
        const auto at = [c](const std::vector<uint8_t>& r, int i) { return r[static_cast<size_t>(i) * 3 + c]; };
        const double top = at(row0, x0) + (at(row0, x1) - at(row0, x0)) * fx;
        const double bottom = at(row1, x0) + (at(row1, x1) - at(row1, x0)) * fx;
        // The result lies between the smallest and the largest of the four samples, so it fits a
        // byte without clamping.
        d[static_cast<size_t>(x) * 3 + c] = static_cast<uint8_t>(std::lround(top + (bottom - top) * fy));
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Support routines

void SplitImageIndex(const std::string& Name, std::string& Path, int& Index) {
  // The name is cut at the first "::", so "a.tif::2" gives the path "a.tif" and index 2. Without a
  // separator the whole name is the path and the index is 0.
  const size_t at = Name.find("::");
  Index = 0;
  if (at == std::string::npos) {
    Path = Name;
    return;
  }
  Path = Name.substr(0, at);
  const char* first = Name.data() + at + 2;
  const char* last = Name.data() + Name.size();
  int value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  // The number must fill the rest of the name. "2x", an empty rest or a number too large for int
  // leaves the index 0, though the path is still cut; a negative number is passed on as it is.
  if (error == std::errc() && end == last) Index = value;
}

int UrlKind(const std::string& Name) {
  const std::string lower = LowerCase(Name.substr(0, 8));
  if (lower.starts_with("http://")) return 1;
  if (lower.starts_with("https://")) return 2;
  if (lower.starts_with("ftp://")) return 3;
  return 0;
}

std::string ArchiveHostPath(const std::string& Name, bool MustExist) {
  // Tries each leading part of the path that ends before a "/" with something behind it:
  // "/data/a.zip/in/b.png" tries "/data" and then returns "/data/a.zip". A path ending in the
  // archive's own name has no inner part and comes back whole.
  for (size_t at = Name.find('/', 1); at != std::string::npos && at + 1 < Name.size(); at = Name.find('/', at + 1)) {
    const std::string host = Name.substr(0, at);
    if (!IEFilenameExtMatch(ExtractFileExt(host), "*.zip;*.zipx;*.7z;*.rar")) continue;
    std::error_code ec;
    // With MustExist a folder that is merely named like an archive is passed over and the search
    // goes on. The error code overload keeps a failing file query from throwing.
    if (!MustExist || std::filesystem::is_regular_file(host, ec)) return host;
  }
  return Name;
}

// ---------------------------------------------------------------------------------------------------------
// Construction and attachments

TImageIO::TImageIO(vcl::TComponent* Owner)
    : TIEImageIOBase(Owner), fGifCache(std::make_unique<TIEGifFrameCache>()) {
  IEInstallReaderHooks();
  NewOwnTarget();
  fParams = std::make_unique<TIOParams>(this);  // it reads the target's size
  fOnIntProgress = [this](vcl::TObject* Sender, int Percent) { InternalProgress(Sender, Percent); };
}

TImageIO::~TImageIO() {
  // Workers use this object's members, so they must have ended before anything is taken apart.
  // They are left to finish, not asked to abort.
  WaitThreads(false);
  RemoveViewerHandler();
  if (fTImage) fTImage->RemovePictureChangeHandler(fTImagePictureHandle);
}

// The bitmap's own parameters come first, and this object's set serves when there is no bitmap or
// its parameters are disabled. Attaching another target can change the answer, so the reference
// should not be kept across such a call.
TIOParams& TImageIO::Params() {
  if (fIEBitmap && fIEBitmap->ParamsEnabled()) return fIEBitmap->Params();
  return *fParams;
}

void TImageIO::NewOwnTarget() {
  fOwnBitmap = std::make_unique<TIEBitmap>();
  fIEBitmap = fOwnBitmap.get();
  if (fBitmap) fIEBitmap->EncapsulateTBitmap(fBitmap, true);
}

void TImageIO::LinkTImage(vcl::TImage* Image) {
  // Linking the same image again keeps its handler and the bitmap taken from it.
  if (Image == fTImage) return;
  if (fTImage) {
    fTImage->RemovePictureChangeHandler(fTImagePictureHandle);
    RemoveFreeNotification(fTImageComponent);
    ForgetTImageBitmap();
  }
  fTImage = Image;
  fTImageComponent = Image;
  fTImagePictureHandle = 0;
  if (!Image) return;
  FreeNotification(Image);
  fTImagePictureHandle = Image->AddPictureChangeHandler([this] { TImagePictureChanged(); });
}

void TImageIO::LinkViewer(TIEViewer* View) {
  // The change handler is not removed here. RemoveViewerHandler needs the old fImageView, so it
  // has to run before a living viewer is replaced.
  if (fImageViewComponent) RemoveFreeNotification(fImageViewComponent);
  fImageView = View;
  fImageViewComponent = View ? View->ViewerComponent() : nullptr;
  if (fImageViewComponent) FreeNotification(fImageViewComponent);
}

void TImageIO::RemoveViewerHandler() {
  if (fImageView && fImageViewChangeHandle) fImageView->RemoveBitmapChangeEvent(fImageViewChangeHandle);
  fImageViewChangeHandle = 0;
}

// The TBitmap of a TImage's picture lives only as long as the picture holds it; the target lets go of it
// without touching it and is an empty picture in memory again.
void TImageIO::ForgetTImageBitmap() {
  if (!fBitmap) return;
  if (fIEBitmap) {
    fIEBitmap->FreeImage(true);
    fIEBitmap->SetLocation(ieMemory);
  }
  fBitmap = nullptr;
}

void TImageIO::TImagePictureChanged() {
  // Changed pixels in the same TBitmap keep the link. A replaced graphic, or one of another class,
  // for which the cast gives null, ends it.
  if (dynamic_cast<vcl::TBitmap*>(fTImage->Picture()->Graphic()) != fBitmap) ForgetTImageBitmap();
}

void TImageIO::ViewerChanged(TIEChangeType Change) {
  if (Change == iectDestroying) {
    ViewerGone();
    return;
  }
  if (Change != iectGeneral || !fImageView) return;
  TIEBitmap* current = fImageView->CurrentBitmap();
  // With a TBitmap attached, the viewer's picture is copied into it and the own target is wrapped
  // around it anew. Otherwise a target that belongs to the viewer follows its current bitmap,
  // which may be null; CheckTarget deals with that before work starts.
  if (fBitmap) {
    if (current) current->CopyToTBitmap(fBitmap);
    if (fOwnBitmap) fOwnBitmap->EncapsulateTBitmap(fBitmap, false);
  } else if (!fOwnBitmap) {
    fIEBitmap = current;
  }
}

// The viewer's bitmaps go with it, so a target that was the viewer's becomes a new own one.
void TImageIO::ViewerGone() {
  LinkViewer(nullptr);
  // The viewer is going away, so the handle is just forgotten and not given back through
  // RemoveViewerHandler.
  fImageViewChangeHandle = 0;
  if (!fOwnBitmap) NewOwnTarget();
}

void TImageIO::Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) {
  TIEImageIOBase::Notification(AComponent, Operation);
  if (Operation != vcl::opRemove || !AComponent) return;
  if (AComponent == fImageViewComponent) ViewerGone();
  if (AComponent == fTImageComponent) {
    // The image is being destroyed: its handlers and picture are gone already.
    fTImage = nullptr;
    fTImageComponent = nullptr;
    fTImagePictureHandle = 0;
    ForgetTImageBitmap();
  }
}

void TImageIO::SetIEBitmap(TIEBitmap* Value) {
  // Attaching the present target again has to stop here: if it is the own bitmap, the reset below
  // would free it while it is still in use.
  if (Value && Value == fIEBitmap) return;
  fBitmap = nullptr;
  fOwnBitmap.reset();
  fIEBitmap = Value;
}

void TImageIO::SetBitmap(vcl::TBitmap* Value) {
  // Unlike SetAttachedBitmap, this leaves the links to a viewer or a TImage in place.
  fBitmap = Value;
  if (fIEBitmap) fIEBitmap->EncapsulateTBitmap(Value, true);
}

void TImageIO::SetAttachedTImage(vcl::TImage* Value) {
  RemoveViewerHandler();
  LinkTImage(Value);
  if (!Value) {
    if (fIEBitmap) fIEBitmap->FreeImage(true);
    return;
  }
  // A viewer's bitmap lives with the viewer, which is no longer watched: the target becomes an own one.
  if (fImageView && !fOwnBitmap) NewOwnTarget();
  LinkViewer(nullptr);
  fBitmap = Value->Picture()->Bitmap();
  if (fIEBitmap) fIEBitmap->EncapsulateTBitmap(fBitmap, true);
}

void TImageIO::SetAttachedBitmap(vcl::TBitmap* Value) {
  RemoveViewerHandler();
  // Null does not end the link to a viewer or a TImage; each of those is detached through its own
  // setter.
  if (!Value && (fImageView || fTImage)) return;
  if (Value) {
    LinkTImage(nullptr);
    LinkViewer(nullptr);
    // pfDevice names no fixed pixel layout, so the caller's bitmap itself is made 24-bit before it
    // is wrapped.
    if (Value->PixelFormat() == vcl::pfDevice) Value->SetPixelFormat(vcl::pf24bit);
  }
  fBitmap = Value;
  // Both branches end with an own TIEBitmap around fBitmap, since NewOwnTarget wraps it too.
  if (fOwnBitmap)
    fOwnBitmap->EncapsulateTBitmap(fBitmap, true);
  else
    NewOwnTarget();
}

void TImageIO::SetAttachedIEBitmap(TIEBitmap* Value) {
  RemoveViewerHandler();
  if (!Value && (fImageView || fTImage)) return;
  if (Value) {
    LinkTImage(nullptr);
    LinkViewer(nullptr);
  }
  SetIEBitmap(Value);
}

void TImageIO::SetAttachedImageView(TIEViewer* Value) {
  if (Value && Value->IsMultiView()) return;
  TIEBitmap* current = Value ? Value->CurrentBitmap() : nullptr;
  // Tested before any link is altered, so the exception leaves the earlier attachment as it was.
  if (Value && !current) throw EIEException("IEBitmap invalid!");
  RemoveViewerHandler();
  if (!Value) {
    LinkViewer(nullptr);
    NewOwnTarget();
    return;
  }
  LinkTImage(nullptr);
  LinkViewer(Value);
  // The target now belongs to the viewer. Having no own bitmap is also one of the conditions under
  // which StartedWorker uses a thread.
  fOwnBitmap.reset();
  fIEBitmap = current;
  fImageViewChangeHandle =
      Value->RegisterBitmapChangeEvent([this](TIEBitmap*, TIEChangeType Change) { ViewerChanged(Change); });
}

vcl::TBitmap* TImageIO::GetBitmap() {
  if (fIEBitmap && fIEBitmap->Location() == ieTBitmap) return fIEBitmap->VclBitmap();
  return fBitmap;
}

vcl::TColor TImageIO::Background() { return fImageView ? fImageView->Background() : fBackground; }

void TImageIO::SetBackground(vcl::TColor Value) {
  if (!fImageView)
    fBackground = Value;
  else if (!fImageView->IsMultiView() && fImageView->ChangeBackground())
    fImageView->SetBackground(Value);
}

// ---------------------------------------------------------------------------------------------------------
// Update and resolution

void TImageIO::Update() {
  if (!fIEBitmap) return;
  if (fBitmap) fIEBitmap->RemoveAlphaChannel(false);
  if (!fImageView) {
    if (fBitmap) fBitmap->SetModified(true);
    return;
  }
  // From a worker the redraw is posted as a message, so that it runs in the viewer's own thread.
  if (IsWorkerThread()) {
    PostToViewer(IEM_UPDATE, 0);
  } else {
    fImageView->SetUpdateReason(ieurIO);
    fImageView->Update();
  }
  fImageView->ImageChange(0);
}

// Makes the resolution equal in both directions by resampling one side of the picture and giving
// it the other side's DPI. It does nothing when both values already agree or when a size or
// resolution is below 1.
void TImageIO::AdjustDPI() {
  if (!PrepareTarget()) return;
  TIOParams& params = Params();
  const int x = params.DpiX(), y = params.DpiY(), w = params.Width(), h = params.Height();
  if (x == y || x < 1 || y < 1 || fIEBitmap->Width() < 1 || fIEBitmap->Height() < 1 || w < 1 || h < 1) return;
  // The side that is shorter on paper grows; a size that does not fit is left alone.
  const bool taller = h < w;
  // The side with fewer pixels is recalculated: 1728 x 1000 at 204 x 98 DPI gets the height 1000 /
  // 98 * 204 = 2081, and both values become 204. When that side's DPI is the higher one, it
  // shrinks instead.
  const double grown = taller ? std::trunc(static_cast<double>(h) / y * x) : std::trunc(static_cast<double>(w) / x * y);
  if (grown < 1 || grown > INT_MAX) return;
  const int newWidth = taller ? w : static_cast<int>(grown);
  const int newHeight = taller ? static_cast<int>(grown) : h;

  // The new picture is built apart and copied back last, so a failed allocation returns with the
  // picture and its parameters unchanged.
  TIEBitmap result;
  if (fFilteredAdjustDPI) {
    if (!result.Allocate(newWidth, newHeight, ie24RGB)) return;
    fIEBitmap->SetPixelFormat(ie24RGB);
    ResampleFastLinear(*fIEBitmap, result);
  } else {
    if (!result.Allocate(newWidth, newHeight, fIEBitmap->PixelFormat())) return;
    // Palette pixels are copied as indexes, which mean the same colours only with the same
    // palette.
    fIEBitmap->CopyPaletteTo(&result);
    StretchNearest(*fIEBitmap, result);
  }
  // The alpha channel is stretched by nearest neighbour in both modes.
  if (fIEBitmap->HasAlphaChannel()) StretchNearest(*fIEBitmap->AlphaChannel(), *result.AlphaChannel());
  if (taller) {
    params.SetDpiY(x);
    params.SetHeight(newHeight);
  } else {
    params.SetDpiX(y);
    params.SetWidth(newWidth);
  }
  fIEBitmap->AssignEx(&result, false);
}

// ---------------------------------------------------------------------------------------------------------
// Notifications, progress and target checks

void TImageIO::SetProgressTask(TIETask Task) {
  fProgressTask = Task;
  if (fImageView) fImageView->SetProgressTask(Task);
}

void TImageIO::PostToViewer(int Msg, intptr_t WParam) {
  // A message can be posted only to an existing window, so the handle is created first. Callers
  // must have made sure that there is a viewer.
  fImageView->HandleNeeded();
  fImageView->PostMessage(Msg, WParam, 0);
}

void TImageIO::NotifyViewer(TIEIOWorkType WorkType) {
  if (!fImageView || !fImageView->HasParentWindow()) return;
  if (IsWorkerThread())
    PostToViewer(IEM_IONOTIFY, WorkType);
  else
    fImageView->IONotify(this, WorkType);
}

// Opens a piece of work that EndWork closes. Only the four kinds listed are accepted; any other
// throws before the viewer is notified.
void TImageIO::BeginWork(TIEIOWorkType WorkType) {
  switch (WorkType) {
    case ieftBeforeLoad: SetProgressTask(ietLoading); break;
    case ieftBeforeSave: SetProgressTask(ietSaving); break;
    case ieftBeforeAcquire: SetProgressTask(ietAcquisition); break;
    case ieftBeforeOther: SetProgressTask(ietOtherIO); break;
    default: throw EIEException(IEErrorText(11, 11021));
  }
  fReported100 = false;
  NotifyViewer(WorkType);
}

void TImageIO::EndWork(TIEIOWorkType WorkType) {
  NotifyViewer(WorkType);
  // Guarantees a closing 100 percent: it is sent here only if no report since BeginWork has
  // reached 100.
  if (!fReported100) InternalProgress(this, 100);
  fReported100 = false;
  if (OnFinishWork) {
    // With a viewer attached, a worker posts the event to the viewer's thread. Without one the
    // handler runs on the calling thread, even if that is a worker.
    if (fImageView && IsWorkerThread())
      PostToViewer(IEM_FINISHWORK, 0);
    else
      OnFinishWork(this);
  }
  SetProgressTask(ietUnknown);
}

void TImageIO::InternalProgress(vcl::TObject* Sender, int Percent) {
  // Noted before the early returns, so EndWork knows of it even when no handler is set or the
  // report is posted.
  fReported100 = fReported100 || Percent == 100;
  if (!OnProgress) return;
  if (fImageView && fImageView->HasParentWindow() && IsWorkerThread()) {
    PostToViewer(IEM_PROGRESS, Percent);
    return;
  }
  try {
    OnProgress(Sender, Percent);
  } catch (...) {
    // A failing progress handler must not end the load.
  }
}

void TImageIO::CheckTarget(bool ForSave) {
  if (fImageView) {
    // A worker does not wait, because it could be waiting for itself.
    if (fImageView->AsyncLoading() && !IsWorkerThread()) fImageView->WaitImageReady();
    if (!fImageView->CurrentBitmap()) fImageView->SetLayersCurrent(0);
    if (!fImageView->CurrentBitmap()) throw EIEException("Active layer does not contain a bitmap");
    return;
  }
  // An empty bitmap is a valid target for a load but gives a save nothing to write.
  if (!fIEBitmap || (ForSave && fIEBitmap->IsEmpty())) throw EIEException("Bitmap is not valid");
}

bool TImageIO::PrepareTarget() {
  CheckTarget(false);
  // With a viewer, CheckTarget looks only at the viewer's bitmap, so the target can still be null
  // here.
  if (!fIEBitmap) return false;
  // The picture's current bitmap: the one attached may have been released since.
  if (fTImage) fBitmap = fTImage->Picture()->Bitmap();
  if (fBitmap) fIEBitmap->EncapsulateTBitmap(fBitmap, false);
  return fIEBitmap->CheckFormat({}, true);
}

void TImageIO::ClearModified(bool AllLayers) {
  if (fIEBitmap) fIEBitmap->SetModified(false);
  // When one of several layers is handled, the viewer as a whole stays modified, since the others
  // may hold changes.
  if (fImageView && (AllLayers || fImageView->LayersCount() == 1)) fImageView->SetModified(false);
}

// ---------------------------------------------------------------------------------------------------------
// Asynchronous workers

void TImageIO::TAutoResetEvent::Set() {
  std::lock_guard lock(fMutex);
  fSignalled = true;
  fCondition.notify_one();  // under the lock: the waiter may free the event as soon as it wakes
}

void TImageIO::TAutoResetEvent::Reset() {
  std::lock_guard lock(fMutex);
  fSignalled = false;
}

void TImageIO::TAutoResetEvent::Wait() {
  std::unique_lock lock(fMutex);
  // The condition covers a Set that came before the wait as well as wakeups without a signal.
  // Clearing the flag afterwards lets one Set release only one Wait.
  fCondition.wait(lock, [this] { return fSignalled; });
  fSignalled = false;
}

bool TImageIO::IsWorkerThread() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard lock(fAsyncThreadsCS);
  return std::any_of(fAsyncThreads.begin(), fAsyncThreads.end(),
                     [self](const auto& t) { return t->ThreadId == self; });
}

// Returns true when Call was handed to a new thread. False means that the caller must do the work
// itself: the target is an own bitmap, asynchronous mode is off, or this already is a worker.
bool TImageIO::StartedWorker(std::function<void()> Call) {
  if (fOwnBitmap || !fAsyncMode || IsWorkerThread()) return false;
  TWorkerThread* record;
  {
    // The record is entered and the event reset before the thread starts, so a WaitThreads right
    // after this call already counts the new worker.
    std::lock_guard lock(fAsyncThreadsCS);
    record = fAsyncThreads.emplace_back(std::make_unique<TWorkerThread>()).get();
    fAsyncThreadsFinishEvent.Reset();
  }
  auto finish = [this, record] {
    std::lock_guard lock(fAsyncThreadsCS);
    std::erase_if(fAsyncThreads, [record](const auto& t) { return t.get() == record; });
    if (fAsyncThreads.empty()) fAsyncThreadsFinishEvent.Set();
  };
  try {
    std::thread([this, record, finish, Call = std::move(Call)]() mutable {
      {
        std::lock_guard lock(fAsyncThreadsCS);
        // The worker enters its own id before Call runs, so IsWorkerThread answers correctly
        // throughout the work.
        record->ThreadId = std::this_thread::get_id();
      }
      {
        // Workers run one at a time. The list has a lock of its own, so IsWorkerThread and new
        // starts are not held up by a long load.
        std::lock_guard work(fAsyncWorkLock);
        try {
          Call();
        } catch (...) {
          // An exception leaving a thread's function would end the program, so a failure is turned
          // into the aborting state.
          SetAborting(true);
        }
      }
      // Destroys whatever Call captured while the component is certain to exist.
      Call = nullptr;
      finish();  // the component may be gone right after this
    }).detach();
  } catch (...) {
    // Without a running thread nobody else would remove the record, and WaitThreads would wait for
    // it forever.
    finish();
    throw;
  }
  return true;
}

void TImageIO::BindProgress(TProgressRec& Progress, TIEProgressEvent Handler) {
  InitProgress(Progress, this, &fAborting, std::move(Handler));
  Progress.AbortRequest = &fAbortRequest;
  // Clears the reason left by earlier work, so that a text found afterwards belongs to this one.
  fFailureReason.clear();
  Progress.Reason = &fFailureReason;
}

// Returns once no worker is left. It must not be called from within a worker's Call, whose record
// is removed only after Call returns.
void TImageIO::WaitThreads(bool AbortAll) {
  // A running worker's reader sees the request at its next report; the flag itself is written here only
  // once no worker runs.
  if (AbortAll) fAbortRequest = true;
  // The list decides and the event only wakes. The new check also takes the lock that the last
  // worker holds while it signals, so that worker has left the list before this returns.
  for (;;) {
    {
      std::lock_guard lock(fAsyncThreadsCS);
      if (fAsyncThreads.empty()) break;
    }
    fAsyncThreadsFinishEvent.Wait();
  }
  if (AbortAll) {
    SetAborting(true);
    // Withdrawn only now that the workers have ended, so that a later load does not start with an
    // abort request.
    fAbortRequest = false;
  }
}

}  // namespace ie
