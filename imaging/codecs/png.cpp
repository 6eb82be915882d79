// PNG over libpng. libpng decodes the chunks, inflates and unfilters the rows and applies the transformations
// asked for; this file picks them, lands the rows in the bitmap and its alpha channel, and scans the chunk
// list itself for the metadata libpng does not hand out the way the parameters want it.
//
// libpng reports an error by calling the error handler, which must not return: it leaves by a long jump to
// the one setjmp of the decode (RunDecoder). Every libpng call happens below that function, and none of the
// frames between it and the callbacks holds an object with a destructor at the time of a libpng call, so the
// jump skips no cleanup. C++ exceptions never cross libpng: the read handler catches what the stream throws.
#include "imaging/codecs/png.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iebytes.h"
#include "imaging/contract/iecodings.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"

namespace ie {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// libpng's own defaults, set explicitly: the largest width and height, the largest ancillary chunk (and what
// a compressed text or profile may inflate to), and how many ancillary chunks are kept.
constexpr png_uint_32 kMaxSide = 1000000;
constexpr png_alloc_size_t kMaxChunkBytes = 8000000;
constexpr png_uint_32 kMaxCachedChunks = 1000;
// What libpng may hold at once besides its row buffers: libpng 1.6 only warns about a chunk longer than its
// limit and then allocates the length the file declares, and it keeps every text it inflated. The metadata
// scan inflates at most as much text in all.
constexpr size_t kMaxHeldBytes = 4 * kMaxChunkBytes;
constexpr int kInputBuffer = 65536;
constexpr char kNoAlphaChannel[] = "Cannot load PNG into alpha channel";

// What the libpng callbacks reach through the error and memory pointers: where a failed decode jumps to, and
// the memory libpng holds against what it may hold.
struct TPngErrorRecord {
  std::jmp_buf Jump;
  size_t Held = 0;
  size_t Budget = kMaxHeldBytes;
  char Message[160] = {};  // libpng's words for the error
};

// libpng expects the error handler not to return; it leaves to the decode's setjmp.
[[noreturn]] void PngErrorHandler(png_structp Png, png_const_charp Message) {
  auto* record = static_cast<TPngErrorRecord*>(png_get_error_ptr(Png));
  std::snprintf(record->Message, sizeof record->Message, "%s", Message ? Message : "");
  std::longjmp(record->Jump, 1);
}

// libpng's allocations, counted: a block past the budget is refused, which libpng takes as a chunk it skips
// or, for what it cannot do without, as an error. Each block carries its size in front.
void* PngMalloc(png_structp Png, png_alloc_size_t Size) {
  auto* record = static_cast<TPngErrorRecord*>(png_get_mem_ptr(Png));
  if (Size > record->Budget - record->Held) return nullptr;
  auto* block = static_cast<std::max_align_t*>(std::malloc(sizeof(std::max_align_t) + Size));
  if (!block) return nullptr;
  *reinterpret_cast<size_t*>(block) = Size;
  record->Held += Size;
  return block + 1;
}

void PngFree(png_structp Png, png_voidp Pointer) {
  if (!Pointer) return;
  auto* block = static_cast<std::max_align_t*>(Pointer) - 1;
  static_cast<TPngErrorRecord*>(png_get_mem_ptr(Png))->Held -= *reinterpret_cast<size_t*>(block);
  std::free(block);
}

// Warnings, benign errors among them (libpng 1.6 reports extra compressed data after the rows, or an ancillary
// chunk with a bad CRC, this way), do not stop the decode.
void PngWarningHandler(png_structp, png_const_charp) {}

// Fills the buffer from the stream; a short read, or a stream that throws, is a libpng error.
void PngReadHandler(png_structp Png, png_bytep Data, size_t Length) {
  auto* stream = static_cast<vcl::TStream*>(png_get_io_ptr(Png));
  bool complete = false;
  try {
    complete = stream->Read(Data, static_cast<int64_t>(Length)) == static_cast<int64_t>(Length);
  } catch (...) {
    // the error below ends the decode
  }
  if (!complete) png_error(Png, "the file ends before the picture does");
}

struct TPngHeader {
  png_uint_32 Width = 0, Height = 0;
  int BitDepth = 0, ColorType = 0, Interlace = 0, Compression = 0, Filter = 0;
};

std::string Latin1ToUtf8(std::string_view Text) {
  std::string s;
  s.reserve(Text.size());
  for (const unsigned char c : Text) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else {
      s += static_cast<char>(0xC0 | c >> 6);
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

// The operations of a PNG engine, one per libpng call (or walk over what a call returned). Calls that may fail
// report through the error handler given to Decomp_create.
class TIEGenericPngR {
 public:
  virtual ~TIEGenericPngR() = default;
  virtual void Decomp_destroy() = 0;
  virtual bool Decomp_create(TPngErrorRecord* Error, png_error_ptr ErrorHandler, png_error_ptr WarningHandler) = 0;
  virtual void Decomp_setReadFunction(vcl::TStream* Stream, png_rw_ptr ReadHandler) = 0;
  virtual void Decomp_readInfo() = 0;
  virtual TPngHeader Decomp_getIHDR() = 0;
  // The number of text entries; the walk starts at the first.
  virtual int Decomp_getText() = 0;
  // The bKGD colour as 8-bit RGB, or Default without one.
  virtual TRGB Decomp_getBackground(TRGB Default) = 0;
  virtual void Decomp_setExpand() = 0;
  virtual void Decomp_setStrip16() = 0;
  virtual void Decomp_setPacking() = 0;
  virtual void Decomp_setGrayToRGB() = 0;
  virtual void Decomp_setBGR() = 0;
  virtual void Decomp_setSwap() = 0;
  virtual void Decomp_setTRNStoAlpha() = 0;
  // The number of passes the rows are read in.
  virtual int Decomp_setInterlaceHandling() = 0;
  virtual void Decomp_readUpdateInfo() = 0;
  // 0 without a pHYs chunk in metres.
  virtual png_uint_32 Decomp_getXPixelsPerMeter() = 0;
  virtual png_uint_32 Decomp_getYPixelsPerMeter() = 0;
  // The number of palette entries; the walk starts at the first.
  virtual int Decomp_getPalette() = 0;
  virtual TRGB getPalette() = 0;
  virtual void getPaletteNext() = 0;
  virtual int Decomp_getInterlaceType() = 0;
  virtual int Decomp_getChannels() = 0;
  // Bytes of one row as the transformations deliver it.
  virtual size_t Decomp_getRowBytes() = 0;
  virtual void Decomp_readRows(png_bytepp Rows, png_bytepp DisplayRows, png_uint_32 Count) = 0;
  virtual void Decomp_readEnd() = 0;
  // The alpha of the palette entries (null and 0 without a tRNS chunk).
  virtual int Decomp_getTRNS(const uint8_t*& Alpha) = 0;
  // Whether the picture has a tRNS chunk, and the grey sample it makes transparent (grey pictures).
  virtual bool Decomp_hasTRNS() = 0;
  virtual uint16_t Decomp_getTRNSGrey() = 0;
  virtual bool sigCmp(const uint8_t* Bytes, size_t Count) = 0;
  virtual std::string getTextKey() = 0;
  virtual std::string getTextText() = 0;
  virtual void getTextNext() = 0;
};

// The built-in engine: libpng linked into the program.
class TIENativePngR final : public TIEGenericPngR {
 public:
  ~TIENativePngR() override { Decomp_destroy(); }

  void Decomp_destroy() override {
    if (fPng) png_destroy_read_struct(&fPng, fInfo ? &fInfo : nullptr, nullptr);
    fPng = nullptr;
    fInfo = nullptr;
  }

  bool Decomp_create(TPngErrorRecord* Error, png_error_ptr ErrorHandler, png_error_ptr WarningHandler) override {
    fPng = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, Error, ErrorHandler, WarningHandler, Error, PngMalloc,
                                    PngFree);
    if (!fPng) return false;
    fInfo = png_create_info_struct(fPng);
    if (!fInfo) return false;
    png_set_user_limits(fPng, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(fPng, kMaxChunkBytes);
    png_set_chunk_cache_max(fPng, kMaxCachedChunks);
    return true;
  }

  void Decomp_setReadFunction(vcl::TStream* Stream, png_rw_ptr ReadHandler) override {
    png_set_read_fn(fPng, Stream, ReadHandler);
  }
  void Decomp_readInfo() override { png_read_info(fPng, fInfo); }

  TPngHeader Decomp_getIHDR() override {
    TPngHeader h;
    png_get_IHDR(fPng, fInfo, &h.Width, &h.Height, &h.BitDepth, &h.ColorType, &h.Interlace, &h.Compression,
                 &h.Filter);
    return h;
  }

  int Decomp_getText() override {
    fTextIndex = 0;
    fTextCount = png_get_text(fPng, fInfo, &fText, nullptr);
    return fTextCount;
  }

  // bKGD holds samples of the image's bit depth (libpng puts the palette colour in for palette images);
  // they are brought to 8 bits.
  TRGB Decomp_getBackground(TRGB Default) override {
    png_color_16p c = nullptr;
    if (!png_get_bKGD(fPng, fInfo, &c) || !c) return Default;
    const int depth = png_get_color_type(fPng, fInfo) == PNG_COLOR_TYPE_PALETTE ? 8 : png_get_bit_depth(fPng, fInfo);
    const auto to8 = [depth](png_uint_16 v) {
      const uint32_t top = (1u << depth) - 1;
      return static_cast<uint8_t>(depth == 16 ? v >> 8 : std::min<uint32_t>(v, top) * 255 / top);
    };
    return TRGB{to8(c->blue), to8(c->green), to8(c->red)};
  }

  void Decomp_setExpand() override { png_set_expand(fPng); }
  void Decomp_setStrip16() override { png_set_strip_16(fPng); }
  void Decomp_setPacking() override { png_set_packing(fPng); }
  void Decomp_setGrayToRGB() override { png_set_gray_to_rgb(fPng); }
  void Decomp_setBGR() override { png_set_bgr(fPng); }
  void Decomp_setSwap() override { png_set_swap(fPng); }
  void Decomp_setTRNStoAlpha() override { png_set_tRNS_to_alpha(fPng); }
  int Decomp_setInterlaceHandling() override { return png_set_interlace_handling(fPng); }
  void Decomp_readUpdateInfo() override { png_read_update_info(fPng, fInfo); }
  png_uint_32 Decomp_getXPixelsPerMeter() override { return png_get_x_pixels_per_meter(fPng, fInfo); }
  png_uint_32 Decomp_getYPixelsPerMeter() override { return png_get_y_pixels_per_meter(fPng, fInfo); }

  int Decomp_getPalette() override {
    fPaletteIndex = 0;
    fPaletteCount = 0;
    fPalette = nullptr;
    if (!png_get_PLTE(fPng, fInfo, &fPalette, &fPaletteCount)) fPaletteCount = 0;
    return fPaletteCount;
  }
  TRGB getPalette() override {
    if (fPaletteIndex >= fPaletteCount) return TRGB{0, 0, 0};
    const png_color& c = fPalette[fPaletteIndex];
    return TRGB{c.blue, c.green, c.red};
  }
  void getPaletteNext() override { ++fPaletteIndex; }

  int Decomp_getInterlaceType() override { return png_get_interlace_type(fPng, fInfo); }
  int Decomp_getChannels() override { return png_get_channels(fPng, fInfo); }
  size_t Decomp_getRowBytes() override { return png_get_rowbytes(fPng, fInfo); }
  void Decomp_readRows(png_bytepp Rows, png_bytepp DisplayRows, png_uint_32 Count) override {
    png_read_rows(fPng, Rows, DisplayRows, Count);
  }
  void Decomp_readEnd() override { png_read_end(fPng, nullptr); }

  int Decomp_getTRNS(const uint8_t*& Alpha) override {
    png_bytep alpha = nullptr;
    int count = 0;
    if (!png_get_tRNS(fPng, fInfo, &alpha, &count, nullptr) || !alpha) count = 0;
    Alpha = alpha;
    return count;
  }
  bool Decomp_hasTRNS() override { return png_get_valid(fPng, fInfo, PNG_INFO_tRNS) != 0; }
  uint16_t Decomp_getTRNSGrey() override {
    png_color_16p colour = nullptr;
    return png_get_tRNS(fPng, fInfo, nullptr, nullptr, &colour) && colour ? colour->gray : 0;
  }

  bool sigCmp(const uint8_t* Bytes, size_t Count) override { return png_sig_cmp(Bytes, 0, Count) == 0; }

  // Keywords are Latin-1; the text of tEXt and zTXt is Latin-1, that of iTXt UTF-8.
  std::string getTextKey() override {
    return fTextIndex < fTextCount ? Latin1ToUtf8(fText[fTextIndex].key) : std::string();
  }
  std::string getTextText() override {
    if (fTextIndex >= fTextCount) return {};
    const png_text& t = fText[fTextIndex];
    const bool international = t.compression == PNG_ITXT_COMPRESSION_NONE || t.compression == PNG_ITXT_COMPRESSION_zTXt;
    const std::string_view text(t.text ? t.text : "", international ? t.itxt_length : t.text_length);
    return international ? std::string(text) : Latin1ToUtf8(text);
  }
  void getTextNext() override { ++fTextIndex; }

 private:
  png_structp fPng = nullptr;
  png_infop fInfo = nullptr;
  png_textp fText = nullptr;
  int fTextCount = 0, fTextIndex = 0;
  png_colorp fPalette = nullptr;
  int fPaletteCount = 0, fPaletteIndex = 0;
};

// ---------------------------------------------------------------------------------------------------------
// The decode

// How rows reach the bitmap: straight into its scan lines, or through the working row.
enum TPngRowPath : uint8_t {
  rpDirect,     // the transformed row is the scan line
  rpAlpha,      // blue, green, red and alpha: colour to the scan line, alpha to the alpha channel
  rpPalette1,   // 1-bit palette indices to colours of the colour map
  rpNarrow16,   // 16-bit grey samples into an 8-bit store (a TBitmap has no 16-bit grey)
};

// The state of one DecodePng call.
struct TPngDecode {
  TPngDecode(TIEGenericPngR& Png, TPngErrorRecord& Error, vcl::TStream& Input, int64_t Available, TIEBitmap* Bitmap,
             TIOParams& Params, TProgressRec& Progress, bool Preview)
      : Png(Png), Error(Error), Input(Input), Available(Available), Bitmap(Bitmap), Params(Params),
        Progress(Progress), Preview(Preview) {}

  TIEGenericPngR& Png;
  TPngErrorRecord& Error;
  vcl::TStream& Input;  // buffered over the caller's stream
  int64_t Available;    // bytes from the signature to the end of the stream
  TIEBitmap* Bitmap;
  TIOParams& Params;
  TProgressRec& Progress;
  bool Preview;

  TPngHeader Header;
  bool Native = false;
  bool Transparency = false;  // a tRNS chunk
  bool RGBOrder = false;      // ie24RGB rows may come red first (TIOParams::RGBOrder, for the file's own read)
  bool RedFirst = false;      // they do
  int Passes = 1;
  TPngRowPath Path = rpDirect;
  TIEBitmap* Alpha = nullptr;
  std::vector<uint8_t> Row;  // the working row
  TRGB Colors[2]{};          // the two colours of a 1-bit palette picture
  int LastPercent = -1;
  bool AlphaUnavailable = false;
  bool EndReached = false;  // every row was read and the end of the picture is being read
  int RowsRead = 0;         // rows of a plain picture read whole
  const char* Refusal = nullptr;  // why the rows were not read, when libpng did not say
};

// Grey and grey with alpha (palette pictures carry the colour bit).
bool IsGrey(int ColorType) { return (ColorType & PNG_COLOR_MASK_COLOR) == 0; }

// Samples a stored pixel has: grey 1, RGB 3, palette 1, grey and alpha 2, RGBA 4 (0 for other types).
int SamplesOf(int ColorType) {
  static constexpr int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
  return ColorType >= 0 && ColorType < 7 ? kSamples[ColorType] : 0;
}

TIEPixelFormat TargetFormat(const TPngDecode& d) {
  const bool palette = d.Header.ColorType == PNG_COLOR_TYPE_PALETTE;
  if (d.Header.BitDepth == 1 && !palette && !d.Transparency) return ie1g;
  if (d.Native) return palette ? ie8p : d.Header.BitDepth == 8 ? ie8g : ie16g;
  return ie24RGB;
}

// Steps up to the parameters: header, text, background, transformations, sizes, resolution, colour map.
void ReadInfo(TPngDecode& d) {
  TIEGenericPngR& png = d.Png;
  png.Decomp_setReadFunction(&d.Input, PngReadHandler);
  png.Decomp_readInfo();
  d.Header = png.Decomp_getIHDR();
  const TPngHeader& h = d.Header;
  // Room for libpng's row buffers: a few rows of up to 8 bytes a pixel (the width is within kMaxSide now).
  d.Error.Budget += 3 * (8 * (size_t{h.Width} + 8) + 64);

  d.Params.PNG_TextKeys.clear();
  d.Params.PNG_TextValues.clear();
  for (int n = png.Decomp_getText(); n > 0; --n, png.getTextNext()) {
    d.Params.PNG_TextKeys.push_back(png.getTextKey());
    d.Params.PNG_TextValues.push_back(png.getTextText());
  }
  d.Params.PNG_Background = png.Decomp_getBackground(d.Params.PNG_Background);

  const bool palette = h.ColorType == PNG_COLOR_TYPE_PALETTE;
  const bool grey = h.ColorType == PNG_COLOR_TYPE_GRAY;
  d.Native = d.Params.NativePixelFormat && (h.BitDepth == 8 || h.BitDepth == 16) && (palette || grey);
  d.Transparency = png.Decomp_hasTRNS();
  // A 1-bit picture with a tRNS chunk goes the way of the deeper ones, to RGB and alpha.
  const bool expand = h.BitDepth > 1 || d.Transparency;
  // Pictures with alpha get an alpha channel beside the rows, which no caller takes as they are.
  d.RedFirst = d.RGBOrder && TargetFormat(d) == ie24RGB && !(h.ColorType & PNG_COLOR_MASK_ALPHA) && !d.Transparency;
  if (d.Native) {
    if (h.BitDepth == 16 && std::endian::native == std::endian::little) png.Decomp_setSwap();
  } else {
    if ((palette && expand) || (grey && h.BitDepth < 8 && expand)) png.Decomp_setExpand();
    if (h.BitDepth == 16) png.Decomp_setStrip16();
    if (h.BitDepth == 2 || h.BitDepth == 4) png.Decomp_setPacking();
    if (IsGrey(h.ColorType) && expand) png.Decomp_setGrayToRGB();
    if (expand) {
      if (!d.RedFirst) png.Decomp_setBGR();
      png.Decomp_setTRNStoAlpha();
    }
  }
  d.Passes = png.Decomp_setInterlaceHandling();
  png.Decomp_readUpdateInfo();

  d.Params.SetImageCount(1);
  d.Params.SetWidth(static_cast<int>(h.Width));
  d.Params.SetHeight(static_cast<int>(h.Height));
  d.Params.OriginalWidth = static_cast<int>(h.Width);
  d.Params.OriginalHeight = static_cast<int>(h.Height);
  d.Params.BitsPerSample = palette ? 8 : h.BitDepth;
  d.Params.SamplesPerPixel = SamplesOf(h.ColorType);
  d.Params.UpdateDpi(png.Decomp_getXPixelsPerMeter() / 100.0 * 2.54, png.Decomp_getYPixelsPerMeter() / 100.0 * 2.54);
  d.Params.FreeColorMap();
  if (palette) {
    const int count = png.Decomp_getPalette();
    d.Params.InitColorMap(count, nullptr);
    for (int i = 0; i < count; ++i, png.getPaletteNext()) d.Params.ColorMap()[i] = png.getPalette();
  }
  d.Params.PNG_Interlaced = png.Decomp_getInterlaceType() != PNG_INTERLACE_NONE;
}

// The filtered rows (a filter byte and the packed samples each) must fit the stream at deflate's largest
// expansion; a picture that declares more than its data can hold fails before anything is allocated. This is
// the reader table's pixel budget made exact for the picture's bit depth and samples.
bool DataCanHoldPicture(const TPngDecode& d) {
  const uint64_t rowBits = uint64_t{d.Header.Width} * static_cast<uint64_t>(SamplesOf(d.Header.ColorType) * d.Header.BitDepth);
  const uint64_t filtered = uint64_t{d.Header.Height} * (1 + (rowBits + 7) / 8);  // at most 2^20 * 2^23
  return filtered / kIEDeflateRatio <= static_cast<uint64_t>(std::max<int64_t>(d.Available, 0));
}

// Allocates the bitmap and picks the row path; false when the bitmap cannot take the picture.
bool PrepareRows(TPngDecode& d) {
  const int width = static_cast<int>(d.Header.Width), height = static_cast<int>(d.Header.Height);
  const TIEPixelFormat format = TargetFormat(d);
  if (!d.Bitmap) return false;
  if (!DataCanHoldPicture(d)) {
    d.Refusal = "it declares a picture larger than its compressed data could hold";
    return false;
  }
  if (!d.Bitmap->Allocate(width, height, format)) {
    d.Refusal = kIENoRoomReason.data();
    return false;
  }
  const bool palette = d.Header.ColorType == PNG_COLOR_TYPE_PALETTE;
  if (format == ie8p) {
    d.Bitmap->SetPaletteUsed(1 << d.Params.BitsPerSample);
    for (int i = 0; i < d.Params.ColorMapCount() && i < d.Bitmap->PaletteLength(); ++i)
      d.Bitmap->SetPalette(i, d.Params.ColorMap()[i]);
  }
  const int channels = d.Png.Decomp_getChannels();
  const size_t rowBytes = d.Png.Decomp_getRowBytes();
  size_t workBytes = 0;
  if (channels == 4) {
    d.Path = rpAlpha;
    workBytes = size_t(width) * 4;
  } else if (palette && d.Header.BitDepth == 1) {
    d.Path = rpPalette1;
    workBytes = size_t(width) / 8 + 1;
    for (int i = 0; i < 2; ++i) {
      d.Colors[i] = i < d.Params.ColorMapCount() ? d.Params.ColorMap()[i] : TRGB{0, 0, 0};
      if (d.RedFirst) std::swap(d.Colors[i].r, d.Colors[i].b);
    }
  } else if (format == ie16g && d.Bitmap->PixelFormat() == ie8g) {
    d.Path = rpNarrow16;
    workBytes = size_t(width) * 2;
  }
  if (d.Bitmap->PixelFormat() != format && d.Path != rpNarrow16) return false;
  // The row libpng writes must fit where it goes.
  if (d.Path == rpDirect ? static_cast<int64_t>(rowBytes) > d.Bitmap->RowLen() : rowBytes > workBytes) return false;
  const uint8_t* trns = nullptr;
  const bool nativeAlpha = d.Native && d.Path == rpDirect && (palette ? d.Png.Decomp_getTRNS(trns) > 0 : d.Transparency);
  if (channels == 4 || nativeAlpha) {
    d.Alpha = d.Bitmap->AlphaChannel();
    if (!d.Alpha) {
      // An alpha channel has none of its own; any other bitmap had no room for one (a failed read).
      d.AlphaUnavailable = d.Bitmap->IsAlpha();
      return false;
    }
    d.Alpha->SetFull(false);
  }
  d.Row.resize(workBytes);
  d.Progress.per1 = 100.0 / (double(height) * d.Passes);
  d.Progress.val = 0;
  return true;
}

// Moves the pixels of the working row that this pass delivered (every First + k * Step) to row y.
void StoreRow(TPngDecode& d, int y, int First, int Step) {
  const int width = static_cast<int>(d.Header.Width);
  auto* out = static_cast<uint8_t*>(d.Bitmap->GetScanline(y));
  if (!out) return;
  const uint8_t* in = d.Row.data();
  switch (d.Path) {
    case rpAlpha: {
      auto* alpha = static_cast<uint8_t*>(d.Alpha->GetScanline(y));
      if (!alpha) return;
      for (int x = First; x < width; x += Step) {
        std::memcpy(out + 3 * x, in + 4 * x, 3);
        alpha[x] = in[4 * x + 3];
      }
      break;
    }
    case rpPalette1:
      for (int x = First; x < width; x += Step) {
        const TRGB c = d.Colors[in[x >> 3] >> (7 - (x & 7)) & 1];
        out[3 * x] = c.b;
        out[3 * x + 1] = c.g;
        out[3 * x + 2] = c.r;
      }
      break;
    case rpNarrow16:
      for (int x = First; x < width; x += Step) {
        uint16_t v;
        std::memcpy(&v, in + 2 * x, 2);
        out[x] = static_cast<uint8_t>(v >> 8);
      }
      break;
    case rpDirect: break;
  }
}

// Every pass, every row from the top, with progress after each; false when the caller asked to stop.
bool ReadRows(TPngDecode& d) {
  const int height = static_cast<int>(d.Header.Height);
  const bool interlaced = d.Passes > 1;
  for (int pass = 0; pass < d.Passes; ++pass) {
    const int first = interlaced ? PNG_PASS_START_COL(pass) : 0;
    const int step = interlaced ? 1 << PNG_PASS_COL_SHIFT(pass) : 1;
    for (int y = 0; y < height; ++y) {
      png_bytep row = d.Path == rpDirect ? static_cast<png_bytep>(d.Bitmap->GetScanline(y)) : d.Row.data();
      if (!row) return false;
      d.Png.Decomp_readRows(&row, nullptr, 1);
      // libpng writes only the pixels of the pass (none on rows outside it) and leaves the rest alone.
      if (d.Path != rpDirect && (!interlaced || PNG_ROW_IN_INTERLACE_PASS(y, pass))) StoreRow(d, y, first, step);
      ++d.Progress.val;
      if (!interlaced) d.RowsRead = y + 1;
      if (!ReportProgress(d.Progress, static_cast<int>(d.Progress.val * d.Progress.per1), d.LastPercent))
        return false;
    }
  }
  return true;
}

// A native picture takes its alpha from the tRNS chunk: a palette one from its table (entries past the table
// are opaque), a grey one from the one grey sample it makes transparent.
void ApplyNativeAlpha(TPngDecode& d) {
  const int width = static_cast<int>(d.Header.Width), height = static_cast<int>(d.Header.Height);
  const uint8_t* table = nullptr;
  const int count = d.Png.Decomp_getTRNS(table);
  const uint16_t key = d.Png.Decomp_getTRNSGrey();
  const bool wide = d.Bitmap->PixelFormat() == ie16g;
  uint8_t alpha[256];
  for (int i = 0; i < 256; ++i) alpha[i] = d.Bitmap->PixelFormat() == ie8p ? (i < count ? table[i] : 255) : i == key ? 0 : 255;
  for (int y = 0; y < height; ++y) {
    const auto* in = static_cast<const uint8_t*>(d.Bitmap->GetScanline(y));
    auto* out = static_cast<uint8_t*>(d.Alpha->GetScanline(y));
    if (!in || !out) continue;
    if (wide) {
      for (int x = 0; x < width; ++x) {
        uint16_t v;
        std::memcpy(&v, in + 2 * x, 2);
        out[x] = v == key ? 0 : 255;
      }
    } else {
      for (int x = 0; x < width; ++x) out[x] = alpha[in[x]];
    }
  }
}

// The one setjmp of a decode: true when the picture (or, with Preview, its parameters) was read. A libpng
// error comes back here as false; d.EndReached then tells whether the rows were all in.
bool RunDecoder(TPngDecode& d) {
  if (setjmp(d.Error.Jump)) return false;
  ReadInfo(d);
  if (d.Preview) return true;
  if (!PrepareRows(d) || !ReadRows(d)) return false;
  if (d.Alpha && d.Path == rpDirect) ApplyNativeAlpha(d);
  d.EndReached = true;
  d.Png.Decomp_readEnd();
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// The metadata scan

std::string_view AsText(std::span<const uint8_t> Bytes) {
  return {reinterpret_cast<const char*>(Bytes.data()), Bytes.size()};
}

// Splits the bytes at the first zero: the text before it, the bytes after it; false without one.
bool SplitAtZero(std::span<const uint8_t>& Bytes, std::string_view& Head) {
  const auto zero = std::find(Bytes.begin(), Bytes.end(), uint8_t{0});
  if (zero == Bytes.end()) return false;
  Head = AsText(Bytes.first(static_cast<size_t>(zero - Bytes.begin())));
  Bytes = Bytes.subspan(Head.size() + 1);
  return true;
}

// Inflates the compressed part of a chunk within what the scan may still inflate (Budget, lowered by the
// result) and the limit of one chunk.
bool InflateChunk(std::span<const uint8_t> In, size_t& Budget, std::vector<uint8_t>& Out) {
  if (IEInflate(In, iedwZlib, std::min<size_t>(Budget, kMaxChunkBytes), Out) != ieieStreamEnd) return false;
  Budget -= Out.size();
  return true;
}

// Keyword and text (UTF-8) of a tEXt, zTXt or iTXt chunk; false for one that cannot be read.
bool ReadTextChunk(const std::string_view Type, std::span<const uint8_t> Data, size_t& Budget,
                   std::string& Keyword, std::string& Text) {
  std::string_view key;
  if (!SplitAtZero(Data, key)) return false;
  Keyword = Latin1ToUtf8(key);
  std::vector<uint8_t> inflated;
  if (Type == "tEXt") {
    Text = Latin1ToUtf8(AsText(Data));
  } else if (Type == "zTXt") {
    if (Data.empty() || Data[0] != 0 || !InflateChunk(Data.subspan(1), Budget, inflated)) return false;
    Text = Latin1ToUtf8(AsText(inflated));
  } else {
    // compression flag, method, language tag, translated keyword, then the text, inflated when flagged
    if (Data.size() < 2) return false;
    const bool compressed = Data[0] != 0;
    if (compressed && Data[1] != 0) return false;
    Data = Data.subspan(2);
    std::string_view skipped;
    if (!SplitAtZero(Data, skipped) || !SplitAtZero(Data, skipped)) return false;
    if (compressed) {
      if (!InflateChunk(Data, Budget, inflated)) return false;
      Data = inflated;
    }
    Text.assign(AsText(Data));
  }
  return true;
}

// The bytes of a raw profile as text chunks carry it: the profile name on a line, the length in decimal, then
// the bytes as hexadecimal digits spread over lines. False when fewer digits than announced follow.
bool DecodeRawProfile(std::string_view Text, std::vector<uint8_t>& Out) {
  const auto isSpace = [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < Text.size() && isSpace(Text[i])) ++i;
  while (i < Text.size() && !isSpace(Text[i])) ++i;  // the name
  while (i < Text.size() && isSpace(Text[i])) ++i;
  uint64_t length = 0;
  bool digits = false;
  for (; i < Text.size() && Text[i] >= '0' && Text[i] <= '9'; ++i, digits = true) {
    length = length * 10 + static_cast<uint64_t>(Text[i] - '0');
    if (length > Text.size()) return false;
  }
  if (!digits || length > (Text.size() - i) / 2) return false;
  Out.clear();
  Out.reserve(static_cast<size_t>(length));
  int high = -1;
  for (; i < Text.size() && Out.size() < length; ++i) {
    const char c = Text[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (isSpace(c)) continue;
    else return false;
    if (high < 0) {
      high = v;
    } else {
      Out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return Out.size() == length;
}

// An EXIF block, with or without the "Exif\0\0" header in front of its TIFF structure.
void LoadExif(std::span<const uint8_t> Block, TIOParams& Params) {
  const bool header = Block.size() >= 4 && std::memcmp(Block.data(), "Exif", 4) == 0;
  Params.LoadEXIFFromBuffer(Block.data(), Block.size(), header);
}

void ScanChunk(std::string_view Type, std::span<const uint8_t> Data, size_t& Budget, TIOParams& Params) {
  if (Type == "eXIf") {
    LoadExif(Data, Params);
  } else if (Type == "tEXt" || Type == "zTXt" || Type == "iTXt") {
    std::string keyword, text;
    if (!ReadTextChunk(Type, Data, Budget, keyword, text)) return;
    std::vector<uint8_t> profile;
    if (keyword == "Raw profile type exif") {
      if (DecodeRawProfile(text, profile)) LoadExif(profile, Params);
    } else if (keyword == "XML:com.adobe.xmp") {
      Params.SetXMP_Info(text);
    } else if (keyword == "Raw profile type xmp") {
      if (DecodeRawProfile(text, profile)) Params.SetXMP_Info(std::string(AsText(profile)));
    } else if (!keyword.empty() && !text.empty()) {
      Params.PNG_Chunks.push_back(keyword + "=" + text);
    }
  } else if (Type == "iCCP") {
    std::string_view name;
    std::vector<uint8_t> profile;
    if (SplitAtZero(Data, name) && !Data.empty() && Data[0] == 0 && InflateChunk(Data.subspan(1), Budget, profile))
      Params.InputICCProfile()->LoadFromBuffer(profile.data(), profile.size());
  }
}

// Walks the chunks of a PNG that starts at position 0 of the stream, independently of libpng, for the text,
// EXIF, XMP and ICC data; chunks that cannot be read (a bad CRC among them) are passed over. The stream
// position is restored.
void ScanMetadata(vcl::TStream& Stream, TIOParams& Params) {
  try {
    TIEStreamPositionGuard guard(Stream);
    Stream.SetPosition(0);
    uint8_t signature[8];
    if (Stream.Read(signature, 8) != 8 || std::memcmp(signature, kSignature, 8) != 0) return;
    const int64_t size = Stream.Size();
    std::vector<uint8_t> chunk;
    size_t budget = kMaxHeldBytes;  // inflated bytes in all
    for (;;) {
      uint8_t head[8];
      if (Stream.Read(head, 8) != 8) return;
      TIEByteReader r(head);
      const uint32_t length = r.read_u32be();
      const std::string_view type = AsText(std::span<const uint8_t>(head + 4, 4));
      if (type == "IEND" || length > 0x7FFFFFFFu) return;
      const int64_t next = Stream.Position() + length + 4;
      const bool wanted = type == "eXIf" || type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "iCCP";
      if (wanted && length <= kMaxChunkBytes && next <= size) {
        chunk.resize(length + 4);
        if (Stream.Read(chunk.data(), length + 4) != int64_t{length} + 4) return;
        const uint32_t crc = static_cast<uint32_t>(crc32(crc32(0, head + 4, 4), chunk.data(), length));
        TIEByteReader stored(std::span<const uint8_t>(chunk).subspan(length));
        if (crc == stored.read_u32be()) ScanChunk(type, std::span<const uint8_t>(chunk).first(length), budget, Params);
      }
      if (next > size) return;
      Stream.SetPosition(next);
    }
  } catch (const vcl::Exception&) {
    // a stream that fails ends the scan; what was found is kept
  }
}

bool EngineAvailable() {
  // The imaging-library plug-in and the Windows Imaging Component are not part of this system.
  const TIEImagingEngine engine = IEGlobalSettings().PNGEngine();
  return engine != ieenNone && engine != ieenWIC && engine != ieenDLL;
}

}  // namespace

namespace {

bool ProbePngHead(const TIEProbeHead& Head) {
  const TIEImagingEngine engine = IEGlobalSettings().PNGEngine();
  if (engine == ieenWIC || engine == ieenNone) return false;
  // Only the first 4 of the 8 signature bytes are compared.
  return Head.Size > 8 && Head.Has(8) && TIENativePngR().sigCmp(Head.Bytes.data(), 4);
}

}  // namespace

bool ProbePng(vcl::TStream& Stream) {
  try {
    const auto bytes = PeekStream(Stream, 8);
    return ProbePngHead({bytes, Stream.Size()});
  } catch (...) {
    return false;
  }
}

namespace {

// RGBOrder: a PNG file's own read may write its ie24RGB rows red first; a PNG inside another format's file
// (an icon) keeps the model's order.
void Decode(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview,
            bool RGBOrder) {
  if (!EngineAvailable()) return Fail(Progress, "the PNG engine setting names no built-in decoder");
  ScanMetadata(Stream, IOParams);
  TPngErrorRecord error;  // outlives the decoder object: libpng frees its memory through it
  TIENativePngR png;
  TIEBufferedReadStream input(&Stream, kInputBuffer);
  TPngDecode d(png, error, input, input.Size() - input.Position(), Bitmap, IOParams, Progress, Preview);
  d.RGBOrder = RGBOrder;
  if (!png.Decomp_create(&error, PngErrorHandler, PngWarningHandler)) return Fail(Progress, kIENoRoomReason);
  bool loaded = false;
  try {
    loaded = RunDecoder(d) || d.EndReached;
  } catch (const vcl::Exception&) {
    loaded = d.EndReached;
  }
  if (d.AlphaUnavailable) {
    Abort(Progress);
    throw EIEException(kNoAlphaChannel);
  }
  if (!loaded && !Aborted(Progress)) {
    // The rows of a plain picture come from the top: those read before the error are whole.
    if (d.RowsRead > 0) IOParams.DecodedRows = d.RowsRead;
    Fail(Progress, error.Message[0] ? error.Message : d.Refusal ? d.Refusal : "the picture cannot be stored");
  } else if (!loaded) {
    Abort(Progress);
  }
  // An error after all the rows were read (in the chunks behind the image data) leaves the picture loaded.
  else if (d.EndReached && Progress.Aborting) *Progress.Aborting = false;
  if (RGBOrder) IOParams.RGBOrder_Used = d.RedFirst;
}

// The alpha of a PNG goes into the bitmap's alpha channel itself, never into a mask.
void DecodePngEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  Decode(Stream, Bitmap, IOParams, Progress, Options.ParamsOnly, IOParams.RGBOrder);
}

}  // namespace

void DecodePng(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
               bool Preview) {
  Decode(Stream, Bitmap, IOParams, Progress, Preview, false);
}

const TIEReaderDescriptor kPngReader{.FileType = iftPNG,
                                     .FullName = "Portable Network Graphics",
                                     .Extensions = "PNG",
                                     .Probe = ProbePngHead,
                                     .ProbeOrder = 500,
                                     .Decode = DecodePngEntry,
                                     .Expansion = kIEDeflateExpansion};

}  // namespace ie
