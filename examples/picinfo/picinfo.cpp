// Loads each picture named on the command line and prints its format, size and pixel format: the smallest
// program over the installed library.
#include <cstdio>
#include <exception>

#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"

int main(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    ie::TImageIO io;
    bool loaded = false;
    try {
      loaded = io.LoadFromFile(argv[i], true);
    } catch (const std::exception& e) {  // a file that cannot be opened
      std::printf("%s: %s\n", argv[i], e.what());
    }
    if (!loaded) {
      std::printf("%s: not read\n", argv[i]);
      ++failed;
      continue;
    }
    const ie::TIEFileFormatInfo* format = ie::FormatInfoOfType(io.Params().FileType);
    std::printf("%s: %s, %d x %d, pixel format %d\n", argv[i], format ? format->FullName.c_str() : "?",
                io.IEBitmap()->Width(), io.IEBitmap()->Height(), static_cast<int>(io.IEBitmap()->PixelFormat()));
  }
  return failed ? 1 : 0;
}
