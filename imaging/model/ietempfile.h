// TIETempFile: a scratch file in the temporary folder (the global TempPath, else the system's) that never has
// a name anyone could find after a crash. For anything that spools data to disk: the bitmap's file store,
// a reader that keeps decoded strips or tiles aside.
#pragma once
#include <cstdint>
#include <string>

namespace ie {

class TIETempFile {
 public:
  TIETempFile() = default;
  ~TIETempFile() { Close(); }
  TIETempFile(const TIETempFile&) = delete;
  TIETempFile& operator=(const TIETempFile&) = delete;
  TIETempFile(TIETempFile&& Other) noexcept : fd_(Other.fd_) { Other.fd_ = -1; }
  TIETempFile& operator=(TIETempFile&& Other) noexcept;

  // Closes a previous file and creates an empty one: without a name from the start (O_TMPFILE), or, where the
  // file system cannot make one, "<folder>/<Descriptor>-XXXXXXXX.tmp" created exclusively (never an existing
  // file or a planted link) and unlinked at once. Either way it goes with its descriptor, so no crash, signal
  // or kill leaves it behind. False when the folder cannot take a file.
  bool Create(const std::string& Descriptor = "~ietemp");
  // Closing takes the file away.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Handle() const { return fd_; }

  // All n bytes at pos or false (a read past the end is false); a write past the end grows the file.
  bool ReadAt(int64_t pos, void* buf, int64_t n) const;
  bool WriteAt(int64_t pos, const void* buf, int64_t n);
  // Grows a new file to InSize bytes that read as zero, reserving the blocks so that a full disk shows here
  // and not as lost data later.
  bool Reserve(int64_t InSize);

 private:
  int fd_ = -1;
};

// The folder temporary files go to, ending in '/'.
std::string IETempFolder();

}  // namespace ie
