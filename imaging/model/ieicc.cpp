#include "imaging/model/ieicc.h"

#include <cstring>
#include <limits>
#include <memory>

#include "platform/core/streams.h"

namespace ie {

namespace {

// ICC header layout: size at 0, CMM at 4, version at 8, device class at 12, data colour space at 16,
// connection space at 20, "acsp" at 36, rendering intent at 64; the tag table follows at 128 (count,
// then 12-byte entries of signature, offset, size).
constexpr size_t kHeaderSize = 128;
constexpr size_t kTagTable = 132;
constexpr size_t kTagEntrySize = 12;
constexpr uint32_t kMaxTags = 1000;
constexpr size_t kMaxTextTagSize = 1000;

uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string Chars4(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 4); }

void AppendUTF8(std::string& s, uint32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Big-endian UTF-16 (Count code units) to UTF-8; unpaired surrogates become U+FFFD.
std::string UTF16BEToUTF8(const uint8_t* p, size_t Count) {
  std::string s;
  for (size_t i = 0; i < Count; ++i) {
    uint32_t c = (uint32_t{p[2 * i]} << 8) | p[2 * i + 1];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < Count) {
      uint32_t lo = (uint32_t{p[2 * i + 2]} << 8) | p[2 * i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    AppendUTF8(s, c);
  }
  return s;
}

}  // namespace

void TIEICC::Clear() {
  fRaw.clear();
  fBuiltIn = iebiNone;
  fApplied = false;
  ReadHeader();
}

void TIEICC::LoadFromBuffer(const void* Buffer, size_t BufferLen) {
  Clear();
  // The header's size field is 32 bits: nothing longer is a profile.
  if (!Buffer || BufferLen > std::numeric_limits<uint32_t>::max()) return;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  fRaw.assign(p, p + BufferLen);
  ReadHeader();
}

void TIEICC::LoadFromStream(vcl::TStream* Stream, bool StandardICC) {
  Clear();
  int64_t length;
  if (StandardICC) {
    Stream->SetPosition(0);
    length = Stream->Size();
  } else {
    uint8_t b[4];
    if (Stream->Read(b, 4) != 4) return;
    length = int64_t{b[0]} | (int64_t{b[1]} << 8) | (int64_t{b[2]} << 16) | (int64_t{b[3]} << 24);
  }
  if (length > Stream->Size() - Stream->Position() || length > std::numeric_limits<uint32_t>::max()) return;
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  if (Stream->Read(bytes.data(), length) != length) return;
  fRaw = std::move(bytes);
  ReadHeader();
}

void TIEICC::LoadFromFile(const std::string& FileName) {
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  LoadFromStream(&file, true);
}

void TIEICC::Assign(const TIEICC* Source) {
  if (Source == this) return;
  Clear();
  if (!Source) return;
  fRaw = Source->fRaw;
  fBuiltIn = Source->fBuiltIn;
  ReadHeader();
}

void TIEICC::AssignBuiltIn(TIEICCBuiltIn Which) {
  Clear();
  fBuiltIn = Which;
}

bool TIEICC::IsValid() const {
  return fRaw.size() >= kHeaderSize && BE32(fRaw.data()) == fRaw.size() &&
         std::memcmp(fRaw.data() + 36, "acsp", 4) == 0;
}

void TIEICC::ReadHeader() {
  fProfileSize = fVersion = fRenderingIntent = 0;
  fCMMType.clear();
  fDeviceClass.clear();
  fInputColorSpace.clear();
  fOutputColorSpace.clear();
  fDescription.clear();
  fCopyright.clear();
  const size_t len = fRaw.size();
  if (len <= kHeaderSize) return;
  const uint8_t* p = fRaw.data();
  fProfileSize = BE32(p);
  fCMMType = Chars4(p + 4);
  fVersion = BE32(p + 8);
  fDeviceClass = Chars4(p + 12);
  fInputColorSpace = Chars4(p + 16);
  fOutputColorSpace = Chars4(p + 20);
  fRenderingIntent = BE32(p + 64);
  if (len < kTagTable) return;
  uint32_t count = BE32(p + kHeaderSize);
  if (count > kMaxTags) return;
  for (uint32_t i = 0; i < count; ++i) {
    size_t entry = kTagTable + i * kTagEntrySize;
    if (len - entry < kTagEntrySize) return;
    uint64_t offset = BE32(p + entry + 4), size = BE32(p + entry + 8);
    if (offset + size > len) return;  // a tag must lie inside the profile
    std::string sig = Chars4(p + entry);
    if ((sig == "desc" || sig == "cprt") && size < kMaxTextTagSize)
      ReadTextTag(sig, static_cast<size_t>(offset), static_cast<size_t>(size));
  }
}

// "desc" and "cprt": a multi-localised "mluc" tag (its first record's big-endian UTF-16 text), else a
// NUL-terminated text after the tag's type (at byte 12 of a "desc" tag, byte 8 of a "cprt" tag).
void TIEICC::ReadTextTag(const std::string& Signature, size_t Offset, size_t Size) {
  const uint8_t* tag = fRaw.data() + Offset;
  std::string& target = Signature == "desc" ? fDescription : fCopyright;
  if (Size >= 4 && std::memcmp(tag, "mluc", 4) == 0) {
    if (Size < 28) return;
    uint64_t textLen = BE32(tag + 20), textOffset = BE32(tag + 24);
    if (textLen % 2 || Offset + textOffset + textLen > fRaw.size()) return;
    target = UTF16BEToUTF8(tag + textOffset, static_cast<size_t>(textLen / 2));
    return;
  }
  size_t start = Signature == "desc" ? 12 : 8;
  if (Size <= start) return;
  const char* text = reinterpret_cast<const char*>(tag + start);
  target.assign(text, strnlen(text, Size - start));
}

}  // namespace ie
