/*
 * Finds the directories of a TIFF or BigTIFF stream and turns their entries into host integers,
 * reals, byte arrays and strings. ReadTiffHeader yields the byte order, the width of the offset
 * field and the first directory's offset; these and Stream must be set in the reader before
 * ReadIFD walks the chain and keeps one image's entries. Lookups then go from tag to entry index
 * to value: values that fit in DataPosSize bytes come out of the entry itself, longer ones are
 * read from the stream at StreamBase plus DataPos. Such reads move the shared stream's position.
 * The temporary file stream at the end holds large raw values, and the probes run the same path
 * over a buffered stream.
 */
#include "imaging/formats/tiffdir.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "imaging/contract/iebytes.h"
#include "imaging/contract/iebufstream.h"
#include "imaging/formats/tifftags.h"
#include "imaging/model/iesettings.h"
#include "platform/core/sysutils.h"

namespace ie {

namespace {

constexpr uint16_t kLittleEndianMark = 0x4949;  // "II"
constexpr uint16_t kBigEndianMark = 0x4D4D;     // "MM"
// Any other version number after a valid byte-order mark is read as classic TIFF with 4-byte
// offsets.
constexpr uint16_t kBigTIFFVersion = 43;

// Reads up to Count (at most 20) bytes at an absolute position; bytes the stream does not have stay zero.
std::array<uint8_t, 20> ReadAt(vcl::TStream& Stream, int64_t Position, int Count) {
  std::array<uint8_t, 20> bytes{};
  // A negative position gives all zeros, which callers cannot tell from zeros in the data.
  if (Position >= 0) {
    Stream.SetPosition(Position);
    Stream.Read(bytes.data(), Count);
  }
  return bytes;
}

// Reverses the low count bytes of v and drops those above them: 0x0102 with count 2 gives 0x0201.
uint64_t SwapBytes(uint64_t v, int count) {
  uint64_t r = 0;
  for (int i = 0; i < count; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xFF);
  return r;
}

}  // namespace

int IETIFFTypeSize(int DataType) {
  // Indexed by the type code. Rationals (5 and 10) are 8 bytes, two 32-bit halves. An unknown type
  // has size 0, so its data length is 0 and it is never looked up outside the entry by GetItem.
  static constexpr int sizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8};
  return DataType >= 1 && DataType <= 18 ? sizes[DataType] : 0;
}

void TIETIFFIFDReader::Clear() { fEntries.clear(); }

int64_t TIETIFFIFDReader::ReadNextIFDOffset(int64_t Position) {
  // -1 means the link could not be read, as opposed to 0, the link that ends a chain. A BigTIFF
  // link with its top bit set also turns negative in the cast below, so ReadIFD stops on it in the
  // same way.
  if (Position < 0 || Position >= Stream->Size()) return -1;
  const auto bytes = ReadAt(*Stream, Position, DataPosSize);
  TIEByteReader r(bytes);
  return IsBigTIFF ? static_cast<int64_t>(r.read_u64(!LittleEndian)) : r.read_u32(!LittleEndian);
}

bool TIETIFFIFDReader::ReadIFD(int ImageIndex, int& ImageCount, int64_t Offset) {
  Clear();
  NumTags = 0;
  ImageCount = 0;
  const int64_t size = Stream->Size();
  const int64_t countSize = IsBigTIFF ? 8 : 2;
  // An entry is tag (2), type (2), count (4 or 8) and value field (4 or 8): 12 bytes, or 20 in
  // BigTIFF.
  const int64_t entrySize = IsBigTIFF ? 20 : 12;
  // Offsets seen so far, by their low 32 bits: a chain that comes back to one of them ends there.
  std::unordered_set<uint32_t> visited{static_cast<uint32_t>(Offset)};
  bool kept = false;
  do {
    // A directory outside the stream ends the chain: its count and link would lie beyond the end.
    int64_t position = 0;
    // Links count from StreamBase, so the base is added only to reach the bytes; Offset and the
    // visited set stay relative to it.
    if (__builtin_add_overflow(StreamBase, Offset, &position) || position < 0 || position >= size) break;
    const auto countBytes = ReadAt(*Stream, position, static_cast<int>(countSize));
    TIEByteReader countReader(countBytes);
    // The 8-byte BigTIFF count is cut to a signed 32-bit number, which keeps count * entrySize far
    // from overflow; a result of zero or below is handled as an empty directory.
    const int64_t count = IsBigTIFF ? static_cast<int32_t>(countReader.read_u64(!LittleEndian))
                                    : countReader.read_u16(!LittleEndian);
    if (count <= 0) {
      // An empty directory is passed over without being counted.
      const int64_t next = ReadNextIFDOffset(position + countSize);
      if (next < 0 || next == Offset || visited.contains(static_cast<uint32_t>(next))) break;
      visited.insert(static_cast<uint32_t>(next));
      Offset = next;
      // This jumps to the loop condition, so a zero link after an empty directory ends the walk
      // too.
      continue;
    }
    const int64_t entriesStart = position + countSize;
    // ImageCount is also the index of the directory at hand. The walk goes on after the wanted one
    // has been kept, because the caller gets the count as well.
    if (ImageCount == ImageIndex) {
      // Only the entries the stream really holds are kept.
      const int64_t present = std::min(count, std::max<int64_t>(size - entriesStart, 0) / entrySize);
      std::vector<uint8_t> block(static_cast<size_t>(present * entrySize));
      Stream->SetPosition(entriesStart);
      block.resize(static_cast<size_t>(std::max<int64_t>(Stream->Read(block.data(), present * entrySize), 0)));
      TIEByteReader r(block);
      // A short read may end inside an entry; the division drops that partial one.
      fEntries.resize(block.size() / static_cast<size_t>(entrySize));
      for (TIETIFFEntry& e : fEntries) {
        e.IdTag = r.read_u16(!LittleEndian);
        e.DataType = r.read_u16(!LittleEndian);
        e.DataNum = IsBigTIFF ? r.read_u64(!LittleEndian) : r.read_u32(!LittleEndian);
        // The field is kept in file order; it is turned into a host-order offset when the values lie elsewhere.
        e.DataPos = IsBigTIFF ? r.read_u64le() : r.read_u32le();
        // Needs the type and count set above, since the length is computed from the entry already
        // in fEntries. A big-endian classic entry of one SHORT (2 bytes) keeps its field as it is;
        // three SHORTs (6 bytes) do not fit in 4, so the field is an offset and is swapped.
        if (!LittleEndian && GetDataLengthInBytes(static_cast<int>(&e - fEntries.data())) >
                                 static_cast<uint64_t>(DataPosSize))
          e.DataPos = SwapBytes(e.DataPos, DataPosSize);
      }
      // The entries really read, which may be fewer than the directory states.
      NumTags = static_cast<int32_t>(fEntries.size());
      kept = true;
    }
    // The link follows the stated number of entries, not the number that was kept.
    const int64_t next = ReadNextIFDOffset(entriesStart + count * entrySize);
    if (next < 0) break;
    if (!visited.contains(static_cast<uint32_t>(next))) {
      visited.insert(static_cast<uint32_t>(next));
      Offset = next;
    } else {
      // A link back to a directory already seen ends the chain, so a loop in the file cannot hold
      // the walk forever.
      Offset = 0;
    }
    // Offsets below 8 would point into the header, so they end the chain like a zero link.
    if (Offset < 8 || Offset >= size) Offset = 0;
    ++ImageCount;
  } while (Offset != 0);
  return kept;
}

// Null for an index outside the entries, -1 included, so a FindTAG result can go straight to the
// getters, which then answer 0.
const TIETIFFEntry* TIETIFFIFDReader::Entry(int tagIndex) const {
  return tagIndex >= 0 && static_cast<size_t>(tagIndex) < fEntries.size() ? &fEntries[tagIndex] : nullptr;
}

// With duplicate tags the first entry in file order wins; -1 when there is none.
int TIETIFFIFDReader::FindTAG(int tagID) const {
  for (size_t i = 0; i < fEntries.size(); ++i)
    if (fEntries[i].IdTag == tagID) return static_cast<int>(i);
  return -1;
}

uint16_t TIETIFFIFDReader::GetTagID(int tagIndex) const {
  const TIETIFFEntry* e = Entry(tagIndex);
  return e ? e->IdTag : 0;
}

uint64_t TIETIFFIFDReader::GetDataNum(int tagIndex) const {
  const TIETIFFEntry* e = Entry(tagIndex);
  return e ? e->DataNum : 0;
}

int TIETIFFIFDReader::GetDataType(int tagIndex) const {
  const TIETIFFEntry* e = Entry(tagIndex);
  return e ? e->DataType : 0;
}

// The raw field: a host-order offset when the values lie elsewhere, otherwise the values' own
// bytes in file order, the first in the lowest 8 bits.
uint64_t TIETIFFIFDReader::GetDataPos(int tagIndex) const {
  const TIETIFFEntry* e = Entry(tagIndex);
  return e ? e->DataPos : 0;
}

// On overflow the length becomes the largest value, so the entry counts as too long for its field
// instead of wrapping to a small length that would seem to fit.
uint64_t TIETIFFIFDReader::GetDataLengthInBytes(int tagIndex) const {
  uint64_t length;
  if (__builtin_mul_overflow(GetDataNum(tagIndex), static_cast<uint64_t>(IETIFFTypeSize(GetDataType(tagIndex))),
                             &length))
    return std::numeric_limits<uint64_t>::max();
  return length;
}

// One value by index, or 0 when the entry is missing, the index is at or past the count, or the
// position overflows. Both branches give v in the same form, first file byte lowest, for
// ValueFromFile to put in host order.
int64_t TIETIFFIFDReader::GetItem(int tagIndex, uint64_t dataIndex) {
  const TIETIFFEntry* e = Entry(tagIndex);
  if (!e || dataIndex >= e->DataNum) return 0;
  const int s = IETIFFTypeSize(e->DataType);
  uint64_t at = 0;
  if (__builtin_mul_overflow(dataIndex, static_cast<uint64_t>(s), &at)) return 0;
  uint64_t v = 0;
  if (GetDataLengthInBytes(tagIndex) > static_cast<uint64_t>(DataPosSize)) {
    uint64_t position;
    if (__builtin_add_overflow(e->DataPos, at, &position) ||
        __builtin_add_overflow(position, static_cast<uint64_t>(StreamBase), &position) ||
        position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return 0;
    const auto bytes = ReadAt(*Stream, static_cast<int64_t>(position), s);
    // Only s bytes were read and the rest of the array is zero, so the 8-byte load leaves nothing
    // above the value.
    v = TIEByteReader(bytes).read_u64le();
  } else {
    // For the second SHORT, at is 2: shift by 16 and mask with 0xFFFF. Size 8 has its own mask
    // because shifting a 64-bit one by 64 is undefined; size 0 gives mask 0 and so the value 0.
    v = (e->DataPos >> (8 * at)) & (s == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * s)) - 1);
  }
  return ValueFromFile(*e, v);
}

int64_t TIETIFFIFDReader::ValueFromFile(const TIETIFFEntry& e, uint64_t v) const {
  if (LittleEndian) return static_cast<int64_t>(v);
  switch (e.DataType) {
    case 3: case 8:  // SHORT, SSHORT
      return static_cast<int64_t>(SwapBytes(v, 2));
    case 4: case 9: case 11: case 13:  // LONG, SLONG, FLOAT, IFD
      return static_cast<int32_t>(SwapBytes(v, 4));
    case 5: case 10:  // RATIONAL, SRATIONAL: numerator and denominator each on its own
      // The numerator ends in the low 32 bits and the denominator in the high 32, the same layout
      // as in little-endian files, so the rational readers need not know the byte order.
      return static_cast<int64_t>(SwapBytes(v & 0xFFFFFFFF, 4) | (SwapBytes(v >> 32, 4) << 32));
    case 12: case 16: case 17: case 18:  // DOUBLE, LONG8, SLONG8, IFD8
      return static_cast<int64_t>(SwapBytes(v, 8));
    default:
      return static_cast<int64_t>(v);
  }
}

// The default stands in only for a missing tag; an index past the count gives 0. Rationals are
// truncated towards zero, so 7/2 reads as 3.
int64_t TIETIFFIFDReader::ReadInteger(int tagID, uint64_t idx, int64_t def) {
  const int i = FindTAG(tagID);
  if (i < 0) return def;
  if (GetDataType(i) == ieTIFFRational) return static_cast<int64_t>(ReadRational(tagID, idx, 0));
  return GetItem(i, idx);
}

double TIETIFFIFDReader::ReadRational(int tagID, uint64_t idx, double defaultValue) {
  const int i = FindTAG(tagID);
  if (i < 0) return defaultValue;
  const auto v = static_cast<uint64_t>(GetItem(i, idx));
  const auto numerator = static_cast<int32_t>(v & 0xFFFFFFFF);
  const auto denominator = static_cast<int32_t>(v >> 32);
  // A zero denominator counts as 1, so 72/0 reads as 72 instead of dividing by zero.
  return static_cast<double>(numerator) / (denominator == 0 ? 1 : denominator);
}

// Like ReadRational, but both halves are unsigned: a numerator of 0xFFFFFFFF over 1 is 4294967295
// here and -1 there.
double TIETIFFIFDReader::ReadURational(int tagID, uint64_t idx, double defaultValue) {
  const int i = FindTAG(tagID);
  if (i < 0) return defaultValue;
  const auto v = static_cast<uint64_t>(GetItem(i, idx));
  const auto denominator = static_cast<uint32_t>(v >> 32);
  return static_cast<double>(static_cast<uint32_t>(v)) / (denominator == 0 ? 1 : denominator);
}

// The entries are copied but the stream is shared, so it must outlive both readers, and reads
// through one move the position for the other.
void TIETIFFIFDReader::Assign(const TIETIFFIFDReader& Source) {
  Clear();
  LittleEndian = Source.LittleEndian;
  Stream = Source.Stream;
  NumTags = Source.NumTags;
  StreamBase = Source.StreamBase;
  IsBigTIFF = Source.IsBigTIFF;
  DataPosSize = Source.DataPosSize;
  fEntries = Source.fEntries;
}

// Locates values stored outside the entry without reading them. False when they start at or past
// the end of the stream; otherwise Available is Length cut to what is there: 100 bytes at 950 of a
// 1000-byte stream give 50.
bool TIETIFFIFDReader::OutOfLine(const TIETIFFEntry& e, uint64_t Length, int64_t& Position, int64_t& Available) {
  const int64_t size = Stream->Size();
  uint64_t position;
  if (__builtin_add_overflow(e.DataPos, static_cast<uint64_t>(StreamBase), &position) ||
      position >= static_cast<uint64_t>(std::max<int64_t>(size, 0)))
    return false;
  Position = static_cast<int64_t>(position);
  Available = static_cast<int64_t>(std::min<uint64_t>(Length, static_cast<uint64_t>(size - Position)));
  return true;
}

// Returns how many values were stored. A missing tag leaves ar untouched, while a tag whose data
// starts past the end leaves it empty.
uint64_t TIETIFFIFDReader::ReadArrayIntegers(std::vector<int64_t>& ar, int tagID) {
  const int i = FindTAG(tagID);
  if (i < 0) return 0;
  const TIETIFFEntry& e = fEntries[static_cast<size_t>(i)];
  const int s = IETIFFTypeSize(e.DataType);
  const uint64_t length = GetDataLengthInBytes(i);
  ar.clear();
  if (s == 0) {
    // No value has a size: they all read as 0, and only as many are kept as the stream has bytes.
    ar.assign(static_cast<size_t>(std::min<uint64_t>(e.DataNum, static_cast<uint64_t>(Stream->Size()))), 0);
    return ar.size();
  }
  if (length <= static_cast<uint64_t>(DataPosSize)) {
    // Every type here has at least one byte, so this loop runs at most DataPosSize times.
    for (uint64_t k = 0; k < e.DataNum; ++k) ar.push_back(GetItem(i, k));
    return ar.size();
  }
  // The whole array in one read; values beyond the end of the stream are not kept.
  int64_t position = 0, available = 0;
  if (!OutOfLine(e, length, position, available)) return 0;
  std::vector<uint8_t> bytes(static_cast<size_t>(available));
  Stream->SetPosition(position);
  bytes.resize(static_cast<size_t>(std::max<int64_t>(Stream->Read(bytes.data(), available), 0)));
  TIEByteReader r(bytes);
  ar.reserve(bytes.size() / static_cast<size_t>(s));
  // A value cut off by the end of the data is dropped.
  while (r.has(static_cast<uint64_t>(s))) {
    uint64_t v = 0;
    const auto b = r.read_bytes(static_cast<uint64_t>(s));
    // Puts the first file byte lowest, the form ValueFromFile expects: big-endian bytes 12 34
    // become 0x3412 here and 0x1234 after its swap.
    for (int k = s - 1; k >= 0; --k) v = (v << 8) | b[static_cast<size_t>(k)];
    ar.push_back(ValueFromFile(e, v));
  }
  return ar.size();
}

// The entry's count is used as the length in bytes, whatever the type.
std::vector<uint8_t> TIETIFFIFDReader::ReadRawDataAsArrayOfByte(int tagID) {
  return ReadRawBytes(tagID, GetDataNum(FindTAG(tagID)));
}

// DataPos is taken as an offset whatever the length, so values held in the entry must be fetched
// from it instead, as ReadString and ReadWideString do. The result is shorter than Length when the
// stream ends first, and empty when the tag is missing.
std::vector<uint8_t> TIETIFFIFDReader::ReadRawBytes(int tagID, uint64_t Length) {
  const int i = FindTAG(tagID);
  std::vector<uint8_t> bytes;
  int64_t position = 0, available = 0;
  if (i < 0 || !OutOfLine(fEntries[static_cast<size_t>(i)], Length, position, available)) return bytes;
  bytes.resize(static_cast<size_t>(available));
  Stream->SetPosition(position);
  bytes.resize(static_cast<size_t>(std::max<int64_t>(Stream->Read(bytes.data(), available), 0)));
  return bytes;
}

std::unique_ptr<vcl::TStream> TIETIFFIFDReader::ReadRawDataAsStream(int tagID) {
  if (FindTAG(tagID) < 0) return nullptr;
  const std::vector<uint8_t> bytes = ReadRawDataAsArrayOfByte(tagID);
  std::unique_ptr<vcl::TStream> out;
  // Values below 1 MiB stay in memory. The temporary file is created at its full size because its
  // Write stops at Size() and does not extend the file.
  if (bytes.size() < (size_t{1} << 20))
    out = std::make_unique<vcl::TMemoryStream>();
  else
    out = std::make_unique<TIETemporaryFileStream>(static_cast<int64_t>(bytes.size()), "~ietrea");
  out->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  out->SetPosition(0);
  return out;
}

std::vector<uint8_t> TIETIFFIFDReader::ReadRawData(int tagID, uint64_t& Size) {
  Size = 0;
  const int i = FindTAG(tagID);
  // Rejecting a count as large as the stream keeps the resize below from allocating more than the
  // stream's size.
  if (i < 0 || GetDataNum(i) >= static_cast<uint64_t>(std::max<int64_t>(Stream->Size(), 0))) return {};
  std::vector<uint8_t> bytes = ReadRawDataAsArrayOfByte(tagID);
  bytes.resize(static_cast<size_t>(GetDataNum(i)));  // what the stream lacks reads as 0
  Size = bytes.size();
  return bytes;
}

std::string TIETIFFIFDReader::ReadString(int tagID, bool truncToEZ) {
  const int i = FindTAG(tagID);
  if (i < 0 || GetDataNum(i) >= static_cast<uint64_t>(std::max<int64_t>(Stream->Size(), 0))) return {};
  std::string text;
  const uint64_t length = GetDataLengthInBytes(i);
  // Single-byte data outside the entry is fetched in one read and padded with nulls to the stated
  // count. Anything else goes value by value through GetItem, keeping the low byte of each.
  if (IETIFFTypeSize(GetDataType(i)) == 1 && length > static_cast<uint64_t>(DataPosSize)) {
    const std::vector<uint8_t> bytes = ReadRawDataAsArrayOfByte(tagID);
    text.assign(bytes.begin(), bytes.end());
    text.resize(static_cast<size_t>(GetDataNum(i)), '\0');
  } else {
    for (uint64_t k = 0; k < GetDataNum(i); ++k) text.push_back(static_cast<char>(GetItem(i, k)));
  }
  // Without a null, find returns npos, the largest size, and the minimum keeps the whole text.
  if (truncToEZ) text.resize(std::min(text.size(), text.find('\0')));
  return text;
}

// The count is taken in bytes of UTF-16 text, and fewer than 2 give an empty string.
std::string TIETIFFIFDReader::ReadWideString(int tagID) {
  const int i = FindTAG(tagID);
  if (i < 0 || GetDataNum(i) >= static_cast<uint64_t>(std::max<int64_t>(Stream->Size(), 0))) return {};
  const uint64_t count = GetDataNum(i);
  if (count < 2) return {};
  std::vector<uint8_t> bytes;
  if (count > static_cast<uint64_t>(DataPosSize)) {
    bytes = ReadRawDataAsArrayOfByte(tagID);
    bytes.resize(static_cast<size_t>(count), 0);
  } else {
    // The field holds file bytes lowest first, so shifting by 8 * k restores their order in the
    // file.
    for (uint64_t k = 0; k < count; ++k) bytes.push_back(static_cast<uint8_t>(GetDataPos(i) >> (8 * k)));
  }
  // The last two bytes are left out as the terminator, without a look at their value: a count of
  // 10 gives 4 code units.
  return vcl::Utf16ToUtf8(bytes.data(), static_cast<size_t>((count - 2) / 2), false);
}

TIETemporaryFileStream::TIETemporaryFileStream(int64_t InitialSize, const std::string& Descriptor) {
  if (!fFile.AllocateFile(InitialSize, Descriptor)) throw vcl::EFCreateError("Cannot create a temporary file");
}

// Reads stop at the end of the file, and a position past it or a negative Count gives 0 bytes.
// When the file read fails, the exception leaves the position where it was.
int64_t TIETemporaryFileStream::Read(void* Buffer, int64_t Count) {
  const int64_t n = std::clamp<int64_t>(Size() - fPosition, 0, std::max<int64_t>(Count, 0));
  if (n > 0 && !fFile.ReadAt(fPosition, Buffer, n)) throw vcl::EReadError();
  fPosition += n;
  return n;
}

// Cut at Size() just as Read is, so a caller that must store everything has to compare the result
// with Count.
int64_t TIETemporaryFileStream::Write(const void* Buffer, int64_t Count) {
  const int64_t n = std::clamp<int64_t>(Size() - fPosition, 0, std::max<int64_t>(Count, 0));
  if (n > 0 && !fFile.WriteAt(fPosition, Buffer, n)) throw vcl::EWriteError();
  fPosition += n;
  return n;
}

int64_t TIETemporaryFileStream::Seek(int64_t Offset, vcl::TSeekOrigin Origin) {
  fPosition = SeekTarget(Offset, Origin, fPosition, Size());
  return fPosition;
}

// Reads from the stream's current position, unless the caller supplies a header, which is always
// treated as classic TIFF. False when the header is not usable; the outputs may have been changed
// by then.
bool ReadTiffHeader(vcl::TStream& Stream, const TTIFFHeader* ProvidedHeader, bool& LittleEndian,
                    int64_t& FirstIFD, int32_t& DataPosSize, bool& IsBigTIFF) {
  IsBigTIFF = false;
  DataPosSize = 4;
  if (ProvidedHeader) {
    if (ProvidedHeader->Id != kLittleEndianMark && ProvidedHeader->Id != kBigEndianMark) return false;
    LittleEndian = ProvidedHeader->Id == kLittleEndianMark;
    // PosIFD holds the file's bytes as a little-endian number, so a big-endian 8 arrives as
    // 0x08000000 and is swapped back.
    FirstIFD = LittleEndian ? ProvidedHeader->PosIFD : static_cast<uint32_t>(SwapBytes(ProvidedHeader->PosIFD, 4));
  } else {
    // Sixteen bytes cover the BigTIFF header; classic TIFF uses the first 8. A shorter stream is
    // caught by the Good checks, after the fields have been read.
    std::array<uint8_t, 16> bytes{};
    TIEByteReader r(std::span(bytes.data(), static_cast<size_t>(std::max<int64_t>(Stream.Read(bytes.data(), 16), 0))));
    const uint16_t mark = r.read_u16le();
    if (mark != kLittleEndianMark && mark != kBigEndianMark) return false;
    LittleEndian = mark == kLittleEndianMark;
    if (r.read_u16(!LittleEndian) == kBigTIFFVersion) {
      IsBigTIFF = true;
      DataPosSize = 8;
      const uint16_t offsetSize = r.read_u16(!LittleEndian);
      const uint16_t reserved = r.read_u16(!LittleEndian);
      if (!r.Good() || offsetSize != 8 || reserved != 0) return false;
      FirstIFD = static_cast<int64_t>(r.read_u64(!LittleEndian));
    } else {
      FirstIFD = r.read_u32(!LittleEndian);
    }
    if (!r.Good() || FirstIFD == 0) return false;
  }
  // The sign test catches BigTIFF offsets with the top bit set, which turn negative in the cast.
  return FirstIFD >= 0 && FirstIFD < Stream.Size();
}

// Runs Test on the first directory of a stream with more than MinSize bytes. Any exception,
// including one thrown by Test, counts as a no.
bool TestFirstTiffDirectory(vcl::TStream& Stream, int64_t MinSize,
                            const std::function<bool(TIETIFFIFDReader&)>& Test) {
  try {
    TIEStreamPositionGuard guard(Stream);
    TIEBufferedReadStream buffered(&Stream, 1024, IEGlobalSettings().UseRelativeStreams());
    if (buffered.Size() <= MinSize) return false;
    TIETIFFIFDReader reader;
    int64_t first = 0;
    if (!ReadTiffHeader(buffered, nullptr, reader.LittleEndian, first, reader.DataPosSize, reader.IsBigTIFF))
      return false;
    // The reader points at a local stream, so Test must not keep the reader's stream after it
    // returns.
    reader.Stream = &buffered;
    int count = 0;
    return reader.ReadIFD(0, count, first) && Test(reader);
  } catch (...) {
    return false;
  }
}

bool ProbeTiff(vcl::TStream& Stream) {
  // Only the presence of the width and length tags is checked, not their values.
  return TestFirstTiffDirectory(Stream, 20, [](TIETIFFIFDReader& r) {
    return r.FindTAG(kTagImageWidth) >= 0 && r.FindTAG(kTagImageLength) >= 0;
  });
}

}  // namespace ie
