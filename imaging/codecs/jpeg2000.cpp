// JPEG 2000 glue over OpenJPEG: the content tests, a check of the declared sizes before the library allocates
// anything, the decode through stream callbacks over our stream, and the conversion of the decoded components
// into the bitmap's pixels.
#include "imaging/codecs/jpeg2000.h"

#include <openjpeg.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iebytes.h"
#include "imaging/contract/iereader.h"
#include "imaging/contract/ielimits.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "platform/color/builtin_profiles.h"
#include "platform/color/colorengine.h"

namespace ie {

namespace {

constexpr int kBufferSize = 8192;
constexpr OPJ_SIZE_T kLibraryChunk = 1 << 20;  // OpenJPEG's own read buffer

// Declared sizes a code stream may carry for the bytes it has. Every tile takes a tile-part header (SOT and
// SOD, 14 bytes) and every tile-component at least one packet byte, so a complete stream holds at least
// tiles x (14 + components) bytes. Samples: the format sets no bound (an empty precinct costs one bit of a
// packet header, and a flat picture is mostly empty precincts: real files hold 1,000 samples a byte), so the
// bound is the deflate one that lossless formats share, 8256 samples a byte (0.001 bits a sample).
constexpr uint64_t kTilePartBytes = 14;
constexpr uint64_t kMaxSamplesPerByte = 8256;
constexpr uint64_t kMaxTiles = 65535;  // tile indices are 16-bit

// The library holds every decoded sample as a 32-bit integer, four times an 8-bit picture. A picture of
// several tiles with more than this many bytes of them is decoded tile by tile into the bitmap, so that the
// library holds one tile beside it (faster than a whole decode as well). A single tile is decoded at once
// when its samples fit the memory budget (JPEG2000MemoryBudget), else in bands of rows that do: whole
// multiples of 64 rows (the usual code-block height), 64 at least. Each band's decode reads the tile's
// packets again and leaves the decoder threads fewer code-blocks to share, so the whole tile is the fast
// way, and bands the lean one.
constexpr uint64_t kTilesAbove = uint64_t{32} << 20;
constexpr int kBandStep = 64;
// Rows of the decoded planes whose pages are handed back at a time once they are in the bitmap.
constexpr int kReleaseRows = 16;

// The picture's colour model; anything else is refused.
enum TJ2kModel { jmNone, jmGrey, jmRGB, jmYCbCr, jmCMYK, jmLab };

// The most components a picture uses: four colour channels and an alpha channel.
constexpr uint32_t kMostComponents = 5;

// The reader's state: OpenJPEG's objects, freed on every exit, and what its message callbacks reported.
struct TJ2kContext {
  std::atomic<int> Errors{0};    // the decoder threads report too
  std::atomic<int> Warnings{0};
  std::mutex Lock;
  std::string FirstError;  // the library's words, under Lock
  opj_codec_t* Codec = nullptr;
  opj_stream_t* Stream = nullptr;
  opj_image_t* Image = nullptr;

  ~TJ2kContext() {
    if (Image) opj_image_destroy(Image);
    if (Codec) opj_destroy_codec(Codec);
    if (Stream) opj_stream_destroy(Stream);
  }
};

// ---------------------------------------------------------------------------------------------------------
// Declared sizes

// Reads Count bytes at Pos of the stream; false when they are not all there.
bool ReadAt(vcl::TStream& In, int64_t Pos, std::vector<uint8_t>& Out, size_t Count) {
  Out.resize(Count);
  In.SetPosition(Pos);
  return In.Position() == Pos && In.Read(Out.data(), static_cast<int64_t>(Count)) == static_cast<int64_t>(Count);
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The ranges a JP2 colour box gives CIELab samples: sample v of precision p stands for (v - Offset) x Range /
// (2^p - 1); the white of the illuminant by its chromaticity.
struct TLabRanges {
  double Range[3] = {100, 170, 200};
  double Offset[3] = {-1, -1, -1};  // -1: the defaults for the precision, 0 and 2^(p-1) and 2^(p-2) + 2^(p-3)
  double WhiteX = 0.3457, WhiteY = 0.3585;  // D50
};

// A channel definition: component Index is colour channel Association (from 1), or opacity (Type 1) or
// premultiplied opacity (Type 2) of the whole picture (Association 0).
struct TChannelDefinition {
  uint16_t Index = 0, Type = 0, Association = 0;
};

// What the JP2 header box tells before the code stream is decoded: the colour space of the first colour box
// (the decoder ignores later ones), the channels a palette box (pclr) makes of one component, and the channel
// definitions.
struct TJp2Header {
  uint32_t Enumerated = 0;  // the enumerated colour space; 0 for none
  uint32_t ProfileSpace = 0;  // the data colour space of an ICC profile in its place ("GRAY", "RGB ", "CMYK")
  TLabRanges Lab;
  uint64_t PaletteChannels = 0;  // 0: no palette
  std::vector<TChannelDefinition> Definitions;  // empty without a cdef box
  bool ChannelDefinitions = false;
  uint32_t Components = 0;  // of the code stream, from its image and tile size marker
};

// What the image and tile size marker (SIZ, right after SOC at Start) declares, checked against the Available
// bytes of the code stream, with as many channels to a component as the header's palette makes of one; the
// component count goes into the header. Why the code stream cannot be read; empty when it can.
std::string CheckCodeStream(vcl::TStream& In, int64_t Start, uint64_t Available, TJp2Header& Header) {
  const uint64_t Channels = std::max<uint64_t>(Header.PaletteChannels, 1);
  constexpr size_t kFixed = 42;  // SOC, SIZ, Lsiz, Rsiz, eight 32-bit sizes, Csiz
  std::vector<uint8_t> bytes;
  if (!ReadAt(In, Start, bytes, kFixed)) return "the code stream ends in its image and tile size marker";
  TIEByteReader r(bytes);
  if (r.read_u16be() != 0xFF4F || r.read_u16be() != 0xFF51)
    return "the code stream does not start with its image and tile size marker";
  const uint32_t lsiz = r.read_u16be();
  r.skip(2);
  const uint64_t xsiz = r.read_u32be(), ysiz = r.read_u32be(), xosiz = r.read_u32be(), yosiz = r.read_u32be();
  const uint64_t xtsiz = r.read_u32be(), ytsiz = r.read_u32be(), xtosiz = r.read_u32be(), ytosiz = r.read_u32be();
  const uint32_t csiz = r.read_u16be();
  if (csiz < 1 || csiz > 16384 || lsiz != 38 + 3 * csiz)
    return "the image and tile size marker declares " + std::to_string(csiz) + " components in " +
           std::to_string(lsiz) + " bytes";
  Header.Components = csiz;
  if (xsiz <= xosiz || ysiz <= yosiz || xsiz - xosiz > INT32_MAX || ysiz - yosiz > INT32_MAX)
    return "the picture's size is " + std::to_string(int64_t(xsiz) - int64_t(xosiz)) + " x " +
           std::to_string(int64_t(ysiz) - int64_t(yosiz));
  if (xtsiz == 0 || ytsiz == 0 || xtosiz > xosiz || ytosiz > yosiz || xtosiz + xtsiz <= xosiz ||
      ytosiz + ytsiz <= yosiz)
    return "the tiles do not cover the picture";
  const uint64_t across = CeilDiv(xsiz - xtosiz, xtsiz), down = CeilDiv(ysiz - ytosiz, ytsiz);
  if (across > kMaxTiles || down > kMaxTiles || across * down > kMaxTiles)
    return "declares " + std::to_string(across) + " x " + std::to_string(down) + " tiles";
  if (across * down * (kTilePartBytes + csiz) > Available)
    return "declares " + std::to_string(across * down) + " tiles of " + std::to_string(csiz) + " components in " +
           std::to_string(Available) + " bytes";

  // The picture and every component's samples, each below 2^62; the limit stays below 2^50.
  const uint64_t limit = std::min<uint64_t>(Available, uint64_t{1} << 40) * kMaxSamplesPerByte;
  const std::string declared = "declares " + std::to_string(xsiz - xosiz) + " x " + std::to_string(ysiz - yosiz) +
                               " from " + std::to_string(Available) + " bytes";
  if ((xsiz - xosiz) * (ysiz - yosiz) > limit) return declared;  // a component of large steps covers many pixels
  std::vector<uint8_t> comps;
  if (!ReadAt(In, Start + static_cast<int64_t>(kFixed), comps, 3 * size_t{csiz}))
    return "the code stream ends in its image and tile size marker";
  uint64_t samples = 0;
  for (uint32_t c = 0; c < csiz; ++c) {
    const uint64_t dx = comps[3 * c + 1], dy = comps[3 * c + 2];
    if (dx == 0 || dy == 0) return "component " + std::to_string(c) + " has a sample step of 0";
    samples += (CeilDiv(xsiz, dx) - CeilDiv(xosiz, dx)) * (CeilDiv(ysiz, dy) - CeilDiv(yosiz, dy));
    if (samples > limit / Channels) return declared;
  }
  return {};
}

// The white of a JP2 colour box's CIELab illuminant code: D50, D65, D75, A, C, F2, F7, F11 or a colour
// temperature ("CT" and kelvins); false for another code.
bool IlluminantWhite(uint32_t Code, double& X, double& Y) {
  static constexpr struct {
    uint32_t Code;
    double X, Y;
  } kWhites[] = {{0x00443530, 0.3457, 0.3585}, {0x00443635, 0.3127, 0.3290}, {0x00443735, 0.2990, 0.3149},
                 {0x00005341, 0.4476, 0.4074}, {0x00005343, 0.3101, 0.3162}, {0x00004632, 0.3721, 0.3751},
                 {0x00004637, 0.3129, 0.3292}, {0x00463131, 0.3805, 0.3769}};
  for (const auto& w : kWhites)
    if (w.Code == Code) {
      X = w.X;
      Y = w.Y;
      return true;
    }
  const uint32_t kelvin = Code & 0xFFFF;
  if (Code >> 16 != 0x4354 || kelvin < 4000 || kelvin > 25000) return false;
  // The CIE daylight locus.
  const double t = kelvin, t2 = t * t, t3 = t2 * t;
  X = kelvin <= 7000 ? -4.6070e9 / t3 + 2.9678e6 / t2 + 0.09911e3 / t + 0.244063
                     : -2.0064e9 / t3 + 1.9018e6 / t2 + 0.24748e3 / t + 0.237040;
  Y = -3.000 * X * X + 2.870 * X - 0.275;
  return true;
}

// The boxes inside the JP2 header box, from Pos to End.
void ReadJp2Header(vcl::TStream& In, int64_t Pos, int64_t End, TJp2Header& Header) {
  bool colour = false;
  std::vector<uint8_t> box;
  while (End - Pos >= 8 && ReadAt(In, Pos, box, 8)) {
    TIEByteReader r(box);
    const uint64_t length = r.read_u32be();
    const uint32_t type = r.read_u32be();
    if (length < 8 || length > static_cast<uint64_t>(End - Pos)) break;
    const size_t data = static_cast<size_t>(length - 8);
    if (type == 0x63646566 && ReadAt(In, Pos + 8, box, data)) {  // cdef: count, then index, type, association
      Header.ChannelDefinitions = true;
      TIEByteReader c(box);
      const size_t count = std::min<size_t>(c.read_u16be(), data / 6);
      for (size_t i = 0; i < count; ++i) {
        TChannelDefinition d;
        d.Index = c.read_u16be();
        d.Type = c.read_u16be();
        d.Association = c.read_u16be();
        Header.Definitions.push_back(d);
      }
    }
    if (type == 0x70636C72 && length >= 11 && ReadAt(In, Pos + 10, box, 1))  // pclr: entries, channels
      Header.PaletteChannels = std::max<uint64_t>(box[0], 1);
    if (type == 0x636F6C72 && !colour && length >= 15 && ReadAt(In, Pos + 8, box, std::min<size_t>(data, 35))) {
      colour = true;  // colr: method, precedence, approximation, then the space or a profile
      TIEByteReader c(box);
      const uint8_t method = c.read_u8();
      c.skip(2);
      if (method == 1) {
        Header.Enumerated = c.read_u32be();
        if (Header.Enumerated == 14 && data >= 35) {  // CIELab with its ranges, offsets and illuminant
          TLabRanges& lab = Header.Lab;
          for (int k = 0; k < 3; ++k) {
            lab.Range[k] = c.read_u32be();
            lab.Offset[k] = c.read_u32be();
          }
          IlluminantWhite(c.read_u32be(), lab.WhiteX, lab.WhiteY);
        }
      } else if ((method == 2 || method == 3) && data >= 3 + 20) {
        c.skip(16);
        Header.ProfileSpace = c.read_u32be();
      }
    }
    Pos += static_cast<int64_t>(length);
  }
}

// A JP2 file: the boxes up to the code stream box (jp2c), each inside the stream, then its code stream. Why
// it cannot be read; empty when it can.
std::string CheckJp2(vcl::TStream& In, TJp2Header& Header) {
  const int64_t size = In.Size();
  std::vector<uint8_t> head;
  for (int64_t pos = 0; size - pos >= 8;) {
    if (!ReadAt(In, pos, head, 8)) return "a box header is cut short";
    TIEByteReader r(head);
    uint64_t length = r.read_u32be();
    const uint32_t type = r.read_u32be();
    uint64_t header = 8;
    if (length == 1) {
      if (!ReadAt(In, pos + 8, head, 8)) return "a box header is cut short";
      length = TIEByteReader(head).read_u64be();
      header = 16;
    } else if (length == 0) {
      length = static_cast<uint64_t>(size - pos);  // the last box runs to the end
    }
    if (length < header) return "a box is shorter than its header";
    const auto data = pos + static_cast<int64_t>(header);
    if (type == 0x6A703263)  // jp2c: a code stream cut short is the decoder's to judge
      return CheckCodeStream(In, data, static_cast<uint64_t>(size - data), Header);
    if (length > static_cast<uint64_t>(size - pos))  // the library would read the whole box
      return "a box of " + std::to_string(length) + " bytes runs past the end of the file";
    if (type == 0x6A703268) ReadJp2Header(In, data, pos + static_cast<int64_t>(length), Header);  // jp2h
    pos += static_cast<int64_t>(length);
  }
  return "the file has no code stream box";
}

// ---------------------------------------------------------------------------------------------------------
// OpenJPEG's callbacks

void OnError(const char* Message, void* Context) {
  auto& ctx = *static_cast<TJ2kContext*>(Context);
  ++ctx.Errors;
  const std::lock_guard<std::mutex> hold(ctx.Lock);
  if (ctx.FirstError.empty() && Message) {
    ctx.FirstError = Message;
    ctx.FirstError.erase(ctx.FirstError.find_last_not_of("\n ") + 1);
  }
}
void OnWarning(const char*, void* Context) { ++static_cast<TJ2kContext*>(Context)->Warnings; }
void OnInfo(const char*, void*) {}

// The stream callbacks turn our stream's exceptions into the library's failure results.
OPJ_SIZE_T StreamRead(void* Buffer, OPJ_SIZE_T Count, void* User) {
  try {
    const int64_t n = static_cast<vcl::TStream*>(User)->Read(Buffer, static_cast<int64_t>(Count));
    return n > 0 ? static_cast<OPJ_SIZE_T>(n) : static_cast<OPJ_SIZE_T>(-1);
  } catch (...) {
    return static_cast<OPJ_SIZE_T>(-1);
  }
}

OPJ_OFF_T StreamSkip(OPJ_OFF_T Count, void* User) {
  try {
    auto* s = static_cast<vcl::TStream*>(User);
    const int64_t target = s->Position() + Count;
    if (target < 0) return -1;
    s->SetPosition(std::min(target, s->Size()));
    return Count;
  } catch (...) {
    return -1;
  }
}

OPJ_BOOL StreamSeek(OPJ_OFF_T Pos, void* User) {
  try {
    auto* s = static_cast<vcl::TStream*>(User);
    if (Pos < 0 || Pos > s->Size()) return OPJ_FALSE;
    s->SetPosition(Pos);
    return OPJ_TRUE;
  } catch (...) {
    return OPJ_FALSE;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Samples to pixels

// The colour model of a JP2 file by its colour box: an enumerated space, or the data space of its ICC profile.
// Without either, or for another enumerated space, three colour components or more are RGB, fewer grey.
// e-YCC is refused.
TJ2kModel HeaderModel(const TJp2Header& Header, uint64_t ColourComps) {
  switch (Header.Enumerated) {
    case 12: return jmCMYK;
    case 14: return jmLab;
    case 16: return jmRGB;
    case 17: return jmGrey;
    case 18: return jmYCbCr;
    case 24: return jmNone;
    default: break;
  }
  switch (Header.ProfileSpace) {
    case 0x47524159: return jmGrey;  // "GRAY"
    case 0x52474220: return jmRGB;   // "RGB "
    case 0x434D594B: return jmCMYK;  // "CMYK"
    default: return ColourComps >= 3 ? jmRGB : jmGrey;
  }
}

// A code stream carries no colour space: three colour components or more are RGB, fewer grey.
TJ2kModel CountModel(uint64_t ColourComps) { return ColourComps >= 3 ? jmRGB : jmGrey; }

int ColourChannels(TJ2kModel Model) { return Model == jmGrey ? 1 : Model == jmCMYK ? 4 : 3; }

// One component of a decoded piece (the whole picture, a tile or a band) as the rows read it: its samples, the
// scaling of a sample to the top of 32 bits, and the maps from the piece's columns and rows to its samples when
// it does not cover the piece one to one.
struct TPlane {
  const opj_image_comp_t* Comp = nullptr;
  int Shift = 0;        // 32 - precision
  uint32_t Offset = 0;  // 2^(precision - 1) for signed samples, which then run from 0 up
  std::vector<uint32_t> Cols, Rows;

  // Scaled samples of the piece's row y, Bits wide, into Out.
  template <int Bits, class T>
  void Line(int y, int Width, T* Out) const {
    const int32_t* row = Comp->data + size_t{Rows.empty() ? static_cast<uint32_t>(y) : Rows[y]} * Comp->w;
    const int top = 32 - Bits;
    if (Cols.empty()) {
      for (int x = 0; x < Width; ++x) Out[x] = static_cast<T>(((static_cast<uint32_t>(row[x]) + Offset) << Shift) >> top);
    } else {
      for (int x = 0; x < Width; ++x)
        Out[x] = static_cast<T>(((static_cast<uint32_t>(row[Cols[x]]) + Offset) << Shift) >> top);
    }
  }
};

// Sample i of a component of step Step and first sample First covers the grid positions from (First + i) x
// Step on: position P takes sample floor(P / Step) - First, kept inside the Count samples.
std::vector<uint32_t> CoverMap(uint32_t Origin, int Length, uint32_t Step, uint32_t First, uint32_t Count) {
  std::vector<uint32_t> map(static_cast<size_t>(Length));
  for (int i = 0; i < Length; ++i) {
    const int64_t s = (int64_t{Origin} + i) / Step - First;
    map[static_cast<size_t>(i)] = static_cast<uint32_t>(std::clamp<int64_t>(s, 0, int64_t{Count} - 1));
  }
  return map;
}

// Comp as decoded for the piece whose top left corner is (X0, Y0) on the reference grid.
bool MakePlane(uint32_t X0, uint32_t Y0, const opj_image_comp_t& Comp, int Width, int Height, TPlane& Plane) {
  if (!Comp.data || Comp.w == 0 || Comp.h == 0 || Comp.dx == 0 || Comp.dy == 0 || Comp.prec < 1 || Comp.prec > 32)
    return false;
  Plane.Comp = &Comp;
  Plane.Shift = static_cast<int>(32 - Comp.prec);
  Plane.Offset = Comp.sgnd ? 1u << (Comp.prec - 1) : 0;
  const bool direct = Comp.dx == 1 && Comp.dy == 1 && Comp.w == static_cast<uint32_t>(Width) &&
                      Comp.h == static_cast<uint32_t>(Height);
  if (!direct) {
    Plane.Cols = CoverMap(X0, Width, Comp.dx, Comp.x0, Comp.w);
    Plane.Rows = CoverMap(Y0, Height, Comp.dy, Comp.y0, Comp.h);
  }
  return true;
}

// YCbCr to RGB with Kr = 0.299, Kg = 0.587, Kb = 0.114, in single precision, as tables over the 8-bit chroma.
struct TYCbCrTables {
  int CrR[256], CrG[256], CbG[256], CbB[256];
  TYCbCrTables() {
    const float kr = 0.299f, kg = 0.587f, kb = 0.114f;
    for (int i = 0; i < 256; ++i) {
      const float c = static_cast<float>(i - 128);
      CrR[i] = static_cast<int>(std::nearbyint((2 - 2 * kr) * c));
      CrG[i] = static_cast<int>(std::nearbyint(kr * (2 - 2 * kr) / kg * c));
      CbG[i] = static_cast<int>(std::nearbyint(kb * (2 - 2 * kb) / kg * c));
      CbB[i] = static_cast<int>(std::nearbyint((2 - 2 * kb) * c));
    }
  }
};

uint8_t Clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

uint8_t Unpremultiplied(uint8_t v, uint8_t a) { return a ? static_cast<uint8_t>(std::min(255, (v * 255 + a / 2) / a)) : 0; }

// What turns a piece's components into pixels: the model, its colour components and the opacity, and what
// CMYK and CIELab rows are converted with.
struct TJ2kPixels {
  TJ2kModel Model = jmNone;
  int Which[4] = {0, 0, 0, 0};  // the image's components of the colour channels
  int Alpha = -1;               // the opacity component; -1 without
  bool Premultiplied = false;
  TIOParams* Params = nullptr;  // CMYK rows go through the row colour converter with them
  const TLabRanges* Lab = nullptr;
  const vcl::TCMSTransform* LabToRGB = nullptr;
};

// CIELab samples of one row as L*, a* and b* relative to D50 (three doubles a pixel), from the planes' samples
// at their full precision.
void LabLine(const TPlane* Planes, const TLabRanges& Ranges, int y, int Width, std::vector<uint32_t>& Work,
             std::vector<double>& Lab) {
  Work.resize(static_cast<size_t>(Width));
  Lab.resize(3 * static_cast<size_t>(Width));
  for (int k = 0; k < 3; ++k) {
    const uint32_t prec = Planes[k].Comp->prec;
    const double top = std::ldexp(1.0, static_cast<int>(prec)) - 1;
    const double offset = Ranges.Offset[k] >= 0 ? Ranges.Offset[k]
                          : k == 0            ? 0
                          : k == 1            ? std::ldexp(1.0, static_cast<int>(prec) - 1)
                                              : std::ldexp(1.0, static_cast<int>(prec) - 2) + std::ldexp(1.0, static_cast<int>(prec) - 3);
    const double scale = (Ranges.Range[k] > 0 ? Ranges.Range[k] : TLabRanges().Range[k]) / top;
    Planes[k].Line<32>(y, Width, Work.data());
    for (int x = 0; x < Width; ++x) Lab[3 * size_t(x) + k] = ((Work[x] >> Planes[k].Shift) - offset) * scale;
  }
  if (Ranges.WhiteX != TLabRanges().WhiteX || Ranges.WhiteY != TLabRanges().WhiteY)
    vcl::CMSAdaptLabToD50(Ranges.WhiteX, Ranges.WhiteY, Lab.data(), static_cast<size_t>(Width));
}

// Rows [From, To) of a decoded piece of Width pixels into the allocated bitmap at (Left, Top), and its opacity
// into the alpha channel. False when a row is missing.
bool WriteRowRange(const TPlane* Planes, const TJ2kPixels& Px, TIEBitmap& Bitmap, TIEBitmap* AlphaChannel,
                   int Left, int Top, int Width, int From, int To) {
  static const TYCbCrTables ycc;
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  const int lines = ColourChannels(Px.Model);
  const TPlane* alphaPlane = Planes + lines;
  const TIEConvertColorFunction convert = IEGlobalSettings().ConvertColorFunction();
  std::vector<uint8_t> line8(static_cast<size_t>(Width) * lines);
  std::vector<uint8_t> cmyk(Px.Model == jmCMYK && pf == ie24RGB ? 4 * static_cast<size_t>(Width) : 0);
  std::vector<uint16_t> line16(pf == ie16g ? static_cast<size_t>(Width) : 0);
  std::vector<uint32_t> work;
  std::vector<double> lab;
  for (int y = From; y < To; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(Top + y));
    uint8_t* alpha = AlphaChannel ? static_cast<uint8_t*>(AlphaChannel->GetScanline(Top + y)) : nullptr;
    if (!row || (AlphaChannel && !alpha)) return false;
    if (alpha) {
      alpha += Left;
      alphaPlane->Line<8>(y, Width, alpha);
    }
    const bool divide = alpha && Px.Premultiplied;
    if (pf == ie16g) {
      Planes[0].Line<16>(y, Width, line16.data());
      if (divide)
        for (int x = 0; x < Width; ++x)
          line16[x] = alpha[x] ? static_cast<uint16_t>(std::min(65535, line16[x] * 255 / alpha[x])) : 0;
      std::memcpy(row + size_t(Left) * 2, line16.data(), line16.size() * sizeof(uint16_t));
    } else if (Px.Model == jmLab) {
      LabLine(Planes, *Px.Lab, y, Width, work, lab);
      Px.LabToRGB->Run(lab.data(), row + size_t(Left) * 3, static_cast<uint32_t>(Width));
    } else {
      for (int l = 0; l < lines; ++l) {
        uint8_t* line = line8.data() + size_t(l) * Width;
        Planes[l].Line<8>(y, Width, line);
        if (divide)
          for (int x = 0; x < Width; ++x) line[x] = Unpremultiplied(line[x], alpha[x]);
      }
      const uint8_t* a = line8.data();
      const uint8_t* b = a + (lines >= 3 ? Width : 0);
      const uint8_t* c = a + (lines >= 3 ? 2 * Width : 0);
      const uint8_t* k = a + (lines == 4 ? 3 * Width : 0);
      if (pf == ie1g) {
        for (int x = 0; x < Width; ++x) {
          const int bit = Left + x;
          const auto mask = static_cast<uint8_t>(0x80 >> (bit & 7));
          row[bit >> 3] = static_cast<uint8_t>(a[x] & 0x80 ? row[bit >> 3] | mask : row[bit >> 3] & ~mask);
        }
      } else if (pf == ie8g) {
        std::memcpy(row + Left, a, static_cast<size_t>(Width));
      } else if (Px.Model == jmCMYK) {
        // Ink amounts; the model's CMYK bytes are inverted (255: no ink).
        uint8_t* ink = pf == ieCMYK ? row + size_t(Left) * 4 : cmyk.data();
        for (int x = 0; x < Width; ++x, ink += 4) {
          ink[0] = static_cast<uint8_t>(255 - a[x]);
          ink[1] = static_cast<uint8_t>(255 - b[x]);
          ink[2] = static_cast<uint8_t>(255 - c[x]);
          ink[3] = static_cast<uint8_t>(255 - k[x]);
        }
        if (pf == ie24RGB) convert(cmyk.data(), iecmsCMYK, row + size_t(Left) * 3, iecmsBGR, Width, Px.Params);
      } else if (Px.Model == jmYCbCr) {
        row += size_t(Left) * 3;
        for (int x = 0; x < Width; ++x, row += 3) {
          row[0] = Clamp8(a[x] + ycc.CbB[b[x]]);
          row[1] = Clamp8(a[x] - ycc.CrG[c[x]] - ycc.CbG[b[x]]);
          row[2] = Clamp8(a[x] + ycc.CrR[c[x]]);
        }
      } else {  // RGB, or grey in all three channels
        row += size_t(Left) * 3;
        for (int x = 0; x < Width; ++x, row += 3) {
          row[0] = c[x];
          row[1] = b[x];
          row[2] = a[x];
        }
      }
    }
  }
  return true;
}

// Writes a decoded piece of Width x Height pixels into the allocated bitmap at (Left, Top), and its opacity into
// the alpha channel, in blocks of kReleaseRows rows; progress once per percent when the piece spans the
// picture's width. A whole picture's conversion is itself worth sharing out: blocks go to the decoder threads
// where the rows are plain memory and the conversion is ours (CMYK goes through the settings' converter,
// CIELab through the colour engine). With Release, as each block is written, the pages of the sample rows
// that only it reads go back to the system (the library frees the planes only later), so that a whole
// decode's planes shrink while the bitmap fills; a tile's or band's planes are freed soon anyway, and the
// heap that keeps their pages for the next piece would fault them in again. False when a row is missing or
// the read was aborted.
bool WriteRows(const TPlane* Planes, int PlaneCount, const TJ2kPixels& Px, TIEBitmap& Bitmap, int Left, int Top,
               int Width, int Height, bool Release, TProgressRec& Progress, int& Last) {
  TIEBitmap* alphaChannel = Px.Alpha >= 0 ? Bitmap.AlphaChannel() : nullptr;
  if (Px.Alpha >= 0 && !alphaChannel) {
    Fail(Progress, kIENoRoomReason);
    return false;
  }
  const int blocks = (Height + kReleaseRows - 1) / kReleaseRows;
  const bool shared = Px.Model != jmCMYK && Px.Model != jmLab && Bitmap.Location() == ieMemory &&
                      (!alphaChannel || alphaChannel->Location() == ieMemory);
  const int threads = shared ? std::clamp(std::min(JPEG2000ThreadCount(), blocks / 4), 1, 64) : 1;
  const bool rows = Width == Bitmap.Width();
  const double per1 = 100.0 / Bitmap.Height();
  std::atomic<int> next{0}, done{0};
  std::atomic<bool> stop{false}, missing{false};
  // The first sample row that rows from y on read (a subsampled component's row serves several).
  const auto firstRow = [Height](const TPlane& P, int y) {
    return y >= Height ? P.Comp->h : P.Rows.empty() ? static_cast<uint32_t>(y) : P.Rows[static_cast<size_t>(y)];
  };
  const auto work = [&](bool Reporting) {
    for (int block; !stop && (block = next++) < blocks;) {
      const int from = block * kReleaseRows, to = std::min(Height, from + kReleaseRows);
      if (!WriteRowRange(Planes, Px, Bitmap, alphaChannel, Left, Top, Width, from, to)) {
        missing = stop = true;
        return;
      }
      for (int t = 0; Release && t < PlaneCount; ++t) {
        const TPlane& p = Planes[t];
        // A sample row that the block above reads as well stays.
        const uint32_t first = firstRow(p, from) + (from > 0 && firstRow(p, from - 1) == firstRow(p, from) ? 1 : 0);
        const uint32_t end = firstRow(p, to);
        if (end > first) IEReleasePages(p.Comp->data + size_t{first} * p.Comp->w, p.Comp->data + size_t{end} * p.Comp->w);
      }
      const int finished = done += to - from;
      if (Reporting && rows)
        for (int percent = Last + 1, upto = static_cast<int>(std::trunc((Top + finished - 1) * per1)); percent <= upto;
             ++percent)
          if (!ReportProgress(Progress, percent, Last)) {
            stop = true;
            return;
          }
    }
  };
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads; ++t) helpers.emplace_back(work, false);
  work(true);
  for (std::thread& t : helpers) t.join();
  if (missing) Fail(Progress, kIENoRoomReason);
  if (stop) return false;
  const int upto = static_cast<int>(std::trunc((Top + Height - 1) * per1));
  for (int percent = Last + 1; rows && percent <= upto; ++percent)
    if (!ReportProgress(Progress, percent, Last)) return false;
  return true;
}

// Grey: 1 bit ie1g, 8 bits ie8g, more ie16g, 2 to 7 bits ie24RGB; CMYK with the file's own pixel format
// ieCMYK; everything else, and every picture but a 1-bit one on a VCL bitmap, ie24RGB.
TIEPixelFormat FormatFor(TJ2kModel Model, uint32_t Precision, TIELocation Location, bool Native) {
  const bool grey = Model == jmGrey;
  if (grey && Precision == 1) return ie1g;
  if (Location == ieTBitmap) return ie24RGB;
  if (Model == jmCMYK && Native) return ieCMYK;
  if (!grey) return ie24RGB;
  return Precision == 8 ? ie8g : Precision < 9 ? ie24RGB : ie16g;
}

// The components of a picture of more than kMostComponents that it uses, before they are decoded: the
// colour channels and the opacity that the channel definitions name, or else the first components of the
// model. Px gets the model, and the colour and opacity components as positions among Chosen, which lists the
// components to decode in the code stream's order.
void ChooseComponents(bool Jp2, const TJp2Header& Header, uint32_t Count, TJ2kPixels& Px,
                      std::vector<OPJ_UINT32>& Chosen) {
  Px.Model = Jp2 ? HeaderModel(Header, Count) : CountModel(Count);
  const int colours = ColourChannels(Px.Model);
  int which[4] = {-1, -1, -1, -1}, alpha = -1;
  for (const TChannelDefinition& d : Header.Definitions) {
    if (d.Index >= Count) continue;
    if (d.Type == 0 && d.Association >= 1 && d.Association <= colours && which[d.Association - 1] < 0)
      which[d.Association - 1] = d.Index;
    if ((d.Type == 1 || d.Type == 2) && alpha < 0) {
      alpha = d.Index;
      Px.Premultiplied = d.Type == 2;
    }
  }
  for (int k = 0; k < colours; ++k)
    if (which[k] < 0) which[k] = Header.Definitions.empty() ? k : 0;
  std::vector<int> used(which, which + colours);
  if (alpha >= 0) used.push_back(alpha);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  const auto at = [&](int Index) { return static_cast<int>(std::lower_bound(used.begin(), used.end(), Index) - used.begin()); };
  for (int k = 0; k < colours; ++k) Px.Which[k] = at(which[k]);
  Px.Alpha = alpha >= 0 ? at(alpha) : -1;
  Chosen.assign(used.begin(), used.end());
}

// The model, colour and opacity components of a decoded image: the components the channel definitions (as the
// library applied them) do not mark as opacity are colour channels in order, the first marked one is the
// opacity. A picture without channel definitions that has one component more than its model's colour
// channels has its opacity there, as the format's own tools read it.
void ReadComponents(bool Jp2, const TJp2Header& Header, const opj_image_t& Image, TJ2kPixels& Px) {
  std::vector<int> colour;
  for (OPJ_UINT32 i = 0; i < Image.numcomps; ++i) {
    const OPJ_UINT16 type = Image.comps[i].alpha;
    if (type == 0) colour.push_back(static_cast<int>(i));
    else if ((type == 1 || type == 2) && Px.Alpha < 0) {
      Px.Alpha = static_cast<int>(i);
      Px.Premultiplied = type == 2;
    }
  }
  Px.Model = Jp2 ? HeaderModel(Header, colour.size()) : CountModel(colour.size());
  const int colours = ColourChannels(Px.Model);
  if (Px.Alpha < 0 && !Header.ChannelDefinitions && colour.size() == static_cast<size_t>(colours) + 1) {
    Px.Alpha = colour.back();
    colour.pop_back();
  }
  // A channel that is missing takes component 0.
  for (int k = 0; k < colours; ++k) Px.Which[k] = k < static_cast<int>(colour.size()) ? colour[k] : 0;
}

}  // namespace

bool ProbeJp2(vcl::TStream& Stream) {
  const auto h = PeekStream(Stream, 12);
  TIEByteReader r(h);
  return r.read_u32be() == 12 && r.read_u32be() == 0x6A502020 && r.read_u32be() == 0x0D0A870A && r.Good();
}

bool ProbeJ2k(vcl::TStream& Stream) {
  const auto h = PeekStream(Stream, 4);
  TIEByteReader r(h);
  return r.read_u16be() == 0xFF4F && r.read_u16be() == 0xFF51 && r.Good();
}

TIEImagingEngine ActiveJPEG2000Engine() {
  switch (IEGlobalSettings().JPEG2000Engine()) {
    case ieenAuto:
    case ieenNative: return ieenNative;
    case ieenDLL: return ieenDLL;
    default: return ieenNone;
  }
}

int JPEG2000ThreadCount() {
  const int n = IEGlobalSettings().JPEG2000Threads();
  return n > 0 ? n : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int64_t JPEG2000MemoryBudgetBytes() {
  const int64_t n = IEGlobalSettings().JPEG2000MemoryBudget();
  if (n > 0) return n;
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<int64_t>(pages) * size / 4 : int64_t{1} << 30;
}

void DecodeJpeg2000(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                    TProgressRec& Progress) {
  // The plug-in library is not part of this system: with it selected, nothing decodes.
  if (ActiveJPEG2000Engine() != ieenNative) return Fail(Progress, "the JPEG 2000 engine setting names no built-in decoder");
  TIEBufferedReadStream in(&Stream, kBufferSize, true);
  const bool jp2 = ProbeJp2(in);
  if (!jp2 && !ProbeJ2k(in)) return Fail(Progress, "not a JPEG 2000 file or code stream");

  TJ2kContext ctx;
  ctx.Codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!ctx.Codec) throw EIEException("Unexpected state");
  TJp2Header boxes;
  if (const std::string problem = jp2 ? CheckJp2(in, boxes) : CheckCodeStream(in, 0, static_cast<uint64_t>(in.Size()), boxes);
      !problem.empty())
    return Fail(Progress, problem);
  in.SetPosition(0);

  opj_set_error_handler(ctx.Codec, OnError, &ctx);
  opj_set_warning_handler(ctx.Codec, OnWarning, &ctx);
  opj_set_info_handler(ctx.Codec, OnInfo, &ctx);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(ctx.Codec, &parameters)) return Fail(Progress, "the decoder cannot be set up");
  // Many small components cost the library's threads far more than the work (see below).
  if (opj_has_thread_support())
    opj_codec_set_threads(ctx.Codec, boxes.Components > kMostComponents ? 1 : JPEG2000ThreadCount());

  ctx.Stream = opj_stream_create(kLibraryChunk, OPJ_TRUE);
  if (!ctx.Stream) return Fail(Progress, kIENoRoomReason);
  opj_stream_set_user_data(ctx.Stream, &in, nullptr);
  opj_stream_set_user_data_length(ctx.Stream, static_cast<OPJ_UINT64>(in.Size()));
  opj_stream_set_read_function(ctx.Stream, StreamRead);
  opj_stream_set_skip_function(ctx.Stream, StreamSkip);
  opj_stream_set_seek_function(ctx.Stream, StreamSeek);

  // The library's own words for what is wrong with the code stream.
  const auto damaged = [&](const char* Where) {
    const std::lock_guard<std::mutex> hold(ctx.Lock);
    Fail(Progress, std::string(Where) + (ctx.FirstError.empty() ? "" : ": " + ctx.FirstError));
  };
  if (!opj_read_header(ctx.Stream, ctx.Codec, &ctx.Image) || !ctx.Image || ctx.Errors)
    return damaged("the headers are damaged");
  // The picture on the reference grid, as the headers give it: a decoded piece moves the image's bounds.
  const uint32_t x0 = ctx.Image->x0, y0 = ctx.Image->y0, x1 = ctx.Image->x1, y1 = ctx.Image->y1;
  if (ctx.Image->numcomps == 0 || !ctx.Image->comps || x1 <= x0 || y1 <= y0 || x1 - x0 > INT32_MAX ||
      y1 - y0 > INT32_MAX)
    return Fail(Progress, "the headers give no picture");
  const int width = static_cast<int>(x1 - x0), height = static_cast<int>(y1 - y0);
  const uint32_t comps = ctx.Image->numcomps;
  uint32_t tiles = 1;
  bool transformed = false;
  if (opj_codestream_info_v2_t* info = opj_get_cstr_info(ctx.Codec)) {
    tiles = info->tw * info->th;
    transformed = info->m_default_tile_info.mct != 0;
    opj_destroy_cstr_info(&info);
  }
  // Components beyond what a picture can use are not decoded at all: the library is told which to decode. It
  // then applies no component transform and leaves the palette and channel definitions to us, so a picture
  // whose first components went through the transform is decoded whole (on one thread: the library's
  // threads cost far more than the work on many small components), and a palette among so many is refused.
  TJ2kPixels px;
  std::vector<OPJ_UINT32> chosen;
  if (!ParamsOnly && comps > kMostComponents && !transformed) {
    if (boxes.PaletteChannels)
      return Fail(Progress, "a palette picture of " + std::to_string(comps) + " components is not read");
    ChooseComponents(jp2, boxes, comps, px, chosen);
    if (!opj_set_decoded_components(ctx.Codec, static_cast<OPJ_UINT32>(chosen.size()), chosen.data(), OPJ_FALSE))
      return damaged("the components cannot be chosen");
  }
  // The library's sample planes come before the bitmap: they count against the read's pixel limit.
  uint64_t samples = 0;
  for (OPJ_UINT32 i = 0; i < comps; ++i)
    if (chosen.empty() || std::binary_search(chosen.begin(), chosen.end(), i))
      samples += uint64_t{ctx.Image->comps[i].w} * ctx.Image->comps[i].h;
  if (!ParamsOnly && !IEPixelsAllowed(static_cast<int64_t>(std::min<uint64_t>(samples, INT64_MAX))))
    return Abort(Progress);

  // A large picture in pieces. A palette or channel definitions are applied by the library to the first
  // piece only (it drops them then), so such pictures are decoded whole.
  const bool pieces = !ParamsOnly && !boxes.PaletteChannels && !boxes.ChannelDefinitions;
  const uint64_t budget = static_cast<uint64_t>(JPEG2000MemoryBudgetBytes()) / 4;  // samples
  const uint64_t rowSamples = std::max<uint64_t>(1, samples / static_cast<uint64_t>(height));
  const int band = static_cast<int>(
      std::clamp<uint64_t>(budget / rowSamples / kBandStep * kBandStep, kBandStep, INT32_MAX));
  // A piece's component starts at the first sample inside it, while the whole picture maps a grid row to the
  // sample above it: the pieces must start on every component's sample grid to give the same pixels.
  bool bandsAligned = true, tilesAligned = true;
  for (OPJ_UINT32 i = 0; i < comps; ++i) {
    const opj_image_comp_t& c = ctx.Image->comps[i];
    if (c.dy == 0 || band % c.dy != 0 || y0 % c.dy != 0) bandsAligned = false;
    if (c.dx != 1 || c.dy != 1) tilesAligned = false;
  }
  const bool banded = pieces && tiles == 1 && samples > budget && band < height && bandsAligned;
  const bool tiled = pieces && tiles > 1 && samples > kTilesAbove / 4 && tilesAligned;
  // Piece 0 (the whole picture when it is not cut); then the image holds that piece.
  const auto decode = [&](uint32_t Piece) {
    bool ok;
    if (tiled) {
      ok = opj_get_decoded_tile(ctx.Codec, ctx.Stream, ctx.Image, Piece);
    } else {
      const uint32_t top = banded ? y0 + Piece * static_cast<uint32_t>(band) : y0;
      const uint32_t bottom = banded ? std::min<uint64_t>(y1, uint64_t{top} + band) : y1;
      ok = (!banded || opj_set_decode_area(ctx.Codec, ctx.Image, static_cast<OPJ_INT32>(x0), static_cast<OPJ_INT32>(top),
                                           static_cast<OPJ_INT32>(x1), static_cast<OPJ_INT32>(bottom))) &&
           opj_decode(ctx.Codec, ctx.Stream, ctx.Image);
    }
    if (!ok || ctx.Errors || ctx.Image->numcomps == 0 || !ctx.Image->comps ||
        (!chosen.empty() && ctx.Image->numcomps != chosen.size()))
      return false;
    return true;
  };
  const uint32_t count = tiled ? tiles : banded ? static_cast<uint32_t>((height + band - 1) / band) : 1;
  if (!ParamsOnly && !decode(0)) return damaged("the code stream is damaged");
  opj_image_t& image = *ctx.Image;

  if (ParamsOnly) {
    // The headers alone carry no palette and no channel definitions yet: they come from the JP2 header box.
    const uint64_t colours = boxes.PaletteChannels ? boxes.PaletteChannels : comps;
    px.Model = jp2 ? HeaderModel(boxes, colours) : CountModel(colours);
  } else if (chosen.empty()) {
    ReadComponents(jp2, boxes, image, px);
  }
  if (px.Model == jmNone) return Fail(Progress, "e-YCC JPEG 2000 is not read");
  const int used = ColourChannels(px.Model);
  const uint32_t precision = image.comps[px.Which[0]].prec;

  IOParams.SetImageCount(1);
  IOParams.BitsPerSample = static_cast<int>(precision);
  IOParams.SamplesPerPixel = used;
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.FreeColorMap();
  IOParams.SetWidth(width);
  IOParams.SetHeight(height);
  IOParams.OriginalWidth = width;
  IOParams.OriginalHeight = height;
  if (ParamsOnly) return;

  // CIELab through the colour engine to sRGB.
  std::unique_ptr<vcl::TCMSTransform> labToRGB;
  if (px.Model == jmLab) {
    const auto lab = vcl::TCMSProfile::Lab();
    const auto srgb = vcl::TCMSProfile::Open(vcl::kProfileSRGB.Data, vcl::kProfileSRGB.Size);
    if (lab && srgb) labToRGB = vcl::TCMSTransform::Create(*lab, vcl::TCMSLayout::LabDouble, *srgb, vcl::TCMSLayout::BGR8);
    if (!labToRGB) return Fail(Progress, "the CIELab conversion cannot be set up");
    px.Lab = &boxes.Lab;
    px.LabToRGB = labToRGB.get();
  }
  px.Params = &IOParams;
  if (!Bitmap ||
      !Bitmap->Allocate(width, height, FormatFor(px.Model, precision, Bitmap->Location(), IOParams.NativePixelFormat)))
    return Fail(Progress, kIENoRoomReason);
  Progress.per1 = 100.0 / height;
  int last = -1;
  const int planes = used + (px.Alpha >= 0 ? 1 : 0);
  const int highest = std::max(px.Alpha, *std::max_element(px.Which, px.Which + used));
  for (uint32_t piece = 0; piece < count; ++piece) {
    if (piece > 0 && !decode(piece)) return damaged(tiled ? "a tile is damaged" : "the code stream is damaged");
    // Every piece has the components of the first.
    if (image.numcomps <= static_cast<OPJ_UINT32>(highest) || image.x0 < x0 || image.y0 < y0 || image.x1 > x1 ||
        image.y1 > y1 || image.x1 <= image.x0 || image.y1 <= image.y0)
      return Fail(Progress, "a tile lies outside the picture or lacks components");
    const int w = static_cast<int>(image.x1 - image.x0), h = static_cast<int>(image.y1 - image.y0);
    TPlane planeOf[kMostComponents];
    for (int t = 0; t < planes; ++t)
      if (!MakePlane(image.x0, image.y0, image.comps[t < used ? px.Which[t] : px.Alpha], w, h, planeOf[t]))
        return Fail(Progress, "a component was decoded without samples");
    if (!WriteRows(planeOf, planes, px, *Bitmap, static_cast<int>(image.x0 - x0), static_cast<int>(image.y0 - y0), w, h,
                   count == 1, Progress, last))
      return;
    // The library decodes the next piece before it lets go of this one's planes: without this they would
    // be held through the next decode beside its own.
    for (OPJ_UINT32 i = 0; i < image.numcomps; ++i) {
      opj_image_data_free(image.comps[i].data);
      image.comps[i].data = nullptr;
    }
    if (tiled && !ReportProgress(Progress, static_cast<int>(std::trunc((piece + 1) * 100.0 / count)), last)) return;
  }
  if (!opj_end_decompress(ctx.Codec, ctx.Stream) || ctx.Errors) return damaged("the code stream ends damaged");
}

namespace {

void DecodeJpeg2000Entry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                         const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  DecodeJpeg2000(Stream, Bitmap, IOParams, Options.ParamsOnly, Progress);
}

}  // namespace

// One reader for both forms: the reader tells by content which one the stream holds.
const TIEReaderDescriptor kJp2Reader{.FileType = iftJP2,
                                     .FullName = "JPEG2000",
                                     .Extensions = "JP2",
                                     .Probe = [](const TIEProbeHead& Head) {
                                       return Head.U32BE(0) == 12 && Head.U32BE(4) == 0x6A502020 &&
                                              Head.U32BE(8) == 0x0D0A870A;
                                     },
                                     .ProbeOrder = 1100,
                                     .Decode = DecodeJpeg2000Entry,
                                     .Expansion = kMaxSamplesPerByte};
const TIEReaderDescriptor kJ2kReader{.FileType = iftJ2K,
                                     .FullName = "JPEG2000 Code Stream",
                                     .Extensions = "J2K;JPC;J2C",
                                     .Probe = [](const TIEProbeHead& Head) {
                                       return Head.U16BE(0) == 0xFF4F && Head.U16BE(2) == 0xFF51;
                                     },
                                     .ProbeOrder = 1200,
                                     .Decode = DecodeJpeg2000Entry,
                                     .Expansion = kMaxSamplesPerByte};

}  // namespace ie
