/*
 * Gives the writers byte sinks, row conversion to a wanted depth and channel count, metadata taken
 * from the parameters, and failure and progress reporting. A sink keeps its first error and
 * refuses every later call, so a writer can look at Error() once after a series of writes. Samples
 * of 16 bits stay in host order and are moved with memcpy, because the byte buffers need not be
 * aligned for them.
 */
#include "imaging/contract/iewriter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "imaging/model/iecolor.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {

bool TIEMemorySink::Write(const void* Data, size_t Size) {
  if (!fError.empty()) return false;
  try {
    const auto* p = static_cast<const uint8_t*>(Data);
    // An insertion at the end that finds no memory leaves Bytes unchanged, so Position() never
    // counts part of a write.
    Bytes.insert(Bytes.end(), p, p + Size);
  } catch (const std::bad_alloc&) {
    fError = "out of memory";
    return false;
  }
  return true;
}

bool TIEMemorySink::Overwrite(uint64_t Offset, const void* Data, size_t Size) {
  if (!fError.empty()) return false;
  // Subtracting instead of adding Offset and Size avoids a wrapped sum, and the first test keeps
  // the subtraction from going below zero. With 10 bytes held, 4 bytes at offset 8 are refused
  // because 4 > 2.
  if (Offset > Bytes.size() || Size > Bytes.size() - Offset) {
    fError = "overwrite past the end of the output";
    return false;
  }
  std::memcpy(Bytes.data() + Offset, Data, Size);
  return true;
}

// Offsets count from the position found here, so data already in front of it in the stream stays
// out of reach of Overwrite.
TIEStreamSink::TIEStreamSink(vcl::TStream& Stream) : fStream(Stream), fStart(Stream.Position()) {}

bool TIEStreamSink::Write(const void* Data, size_t Size) {
  if (!fError.empty()) return false;
  try {
    fStream.WriteBuffer(Data, static_cast<int64_t>(Size));
    // Counted only once WriteBuffer has returned, so a failed write does not move Position().
    fWritten += Size;
    return true;
  } catch (const vcl::Exception& e) {
    fError = e.Message();
  } catch (const std::exception& e) {
    fError = e.what();
  }
  return false;
}

bool TIEStreamSink::Overwrite(uint64_t Offset, const void* Data, size_t Size) {
  if (!fError.empty()) return false;
  if (Offset > fWritten || Size > fWritten - Offset) {
    fError = "overwrite past the end of the output";
    return false;
  }
  try {
    fStream.SetPosition(fStart + static_cast<int64_t>(Offset));
    fStream.WriteBuffer(Data, static_cast<int64_t>(Size));
    // Back to the end of the output, or the next Write would land in the middle of it. If an
    // exception skips this step, the recorded error blocks further writes.
    fStream.SetPosition(fStart + static_cast<int64_t>(fWritten));
    return true;
  } catch (const vcl::Exception& e) {
    fError = e.Message();
  } catch (const std::exception& e) {
    fError = e.what();
  }
  return false;
}

// In and Out must not overlap when OutChannels exceeds InChannels, since the writes would overtake
// the samples still to be read.
void IEReshapeRow(const uint8_t* In, int InChannels, int BitDepth, size_t Width, uint8_t* Out, int OutChannels) {
  const size_t ci = static_cast<size_t>(InChannels), co = static_cast<size_t>(OutChannels);
  // Among 1 to 4 channels the even counts carry alpha, as the last sample of each pixel.
  const bool grey = InChannels <= 2, alpha = InChannels % 2 == 0;
  const TIEGreyWeights weights = IEGreyWeights();
  auto get = [&](size_t x, size_t k) -> unsigned {
    if (BitDepth == 16) {
      uint16_t v;
      std::memcpy(&v, In + (x * ci + k) * 2, 2);
      return v;
    }
    return In[x * ci + k];
  };
  auto put = [&](size_t x, size_t k, unsigned v) {
    if (BitDepth == 16) {
      const auto s = static_cast<uint16_t>(v);
      std::memcpy(Out + (x * co + k) * 2, &s, 2);
    } else {
      Out[x * co + k] = static_cast<uint8_t>(v);
    }
  };
  const unsigned opaque = BitDepth == 16 ? 65535 : 255;
  for (size_t x = 0; x < Width; ++x) {
    unsigned r, g, b;
    if (grey) {
      r = g = b = get(x, 0);
    } else {
      r = get(x, 0);
      g = get(x, 1);
      b = get(x, 2);
    }
    if (co <= 2) {
      // Grey input passes through unweighted; the weights fetched above serve the 8-bit formula
      // only.
      put(x, 0, grey ? r : BitDepth == 16 ? IEGrey16(r, g, b) : IEGrey8(r, g, b, weights));
      if (co == 2) put(x, 1, alpha ? get(x, ci - 1) : opaque);
    } else {
      put(x, 0, r);
      put(x, 1, g);
      put(x, 2, b);
      if (co == 4) put(x, 3, alpha ? get(x, ci - 1) : opaque);
    }
  }
}

TIEWriteRows::TIEWriteRows(TIEBitmap& Bitmap, int Depth) : fRows(Bitmap) {
  fDepth = Depth == 8 || Depth == 16 ? Depth : fRows.BitDepth();
  // Bytes to samples, then to bytes at the new depth: a 16-bit row of 600 bytes asked for at 8
  // bits takes 600 / 2 * 1 = 300.
  fRowBytes = fRows.RowBytes() / static_cast<size_t>(fRows.BitDepth() / 8) * static_cast<size_t>(fDepth / 8);
  // The scratch row holds the picture's own depth. It stays empty when no conversion is needed,
  // which is what Row tests.
  if (fDepth != fRows.BitDepth()) fScratch.resize(fRows.RowBytes());
}

void TIEWriteRows::Row(int Y, uint8_t* Out) {
  if (fScratch.empty()) return fRows.Row(Y, Out);
  fRows.Row(Y, fScratch.data());
  const size_t samples = fRowBytes / static_cast<size_t>(fDepth / 8);
  if (fDepth == 8) {  // 16 to 8 bits, rounded
    for (size_t i = 0; i < samples; ++i) {
      uint16_t s;
      std::memcpy(&s, &fScratch[2 * i], 2);
      // 65535 is 255 * 257, so dividing by 257 maps the full range: 128 gives 0, 129 gives 1 and
      // 65535 gives 255.
      Out[i] = static_cast<uint8_t>((s + 128u) / 257u);
    }
  } else {
    for (size_t i = 0; i < samples; ++i) {
      // Multiplying by 257 repeats the byte in both halves, 0xAB becoming 0xABAB, so 255 reaches
      // 65535 exactly.
      const auto s = static_cast<uint16_t>(fScratch[i] * 257u);
      std::memcpy(Out + 2 * i, &s, 2);
    }
  }
}

namespace {

// Sets the Orientation entry (a SHORT in the first directory) of an EXIF block's TIFF structure, where it has one.
void SetExifOrientation(std::vector<uint8_t>& Tiff, int Orientation) {
  if (Tiff.size() < 8 || Orientation < 1 || Orientation > 8) return;
  const bool little = Tiff[0] == 'I';
  auto get = [&](size_t At, int Bytes) {
    uint32_t v = 0;
    for (int i = 0; i < Bytes; ++i) v |= static_cast<uint32_t>(Tiff[At + (little ? i : Bytes - 1 - i)]) << (8 * i);
    return v;
  };
  const uint32_t ifd = get(4, 4);
  // The size is at least 8 here, so the subtraction cannot wrap; the two bytes kept free are those
  // of the entry count.
  if (ifd > Tiff.size() - 2) return;
  const uint32_t count = get(ifd, 2);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = ifd + 2 + static_cast<size_t>(i) * 12;
    // A count that promises more entries than the block holds ends the search here, with the block
    // unchanged.
    if (entry + 12 > Tiff.size()) return;
    if (get(entry, 2) != 0x112 || get(entry + 2, 2) != 3 || get(entry + 4, 4) != 1) continue;
    // A SHORT sits in the first two bytes of the four-byte value field: orientation 6 is stored as
    // 06 00 in little-endian order and 00 06 in big-endian.
    Tiff[entry + 8] = static_cast<uint8_t>(little ? Orientation : 0);
    Tiff[entry + 9] = static_cast<uint8_t>(little ? 0 : Orientation);
    return;
  }
}

}  // namespace

TIEWriteMetadata IEWriteMetadataOf(TIOParams& Params, const TIEWriteOptions& Options) {
  TIEWriteMetadata m;
  if (!Options.Metadata) return m;
  // A profile that the load applied (the rows are sRGB now) describes them no longer.
  if (Params.InputICCProfile_Assigned() && !Params.InputICCProfile()->IsEmpty() && !Params.InputICCProfile()->IsApplied()) {
    const TIEICC& icc = *Params.InputICCProfile();
    m.ICC.assign(icc.Raw(), icc.Raw() + icc.RawLength());
  }
  m.XMP = Params.XMP_Info();
  // The block the reader kept; else one that a caller put among the JPEG markers.
  m.EXIF = Params.EXIF_Block;
  // The loop runs only while no block is found, so the reader's block wins, then the first marker
  // that fits.
  for (int i = 0; m.EXIF.empty() && i < Params.JPEG_MarkerList.Count(); ++i) {
    const uint8_t* data = Params.JPEG_MarkerList.MarkerData(i);
    const size_t length = Params.JPEG_MarkerList.MarkerLength(i);
    // APP1 markers also carry XMP, hence the comparison with the EXIF header. The length test
    // comes first, so that the comparison and the copy stay within the marker: 6 header bytes, 8
    // of TIFF header and at least one more.
    if (Params.JPEG_MarkerList.MarkerType(i) == 0xE1 && length > 14 && std::memcmp(data, "Exif\0\0", 6) == 0)
      m.EXIF.assign(data + 6, data + length);
  }
  // The block says how the rows stand: as the parameters now say (upright once a load turned them).
  if (!m.EXIF.empty()) SetExifOrientation(m.EXIF, Params.EXIF_Orientation());
  return m;
}

bool IEWriteFailed(std::string& Reason, std::string Text) {
  Reason = std::move(Text);
  return false;
}

bool IEWriteProgress(TProgressRec& Progress, int64_t Done, int64_t Total, int& LastPercent, std::string& Reason) {
  // Division truncates, so 100 appears only when all is done: 1511 of 1512 rows give 99. An empty
  // total counts as finished.
  const int percent = Total > 0 ? static_cast<int>(Done * 100 / Total) : 100;
  if (ReportProgress(Progress, percent, LastPercent)) return true;
  Reason = "stopped by the caller";
  return false;
}

}  // namespace ie
