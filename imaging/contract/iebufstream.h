// Read-only buffering over another stream, and the small stream helpers that content tests and readers share.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/core/streams.h"

namespace ie {

// A read-only stream that serves reads from a buffer filled from the wrapped stream. With a relative position
// the wrapped stream's position at creation becomes position 0. Sizes and positions beyond the wrapped
// stream's end are cut to it and reported through OverPosition. On destruction the wrapped stream is left at
// the position of the next unread byte.
class TIEBufferedReadStream : public vcl::TStream {
 public:
  TIEBufferedReadStream(vcl::TStream* InputStream, int BufferSize, bool UseRelativePosition = false);
  ~TIEBufferedReadStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  // Raises EIEException "TIEBufferedReadStream cannot write!".
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override;
  int64_t Size() override;

  // True when the last Read or Seek was cut at the end of the wrapped stream.
  bool OverPosition() const { return fOverPosition; }

 private:
  void FillBuffer();
  int64_t BufferStart() const { return fPosition - fPositionBuf; }

  vcl::TStream* fStream;          // not owned
  int64_t fBufferSize;
  std::vector<uint8_t> fMemory;
  int64_t fPosition;              // absolute position of the next byte in the wrapped stream
  int64_t fPositionBuf = 0;       // index of that byte in the buffer
  int64_t fBufferFill = 0;        // bytes the last fill delivered
  int64_t fSize;                  // size of the wrapped stream, taken at creation
  int64_t fRelativePosition;      // position 0 of this stream in the wrapped one
  bool fOverPosition = false;
};

// Puts a stream back to the position it had at construction, whatever happens in between; errors while
// restoring are ignored (the guard runs in destructors and after failures).
class TIEStreamPositionGuard {
 public:
  explicit TIEStreamPositionGuard(vcl::TStream& Stream);
  ~TIEStreamPositionGuard();
  TIEStreamPositionGuard(const TIEStreamPositionGuard&) = delete;
  TIEStreamPositionGuard& operator=(const TIEStreamPositionGuard&) = delete;
  int64_t Start() const { return fStart; }

 private:
  vcl::TStream& fStream;
  int64_t fStart;
};

// Up to Count bytes from the stream's position (fewer at the end of the stream); the position is restored.
std::vector<uint8_t> PeekStream(vcl::TStream& Stream, int64_t Count);

// Reads until Count bytes are in Buffer or the stream ends; returns the bytes read.
int64_t ReadUpTo(vcl::TStream& Stream, void* Buffer, int64_t Count);

}  // namespace ie
