// Metadata containers of the parameters record: IPTC records, kept JPEG markers, EXIF maker notes,
// annotation blocks, DICOM data elements and a small key-value tree. All are plain values: copying one
// copies its content, assigning an empty one empties it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ie {

// IPTC-IIM data sets (record number, data set number, bytes), in file order.
class TIEIPTCInfoList {
 public:
  struct Item {
    int Record = 0;
    int DataSet = 0;
    std::vector<uint8_t> Data;
  };

  // Reads IPTC-IIM data sets, either bare or inside a "Photoshop 3.0" resource block (resource 0x0404,
  // as a JPEG APP13 marker carries them). The list is cleared first; True when a data set was read.
  bool LoadFromStandardBuffer(const void* Buffer, size_t Size);

  void Add(int Record, int DataSet, const void* Data, size_t Size);
  int Count() const { return static_cast<int>(fItems.size()); }
  const Item& Items(int Index) const;
  int IndexOf(int Record, int DataSet) const;  // -1 when absent
  void Clear() { fItems.clear(); }
  bool Empty() const { return fItems.empty(); }

 private:
  std::vector<Item> fItems;
};

// JPEG markers kept by the reader: marker type byte (0xE0 APP0 ... 0xFE COM) and the marker's data
// without the 2-byte length.
class TIEMarkerList {
 public:
  int AddMarker(uint8_t Type, const void* Data, size_t Length);  // returns the new index
  int Count() const { return static_cast<int>(fMarkers.size()); }
  uint8_t MarkerType(int Index) const;
  const uint8_t* MarkerData(int Index) const;
  size_t MarkerLength(int Index) const;
  void DeleteMarker(int Index);
  int IndexOf(uint8_t Type) const;  // first marker of the type, -1 when none
  void Clear() { fMarkers.clear(); }
  bool Empty() const { return fMarkers.empty(); }

 private:
  struct Marker {
    uint8_t Type;
    std::vector<uint8_t> Data;
  };
  const Marker& At(int Index) const;
  std::vector<Marker> fMarkers;
};

// An opaque metadata block kept as the bytes the file holds.
class TIERawMetaBlock {
 public:
  const std::vector<uint8_t>& Data() const { return fData; }
  void Clear() { fData.clear(); }
  bool Empty() const { return fData.empty(); }

 protected:
  void Store(const void* Buffer, size_t Size);
  std::vector<uint8_t> fData;
};

// Annotation objects stored by this system's own writer (a TIFF private tag, a JPEG APP1 marker).
class TIEImageAnnot : public TIERawMetaBlock {
 public:
  void LoadFromBuffer(const void* Buffer, size_t Size) { Store(Buffer, Size); }
};

// Imaging annotations of TIFF tag 32932.
class TIEImagingAnnot : public TIERawMetaBlock {
 public:
  void LoadFromStandardBuffer(const void* Buffer, size_t Size) { Store(Buffer, Size); }
};

// EXIF maker notes: the bytes as found (when kept undecoded) and the entries decoded from them.
class TIETagsHandler : public TIERawMetaBlock {
 public:
  struct Tag {
    uint16_t Id = 0;
    uint16_t Type = 0;    // TIFF field type
    uint32_t Count = 0;   // values of that type
    std::vector<uint8_t> Data;
  };

  void SetRawData(const void* Buffer, size_t Size) { Store(Buffer, Size); }
  void AddTag(uint16_t Id, uint16_t Type, uint32_t Count, const void* Data, size_t Size);
  int TagCount() const { return static_cast<int>(fTags.size()); }
  const Tag& Tags(int Index) const;
  void Clear();
  bool Empty() const { return fData.empty() && fTags.empty(); }

 private:
  std::vector<Tag> fTags;
};

// The data elements of a DICOM data set in file order. A sequence element holds its items, each a list
// of its own.
class TIEDicomTags {
 public:
  struct Tag {
    uint16_t Group = 0;
    uint16_t Element = 0;
    std::string VR;  // two characters, e.g. "UI", "DS", "SQ"
    std::vector<uint8_t> Data;
    std::vector<TIEDicomTags> Children;
  };

  Tag& AddTag(uint16_t Group, uint16_t Element, const std::string& VR, const void* Data, size_t Size);
  int Count() const { return static_cast<int>(fTags.size()); }
  const Tag& Tags(int Index) const;
  Tag& Tags(int Index);
  int IndexOf(uint16_t Group, uint16_t Element) const;  // -1 when absent
  const Tag* FindTag(uint16_t Group, uint16_t Element) const;
  // The value as text without the space and NUL padding of DICOM strings; empty when absent.
  std::string GetTagString(uint16_t Group, uint16_t Element) const;
  // Replaces the value of the element (added when absent), padded to even length as DICOM requires:
  // with NUL for "UI", with a space otherwise.
  void SetTagString(uint16_t Group, uint16_t Element, const std::string& VR, const std::string& Value);
  void Clear() { fTags.clear(); }
  bool Empty() const { return fTags.empty(); }

 private:
  std::vector<Tag> fTags;
};

// A tree of named values: each key holds a text or a nested dictionary. Keys keep insertion order.
class TIEDictionary {
 public:
  void Insert(const std::string& Key, const std::string& Value);  // replaces an existing entry
  TIEDictionary& InsertDictionary(const std::string& Key);        // the nested dictionary, new when absent
  const std::string* GetString(const std::string& Key) const;     // null when absent or not a text
  TIEDictionary* GetDictionary(const std::string& Key);           // null when absent or not a dictionary
  void Remove(const std::string& Key);
  int Count() const;
  void Clear();
  bool Empty() const;

 private:
  struct Entry;
  template <class Self>
  static auto* Find(Self& Dictionary, const std::string& Key);
  std::vector<Entry> fEntries;
};

struct TIEDictionary::Entry {
  std::string Key;
  std::variant<std::string, TIEDictionary> Value;
};

}  // namespace ie
