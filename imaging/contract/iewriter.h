// The contract between the output side and the writers: where a writer's bytes go, what it is asked to do,
// and the writer descriptor through which a writer is run. The progress and abort record is the readers'
// (imaging/contract/iereader.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/model/iedefs.h"
#include "imaging/model/iedump.h"

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIOParams;

// Where a writer's bytes go, in order.
class TIEWriteSink {
 public:
  virtual ~TIEWriteSink() = default;
  // False once a write failed (and every later one); Error() says why.
  virtual bool Write(const void* Data, size_t Size) = 0;
  // Bytes written so far.
  virtual uint64_t Position() const = 0;
  // Replaces Size bytes already written at Offset (offsets that a format stores before the data they point
  // to); false where the output cannot go back.
  virtual bool Overwrite(uint64_t Offset, const void* Data, size_t Size) = 0;
  // The reason of the first failure.
  virtual std::string Error() const = 0;
};

// Bytes into memory, for tests and for callers that want the file as a block.
class TIEMemorySink : public TIEWriteSink {
 public:
  bool Write(const void* Data, size_t Size) override;
  uint64_t Position() const override { return Bytes.size(); }
  bool Overwrite(uint64_t Offset, const void* Data, size_t Size) override;
  std::string Error() const override { return fError; }
  std::vector<uint8_t> Bytes;

 private:
  std::string fError;
};

// Bytes into a platform stream from its position; the stream's exceptions become failures.
class TIEStreamSink : public TIEWriteSink {
 public:
  explicit TIEStreamSink(vcl::TStream& Stream);
  bool Write(const void* Data, size_t Size) override;
  uint64_t Position() const override { return fWritten; }
  bool Overwrite(uint64_t Offset, const void* Data, size_t Size) override;
  std::string Error() const override { return fError; }

 private:
  vcl::TStream& fStream;
  int64_t fStart;
  uint64_t fWritten = 0;
  std::string fError;
};

// Chroma subsampling of a lossy coding of colour.
enum class TIEChroma { Default, s444, s422, s420 };

// What the caller asks of a writer, the same for every format; each writer takes what its format has and
// ignores the rest.
struct TIEWriteOptions {
  // 1 (smallest) to 100 (best) for a lossy coding; 0: the format's default. PNG reads it as zlib does
  // elsewhere: the tens the compression level, the units the row filter (0-4 one filter, 5 adaptive).
  int Quality = 0;
  bool Lossless = false;     // a lossless coding where the format has both
  int Depth = 0;             // bits per sample: 0 the picture's own (8 or 16), 8 or 16
  TIEChroma Subsampling = TIEChroma::Default;
  bool Progressive = false;  // progressive JPEG; interlaced PNG and GIF
  std::string Compression;   // a format's coding by name ("lzw", "deflate" for TIFF); empty: its default
  int RestartRows = 0;       // JPEG: a restart marker after every N rows of coding blocks; 0: none
  // TIFF: tiles of this size (multiples of 16) instead of strips; 0: strips.
  int TileWidth = 0, TileHeight = 0;
  bool Metadata = true;      // write the ICC profile, EXIF and XMP that the parameters hold
  // How a format of few colours (GIF) maps colours to its palette: error diffusion or the nearest entry.
  TIEDitherMethod Dither = ieDithering;
};

// The picture to write and what its file said about it (resolution, profiles, metadata).
struct TIEWritePicture {
  TIEBitmap& Bitmap;
  TIOParams& Params;
};

// The pictures of a multi-picture output (the frames of an animation, the pages of a document), handed out
// one at a time so that a writer holds no more than the one it writes.
class TIEPictureSource {
 public:
  virtual ~TIEPictureSource() = default;
  virtual int Count() = 0;
  // Picture Index (asked in order from 0), valid until the next call; false with Reason when it cannot be had.
  virtual bool Get(int Index, TIEBitmap*& Bitmap, TIOParams*& Params, std::string& Reason) = 0;
};

// One writer as the output side sees it. Each writer file defines the descriptor of its format; the writer
// table lists them (imaging/io/iewriters.h).
struct TIEWriterDescriptor {
  TIOFileType FileType = iftNone;  // the registry's format; iftNone for a format the registry has not
  const char* Name = "";           // short name, as a command line gives it ("png")
  const char* Extensions = "";     // without dots, ';' between them; the first one names new files
  // Writes the picture from its rows into Out. False with Reason set: the picture is one the format cannot
  // hold, the output failed, or the caller's abort flag stopped it (Progress.Aborting is then set too).
  bool (*Encode)(const TIEWritePicture& Picture, const TIEWriteOptions& Options, TIEWriteSink& Out,
                 TProgressRec& Progress, std::string& Reason) = nullptr;
  // Writes every picture of the source into one file (an animation, a multi-page document); null for formats
  // of one picture a file.
  bool (*EncodeAll)(TIEPictureSource& Pictures, const TIEWriteOptions& Options, TIEWriteSink& Out,
                    TProgressRec& Progress, std::string& Reason) = nullptr;
};

// --- helpers of the writers

// The picture's rows as interleaved samples (TIEDumpRows: grey or RGB, with alpha when it has one) at the
// depth that the options ask for; 16-bit samples in host order.
class TIEWriteRows {
 public:
  TIEWriteRows(TIEBitmap& Bitmap, int Depth);
  bool Empty() const { return fRows.Empty(); }
  int Width() const { return fRows.Width(); }
  int Height() const { return fRows.Height(); }
  int Channels() const { return fRows.Channels(); }  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGB + alpha
  int BitDepth() const { return fDepth; }
  size_t RowBytes() const { return fRowBytes; }
  // Writes row Y (0 at the top) into Out, RowBytes() bytes.
  void Row(int Y, uint8_t* Out);

 private:
  TIEDumpRows fRows;
  int fDepth = 8;
  size_t fRowBytes = 0;
  std::vector<uint8_t> fScratch;
};

// The metadata a writer stores, from the parameters; empty with Options.Metadata false. A colour profile that
// the load already applied is left out, and the EXIF orientation is the one the parameters now give.
struct TIEWriteMetadata {
  std::vector<uint8_t> ICC;   // the picture's ICC profile
  std::vector<uint8_t> EXIF;  // a TIFF structure, without the "Exif\0\0" header of JPEG's APP1
  std::string XMP;            // an XMP packet
};
TIEWriteMetadata IEWriteMetadataOf(TIOParams& Params, const TIEWriteOptions& Options);

// A row of interleaved samples (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA; 8 bits, or 16 in host order) as a row
// of OutChannels of the same depth: grey spread to RGB, colours made grey by the model's formulas, alpha
// dropped or made opaque.
void IEReshapeRow(const uint8_t* In, int InChannels, int BitDepth, size_t Width, uint8_t* Out, int OutChannels);

// Sets Reason and gives false, for a writer's failures.
bool IEWriteFailed(std::string& Reason, std::string Text);

// Progress of a writer going through Height rows, reported once per percent; false when the caller's abort
// flag is set (Reason then says so).
bool IEWriteProgress(TProgressRec& Progress, int64_t Done, int64_t Total, int& LastPercent, std::string& Reason);

}  // namespace ie
