// Windows and OS/2 device-independent bitmaps.
//
// A file starts with a 14-byte file header ("BM", file size, offset of the pixel data). The info header that
// follows gives its own size in its first four bytes: 12 is the OS/2 1.x core header (16-bit sizes, palette
// entries of 3 bytes), every other size the Windows layout (signed 32-bit sizes, a negative height for rows
// stored top-down, compression, resolution, colours used, palette entries of 4 bytes; the headers of 52, 56,
// 108 and 124 bytes hold bit-field masks at offset 40). Then come the palette, three bit-field masks when
// the header holds none, and the pixel rows, each padded to a multiple of 4 bytes. RLE8 and RLE4 data is a
// sequence of byte pairs: a run (count, value) or an escape (0, code): end of line, end of bitmap, delta, or
// a literal of count pixels padded to an even number of bytes. Icons and cursors hold the info header
// without a file header.
//
// An OS/2 bitmap array ("BA") chains several bitmaps, usually one per display: each array header (14 bytes:
// "BA", its size, the offset of the next array header, the display's width and height) is followed by an
// ordinary file header and bitmap. All offsets there count from the start of the file, and the file header's
// size field holds the header's size rather than the file's.
#include "imaging/formats/bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iebytes.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/ierowops.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

constexpr uint16_t kSignature = 0x4D42;       // "BM"
constexpr uint16_t kArraySignature = 0x4142;  // "BA"
constexpr int64_t kFileHeaderSize = 14;
constexpr int64_t kArrayHeaderSize = 14;
constexpr int kMaxArrayEntries = 1024;  // a chain beyond this is cut; real arrays hold a bitmap per display
constexpr uint32_t kCoreHeaderSize = 12;
constexpr size_t kHeaderArea = 64;  // every field the reader uses lies in the first 64 bytes of an info header

constexpr int64_t kRowChunk = 4096;  // rows narrower than this are read several at a time

constexpr uint32_t kRGB = 0, kRLE8 = 1, kRLE4 = 2, kBitFields = 3, kJPEG = 4, kPNG = 5;

// A header that promises far more than the stream holds is refused before memory is spent on it:
// uncompressed pixel data must be present for at least a quarter of its bytes, run-length data may stand
// for at most 1024 pixels per byte of codes. Pictures under 16 MiB (of data, or of pixels) are always
// decoded; whatever the stream lacks reads as zeros.
constexpr int64_t kAlwaysDecoded = int64_t{16} << 20;
constexpr int64_t kMinPresentShare = 4;
constexpr int64_t kMaxPixelsPerCodeByte = 1024;

constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};

// The positions of the array headers of the bitmap array at Start, which begins with one. The chain ends at
// a next offset of 0, at one that does not lead forward or leaves the stream, and at a header that is not an
// array header. The stream position is left anywhere.
std::vector<int64_t> ArrayEntries(vcl::TStream& Stream, int64_t Start) {
  std::vector<int64_t> entries{Start};
  const int64_t size = Stream.Size();
  while (static_cast<int>(entries.size()) < kMaxArrayEntries) {
    std::array<uint8_t, kArrayHeaderSize> bytes{};
    Stream.SetPosition(entries.back());
    ReadUpTo(Stream, bytes.data(), kArrayHeaderSize);
    TIEByteReader r(bytes);
    r.skip(6);
    const int64_t next = Start + r.read_u32le();
    if (next <= entries.back() || next + kArrayHeaderSize > size) break;
    Stream.SetPosition(next);
    std::array<uint8_t, 2> type{};
    if (ReadUpTo(Stream, type.data(), 2) != 2 || TIEByteReader(type).read_u16le() != kArraySignature) break;
    entries.push_back(next);
  }
  return entries;
}

bool Plausible(int64_t Declared, int64_t Present, int64_t Ratio) {
  return Declared >= 0 && (Declared <= kAlwaysDecoded || Declared / Ratio <= Present);
}

// One channel of a bit-field pixel: the mask's lowest set bit and the run of set bits from there up.
struct TChannel {
  uint32_t Mask = 0;
  int Shift = 0, Width = 0;

  TChannel() = default;
  explicit TChannel(uint32_t mask) : Mask(mask) {
    if (mask == 0) return;
    Shift = std::countr_zero(mask);
    Width = std::countr_one(mask >> Shift);
  }
  // The field scaled to 8 bits: a wide field keeps its top 8 bits, a narrow one is moved up (not replicated),
  // so 5 bits give 0..248. Bits of a broken mask above its first run saturate at 255.
  uint8_t Value(uint32_t p) const {
    const uint64_t v = (p & Mask) >> Shift;
    const uint64_t s = Width > 8 ? v >> (Width - 8) : v << (8 - Width);
    return static_cast<uint8_t>(std::min<uint64_t>(s, 255));
  }
};

struct TInfoHeader {
  uint32_t Size = 0;
  int64_t Width = 0, Height = 0;
  int BitCount = 0;
  uint32_t Compression = kRGB, ColorsUsed = 0;
  int32_t XPelsPerMeter = 0, YPelsPerMeter = 0;
  std::array<uint32_t, 4> Masks{};  // red, green, blue, alpha

  bool Core() const { return Size == kCoreHeaderSize; }
  // Headers that carry the bit-field masks themselves (52 bytes: red, green and blue only).
  bool MasksInHeader() const { return Size == 52 || AlphaInHeader(); }
  bool AlphaInHeader() const { return Size == 56 || Size == 108 || Size == 124; }
};

TIOBMPVersion VersionOf(uint32_t HeaderSize) {
  switch (HeaderSize) {
    case 12: return ioBMP_BMOS2V1;
    case 40: return ioBMP_BM3;
    case 64: return ioBMP_BMOS2V2;
    case 56: return ioBMP_V3;
    case 108: return ioBMP_V4;
    case 124: return ioBMP_V5;
    default: return ioBMP_BM;
  }
}


template <int Bits>
void IndicesToRGB(const uint8_t* Src, TRGB* Dst, int Width, const std::array<TRGB, 256>& Lut) {
  for (int x = 0; x < Width; ++x) Dst[x] = Lut[IndexAt<Bits>(Src, x)];
}

class TBmpDecoder {
 public:
  TBmpDecoder(vcl::TStream& Stream, TIEBitmap* Bitmap, int64_t BlockSize, TIOParams& Params,
              TProgressRec& Progress, std::unique_ptr<TIEMask>& AlphaMask, bool IgnoreAlpha)
      : fStream(Stream),
        fBitmap(Bitmap),
        fBlockSize(BlockSize),
        fParams(Params),
        fProgress(Progress),
        fAlphaMask(AlphaMask),
        fIgnoreAlpha(IgnoreAlpha) {}

  // False when the read failed.
  bool Run(bool Preview, bool Headerless);

 private:
  int64_t ReadUpTo(void* Buffer, int64_t Count) { return ie::ReadUpTo(fStream, Buffer, Count); }
  bool ReadHeaders(bool Headerless);
  void ReadInfoHeader(uint32_t Size);
  void ReadPalette();
  void ChooseMasks();
  bool Decodable() const;
  TIEPixelFormat TargetFormat() const;
  bool Allocate();
  // Records why the read fails; false.
  bool Refuse(const std::string& Reason) {
    Fail(fProgress, Reason);
    return false;
  }
  bool Report(int64_t RowsDone) {
    return ReportProgress(fProgress, static_cast<int>(static_cast<double>(RowsDone) * fProgress.per1), fLastPercent);
  }
  int ImageRow(int64_t StoredRow) const {
    return static_cast<int>(fTopDown ? StoredRow : fHeight - 1 - StoredRow);
  }
  const uint8_t* NextStoredRow(int64_t StoredRow, uint8_t* Dst, int64_t Room, bool& Whole);
  bool DecodeUncompressed();
  bool DecodeRle();
  bool Truncated(int64_t Rows);
  void EmitIndices(int64_t StoredRow, const uint8_t* Indices);
  void ConvertRow(const uint8_t* Src, uint8_t* Dst, int Row);
  void Convert16(const uint8_t* Src, uint8_t* Dst);
  void Convert32(const uint8_t* Src, uint8_t* Dst, int Row);
  void FinishAlpha();

  vcl::TStream& fStream;
  TIEBitmap* fBitmap;
  int64_t fBlockSize;
  TIOParams& fParams;
  TProgressRec& fProgress;
  std::unique_ptr<TIEMask>& fAlphaMask;
  bool fIgnoreAlpha;

  int64_t fStart = 0;
  uint32_t fDataOffset = 0;
  int64_t fDataLength = 0;  // of compressed data, within the stream
  TInfoHeader fHeader;
  int fWidth = 0, fHeight = 0;
  bool fTopDown = false;
  bool fNative = false;
  std::array<TRGB, 256> fLut{};  // colour of every index; indices beyond the colour map are black
  std::optional<TIEPaletteLut> fWideLut;  // fLut for the row kernel, made once the colours are known
  TChannel fRed, fGreen, fBlue, fAlpha;
  bool fAlphaIgnored = false;  // the header has no alpha mask to honour
  bool fInvert = false;        // 1 bit, palette white then black
  int64_t fStride = 0;
  std::vector<uint8_t> fRow;  // stored rows read ahead, or the row being converted
  int64_t fRowPos = 0;        // bytes of fRow handed out
  int64_t fRowFill = 0;       // bytes of fRow that the stream gave
  TIEPixelFormat fFormat = ieNull;  // what the bitmap holds after allocation
  uint8_t* fMaskRow = nullptr;
  uint32_t fAlphaOr = 0, fAlphaAnd = 0xFF;
  int fLastPercent = -1;
};

bool TBmpDecoder::Run(bool Preview, bool Headerless) {
  if (!ReadHeaders(Headerless)) return false;
  // An empty picture is described but cannot be loaded.
  if (fWidth == 0 || fHeight == 0)
    return Preview || Refuse("declares an empty picture of " + std::to_string(fWidth) + " x " + std::to_string(fHeight));
  if (Preview) return true;
  if (!Decodable())
    return Refuse(std::to_string(fHeader.BitCount) + " bits per pixel with compression " +
                  std::to_string(fHeader.Compression) + " is not read");
  if (!Allocate()) return false;
  fProgress.per1 = 100.0 / fHeight;
  const bool rle = fHeader.Compression == kRLE8 || fHeader.Compression == kRLE4;
  return rle ? DecodeRle() : DecodeUncompressed();
}

bool TBmpDecoder::ReadHeaders(bool Headerless) {
  fStart = fStream.Position();
  const int64_t streamSize = fStream.Size();
  uint16_t type = kSignature;
  int count = 1;
  std::array<uint8_t, kFileHeaderSize> bytes{};
  const auto readFileHeader = [&] {
    ReadUpTo(bytes.data(), kFileHeaderSize);
    TIEByteReader r(bytes);
    type = r.read_u16le();
    r.skip(8);  // the file size (often wrong) and two reserved words
    fDataOffset = r.read_u32le();
  };
  if (!Headerless) readFileHeader();
  if (!Headerless && type == kArraySignature) {
    // The bitmap of the array that ImageIndex selects (the last one for an index beyond them).
    const std::vector<int64_t> entries = ArrayEntries(fStream, fStart);
    count = static_cast<int>(entries.size());
    fParams.SetImageIndex(std::clamp(fParams.ImageIndex(), 0, count - 1));
    fStream.SetPosition(entries[static_cast<size_t>(fParams.ImageIndex())] + kArrayHeaderSize);
    readFileHeader();
  }
  if (type != kSignature) return Refuse("no bitmap signature");

  const int64_t headerPos = fStream.Position();
  std::array<uint8_t, 4> sizeBytes{};
  ReadUpTo(sizeBytes.data(), 4);
  const uint32_t headerSize = TIEByteReader(sizeBytes).read_u32le();
  if (headerSize > streamSize)
    return Refuse("an info header of " + std::to_string(headerSize) + " bytes in a file of " +
                  std::to_string(streamSize));
  fStream.SetPosition(headerPos);

  fParams.FreeColorMap();
  ReadInfoHeader(headerSize);
  if (fHeader.Height == INT32_MIN) return Refuse("declares a height of -2147483648");
  fWidth = static_cast<int>(fHeader.Width);
  fHeight = static_cast<int>(fHeader.Height < 0 ? -fHeader.Height : fHeader.Height);
  fTopDown = fHeader.Height < 0;
  fParams.BMP_Version = VersionOf(fHeader.Size);
  fParams.SetWidth(fWidth);
  fParams.SetHeight(fHeight);
  fParams.OriginalWidth = fWidth;
  fParams.OriginalHeight = fHeight;
  if (fHeader.Core())
    fParams.UpdateDpi(0, 0);
  else
    fParams.UpdateDpi(fHeader.XPelsPerMeter / 100.0 * 2.54, fHeader.YPelsPerMeter / 100.0 * 2.54);
  ReadPalette();
  ChooseMasks();

  const int bits = fHeader.BitCount;
  if (bits > 32) return Refuse("declares " + std::to_string(bits) + " bits per pixel");
  fParams.SetImageCount(count);
  if (fHeader.Compression == kRGB || fHeader.Compression == kBitFields)
    fParams.BMP_Compression = ioBMP_UNCOMPRESSED;
  else if (fHeader.Compression == kRLE8 || fHeader.Compression == kRLE4)
    fParams.BMP_Compression = ioBMP_RLE;
  switch (bits) {
    case 1: case 4: case 8:
      fParams.BitsPerSample = bits;
      fParams.SamplesPerPixel = 1;
      break;
    case 16: fParams.BitsPerSample = 5; fParams.SamplesPerPixel = 3; break;
    case 24: fParams.BitsPerSample = 8; fParams.SamplesPerPixel = 3; break;
    case 32: fParams.BitsPerSample = 8; fParams.SamplesPerPixel = 4; break;
    default: break;
  }

  // Pixel data said to start past the end of the stream is a damaged file, not a black picture (a file cut
  // where its pixels begin still loads, as every cut file does).
  if (fStart + fDataOffset > streamSize)
    return Refuse("the pixels start at byte " + std::to_string(fDataOffset) + ", past the end of the file");
  if (fDataOffset != 0 && fStream.Position() != fStart + fDataOffset) fStream.SetPosition(fStart + fDataOffset);
  // Run-length codes go on to the end of the block, or of the stream: the file and image sizes of the headers
  // are often wrong, and the codes end themselves.
  const int64_t pos = fStream.Position();
  fDataLength = std::max<int64_t>(streamSize - pos, 0);
  if (fBlockSize > 0) fDataLength = std::clamp<int64_t>(fBlockSize - (pos - fStart), 0, fDataLength);
  return true;
}

void TBmpDecoder::ReadInfoHeader(uint32_t Size) {
  fHeader.Size = Size;
  std::array<uint8_t, kHeaderArea> area{};
  const uint32_t want = std::min<uint32_t>(Size, kHeaderArea);
  ReadUpTo(area.data(), want);
  if (Size > want) fStream.Seek(Size - want, vcl::soCurrent);

  TIEByteReader r(area);
  r.seek(4);
  if (fHeader.Core()) {
    fHeader.Width = r.read_u16le();
    fHeader.Height = r.read_u16le();
    r.skip(2);  // planes
    fHeader.BitCount = r.read_u16le();
    return;
  }
  fHeader.Width = static_cast<int32_t>(r.read_u32le());
  fHeader.Height = static_cast<int32_t>(r.read_u32le());
  r.skip(2);  // planes
  fHeader.BitCount = r.read_u16le();
  fHeader.Compression = r.read_u32le();
  r.skip(4);  // image size
  fHeader.XPelsPerMeter = static_cast<int32_t>(r.read_u32le());
  fHeader.YPelsPerMeter = static_cast<int32_t>(r.read_u32le());
  fHeader.ColorsUsed = r.read_u32le();
  r.skip(4);  // colours important
  for (uint32_t& m : fHeader.Masks) m = r.read_u32le();
}

void TBmpDecoder::ReadPalette() {
  const int bits = fHeader.BitCount;
  int64_t count = 0;
  int entrySize = 4;
  if (fHeader.Core()) {
    if (bits <= 8) count = int64_t{1} << bits;
    entrySize = 3;
  } else {
    count = fHeader.ColorsUsed > 256 ? 0 : fHeader.ColorsUsed;
    if (count == 0 && bits <= 8) count = int64_t{1} << bits;
    if (bits > 8) count = 0;
  }
  if (count <= 0) return;
  std::vector<uint8_t> bytes(static_cast<size_t>(count * entrySize), 0);
  ReadUpTo(bytes.data(), static_cast<int64_t>(bytes.size()));
  fParams.InitColorMap(static_cast<int>(count), nullptr);
  TRGB* map = fParams.ColorMap();
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* e = &bytes[static_cast<size_t>(i * entrySize)];
    map[i] = TRGB{e[0], e[1], e[2]};
    fLut[static_cast<size_t>(i)] = map[i];
  }
}

void TBmpDecoder::ChooseMasks() {
  const int bits = fHeader.BitCount;
  std::array<uint32_t, 4> m{};
  if (bits == 16) {
    m = {0x7C00, 0x03E0, 0x001F, 0};
  } else if (bits == 32) {
    m = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  }
  if (fHeader.Compression == kBitFields && (bits == 16 || bits == 32)) {
    if (fHeader.MasksInHeader()) {
      m = fHeader.Masks;
    } else {
      std::array<uint8_t, 12> bytes{};
      ReadUpTo(bytes.data(), 12);
      TIEByteReader r(bytes);
      for (int i = 0; i < 3; ++i) m[static_cast<size_t>(i)] = r.read_u32le();
    }
    if (!fHeader.AlphaInHeader()) {
      m[3] = 0;
      fAlphaIgnored = true;
    }
  }
  fRed = TChannel(m[0]);
  fGreen = TChannel(m[1]);
  fBlue = TChannel(m[2]);
  fAlpha = TChannel(m[3]);
}

// The combinations with a defined pixel layout; any other (2 bits per pixel, embedded JPEG or PNG data,
// run-length codes on a depth they do not fit) is refused rather than loaded as a blank picture.
bool TBmpDecoder::Decodable() const {
  const uint32_t c = fHeader.Compression;
  switch (fHeader.BitCount) {
    case 1: return c == kRGB;
    case 4: return c == kRGB || c == kRLE4;
    case 8: return c == kRGB || c == kRLE8;
    case 16: case 24: case 32: return c != kRLE8 && c != kRLE4 && c != kJPEG && c != kPNG;
    default: return false;
  }
}

TIEPixelFormat TBmpDecoder::TargetFormat() const {
  switch (fHeader.BitCount) {
    case 1: {
      const bool blackWhite = fLut[0] == kBlack && fLut[1] == kWhite;
      return blackWhite || fInvert || fNative ? ie1g : ie24RGB;
    }
    case 4: case 8: return fNative ? ie8p : ie24RGB;
    case 16:
      return fNative && fRed.Mask == 0xFFFFFFFF && fGreen.Mask == 0xFFFFFFFF && fBlue.Mask == 0xFFFFFFFF ? ie16g
                                                                                                       : ie24RGB;
    case 32: return fNative && !fAlphaIgnored ? ie32RGB : ie24RGB;
    default: return ie24RGB;
  }
}

bool TBmpDecoder::Allocate() {
  const uint32_t c = fHeader.Compression;
  fStride = IERowLen(fWidth, fHeader.BitCount, 32);
  const int64_t present = std::max<int64_t>(fStream.Size() - fStream.Position(), 0);
  const bool rle = c == kRLE8 || c == kRLE4;
  const int64_t pixels = int64_t{fWidth} * fHeight;
  if (fWidth < 0 || fStride <= 0) return Refuse("declares a width of " + std::to_string(fWidth));
  if (rle ? !Plausible(pixels, fDataLength, kMaxPixelsPerCodeByte)
          : !Plausible(fStride > INT64_MAX / fHeight ? -1 : fStride * fHeight, present, kMinPresentShare))
    return Refuse("declares " + std::to_string(fWidth) + " x " + std::to_string(fHeight) + " from " +
                  std::to_string(rle ? fDataLength : present) + " bytes");

  fNative = fParams.NativePixelFormat;
  fWideLut.emplace(fLut.data(), 256);
  fInvert = fHeader.BitCount == 1 && fLut[0] == kWhite && fLut[1] == kBlack;
  if (!fBitmap || !fBitmap->Allocate(fWidth, fHeight, TargetFormat())) return Refuse(std::string(kIENoRoomReason));
  fFormat = fBitmap->PixelFormat();
  if (fFormat == ie8p) {
    for (int i = 0; i < 256; ++i) fBitmap->SetPalette(i, fLut[static_cast<size_t>(i)]);
    fBitmap->SetPaletteUsed(fHeader.BitCount == 4 ? 16 : 256);
  }
  if (fFormat == ie32RGB) fBitmap->SetAlphaLocation(iaRGBA);
  try {
    const int64_t rows = std::clamp<int64_t>(kRowChunk / fStride, 1, fHeight);
    fRow.assign(static_cast<size_t>(fStride * rows), 0);
    fRowPos = static_cast<int64_t>(fRow.size());  // nothing read ahead yet
  } catch (const std::bad_alloc&) {
    return Refuse(std::string(kIENoRoomReason));
  }
  if (fHeader.BitCount == 32 && fFormat == ie24RGB && !fIgnoreAlpha && !fAlphaIgnored) {
    if (!fAlphaMask) fAlphaMask = std::make_unique<TIEMask>();
    fAlphaMask->AllocateBits(fWidth, fHeight, 8, 255, true);
    if (!fAlphaMask->Bits()) return Refuse(std::string(kIENoRoomReason));
  }
  return true;
}

// The next stored row. Wide rows are read into Dst when it has room for them, else into the row buffer;
// narrow ones come from the buffer, filled with as many rows as kRowChunk bytes hold, so that tall narrow
// pictures need few reads. Bytes beyond the end of the stream read as zeros; Whole tells whether the stream
// held the row. The last row needs only the bytes of its pixels: files that lack its padding are common, and
// other decoders read them too.
const uint8_t* TBmpDecoder::NextStoredRow(int64_t StoredRow, uint8_t* Dst, int64_t Room, bool& Whole) {
  const int64_t need = StoredRow + 1 < fHeight ? fStride : (int64_t{fWidth} * fHeader.BitCount + 7) / 8;
  if (fRowPos < static_cast<int64_t>(fRow.size()) && fStride < kRowChunk) {
    Whole = fRowPos + need <= fRowFill;
    fRowPos += fStride;
    return fRow.data() + fRowPos - fStride;
  }
  uint8_t* p = Dst && Room >= fStride && fStride >= kRowChunk ? Dst : fRow.data();
  const int64_t want = fStride < kRowChunk ? static_cast<int64_t>(fRow.size()) : fStride;
  const int64_t n = ReadUpTo(p, want);
  if (n < want) std::memset(p + n, 0, static_cast<size_t>(want - n));
  fRowFill = p == fRow.data() ? n : 0;
  Whole = need <= n;
  fRowPos = fStride;
  return p;
}

bool TBmpDecoder::DecodeUncompressed() {
  const int bits = fHeader.BitCount;
  // Rows that are stored as the bitmap holds them are read straight into it.
  const bool direct = bits == 24 || (bits == 1 && fFormat == ie1g) || (bits == 8 && fFormat == ie8p);
  const int64_t rowLen = fBitmap->RowLen();
  const TIEDataAccess saved = fBitmap->Access;
  fBitmap->Access = {iedWrite};
  // The rows before the first one that the stream cuts (in stored order) are whole; the rest read as zeros.
  int64_t cut = -1;
  for (int64_t k = 0; k < fHeight; ++k) {
    if (!Report(k)) break;
    const int row = ImageRow(k);
    auto* dst = static_cast<uint8_t*>(fBitmap->GetScanline(row));
    bool whole = true;
    if (!dst) {
      NextStoredRow(k, nullptr, 0, whole);
    } else if (!direct) {
      ConvertRow(NextStoredRow(k, nullptr, 0, whole), dst, row);
    } else {
      const uint8_t* src = NextStoredRow(k, dst, rowLen, whole);
      if (src != dst) std::memcpy(dst, src, static_cast<size_t>(std::min(rowLen, fStride)));
      if (fInvert)
        for (int64_t i = 0; i < rowLen; ++i) dst[i] = static_cast<uint8_t>(~dst[i]);
    }
    if (!whole && cut < 0) cut = k;
  }
  fBitmap->Access = saved;
  FinishAlpha();
  return cut < 0 || Truncated(cut);
}

// The data ends inside stored row Rows: the rows before it are whole.
bool TBmpDecoder::Truncated(int64_t Rows) {
  FailTruncated(fProgress, fParams, static_cast<int>(Rows), !fTopDown);
  return false;
}

void TBmpDecoder::ConvertRow(const uint8_t* Src, uint8_t* Dst, int Row) {
  auto* rgb = reinterpret_cast<TRGB*>(Dst);
  switch (fHeader.BitCount) {
    case 1: IndicesToRGB<1>(Src, rgb, fWidth, fLut); break;
    case 4:
      if (fFormat == ie8p)
        for (int x = 0; x < fWidth; ++x) Dst[x] = IndexAt<4>(Src, x);
      else
        IndicesToRGB<4>(Src, rgb, fWidth, fLut);
      break;
    case 8: IEExpandPalette(Src, *fWideLut, rgb, fWidth); break;
    case 16: Convert16(Src, Dst); break;
    case 32: Convert32(Src, Dst, Row); break;
    default: break;
  }
}

void TBmpDecoder::Convert16(const uint8_t* Src, uint8_t* Dst) {
  const bool grey = fRed.Width == 32 || fGreen.Width == 32 || fBlue.Width == 32;
  for (int x = 0; x < fWidth; ++x) {
    const uint16_t p = static_cast<uint16_t>(Src[2 * x] | (Src[2 * x + 1] << 8));
    if (!grey) {
      reinterpret_cast<TRGB*>(Dst)[x] = TRGB{fBlue.Value(p), fGreen.Value(p), fRed.Value(p)};
    } else if (fFormat == ie16g) {
      std::memcpy(Dst + 2 * x, &p, 2);
    } else if (fFormat == ie8g) {  // a TBitmap store holds 16-bit grey in 8 bits
      Dst[x] = static_cast<uint8_t>(p >> 8);
    } else {
      const auto v = static_cast<uint8_t>(p >> 8);
      reinterpret_cast<TRGB*>(Dst)[x] = TRGB{v, v, v};
    }
  }
}

// Stores a row of 32-bit pixels, Get giving the blue, green, red and alpha of a pixel's 4 bytes: into
// ie32RGB, or into ie24RGB and the alpha mask row when there is one. Or and And collect the alpha values.
template <class TGet>
void Store32(const uint8_t* Src, uint8_t* Dst, uint8_t* Mask, int Width, bool Native, TGet Get, uint32_t& Or,
             uint32_t& And) {
  uint32_t any = 0, all = 0xFF;  // locals, which the byte stores cannot alias
  if (Native) {
    for (int x = 0; x < Width; ++x) {
      const TRGBA c = Get(Src + 4 * x);
      reinterpret_cast<TRGBA*>(Dst)[x] = c;
      any |= c.a;
      all &= c.a;
    }
  } else if (Mask) {
    for (int x = 0; x < Width; ++x) {
      const TRGBA c = Get(Src + 4 * x);
      reinterpret_cast<TRGB*>(Dst)[x] = TRGB{c.b, c.g, c.r};
      Mask[x] = c.a;
      any |= c.a;
      all &= c.a;
    }
  } else {
    for (int x = 0; x < Width; ++x) {
      const TRGBA c = Get(Src + 4 * x);
      reinterpret_cast<TRGB*>(Dst)[x] = TRGB{c.b, c.g, c.r};
    }
  }
  Or |= any;
  And &= all;
}

void TBmpDecoder::Convert32(const uint8_t* Src, uint8_t* Dst, int Row) {
  uint8_t* mask = fAlphaMask && fAlphaMask->HasBits() && fFormat == ie24RGB ? fAlphaMask->GetScanline(Row) : nullptr;
  const bool native = fFormat == ie32RGB;
  auto byteAt = [](const TChannel& c, uint32_t Shift) { return c.Width == 8 && c.Shift == static_cast<int>(Shift); };
  if (byteAt(fBlue, 0) && byteAt(fGreen, 8) && byteAt(fRed, 16) && (byteAt(fAlpha, 24) || fAlpha.Mask == 0)) {
    // The usual layout, blue, green, red and alpha (or nothing) in that order: no shifting.
    const uint8_t noAlpha = fAlpha.Mask == 0 ? 0 : 0xFF;
    if (!native) {
      IESplitAlpha(Src, Dst, noAlpha ? mask : nullptr, fWidth);
      if (!mask) return;
      if (!noAlpha) std::memset(mask, 0, static_cast<size_t>(fWidth));
      uint8_t any = 0, all = 0xFF;
      for (int x = 0; x < fWidth; ++x) {
        any |= mask[x];
        all &= mask[x];
      }
      fAlphaOr |= any;
      fAlphaAnd &= all;
      return;
    }
    Store32(Src, Dst, mask, fWidth, native,
            [noAlpha](const uint8_t* p) { return TRGBA{p[0], p[1], p[2], static_cast<uint8_t>(p[3] & noAlpha)}; },
            fAlphaOr, fAlphaAnd);
    return;
  }
  Store32(Src, Dst, mask, fWidth, native,
          [this](const uint8_t* p) {
            const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
            return TRGBA{fBlue.Value(v), fGreen.Value(v), fRed.Value(v), fAlpha.Value(v)};
          },
          fAlphaOr, fAlphaAnd);
}

// A mask that hides nothing (every alpha 0, as most writers leave the fourth byte, or every alpha 255) is
// dropped. Pixels that keep their alpha in the fourth byte are made opaque by the same rule.
void TBmpDecoder::FinishAlpha() {
  if (fHeader.BitCount != 32) return;
  const bool uniform = fAlphaOr == 0 || fAlphaAnd == 0xFF;
  if (fFormat == ie32RGB && fAlphaOr == 0) {
    for (int y = 0; y < fHeight; ++y)
      if (auto* row = static_cast<TRGBA*>(fBitmap->GetScanline(y)))
        for (int x = 0; x < fWidth; ++x) row[x].a = 255;
  }
  if (!fAlphaMask || fFormat != ie24RGB || fIgnoreAlpha || fAlphaIgnored) return;
  if (uniform) {
    fAlphaMask.reset();
  } else {
    fAlphaMask->SetFull(false);
    fAlphaMask->SyncRect();
  }
}

// Writes one stored row of palette indices: as they are into ie8p, else as their colours.
void TBmpDecoder::EmitIndices(int64_t StoredRow, const uint8_t* Indices) {
  auto* dst = static_cast<uint8_t*>(fBitmap->GetScanline(ImageRow(StoredRow)));
  if (!dst) return;
  if (fFormat == ie8p)
    std::memcpy(dst, Indices, static_cast<size_t>(fWidth));
  else
    IEExpandPalette(Indices, *fWideLut, reinterpret_cast<TRGB*>(dst), fWidth);
}

// Run-length data, decoded a stored row at a time: the codes only ever move right and onward, so each row is
// complete when the position leaves it. Pixels that the codes skip (delta, early end of line or of bitmap)
// take index 0. Pixels beyond the right edge are dropped (some writers code rows a few pixels too long); a move
// beyond the last row ends the decoding.
bool TBmpDecoder::DecodeRle() {
  const int bits = fHeader.Compression == kRLE8 ? 8 : 4;
  std::vector<uint8_t> codes, indices;
  try {
    codes.resize(static_cast<size_t>(fDataLength));
    indices.assign(static_cast<size_t>(fWidth), 0);
  } catch (const std::bad_alloc&) {
    return Refuse(std::string(kIENoRoomReason));
  }
  codes.resize(static_cast<size_t>(ReadUpTo(codes.data(), fDataLength)));
  TIEByteReader r(codes);
  int64_t row = 0, x = 0;
  bool aborted = !Report(0);
  auto put = [&](uint8_t index) {
    if (x < fWidth) indices[static_cast<size_t>(x++)] = index;
  };
  // Finishes the current row; false when there is no next one or the load was aborted.
  auto nextRow = [&] {
    EmitIndices(row, indices.data());
    std::fill(indices.begin(), indices.end(), 0);
    x = 0;
    if (++row >= fHeight) return false;
    aborted = !Report(row);
    return !aborted;
  };
  const TIEDataAccess saved = fBitmap->Access;
  fBitmap->Access = {iedWrite};
  bool inside = !aborted, ended = false;
  while (inside && r.has(2)) {
    const uint8_t count = r.read_u8(), value = r.read_u8();
    if (count > 0) {
      for (int i = 0; i < count; ++i) put(bits == 8 ? value : (i & 1) ? value & 0x0F : value >> 4);
    } else if (value == 0) {
      inside = nextRow();
    } else if (value == 1) {
      ended = true;
      break;
    } else if (value == 2) {
      if (!r.has(2)) break;
      const uint8_t dx = r.read_u8(), dy = r.read_u8();
      const int64_t column = x;
      for (int i = 0; i < dy && inside; ++i) inside = nextRow();
      x = std::min<int64_t>(column + dx, fWidth);
    } else {
      const int64_t bytes = std::min<int64_t>(bits == 8 ? value : (value + 1) / 2, static_cast<int64_t>(r.Remaining()));
      const uint8_t* literal = r.read_bytes(static_cast<uint64_t>(bytes)).data();
      for (int64_t i = 0; i < std::min<int64_t>(value, bytes * 8 / bits); ++i)
        put(bits == 8 ? literal[i] : IndexAt<4>(literal, static_cast<int>(i)));
      if (bytes & 1) r.skip(1);
    }
  }
  // Codes that run out before the end-of-bitmap code are cut short, unless only that code and the last
  // row's end of line are missing (the last row is full).
  const bool cut = inside && !ended && !(row == fHeight - 1 && x >= fWidth);
  // The row in progress and every row after it that the codes did not reach.
  const int64_t whole = row;
  while (!aborted && row < fHeight && nextRow()) {
  }
  fBitmap->Access = saved;
  return !cut || Truncated(whole);
}

}  // namespace

void DecodeBmp(vcl::TStream& Stream, TIEBitmap* Bitmap, int64_t BlockSize, TIOParams& IOParams,
               TProgressRec& Progress, bool Preview, bool Headerless, std::unique_ptr<TIEMask>& AlphaMask,
               bool IgnoreAlpha) {
  TBmpDecoder decoder(Stream, Bitmap, BlockSize, IOParams, Progress, AlphaMask, IgnoreAlpha);
  if (!decoder.Run(Preview, Headerless || IOParams.IsResource)) Abort(Progress);
}

namespace {

// A transparency mask that came back makes the parameters ask for it to be used.
void DecodeBmpEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) {
  DecodeBmp(Stream, Bitmap, Options.BlockSize, IOParams, Progress, Options.ParamsOnly, false, Mask,
            Options.IgnoreAlpha);
  if (Mask) IOParams.BMP_HandleTransparency = true;
}

// 1 for a bitmap, the number of bitmaps for an array.
int BmpFrameCount(vcl::TStream& Stream) {
  TIEStreamPositionGuard keep(Stream);
  const int64_t start = Stream.Position();
  std::array<uint8_t, 2> type{};
  if (ReadUpTo(Stream, type.data(), 2) != 2) return 0;
  switch (TIEByteReader(type).read_u16le()) {
    case kSignature: return 1;
    case kArraySignature: return static_cast<int>(ArrayEntries(Stream, start).size());
    default: return 0;
  }
}

// "BM", or an OS/2 array of bitmaps ("BA") whose first entry is one.
bool ProbeBmp(const TIEProbeHead& Head) {
  if (Head.Size > 14 && Head.Has(2) && Head.U16LE(0) == kSignature) return true;
  return Head.Size > 28 && Head.U16LE(0) == kArraySignature && Head.U16LE(14) == kSignature;
}

}  // namespace

// Run-length codes: a count byte and a value byte for up to 255 pixels.
const TIEReaderDescriptor kBmpReader{.FileType = iftBMP,
                                     .FullName = "Windows Bitmap",
                                     .Extensions = "BMP;DIB;RLE",
                                     .Probe = ProbeBmp,
                                     .ProbeOrder = 1900,
                                     .Decode = DecodeBmpEntry,
                                     .FrameCount = BmpFrameCount,
                                     .Expansion = IERunLengthExpansion(255, 2)};

}  // namespace ie
