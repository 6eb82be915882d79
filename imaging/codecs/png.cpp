#include "imaging/codecs/png.h"

#include <algorithm>

#include "imaging/contract/iebufstream.h"
#include "imaging/model/iesettings.h"

namespace ie {

bool ProbePng(vcl::TStream& Stream) {
  const TIEImagingEngine engine = IEGlobalSettings().PNGEngine();
  if (engine == ieenWIC || engine == ieenNone) return false;
  try {
    if (Stream.Size() <= 8) return false;
    // Only the first 4 of the 8 signature bytes are compared, as the decoder's own check does.
    static constexpr uint8_t signature[4] = {0x89, 'P', 'N', 'G'};
    const auto bytes = PeekStream(Stream, 8);
    return bytes.size() == 8 && std::equal(signature, signature + 4, bytes.begin());
  } catch (...) {
    return false;
  }
}

}  // namespace ie
