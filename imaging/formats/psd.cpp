#include "imaging/formats/psd.h"

#include "imaging/contract/iebytes.h"
#include "imaging/contract/iebufstream.h"

namespace ie {

bool ProbePsd(vcl::TStream& Stream) {
  try {
    const auto bytes = PeekStream(Stream, 26);
    TIEByteReader r(bytes);
    // Big-endian: signature, version, 6 reserved bytes, channels, rows, columns, depth, colour mode.
    const uint32_t signature = r.read_u32be();
    const uint16_t version = r.read_u16be();
    r.skip(6);
    const uint16_t channels = r.read_u16be();
    r.skip(8);
    const uint16_t depth = r.read_u16be();
    const uint16_t mode = r.read_u16be();
    return r.Good() && signature == 0x38425053 && (version == 1 || version == 2) && channels >= 1 &&
           channels <= 24 && ((depth >= 1 && depth <= 16) || depth == 32) && mode < 10;
  } catch (...) {
    return false;
  }
}

}  // namespace ie
