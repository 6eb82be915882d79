// The PNG writer: the only code besides the PNG reader that includes libpng's headers. Palette pictures are
// written with their palette at 1, 2, 4 or 8 bits, bilevel ones at 1 bit, the others as grey, grey + alpha,
// RGB or RGBA at 8 or 16 bits.
#include "imaging/codecs/pngwrite.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/contract/iewriter.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"

namespace ie {

namespace {

// How the picture's rows become the file's rows.
enum class TPngSource {
  Samples,  // TIEWriteRows: grey or RGB, alpha, 8 or 16 bits
  Palette,  // ie8p indices packed to BitDepth
  Bilevel,  // ie1g bits as they are (1 white)
};

struct TPngContext {
  TIEWriteSink* Out;
  TProgressRec* Progress;
  TIEBitmap* Bitmap;
  TIEWriteRows* Rows;
  TPngSource Source;
  int BitDepth, ColorType;
  std::vector<png_color> Palette;
  TIEWriteMetadata Metadata;
  std::vector<png_text> Texts;
  std::vector<std::string> TextStore;  // the keys and values that Texts point into
  int Level, Filter;                   // -1: libpng's default
  bool Interlace;
  int DpiX, DpiY;
  std::vector<uint8_t> Row;
  std::string Reason;
  int LastPercent = -1;
  std::jmp_buf Jump;
};

extern "C" void PngError(png_structp Png, png_const_charp Message) {
  auto* c = static_cast<TPngContext*>(png_get_error_ptr(Png));
  if (c->Reason.empty()) c->Reason = Message;
  std::longjmp(c->Jump, 1);
}
extern "C" void PngWarning(png_structp, png_const_charp) {}
extern "C" void PngWrite(png_structp Png, png_bytep Data, size_t Size) {
  auto* c = static_cast<TPngContext*>(png_get_io_ptr(Png));
  if (!c->Out->Write(Data, Size)) {
    c->Reason = c->Out->Error();
    std::longjmp(c->Jump, 1);
  }
}
extern "C" void PngFlush(png_structp) {}

// Row Y of the file into c.Row.
void MakeRow(TPngContext& c, int Y) {
  if (c.Source == TPngSource::Samples) return c.Rows->Row(Y, c.Row.data());
  const auto* in = static_cast<const uint8_t*>(c.Bitmap->GetScanline(Y));
  if (c.Source == TPngSource::Bilevel || c.BitDepth == 8) {
    std::memcpy(c.Row.data(), in, c.Row.size());
    // The bits past the last pixel are 0, whatever the bitmap's row holds there.
    if (const int used = c.Bitmap->Width() % 8; c.Source == TPngSource::Bilevel && used)
      c.Row.back() &= static_cast<uint8_t>(0xFF00 >> used);
    return;
  }
  std::fill(c.Row.begin(), c.Row.end(), 0);
  const int perByte = 8 / c.BitDepth;
  for (int x = 0; x < c.Bitmap->Width(); ++x)
    c.Row[static_cast<size_t>(x / perByte)] |=
        static_cast<uint8_t>(in[x] << (8 - c.BitDepth * (x % perByte + 1)));
}

// libpng reports errors by a long jump back here: nothing with a destructor lives in this function; all the
// state is in the context.
bool WritePngFile(TPngContext& c) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &c, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(c.Jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &c, PngWrite, PngFlush);
  // A profile that libpng finds fault with is left out rather than failing the file.
  png_set_benign_errors(png, 1);
  // The format allows 2^31 - 1 pixels on a side; libpng's own default limit is lower.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  if (c.Level >= 0) png_set_compression_level(png, c.Level);
  if (c.Filter >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, c.Filter);
  const int width = c.Bitmap->Width(), height = c.Bitmap->Height();
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), c.BitDepth,
               c.ColorType, c.Interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!c.Palette.empty()) png_set_PLTE(png, info, c.Palette.data(), static_cast<int>(c.Palette.size()));
  if (c.DpiX > 0 && c.DpiY > 0)
    png_set_pHYs(png, info, static_cast<png_uint_32>(std::lround(c.DpiX / 0.0254)),
                 static_cast<png_uint_32>(std::lround(c.DpiY / 0.0254)), PNG_RESOLUTION_METER);
  if (!c.Metadata.ICC.empty())
    png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, c.Metadata.ICC.data(),
                 static_cast<png_uint_32>(c.Metadata.ICC.size()));
  if (!c.Metadata.EXIF.empty())
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(c.Metadata.EXIF.size()), c.Metadata.EXIF.data());
  if (!c.Texts.empty()) png_set_text(png, info, c.Texts.data(), static_cast<int>(c.Texts.size()));
  png_write_info(png, info);
  if (c.BitDepth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  const int passes = png_set_interlace_handling(png);
  const int64_t total = static_cast<int64_t>(passes) * height;
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < height; ++y) {
      if (!IEWriteProgress(*c.Progress, static_cast<int64_t>(pass) * height + y, total, c.LastPercent, c.Reason))
        png_error(png, "stopped");
      MakeRow(c, y);
      png_write_row(png, c.Row.data());
    }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return IEWriteProgress(*c.Progress, 1, 1, c.LastPercent, c.Reason);
}

// Latin-1 text goes into tEXt chunks, other text into iTXt (UTF-8); keys are 1 to 79 bytes.
void AddText(TPngContext& c, const std::string& Key, const std::string& Value, bool International) {
  if (Key.empty() || Key.size() > 79) return;
  c.TextStore.push_back(Key);
  c.TextStore.push_back(Value);
  png_text t{};
  t.compression = International ? PNG_ITXT_COMPRESSION_NONE : PNG_TEXT_COMPRESSION_NONE;
  c.Texts.push_back(t);
}

bool EncodePng(const TIEWritePicture& Picture, const TIEWriteOptions& Options, TIEWriteSink& Out,
               TProgressRec& Progress, std::string& Reason) {
  TIEBitmap& bitmap = Picture.Bitmap;
  TIEWriteRows rows(bitmap, Options.Depth);
  if (rows.Empty()) return IEWriteFailed(Reason, "the picture is empty");
  TPngContext c{};
  c.Out = &Out;
  c.Progress = &Progress;
  c.Bitmap = &bitmap;
  c.Rows = &rows;
  const bool alpha = rows.Channels() % 2 == 0;
  const TIEPixelFormat format = bitmap.PixelFormat();
  const size_t width = static_cast<size_t>(rows.Width());
  if (format == ie8p && !alpha && Options.Depth != 16) {
    c.Source = TPngSource::Palette;
    // The palette as far as the rows use it (entries past the bitmap's own palette black), at the fewest bits.
    int highest = 0;
    for (int y = 0; y < rows.Height(); ++y) {
      const auto* in = static_cast<const uint8_t*>(bitmap.GetScanline(y));
      highest = std::max<int>(highest, *std::max_element(in, in + width));
    }
    for (int i = 0; i <= highest; ++i) {
      const TRGB rgb = i < bitmap.PaletteLength() ? bitmap.GetPalette(i) : TRGB{0, 0, 0};
      c.Palette.push_back({rgb.r, rgb.g, rgb.b});
    }
    c.BitDepth = highest < 2 ? 1 : highest < 4 ? 2 : highest < 16 ? 4 : 8;
    c.ColorType = PNG_COLOR_TYPE_PALETTE;
    c.Row.resize((width * static_cast<size_t>(c.BitDepth) + 7) / 8);
  } else if (format == ie1g && !alpha && Options.Depth == 0) {
    c.Source = TPngSource::Bilevel;
    c.BitDepth = 1;
    c.ColorType = PNG_COLOR_TYPE_GRAY;
    c.Row.resize((width + 7) / 8);
  } else {
    static constexpr int kColorTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                          PNG_COLOR_TYPE_RGB_ALPHA};
    c.Source = TPngSource::Samples;
    c.BitDepth = rows.BitDepth();
    c.ColorType = kColorTypes[rows.Channels()];
    c.Row.resize(rows.RowBytes());
  }
  c.Level = Options.Quality > 0 ? std::min(Options.Quality / 10, 9) : -1;
  const int filter = Options.Quality > 0 ? Options.Quality % 10 : -1;
  static constexpr int kFilters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                     PNG_FILTER_PAETH, PNG_ALL_FILTERS};
  c.Filter = filter >= 0 && filter <= 5 ? kFilters[filter] : -1;
  c.Interlace = Options.Progressive;
  // Only a resolution the file stated is written.
  c.DpiX = Picture.Params.DpiX();
  c.DpiY = Picture.Params.DpiY();
  c.Metadata = IEWriteMetadataOf(Picture.Params, Options);
  const TIOParams& p = Picture.Params;
  if (Options.Metadata) {
    for (size_t i = 0; i < p.PNG_TextKeys.size() && i < p.PNG_TextValues.size(); ++i) {
      const std::string& v = p.PNG_TextValues[i];
      AddText(c, p.PNG_TextKeys[i], v, std::any_of(v.begin(), v.end(), [](char ch) { return ch & 0x80; }));
    }
    if (!c.Metadata.XMP.empty()) AddText(c, "XML:com.adobe.xmp", c.Metadata.XMP, true);
    for (size_t i = 0; i < c.Texts.size(); ++i) {
      c.Texts[i].key = c.TextStore[2 * i].data();
      c.Texts[i].text = c.TextStore[2 * i + 1].data();
      c.Texts[i].text_length = c.Texts[i].compression == PNG_TEXT_COMPRESSION_NONE ? c.TextStore[2 * i + 1].size() : 0;
      c.Texts[i].itxt_length = c.Texts[i].compression == PNG_TEXT_COMPRESSION_NONE ? 0 : c.TextStore[2 * i + 1].size();
    }
  }
  if (WritePngFile(c)) return true;
  return IEWriteFailed(Reason, c.Reason.empty() ? "out of memory" : c.Reason);
}

}  // namespace

const TIEWriterDescriptor kPngWriter{.FileType = iftPNG, .Name = "png", .Extensions = "png", .Encode = EncodePng};

}  // namespace ie
