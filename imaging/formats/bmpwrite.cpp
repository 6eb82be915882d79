/*
 * Turns a decoded picture into a complete BMP byte stream, reached through the writer descriptor
 * at the end. The encoder fixes the layout and total size first, since the header states both,
 * then sends header and palette as one block, followed by the rows one at a time. Each row is
 * fetched, reshaped to the output channel count, reduced to 8 bits and swapped to file order. A
 * failed write or progress call ends the job with false, leaving whatever was already sent in the
 * sink.
 */
#include "imaging/formats/bmpwrite.h"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "imaging/contract/iewriter.h"
#include "imaging/model/iedump.h"
#include "imaging/model/ieparams.h"

namespace ie {

namespace {

// Low byte first, whatever the host's byte order: 0x1234 is stored as 34 12.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Grey pictures as 8 bits with a grey palette, colours as 24 bits, pictures with alpha as 32 bits with a
// version 4 header whose masks say where alpha is. Rows go bottom-up, padded to 4 bytes.
bool EncodeBmp(const TIEWritePicture& Picture, const TIEWriteOptions&, TIEWriteSink& Out, TProgressRec& Progress,
               std::string& Reason) {
  TIEDumpRows rows(Picture.Bitmap);
  if (rows.Empty()) return IEWriteFailed(Reason, "the picture is empty");
  const int inChannels = rows.Channels();
  // An even channel count means alpha is present, so grey with alpha (2) also widens to 4.
  const int channels = inChannels % 2 == 0 ? 4 : inChannels == 1 ? 1 : 3;
  const uint32_t infoSize = channels == 4 ? 108 : 40, paletteSize = channels == 1 ? 1024 : 0;
  const uint64_t width = static_cast<uint64_t>(rows.Width());
  // Rounds up to a multiple of 4: 5 pixels of 3 channels take 15 bytes, giving a stride of 16.
  const uint64_t stride = (width * static_cast<uint64_t>(channels) + 3) / 4 * 4;
  const uint64_t dataOffset = 14 + infoSize + paletteSize;
  const uint64_t fileSize = dataOffset + stride * static_cast<uint64_t>(rows.Height());
  if (fileSize > UINT32_MAX) return IEWriteFailed(Reason, "too large for a BMP file (4 GiB at most)");
  // Only a resolution the file stated is written.
  auto perMetre = [](int dpi) { return static_cast<uint32_t>(dpi > 0 ? std::lround(dpi / 0.0254) : 0); };

  std::vector<uint8_t> h;
  h.push_back('B');
  h.push_back('M');
  Put32(h, static_cast<uint32_t>(fileSize));
  Put32(h, 0);
  Put32(h, static_cast<uint32_t>(dataOffset));
  Put32(h, infoSize);
  Put32(h, static_cast<uint32_t>(rows.Width()));
  // A positive height declares bottom-up rows, so it must agree with the direction of the row
  // loop.
  Put32(h, static_cast<uint32_t>(rows.Height()));
  Put16(h, 1);
  Put16(h, static_cast<uint16_t>(channels * 8));
  Put32(h, channels == 4 ? 3 : 0);  // BI_BITFIELDS or BI_RGB
  Put32(h, static_cast<uint32_t>(fileSize - dataOffset));
  Put32(h, perMetre(Picture.Params.DpiX()));
  Put32(h, perMetre(Picture.Params.DpiY()));
  Put32(h, channels == 1 ? 256 : 0);
  Put32(h, 0);
  if (channels == 4) {
    for (uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) Put32(h, mask);
    Put32(h, 0x73524742);             // 'sRGB'
    // Completes the 108 bytes promised by infoSize: 40 + 16 for masks + 4 for the colour space +
    // 48 here.
    h.resize(h.size() + 36 + 12, 0);  // end points and gamma, unused with sRGB
  }
  for (uint32_t i = 0; i < paletteSize / 4; ++i) Put32(h, i * 0x010101u);
  if (!Out.Write(h.data(), h.size())) return IEWriteFailed(Reason, Out.Error());

  const size_t bytes = static_cast<size_t>(rows.BitDepth() / 8), samples = width * static_cast<size_t>(channels);
  // The padding bytes of line stay zero because the loop overwrites only the first samples bytes.
  std::vector<uint8_t> row(rows.RowBytes()), shaped(samples * bytes), line(stride, 0);
  int last = -1;
  for (int y = rows.Height() - 1; y >= 0; --y) {
    if (!IEWriteProgress(Progress, rows.Height() - 1 - y, rows.Height(), last, Reason)) return false;
    rows.Row(y, row.data());
    IEReshapeRow(row.data(), inChannels, rows.BitDepth(), width, shaped.data(), channels);
    for (size_t i = 0; i < samples; ++i) {
      uint8_t v = shaped[i];
      if (bytes == 2) {
        uint16_t s;
        std::memcpy(&s, &shaped[2 * i], 2);
        // Rounds to the nearest of 256 levels: 128 gives 0, 129 gives 1 and 65535 gives 255.
        v = static_cast<uint8_t>((s + 128u) / 257u);
      }
      line[i] = v;
    }
    if (channels >= 3)  // RGB(A) to the file's BGR(A)
      for (size_t x = 0; x < width; ++x) std::swap(line[x * channels], line[x * channels + 2]);
    if (!Out.Write(line.data(), line.size())) return IEWriteFailed(Reason, Out.Error());
  }
  return IEWriteProgress(Progress, 1, 1, last, Reason);
}

}  // namespace

const TIEWriterDescriptor kBmpWriter{.FileType = iftBMP, .Name = "bmp", .Extensions = "bmp;dib", .Encode = EncodeBmp};

}  // namespace ie
