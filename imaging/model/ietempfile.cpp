// Unlinked temporary files.
#include "imaging/model/ietempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

#include "imaging/model/iesettings.h"

namespace ie {

// The result is never empty and ends in a slash, so callers can append a file name directly.
std::string IETempFolder() {
  std::string dir = IEGlobalSettings().TempPath();
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
  }
  if (dir.back() != '/') dir += '/';
  return dir;
}

// Closes its own descriptor before taking the other's, and leaves Other at -1 so that just one
// object closes it. Without the self-check, a self-move would lose the file.
TIETempFile& TIETempFile::operator=(TIETempFile&& Other) noexcept {
  if (this != &Other) {
    Close();
    fd_ = Other.fd_;
    Other.fd_ = -1;
  }
  return *this;
}

bool TIETempFile::Create(const std::string& Descriptor) {
  Close();
  const std::string folder = IETempFolder();
  // O_TMPFILE makes a file that has no name from the start; O_EXCL with it forbids linking one in
  // later.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  // These errors can mean that the kernel or file system lacks O_TMPFILE, so a named file is
  // tried; others, such as a denied folder, fail at once.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    static std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> dist(0, 0x7FFFFFFF);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08X", dist(rng));
      const std::string name = folder + Descriptor + "-" + hex + ".tmp";
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        ::unlink(name.c_str());
        break;
      }
      // Only a name already taken is worth another random number.
      if (errno != EEXIST) break;
    }
  }
  fd_ = fd;
  return fd_ >= 0;
}

void TIETempFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TIETempFile::ReadAt(int64_t pos, void* buf, int64_t n) const {
  if (fd_ < 0 || pos < 0 || n < 0) return false;
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = ::pread(fd_, p, static_cast<size_t>(n), pos);
    if (r < 0 && errno == EINTR) continue;
    // End of file before n bytes counts as failure, and buf may by then be partly filled.
    if (r <= 0) return false;
    p += r;
    n -= r;
    pos += r;
  }
  return true;
}

bool TIETempFile::WriteAt(int64_t pos, const void* buf, int64_t n) {
  if (fd_ < 0 || pos < 0 || n < 0) return false;
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = ::pwrite(fd_, p, static_cast<size_t>(n), pos);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= r;
    pos += r;
  }
  return true;
}

bool TIETempFile::Reserve(int64_t InSize) {
  if (fd_ < 0 || InSize < 0) return false;
  int rc = InSize > 0 ? ::posix_fallocate(fd_, 0, InSize) : 0;
  // posix_fallocate returns its error instead of setting errno. The fallback sets the length
  // without securing disk blocks, so a later write can still run out of space.
  if (rc == EOPNOTSUPP || rc == EINVAL) rc = ::ftruncate(fd_, InSize) == 0 ? 0 : errno;
  return rc == 0;
}

}  // namespace ie
