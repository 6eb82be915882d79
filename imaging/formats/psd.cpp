#include "imaging/formats/psd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "imaging/codecs/jpeg.h"
#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iebytes.h"
#include "imaging/contract/iecodings.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"

namespace ie {

namespace {

constexpr int kHeaderSize = 26;
constexpr uint32_t kSignature = 0x38425053;  // "8BPS"
constexpr uint32_t kResourceSignature = 0x3842494D;  // "8BIM"
constexpr int kBufferSize = 1 << 16;
constexpr int kLongestRun = 129;  // header byte 128: the next byte 129 times

// Colour modes.
enum : int { kBitmap = 0, kGrey = 1, kIndexed = 2, kRGB = 3, kCMYK = 4, kMultichannel = 7, kDuotone = 8, kLab = 9 };

struct TPsdHeader {
  uint16_t Version = 0;
  uint16_t Channels = 0;
  uint32_t Rows = 0, Columns = 0;
  uint16_t Depth = 0;
  uint16_t Mode = 0;

  bool Psb() const { return Version == 2; }
  bool Valid() const {
    return (Version == 1 || Version == 2) && Channels >= 1 && Channels <= 24 &&
           ((Depth >= 1 && Depth <= 16) || Depth == 32) && Mode < 10;
  }
};

bool ParseHeader(std::span<const uint8_t> Bytes, TPsdHeader& h) {
  TIEByteReader r(Bytes);
  const uint32_t signature = r.read_u32be();
  h.Version = r.read_u16be();
  r.skip(6);
  h.Channels = r.read_u16be();
  h.Rows = r.read_u32be();
  h.Columns = r.read_u32be();
  h.Depth = r.read_u16be();
  h.Mode = r.read_u16be();
  return r.Good() && signature == kSignature && h.Valid();
}

// The pixel format of a depth and colour mode; ieNull when the reader does not place such channels. Beyond
// the usual modes, 16-bit multichannel documents read as 16-bit grey and 32-bit grey ones as 16-bit grey
// through the same curve as 32-bit RGB.
TIEPixelFormat FormatOf(int Depth, int Mode) {
  switch (Depth) {
    case 1: return Mode == kBitmap ? ie1g : ieNull;
    case 8:
      switch (Mode) {
        case kGrey: case kMultichannel: case kDuotone: return ie8g;
        case kIndexed: return ie8p;
        case kRGB: return ie24RGB;
        case kCMYK: return ieCMYK;
        case kLab: return ieCIELab;
        default: return ieNull;
      }
    case 16:
      switch (Mode) {
        case kGrey: case kMultichannel: case kDuotone: return ie16g;
        case kRGB: return ie48RGB;
        case kCMYK: return ieCMYK;
        case kLab: return ieCIELab;
        default: return ieNull;
      }
    case 32: return Mode == kRGB ? ie48RGB : Mode == kGrey ? ie16g : ieNull;
    default: return ieNull;
  }
}

// The index of the merged image's first channel beyond the colour channels of a mode, which holds the
// merged transparency when the document says so; -1 when the mode has none.
int AlphaIndexOf(int Mode) {
  switch (Mode) {
    case kGrey: case kMultichannel: case kDuotone: return 1;
    case kRGB: case kLab: return 3;
    case kCMYK: return 4;
    default: return -1;
  }
}

// Colour channels a pixel format needs.
int ColourChannels(TIEPixelFormat Format) {
  switch (Format) {
    case ie24RGB: case ie48RGB: case ieCIELab: return 3;
    case ieCMYK: return 4;
    default: return 1;
  }
}

// Reads through a buffer; positions are relative to the document's first byte. A read past the end leaves
// zeros and clears Good().
class TPsdInput {
 public:
  explicit TPsdInput(vcl::TStream& Stream)
      : fRaw(Stream), fBase(Stream.Position()), fStream(&Stream, kBufferSize, true), fSize(fStream.Size()) {}

  // The stream read and the position of the document's first byte in it.
  vcl::TStream& Raw() { return fRaw; }
  int64_t Base() const { return fBase; }

  int64_t Position() { return fStream.Position(); }
  int64_t Size() const { return fSize; }
  int64_t Left() { return fSize - Position(); }
  bool Good() const { return fGood; }
  void Seek(int64_t Pos) {
    if (Pos < 0 || Pos > fSize) {
      fGood = false;
      Pos = fSize;
    }
    fStream.SetPosition(Pos);
  }
  void Skip(int64_t Count) { Seek(Position() + std::min(Count, Left() + 1)); }
  bool Read(void* Buffer, int64_t Count) {
    const int64_t got = ReadUpTo(fStream, Buffer, Count);
    if (got == Count) return true;
    std::memset(static_cast<uint8_t*>(Buffer) + got, 0, static_cast<size_t>(Count - got));
    fGood = false;
    return false;
  }
  uint64_t BigEndian(int Bytes) {
    uint8_t b[8];
    Read(b, Bytes);
    uint64_t v = 0;
    for (int i = 0; i < Bytes; ++i) v = v << 8 | b[i];
    return v;
  }
  uint8_t U8() { return static_cast<uint8_t>(BigEndian(1)); }
  uint16_t U16() { return static_cast<uint16_t>(BigEndian(2)); }
  uint32_t U32() { return static_cast<uint32_t>(BigEndian(4)); }
  int32_t S32() { return static_cast<int32_t>(U32()); }
  // A length of 32 bits in PSD, 64 in PSB.
  uint64_t Length(bool Psb) { return BigEndian(Psb ? 8 : 4); }
  // The end of a block of Length bytes from here, cut to the end of the data (or of an outer block).
  int64_t EndOf(uint64_t Length, int64_t Limit) {
    const int64_t pos = Position();
    if (pos >= Limit) return Limit;
    return Length > static_cast<uint64_t>(Limit - pos) ? Limit : pos + static_cast<int64_t>(Length);
  }

 private:
  vcl::TStream& fRaw;
  int64_t fBase;
  TIEBufferedReadStream fStream;
  int64_t fSize;
  bool fGood = true;
};

// 32-bit samples are linear light: a gamma of 563/256 (about 2.2) brings them to display values.
double Gamma32(const uint8_t* p) {
  uint32_t bits = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                  static_cast<uint32_t>(p[2]) << 8 | p[3];
  float s;
  std::memcpy(&s, &bits, 4);
  if (!(s > 0)) return 0;
  return std::pow(std::min(static_cast<double>(s), 1.0), 256.0 / 563.0);
}

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The channel that holds transparency: id -1 in a layer; in the merged image the first extra channel when the
// document marks it as transparency, or none (kNoAlpha).
constexpr int kLayerAlpha = -1, kNoAlpha = -100;

// Whether channel C lands in a bitmap of Format: a colour channel, or the transparency channel Alpha (which
// 1-bit pictures do not have; indexed ones only as layers).
bool IsAlphaChannel(TIEPixelFormat Format, int Alpha, int C) {
  return Format != ie1g && C == Alpha && (C == kLayerAlpha || Format != ie8p);
}
bool PlacesChannel(TIEPixelFormat Format, int Alpha, int C) {
  return IsAlphaChannel(Format, Alpha, C) || (C >= 0 && C < ColourChannels(Format));
}

// A sample of Depth bits (8, 16 or 32) as a byte.
uint8_t ByteOf(const uint8_t* Row, int X, int Depth) {
  switch (Depth) {
    case 8: return Row[X];
    case 16: return Row[2 * X];
    default: return static_cast<uint8_t>(Gamma32(Row + 4 * X) * 255);
  }
}

// Writes the decoded bytes of channel C of one row into a bitmap of the document's depth and mode: colour
// channels into the pixels, the transparency channel into the alpha channel.
class TChannelPlacer {
 public:
  // Alpha: the channel of transparency (kLayerAlpha, an index, or kNoAlpha); Format: the document's pixel
  // format, when the bitmap stands in for a layer read only for its transparency.
  TChannelPlacer(TIEBitmap& Bitmap, int Depth, int Alpha, TIEPixelFormat Format = ieNull)
      : fBitmap(Bitmap), fDepth(Depth), fAlpha(Alpha), fFormat(Format != ieNull ? Format : Bitmap.PixelFormat()) {}

  bool Places(int C) const { return PlacesChannel(fFormat, fAlpha, C); }

  // False when the alpha channel cannot be had.
  bool Put(int C, int Y, const uint8_t* Src) {
    const int w = fBitmap.Width();
    if (IsAlphaChannel(fFormat, fAlpha, C)) {
      TIEBitmap* alpha = fBitmap.AlphaChannel();
      if (!alpha) return false;
      PutBytes(static_cast<uint8_t*>(alpha->GetScanline(Y)), 1, Src, w);
      return true;
    }
    auto* d = static_cast<uint8_t*>(fBitmap.GetScanline(Y));
    switch (fFormat) {
      case ie1g: {
        const int n = (w + 7) / 8;
        for (int i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(~Src[i]);
        break;
      }
      case ie8g: case ie8p: PutBytes(d, 1, Src, w); break;
      case ie24RGB: PutBytes(d + 2 - C, 3, Src, w); break;
      case ieCMYK: PutBytes(d + C, 4, Src, w); break;
      case ieCIELab:
        PutBytes(d + C, 3, Src, w);
        if (C > 0)
          for (int x = 0; x < w; ++x) d[3 * x + C] = static_cast<uint8_t>(d[3 * x + C] - 128);
        break;
      case ie16g: PutWords(reinterpret_cast<uint16_t*>(d), 1, Src, w); break;
      case ie48RGB: PutWords(reinterpret_cast<uint16_t*>(d) + C, 3, Src, w); break;
      default: break;
    }
    return true;
  }

 private:
  void PutBytes(uint8_t* d, int Step, const uint8_t* Src, int W) const {
    if (fDepth == 8 && Step == 1) {
      std::memcpy(d, Src, static_cast<size_t>(W));
      return;
    }
    if (fDepth == 8) {
      for (int x = 0; x < W; ++x) d[Step * x] = Src[x];
      return;
    }
    for (int x = 0; x < W; ++x) d[Step * x] = ByteOf(Src, x, fDepth);
  }
  void PutWords(uint16_t* d, int Step, const uint8_t* Src, int W) const {
    if (fDepth == 16)
      for (int x = 0; x < W; ++x) d[Step * x] = Word(Src + 2 * x);
    else
      for (int x = 0; x < W; ++x) d[Step * x] = static_cast<uint16_t>(Gamma32(Src + 4 * x) * 65535);
  }

  TIEBitmap& fBitmap;
  int fDepth, fAlpha;
  TIEPixelFormat fFormat;
};

struct TChannelInfo {
  int Id = 0;
  uint64_t Length = 0;
};

struct TLayerRecord {
  int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
  std::vector<TChannelInfo> Channels;
  bool HasMask = false;
  int32_t MaskTop = 0, MaskLeft = 0, MaskBottom = 0, MaskRight = 0;
  uint8_t MaskDefault = 0, MaskFlags = 0;
  std::unique_ptr<TIEImageLayer> Layer, Mask;
  // A channel of the layer, or of its mask, decoded (or, reading records only, could be).
  bool LayerRead = false, MaskRead = false;

  int64_t Width() const { return int64_t{Right} - Left; }
  int64_t Height() const { return int64_t{Bottom} - Top; }
  int64_t MaskWidth() const { return int64_t{MaskRight} - MaskLeft; }
  int64_t MaskHeight() const { return int64_t{MaskBottom} - MaskTop; }
};

TIERenderOperation OperationOf(const char Key[4]) {
  static const struct {
    char Key[5];
    TIERenderOperation Operation;
  } kModes[] = {{"diff", ielSub},       {"fdiv", ielDiv},        {"mul ", ielMul},        {"lite", ielMAX},
                {"dark", ielMIN},       {"scrn", ielScreen},     {"smud", ielExclusion},  {"over", ielOverlay},
                {"hLit", ielHardLight}, {"sLit", ielXFader},     {"div ", ielColorEdge},  {"idiv", ielColorBurn},
                {"vLit", ielGlow},      {"pLit", ielEat},        {"lLit", ielStamp},      {"hue ", ielHue},
                {"sat ", ielSaturation}, {"colr", ielColor},     {"lum ", ielLuminosity}};
  for (const auto& m : kModes)
    if (std::memcmp(m.Key, Key, 4) == 0) return m.Operation;
  return ielNormal;
}

// The state of one DecodePsd call.
struct TPSDReaderContext {
  TPSDReaderContext(vcl::TStream& Stream, TIOParams& Params, TProgressRec& Progress)
      : In(Stream), Params(Params), XProgress(Progress) {}

  TPsdInput In;
  TIOParams& Params;
  TIELayerList* Layers = nullptr;
  bool LoadLayers = false;
  // The layers are listed without their pixels: channel data is checked against its rectangle, not decoded.
  bool RecordsOnly = false;
  TProgressRec& XProgress;
  int LastPercent = -1;
  TIEBitmap* MergedBitmap = nullptr;
  bool HasICC = false;
  bool ThumbnailLoaded = false;
  TPsdHeader Header;
  int TransparencyIndex = -1;
  bool HasColorMap = false;
  std::array<TRGB, 256> ColorMap{};
  // The one layer of a document read only for its transparency (the merged image is the picture).
  bool AlphaOnly = false;
  // What marks the merged image's first extra channel as its transparency: a negative layer count or a merged
  // transparency block ("Mtrn", "Mt16", "Mt32"); or the alpha identifiers resource, which gives the extra
  // channels their identifiers, 0 for the transparency (-1 without the resource).
  bool MergedTransparency = false;
  int64_t FirstAlphaIdentifier = -1;
  // The merged image's rows from the top that the data gave whole, in every channel read.
  int WholeRows = INT32_MAX;
  // Buffers of one row.
  std::vector<uint8_t> Line, Packed;

  bool Psb() const { return Header.Psb(); }

  // After each row: val / tot in percent, reported when its integer part changes. False when the caller
  // wants the read stopped.
  bool RowDone() {
    TProgressRec& p = XProgress;
    p.per2 = p.tot > 0 ? static_cast<double>(p.val) / p.tot * 100 : 100;
    bool go = true;
    if (std::trunc(p.per2) != std::trunc(p.per1)) {
      p.per1 = p.per2;
      go = ReportProgress(p, static_cast<int>(p.per1), LastPercent);
    }
    ++p.val;
    return go && !Aborted(p);
  }
};

// Bytes of one row of Width samples of Depth bits.
int64_t RowBytesOf(int64_t Width, int Depth) { return (Width * Depth + 7) / 8; }

// The fewest bytes that can code Rows rows of RowBytes bytes: raw, or PackBits after its table of counts.
int64_t LeastBytes(int Compression, int64_t Rows, int64_t RowBytes, int CountSize) {
  const int64_t perRow = Compression == 0 ? RowBytes : CountSize + 2 * ((RowBytes + 127) / 128);
  return perRow > 0 && Rows > INT64_MAX / perRow ? INT64_MAX : Rows * perRow;
}

// One row of RowBytes bytes into Line (which has kIEBlockSlack bytes more), raw or from Count PackBits bytes,
// reading no further than End; what goes beyond the row is dropped, and what is missing reads as Fill. False
// when the data ended before the row did.
bool ReadRow(TPsdInput& In, int Compression, uint32_t Count, size_t RowBytes, int64_t End,
             std::vector<uint8_t>& Packed, uint8_t* Line, uint8_t Fill = 0) {
  const int64_t left = std::max<int64_t>(0, End - In.Position());
  if (Compression == 0) {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(RowBytes), left);
    In.Read(Line, n);
    std::memset(Line + n, Fill, RowBytes - static_cast<size_t>(n));
    return n == static_cast<int64_t>(RowBytes);
  }
  const int64_t n = std::min<int64_t>(Count, left);
  Packed.resize(static_cast<size_t>(n) + kIEBlockSlack);
  In.Read(Packed.data(), n);
  TIEBlockSpanOut out{{Line, RowBytes}};
  UnpackBits(Packed.data(), static_cast<size_t>(n), out);
  if (out.Produced < RowBytes) std::memset(Line + out.Produced, Fill, RowBytes - out.Produced);
  return n == Count;
}

// Decodes one channel of Rows rows into Place(row, bytes), reading no further than End. Counts holds the
// PackBits byte count of every row (ignored for raw rows); what the data does not give reads as Fill. Whole:
// lowered to the first row that the data cut short. False when the caller stopped the read.
template <typename TPlace>
bool DecodeRows(TPSDReaderContext& Ctx, int Compression, const uint32_t* Counts, int Rows, size_t RowBytes,
                int64_t End, uint8_t Fill, int& Whole, TPlace&& Place) {
  Ctx.Line.resize(RowBytes + kIEBlockSlack);
  for (int y = 0; y < Rows; ++y) {
    if (!ReadRow(Ctx.In, Compression, Compression == 1 ? Counts[y] : 0, RowBytes, End, Ctx.Packed, Ctx.Line.data(),
                 Fill))
      Whole = std::min(Whole, y);
    if (!Place(y, Ctx.Line.data())) return false;
    if (!Ctx.RowDone()) return false;
  }
  return true;
}

// The PackBits count table of Entries rows.
bool ReadCounts(TPSDReaderContext& Ctx, int64_t Entries, int64_t End, std::vector<uint32_t>& Counts) {
  const int size = Ctx.Psb() ? 4 : 2;
  if (Entries < 0 || Entries * size > End - Ctx.In.Position()) return false;
  Counts.resize(static_cast<size_t>(Entries));
  for (auto& c : Counts) c = static_cast<uint32_t>(Ctx.In.BigEndian(size));
  return Ctx.In.Good();
}

// --- image resources

// The thumbnail: a 28-byte header (format, size, row bytes, sizes, depth, planes), then a JPEG picture, into
// EXIF_Bitmap; with GetThumbnail it is the picture read.
void ReadThumbnail(TPSDReaderContext& Ctx, const std::vector<uint8_t>& Data) {
  TIOParams& p = Ctx.Params;
  if (!p.EXIF_Bitmap) p.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  vcl::TReadOnlyMemoryStream jpeg(Data.data() + 28, static_cast<int64_t>(Data.size() - 28));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams scratch(nullptr);  // the document's own fields stay
  DecodeJpeg(jpeg, p.EXIF_Bitmap.get(), {.FinishProfile = true}, progress, scratch);
  if (aborting || p.EXIF_Bitmap->IsEmpty()) {
    p.EXIF_Bitmap.reset();
    return;
  }
  if (p.GetThumbnail() && Ctx.MergedBitmap) {
    Ctx.MergedBitmap->Assign(p.EXIF_Bitmap.get());
    Ctx.ThumbnailLoaded = true;
  }
}

void ReadResource(TPSDReaderContext& Ctx, int Id, const std::vector<uint8_t>& Data) {
  TIOParams& p = Ctx.Params;
  TIEByteReader r(Data);
  switch (Id) {
    case 1005:
      if (Data.size() > 15) {
        const uint32_t h = r.read_u32be();
        r.skip(4);
        const uint32_t v = r.read_u32be();
        p.UpdateDpi(static_cast<double>(h / 65536), static_cast<double>(v / 65536));
      }
      break;
    case 1028: p.IPTC_Info.LoadFromStandardBuffer(Data.data(), Data.size()); break;
    case 1036:
      if (Data.size() > 27) ReadThumbnail(Ctx, Data);
      break;
    case 1039:
      p.InputICCProfile()->LoadFromBuffer(Data.data(), Data.size());
      Ctx.HasICC = true;
      break;
    case 1047:
      if (Data.size() >= 2) Ctx.TransparencyIndex = r.read_u16be();
      break;
    case 1053:
      if (Data.size() >= 4) Ctx.FirstAlphaIdentifier = r.read_u32be();
      break;
    case 1057:
      if (Data.size() >= 5) p.PSD_HasMergedImage = Data[4] != 0;
      break;
    case 1058:
      // The EXIF fields only: the document's resolution stays.
      if (p.GetMetaData) p.LoadEXIFFromBuffer(Data.data(), Data.size(), false);
      break;
    case 1060: p.SetXMP_Info(std::string(Data.begin(), Data.end())); break;
    default: break;
  }
}

// Blocks of "8BIM", id, padded name, length and data; anything else ends the section.
void ReadResources(TPSDReaderContext& Ctx) {
  TPsdInput& in = Ctx.In;
  const int64_t end = in.EndOf(in.U32(), in.Size());
  std::vector<uint8_t> data;
  while (in.Good() && in.Position() < end) {
    if (in.Position() & 1) in.Skip(1);
    if (end - in.Position() < 12 || in.U32() != kResourceSignature) break;
    const int id = in.U16();
    const int nameLength = in.U8();
    in.Skip(nameLength + ((nameLength + 1) & 1));  // the length byte and the name, padded to even
    const uint32_t length = in.U32();
    if (!in.Good() || length < 1 || length > in.Left()) break;
    data.resize(length);
    in.Read(data.data(), length);
    ReadResource(Ctx, id, data);
  }
  in.Seek(end);
}

// --- layers

// The records of Count layers, each creating its layer object.
bool ReadLayerRecords(TPSDReaderContext& Ctx, int Count, int64_t End, std::vector<TLayerRecord>& Records) {
  TPsdInput& in = Ctx.In;
  const int lengthSize = Ctx.Psb() ? 8 : 4;
  constexpr int kLeastRecord = 18 + 16;  // rectangle, channel count, blend, four bytes, extra length
  if (int64_t{Count} * kLeastRecord > End - in.Position()) return false;
  Records.resize(static_cast<size_t>(Count));
  for (TLayerRecord& rec : Records) {
    rec.Top = in.S32();
    rec.Left = in.S32();
    rec.Bottom = in.S32();
    rec.Right = in.S32();
    const int channels = in.U16();
    if (int64_t{channels} * (2 + lengthSize) > End - in.Position()) return false;
    rec.Channels.resize(static_cast<size_t>(channels));
    for (TChannelInfo& ch : rec.Channels) {
      ch.Id = static_cast<int16_t>(in.U16());
      ch.Length = in.Length(Ctx.Psb());
    }
    in.Skip(4);  // blend signature
    char key[4];
    in.Read(key, 4);
    const uint8_t opacity = in.U8();
    const uint8_t clipping = in.U8();
    const uint8_t flags = in.U8();
    in.Skip(1);
    const int64_t extraEnd = in.EndOf(in.U32(), End);

    auto& layer = rec.Layer = std::make_unique<TIEImageLayer>();
    layer->PosX = rec.Left;
    layer->PosY = rec.Top;
    layer->Operation = OperationOf(key);
    layer->BlendKey.assign(key, 4);
    layer->Opacity = opacity / 255.0;
    layer->Clipped = clipping != 0;
    layer->Flags = flags;
    layer->Visible = (flags & 2) == 0;

    // Layer mask data: rectangle, default colour, flags, the rest skipped.
    const int64_t maskEnd = in.EndOf(in.U32(), extraEnd);
    if (maskEnd - in.Position() >= 18) {
      rec.HasMask = true;
      rec.MaskTop = in.S32();
      rec.MaskLeft = in.S32();
      rec.MaskBottom = in.S32();
      rec.MaskRight = in.S32();
      rec.MaskDefault = in.U8();
      rec.MaskFlags = in.U8();
    }
    in.Seek(maskEnd);
    in.Seek(in.EndOf(in.U32(), extraEnd));  // blending ranges
    // The name: a length byte and the characters, padded to a multiple of 4.
    const int nameLength = in.U8();
    std::string name(static_cast<size_t>(nameLength), '\0');
    in.Read(name.data(), std::min<int64_t>(nameLength, std::max<int64_t>(0, extraEnd - in.Position())));
    layer->Name = name.c_str();
    // Tagged blocks follow up to the end of the extra data; they are not used.
    in.Seek(extraEnd);
    if (!in.Good()) return false;
  }
  return true;
}

// A layer channel in deflate (zip) coding of Size bytes, into Rows rows of Width samples of Depth bits;
// Predicted: each row stored as differences from the sample before it (16-bit samples as words; 32-bit ones
// with their bytes split into four planes of the row first, the differences then taken over the bytes). What
// the data does not give stays 0.
bool InflateChannel(TPSDReaderContext& Ctx, int64_t Size, bool Predicted, int64_t Width, int64_t Rows, int Depth,
                    std::vector<uint8_t>& Out) {
  // The rows inflated are a buffer of the picture's size beside the layer: the pixel budget is asked first.
  if (!IEPixelsAllowed(Width * Rows)) return false;
  std::vector<uint8_t> packed(static_cast<size_t>(Size));
  if (!Ctx.In.Read(packed.data(), Size)) return false;
  const size_t rowBytes = static_cast<size_t>(RowBytesOf(Width, Depth));
  Out.assign(rowBytes * static_cast<size_t>(Rows), 0);
  IEInflateInto(packed, iedwZlib, Out);
  if (!Predicted) return true;
  const size_t w = static_cast<size_t>(Width);
  std::vector<uint8_t> planes(Depth == 32 ? rowBytes : 0);
  for (uint8_t* row = Out.data(); row < Out.data() + Out.size(); row += rowBytes) {
    if (Depth == 16) {
      for (size_t x = 1; x < w; ++x) {
        const auto v = static_cast<uint16_t>(Word(row + 2 * x) + Word(row + 2 * x - 2));
        row[2 * x] = static_cast<uint8_t>(v >> 8);
        row[2 * x + 1] = static_cast<uint8_t>(v);
      }
    } else {
      for (size_t i = 1; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - 1]);
      if (Depth == 32) {
        std::memcpy(planes.data(), row, rowBytes);
        for (size_t x = 0; x < w; ++x)
          for (size_t k = 0; k < 4; ++k) row[4 * x + k] = planes[k * w + x];
      }
    }
  }
  return true;
}

// Decodes one channel of a layer (user masks into the layer's mask layer), reading no further than End; reading
// records only, checks that the channel's data can code its rectangle and goes no further.
bool ReadLayerChannel(TPSDReaderContext& Ctx, TLayerRecord& Rec, const TChannelInfo& Ch, int64_t End,
                      std::vector<uint32_t>& Counts) {
  TPsdInput& in = Ctx.In;
  const TPsdHeader& h = Ctx.Header;
  const bool isMask = Ch.Id == -2;
  if (isMask && !Rec.HasMask) return true;
  const int64_t w = isMask ? Rec.MaskWidth() : Rec.Width(), rows = isMask ? Rec.MaskHeight() : Rec.Height();
  if (w <= 0 || rows <= 0 || w > INT32_MAX || rows > INT32_MAX || End - in.Position() < 2) return true;
  const TIEPixelFormat format = isMask ? ie8g : FormatOf(h.Depth, h.Mode);
  if (format == ieNull) return true;
  const int depth = isMask && h.Depth != 16 && h.Depth != 32 ? 8 : h.Depth;

  if (isMask && !Rec.Mask) {
    Rec.Mask = std::make_unique<TIEImageLayer>();
    Rec.Mask->IsMask = true;
    Rec.Mask->Visible = false;
    Rec.Mask->PosX = Rec.MaskLeft;
    Rec.Mask->PosY = Rec.MaskTop;
    Rec.Mask->MaskDefault = Rec.MaskDefault;
    Rec.Mask->MaskEnabled = (Rec.MaskFlags & 2) == 0;
    Rec.Mask->Name = Rec.Layer->Name;
  }
  TIEImageLayer& layer = isMask ? *Rec.Mask : *Rec.Layer;
  TIEBitmap* bitmap = layer.Bitmap.get();
  const int id = isMask ? 0 : Ch.Id;
  // A mask is a grey channel of its own; ids beyond the placed ones are passed over.
  if (!PlacesChannel(format, kLayerAlpha, id)) return true;

  const int compression = in.U16();
  if (compression > 3) return true;
  const int64_t rowBytes = RowBytesOf(w, depth);
  const int64_t left = End - in.Position();
  // A channel whose data cannot code its rectangle is damaged: nothing is allocated for it.
  if (compression >= 2 ? rows > left * kIEDeflateRatio / rowBytes
                       : LeastBytes(compression, rows, rowBytes, Ctx.Psb() ? 4 : 2) > left)
    return true;
  if (compression == 1 && !ReadCounts(Ctx, rows, End, Counts)) return true;
  // The layer (or mask) is listed once a channel gets this far: its pixels can be decoded.
  const auto listed = [&] {
    (isMask ? Rec.MaskRead : Rec.LayerRead) = true;
    layer.StoredWidth = static_cast<int>(w);
    layer.StoredHeight = static_cast<int>(rows);
    return true;
  };
  if (Ctx.RecordsOnly) return listed();
  std::vector<uint8_t> inflated;
  if (compression >= 2 && !InflateChannel(Ctx, left, compression == 3, w, rows, depth, inflated)) return true;

  if (bitmap->IsEmpty()) {
    // Only the transparency of a layer read for it alone: its colour is never looked at.
    if (!bitmap->Allocate(static_cast<int>(w), static_cast<int>(rows), Ctx.AlphaOnly ? ie1g : format, 0.0)) return true;
    if (format == ie8p && Ctx.HasColorMap)
      for (int i = 0; i < 256; ++i) bitmap->SetPalette(i, Ctx.ColorMap[static_cast<size_t>(i)]);
    listed();
  }
  TChannelPlacer target(*bitmap, depth, kLayerAlpha, format);
  const auto place = [&](int y, const uint8_t* src) { return target.Put(id, y, src); };
  int whole = INT32_MAX;  // a layer cut short keeps what decoded
  if (compression < 2)
    return DecodeRows(Ctx, compression, Counts.data(), static_cast<int>(rows), static_cast<size_t>(rowBytes), End,
                      id == kLayerAlpha ? 0xFF : 0, whole, place);
  for (int64_t y = 0; y < rows; ++y)
    if (!place(static_cast<int>(y), inflated.data() + y * rowBytes) || !Ctx.RowDone()) return false;
  return true;
}

// Layer information from the layer count on: records, then the channel data of every layer. Without a layer
// list only the count's sign is read: a negative count marks the merged image's first extra channel as its
// transparency. A document of one layer whose layers were not asked for reads that layer's transparency
// alone, which is all the load takes of it. The layer count.
int ReadLayerInfo(TPSDReaderContext& Ctx, int64_t End) {
  TPsdInput& in = Ctx.In;
  TIOParams& p = Ctx.Params;
  const int16_t signedCount = static_cast<int16_t>(in.U16());
  p.PSD_HasPremultipliedAlpha = signedCount < 0;
  Ctx.MergedTransparency |= signedCount < 0;
  const int count = in.Good() ? std::abs(int{signedCount}) : 0;
  if (count == 0 || !Ctx.Layers || (count > 1 && !Ctx.LoadLayers)) return count;
  Ctx.AlphaOnly = !Ctx.LoadLayers;

  std::vector<TLayerRecord> records;
  // Records that cannot all be read leave no layers: their channel data cannot be found.
  if (!ReadLayerRecords(Ctx, count, End, records)) return count;
  const std::string& select = p.PSD_SelectLayer;
  auto selected = [&](const TLayerRecord& r) { return select.empty() || r.Layer->Name == select; };
  int64_t total = 0;
  for (const TLayerRecord& r : records)
    if (selected(r))
      total += std::max(r.Height(), r.HasMask ? r.MaskHeight() : 0) * static_cast<int64_t>(r.Channels.size());
  Ctx.XProgress.val = 0;
  Ctx.XProgress.tot = static_cast<int32_t>(std::clamp<int64_t>(total, 0, INT32_MAX));

  std::vector<uint32_t> counts;
  bool go = true;
  for (TLayerRecord& r : records) {
    for (const TChannelInfo& ch : r.Channels) {
      const int64_t end = in.EndOf(ch.Length, End);
      if (go && selected(r) && (!Ctx.AlphaOnly || ch.Id == kLayerAlpha)) go = ReadLayerChannel(Ctx, r, ch, end, counts);
      in.Seek(end);
    }
  }
  // Layers that hold no pixels (groups, adjustments, empty layers) go, with their masks; so do masks whose
  // channel could not be read.
  for (TLayerRecord& r : records) {
    if (!r.LayerRead) continue;
    Ctx.Layers->push_back(std::move(r.Layer));
    if (r.MaskRead) Ctx.Layers->push_back(std::move(r.Mask));
  }
  return count;
}

// The layer and mask information section: its layers, and in documents of 16 or 32 bits those of its "Lr16"
// or "Lr32" block; and whether a merged transparency block marks the merged image's transparency.
void ReadLayersAndMasks(TPSDReaderContext& Ctx) {
  TPsdInput& in = Ctx.In;
  const bool psb = Ctx.Psb();
  const int64_t end = in.EndOf(in.Length(psb), in.Size());
  const int64_t infoEnd = end - in.Position() >= (psb ? 8 : 4) ? in.EndOf(in.Length(psb), end) : end;
  bool layersRead = infoEnd - in.Position() >= 2 && ReadLayerInfo(Ctx, infoEnd) > 0;
  in.Seek(infoEnd);
  // Global layer mask information, then tagged blocks.
  if (end - in.Position() >= 4) in.Seek(in.EndOf(in.U32(), end));
  while (in.Good() && end - in.Position() >= 12) {
    const uint32_t signature = in.U32();
    char key[4];
    in.Read(key, 4);
    if (signature != kResourceSignature && signature != 0x38423634) break;  // "8BIM", "8B64"
    const bool layers = std::memcmp(key, "Lr16", 4) == 0 || std::memcmp(key, "Lr32", 4) == 0 ||
                        std::memcmp(key, "Layr", 4) == 0;
    const bool wide = psb && (layers || std::memcmp(key, "Mt16", 4) == 0 || std::memcmp(key, "Mt32", 4) == 0 ||
                              std::memcmp(key, "Mtrn", 4) == 0 || std::memcmp(key, "Alph", 4) == 0 ||
                              std::memcmp(key, "FMsk", 4) == 0 || std::memcmp(key, "lnk2", 4) == 0 ||
                              std::memcmp(key, "FEid", 4) == 0 || std::memcmp(key, "FXid", 4) == 0 ||
                              std::memcmp(key, "PxSD", 4) == 0 || std::memcmp(key, "LMsk", 4) == 0);
    const uint64_t length = in.Length(wide);
    const int64_t blockEnd = in.EndOf(length, end);
    if (layers && !layersRead && blockEnd - in.Position() >= 2) layersRead = ReadLayerInfo(Ctx, blockEnd) > 0;
    if (std::memcmp(key, "Mtrn", 4) == 0 || std::memcmp(key, "Mt16", 4) == 0 || std::memcmp(key, "Mt32", 4) == 0)
      Ctx.MergedTransparency = true;
    // Blocks are padded to a multiple of 4 bytes.
    in.Seek(std::min(end, blockEnd + ((4 - static_cast<int64_t>(length % 4)) % 4)));
  }
  in.Seek(end);
}

// --- the merged image

// The merged image's channel of transparency in Format: its first extra channel when the document marks it
// so, or, without a mark, when it is the only extra channel (a multichannel document's are all colours).
int MergedAlpha(const TPSDReaderContext& Ctx, TIEPixelFormat Format) {
  const int first = AlphaIndexOf(Ctx.Header.Mode);
  if (first < 0 || Format == ie8p || Ctx.Header.Channels <= first) return kNoAlpha;
  if (Ctx.MergedTransparency) return first;
  if (Ctx.FirstAlphaIdentifier >= 0) return Ctx.FirstAlphaIdentifier == 0 ? first : kNoAlpha;
  return Ctx.Header.Channels == first + 1 && Ctx.Header.Mode != kMultichannel ? first : kNoAlpha;
}

// The merged image converted row by row into 24-bit RGB: every channel read through a cursor of its own, so
// that no picture in the file's format is held besides the result.
void ReadMergedRows(TPSDReaderContext& Ctx, TIEBitmap& Target, TIEPixelFormat Format, int Compression,
                    const std::vector<uint32_t>& Counts, int64_t DataStart) {
  TPsdInput& in = Ctx.In;
  const TPsdHeader& h = Ctx.Header;
  const int width = static_cast<int>(h.Columns), rows = static_cast<int>(h.Rows), channels = h.Channels;
  const int64_t rowBytes = RowBytesOf(h.Columns, h.Depth);
  TIEBitmap row, rgb;
  if (!Target.Allocate(width, rows, ie24RGB, channels >= ColourChannels(Format) ? -1.0 : 0.0) ||
      !row.Allocate(width, 1, Format, 0.0) || !rgb.Allocate(width, 1, ie24RGB))
    return Fail(Ctx.XProgress, kIENoRoomReason);
  if (Format == ie8p)
    for (int i = 0; i < 256; ++i) row.SetPalette(i, Ctx.ColorMap[static_cast<size_t>(i)]);
  const int alphaId = MergedAlpha(Ctx, Format);
  TChannelPlacer colours(row, h.Depth, alphaId), alpha(Target, h.Depth, alphaId);
  std::vector<std::unique_ptr<TPsdInput>> cursors(static_cast<size_t>(channels));
  int64_t offset = DataStart;
  for (int c = 0; c < channels; ++c) {
    if (colours.Places(c)) {
      in.Raw().SetPosition(in.Base() + std::min(offset, in.Size()));
      cursors[static_cast<size_t>(c)] = std::make_unique<TPsdInput>(in.Raw());
    }
    for (int y = 0; y < rows && offset < in.Size(); ++y)
      offset += Compression == 1 ? Counts[static_cast<size_t>(rows) * c + y] : rowBytes;
  }
  Ctx.Line.resize(static_cast<size_t>(rowBytes) + kIEBlockSlack);
  for (int y = 0; y < rows; ++y) {
    for (int c = 0; c < channels; ++c) {
      if (TPsdInput* cursor = cursors[static_cast<size_t>(c)].get()) {
        const uint32_t count = Compression == 1 ? Counts[static_cast<size_t>(rows) * c + y] : 0;
        const bool isAlpha = IsAlphaChannel(Format, alphaId, c);
        if (!ReadRow(*cursor, Compression, count, static_cast<size_t>(rowBytes), cursor->Size(), Ctx.Packed,
                     Ctx.Line.data(), isAlpha ? 0xFF : 0))
          Ctx.WholeRows = std::min(Ctx.WholeRows, y);
        if (!(isAlpha ? alpha.Put(c, y, Ctx.Line.data()) : colours.Put(c, 0, Ctx.Line.data())))
          return Fail(Ctx.XProgress, kIENoRoomReason);
      }
      if (!Ctx.RowDone()) return Abort(Ctx.XProgress);
    }
    if (Format == ie8p && Ctx.TransparencyIndex >= 0 && Ctx.TransparencyIndex < 256) {
      TIEBitmap* a = Target.AlphaChannel();
      if (!a) return Fail(Ctx.XProgress, kIENoRoomReason);
      const auto* s = static_cast<const uint8_t*>(row.GetScanline(0));
      auto* d = static_cast<uint8_t*>(a->GetScanline(y));
      for (int x = 0; x < width; ++x) d[x] = s[x] == Ctx.TransparencyIndex ? 0 : 255;
    }
    rgb.CopyAndConvertFormat(&row);
    std::memcpy(Target.GetScanline(y), rgb.GetScanline(0), static_cast<size_t>(width) * 3);
  }
}

// RowByRow: converted to 24-bit RGB while read; otherwise in the file's format.
void ReadMergedImage(TPSDReaderContext& Ctx, TIEBitmap& Target, bool RowByRow) {
  TPsdInput& in = Ctx.In;
  const TPsdHeader& h = Ctx.Header;
  const TIEPixelFormat format = FormatOf(h.Depth, h.Mode);
  if (format == ieNull)
    return Fail(Ctx.XProgress, std::to_string(h.Depth) + "-bit documents of mode " + std::to_string(h.Mode) +
                                   " are not read");
  const int compression = in.U16();
  if (!in.Good()) return Fail(Ctx.XProgress, "the document ends before its merged image");
  if (compression > 1) return Fail(Ctx.XProgress, "merged image compression " + std::to_string(compression) + " is not read");
  const int64_t rows = h.Rows, channels = h.Channels, rowBytes = RowBytesOf(h.Columns, h.Depth);
  const int countSize = Ctx.Psb() ? 4 : 2;
  // A picture that the data left could not code even at the best ratio is refused before allocation.
  if (LeastBytes(compression, rows * channels, rowBytes, countSize) > in.Left())
    return Fail(Ctx.XProgress, "the merged image declares " + std::to_string(h.Columns) + " x " + std::to_string(rows) +
                                   " x " + std::to_string(channels) + " from " + std::to_string(in.Left()) + " bytes");
  std::vector<uint32_t> counts;
  if (compression == 1 && !ReadCounts(Ctx, rows * channels, in.Size(), counts))
    return Fail(Ctx.XProgress, "the merged image's row counts are cut short");
  Ctx.XProgress.val = 0;
  Ctx.XProgress.tot = static_cast<int32_t>(std::min<int64_t>(rows * channels, INT32_MAX));
  if (RowByRow && format != ie1g && format != ie24RGB)
    return ReadMergedRows(Ctx, Target, format, compression, counts, in.Position());
  const bool allColours = channels >= ColourChannels(format);
  if (!Target.Allocate(static_cast<int>(h.Columns), static_cast<int>(h.Rows), format, allColours ? -1.0 : 0.0))
    return Fail(Ctx.XProgress, kIENoRoomReason);
  if (format == ie8p) {
    for (int i = 0; i < 256; ++i) Target.SetPalette(i, Ctx.ColorMap[static_cast<size_t>(i)]);
    Ctx.Params.InitColorMap(256, Ctx.ColorMap.data());
  }
  const int alphaId = MergedAlpha(Ctx, format);
  TChannelPlacer placer(Target, h.Depth, alphaId);
  for (int c = 0; c < channels; ++c) {
    const uint32_t* table = compression == 1 ? counts.data() + rows * c : nullptr;
    if (!placer.Places(c)) {
      // Channels that are not placed are passed over.
      int64_t skip = 0;
      for (int64_t y = 0; y < rows; ++y) skip += compression == 1 ? table[y] : rowBytes;
      in.Skip(skip);
      for (int64_t y = 0; y < rows; ++y)
        if (!Ctx.RowDone()) return Abort(Ctx.XProgress);
      continue;
    }
    if (!DecodeRows(Ctx, compression, table, static_cast<int>(rows), static_cast<size_t>(rowBytes), in.Size(),
                    c == alphaId ? 0xFF : 0, Ctx.WholeRows, [&](int y, const uint8_t* src) { return placer.Put(c, y, src); }))
      return Abort(Ctx.XProgress);
  }
  // An indexed picture's transparent index.
  if (format == ie8p && Ctx.TransparencyIndex >= 0 && Ctx.TransparencyIndex < 256) {
    TIEBitmap* alpha = Target.AlphaChannel();
    if (!alpha) return Fail(Ctx.XProgress, kIENoRoomReason);
    for (int y = 0; y < Target.Height(); ++y) {
      const auto* s = static_cast<const uint8_t*>(Target.GetScanline(y));
      auto* a = static_cast<uint8_t*>(alpha->GetScanline(y));
      for (int x = 0; x < Target.Width(); ++x) a[x] = s[x] == Ctx.TransparencyIndex ? 0 : 255;
    }
  }
}

// --- colour

// Without NativePixelFormat every bitmap but a 1-bit one becomes 24-bit RGB: through the document's profile
// when colour management is on and the profile can be used, else by the pixel-format conversion. Whether the
// profile is used is decided once for all of them, since converting through it marks it applied.
bool ColourManaged(TPSDReaderContext& Ctx) {
  TIOParams& p = Ctx.Params;
  TIEICC* input = Ctx.HasICC ? p.InputICCProfile() : nullptr;
  return input && IEGlobalSettings().EnableCMS() && input->IsValid() && !input->IsApplied() &&
         p.OutputICCProfile()->IsValid();
}

// A 24-bit RGB bitmap through the profiles, row by row in place; the transform is freed (the profile is then
// applied).
bool TransformRows(TIEICC& Input, TIEBitmap& Bitmap, const TIEICC* Output) {
  bool ok = true;
  for (int y = 0; ok && y < Bitmap.Height(); ++y) {
    void* row = Bitmap.GetScanline(y);
    ok = row && Input.Transform(Output, iecmsBGR, iecmsBGR, 0, 0, row, row, Bitmap.Width());
  }
  Input.FreeTransform();
  return ok;
}

void ConvertColours(TPSDReaderContext& Ctx, const std::vector<TIEBitmap*>& Bitmaps) {
  TIOParams& p = Ctx.Params;
  if (p.NativePixelFormat) {
    if (Ctx.HasICC)
      for (TIEBitmap* b : Bitmaps) b->ColorProfile().Assign(p.InputICCProfile());
    return;
  }
  TIEICC* input = Ctx.HasICC ? p.InputICCProfile() : nullptr;
  const bool managed = ColourManaged(Ctx);
  for (TIEBitmap* b : Bitmaps) {
    if (b->PixelFormat() == ie1g || b->IsEmpty()) continue;
    if (managed && b->PixelFormat() == ie24RGB && TransformRows(*input, *b, p.OutputICCProfile())) continue;
    if (managed && b->PixelFormat() != ie8p && b->PixelFormat() != ie24RGB &&
        input->ConvertBitmap(b, ie24RGB, p.OutputICCProfile()))
      continue;
    if (b->PixelFormat() != ie24RGB) b->SetPixelFormat(ie24RGB);
  }
}

void DecodePsdEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  DecodePsd(Stream, Options.ParamsOnly ? nullptr : Bitmap, IOParams, nullptr, false, Progress);
}

// The document read as the context's layer settings ask, the merged image into Bitmap (may be null).
void ReadDocument(TPSDReaderContext& Ctx, TIEBitmap* Bitmap) {
  TIOParams& IOParams = Ctx.Params;
  TProgressRec& Progress = Ctx.XProgress;
  TIELayerList* Layers = Ctx.Layers;
  TPsdInput& in = Ctx.In;
  uint8_t header[kHeaderSize];
  if (!in.Read(header, kHeaderSize)) return Fail(Progress, "the header is cut short");
  if (!ParseHeader(header, Ctx.Header) || Ctx.Header.Rows > INT32_MAX || Ctx.Header.Columns > INT32_MAX) {
    const TPsdHeader& bad = Ctx.Header;
    return Fail(Progress, "the header declares version " + std::to_string(bad.Version) + ", " +
                              std::to_string(bad.Channels) + " channels, " + std::to_string(bad.Columns) + " x " +
                              std::to_string(bad.Rows) + ", depth " + std::to_string(bad.Depth) + ", mode " +
                              std::to_string(bad.Mode));
  }
  const TPsdHeader& h = Ctx.Header;

  // A bitmap kept in a TBitmap cannot hold every format: the merged image is read aside.
  std::unique_ptr<TIEBitmap> aside;
  if (Bitmap && Bitmap->Location() == ieTBitmap) aside = std::make_unique<TIEBitmap>();
  Ctx.MergedBitmap = aside ? aside.get() : Bitmap;

  IOParams.SetImageCount(1);
  IOParams.SetWidth(static_cast<int>(h.Columns));
  IOParams.SetHeight(static_cast<int>(h.Rows));
  IOParams.OriginalWidth = static_cast<int>(h.Columns);
  IOParams.OriginalHeight = static_cast<int>(h.Rows);
  IOParams.BitsPerSample = h.Depth;
  IOParams.SamplesPerPixel = h.Channels;
  IOParams.PSD_LargeDocumentFormat = h.Psb();
  IOParams.PSD_HasMergedImage = true;
  IOParams.PSD_HasPremultipliedAlpha = false;
  IOParams.UpdateDpi(96, 96);

  // Colour mode data: the palette of an indexed document, 256 reds, greens and blues.
  const int64_t modeEnd = in.EndOf(in.U32(), in.Size());
  if (modeEnd - in.Position() == 768) {
    uint8_t map[768];
    in.Read(map, 768);
    for (int i = 0; i < 256; ++i) Ctx.ColorMap[static_cast<size_t>(i)] = CreateRGB(map[i], map[256 + i], map[512 + i]);
    Ctx.HasColorMap = true;
  }
  in.Seek(modeEnd);
  ReadResources(Ctx);
  if (!in.Good()) return Fail(Progress, "the document ends in its image resources");

  // Without a merged image the layers are the picture; a selected layer is read whatever was asked.
  if ((!IOParams.PSD_HasMergedImage && !Ctx.ThumbnailLoaded) || !IOParams.PSD_SelectLayer.empty())
    Ctx.LoadLayers = true;
  // A thumbnail read as the picture leaves the layers alone.
  if (Ctx.ThumbnailLoaded) Ctx.Layers = nullptr;
  ReadLayersAndMasks(Ctx);

  const bool layersRead = Ctx.LoadLayers && Layers && !Layers->empty();
  if (Ctx.MergedBitmap && !layersRead && !Ctx.ThumbnailLoaded && IOParams.PSD_SelectLayer.empty())
    ReadMergedImage(Ctx, *Ctx.MergedBitmap, !IOParams.NativePixelFormat && !ColourManaged(Ctx));
  if (Aborted(Progress)) return;

  std::vector<TIEBitmap*> bitmaps;
  if (Layers)
    for (auto& l : *Layers)
      if (!l->IsMask) bitmaps.push_back(l->Bitmap.get());
  if (Ctx.MergedBitmap && !Ctx.MergedBitmap->IsEmpty()) bitmaps.push_back(Ctx.MergedBitmap);
  ConvertColours(Ctx, bitmaps);
  // A merged image that the data cut short keeps what decoded (opaque where its transparency is missing),
  // but the read failed.
  if (Ctx.WholeRows < static_cast<int>(h.Rows)) {
    IOParams.DecodedRows = Ctx.WholeRows;
    return Fail(Progress, "the merged image is cut short after row " + std::to_string(Ctx.WholeRows));
  }
  if (aside) {
    if (!aside->IsEmpty() && aside->PixelFormat() != ie1g && aside->PixelFormat() != ie8p &&
        aside->PixelFormat() != ie8g && aside->PixelFormat() != ie24RGB)
      aside->SetPixelFormat(ie24RGB);
    if (!aside->IsEmpty()) Bitmap->Assign(aside.get());
  }
}

// Reads through a context that Setup prepares; running out of memory fails the read.
template <typename TSetup>
void Read(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress, TSetup&& Setup) {
  try {
    ReportProgress(Progress, 0);
    TPSDReaderContext ctx(Stream, IOParams, Progress);
    Setup(ctx);
    ReadDocument(ctx, Bitmap);
  } catch (const std::bad_alloc&) {
    Fail(Progress, kIENoRoomReason);
  }
}

}  // namespace

bool ProbePsd(vcl::TStream& Stream) {
  try {
    TPsdHeader h;
    return ParseHeader(PeekStream(Stream, kHeaderSize), h);
  } catch (...) {
    return false;
  }
}

void DecodePsd(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TIELayerList* Layers, bool LoadLayers,
               TProgressRec& Progress) {
  Read(Stream, Bitmap, IOParams, Progress, [&](TPSDReaderContext& Ctx) {
    Ctx.Layers = Layers;
    Ctx.LoadLayers = LoadLayers;
  });
}

void ReadPsdLayerRecords(vcl::TStream& Stream, TIOParams& IOParams, TIELayerList& Layers, TProgressRec& Progress) {
  Read(Stream, nullptr, IOParams, Progress, [&](TPSDReaderContext& Ctx) {
    Ctx.Layers = &Layers;
    Ctx.LoadLayers = true;
    Ctx.RecordsOnly = true;
  });
}

const TIEReaderDescriptor kPsdReader{.FileType = iftPSD,
                                     .FullName = "Photoshop PSD",
                                     .Extensions = "PSD;PSB",
                                     .Probe = [](const TIEProbeHead& Head) {
                                       TPsdHeader h;
                                       return ParseHeader(Head.Bytes, h);
                                     },
                                     .ProbeOrder = 1700,
                                     .Decode = DecodePsdEntry,
                                     .Expansion = IERunLengthExpansion(kLongestRun, 2, 8)};

}  // namespace ie
