// Readers that have not landed yet: each ends as an aborted load. A reader's file replaces its entry here.
#include <memory>

#include "imaging/formats/gif.h"
#include "imaging/io/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"

namespace ie {

namespace {
void Abort(TProgressRec& Progress) {
  if (Progress.Aborting) *Progress.Aborting = true;
}
}  // namespace

void DecodeGif(vcl::TStream&, TIEBitmap*, int& FrameCount, bool, std::unique_ptr<TIEMask>&, bool,
               TProgressRec& Progress, TIOParams&) {
  FrameCount = 0;
  Abort(Progress);
}

void TIEGifFrameCache::Clear() {
  MergedBmp.reset();
  MergedName.clear();
  MergedIndex = -1;
}

int IELoadGif(vcl::TStream&, const std::string&, TIEBitmap&, TIOParams&, TProgressRec& Progress, TIEGifFrameCache&,
              bool) {
  Abort(Progress);
  return 0;
}

}  // namespace ie
