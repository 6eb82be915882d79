// GIF reader.
//
// A GIF is a 13-byte screen descriptor (signature and version, screen size, flags, background index, aspect),
// an optional global colour table, then blocks: 0x21 extensions (label, then sub-blocks of 1-255 bytes closed
// by an empty one), 0x2C frames (9-byte image descriptor, optional local table, LZW minimum code size, code
// sub-blocks) and the 0x3B trailer. 16-bit fields are little-endian; colour tables are red, green, blue.
//
// A read first walks the whole stream into a map (frames, their graphic controls, comments) and then decodes
// the frame it wants from there, so that composing an animation walks the stream once, not once per frame.
#include "imaging/formats/gif.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iebytes.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ierowops.h"
#include "platform/core/colors.h"
#include "platform/core/streams.h"

namespace ie {

// The walk of one GIF stream: what every frame read needs besides the frame's own blocks.
struct TIEGifStreamMap {
  struct TFrame {
    int64_t Descriptor = 0;    // offset of the image descriptor (after its 0x2C) from the start of the GIF
    uint8_t ControlFlags = 0;  // last graphic control before it: bit 0 transparent index valid, bits 2-4 disposal
    uint16_t Delay = 0;        // hundredths of a second
    uint8_t TranspIndex = 0;
  };
  std::string Version;  // signature and version, e.g. "GIF89a"
  int WinWidth = 0, WinHeight = 0, Ratio = 0;
  int GlobalBits = 1;  // table size n + 1 of the screen descriptor, also when there is no table
  bool HasGlobalTable = false;
  std::vector<TRGB> GlobalTable;  // 2^GlobalBits entries, black without a table
  std::unique_ptr<TIEPaletteLut> GlobalLut;  // the same for the row kernel, made once for every frame
  int BackgroundIndex = 0;
  std::vector<std::string> Comments;
  int LoopCount = -1;  // of the NETSCAPE2.0 (or ANIMEXTS1.0) application block: 0 forever; -1 without one
  std::vector<TFrame> Frames;
  int64_t StreamSize = 0;  // bytes from the start of the GIF to the end of the stream
};

namespace {

constexpr int kExtension = 0x21, kImageDescriptor = 0x2C, kTrailer = 0x3B;
constexpr int kGraphicControl = 0xF9, kComment = 0xFE, kApplication = 0xFF;
constexpr int kScreenDescriptorSize = 13, kImageDescriptorSize = 9;
constexpr int kReadBufferSize = 8192;
constexpr unsigned kMaxCodes = 4096;  // codes are at most 12 bits


int ReadByte(vcl::TStream& In) {
  uint8_t b;
  return In.Read(&b, 1) == 1 ? b : -1;
}

// Skips sub-blocks up to the empty one or the end of the stream.
void SkipSubBlocks(vcl::TStream& In) {
  for (int n = ReadByte(In); n > 0; n = ReadByte(In)) In.Seek(n, vcl::soCurrent);
}

// The bytes of the stream after the code data that starts at its position (which is kept).
int64_t BytesAfterCodes(vcl::TStream& In) {
  const int64_t start = In.Position();
  ReadByte(In);  // minimum code size
  SkipSubBlocks(In);
  const int64_t rest = In.Size() - In.Position();
  In.SetPosition(start);
  return rest;
}

// 2^Bits entries; false when the stream ends inside the table.
bool ReadColorTable(vcl::TStream& In, int Bits, std::vector<TRGB>& Table) {
  const size_t count = size_t{1} << Bits;
  uint8_t rgb[3 * 256];
  const bool whole = In.Read(rgb, static_cast<int64_t>(3 * count)) == static_cast<int64_t>(3 * count);
  Table.resize(count);
  for (size_t i = 0; i < count; ++i) Table[i] = whole ? CreateRGB(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]) : TRGB{};
  return whole;
}

// --- LZW

// The decoder's string table. A code's string is kept as its last block of up to eight bytes and the code of
// the string before that block (a whole number of blocks), so that a string is written from its end, eight
// bytes at a time, without reading earlier output: the output can be handed out a row at a time and
// forgotten. An entry fills 16 bytes, so that a code costs one cache line.
struct alignas(16) TLzwEntry {
  uint64_t Suffix;    // the last (length - 1) % 8 + 1 bytes of the string, first byte lowest
  uint16_t Prefix;    // the code of the rest of the string (strings longer than eight bytes)
  uint16_t LengthM1;  // the string's length less one
  uint8_t First;      // the string's first byte
};
struct TLzwTable {
  TLzwEntry Entry[kMaxCodes];
};

// The code data of one frame, a buffer at a time: the sub-blocks or, raw, the rest of the stream, with eight
// readable zero bytes past the end for the word loads of the bit reader.
class TLzwInput {
 public:
  TLzwInput(vcl::TStream& In, bool Raw) : fIn(In), fRaw(Raw) {}

  const uint8_t* Data() const { return fBuffer.get(); }
  size_t Size() const { return fSize; }
  // The stream ended inside the sub-blocks: the file is cut short.
  bool Cut() const { return fCut; }

  // Drops the first Used bytes and appends what the stream has next; false when nothing more came.
  bool Refill(size_t Used) {
    std::memmove(fBuffer.get(), fBuffer.get() + Used, fSize - Used);
    fSize -= Used;
    const size_t before = fSize;
    if (fRaw) {
      while (!fEnded && fSize < kSize) {
        const int64_t got = fIn.Read(fBuffer.get() + fSize, static_cast<int64_t>(kSize - fSize));
        fEnded = got <= 0;
        if (got > 0) fSize += static_cast<size_t>(got);
      }
    } else {
      while (!fEnded && fSize + 255 <= kSize) {
        const int n = ReadByte(fIn);
        if (n <= 0) {
          fEnded = true;
          fClosed = n == 0;
          fCut = n < 0;
          break;
        }
        const int64_t got = std::max<int64_t>(fIn.Read(fBuffer.get() + fSize, n), 0);
        fSize += static_cast<size_t>(got);
        fEnded = fCut = got < n;
      }
    }
    std::memset(fBuffer.get() + fSize, 0, 8);
    return fSize > before;
  }

  // Passes over the data that the codes did not need, so that the stream is left after the frame.
  void SkipRest() {
    if (fEnded) return;
    if (fRaw)
      fIn.SetPosition(fIn.Size());
    else if (!fClosed)
      SkipSubBlocks(fIn);
    fEnded = true;
  }

 private:
  static constexpr size_t kSize = 65536;
  vcl::TStream& fIn;
  bool fRaw;
  bool fEnded = false, fClosed = false;  // the data has ended; by its empty sub-block
  bool fCut = false;
  // Not cleared: only the bytes read and the eight after them are looked at, and a frame of a few pixels
  // should not pay for clearing 64 KiB.
  std::unique_ptr<uint8_t[]> fBuffer = std::make_unique_for_overwrite<uint8_t[]>(kSize + 8);
  size_t fSize = 0;
};

// Decodes the codes of In into Rows rows of RowSize bytes in stream order, handing each to Row(bytes, stored
// index) as it is complete; rows the codes do not reach come as zeros, bytes beyond the last row are dropped
// (the codes are still checked). Decoded receives the bytes the codes gave, also when a broken code ends the
// decoding (false).
template <class TRow>
bool DecodeLzwRows(TLzwInput& In, int MinCodeSize, size_t RowSize, size_t Rows, TRow Row, size_t& Decoded) {
  // Entries are written before they are read (the codes below the next free one), so the table is not cleared.
  auto table = std::make_unique_for_overwrite<TLzwTable>();
  TLzwEntry* T = table->Entry;
  const unsigned clear = 1u << MinCodeSize, end = clear + 1;
  for (unsigned c = 0; c < clear; ++c) T[c] = {static_cast<uint8_t>(c), 0, 0, static_cast<uint8_t>(c)};
  // Strings go into a buffer of a row (or 64 KiB, or the frame when that is smaller) and the longest string
  // with the eight bytes its last store may write past it; only what was written is read. Once a string ends
  // past Flush, the complete rows are handed out and the row begun is moved to the front.
  const size_t frame = RowSize > 0 && Rows > 0 ? RowSize * Rows : 65536;
  const size_t capacity = std::max<size_t>(RowSize, std::min<size_t>(65536, frame)) + kMaxCodes + 8;
  const size_t flush = capacity - kMaxCodes - 8;
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  uint8_t* out = buffer.get();
  size_t pos = 0, base = 0, rowsDone = 0;  // base: stream-order offset of out[0], always at a row's start
  const bool rows = RowSize > 0 && Rows > 0;
  const auto handOut = [&] {
    size_t at = 0;
    if (rows)
      for (; rowsDone < Rows && pos - at >= RowSize; at += RowSize) Row(out + at, rowsDone++);
    // Bytes past the last row are not kept.
    if (!rows || rowsDone == Rows) at = pos;
    std::memmove(out, out + at, pos - at);
    base += at;
    pos -= at;
  };

  unsigned width = MinCodeSize + 1, next = end + 1, mask = (1u << width) - 1, prev = 0;
  bool afterClear = true, ok = true;
  In.Refill(0);
  const uint8_t* data = In.Data();
  uint64_t totalBits = uint64_t{In.Size()} * 8, bitPos = 0;
  for (;;) {
    if (bitPos + width > totalBits) {
      const size_t used = static_cast<size_t>(bitPos >> 3);
      if (!In.Refill(used)) break;
      data = In.Data();
      bitPos -= uint64_t{used} * 8;
      totalBits = uint64_t{In.Size()} * 8;
      if (bitPos + width > totalBits) break;
    }
    uint64_t word;
    std::memcpy(&word, data + (bitPos >> 3), 8);
    unsigned code = static_cast<unsigned>(word >> (bitPos & 7)) & mask;
    bitPos += width;
    if (code - clear < 2 || afterClear) {  // the rare codes: clear, end, and the one after a clear code
      if (code == clear) {
        width = MinCodeSize + 1;
        mask = (1u << width) - 1;
        next = end + 1;
        afterClear = true;
        continue;
      }
      if (code == end) {
        // An end code right after a clear code is taken for damage when more data follows it.
        if (afterClear && ((bitPos + 7) / 8 < In.Size() || In.Refill(0))) ok = false;
        break;
      }
      // The first code after a clear code is a pixel value; one that is none yet reads as 0.
      if (code >= next) code = 0;
      afterClear = false;
    } else {
      if (code > next) {
        ok = false;
        break;
      }
      if (next < kMaxCodes) {
        // The new entry: the previous string and the first byte of this one (of itself, for the code being
        // defined, whose string is the previous one's with its own first byte).
        const TLzwEntry& p = T[prev];
        const uint64_t first = T[code < next ? code : prev].First;
        const unsigned length = p.LengthM1 + 1u;  // the new entry's length less one
        T[next] = length % 8 == 0
                      ? TLzwEntry{first, static_cast<uint16_t>(prev), static_cast<uint16_t>(length), p.First}
                      : TLzwEntry{p.Suffix | first << (8 * (length % 8)), p.Prefix, static_cast<uint16_t>(length),
                                  p.First};
        if (++next == (1u << width) && width < 12) mask = (1u << ++width) - 1;
      }
      // A full table takes nothing more. (The previous code then matters no more before the next clear code.)
    }
    // The last block first, then the whole blocks before it.
    const TLzwEntry& e = T[code];
    const size_t lengthM1 = e.LengthM1;
    std::memcpy(out + pos + (lengthM1 & ~size_t{7}), &e.Suffix, 8);
    if (lengthM1 >= 8) {
      unsigned k = e.Prefix;
      for (size_t q = pos + (lengthM1 & ~size_t{7}) - 8;; q -= 8) {
        std::memcpy(out + q, &T[k].Suffix, 8);
        if (q == pos) break;
        k = T[k].Prefix;
      }
    }
    pos += lengthM1 + 1;
    prev = code;
    if (pos > flush) handOut();
  }
  Decoded = static_cast<size_t>(std::min<uint64_t>(uint64_t{base} + pos, uint64_t{RowSize} * Rows));
  In.SkipRest();
  handOut();
  // The rest of the rows: the one begun completed with zeros, then rows of zeros.
  if (rows && rowsDone < Rows) {
    std::memset(out + pos, 0, RowSize - pos);
    Row(out, rowsDone++);
    std::memset(out, 0, RowSize);
    while (rowsDone < Rows) Row(out, rowsDone++);
  }
  return ok;
}

// Rows of an interlaced frame in stored order: every 8th from 0, every 8th from 4, every 4th from 2, every
// 2nd from 1. F(stored index, row).
template <typename F>
void ForEachInterlacedRow(int Height, F Visit) {
  static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  int stored = 0;
  for (int pass = 0; pass < 4; ++pass)
    for (int row = kStart[pass]; row < Height; row += kStep[pass]) Visit(stored++, row);
}

// The row of every stored row of a frame.
std::vector<int> RowOrder(int Height, bool Interlaced) {
  std::vector<int> order(static_cast<size_t>(std::max(Height, 0)));
  if (Interlaced && Height > 1)
    ForEachInterlacedRow(Height, [&](int Stored, int Row) { order[static_cast<size_t>(Stored)] = Row; });
  else
    for (int y = 0; y < Height; ++y) order[static_cast<size_t>(y)] = y;
  return order;
}

// --- frame reads

// GifLzwDecode with the rows handed to Row(indices, row) as they are decoded, also telling how many pixels, in
// stored order, were decoded before a broken code, and whether the stream ended inside the code data (Cut).
// A failed decode still hands out every row.
template <class TRow>
bool LzwDecode(vcl::TStream& Stream, int Height, int Width, bool Raw, bool Interlaced, TRow Row, size_t& Decoded,
               bool& Cut) {
  Decoded = 0;
  Cut = false;
  const int64_t start = Stream.Position();
  // Sizes 0 and 1 are outside the format but written by some encoders: their codes stay 1 and 2 bits wide,
  // since the first free code is beyond the width's range from the start, as other decoders read them.
  const int minCodeSize = Raw ? 8 : ReadByte(Stream);
  if (minCodeSize >= 0 && minCodeSize <= 9) {
    const std::vector<int> order = RowOrder(Height, Interlaced && Width > 0);
    TLzwInput in(Stream, Raw);
    const bool ok = DecodeLzwRows(in, minCodeSize, static_cast<size_t>(std::max(Width, 0)), order.size(),
                                  [&](const uint8_t* Indices, size_t Stored) { Row(Indices, order[Stored]); },
                                  Decoded);
    Cut = in.Cut();
    // Success moves the stream; only raw mode over an empty stream could decode without moving it.
    if (ok && Stream.Position() != start) return true;
  }
  Stream.SetPosition(start);
  return false;
}

// The bitmap row of one frame row of indices, in the frame's pixel format.
struct TRowWriter {
  TIEPixelFormat Format;
  const std::vector<TRGB>& Colors;  // the frame's table
  const TIEPaletteLut& Lut;         // the same for the row kernel; indices beyond the table are black

  void Write(const uint8_t* Indices, int Width, void* Row) const {
    auto* out = static_cast<uint8_t*>(Row);
    switch (Format) {
      case ie1g:
        std::memset(out, 0, static_cast<size_t>(Width + 7) / 8);
        for (int x = 0; x < Width; ++x)
          if (Indices[x] == 1) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        break;
      case ie8p:
        std::memcpy(out, Indices, static_cast<size_t>(Width));
        break;
      default: IEExpandPalette(Indices, Lut, static_cast<TRGB*>(Row), Width); break;
    }
  }
};

TIEGIFAction DisposalOf(uint8_t ControlFlags) {
  const int method = (ControlFlags >> 2) & 7;
  // Methods 4 to 7 are not defined: nothing is disposed.
  return method <= ioGIF_RestorePrev ? static_cast<TIEGIFAction>(method) : ioGIF_None;
}

// The walk: header and global table, then every block up to the trailer or the end of the stream. False when
// the signature is not "GIF" or nothing follows the screen descriptor and its table.
bool ScanGif(vcl::TStream& In, TIEGifStreamMap& Map) {
  const int64_t start = In.Position();
  Map.StreamSize = In.Size() - start;
  uint8_t s[kScreenDescriptorSize];
  if (In.Read(s, kScreenDescriptorSize) != kScreenDescriptorSize || std::memcmp(s, "GIF", 3) != 0) return false;
  TIEByteReader screen(s);
  const auto version = screen.read_bytes(6);
  Map.Version.assign(version.begin(), version.end());
  Map.WinWidth = screen.read_u16le();
  Map.WinHeight = screen.read_u16le();
  const uint8_t flags = screen.read_u8();
  Map.HasGlobalTable = flags & 0x80;
  Map.GlobalBits = (flags & 7) + 1;
  Map.BackgroundIndex = screen.read_u8();
  Map.Ratio = screen.read_u8();
  Map.GlobalTable.assign(size_t{1} << Map.GlobalBits, TRGB{});
  if (Map.HasGlobalTable && !ReadColorTable(In, Map.GlobalBits, Map.GlobalTable)) return false;
  Map.GlobalLut = std::make_unique<TIEPaletteLut>(Map.GlobalTable.data(), static_cast<int>(Map.GlobalTable.size()));
  if (In.Position() >= In.Size()) return false;

  TIEGifStreamMap::TFrame pending;  // the graphic control for the next frame
  for (;;) {
    const int block = ReadByte(In);
    if (block < 0 || block == kTrailer) break;
    if (block == kExtension) {
      const int label = ReadByte(In);
      if (label < 0) break;
      int n = ReadByte(In);
      if (label == kGraphicControl && n >= 4) {
        uint8_t g[4];
        if (In.Read(g, 4) == 4) {
          TIEByteReader control(g);
          pending.ControlFlags = control.read_u8();
          pending.Delay = control.read_u16le();
          pending.TranspIndex = control.read_u8();
        }
        In.Seek(n - 4, vcl::soCurrent);
        n = ReadByte(In);
      } else if (label == kApplication && n == 11) {
        // The looping block: its identifier, then a sub-block of 3 bytes: 1 and the loop count (LE).
        char id[11];
        if (In.Read(id, 11) != 11) break;
        n = ReadByte(In);
        uint8_t loop[3];
        const bool looping = std::memcmp(id, "NETSCAPE2.0", 11) == 0 || std::memcmp(id, "ANIMEXTS1.0", 11) == 0;
        if (looping && n >= 3 && In.Read(loop, 3) == 3) {
          if ((loop[0] & 7) == 1) Map.LoopCount = loop[1] | loop[2] << 8;
          In.Seek(n - 3, vcl::soCurrent);
          n = ReadByte(In);
        }
      }
      for (; n > 0; n = ReadByte(In)) {
        if (label != kComment) {
          In.Seek(n, vcl::soCurrent);
          continue;
        }
        std::string text(static_cast<size_t>(n), '\0');
        text.resize(static_cast<size_t>(std::max<int64_t>(In.Read(text.data(), n), 0)));
        text.resize(std::min(text.find('\0'), text.size()));
        if (!text.empty()) Map.Comments.push_back(std::move(text));
      }
    } else if (block == kImageDescriptor) {
      // A frame cut off inside its descriptor or local table ends the walk without being counted.
      pending.Descriptor = In.Position() - start;
      uint8_t d[kImageDescriptorSize];
      if (In.Read(d, kImageDescriptorSize) != kImageDescriptorSize) break;
      if (d[8] & 0x80) {
        const int64_t tableSize = int64_t{3} << ((d[8] & 7) + 1);
        if (In.Size() - In.Position() < tableSize) break;
        In.Seek(tableSize, vcl::soCurrent);
      }
      ReadByte(In);  // minimum code size
      SkipSubBlocks(In);
      Map.Frames.push_back(pending);
      pending = {};
    }
    // Any other byte is not a block: the walk goes on with the next one.
  }
  return true;
}

// What a frame read works on: the buffered stream, where the GIF starts in it, and its walk (null when the walk
// failed).
struct TGifSource {
  vcl::TStream& In;
  int64_t Start;
  const TIEGifStreamMap* Map;
};

// The target of a frame's rows: the bitmap, allocated in the frame's format before the decode, and the mask
// where an index is the transparent one.
struct TFrameTarget {
  const TRowWriter& Writer;
  TIEBitmap& Bitmap;
  std::unique_ptr<TIEMask>& Mask;
  const int* TranspIndex;
  int Width;
  bool Transparent = false;  // a pixel was made transparent
  bool Failed = false;       // a row was not there

  bool Allocate(int Height, int ColorCount) {
    if (!Bitmap.Allocate(Width, Height, Writer.Format)) return false;
    if (Writer.Format == ie8p) {
      for (int i = 0; i < ColorCount; ++i) Bitmap.SetPalette(i, Writer.Colors[static_cast<size_t>(i)]);
      Bitmap.SetPaletteUsed(ColorCount);
    }
    return !TranspIndex || AllocateMask(Height);
  }
  bool AllocateMask(int Height) {
    if (!Mask) Mask = std::make_unique<TIEMask>();
    Mask->AllocateBits(Width, Height, 8, 255, true);
    return Mask->Bits() != nullptr;
  }
  void Row(const uint8_t* Indices, int Y) {
    void* row = Bitmap.GetScanline(Y);
    if (!row) {
      Failed = true;
      return;
    }
    Writer.Write(Indices, Width, row);
    if (!TranspIndex) return;
    uint8_t* m = Mask->GetScanline(Y);
    for (int x = 0; x < Width; ++x)
      if (Indices[x] == *TranspIndex) {
        m[x] = 0;
        Transparent = true;
      }
  }
  // Hides the pixels of a frame cut short that the codes did not reach (Shown, per row).
  bool HideMissing(const std::vector<int>& Shown) {
    if (!Mask && !AllocateMask(static_cast<int>(Shown.size()))) return false;
    for (size_t y = 0; y < Shown.size(); ++y)
      if (Shown[y] < Width) {
        std::memset(Mask->GetScanline(static_cast<int>(y)) + Shown[y], 0, static_cast<size_t>(Width - Shown[y]));
        Transparent = true;
      }
    return true;
  }
  // The mask is kept only when it hides something.
  void FinishMask() {
    if (Transparent)
      Mask->SetFull(false);
    else
      Mask.reset();
  }
};

// The pixels of each row that Decoded pixels in stored order reach.
std::vector<int> DecodedPerRow(int Width, int Height, bool Interlaced, size_t Decoded) {
  std::vector<int> shown(static_cast<size_t>(Height));
  const auto reach = [&](int Stored, int Row) {
    const int64_t left = static_cast<int64_t>(Decoded) - int64_t{Stored} * Width;
    shown[static_cast<size_t>(Row)] = static_cast<int>(std::clamp<int64_t>(left, 0, Width));
  };
  if (Interlaced && Height > 1)
    ForEachInterlacedRow(Height, reach);
  else
    for (int y = 0; y < Height; ++y) reach(y, y);
  return shown;
}

// Steps a to e of the selected frame: its parameters and, unless Preview, its pixels. False on failure. With
// KeepPartial a frame whose codes break off is read as far as they go, the rest of it transparent.
bool ReadSelectedFrame(const TGifSource& Source, int Index, TIEBitmap* Bitmap, bool IgnoreAlpha,
                       std::unique_ptr<TIEMask>& Mask, bool Preview, bool KeepPartial, TProgressRec& Progress,
                       int& LastPercent, TIOParams& Params, std::string& Why) {
  const TIEGifStreamMap& map = *Source.Map;
  const TIEGifStreamMap::TFrame& Frame = map.Frames[static_cast<size_t>(Index)];
  const std::string name = "frame " + std::to_string(Index);
  const auto refuse = [&](const std::string& Reason) {
    Why = Reason;
    return false;
  };
  Source.In.SetPosition(Source.Start + Frame.Descriptor);
  uint8_t d[kImageDescriptorSize];
  if (Source.In.Read(d, kImageDescriptorSize) != kImageDescriptorSize)
    return refuse(name + ": the image descriptor is cut short");
  TIEByteReader descriptor(d);
  const int left = descriptor.read_u16le(), top = descriptor.read_u16le();
  const int width = descriptor.read_u16le(), height = descriptor.read_u16le();
  const uint8_t flags = descriptor.read_u8();
  const bool hasLocal = flags & 0x80, interlaced = flags & 0x40;
  const int bits = hasLocal ? (flags & 7) + 1 : map.GlobalBits;
  std::vector<TRGB> local;
  if (hasLocal && !ReadColorTable(Source.In, bits, local)) return refuse(name + ": the colour table is cut short");
  const std::vector<TRGB>& table = hasLocal ? local : map.GlobalTable;
  if (!ReportProgress(Progress, 30, LastPercent)) return true;

  Params.GIF_TranspColor = Frame.TranspIndex < table.size() ? table[Frame.TranspIndex] : TRGB{};
  Params.GIF_XPos = left;
  Params.GIF_YPos = top;
  Params.SetWidth(width);
  Params.SetHeight(height);
  Params.OriginalWidth = width;
  Params.OriginalHeight = height;
  Params.GIF_DelayTime = Frame.Delay;
  Params.GIF_FlagTranspColor = Frame.ControlFlags & 1;
  Params.GIF_Interlaced = interlaced;
  Params.GIF_Action = DisposalOf(Frame.ControlFlags);

  Params.BitsPerSample = bits;
  Params.InitColorMap(static_cast<int>(table.size()), table.data());
  if (Preview) return true;

  const bool blackWhite = bits == 1 && table[0] == TRGB{0, 0, 0} && table[1] == TRGB{255, 255, 255};
  std::optional<TIEPaletteLut> localLut;
  if (hasLocal) localLut.emplace(local.data(), static_cast<int>(local.size()));
  const TRowWriter writer{blackWhite ? ie1g : Params.NativePixelFormat ? ie8p : ie24RGB, table,
                          hasLocal ? *localLut : *map.GlobalLut};
  // A huge colour frame with almost nothing behind it is taken for a damaged file.
  if (!blackWhite && (width > 65000 || height > 65000) && BytesAfterCodes(Source.In) < 2000)
    return refuse(name + " declares " + std::to_string(width) + " x " + std::to_string(height) + " from " +
                  std::to_string(BytesAfterCodes(Source.In)) + " bytes");
  if (!Bitmap) return false;
  if (width == 0 || height == 0)
    return refuse(name + " declares an empty picture of " + std::to_string(width) + " x " + std::to_string(height));
  // The rows go straight into the bitmap as the codes give them.
  const int transp = Frame.TranspIndex;
  const bool withMask = !IgnoreAlpha && Params.GIF_FlagTranspColor;
  TFrameTarget target{writer, *Bitmap, Mask, withMask ? &transp : nullptr, width};
  if (!target.Allocate(height, static_cast<int>(table.size()))) return refuse(std::string(kIENoRoomReason));
  size_t decoded;
  bool cut;
  bool whole = LzwDecode(Source.In, height, width, false, interlaced,
                         [&](const uint8_t* Indices, int Y) { target.Row(Indices, Y); }, decoded, cut);
  // A frame that breaks off is kept, with KeepPartial, as far as it goes, the rest of it transparent. Codes
  // that stop early by an end code or the empty sub-block leave the rest of the frame as index 0, as written;
  // a file that ends inside them is cut short: its frame read fails, keeping the rows decoded from the top.
  if (target.Failed) return refuse(std::string(kIENoRoomReason));
  const std::vector<int> shown = DecodedPerRow(width, height, interlaced, decoded);
  if (whole && cut && decoded < static_cast<size_t>(width) * static_cast<size_t>(height)) {
    if (!KeepPartial) {
      const int rows = static_cast<int>(std::find_if(shown.begin(), shown.end(), [&](int n) { return n < width; }) -
                                        shown.begin());
      Params.DecodedRows = rows;
      return refuse(name + ": truncated after row " + std::to_string(rows));
    }
    whole = false;
  }
  if (!whole && !KeepPartial) {
    const size_t rows = width > 0 ? decoded / static_cast<size_t>(width) : 0;
    return refuse(name + " breaks off after " + std::to_string(rows) + " of " + std::to_string(height) + " rows");
  }
  if (!whole && !IgnoreAlpha && !target.HideMissing(shown)) return false;
  target.FinishMask();
  ReportProgress(Progress, 70, LastPercent);
  return true;
}

// DecodeGif after its first report and the walk: fills Params from the walk and reads frame Index (as far
// as it decodes, with KeepPartial). False when the read failed (the caller fails it, for the reason in Why) or
// was aborted. The
// comments of the stream are set only With Comments: a load that reads many frames into the same parameters
// sets them once, as copying them for every frame would cost frames x comments.
bool ReadGifFrame(const TGifSource& Source, int Index, TIEBitmap* Bitmap, bool IgnoreAlpha,
                  std::unique_ptr<TIEMask>& Mask, bool Preview, bool KeepPartial, bool WithComments,
                  TProgressRec& Progress, TIOParams& Params,
                  std::string& Why) {
  if (!Source.Map) {
    Why = "no GIF screen descriptor";
    return false;
  }
  const TIEGifStreamMap& map = *Source.Map;
  Params.GIF_Version = map.Version;
  Params.GIF_WinWidth = map.WinWidth;
  Params.GIF_WinHeight = map.WinHeight;
  Params.GIF_Ratio = map.Ratio;
  Params.GIF_LoopCount = map.LoopCount;
  Params.UpdateDpi(dpiResetToDefault);
  Params.SamplesPerPixel = 1;
  if (map.HasGlobalTable && map.BackgroundIndex < static_cast<int>(map.GlobalTable.size()))
    Params.GIF_Background = map.GlobalTable[static_cast<size_t>(map.BackgroundIndex)];
  // The comments of the whole stream: set, not added, so that reading several frames does not repeat them.
  if (WithComments) Params.GIF_Comments = map.Comments;
  const int frames = static_cast<int>(map.Frames.size());
  Params.SetImageCount(frames);
  int lastPercent = 0;
  bool ok = true;
  if (Index >= 0 && Index < frames) {
    ok = ReadSelectedFrame(Source, Index, Bitmap, IgnoreAlpha, Mask, Preview, KeepPartial, Progress, lastPercent,
                           Params, Why);
  } else {
    // A parameters-only read still tells the frame count; a picture that is not there is a failure.
    ok = Preview;
    if (!ok)
      Why = frames == 0 ? "the file holds no frame"
                        : "there is no frame " + std::to_string(Index) + " (the file has " + std::to_string(frames) + ")";
  }
  if (!ok) {
    Mask.reset();
    return false;
  }
  if (Aborted(Progress)) return false;
  if (Progress.OnProgress) ReportProgress(Progress, 100, lastPercent);
  return true;
}

// Copies a Width x Height block of 24-bit pixels and their alpha from (SX, SY) of From to (DX, DY) of To;
// false when a row or a channel could not be had.
bool CopyBlock(TIEBitmap& From, int SX, int SY, TIEBitmap& To, int DX, int DY, int Width, int Height) {
  TIEBitmap* fromAlpha = From.AlphaChannel();
  TIEBitmap* toAlpha = To.AlphaChannel();
  if (!fromAlpha || !toAlpha) return false;
  for (int y = 0; y < Height; ++y) {
    const auto* src = static_cast<const TRGB*>(From.GetScanline(SY + y));
    const auto* srcAlpha = static_cast<const uint8_t*>(fromAlpha->GetScanline(SY + y));
    auto* dst = static_cast<TRGB*>(To.GetScanline(DY + y));
    auto* dstAlpha = static_cast<uint8_t*>(toAlpha->GetScanline(DY + y));
    if (!src || !srcAlpha || !dst || !dstAlpha) return false;
    std::memcpy(dst + DX, src + SX, sizeof(TRGB) * static_cast<size_t>(Width));
    std::memcpy(dstAlpha + DX, srcAlpha + SX, static_cast<size_t>(Width));
  }
  return true;
}

// The logical screen of a composited load, and what the frame drawn last leaves to be done.
struct TGifScreen {
  std::unique_ptr<TIEBitmap> Canvas;
  // When the last frame's disposal restores: the part of the screen it was drawn on (at Rect[0], Rect[1]), as
  // it was before. Only that part changes until the restore, so a frame costs its own size, not the screen's.
  std::unique_ptr<TIEBitmap> Restore;
  std::unique_ptr<TIEBitmap> Spare;  // a restore bitmap done with, for the next one (a new bitmap costs more
                                     // than a small frame)
  TIEGIFAction PendingAction = ioGIF_None;
  int Rect[4] = {0, 0, 0, 0};  // the last frame: x, y, width, height
  TIEPixelFormat Highest = ieNull;

  // Disposes of the previous frame and draws this one (placed by Params) through its alpha channel.
  bool Draw(TIEBitmap& Frame, TIOParams& Params);
};

bool TGifScreen::Draw(TIEBitmap& Frame, TIOParams& Params) {
  const TRGB bg = Params.GIF_Background;
  const vcl::TColor background = vcl::RGB(bg.r, bg.g, bg.b);
  if (PendingAction == ioGIF_RestorePrev && Restore && Canvas) {
    if (!CopyBlock(*Restore, 0, 0, *Canvas, Rect[0], Rect[1], Restore->Width(), Restore->Height())) return false;
  } else if (PendingAction == ioGIF_DrawBackground && Canvas && Rect[2] > 0 && Rect[3] > 0) {
    const int x2 = Rect[0] + Rect[2] - 1, y2 = Rect[1] + Rect[3] - 1;
    Canvas->FillRect(Rect[0], Rect[1], x2, y2, background);
    if (TIEBitmap* alpha = Canvas->AlphaChannel()) alpha->FillRect(Rect[0], Rect[1], x2, y2, 0);
  }
  if (Restore) Spare = std::move(Restore);
  const int width = std::max(Params.GIF_WinWidth, Frame.Width());
  const int height = std::max(Params.GIF_WinHeight, Frame.Height());
  if (!Canvas) {
    Canvas = std::make_unique<TIEBitmap>();
    if (!Canvas->Allocate(width, height, ie24RGB, background, 0)) return false;
  } else if (Canvas->Width() < width || Canvas->Height() < height) {
    // Grown aside, so that a screen that cannot grow stays the picture of the frames drawn so far.
    auto grown = std::make_unique<TIEBitmap>();
    if (!grown->Allocate(std::max(Canvas->Width(), width), std::max(Canvas->Height(), height), ie24RGB, background,
                         255) ||
        !CopyBlock(*Canvas, 0, 0, *grown, 0, 0, Canvas->Width(), Canvas->Height()))
      return false;
    Canvas = std::move(grown);
  }
  const int x0 = Params.GIF_XPos, y0 = Params.GIF_YPos;
  const int w = std::min(Frame.Width(), Canvas->Width() - x0), h = std::min(Frame.Height(), Canvas->Height() - y0);
  if (Frame.PixelFormat() != ie24RGB) Frame.SetPixelFormat(ie24RGB);
  TIEBitmap* frameAlpha = Frame.AlphaChannelOpt();
  TIEBitmap* canvasAlpha = Canvas->AlphaChannel();
  // Every row drawn must be there: a screen, a channel or a frame that could not be had fails the load.
  const auto whole = [](TIEBitmap* b, TIEBitmap& Like) {
    return b && b->Width() == Like.Width() && b->Height() == Like.Height();
  };
  if (Canvas->Width() < width || Canvas->Height() < height || !whole(canvasAlpha, *Canvas) ||
      Frame.PixelFormat() != ie24RGB || (frameAlpha && !whole(frameAlpha, Frame)))
    return false;
  // Kept after the previous disposal, so that restoring returns to the screen this frame was drawn on.
  if (Params.GIF_Action == ioGIF_RestorePrev && w > 0 && h > 0) {
    Restore = Spare ? std::move(Spare) : std::make_unique<TIEBitmap>();
    if (!Restore->Allocate(w, h, ie24RGB) || !CopyBlock(*Canvas, x0, y0, *Restore, 0, 0, w, h)) return false;
  }
  for (int y = 0; y < h; ++y) {
    const auto* src = static_cast<const TRGB*>(Frame.GetScanline(y));
    const auto* srcAlpha = frameAlpha ? static_cast<const uint8_t*>(frameAlpha->GetScanline(y)) : nullptr;
    auto* dstRow = static_cast<TRGB*>(Canvas->GetScanline(y0 + y));
    auto* dstAlphaRow = static_cast<uint8_t*>(canvasAlpha->GetScanline(y0 + y));
    if (!src || (frameAlpha && !srcAlpha) || !dstRow || !dstAlphaRow) return false;
    TRGB* dst = dstRow + x0;
    uint8_t* dstAlpha = dstAlphaRow + x0;
    for (int x = 0; x < w; ++x) {
      const uint8_t a = srcAlpha ? srcAlpha[x] : 255;
      if (a != 0) dst[x] = src[x];
      dstAlpha[x] = std::max(dstAlpha[x], a);
    }
  }
  canvasAlpha->SetFull(false);
  Rect[0] = x0;
  Rect[1] = y0;
  Rect[2] = Frame.Width();
  Rect[3] = Frame.Height();
  PendingAction = Params.GIF_Action;
  return true;
}

int LoadComposited(vcl::TStream& Stream, const std::string& FileName, TIEBitmap& Target, TIOParams& Params,
                   TProgressRec& Progress, TIEGifFrameCache& Cache, bool UseCache) {
  const int requested = Params.GIF_ImageIndex;
  TIEBufferedReadStream in(&Stream, kReadBufferSize);
  const int64_t start = in.Position();
  TProgressRec quiet;  // the frame reads of a later frame report nothing, but can be aborted
  quiet.Aborting = Progress.Aborting;
  quiet.AbortRequest = Progress.AbortRequest;
  quiet.Reason = Progress.Reason;
  TProgressRec& frameProgress = requested < 1 ? Progress : quiet;

  TGifScreen screen;
  std::shared_ptr<const TIEGifStreamMap> map;
  const int cachedIndex = Cache.MergedIndex;
  const bool hit = UseCache && !FileName.empty() && FileName == Cache.MergedName && Cache.Map &&
                   Cache.Map->StreamSize == in.Size() - start &&
                   (cachedIndex == requested || int64_t{cachedIndex} == int64_t{requested} - 1);
  if (hit) {
    map = Cache.Map;
    screen.Canvas = std::move(Cache.MergedBmp);
    screen.Restore = std::move(Cache.MergedRestore);
    screen.PendingAction = Cache.MergedAction;
    std::copy(std::begin(Cache.MergedBG), std::end(Cache.MergedBG), screen.Rect);
    screen.Highest = Cache.MergedPF;
  } else {
    auto walked = std::make_shared<TIEGifStreamMap>();
    if (ScanGif(in, *walked)) map = std::move(walked);
  }
  Cache.Clear();

  const TGifSource source{in, start, map.get()};
  const int frames = map ? static_cast<int>(map->Frames.size()) : 0;
  const int last = requested >= 0 && requested < frames ? requested : frames - 1;
  // The frame of a stream of one frame is decoded straight into the target, where it stays.
  bool single = false;
  bool aborted = false;
  const int first = hit ? std::min(cachedIndex + 1, last) : 0;
  int a = first;
  // The frames of an animation are read into one bitmap, in turn: a new bitmap costs more than a small frame.
  const std::unique_ptr<TIEBitmap> own = frames == 1 ? nullptr : std::make_unique<TIEBitmap>();
  TIEBitmap* frame = frames == 1 ? &Target : own.get();
  do {
    // A frame the cached screen shows already needs only its parameters.
    const bool shown = hit && a == cachedIndex;
    frame->RemoveAlphaChannel(false);
    std::unique_ptr<TIEMask> mask;
    if (!ReportProgress(frameProgress, 0)) {
      aborted = true;
      break;
    }
    // A frame before the selected one that breaks off is drawn as far as it goes; one that cannot be read
    // at all leaves the screen as it is. The selected frame itself must be read.
    const bool selected = a >= last;
    std::string why;
    const bool read =
        ReadGifFrame(source, a, frame, false, mask, shown, !selected, a == first, frameProgress, Params, why);
    if (!read && (selected || Aborted(frameProgress))) {
      if (frames > 1) Params.DecodedRows = -1;  // the screen does not show the frame cut short
      Fail(Progress, why);
      aborted = true;
      break;
    }
    if (read && !shown) {
      if (mask && !frame->AlphaFromMask(mask.get())) {
        // A channel without room for the mask may be left 0 x 0: not on the target.
        if (frame == &Target) Target.RemoveAlphaChannel();
        Fail(Progress, kIENoRoomReason);
        aborted = true;
        break;
      }
      screen.Highest = a == 0 ? frame->PixelFormat() : std::max(screen.Highest, frame->PixelFormat());
      if (frames == 1) {
        single = true;
      } else if (!screen.Draw(*frame, Params)) {
        Fail(Progress, kIENoRoomReason);
        aborted = true;
        break;
      }
    }
    ReportProgress(Progress, static_cast<int>(int64_t{a} * 100 / frames));
  } while (++a <= last);

  // The picture of the frames read (also when a later one failed; with the cache some may have been read by an
  // earlier load). A copy that did not get the whole picture and its channel fails the load.
  if (TIEBitmap* current = single ? nullptr : screen.Canvas.get()) {
    Target.AssignEx(current, false);
    // (A screen whose channel found no room when it grew has one of 0 x 0, which is no channel either.)
    TIEBitmap* got = Target.AlphaChannelOpt();
    const bool whole = got && got->Width() == Target.Width() && got->Height() == Target.Height();
    if (Target.Width() != current->Width() || Target.Height() != current->Height() ||
        (current->AlphaChannelOpt() && !whole)) {
      Target.RemoveAlphaChannel();
      Fail(Progress, kIENoRoomReason);
      aborted = true;
    }
  }
  // (No format when the first frame had no room for its pixels.)
  if ((single || screen.Canvas) && screen.Highest != ieNull && Target.PixelFormat() != screen.Highest)
    Target.SetPixelFormat(screen.Highest);
  if (frames > 1) {
    // The picture is the whole screen now.
    Params.GIF_Action = ioGIF_DrawBackground;
    Params.GIF_XPos = 0;
    Params.GIF_YPos = 0;
  }
  // The cache records the frame the screen shows; an aborted load leaves it empty.
  if (UseCache && frames > 1 && !FileName.empty() && !aborted) {
    Cache.MergedBmp = std::move(screen.Canvas);
    Cache.MergedRestore = std::move(screen.Restore);
    Cache.MergedName = FileName;
    Cache.MergedIndex = last;
    Cache.MergedAction = screen.PendingAction;
    std::copy(std::begin(screen.Rect), std::end(screen.Rect), Cache.MergedBG);
    Cache.MergedPF = screen.Highest;
    Cache.Map = std::move(map);
  }
  Params.SetImageIndex(requested);
  return frames;
}

}  // namespace

bool GifLzwDecode(vcl::TStream& Stream, int Height, int Width, bool Raw, uint8_t* Output, bool Interlaced) {
  const int64_t start = Stream.Position();
  const size_t width = static_cast<size_t>(std::max(Width, 0));
  size_t decoded;
  bool cut;
  try {
    return LzwDecode(
        Stream, Height, Width, Raw, Interlaced,
        [&](const uint8_t* Indices, int Y) { std::memcpy(Output + static_cast<size_t>(Y) * width, Indices, width); },
        decoded, cut);
  } catch (const std::bad_alloc&) {
    // No room for the code data or the stored rows: a failed decode.
    Stream.SetPosition(start);
    return false;
  }
}

void DecodeGif(vcl::TStream& Stream, TIEBitmap* Bitmap, int& FrameCount, bool IgnoreAlpha,
               std::unique_ptr<TIEMask>& Mask, bool Preview, TProgressRec& Progress, TIOParams& IOParams) {
  FrameCount = 0;
  if (!ReportProgress(Progress, 0)) return;
  try {
    TIEBufferedReadStream in(&Stream, kReadBufferSize);
    const int64_t start = in.Position();
    TIEGifStreamMap map;
    const bool walked = ScanGif(in, map);
    std::string why;
    if (!ReadGifFrame({in, start, walked ? &map : nullptr}, IOParams.GIF_ImageIndex, Bitmap, IgnoreAlpha, Mask,
                      Preview, false, true, Progress, IOParams, why))
      Fail(Progress, why);
    FrameCount = static_cast<int>(map.Frames.size());
  } catch (const std::bad_alloc&) {
    // Memory ran out (the walk of a stream of very many frames, a frame's buffers): a failed read.
    Mask.reset();
    Fail(Progress, kIENoRoomReason);
  }
}

int IELoadGif(vcl::TStream& Stream, const std::string& FileName, TIEBitmap& Target, TIOParams& IOParams,
              TProgressRec& Progress, TIEGifFrameCache& Cache, bool UseCache) {
  if (!IOParams.GIF_RAWLoad) {
    try {
      return LoadComposited(Stream, FileName, Target, IOParams, Progress, Cache, UseCache);
    } catch (const std::bad_alloc&) {
      Cache.Clear();
      Fail(Progress, kIENoRoomReason);
      return 0;
    }
  }
  int frames = 0;
  std::unique_ptr<TIEMask> mask;
  DecodeGif(Stream, &Target, frames, false, mask, false, Progress, IOParams);
  if (mask && !Target.AlphaFromMask(mask.get())) Fail(Progress, kIENoRoomReason);
  return frames;
}

TIEGifFrameCache::TIEGifFrameCache() = default;
TIEGifFrameCache::~TIEGifFrameCache() = default;

void TIEGifFrameCache::Clear() {
  MergedBmp.reset();
  MergedRestore.reset();
  Map.reset();
  Other.reset();
  MergedName.clear();
  MergedIndex = -1;
  MergedAction = ioGIF_None;
  MergedPF = ieNull;
}

namespace {

void DecodeGifEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) {
  int frames = 0;
  DecodeGif(Stream, Bitmap, frames, Options.IgnoreAlpha, Mask, Options.ParamsOnly, Progress, IOParams);
}

// The frames the walk finds, also when the first of them cannot be read.
int GifFrameCount(vcl::TStream& Stream) {
  TIEStreamPositionGuard keep(Stream);
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEMask> mask;
  int frames = 0;
  DecodeGif(Stream, nullptr, frames, true, mask, true, progress, params);
  return frames;
}

bool ProbeGif(const TIEProbeHead& Head) { return Head.Size > 13 && Head.Equals(0, "GIF"); }

}  // namespace

const TIEReaderDescriptor kGifReader{.FileType = iftGIF,
                                     .FullName = "GIF Image",
                                     .Extensions = "GIF",
                                     .Probe = ProbeGif,
                                     .ProbeOrder = 100,
                                     .Decode = DecodeGifEntry,
                                     .FrameCount = GifFrameCount,
                                     .Expansion = kIELzwExpansion};

}  // namespace ie
