// The writers' output into a file that is either complete or not there. A regular file (new or existing) is written as an
// unnamed temporary file in the target's folder and renamed over the target only once everything is
// written, so a failure, or a kill, never leaves a partial file nor clobbers the previous one. Anything else
// (a device, a pipe, a terminal) is written directly and never removed. Where the folder or the system
// offers no unnamed files (no O_TMPFILE, or no /proc), the temporary file has a name that marks it as
// ours (.NAME.iedecode-HOST-PID-XXXXXX): removed on every ending but SIGKILL, and a killed process's
// file is removed by the next output written into that folder. A signal that comes while the file is being
// put in place stops it from being put there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/contract/iewriter.h"

namespace ie {

class TIEOutputFile : public TIEWriteSink {
 public:
  TIEOutputFile() = default;
  TIEOutputFile(const TIEOutputFile&) = delete;
  TIEOutputFile& operator=(const TIEOutputFile&) = delete;
  // Without Commit a temporary file goes away; what was written to a direct output stays.
  ~TIEOutputFile() override;

  // False with Error() set when the target cannot be written: a missing folder, a read-only file, a
  // directory, a symbolic link to nothing.
  bool Open(const std::string& Path);
  // Buffered; false (and every later call false) after the first failure.
  bool Write(const void* Data, size_t Size) override;
  // Bytes written so far.
  uint64_t Position() const override { return fWritten; }
  // Replaces bytes already written at Offset (offsets that a format stores ahead of what they point to);
  // false on an output that cannot go back, a pipe.
  bool Overwrite(uint64_t Offset, const void* Data, size_t Size) override;
  // Flushes and puts the file in place; false with Error() set.
  bool Commit();
  // The reason of the first failure, as the system words it.
  std::string Error() const override { return fError; }

 private:
  bool Fail(const std::string& Reason);
  bool FailErrno();
  bool Flush();
  // Mode: the permissions of the file replaced, -1 for a new file.
  bool OpenTemporary(const std::string& Folder, int Mode);
  void Discard();

  int fFd = -1;
  bool fDirect = false;
  bool fUnnamed = false;    // an O_TMPFILE file: it has no name until Commit links it
  std::string fTarget;      // the regular file that the temporary file replaces
  std::string fTemporary;   // the temporary file's name while it has one
  int fSlot = -1;           // its place among the names removed on a signal
  std::vector<uint8_t> fBuffer;
  uint64_t fWritten = 0;
  std::string fError;
};

}  // namespace ie
