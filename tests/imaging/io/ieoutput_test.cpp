// The output file of the writers: put in place whole at Commit, never partly; offsets written back both in
// what was flushed and in what is still buffered. Its failures and devices are exercised through iedecode
// (tests/tools).
#include "imaging/io/ieoutput.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& P) {
  std::ifstream in(P, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fDir = fs::temp_directory_path() / ("ieoutput_test-" + std::to_string(getpid()));
    fs::remove_all(fDir);
    fs::create_directories(fDir);
  }
  void TearDown() override { fs::remove_all(fDir); }
  size_t Entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(fDir), {})); }
  fs::path fDir;
};

TEST_F(OutputFile, ReplacesAFileWholeAtCommitOnly) {
  const fs::path target = fDir / "out.bin";
  { std::ofstream(target) << "old"; }
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // More than the buffer, so that one overwrite goes to the file and one into the buffer.
  std::string data(700000, 'a');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  for (bool commit : {false, true}) {
    ie::TIEOutputFile out;
    ASSERT_TRUE(out.Open(target.string())) << out.Error();
    ASSERT_TRUE(out.Write(data.data(), 100));
    ASSERT_TRUE(out.Write(data.data() + 100, data.size() - 100));
    EXPECT_EQ(out.Position(), data.size());
    ASSERT_TRUE(out.Overwrite(10, "XYZ", 3)) << out.Error();
    ASSERT_TRUE(out.Overwrite(data.size() - 3, "END", 3)) << out.Error();
    EXPECT_FALSE(out.Overwrite(data.size() - 2, "END", 3));
    EXPECT_EQ(out.Error(), "overwrite past the end of the output");
    EXPECT_FALSE(out.Write("x", 1)) << "every call after a failure fails";
    EXPECT_EQ(Contents(target), "old");
    if (!commit) continue;  // dropped: the old file stays, no temporary file is left
    EXPECT_FALSE(out.Commit()) << "a failed output is not put in place";
  }
  EXPECT_EQ(Contents(target), "old");
  EXPECT_EQ(Entries(), 1u);

  ie::TIEOutputFile out;
  ASSERT_TRUE(out.Open(target.string()));
  ASSERT_TRUE(out.Write(data.data(), data.size()));
  ASSERT_TRUE(out.Overwrite(10, "XYZ", 3));
  ASSERT_TRUE(out.Overwrite(data.size() - 3, "END", 3));
  ASSERT_TRUE(out.Commit()) << out.Error();
  data.replace(10, 3, "XYZ");
  data.replace(data.size() - 3, 3, "END");
  EXPECT_EQ(Contents(target), data);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "a replaced file keeps its permissions";
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(OutputFile, ANewFileAppearsOnlyAtCommit) {
  const fs::path target = fDir / "new.bin";
  {
    ie::TIEOutputFile out;
    ASSERT_TRUE(out.Open(target.string()));
    ASSERT_TRUE(out.Write("abc", 3));
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_EQ(Entries(), 0u);
  ie::TIEOutputFile out;
  ASSERT_TRUE(out.Open(target.string()));
  ASSERT_TRUE(out.Write("abc", 3));
  ASSERT_TRUE(out.Commit()) << out.Error();
  EXPECT_EQ(Contents(target), "abc");
}

}  // namespace
