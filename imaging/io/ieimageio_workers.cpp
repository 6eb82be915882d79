// TImageIO: the entries of the built-in formats and the one worker they share. The worker brackets the
// format's reader with the begin and end notifications, resets the parameters, hands a transparency mask to
// the alpha channel and applies the format's load rules of the format table (imaging/io/iereaders.h): stream
// headers, resolution, background, frame composition, layers.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "imaging/contract/iebytes.h"
#include "imaging/contract/ielimits.h"
#include "imaging/formats/gif.h"
#include "imaging/formats/metafile.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ielayers.h"
#include "imaging/model/iemask.h"
#include "imaging/model/iesettings.h"
#include "platform/core/colors.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// The 12-byte header that may precede a picture in a stream: bytes 0 to 4 hold the tag as a zero-terminated
// text ("TIFF", "JFIF", "PCX2"), bytes 5 to 7 are unused, bytes 8 to 11 the length of the data that follows
// (little-endian).
struct TStreamHeader {
  // At most five characters: a tag field without a zero byte is cut there rather than read into
  // the unused bytes.
  std::string Tag;
  int64_t DataEnd = 0;  // position just after the announced data
};

// Both the buffer size and the number of bytes read, so a stream with fewer bytes left cannot
// match the long or the short form.
constexpr int64_t kStreamHeaderSize = 12;
// The short form is the bare tag. The picture data starts 4 bytes after the header's start,
// although 12 bytes were read to examine it.
constexpr int64_t kShortStreamHeaderSize = 4;

// Reads at the current position and returns false on a short read, leaving the stream wherever
// that read ended; going back is up to the caller. The end is counted from after the header: a
// header at 100 that announces 5000 bytes leaves the stream at 112 and gives DataEnd 5112.
bool ReadStreamHeader(vcl::TStream& Stream, TStreamHeader& Header) {
  uint8_t bytes[kStreamHeaderSize];
  if (Stream.Read(bytes, kStreamHeaderSize) != kStreamHeaderSize) return false;
  const char* tag = reinterpret_cast<const char*>(bytes);
  Header.Tag.assign(tag, strnlen(tag, 5));
  TIEByteReader length({bytes + 8, 4});
  Header.DataEnd = Stream.Position() + length.read_u32le();
  return true;
}

// A TColor can name a system colour instead of holding channels, so it is resolved before the
// three bytes are taken apart.
TRGB ToRGB(vcl::TColor Color) {
  const vcl::TColor c = vcl::ColorToRGB(Color);
  return CreateRGB(vcl::GetRValue(c), vcl::GetGValue(c), vcl::GetBValue(c));
}

vcl::TColor ToColor(TRGB Value) { return vcl::RGB(Value.r, Value.g, Value.b); }

// The lookup result is dereferenced without a test, so the type passed in must have a row in the
// format table.
const TIEFormatRow& RowOf(TIOFileType FileType) { return *IEFormatRowOfType(FileType); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The shared steps

int TImageIO::FileEntry(const std::string& FileName, std::function<void()> Repeat, int AsyncResult,
                        const std::function<int(vcl::TStream&)>& Worker) {
  // The target is checked before anything is started. When StartedWorker takes the job, the caller
  // gets AsyncResult at once and the file is not opened here; Repeat is the whole load call again,
  // with its arguments captured.
  CheckTarget(false);
  if (StartedWorker(std::move(Repeat))) return AsyncResult;
  // Set before the file is opened, so that an exception from opening leaves the load marked as
  // aborted. RunWorker clears the flag when the actual work begins.
  SetAborting(true);
  vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return Worker(stream);
}

// The counterpart of FileEntry for a stream that the caller already holds. Worker takes no
// argument, since its closure carries the stream.
int TImageIO::StreamEntry(std::function<void()> Repeat, int AsyncResult, const std::function<int()>& Worker) {
  CheckTarget(false);
  if (StartedWorker(std::move(Repeat))) return AsyncResult;
  // Stays set if Worker gives up before it reaches RunWorker, which clears it.
  SetAborting(true);
  return Worker();
}

// Runs one load around the Read step, which fills the bitmap and the parameters and may hand back
// a mask. The result is true when nothing set the aborting flag on the way. EndsWork is false when
// the caller has already wrapped the call in WithEndWork, so that the work is not ended twice.
bool TImageIO::RunWorker(const TIEFormatRow& Row, const std::string& FileName, const TReadStep& Read,
                         bool EndsWork) {
  SetAborting(false);
  TProgressRec progress;
  BindProgress(progress, fOnIntProgress);
  // Leaves before BeginWork, so a target that cannot be prepared gets no begin notification from
  // here.
  if (!PrepareTarget()) return false;
  BeginWork(ieftBeforeLoad);
  const auto body = [&] {
    // Parameters and alpha are cleared before Read, so that nothing of the previous picture is
    // left where the new file says nothing.
    Params().ResetInfo();
    fIEBitmap->RemoveAlphaChannel(false);
    std::unique_ptr<TIEMask> mask;
    Read(progress, mask);
    // The mask becomes the alpha channel only after the reader has finished. If the transfer
    // fails, the load counts as aborted, although the remaining steps still run.
    if (mask && !fIEBitmap->AlphaFromMask(mask.get())) SetAborting(true);
    mask.reset();
    if (!Row.Rules.KeepsResolution && fAutoAdjustDPI) AdjustDPI();
    // Set after Read and also for an aborted load. LoadFrameOfAll compares this name to decide
    // whether its frames still belong to the requested file.
    Params().Filename = FileName;
    Params().FileType = Row.Format->FileType;
    Update();
    // A layered document keeps its layers' modified flags unless they were all loaded.
    ClearModified(Row.Rules.Kind == TIELoadKind::Layered && Params().PSD_LoadLayers);
    // Evaluated last, so it also covers a flag set by the reader, the mask transfer or a step
    // after them.
    return !fAborting;
  };
  // Both branches run the same body; they differ in who is responsible for ending the work.
  return EndsWork ? WithEndWork(body) : body();
}

// Turns the rules of a format row into the Read step for RunWorker. A composing format returns the
// frame count that its composer reported, the other kinds return 1 for success and 0 for failure.
// BlockSize reaches only the plain reader, IEReadPicture.
int TImageIO::WorkFormat(const TIEFormatRow& Row, vcl::TStream& Stream, const std::string& FileName,
                         int64_t BlockSize) {
  const TIELoadRules& rules = Row.Rules;
  // The entries of these formats do not go through FileEntry or StreamEntry, which make this check
  // for the others.
  if (rules.EndsOnOpenFailure) CheckTarget(false);
  // Kept outside the closure because RunWorker passes back only a bool. It stays 0 when RunWorker
  // leaves before Read is called.
  int frames = 0;
  const auto read = [&](TProgressRec& Progress, std::unique_ptr<TIEMask>& Mask) {
    TIOParams& params = Params();
    // Handed over before the read, so the reader finds the component's colour in the parameters;
    // BackgroundOut below brings the resulting colour back.
    if (rules.BackgroundIn) rules.BackgroundIn(params, ToRGB(Background()));
    if (rules.Kind == TIELoadKind::Compose) {
      const TIEDecodeLimits limits(Stream, Row.Format->Expansion);
      frames = rules.Compose(Stream, FileName, *fIEBitmap, params, Progress, *fGifCache, UseGifCache());
      limits.Explain(Progress);
    } else if (rules.Kind == TIELoadKind::Layered) {
      ReadLayers(Row, Stream, Progress);
    } else {
      IEReadPicture(Row.Format->FileType, Stream, fIEBitmap, params, Progress, {.BlockSize = BlockSize}, Mask);
    }
    // Asked after the read, because the decision rests on parameters that the reader has filled
    // in. A null reason means the picture is accepted.
    if (rules.Refuses)
      if (const char* reason = rules.Refuses(params)) Fail(Progress, reason);
    // Comes after the reader has stored its resolution and before RunWorker may call AdjustDPI.
    if (rules.ChecksResolution) params.UpdateDpi(dpiCheckValidity);
    int x = 0, y = 0;
    // The rule is consulted only with a viewer attached, and the layer moves only when the rule
    // returns true, so x and y are not used otherwise.
    if (rules.ViewerPosition && fImageView && rules.ViewerPosition(params, x, y)) fImageView->MoveCurrentLayer(x, y);
    if (rules.BackgroundOut) SetBackground(ToColor(rules.BackgroundOut(params)));
  };
  // For formats that end on an open failure the entry has already opened the WithEndWork bracket.
  const bool loaded = RunWorker(Row, FileName, read, !rules.EndsOnOpenFailure);
  // A composer's count is returned even when the load was aborted; LoadFormatStream looks at the
  // flag itself for that reason.
  return rules.Kind == TIELoadKind::Compose ? frames : loaded ? 1 : 0;
}

int TImageIO::LoadFormatFile(const TIEFormatRow& Row, const std::string& FileName) {
  const TIELoadRules& rules = Row.Rules;
  // The name is copied because the caller's string may be gone when the closure runs. The row is
  // held by reference and has to live on, as an entry of the format table does.
  const auto repeat = [this, &Row, FileName] { LoadFormatFile(Row, FileName); };
  // For these formats the file is opened inside WithEndWork, so a failure to open falls within the
  // bracket. The others open it in FileEntry, before the work begins.
  if (rules.EndsOnOpenFailure) {
    if (StartedWorker(repeat)) return 1;
    return WithEndWork([&] {
             SetAborting(true);
             vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
             return WorkFormat(Row, stream, FileName) != 0;
           })
               ? 1
               : 0;
  }
  // A deferred load has no count yet, so formats that return counts answer -1 and the rest answer
  // 1, which their bool entries turn into true.
  return FileEntry(FileName, repeat, rules.Counts ? -1 : 1, [&](vcl::TStream& Stream) {
    if (rules.Kind != TIELoadKind::Compose) return WorkFormat(Row, Stream, FileName);
    // Holding all frames pays off for a viewer that steps through them. Every other composing load
    // drops the held frames first, so they cannot outlive the picture they came from.
    if (fImageView && fGIFFrameCaching == iefcAllFrames) return LoadFrameOfAll(Row, Stream, FileName);
    fAllGifFrames.clear();
    return WorkFormat(Row, Stream, FileName);
  });
}

int TImageIO::LoadFormatStream(const TIEFormatRow& Row, vcl::TStream& Stream) {
  const TIELoadRules& rules = Row.Rules;
  // The stream is captured by reference, so it must stay alive until a deferred load has finished
  // with it.
  const auto repeat = [this, &Row, &Stream] { LoadFormatStream(Row, Stream); };
  if (rules.EndsOnOpenFailure) {
    if (StartedWorker(repeat)) return 1;
    return WithEndWork([&] {
             SetAborting(true);
             // No header is looked for on this path: the picture has to start where the stream
             // stands.
             return WorkFormat(Row, Stream, "") != 0;
           })
               ? 1
               : 0;
  }
  return StreamEntry(repeat, rules.Counts ? -1 : 1, [&] {
    // Stream loads do not use the list of held frames, which is recognised by file name. An
    // aborted load returns -1 here whatever count the composer gave.
    if (rules.Kind == TIELoadKind::Compose) {
      fAllGifFrames.clear();
      const int frames = WorkFormat(Row, Stream, "");
      return fAborting ? -1 : frames;
    }
    return LoadBehindHeader(Stream, rules, [&](int64_t BlockSize) { return WorkFormat(Row, Stream, "", BlockSize); });
  });
}

int TImageIO::LoadBehindHeader(vcl::TStream& Stream, const TIELoadRules& Rules,
                               const std::function<int(int64_t BlockSize)>& Work) {
  // Formats without a tag, and those whose tag counts only with fStreamHeaders on while it is off,
  // are read directly from the current position. The 0 says that no block size is known.
  if (!Rules.StreamTag || (!Rules.StreamTagAlways && !fStreamHeaders)) return Work(0);
  const int64_t start = Stream.Position();
  TStreamHeader header;
  const bool read = ReadStreamHeader(Stream, header);
  if (read && header.Tag == Rules.StreamTag) {
    // What is left between the current position and DataEnd is the announced length: for a header
    // at 0 announcing 5000 bytes it is 5012 - 12 = 5000. Only formats that ask for a bound receive
    // it.
    const int result = Work(Rules.StreamTagBounds ? header.DataEnd - Stream.Position() : 0);
    // Moves to the announced end however much the reader consumed, so that whatever follows in the
    // stream can be read next.
    Stream.SetPosition(header.DataEnd);
    return result;
  }
  // Compared as a prefix, because with a 4-byte header the fifth character of the tag may already
  // be picture data. The stream then goes back to just after those 4 bytes.
  if (read && Rules.ShortStreamTag && header.Tag.starts_with(Rules.ShortStreamTag)) {
    Stream.SetPosition(start + kShortStreamHeaderSize);
    return Work(0);
  }
  // An optional header that is not there: the picture starts where the stream stood.
  if (Rules.StreamTagAlways) {
    // The attempt to read a header has consumed up to 12 bytes, which belong to the picture.
    Stream.SetPosition(start);
    return Work(0);
  }
  // Reached when fStreamHeaders demands a header and none matches. The stream is not moved back.
  SetAborting(true);
  return 0;
}

// With iefcAllFrames this is false; LoadFrameOfAll passes true to the composer itself. In
// automatic mode the cache is used only while seeking.
bool TImageIO::UseGifCache() const {
  return fGIFFrameCaching == iefcAlways || (fGIFFrameCaching == iefcAuto && fSeeking);
}

// A viewer stepping through an animation: the frames are composed once, while the file stays the same, and
// each load hands out one of them.
int TImageIO::LoadFrameOfAll(const TIEFormatRow& Row, vcl::TStream& Stream, const std::string& FileName) {
  // Params().Filename still holds the name from the previous load here, so equal names mean that
  // the held frames can be used again.
  if (fAllGifFrames.empty() || FileName != Params().Filename) {
    fAllGifFrames.clear();
    const int64_t start = Stream.Position();
    bool aborted = false;
    TProgressRec progress;
    // The loop has an abort flag of its own. If the fourth frame of ten fails, the first three are
    // kept and the load still succeeds with 3 frames; fAborting is decided further down by whether
    // there are any.
    InitProgress(progress, this, &aborted, nullptr);
    fFailureReason.clear();
    progress.Reason = &fFailureReason;
    // All frames are held at once: they share the limits of one read.
    const TIEDecodeLimits limits(Stream, Row.Format->Expansion);
    // The count is unknown until the first frame is composed, so it starts at 1 to let frame 0
    // run. With a composer that then returns 3, the loop goes on through frames 1 and 2.
    for (int frame = 0, count = 1; frame < count; ++frame) {
      TGifFrame f{std::make_unique<TIEBitmap>(), std::make_unique<TIOParams>(nullptr)};
      // Each frame works on a copy of the component's parameters, in which only the image index is
      // changed before composing.
      f.Params->Assign(&Params());
      f.Params->SetImageIndex(frame);
      // The composer is called anew for each frame and expects the file from its beginning.
      Stream.SetPosition(start);
      count = Row.Rules.Compose(Stream, FileName, *f.Bitmap, *f.Params, progress, *fGifCache, true);
      limits.Explain(progress);
      if (aborted || count <= 0) break;
      // These parameters later replace the component's own, so they must carry the name that the
      // next call compares.
      f.Params->Filename = FileName;
      f.Params->FileType = Row.Format->FileType;
      fAllGifFrames.push_back(std::move(f));
    }
  }
  const int frames = static_cast<int>(fAllGifFrames.size());
  BeginWork(ieftBeforeLoad);
  WithEndWork([&] {
    if (frames > 0) {
      // An index outside the animation picks the nearest frame: 7 of 5 frames gives the last,
      // index 4, and a negative index gives frame 0.
      const TGifFrame& f = fAllGifFrames[static_cast<size_t>(std::clamp(Params().GIF_ImageIndex, 0, frames - 1))];
      fIEBitmap->AssignEx(f.Bitmap.get(), false);
      Params().Assign(f.Params.get());
    }
    // With no frame at all, bitmap and parameters were left as they were and the load counts as
    // aborted.
    SetAborting(frames <= 0);
    Update();
    return frames > 0;
  });
  return frames;
}

// The layers of a document go to an attached viewer when they are asked for; otherwise the merged image is
// the picture, or, without one, the layers merged. A selected layer is the picture itself.
void TImageIO::ReadLayers(const TIEFormatRow& Row, vcl::TStream& Stream, TProgressRec& Progress) {
  TIOParams& params = Params();
  // Without a viewer the layers are still read if asked for, but PlaceLayers then turns them into
  // a single picture.
  const bool toViewer = params.PSD_LoadLayers && fImageView;
  // The old layers go before the new ones are read, so a read that fails afterwards does not bring
  // them back.
  if (toViewer && params.PSD_ReplaceLayers) fImageView->LayersClear();
  TIELayerList layers;
  {
    // The braces end the life of the limits before PlaceLayers allocates or merges pictures.
    const TIEDecodeLimits limits(Stream, Row.Format->Expansion);
    Row.Rules.ReadLayers(Stream, fIEBitmap, params, &layers, params.PSD_LoadLayers, Progress);
    limits.Explain(Progress);
  }
  if (!fAborting) PlaceLayers(layers, toViewer);
}

// Expects the document's size in the parameters and, where the file had one, the merged image in
// fIEBitmap. The list may be changed or moved from, so the caller must not rely on it afterwards.
void TImageIO::PlaceLayers(TIELayerList& Layers, bool ToViewer) {
  TIOParams& params = Params();
  const int width = params.Width(), height = params.Height();
  // Masks are entries of the same list, so its size would give too many pictures.
  const auto images = std::count_if(Layers.begin(), Layers.end(), [](const auto& l) { return !l->IsMask; });
  if (ToViewer) {
    if (Layers.empty()) return;
    // The lowest layer of the viewer should start at the document's origin. If the first one lies
    // at (10, 0) in an 800 by 600 document, an opaque white, locked layer of 800 by 600 is put
    // below it.
    if (Layers[0]->PosX != 0 || Layers[0]->PosY != 0) {
      auto background = std::make_unique<TIEImageLayer>();
      if (!background->Bitmap->Allocate(width, height, vcl::clWhite, 255))
        return SetAborting(true);
      background->Locked = true;
      background->Name = "Background";
      Layers.insert(Layers.begin(), std::move(background));
    }
    fImageView->LayersAdd(std::move(Layers), params.PSD_ReplaceLayers);
    return;
  }
  if (!params.PSD_SelectLayer.empty()) {
    // Only the selected layer was read: its own rectangle is the picture.
    if (images == 0) return SetAborting(true);
    fIEBitmap->Assign(Layers[0]->Bitmap.get());
    return;
  }
  // In these cases fIEBitmap already holds the picture. It is changed further only if exactly one
  // image layer exists, that layer has an alpha channel, and the picture is neither a thumbnail
  // nor empty.
  if (params.PSD_HasMergedImage || Layers.empty() || params.GetThumbnail()) {
    // One layer: the merged image takes its transparency, where the layer lies.
    if (images != 1 || params.GetThumbnail() || !Layers[0]->Bitmap->HasAlphaChannel() || fIEBitmap->IsEmpty())
      return;
    const TIEImageLayer& layer = *Layers[0];
    TIEBitmap* from = layer.Bitmap->AlphaChannel();
    TIEBitmap* to = fIEBitmap->AlphaChannel();
    if (!to) return SetAborting(true);
    // Walks the whole document and looks up each pixel in the layer's own coordinates. For a layer
    // at PosX 10, x = 12 reads its column 2, while x = 5 gives -5, lies outside and becomes 0,
    // fully transparent. Rows outside the layer have a null s and become 0 throughout.
    for (int y = 0; y < to->Height(); ++y) {
      auto* d = static_cast<uint8_t*>(to->GetScanline(y));
      const int ly = y - layer.PosY;
      const auto* s = ly >= 0 && ly < from->Height() ? static_cast<const uint8_t*>(from->GetScanline(ly)) : nullptr;
      for (int x = 0; x < to->Width(); ++x) {
        const int lx = x - layer.PosX;
        d[x] = s && lx >= 0 && lx < from->Width() ? s[lx] : 0;
      }
    }
    return;
  }
  // Neither a merged image nor a selected layer: the picture is composed from the layers at the
  // document's size.
  if (!IEMergeLayers(Layers, width, height, *fIEBitmap)) SetAborting(true);
}


// ---------------------------------------------------------------------------------------------------------
// The per-format entries

int TImageIO::LoadFromFileTIFF(const std::string& FileName) { return LoadFormatFile(RowOf(iftTIFF), FileName) < 0 ? -1 : 0; }
// Only the sign of the result survives: negative becomes -1, and 0 or a positive result becomes 0.
int TImageIO::LoadFromStreamTIFF(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftTIFF), Stream) < 0 ? -1 : 0; }
// The frame count goes through unchanged, as does the negative answer for a deferred load.
int TImageIO::LoadFromFileGIF(const std::string& FileName) { return LoadFormatFile(RowOf(iftGIF), FileName); }
int TImageIO::LoadFromStreamGIF(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftGIF), Stream); }
// For the bool entries from here on, a deferred load also gives a nonzero result, so true may mean
// started rather than loaded.
bool TImageIO::LoadFromFileJpeg(const std::string& FileName) { return LoadFormatFile(RowOf(iftJPEG), FileName) != 0; }
bool TImageIO::LoadFromStreamJpeg(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftJPEG), Stream) != 0; }
bool TImageIO::LoadFromFilePCX(const std::string& FileName) { return LoadFormatFile(RowOf(iftPCX), FileName) != 0; }
bool TImageIO::LoadFromStreamPCX(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftPCX), Stream) != 0; }
bool TImageIO::LoadFromFileBMP(const std::string& FileName) { return LoadFormatFile(RowOf(iftBMP), FileName) != 0; }
bool TImageIO::LoadFromStreamBMP(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftBMP), Stream) != 0; }
bool TImageIO::LoadFromFileICO(const std::string& FileName) { return LoadFormatFile(RowOf(iftICO), FileName) != 0; }
bool TImageIO::LoadFromStreamICO(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftICO), Stream) != 0; }
bool TImageIO::LoadFromFileCUR(const std::string& FileName) { return LoadFormatFile(RowOf(iftCUR), FileName) != 0; }
bool TImageIO::LoadFromStreamCUR(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftCUR), Stream) != 0; }
bool TImageIO::LoadFromFilePNG(const std::string& FileName) { return LoadFormatFile(RowOf(iftPNG), FileName) != 0; }
bool TImageIO::LoadFromStreamPNG(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftPNG), Stream) != 0; }
bool TImageIO::LoadFromFileTGA(const std::string& FileName) { return LoadFormatFile(RowOf(iftTGA), FileName) != 0; }
bool TImageIO::LoadFromStreamTGA(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftTGA), Stream) != 0; }
bool TImageIO::LoadFromFilePXM(const std::string& FileName) { return LoadFormatFile(RowOf(iftPXM), FileName) != 0; }
bool TImageIO::LoadFromStreamPXM(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftPXM), Stream) != 0; }
bool TImageIO::LoadFromFileJP2(const std::string& FileName) { return LoadFormatFile(RowOf(iftJP2), FileName) != 0; }
bool TImageIO::LoadFromStreamJP2(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftJP2), Stream) != 0; }
bool TImageIO::LoadFromFileJ2K(const std::string& FileName) { return LoadFormatFile(RowOf(iftJ2K), FileName) != 0; }
bool TImageIO::LoadFromStreamJ2K(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftJ2K), Stream) != 0; }
bool TImageIO::LoadFromFileWBMP(const std::string& FileName) { return LoadFormatFile(RowOf(iftWBMP), FileName) != 0; }
bool TImageIO::LoadFromStreamWBMP(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftWBMP), Stream) != 0; }
bool TImageIO::LoadFromFileDCX(const std::string& FileName) { return LoadFormatFile(RowOf(iftDCX), FileName) != 0; }
bool TImageIO::LoadFromStreamDCX(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftDCX), Stream) != 0; }
bool TImageIO::LoadFromFileDICOM(const std::string& FileName) { return LoadFormatFile(RowOf(iftDICOM), FileName) != 0; }
bool TImageIO::LoadFromStreamDICOM(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftDICOM), Stream) != 0; }
bool TImageIO::LoadFromFilePSD(const std::string& FileName) { return LoadFormatFile(RowOf(iftPSD), FileName) != 0; }
bool TImageIO::LoadFromStreamPSD(vcl::TStream& Stream) { return LoadFormatStream(RowOf(iftPSD), Stream) != 0; }
// ---------------------------------------------------------------------------------------------------------
// Metafiles

bool TImageIO::ImportMetafile(const std::string& FileName, int Width, bool MaintainAR, vcl::TColor BackgroundFill,
                              bool WithAlpha, int Height) {
  // The closure copies the arguments, including the name, because it may run after this call has
  // returned.
  if (StartedWorker([=, this] { ImportMetafile(FileName, Width, MaintainAR, BackgroundFill, WithAlpha, Height); }))
    return true;
  BeginWork(ieftBeforeLoad);
  return WithEndWork([&] {
    // The metafile is opened inside the bracket, so a failure in its constructor happens after the
    // begin notification and within WithEndWork.
    TIEMetafile metafile(FileName);
    const bool result = ImportMetafile(metafile, Width, MaintainAR, BackgroundFill, WithAlpha, Height);
    // Has to follow the import, which resets the parameters.
    Params().Filename = FileName;
    return result;
  });
}

bool TImageIO::ImportMetafile(vcl::TStream& Stream, int Width, bool MaintainAR, vcl::TColor BackgroundFill,
                              bool WithAlpha, int Height) {
  // The stream variant does not go through StartedWorker: the import is complete when the call
  // returns, and the stream is not needed any longer.
  BeginWork(ieftBeforeLoad);
  return WithEndWork([&] {
    TIEMetafile metafile(Stream);
    const bool result = ImportMetafile(metafile, Width, MaintainAR, BackgroundFill, WithAlpha, Height);
    Params().Filename.clear();
    return result;
  });
}

bool TImageIO::ImportMetafile(TIEMetafile& Metafile, int Width, bool MaintainAR, vcl::TColor BackgroundFill,
                              bool WithAlpha, int Height) {
  // Does the import for both variants above and sends no begin or end notification itself.
  SetAborting(false);
  fFailureReason.clear();
  // Returns false so that a refusal can be written as a single return statement that also records
  // the reason and the abort.
  const auto fail = [this](std::string Reason) {
    fFailureReason = std::move(Reason);
    SetAborting(true);
    return false;
  };
  const TIEMetafileHeader& header = Metafile.Header();
  // An empty size marks a metafile that could not be accepted; the object itself knows why.
  if (header.Width == 0 || header.Height == 0) return fail(Metafile.Refusal());
  // A request for no size at all draws nothing: it returns false without a reason and without
  // setting the aborting flag.
  if (Width == 0 && Height == 0) return false;
  if (!PrepareTarget()) return false;
  vcl::TColor background = BackgroundFill;
  // clNone stands for no choice. The argument comes first, then the global setting, then the
  // component's own background; whichever is found is resolved to plain channels before drawing.
  if (background == vcl::clNone) background = IEGlobalSettings().EMFBackgroundColor();
  if (background == vcl::clNone) background = Background();
  background = vcl::ColorToRGB(background);
  Params().ResetInfo();
  int w = 0, h = 0;
  IEMetafileRenderSize(header.Width, header.Height, Width, Height, MaintainAR, w, h);
  // Both sizes being 0 was dealt with above, so at least one is negative here, as with -1 and -1.
  // The size then comes from the file instead of the caller and is examined before memory is
  // requested for it.
  if (Width <= 0 && Height <= 0) {
    if (std::string refusal = IEMetafileOwnSizeRefusal(Metafile, w, h); !refusal.empty()) return fail(refusal);
  }
  // The drawing goes into one block of memory, whatever the size (the renderer needs its rows together),
  // where the conversion to three bytes a pixel happens too; the target then takes the block over when it
  // keeps its pixels in memory, so no second picture is made on the way.
  TIEBitmap rendering;
  rendering.SetLocation(ieMemory);
  rendering.SetMinFileSize(std::numeric_limits<int64_t>::max());
  if (!rendering.Allocate(w, h, ie32RGB)) return fail(std::string(kIENoRoomReason));
  // The alpha of the rendering is kept in the fourth bytes only when it is wanted.
  if (WithAlpha) rendering.SetAlphaLocation(iaRGBA);
  TIOParams& params = Params();
  IEMetafileParams(header, w, h, params);
  const TIERenderResult rendered = IERenderMetafile(Metafile, rendering, background, WithAlpha);
  params.Metafile_SkippedRecords = rendered.Skipped;
  // Without alpha the fourth byte is dropped and no alpha channel stays behind. With alpha, the
  // four-byte form is kept only if NativePixelFormat asks for it.
  if (!WithAlpha) {
    rendering.SetPixelFormat(ie24RGB);
    rendering.RemoveAlphaChannel();
  } else if (!params.NativePixelFormat) {
    rendering.SetPixelFormat(ie24RGB);  // the fourth bytes become the alpha channel on the way
  }
  // Done before the result is examined, so that a partly drawn picture reaches the target too.
  fIEBitmap->MoveFrom(&rendering);
  // A drawing that a damaged record ended stays, as far as it got, but the load fails.
  if (!rendered.Ok()) return fail(rendered.Failure);
  // Taken before Update, so nothing that happens during the notification can change the answer.
  const bool result = !fAborting;
  Update();
  ClearModified(false);
  return result;
}

}  // namespace ie
