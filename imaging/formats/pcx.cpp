#include "imaging/formats/pcx.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/contract/iebytes.h"
#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"

namespace ie {

namespace {

constexpr int kHeaderSize = 128;
constexpr int kVgaPaletteSize = 768;

void Abort(TProgressRec& Progress) {
  if (Progress.Aborting) *Progress.Aborting = true;
}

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

// The image data of one picture, handed out a plane line at a time. Run-length runs carry over from one line
// into the next; data that is missing reads as 0. Only the part of a line that holds pixels is stored: the rest
// is passed over, a run at a time, so that the work follows the pixels and the data, not the declared line length.
class TPcxLines {
 public:
  TPcxLines(std::vector<uint8_t> Data, bool Rle) : fData(std::move(Data)), fRle(Rle) {}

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
      } else if (fPos >= fData.size()) {
        if (i < kept) std::memset(Out + i, 0, kept - i);
        return;
      } else if (!fRle || fData[fPos] < 192) {
        if (i < kept) Out[i] = fData[fPos];
        ++fPos;
        ++i;
      } else {
        fRunLeft = fData[fPos++] - 192u;  // a count of 0 writes nothing
        fRunValue = fPos < fData.size() ? fData[fPos++] : 0;
      }
    }
  }

 private:
  std::vector<uint8_t> fData;
  bool fRle;
  size_t fPos = 0;
  size_t fRunLeft = 0;
  uint8_t fRunValue = 0;
};

// The layouts that have pixels: 1 plane of 1, 4 or 8 bits, 3 planes of 8 bits, 4 planes of 1 bit.
bool HasPixels(int Planes, int Bits) {
  return (Planes == 1 && (Bits == 1 || Bits == 4 || Bits == 8)) || (Planes == 3 && Bits == 8) ||
         (Planes == 4 && Bits == 1);
}

// Decodes the rows of a picture already allocated.
void DecodeRows(const TPcxHeader& h, TPcxLines& Data, const TRGB* Vga, TIEBitmap& Bitmap, int Width, int Height,
                TProgressRec& Progress) {
  const int bits = h.BitsPerPixel, planes = h.Planes;
  const bool pixels = HasPixels(planes, bits);
  const size_t lineLen = bits == 8 ? Width : bits == 4 ? (Width + 1) / 2 : (Width + 7) / 8;  // what the pixels use
  std::vector<uint8_t> lines(pixels ? lineLen * planes : 0);
  const int64_t rowBytes = IERowLen(Width, Bitmap.BitCount(), 8);
  Progress.per1 = 100.0 / Height;
  int last = -1;
  for (int y = 0; y < Height; ++y) {
    if (!ReportProgress(Progress, static_cast<int>(y * Progress.per1), last)) return;
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (!row) return Abort(Progress);
    if (!pixels) {
      std::memset(row, 0, static_cast<size_t>(rowBytes));
      continue;
    }
    for (int p = 0; p < planes; ++p) Data.Next(&lines[p * lineLen], lineLen, h.BytesPerLine);
    auto* px = reinterpret_cast<TRGB*>(row);
    const uint8_t* line = lines.data();
    if (planes == 1 && bits == 8) {
      for (int x = 0; x < Width; ++x) px[x] = Vga[line[x]];
    } else if (planes == 1 && bits == 4) {
      for (int x = 0; x < Width; ++x) px[x] = h.Palette[x % 2 ? line[x / 2] & 15 : line[x / 2] >> 4];
    } else if (planes == 1 && bits == 1) {
      std::memcpy(row, line, lineLen);
    } else if (planes == 3 && bits == 8) {
      for (int x = 0; x < Width; ++x) px[x] = TRGB{line[2 * lineLen + x], line[lineLen + x], line[x]};
    } else if (planes == 4 && bits == 1) {
      for (int x = 0; x < Width; ++x) {
        int index = 0;
        for (int p = 0; p < 4; ++p) index |= ((line[p * lineLen + x / 8] >> (7 - x % 8)) & 1) << p;
        px[x] = h.Palette[index];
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
    if (BlockSize < kHeaderSize || Stream.Read(head.data(), kHeaderSize) != kHeaderSize) return Abort(Progress);
    const TPcxHeader h = ParseHeader(head);
    if (h.Manufacturer != 10 || h.BitsPerPixel > 8 || h.Encoding > 1) return Abort(Progress);
    const int width = h.XMax - h.XMin + 1, height = h.YMax - h.YMin + 1;
    if (width <= 0 || height <= 0) return Abort(Progress);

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
    Stream.SetPosition(start + kHeaderSize);
    std::vector<uint8_t> data(static_cast<size_t>(BlockSize - kHeaderSize));
    data.resize(static_cast<size_t>(std::max<int64_t>(Stream.Read(data.data(), static_cast<int64_t>(data.size())), 0)));

    IOParams.PCX_Version = h.Version;
    IOParams.BitsPerSample = h.BitsPerPixel;
    IOParams.SamplesPerPixel = h.Planes;
    if (h.BitsPerPixel == 8) {
      IOParams.InitColorMap(256, vga);
    } else if (h.BitsPerPixel == 1 && h.Planes == 4) {
      IOParams.InitColorMap(16, h.Palette);
      IOParams.BitsPerSample = 4;
      IOParams.SamplesPerPixel = 1;
    } else {
      // The header holds 16 entries, so deeper pixels get no more than those.
      IOParams.InitColorMap(std::min(1 << h.BitsPerPixel, 16), h.Palette);
    }
    if (Preview) return;

    if (!Bitmap || !Bitmap->Allocate(width, height, h.BitsPerPixel == 1 && h.Planes == 1 ? ie1g : ie24RGB))
      return Abort(Progress);
    TPcxLines lines(std::move(data), h.Encoding == 1);
    DecodeRows(h, lines, vga, *Bitmap, width, height, Progress);
  } catch (...) {
    Abort(Progress);
  }
}

void DecodeDcx(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress) {
  std::vector<int64_t> pages;
  if (!DcxPages(Stream, pages)) return Abort(Progress);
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

}  // namespace

const TIEReaderDescriptor kPcxReader{iftPCX, DecodePcxEntry};
const TIEReaderDescriptor kDcxReader{iftDCX, DecodeDcxEntry, DcxPageCount};

}  // namespace ie
