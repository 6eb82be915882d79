#include "imaging/formats/tga.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

namespace ie {

namespace {

constexpr int kHeaderSize = 18;
constexpr int kMaxPacket = 128;  // pixels of one run-length packet
constexpr int kFooterSize = 26;
constexpr int kExtensionSize = 495;
constexpr char kSignature[] = "TRUEVISION-XFILE.";  // with its zero, the last 18 bytes of a TGA 2.0 file

struct TTgaHeader {
  uint8_t IdLength = 0, ColorMapType = 0, ImageType = 0;
  int FirstIndex = 0, MapLength = 0, EntrySize = 0;
  int XOrigin = 0, YOrigin = 0, Width = 0, Height = 0;
  int Depth = 0;
  uint8_t Descriptor = 0;

  bool Rle() const { return ImageType >= 9; }
  bool Grey() const { return ImageType == 3 || ImageType == 11; }
  bool TopDown() const { return Descriptor & 0x20; }
  bool RightToLeft() const { return Descriptor & 0x10; }
};

TTgaHeader ParseHeader(std::span<const uint8_t> Bytes) {
  TIEByteReader r(Bytes);
  TTgaHeader h;
  h.IdLength = r.read_u8();
  h.ColorMapType = r.read_u8();
  h.ImageType = r.read_u8();
  h.FirstIndex = r.read_u16le();
  h.MapLength = r.read_u16le();
  h.EntrySize = r.read_u8();
  h.XOrigin = r.read_u16le();
  h.YOrigin = r.read_u16le();
  h.Width = r.read_u16le();
  h.Height = r.read_u16le();
  h.Depth = r.read_u8();
  h.Descriptor = r.read_u8();
  return h;
}

std::string FieldText(std::span<const uint8_t> Field) {
  std::string s(Field.begin(), Field.end());
  return s.substr(0, s.find('\0'));
}

// The metadata of the TGA 2.0 extension area, found through the footer. An offset of 0 means that the file has
// no extension area; one that is not inside the stream is taken the same way.
void ReadExtensionArea(vcl::TStream& Stream, int64_t Start, TIOParams& IOParams) {
  IOParams.TGA_Author.clear();
  IOParams.TGA_ImageName.clear();
  IOParams.TGA_Date = IEDate();
  IOParams.TGA_Background = TRGB{0, 0, 0};
  IOParams.TGA_AspectRatio = 1;
  IOParams.TGA_Gamma = 2.2;
  const int64_t size = Stream.Size();
  if (size - Start < kFooterSize) return;
  Stream.SetPosition(size - kFooterSize);
  const auto footer = PeekStream(Stream, kFooterSize);
  TIEByteReader f(footer);
  const uint32_t offset = f.read_u32le();
  f.skip(4);
  const auto signature = f.read_bytes(sizeof kSignature);
  if (!f.Good() || std::memcmp(signature.data(), kSignature, sizeof kSignature) != 0 || offset == 0 ||
      offset > size - Start - kExtensionSize)
    return;
  Stream.SetPosition(Start + offset);
  const auto area = PeekStream(Stream, kExtensionSize);
  TIEByteReader e(area);
  e.seek(2);
  IOParams.TGA_Author = FieldText(e.read_bytes(41));
  e.seek(367);
  int stamp[6];  // month, day, year, hour, minute, second
  for (int& v : stamp) v = e.read_u16le();
  IOParams.TGA_ImageName = FieldText(e.read_bytes(41));
  TDateTime date;
  if (stamp[0] >= 1 && stamp[0] <= 12 && stamp[1] >= 1 && stamp[1] <= 31 && stamp[2] >= 1 && stamp[2] <= 2499 &&
      stamp[3] < 24 && stamp[4] < 60 && stamp[5] < 60 &&
      TryEncodeDateTime(stamp[2], stamp[0], stamp[1], stamp[3], stamp[4], stamp[5], date))
    IOParams.TGA_Date = date;
  e.seek(471);
  IOParams.TGA_Background.r = e.read_u8();
  IOParams.TGA_Background.g = e.read_u8();
  IOParams.TGA_Background.b = e.read_u8();
  const int aspect[2] = {e.read_u16le(), e.read_u16le()};
  const int gamma[2] = {e.read_u16le(), e.read_u16le()};
  if (aspect[0] && aspect[1]) IOParams.TGA_AspectRatio = static_cast<double>(aspect[0]) / aspect[1];
  if (gamma[0] && gamma[1]) IOParams.TGA_Gamma = static_cast<double>(gamma[0]) / gamma[1];
}

// The state of one DecodeTga call: the stream read through its own buffer (bytes past the end read as 0), the
// working palette and the run-length packet that may go on into the next row.
class TTgaReader {
 public:
  explicit TTgaReader(vcl::TStream& Stream) : fStream(Stream) {}

  const TTgaHeader& ReadHeader() {
    uint8_t head[kHeaderSize];
    Read(head, kHeaderSize);
    fHeader = ParseHeader(head);
    fPixelBytes = static_cast<size_t>(fHeader.Depth / 8);
    return fHeader;
  }

  uint8_t Byte() {
    if (fPos == fFill && !Refill()) {
      fShort = true;
      return 0;
    }
    return fBuffer[fPos++];
  }
  uint16_t Word() {
    const uint8_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
  }
  // Count bytes into Out, a buffer at a time.
  void Read(uint8_t* Out, size_t Count) {
    while (Count > 0) {
      if (fPos == fFill && !Refill()) {
        std::memset(Out, 0, Count);
        fShort = true;
        return;
      }
      const size_t n = std::min(Count, fFill - fPos);
      std::memcpy(Out, &fBuffer[fPos], n);
      fPos += n;
      Out += n;
      Count -= n;
    }
  }
  void Skip(int64_t Count) {
    for (; Count > 0; --Count) Byte();
  }

  // The ID field as text, one trailing zero byte removed.
  std::string Id() {
    std::string s;
    for (int i = 0; i < fHeader.IdLength; ++i) s += static_cast<char>(Byte());
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }

  // The 8 x 8 x 4 colour cube, then the file's colour map over it (entries beyond the palette are read and
  // dropped) or, without one, the grey ramp for 8-bit and black and white for 1-bit pixels.
  void BuildPalette(TIOParams& IOParams) {
    for (int i = 0; i < 256; ++i) {
      fPalette[i] = TRGB{static_cast<uint8_t>((i & 3) * 64 + 60), static_cast<uint8_t>((i >> 2 & 7) * 32 + 28),
                         static_cast<uint8_t>((i >> 5) * 32 + 28)};
      fPaletteAlpha[i] = 255;
    }
    if (fHeader.ColorMapType == 1) {
      const int entryBytes = (fHeader.EntrySize + 7) / 8;
      for (int i = 0; i < fHeader.MapLength; ++i) {
        const int index = fHeader.FirstIndex + i;
        uint8_t alpha = 255;
        TRGB c{0, 0, 0};
        switch (fHeader.EntrySize) {
          case 15:
          case 16: c = Rgb555(Word()); break;
          case 24: c = Bgr(); break;
          case 32:
            c = Bgr();
            alpha = Byte();
            break;
          default: Skip(entryBytes); continue;  // a size without colours of its own: the entry stays
        }
        if (index < 256) {
          fPalette[index] = c;
          fPaletteAlpha[index] = alpha;
        }
      }
      fPaletteHasAlpha = fHeader.EntrySize == 32 && fHeader.MapLength > 0;
      IOParams.InitColorMap(std::min(fHeader.MapLength, 256), fPalette);
      IOParams.TGA_GrayLevel = false;
    } else if (fHeader.Depth == 8) {
      for (int i = 0; i < 256; ++i) fPalette[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
      IOParams.TGA_GrayLevel = true;
    } else if (fHeader.Depth == 1) {
      fPalette[0] = TRGB{0, 0, 0};
      fPalette[1] = TRGB{255, 255, 255};
    }
    fWideLut = TIEPaletteLut(fPalette, 256);
  }

  bool PaletteHasAlpha() const { return fPaletteHasAlpha; }
  // A read wanted bytes past the end of the stream (which read as 0).
  bool Short() const { return fShort; }

  // Decodes the next stored row into Row (3 bytes a pixel, or the stored bytes for depth 1) and Alpha (when
  // given), mirrored for right-to-left files.
  void DecodeRow(uint8_t* Row, uint8_t* Alpha) {
    const int w = fHeader.Width;
    if (fHeader.Depth == 1) return Read(Row, (w + 7) / 8);  // uncompressed only: the load refuses the rest
    const bool mirror = fHeader.RightToLeft();
    if (fHeader.Depth == 24 && !fHeader.Rle() && !mirror) return Read(Row, size_t{3} * w);  // stored as TRGB
    // Pixels go a stretch at a time: a packet's run, a packet's literal pixels, or as much of an uncompressed
    // row as the buffer holds.
    const int stretch = fHeader.Rle() ? kMaxPacket : static_cast<int>(fBuffer.size() / fPixelBytes);
    for (int i = 0; i < w;) {
      int n = std::min(w - i, stretch);
      if (fHeader.Rle()) {
        if (fRunLeft == 0) {
          const uint8_t packet = Byte();
          fRunLeft = (packet & 0x7F) + 1;
          fRunIsRepeat = packet & 0x80;
          if (fRunIsRepeat) fRun = Pixel();
        }
        n = std::min(n, fRunLeft);
        fRunLeft -= n;
      }
      if (fHeader.Rle() && fRunIsRepeat) {
        for (int k = i; k < i + n; ++k) Put(Row, Alpha, mirror ? w - 1 - k : k, fRun);
      } else if (const uint8_t* s = Contiguous(fPixelBytes * static_cast<size_t>(n))) {
        if (mirror || !Literal(s, Row + size_t{3} * i, Alpha ? Alpha + i : nullptr, n))
          for (int k = i; k < i + n; ++k, s += fPixelBytes) Put(Row, Alpha, mirror ? w - 1 - k : k, PixelAt(s));
      } else {  // the stream ends inside the stretch
        for (int k = i; k < i + n; ++k) Put(Row, Alpha, mirror ? w - 1 - k : k, Pixel());
      }
      i += n;
    }
  }

 private:
  struct TPixel {
    TRGB Colour{0, 0, 0};
    uint8_t Alpha = 255;
  };

  bool Refill() {
    if (fEnd) return false;
    fPos = 0;
    fFill = static_cast<size_t>(std::max<int64_t>(fStream.Read(fBuffer.data(), fBuffer.size()), 0));
    fEnd = fFill == 0;
    return !fEnd;
  }
  TRGB Bgr() {
    TRGB c;
    c.b = Byte();
    c.g = Byte();
    c.r = Byte();
    return c;
  }
  static TRGB Rgb555(int v) {
    return TRGB{static_cast<uint8_t>((v & 31) * 8), static_cast<uint8_t>((v >> 5 & 31) * 8),
                static_cast<uint8_t>((v >> 10 & 31) * 8)};
  }
  // N stored pixels of the common depths a row at a time, left to right; false for the others.
  bool Literal(const uint8_t* s, uint8_t* Row, uint8_t* Alpha, int n) const {
    switch (fHeader.Depth) {
      case 8:
        IEExpandPalette(s, fWideLut, reinterpret_cast<TRGB*>(Row), n);
        if (Alpha)
          for (int k = 0; k < n; ++k) Alpha[k] = fPaletteHasAlpha ? fPaletteAlpha[s[k]] : 255;
        return true;
      case 24: std::memcpy(Row, s, size_t{3} * n); return true;
      case 32: IESplitAlpha(s, Row, Alpha, n); return true;
      default: return false;
    }
  }
  static void Put(uint8_t* Row, uint8_t* Alpha, int x, const TPixel& p) {
    std::memcpy(Row + 3 * x, &p.Colour, 3);
    if (Alpha) Alpha[x] = p.Alpha;
  }
  // The pixel stored at s, in fPixelBytes bytes.
  TPixel PixelAt(const uint8_t* s) const {
    TPixel p;
    switch (fHeader.Depth) {
      case 8:
        p.Colour = fPalette[s[0]];
        if (fPaletteHasAlpha) p.Alpha = fPaletteAlpha[s[0]];
        break;
      case 16:
        if (fHeader.Grey()) {
          // Grey pixels of 16 bits are a grey byte and an alpha byte.
          p.Colour = TRGB{s[0], s[0], s[0]};
          p.Alpha = s[1];
        } else {
          p.Colour = Rgb555(s[0] | s[1] << 8);
        }
        break;
      case 24: p.Colour = TRGB{s[0], s[1], s[2]}; break;
      default:
        p.Colour = TRGB{s[0], s[1], s[2]};
        p.Alpha = s[3];
        break;
    }
    return p;
  }
  TPixel Pixel() {
    uint8_t s[4]{};
    Read(s, fPixelBytes);
    return PixelAt(s);
  }
  // Count bytes (at most the buffer's size) in one piece of the buffer, refilled as needed; null, with nothing
  // consumed, when the stream ends first.
  const uint8_t* Contiguous(size_t Count) {
    if (fFill - fPos < Count) {
      std::memmove(fBuffer.data(), fBuffer.data() + fPos, fFill - fPos);
      fFill -= fPos;
      fPos = 0;
      while (fFill < Count && !fEnd) {
        const int64_t got = fStream.Read(fBuffer.data() + fFill, static_cast<int64_t>(fBuffer.size() - fFill));
        fEnd = got <= 0;
        if (!fEnd) fFill += static_cast<size_t>(got);
      }
      if (fFill < Count) return nullptr;
    }
    const uint8_t* s = &fBuffer[fPos];
    fPos += Count;
    return s;
  }

  vcl::TStream& fStream;
  TTgaHeader fHeader;
  size_t fPixelBytes = 0;  // bytes of a stored pixel of 8 bits and more
  std::vector<uint8_t> fBuffer = std::vector<uint8_t>(8192);
  size_t fPos = 0, fFill = 0;
  bool fEnd = false;  // the stream has no more bytes
  bool fShort = false;
  TRGB fPalette[256];
  TIEPaletteLut fWideLut{fPalette, 0};  // fPalette for the row kernel, once it is built
  uint8_t fPaletteAlpha[256];
  bool fPaletteHasAlpha = false;
  int fRunLeft = 0;
  bool fRunIsRepeat = false;
  TPixel fRun;
};

// Steps up to the rows; false when the picture cannot be read.
bool DecodePicture(TTgaReader& In, TIEBitmap* Bitmap, TIOParams& IOParams, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, bool Preview, TProgressRec& Progress) {
  const TTgaHeader& h = In.ReadHeader();
  if (!IsTgaImageType(h.ImageType) || !IsTgaPixelDepth(h.Depth)) {
    Fail(Progress, "image type " + std::to_string(h.ImageType) + " of " + std::to_string(h.Depth) +
                       " bits a pixel is not read");
    return false;
  }
  IOParams.TGA_XPos = h.XOrigin;
  IOParams.TGA_YPos = h.YOrigin;
  IOParams.TGA_Descriptor = In.Id();
  In.BuildPalette(IOParams);
  IOParams.TGA_Compressed = h.Rle();
  IOParams.SetWidth(h.Width);
  IOParams.SetHeight(h.Height);
  IOParams.OriginalWidth = h.Width;
  IOParams.OriginalHeight = h.Height;
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.SetImageCount(1);
  // Kinds the header can name but no writer is known to make; read, they would come out black.
  if (h.Depth == 4 || (h.Depth == 1 && h.Rle())) {
    Fail(Progress, h.Depth == 4 ? "4-bit TGA pixels are not read" : "run-length coded 1-bit TGA is not read");
    return false;
  }
  const bool greyAlpha = h.Depth == 16 && h.Grey();
  IOParams.BitsPerSample = h.Depth == 1 ? 1 : h.Depth == 16 && !greyAlpha ? 5 : 8;
  IOParams.SamplesPerPixel = h.Depth == 1 || h.Depth == 8 ? 1 : greyAlpha ? 2 : h.Depth == 32 ? 4 : 3;
  if (Preview) return true;

  const int w = h.Width, height = h.Height;
  Progress.per1 = height > 0 ? 100.0 / height : 0;
  Progress.val = 0;
  if (w <= 0 || height <= 0) {
    Fail(Progress, "declares a picture of " + std::to_string(w) + " x " + std::to_string(height));
    return false;
  }
  if (!Bitmap || !Bitmap->Allocate(w, height, h.Depth == 1 ? ie1g : ie24RGB)) {
    Fail(Progress, kIENoRoomReason);
    return false;
  }
  const bool alpha = !IgnoreAlpha && (h.Depth == 32 || In.PaletteHasAlpha() || greyAlpha);
  if (alpha) {
    if (!AlphaMask) AlphaMask = std::make_unique<TIEMask>();
    AlphaMask->AllocateBits(w, height, 8, 255, true);
    AlphaMask->SetFull(false);
  }
  // A file cut short keeps the rows stored before the one the data ends in; the rest read as zeros.
  int whole = -1;
  for (int i = 0; i < height; ++i) {
    const int y = h.TopDown() ? i : height - 1 - i;
    auto* scanline = static_cast<uint8_t*>(Bitmap->GetScanline(y));
    uint8_t* maskRow = alpha ? AlphaMask->GetScanline(y) : nullptr;
    if (!scanline || (alpha && !maskRow)) {
      Fail(Progress, kIENoRoomReason);
      return false;
    }
    In.DecodeRow(scanline, maskRow);
    if (In.Short() && whole < 0) whole = i;
    ++Progress.val;
    if (!ReportProgress(Progress, static_cast<int>(std::trunc(Progress.val * Progress.per1)))) break;
  }
  if (whole < 0) return true;
  FailTruncated(Progress, IOParams, whole, !h.TopDown());
  return false;
}

}  // namespace

bool IsTgaImageType(int ImageType) {
  return ImageType == 1 || ImageType == 2 || ImageType == 3 || ImageType == 9 || ImageType == 10 ||
         ImageType == 11;
}

bool IsTgaPixelDepth(int Depth) {
  return Depth == 1 || Depth == 4 || Depth == 8 || Depth == 16 || Depth == 24 || Depth == 32;
}

namespace {

bool ProbeTgaHead(const TIEProbeHead& Head) {
  if (!Head.Has(18)) return false;
  TIEByteReader r(Head.Bytes);
  r.skip(1);
  const uint8_t colorMapType = r.read_u8();
  const uint8_t imageType = r.read_u8();
  r.seek(12);
  const uint16_t width = r.read_u16le();
  const uint16_t height = r.read_u16le();
  const uint8_t depth = r.read_u8();
  // A portable map header ("P2" to "P6") is refused by the colour map type already: byte 1 is a digit.
  return colorMapType < 2 && IsTgaImageType(imageType) && IsTgaPixelDepth(depth) && width > 0 && height > 0;
}

}  // namespace

bool ProbeTga(vcl::TStream& Stream) {
  try {
    const auto bytes = PeekStream(Stream, 18);
    return ProbeTgaHead({bytes, Stream.Size()});
  } catch (...) {
    return false;
  }
}

void DecodeTga(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool IgnoreAlpha,
               std::unique_ptr<TIEMask>& AlphaMask, bool Preview, TProgressRec& Progress) {
  const int64_t start = Stream.Position();
  ReadExtensionArea(Stream, start, IOParams);
  Stream.SetPosition(start);
  TTgaReader in(Stream);
  if (!DecodePicture(in, Bitmap, IOParams, IgnoreAlpha, AlphaMask, Preview, Progress)) Abort(Progress);
  // A mask without a single visible pixel is no mask.
  if (AlphaMask) {
    AlphaMask->SyncRect();
    if (AlphaMask->IsEmpty()) AlphaMask.reset();
  }
}

namespace {

void DecodeTgaEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) {
  DecodeTga(Stream, Bitmap, IOParams, Options.IgnoreAlpha, Mask, Options.ParamsOnly, Progress);
}

}  // namespace

// Run-length packets: a header byte and one pixel of at least a byte for up to 128 pixels.
const TIEReaderDescriptor kTgaReader{.FileType = iftTGA,
                                     .FullName = "Targa Image",
                                     .Extensions = "TARGA;TGA;VDA;ICB;VST",
                                     .Probe = ProbeTgaHead,
                                     .ProbeOrder = 900,
                                     .Decode = DecodeTgaEntry,
                                     .Expansion = IERunLengthExpansion(128, 2)};

}  // namespace ie
