/*
 * Reads TIFF-style tag directories into trees of entries and writes such trees back as one
 * self-contained block. Reading goes through a read-at callback, so one directory reader serves
 * both a block in memory and the stream of an open TIFF. Values are swapped to host order as they
 * are read, which lets the writer copy them unchanged under a header that declares the host's
 * order. For a TIFF, a few descriptive tags and the EXIF and GPS directories are gathered into one
 * tree, then written the same way.
 */
#include "imaging/formats/exifblock.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "imaging/formats/tiffdir.h"
#include "imaging/formats/tifftags.h"

namespace ie {

namespace {

constexpr bool kHostLittle = std::endian::native == std::endian::little;
constexpr int kMaxDepth = 3;
// Bytes of values allowed for one whole tree: nested directories draw on the same budget.
constexpr size_t kValueBudget = size_t{1} << 20;
// Bounds the entry table before it is allocated: at most 4096 * 20 = 81920 bytes in BigTIFF.
constexpr uint64_t kMaxEntries = 4096;
constexpr int kMaxDirectories = 8;  // the first, EXIF, GPS, interoperability, and a few more
enum : uint16_t { kAscii = 2, kLong = 4, kIfd = 13, kLong8 = 16, kSLong8 = 17, kIfd8 = 18 };

// The size of the units a type's values are swapped in (a rational is two longs); 0 for unknown types.
size_t UnitSize(uint16_t Type) {
  // Swapping a rational as one 8-byte unit would also exchange its numerator and denominator.
  const int size = IETIFFTypeSize(Type);
  return Type == 5 || Type == 10 ? 4 : static_cast<size_t>(size);
}

void ToHostOrder(std::vector<uint8_t>& Value, size_t Unit, bool Little) {
  if (Little == kHostLittle || Unit < 2) return;
  for (size_t i = 0; i + Unit <= Value.size(); i += Unit) std::reverse(Value.begin() + i, Value.begin() + i + Unit);
}

// Assembles the number arithmetically, so the host's order plays no part. Bytes 01 02 give 0x0201
// when Little and 0x0102 otherwise. Size must not exceed 8.
uint64_t Integer(const uint8_t* P, size_t Size, bool Little) {
  uint64_t v = 0;
  for (size_t i = 0; i < Size; ++i) v |= uint64_t{P[Little ? i : Size - 1 - i]} << (8 * i);
  return v;
}

struct TDirectoryReader {
  const TIEReadAt& Read;
  bool Little, Big;
  size_t Budget = kValueBudget;
  int Directories = 0;  // read so far: offset tags pointing back and forth must not multiply the reads

  // Gives an empty directory when a limit is hit or the table cannot be read; a bad entry is
  // skipped and the rest are kept. Depth starts at 0, so four levels can be read.
  TIEExifDirectory Directory(uint64_t Offset, int Depth) {
    TIEExifDirectory out;
    const size_t countSize = Big ? 8 : 2, entrySize = Big ? 20 : 12, field = Big ? 8 : 4;
    uint8_t head[8];
    if (Depth > kMaxDepth || ++Directories > kMaxDirectories || !Read(Offset, head, countSize)) return out;
    const uint64_t count = Integer(head, countSize, Little);
    if (count == 0 || count > kMaxEntries) return out;
    std::vector<uint8_t> entries(static_cast<size_t>(count) * entrySize);
    if (!Read(Offset + countSize, entries.data(), entries.size())) return out;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* e = &entries[i * entrySize];
      TIEExifEntry entry;
      entry.Tag = static_cast<uint16_t>(Integer(e, 2, Little));
      entry.Type = static_cast<uint16_t>(Integer(e + 2, 2, Little));
      entry.Count = Integer(e + 4, Big ? 8 : 4, Little);
      const uint8_t* value = e + 4 + (Big ? 8 : 4);
      const size_t unit = UnitSize(entry.Type);
      uint64_t bytes = 0;
      // The claimed size is checked against the budget before anything is allocated for it, and a
      // product that overflows counts as too large.
      if (unit == 0 || entry.Count == 0 ||
          __builtin_mul_overflow(entry.Count, static_cast<uint64_t>(IETIFFTypeSize(entry.Type)), &bytes) || bytes > Budget)
        continue;
      const bool pointer = entry.Type == kLong || entry.Type == kIfd || entry.Type == kLong8 || entry.Type == kIfd8;
      // An offset tag of another type or count falls through and is kept as a plain value; having
      // no Sub, it is left out by Writable later.
      if (IEIsExifOffsetTag(entry.Tag) && entry.Count == 1 && pointer) {
        entry.Sub = Directory(Integer(value, bytes, Little), Depth + 1);
        if (!entry.Sub.empty()) out.push_back(std::move(entry));
        continue;
      }
      entry.Value.resize(static_cast<size_t>(bytes));
      // A value that fits the field stands in it; otherwise the field holds its offset. Three
      // shorts take 6 bytes: stored elsewhere in classic TIFF (4-byte field), in place in BigTIFF
      // (8-byte field).
      if (bytes <= field)
        std::memcpy(entry.Value.data(), value, entry.Value.size());
      else if (!Read(Integer(value, field, Little), entry.Value.data(), entry.Value.size()))
        continue;
      Budget -= entry.Value.size();
      ToHostOrder(entry.Value, unit, Little);
      out.push_back(std::move(entry));
    }
    return out;
  }
};

void Put16(std::vector<uint8_t>& Out, size_t At, uint16_t V) { std::memcpy(&Out[At], &V, 2); }
void Put32(std::vector<uint8_t>& Out, size_t At, uint32_t V) { std::memcpy(&Out[At], &V, 4); }

// The block is classic TIFF, which has no 8-byte integer types. The size must match the count
// because Emit writes the two independently.
bool Writable(const TIEExifEntry& E) {
  if (IEIsExifOffsetTag(E.Tag)) return !E.Sub.empty();
  return UnitSize(E.Type) != 0 && E.Type != kLong8 && E.Type != kSLong8 && E.Type != kIfd8 &&
         E.Value.size() == E.Count * static_cast<uint64_t>(IETIFFTypeSize(E.Type));
}

// Lays the directory out at the end of Out (on a word boundary), its values after it, then the directories
// it points to; gives where it starts.
uint32_t Emit(const TIEExifDirectory& Directory, std::vector<uint8_t>& Out) {
  if (Out.size() % 2) Out.push_back(0);
  std::vector<const TIEExifEntry*> entries;
  for (const TIEExifEntry& e : Directory)
    if (Writable(e)) entries.push_back(&e);
  // TIFF wants entries in ascending tag order; a stable sort keeps duplicates as they came.
  std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->Tag < b->Tag; });
  const size_t at = Out.size();
  // Count, entries and the offset of a next directory: two entries take 2 + 24 + 4 = 30 bytes. The
  // last four stay zero, meaning that no directory follows.
  Out.resize(at + 2 + 12 * entries.size() + 4, 0);
  Put16(Out, at, static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const TIEExifEntry& e = *entries[i];
    const size_t field = at + 2 + 12 * i;
    Put16(Out, field, e.Tag);
    // A pointer is written as a single long whatever type it was read with, since offsets here are
    // 32 bits.
    Put16(Out, field + 2, e.Sub.empty() ? e.Type : uint16_t{kLong});
    Put32(Out, field + 4, e.Sub.empty() ? static_cast<uint32_t>(e.Count) : 1);
    if (!e.Sub.empty()) continue;
    if (e.Value.size() <= 4) {
      // Shorter values sit at the start of the field; the zeros from the resize pad the rest.
      std::memcpy(&Out[field + 8], e.Value.data(), e.Value.size());
      continue;
    }
    if (Out.size() % 2) Out.push_back(0);
    // Offsets count from the start of Out, so Out has to begin with the block's header.
    Put32(Out, field + 8, static_cast<uint32_t>(Out.size()));
    Out.insert(Out.end(), e.Value.begin(), e.Value.end());
  }
  for (size_t i = 0; i < entries.size(); ++i)
    if (!entries[i]->Sub.empty()) {
      const uint32_t sub = Emit(entries[i]->Sub, Out);
      // Filled in only after the recursive call, which tells where the directory landed. Out may
      // have been reallocated by then, so the field is found by index, not through a kept pointer.
      Put32(Out, at + 2 + 12 * i + 8, sub);
    }
  return static_cast<uint32_t>(at);
}

}  // namespace

bool IEIsExifOffsetTag(uint16_t Tag) {
  return Tag == kTagExifIFD || Tag == kTagGPSIFD || Tag == kTagInteroperabilityIFD;
}

TIEExifDirectory IEReadExifDirectory(const TIEReadAt& Read, bool LittleEndian, bool BigTIFF, uint64_t Offset) {
  TDirectoryReader reader{Read, LittleEndian, BigTIFF};
  return reader.Directory(Offset, 0);
}

TIEExifDirectory IEReadExifBlock(std::span<const uint8_t> Block) {
  if (Block.size() < 8) return {};
  const bool little = Block[0] == 'I' && Block[1] == 'I';
  if (!little && !(Block[0] == 'M' && Block[1] == 'M')) return {};
  if (Integer(&Block[2], 2, little) != 42) return {};
  const TIEReadAt read = [&](uint64_t Offset, void* Data, size_t Size) {
    // Comparing Size with what remains avoids the sum Offset + Size, which could wrap around.
    if (Offset > Block.size() || Size > Block.size() - Offset) return false;
    std::memcpy(Data, Block.data() + Offset, Size);
    return true;
  };
  return IEReadExifDirectory(read, little, false, Integer(&Block[4], 4, little));
}

std::vector<uint8_t> IEWriteExifBlock(const TIEExifDirectory& First) {
  std::vector<uint8_t> out = {kHostLittle ? uint8_t{'I'} : uint8_t{'M'}, kHostLittle ? uint8_t{'I'} : uint8_t{'M'}, 0, 0, 0, 0, 0, 0};
  Put16(out, 2, 42);
  // The first directory starts right behind the 8-byte header; Emit adds no padding there because
  // 8 is even.
  Put32(out, 4, 8);
  Emit(First, out);
  return out;
}

std::vector<uint8_t> IEExifBlockOfTiff(TIETIFFIFDReader& Main) {
  if (!Main.Stream) return {};
  const int64_t exif = Main.ReadInteger(kTagExifIFD, 0, 0), gps = Main.ReadInteger(kTagGPSIFD, 0, 0);
  vcl::TStream& stream = *Main.Stream;
  const int64_t base = Main.StreamBase, size = stream.Size();
  const TIEReadAt read = [&](uint64_t Offset, void* Data, size_t Size) {
    if (base < 0 || Offset > static_cast<uint64_t>(size - base) || Size > static_cast<uint64_t>(size - base) - Offset)
      return false;
    // Offsets in the directories are relative to where the TIFF begins in the stream, not to the
    // stream itself.
    stream.SetPosition(base + static_cast<int64_t>(Offset));
    return stream.Read(Data, static_cast<int64_t>(Size)) == static_cast<int64_t>(Size);
  };
  TIEExifDirectory first;
  for (const uint16_t tag : {kTagImageDescription, kTagMake, kTagModel, kTagSoftware, kTagDateTime, kTagArtist,
                             kTagCopyright}) {
    if (Main.FindTAG(tag) < 0) continue;
    const std::string text = Main.ReadString(tag, true);
    if (text.empty()) continue;
    // The count includes the terminating zero appended below: "abc" has count 4.
    TIEExifEntry e{tag, kAscii, text.size() + 1, std::vector<uint8_t>(text.begin(), text.end()), {}};
    e.Value.push_back(0);
    first.push_back(std::move(e));
  }
  // How the rows stand, so that a writer of another format keeps it.
  if (const int64_t o = Main.ReadInteger(kTagOrientation, 0, 1); o > 1 && o <= 8) {
    // Only 2 to 8 get here; 1 is the default and needs no entry. Narrowing to 16 bits makes the
    // two bytes copied from memory a short in host order, as entry values are held.
    const auto v = static_cast<uint16_t>(o);
    first.push_back({kTagOrientation, 3, 1, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 2), {}});
  }
  for (const auto& [tag, offset] : {std::pair{kTagExifIFD, exif}, std::pair{kTagGPSIFD, gps}}) {
    if (offset <= 0) continue;
    // Each of the two directories is read by a fresh reader with its own limits, and is left out
    // if nothing in it could be read.
    TIEExifEntry e{tag, kLong, 1, {}, IEReadExifDirectory(read, Main.LittleEndian, Main.IsBigTIFF, static_cast<uint64_t>(offset))};
    if (!e.Sub.empty()) first.push_back(std::move(e));
  }
  // With nothing gathered the result is empty, not a header with an empty directory.
  return first.empty() ? std::vector<uint8_t>{} : IEWriteExifBlock(first);
}

}  // namespace ie
