// The JPEG XL writer over libjxl: lossless (every sample, 8 or 16 bits, alpha) or lossy at a distance from
// the quality as cjxl maps it; the ICC profile as the colour encoding (sRGB without one), EXIF and XMP in
// their boxes. libjxl's encoder of this version takes the picture as one buffer: the rows are put into it,
// the one copy it needs.
#include "imaging/codecs/jxlwrite.h"

#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/contract/iewriter.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"

namespace ie {

namespace {

// cjxl's mapping of a quality to a Butteraugli distance: 100 lossless-like 0.1, 90 the default 1.0.
float DistanceOf(int Quality) {
  // Quality 90 gives 0.1 + 10 * 0.09 = 1.0, and 30 gives 0.1 + 70 * 0.09 = 6.4.
  if (Quality >= 30) return 0.1f + static_cast<float>(100 - Quality) * 0.09f;
  // Below 30 the distance grows exponentially: quality 10 gives 6.4 + 2.5^4 / 6.25, about 12.65.
  return static_cast<float>(6.4 + std::pow(2.5, (30 - Quality) / 5.0) / 6.25);
}

// The order of calls matters to libjxl: basic info, then colour encoding, then the frame, and
// output is drawn only after the input is closed.
bool EncodeJxl(const TIEWritePicture& Picture, const TIEWriteOptions& Options, TIEWriteSink& Out, TProgressRec& Progress,
               std::string& Reason) {
  TIEWriteRows rows(Picture.Bitmap, Options.Depth);
  if (rows.Empty()) return IEWriteFailed(Reason, "the picture is empty");
  int last = -1;
  const int width = rows.Width(), height = rows.Height(), channels = rows.Channels(), depth = rows.BitDepth();
  // An even count carries alpha: 2 is grey with alpha, 4 is RGB with alpha.
  const bool alpha = channels % 2 == 0;

  std::unique_ptr<JxlEncoder, decltype(&JxlEncoderDestroy)> encoder(JxlEncoderCreate(nullptr), JxlEncoderDestroy);
  std::unique_ptr<void, decltype(&JxlThreadParallelRunnerDestroy)> runner(
      JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()),
      JxlThreadParallelRunnerDestroy);
  if (!encoder || !runner) return IEWriteFailed(Reason, "out of memory");
  if (JxlEncoderSetParallelRunner(encoder.get(), JxlThreadParallelRunner, runner.get()) != JXL_ENC_SUCCESS)
    return IEWriteFailed(Reason, "libjxl refused its threads");
  const TIEWriteMetadata metadata = IEWriteMetadataOf(Picture.Params, Options);
  const bool boxes = !metadata.EXIF.empty() || !metadata.XMP.empty();
  // Boxes put the code stream in a container, so they are enabled only when there is EXIF or XMP
  // to store.
  if (boxes && JxlEncoderUseBoxes(encoder.get()) != JXL_ENC_SUCCESS) return IEWriteFailed(Reason, "libjxl refused metadata boxes");

  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = static_cast<uint32_t>(width);
  info.ysize = static_cast<uint32_t>(height);
  info.bits_per_sample = static_cast<uint32_t>(depth);
  info.num_color_channels = channels <= 2 ? 1 : 3;
  if (alpha) {
    info.num_extra_channels = 1;
    info.alpha_bits = static_cast<uint32_t>(depth);
  }
  // Without the original profile libjxl codes the colours in XYB, which cannot return every sample
  // exactly.
  info.uses_original_profile = Options.Lossless ? JXL_TRUE : JXL_FALSE;
  if (JxlEncoderSetBasicInfo(encoder.get(), &info) != JXL_ENC_SUCCESS)
    return IEWriteFailed(Reason, "JPEG XL cannot hold this picture (" + std::to_string(width) + " x " + std::to_string(height) + ")");
  // A profile libjxl rejects does not fail the write: the flag stays false and the picture is
  // described as sRGB or its grey counterpart.
  bool coloured = false;
  if (!metadata.ICC.empty())
    coloured = JxlEncoderSetICCProfile(encoder.get(), metadata.ICC.data(), metadata.ICC.size()) == JXL_ENC_SUCCESS;
  if (!coloured) {
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, channels <= 2 ? JXL_TRUE : JXL_FALSE);
    if (JxlEncoderSetColorEncoding(encoder.get(), &srgb) != JXL_ENC_SUCCESS)
      return IEWriteFailed(Reason, "libjxl refused the colour encoding");
  }
  // Empty metadata counts as success and adds no box.
  auto box = [&](const char* Type, const std::vector<uint8_t>& Bytes) {
    return Bytes.empty() || JxlEncoderAddBox(encoder.get(), Type, Bytes.data(), Bytes.size(), JXL_FALSE) == JXL_ENC_SUCCESS;
  };
  std::vector<uint8_t> exif;
  if (!metadata.EXIF.empty()) {
    // A 100-byte block makes a 104-byte box whose first four bytes stay zero, an offset of 0, so
    // KeepBox in jxl.cpp finds the block right behind them.
    exif.resize(4 + metadata.EXIF.size(), 0);  // the offset of the TIFF header in the box, then the block
    std::copy(metadata.EXIF.begin(), metadata.EXIF.end(), exif.begin() + 4);
  }
  const std::vector<uint8_t> xmp(metadata.XMP.begin(), metadata.XMP.end());
  if (!box("Exif", exif) || !box("xml ", xmp))
    return IEWriteFailed(Reason, "libjxl refused a metadata box");
  if (boxes) JxlEncoderCloseBoxes(encoder.get());

  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
  if (!settings) return IEWriteFailed(Reason, "out of memory");
  // A lossy write with a quality of 0 or less takes distance 1.0, the same as quality 90.
  if (Options.Lossless) {
    if (JxlEncoderSetFrameLossless(settings, JXL_TRUE) != JXL_ENC_SUCCESS) return IEWriteFailed(Reason, "libjxl refused lossless");
  } else if (JxlEncoderSetFrameDistance(settings, Options.Quality > 0 ? DistanceOf(Options.Quality) : 1.0f) !=
             JXL_ENC_SUCCESS) {
    return IEWriteFailed(Reason, "libjxl refused the distance");
  }

  std::vector<uint8_t> pixels;
  try {
    pixels.resize(rows.RowBytes() * static_cast<size_t>(height));
  } catch (const std::bad_alloc&) {
    return IEWriteFailed(Reason, "out of memory");
  }
  for (int y = 0; y < height; ++y) {
    // Copying rows counts as the first fifth of the work: row 500 of 1000 is 500 of 5000, or 10
    // percent.
    if (!IEWriteProgress(Progress, y, 5LL * height, last, Reason)) return false;
    rows.Row(y, pixels.data() + rows.RowBytes() * static_cast<size_t>(y));
  }
  // The final 0 asks for no row alignment, matching the rows packed RowBytes apart in the buffer.
  const JxlPixelFormat format{static_cast<uint32_t>(channels), depth == 16 ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                              JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()) != JXL_ENC_SUCCESS)
    return IEWriteFailed(Reason, "libjxl refused the picture");
  // Tells libjxl that no further frame follows, so it can finish the file instead of waiting for
  // more.
  JxlEncoderCloseInput(encoder.get());
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    // Every pass offers the whole buffer again; with 1536 of its 65536 bytes left over, 64000 were
    // produced.
    uint8_t* next = buffer.data();
    size_t room = buffer.size();
    const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder.get(), &next, &room);
    const size_t produced = buffer.size() - room;
    // Written before the status is examined, because the pass that reports success can also
    // deliver the last bytes.
    if (produced && !Out.Write(buffer.data(), produced)) return IEWriteFailed(Reason, Out.Error());
    if (status == JXL_ENC_SUCCESS) break;
    if (status != JXL_ENC_NEED_MORE_OUTPUT) return IEWriteFailed(Reason, "the JPEG XL encoder failed");
    // The value stays at four fifths while output is drained; the call still lets the write stop
    // between pieces.
    if (!IEWriteProgress(Progress, 4, 5, last, Reason)) return false;
  }
  return IEWriteProgress(Progress, 1, 1, last, Reason);
}

}  // namespace

// The extern declaration in jxlwrite.h gives this constant external linkage; without that include
// it would be local to this source.
const TIEWriterDescriptor kJxlWriter{.FileType = iftJXL, .Name = "jxl", .Extensions = "jxl", .Encode = EncodeJxl};

}  // namespace ie
