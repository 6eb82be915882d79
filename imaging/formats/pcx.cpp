#include "imaging/formats/pcx.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iebytes.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/ierowops.h"

namespace ie {

namespace {

constexpr int kHeaderSize = 128;
constexpr int kVgaPaletteSize = 768;

struct TPcxHeader {
  uint8_t Manufacturer = 0, Version = 0, Encoding = 0, BitsPerPixel = 0;
  int XMin = 0, YMin = 0, XMax = 0, YMax = 0;
  int HRes = 0, VRes = 0;
  TRGB Palette[16] = {};
  int Planes = 0;
  int BytesPerLine = 0;
};

TPcxHeader ParseHeader(std::span<const uint8_t> Bytes) {
  TIEByteReader r(Bytes);
  TPcxHeader h;
  h.Manufacturer = r.read_u8();
  h.Version = r.read_u8();
  h.Encoding = r.read_u8();
  h.BitsPerPixel = r.read_u8();
  h.XMin = r.read_u16le();
  h.YMin = r.read_u16le();
  h.XMax = r.read_u16le();
  h.YMax = r.read_u16le();
  h.HRes = r.read_u16le();
  h.VRes = r.read_u16le();
  for (TRGB& c : h.Palette) {
    c.r = r.read_u8();
    c.g = r.read_u8();
    c.b = r.read_u8();
  }
  r.skip(1);
  h.Planes = r.read_u8();
  h.BytesPerLine = r.read_u16le();
  return h;
}

// The image data of one picture, read from the stream a buffer at a time and handed out a plane line at a time.
// Run-length runs carry over from one line into the next; data that is missing reads as 0. Only the part of a
// line that holds pixels is stored: the rest is passed over, a run at a time, so that the work follows the
// pixels and the data, not the declared line length.
class TPcxLines {
 public:
  // Length bytes of data from the stream's position.
  TPcxLines(vcl::TStream& Stream, int64_t Length, bool Rle) : fStream(Stream), fLeft(Length), fRle(Rle) {}

  // The next line of Count bytes, its first Keep bytes into Out (zeros where the line is shorter).
  void Next(uint8_t* Out, size_t Keep, size_t Count) {
    const size_t kept = std::min(Keep, Count);
    std::memset(Out + kept, 0, Keep - kept);
    for (size_t i = 0; i < Count;) {
      if (fRunLeft > 0) {
        const size_t n = std::min(fRunLeft, Count - i);
        if (i < kept) std::memset(Out + i, fRunValue, std::min(n, kept - i));
        fRunLeft -= n;
        i += n;
      } else if (fPos == fFill && !Refill()) {
        if (i < kept) std::memset(Out + i, 0, kept - i);
        return;
      } else if (!fRle) {
        const size_t n = std::min(fFill - fPos, Count - i);
        if (i < kept) std::memcpy(Out + i, &fBuffer[fPos], std::min(n, kept - i));
        fPos += n;
        i += n;
      } else if (fBuffer[fPos] < 192) {
        // Literal bytes up to the next count byte, the end of the line or of the buffer.
        const size_t end = std::min(fFill, fPos + (Count - i));
        for (; fPos < end && fBuffer[fPos] < 192; ++fPos, ++i)
          if (i < kept) Out[i] = fBuffer[fPos];
      } else {
        fRunLeft = fBuffer[fPos++] - 192u;  // a count of 0 writes nothing
        fRunValue = fPos < fFill || Refill() ? fBuffer[fPos++] : 0;
      }
    }
  }

 private:
  bool Refill() {
    const int64_t want = std::min<int64_t>(fLeft, static_cast<int64_t>(fBuffer.size()));
    const int64_t got = want > 0 ? std::max<int64_t>(fStream.Read(fBuffer.data(), want), 0) : 0;
    fLeft = got < want ? 0 : fLeft - got;
    fPos = 0;
    fFill = static_cast<size_t>(got);
    return fFill > 0;
  }

  vcl::TStream& fStream;
  int64_t fLeft;  // bytes of the data not yet read into the buffer
  bool fRle;
  std::vector<uint8_t> fBuffer = std::vector<uint8_t>(65536);
  size_t fPos = 0, fFill = 0;
  size_t fRunLeft = 0;
  uint8_t fRunValue = 0;
};

// The layouts with a defined picture: 1 plane of 1, 2, 4 or 8 bits, 3 planes of 8 bits (red, green, blue), and
// 2, 3 or 4 planes of 1 bit, whose bits combine into indices of 4, 8 or 16 colours (EGA pictures).
bool HasPixels(int Planes, int Bits) {
  return (Planes == 1 && (Bits == 1 || Bits == 2 || Bits == 4 || Bits == 8)) || (Planes == 3 && Bits == 8) ||
         (Bits == 1 && Planes >= 2 && Planes <= 4);
}

// CGA pictures of 4 colours describe their palette the CGA way rather than as colours: the high nibble of the
// first byte is the background (one of the 16 RGBI colours), the top three bits of the fourth byte select the
// foreground colours (bit 7 colour burst off, bit 6 palette 1, bit 5 high intensity). A header in that form has
// nothing else in its first four entries.
bool CgaPalette(const TPcxHeader& h) {
  const TRGB* p = h.Palette;
  const TRGB none{0, 0, 0};
  return p[0].g == 0 && p[0].b == 0 && p[1].g == 0 && p[1].b == 0 && p[2] == none && p[3] == none;
}

// Colour i of the 16 RGBI colours: 2/3 of full for the red, green and blue bits, 1/3 more for intensity, and
// the dark yellow turned brown.
TRGB RgbiColor(int i) {
  const uint8_t bright = i & 8 ? 0x55 : 0;
  const auto c = [&](int Bit) { return static_cast<uint8_t>((i & Bit ? 0xAA : 0) + bright); };
  TRGB rgb{c(1), c(2), c(4)};  // blue, green, red
  if (i == 6) rgb.g = 0x55;
  return rgb;
}

// The colours of the indices: the header palette, or for a CGA picture the background and the three colours of
// the palette its header selects (green, red, brown; cyan, magenta, grey; with colour burst off cyan, red, grey).
void PaletteOf(const TPcxHeader& h, TRGB (&Colors)[16]) {
  std::copy(std::begin(h.Palette), std::end(h.Palette), Colors);
  if (!(h.Planes == 1 && h.BitsPerPixel == 2 && CgaPalette(h))) return;
  const uint8_t flags = h.Palette[1].r;
  const int bright = flags & 0x20 ? 8 : 0;
  const int foreground[3][3] = {{2, 4, 6}, {3, 5, 7}, {3, 4, 7}};
  const int* set = foreground[flags & 0x80 ? 2 : flags & 0x40 ? 1 : 0];
  Colors[0] = RgbiColor(h.Palette[0].r >> 4);
  for (int i = 0; i < 3; ++i) Colors[i + 1] = RgbiColor(set[i] + bright);
}

// Decodes the rows of a picture already allocated.
void DecodeRows(const TPcxHeader& h, const TRGB* Colors, TPcxLines& Data, const TIEPaletteLut& Vga,
                TIEBitmap& Bitmap, int Width, int Height, TProgressRec& Progress) {
  const int bits = h.BitsPerPixel, planes = h.Planes;
  const size_t lineLen = (static_cast<size_t>(Width) * bits + 7) / 8;  // what the pixels use
  std::vector<uint8_t> lines(lineLen * planes);
  Progress.per1 = 100.0 / Height;
  int last = -1;
  for (int y = 0; y < Height; ++y) {
    if (!ReportProgress(Progress, static_cast<int>(y * Progress.per1), last)) return;
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (!row) return Fail(Progress, kIENoRoomReason);
    for (int p = 0; p < planes; ++p) Data.Next(&lines[p * lineLen], lineLen, h.BytesPerLine);
    auto* px = reinterpret_cast<TRGB*>(row);
    const uint8_t* line = lines.data();
    if (planes == 1 && bits == 8) {
      IEExpandPalette(line, Vga, px, Width);
    } else if (planes == 1 && bits == 1) {
      std::memcpy(row, line, lineLen);
    } else if (planes == 3 && bits == 8) {
      for (int x = 0; x < Width; ++x) px[x] = TRGB{line[2 * lineLen + x], line[lineLen + x], line[x]};
    } else if (planes == 1) {  // 2 or 4 bits packed, the leftmost pixel in the high bits
      const int perByte = 8 / bits, mask = (1 << bits) - 1;
      for (int x = 0; x < Width; ++x)
        px[x] = Colors[(line[x / perByte] >> (8 - bits * (x % perByte + 1))) & mask];
    } else {  // 1 bit in each plane: bit x of plane k is bit k of pixel x's index
      for (int x = 0; x < Width; ++x) {
        int index = 0;
        for (int p = 0; p < planes; ++p) index |= ((line[p * lineLen + x / 8] >> (7 - x % 8)) & 1) << p;
        px[x] = Colors[index];
      }
    }
  }
}

// The page offsets of the DCX table at the stream's position (which is kept): true for the magic and at least
// one page, every page inside the stream. The table ends at a zero entry, after kDcxMaxPages entries or at the end
// of the stream.
bool DcxPages(vcl::TStream& Stream, std::vector<int64_t>& Pages) {
  const int64_t size = Stream.Size();
  const auto bytes = PeekStream(Stream, 4 + int64_t{kDcxMaxPages} * 4);
  TIEByteReader r(bytes);
  if (r.read_u32le() != kDcxMagic || !r.Good()) return false;
  while (static_cast<int>(Pages.size()) < kDcxMaxPages && r.has(4)) {
    const uint32_t offset = r.read_u32le();
    if (offset == 0) break;
    if (offset >= size) return false;
    Pages.push_back(offset);
  }
  return !Pages.empty();
}

// The pages of a DCX file; 0 when the stream holds none (or cannot be read).
int DcxPageCount(vcl::TStream& Stream) {
  try {
    std::vector<int64_t> pages;
    return DcxPages(Stream, pages) ? static_cast<int>(pages.size()) : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

bool ProbeDcx(vcl::TStream& Stream) { return DcxPageCount(Stream) > 0; }

void DecodePcx(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress,
               int64_t BlockSize) {
  try {
    const int64_t start = Stream.Position();
    // A block cannot reach past the stream: the data and the palette at its end are taken from what is there.
    BlockSize = std::min(BlockSize, Stream.Size() - start);
    std::vector<uint8_t> head(kHeaderSize);
    if (BlockSize < kHeaderSize || Stream.Read(head.data(), kHeaderSize) != kHeaderSize)
      return Fail(Progress, "the header is cut short");
    const TPcxHeader h = ParseHeader(head);
    if (h.Manufacturer != 10) return Fail(Progress, "no PCX manufacturer byte");
    if (h.BitsPerPixel > 8 || h.Encoding > 1)
      return Fail(Progress, std::to_string(h.BitsPerPixel) + " bits a pixel with encoding " + std::to_string(h.Encoding) +
                                " is not read");
    // Any other layout, or lines of no bytes, would load as a blank picture.
    if (!HasPixels(h.Planes, h.BitsPerPixel))
      return Fail(Progress, std::to_string(h.Planes) + " planes of " + std::to_string(h.BitsPerPixel) +
                                " bits are not read");
    if (h.BytesPerLine == 0) return Fail(Progress, "declares lines of 0 bytes");
    const int width = h.XMax - h.XMin + 1, height = h.YMax - h.YMin + 1;
    if (width <= 0 || height <= 0)
      return Fail(Progress, "declares a picture of " + std::to_string(width) + " x " + std::to_string(height));

    IOParams.SetImageCount(1);
    IOParams.SetWidth(width);
    IOParams.SetHeight(height);
    IOParams.OriginalWidth = width;
    IOParams.OriginalHeight = height;
    if (h.HRes == width || h.VRes == height)
      IOParams.UpdateDpi(dpiResetToDefault);
    else
      IOParams.UpdateDpi(h.HRes, h.VRes);

    // The 256-colour palette closes the block; a block too short for it gives what it has from its start.
    TRGB vga[256] = {};
    if (h.Planes == 1 && h.BitsPerPixel > 4) {
      Stream.SetPosition(start + std::max<int64_t>(BlockSize - kVgaPaletteSize, 0));
      uint8_t raw[kVgaPaletteSize] = {};
      Stream.Read(raw, std::min<int64_t>(BlockSize, kVgaPaletteSize));
      for (int i = 0; i < 256; ++i) vga[i] = TRGB{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
    }

    IOParams.PCX_Version = h.Version;
    IOParams.BitsPerSample = h.BitsPerPixel;
    IOParams.SamplesPerPixel = h.Planes;
    TRGB colors[16];
    PaletteOf(h, colors);
    if (h.BitsPerPixel == 8) {
      IOParams.InitColorMap(256, vga);
    } else if (h.BitsPerPixel == 1 && h.Planes > 1) {  // the planes make one index
      IOParams.InitColorMap(1 << h.Planes, colors);
      IOParams.BitsPerSample = h.Planes;
      IOParams.SamplesPerPixel = 1;
    } else {
      IOParams.InitColorMap(1 << h.BitsPerPixel, colors);
    }
    if (Preview) return;

    if (!Bitmap || !Bitmap->Allocate(width, height, h.BitsPerPixel == 1 && h.Planes == 1 ? ie1g : ie24RGB))
      return Fail(Progress, kIENoRoomReason);
    Stream.SetPosition(start + kHeaderSize);
    TPcxLines lines(Stream, BlockSize - kHeaderSize, h.Encoding == 1);
    DecodeRows(h, colors, lines, TIEPaletteLut(vga, 256), *Bitmap, width, height, Progress);
  } catch (const std::bad_alloc&) {
    Fail(Progress, kIENoRoomReason);
  } catch (...) {
    Fail(Progress, "the stream could not be read");
  }
}

void DecodeDcx(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress) {
  std::vector<int64_t> pages;
  if (!DcxPages(Stream, pages)) return Fail(Progress, "no page table");
  const int64_t size = Stream.Size();
  const int count = static_cast<int>(pages.size());
  IOParams.SetImageIndex(std::clamp(IOParams.ImageIndex(), 0, count - 1));
  const int64_t offset = pages[IOParams.ImageIndex()];
  int64_t end = size;
  for (int64_t o : pages)
    if (o > offset) end = std::min(end, o);
  Stream.SetPosition(offset);
  DecodePcx(Stream, Bitmap, IOParams, Preview, Progress, end - offset);
  IOParams.SetImageCount(count);
}

namespace {

void DecodePcxEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  DecodePcx(Stream, Bitmap, IOParams, Options.ParamsOnly, Progress, Options.BlockSize);
}

void DecodeDcxEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  DecodeDcx(Stream, Bitmap, IOParams, Options.ParamsOnly, Progress);
}

// The manufacturer byte (10) and a version up to 5 in a file that can hold a header.
bool ProbePcx(const TIEProbeHead& Head) { return Head.Size > 128 && Head.Has(2) && Head.At(0) == 10 && Head.At(1) <= 5; }

}  // namespace

// Run-length codes: a count byte and a value byte for up to 63 bytes of a plane's row, at one bit a pixel.
constexpr double kPcxExpansion = IERunLengthExpansion(63, 2, 8);
const TIEReaderDescriptor kPcxReader{.FileType = iftPCX,
                                     .FullName = "PaintBrush",
                                     .Extensions = "PCX",
                                     .Probe = ProbePcx,
                                     .ProbeOrder = 200,
                                     .Decode = DecodePcxEntry,
                                     .Expansion = kPcxExpansion};
const TIEReaderDescriptor kDcxReader{.FileType = iftDCX,
                                     .FullName = "Multipage PCX",
                                     .Extensions = "DCX",
                                     .ProbeStream = ProbeDcx,
                                     .ProbeOrder = 1400,
                                     .Decode = DecodeDcxEntry,
                                     .FrameCount = DcxPageCount,
                                     .Expansion = kPcxExpansion};

}  // namespace ie
