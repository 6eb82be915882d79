// Temporary-file store of TIEBitmap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "imaging/model/iebitmap.h"
#include "imaging/model/iesettings.h"

namespace ie {

namespace {

std::string TempFolder() {
  std::string dir = IEGlobalSettings().TempPath();
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
  }
  if (dir.back() != '/') dir += '/';
  return dir;
}

bool PReadAll(int fd, void* buf, int64_t n, int64_t pos) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, static_cast<size_t>(n), pos);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= r;
    pos += r;
  }
  return true;
}

bool PWriteAll(int fd, const void* buf, int64_t n, int64_t pos) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::pwrite(fd, p, static_cast<size_t>(n), pos);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= r;
    pos += r;
  }
  return true;
}

// A file in Folder that has no name from the start (O_TMPFILE), or, where the file system cannot make one,
// "<Folder><Descriptor>-XXXXXXXX.tmp" created exclusively (a new random name while one exists, never an
// existing file or a planted link) and unlinked at once. Either way the file goes with its last descriptor,
// so no crash, signal or kill can leave it behind. -1 on failure.
int CreateUnlinkedFile(const std::string& Folder, const std::string& Descriptor) {
  int fd = ::open(Folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> dist(0, 0x7FFFFFFF);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", dist(rng));
    const std::string name = Folder + Descriptor + "-" + hex + ".tmp";
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::unlink(name.c_str());
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

TIEFileBuffer::TIEFileBuffer() = default;
TIEFileBuffer::~TIEFileBuffer() { DeAllocate(); }

bool TIEFileBuffer::AllocateFile(int64_t InSize, const std::string& Descriptor, bool UseDisk) {
  DeAllocate();
  if (InSize < 0) return false;
  if (!UseDisk) {
    if (static_cast<uint64_t>(InSize) > memory_.max_size()) return false;
    try {
      memory_.assign(static_cast<size_t>(InSize), 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    inMemory_ = true;
    size_ = InSize;
    return true;
  }
  const int fd = CreateUnlinkedFile(TempFolder(), Descriptor);
  if (fd < 0) return false;
  // Reserve the blocks now, so that a full disk shows here and not as lost rows later.
  int rc = InSize > 0 ? ::posix_fallocate(fd, 0, InSize) : 0;
  if (rc == EOPNOTSUPP || rc == EINVAL) rc = ::ftruncate(fd, InSize) == 0 ? 0 : errno;
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = InSize;
  return true;
}

bool TIEFileBuffer::ReadAt(int64_t pos, void* buf, int64_t n) {
  if (pos < 0 || n < 0 || pos > size_ || n > size_ - pos) return false;
  if (inMemory_) {
    std::memcpy(buf, memory_.data() + pos, static_cast<size_t>(n));
    return true;
  }
  return fd_ >= 0 && PReadAll(fd_, buf, n, pos);
}

bool TIEFileBuffer::WriteAt(int64_t pos, const void* buf, int64_t n) {
  if (pos < 0 || n < 0 || pos > size_ || n > size_ - pos) return false;
  if (inMemory_) {
    std::memcpy(memory_.data() + pos, buf, static_cast<size_t>(n));
    return true;
  }
  return fd_ >= 0 && PWriteAll(fd_, buf, n, pos);
}

void* TIEFileBuffer::Map(int64_t InPos, int64_t InSize, TIEDataAccess DataAccess) {
  if (!Allocated() || InSize <= 0) return nullptr;
  void* p = std::calloc(1, static_cast<size_t>(InSize));
  if (!p) return nullptr;
  if (DataAccess.Contains(iedRead) && !ReadAt(InPos, p, InSize)) {
    std::free(p);
    return nullptr;
  }
  maps_.push_back({p, InPos, InSize, DataAccess.Contains(iedWrite)});
  return p;
}

void TIEFileBuffer::UnMap(void* ptr) {
  for (size_t i = 0; i < maps_.size(); ++i) {
    if (maps_[i].ptr != ptr) continue;
    if (maps_[i].write) WriteAt(maps_[i].pos, ptr, maps_[i].size);
    std::free(ptr);
    maps_.erase(maps_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void TIEFileBuffer::UnMapAll() {
  while (!maps_.empty()) UnMap(maps_.back().ptr);
}

void TIEFileBuffer::DeAllocate() {
  UnMapAll();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  memory_.clear();
  memory_.shrink_to_fit();
  inMemory_ = false;
  size_ = 0;
}

bool TIEFileBuffer::CopyTo(TIEFileBuffer& Dest, int64_t InPos, int64_t InSize) {
  constexpr int64_t kChunk = 1048576;
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(kChunk, std::max<int64_t>(InSize, 0))));
  for (int64_t done = 0; done < InSize;) {
    int64_t n = std::min<int64_t>(kChunk, InSize - done);
    if (!ReadAt(InPos + done, chunk.data(), n) || !Dest.WriteAt(InPos + done, chunk.data(), n)) return false;
    done += n;
  }
  return true;
}

}  // namespace ie
