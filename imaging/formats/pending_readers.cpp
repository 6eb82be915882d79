// Readers that have not landed yet: each ends as an aborted load. A reader's file replaces its entry here.
#include <memory>

#include "imaging/io/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"

namespace ie {

namespace {
void Abort(TProgressRec& Progress) {
  if (Progress.Aborting) *Progress.Aborting = true;
}
}  // namespace

}  // namespace ie
