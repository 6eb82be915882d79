// HEIF and AVIF over libheif. Both are ISO base media files: an "ftyp" box naming the brands, then a "meta" box
// whose items are the coded pictures (HEVC or AV1), their grids, alpha and depth auxiliaries, thumbnails, EXIF
// and XMP, with item properties for the size (ispe), the transformations (irot, imir, clap) and the colour (an
// ICC profile or nclx code points). libheif parses the boxes, decodes an item with the codec of its type and
// converts it to RGB; this file picks the top-level images, checks the declared size before anything is
// decoded, and lands the rows in the bitmap.
//
// The pictures of a file are its top-level images, the primary one first; thumbnails and auxiliary images are
// never pictures of their own. Image sequences (AVIF "avis" tracks) are not read by libheif 1.15: such a file
// shows its still items.
#include "imaging/codecs/heif.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iebytes.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/ieparamsread.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "platform/color/colorengine.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// --- Brands

enum class TKind { None, Heif, Avif };

// What the ftyp box at the start says the file is.
TKind KindOf(const TIEProbeHead& h) {
  const uint32_t size = h.U32BE(0);
  if (!h.Equals(4, "ftyp") || size < 16 || !h.Has(16)) return TKind::None;
  const auto brand = [&](size_t At) {
    return std::string_view(reinterpret_cast<const char*>(h.Bytes.data() + At), 4);
  };
  const auto isHevc = [](std::string_view B) {
    return B == "heic" || B == "heix" || B == "heim" || B == "heis" || B == "hevc" || B == "hevx";
  };
  const auto isStructure = [](std::string_view B) { return B == "mif1" || B == "msf1" || B == "miaf"; };
  const std::string_view major = brand(8);
  if (major == "avif" || major == "avis") return TKind::Avif;
  bool hevc = isHevc(major), av1 = false, structure = isStructure(major);
  for (size_t at = 16; at + 4 <= std::min<size_t>(size, h.Bytes.size()); at += 4) {
    hevc = hevc || isHevc(brand(at));
    av1 = av1 || brand(at) == "avif" || brand(at) == "avis";
    structure = structure || isStructure(brand(at));
  }
  if (av1 && !hevc) return TKind::Avif;
  return hevc || structure ? TKind::Heif : TKind::None;
}

// --- libheif objects

struct THeifDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
  void operator()(const heif_image_handle* h) const { heif_image_handle_release(h); }
  void operator()(const heif_image* i) const { heif_image_release(i); }
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
  void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};
template <class T>
using THeifPtr = std::unique_ptr<T, THeifDeleter>;

// The plug-ins of the decoders are registered once for the process and stay.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

// The state of one read.
struct THeifContext {
  THeifContext(TIEBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress, const TIEReadOptions& Options)
      : Bitmap(Bitmap), Params(Params), Progress(Progress), Options(Options) {}

  TIEBitmap* Bitmap;
  TIOParams& Params;
  TProgressRec& Progress;
  const TIEReadOptions& Options;
  std::vector<uint8_t> Data;  // the file
  THeifPtr<heif_context> Context;
  std::vector<heif_item_id> Images;  // the top-level images, the primary one first
  THeifPtr<const heif_image_handle> Handle;  // the one read
  bool Turn = false;                         // the file's transformations are applied
  int Width = 0, Height = 0;                 // of the picture a load gives
  int Bits = 8;
  bool Alpha = false;
  int LastPercent = -1;
  int TilesDone = 0, Tiles = 0;

  bool Fail(std::string_view Why) {
    ie::Fail(Progress, Why);
    return false;
  }
  bool Fail(const heif_error& Error) { return Fail(std::string("libheif: ") + Error.message); }
  bool Report(int Percent) { return ReportProgress(Progress, Percent, LastPercent); }
};

bool Open(THeifContext& c, vcl::TStream& Stream) {
  const int64_t left = std::max<int64_t>(Stream.Size() - Stream.Position(), 0);
  const int64_t available = c.Options.BlockSize > 0 ? std::min(c.Options.BlockSize, left) : left;
  try {
    c.Data.resize(static_cast<size_t>(available));
  } catch (const std::bad_alloc&) {
    return c.Fail("no memory for the file's " + std::to_string(available) + " bytes");
  }
  if (ReadUpTo(Stream, c.Data.data(), available) != available) return c.Fail("the stream could not be read");
  InitLibrary();
  c.Context.reset(heif_context_alloc());
  if (!c.Context) return c.Fail("libheif: out of memory");
  if (const heif_error e = heif_context_read_from_memory_without_copy(c.Context.get(), c.Data.data(), c.Data.size(),
                                                                      nullptr);
      e.code != heif_error_Ok)
    return c.Fail(e);
  const int count = heif_context_get_number_of_top_level_images(c.Context.get());
  if (count <= 0) return c.Fail("no image in the file");
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  ids.resize(static_cast<size_t>(heif_context_get_list_of_top_level_image_IDs(c.Context.get(), ids.data(), count)));
  heif_item_id primary = 0;
  if (const heif_error e = heif_context_get_primary_image_ID(c.Context.get(), &primary); e.code != heif_error_Ok)
    return c.Fail(e);
  c.Images.push_back(primary);
  for (const heif_item_id id : ids)
    if (id != primary) c.Images.push_back(id);
  return true;
}

// The TIFF structure of an EXIF item follows a 32-bit offset to it.
void ReadExif(THeifContext& c, const std::vector<uint8_t>& Item) {
  if (Item.size() < 4) return;
  const uint32_t offset = TIEByteReader(Item).read_u32be();
  if (offset > Item.size() - 4) return;
  const uint8_t* tiff = Item.data() + 4 + offset;
  const size_t size = Item.size() - 4 - offset;
  c.Params.LoadEXIFFromBuffer(tiff, size, size >= 4 && std::memcmp(tiff, "Exif", 4) == 0);
}

// The transfer curve of an nclx code point as an ICC parametric curve; false for the ones it cannot state (the
// perceptual quantizer and hybrid log-gamma curves of HDR video, logarithmic curves).
bool TransferOf(int Code, vcl::TCMSTransfer& Curve) {
  constexpr vcl::TCMSTransfer kVideo{1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
  constexpr vcl::TCMSTransfer kSrgb{2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  switch (Code) {
    case heif_transfer_characteristic_ITU_R_BT_709_5:
    case heif_transfer_characteristic_ITU_R_BT_601_6:
    case heif_transfer_characteristic_SMPTE_240M:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_10bit:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_12bit: Curve = kVideo; return true;
    case heif_transfer_characteristic_unspecified:
    case heif_transfer_characteristic_IEC_61966_2_1: Curve = kSrgb; return true;
    case heif_transfer_characteristic_linear: Curve = {1, 1, 0, 1, 0}; return true;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_M: Curve = {2.2, 1, 0, 1, 0}; return true;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G: Curve = {2.8, 1, 0, 1, 0}; return true;
    default: return false;
  }
}

// Colour given as nclx code points (primaries, transfer, matrix, range). libheif applies the matrix and range
// when it converts to RGB. BT.709 primaries (or none stated) with an sRGB-like curve are the sRGB the pixels
// are taken as anyway; other primaries and curves become an ICC profile made from them, through which colour
// management converts. The HDR curves have no such profile: the pixels stay as they are, and HEIF_Color says so.
void ReadNclx(THeifContext& c) {
  heif_color_profile_nclx* raw = nullptr;
  if (heif_image_handle_get_nclx_color_profile(c.Handle.get(), &raw).code != heif_error_Ok || !raw) return;
  const THeifPtr<heif_color_profile_nclx> nclx(raw);
  const int primaries = nclx->color_primaries, transfer = nclx->transfer_characteristics;
  std::string& note = c.Params.HEIF_Color;
  note = "nclx " + std::to_string(primaries) + "/" + std::to_string(transfer) + "/" +
         std::to_string(nclx->matrix_coefficients) + (nclx->full_range_flag ? " full range" : " limited range");
  vcl::TCMSTransfer curve{};
  const bool known = TransferOf(transfer, curve);
  const bool srgbPrimaries = primaries == heif_color_primaries_ITU_R_BT_709_5 || primaries == heif_color_primaries_unspecified;
  if (srgbPrimaries && known && transfer != heif_transfer_characteristic_linear &&
      transfer != heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G) {
    note += ": sRGB";
    return;
  }
  const double xy[8] = {nclx->color_primary_red_x,   nclx->color_primary_red_y,   nclx->color_primary_green_x,
                        nclx->color_primary_green_y, nclx->color_primary_blue_x,  nclx->color_primary_blue_y,
                        nclx->color_primary_white_x, nclx->color_primary_white_y};
  const std::vector<uint8_t> icc = known ? vcl::CMSMakeRGBProfile(xy, curve, note.c_str()) : std::vector<uint8_t>();
  if (icc.empty()) {
    note += known ? ": not converted (primaries without a gamut)" : ": not converted (a transfer curve no ICC profile states)";
    return;
  }
  c.Params.InputICCProfile()->LoadFromBuffer(icc.data(), icc.size());
  note += ": converted through a profile made from it";
}

void ReadMetadata(THeifContext& c) {
  const heif_image_handle* h = c.Handle.get();
  const int count = heif_image_handle_get_number_of_metadata_blocks(h, nullptr);
  std::vector<heif_item_id> ids(static_cast<size_t>(std::max(count, 0)));
  ids.resize(static_cast<size_t>(heif_image_handle_get_list_of_metadata_block_IDs(h, nullptr, ids.data(), count)));
  for (const heif_item_id id : ids) {
    const std::string_view type = heif_image_handle_get_metadata_type(h, id);
    const std::string_view content = heif_image_handle_get_metadata_content_type(h, id);
    const bool exif = type == "Exif", xmp = type == "mime" && content == "application/rdf+xml";
    if (!exif && !xmp) continue;
    std::vector<uint8_t> item(heif_image_handle_get_metadata_size(h, id));
    if (heif_image_handle_get_metadata(h, id, item.data()).code != heif_error_Ok) continue;
    if (exif) ReadExif(c, item);
    else c.Params.SetXMP_Info(std::string(item.begin(), item.end()));
  }
  // The file's transformations, not the EXIF orientation, say how the picture stands.
  if (c.Turn) c.Params.SetEXIF_Orientation(1);
  const heif_color_profile_type profile = heif_image_handle_get_color_profile_type(h);
  if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
    std::vector<uint8_t> icc(heif_image_handle_get_raw_color_profile_size(h));
    if (!icc.empty() && heif_image_handle_get_raw_color_profile(h, icc.data()).code == heif_error_Ok)
      c.Params.InputICCProfile()->LoadFromBuffer(icc.data(), icc.size());
  } else if (profile == heif_color_profile_type_nclx) {
    ReadNclx(c);
  }
}

bool ReadParams(THeifContext& c, int Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= c.Images.size())
    return c.Fail("image " + std::to_string(Index) + " asked for, the file has " + std::to_string(c.Images.size()));
  heif_image_handle* handle = nullptr;
  if (const heif_error e = heif_context_get_image_handle(c.Context.get(), c.Images[size_t(Index)], &handle);
      e.code != heif_error_Ok)
    return c.Fail(e);
  c.Handle.reset(handle);
  c.Turn = c.Params.EnableAdjustOrientation();
  c.Width = c.Turn ? heif_image_handle_get_width(handle) : heif_image_handle_get_ispe_width(handle);
  c.Height = c.Turn ? heif_image_handle_get_height(handle) : heif_image_handle_get_ispe_height(handle);
  c.Bits = heif_image_handle_get_luma_bits_per_pixel(handle);
  c.Alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  if (c.Width <= 0 || c.Height <= 0) return c.Fail("the image declares no size");
  if (c.Bits < 1 || c.Bits > 16) return c.Fail("the image declares " + std::to_string(c.Bits) + "-bit samples");
  TIOParams& p = c.Params;
  p.SetWidth(c.Width);
  p.SetHeight(c.Height);
  p.OriginalWidth = c.Width;
  p.OriginalHeight = c.Height;
  p.SetImageCount(static_cast<int>(c.Images.size()));
  p.SetImageIndex(Index);
  p.BitsPerSample = c.Bits;
  p.SamplesPerPixel = c.Alpha ? 4 : 3;
  ReadMetadata(c);
  return true;
}

// libheif reports the tiles of a grid image as it decodes them; it cannot be stopped in between.
void StartProgress(heif_progress_step, int Max, void* User) { static_cast<THeifContext*>(User)->Tiles = Max; }
void OnProgress(heif_progress_step, int Done, void* User) {
  auto& c = *static_cast<THeifContext*>(User);
  if (c.Tiles > 0) c.Report(Done * 50 / c.Tiles);
}
void EndProgress(heif_progress_step, void*) {}

// Moves the decoded interleaved rows into the bitmap: 8-bit RGB(A) to blue, green, red and the alpha channel,
// or samples of Bits bits in 16-bit words to full 16-bit ones.
bool StoreRows(THeifContext& c, const heif_image& Image, bool Deep) {
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(&Image, heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(&Image, heif_channel_interleaved);
  const int height = heif_image_get_height(&Image, heif_channel_interleaved);
  if (!plane || width != c.Width || height != c.Height || stride <= 0)
    return c.Fail("libheif gave a " + std::to_string(width) + " x " + std::to_string(height) + " picture for " +
                  std::to_string(c.Width) + " x " + std::to_string(c.Height));
  TIEBitmap& b = *c.Bitmap;
  const bool alpha = c.Alpha && !c.Options.IgnoreAlpha;
  b.RemoveAlphaChannel();
  if (!b.Allocate(width, height, Deep ? ie48RGB : ie24RGB))
    return c.Fail("no room for the " + std::to_string(width) + " x " + std::to_string(height) + " picture");
  TIEBitmap* channel = alpha ? b.AlphaChannel() : nullptr;
  if (alpha && !channel) return c.Fail("no room for the alpha channel");
  const bool premultiplied = heif_image_handle_is_premultiplied_alpha(c.Handle.get()) != 0;
  const int samples = c.Alpha ? 4 : 3;
  const uint32_t max = (1u << heif_image_get_bits_per_pixel_range(&Image, heif_channel_interleaved)) - 1;
  bool opaque = true;
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = plane + int64_t{y} * stride;
    auto* out = static_cast<uint8_t*>(b.GetScanline(y));
    auto* a = channel ? static_cast<uint8_t*>(channel->GetScanline(y)) : nullptr;
    if (!out || (channel && !a)) return c.Fail("no room for row " + std::to_string(y));
    for (int x = 0; x < width; ++x) {
      uint32_t s[4];
      if (Deep) {
        for (int k = 0; k < samples; ++k) s[k] = uint32_t{in[2 * (samples * x + k)]} | uint32_t{in[2 * (samples * x + k) + 1]} << 8;
      } else {
        for (int k = 0; k < samples; ++k) s[k] = in[samples * x + k];
      }
      const uint32_t top = Deep ? max : 255;
      const uint32_t alphaValue = c.Alpha ? std::min(s[3], top) : top;
      if (premultiplied && c.Alpha)
        for (int k = 0; k < 3; ++k) s[k] = alphaValue ? std::min(top, (s[k] * top + alphaValue / 2) / alphaValue) : 0;
      if (Deep) {
        auto* px = reinterpret_cast<TRGB48*>(out) + x;
        px->r = static_cast<uint16_t>((std::min(s[0], top) * 65535 + top / 2) / top);
        px->g = static_cast<uint16_t>((std::min(s[1], top) * 65535 + top / 2) / top);
        px->b = static_cast<uint16_t>((std::min(s[2], top) * 65535 + top / 2) / top);
      } else {
        out[3 * x] = static_cast<uint8_t>(s[2]);
        out[3 * x + 1] = static_cast<uint8_t>(s[1]);
        out[3 * x + 2] = static_cast<uint8_t>(s[0]);
      }
      if (a) {
        a[x] = static_cast<uint8_t>((alphaValue * 255 + top / 2) / top);
        opaque = opaque && a[x] == 255;
      }
    }
    if (!c.Report(50 + static_cast<int>(int64_t{y + 1} * 50 / height))) return false;
  }
  if (channel) channel->SetFull(opaque);
  return true;
}

bool DecodePixels(THeifContext& c) {
  if (!IEPixelsAllowed(int64_t{c.Width} * c.Height))
    return c.Fail("the " + std::to_string(c.Width) + " x " + std::to_string(c.Height) +
                  " picture needs more pixels than the limit");
  const bool deep = c.Bits > 8 && c.Params.NativePixelFormat;
  THeifPtr<heif_decoding_options> options(heif_decoding_options_alloc());
  if (!options) return c.Fail("libheif: out of memory");
  options->ignore_transformations = !c.Turn;
  options->convert_hdr_to_8bit = !deep;
  options->start_progress = StartProgress;
  options->on_progress = OnProgress;
  options->end_progress = EndProgress;
  options->progress_user_data = &c;
  const heif_chroma chroma = deep ? (c.Alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                  : (c.Alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* decoded = nullptr;
  const heif_error e = heif_decode_image(c.Handle.get(), &decoded, heif_colorspace_RGB, chroma, options.get());
  THeifPtr<const heif_image> image(decoded);
  if (e.code != heif_error_Ok) return c.Fail(e);
  if (!image) return c.Fail("libheif gave no picture");
  if (!c.Report(50)) return false;
  return StoreRows(c, *image, deep);
}

void DecodeHeif(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  THeifContext c(Bitmap, IOParams, Progress, Options);
  if (!c.Report(0) || !Open(c, Stream) || !ReadParams(c, std::max(IOParams.ImageIndex(), 0)) || Options.ParamsOnly)
    return;
  if (!Bitmap) return Abort(Progress);
  if (!DecodePixels(c)) return;
  if (IOParams.InputICCProfile_Assigned()) Bitmap->ColorProfile().Assign(IOParams.InputICCProfile());
}

int HeifFrameCount(vcl::TStream& Stream) {
  TIEStreamPositionGuard keep(Stream);
  TIEParamsOnlyRead scratch;
  THeifContext c(nullptr, scratch.Params, scratch.Progress, scratch.Options);
  return Open(c, Stream) ? static_cast<int>(c.Images.size()) : 0;
}

}  // namespace

bool ProbeHeif(const TIEProbeHead& Head) { return KindOf(Head) == TKind::Heif; }
bool ProbeAvif(const TIEProbeHead& Head) { return KindOf(Head) == TKind::Avif; }

// HEVC and AV1 skip whole blocks for a fraction of a bit: the formats bound nothing, MaxLoadPixels does.
const TIEReaderDescriptor kHeifReader{.FileType = iftHEIF,
                                      .FullName = "HEIF Image",
                                      .Extensions = "HEIC;HEIF;HIF",
                                      .Probe = ProbeHeif,
                                      .ProbeOrder = 670,
                                      .Decode = DecodeHeif,
                                      .FrameCount = HeifFrameCount,
                                      .Expansion = 0};
const TIEReaderDescriptor kAvifReader{.FileType = iftAVIF,
                                      .FullName = "AVIF Image",
                                      .Extensions = "AVIF;AVIFS",
                                      .Probe = ProbeAvif,
                                      .ProbeOrder = 660,
                                      .Decode = DecodeHeif,
                                      .FrameCount = HeifFrameCount,
                                      .Expansion = 0};

}  // namespace ie
