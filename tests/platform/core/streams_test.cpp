/*
 * Exercises memory, read-only and file streams through their common reading, writing, seeking and
 * copying calls. The memory tests concentrate on the edges: positions before the start or past the
 * end, sizes that cannot be allocated, and short reads. The file tests work on temporary names and
 * open the same path several times, either one after another to check what was stored or at once
 * to check how share modes conflict. Streams in an inner block are closed at its end, which
 * releases the file before the next open.
 */
#include "platform/core/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/core/sysutils.h"

namespace vcl {
namespace {

// A fresh file name in the system's temporary folder, removed at the end of the test.
class TempFile {
 public:
  // mkstemp fills in the X characters in place, so the name has to be a writable array. It also
  // creates the file, which is removed at once because exclusive creation and mkfifo need a name
  // that is still free.
  TempFile() {
    char name[] = "/tmp/vcl-stream-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    unlink(name);
    path_ = name;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(MemoryStream, SeekOriginsAndClamping) {
  TMemoryStream s;
  s.WriteBuffer("0123456789", 10);
  EXPECT_EQ(s.Seek(3, soBeginning), 3);
  EXPECT_EQ(s.Seek(2, soCurrent), 5);
  // The end is at 10, so an offset of -1 lands on 9.
  EXPECT_EQ(s.Seek(-1, soEnd), 9);
  EXPECT_EQ(s.Seek(-100, soCurrent), 0);  // before the start clamps to 0
  EXPECT_EQ(s.Seek(INT64_MAX, soCurrent), INT64_MAX);  // no overflow
  char c = 0;
  EXPECT_EQ(s.Read(&c, 1), 0);
  s.SetPosition(4);
  s.ReadBuffer(&c, 1);
  EXPECT_EQ(c, '4');
  EXPECT_EQ(s.Size(), 10);
}

TEST(MemoryStream, WritePastEndLeavesZeroGapAndSetSizeKeepsPositionInside) {
  TMemoryStream s;
  s.WriteBuffer("ab", 2);
  // Writing one byte at 6 in a stream of two extends it to 7, and bytes 2 to 5 must read as zero
  // instead of leftover memory.
  s.SetPosition(6);
  s.WriteBuffer("z", 1);
  ASSERT_EQ(s.Size(), 7);
  EXPECT_EQ(std::memcmp(s.Memory(), "ab\0\0\0\0z", 7), 0);
  s.SetSize(3);
  // The position was 7 and is pulled back to the new end.
  EXPECT_EQ(s.Position(), 3);
  EXPECT_THROW(s.SetSize(-1), EStreamError);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
}

TEST(MemoryStream, AbsurdSizeRaisesOutOfMemoryAndKeepsContent) {
  TMemoryStream s;
  s.WriteBuffer("abc", 3);
  EXPECT_THROW(s.SetSize(int64_t{1} << 50), EOutOfMemory);
  // Two more bytes from here would pass INT64_MAX, so the end of the write cannot be computed by
  // plain addition without overflowing.
  s.SetPosition(INT64_MAX - 1);
  EXPECT_THROW(s.Write("xy", 2), EOutOfMemory);
  EXPECT_EQ(s.Size(), 3);
  EXPECT_EQ(std::memcmp(s.Memory(), "abc", 3), 0);
}

TEST(Stream, ShortReadBufferRaisesReadError) {
  TReadOnlyMemoryStream s("abc", 3);
  char buf[4];
  try {
    // Read reports a short count, whereas ReadBuffer raises unless it gets all the bytes asked
    // for.
    s.ReadBuffer(buf, 4);
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
  EXPECT_EQ(s.Position(), 3);  // what was there has been consumed
  EXPECT_THROW(s.ReadBuffer(buf, -1), EReadError);
}

TEST(ReadOnlyMemoryStream, StaysInsideTheBuffer) {
  const char data[] = "hello";
  TReadOnlyMemoryStream s(data, 5);
  char buf[8] = {};
  s.SetPosition(3);
  // Five bytes less a position of 3 leaves 2, although 8 were requested.
  EXPECT_EQ(s.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(s.Seek(10, soBeginning), 10);
  EXPECT_EQ(s.Read(buf, 8), 0);
  EXPECT_EQ(s.Seek(-10, soBeginning), 0);
  EXPECT_EQ(s.Read(buf, -5), 0);
  try {
    s.Write("x", 1);
    FAIL() << "no exception";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), "Stream write error");
  }
  EXPECT_THROW(s.SetSize(2), EWriteError);
  // A null buffer is refused with a size of 4 but accepted below with a size of 0.
  EXPECT_THROW(TReadOnlyMemoryStream(nullptr, 4), EStreamError);
  EXPECT_THROW(TReadOnlyMemoryStream(data, -1), EStreamError);
  TReadOnlyMemoryStream empty(nullptr, 0);
  EXPECT_EQ(empty.Size(), 0);
}

TEST(Stream, CopyFromWholeSourceOrPart) {
  TReadOnlyMemoryStream src("abcdef", 6);
  TMemoryStream dst;
  src.SetPosition(4);
  EXPECT_EQ(dst.CopyFrom(&src, 0), 6);  // 0 = everything, from the start
  // A count other than 0 starts from the current position, so this appends "bc" and brings the
  // target to 8 bytes.
  src.SetPosition(1);
  EXPECT_EQ(dst.CopyFrom(&src, 2), 2);
  ASSERT_EQ(dst.Size(), 8);
  EXPECT_EQ(std::memcmp(dst.Memory(), "abcdefbc", 8), 0);
  // One byte is left here and two are asked for, so the copy raises instead of returning a smaller
  // count.
  src.SetPosition(5);
  EXPECT_THROW(dst.CopyFrom(&src, 2), EReadError);
}

TEST(FileStream, CreateWriteReopenRead) {
  TempFile f;
  {
    TFileStream s(f.Path(), fmCreate);
    s.WriteBuffer("0123456789", 10);
    EXPECT_EQ(s.Seek(-3, soEnd), 7);
    // Cutting the file to 8 leaves the position at 7, since that is still inside.
    s.SetSize(8);
    EXPECT_EQ(s.Size(), 8);
    EXPECT_EQ(s.Position(), 7);
    EXPECT_EQ(s.FileName(), f.Path());
  }
  TFileStream s(f.Path(), fmOpenRead | fmShareDenyWrite);
  char buf[16];
  EXPECT_EQ(s.Read(buf, 16), 8);
  EXPECT_EQ(std::string(buf, 8), "01234567");
  EXPECT_EQ(s.Seek(-100, soCurrent), 0);
  EXPECT_THROW(s.Write("x", 1), EWriteError);  // opened for reading
  int flags = fcntl(s.Handle(), F_GETFD);
  // With this flag the descriptor is closed on exec and does not leak into a child program.
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// The last part of each message is the system's own error text, so these comparisons depend on its
// wording and language.
TEST(FileStream, OpenFailuresNameTheFileAndTheReason) {
  const std::string missing = "/nonexistent-dir/none.bin";
  try {
    TFileStream s(missing, fmOpenRead);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  try {
    TFileStream s(missing, fmCreate);
    FAIL() << "no exception";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + missing + "\". No such file or directory");
  }
  try {
    // POSIX lets a directory be opened for reading, so refusing one takes a check beyond the open
    // call itself.
    TFileStream s("/tmp", fmOpenRead);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"/tmp\". Is a directory");
  }
}

TEST(FileStream, ExclusiveCreateRefusesAnExistingFile) {
  TempFile f;
  {
    TFileStream s(f.Path(), fmCreateExclusive);
    s.WriteBuffer("keep", 4);
    struct stat st;
    ASSERT_EQ(fstat(s.Handle(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_THROW(TFileStream(f.Path(), fmCreateExclusive), EFCreateError);
  TFileStream s(f.Path(), fmOpenRead);
  EXPECT_EQ(s.Size(), 4);  // not truncated
}

TEST(FileStream, ShareModesKeepEachOtherOut) {
  TempFile f;
  // The writer stays open to the end of the test, because its lock is what the following opens run
  // into.
  TFileStream writer(f.Path(), fmCreate | fmShareExclusive);
  writer.WriteBuffer("data", 4);
  EXPECT_THROW(TFileStream(f.Path(), fmOpenRead | fmShareDenyWrite), EFOpenError);
  // Creating normally empties the file, so truncation has to wait until the lock has been won.
  // Otherwise a refused create would already have wiped the writer's four bytes.
  EXPECT_THROW(TFileStream(f.Path(), fmCreate | fmShareDenyWrite), EFCreateError);
  EXPECT_EQ(writer.Size(), 4);  // the refused create did not truncate it
  TFileStream unlocked(f.Path(), fmOpenRead | fmShareDenyNone);  // takes no lock
  EXPECT_EQ(unlocked.Size(), 4);
}

TEST(FileStream, ReadersDenyingWriteShareTheFile) {
  TempFile f;
  { TFileStream(f.Path(), fmCreate); }
  TFileStream a(f.Path(), fmOpenRead | fmShareDenyWrite);
  TFileStream b(f.Path(), fmOpenRead | fmShareDenyWrite);
  // Two readers can hold the file together, but an exclusive open has to fail while either of them
  // is there.
  EXPECT_THROW(TFileStream(f.Path(), fmOpenReadWrite | fmShareExclusive), EFOpenError);
}

TEST(MemoryStream, FileRoundTrip) {
  TempFile f;
  TMemoryStream out;
  out.WriteBuffer("picture", 7);
  out.SaveToFile(f.Path());
  TMemoryStream in;
  in.LoadFromFile(f.Path());
  ASSERT_EQ(in.Size(), 7);
  EXPECT_EQ(std::memcmp(in.Memory(), "picture", 7), 0);
}

}  // namespace
}  // namespace vcl

namespace vcl {
namespace {

// A FIFO named like a picture file must not hang the open: with no writer it reads as empty.
TEST(FileStream, FifoOpensWithoutBlocking) {
  TempFile f;
  ::unlink(f.Path().c_str());
  ASSERT_EQ(::mkfifo(f.Path().c_str(), 0600), 0);
  {
    // No writer ever appears in this test, so an open that waited for one would hang the whole run
    // instead of failing.
    TFileStream s(f.Path(), fmOpenRead | fmShareDenyWrite);
    char c;
    EXPECT_EQ(s.Read(&c, 1), 0);
  }
  ::unlink(f.Path().c_str());
}

}  // namespace
}  // namespace vcl
