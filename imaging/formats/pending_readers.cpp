// Readers that have not landed yet: each ends as an aborted load. A reader's file replaces its entry here.
#include <memory>

#include "imaging/formats/gif.h"
#include "imaging/formats/pcx.h"
#include "imaging/formats/pxm.h"
#include "imaging/formats/tga.h"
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

void DecodePxm(vcl::TStream&, TIEBitmap*, TIOParams&, bool, TProgressRec& Progress) { Abort(Progress); }
void DecodeWbmp(vcl::TStream&, TIEBitmap*, TIOParams&, bool, TProgressRec& Progress) { Abort(Progress); }
void DecodePcx(vcl::TStream&, TIEBitmap*, TIOParams&, bool, TProgressRec& Progress, int64_t) { Abort(Progress); }
void DecodeDcx(vcl::TStream&, TIEBitmap*, TIOParams&, bool, TProgressRec& Progress) { Abort(Progress); }
void DecodeTga(vcl::TStream&, TIEBitmap*, TIOParams&, bool, std::unique_ptr<TIEMask>&, bool, TProgressRec& Progress) {
  Abort(Progress);
}

}  // namespace ie
