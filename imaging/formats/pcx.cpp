#include "imaging/formats/pcx.h"

#include "imaging/formats/iebytes.h"
#include "imaging/io/iebufstream.h"

namespace ie {

bool ProbeDcx(vcl::TStream& Stream) {
  try {
    const int64_t size = Stream.Size();
    const auto bytes = PeekStream(Stream, 4 + int64_t{kDcxMaxPages} * 4);
    TIEByteReader r(bytes);
    if (r.read_u32le() != kDcxMagic || !r.Good()) return false;
    int pages = 0;
    for (; pages < kDcxMaxPages && r.has(4); ++pages) {
      const uint32_t offset = r.read_u32le();
      if (offset == 0) break;
      if (offset >= size) return false;
    }
    return pages > 0;
  } catch (...) {
    return false;
  }
}

}  // namespace ie
