// EXIF blocks: the TIFF structure that JPEG's APP1, PNG's eXIf, WebP's EXIF chunk and the ISO boxes carry.
// A block's directories are read into entries, and entries are written out again as a block (for any
// writer) or, by the TIFF writer, as directories of a TIFF file.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ie {

class TIETIFFIFDReader;

// One directory entry with its values in host order; an offset tag (EXIF, GPS, interoperability) holds the
// directory it points to in Sub instead of a value.
struct TIEExifEntry {
  uint16_t Tag = 0, Type = 0;
  uint64_t Count = 0;
  std::vector<uint8_t> Value;
  std::vector<TIEExifEntry> Sub;
};
using TIEExifDirectory = std::vector<TIEExifEntry>;

// The tags whose value is the offset of another directory.
bool IEIsExifOffsetTag(uint16_t Tag);

// Reads Size bytes at Offset of a TIFF structure (offsets from its header); false where it has no such bytes.
using TIEReadAt = std::function<bool(uint64_t Offset, void* Data, size_t Size)>;

// The directory at Offset with the directories its offset tags point to. Entries of unknown types, or whose
// values lie outside the structure, are left out; at most 1 MiB of values, 8 directories and 3 levels are read.
TIEExifDirectory IEReadExifDirectory(const TIEReadAt& Read, bool LittleEndian, bool BigTIFF, uint64_t Offset);

// The first directory of an EXIF block (without JPEG's "Exif\0\0"); empty when it has none.
TIEExifDirectory IEReadExifBlock(std::span<const uint8_t> Block);

// The entries as an EXIF block in host order: classic TIFF, the first directory at offset 8, values and
// the directories pointed to after it. Entries of the 64-bit types, which classic TIFF has not, are left out.
std::vector<uint8_t> IEWriteExifBlock(const TIEExifDirectory& First);

// An EXIF block made from a TIFF file's own directory: its descriptive tags (description, make, model,
// software, date, artist, copyright), its orientation, and its EXIF and GPS directories; empty when it has
// none of these.
std::vector<uint8_t> IEExifBlockOfTiff(TIETIFFIFDReader& Main);

}  // namespace ie
