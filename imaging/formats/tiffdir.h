// TIFF structure: the classic and BigTIFF header, the chain of image file directories and single tag values.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/model/iebitmap.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {

// Classic header as stored: byte-order mark ("II" or "MM"), version (43 selects BigTIFF), first directory.
#pragma pack(push, 1)
struct TTIFFHeader {
  uint16_t Id;
  uint16_t Ver;
  uint32_t PosIFD;
};
#pragma pack(pop)
static_assert(sizeof(TTIFFHeader) == 8);

// Field types used by the content tests; sizes of all types come from IETIFFTypeSize.
enum : uint16_t { ieTIFFByte = 1, ieTIFFShort = 3, ieTIFFLong = 4, ieTIFFRational = 5 };

// Size in bytes of one value of a field type; 0 for types outside 1..18.
int IETIFFTypeSize(int DataType);

// One directory entry, in host order. DataPos holds an offset when the values do not fit in the field,
// otherwise the field's own bytes in file order (byte i of the field is bits 8i..8i+7).
struct TIETIFFEntry {
  uint16_t IdTag = 0;
  uint16_t DataType = 0;
  uint64_t DataNum = 0;
  uint64_t DataPos = 0;
};

// Reads one directory of a TIFF stream and the values of its tags. Configure the stream, base, byte order and
// BigTIFF layout, then ReadIFD; every query seeks, so the stream position afterwards is undefined.
class TIETIFFIFDReader {
 public:
  // Copies the configuration and a private copy of the selected directory.
  void Assign(const TIETIFFIFDReader& Source);

  bool LittleEndian = true;
  vcl::TStream* Stream = nullptr;  // not owned
  int32_t NumTags = 0;
  int64_t StreamBase = 0;          // position of the TIFF header; every offset is relative to it
  bool IsBigTIFF = false;
  int32_t DataPosSize = 4;         // 4 classic, 8 BigTIFF

  void Clear();
  // Walks the chain from Offset and keeps the non-empty directory number ImageIndex; ImageCount receives the
  // number of non-empty directories up to the end of the chain or its first loop.
  bool ReadIFD(int ImageIndex, int& ImageCount, int64_t Offset);
  // Index of the first entry with the tag, -1 when there is none.
  int FindTAG(int tagID) const;
  uint16_t GetTagID(int tagIndex) const;
  uint64_t GetDataNum(int tagIndex) const;
  int GetDataType(int tagIndex) const;
  uint64_t GetDataPos(int tagIndex) const;
  // Count x type size; saturates instead of wrapping.
  uint64_t GetDataLengthInBytes(int tagIndex) const;
  // Value dataIndex of the entry (0 beyond the count). Big-endian 4-byte integer types are sign-extended,
  // rationals hold the numerator in the low and the denominator in the high half.
  int64_t GetItem(int tagIndex, uint64_t dataIndex);
  // def when the tag is absent; rationals are truncated toward zero.
  int64_t ReadInteger(int tagID, uint64_t idx, int64_t def);
  // Signed numerator / denominator (a zero denominator counts as 1); defaultValue when absent.
  double ReadRational(int tagID, uint64_t idx, double defaultValue);
  // The same with both halves unsigned.
  double ReadURational(int tagID, uint64_t idx, double defaultValue);
  // Every value of the tag (GetItem of each index); 0 and ar untouched when absent. Values the stream cannot
  // hold are not returned, so a count of billions costs no more than the file's size.
  uint64_t ReadArrayIntegers(std::vector<int64_t>& ar, int tagID);
  // Count bytes from the offset in DataPos (whatever the type, and even when they would fit in the entry), as
  // far as the stream holds them; empty when absent.
  std::vector<uint8_t> ReadRawDataAsArrayOfByte(int tagID);
  // Length bytes from the offset in DataPos, as far as the stream holds them; empty when absent.
  std::vector<uint8_t> ReadRawBytes(int tagID, uint64_t Length);
  // The same bytes in a new stream positioned at 0: in memory below 1 MiB, else in a temporary file
  // ("~ietrea"); null when absent.
  std::unique_ptr<vcl::TStream> ReadRawDataAsStream(int tagID);
  // The same bytes; empty (and Size 0) when absent or when the count is not smaller than the stream's size.
  std::vector<uint8_t> ReadRawData(int tagID, uint64_t& Size);
  // Count bytes, byte i being GetItem(i), so inline texts work; cut before the first zero byte with
  // truncToEZ. Empty when absent or when the count is not smaller than the stream's size.
  std::string ReadString(int tagID, bool truncToEZ);
  // Little-endian UTF-16 text of (count - 2) / 2 characters (the terminating zero not taken), as UTF-8.
  std::string ReadWideString(int tagID);

 private:
  const TIETIFFEntry* Entry(int tagIndex) const;
  int64_t ReadNextIFDOffset(int64_t Position);
  // Value dataIndex of the entry from its bytes in file order (s bytes at the low end of Raw).
  int64_t ValueFromFile(const TIETIFFEntry& e, uint64_t Raw) const;
  // The stream position of the entry's out-of-line data and the bytes of it the stream holds; false when the
  // offset lies outside the stream.
  bool OutOfLine(const TIETIFFEntry& e, uint64_t Length, int64_t& Position, int64_t& Available);

  std::vector<TIETIFFEntry> fEntries;  // the selected directory
};

// A stream of fixed size over a temporary file that is created exclusively in the temporary folder and
// removed with the stream; writes past the size are cut.
class TIETemporaryFileStream : public vcl::TStream {
 public:
  // Raises EFCreateError when the file cannot be made.
  TIETemporaryFileStream(int64_t InitialSize, const std::string& Descriptor);

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override;
  int64_t Size() override { return fFile.Size(); }

 private:
  TIEFileBuffer fFile;
  int64_t fPosition = 0;
};

// Reads the header at the stream's position (or takes ProvidedHeader, a classic header already in memory).
// False for an unknown byte-order mark, a malformed BigTIFF header, a first offset of 0 (read headers only)
// or one not inside the stream.
bool ReadTiffHeader(vcl::TStream& Stream, const TTIFFHeader* ProvidedHeader, bool& LittleEndian,
                    int64_t& FirstIFD, int32_t& DataPosSize, bool& IsBigTIFF);

// Reads the header at the stream's position and the first non-empty directory through a small buffer and
// returns what Test says of it; false when the stream holds MinSize bytes or fewer, when there is no header
// or directory, or on any error. The stream position is restored.
bool TestFirstTiffDirectory(vcl::TStream& Stream, int64_t MinSize,
                            const std::function<bool(TIETIFFIFDReader&)>& Test);

// Content test: more than 20 bytes, a TIFF or BigTIFF header and a first directory with the image width
// and length tags. The stream position is restored.
bool ProbeTiff(vcl::TStream& Stream);

}  // namespace ie
