// The JPEG writer over libjpeg-turbo: grey pictures as one component, CMYK ones as four with Adobe's marker
// (inverted ink, as the model keeps it), everything else as YCbCr; 16-bit samples are rounded to 8 bits and
// alpha is left out, as the format has neither. Huffman tables are always optimised.
#include "imaging/codecs/jpegwrite.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/contract/iewriter.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"

namespace ie {

namespace {

constexpr size_t kBufferSize = 65536;
constexpr char kXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";  // with its zero, the APP1 header of XMP

struct TJpegContext {
  jpeg_compress_struct Info;
  jpeg_error_mgr Errors;
  jpeg_destination_mgr Destination;
  TIEWriteSink* Out;
  TProgressRec* Progress;
  TIEBitmap* Bitmap;
  TIEWriteRows* Rows;
  bool Direct;           // the bitmap's own rows go to libjpeg: CMYK, 24-bit BGR (any alpha left out), 8-bit grey
  int Components;        // 1, 3 or 4
  J_COLOR_SPACE Space;   // of the rows given to libjpeg
  int Quality;
  TIEChroma Chroma;
  bool Progressive;
  int RestartRows;       // restart markers every N rows of blocks; 0 none
  int DpiX, DpiY;
  TIEWriteMetadata Metadata;
  std::vector<uint8_t> Buffer;  // libjpeg's output buffer
  std::vector<uint8_t> In;      // a row as the writer's rows give it
  std::vector<uint8_t> Row;     // the row handed to libjpeg
  std::string Reason;
  bool OutputFailed = false;
  int LastPercent = -1;
  std::jmp_buf Jump;
};

TJpegContext& ContextOf(j_common_ptr Info) { return *static_cast<TJpegContext*>(Info->client_data); }

extern "C" void JpegErrorExit(j_common_ptr Info) {
  TJpegContext& c = ContextOf(Info);
  if (c.Reason.empty()) {
    char text[JMSG_LENGTH_MAX];
    Info->err->format_message(Info, text);
    c.Reason = text;
  }
  std::longjmp(c.Jump, 1);
}
extern "C" void JpegOutputMessage(j_common_ptr) {}

extern "C" void JpegInitDestination(j_compress_ptr Info) {
  TJpegContext& c = ContextOf(reinterpret_cast<j_common_ptr>(Info));
  c.Destination.next_output_byte = c.Buffer.data();
  c.Destination.free_in_buffer = c.Buffer.size();
}
// Failures of the output end the file through libjpeg's error path.
void Flush(TJpegContext& c, size_t Bytes) {
  if (Bytes && !c.Out->Write(c.Buffer.data(), Bytes)) {
    c.Reason = c.Out->Error();
    std::longjmp(c.Jump, 1);
  }
}
extern "C" boolean JpegEmptyBuffer(j_compress_ptr Info) {
  TJpegContext& c = ContextOf(reinterpret_cast<j_common_ptr>(Info));
  Flush(c, c.Buffer.size());
  JpegInitDestination(Info);
  return TRUE;
}
extern "C" void JpegTermDestination(j_compress_ptr Info) {
  TJpegContext& c = ContextOf(reinterpret_cast<j_common_ptr>(Info));
  Flush(c, c.Buffer.size() - c.Destination.free_in_buffer);
}

// Row Y as libjpeg takes it: the bitmap's own, or made in c.Row.
JSAMPROW MakeRow(TJpegContext& c, int Y) {
  if (c.Direct) return static_cast<JSAMPROW>(c.Bitmap->GetScanline(Y));
  if (c.In.size() == c.Row.size()) {
    c.Rows->Row(Y, c.Row.data());
  } else {
    c.Rows->Row(Y, c.In.data());
    IEReshapeRow(c.In.data(), c.Rows->Channels(), 8, static_cast<size_t>(c.Rows->Width()), c.Row.data(), c.Components);
  }
  return c.Row.data();
}

// The APP1 and APP2 markers of the metadata, after the header.
void WriteMetadata(TJpegContext& c) {
  const TIEWriteMetadata& m = c.Metadata;
  if (!m.EXIF.empty() && m.EXIF.size() <= 65533 - 6) {
    std::vector<uint8_t>& block = c.In;  // free until the rows start
    block.assign({'E', 'x', 'i', 'f', 0, 0});
    block.insert(block.end(), m.EXIF.begin(), m.EXIF.end());
    jpeg_write_marker(&c.Info, JPEG_APP0 + 1, block.data(), static_cast<unsigned>(block.size()));
  }
  if (!m.XMP.empty() && m.XMP.size() <= 65533 - sizeof kXmpNamespace) {
    std::vector<uint8_t>& block = c.In;
    block.assign(kXmpNamespace, kXmpNamespace + sizeof kXmpNamespace);
    block.insert(block.end(), m.XMP.begin(), m.XMP.end());
    jpeg_write_marker(&c.Info, JPEG_APP0 + 1, block.data(), static_cast<unsigned>(block.size()));
  }
  if (!m.ICC.empty()) jpeg_write_icc_profile(&c.Info, m.ICC.data(), static_cast<unsigned>(m.ICC.size()));
}

// libjpeg reports errors by a long jump back here: nothing with a destructor lives in this function; all the
// state is in the context.
bool WriteJpegFile(TJpegContext& c) {
  c.Info.err = jpeg_std_error(&c.Errors);
  c.Errors.error_exit = JpegErrorExit;
  c.Errors.output_message = JpegOutputMessage;
  c.Info.client_data = &c;
  if (setjmp(c.Jump)) {
    jpeg_destroy_compress(&c.Info);
    return false;
  }
  jpeg_create_compress(&c.Info);
  c.Destination.init_destination = JpegInitDestination;
  c.Destination.empty_output_buffer = JpegEmptyBuffer;
  c.Destination.term_destination = JpegTermDestination;
  c.Info.dest = &c.Destination;
  c.Info.image_width = static_cast<JDIMENSION>(c.Bitmap->Width());
  c.Info.image_height = static_cast<JDIMENSION>(c.Bitmap->Height());
  c.Info.input_components = c.Components;
  c.Info.in_color_space = c.Space;
  jpeg_set_defaults(&c.Info);
  jpeg_set_quality(&c.Info, c.Quality, TRUE);
  c.Info.optimize_coding = TRUE;
  if (c.Space == JCS_RGB || c.Space == JCS_EXT_BGR) {
    const int h = c.Chroma == TIEChroma::s444 ? 1 : 2, v = c.Chroma == TIEChroma::s420 || c.Chroma == TIEChroma::Default ? 2 : 1;
    c.Info.comp_info[0].h_samp_factor = h;
    c.Info.comp_info[0].v_samp_factor = v;
  }
  if (c.Progressive) jpeg_simple_progression(&c.Info);
  c.Info.restart_in_rows = c.RestartRows;
  if (c.DpiX > 0 && c.DpiY > 0 && c.DpiX <= 65535 && c.DpiY <= 65535) {
    c.Info.density_unit = 1;
    c.Info.X_density = static_cast<UINT16>(c.DpiX);
    c.Info.Y_density = static_cast<UINT16>(c.DpiY);
  }
  jpeg_start_compress(&c.Info, TRUE);
  WriteMetadata(c);
  c.In.resize(c.Rows->RowBytes());
  const int height = c.Bitmap->Height();
  while (c.Info.next_scanline < c.Info.image_height) {
    const int y = static_cast<int>(c.Info.next_scanline);
    if (!IEWriteProgress(*c.Progress, y, height, c.LastPercent, c.Reason)) {
      jpeg_destroy_compress(&c.Info);
      return false;
    }
    JSAMPROW row = MakeRow(c, y);
    jpeg_write_scanlines(&c.Info, &row, 1);
  }
  jpeg_finish_compress(&c.Info);
  jpeg_destroy_compress(&c.Info);
  return IEWriteProgress(*c.Progress, 1, 1, c.LastPercent, c.Reason);
}

bool EncodeJpeg(const TIEWritePicture& Picture, const TIEWriteOptions& Options, TIEWriteSink& Out,
                TProgressRec& Progress, std::string& Reason) {
  TIEBitmap& bitmap = Picture.Bitmap;
  TIEWriteRows rows(bitmap, 8);
  if (rows.Empty()) return IEWriteFailed(Reason, "the picture is empty");
  if (rows.Width() > JPEG_MAX_DIMENSION || rows.Height() > JPEG_MAX_DIMENSION)
    return IEWriteFailed(Reason, "JPEG holds at most 65500 pixels on a side");
  if (Options.Lossless) return IEWriteFailed(Reason, "JPEG is written lossy only: give another format for a lossless file");
  auto c = std::make_unique<TJpegContext>();
  c->Out = &Out;
  c->Progress = &Progress;
  c->Bitmap = &bitmap;
  c->Rows = &rows;
  const TIEPixelFormat format = bitmap.PixelFormat();
  c->Components = format == ieCMYK ? 4 : rows.Channels() <= 2 ? 1 : 3;
  c->Direct = format == ieCMYK || format == ie24RGB || format == ie8g;
  c->Space = format == ieCMYK      ? JCS_CMYK
             : c->Components == 1 ? JCS_GRAYSCALE
             : format == ie24RGB  ? JCS_EXT_BGR  // libjpeg takes the model's blue-first rows as they are
                                  : JCS_RGB;
  // The quality the file was read with (or the record's default) unless one is given.
  c->Quality = std::clamp(Options.Quality > 0 ? Options.Quality : Picture.Params.JPEG_Quality, 1, 100);
  c->Chroma = Options.Subsampling;
  c->Progressive = Options.Progressive;
  c->RestartRows = std::clamp(Options.RestartRows, 0, 65535);
  c->DpiX = Picture.Params.DpiX();
  c->DpiY = Picture.Params.DpiY();
  c->Metadata = IEWriteMetadataOf(Picture.Params, Options);
  c->Buffer.resize(kBufferSize);
  c->Row.resize(static_cast<size_t>(rows.Width()) * static_cast<size_t>(c->Components));
  if (WriteJpegFile(*c)) return true;
  return IEWriteFailed(Reason, c->Reason.empty() ? "out of memory" : c->Reason);
}

}  // namespace

const TIEWriterDescriptor kJpegWriter{
    .FileType = iftJPEG, .Name = "jpeg", .Extensions = "jpg;jpeg;jpe;jif;jfif", .Encode = EncodeJpeg};

}  // namespace ie
