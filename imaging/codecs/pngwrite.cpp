// The PNG writer: the only code besides the PNG reader that includes libpng's headers.
#include "imaging/codecs/pngwrite.h"

#include <png.h>

#include <bit>
#include <cmath>
#include <csetjmp>
#include <string>
#include <vector>

#include "imaging/contract/iewriter.h"
#include "imaging/model/iedump.h"
#include "imaging/model/ieparams.h"

namespace ie {

namespace {

struct TPngContext {
  TIEWriteSink* Out;
  TProgressRec* Progress;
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

// libpng reports errors by a long jump back here: nothing with a destructor lives in this function; the
// row buffer comes from the caller.
bool WritePngRows(TIEDumpRows& Rows, const TIOParams& Params, TPngContext& Context, uint8_t* Row) {
  static constexpr int kColorTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                        PNG_COLOR_TYPE_RGB_ALPHA};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &Context, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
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
  // Only a resolution the file stated is written.
  if (Params.DpiX() > 0 && Params.DpiY() > 0)
    png_set_pHYs(png, info, static_cast<png_uint_32>(std::lround(Params.DpiX() / 0.0254)),
                 static_cast<png_uint_32>(std::lround(Params.DpiY() / 0.0254)), PNG_RESOLUTION_METER);
  png_write_info(png, info);
  if (Rows.BitDepth() == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  for (int y = 0; y < Rows.Height(); ++y) {
    if (!IEWriteProgress(*Context.Progress, y, Rows.Height(), Context.LastPercent, Context.Reason)) png_error(png, "stopped");
    Rows.Row(y, Row);
    png_write_row(png, Row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return IEWriteProgress(*Context.Progress, 1, 1, Context.LastPercent, Context.Reason);
}

bool EncodePng(const TIEWritePicture& Picture, const TIEWriteOptions&, TIEWriteSink& Out, TProgressRec& Progress,
               std::string& Reason) {
  TIEDumpRows rows(Picture.Bitmap);
  if (rows.Empty()) return IEWriteFailed(Reason, "the picture is empty");
  TPngContext context{&Out, &Progress, {}, -1, {}};
  std::vector<uint8_t> row(rows.RowBytes());
  if (WritePngRows(rows, Picture.Params, context, row.data())) return true;
  return IEWriteFailed(Reason, context.Reason.empty() ? "out of memory" : context.Reason);
}

}  // namespace

const TIEWriterDescriptor kPngWriter{.FileType = iftPNG, .Name = "png", .Extensions = "png", .Encode = EncodePng};

}  // namespace ie
