#include "imaging/io/ielayerread.h"

#include <exception>

#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/formats/psd.h"
#include "imaging/io/iehooks.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

TIELayerList IEReadDocumentLayers(vcl::TStream& Stream) {
  TIELayerList layers;
  try {
    if (!ProbePsd(Stream)) return layers;
    IEInstallReaderHooks();
    const TIEDecodeLimits limits(Stream, kPsdReader.Expansion);
    TIOParams params(nullptr);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    DecodePsd(Stream, nullptr, params, &layers, true, progress);
  } catch (const std::exception&) {
    layers.clear();
  }
  return layers;
}

}  // namespace ie
