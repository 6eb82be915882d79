#include "imaging/io/iehooks.h"

#include "imaging/formats/ico.h"
#include "imaging/formats/tiff.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"

namespace ie {

void IEInstallReaderHooks() {
  static const bool installed =
      (IESetEXIFBlockReader(&ReadTiffEXIFBlock), IESetIconDecoder(&DecodeIconForBitmap), true);
  (void)installed;
}

}  // namespace ie
