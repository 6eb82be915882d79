// The TIFF directory reader and the parameters-only TIFF read over arbitrary streams.
//
// The input is the stream; its last byte picks the directory (bits 0-1) and the sub-directory (bits 2-3, 3
// meaning none). Checked: ProbeTiff restores the position and agrees with a header and a first directory
// holding width and length; the directory walk counts no more directories than the stream has bytes; every
// value, array, text and raw read of the entries (as far as a work budget goes) stays within what the stream
// holds; the parameters-only read counts the same directories as the walk and reports no size when the
// header fails.
#include <algorithm>
#include <vector>

#include "fuzz_registry.h"
#include "imaging/formats/tiff.h"
#include "imaging/formats/tiffdir.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace {

void ReadEveryValue(ie::TIETIFFIFDReader& r, int64_t StreamSize) {
  // Whole arrays, texts and raw blocks cost up to a value per byte of the stream each; a directory of many
  // entries with large counts would make the harness, not the reader, quadratic. They are read while a budget
  // of a few values per byte of input lasts, the single values always.
  auto budget = static_cast<uint64_t>(StreamSize) * 4 + 65536;
  for (int i = 0; i < r.NumTags; ++i) {
    const int tag = r.GetTagID(i);
    if (r.FindTAG(tag) != i) continue;  // a repeated tag: the first entry answers
    for (uint64_t k = 0; k < 4; ++k) r.GetItem(i, k);
    r.ReadInteger(tag, 1, -1);
    r.ReadRational(tag, 0, -1);
    r.ReadURational(tag, 2, -1);
    const uint64_t cost = std::min<uint64_t>(r.GetDataNum(i), static_cast<uint64_t>(StreamSize)) + 1;
    if (cost > budget) continue;
    budget -= cost;
    std::vector<int64_t> values;
    IE_FUZZ_CHECK(r.ReadArrayIntegers(values, tag) == values.size());
    IE_FUZZ_CHECK(values.size() <= static_cast<uint64_t>(StreamSize) + 8);
    IE_FUZZ_CHECK(r.ReadRawDataAsArrayOfByte(tag).size() <= static_cast<uint64_t>(StreamSize));
    uint64_t size = 0;
    IE_FUZZ_CHECK(r.ReadRawData(tag, size).size() == size && size < static_cast<uint64_t>(StreamSize));
    IE_FUZZ_CHECK(r.ReadString(tag, false).size() < static_cast<uint64_t>(StreamSize));
    r.ReadString(tag, true);
    r.ReadWideString(tag);
    const auto stream = r.ReadRawDataAsStream(tag);
    IE_FUZZ_CHECK(stream && stream->Position() == 0 && stream->Size() <= StreamSize);
  }
}

void FuzzTiffDir(const uint8_t* Data, size_t Size) {
  if (Size < 1) return;
  const uint8_t choice = Data[Size - 1];
  const auto size = static_cast<int64_t>(Size);
  vcl::TReadOnlyMemoryStream stream(Data, size);

  stream.SetPosition(0);
  const bool probed = ie::ProbeTiff(stream);
  IE_FUZZ_CHECK(stream.Position() == 0);

  ie::TIETIFFIFDReader r;
  r.Stream = &stream;
  int64_t first = 0;
  stream.SetPosition(0);
  const bool header = ie::ReadTiffHeader(stream, nullptr, r.LittleEndian, first, r.DataPosSize, r.IsBigTIFF);
  int count = 0;
  if (header) {
    const bool kept = r.ReadIFD(choice & 3, count, first);
    IE_FUZZ_CHECK(count >= 0 && count <= size);
    IE_FUZZ_CHECK(r.NumTags >= 0 && r.NumTags <= size / 12);
    if (kept) ReadEveryValue(r, size);
    int firstCount = 0;
    const bool firstKept = r.ReadIFD(0, firstCount, first);
    IE_FUZZ_CHECK(firstCount == count);
    if (size > 20) IE_FUZZ_CHECK(probed == (firstKept && r.FindTAG(256) >= 0 && r.FindTAG(257) >= 0));
  } else {
    IE_FUZZ_CHECK(!probed);
  }

  // The parameters-only read, and the EXIF block reader of the parameters record.
  ie::TIOParams params(nullptr);
  params.TIFF_ImageIndex = choice & 3;
  params.TIFF_SubIndex = ((choice >> 2) & 3) == 3 ? -1 : (choice >> 2) & 3;
  bool aborting = false;
  ie::TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<ie::TIEMask> alpha;
  int images = -1;
  stream.SetPosition(0);
  ie::DecodeTiff(stream, nullptr, images, params, progress, alpha, {.ParamsOnly = true, .IgnoreAlpha = true});
  IE_FUZZ_CHECK(images == (header ? count : 0));
  if (!header) IE_FUZZ_CHECK(aborting);
  ie::TIOParams exif(nullptr);
  ie::ReadTiffEXIFBlock(Data, Size, exif, nullptr);
}

}  // namespace

IE_FUZZ_HARNESS(tiffdir, FuzzTiffDir);
