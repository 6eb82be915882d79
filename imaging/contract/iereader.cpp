/*
 * Keeps the progress and abort record of a read: a reader calls ReportProgress as it works and
 * stops when that returns false.
 */
#include "imaging/contract/iereader.h"

#include <utility>

namespace ie {

void InitProgress(TProgressRec& Progress, vcl::TObject* Sender, bool* Aborting, TIEProgressEvent Handler) {
  Progress.OnProgress = std::move(Handler);
  Progress.Sender = Sender;
  Progress.Aborting = Aborting;
  Progress.val = 0;
  Progress.tot = 0;
}

void Abort(TProgressRec& Progress) {
  if (Progress.Aborting) *Progress.Aborting = true;
}

bool Aborted(const TProgressRec& Progress) { return Progress.Aborting && *Progress.Aborting; }

bool ReportProgress(TProgressRec& Progress, int Percent, int& LastPercent) {
  if (Progress.OnProgress && Percent != LastPercent) {
    // Stored before the call, so a handler that throws is not called again for the same
    // percentage.
    LastPercent = Percent;
    try {
      Progress.OnProgress(Progress.Sender, Percent);
    } catch (...) {
      // A failing progress handler must not end the read.
    }
  }
  if (Progress.AbortRequest && *Progress.AbortRequest && Progress.Aborting) *Progress.Aborting = true;
  return !Aborted(Progress);
}

bool ReportProgress(TProgressRec& Progress, int Percent) {
  // Lies outside 0 to 100, so the comparison with Percent lets the call through.
  int last = -99;
  return ReportProgress(Progress, Percent, last);
}

}  // namespace ie
