/*
 * Implements byte streams over POSIX descriptors and memory blocks. The base class builds exact
 * transfers, chunked copying and a default size query on the virtual Read, Write and Seek. File
 * and memory streams both turn an offset and origin into an absolute position through SeekTarget;
 * the file stream keeps its position in the kernel, the memory streams in position_. The growable
 * stream owns its buffer and has to hand it to SetPointer after each change of block or size,
 * because reading uses that separate pointer.
 */
#include "platform/core/streams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/core/sysutils.h"

namespace vcl {

// ---- TStream

int64_t TStream::Size() {
  // Measuring moves the position to the end, so the old one is saved first and put back
  // afterwards.
  int64_t pos = Seek(0, soCurrent);
  int64_t end = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return end;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count < 0) throw EReadError();
  auto* p = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    // Read may deliver less than asked, so the loop continues with the rest. When it raises, the
    // bytes already read stay in Buffer.
    int64_t n = Read(p, Count);
    if (n <= 0) throw EReadError();
    p += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count < 0) throw EWriteError();
  auto* p = static_cast<const uint8_t*>(Buffer);
  while (Count > 0) {
    int64_t n = Write(p, Count);
    if (n <= 0) throw EWriteError();
    p += n;
    Count -= n;
  }
}

int64_t TStream::CopyFrom(TStream* Source, int64_t Count) {
  if (Count <= 0) {
    // Count becomes the real size here, so the loop and the return value serve both cases.
    Source->SetPosition(0);
    Count = Source->Size();
  }
  constexpr int64_t kChunk = 64 * 1024;
  // The buffer is no larger than needed: 1000 bytes take 1000, while 150000 bytes pass through
  // 65536 in pieces of 65536, 65536 and 18928.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(Count, kChunk)));
  for (int64_t left = Count; left > 0;) {
    int64_t n = std::min(left, kChunk);
    Source->ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return Count;
}

int64_t TStream::SeekTarget(int64_t Offset, TSeekOrigin Origin, int64_t Current, int64_t End) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? Current : End;
  int64_t target;
  // A sum that overflows saturates by the sign of Offset. Without overflow, an end of 100 and an
  // offset of -130 give -30, which the last line raises to 0.
  if (__builtin_add_overflow(base, Offset, &target))
    target = Offset < 0 ? 0 : std::numeric_limits<int64_t>::max();
  return std::max<int64_t>(target, 0);
}

// ---- TFileStream

namespace {
int OpenFlags(uint16_t Mode) {
  // The mask leaves out the share bits and fmExclusive, which may accompany fmCreate in the low
  // byte.
  if ((Mode & 0xFF00) == fmCreate)
    return O_RDWR | O_CREAT | ((Mode & fmExclusive) ? O_EXCL : 0);
  switch (Mode & 3) {
    case fmOpenWrite: return O_WRONLY;
    case fmOpenReadWrite: return O_RDWR;
    default: return O_RDONLY;
  }
}

int LockOperation(uint16_t Mode) {
  switch (Mode & 0xF0) {
    case fmShareExclusive: return LOCK_EX;
    case fmShareDenyWrite:
    case fmShareDenyRead: return LOCK_SH;
    default: return 0;
  }
}
}  // namespace

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode) : fileName_(FileName) {
  bool create = (Mode & 0xFF00) == fmCreate;
  // The destructor does not run when a constructor throws, so the descriptor is closed here. The
  // error arrives by value, so close cannot change the one reported.
  auto fail = [&](int error) {
    if (fd_ >= 0) ::close(fd_);
    if (create) throw EFCreateError(FileName, SysErrorMessage(error));
    throw EFOpenError(FileName, SysErrorMessage(error));
  };
  // Temporary files created exclusively are private to their owner.
  mode_t permissions = (create && (Mode & fmExclusive)) ? 0600 : 0666;
  // Opened non-blocking so that a FIFO named like a file cannot hang the open; reads block again below.
  do fd_ = ::open(FileName.c_str(), OpenFlags(Mode) | O_CLOEXEC | O_NONBLOCK, permissions);
  while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) fail(errno);
  if (int flags = ::fcntl(fd_, F_GETFL); flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(errno);
  struct stat st;
  if (::fstat(fd_, &st) != 0) fail(errno);
  if (S_ISDIR(st.st_mode)) fail(EISDIR);
  if (int lock = LockOperation(Mode); lock != 0) {
    int r;
    // LOCK_NB makes a conflicting lock fail at once instead of waiting; the caller then gets the
    // open or create exception.
    do r = ::flock(fd_, lock | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) fail(errno);
  }
  // Truncated only once the share lock is held, so a refused create leaves the file alone.
  if (create && ::ftruncate(fd_, 0) != 0) fail(errno);
}

TFileStream::~TFileStream() { ::close(fd_); }

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    // One request is at most 1 GiB, below the limit Linux sets for a single call. Short reads loop
    // on until Count is met or the file ends.
    ssize_t n = ::read(fd_, p + done, static_cast<size_t>(std::min<int64_t>(Count - done, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError();
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  auto* p = static_cast<const uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    ssize_t n = ::write(fd_, p + done, static_cast<size_t>(std::min<int64_t>(Count - done, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EWriteError();
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // A descriptor that cannot seek, such as a pipe, fails here.
  off_t current = ::lseek(fd_, 0, SEEK_CUR);
  if (current < 0) throw EStreamError("Stream seek error");
  int64_t end = Origin == soEnd ? Size() : 0;
  off_t target = ::lseek(fd_, SeekTarget(Offset, Origin, current, end), SEEK_SET);
  if (target < 0) throw EStreamError("Stream seek error");
  return target;
}

int64_t TFileStream::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw EStreamError("Stream seek error");
  return st.st_size;
}

void TFileStream::SetSize(int64_t NewSize) {
  if (NewSize < 0 || ::ftruncate(fd_, NewSize) != 0) throw EWriteError();
  // ftruncate does not move the file offset, so a position now beyond the end is pulled back.
  if (Position() > NewSize) SetPosition(NewSize);
}

// ---- TCustomMemoryStream

int64_t TCustomMemoryStream::Read(void* Buffer, int64_t Count) {
  // After a seek past the end position_ exceeds size_, and the subtraction below would go
  // negative.
  if (Count <= 0 || position_ >= size_) return 0;
  int64_t n = std::min(Count, size_ - position_);
  std::memcpy(Buffer, data_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TCustomMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  position_ = SeekTarget(Offset, Origin, position_, size_);
  return position_;
}

void TCustomMemoryStream::SetPointer(const void* Data, int64_t Size) {
  data_ = static_cast<const uint8_t*>(Data);
  size_ = Size;
}

// ---- TMemoryStream

TMemoryStream::~TMemoryStream() { std::free(buffer_); }

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t end;
  if (__builtin_add_overflow(position_, Count, &end)) throw EOutOfMemory();
  // SetSize changes what Size returns, so the old end is kept to find the gap. With size 4,
  // position 10 and 3 bytes to write, the size becomes 13 and bytes 4 to 9 are cleared.
  int64_t oldSize = Size();
  if (end > oldSize) {
    SetSize(end);
    // A gap left by seeking past the end reads as zeros.
    if (position_ > oldSize) std::memset(buffer_ + oldSize, 0, static_cast<size_t>(position_ - oldSize));
  }
  std::memcpy(buffer_ + position_, Buffer, static_cast<size_t>(Count));
  position_ = end;
  return Count;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EStreamError("Invalid stream size");
  if (NewSize > capacity_) {
    // Grow by half again so that a sequence of writes costs amortised linear time.
    int64_t grown = capacity_ + capacity_ / 2;
    // With a capacity of 1000, a need of 1001 gives 1500 and a need of 4000 gives 4000. The cap
    // stops the spare room alone from pushing the request over MaxBlockSize.
    SetCapacity(std::max(NewSize, std::min(grown, MaxBlockSize)));
  }
  SetPointer(buffer_, NewSize);
  position_ = std::min(position_, NewSize);
}

void TMemoryStream::SetCapacity(int64_t NewCapacity) {
  // ReallocMem raises before either field is assigned, so a failure keeps the old block and
  // capacity. The block may move, so callers must follow with SetPointer.
  buffer_ = static_cast<uint8_t*>(ReallocMem(buffer_, NewCapacity));
  capacity_ = NewCapacity;
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  SetPointer(nullptr, 0);
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream* Stream) {
  Stream->SetPosition(0);
  int64_t count = Stream->Size();
  SetSize(count);
  // SetSize does not clear new bytes; this read fills the whole size, or raises with the content
  // partly replaced.
  Stream->ReadBuffer(buffer_, count);
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&file);
}

void TMemoryStream::SaveToStream(TStream* Stream) { Stream->WriteBuffer(buffer_, Size()); }

void TMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream file(FileName, fmCreate);
  SaveToStream(&file);
}

// ---- TReadOnlyMemoryStream

TReadOnlyMemoryStream::TReadOnlyMemoryStream(const void* Data, int64_t Size) {
  if (Size < 0 || (!Data && Size > 0)) throw EStreamError("Invalid stream size");
  SetPointer(Data, Size);
}

int64_t TReadOnlyMemoryStream::Write(const void*, int64_t) { throw EWriteError(); }

void TReadOnlyMemoryStream::SetSize(int64_t) { throw EWriteError(); }

}  // namespace vcl
