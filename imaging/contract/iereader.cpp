/*
 * Keeps one read's progress, abort and failure state behind pointers to the caller's own flag and
 * text, so records sharing those pointers see one outcome. Failures and stop requests both end in
 * the abort flag, which the reader learns of through the result of ReportProgress.
 */
#include "imaging/contract/iereader.h"

#include <string>
#include <utility>

#include "imaging/model/ieparams.h"

namespace ie {

// Reason and AbortRequest also keep their values, so they are set separately.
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

void Fail(TProgressRec& Progress, std::string_view Reason) {
  if (Progress.Reason && Progress.Reason->empty()) Progress.Reason->assign(Reason);
  Abort(Progress);
}

void FailTruncated(TProgressRec& Progress, TIOParams& Params, int Rows, bool FromBottom) {
  Params.DecodedRows = Rows;
  Params.DecodedRowsAtBottom = FromBottom;
  // An earlier reason survives this call, though the row count above is replaced.
  Fail(Progress, "truncated after row " + std::to_string(Rows));
}

std::string_view FailureReason(const TProgressRec& Progress) {
  return Progress.Reason ? std::string_view(*Progress.Reason) : std::string_view();
}

bool Aborted(const TProgressRec& Progress) { return Progress.Aborting && *Progress.Aborting; }

bool ReportProgress(TProgressRec& Progress, int Percent, int& LastPercent) {
  if (Progress.OnProgress && Percent != LastPercent) {
    LastPercent = Percent;
    try {
      Progress.OnProgress(Progress.Sender, Percent);
    } catch (...) {
      // A failing progress handler must not end the read.
    }
  }
  // Tested outside the handler's branch, so a stop request takes effect even without a handler or
  // a new percentage.
  if (Progress.AbortRequest && *Progress.AbortRequest && Progress.Aborting) *Progress.Aborting = true;
  return !Aborted(Progress);
}

bool ReportProgress(TProgressRec& Progress, int Percent) {
  int last = -99;
  return ReportProgress(Progress, Percent, last);
}

}  // namespace ie
