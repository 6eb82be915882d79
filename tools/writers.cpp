/*
 * Encodes a decoded picture as PNG, BMP or Netpbm, pulling its rows one at a time and pushing
 * bytes to the output strictly in file order. WritePicture picks the encoder; each one sends its
 * header first, then reuses the same row buffers for the whole height, so memory does not grow
 * with it. Samples of 16 bits arrive in native byte order, and each encoder converts them to what
 * its format stores. A failure at any depth ends as false with the reason in Error, and committing
 * the output is left to the caller. One table of names serves the lookups from name to format and
 * back.
 */
#include "tools/writers.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace {

// Names must be lower case, since a lookup lowers its input before comparing. The order here is
// the order in which PictureFormatNames lists them.
constexpr std::array<std::pair<const char*, TPictureFormat>, 6> kNames = {{{"png", TPictureFormat::PNG},
                                                                           {"pam", TPictureFormat::PAM},
                                                                           {"ppm", TPictureFormat::PPM},
                                                                           {"pgm", TPictureFormat::PGM},
                                                                           {"pnm", TPictureFormat::PNM},
                                                                           {"bmp", TPictureFormat::BMP}}};

// Channel counts run 1 grey, 2 grey with alpha, 3 RGB, 4 RGBA, so up to 2 means grey and an even
// count means alpha.
bool Grey(int Channels) { return Channels <= 2; }
bool Alpha(int Channels) { return Channels % 2 == 0; }

// A dump row (In channels) as a row of Out channels (1 grey, 3 RGB, 4 RGBA) of the same depth: grey is
// spread to RGB, colours are made grey by the model's formulas, alpha is dropped or made opaque.
void Reshape(const uint8_t* In, int InChannels, int Depth, size_t Width, uint8_t* Out, int OutChannels) {
  const size_t ci = static_cast<size_t>(InChannels), co = static_cast<size_t>(OutChannels);
  const ie::TIEGreyWeights weights = ie::IEGreyWeights();
  // Samples of 16 bits go through memcpy because a byte buffer promises no alignment for uint16_t.
  auto get = [&](size_t x, size_t k) -> unsigned {
    if (Depth == 16) {
      uint16_t v;
      std::memcpy(&v, In + (x * ci + k) * 2, 2);
      return v;
    }
    return In[x * ci + k];
  };
  auto put = [&](size_t x, size_t k, unsigned v) {
    if (Depth == 16) {
      const auto s = static_cast<uint16_t>(v);
      std::memcpy(Out + (x * co + k) * 2, &s, 2);
    } else {
      Out[x * co + k] = static_cast<uint8_t>(v);
    }
  };
  const unsigned opaque = Depth == 16 ? 65535 : 255;
  for (size_t x = 0; x < Width; ++x) {
    unsigned r, g, b;
    if (Grey(InChannels)) {
      r = g = b = get(x, 0);
    } else {
      r = get(x, 0);
      g = get(x, 1);
      b = get(x, 2);
    }
    if (co == 1) {
      // Grey input is copied as it is; only real colours go through the weights.
      put(x, 0, Grey(InChannels) ? r : Depth == 16 ? ie::IEGrey16(r, g, b) : ie::IEGrey8(r, g, b, weights));
    } else {
      put(x, 0, r);
      put(x, 1, g);
      put(x, 2, b);
      // Alpha is the last input channel: index 1 for grey with alpha, 3 for RGBA.
      if (co == 4) put(x, 3, Alpha(InChannels) ? get(x, ci - 1) : opaque);
    }
  }
}

bool Fail(std::string& Error, const std::string& Reason) {
  Error = Reason;
  return false;
}

// --- PAM and PNM

bool WriteNetpbm(TPictureFormat Format, ie::TIEDumpRows& Rows, TOutputFile& Out, std::string& Error) {
  int channels = Rows.Channels();
  std::string header;
  if (Format == TPictureFormat::PAM) {
    header = ie::IEPAMHeader(Rows.Width(), Rows.Height(), channels, Rows.BitDepth());
  } else {
    // PAM keeps the channels of the dump; the others come down to 1 or 3, so a PNM of a grey
    // picture with alpha is written as P5 with one channel.
    channels = Format == TPictureFormat::PGM || (Format == TPictureFormat::PNM && Grey(channels)) ? 1 : 3;
    header = (channels == 1 ? "P5\n" : "P6\n") + std::to_string(Rows.Width()) + " " +
             std::to_string(Rows.Height()) + "\n" + (Rows.BitDepth() == 16 ? "65535" : "255") + "\n";
  }
  const size_t width = static_cast<size_t>(Rows.Width()), bytes = Rows.BitDepth() / 8;
  std::vector<uint8_t> row(Rows.RowBytes()), shaped;
  // An empty shaped buffer doubles as the sign that rows need no reshaping and can go out from row
  // itself.
  if (channels != Rows.Channels()) shaped.resize(width * static_cast<size_t>(channels) * bytes);
  if (!Out.Write(header.data(), header.size())) return Fail(Error, Out.Error());
  for (int y = 0; y < Rows.Height(); ++y) {
    Rows.Row(y, row.data());
    std::vector<uint8_t>& data = shaped.empty() ? row : shaped;
    if (!shaped.empty()) Reshape(row.data(), Rows.Channels(), Rows.BitDepth(), width, shaped.data(), channels);
    // The swap has to follow Reshape, which reads native samples. Swapping row in place does no
    // harm, as the next Row call fills it again.
    if (bytes == 2) ie::IESwapToBigEndian(data.data(), data.size());
    if (!Out.Write(data.data(), data.size())) return Fail(Error, Out.Error());
  }
  return true;
}

// --- PNG

struct TPngContext {
  TOutputFile* Out;
  std::string Error;
  std::jmp_buf Jump;
};

// libpng requires that an error handler does not return, hence the jump. The first message is the
// one kept.
extern "C" void PngError(png_structp Png, png_const_charp Message) {
  auto* c = static_cast<TPngContext*>(png_get_error_ptr(Png));
  if (c->Error.empty()) c->Error = Message;
  std::longjmp(c->Jump, 1);
}
// An empty handler keeps warnings off stderr, where libpng would print them by default.
extern "C" void PngWarning(png_structp, png_const_charp) {}
// The callback has no result to return, so a failed write also leaves by the jump, carrying the
// output's own reason.
extern "C" void PngWrite(png_structp Png, png_bytep Data, size_t Size) {
  auto* c = static_cast<TPngContext*>(png_get_io_ptr(Png));
  if (!c->Out->Write(Data, Size)) {
    c->Error = c->Out->Error();
    std::longjmp(c->Jump, 1);
  }
}
// Nothing to do here: TOutputFile buffers by itself and Commit flushes it.
extern "C" void PngFlush(png_structp) {}

// libpng reports errors by a long jump back here: nothing with a destructor lives in this function, the
// row comes from the caller.
bool WritePngRows(ie::TIEDumpRows& Rows, TResolution Dpi, TPngContext& Context, uint8_t* Row) {
  // Indexed directly by channel count; entry 0 is only a filler.
  static constexpr int kColorTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                        PNG_COLOR_TYPE_RGB_ALPHA};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &Context, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // png and info are set before setjmp and not changed after it, so their values are still valid
  // when a jump lands here.
  if (setjmp(Context.Jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &Context, PngWrite, PngFlush);
  // The format allows 2^31 - 1 pixels on a side; libpng's own default limit is lower.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, static_cast<png_uint_32>(Rows.Width()), static_cast<png_uint_32>(Rows.Height()),
               Rows.BitDepth(), kColorTypes[Rows.Channels()], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // pHYs counts pixels per metre: 300 dpi / 0.0254 = 11811.02, stored as 11811. It is left out
  // unless both directions are known.
  if (Dpi.DpiX > 0 && Dpi.DpiY > 0)
    png_set_pHYs(png, info, static_cast<png_uint_32>(std::lround(Dpi.DpiX / 0.0254)),
                 static_cast<png_uint_32>(std::lround(Dpi.DpiY / 0.0254)), PNG_RESOLUTION_METER);
  png_write_info(png, info);
  // PNG stores 16-bit samples big-endian. This comes after png_write_info because png_set_swap
  // looks at the bit depth that the written header establishes.
  if (Rows.BitDepth() == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  for (int y = 0; y < Rows.Height(); ++y) {
    Rows.Row(y, Row);
    png_write_row(png, Row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool WritePng(ie::TIEDumpRows& Rows, TResolution Dpi, TOutputFile& Out, std::string& Error) {
  TPngContext context{&Out, {}, {}};
  std::vector<uint8_t> row(Rows.RowBytes());
  if (WritePngRows(Rows, Dpi, context, row.data())) return true;
  // An empty message means that libpng could not create its structures, which fails without
  // calling PngError.
  return Fail(Error, context.Error.empty() ? "out of memory" : context.Error);
}

// --- BMP

void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
// Least significant byte first, as BMP wants: 1078 (0x436) becomes 36 04 00 00.
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Grey pictures as 8 bits with a grey palette, colours as 24 bits, pictures with alpha as 32 bits with a
// version 4 header whose masks say where alpha is. Rows go bottom-up, padded to 4 bytes.
bool WriteBmp(ie::TIEDumpRows& Rows, TResolution Dpi, TOutputFile& Out, std::string& Error) {
  const int inChannels = Rows.Channels();
  // Grey with alpha is widened to 32 bits too, as alpha is written only in that layout.
  const int channels = Alpha(inChannels) ? 4 : Grey(inChannels) ? 1 : 3;
  const uint32_t infoSize = channels == 4 ? 108 : 40, paletteSize = channels == 1 ? 1024 : 0;
  const uint64_t width = static_cast<uint64_t>(Rows.Width());
  // Rounds up to a multiple of 4: 5 RGB pixels take 15 bytes, (15 + 3) / 4 * 4 = 16.
  const uint64_t stride = (width * static_cast<uint64_t>(channels) + 3) / 4 * 4;
  // Gives 1078 for grey, 54 for RGB and 122 with alpha.
  const uint64_t dataOffset = 14 + infoSize + paletteSize;
  const uint64_t fileSize = dataOffset + stride * static_cast<uint64_t>(Rows.Height());
  // The sizes are computed in 64 bits and checked before the header casts them to 32, and before
  // anything is written.
  if (fileSize > UINT32_MAX) return Fail(Error, "too large for a BMP file (4 GiB at most)");
  auto perMetre = [](int dpi) { return static_cast<uint32_t>(dpi > 0 ? std::lround(dpi / 0.0254) : 0); };

  std::vector<uint8_t> h;
  h.push_back('B');
  h.push_back('M');
  Put32(h, static_cast<uint32_t>(fileSize));
  Put32(h, 0);
  Put32(h, static_cast<uint32_t>(dataOffset));
  Put32(h, infoSize);
  Put32(h, static_cast<uint32_t>(Rows.Width()));
  // A positive height declares bottom-up rows, which the loop below must match.
  Put32(h, static_cast<uint32_t>(Rows.Height()));
  Put16(h, 1);
  Put16(h, static_cast<uint16_t>(channels * 8));
  Put32(h, channels == 4 ? 3 : 0);  // BI_BITFIELDS or BI_RGB
  Put32(h, static_cast<uint32_t>(fileSize - dataOffset));
  Put32(h, perMetre(Dpi.DpiX));
  Put32(h, perMetre(Dpi.DpiY));
  Put32(h, channels == 1 ? 256 : 0);
  Put32(h, 0);
  if (channels == 4) {
    for (uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) Put32(h, mask);
    Put32(h, 0x73524742);  // 'sRGB'
    // Completes the 108 bytes of infoSize: 40 + 16 for the masks + 4 + 48.
    h.resize(h.size() + 36 + 12, 0);  // end points and gamma, unused with sRGB
  }
  // Entry i is the grey i, for example 128 gives 0x808080; without a palette the loop does not
  // run.
  for (uint32_t i = 0; i < paletteSize / 4; ++i) Put32(h, i * 0x010101u);
  if (!Out.Write(h.data(), h.size())) return Fail(Error, Out.Error());

  const int bytes = Rows.BitDepth() / 8;
  std::vector<uint8_t> row(Rows.RowBytes()), shaped(width * static_cast<size_t>(channels) * static_cast<size_t>(bytes));
  // Zeroed once: the loop touches only the pixel bytes, so the padding stays zero in every row.
  std::vector<uint8_t> line(stride, 0);
  // Rows are asked for from last to first, so the source must be able to deliver them in that
  // order.
  for (int y = Rows.Height() - 1; y >= 0; --y) {
    Rows.Row(y, row.data());
    Reshape(row.data(), inChannels, Rows.BitDepth(), width, shaped.data(), channels);
    for (size_t i = 0; i < width * static_cast<size_t>(channels); ++i) {
      uint8_t v = shaped[i];
      if (bytes == 2) {
        uint16_t s;
        std::memcpy(&s, &shaped[2 * i], 2);
        // Rounds to nearest, since 65535 = 255 * 257: 128 gives 0, 129 gives 1 and 65535 gives
        // 255.
        v = static_cast<uint8_t>((s + 128u) / 257u);
      }
      line[i] = v;
    }
    if (channels >= 3)  // RGB(A) to the file's BGR(A)
      for (size_t x = 0; x < width; ++x) std::swap(line[x * channels], line[x * channels + 2]);
    if (!Out.Write(line.data(), line.size())) return Fail(Error, Out.Error());
  }
  return true;
}

}  // namespace

std::optional<TPictureFormat> PictureFormatOfName(std::string_view Name) {
  std::string lower(Name);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [name, format] : kNames)
    if (lower == name) return format;
  return std::nullopt;
}

std::optional<TPictureFormat> PictureFormatOfFile(const std::string& FileName) {
  const size_t slash = FileName.find_last_of('/');
  const size_t dot = FileName.find_last_of('.');
  // A dot before the last slash belongs to a folder, so "out.d/picture" has no extension. A
  // trailing dot gives an empty name, which matches nothing.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  return PictureFormatOfName(std::string_view(FileName).substr(dot + 1));
}

std::string PictureFormatNames() {
  std::string list;
  for (const auto& [name, format] : kNames) list += (list.empty() ? "" : ", ") + std::string(name);
  return list;
}

std::string ExtensionOf(TPictureFormat Format) {
  for (const auto& [name, format] : kNames)
    if (format == Format) return std::string(".") + name;
  return {};
}

bool WritePicture(TPictureFormat Format, ie::TIEDumpRows& Rows, TResolution Dpi, TOutputFile& Out,
                  std::string& Error) {
  switch (Format) {
    case TPictureFormat::PNG: return WritePng(Rows, Dpi, Out, Error);
    case TPictureFormat::BMP: return WriteBmp(Rows, Dpi, Out, Error);
    // PAM, PPM, PGM and PNM share one writer; the resolution is dropped, as their headers here do
    // not carry it.
    default: return WriteNetpbm(Format, Rows, Out, Error);
  }
}
