// Content detection and the buffered read stream over arbitrary bytes.
//
// Detection must answer a known format, be repeatable, agree with the format's own content test and put the
// stream back where it was. The buffered stream is driven by a sequence of reads and seeks taken from the
// input and compared with a model of its rules over the plain bytes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_registry.h"
#include "imaging/codecs/png.h"
#include "imaging/formats/ico.h"
#include "imaging/formats/pcx.h"
#include "imaging/formats/psd.h"
#include "imaging/formats/pxm.h"
#include "imaging/formats/tga.h"
#include "imaging/formats/tiffdir.h"
#include "imaging/contract/iebufstream.h"
#include "imaging/io/ieformats.h"
#include "platform/core/streams.h"

namespace {

using namespace ie;

struct TProbe {
  TIOFileType Type;
  bool (*Test)(vcl::TStream&);
};
constexpr TProbe kProbes[] = {{iftTIFF, ProbeTiff}, {iftPNG, ProbePng}, {iftICO, ProbeIco}, {iftCUR, ProbeCur},
                              {iftTGA, ProbeTga},   {iftPXM, ProbePxm}, {iftDCX, ProbeDcx}, {iftPSD, ProbePsd}};

void CheckDetection(const uint8_t* Data, size_t Size) {
  vcl::TReadOnlyMemoryStream s(Data, static_cast<int64_t>(Size));
  const TIOFileType type = DetectStreamFileType(s);
  IE_FUZZ_CHECK(s.Position() == 0);
  // Only HD Photo and AVI are recognised without having an entry of their own.
  IE_FUZZ_CHECK(type == iftNone || type == iftHDP || type == iftAVI || FormatInfoOfType(type) != nullptr);
  IE_FUZZ_CHECK(DetectStreamFileType(s) == type);
  for (const TProbe& p : kProbes) {
    const bool accepted = p.Test(s);
    IE_FUZZ_CHECK(s.Position() == 0);
    // TIFF can also come from the stream header, so only the probes that alone decide their type are checked.
    if (type == p.Type && p.Type != iftTIFF) IE_FUZZ_CHECK(accepted);
  }
  // From an inner position, as for pictures embedded in larger streams.
  const int64_t start = Size > 0 ? Data[0] % static_cast<int64_t>(Size + 1) : 0;
  s.SetPosition(start);
  DetectStreamFileType(s);
  IE_FUZZ_CHECK(s.Position() == start);
  for (const TProbe& p : kProbes) {
    p.Test(s);
    IE_FUZZ_CHECK(s.Position() == start);
  }
}

// What the buffered stream must do, computed over the plain bytes.
class TBufferedModel {
 public:
  TBufferedModel(int64_t Size, int64_t Start, bool Buffered, bool Relative)
      : fSize(Size), fPos(Start), fBuffered(Buffered), fBase(Buffered && Relative ? Start : 0) {}

  // Bytes that a read of Count delivers from the current position, which it advances.
  int64_t Read(int64_t Count) {
    fOver = fBuffered ? Count > fSize - fPos : fOver;
    const int64_t n = std::clamp<int64_t>(std::min(Count, fSize - fPos), 0, INT64_MAX);
    fLastReadFrom = fPos;
    fPos += n;
    return n;
  }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) {
    int64_t target;
    if (!fBuffered) {
      // The wrapped memory stream: positions past the end are kept, those before the start clamp to 0.
      target = Origin == vcl::soBeginning ? Offset : (Origin == vcl::soCurrent ? fPos : fSize) + Offset;
      fPos = std::max<int64_t>(target, 0);
      return fPos;
    }
    target = Origin == vcl::soBeginning ? fBase + Offset
             : Origin == vcl::soCurrent ? fPos + Offset
                                        : fSize - (Offset < 0 ? -Offset : Offset);
    target = std::max<int64_t>(target, 0);
    fOver = target >= fSize;
    fPos = std::min(target, fSize);
    return fPos - fBase;
  }
  int64_t Position() const { return fPos; }
  int64_t LastReadFrom() const { return fLastReadFrom; }
  bool Over() const { return fOver; }

 private:
  int64_t fSize, fPos;
  bool fBuffered;
  int64_t fBase;
  bool fOver = false;
  int64_t fLastReadFrom = 0;
};

void CheckBufferedStream(const uint8_t* Data, size_t Size) {
  if (Size < 3) return;
  const int bufferSize = Data[0] % 70;  // 0: unbuffered
  const int64_t start = Data[1] % static_cast<int64_t>(Size + 1);
  const bool relative = Data[2] & 1;
  vcl::TReadOnlyMemoryStream plain(Data, static_cast<int64_t>(Size));
  plain.SetPosition(start);
  TBufferedModel model(static_cast<int64_t>(Size), start, bufferSize > 0, relative);
  {
    TIEBufferedReadStream s(&plain, bufferSize, relative);
    std::vector<uint8_t> out(300);
    size_t i = 3;
    for (int op = 0; op < 256 && i + 2 < Size; ++op, i += 3) {
      const int16_t arg = static_cast<int16_t>(Data[i + 1] | (Data[i + 2] << 8));
      switch (Data[i] % 4) {
        case 0: {
          const int64_t count = arg % 300;
          const int64_t n = s.Read(out.data(), count);
          IE_FUZZ_CHECK(n == model.Read(count));
          IE_FUZZ_CHECK(n == 0 || std::memcmp(out.data(), Data + model.LastReadFrom(), static_cast<size_t>(n)) == 0);
          break;
        }
        case 1: IE_FUZZ_CHECK(s.Seek(arg, vcl::soBeginning) == model.Seek(arg, vcl::soBeginning)); break;
        case 2: IE_FUZZ_CHECK(s.Seek(arg, vcl::soCurrent) == model.Seek(arg, vcl::soCurrent)); break;
        default: IE_FUZZ_CHECK(s.Seek(arg, vcl::soEnd) == model.Seek(arg, vcl::soEnd)); break;
      }
      if (bufferSize > 0) IE_FUZZ_CHECK(s.OverPosition() == model.Over());
    }
  }
  IE_FUZZ_CHECK(plain.Position() == model.Position());
}

void FuzzDetect(const uint8_t* Data, size_t Size) {
  CheckDetection(Data, Size);
  CheckBufferedStream(Data, Size);
}

}  // namespace

IE_FUZZ_HARNESS(detect, FuzzDetect);
