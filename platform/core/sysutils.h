// Exceptions of the platform layer, text formatting and checked heap blocks.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace vcl {

class Exception : public std::exception {
 public:
  explicit Exception(std::string Msg);
  std::string Message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

// "Cannot open file "<name>". <system error text>"
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  EFOpenError(const std::string& FileName, const std::string& SystemError);
};

// "Cannot create file "<name>". <system error text>"
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  EFCreateError(const std::string& FileName, const std::string& SystemError);
};

class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  EReadError();  // "Stream read error"
};

class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  EWriteError();  // "Stream write error"
};

class EOutOfMemory : public Exception {
 public:
  using Exception::Exception;
  EOutOfMemory();  // "Out of memory"
};

class EInvalidGraphic : public Exception {
 public:
  using Exception::Exception;
};

class EInvalidGraphicOperation : public Exception {
 public:
  using Exception::Exception;
};

class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

class EListError : public Exception {
 public:
  using Exception::Exception;
  explicit EListError(int Index);  // "List index out of bounds (<Index>)"
};

// printf-style formatting into a std::string.
std::string Format(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));

// The text with the ASCII letters in lower (upper) case; other bytes, UTF-8 sequences included, stay.
std::string LowerCase(std::string S);
std::string UpperCase(std::string S);

// Appends the UTF-8 form of the code point C.
void AppendUtf8(std::string& Out, char32_t C);
// Count UTF-16 code units, stored big- or little-endian, as UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const uint8_t* Data, size_t Count, bool BigEndian);

// The system's text for an errno value.
std::string SysErrorMessage(int ErrorCode);

// Largest heap block the platform hands out: a bigger request is refused up front rather than
// left to the allocator (and to overcommit).
constexpr int64_t MaxBlockSize = int64_t{16} << 30;

// A zero-filled block of Size bytes from the C heap (free it with std::free); Size 0 gives nullptr.
// Raises EOutOfMemory when Size is negative, above MaxBlockSize or not available.
void* AllocMem(int64_t Size);

// Resizes a block from AllocMem (new bytes are not cleared); on failure P is left untouched and
// EOutOfMemory is raised. Size 0 frees P and gives nullptr.
void* ReallocMem(void* P, int64_t Size);

// For a program's main(), not for library code: lets the C heap keep up to 64 MiB of freed memory at the
// top of each of its arenas instead of handing it back to the system at once, and serve blocks below
// 32 MiB from the heap. glibc's default returns the top beyond 128 KiB (more once large blocks have been
// freed) and the next allocation faults the pages in and clears them again; a decoder that frees and
// allocates megabytes for every piece of a picture (OpenJPEG decoding a large tile in bands, or tile by
// tile) then spends much of its time in the kernel. Setting the first turns off glibc's moving mmap
// threshold, so the second sets it where that would have ended (its ceiling). What is kept is reused
// first: peak memory stays within a MiB or two.
void KeepFreedHeap();

}  // namespace vcl
