// Bounds-checked reading of little- and big-endian values from a block of bytes: the one way the code parses
// values stored in bytes (file headers, directories, stream headers). A read or skip that does not fit fails
// softly: it yields 0 (or an empty span), leaves the position where it was and clears Good(), which then stays
// false. A parser can run a whole header and test Good() once at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vcl {

class TByteReader {
 public:
  TByteReader() = default;
  explicit TByteReader(std::span<const uint8_t> data) : fData(data) {}
  // The reader does not own its bytes: a temporary block would be gone before the first read.
  explicit TByteReader(std::vector<uint8_t>&&) = delete;

  size_t Size() const { return fData.size(); }
  size_t Position() const { return fPos; }
  size_t Remaining() const { return fData.size() - fPos; }
  bool Good() const { return fGood; }

  // Moves to an absolute position; a position beyond the end fails (the end itself is valid).
  bool seek(uint64_t pos) {
    if (pos > fData.size()) return fail();
    fPos = static_cast<size_t>(pos);
    return true;
  }
  bool skip(uint64_t count) {
    if (count > Remaining()) return fail();
    fPos += static_cast<size_t>(count);
    return true;
  }
  // True when count bytes can be read from the current position.
  bool has(uint64_t count) const { return count <= Remaining(); }

  uint8_t read_u8() { return static_cast<uint8_t>(read(1, false)); }
  uint16_t read_u16le() { return static_cast<uint16_t>(read(2, false)); }
  uint16_t read_u16be() { return static_cast<uint16_t>(read(2, true)); }
  uint32_t read_u32le() { return static_cast<uint32_t>(read(4, false)); }
  uint32_t read_u32be() { return static_cast<uint32_t>(read(4, true)); }
  uint64_t read_u64le() { return read(8, false); }
  uint64_t read_u64be() { return read(8, true); }
  // Reads in the given byte order (bigEndian true: most significant byte first).
  uint16_t read_u16(bool bigEndian) { return static_cast<uint16_t>(read(2, bigEndian)); }
  uint32_t read_u32(bool bigEndian) { return static_cast<uint32_t>(read(4, bigEndian)); }
  uint64_t read_u64(bool bigEndian) { return read(8, bigEndian); }

  // The next count bytes, without copying; empty (and failed) when fewer remain.
  std::span<const uint8_t> read_bytes(uint64_t count) {
    if (count > Remaining()) {
      fail();
      return {};
    }
    auto s = fData.subspan(fPos, static_cast<size_t>(count));
    fPos += s.size();
    return s;
  }

 private:
  bool fail() {
    fGood = false;
    return false;
  }
  uint64_t read(size_t count, bool bigEndian) {
    if (count > Remaining()) {
      fail();
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t b = fData[fPos + i];
      v |= bigEndian ? b << (8 * (count - 1 - i)) : b << (8 * i);
    }
    fPos += count;
    return v;
  }

  std::span<const uint8_t> fData;
  size_t fPos = 0;
  bool fGood = true;
};

}  // namespace vcl
