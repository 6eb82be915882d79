// iedecode: command-line access to the picture library, one subcommand per task.
//
//   iedecode detect [--mode 0|1|2] FILE...
//
// Exit status: 0 when every file was handled, 1 when some file could not be read, 2 for a usage error.
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "imaging/io/ieformats.h"
#include "platform/core/streams.h"

namespace {

constexpr int kExitOk = 0, kExitFileError = 1, kExitUsage = 2;

struct TSubcommand {
  const char* Name;
  const char* Usage;
  int (*Run)(std::span<const std::string> Args);  // Args after the subcommand's name
};

int Usage();

// True when the file is a regular file that can be opened for reading.
bool Readable(const std::string& FileName) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(FileName, ec)) return false;
  try {
    vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Prints TYPE, FULLNAME and FILE, tab-separated, for every file (type 0 and an empty name when unknown).
int Detect(std::span<const std::string> Args) {
  int mode = 0;
  if (!Args.empty() && Args[0] == "--mode") {
    if (Args.size() < 2 || (Args[1] != "0" && Args[1] != "1" && Args[1] != "2")) return Usage();
    mode = Args[1][0] - '0';
    Args = Args.subspan(2);
  }
  if (Args.empty()) return Usage();
  int status = kExitOk;
  for (const std::string& file : Args) {
    if (!Readable(file)) {
      std::fprintf(stderr, "iedecode: cannot read %s\n", file.c_str());
      status = kExitFileError;
    }
    const ie::TIOFileType type = ie::DetectFileType(file, mode);
    const ie::TIEFileFormatInfo* info = ie::FormatInfoOfType(type);
    std::printf("%d\t%s\t%s\n", type, info ? info->FullName.c_str() : "", file.c_str());
  }
  return status;
}

constexpr TSubcommand kSubcommands[] = {
    {"detect", "detect [--mode 0|1|2] FILE...   format of each file by content (mode 1: confirmed by the "
               "extension, 2: extension as fallback)",
     Detect},
};

int Usage() {
  std::fprintf(stderr, "usage: iedecode COMMAND ARGS...\ncommands:\n");
  for (const TSubcommand& c : kSubcommands) std::fprintf(stderr, "  %s\n", c.Usage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return Usage();
  for (const TSubcommand& c : kSubcommands)
    if (args[0] == c.Name) return c.Run(std::span(args).subspan(1));
  return Usage();
}
