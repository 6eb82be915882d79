/*
 * Serves small reads from a block of memory so that the wrapped stream is touched rarely, and
 * offers helpers for peeking and reading in full. FillBuffer loads the block at fPosition, and
 * Read advances fPosition and fPositionBuf together, so their difference stays the block's start.
 * Seek uses that difference to tell whether a move stays inside the block. The wrapped stream's
 * own position runs ahead meanwhile and is put back on destruction.
 */
#include "imaging/contract/iebufstream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "imaging/model/ieexception.h"

namespace ie {

namespace {

// Overflow needs two operands of the same sign, so b alone tells the direction. The low end is 0,
// not the type's minimum, since Seek cuts negative targets to 0 anyway.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : 0;
  return r;
}

}  // namespace

TIEBufferedReadStream::TIEBufferedReadStream(vcl::TStream* InputStream, int BufferSize, bool UseRelativePosition)
    : fStream(InputStream), fBufferSize(std::max(BufferSize, 0)) {
  fPosition = fStream->Position();
  fRelativePosition = UseRelativePosition ? fPosition : 0;
  // Taken once: buffered reads and seeks are cut against this value, so bytes appended to the
  // wrapped stream later stay out of reach.
  fSize = fStream->Size();
  if (fBufferSize > 0) {
    fMemory.resize(static_cast<size_t>(fBufferSize));
    FillBuffer();
  }
}

TIEBufferedReadStream::~TIEBufferedReadStream() {
  try {
    fStream->SetPosition(fPosition);
  } catch (...) {
    // Nothing sensible is left to do for a stream that cannot seek back.
  }
}

void TIEBufferedReadStream::FillBuffer() {
  fStream->SetPosition(fPosition);
  const int64_t want = std::min(fSize - fPosition, fBufferSize);
  fBufferFill = want > 0 ? std::max<int64_t>(fStream->Read(fMemory.data(), want), 0) : 0;
  fPositionBuf = 0;
}

int64_t TIEBufferedReadStream::Read(void* Buffer, int64_t Count) {
  if (fBufferSize == 0) {
    // Unbuffered: straight through, keeping the position for the destructor.
    const int64_t n = fStream->Read(Buffer, Count);
    fPosition += std::max<int64_t>(n, 0);
    return n;
  }
  fOverPosition = false;
  if (Count > fSize - fPosition) {
    Count = fSize - fPosition;
    fOverPosition = true;
  }
  if (Count < 1) return 0;
  auto* out = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    // With a 10-byte buffer just filled, a read of 25 copies 10 bytes from it and takes the other
    // 15 directly; a read of 15 copies 10 and refills for the last 5.
    if (fPositionBuf >= fBufferFill && Count - done >= fBufferSize) {
      // A buffer's worth or more goes straight into the caller's memory, leaving the buffer empty there.
      fStream->SetPosition(fPosition);
      const int64_t n = fStream->Read(out + done, Count - done);
      fPositionBuf = fBufferFill = 0;
      if (n <= 0) break;
      fPosition += n;
      done += n;
      continue;
    }
    if (fPositionBuf >= fBufferFill) {
      FillBuffer();
      if (fBufferFill == 0) break;  // the wrapped stream delivered less than its size promised
    }
    const int64_t n = std::min(Count - done, fBufferFill - fPositionBuf);
    std::memcpy(out + done, fMemory.data() + fPositionBuf, static_cast<size_t>(n));
    fPositionBuf += n;
    fPosition += n;
    done += n;
  }
  return done;
}

int64_t TIEBufferedReadStream::Write(const void*, int64_t) {
  throw EIEException("TIEBufferedReadStream cannot write!");
}

int64_t TIEBufferedReadStream::Seek(int64_t Offset, vcl::TSeekOrigin Origin) {
  if (fBufferSize == 0) {
    fPosition = fStream->Seek(Offset, Origin);
    return fPosition;
  }
  fOverPosition = false;
  int64_t target;
  switch (Origin) {
    case vcl::soBeginning: target = SaturatingAdd(fRelativePosition, Offset); break;
    case vcl::soCurrent: target = SaturatingAdd(fPosition, Offset); break;
    // The smallest int64_t cannot be negated, so it goes to the start. With size 100, offsets 10
    // and -10 both give 90.
    default:
      // From the end the sign of the offset does not matter.
      target = Offset == std::numeric_limits<int64_t>::min() ? 0 : fSize - (Offset < 0 ? -Offset : Offset);
      break;
  }
  if (target < 0) target = 0;
  if (target >= fSize) {
    target = fSize;
    fOverPosition = true;
  }
  // The end of the buffered block counts as inside it: the next read refills there anyway.
  if (target >= BufferStart() && target <= BufferStart() + fBufferFill) {
    // BufferStart() is computed from fPosition and fPositionBuf, so the index must be set before
    // fPosition moves. A block starting at 100 and a target of 104 give index 4.
    fPositionBuf = target - BufferStart();
    fPosition = target;
  } else {
    fPosition = target;
    FillBuffer();
  }
  return target - fRelativePosition;
}

int64_t TIEBufferedReadStream::Size() {
  return fBufferSize == 0 ? fStream->Size() : fSize - fRelativePosition;
}

TIEStreamPositionGuard::TIEStreamPositionGuard(vcl::TStream& Stream) : fStream(Stream), fStart(Stream.Position()) {}

TIEStreamPositionGuard::~TIEStreamPositionGuard() {
  try {
    fStream.SetPosition(fStart);
  } catch (...) {
    // Restoring is best effort; the caller's result stands.
  }
}

std::vector<uint8_t> PeekStream(vcl::TStream& Stream, int64_t Count) {
  TIEStreamPositionGuard guard(Stream);
  const int64_t available = std::max<int64_t>(Stream.Size() - guard.Start(), 0);
  // Sizing by what the stream still holds keeps a huge Count from allocating memory for bytes that
  // cannot come; a negative Count gives an empty result.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::clamp<int64_t>(Count, 0, available)));
  const int64_t n = bytes.empty() ? 0 : Stream.Read(bytes.data(), static_cast<int64_t>(bytes.size()));
  bytes.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
  return bytes;
}

int64_t ReadUpTo(vcl::TStream& Stream, void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  // One Read may deliver less than asked, so it is repeated; a result of 0 or below ends the loop
  // and is not counted.
  while (done < Count) {
    const int64_t n = Stream.Read(p + done, Count - done);
    if (n <= 0) break;
    done += n;
  }
  return done;
}

}  // namespace ie
