// The AVIF and HEIC writers over libheif, with the encoders Debian's libheif has: AV1 through libaom (BSD)
// for AVIF; HEVC through x265 for HEIC. x265 is GPL, so HEIC is written only in a build that asks for it
// (IE_HEIC_X265); otherwise the HEIC writer refuses and says why. Grey pictures are written monochrome, the
// others as RGB(A) that the encoder turns into YCbCr, or keeps as RGB when lossless. The encoder takes the
// picture whole: the rows go straight into its planes, the one copy it needs. 16-bit samples are rounded to
// 8 bits for a lossy file and refused for a lossless one.
#include "imaging/codecs/heifwrite.h"

#include <libheif/heif.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "imaging/contract/iewriter.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"

namespace ie {

namespace {

// libheif's objects, freed on every path.
struct TFree {
  // One deleter serves all six types: the pointer's type picks the overload, and unique_ptr never
  // calls it for null.
  void operator()(heif_context* C) const { heif_context_free(C); }
  void operator()(heif_encoder* E) const { heif_encoder_release(E); }
  void operator()(heif_image* I) const { heif_image_release(I); }
  void operator()(heif_image_handle* H) const { heif_image_handle_release(H); }
  void operator()(heif_encoding_options* O) const { heif_encoding_options_free(O); }
  void operator()(heif_color_profile_nclx* N) const { heif_nclx_color_profile_free(N); }
};
// libheif returns new objects through raw out-pointers, so the code below receives each in a plain
// pointer and wraps it once the call has succeeded.
template <typename T>
using TOwned = std::unique_ptr<T, TFree>;

// Passed through libheif's void* to HeifWrite. Error brings the sink's own text back, which a
// heif_error, holding only a borrowed char pointer, could not own.
struct TWriteLink {
  TIEWriteSink* Out;
  std::string Error;
};

// Called by libheif during heif_context_write. The messages returned are literals because the
// pointer is read after this function has ended.
extern "C" heif_error HeifWrite(heif_context*, const void* Data, size_t Size, void* User) {
  auto* link = static_cast<TWriteLink*>(User);
  if (link->Out->Write(Data, Size)) return {heif_error_Ok, heif_suberror_Unspecified, ""};
  link->Error = link->Out->Error();
  return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "the output failed"};
}

// True means failure, so calls can be chained in conditions. Reason is left untouched on success
// and is never set from a null or empty message.
bool Failed(const heif_error& E, std::string& Reason) {
  if (E.code == heif_error_Ok) return false;
  Reason = E.message && *E.message ? E.message : "libheif failed";
  return true;
}

// Fills an image, encodes it in memory, attaches metadata, then serializes to Out. Nothing is
// written to Out before heif_context_write, so a failure or a stop up to there leaves no partial
// output.
bool EncodeHeif(heif_compression_format Format, const char* Name, const TIEWritePicture& Picture,
                const TIEWriteOptions& Options, TIEWriteSink& Out, TProgressRec& Progress, std::string& Reason) {
  TIEWriteRows rows(Picture.Bitmap, 8);
  if (rows.Empty()) return IEWriteFailed(Reason, "the picture is empty");
  // The second reader exists only to learn the bitmap's own depth, as the first is fixed at 8
  // bits. An explicit Depth of 8 accepts the reduction and passes.
  if (Options.Lossless && Options.Depth != 8 && TIEWriteRows(Picture.Bitmap, 0).BitDepth() == 16)
    return IEWriteFailed(Reason, std::string("lossless ") + Name + " is written with 8-bit samples here: reduce with --depth 8");
  if (!heif_have_encoder_for_format(Format))
    return IEWriteFailed(Reason, std::string("this libheif has no ") + Name + " encoder");
  int last = -1;
  if (!IEWriteProgress(Progress, 0, 1, last, Reason)) return false;

  // Declared before the encoder, image and handle, so it is destroyed after them.
  TOwned<heif_context> context(heif_context_alloc());
  if (!context) return IEWriteFailed(Reason, "out of memory");
  heif_encoder* raw = nullptr;
  if (Failed(heif_context_get_encoder_for_format(context.get(), Format, &raw), Reason)) return false;
  TOwned<heif_encoder> encoder(raw);
  // Zero or a negative quality counts as not given and becomes 50; 150 is cut to 100.
  const int quality = Options.Quality > 0 ? std::min(Options.Quality, 100) : 50;  // heif-enc's default
  if (Failed(heif_encoder_set_lossy_quality(encoder.get(), quality), Reason)) return false;
  if (Failed(heif_encoder_set_lossless(encoder.get(), Options.Lossless ? 1 : 0), Reason)) return false;
  // Lossless overrides the requested subsampling, since sharing chroma between pixels would lose
  // colour. A lossy file gets 4:2:0 unless 4:4:4 or 4:2:2 was asked for.
  const char* chroma = Options.Lossless || Options.Subsampling == TIEChroma::s444 ? "444"
                       : Options.Subsampling == TIEChroma::s422                  ? "422"
                                                                                 : "420";
  // The result is ignored on purpose: an encoder without this parameter goes on with its own
  // chroma setting.
  heif_encoder_set_parameter_string(encoder.get(), "chroma", chroma);  // not every encoder has it

  // Channel counts map as 1 grey, 2 grey with alpha, 3 RGB, 4 RGBA, so an even count means alpha.
  const bool grey = rows.Channels() <= 2, alpha = rows.Channels() % 2 == 0;
  const int width = rows.Width(), height = rows.Height();
  heif_image* image = nullptr;
  if (Failed(heif_image_create(width, height, grey ? heif_colorspace_monochrome : heif_colorspace_RGB,
                               grey ? heif_chroma_monochrome
                               : alpha ? heif_chroma_interleaved_RGBA
                                       : heif_chroma_interleaved_RGB,
                               &image),
             Reason))
    return false;
  TOwned<heif_image> owned(image);
  const heif_channel main = grey ? heif_channel_Y : heif_channel_interleaved;
  if (Failed(heif_image_add_plane(image, main, width, height, 8), Reason)) return false;
  // Monochrome has no interleaved layout with alpha, so grey alpha needs a plane of its own.
  if (grey && alpha && Failed(heif_image_add_plane(image, heif_channel_Alpha, width, height, 8), Reason)) return false;
  // Strides come from libheif and may exceed the row's bytes because of padding, so rows must be
  // addressed by stride, not width.
  int stride = 0, alphaStride = 0;
  uint8_t* plane = heif_image_get_plane(image, main, &stride);
  uint8_t* alphaPlane = grey && alpha ? heif_image_get_plane(image, heif_channel_Alpha, &alphaStride) : nullptr;
  if (!plane || (grey && alpha && !alphaPlane)) return IEWriteFailed(Reason, "out of memory");
  std::vector<uint8_t> row(rows.RowBytes());
  const size_t w = static_cast<size_t>(width);
  for (int y = 0; y < height; ++y) {
    // Copying fills the first fifth of the progress: row 500 of 1000 reports 500/5000, or 10%. The
    // long long factor keeps the product from overflowing int.
    if (!IEWriteProgress(Progress, y, 5LL * height, last, Reason)) return false;
    uint8_t* out = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
    if (!grey) {
      rows.Row(y, out);  // RGB or RGBA, the plane's own layout
      continue;
    }
    rows.Row(y, row.data());
    for (size_t x = 0; x < w; ++x) {
      // Grey with alpha arrives as value, alpha pairs: pixel 3 takes its grey from row[6] and its
      // alpha from row[7].
      out[x] = row[x * (alpha ? 2 : 1)];
      if (alpha) alphaPlane[static_cast<size_t>(y) * static_cast<size_t>(alphaStride) + x] = row[2 * x + 1];
    }
  }
  const TIEWriteMetadata metadata = IEWriteMetadataOf(Picture.Params, Options);
  // The profile belongs to the image and must be set before encoding; EXIF and XMP refer to the
  // coded item and so wait for its handle.
  if (!metadata.ICC.empty())
    heif_image_set_raw_color_profile(image, "prof", metadata.ICC.data(), metadata.ICC.size());

  TOwned<heif_encoding_options> options(heif_encoding_options_alloc());
  options->save_alpha_channel = alpha ? 1 : 0;
  TOwned<heif_color_profile_nclx> nclx(heif_nclx_color_profile_alloc());
  if (Options.Lossless && !grey && nclx) {
    // Lossless colour stays RGB: the identity matrix, full range.
    heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), heif_matrix_coefficients_RGB_GBR);
    // Limited range would squeeze 256 levels into the 220 codes from 16 to 235, and distinct
    // values would merge.
    nclx->full_range_flag = 1;
    // The options only borrow this pointer, so nclx has to live until the encode call returns.
    options->output_nclx_profile = nclx.get();
  }
  heif_image_handle* handle = nullptr;
  if (Failed(heif_context_encode_image(context.get(), image, encoder.get(), options.get(), &handle), Reason)) return false;
  TOwned<heif_image_handle> ownedHandle(handle);
  if (!IEWriteProgress(Progress, 4, 5, last, Reason)) return false;
  if (!metadata.EXIF.empty() &&
      Failed(heif_context_add_exif_metadata(context.get(), handle, metadata.EXIF.data(), static_cast<int>(metadata.EXIF.size())),
             Reason))
    return false;
  if (!metadata.XMP.empty() &&
      Failed(heif_context_add_XMP_metadata(context.get(), handle, metadata.XMP.data(), static_cast<int>(metadata.XMP.size())),
             Reason))
    return false;
  heif_writer writer{1, HeifWrite};
  TWriteLink link{&Out, {}};
  const heif_error written = heif_context_write(context.get(), &writer, &link);
  // Tested before libheif's result because the sink's text is more specific than the callback's
  // general message. If the sink gave no text, the next check still catches the failure.
  if (!link.Error.empty()) return IEWriteFailed(Reason, link.Error);
  if (Failed(written, Reason)) return false;
  // This last call can still make the result false, though the bytes have already gone to Out.
  return IEWriteProgress(Progress, 1, 1, last, Reason);
}

bool EncodeAvif(const TIEWritePicture& Picture, const TIEWriteOptions& Options, TIEWriteSink& Out, TProgressRec& Progress,
                std::string& Reason) {
  return EncodeHeif(heif_compression_AV1, "AVIF", Picture, Options, Out, Progress, Reason);
}

bool EncodeHeic(const TIEWritePicture& Picture, const TIEWriteOptions& Options, TIEWriteSink& Out, TProgressRec& Progress,
                std::string& Reason) {
#ifdef IE_HEIC_X265
  return EncodeHeif(heif_compression_HEVC, "HEIC", Picture, Options, Out, Progress, Reason);
#else
  // Refuses before touching the picture or Out.
  return IEWriteFailed(Reason,
                       "HEIC is not written by this build: its only encoder here, x265, is GPL (configure with "
                       "-DIE_HEIC_X265=ON to use it), or write AVIF");
#endif
}

}  // namespace

const TIEWriterDescriptor kAvifWriter{.FileType = iftAVIF, .Name = "avif", .Extensions = "avif", .Encode = EncodeAvif};
// Defined in either build, so asking for HEIC without x265 reaches the explanation in EncodeHeic.
const TIEWriterDescriptor kHeicWriter{.FileType = iftHEIF, .Name = "heic", .Extensions = "heic;heif", .Encode = EncodeHeic};

}  // namespace ie
