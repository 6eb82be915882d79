// Reads each picture named on the command line and prints its format, size and samples, or why it could not
// be read: the smallest program over the installed library.
#include <cstdio>

#include "imaging/io/iepicture.h"

int main(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    const ie::TIEPictureRead read = ie::ReadPicture(argv[i]);
    if (!read.Ok) {
      std::printf("%s: not read: %s\n", argv[i], read.Reason.c_str());
      ++failed;
      continue;
    }
    const ie::TIEPicture& p = read.Picture;
    std::printf("%s: %s, %d x %d, %d channels of %d bits\n", argv[i], read.Info.Format.c_str(), p.Width, p.Height,
                p.Channels, p.BitDepth);
  }
  return failed ? 1 : 0;
}
