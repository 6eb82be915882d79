// The TIFF writer: one directory per picture, chunky strips or tiles, in the host's byte order. Bilevel pictures are
// written at one bit, palette ones with their colour map, CMYK ones as separated ink, float grey as 32-bit
// floats, the others as grey or RGB at 8 or 16 bits with unassociated alpha. Strips are coded with LZW (the
// default, with the horizontal predictor), deflate, PackBits, CCITT group 4 (bilevel) or not at all. A file
// that could pass 4 GiB is written as BigTIFF. An EXIF block becomes the page's EXIF and GPS directories.
#include "imaging/formats/tiffwrite.h"

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/contract/iewriter.h"
#include "imaging/formats/ccitt.h"
#include "imaging/formats/exifblock.h"
#include "imaging/formats/lzwencode.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"

namespace ie {

namespace {

enum : uint16_t {
  kNewSubfileType = 254, kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258, kCompression = 259,
  kPhotometric = 262, kStripOffsets = 273, kTileWidth = 322, kTileLength = 323, kTileOffsets = 324, kTileByteCounts = 325, kOrientation = 274, kSamplesPerPixel = 277, kRowsPerStrip = 278, kStripByteCounts = 279,
  kXResolution = 282, kYResolution = 283, kPlanarConfig = 284, kResolutionUnit = 296, kPageNumber = 297,
  kSoftware = 305, kPredictor = 317, kColorMap = 320, kInkSet = 332, kExtraSamples = 338, kSampleFormat = 339,
  kXMP = 700, kICC = 34675, kImageDescription = 270, kMake = 271, kModel = 272, kDateTime = 306, kArtist = 315,
  kCopyright = 33432, kExifIFD = 34665, kGpsIFD = 34853,
};
enum : uint16_t {
  kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kLong8 = 16, kSLong8 = 17, kIfd8 = 18
};
enum : uint16_t { kNone = 1, kG4 = 4, kLzw = 5, kDeflate = 8, kPackBits = 32773 };

// How rows of the bitmap become rows of the file.
enum class TSource {
  Samples,   // TIEWriteRows: grey or RGB, alpha, 8 or 16 bits
  Bilevel,   // ie1g bits as they are (1 white: BlackIsZero)
  Palette,   // ie8p indices
  Cmyk,      // ieCMYK inverted to ink, alpha appended
  Float,     // ie32f samples as they are
};

struct TCodingName {
  const char* Name;
  uint16_t Code;
};
constexpr TCodingName kCodings[] = {{"none", kNone},         {"lzw", kLzw},   {"deflate", kDeflate}, {"zip", kDeflate},
                                    {"packbits", kPackBits}, {"g4", kG4},     {"fax4", kG4},         {"ccitt4", kG4}};

// The layout of one page.
struct TPage {
  TSource Source = TSource::Samples;
  uint16_t Photometric = 1, Compression = kLzw, Predictor = 1, SampleFormat = 1;
  int Samples = 1, Bits = 8, Extra = 0;  // samples per pixel, bits per sample, alpha samples among them
  int Width = 0, Height = 0;
  size_t RowBytes = 0;
  int RowsPerStrip = 1;
  int TileWidth = 0, TileHeight = 0;  // 0: strips
  size_t TileRowBytes = 0;
};

// One directory entry and its value, inline or out of line.
struct TEntry {
  uint16_t Tag, Type;
  uint64_t Count;
  std::vector<uint8_t> Value;
};

template <typename T>
void Append(std::vector<uint8_t>& V, T X) {
  const auto* p = reinterpret_cast<const uint8_t*>(&X);
  V.insert(V.end(), p, p + sizeof X);
}

class TTiffWriter {
 public:
  TTiffWriter(TIEWriteSink& Out, TProgressRec& Progress, std::string& Reason, bool Big)
      : fOut(Out), fProgress(Progress), fReason(Reason), fBig(Big) {}

  // The most bytes a page can take: every coding used here gives at most twice its input (LZW 12 bits for
  // 8, PackBits one byte in 128), group 4 at most a few codes per pixel, plus the directory and its values.
  // False when the options are not for this picture.
  static bool Worst(TIEBitmap& Bitmap, const TIEWriteOptions& Options, std::string& Reason, uint64_t& Bytes);

  bool Header();
  // Writes a page and links it after the last one; Page and PageCount for the PageNumber tag (0: one page).
  bool Page(const TIEWritePicture& Picture, const TIEWriteOptions& Options, int Index, int Count);

 private:
  bool Fail(const std::string& Text) { return IEWriteFailed(fReason, Text); }
  bool OutputFailed() { return Fail(fOut.Error()); }
  bool Layout(TIEBitmap& Bitmap, const TIEWriteOptions& Options, TPage& P);
  void MakeRow(TIEBitmap& Bitmap, TIEWriteRows& Rows, const TPage& P, int Y, uint8_t* Row);
  static void Predict(const TPage& P, uint8_t* Row, int Width);
  // Codes the chunks (strips, or tiles: each a block of TileHeight rows) one after the other; Offsets and
  // Bytes receive where each went.
  bool WriteStrips(TIEBitmap& Bitmap, TIEWriteRows& Rows, const TPage& P, int Index, int Count,
                   std::vector<uint64_t>& Offsets, std::vector<uint64_t>& Bytes);
  bool WriteTiles(TIEBitmap& Bitmap, TIEWriteRows& Rows, const TPage& P, int Index, int Count,
                  std::vector<uint64_t>& Offsets, std::vector<uint64_t>& Bytes);
  bool CodeStrip(const TPage& P, std::vector<uint8_t>& Raw, int Rows, size_t RowBytes, int Width);
  bool WriteEntries(std::vector<TEntry>& Entries, uint64_t& Where, uint64_t& Link);
  bool WriteDirectory(std::vector<TEntry>& Entries);
  // The EXIF block's descriptive tags, and its EXIF and GPS directories written before the page's own.
  bool AddExif(const std::vector<uint8_t>& Block, std::vector<TEntry>& Entries);
  // A directory outside the chain (and the ones it points to); Entry receives the entry that points to it.
  bool WriteSubDirectory(const TIEExifEntry& Pointer, TEntry& Entry);

  TIEWriteSink& fOut;
  TProgressRec& fProgress;
  std::string& fReason;
  bool fBig;
  uint64_t fLink = 4;  // where the offset of the next directory goes
  int fLastPercent = -1;
  std::vector<uint8_t> fCoded;
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> fDeflate{nullptr,
                                                                                         libdeflate_free_compressor};
};

bool TTiffWriter::Worst(TIEBitmap& Bitmap, const TIEWriteOptions& Options, std::string& Reason, uint64_t& Bytes) {
  TIEMemorySink none;
  TProgressRec progress;
  TTiffWriter probe(none, progress, Reason, false);
  TPage p;
  if (Bitmap.IsEmpty()) return IEWriteFailed(Reason, "the picture is empty");
  if (!probe.Layout(Bitmap, Options, p)) return false;
  uint64_t raw = static_cast<uint64_t>(p.RowBytes) * static_cast<uint64_t>(p.Height);
  if (p.TileWidth) {
    const uint64_t across = (static_cast<uint64_t>(p.Width) + p.TileWidth - 1) / p.TileWidth,
                   down = (static_cast<uint64_t>(p.Height) + p.TileHeight - 1) / p.TileHeight;
    raw = across * down * p.TileRowBytes * static_cast<uint64_t>(p.TileHeight) + across * down * 16;
  }
  Bytes = raw * (p.Compression == kG4 ? 8 : 2) + (1u << 20);
  return true;
}

bool TTiffWriter::Header() {
  std::vector<uint8_t> h;
  const bool little = std::endian::native == std::endian::little;
  h.push_back(little ? 'I' : 'M');
  h.push_back(little ? 'I' : 'M');
  if (fBig) {
    Append<uint16_t>(h, 43);
    Append<uint16_t>(h, 8);
    Append<uint16_t>(h, 0);
    fLink = 8;
    Append<uint64_t>(h, 0);
  } else {
    Append<uint16_t>(h, 42);
    Append<uint32_t>(h, 0);
  }
  return fOut.Write(h.data(), h.size()) || OutputFailed();
}

bool TTiffWriter::Layout(TIEBitmap& Bitmap, const TIEWriteOptions& Options, TPage& P) {
  TIEWriteRows rows(Bitmap, Options.Depth);
  const bool alpha = rows.Channels() % 2 == 0;
  const TIEPixelFormat format = Bitmap.PixelFormat();
  P.Width = rows.Width();
  P.Height = rows.Height();
  if (format == ie1g && !alpha && Options.Depth == 0) {
    P.Source = TSource::Bilevel;
    P.Bits = 1;
  } else if (format == ie8p && !alpha && Options.Depth != 16) {
    P.Source = TSource::Palette;
    P.Photometric = 3;
  } else if (format == ieCMYK && Options.Depth != 16) {
    P.Source = TSource::Cmyk;
    P.Photometric = 5;
    P.Extra = alpha ? 1 : 0;
    P.Samples = 4 + P.Extra;
  } else if (format == ie32f && !alpha && Options.Depth == 0) {
    P.Source = TSource::Float;
    P.Bits = 32;
    P.SampleFormat = 3;
  } else {
    P.Samples = rows.Channels();
    P.Extra = alpha ? 1 : 0;
    P.Bits = rows.BitDepth();
    P.Photometric = P.Samples <= 2 ? 1 : 2;
  }
  P.RowBytes = (static_cast<size_t>(P.Width) * static_cast<size_t>(P.Samples * P.Bits) + 7) / 8;
  // Strips of about 64 KiB.
  P.RowsPerStrip = static_cast<int>(std::clamp<size_t>(65536 / P.RowBytes, 1, static_cast<size_t>(P.Height)));
  P.Compression = P.Source == TSource::Bilevel ? kG4 : kLzw;
  if (!Options.Compression.empty()) {
    const auto* c = std::find_if(std::begin(kCodings), std::end(kCodings),
                                 [&](const TCodingName& n) { return Options.Compression == n.Name; });
    if (c == std::end(kCodings))
      return Fail("TIFF has no compression '" + Options.Compression + "' (none, lzw, deflate, packbits, g4)");
    P.Compression = c->Code;
  }
  if (P.Compression == kG4 && P.Source != TSource::Bilevel) {
    if (!Options.Compression.empty()) return Fail("CCITT group 4 codes bilevel pictures only");
    P.Compression = kLzw;
  }
  if (P.Compression == kG4) {
    P.RowsPerStrip = P.Height;  // one strip: each row is coded against the one above
    P.Photometric = 0;          // the fax coding's white is 0
  }
  if (Options.TileWidth > 0 || Options.TileHeight > 0) {
    if (Options.TileWidth <= 0 || Options.TileHeight <= 0 || Options.TileWidth % 16 || Options.TileHeight % 16)
      return Fail("TIFF tiles are multiples of 16 pixels on each side");
    P.TileWidth = Options.TileWidth;
    P.TileHeight = Options.TileHeight;
    P.TileRowBytes = static_cast<size_t>(P.TileWidth) * static_cast<size_t>(P.Samples * P.Bits) / 8;
  }
  // The predictor pays with whole samples of continuous tone.
  if ((P.Compression == kLzw || P.Compression == kDeflate) && P.Source != TSource::Bilevel &&
      P.Source != TSource::Palette && P.Source != TSource::Float)
    P.Predictor = 2;
  return true;
}

void TTiffWriter::MakeRow(TIEBitmap& Bitmap, TIEWriteRows& Rows, const TPage& P, int Y, uint8_t* Row) {
  switch (P.Source) {
    case TSource::Samples: Rows.Row(Y, Row); break;
    case TSource::Bilevel:
    case TSource::Palette:
    case TSource::Float: std::memcpy(Row, Bitmap.GetScanline(Y), P.RowBytes); break;
    case TSource::Cmyk: {
      // The model keeps inverted ink (Adobe's convention); TIFF stores the ink.
      const auto* in = static_cast<const uint8_t*>(Bitmap.GetScanline(Y));
      const size_t w = static_cast<size_t>(P.Width), s = static_cast<size_t>(P.Samples);
      for (size_t x = 0; x < w; ++x)
        for (size_t k = 0; k < 4; ++k) Row[x * s + k] = static_cast<uint8_t>(255 - in[x * 4 + k]);
      if (P.Extra) {
        const auto* a = static_cast<const uint8_t*>(Bitmap.AlphaChannel()->GetScanline(Y));
        for (size_t x = 0; x < w; ++x) Row[x * s + 4] = a[x];
      }
      break;
    }
  }
}

// The horizontal predictor over Width pixels: each sample less the one to its left.
void TTiffWriter::Predict(const TPage& P, uint8_t* Row, int Width) {
  if (P.Predictor != 2) return;
  const size_t s = static_cast<size_t>(P.Samples), n = static_cast<size_t>(Width) * s;
  if (P.Bits == 16) {
    auto* v = reinterpret_cast<uint16_t*>(Row);  // the row buffer is aligned for 16-bit samples
    for (size_t i = n; i-- > s;) v[i] = static_cast<uint16_t>(v[i] - v[i - s]);
  } else {
    for (size_t i = n; i-- > s;) Row[i] = static_cast<uint8_t>(Row[i] - Row[i - s]);
  }
}

// PackBits: runs of 2 or more equal bytes as repeat packets (3 or more inside a literal), the rest as
// literal packets of up to 128 bytes. Each row is packed on its own.
void PackBits(const uint8_t* In, size_t Size, std::vector<uint8_t>& Out) {
  size_t i = 0;
  while (i < Size) {
    size_t run = 1;
    while (i + run < Size && run < 128 && In[i + run] == In[i]) ++run;
    if (run >= 2) {
      Out.push_back(static_cast<uint8_t>(257 - run));
      Out.push_back(In[i]);
      i += run;
      continue;
    }
    size_t start = i, count = 0;
    while (i < Size && count < 128) {
      if (i + 2 < Size && In[i] == In[i + 1] && In[i] == In[i + 2]) break;
      ++i;
      ++count;
    }
    Out.push_back(static_cast<uint8_t>(count - 1));
    Out.insert(Out.end(), In + start, In + start + count);
  }
}

bool TTiffWriter::CodeStrip(const TPage& P, std::vector<uint8_t>& Raw, int Rows, size_t RowBytes, int Width) {
  fCoded.clear();
  switch (P.Compression) {
    case kNone: return fOut.Write(Raw.data(), Raw.size()) || OutputFailed();
    case kLzw: {
      TIELzwEncoder lzw(kTiffLzw, fCoded);
      lzw.Encode(Raw.data(), Raw.size());
      lzw.Finish();
      break;
    }
    case kPackBits:
      for (int r = 0; r < Rows; ++r) PackBits(Raw.data() + static_cast<size_t>(r) * RowBytes, RowBytes, fCoded);
      break;
    case kDeflate: {
      if (!fDeflate) fDeflate.reset(libdeflate_alloc_compressor(6));
      if (!fDeflate) return Fail("out of memory");
      fCoded.resize(libdeflate_zlib_compress_bound(fDeflate.get(), Raw.size()));
      fCoded.resize(libdeflate_zlib_compress(fDeflate.get(), Raw.data(), Raw.size(), fCoded.data(), fCoded.size()));
      break;
    }
    case kG4: EncodeG4(Raw.data(), RowBytes, Width, Rows, fCoded); break;
  }
  return fOut.Write(fCoded.data(), fCoded.size()) || OutputFailed();
}

// Writes the out-of-line values, then the directory; Where receives its offset, Link where its own link lies.
bool TTiffWriter::WriteEntries(std::vector<TEntry>& Entries, uint64_t& Where, uint64_t& Link) {
  std::sort(Entries.begin(), Entries.end(), [](const TEntry& a, const TEntry& b) { return a.Tag < b.Tag; });
  const size_t inline_ = fBig ? 8 : 4;
  std::vector<uint64_t> offsets(Entries.size(), 0);
  for (size_t i = 0; i < Entries.size(); ++i) {
    if (Entries[i].Value.size() <= inline_) continue;
    if (fOut.Position() % 2 && !fOut.Write("", 1)) return OutputFailed();  // values start on a word boundary
    offsets[i] = fOut.Position();
    if (!fOut.Write(Entries[i].Value.data(), Entries[i].Value.size())) return OutputFailed();
  }
  if (fOut.Position() % 2 && !fOut.Write("", 1)) return OutputFailed();
  const uint64_t where = fOut.Position();
  if (!fBig && where > UINT32_MAX) return Fail("the file passed 4 GiB, which classic TIFF cannot address");
  std::vector<uint8_t> d;
  if (fBig)
    Append<uint64_t>(d, Entries.size());
  else
    Append<uint16_t>(d, static_cast<uint16_t>(Entries.size()));
  for (size_t i = 0; i < Entries.size(); ++i) {
    const TEntry& e = Entries[i];
    Append<uint16_t>(d, e.Tag);
    Append<uint16_t>(d, e.Type);
    std::vector<uint8_t> field(inline_, 0);
    const auto narrow = static_cast<uint32_t>(offsets[i]);
    if (e.Value.size() <= inline_)
      std::copy(e.Value.begin(), e.Value.end(), field.begin());
    else if (fBig)
      std::memcpy(field.data(), &offsets[i], 8);
    else
      std::memcpy(field.data(), &narrow, 4);
    if (fBig)
      Append<uint64_t>(d, e.Count);
    else
      Append<uint32_t>(d, static_cast<uint32_t>(e.Count));
    d.insert(d.end(), field.begin(), field.end());
  }
  Link = fOut.Position() + d.size();
  if (fBig)
    Append<uint64_t>(d, 0);
  else
    Append<uint32_t>(d, 0);
  Where = where;
  return fOut.Write(d.data(), d.size()) || OutputFailed();
}

// A directory of the page's chain, linked after the previous one.
bool TTiffWriter::WriteDirectory(std::vector<TEntry>& Entries) {
  uint64_t where = 0, next = 0;
  if (!WriteEntries(Entries, where, next)) return false;
  // The previous link (the header's, or the last directory's) now points here.
  const bool linked = fBig ? fOut.Overwrite(fLink, &where, 8) : [&] {
    const auto w = static_cast<uint32_t>(where);
    return fOut.Overwrite(fLink, &w, 4);
  }();
  if (!linked) return Fail(fOut.Error().empty() ? "TIFF needs an output that can seek back (a file, not a pipe)" : fOut.Error());
  fLink = next;
  return true;
}

bool TTiffWriter::WriteStrips(TIEBitmap& Bitmap, TIEWriteRows& Rows, const TPage& P, int Index, int Count,
                              std::vector<uint64_t>& Offsets, std::vector<uint64_t>& Bytes) {
  const int strips = (P.Height + P.RowsPerStrip - 1) / P.RowsPerStrip;
  // 16-bit samples are read through uint16_t: the row buffer is aligned by its allocation.
  std::vector<uint8_t> raw(P.RowBytes * static_cast<size_t>(P.RowsPerStrip) + 1);
  for (int s = 0; s < strips; ++s) {
    const int first = s * P.RowsPerStrip, count = std::min(P.RowsPerStrip, P.Height - first);
    raw.resize(P.RowBytes * static_cast<size_t>(count));
    for (int r = 0; r < count; ++r) {
      const int64_t row = static_cast<int64_t>(Index) * P.Height + first + r;
      if (!IEWriteProgress(fProgress, row, static_cast<int64_t>(std::max(Count, 1)) * P.Height, fLastPercent, fReason))
        return false;
      uint8_t* out = raw.data() + static_cast<size_t>(r) * P.RowBytes;
      MakeRow(Bitmap, Rows, P, first + r, out);
      Predict(P, out, P.Width);
    }
    Offsets.push_back(fOut.Position());
    if (!CodeStrip(P, raw, count, P.RowBytes, P.Width)) return false;
    Bytes.push_back(fOut.Position() - Offsets.back());
  }
  return fBig || fOut.Position() <= UINT32_MAX || Fail("the file passed 4 GiB, which classic TIFF cannot address");
}

// Tiles row of tiles by row of tiles, from a band of TileHeight rows; the parts of the edge tiles outside the
// picture are zero, and each tile's rows are predicted from its own left edge.
bool TTiffWriter::WriteTiles(TIEBitmap& Bitmap, TIEWriteRows& Rows, const TPage& P, int Index, int Count,
                             std::vector<uint64_t>& Offsets, std::vector<uint64_t>& Bytes) {
  const size_t th = static_cast<size_t>(P.TileHeight);
  std::vector<uint8_t> band(P.RowBytes * th), tile(P.TileRowBytes * th);
  for (int top = 0; top < P.Height; top += P.TileHeight) {
    const int count = std::min(P.TileHeight, P.Height - top);
    for (int r = 0; r < count; ++r) {
      const int64_t row = static_cast<int64_t>(Index) * P.Height + top + r;
      if (!IEWriteProgress(fProgress, row, static_cast<int64_t>(std::max(Count, 1)) * P.Height, fLastPercent, fReason))
        return false;
      MakeRow(Bitmap, Rows, P, top + r, band.data() + static_cast<size_t>(r) * P.RowBytes);
    }
    for (size_t at = 0; at < P.RowBytes; at += P.TileRowBytes) {
      const size_t n = std::min(P.TileRowBytes, P.RowBytes - at);
      std::fill(tile.begin(), tile.end(), 0);
      for (size_t r = 0; r < static_cast<size_t>(count); ++r) {
        std::memcpy(tile.data() + r * P.TileRowBytes, band.data() + r * P.RowBytes + at, n);
        Predict(P, tile.data() + r * P.TileRowBytes, P.TileWidth);
      }
      Offsets.push_back(fOut.Position());
      if (!CodeStrip(P, tile, P.TileHeight, P.TileRowBytes, P.TileWidth)) return false;
      Bytes.push_back(fOut.Position() - Offsets.back());
    }
  }
  return fBig || fOut.Position() <= UINT32_MAX || Fail("the file passed 4 GiB, which classic TIFF cannot address");
}

bool TTiffWriter::WriteSubDirectory(const TIEExifEntry& Pointer, TEntry& Entry) {
  std::vector<TEntry> entries;
  for (const TIEExifEntry& e : Pointer.Sub) {
    if (!e.Sub.empty()) {
      entries.emplace_back();
      if (!WriteSubDirectory(e, entries.back())) return false;
    } else if (e.Type != kLong8 && e.Type != kIfd8 && e.Type != kSLong8) {  // 64-bit types: BigTIFF only
      entries.push_back({e.Tag, e.Type, e.Count, e.Value});
    }
  }
  uint64_t where = 0, link = 0;
  if (!WriteEntries(entries, where, link)) return false;
  Entry = {Pointer.Tag, fBig ? kIfd8 : kLong, 1, {}};
  fBig ? Append<uint64_t>(Entry.Value, where) : Append<uint32_t>(Entry.Value, static_cast<uint32_t>(where));
  return true;
}

bool TTiffWriter::AddExif(const std::vector<uint8_t>& Block, std::vector<TEntry>& Entries) {
  static constexpr uint16_t kDescriptive[] = {kImageDescription, kMake, kModel, kSoftware, kDateTime, kArtist, kCopyright};
  for (const TIEExifEntry& e : IEReadExifBlock(Block)) {
    if (e.Tag == kExifIFD || e.Tag == kGpsIFD) {
      Entries.emplace_back();
      if (!WriteSubDirectory(e, Entries.back())) return false;
    } else if (std::find(std::begin(kDescriptive), std::end(kDescriptive), e.Tag) != std::end(kDescriptive) &&
               e.Type == kAscii) {
      Entries.push_back({e.Tag, e.Type, e.Count, e.Value});
    }
  }
  return true;
}

bool TTiffWriter::Page(const TIEWritePicture& Picture, const TIEWriteOptions& Options, int Index, int Count) {
  TIEBitmap& bitmap = Picture.Bitmap;
  TIEWriteRows rows(bitmap, Options.Depth);
  if (rows.Empty()) return Fail("the picture is empty");
  TPage p;
  if (!Layout(bitmap, Options, p)) return false;
  std::vector<uint64_t> chunkOffsets, chunkBytes;
  const bool coded = p.TileWidth ? WriteTiles(bitmap, rows, p, Index, Count, chunkOffsets, chunkBytes)
                                 : WriteStrips(bitmap, rows, p, Index, Count, chunkOffsets, chunkBytes);
  if (!coded) return false;

  std::vector<TEntry> e;
  auto shorts = [&](uint16_t Tag, std::initializer_list<uint16_t> V) {
    TEntry t{Tag, kShort, V.size(), {}};
    for (uint16_t v : V) Append(t.Value, v);
    e.push_back(std::move(t));
  };
  auto repeat = [&](uint16_t Tag, uint16_t V, int N) {
    TEntry t{Tag, kShort, static_cast<uint64_t>(N), {}};
    for (int i = 0; i < N; ++i) Append(t.Value, V);
    e.push_back(std::move(t));
  };
  auto offsets = [&](uint16_t Tag, const std::vector<uint64_t>& V) {
    TEntry t{Tag, fBig ? kLong8 : kLong, V.size(), {}};
    for (uint64_t v : V) fBig ? Append<uint64_t>(t.Value, v) : Append<uint32_t>(t.Value, static_cast<uint32_t>(v));
    e.push_back(std::move(t));
  };
  auto bytes = [&](uint16_t Tag, uint16_t Type, const void* Data, size_t Size) {
    const auto* b = static_cast<const uint8_t*>(Data);
    e.push_back({Tag, Type, Size, std::vector<uint8_t>(b, b + Size)});
  };
  auto long32 = [&](uint16_t Tag, uint32_t V) {
    TEntry t{Tag, kLong, 1, {}};
    Append(t.Value, V);
    e.push_back(std::move(t));
  };
  if (Count > 1) long32(kNewSubfileType, 2);  // a page of a multi-page document
  long32(kImageWidth, static_cast<uint32_t>(p.Width));
  long32(kImageLength, static_cast<uint32_t>(p.Height));
  repeat(kBitsPerSample, static_cast<uint16_t>(p.Bits), p.Samples);
  shorts(kCompression, {p.Compression});
  shorts(kPhotometric, {p.Photometric});
  if (p.TileWidth) {
    long32(kTileWidth, static_cast<uint32_t>(p.TileWidth));
    long32(kTileLength, static_cast<uint32_t>(p.TileHeight));
    offsets(kTileOffsets, chunkOffsets);
    offsets(kTileByteCounts, chunkBytes);
  } else {
    offsets(kStripOffsets, chunkOffsets);
    long32(kRowsPerStrip, static_cast<uint32_t>(p.RowsPerStrip));
    offsets(kStripByteCounts, chunkBytes);
  }
  shorts(kSamplesPerPixel, {static_cast<uint16_t>(p.Samples)});
  shorts(kPlanarConfig, {1});
  const TIOParams& params = Picture.Params;
  if (params.DpiX() > 0 && params.DpiY() > 0) {
    for (auto [tag, dpi] : {std::pair{kXResolution, params.DpiX()}, std::pair{kYResolution, params.DpiY()}}) {
      TEntry t{tag, kRational, 1, {}};
      Append<uint32_t>(t.Value, static_cast<uint32_t>(dpi));
      Append<uint32_t>(t.Value, 1);
      e.push_back(std::move(t));
    }
    shorts(kResolutionUnit, {2});
  }
  // The rows as they are stored, and how they stand: the viewer turns them.
  if (const int o = params.TIFF_Orientation(); o > 1 && o <= 8) shorts(kOrientation, {static_cast<uint16_t>(o)});
  if (Count > 1) shorts(kPageNumber, {static_cast<uint16_t>(Index), static_cast<uint16_t>(Count)});
  if (p.Predictor == 2) shorts(kPredictor, {2});
  if (p.Source == TSource::Palette) {
    TEntry t{kColorMap, kShort, 768, {}};
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 256; ++i) {
        const TRGB c = i < bitmap.PaletteLength() ? bitmap.GetPalette(i) : TRGB{0, 0, 0};
        Append<uint16_t>(t.Value, static_cast<uint16_t>((k == 0 ? c.r : k == 1 ? c.g : c.b) * 257));
      }
    e.push_back(std::move(t));
  }
  if (p.Source == TSource::Cmyk) shorts(kInkSet, {1});
  if (p.Extra) shorts(kExtraSamples, {2});  // unassociated alpha
  if (p.SampleFormat != 1) repeat(kSampleFormat, p.SampleFormat, p.Samples);
  TIEWriteMetadata m = IEWriteMetadataOf(Picture.Params, Options);
  if (!m.XMP.empty()) bytes(kXMP, kByte, m.XMP.data(), m.XMP.size());
  if (!m.ICC.empty()) bytes(kICC, kUndefined, m.ICC.data(), m.ICC.size());
  if (!m.EXIF.empty() && !AddExif(m.EXIF, e)) return false;
  if (!WriteDirectory(e)) return false;
  return Index + 1 < Count || IEWriteProgress(fProgress, 1, 1, fLastPercent, fReason);
}

bool EncodeTiff(const TIEWritePicture& Picture, const TIEWriteOptions& Options, TIEWriteSink& Out, TProgressRec& Progress,
                std::string& Reason) {
  uint64_t worst = 0;
  if (!TTiffWriter::Worst(Picture.Bitmap, Options, Reason, worst)) return false;
  const TIEWriteMetadata m = IEWriteMetadataOf(Picture.Params, Options);
  worst += m.ICC.size() + m.XMP.size() + m.EXIF.size() * 2;  // the EXIF values, and directories widened by BigTIFF
  TTiffWriter writer(Out, Progress, Reason, worst > UINT32_MAX);
  return writer.Header() && writer.Page(Picture, Options, 0, 1);
}

// Pages one after the other; BigTIFF when the first page's worst size times the pages could pass 4 GiB (a
// later, larger page that still passes it fails with the reason).
bool EncodeTiffPages(TIEPictureSource& Pictures, const TIEWriteOptions& Options, TIEWriteSink& Out,
                     TProgressRec& Progress, std::string& Reason) {
  const int count = Pictures.Count();
  if (count <= 0) return IEWriteFailed(Reason, "no pictures to write");
  std::unique_ptr<TTiffWriter> writer;
  for (int i = 0; i < count; ++i) {
    TIEBitmap* bitmap = nullptr;
    TIOParams* params = nullptr;
    if (!Pictures.Get(i, bitmap, params, Reason)) return false;
    if (!writer) {
      uint64_t worst = 0;
      if (!TTiffWriter::Worst(*bitmap, Options, Reason, worst)) return false;
      writer = std::make_unique<TTiffWriter>(Out, Progress, Reason, worst * static_cast<uint64_t>(count) > UINT32_MAX);
      if (!writer->Header()) return false;
    }
    if (!writer->Page({*bitmap, *params}, Options, i, count)) return false;
  }
  return true;
}

}  // namespace

const TIEWriterDescriptor kTiffWriter{
    .FileType = iftTIFF, .Name = "tiff", .Extensions = "tif;tiff", .Encode = EncodeTiff, .EncodeAll = EncodeTiffPages};

}  // namespace ie
