// The scratch state of a parameters-only read that a reader runs for itself (to count frames, say): a record,
// progress with its own abort flag, and the options asking for parameters only.
#pragma once
#include "imaging/contract/iereader.h"
#include "imaging/model/ieparams.h"

namespace ie {

struct TIEParamsOnlyRead {
  TIOParams Params{nullptr};
  bool Aborting = false;
  TProgressRec Progress;
  const TIEReadOptions Options{.ParamsOnly = true};

  TIEParamsOnlyRead() { Progress.Aborting = &Aborting; }
  TIEParamsOnlyRead(const TIEParamsOnlyRead&) = delete;
  TIEParamsOnlyRead& operator=(const TIEParamsOnlyRead&) = delete;
};

}  // namespace ie
