#include "imaging/codecs/exr.h"

#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>
#include <openexr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedisplay.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// An OpenEXR file is a header per part (attributes: channels, compression, windows, tiles), a table of
// chunk offsets per part, then the chunks (blocks of scan lines or tiles, each compressed on its own).
// The headers are read with the library's core (C) interface, which reads nothing else and allocates only
// what the headers hold, so that every size is checked against the file before the pixels are decoded with
// the C++ interface: it reads scan lines and tiles alike, runs its thread pool over the chunks, and its
// RGBA interface turns luminance-chroma (Y, RY, BY) into RGB as the format's own tools do.

constexpr int kMagic = 20000630;

bool ProbeExr(const TIEProbeHead& Head) {
  return Head.Has(8) && static_cast<int>(Head.U32LE(0)) == kMagic && Head.At(4) == 2;
}

// The library's thread pool, shared by every read of the process: the cores, at most 4. Each thread keeps two
// chunk buffers of compressed and uncompressed rows (about 6 MiB for 4000 half RGB pixels a row and PIZ's 32
// rows), and past 2 to 4 threads a read is no faster (bench/exr_hdr.sh).
void StartThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    Imf::setGlobalThreadCount(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)));
  });
}

// The file from the stream's position, for both interfaces.
struct TExrSource {
  vcl::TStream& Stream;
  int64_t Start = 0, Size = 0;
  std::string Error;  // the core interface's last message
};

int64_t CoreRead(exr_const_context_t, void* User, void* Buffer, uint64_t Bytes, uint64_t Offset,
                 exr_stream_error_func_ptr_t) {
  auto& s = *static_cast<TExrSource*>(User);
  if (Offset >= static_cast<uint64_t>(s.Size)) return 0;
  const int64_t n = static_cast<int64_t>(std::min<uint64_t>(Bytes, static_cast<uint64_t>(s.Size) - Offset));
  s.Stream.SetPosition(s.Start + static_cast<int64_t>(Offset));
  return ReadUpTo(s.Stream, Buffer, n);
}

int64_t CoreSize(exr_const_context_t, void* User) { return static_cast<TExrSource*>(User)->Size; }

void CoreError(exr_const_context_t Context, exr_result_t Code, const char* Message) {
  void* user = nullptr;
  if (exr_get_user_data(Context, &user) == EXR_ERR_SUCCESS && user) {
    auto& s = *static_cast<TExrSource*>(user);
    if (s.Error.empty()) s.Error = Message ? Message : exr_get_default_error_message(Code);
  }
}

class TExrStream : public Imf::IStream {
 public:
  explicit TExrStream(TExrSource& Source) : Imf::IStream("the file"), fSource(Source) {}
  bool read(char C[], int N) override {
    if (N < 0 || fPos + N > fSource.Size) throw Iex::InputExc("the file ends early");
    fSource.Stream.SetPosition(fSource.Start + fPos);
    if (ReadUpTo(fSource.Stream, C, N) != N) throw Iex::InputExc("the file ends early");
    fPos += N;
    return fPos < fSource.Size;
  }
  uint64_t tellg() override { return static_cast<uint64_t>(fPos); }
  void seekg(uint64_t Pos) override { fPos = static_cast<int64_t>(std::min<uint64_t>(Pos, INT64_MAX)); }

 private:
  TExrSource& fSource;
  int64_t fPos = 0;
};

struct TExrChannel {
  std::string Name;
  exr_pixel_type_t Type = EXR_PIXEL_HALF;
  int XSampling = 1, YSampling = 1;
};

struct TExrPart {
  std::string Name;
  exr_storage_t Storage = EXR_STORAGE_SCANLINE;
  exr_compression_t Compression = EXR_COMPRESSION_NONE;
  exr_attr_box2i_t Data{}, Display{};
  std::vector<TExrChannel> Channels;
  int32_t Chunks = 0;
  int LinesPerChunk = 1;  // scan lines of a chunk, or a tile's height
  int64_t TileWidth = 0;  // 0: scan lines
};

const char* const kCompressionNames[] = {"none", "RLE",  "ZIPS", "ZIP",  "PIZ",
                                         "PXR24", "B44", "B44A", "DWAA", "DWAB"};
const char* const kStorageNames[] = {"scan lines", "tiles", "deep scan lines", "deep tiles"};
const char* const kTypeNames[] = {"uint", "half", "float"};

// The most bytes of samples one byte of a chunk can give, for each compression. RLE: a 2-byte run of 128
// bytes; ZIP, ZIPS: deflate's 1032; PIZ: its Huffman code with runs gives far fewer, held to deflate's bound;
// PXR24: deflate over floats cut to 24 bits; B44: 14 bytes for 16 halves, B44A 3 for a flat block; DWAA, DWAB:
// a deflated block of 64 pixels' DC values or run-length AC codes, 1032 times 64.
double CompressionRatio(exr_compression_t C) {
  switch (C) {
    case EXR_COMPRESSION_NONE: return 1;
    case EXR_COMPRESSION_RLE: return 64;
    case EXR_COMPRESSION_ZIPS:
    case EXR_COMPRESSION_ZIP:
    case EXR_COMPRESSION_PIZ: return kIEDeflateRatio;
    case EXR_COMPRESSION_PXR24: return kIEDeflateRatio * 4.0 / 3;
    case EXR_COMPRESSION_B44: return 32.0 / 14;
    case EXR_COMPRESSION_B44A: return 32.0 / 3;
    default: return kIEDeflateRatio * 64.0;
  }
}

int64_t Extent(int32_t Min, int32_t Max) { return int64_t{Max} - Min + 1; }

std::string WindowText(const exr_attr_box2i_t& B) {
  return "(" + std::to_string(B.min.x) + ", " + std::to_string(B.min.y) + ") - (" + std::to_string(B.max.x) + ", " +
         std::to_string(B.max.y) + ")";
}

// Whether an attribute value of type Type (its Value bytes) is what the C++ interface reads from exactly those
// bytes. It reads values by their type, not by the size before them: a fixed-size type takes its own bytes, a
// channel list runs to its empty name, a preview takes 4 bytes a pixel of its declared size, a string vector
// each string's declared length, a manifest allocates its declared uncompressed size. So a size that does not
// match the value would make it read the next attributes from elsewhere and allocate what those bytes say.
bool ValueAsDeclared(const std::string& Type, const std::vector<uint8_t>& Value) {
  static const std::pair<const char*, size_t> kFixed[] = {
      {"box2i", 16},  {"box2f", 16},  {"v2i", 8},        {"v2f", 8},        {"v2d", 16},       {"v3i", 12},
      {"v3f", 12},    {"v3d", 24},    {"m33f", 36},      {"m33d", 72},      {"m44f", 64},      {"m44d", 128},
      {"int", 4},     {"float", 4},   {"double", 8},     {"compression", 1}, {"lineOrder", 1}, {"envmap", 1},
      {"tiledesc", 9}, {"chromaticities", 32}, {"keycode", 28}, {"rational", 8}, {"timecode", 8},
      {"deepImageState", 1}};
  for (const auto& [name, size] : kFixed)
    if (Type == name) return Value.size() == size;
  const size_t n = Value.size();
  const auto u32 = [&](size_t At) {
    return static_cast<uint32_t>(Value[At] | Value[At + 1] << 8 | Value[At + 2] << 16) |
           static_cast<uint32_t>(Value[At + 3]) << 24;
  };
  if (Type == "chlist") {  // entries: name, type, linearity, 3 reserved bytes, two samplings; then an empty name
    size_t at = 0;
    for (;;) {
      const size_t start = at;
      while (at < n && Value[at] != 0) ++at;
      if (at == n || at - start > 255) return false;
      if (at++ == start) return at == n;
      if (n - at < 16) return false;
      at += 16;
    }
  }
  if (Type == "preview") return n >= 8 && uint64_t{u32(0)} * u32(4) * 4 == n - 8;
  if (Type == "stringvector") {
    for (size_t at = 0; at < n;) {
      if (n - at < 4 || u32(at) > n - at - 4) return false;
      at += 4 + u32(at);
    }
    return true;
  }
  if (Type == "idmanifest") {  // the uncompressed size (64 bits), then the deflated manifest
    if (n < 8) return false;
    const uint64_t unpacked = u32(0) | uint64_t{u32(4)} << 32;
    return unpacked <= static_cast<uint64_t>(n - 8) * kIEDeflateRatio;
  }
  return true;  // strings, float vectors and types the library does not know are read by their size
}

// Every header's attributes (name, type name, a 32-bit size, the value) fit in the file, are what their type
// says and are named once, checked on the bytes themselves before the C++ interface reads the headers: it
// allocates what a value declares before reading it, and must see the header the core interface saw.
bool HeadersAsDeclared(TExrSource& Source) {
  std::vector<uint8_t> buffer(64 * 1024);
  int64_t pos = 0, bufferStart = 0, bufferEnd = 0;
  const auto byte = [&](uint8_t& Out) {
    if (pos >= bufferEnd) {
      Source.Stream.SetPosition(Source.Start + pos);
      const int64_t got = ReadUpTo(Source.Stream, buffer.data(), std::min<int64_t>(static_cast<int64_t>(buffer.size()),
                                                                                  Source.Size - pos));
      if (got <= 0) return false;
      bufferStart = pos;
      bufferEnd = pos + got;
    }
    Out = buffer[static_cast<size_t>(pos++ - bufferStart)];
    return true;
  };
  const auto text = [&](std::string& Out) {  // a zero-terminated name of at most 255 characters
    Out.clear();
    uint8_t c = 1;
    while (byte(c) && c != 0) {
      if (Out.size() == 255) return false;
      Out.push_back(static_cast<char>(c));
    }
    return c == 0;
  };
  uint8_t head[8];
  for (uint8_t& b : head)
    if (!byte(b)) return false;
  const bool multiPart = (head[5] & 0x10) != 0;  // bit 12 of the version field
  std::string name, type;
  std::vector<uint8_t> value;
  std::set<std::string> names;  // of the header: the two interfaces would take different ones of a pair
  for (;;) {
    if (!text(name)) return false;
    if (name.empty()) {  // the end of a header; of the headers, for a single part or an empty one after them
      names.clear();
      if (!multiPart) return true;
      uint8_t next;
      if (!byte(next)) return false;
      if (next == 0) return true;
      --pos;
      continue;
    }
    if (!names.insert(name).second) return false;
    uint8_t size[4];
    if (!text(type)) return false;
    for (uint8_t& b : size)
      if (!byte(b)) return false;
    const int32_t n = static_cast<int32_t>(size[0] | size[1] << 8 | size[2] << 16 | static_cast<uint32_t>(size[3]) << 24);
    if (n < 0 || n > Source.Size - pos) return false;
    value.resize(static_cast<size_t>(n));
    for (uint8_t& b : value)
      if (!byte(b)) return false;
    if (!ValueAsDeclared(type, value)) return false;
  }
}

// Every part's header through the core interface; the reason when the file is not one to read.
std::string ReadHeaders(TExrSource& Source, std::vector<TExrPart>& Parts) {
  if (!HeadersAsDeclared(Source)) return "bad header: an attribute does not fit in the file or its type, or comes twice";
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.user_data = &Source;
  init.read_fn = CoreRead;
  init.size_fn = CoreSize;
  init.error_handler_fn = CoreError;
  init.flags = EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE;
  exr_context_t context = nullptr;
  const exr_result_t started = exr_start_read(&context, "the file", &init);
  struct TFinish {
    exr_context_t& C;
    ~TFinish() {
      if (C) exr_finish(&C);
    }
  } finish{context};
  if (started != EXR_ERR_SUCCESS)
    return "bad header: " + (Source.Error.empty() ? std::string(exr_get_default_error_message(started)) : Source.Error);
  int count = 0;
  if (exr_get_count(context, &count) != EXR_ERR_SUCCESS || count <= 0) return "no parts";
  int64_t tableBytes = 0;
  for (int i = 0; i < count; ++i) {
    TExrPart p;
    const char* name = nullptr;
    if (exr_get_name(context, i, &name) == EXR_ERR_SUCCESS && name) p.Name = name;
    const exr_attr_chlist_t* channels = nullptr;
    uint32_t tileW = 0, tileH = 0;
    exr_tile_level_mode_t levels{};
    exr_tile_round_mode_t round{};
    if (exr_get_storage(context, i, &p.Storage) != EXR_ERR_SUCCESS || p.Storage >= EXR_STORAGE_LAST_TYPE ||
        exr_get_compression(context, i, &p.Compression) != EXR_ERR_SUCCESS ||
        p.Compression >= EXR_COMPRESSION_LAST_TYPE || exr_get_data_window(context, i, &p.Data) != EXR_ERR_SUCCESS ||
        exr_get_display_window(context, i, &p.Display) != EXR_ERR_SUCCESS ||
        exr_get_channels(context, i, &channels) != EXR_ERR_SUCCESS || !channels ||
        exr_get_chunk_count(context, i, &p.Chunks) != EXR_ERR_SUCCESS || p.Chunks < 0)
      return "bad header of part " + std::to_string(i);
    if (p.Storage == EXR_STORAGE_TILED || p.Storage == EXR_STORAGE_DEEP_TILED) {
      if (exr_get_tile_descriptor(context, i, &tileW, &tileH, &levels, &round) != EXR_ERR_SUCCESS || tileH == 0 ||
          tileH > INT32_MAX)
        return "bad tile description in part " + std::to_string(i);
      p.LinesPerChunk = static_cast<int>(tileH);
      p.TileWidth = tileW;
    } else if (exr_get_scanlines_per_chunk(context, i, &p.LinesPerChunk) != EXR_ERR_SUCCESS || p.LinesPerChunk <= 0) {
      return "bad header of part " + std::to_string(i);
    }
    for (int c = 0; c < channels->num_channels; ++c) {
      const exr_attr_chlist_entry_t& e = channels->entries[c];
      if (e.pixel_type >= EXR_PIXEL_LAST_TYPE || e.x_sampling <= 0 || e.y_sampling <= 0)
        return "bad channel in part " + std::to_string(i);
      p.Channels.push_back({std::string(e.name.str, static_cast<size_t>(e.name.length)), e.pixel_type, e.x_sampling,
                            e.y_sampling});
    }
    tableBytes += int64_t{p.Chunks} * 8;
    Parts.push_back(std::move(p));
  }
  // Every chunk has an 8-byte entry in the offset tables, which the file must hold.
  if (tableBytes > Source.Size)
    return "declares " + std::to_string(tableBytes / 8) + " chunks in " + std::to_string(Source.Size) + " bytes";
  return {};
}

// Which channels make the picture.
struct TExrLayout {
  enum { Rgb, LumaChroma, Grey } Kind = Rgb;
  int Colour[3] = {-1, -1, -1};  // R, G, B; Grey: Colour[0]
  int Alpha = -1;
};

int FindChannel(const TExrPart& P, const std::string& Name) {
  for (size_t i = 0; i < P.Channels.size(); ++i)
    if (P.Channels[i].Name == Name) return static_cast<int>(i);
  return -1;
}

// R, G, B (or those of the first layer that has them, "diffuse.R"), else Y with RY and BY or Y alone, else a
// single channel of any name, as grey; A beside them (in the same layer) is the alpha.
bool ChooseLayout(const TExrPart& P, TExrLayout& L) {
  std::vector<std::string> prefixes = {""};
  for (const TExrChannel& c : P.Channels)
    if (const size_t dot = c.Name.rfind('.'); dot != std::string::npos) {
      const std::string prefix = c.Name.substr(0, dot + 1);
      if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(prefix);
    }
  for (const std::string& prefix : prefixes) {
    L.Colour[0] = FindChannel(P, prefix + "R");
    L.Colour[1] = FindChannel(P, prefix + "G");
    L.Colour[2] = FindChannel(P, prefix + "B");
    L.Alpha = FindChannel(P, prefix + "A");
    if (L.Colour[0] >= 0 || L.Colour[1] >= 0 || L.Colour[2] >= 0) {
      L.Kind = TExrLayout::Rgb;
      return true;
    }
  }
  L.Alpha = FindChannel(P, "A");
  if (const int y = FindChannel(P, "Y"); y >= 0) {
    L.Kind = FindChannel(P, "RY") >= 0 || FindChannel(P, "BY") >= 0 ? TExrLayout::LumaChroma : TExrLayout::Grey;
    L.Colour[0] = y;
    return true;
  }
  if (P.Channels.size() == 1) {
    L.Kind = TExrLayout::Grey;
    L.Colour[0] = 0;
    L.Alpha = -1;
    return true;
  }
  return false;
}

void FillParams(const std::vector<TExrPart>& Parts, int Index, const TExrLayout* Layout, TIOParams& IOParams) {
  const TExrPart& p = Parts[static_cast<size_t>(Index)];
  IOParams.EXR_Parts.clear();
  for (const TExrPart& q : Parts)
    IOParams.EXR_Parts.push_back((q.Name.empty() ? std::string("(unnamed)") : q.Name) + ": " +
                                 kStorageNames[q.Storage] + ", " + kCompressionNames[q.Compression]);
  IOParams.EXR_Channels.clear();
  for (const TExrChannel& c : p.Channels) {
    std::string text = c.Name + " " + kTypeNames[c.Type];
    if (c.XSampling != 1 || c.YSampling != 1)
      text += " " + std::to_string(c.XSampling) + "x" + std::to_string(c.YSampling);
    IOParams.EXR_Channels.push_back(text);
  }
  IOParams.EXR_DataWindow = WindowText(p.Data);
  IOParams.EXR_DisplayWindow = WindowText(p.Display);
  IOParams.EXR_Compression = kCompressionNames[p.Compression];
  IOParams.SetImageCount(static_cast<int>(Parts.size()));
  IOParams.UpdateDpi(dpiResetToDefault);
  if (!Layout) return;
  int bits = 16, samples = 0;
  for (int c : {Layout->Colour[0], Layout->Colour[1], Layout->Colour[2], Layout->Alpha})
    if (c >= 0) {
      ++samples;
      if (p.Channels[static_cast<size_t>(c)].Type != EXR_PIXEL_HALF) bits = 32;
    }
  if (Layout->Kind == TExrLayout::LumaChroma) samples = Layout->Alpha >= 0 ? 4 : 3;
  IOParams.BitsPerSample = bits;
  IOParams.SamplesPerPixel = samples;
}

// One sample of a band as the library stored it: half bits, or a float (UINT channels are read as floats).
struct TBandChannel {
  int Index = -1;  // into the part's channels; -1: absent (0)
  bool Half = true;
  int XSampling = 1, YSampling = 1;
  int64_t RowSamples = 0;
  std::vector<uint8_t> Samples;

  float At(int64_t Column, int64_t Row) const {  // in samples from the band's start
    const size_t i = static_cast<size_t>(Row * RowSamples + Column);
    if (Half) {
      uint16_t h;
      std::memcpy(&h, &Samples[2 * i], 2);
      return IEHalfToFloat(h);
    }
    float f;
    std::memcpy(&f, &Samples[4 * i], 4);
    return f;
  }
};

// The read of one part.
struct TExrContext {
  TIEBitmap& Bitmap;
  TProgressRec& Progress;
  const TExrPart& Part;
  const TExrLayout& Layout;
  TIEMask* Mask = nullptr;  // null: alpha is not wanted
  TIEDisplayTransform Display;
  bool Grey = false;
  int64_t X0 = 0, X1 = -1;  // the data window's columns inside the display window, absolute
  int LastPercent = -1;
};

// Absolute row Y, columns X0..X1, into the bitmap and the mask. Sample(K, X) gives the linear value of
// red, green, blue (grey: K 0) or alpha (K 3) at absolute column X.
template <class TSample>
bool StoreRow(TExrContext& C, int64_t Y, bool HasAlpha, TSample Sample) {
  const int row = static_cast<int>(Y - C.Part.Display.min.y);
  void* out = C.Bitmap.GetScanline(row);
  uint8_t* alpha = HasAlpha && C.Mask ? C.Mask->GetScanline(row) : nullptr;
  if (!out || (HasAlpha && C.Mask && !alpha)) return false;
  const int64_t left = C.Part.Display.min.x;
  for (int64_t x = C.X0; x <= C.X1; ++x) {
    const size_t o = static_cast<size_t>(x - left);
    // Colour is stored premultiplied by alpha, the model's alpha is not: the colour is divided by it before
    // the transform. Where alpha is 0 the colour is light added without coverage, kept as it is.
    float unit = 1;
    if (HasAlpha) {
      const float a = Sample(3, x);
      if (alpha) alpha[o] = TIEDisplayTransform::Alpha8(a);
      if (a > 0 && a != 1) unit = 1 / a;
    }
    if (C.Grey) {
      static_cast<float*>(out)[o] = C.Display.ToUnit(Sample(0, x) * unit);
    } else {
      static_cast<TRGB48*>(out)[o] = TRGB48{C.Display.To16(Sample(0, x) * unit), C.Display.To16(Sample(1, x) * unit),
                                            C.Display.To16(Sample(2, x) * unit)};
    }
  }
  return true;
}

bool ReportRows(TExrContext& C, int64_t Done) {
  return ReportProgress(C.Progress, static_cast<int>(static_cast<double>(Done) * C.Progress.per1), C.LastPercent);
}

// Rows of a band: a multiple of the chunk's rows and of every channel's vertical sampling, enough chunks for
// every thread of the pool or 4 MiB of samples.
int64_t BandRows(const TExrPart& P, int64_t RowBytes) {
  const int64_t perChunk = P.LinesPerChunk;
  int64_t step = perChunk;
  for (const TExrChannel& c : P.Channels) step = std::min<int64_t>(std::lcm(step, int64_t{c.YSampling}), 1 << 16);
  const int64_t wanted = std::max<int64_t>(perChunk * std::max(1, Imf::globalThreadCount()),
                                           (int64_t{4} << 20) / std::max<int64_t>(RowBytes, 1));
  return std::min<int64_t>((wanted + step - 1) / step * step, (Extent(P.Data.min.y, P.Data.max.y) + step - 1) / step * step);
}

// The layout's channels through the general interface, a band of rows at a time.
bool ReadChannels(TExrContext& C, Imf::MultiPartInputFile& File, int Index) {
  Imf::InputPart part(File, Index);
  const TExrPart& p = C.Part;
  const exr_attr_box2i_t& d = p.Data;
  const int indices[4] = {C.Layout.Colour[0], C.Grey ? -1 : C.Layout.Colour[1], C.Grey ? -1 : C.Layout.Colour[2],
                          C.Mask ? C.Layout.Alpha : -1};
  TBandChannel band[4];
  int64_t rowBytes = 0;
  bool plain = true;  // every channel half and unsampled, without alpha: the table's fast path
  for (int k = 0; k < 4; ++k) {
    if (indices[k] < 0) continue;
    const TExrChannel& ch = p.Channels[static_cast<size_t>(indices[k])];
    band[k].Index = indices[k];
    band[k].Half = ch.Type == EXR_PIXEL_HALF;
    band[k].XSampling = ch.XSampling;
    band[k].YSampling = ch.YSampling;
    band[k].RowSamples = (int64_t{d.max.x} - d.min.x) / ch.XSampling + 1;
    rowBytes += band[k].RowSamples * (band[k].Half ? 2 : 4);
    plain = plain && k < 3 && band[k].Half && ch.XSampling == 1 && ch.YSampling == 1;
  }
  plain = plain && !C.Grey;
  const bool hasAlpha = band[3].Index >= 0;
  const int64_t bandRows = BandRows(p, rowBytes);
  if (!IEPixelsAllowed(bandRows * Extent(d.min.x, d.max.x))) return false;
  C.Progress.per1 = 100.0 / static_cast<double>(Extent(d.min.y, d.max.y));
  for (int64_t y0 = d.min.y; y0 <= d.max.y; y0 += bandRows) {
    const int64_t y1 = std::min<int64_t>(y0 + bandRows - 1, d.max.y);
    Imf::FrameBuffer frame;
    for (TBandChannel& b : band) {
      if (b.Index < 0) continue;
      const int64_t sampleRows = (y1 - y0) / b.YSampling + 1;
      const size_t size = b.Half ? 2 : 4;
      b.Samples.assign(static_cast<size_t>(sampleRows * b.RowSamples) * size, 0);
      frame.insert(p.Channels[static_cast<size_t>(b.Index)].Name,
                   Imf::Slice::Make(b.Half ? Imf::HALF : Imf::FLOAT, b.Samples.data(),
                                    Imath::V2i(d.min.x, static_cast<int>(y0)), b.RowSamples * b.XSampling,
                                    sampleRows * b.YSampling, size, size * static_cast<size_t>(b.RowSamples),
                                    b.XSampling, b.YSampling));
    }
    part.setFrameBuffer(frame);
    part.readPixels(static_cast<int>(y0), static_cast<int>(y1));
    for (int64_t y = std::max<int64_t>(y0, p.Display.min.y); y <= std::min<int64_t>(y1, p.Display.max.y); ++y) {
      if (plain) {
        auto* out = static_cast<uint16_t*>(C.Bitmap.GetScanline(static_cast<int>(y - p.Display.min.y)));
        if (!out) return false;
        out += 3 * (C.X0 - p.Display.min.x);
        for (int k = 0; k < 3; ++k) {
          const size_t count = static_cast<size_t>(C.X1 - C.X0 + 1);
          if (band[k].Index < 0) {
            for (size_t i = 0; i < count; ++i) out[3 * i + static_cast<size_t>(k)] = 0;
            continue;
          }
          const auto* in = reinterpret_cast<const uint16_t*>(band[k].Samples.data()) +
                           (y - y0) * band[k].RowSamples + (C.X0 - d.min.x);
          C.Display.HalfRow16(in, 1, out + k, 3, count);
        }
        continue;
      }
      const bool stored = StoreRow(C, y, hasAlpha, [&](int K, int64_t X) {
        const TBandChannel& b = band[K];
        if (b.Index < 0) return 0.0f;
        return b.At((X - d.min.x) / b.XSampling, (y - y0) / b.YSampling);
      });
      if (!stored) return false;
    }
    if (!ReportRows(C, y1 - d.min.y + 1)) return true;
  }
  return true;
}

// Luminance and subsampled chroma through the RGBA interface, which rebuilds the chroma and turns the three
// into RGB with the file's chromaticities, a band of rows at a time.
bool ReadLumaChroma(TExrContext& C, TExrStream& Stream) {
  Imf::RgbaInputFile in(Stream, Imf::globalThreadCount());
  const exr_attr_box2i_t& d = C.Part.Data;
  const Imath::Box2i w = in.dataWindow();
  if (w.min.x != d.min.x || w.min.y != d.min.y || w.max.x != d.max.x || w.max.y != d.max.y) return false;
  const bool hasAlpha = C.Mask && (in.channels() & Imf::WRITE_A);
  const int64_t width = Extent(d.min.x, d.max.x);
  const int64_t bandRows = BandRows(C.Part, width * 8);
  if (!IEPixelsAllowed(bandRows * width)) return false;
  std::vector<Imf::Rgba> rows(static_cast<size_t>(bandRows * width));
  C.Progress.per1 = 100.0 / static_cast<double>(Extent(d.min.y, d.max.y));
  for (int64_t y0 = d.min.y; y0 <= d.max.y; y0 += bandRows) {
    const int64_t y1 = std::min<int64_t>(y0 + bandRows - 1, d.max.y);
    // The buffer's origin is pixel (min x, y0): the library addresses pixel (x, y) at base + x + y * width.
    const auto base = reinterpret_cast<uintptr_t>(rows.data()) -
                      static_cast<uintptr_t>(d.min.x + y0 * width) * sizeof(Imf::Rgba);
    in.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(base), 1, static_cast<size_t>(width));
    in.readPixels(static_cast<int>(y0), static_cast<int>(y1));
    for (int64_t y = std::max<int64_t>(y0, C.Part.Display.min.y); y <= std::min<int64_t>(y1, C.Part.Display.max.y);
         ++y) {
      const Imf::Rgba* row = &rows[static_cast<size_t>((y - y0) * width)];
      const bool stored = StoreRow(C, y, hasAlpha, [&](int K, int64_t X) {
        const Imf::Rgba& px = row[X - d.min.x];
        return static_cast<float>(K == 0 ? px.r : K == 1 ? px.g : K == 2 ? px.b : px.a);
      });
      if (!stored) return false;
    }
    if (!ReportRows(C, y1 - d.min.y + 1)) return true;
  }
  return true;
}

// The picture of part ImageIndex: its display window, the data window's pixels inside it, black (and
// transparent, when it has alpha) around them.
void DecodeExrEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) {
  StartThreads();
  const int64_t start = Stream.Position();
  const int64_t left = Stream.Size() - start;
  TExrSource source{Stream, start, Options.BlockSize > 0 ? std::min(Options.BlockSize, left) : left, {}};
  std::vector<TExrPart> parts;
  if (std::string reason = ReadHeaders(source, parts); !reason.empty()) return Fail(Progress, reason);
  const int index = IOParams.ImageIndex();
  if (index < 0 || static_cast<size_t>(index) >= parts.size())
    return Fail(Progress, "no part " + std::to_string(index) + " (the file has " + std::to_string(parts.size()) + ")");
  const TExrPart& p = parts[static_cast<size_t>(index)];
  TExrLayout layout;
  const bool shown = ChooseLayout(p, layout);
  FillParams(parts, index, shown ? &layout : nullptr, IOParams);
  const int64_t width = Extent(p.Display.min.x, p.Display.max.x), height = Extent(p.Display.min.y, p.Display.max.y);
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX)
    return Fail(Progress, "display window " + IOParams.EXR_DisplayWindow);
  IOParams.SetWidth(static_cast<int>(width));
  IOParams.SetHeight(static_cast<int>(height));
  IOParams.OriginalWidth = static_cast<int>(width);
  IOParams.OriginalHeight = static_cast<int>(height);
  if (p.Storage == EXR_STORAGE_DEEP_SCANLINE || p.Storage == EXR_STORAGE_DEEP_TILED)
    return Fail(Progress, "deep data (samples of many depths a pixel) is not read");
  if (!shown) return Fail(Progress, "no R, G, B or Y channel to show");
  if (layout.Kind == TExrLayout::LumaChroma && index != 0)
    return Fail(Progress, "luminance and chroma in a part after the first are not read");
  // The samples stored, against what the file's bytes can give at the part's compression.
  const int64_t dataWidth = Extent(p.Data.min.x, p.Data.max.x), dataHeight = Extent(p.Data.min.y, p.Data.max.y);
  if (dataWidth <= 0 || dataHeight <= 0) return Fail(Progress, "data window " + IOParams.EXR_DataWindow);
  // The samples of the data window, and of one whole chunk (rows rounded up to a chunk's, columns to a tile's),
  // which the library's buffers hold at a time: no coding gives a chunk more than the largest ratio.
  const auto samples = [&](int64_t Columns, int64_t Rows) {
    double bytes = 0;
    for (const TExrChannel& c : p.Channels)
      bytes += static_cast<double>((Columns + c.XSampling - 1) / c.XSampling) *
               static_cast<double>((Rows + c.YSampling - 1) / c.YSampling) * (c.Type == EXR_PIXEL_HALF ? 2 : 4);
    return bytes;
  };
  const double bytes = static_cast<double>(source.Size);
  if (samples(dataWidth, dataHeight) > bytes * CompressionRatio(p.Compression) ||
      samples(p.TileWidth > 0 ? p.TileWidth : dataWidth, p.LinesPerChunk) > bytes * CompressionRatio(EXR_COMPRESSION_DWAB))
    return Fail(Progress, "declares " + std::to_string(dataWidth) + " x " + std::to_string(dataHeight) + " " +
                              kCompressionNames[p.Compression] + " pixels from " + std::to_string(source.Size) +
                              " bytes");
  if (Options.ParamsOnly) return;

  const bool grey = layout.Kind == TExrLayout::Grey;
  if (!Bitmap || !Bitmap->Allocate(static_cast<int>(width), static_cast<int>(height), grey ? ie32f : ie48RGB) ||
      Bitmap->PixelFormat() != (grey ? ie32f : ie48RGB))
    return Fail(Progress, kIENoRoomReason);
  const int64_t top = std::max<int64_t>(p.Data.min.y, p.Display.min.y), bottom = std::min<int64_t>(p.Data.max.y, p.Display.max.y);
  TExrContext c{*Bitmap, Progress, p, layout, nullptr, TIEDisplayTransform(), grey};
  c.X0 = std::max<int64_t>(p.Data.min.x, p.Display.min.x);
  c.X1 = std::min<int64_t>(p.Data.max.x, p.Display.max.x);
  // What the data window leaves uncovered is black.
  const size_t rowBytes = static_cast<size_t>(Bitmap->RowLen());
  for (int64_t y = 0; y < height; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap->GetScanline(static_cast<int>(y)));
    if (!row) return Fail(Progress, kIENoRoomReason);
    const int64_t abs = y + p.Display.min.y;
    if (abs < top || abs > bottom || c.X0 > c.X1) {
      std::memset(row, 0, rowBytes);
      continue;
    }
    const size_t pixel = grey ? 4 : 6;
    std::memset(row, 0, static_cast<size_t>(c.X0 - p.Display.min.x) * pixel);
    std::memset(row + static_cast<size_t>(c.X1 + 1 - p.Display.min.x) * pixel, 0,
                static_cast<size_t>(p.Display.max.x - c.X1) * pixel);
  }
  if (layout.Alpha >= 0 && !Options.IgnoreAlpha) {
    if (!Mask) Mask = std::make_unique<TIEMask>();
    Mask->AllocateBits(static_cast<int>(width), static_cast<int>(height), 8, 0, true);
    Mask->SetFull(false);
    c.Mask = Mask.get();
  }
  bool decoded = true;  // also when the data window lies outside the display window
  try {
    TExrStream stream(source);
    if (top <= bottom && c.X0 <= c.X1 && layout.Kind == TExrLayout::LumaChroma) {
      decoded = ReadLumaChroma(c, stream);
    } else if (top <= bottom && c.X0 <= c.X1) {
      Imf::MultiPartInputFile file(stream, Imf::globalThreadCount());
      decoded = ReadChannels(c, file, index);
    }
  } catch (const std::bad_alloc&) {
    return Fail(Progress, kIENoRoomReason);
  } catch (const std::exception& e) {
    return Fail(Progress, e.what());
  }
  if (!decoded) return Fail(Progress, kIENoRoomReason);
  if (c.Mask) c.Mask->SyncRect();
}

int ExrFrameCount(vcl::TStream& Stream) {
  TIEStreamPositionGuard keep(Stream);
  TExrSource source{Stream, Stream.Position(), Stream.Size() - Stream.Position(), {}};
  std::vector<TExrPart> parts;
  return ReadHeaders(source, parts).empty() ? static_cast<int>(parts.size()) : 0;
}

}  // namespace

const TIEReaderDescriptor kExrReader{.FileType = iftEXR,
                                     .FullName = "OpenEXR",
                                     .Extensions = "EXR",
                                     .Probe = ProbeExr,
                                     .ProbeOrder = 1230,
                                     .Decode = DecodeExrEntry,
                                     .FrameCount = ExrFrameCount,
                                     .Expansion = kIEDeflateRatio * 64.0 / 2};

}  // namespace ie
