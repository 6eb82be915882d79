/*
 * Provides exception texts, string helpers and size-checked heap blocks. The file exceptions and
 * the index error build their messages with Format. UTF-16 input is joined into code points, which
 * AppendUtf8 encodes one at a time. Both heap functions share one size check and report refusal
 * and exhaustion alike as EOutOfMemory.
 */
#include "platform/core/sysutils.h"

#include <malloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vcl {

Exception::Exception(std::string Msg) : message_(std::move(Msg)) {}

EFOpenError::EFOpenError(const std::string& FileName, const std::string& SystemError)
    : EStreamError(Format("Cannot open file \"%s\". %s", FileName.c_str(), SystemError.c_str())) {}

EFCreateError::EFCreateError(const std::string& FileName, const std::string& SystemError)
    : EStreamError(Format("Cannot create file \"%s\". %s", FileName.c_str(), SystemError.c_str())) {}

EReadError::EReadError() : EStreamError("Stream read error") {}
EWriteError::EWriteError() : EStreamError("Stream write error") {}
EOutOfMemory::EOutOfMemory() : Exception("Out of memory") {}
EListError::EListError(int Index) : Exception(Format("List index out of bounds (%d)", Index)) {}

std::string Format(const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  va_list again;
  // The first vsnprintf uses up its argument list, so the writing pass needs a copy taken
  // beforehand.
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, Fmt, args);
  va_end(args);
  std::string s;
  if (n > 0) {
    s.resize(static_cast<size_t>(n));
    // The extra byte lets the terminating zero land on the string's own terminator.
    std::vsnprintf(s.data(), s.size() + 1, Fmt, again);
  }
  va_end(again);
  return s;
}

void AppendUtf8(std::string& Out, char32_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | (C >> 6));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    // U+20AC takes this branch and gives the bytes E2 82 AC.
    Out += static_cast<char>(0xE0 | (C >> 12));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (C >> 18));
    Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

std::string Utf16ToUtf8(const uint8_t* Data, size_t Count, bool BigEndian) {
  const auto unit = [&](size_t i) -> char32_t {
    const uint8_t* p = Data + 2 * i;
    return BigEndian ? (char32_t{p[0]} << 8) | p[1] : p[0] | (char32_t{p[1]} << 8);
  };
  std::string out;
  for (size_t i = 0; i < Count; ++i) {
    char32_t c = unit(i);
    // A high surrogate in the last unit has no partner to read, hence the bound on i + 1.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < Count) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        // The units D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is U+1F600. The extra
        // increment steps over the low half.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // Joined pairs are at least 0x10000, so a value still in the surrogate range is unpaired.
    AppendUtf8(out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
  }
  return out;
}

std::string LowerCase(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}

std::string UpperCase(std::string S) {
  for (char& c : S)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return S;
}

std::string SysErrorMessage(int ErrorCode) {
  char buf[256];
  // The GNU strerror_r returns the text, which need not be in buf.
  return strerror_r(ErrorCode, buf, sizeof buf);
}

namespace {
void CheckBlockSize(int64_t Size) {
  if (Size < 0 || Size > MaxBlockSize) throw EOutOfMemory();
}
}  // namespace

void* AllocMem(int64_t Size) {
  CheckBlockSize(Size);
  if (Size == 0) return nullptr;
  void* p = std::calloc(1, static_cast<size_t>(Size));
  if (!p) throw EOutOfMemory();
  return p;
}

void* ReallocMem(void* P, int64_t Size) {
  CheckBlockSize(Size);
  // What realloc does with size 0 differs between C libraries, so this case is settled here.
  if (Size == 0) {
    std::free(P);
    return nullptr;
  }
  void* p = std::realloc(P, static_cast<size_t>(Size));
  if (!p) throw EOutOfMemory();
  return p;
}

// Where the C library does not define both options, this does nothing.
void KeepFreedHeap() {
#if defined(M_TRIM_THRESHOLD) && defined(M_MMAP_THRESHOLD)
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

}  // namespace vcl
