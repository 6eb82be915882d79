// The files a process holds open in one folder, read from /proc: how a test sees a temporary file that has
// no name left in the folder.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ie::test {

// Names of the files process Pid holds open in Dir, each "name (deleted)" once unlinked.
inline std::vector<std::string> OpenFilesIn(pid_t Pid, const std::filesystem::path& Dir) {
  std::vector<std::string> files;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd")) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.parent_path() == Dir) files.push_back(target.filename().string());
  }
  return files;
}

}  // namespace ie::test
