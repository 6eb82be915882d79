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

// What the caller asks of a writer, the same for every format; each writer takes what its format has and
// ignores the rest.
struct TIEWriteOptions {
  int Quality = 0;  // 1 (smallest) to 100 (best) for a lossy coding; 0: the format's default
};

// The picture to write and what its file said about it (resolution, profiles, metadata).
struct TIEWritePicture {
  TIEBitmap& Bitmap;
  const TIOParams& Params;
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
};

// --- helpers of the writers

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
