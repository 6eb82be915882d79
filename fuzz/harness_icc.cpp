// A colour profile from arbitrary bytes (after two bytes choosing the row's colour spaces and the other
// profile): loading, the header texts, and one row transformed to and from it, directly and through the
// row converter with colour management on. Checks that loading keeps the bytes, that only a profile
// whose declared size fits is valid, and that a transform writes exactly the output row.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_registry.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"

namespace {

using namespace ie;

constexpr int kWidth = 17;
constexpr size_t kGuard = 16;

// Transforms one patterned row and checks that nothing past the output row was written.
void TransformRow(TIEICC& From, const TIEICC& To, TIECMSColorSpace In, TIECMSColorSpace Out) {
  std::vector<uint8_t> in(size_t{kWidth} * IECMSBytesPerPixel[In]);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> out(size_t{kWidth} * IECMSBytesPerPixel[Out] + kGuard, 0xA5);
  const bool ok = From.Transform(&To, In, Out, 0, 0, in.data(), out.data(), kWidth);
  IE_FUZZ_CHECK(!ok || (From.IsValid() && To.IsValid()));
  IE_FUZZ_CHECK(std::all_of(out.end() - kGuard, out.end(), [](uint8_t b) { return b == 0xA5; }));
}

void FuzzIcc(const uint8_t* Data, size_t Size) {
  if (Size < 2) return;
  const auto in = static_cast<TIECMSColorSpace>(Data[0] % IECMSColorSpaceCount);
  const auto out = static_cast<TIECMSColorSpace>(Data[1] % IECMSColorSpaceCount);
  TIEICC icc;
  icc.LoadFromBuffer(Data + 2, Size - 2);
  IE_FUZZ_CHECK(icc.RawLength() == Size - 2);
  IE_FUZZ_CHECK(!icc.IsValid() || icc.ProfileSize() <= icc.RawLength());
  IE_FUZZ_CHECK(icc.Description().size() < 4000 && icc.Copyright().size() < 4000);
  IE_FUZZ_CHECK(icc.InputColorSpace().empty() || icc.InputColorSpace().size() == 4);

  TIEICC other;
  switch (Data[1] / IECMSColorSpaceCount % 3) {
    case 0: other.Assign_sRGBProfile(); break;
    case 1: other.Assign_CMYKProfile(); break;
    default: other.Assign(&icc); break;
  }
  TransformRow(icc, other, in, out);
  TransformRow(other, icc, in, out);
  icc.FreeTransform();

  // The converter with this profile as the picture's input profile, then in place.
  TIOParams params(nullptr);
  params.InputICCProfile()->Assign(&icc);
  IEGlobalSettings().SetEnableCMS(true);
  std::vector<uint8_t> row(size_t{kWidth} * 6, 0x5A), result(size_t{kWidth} * IECMSBytesPerPixel[out] + kGuard, 0xA5);
  DefaultConvertColor(row.data(), in, result.data(), out, kWidth, &params);
  IE_FUZZ_CHECK(std::all_of(result.end() - kGuard, result.end(), [](uint8_t b) { return b == 0xA5; }));
  IEGlobalSettings().SetEnableCMS(false);
}

}  // namespace

IE_FUZZ_HARNESS(icc, FuzzIcc);
