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
#include <thread>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iebytes.h"
#include "imaging/contract/iereader.h"
#include "imaging/contract/ielimits.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/ieparams.h"

namespace ie {

namespace {

constexpr int kBufferSize = 8192;
constexpr OPJ_SIZE_T kLibraryChunk = 1 << 20;  // OpenJPEG's own read buffer

// Declared sizes a code stream may carry for the bytes it has. Every tile takes a tile-part header (SOT and
// SOD, 14 bytes) and every tile-component at least one packet byte, so a complete stream holds at least
// tiles x (14 + components) bytes. Samples: a flat picture compresses enormously, but beyond this many samples
// per byte (a 24-megapixel RGB picture in 70 KB, 0.02 bits per pixel) a stream is a bomb, not a picture.
constexpr uint64_t kTilePartBytes = 14;
constexpr uint64_t kMaxSamplesPerByte = 1024;
constexpr uint64_t kMaxTiles = 65535;  // tile indices are 16-bit

// The picture's colour model; anything else is refused.
enum TJ2kModel { jmNone, jmGrey, jmRGB, jmYCbCr };

// The reader's state: OpenJPEG's objects, freed on every exit, and what its message callbacks reported.
struct TJ2kContext {
  std::atomic<int> Errors{0};    // the decoder threads report too
  std::atomic<int> Warnings{0};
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

// What the image and tile size marker (SIZ, right after SOC at Start) declares, checked against the Available
// bytes of the code stream; Channels is the most components a palette makes of one (1 without a palette).
bool CheckCodeStream(vcl::TStream& In, int64_t Start, uint64_t Available, uint64_t Channels) {
  constexpr size_t kFixed = 42;  // SOC, SIZ, Lsiz, Rsiz, eight 32-bit sizes, Csiz
  std::vector<uint8_t> bytes;
  if (!ReadAt(In, Start, bytes, kFixed)) return false;
  TIEByteReader r(bytes);
  if (r.read_u16be() != 0xFF4F || r.read_u16be() != 0xFF51) return false;
  const uint32_t lsiz = r.read_u16be();
  r.skip(2);
  const uint64_t xsiz = r.read_u32be(), ysiz = r.read_u32be(), xosiz = r.read_u32be(), yosiz = r.read_u32be();
  const uint64_t xtsiz = r.read_u32be(), ytsiz = r.read_u32be(), xtosiz = r.read_u32be(), ytosiz = r.read_u32be();
  const uint32_t csiz = r.read_u16be();
  if (csiz < 1 || csiz > 16384 || lsiz != 38 + 3 * csiz) return false;
  if (xsiz <= xosiz || ysiz <= yosiz || xsiz - xosiz > INT32_MAX || ysiz - yosiz > INT32_MAX) return false;
  if (xtsiz == 0 || ytsiz == 0 || xtosiz > xosiz || ytosiz > yosiz || xtosiz + xtsiz <= xosiz ||
      ytosiz + ytsiz <= yosiz)
    return false;
  const uint64_t across = CeilDiv(xsiz - xtosiz, xtsiz), down = CeilDiv(ysiz - ytosiz, ytsiz);
  if (across > kMaxTiles || down > kMaxTiles || across * down > kMaxTiles ||
      across * down * (kTilePartBytes + csiz) > Available)
    return false;

  // The picture and every component's samples, each below 2^62; the limit stays below 2^50.
  const uint64_t limit = std::min<uint64_t>(Available, uint64_t{1} << 40) * kMaxSamplesPerByte;
  if ((xsiz - xosiz) * (ysiz - yosiz) > limit) return false;  // a component of large steps covers many pixels
  std::vector<uint8_t> comps;
  if (!ReadAt(In, Start + static_cast<int64_t>(kFixed), comps, 3 * size_t{csiz})) return false;
  uint64_t samples = 0;
  for (uint32_t c = 0; c < csiz; ++c) {
    const uint64_t dx = comps[3 * c + 1], dy = comps[3 * c + 2];
    if (dx == 0 || dy == 0) return false;
    samples += (CeilDiv(xsiz, dx) - CeilDiv(xosiz, dx)) * (CeilDiv(ysiz, dy) - CeilDiv(yosiz, dy));
    if (samples > limit / Channels) return false;
  }
  return true;
}

// What the JP2 header box tells before the code stream is decoded: the colour space of the first colour box
// (the decoder ignores later ones) and the channels a palette box (pclr) makes of one component.
struct TJp2Header {
  OPJ_COLOR_SPACE Space = OPJ_CLRSPC_UNKNOWN;
  uint64_t PaletteChannels = 0;  // 0: no palette
};

OPJ_COLOR_SPACE EnumeratedSpace(uint32_t Code) {
  switch (Code) {
    case 16: return OPJ_CLRSPC_SRGB;
    case 17: return OPJ_CLRSPC_GRAY;
    case 18: return OPJ_CLRSPC_SYCC;
    case 24: return OPJ_CLRSPC_EYCC;
    case 12: return OPJ_CLRSPC_CMYK;
    default: return OPJ_CLRSPC_UNKNOWN;
  }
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
    if (type == 0x70636C72 && length >= 11 && ReadAt(In, Pos + 10, box, 1))  // pclr: entries, channels
      Header.PaletteChannels = std::max<uint64_t>(box[0], 1);
    if (type == 0x636F6C72 && !colour && length >= 15 && ReadAt(In, Pos + 8, box, 7)) {  // colr
      colour = true;
      TIEByteReader c(box);
      const uint8_t method = c.read_u8();
      c.skip(2);  // precedence, approximation
      if (method == 1) Header.Space = EnumeratedSpace(c.read_u32be());
    }
    Pos += static_cast<int64_t>(length);
  }
}

// A JP2 file: the boxes up to the code stream box (jp2c), each inside the stream, then its code stream.
bool CheckJp2(vcl::TStream& In, TJp2Header& Header) {
  const int64_t size = In.Size();
  std::vector<uint8_t> head;
  for (int64_t pos = 0; size - pos >= 8;) {
    if (!ReadAt(In, pos, head, 8)) return false;
    TIEByteReader r(head);
    uint64_t length = r.read_u32be();
    const uint32_t type = r.read_u32be();
    uint64_t header = 8;
    if (length == 1) {
      if (!ReadAt(In, pos + 8, head, 8)) return false;
      length = TIEByteReader(head).read_u64be();
      header = 16;
    } else if (length == 0) {
      length = static_cast<uint64_t>(size - pos);  // the last box runs to the end
    }
    if (length < header) return false;
    const auto data = pos + static_cast<int64_t>(header);
    if (type == 0x6A703263)  // jp2c: a code stream cut short is the decoder's to judge
      return CheckCodeStream(In, data, static_cast<uint64_t>(size - data), std::max<uint64_t>(Header.PaletteChannels, 1));
    if (length > static_cast<uint64_t>(size - pos)) return false;  // the library would read the whole box
    if (type == 0x6A703268) ReadJp2Header(In, data, pos + static_cast<int64_t>(length), Header);  // jp2h
    pos += static_cast<int64_t>(length);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------
// OpenJPEG's callbacks

void OnError(const char*, void* Context) { ++static_cast<TJ2kContext*>(Context)->Errors; }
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

// The model of the decoded image. Code streams carry no colour space and JP2 files with an ICC profile or an
// enumerated space other than sRGB, grey and sYCC are reported as unknown: three colour components or more
// are then RGB, fewer grey. e-YCC and CMYK are refused.
TJ2kModel ModelOf(OPJ_COLOR_SPACE Space, uint64_t ColourComps) {
  switch (Space) {
    case OPJ_CLRSPC_GRAY: return jmGrey;
    case OPJ_CLRSPC_SRGB: return jmRGB;
    case OPJ_CLRSPC_SYCC: return jmYCbCr;
    case OPJ_CLRSPC_UNKNOWN:
    case OPJ_CLRSPC_UNSPECIFIED: return ColourComps >= 3 ? jmRGB : jmGrey;
    default: return jmNone;
  }
}

// One component as the rows read it: its samples, the scaling of a sample to the top of 32 bits, and the maps
// from picture columns and rows to its samples when it does not cover the picture one to one.
struct TPlane {
  const opj_image_comp_t* Comp = nullptr;
  int Shift = 0;        // 32 - precision
  uint32_t Offset = 0;  // 2^(precision - 1) for signed samples, which then run from 0 up
  std::vector<uint32_t> Cols, Rows;

  // Scaled samples of picture row y, Bits wide, into Out.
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

bool MakePlane(const opj_image_t& Image, const opj_image_comp_t& Comp, int Width, int Height, TPlane& Plane) {
  if (!Comp.data || Comp.w == 0 || Comp.h == 0 || Comp.dx == 0 || Comp.dy == 0 || Comp.prec < 1 || Comp.prec > 32)
    return false;
  Plane.Comp = &Comp;
  Plane.Shift = static_cast<int>(32 - Comp.prec);
  Plane.Offset = Comp.sgnd ? 1u << (Comp.prec - 1) : 0;
  const bool direct = Comp.dx == 1 && Comp.dy == 1 && Comp.w == static_cast<uint32_t>(Width) &&
                      Comp.h == static_cast<uint32_t>(Height);
  if (!direct) {
    Plane.Cols = CoverMap(Image.x0, Width, Comp.dx, Comp.x0, Comp.w);
    Plane.Rows = CoverMap(Image.y0, Height, Comp.dy, Comp.y0, Comp.h);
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

// Writes the rows of an allocated bitmap, reporting progress per row.
void WriteRows(const TPlane* Planes, TJ2kModel Model, TIEBitmap& Bitmap, TProgressRec& Progress) {
  static const TYCbCrTables ycc;
  const int width = Bitmap.Width(), height = Bitmap.Height();
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  const int lines = Model == jmGrey ? 1 : 3;
  std::vector<uint8_t> line8(static_cast<size_t>(width) * lines);
  std::vector<uint16_t> line16(pf == ie16g ? static_cast<size_t>(width) : 0);
  Progress.per1 = 100.0 / height;
  int last = -1;
  for (int y = 0; y < height; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (!row) return Abort(Progress);
    if (pf == ie16g) {
      Planes[0].Line<16>(y, width, line16.data());
      std::memcpy(row, line16.data(), line16.size() * sizeof(uint16_t));
    } else {
      for (int l = 0; l < lines; ++l) Planes[l].Line<8>(y, width, line8.data() + size_t(l) * width);
      const uint8_t* a = line8.data();
      const uint8_t* b = a + (lines == 3 ? width : 0);
      const uint8_t* c = a + (lines == 3 ? 2 * width : 0);
      if (pf == ie1g) {
        std::memset(row, 0, (static_cast<size_t>(width) + 7) / 8);
        for (int x = 0; x < width; ++x)
          if (a[x] & 0x80) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      } else if (pf == ie8g) {
        std::memcpy(row, a, static_cast<size_t>(width));
      } else if (Model == jmYCbCr) {
        for (int x = 0; x < width; ++x, row += 3) {
          row[0] = Clamp8(a[x] + ycc.CbB[b[x]]);
          row[1] = Clamp8(a[x] - ycc.CrG[c[x]] - ycc.CbG[b[x]]);
          row[2] = Clamp8(a[x] + ycc.CrR[c[x]]);
        }
      } else {  // RGB, or grey in all three channels
        for (int x = 0; x < width; ++x, row += 3) {
          row[0] = c[x];
          row[1] = b[x];
          row[2] = a[x];
        }
      }
    }
    if (!ReportProgress(Progress, static_cast<int>(std::trunc(y * Progress.per1)), last)) return;
  }
}

TIEPixelFormat FormatFor(TJ2kModel Model, uint32_t Precision, TIELocation Location) {
  const bool grey = Model == jmGrey;
  if (grey && Precision == 1) return ie1g;
  if (Location == ieTBitmap || !grey) return ie24RGB;
  return Precision == 8 ? ie8g : Precision < 9 ? ie24RGB : ie16g;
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

void DecodeJpeg2000(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                    TProgressRec& Progress) {
  // The plug-in library is not part of this system: with it selected, nothing decodes.
  if (ActiveJPEG2000Engine() != ieenNative) return Abort(Progress);
  TIEBufferedReadStream in(&Stream, kBufferSize, true);
  const bool jp2 = ProbeJp2(in);
  if (!jp2 && !ProbeJ2k(in)) return Abort(Progress);

  TJ2kContext ctx;
  ctx.Codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!ctx.Codec) throw EIEException("Unexpected state");
  TJp2Header boxes;
  if (!(jp2 ? CheckJp2(in, boxes) : CheckCodeStream(in, 0, static_cast<uint64_t>(in.Size()), 1)))
    return Abort(Progress);
  in.SetPosition(0);

  opj_set_error_handler(ctx.Codec, OnError, &ctx);
  opj_set_warning_handler(ctx.Codec, OnWarning, &ctx);
  opj_set_info_handler(ctx.Codec, OnInfo, &ctx);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(ctx.Codec, &parameters)) return Abort(Progress);
  if (opj_has_thread_support()) opj_codec_set_threads(ctx.Codec, JPEG2000ThreadCount());

  ctx.Stream = opj_stream_create(kLibraryChunk, OPJ_TRUE);
  if (!ctx.Stream) return Abort(Progress);
  opj_stream_set_user_data(ctx.Stream, &in, nullptr);
  opj_stream_set_user_data_length(ctx.Stream, static_cast<OPJ_UINT64>(in.Size()));
  opj_stream_set_read_function(ctx.Stream, StreamRead);
  opj_stream_set_skip_function(ctx.Stream, StreamSkip);
  opj_stream_set_seek_function(ctx.Stream, StreamSeek);

  if (!opj_read_header(ctx.Stream, ctx.Codec, &ctx.Image) || !ctx.Image || ctx.Errors) return Abort(Progress);
  // The library's sample planes come before the bitmap: they count against the read's pixel limit.
  uint64_t samples = 0;
  for (OPJ_UINT32 i = 0; i < ctx.Image->numcomps; ++i) samples += uint64_t{ctx.Image->comps[i].w} * ctx.Image->comps[i].h;
  if (!ParamsOnly && !IEPixelsAllowed(static_cast<int64_t>(std::min<uint64_t>(samples, INT64_MAX))))
    return Abort(Progress);
  if (!ParamsOnly && (!opj_decode(ctx.Codec, ctx.Stream, ctx.Image) ||
                      !opj_end_decompress(ctx.Codec, ctx.Stream) || ctx.Errors))
    return Abort(Progress);
  const opj_image_t& image = *ctx.Image;
  if (image.numcomps == 0 || !image.comps || image.x1 <= image.x0 || image.y1 <= image.y0 ||
      image.x1 - image.x0 > INT32_MAX || image.y1 - image.y0 > INT32_MAX)
    return Abort(Progress);

  // Components by their colour type: the first, second and third colour component (alpha and other
  // components are passed over); a type that is missing takes component 0.
  std::vector<const opj_image_comp_t*> colour;
  for (OPJ_UINT32 i = 0; i < image.numcomps; ++i)
    if (!image.comps[i].alpha) colour.push_back(&image.comps[i]);
  // The headers alone carry no colour space and no palette yet: they come from the JP2 header box.
  const TJ2kModel model = ParamsOnly && jp2 ? ModelOf(boxes.Space, boxes.PaletteChannels ? boxes.PaletteChannels : colour.size())
                                            : ModelOf(image.color_space, colour.size());
  if (model == jmNone) return Abort(Progress);
  const int used = model == jmGrey ? 1 : 3;
  const opj_image_comp_t* comps[3];
  for (int t = 0; t < used; ++t) comps[t] = t < static_cast<int>(colour.size()) ? colour[t] : &image.comps[0];

  const int width = static_cast<int>(image.x1 - image.x0), height = static_cast<int>(image.y1 - image.y0);
  IOParams.SetImageCount(1);
  IOParams.BitsPerSample = static_cast<int>(comps[0]->prec);
  IOParams.SamplesPerPixel = used;
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.FreeColorMap();
  IOParams.SetWidth(width);
  IOParams.SetHeight(height);
  IOParams.OriginalWidth = width;
  IOParams.OriginalHeight = height;
  if (ParamsOnly) return;

  TPlane planes[3];
  for (int t = 0; t < used; ++t)
    if (!MakePlane(image, *comps[t], width, height, planes[t])) return Abort(Progress);
  if (!Bitmap || !Bitmap->Allocate(width, height, FormatFor(model, comps[0]->prec, Bitmap->Location())))
    return Abort(Progress);
  WriteRows(planes, model, *Bitmap, Progress);
}

namespace {

void DecodeJpeg2000Entry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                         const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  DecodeJpeg2000(Stream, Bitmap, IOParams, Options.ParamsOnly, Progress);
}

}  // namespace

// One reader for both forms: the reader tells by content which one the stream holds.
const TIEReaderDescriptor kJp2Reader{.FileType = iftJP2, .Decode = DecodeJpeg2000Entry, .Expansion = kMaxSamplesPerByte};
const TIEReaderDescriptor kJ2kReader{.FileType = iftJ2K, .Decode = DecodeJpeg2000Entry, .Expansion = kMaxSamplesPerByte};

}  // namespace ie
