// The format table: every format the system knows, in the registry's order, each with its descriptor (names,
// extensions, content probe, reader; imaging/contract/iereader.h) and what the load component does around
// its reader. The registry, content detection, the loads of TImageIO, the picture registry and iedecode all
// take their formats from here; a reader joins the system with its descriptor and one row.
#pragma once
#include <memory>
#include <span>
#include <string>

#include "imaging/contract/iereader.h"
#include "imaging/model/ielayers.h"
#include "imaging/model/iedefs.h"
#include "platform/core/graphics.h"

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIEMask;
class TIOParams;
struct TIEGifFrameCache;

// How the load component reads a format.
enum class TIELoadKind : uint8_t {
  None,      // recognised, not read: the load fails
  Read,      // through the descriptor's Decode
  Compose,   // the frames composed on a screen, with the component's frame cache (Rules.Compose)
  Layered,   // a document of layers (Rules.ReadLayers), placed in the viewer or merged
  Metafile,  // rendered at the size the parameters ask for
  Vector,    // needs a component that is not part of this system: the load raises
};

// The per-format rules of a load, beyond the reader itself.
struct TIELoadRules {
  TIELoadKind Kind = TIELoadKind::Read;
  // The 12-byte header with which the save side frames a picture of the format in a stream: bytes 0 to 4
  // the tag as a zero-terminated text, bytes 8 to 11 the length of the data behind it (little-endian). A
  // stream load looks for it when the component's StreamHeaders is set, and then requires it; the stream is
  // left at the end of the announced data. Detection recognises the tag at the start of a stream of more
  // than 12 bytes.
  const char* StreamTag = nullptr;
  // Looked for also without StreamHeaders, and then optional.
  bool StreamTagAlways = false;
  // The announced length bounds the read.
  bool StreamTagBounds = false;
  // An older 4-byte form of the header: the tag and a zero, the data to the end of the stream (detection
  // recognises it in a stream of more than 4 bytes).
  const char* ShortStreamTag = nullptr;
  // AutoAdjustDPI leaves the picture's resolution as the file states it.
  bool KeepsResolution = false;
  // The resolution the reader found is checked (values that make no sense become the defaults).
  bool ChecksResolution = false;
  // The entries end the work themselves, so that the end notification follows a file that cannot be
  // opened too; the target is checked in the worker.
  bool EndsOnOpenFailure = false;
  // The entries of the format return counts (of images, of frames): the load's success is then read from
  // the abort flag after the end notification.
  bool Counts = false;
  // After the read: a reason to fail the load although the reader succeeded (TIFF's unknown compression).
  const char* (*Refuses)(const TIOParams& Params) = nullptr;
  // Before the read, the colour of the holder's background goes into the parameters (the colour a picture
  // composes its transparency over); after it, the parameters give the background the holder takes.
  void (*BackgroundIn)(TIOParams& Params, TRGB Background) = nullptr;
  TRGB (*BackgroundOut)(const TIOParams& Params) = nullptr;
  // After the read: where an attached viewer places the picture (a GIF frame loaded as stored); false: no
  // placing.
  bool (*ViewerPosition)(const TIOParams& Params, int& X, int& Y) = nullptr;
  // Compose: frame IOParams' index of the stream into Target; returns the frame count. Cache is the
  // component's, consulted when UseCache.
  int (*Compose)(vcl::TStream& Stream, const std::string& FileName, TIEBitmap& Target, TIOParams& IOParams,
                 TProgressRec& Progress, TIEGifFrameCache& Cache, bool UseCache) = nullptr;
  // Layered: the merged picture into Bitmap and, with LoadLayers, the layers into Layers.
  void (*ReadLayers)(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TIELayerList* Layers,
                     bool LoadLayers, TProgressRec& Progress) = nullptr;
};

// Registration with the picture registry (TPicture) and so in the open dialog's filter.
struct TIEPictureRegistration {
  const char* Extensions = nullptr;  // ";"-separated, in the order of registration; null: not registered
  const char* Description = nullptr;
  vcl::TGraphicClass (*GraphicClass)() = nullptr;  // unregistered at the end, also when not registered
};

struct TIEFormatRow {
  const TIEReaderDescriptor* Format = nullptr;
  TIELoadRules Rules = {};
  TIEPictureRegistration Picture = {};
  // Listed in the file-format registry; false for formats that detection alone knows (HD Photo, AVI).
  bool Listed = true;
  // Detection's own test of the format, in place of the descriptor's probe, where the system's formats
  // overlap: a TIFF structure may hold camera raw data, a DICOM preamble may look like TIFF, a camera's raw
  // header may hold a JPEG start.
  bool (*Detect)(vcl::TStream& Stream, const TIEProbeHead& Head) = nullptr;

  bool Reads() const { return Rules.Kind != TIELoadKind::None; }
};

// Every row, in the registry's order; a file type appears once.
std::span<const TIEFormatRow> IEFormatRows();
// Null when the type has no row.
const TIEFormatRow* IEFormatRowOfType(TIOFileType FileType);

// The readers: the descriptors whose format is decoded, in the table's order.
std::span<const TIEReaderDescriptor* const> IEReaders();
// Null when the format has no reader here.
const TIEReaderDescriptor* IEReaderOfType(TIOFileType FileType);

// The one way the input front runs a reader: the picture at the stream's position through the reader of
// FileType. A format without a reader is a failed read (*Progress.Aborting set). A BlockSize of 0 becomes
// the stream's size.
void IEReadPicture(TIOFileType FileType, vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress, TIEReadOptions Options, std::unique_ptr<TIEMask>& Mask);

// Frames or pages of the file at the stream's position (which is restored): 1 for a format of one picture
// per file, whatever the stream holds; 0 for a format without a reader, or a multi-picture stream that is not
// of the format.
int IEFrameCount(TIOFileType FileType, vcl::TStream& Stream);

}  // namespace ie
