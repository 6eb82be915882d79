// DICOM reader. A file is an optional 128-byte preamble and "DICM", the file meta group (group 0002, always
// explicit VR little-endian), then the data set in the encoding its transfer syntax names. Every element is
// listed into DICOM_Tags; the image elements of group 0028 set the reader's context; the pixel data element
// is where one frame is decoded from, uncompressed or encapsulated (one or more fragments per frame, after a
// Basic Offset Table). Stored values then go through rescaling and windowing to grey levels.
#include "imaging/formats/dicom.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iecodings.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/formats/dicompixels.h"
#include "imaging/formats/dicomtags.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {

namespace {

// --- the data dictionary

struct TDicomDictEntry {
  uint32_t Tag;  // group << 16 | element
  char VR[3];
};

// A repeating group or element range; a parity of 0 takes even values only, 1 odd ones, 2 all.
struct TDicomDictRange {
  uint16_t GroupLo, GroupHi;
  uint8_t GroupParity;
  uint16_t ElementLo, ElementHi;
  uint8_t ElementParity;
  char VR[3];
};

#include "imaging/formats/dicomdict.inc"

bool InRange(uint16_t Value, uint16_t Lo, uint16_t Hi, uint8_t Parity) {
  return Value >= Lo && Value <= Hi && (Parity == 2 || (Value & 1) == Parity);
}

// --- tags and value representations

constexpr uint32_t TagOf(uint16_t Group, uint16_t Element) { return uint32_t{Group} << 16 | Element; }

constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;
constexpr int kMaxDepth = 64;  // nesting of sequences; deeper data sets end there
constexpr double kNotGiven = kDicomNotGiven;
constexpr int64_t kNotGivenValue = kDicomNoValue;
constexpr int kBufferSize = 65536;

constexpr const char* kImplicitLittle = "1.2.840.10008.1.2";
constexpr const char* kExplicitLittle = "1.2.840.10008.1.2.1";
constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
constexpr const char* kExplicitBig = "1.2.840.10008.1.2.2";

// Value representations with a 16-bit length, and those with two reserved bytes and a 32-bit length.
constexpr const char* kShortVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
                                     "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
constexpr const char* kLongVRs[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};

bool OneOf(const char* VR, const auto& List) {
  for (const char* v : List)
    if (VR[0] == v[0] && VR[1] == v[1]) return true;
  return false;
}

bool IsShortVR(const char* VR) { return OneOf(VR, kShortVRs); }
bool IsLongVR(const char* VR) { return OneOf(VR, kLongVRs); }

// Bytes of one number of the VR (swapped as a unit in big-endian data); 1 for texts and bytes.
int VRUnit(const std::string& VR) {
  if (VR == "US" || VR == "SS" || VR == "OW" || VR == "AT") return 2;
  if (VR == "UL" || VR == "SL" || VR == "FL" || VR == "OF" || VR == "OL") return 4;
  if (VR == "FD" || VR == "OD" || VR == "SV" || VR == "UV" || VR == "OV") return 8;
  return 1;
}

uint16_t Get16(const uint8_t* p, bool Little) {
  return static_cast<uint16_t>(Little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p, bool Little) {
  return Little ? uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24
                : uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

std::string Trim(const std::string& s) {
  auto pad = [](char c) { return c == ' ' || c == '\0'; };
  auto last = std::find_if_not(s.rbegin(), s.rend(), pad).base();
  return std::string(std::find_if_not(s.begin(), last, pad), last);
}

// Component Index of a text value (components are separated by "\"), trimmed.
std::string TextPart(const std::vector<uint8_t>& Data, int Index = 0) {
  std::string s(Data.begin(), Data.end());
  size_t start = 0;
  for (int i = 0; i < Index; ++i) {
    start = s.find('\\', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  return Trim(s.substr(start, s.find('\\', start) - start));
}

bool ParseNumber(const std::string& Text, double& Value) {
  if (Text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(Text.c_str(), &end);
  if (end == Text.c_str() || !std::isfinite(v)) return false;
  Value = v;
  return true;
}

// Number Index of a value (stored little-endian by now) as its VR reads it; Default when absent.
double NumberOf(const TIEDicomTags::Tag& Tag, int Index, double Default) {
  std::string vr = Tag.VR;
  if (vr == "UN" || vr == "OB") {  // an element of known meaning stored without its VR
    const char* d = DicomDictionaryVR(Tag.Group, Tag.Element);
    if (d) vr = std::strcmp(d, "xs") == 0 ? "US" : d;
  }
  const int unit = VRUnit(vr);
  if (unit == 1) {
    double v;
    return ParseNumber(TextPart(Tag.Data, Index), v) ? v : Default;
  }
  const size_t at = static_cast<size_t>(Index) * unit;
  if (at + unit > Tag.Data.size()) return Default;
  const uint8_t* p = Tag.Data.data() + at;
  if (vr == "SS") return static_cast<int16_t>(Get16(p, true));
  if (unit == 2) return Get16(p, true);
  if (vr == "SL") return static_cast<int32_t>(Get32(p, true));
  if (vr == "FL" || vr == "OF") {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  if (unit == 4) return Get32(p, true);
  if (vr == "FD" || vr == "OD") {
    double d;
    std::memcpy(&d, p, 8);
    return d;
  }
  return static_cast<double>(uint64_t{Get32(p, true)} | uint64_t{Get32(p + 4, true)} << 32);
}

int IntOf(const TIEDicomTags::Tag& Tag, int Index, int Default) {
  const double v = NumberOf(Tag, Index, Default);
  return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int>(v) : Default;
}

// --- the reader's state

struct TElementHead {
  uint16_t Group = 0, Element = 0;
  std::string VR;  // empty for items and delimiters
  uint32_t Length = 0;
  int64_t ValuePos = 0;
  uint32_t Tag() const { return TagOf(Group, Element); }
};

struct TDicomReadContext {
  TIOParams* IOParams = nullptr;
  TIEBitmap* Bitmap = nullptr;
  TProgressRec Progress;
  vcl::TStream* Input = nullptr;  // the caller's stream
  int64_t Base = 0;               // its position of the data's byte 0
  std::unique_ptr<TIEBufferedReadStream> Buffered;
  std::vector<uint8_t> Packed, Inflated;  // a deflated data set, and as much of it as is inflated
  std::unique_ptr<TIEInflater> Inflater;
  std::unique_ptr<vcl::TReadOnlyMemoryStream> InflatedStream;
  vcl::TStream* Stream = nullptr;  // where the data set is read from: Buffered or InflatedStream
  int64_t StreamSize = 0;
  int64_t LastTagPos = 0;
  TDicomImage Image;  // what the data set says of the pixel data
  bool InsideSharedFunctional = false;
  bool Implicit = false, LittleEndian = true;
  bool DataSetStarted = false;  // the encoding after the meta group is chosen
  bool Stop = false;            // the main pixel data was found
  bool Failed = false;          // an element could not be parsed
  int64_t ThumbPos = -1, ImagePos = -1;
  uint32_t ImageLength = kUndefinedLength;
};

int64_t Pos(TDicomReadContext& C) { return C.Stream->Position(); }
void SeekTo(TDicomReadContext& C, int64_t P) { C.Stream->SetPosition(P); }
bool ReadExact(TDicomReadContext& C, void* Out, int64_t Count) {
  return Count == 0 || C.Stream->Read(Out, Count) == Count;
}
bool PeekBytes(TDicomReadContext& C, uint8_t* Out, int Count) {
  const int64_t p = Pos(C);
  const bool ok = ReadExact(C, Out, Count);
  SeekTo(C, p);
  return ok;
}

// The encoding of a data set that no transfer syntax names, from its first element: explicit when a known VR
// follows the tag, big-endian when the group's high byte comes first (groups are small numbers).
void GuessEncoding(TDicomReadContext& C) {
  uint8_t b[6];
  if (!PeekBytes(C, b, 6)) return;
  const char vr[2] = {static_cast<char>(b[4]), static_cast<char>(b[5])};
  C.Implicit = !(IsShortVR(vr) || IsLongVR(vr));
  C.LittleEndian = !(b[0] == 0 && b[1] != 0);
}

// A deflated data set is inflated in two steps: what precedes the pixel data up to a bound (no real data set
// holds more besides its pixels), then the pixel data as far as the frame that is decoded can need it. A
// private element of a gigabyte in a small file ends the data set where it passes the bound.
constexpr size_t kMaxInflatedHead = size_t{64} << 20;

// The stream over the inflated bytes (made again when they grow).
void UseInflated(TDicomReadContext& C) {
  const int64_t at = C.InflatedStream ? Pos(C) : 0;
  C.InflatedStream =
      std::make_unique<vcl::TReadOnlyMemoryStream>(C.Inflated.data(), static_cast<int64_t>(C.Inflated.size()));
  C.Stream = C.InflatedStream.get();
  C.StreamSize = static_cast<int64_t>(C.Inflated.size());
  C.Stream->SetPosition(at);
}

// Inflates more of the data set, up to Total bytes in all, within the read's pixel budget at one bit a pixel.
void InflateUpTo(TDicomReadContext& C, int64_t Total) {
  if (!C.Inflater || C.Inflater->End() != ieieFull || Total <= C.StreamSize) return;
  const int64_t left = IEPixelsLeft();
  const int64_t limit = left > std::numeric_limits<int64_t>::max() / 8 ? std::numeric_limits<int64_t>::max() : left * 8;
  if (limit > C.StreamSize) C.Inflater->Extend(C.Inflated, static_cast<size_t>(std::min(Total, limit) - C.StreamSize));
  if (Total > limit && C.Inflater->End() == ieieFull) IEPixelsAllowed(left + 1);  // refused: past the budget
  UseInflated(C);
}

// Inflates the rest of the stream (a raw deflate stream, or one with a zlib header as some writers made)
// and reads on from the inflated bytes.
void InflateRest(TDicomReadContext& C) {
  const int64_t start = Pos(C);
  C.Packed.resize(static_cast<size_t>(C.StreamSize - start));
  if (!ReadExact(C, C.Packed.data(), static_cast<int64_t>(C.Packed.size()))) return;
  for (const TIEDeflateWrap wrap : {iedwRaw, iedwZlibOrGzip}) {
    C.Inflater = std::make_unique<TIEInflater>(C.Packed, wrap);
    C.Inflated.clear();
    C.StreamSize = 0;
    InflateUpTo(C, static_cast<int64_t>(kMaxInflatedHead));
    if (!C.Inflated.empty() || C.Inflater->End() == ieieStreamEnd) return;
  }
  C.Inflater.reset();
  C.InflatedStream.reset();
  C.Stream = C.Buffered.get();
  C.StreamSize = C.Stream->Size();
}

// The first element after the meta group: its encoding comes from the transfer syntax.
void StartDataSet(TDicomReadContext& C) {
  C.DataSetStarted = true;
  const std::string& ts = C.Image.TransferSyntax;
  if (ts.empty()) return GuessEncoding(C);
  C.Implicit = ts == kImplicitLittle;
  C.LittleEndian = ts != kExplicitBig;
  if (ts == kDeflated) InflateRest(C);
}

// Reads a tag, VR and length. Group 0002 is always little-endian; items and delimiters have no VR; an
// explicit VR that is not a known one is read as implicit (a 32-bit length).
bool ReadHead(TDicomReadContext& C, TElementHead& H) {
  uint8_t b[8];
  if (!ReadExact(C, b, 8)) return false;
  const bool meta = Get16(b, true) == 2;
  const bool little = meta || C.LittleEndian;
  H.Group = Get16(b, little);
  H.Element = Get16(b + 2, little);
  H.VR.clear();
  if (H.Group == 0xFFFE) {
    H.Length = Get32(b + 4, little);
  } else if ((meta || !C.Implicit) && IsShortVR(reinterpret_cast<const char*>(b + 4))) {
    H.VR.assign(reinterpret_cast<const char*>(b + 4), 2);
    H.Length = Get16(b + 6, little);
  } else if ((meta || !C.Implicit) && IsLongVR(reinterpret_cast<const char*>(b + 4))) {
    H.VR.assign(reinterpret_cast<const char*>(b + 4), 2);
    uint8_t l[4];
    if (!ReadExact(C, l, 4)) return false;
    H.Length = Get32(l, little);
  } else {
    H.Length = Get32(b + 4, little);
  }
  H.ValuePos = Pos(C);
  return true;
}

bool NextIsItem(TDicomReadContext& C) {
  uint8_t b[4];
  return PeekBytes(C, b, 4) && TagOf(Get16(b, C.LittleEndian), Get16(b + 2, C.LittleEndian)) == kDicomItem;
}

// A JPEG stream that starts with an APP0 marker, in either byte order: a thumbnail kept as pixel data.
bool IsJpegThumbnail(const uint8_t* b) {
  return (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && b[3] == 0xE0) ||
         (b[0] == 0xD8 && b[1] == 0xFF && b[2] == 0xE0 && b[3] == 0xFF);
}

// --- palettes

// Expands segmented palette data (discrete, linear and indirect segments of 16-bit words) into Map. An
// indirect segment points at earlier segments by a byte offset and is not followed into another indirect one.
void ExpandSegments(const std::vector<uint16_t>& Words, size_t From, size_t To, std::vector<uint16_t>& Map,
                    bool AllowIndirect) {
  constexpr size_t kMaxEntries = 65536;
  size_t i = From;
  while (i + 1 < To && Map.size() < kMaxEntries) {
    const uint16_t op = Words[i], count = Words[i + 1];
    i += 2;
    if (op == 0) {
      for (uint16_t k = 0; k < count && i < To && Map.size() < kMaxEntries; ++k) Map.push_back(Words[i++]);
    } else if (op == 1) {
      if (i >= To) return;
      const double y0 = Map.empty() ? Words[i] : Map.back(), y1 = Words[i++];
      for (uint16_t k = 1; k <= count && Map.size() < kMaxEntries; ++k)
        Map.push_back(static_cast<uint16_t>(std::trunc(y0 + (y1 - y0) * k / count)));
    } else if (op == 2 && AllowIndirect) {
      if (i + 1 >= To) return;
      const uint32_t offset = uint32_t{Words[i]} | uint32_t{Words[i + 1]} << 16;
      i += 2;
      size_t at = offset / 2;
      for (uint16_t k = 0; k < count && at + 1 < Words.size() && Map.size() < kMaxEntries; ++k) {
        const size_t before = Map.size();
        const size_t length = Words[at] == 0 ? 2 + size_t{Words[at + 1]} : Words[at] == 1 ? 3 : 4;
        ExpandSegments(Words, at, std::min(at + length, Words.size()), Map, false);
        if (Map.size() == before && Words[at] != 1) break;
        at += length;
      }
    } else {
      return;
    }
  }
}

std::vector<uint16_t> WordsOf(const std::vector<uint8_t>& Data) {
  std::vector<uint16_t> words(Data.size() / 2);
  for (size_t i = 0; i < words.size(); ++i) words[i] = Get16(&Data[2 * i], true);
  return words;
}

// --- the element fields of the context

void SetField(TDicomReadContext& C, const TIEDicomTags::Tag& T) {
  TDicomImage& im = C.Image;
  const uint32_t tag = TagOf(T.Group, T.Element);
  switch (tag) {
    case kDicomTransferSyntaxUID: im.TransferSyntax = Trim(std::string(T.Data.begin(), T.Data.end())); break;
    case kDicomSamplesPerPixel: im.SamplesPerPixel = IntOf(T, 0, 1); break;
    case kDicomPhotometricInterpretation: im.PhotometricInterpretation = vcl::UpperCase(Trim(std::string(T.Data.begin(), T.Data.end()))); break;
    case kDicomPlanarConfiguration: im.PlanarConfiguration = IntOf(T, 0, 0); break;
    case kDicomNumberOfFrames: im.FrameCount = std::max(IntOf(T, 0, 1), 1); break;
    case kDicomRows: im.Height = IntOf(T, 0, 0); break;
    case kDicomColumns: im.Width = IntOf(T, 0, 0); break;
    case kDicomBitsAllocated:
      im.BitsAllocated = IntOf(T, 0, 0);
      if (im.BitsStored == 0) im.BitsStored = im.BitsAllocated;
      break;
    case kDicomBitsStored:
      im.BitsStored = IntOf(T, 0, 0);
      if (im.BitsAllocated == 0) im.BitsAllocated = im.BitsStored;
      break;
    case kDicomPixelRepresentation: im.PixelRepresentation = IntOf(T, 0, 0); break;
    case kDicomSmallestImagePixelValue: im.Smallest = IntOf(T, 0, static_cast<int>(kNotGivenValue)); break;
    case kDicomLargestImagePixelValue: im.Largest = IntOf(T, 0, static_cast<int>(kNotGivenValue)); break;
    case kDicomWindowCenter: im.WindowCenter = NumberOf(T, 0, kNotGiven); break;
    case kDicomWindowWidth: im.WindowWidth = NumberOf(T, 0, kNotGiven); break;
    case kDicomRescaleIntercept: im.RescaleIntercept = NumberOf(T, 0, 0); break;
    case kDicomRescaleSlope: im.RescaleSlope = NumberOf(T, 0, 1); break;
    case kDicomRedPaletteColorLookupTableDescriptor:
    case kDicomGreenPaletteColorLookupTableDescriptor:
    case kDicomBluePaletteColorLookupTableDescriptor: {
      const int c = static_cast<int>(tag - kDicomRedPaletteColorLookupTableDescriptor);
      const int count = IntOf(T, 0, 0);
      im.PaletteEntriesCount[c] = count <= 0 ? 65536 : count;
      im.PaletteFirstMapped[c] = IntOf(T, 1, 0);
      im.PaletteDepth[c] = IntOf(T, 2, 16);
      break;
    }
    case kDicomRedPaletteColorLookupTableData:
    case kDicomGreenPaletteColorLookupTableData:
    case kDicomBluePaletteColorLookupTableData: {
      const int c = static_cast<int>(tag - kDicomRedPaletteColorLookupTableData);
      im.Map[c] = WordsOf(T.Data);
      // 8-bit entries packed two to a word, one per byte
      if (im.PaletteDepth[c] == 8 && T.Data.size() == static_cast<size_t>(im.PaletteEntriesCount[c]))
        im.Map[c].assign(T.Data.begin(), T.Data.end());
      break;
    }
    case kDicomSegmentedRedPaletteColorLookupTableData:
    case kDicomSegmentedGreenPaletteColorLookupTableData:
    case kDicomSegmentedBluePaletteColorLookupTableData: {
      const int c = static_cast<int>(tag - kDicomSegmentedRedPaletteColorLookupTableData);
      const std::vector<uint16_t> words = WordsOf(T.Data);
      im.Map[c].clear();
      ExpandSegments(words, 0, words.size(), im.Map[c], true);
      break;
    }
    default: break;
  }
}

// --- parsing

void ParseDataSet(TDicomReadContext& C, TIEDicomTags& List, int64_t End, int Depth, bool ToItemEnd);

// The items of a sequence, each a tag list of its own. A defined-length item is parsed to its end, an
// undefined-length one to its item delimiter; the sequence ends at its length, its delimiter or any other
// tag. An item that cannot be parsed is dropped and ends the sequence.
void ParseSequence(TDicomReadContext& C, TIEDicomTags::Tag& Seq, const TElementHead& H, int64_t OuterEnd,
                   int Depth, bool ImplicitLittle) {
  const bool defined = H.Length != kUndefinedLength;
  const int64_t end = defined ? H.ValuePos + H.Length : OuterEnd;
  if (Depth >= kMaxDepth) {
    C.Failed = true;
    return;
  }
  const bool implicit = C.Implicit, little = C.LittleEndian, shared = C.InsideSharedFunctional;
  if (ImplicitLittle) C.Implicit = C.LittleEndian = true;
  if (H.Tag() == kDicomSharedFunctionalGroupsSequence && Depth == 0) C.InsideSharedFunctional = true;
  while (!C.Failed && end - Pos(C) >= 8) {
    const int64_t itemStart = Pos(C);
    TElementHead item;
    if (!ReadHead(C, item)) {
      C.Failed = true;
      break;
    }
    if (item.Tag() == kDicomSequenceDelimitationItem) break;
    if (item.Tag() != kDicomItem) {
      SeekTo(C, itemStart);
      break;
    }
    Seq.Children.emplace_back();
    if (item.Length == kUndefinedLength) {
      ParseDataSet(C, Seq.Children.back(), end, Depth + 1, true);
    } else if (item.Length > end - item.ValuePos) {
      C.Failed = true;
    } else {
      ParseDataSet(C, Seq.Children.back(), item.ValuePos + item.Length, Depth + 1, false);
      if (!C.Failed) SeekTo(C, item.ValuePos + item.Length);
    }
    if (C.Failed) Seq.Children.pop_back();
  }
  C.Implicit = implicit;
  C.LittleEndian = little;
  C.InsideSharedFunctional = shared;
  // A sequence of known length goes on after a damaged item; one without a length cannot.
  if (defined && C.Failed && !C.Stop && end <= C.StreamSize) {
    C.Failed = false;
    SeekTo(C, end);
  }
}

// Reads one element whose head is parsed, adds it to List and sets its context field.
void ParseElement(TDicomReadContext& C, TIEDicomTags& List, TElementHead& H, int64_t End, int Depth) {
  const uint32_t tag = H.Tag();
  const bool dictionaryVR = H.VR.empty();
  if (dictionaryVR) {
    const char* vr = DicomDictionaryVR(H.Group, H.Element);
    H.VR = vr ? vr : "UN";
  }
  if (H.VR == "xs") H.VR = C.Image.PixelRepresentation == 1 ? "SS" : "US";
  const bool topLevel = Depth == 0;
  const bool fields = topLevel || C.InsideSharedFunctional;

  if (tag == kDicomPixelData && topLevel && (C.ImagePos < 0 || IEGlobalSettings().DICOMKeepMainImageTag())) {
    uint8_t head[4] = {};
    const bool jpeg = H.Length >= 4 && H.Length != kUndefinedLength && PeekBytes(C, head, 4) && IsJpegThumbnail(head);
    if (jpeg) {
      C.ThumbPos = H.ValuePos;
    } else if (C.ImagePos < 0) {
      C.ImagePos = H.ValuePos;
      C.ImageLength = H.Length;
      C.Image.PixelsVR = H.VR;
      if (!IEGlobalSettings().DICOMKeepMainImageTag()) {
        C.Stop = true;
        return;
      }
    }
  }

  if (H.Length == kUndefinedLength) {
    // Sequences, encapsulated pixel data (its fragments become items) and elements of unknown VR that hold
    // items; an element of unknown VR and undefined length is a sequence in implicit little-endian.
    if (!(H.VR == "SQ" || H.VR == "UN" || tag == kDicomPixelData || NextIsItem(C))) {
      C.Failed = true;
      return;
    }
    TIEDicomTags::Tag& seq = List.AddTag(H.Group, H.Element, H.VR == "UN" ? "SQ" : H.VR, nullptr, 0);
    ParseSequence(C, seq, H, End, Depth, H.VR == "UN" && !dictionaryVR);
    return;
  }
  if (H.Length > End - H.ValuePos) {
    C.Failed = true;
    return;
  }
  if (H.VR == "SQ") {
    TIEDicomTags::Tag& seq = List.AddTag(H.Group, H.Element, "SQ", nullptr, 0);
    ParseSequence(C, seq, H, End, Depth, false);
    if (!C.Failed) SeekTo(C, H.ValuePos + H.Length);
    return;
  }
  TIEDicomTags::Tag& t = List.AddTag(H.Group, H.Element, H.VR, nullptr, 0);
  t.Data.resize(H.Length);
  if (!ReadExact(C, t.Data.data(), H.Length)) {
    List.Tags(List.Count() - 1).Data.clear();
    C.Failed = true;
    return;
  }
  const int unit = VRUnit(H.VR);
  if (!C.LittleEndian && H.Group != 2 && unit > 1)
    for (size_t i = 0; i + unit <= t.Data.size(); i += unit) std::reverse(&t.Data[i], &t.Data[i] + unit);
  if (fields) SetField(C, t);
}

void ParseDataSet(TDicomReadContext& C, TIEDicomTags& List, int64_t End, int Depth, bool ToItemEnd) {
  while (!C.Stop && !C.Failed && End - Pos(C) >= 8) {
    if (Depth == 0 && !C.DataSetStarted) {
      uint8_t b[2];
      if (PeekBytes(C, b, 2) && Get16(b, true) != 2) {
        StartDataSet(C);
        End = C.StreamSize;
        if (End - Pos(C) < 8) break;
      }
    }
    const int64_t start = Pos(C);
    C.LastTagPos = start;
    TElementHead h;
    if (!ReadHead(C, h)) {
      C.Failed = true;
      break;
    }
    if (h.Group == 0xFFFE) {
      if (h.Tag() == kDicomItemDelimitationItem && ToItemEnd) return;
      if (Depth > 0) {  // a sequence's own tag: the item ends before it
        SeekTo(C, start);
        return;
      }
      continue;  // a stray delimiter at the top level
    }
    ParseElement(C, List, h, End, Depth);
  }
  if (ToItemEnd && !C.Stop) C.Failed = true;  // the item delimiter never came
}

// The first window centre and width inside the list (depth first).
void FindWindow(const TIEDicomTags& List, TDicomImage& Image, bool Found[2]) {
  for (int i = 0; i < List.Count(); ++i) {
    const TIEDicomTags::Tag& t = List.Tags(i);
    const uint32_t tag = TagOf(t.Group, t.Element);
    if (tag == kDicomWindowCenter && !Found[0]) {
      Image.WindowCenter = NumberOf(t, 0, kNotGiven);
      Found[0] = true;
    } else if (tag == kDicomWindowWidth && !Found[1]) {
      Image.WindowWidth = NumberOf(t, 0, kNotGiven);
      Found[1] = true;
    }
    for (const TIEDicomTags& child : t.Children) FindWindow(child, Image, Found);
  }
}

// The preamble test: "DICM" after 128 bytes, else the data set starts at byte 0.
void ReadHeader(TDicomReadContext& C) {
  uint8_t head[132];
  if (C.StreamSize >= 132 && PeekBytes(C, head, 132) && std::memcmp(head + 128, "DICM", 4) == 0) {
    SeekTo(C, 132);
    return;
  }
  C.Implicit = true;
}

void ReadTags(TDicomReadContext& C, TIOParams& Params) {
  C.Image.RescaleIntercept = Params.DICOM_RescaleIntercept;
  C.Image.RescaleSlope = Params.DICOM_RescaleSlope;
  C.Image.WindowCenter = Params.DICOM_WindowCenter;
  C.Image.WindowWidth = Params.DICOM_WindowWidth;
  TIEDicomTags& tags = *Params.DICOM_Tags();
  tags.Clear();
  // Without a preamble the data set (with or without a meta group) starts at once, in the encoding its first
  // element shows.
  if (C.Implicit) GuessEncoding(C);
  ParseDataSet(C, tags, C.StreamSize, 0, false);
  // The first window inside a softcopy VOI LUT sequence replaces the data set's own.
  const int voi = tags.IndexOf(kDicomSoftcopyVOILUTSequence >> 16, kDicomSoftcopyVOILUTSequence & 0xFFFF);
  if (voi >= 0) {
    bool found[2] = {false, false};
    for (const TIEDicomTags& item : tags.Tags(voi).Children) FindWindow(item, C.Image, found);
  }
}

// The fragments of frame Index of encapsulated pixel data at Pos: the Basic Offset Table item, then the
// frame's fragments. With a table, the frame runs from its offset to the next frame's (the last one to the
// sequence delimiter); without one, a single-frame image takes every fragment and frame N of several is
// fragment N. Their bytes are passed over here, and read by the frame's decoder.
bool FindFragments(TDicomReadContext& C, int64_t Pos, int Index, std::vector<TDicomExtent>& Out) {
  vcl::TStream& s = *C.Stream;
  auto readItem = [&](uint32_t& Tag, uint32_t& Length) {
    uint8_t b[8];
    if (s.Read(b, 8) != 8) return false;
    Tag = TagOf(Get16(b, C.LittleEndian), Get16(b + 2, C.LittleEndian));
    Length = Get32(b + 4, C.LittleEndian);
    return true;
  };
  s.SetPosition(Pos);
  uint32_t tag, length;
  if (!readItem(tag, length) || tag != kDicomItem || length == kUndefinedLength || length > C.StreamSize - s.Position())
    return false;
  const int64_t tableEnd = s.Position() + length;
  const uint32_t entries = std::min<uint32_t>(length / 4, static_cast<uint32_t>(C.Image.FrameCount));
  std::vector<uint32_t> offsets(entries);
  for (uint32_t& offset : offsets) {
    uint8_t b[4];
    if (s.Read(b, 4) != 4) return false;
    offset = Get32(b, C.LittleEndian);
  }
  int64_t first = tableEnd, stop = -1;  // the frame's first fragment, and what follows its last
  int skip = 0;
  const bool single = offsets.empty() && C.Image.FrameCount > 1;  // one fragment per frame
  if (!offsets.empty()) {
    if (static_cast<size_t>(Index) >= offsets.size()) return false;
    first = tableEnd + offsets[static_cast<size_t>(Index)];
    if (static_cast<size_t>(Index) + 1 < offsets.size()) stop = tableEnd + offsets[static_cast<size_t>(Index) + 1];
    if (stop >= 0 && stop <= first) return false;
  } else if (single) {
    skip = Index;
  }
  if (first > C.StreamSize - 8) return false;
  s.SetPosition(first);
  Out.clear();
  bool taken = false;
  while (stop < 0 || s.Position() < stop) {
    if (!readItem(tag, length) || tag != kDicomItem) {
      if (taken) break;  // the sequence delimiter, or the end of damaged data after the frame
      return false;
    }
    if (length == kUndefinedLength || length > C.StreamSize - s.Position()) return false;
    if (skip > 0) {
      --skip;
      s.SetPosition(s.Position() + length);
      continue;
    }
    Out.push_back({s.Position(), length});
    s.SetPosition(s.Position() + length);
    taken = true;
    if (single) break;
  }
  return taken;
}

// Where the bytes that frame Index can need end in an inflated data set: its uncompressed frames, or for
// encapsulated ones the offset table and fragments of up to four times an uncompressed frame each (what no
// coding of these syntaxes exceeds).
int64_t InflatedFrameEnd(const TDicomImage& Im, int Index) {
  const double raw = static_cast<double>(Im.Width) * Im.Height * std::max(Im.SamplesPerPixel, 1) *
                     std::max(Im.BitsAllocated, 1) / 8;
  const double frames = Index + 1.0;
  const double end = Im.PixelsLength != kUndefinedLength
                         ? Im.Pixels + std::min<double>(Im.PixelsLength, frames * raw)
                         : Im.Pixels + 16.0 + 4.0 * Im.FrameCount + frames * (4 * raw + 65536);
  return end >= 9e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(std::ceil(end));
}

// Fills the parameters and decodes the frame.
void GetImage(TDicomReadContext& C, TIEBitmap* DstBitmap, TIOParams& Params, bool ParamsOnly) {
  TDicomImage& im = C.Image;
  Params.BitsPerSample = im.BitsStored;
  Params.SamplesPerPixel = im.SamplesPerPixel;
  Params.SetWidth(im.Width);
  Params.SetHeight(im.Height);
  Params.OriginalWidth = im.Width;
  Params.OriginalHeight = im.Height;
  const bool contains = C.ImagePos >= 0 || C.ThumbPos >= 0;
  Params.SetImageCount(contains ? im.FrameCount : 0);
  Params.DICOM_RescaleIntercept = im.RescaleIntercept;
  Params.DICOM_RescaleSlope = im.RescaleSlope;
  Params.DICOM_WindowCenter = im.WindowCenter;
  Params.DICOM_WindowWidth = im.WindowWidth;
  Params.DICOM_ContainsImage = contains;
  Params.DICOM_RangeAdjusted = false;
  if (ParamsOnly) return;
  if (!DstBitmap) return Fail(C.Progress, "no bitmap to decode into");
  if (!contains) {
    DstBitmap->FreeImage(true);
    return;
  }
  const int index = std::clamp(Params.ImageIndex(), 0, std::max(im.FrameCount - 1, 0));
  im.Pixels = C.ImagePos >= 0 ? C.ImagePos : C.ThumbPos;
  im.PixelsLength = C.ImagePos >= 0 ? C.ImageLength : kUndefinedLength;
  im.LittleEndian = C.LittleEndian;
  im.Range = Params.DICOM_Range;
  if (C.Inflater) InflateUpTo(C, InflatedFrameEnd(im, index));

  // A target held in a VCL bitmap gets the picture at the end, in a format that such a bitmap holds.
  TIEBitmap separate;
  const bool vcl = DstBitmap->Location() == ieTBitmap;
  TIEBitmap& target = vcl ? separate : *DstBitmap;
  TDicomFrameSource source;
  source.StreamSize = C.StreamSize;
  source.Pixels = C.InflatedStream ? C.Stream : C.Input;
  source.PixelsBase = C.InflatedStream ? 0 : C.Base;
  source.DataSet = C.Stream;
  source.FindFragments = [&C](int Index, std::vector<TDicomExtent>& Out) {
    return FindFragments(C, C.Image.Pixels, Index, Out);
  };
  TDicomResult result;
  if (!DecodeDicomFrame(im, source, index, target, C.Progress, result)) return Abort(C.Progress);
  Params.DICOM_WindowCenter = result.WindowCenter;
  Params.DICOM_WindowWidth = result.WindowWidth;
  Params.DICOM_RangeAdjusted = result.RangeAdjusted;
  Params.DICOM_WindowCenterOffset = result.WindowCenterOffset;
  Params.BitsPerSample = result.BitsPerSample;
  if (vcl) {
    if (separate.PixelFormat() != ie1g) separate.SetPixelFormat(ie24RGB);
    DstBitmap->Assign(&separate);
  }
}

// Why a data set that describes a picture (its rows and columns) has lost its pixel data: an element that
// could not be read ended it before them, or its last bytes are a piece of an element. Null when the data set
// was read to its end, or has pixel data, or describes no picture (a structured report or a presentation
// state, which have no pixel data to lose).
const char* LostPixels(TDicomReadContext& C) {
  if (C.ImagePos >= 0 || C.ThumbPos >= 0 || C.Image.Width <= 0 || C.Image.Height <= 0) return nullptr;
  if (C.Failed) return "the data set is cut short or damaged before its pixel data";
  // Fewer bytes than an element's head are left: zeros are padding, anything else the start of an element.
  uint8_t rest[8] = {};
  const int64_t left = C.StreamSize - Pos(C);
  if (left > 0 && left < 8 && PeekBytes(C, rest, static_cast<int>(left)) &&
      std::any_of(rest, rest + left, [](uint8_t b) { return b != 0; }))
    return "the data set ends before its pixel data";
  return nullptr;
}

bool IsElementStart(const uint8_t* b, size_t Size, size_t& At, bool& Explicit, bool& Little, uint16_t& Group) {
  if (At + 8 > Size) return false;
  const uint8_t* p = b + At;
  const char vr[2] = {static_cast<char>(p[4]), static_cast<char>(p[5])};
  const bool isShort = IsShortVR(vr), isLong = IsLongVR(vr);
  Explicit = isShort || isLong;
  Little = !(p[0] == 0 && p[1] != 0);
  Group = Get16(p, Little);
  const uint16_t element = Get16(p + 2, Little);
  uint64_t length;
  size_t head = 8;
  if (isLong) {
    if (At + 12 > Size || p[6] != 0 || p[7] != 0) return false;
    length = Get32(p + 8, Little);
    head = 12;
  } else {
    length = isShort ? Get16(p + 6, Little) : Get32(p + 4, Little);
  }
  if (!Explicit && !Little) return false;  // implicit VR is little-endian only
  if (length == kUndefinedLength) {
    At += head;
    return true;
  }
  if (length > 0x10000 || (!Explicit && !DicomDictionaryVR(Group, element))) return false;
  At += head + length;
  return true;
}

}  // namespace

const char* DicomDictionaryVR(uint16_t Group, uint16_t Element) {
  const uint32_t tag = TagOf(Group, Element);
  const auto* end = std::end(kDicomDictionary);
  const auto* it = std::lower_bound(std::begin(kDicomDictionary), end, tag,
                                    [](const TDicomDictEntry& e, uint32_t t) { return e.Tag < t; });
  if (it != end && it->Tag == tag) return it->VR;
  for (const TDicomDictRange& r : kDicomDictionaryRanges)
    if (InRange(Group, r.GroupLo, r.GroupHi, r.GroupParity) &&
        InRange(Element, r.ElementLo, r.ElementHi, r.ElementParity))
      return r.VR;
  return nullptr;
}

namespace {

// The preamble's "DICM", or a bare data set, within the first 256 bytes.
bool ProbeDicomHead(const TIEProbeHead& Head) {
  const std::span<const uint8_t> h = Head.Bytes.first(std::min<size_t>(Head.Bytes.size(), 256));
  if (h.size() >= 132 && std::memcmp(h.data() + 128, "DICM", 4) == 0) return true;
  // A bare data set: two well-formed elements in the same encoding, the first of group 0002 or 0008, in
  // ascending order.
  size_t at = 0;
  bool explicit1, little1, explicit2, little2;
  uint16_t group1, group2;
  if (!IsElementStart(h.data(), h.size(), at, explicit1, little1, group1)) return false;
  if (group1 != 0x0002 && group1 != 0x0008) return false;
  const uint16_t element1 = Get16(h.data() + 2, little1);
  if (element1 > 0x0100) return false;
  if (at + 8 > h.size()) return false;
  const size_t second = at;
  if (!IsElementStart(h.data(), h.size(), at, explicit2, little2, group2)) return false;
  const uint16_t element2 = Get16(h.data() + second + 2, little2);
  return (explicit1 == explicit2 || group1 == 2) && little1 == little2 &&
         (group2 > group1 || (group2 == group1 && element2 > element1));
}

}  // namespace

bool ProbeDicom(vcl::TStream& Stream) {
  try {
    const std::vector<uint8_t> h = PeekStream(Stream, 256);
    return ProbeDicomHead({h, Stream.Size()});
  } catch (...) {
    return false;
  }
}

void DecodeDicom(vcl::TStream& Stream, TIOParams& Params, TIEBitmap* DstBitmap, bool ParamsOnly,
                 TProgressRec& Progress) {
  TDicomReadContext c;
  c.IOParams = &Params;
  c.Bitmap = DstBitmap;
  c.Progress = Progress;
  try {
    const bool relative = IEGlobalSettings().UseRelativeStreams();
    c.Input = &Stream;
    c.Base = relative ? Stream.Position() : 0;
    c.Buffered = std::make_unique<TIEBufferedReadStream>(&Stream, kBufferSize, relative);
    c.Stream = c.Buffered.get();
    c.StreamSize = c.Stream->Size();
    ReadHeader(c);
    ReadTags(c, Params);
    // Not a single element: whatever the stream holds, it is no data set.
    if (Params.DICOM_Tags()->Empty()) return Fail(c.Progress, "no data element could be read");
    // A deflated data set that goes on past the bound without pixel data: its picture is not reached.
    if (c.Inflater && c.Inflater->End() == ieieFull && c.ImagePos < 0 && c.ThumbPos < 0)
      return Fail(c.Progress, "the deflated data set goes on past 64 MiB without pixel data");
    if (const char* reason = LostPixels(c)) return Fail(c.Progress, reason);
    GetImage(c, DstBitmap, Params, ParamsOnly);
  } catch (const std::bad_alloc&) {
    Fail(c.Progress, kIENoRoomReason);
  } catch (const vcl::EStreamError&) {
    Fail(c.Progress, "the stream could not be read");
  }
}

int DicomFrameCount(vcl::TStream& Stream) {
  const TIEStreamPositionGuard guard(Stream);
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  DecodeDicom(Stream, params, nullptr, true, progress);
  return aborting ? 0 : params.ImageCount();
}

namespace {

void DecodeDicomEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                      const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  DecodeDicom(Stream, IOParams, Bitmap, Options.ParamsOnly, Progress);
}

}  // namespace

// A data set may be deflated, and its frames deflated again nowhere, so deflate bounds every coding it holds.
const TIEReaderDescriptor kDicomReader{.FileType = iftDICOM,
                                       .FullName = "DICOM Medical Image",
                                       .Extensions = "DICOM;DCM;DIC;V2",
                                       .Probe = ProbeDicomHead,
                                       .ProbeOrder = 600,
                                       .Decode = DecodeDicomEntry,
                                       .FrameCount = DicomFrameCount,
                                       .Expansion = kIEDeflateExpansion};

}  // namespace ie
