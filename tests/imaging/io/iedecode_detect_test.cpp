/*
 * Runs the program named by the IE_IEDECODE macro through a shell and checks its exit status and
 * standard output for the detect command. The fixture writes two files whose names disagree with
 * their content, so each result shows whether name or content decided. Paths go into the command
 * line unquoted, so the temporary folder's name must hold no spaces or shell characters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int Status;
  std::string Output;
};

RunResult Iedecode(const std::string& args) {
  const std::string command = std::string(IE_IEDECODE) + " " + args + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  // The pipe is drained before pclose, as closing it early could end the program with a broken
  // pipe.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class IedecodeDetect : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    fDir = fs::temp_directory_path() / ("ie_iedecode_" + std::to_string(::getpid()));
    fs::create_directories(fDir);
    std::ofstream(fDir / "pic.jpg", std::ios::binary) << "BM" << std::string(40, '\0');
    std::ofstream(fDir / "odd.bmp", std::ios::binary) << "nothing known here";
  }
  void TearDown() override { fs::remove_all(fDir); }
  std::string Path(const char* name) const { return (fDir / name).string(); }
  fs::path fDir;
};

TEST_F(IedecodeDetect, PrintsTypeNameAndFilePerFile) {
  const RunResult r = Iedecode("detect " + Path("pic.jpg") + " " + Path("odd.bmp"));
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Output, "5\tWindows Bitmap\t" + Path("pic.jpg") + "\n0\t\t" + Path("odd.bmp") + "\n");
}

TEST_F(IedecodeDetect, ModesAndErrors) {
  EXPECT_EQ(Iedecode("detect --mode 1 " + Path("pic.jpg")).Output, "0\t\t" + Path("pic.jpg") + "\n");
  // The content is plain text, so type 5 can only come from the name.
  EXPECT_EQ(Iedecode("detect --mode 2 " + Path("odd.bmp")).Output, "5\tWindows Bitmap\t" + Path("odd.bmp") + "\n");
  const RunResult missing = Iedecode("detect " + Path("missing.png") + " " + Path("pic.jpg"));
  EXPECT_EQ(missing.Status, 1);  // one file could not be examined; the others still are
  EXPECT_EQ(missing.Output, "0\t\t" + Path("missing.png") + "\n5\tWindows Bitmap\t" + Path("pic.jpg") + "\n");
  for (const char* usage : {"", "detect", "detect --mode 3 x", "detect --mode", "unknown x"})
    EXPECT_EQ(Iedecode(usage).Status, 2) << usage;
}

}  // namespace
