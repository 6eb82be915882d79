// Building small byte strings for the detection and stream tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ie::test {

using Bytes = std::vector<uint8_t>;

class ByteWriter {
 public:
  explicit ByteWriter(bool BigEndian = false) : fBigEndian(BigEndian) {}
  ByteWriter& u8(uint32_t v) {
    fBytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  ByteWriter& u16(uint32_t v) { return put(v, 2); }
  ByteWriter& u32(uint32_t v) { return put(v, 4); }
  ByteWriter& u64(uint64_t v) { return put(v, 8); }
  ByteWriter& text(const std::string& s) {
    fBytes.insert(fBytes.end(), s.begin(), s.end());
    return *this;
  }
  ByteWriter& zeros(size_t n) {
    fBytes.insert(fBytes.end(), n, 0);
    return *this;
  }
  // Zero bytes up to a total size of n.
  ByteWriter& padTo(size_t n) {
    if (fBytes.size() < n) fBytes.resize(n, 0);
    return *this;
  }
  size_t size() const { return fBytes.size(); }
  Bytes bytes() const { return fBytes; }

 private:
  ByteWriter& put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) fBytes.push_back(static_cast<uint8_t>(v >> (8 * (fBigEndian ? n - 1 - i : i))));
    return *this;
  }
  bool fBigEndian;
  Bytes fBytes;
};

struct TiffTag {
  uint16_t Id;
  uint16_t Type;
  uint32_t Count;
  uint32_t Value;  // a short value is stored in the first two bytes of the field
};

// A classic TIFF (or, with a Version of 0x01BC and little-endian order, an HD Photo container) with one
// directory at IfdOffset holding the tags, padded to PadTo bytes.
inline Bytes ClassicTiff(bool BigEndian, const std::vector<TiffTag>& Tags, size_t PadTo = 64,
                         uint16_t Version = 42, uint32_t IfdOffset = 8) {
  ByteWriter w(BigEndian);
  w.text(BigEndian ? "MM" : "II").u16(Version).u32(IfdOffset).padTo(IfdOffset);
  w.u16(static_cast<uint32_t>(Tags.size()));
  for (const TiffTag& t : Tags) {
    w.u16(t.Id).u16(t.Type).u32(t.Count);
    if (t.Type == 3 && t.Count <= 2)
      w.u16(t.Value).u16(0);
    else
      w.u32(t.Value);
  }
  return w.u32(0).padTo(PadTo).bytes();
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An OS/2 bitmap array of one 1 x 1 bitmap of 24 bits per colour, each colour given as red, green, blue. The
// array and file headers come first (40 bytes per bitmap, OS/2 1.x info headers), then the pixels; every
// offset counts from the start of the array, and each file header's size field is its headers' size.
inline Bytes Os2BitmapArray(const std::vector<std::vector<uint8_t>>& Colors) {
  const auto n = static_cast<uint32_t>(Colors.size());
  ByteWriter w;
  for (uint32_t i = 0; i < n; ++i) {
    w.text("BA").u32(40).u32(i + 1 < n ? 40 * (i + 1) : 0).u16(640).u16(480);
    w.text("BM").u32(26).u32(0).u32(40 * n + 4 * i);
    w.u32(12).u16(1).u16(1).u16(1).u16(24);
  }
  for (const auto& c : Colors) w.u8(c[2]).u8(c[1]).u8(c[0]).u8(0);
  return w.bytes();
}

}  // namespace ie::test
