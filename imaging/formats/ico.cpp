#include "imaging/formats/ico.h"

#include "imaging/contract/iebytes.h"
#include "imaging/contract/iebufstream.h"

namespace ie {

namespace {

constexpr int kHeaderSize = 6;  // reserved, type, count (16 bits each, little-endian)
constexpr int kEntrySize = 16;

bool ProbeDirectory(vcl::TStream& Stream, uint16_t Type) {
  try {
    const int64_t start = Stream.Position();
    if (Stream.Size() < 23) return false;
    const auto head = PeekStream(Stream, kHeaderSize);
    TIEByteReader header(head);
    if (header.read_u16le() != 0 || header.read_u16le() != Type) return false;
    const uint16_t count = header.read_u16le();
    if (!header.Good() || count == 0) return false;
    const auto bytes = PeekStream(Stream, kHeaderSize + int64_t{count} * kEntrySize);
    TIEByteReader r(bytes);
    r.skip(kHeaderSize);
    for (int i = 0; i < count; ++i) {
      const auto entry = r.read_bytes(kEntrySize);
      if (!r.Good()) return false;  // the directory runs past the end of the stream
      TIEByteReader e(entry);
      e.skip(3);
      const uint8_t reserved = e.read_u8();
      e.skip(4);
      const uint32_t dataSize = e.read_u32le();
      const uint32_t dataOffset = e.read_u32le();
      if (reserved != 0 || dataSize == 0 || dataOffset < start + static_cast<int64_t>(r.Position())) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool ProbeIco(vcl::TStream& Stream) { return ProbeDirectory(Stream, 1); }
bool ProbeCur(vcl::TStream& Stream) { return ProbeDirectory(Stream, 2); }

}  // namespace ie
