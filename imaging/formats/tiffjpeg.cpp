// JPEG-compressed TIFF data, decoded by the JPEG reader core. New-style JPEG (compression 7) is a complete or
// abbreviated JPEG stream per strip or tile, its tables often kept once in JPEGTables; old-style JPEG
// (compression 6) points with JPEGInterchangeFormat at a JPEG header and keeps the entropy-coded data in
// strips, or describes its tables by offsets in tags of their own.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/codecs/jpeg.h"
#include "imaging/contract/iebufstream.h"
#include "imaging/contract/iereader.h"
#include "imaging/formats/tiff.h"
#include "imaging/formats/tiffimage.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"

namespace ie {

// What stays from one strip or tile of a picture to the next: the decoder with the tables it read from
// JPEGTables, and the parameters record the JPEG core fills (the picture's own record keeps its TIFF fields).
struct TTiffJpegState {
  std::unique_ptr<TIEGenericJPEG> Decoder;
  TIOParams Params{nullptr};
};

namespace {

constexpr int kSeparated = 5, kRGB = 2;
using Bytes = std::vector<uint8_t>;

// Copies Rows x Width pixels of Block to (Column, Row) of Target, clipped to both; the formats must agree.
bool CopyBlock(TIEBitmap& Block, TIEBitmap& Target, int Column, int Row, int Width, int Rows) {
  if (Block.PixelFormat() != Target.PixelFormat()) Block.SetPixelFormat(Target.PixelFormat());
  if (Block.PixelFormat() != Target.PixelFormat() || Target.BitCount() % 8 != 0) return false;
  const int w = std::min({Width, Block.Width(), Target.Width() - Column});
  const int h = std::min({Rows, Block.Height(), Target.Height() - Row});
  const size_t bytes = static_cast<size_t>(Target.BitCount() / 8);
  for (int y = 0; y < h; ++y)
    std::memcpy(static_cast<uint8_t*>(Target.GetScanline(Row + y)) + static_cast<size_t>(Column) * bytes,
                Block.GetScanline(y), static_cast<size_t>(w) * bytes);
  return true;
}

void SwapRedBlue(TIEBitmap& Bitmap) {
  if (Bitmap.PixelFormat() != ie24RGB) return;
  for (int y = 0; y < Bitmap.Height(); ++y) {
    auto* p = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    for (int x = 0; x < Bitmap.Width(); ++x, p += 3) std::swap(p[0], p[2]);
  }
}

// Up to Count bytes at Offset of the TIFF stream (relative to its header), appended to Out; false when the
// offset lies outside the stream.
bool Append(const TTIFFReaderContext& c, int64_t Offset, int64_t Count, Bytes& Out) {
  vcl::TStream& s = *c.MainIFD.Stream;
  const int64_t size = s.Size() - c.MainIFD.StreamBase;
  if (Offset < 0 || Offset >= size || Count < 0) return false;
  Count = std::min(Count, size - Offset);
  const size_t at = Out.size();
  Out.resize(at + static_cast<size_t>(Count));
  s.Seek(c.MainIFD.StreamBase + Offset, vcl::soBeginning);
  Out.resize(at + static_cast<size_t>(ReadUpTo(s, Out.data() + at, Count)));
  return true;
}

// Old-style JPEG as libtiff decodes it: chroma repeated, not interpolated, and YCbCr converted by the file's
// own coefficients and reference black and white where it states them (video-range files are common).
struct TOldJpegCoding {
  TYCbCrCoding YCbCr;
  bool Own = false;  // the JPEG core hands the components unconverted, the file's coding converts them
};

TOldJpegCoding OldJpegCoding(TTIFFReaderContext& c) {
  TOldJpegCoding k;
  if (c.PhotometricInterpretation == 6) k.YCbCr = ReadYCbCrCoding(c.MainIFD);
  k.Own = k.YCbCr.Own;
  return k;
}

// Rows of Block whose components were kept as they are pass the JPEG core's colour management by: the input
// profile applies here, when colour management is on.
void ApplyProfile(TIEBitmap& Block, TIOParams& Params, int Lines) {
  if (!Params.InputICCProfile_Assigned() || !IEGlobalSettings().EnableCMS() || Block.PixelFormat() != ie24RGB) return;
  const TIEConvertColorFunction convert = IEGlobalSettings().ConvertColorFunction();
  std::vector<uint8_t> line(static_cast<size_t>(Block.Width()) * 3);
  for (int y = 0; y < std::min(Lines, Block.Height()); ++y) {
    auto* row = static_cast<uint8_t*>(Block.GetScanline(y));
    std::memcpy(line.data(), row, line.size());
    convert(line.data(), iecmsBGR, row, iecmsBGR, Block.Width(), &Params);
  }
}

// The JPEG core into Block; the lines decoded, -1 when it failed. Params starts with the directory's profile
// (ICCProfile tag), which stands for the JPEG data unless the data carries its own; Applied is set when the
// pixels went through it.
int Decode(const Bytes& Data, TIEBitmap& Block, TIOParams& Params, int MaxLines, bool ReadAPP2,
           const TOldJpegCoding& Coding, bool& Applied) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  const int lines = DecodeJpeg(s, &Block,
                               {.MaxLines = MaxLines,
                                .ReadAPP2 = ReadAPP2,
                                .KeepComponents = Coding.Own,
                                .ReplicateChroma = true},
                               progress, Params);
  if (Coding.Own && Params.JPEG_ColorSpace == ioJPEG_YCbCr && Block.PixelFormat() == ie24RGB) {
    const int decoded = std::min(std::max(lines, 0), Block.Height());
    for (int y = 0; y < decoded; ++y) {
      auto* row = static_cast<uint8_t*>(Block.GetScanline(y));
      ConvertYCbCr(Coding.YCbCr, row, row, Block.Width());
    }
    ApplyProfile(Block, Params, decoded);
  }
  if (Params.InputICCProfile_Assigned() && Params.InputICCProfile()->IsTransforming()) {
    Applied = true;
    Params.InputICCProfile()->FreeTransform();
  }
  return aborting ? -lines - 1 : lines;
}

// The parameters a JPEG stream of the picture is decoded with: the directory's profile in them.
void SeedProfile(const TTIFFReaderContext& c, TIOParams& Params) {
  TIOParams& tiff = *c.RefParams;
  if (tiff.InputICCProfile_Assigned() && !tiff.InputICCProfile()->IsEmpty())
    Params.InputICCProfile()->Assign(tiff.InputICCProfile());
}

// A profile the JPEG data holds becomes the picture's unless the TIFF directory gave one.
void TakeProfile(TIOParams& From, TIOParams& To) {
  if (From.InputICCProfile_Assigned() && !From.InputICCProfile()->IsEmpty() && !To.InputICCProfile_Assigned())
    To.InputICCProfile()->Assign(From.InputICCProfile());
}

// The length of the JPEG stream at Data: segments of the markers C0..CF and DA..FE are skipped by their
// length, everything else byte by byte, up to and with the end-of-image marker or the end of the data.
size_t JpegLength(const Bytes& Data) {
  size_t i = 0;
  while (i + 1 < Data.size()) {
    if (Data[i] != 0xFF) {
      ++i;
      continue;
    }
    const uint8_t m = Data[i + 1];
    if (m == 0xD9) return i + 2;
    if ((m >= 0xC0 && m <= 0xCF) || (m >= 0xDA && m <= 0xFE)) {
      if (i + 3 >= Data.size()) break;
      i += 2 + (size_t(Data[i + 2]) << 8 | Data[i + 3]);
    } else {
      ++i;
    }
  }
  return Data.size();
}

// A JPEG stream built from the old-style tags, for files that have no JPEG header of their own: quantisation
// and Huffman tables at the offsets they give, one component per table, the data of tile 0 or of the strips.
bool BuildFromTags(const TTIFFReaderContext& c, Bytes& Out) {
  auto marker = [&](uint8_t Code, const Bytes& Body) {
    const size_t n = Body.size() + 2;
    Out.insert(Out.end(), {0xFF, Code, uint8_t(n >> 8), uint8_t(n)});
    Out.insert(Out.end(), Body.begin(), Body.end());
  };
  Out = {0xFF, 0xD8};
  marker(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0});
  int n = 0;
  for (; n < 4 && c.JPEGQTables[static_cast<size_t>(n)] > 0; ++n) {
    Bytes body = {uint8_t(n)};
    if (!Append(c, c.JPEGQTables[static_cast<size_t>(n)], 64, body) || body.size() != 65) return false;
    marker(0xDB, body);
  }
  if (n == 0) return false;
  Bytes sof = {8, uint8_t(c.ImageHeight >> 8), uint8_t(c.ImageHeight), uint8_t(c.ImageWidth >> 8),
               uint8_t(c.ImageWidth), uint8_t(n)};
  // YCbCr data is subsampled as YCbCrSubSampling says: the luma component carries the sampling factors.
  const auto& sub = c.YCbCrSubSampling;
  const bool subsampled = c.PhotometricInterpretation == 6 && n == 3 && sub[0] >= 1 && sub[0] <= 4 && sub[1] >= 1 &&
                          sub[1] <= 4;
  for (int i = 0; i < n; ++i)
    sof.insert(sof.end(), {uint8_t(i + 1), uint8_t(i == 0 && subsampled ? sub[0] << 4 | sub[1] : 0x11), uint8_t(i)});
  marker(0xC0, sof);
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < n; ++i) {
      const int64_t at = (k == 0 ? c.JPEGDCTables : c.JPEGACTables)[static_cast<size_t>(i)];
      Bytes body = {uint8_t(k << 4 | i)};
      if (!Append(c, at, 16, body) || body.size() != 17) return false;
      int values = 0;
      for (size_t j = 1; j < 17; ++j) values += body[j];
      if (!Append(c, at + 16, values, body) || body.size() != static_cast<size_t>(17 + values)) return false;
      marker(0xC4, body);
    }
  Bytes sos = {uint8_t(n)};
  for (int i = 0; i < n; ++i) sos.insert(sos.end(), {uint8_t(i + 1), uint8_t(i * 16 + i)});
  sos.insert(sos.end(), {0, 63, 0});
  marker(0xDA, sos);
  // The data of tile 0, or of every strip in turn: one stream of entropy-coded data.
  if (!c.TileOffsets.empty())
    return Append(c, c.TileOffsets[0], c.TileByteCounts.empty() ? 0 : c.TileByteCounts[0], Out) &&
           (Out.insert(Out.end(), {0xFF, 0xD9}), true);
  for (size_t i = 0; i < c.StripOffsets.size(); ++i)
    if (!Append(c, c.StripOffsets[i], i < c.StripByteCounts.size() ? c.StripByteCounts[i] : 0, Out)) return false;
  Out.insert(Out.end(), {0xFF, 0xD9});
  return true;
}

bool DecodeOldJpegStrips(TTIFFReaderContext& c, TIEBitmap& Bitmap, TProgressRec& Progress) {
  const int64_t rowsPerStrip = std::clamp<int64_t>(c.RowsPerStrip, 1, c.ImageHeight);
  Bytes header;
  if (c.JPEGInterchangeFormatLength > 0)
    Append(c, c.JPEGInterchangeFormat, c.JPEGInterchangeFormatLength, header);
  // Strips after the first repeat the marker segment at the start of strip 0 (the scan header of a picture
  // split into strips).
  Bytes first;
  if (!c.StripOffsets.empty() && Append(c, c.StripOffsets[0], 4, first) && first.size() == 4)
    Append(c, c.StripOffsets[0] + 4, (int64_t{first[2]} << 8 | first[3]) - 2, first);
  const size_t strips = std::min(c.StripOffsets.size(), c.StripByteCounts.size());
  const TOldJpegCoding coding = OldJpegCoding(c);
  TIOParams params(nullptr);
  SeedProfile(c, params);
  int last = -1;
  bool ok = true;
  for (size_t i = 0; i < strips && ok; ++i) {
    const int64_t row = static_cast<int64_t>(i) * rowsPerStrip;
    if (row >= c.ImageHeight) break;
    Bytes data = header;
    if (i > 0) data.insert(data.end(), first.begin(), first.end());
    Append(c, c.StripOffsets[i], c.StripByteCounts[i], data);
    TIEBitmap strip;
    const int lines = Decode(data, strip, params, static_cast<int>(rowsPerStrip), false, coding, c.ProfileApplied);
    // A strip that delivered more than half its rows counts as read.
    ok = lines >= 0 || -lines - 1 > rowsPerStrip / 2;
    if (ok && !strip.IsEmpty())
      ok = CopyBlock(strip, Bitmap, 0, static_cast<int>(row), static_cast<int>(c.ImageWidth),
                     static_cast<int>(rowsPerStrip));
    if (!ReportProgress(Progress, static_cast<int>(100.0 * static_cast<double>(i) / strips), last)) ok = false;
  }
  TakeProfile(params, *c.RefParams);
  return ok;
}

}  // namespace

bool DecodeTiffJpegBlock(TTIFFReaderContext& c, const uint8_t* Data, int64_t Size, TIEBitmap& Bitmap, int Column,
                         int Row, int Width, int Rows) {
  // Separate planes would each be a JPEG stream of one component; the blocks come here one plane only, so such
  // a picture is refused rather than shown as its first plane.
  if (c.PlanarConfiguration == 2 && c.SamplesPerPixel > 1) return false;
  try {
    if (c.Block == 0 || !c.jpgDecompressor) {
      c.jpgDecompressor = std::make_shared<TTiffJpegState>();
      SeedProfile(c, c.jpgDecompressor->Params);
    }
    TTiffJpegState& state = *c.jpgDecompressor;
    TIOParams& params = state.Params;
    params.NativePixelFormat = Bitmap.PixelFormat() != ie24RGB;
    const bool tables = !c.JPEGTables.empty();
    vcl::TReadOnlyMemoryStream tablesStream(c.JPEGTables.data(), static_cast<int64_t>(c.JPEGTables.size()));
    vcl::TReadOnlyMemoryStream data(Data, Size);
    // Separated inks are stored as they are; the ieCMYK row holds them inverted. A picture whose photometric
    // is RGB keeps its components as they are, whatever the JPEG data says of them.
    const bool invert = !tables || c.PhotometricInterpretation == kSeparated;
    const bool keep = tables && c.PhotometricInterpretation == kRGB;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIEBitmap block;
    ReadJpegStream(data, &block,
                   {.TablesStream = tables ? &tablesStream : nullptr,
                    .NativePixelFormat = params.NativePixelFormat,
                    .ReadAPP2 = true,
                    .InvertCMYK = invert,
                    .KeepComponents = keep},
                   progress, params, &state.Decoder);
    TakeProfile(params, *c.RefParams);
    if (aborting) return false;
    if (keep) {
      SwapRedBlue(block);
      ApplyProfile(block, params, block.Height());
    }
    if (params.InputICCProfile_Assigned() && params.InputICCProfile()->IsTransforming()) c.ProfileApplied = true;
    return CopyBlock(block, Bitmap, Column, Row, Width, Rows);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The picture's size comes from the JPEG header where there is one (EXIF thumbnails often state none in
// their directory); strips and tag-built streams need the directory's.
bool DecodeTiffOldJpeg(TTIFFReaderContext& c, TIEBitmap& Bitmap, TProgressRec& Progress) {
  const bool sized = c.ImageWidth > 0 && c.ImageHeight > 0 && c.ImageWidth <= 65535 && c.ImageHeight <= 65535;
  try {
    const bool tables = c.JPEGQTables[0] > 0 && c.JPEGDCTables[0] > 0 && c.JPEGACTables[0] > 0;
    const bool header = c.JPEGInterchangeFormat != 0;
    if (!c.StripByteCounts.empty() && (header || !tables))
      return sized && Bitmap.Allocate(static_cast<int>(c.ImageWidth), static_cast<int>(c.ImageHeight), ie24RGB) &&
             DecodeOldJpegStrips(c, Bitmap, Progress);
    Bytes data;
    if (!header && tables && (!c.TileOffsets.empty() || !c.StripOffsets.empty())) {
      if (!sized || !BuildFromTags(c, data)) return false;
    } else {
      const int64_t start = c.JPEGInterchangeFormat != 0 ? c.JPEGInterchangeFormat
                            : c.StripOffsets.empty()      ? -1
                                                          : c.StripOffsets[0];
      if (!Append(c, start, c.MainIFD.Stream->Size(), data)) return false;
      data.resize(JpegLength(data));
    }
    TIOParams params(nullptr);
    SeedProfile(c, params);
    bool ok = Decode(data, Bitmap, params, -1, true, OldJpegCoding(c), c.ProfileApplied) >= 0;
    TakeProfile(params, *c.RefParams);
    // A JPEG of another size than the directory states is cut or padded to the directory's size, which the
    // parameters report.
    if (ok && sized && (Bitmap.Width() != c.ImageWidth || Bitmap.Height() != c.ImageHeight)) {
      TIEBitmap decoded(&Bitmap);
      ok = Bitmap.Allocate(static_cast<int>(c.ImageWidth), static_cast<int>(c.ImageHeight), ie24RGB, 0.0) &&
           CopyBlock(decoded, Bitmap, 0, 0, Bitmap.Width(), Bitmap.Height());
    }
    return ok;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace ie
