/*
 * Stores metadata blocks as byte copies that the containers own, and parses one format itself,
 * IPTC. LoadFromStandardBuffer finds the data sets, if need be through FindIPTCResource, and hands
 * each to Add; the other containers take bytes that a caller has already cut out. Input bytes pass
 * through one copying helper, and access by index through one range check that throws
 * EIEException. Lookups are linear and give the first match. References and pointers handed out
 * point into the containers' vectors, so they last only until the container is changed.
 */
#include "imaging/model/iemeta.h"

#include <algorithm>
#include <cstring>

#include "imaging/model/ieexception.h"

namespace ie {

namespace {

[[noreturn]] void IndexError(int Index) {
  throw EIEException(IEErrorText(IEERR_INDEX_OUT_OF_BOUNDS, Index));
}

// V may be a const or a mutable container, and the returned reference follows it. An empty
// container refuses index 0 too.
template <class V>
auto& CheckedAt(V& Items, int Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= Items.size()) IndexError(Index);
  return Items[static_cast<size_t>(Index)];
}

// A null pointer or a zero size gives an empty vector, so callers may pass nullptr and 0 for "no
// data", as SetTagString does.
std::vector<uint8_t> Bytes(const void* Buffer, size_t Size) {
  const auto* p = static_cast<const uint8_t*>(Buffer);
  return p && Size ? std::vector<uint8_t>(p, p + Size) : std::vector<uint8_t>();
}

// Most significant byte first: 04 04 gives 0x0404. n may be at most 4, since further bytes would
// push the first ones out of the 32 bits.
uint32_t ReadBE(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

constexpr char kPhotoshopSignature[] = "Photoshop 3.0";  // followed by a NUL
constexpr uint16_t kIPTCResourceId = 0x0404;

// The data of the first IPTC resource of a Photoshop resource section: blocks of "8BIM", a 16-bit id,
// a Pascal name padded to even length, a 32-bit size and the data padded to even length.
bool FindIPTCResource(const uint8_t* p, size_t Size, const uint8_t*& Data, size_t& DataSize) {
  // pos stays at or below Size throughout, otherwise the unsigned Size - pos would wrap to a huge
  // number.
  size_t pos = 0;
  // Seven bytes are the signature, the id and the length byte of the name, which is read below.
  while (Size - pos >= 7 && std::memcmp(p + pos, "8BIM", 4) == 0) {
    uint16_t id = static_cast<uint16_t>(ReadBE(p + pos + 4, 2));
    // Length byte plus name, rounded up to even: an empty name takes 2 bytes, a name of 3 takes 4,
    // a name of 4 takes 6.
    size_t nameField = (size_t{p[pos + 6]} + 2) & ~size_t{1};
    pos += 6;
    if (Size - pos < nameField + 4) return false;
    pos += nameField;
    size_t len = ReadBE(p + pos, 4);
    pos += 4;
    // Compared with the bytes left instead of adding len to pos, so a huge length cannot overflow.
    if (len > Size - pos) return false;
    if (id == kIPTCResourceId) {
      Data = p + pos;
      DataSize = len;
      return true;
    }
    // Five data bytes advance by six. If the pad byte of the last block is absent, pos passes Size
    // by one and the next test ends the search.
    pos += len + (len & 1);
    if (pos > Size) return false;
  }
  return false;
}

}  // namespace

// --- TIEIPTCInfoList ---

bool TIEIPTCInfoList::LoadFromStandardBuffer(const void* Buffer, size_t Size) {
  Clear();
  const auto* p = static_cast<const uint8_t*>(Buffer);
  if (!p) return false;
  constexpr size_t sigLen = sizeof(kPhotoshopSignature);  // with the NUL
  // On success the call redirects p and Size to the resource's data, so the loop below treats both
  // forms alike. A buffer without the signature is read as bare data sets.
  if (Size >= sigLen && std::memcmp(p, kPhotoshopSignature, sigLen) == 0 &&
      !FindIPTCResource(p + sigLen, Size - sigLen, p, Size))
    return false;
  // Data sets: 0x1C, record, data set, 16-bit length; a length with the top bit set gives the number of
  // the following bytes that hold the real length.
  size_t pos = 0;
  // Five bytes are the fixed header. The first byte that is not 0x1C, such as padding, ends the
  // list without an error.
  while (Size - pos >= 5 && p[pos] == 0x1C) {
    int record = p[pos + 1], dataSet = p[pos + 2];
    size_t len = ReadBE(p + pos + 3, 2);
    pos += 5;
    // 0x8004, for example, says that the next 4 bytes hold the length. More than 4 would not fit
    // ReadBE.
    if (len & 0x8000) {
      size_t n = len & 0x7FFF;
      if (n < 1 || n > 4 || Size - pos < n) break;
      len = ReadBE(p + pos, n);
      pos += n;
    }
    // A truncated data set ends the reading, but the ones already added stay and still make the
    // result true.
    if (len > Size - pos) break;
    Add(record, dataSet, p + pos, len);
    pos += len;
  }
  return !Empty();
}

void TIEIPTCInfoList::Add(int Record, int DataSet, const void* Data, size_t Size) {
  fItems.push_back({Record, DataSet, Bytes(Data, Size)});
}

const TIEIPTCInfoList::Item& TIEIPTCInfoList::Items(int Index) const { return CheckedAt(fItems, Index); }

// A data set may occur several times; this finds the first, and later ones must be reached through
// Items.
int TIEIPTCInfoList::IndexOf(int Record, int DataSet) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].Record == Record && fItems[i].DataSet == DataSet) return static_cast<int>(i);
  return -1;
}

// --- TIEMarkerList ---

int TIEMarkerList::AddMarker(uint8_t Type, const void* Data, size_t Length) {
  fMarkers.push_back({Type, Bytes(Data, Length)});
  return Count() - 1;
}

const TIEMarkerList::Marker& TIEMarkerList::At(int Index) const { return CheckedAt(fMarkers, Index); }
uint8_t TIEMarkerList::MarkerType(int Index) const { return At(Index).Type; }
// Points into the marker's own bytes and is valid only while the marker stays in the list. An
// empty marker may give null.
const uint8_t* TIEMarkerList::MarkerData(int Index) const { return At(Index).Data.data(); }
size_t TIEMarkerList::MarkerLength(int Index) const { return At(Index).Data.size(); }

// Later markers move down by one, so a loop that deletes several should run from the end.
void TIEMarkerList::DeleteMarker(int Index) {
  // Called only for its range check; erase itself has none.
  At(Index);
  fMarkers.erase(fMarkers.begin() + Index);
}

int TIEMarkerList::IndexOf(uint8_t Type) const {
  for (size_t i = 0; i < fMarkers.size(); ++i)
    if (fMarkers[i].Type == Type) return static_cast<int>(i);
  return -1;
}

// --- raw blocks and maker notes ---

void TIERawMetaBlock::Store(const void* Buffer, size_t Size) { fData = Bytes(Buffer, Size); }

// Count is stored as given and is not compared with Size.
void TIETagsHandler::AddTag(uint16_t Id, uint16_t Type, uint32_t Count, const void* Data, size_t Size) {
  fTags.push_back({Id, Type, Count, Bytes(Data, Size)});
}

const TIETagsHandler::Tag& TIETagsHandler::Tags(int Index) const { return CheckedAt(fTags, Index); }

// Hides the base method, which is not virtual: a call through a TIERawMetaBlock reference clears
// the raw bytes but leaves the decoded tags.
void TIETagsHandler::Clear() {
  TIERawMetaBlock::Clear();
  fTags.clear();
}

// --- TIEDicomTags ---

TIEDicomTags::Tag& TIEDicomTags::AddTag(uint16_t Group, uint16_t Element, const std::string& VR,
                                        const void* Data, size_t Size) {
  fTags.push_back({Group, Element, VR, Bytes(Data, Size), {}});
  // The next AddTag may move the vector's elements, so the caller must finish with this reference
  // first.
  return fTags.back();
}

const TIEDicomTags::Tag& TIEDicomTags::Tags(int Index) const { return CheckedAt(fTags, Index); }
TIEDicomTags::Tag& TIEDicomTags::Tags(int Index) { return CheckedAt(fTags, Index); }

// Looks at this level only; elements inside the Children of a sequence are not searched.
int TIEDicomTags::IndexOf(uint16_t Group, uint16_t Element) const {
  for (size_t i = 0; i < fTags.size(); ++i)
    if (fTags[i].Group == Group && fTags[i].Element == Element) return static_cast<int>(i);
  return -1;
}

const TIEDicomTags::Tag* TIEDicomTags::FindTag(uint16_t Group, uint16_t Element) const {
  int i = IndexOf(Group, Element);
  return i < 0 ? nullptr : &fTags[static_cast<size_t>(i)];
}

// An absent element and one holding nothing but padding both give an empty string; FindTag tells
// them apart.
std::string TIEDicomTags::GetTagString(uint16_t Group, uint16_t Element) const {
  const Tag* tag = FindTag(Group, Element);
  if (!tag) return {};
  std::string s(tag->Data.begin(), tag->Data.end());
  auto pad = [](char c) { return c == ' ' || c == '\0'; };
  // For a value of padding only, base() is the start of the string, so first equals last and the
  // result is empty.
  auto last = std::find_if_not(s.rbegin(), s.rend(), pad).base();
  auto first = std::find_if_not(s.begin(), last, pad);
  return std::string(first, last);
}

void TIEDicomTags::SetTagString(uint16_t Group, uint16_t Element, const std::string& VR,
                                const std::string& Value) {
  std::string padded = Value;
  // "1.2.840.10008.1.2" has 17 characters and gets a NUL as its 18th.
  if (padded.size() % 2) padded.push_back(VR == "UI" ? '\0' : ' ');
  int i = IndexOf(Group, Element);
  Tag& tag = i < 0 ? AddTag(Group, Element, VR, nullptr, 0) : fTags[static_cast<size_t>(i)];
  // An existing element also takes the new VR; its Children are left alone.
  tag.VR = VR;
  tag.Data.assign(padded.begin(), padded.end());
}

// --- TIEDictionary ---

template <class Self>
auto* TIEDictionary::Find(Self& Dictionary, const std::string& Key) {
  auto& entries = Dictionary.fEntries;
  // Keys compare exactly, case included. Both insert methods search here first, which keeps each
  // key unique within its dictionary.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.Key == Key; });
  return it == entries.end() ? nullptr : &*it;
}

// A replaced entry keeps its place in the order, and a nested dictionary under the key gives way
// to the text.
void TIEDictionary::Insert(const std::string& Key, const std::string& Value) {
  if (Entry* e = Find(*this, Key))
    e->Value = Value;
  else
    fEntries.push_back({Key, Value});
}

// A text already under the key is discarded for an empty dictionary. The reference ends with the
// next insertion at this level, which may move the entries.
TIEDictionary& TIEDictionary::InsertDictionary(const std::string& Key) {
  Entry* e = Find(*this, Key);
  if (!e) {
    fEntries.push_back({Key, TIEDictionary()});
    e = &fEntries.back();
  } else if (!std::holds_alternative<TIEDictionary>(e->Value)) {
    e->Value = TIEDictionary();
  }
  return std::get<TIEDictionary>(e->Value);
}

// Also null when the key holds a dictionary, because get_if tests the stored type.
const std::string* TIEDictionary::GetString(const std::string& Key) const {
  const Entry* e = Find(*this, Key);
  return e ? std::get_if<std::string>(&e->Value) : nullptr;
}

TIEDictionary* TIEDictionary::GetDictionary(const std::string& Key) {
  Entry* e = Find(*this, Key);
  return e ? std::get_if<TIEDictionary>(&e->Value) : nullptr;
}

void TIEDictionary::Remove(const std::string& Key) {
  std::erase_if(fEntries, [&](const Entry& e) { return e.Key == Key; });
}

// Defined here, where Entry is complete.
int TIEDictionary::Count() const { return static_cast<int>(fEntries.size()); }
void TIEDictionary::Clear() { fEntries.clear(); }
bool TIEDictionary::Empty() const { return fEntries.empty(); }

}  // namespace ie
