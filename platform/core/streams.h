// Byte streams: the abstract stream, files and memory.
#pragma once
#include <cstdint>
#include <string>

#include "platform/core/classes.h"

namespace vcl {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
 public:
  // Reads up to Count bytes; returns how many were read (0 at the end).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Writes up to Count bytes; returns how many were written.
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Moves the position and returns the new one.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
  virtual int64_t Size();
  // The base raises EStreamError: a stream of fixed size.
  virtual void SetSize(int64_t NewSize);

  // Read exactly Count bytes or raise EReadError; write exactly Count bytes or raise EWriteError.
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Copies Count bytes from Source's position; Count 0 (or less) copies the whole of Source from
  // its start. Returns the number of bytes copied.
  int64_t CopyFrom(TStream* Source, int64_t Count);

 protected:
  // The position that Seek(Offset, Origin) asks for, given the current position and the end.
  // Positions before the start clamp to 0; positions past the end are allowed.
  static int64_t SeekTarget(int64_t Offset, TSeekOrigin Origin, int64_t Current, int64_t End);
};

// Open modes (one of them) combined with a share mode (one of them) with |.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmExclusive = 0x0004;  // with fmCreate: never open a file that exists
constexpr uint16_t fmCreate = 0xFF00;     // create or truncate, open for reading and writing
constexpr uint16_t fmCreateExclusive = fmCreate | fmExclusive;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

// A file opened through a POSIX descriptor (close-on-exec). Share modes are advisory locks taken
// without waiting: fmShareExclusive an exclusive flock, fmShareDenyWrite and fmShareDenyRead a
// shared one, so files opened by these streams keep each other out as far as the system allows.
// fmCreateExclusive creates the file with O_EXCL and owner-only permissions (temporary files).
class TFileStream : public TStream {
 public:
  // Raises EFOpenError or, for fmCreate, EFCreateError with the system's error text.
  TFileStream(const std::string& FileName, uint16_t Mode);
  ~TFileStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;    // EReadError on a system error
  int64_t Write(const void* Buffer, int64_t Count) override;  // EWriteError on a system error
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  void SetSize(int64_t NewSize) override;

  const std::string& FileName() const { return fileName_; }
  int Handle() const { return fd_; }

 private:
  std::string fileName_;
  int fd_ = -1;
};

// Reading and seeking over a block of memory. Seeking past the end is allowed (reads then give 0
// bytes); a position before the start clamps to 0. Reads never leave the block.
class TCustomMemoryStream : public TStream {
 public:
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return size_; }

 protected:
  void SetPointer(const void* Data, int64_t Size);
  int64_t position_ = 0;

 private:
  const uint8_t* data_ = nullptr;
  int64_t size_ = 0;
};

// A growable memory block owned by the stream. Writing past the end grows it, a gap left by
// seeking past the end reads as zeros. Growth that cannot be had raises EOutOfMemory and leaves
// the stream as it was.
class TMemoryStream : public TCustomMemoryStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  int64_t Write(const void* Buffer, int64_t Count) override;
  // A negative size raises EStreamError; the position is kept but not beyond the new end.
  void SetSize(int64_t NewSize) override;

  void* Memory() { return buffer_; }
  void Clear();

  // Replaces the content with the whole of Stream (read from its start).
  void LoadFromStream(TStream* Stream);
  void LoadFromFile(const std::string& FileName);
  // Writes the whole content to Stream at its position.
  void SaveToStream(TStream* Stream);
  void SaveToFile(const std::string& FileName);

 private:
  void SetCapacity(int64_t NewCapacity);

  uint8_t* buffer_ = nullptr;
  int64_t capacity_ = 0;
};

// Reads a caller's memory block, which the stream does not own. Write and SetSize raise EWriteError.
class TReadOnlyMemoryStream : public TCustomMemoryStream {
 public:
  // A negative Size, or a null Data with a positive Size, raises EStreamError.
  TReadOnlyMemoryStream(const void* Data, int64_t Size);

  int64_t Write(const void* Buffer, int64_t Count) override;
  void SetSize(int64_t NewSize) override;
};

}  // namespace vcl
