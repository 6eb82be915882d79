#include "imaging/io/ieoutput.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace ie {

namespace {

constexpr size_t kBufferSize = 256 * 1024;

// Named temporary files (where the folder cannot hold an unnamed one) are removed when a signal ends the
// process. Threads may write outputs at once, so each named file takes a slot of its own: claimed, filled,
// then marked set, so that the handler reads only whole names. Without a free slot the file is left to the
// next process's clean-up, as a killed one's is.
constexpr int kSlots = 32;
constexpr int kSlotFree = 0, kSlotFilling = 1, kSlotSet = 2;
char gTemporary[kSlots][4096];
std::atomic<int> gTemporaryState[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RemoveTemporaryAndDie(int Signal) {
  for (int i = 0; i < kSlots; ++i)
    if (gTemporaryState[i].load() == kSlotSet) unlink(gTemporary[i]);
  signal(Signal, SIG_DFL);
  raise(Signal);
}

// The slot that Name took, -1 for none.
int WatchTemporary(const std::string& Name) {
  if (Name.size() >= sizeof gTemporary[0]) return -1;
  int slot = 0;
  for (int expected = kSlotFree; slot < kSlots; ++slot, expected = kSlotFree)
    if (gTemporaryState[slot].compare_exchange_strong(expected, kSlotFilling)) break;
  if (slot == kSlots) return -1;
  std::memcpy(gTemporary[slot], Name.c_str(), Name.size() + 1);
  gTemporaryState[slot].store(kSlotSet);
  for (int s : kCleanupSignals) {
    struct sigaction old {};
    sigaction(s, nullptr, &old);
    if (old.sa_handler == SIG_DFL) signal(s, RemoveTemporaryAndDie);
  }
  return slot;
}

void UnwatchTemporary(int& Slot) {
  if (Slot >= 0) gTemporaryState[Slot].store(kSlotFree);
  Slot = -1;
}

// Signals that would end the process held back while a temporary file briefly has a name. One that came
// meanwhile (Pending) means the process was told to stop: the output is then not put in place.
class TSignalsHeld {
 public:
  TSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &fOld);
  }
  ~TSignalsHeld() { pthread_sigmask(SIG_SETMASK, &fOld, nullptr); }
  static bool Pending() {
    sigset_t pending;
    sigpending(&pending);
    for (int s : kCleanupSignals)
      if (sigismember(&pending, s) == 1) return true;
    return false;
  }

 private:
  sigset_t fOld;
};

// Temporary files are named Folder/.Name.iedecode-HOST-PID-XXXXXX (six random letters, drawn afresh in every
// process, also after a fork), so that one left by a process that was killed can be told from any other file
// and removed later (RemoveStaleTemporaries).
constexpr char kTemporaryMark[] = ".iedecode-";

std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "host";
  std::string name(host);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

std::string TemporaryName(const std::string& Target) {
  std::random_device random;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::filesystem::path target(Target);
  std::string name = "." + target.filename().string() + kTemporaryMark + HostName() + "-" + std::to_string(getpid()) + "-";
  for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return (target.parent_path() / name).string();
}

// Removes the named temporary files of Folder that a process of this host and user left when it was killed
// (SIGKILL gives no chance to remove them): those whose process no longer runs. Done once per folder and
// process, and only where unnamed temporary files are not available, since only there can such files remain.
void RemoveStaleTemporaries(const std::string& Folder) {
  static std::mutex mutex;
  static std::set<std::string> cleaned;
  {
    const std::lock_guard lock(mutex);
    if (!cleaned.insert(Folder).second) return;
  }
  const std::string host = kTemporaryMark + HostName() + "-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(Folder, ec)) {
    const std::string name = entry.path().filename().string();
    const size_t at = name.rfind(host);
    if (name.empty() || name[0] != '.' || at == std::string::npos) continue;
    const std::string rest = name.substr(at + host.size());  // PID-XXXXXX
    const size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || rest.size() != dash + 7) continue;
    pid_t pid = 0;
    if (std::from_chars(rest.data(), rest.data() + dash, pid).ptr != rest.data() + dash || pid <= 0) continue;
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    unlink(entry.path().c_str());
  }
}

bool WriteAll(int Fd, const uint8_t* Data, size_t Size) {
  while (Size > 0) {
    const ssize_t n = write(Fd, Data, Size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    Data += n;
    Size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TIEOutputFile::~TIEOutputFile() { Discard(); }

void TIEOutputFile::Discard() {
  if (fFd >= 0) close(fFd);
  fFd = -1;
  if (!fTemporary.empty()) {
    unlink(fTemporary.c_str());
    UnwatchTemporary(fSlot);
    fTemporary.clear();
  }
}

bool TIEOutputFile::Fail(const std::string& Reason) {
  if (fError.empty()) fError = Reason;
  return false;
}

bool TIEOutputFile::FailErrno() { return Fail(std::strerror(errno)); }

bool TIEOutputFile::Open(const std::string& Path) {
  struct stat st {};
  if (stat(Path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail("is a directory");
    if (!S_ISREG(st.st_mode)) {
      fDirect = true;
      fFd = open(Path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      return fFd >= 0 || FailErrno();
    }
    // The rename would replace a read-only file that writing in place could not change; a file that nobody
    // may write is kept also for a user whom permissions do not stop.
    if (access(Path.c_str(), W_OK) != 0) return FailErrno();
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) return Fail("the file is read-only");
    std::error_code ec;
    fTarget = std::filesystem::canonical(Path, ec).string();  // through symbolic links
    if (ec) return Fail(ec.message());
    return OpenTemporary(std::filesystem::path(fTarget).parent_path().string(), static_cast<int>(st.st_mode & 07777));
  }
  if (errno != ENOENT) return FailErrno();
  struct stat link {};
  if (lstat(Path.c_str(), &link) == 0) return Fail("is a symbolic link to a missing file");
  fTarget = Path;
  const std::string folder = std::filesystem::path(Path).parent_path().string();
  return OpenTemporary(folder.empty() ? "." : folder, -1);
}

bool TIEOutputFile::OpenTemporary(const std::string& Folder, int Mode) {
  struct stat st {};
  if (stat(Folder.c_str(), &st) != 0) return FailErrno();
  if (!S_ISDIR(st.st_mode)) return Fail(std::strerror(ENOTDIR));
  // An unnamed file vanishes with the process however it ends; Commit gives it its name through /proc, so
  // it is used only where /proc shows it.
  if (access("/proc/self/fd", X_OK) == 0) {
    fFd = open(Folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fFd >= 0 && access(("/proc/self/fd/" + std::to_string(fFd)).c_str(), F_OK) == 0) {
      fUnnamed = true;
    } else if (fFd >= 0) {
      close(std::exchange(fFd, -1));
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return FailErrno();
    }
  }
  if (fFd < 0) RemoveStaleTemporaries(Folder);
  for (int attempt = 0; fFd < 0 && attempt < 100; ++attempt) {
    const std::string name = TemporaryName(fTarget);
    fFd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fFd >= 0) {
      fTemporary = name;
      fSlot = WatchTemporary(name);
    } else if (errno != EEXIST) {
      return FailErrno();
    }
  }
  if (fFd < 0) return FailErrno();
  // A replaced file keeps its permissions; a new one gets those the umask gives.
  if (Mode >= 0 && fchmod(fFd, static_cast<mode_t>(Mode)) != 0) return FailErrno();
  fBuffer.reserve(kBufferSize);
  return true;
}

bool TIEOutputFile::Flush() {
  if (!fError.empty()) return false;
  if (!WriteAll(fFd, fBuffer.data(), fBuffer.size())) return FailErrno();
  fBuffer.clear();
  return true;
}

bool TIEOutputFile::Write(const void* Data, size_t Size) {
  if (fFd < 0 || !fError.empty()) return Fail("not open");
  if (fBuffer.size() + Size > kBufferSize && !Flush()) return false;
  fWritten += Size;
  if (Size >= kBufferSize) return WriteAll(fFd, static_cast<const uint8_t*>(Data), Size) || FailErrno();
  fBuffer.insert(fBuffer.end(), static_cast<const uint8_t*>(Data), static_cast<const uint8_t*>(Data) + Size);
  return true;
}

bool TIEOutputFile::Overwrite(uint64_t Offset, const void* Data, size_t Size) {
  if (fFd < 0 || !fError.empty()) return Fail("not open");
  if (Offset > fWritten || Size > fWritten - Offset) return Fail("overwrite past the end of the output");
  const uint64_t buffered = fWritten - fBuffer.size();
  if (Offset >= buffered) {
    std::memcpy(fBuffer.data() + (Offset - buffered), Data, Size);
    return true;
  }
  if (!Flush()) return false;
  const auto* p = static_cast<const uint8_t*>(Data);
  while (Size > 0) {
    const ssize_t n = pwrite(fFd, p, Size, static_cast<off_t>(Offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESPIPE) return Fail("the output cannot seek back (a pipe): write this format to a file");
    if (n <= 0) return n == 0 ? Fail(std::strerror(EIO)) : FailErrno();
    p += n;
    Offset += static_cast<uint64_t>(n);
    Size -= static_cast<size_t>(n);
  }
  return true;
}

bool TIEOutputFile::Commit() {
  if (fFd < 0 || !Flush()) return false;
  if (fDirect) {
    const int fd = std::exchange(fFd, -1);
    return close(fd) == 0 || FailErrno();
  }
  TSignalsHeld held;
  if (TSignalsHeld::Pending()) {
    Fail("stopped by a signal");
    Discard();
    return false;
  }
  if (fUnnamed) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fFd);
    for (int attempt = 0; fTemporary.empty() && attempt < 100; ++attempt) {
      const std::string name = TemporaryName(fTarget);
      if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        fTemporary = name;
      else if (errno != EEXIST)
        return FailErrno();
    }
    if (fTemporary.empty()) return FailErrno();
  }
  const int fd = std::exchange(fFd, -1);
  if (close(fd) != 0 || rename(fTemporary.c_str(), fTarget.c_str()) != 0) {
    FailErrno();
    Discard();
    return false;
  }
  UnwatchTemporary(fSlot);
  fTemporary.clear();
  return true;
}

}  // namespace ie
