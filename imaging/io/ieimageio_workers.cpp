// TImageIO: the entries of the built-in formats and their workers. Every format has a file entry and a stream
// entry sharing one worker, which brackets the reader with the begin and end notifications, resets the
// parameters and hands a transparency mask to the alpha channel. The workers run the readers through the
// reader table, so a format whose reader is still to come ends as an aborted load.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "imaging/contract/iebytes.h"
#include "imaging/contract/ielimits.h"
#include "imaging/formats/gif.h"
#include "imaging/formats/psd.h"
#include "imaging/formats/metafile.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/iesettings.h"
#include "platform/core/colors.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// The 12-byte header that may precede a picture in a stream: bytes 0 to 4 hold the tag as a zero-terminated
// text ("TIFF", "JFIF", "PCX2"), bytes 5 to 7 are unused, bytes 8 to 11 the length of the data that follows
// (little-endian). The older PCX form is the 4 bytes "PCX" and a zero.
struct TStreamHeader {
  std::string Tag;
  int64_t DataEnd = 0;  // position just after the announced data
};

constexpr int64_t kStreamHeaderSize = 12;

bool ReadStreamHeader(vcl::TStream& Stream, TStreamHeader& Header) {
  uint8_t bytes[kStreamHeaderSize];
  if (Stream.Read(bytes, kStreamHeaderSize) != kStreamHeaderSize) return false;
  const char* tag = reinterpret_cast<const char*>(bytes);
  Header.Tag.assign(tag, strnlen(tag, 5));
  TIEByteReader length({bytes + 8, 4});
  Header.DataEnd = Stream.Position() + length.read_u32le();
  return true;
}

// WBMP and DICOM loads keep the file's resolutions.
bool AdjustsDpi(TIOFileType FileType) { return FileType != iftWBMP && FileType != iftDICOM; }

TRGB ToRGB(vcl::TColor Color) {
  const vcl::TColor c = vcl::ColorToRGB(Color);
  return CreateRGB(vcl::GetRValue(c), vcl::GetGValue(c), vcl::GetBValue(c));
}

vcl::TColor ToColor(TRGB Value) { return vcl::RGB(Value.r, Value.g, Value.b); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The shared steps

int TImageIO::FileEntry(const std::string& FileName, std::function<void()> Repeat, int AsyncResult,
                        const std::function<int(vcl::TStream&)>& Worker) {
  CheckTarget(false);
  if (StartedWorker(std::move(Repeat))) return AsyncResult;
  SetAborting(true);
  vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return Worker(stream);
}

int TImageIO::StreamEntry(std::function<void()> Repeat, int AsyncResult, const std::function<int()>& Worker) {
  CheckTarget(false);
  if (StartedWorker(std::move(Repeat))) return AsyncResult;
  SetAborting(true);
  return Worker();
}

bool TImageIO::RunWorker(const std::string& FileName, TIOFileType FileType, bool AdjustDpi, const TReadStep& Read,
                         bool EndsWork) {
  SetAborting(false);
  TProgressRec progress;
  BindProgress(progress, fOnIntProgress);
  if (!PrepareTarget()) return false;
  BeginWork(ieftBeforeLoad);
  const auto body = [&] {
    Params().ResetInfo();
    fIEBitmap->RemoveAlphaChannel(false);
    std::unique_ptr<TIEMask> mask;
    Read(progress, mask);
    if (mask && !fIEBitmap->AlphaFromMask(mask.get())) SetAborting(true);
    mask.reset();
    if (AdjustDpi && fAutoAdjustDPI) AdjustDPI();
    Params().Filename = FileName;
    Params().FileType = FileType;
    Update();
    // A layered document keeps its layers' modified flags unless they were all loaded.
    ClearModified(FileType == iftPSD && Params().PSD_LoadLayers);
    return !fAborting;
  };
  return EndsWork ? WithEndWork(body) : body();
}

void TImageIO::ReadTarget(TIOFileType FileType, vcl::TStream& Stream, TProgressRec& Progress,
                          std::unique_ptr<TIEMask>& Mask, TIEReadOptions Options) {
  IEReadPicture(FileType, Stream, fIEBitmap, Params(), Progress, Options, Mask);
}

bool TImageIO::WorkReader(vcl::TStream& Stream, const std::string& FileName, TIOFileType FileType,
                          int64_t BlockSize) {
  return RunWorker(FileName, FileType, AdjustsDpi(FileType),
                   [&](TProgressRec& Progress, std::unique_ptr<TIEMask>& Mask) {
                     ReadTarget(FileType, Stream, Progress, Mask, {.BlockSize = BlockSize});
                   });
}

bool TImageIO::LoadReaderFile(const std::string& FileName, TIOFileType FileType) {
  return FileEntry(FileName, [this, FileName, FileType] { LoadReaderFile(FileName, FileType); }, 1,
                   [&](vcl::TStream& Stream) { return WorkReader(Stream, FileName, FileType); }) != 0;
}

bool TImageIO::LoadReaderStream(vcl::TStream& Stream, TIOFileType FileType) {
  return StreamEntry([this, &Stream, FileType] { LoadReaderStream(Stream, FileType); }, 1,
                     [&] { return WorkReader(Stream, "", FileType); }) != 0;
}

int TImageIO::LoadBehindHeader(vcl::TStream& Stream, const char* Tag, bool Required,
                               const std::function<int()>& Work) {
  const int64_t start = Stream.Position();
  TStreamHeader header;
  const bool framed = ReadStreamHeader(Stream, header) && header.Tag == Tag;
  if (!framed) {
    if (Required) {
      SetAborting(true);
      return 0;
    }
    Stream.SetPosition(start);
  }
  const int result = Work();
  if (framed) Stream.SetPosition(header.DataEnd);
  return result;
}

// ---------------------------------------------------------------------------------------------------------
// TIFF

int TImageIO::LoadFromFileTIFF(const std::string& FileName) {
  return FileEntry(FileName, [this, FileName] { LoadFromFileTIFF(FileName); }, -1,
                   [&](vcl::TStream& Stream) { return WorkTIFF(Stream, FileName); });
}

// With stream headers every image comes behind one, so that several follow each other in a stream.
int TImageIO::LoadFromStreamTIFF(vcl::TStream& Stream) {
  return StreamEntry([this, &Stream] { LoadFromStreamTIFF(Stream); }, -1, [&] {
    if (!fStreamHeaders) return WorkTIFF(Stream, "");
    return LoadBehindHeader(Stream, "TIFF", true, [&] { return WorkTIFF(Stream, ""); });
  });
}

int TImageIO::WorkTIFF(vcl::TStream& Stream, const std::string& FileName) {
  RunWorker(FileName, iftTIFF, true, [&](TProgressRec& Progress, std::unique_ptr<TIEMask>& Mask) {
    ReadTarget(iftTIFF, Stream, Progress, Mask);
    if (Params().TIFF_Compression == ioTIFF_UNKNOWN) Fail(Progress, "its compression is not read");
  });
  return 0;  // images read
}

// ---------------------------------------------------------------------------------------------------------
// GIF

int TImageIO::LoadFromFileGIF(const std::string& FileName) {
  return FileEntry(FileName, [this, FileName] { LoadFromFileGIF(FileName); }, -1, [&](vcl::TStream& Stream) {
    if (fImageView && fGIFFrameCaching == iefcAllFrames) return LoadGifFrameOfAll(Stream, FileName);
    fAllGifFrames.clear();
    return WorkGIF(Stream, FileName);
  });
}

int TImageIO::LoadFromStreamGIF(vcl::TStream& Stream) {
  return StreamEntry([this, &Stream] { LoadFromStreamGIF(Stream); }, -1, [&] {
    fAllGifFrames.clear();
    const int frames = WorkGIF(Stream, "");
    return fAborting ? -1 : frames;
  });
}

bool TImageIO::UseGifCache() const {
  return fGIFFrameCaching == iefcAlways || (fGIFFrameCaching == iefcAuto && fSeeking);
}

int TImageIO::WorkGIF(vcl::TStream& Stream, const std::string& FileName) {
  int frames = 0;
  RunWorker(FileName, iftGIF, true, [&](TProgressRec& Progress, std::unique_ptr<TIEMask>&) {
    TIOParams& params = Params();
    // The composed load reads its frames itself, within the limits the table gives a GIF read.
    const TIEDecodeLimits limits(Stream, kGifReader.Expansion);
    frames = IELoadGif(Stream, FileName, *fIEBitmap, params, Progress, *fGifCache, UseGifCache());
    limits.Explain(Progress);
    if (params.GIF_RAWLoad && fImageView) fImageView->MoveCurrentLayer(params.GIF_XPos, params.GIF_YPos);
    SetBackground(ToColor(params.GIF_FlagTranspColor ? params.GIF_TranspColor : params.GIF_Background));
  });
  return frames;
}

// A viewer stepping through an animation: the frames are composed once, while the file stays the same, and
// each load hands out one of them.
int TImageIO::LoadGifFrameOfAll(vcl::TStream& Stream, const std::string& FileName) {
  if (fAllGifFrames.empty() || FileName != Params().Filename) {
    fAllGifFrames.clear();
    const int64_t start = Stream.Position();
    bool aborted = false;
    TProgressRec progress;
    InitProgress(progress, this, &aborted, nullptr);
    fFailureReason.clear();
    progress.Reason = &fFailureReason;
    // All frames are held at once: they share the limits of one read.
    const TIEDecodeLimits limits(Stream, kGifReader.Expansion);
    for (int frame = 0, count = 1; frame < count; ++frame) {
      TGifFrame f{std::make_unique<TIEBitmap>(), std::make_unique<TIOParams>(nullptr)};
      f.Params->Assign(&Params());
      f.Params->SetImageIndex(frame);
      Stream.SetPosition(start);
      count = IELoadGif(Stream, FileName, *f.Bitmap, *f.Params, progress, *fGifCache, true);
      limits.Explain(progress);
      if (aborted || count <= 0) break;
      f.Params->Filename = FileName;
      f.Params->FileType = iftGIF;
      fAllGifFrames.push_back(std::move(f));
    }
  }
  const int frames = static_cast<int>(fAllGifFrames.size());
  BeginWork(ieftBeforeLoad);
  WithEndWork([&] {
    if (frames > 0) {
      const TGifFrame& f = fAllGifFrames[static_cast<size_t>(std::clamp(Params().GIF_ImageIndex, 0, frames - 1))];
      fIEBitmap->AssignEx(f.Bitmap.get(), false);
      Params().Assign(f.Params.get());
    }
    SetAborting(frames <= 0);
    Update();
    return frames > 0;
  });
  return frames;
}

// ---------------------------------------------------------------------------------------------------------
// JPEG

bool TImageIO::LoadFromFileJpeg(const std::string& FileName) {
  return FileEntry(FileName, [this, FileName] { LoadFromFileJpeg(FileName); }, 1,
                   [&](vcl::TStream& Stream) { return WorkJpeg(Stream, FileName); }) != 0;
}

bool TImageIO::LoadFromStreamJpeg(vcl::TStream& Stream) {
  return StreamEntry([this, &Stream] { LoadFromStreamJpeg(Stream); }, 1, [&] {
    return LoadBehindHeader(Stream, "JFIF", false, [&] { return WorkJpeg(Stream, "") ? 1 : 0; });
  }) != 0;
}

bool TImageIO::WorkJpeg(vcl::TStream& Stream, const std::string& FileName) {
  return RunWorker(FileName, iftJPEG, true, [&](TProgressRec& Progress, std::unique_ptr<TIEMask>& Mask) {
    ReadTarget(iftJPEG, Stream, Progress, Mask);
    Params().UpdateDpi(dpiCheckValidity);
  });
}

// ---------------------------------------------------------------------------------------------------------
// PCX and DCX

bool TImageIO::LoadFromFilePCX(const std::string& FileName) {
  return FileEntry(FileName, [this, FileName] { LoadFromFilePCX(FileName); }, 1, [&](vcl::TStream& Stream) {
    return WorkReader(Stream, FileName, iftPCX);
  }) != 0;
}

// With stream headers: "PCX2" announces the length of the data behind its 12 bytes; the older header is 4
// bytes long and the data run to the end of the stream.
bool TImageIO::LoadFromStreamPCX(vcl::TStream& Stream) {
  return StreamEntry([this, &Stream] { LoadFromStreamPCX(Stream); }, 1, [&] {
    if (!fStreamHeaders) return WorkReader(Stream, "", iftPCX) ? 1 : 0;
    const int64_t start = Stream.Position();
    TStreamHeader header;
    if (!ReadStreamHeader(Stream, header) || !header.Tag.starts_with("PCX")) {
      SetAborting(true);
      return 0;
    }
    if (header.Tag != "PCX2") {
      Stream.SetPosition(start + 4);
      return WorkReader(Stream, "", iftPCX) ? 1 : 0;
    }
    const bool result = WorkReader(Stream, "", iftPCX, header.DataEnd - Stream.Position());
    Stream.SetPosition(header.DataEnd);
    return result ? 1 : 0;
  }) != 0;
}

bool TImageIO::LoadFromFileDCX(const std::string& FileName) { return LoadReaderFile(FileName, iftDCX); }
bool TImageIO::LoadFromStreamDCX(vcl::TStream& Stream) { return LoadReaderStream(Stream, iftDCX); }

// ---------------------------------------------------------------------------------------------------------
// BMP, ICO, CUR, TGA, PXM, WBMP: each worker is the model

bool TImageIO::LoadFromFileBMP(const std::string& FileName) { return LoadReaderFile(FileName, iftBMP); }
bool TImageIO::LoadFromStreamBMP(vcl::TStream& Stream) { return LoadReaderStream(Stream, iftBMP); }
bool TImageIO::LoadFromFileICO(const std::string& FileName) { return LoadReaderFile(FileName, iftICO); }
bool TImageIO::LoadFromStreamICO(vcl::TStream& Stream) { return LoadReaderStream(Stream, iftICO); }
bool TImageIO::LoadFromFileCUR(const std::string& FileName) { return LoadReaderFile(FileName, iftCUR); }
bool TImageIO::LoadFromStreamCUR(vcl::TStream& Stream) { return LoadReaderStream(Stream, iftCUR); }
bool TImageIO::LoadFromFileTGA(const std::string& FileName) { return LoadReaderFile(FileName, iftTGA); }
bool TImageIO::LoadFromStreamTGA(vcl::TStream& Stream) { return LoadReaderStream(Stream, iftTGA); }
bool TImageIO::LoadFromFilePXM(const std::string& FileName) { return LoadReaderFile(FileName, iftPXM); }
bool TImageIO::LoadFromStreamPXM(vcl::TStream& Stream) { return LoadReaderStream(Stream, iftPXM); }
bool TImageIO::LoadFromFileWBMP(const std::string& FileName) { return LoadReaderFile(FileName, iftWBMP); }
bool TImageIO::LoadFromStreamWBMP(vcl::TStream& Stream) { return LoadReaderStream(Stream, iftWBMP); }

// ---------------------------------------------------------------------------------------------------------
// PNG

bool TImageIO::LoadFromFilePNG(const std::string& FileName) {
  return FileEntry(FileName, [this, FileName] { LoadFromFilePNG(FileName); }, 1,
                   [&](vcl::TStream& Stream) { return WorkPNG(Stream, FileName); }) != 0;
}

bool TImageIO::LoadFromStreamPNG(vcl::TStream& Stream) {
  return StreamEntry([this, &Stream] { LoadFromStreamPNG(Stream); }, 1, [&] { return WorkPNG(Stream, ""); }) != 0;
}

// The file's background colour becomes the component's (or the viewer's, when it allows).
bool TImageIO::WorkPNG(vcl::TStream& Stream, const std::string& FileName) {
  return RunWorker(FileName, iftPNG, true, [&](TProgressRec& Progress, std::unique_ptr<TIEMask>& Mask) {
    Params().PNG_Background = ToRGB(Background());
    ReadTarget(iftPNG, Stream, Progress, Mask);
    Params().UpdateDpi(dpiCheckValidity);
    SetBackground(ToColor(Params().PNG_Background));
  });
}

// ---------------------------------------------------------------------------------------------------------
// JPEG 2000: one worker for both forms. The entries end the work themselves, so that the end notification
// follows even a file that cannot be opened.

bool TImageIO::LoadFromFileJP2(const std::string& FileName) { return LoadJpeg2000File(FileName, iftJP2); }
bool TImageIO::LoadFromStreamJP2(vcl::TStream& Stream) { return LoadJpeg2000Stream(Stream, iftJP2); }
bool TImageIO::LoadFromFileJ2K(const std::string& FileName) { return LoadJpeg2000File(FileName, iftJ2K); }
bool TImageIO::LoadFromStreamJ2K(vcl::TStream& Stream) { return LoadJpeg2000Stream(Stream, iftJ2K); }

bool TImageIO::LoadJpeg2000File(const std::string& FileName, TIOFileType FileType) {
  if (StartedWorker([this, FileName, FileType] { LoadJpeg2000File(FileName, FileType); })) return true;
  return WithEndWork([&] {
    SetAborting(true);
    vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    return WorkJpeg2000(stream, FileName, FileType);
  });
}

bool TImageIO::LoadJpeg2000Stream(vcl::TStream& Stream, TIOFileType FileType) {
  if (StartedWorker([this, &Stream, FileType] { LoadJpeg2000Stream(Stream, FileType); })) return true;
  return WithEndWork([&] {
    SetAborting(true);
    return WorkJpeg2000(Stream, "", FileType);
  });
}

bool TImageIO::WorkJpeg2000(vcl::TStream& Stream, const std::string& FileName, TIOFileType FileType) {
  CheckTarget(false);
  return RunWorker(
      FileName, FileType, true,
      [&](TProgressRec& Progress, std::unique_ptr<TIEMask>& Mask) {
        ReadTarget(FileType, Stream, Progress, Mask);
        Params().UpdateDpi(dpiCheckValidity);
      },
      false);
}

// ---------------------------------------------------------------------------------------------------------
// DICOM, PSD

bool TImageIO::LoadFromFileDICOM(const std::string& FileName) { return LoadReaderFile(FileName, iftDICOM); }
bool TImageIO::LoadFromStreamDICOM(vcl::TStream& Stream) { return LoadReaderStream(Stream, iftDICOM); }

bool TImageIO::LoadFromFilePSD(const std::string& FileName) {
  return FileEntry(FileName, [this, FileName] { LoadFromFilePSD(FileName); }, 1,
                   [&](vcl::TStream& Stream) { return WorkPSD(Stream, FileName); }) != 0;
}

bool TImageIO::LoadFromStreamPSD(vcl::TStream& Stream) {
  return StreamEntry([this, &Stream] { LoadFromStreamPSD(Stream); }, 1, [&] { return WorkPSD(Stream, ""); }) != 0;
}

// The layers of a document go to an attached viewer when they are asked for; otherwise the merged image is
// the picture, or, without one, the layers merged. A selected layer is the picture itself.
bool TImageIO::WorkPSD(vcl::TStream& Stream, const std::string& FileName) {
  return RunWorker(FileName, iftPSD, true, [&](TProgressRec& Progress, std::unique_ptr<TIEMask>&) {
    TIOParams& params = Params();
    const bool toViewer = params.PSD_LoadLayers && fImageView;
    if (toViewer && params.PSD_ReplaceLayers) fImageView->LayersClear();
    TIELayerList layers;
    {
      const TIEDecodeLimits limits(Stream, kPsdReader.Expansion);
      DecodePsd(Stream, fIEBitmap, params, &layers, params.PSD_LoadLayers, Progress);
      limits.Explain(Progress);
    }
    if (!fAborting) PlacePsdLayers(layers, toViewer);
    params.UpdateDpi(dpiCheckValidity);
  });
}

void TImageIO::PlacePsdLayers(TIELayerList& Layers, bool ToViewer) {
  TIOParams& params = Params();
  const int width = params.Width(), height = params.Height();
  const auto images = std::count_if(Layers.begin(), Layers.end(), [](const auto& l) { return !l->IsMask; });
  if (ToViewer) {
    if (Layers.empty()) return;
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
  if (params.PSD_HasMergedImage || Layers.empty() || params.GetThumbnail()) {
    // One layer: the merged image takes its transparency, where the layer lies.
    if (images != 1 || params.GetThumbnail() || !Layers[0]->Bitmap->HasAlphaChannel() || fIEBitmap->IsEmpty())
      return;
    const TIEImageLayer& layer = *Layers[0];
    TIEBitmap* from = layer.Bitmap->AlphaChannel();
    TIEBitmap* to = fIEBitmap->AlphaChannel();
    if (!to) return SetAborting(true);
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
  if (!IEMergeLayers(Layers, width, height, *fIEBitmap)) SetAborting(true);
}

// ---------------------------------------------------------------------------------------------------------
// Metafiles

bool TImageIO::ImportMetafile(const std::string& FileName, int Width, bool MaintainAR, vcl::TColor BackgroundFill,
                              bool WithAlpha, int Height) {
  if (StartedWorker([=, this] { ImportMetafile(FileName, Width, MaintainAR, BackgroundFill, WithAlpha, Height); }))
    return true;
  BeginWork(ieftBeforeLoad);
  return WithEndWork([&] {
    TIEMetafile metafile(FileName);
    const bool result = ImportMetafile(metafile, Width, MaintainAR, BackgroundFill, WithAlpha, Height);
    Params().Filename = FileName;
    return result;
  });
}

bool TImageIO::ImportMetafile(vcl::TStream& Stream, int Width, bool MaintainAR, vcl::TColor BackgroundFill,
                              bool WithAlpha, int Height) {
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
  SetAborting(false);
  fFailureReason.clear();
  const auto fail = [this](std::string Reason) {
    fFailureReason = std::move(Reason);
    SetAborting(true);
    return false;
  };
  const TIEMetafileHeader& header = Metafile.Header();
  if (header.Width == 0 || header.Height == 0) return fail(Metafile.Refusal());
  if (Width == 0 && Height == 0) return false;
  if (!PrepareTarget()) return false;
  vcl::TColor background = BackgroundFill;
  if (background == vcl::clNone) background = IEGlobalSettings().EMFBackgroundColor();
  if (background == vcl::clNone) background = Background();
  background = vcl::ColorToRGB(background);
  Params().ResetInfo();
  int w = 0, h = 0;
  IEMetafileRenderSize(header.Width, header.Height, Width, Height, MaintainAR, w, h);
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
  if (!rendered.Ok()) return fail(rendered.Failure);
  params.Metafile_SkippedRecords = rendered.Skipped;
  if (!WithAlpha) {
    rendering.SetPixelFormat(ie24RGB);
    rendering.RemoveAlphaChannel();
  } else if (!params.NativePixelFormat) {
    rendering.SetPixelFormat(ie24RGB);  // the fourth bytes become the alpha channel on the way
  }
  fIEBitmap->MoveFrom(&rendering);
  const bool result = !fAborting;
  Update();
  ClearModified(false);
  return result;
}

}  // namespace ie
