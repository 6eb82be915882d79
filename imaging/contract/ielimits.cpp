/*
 * Bounds how many pixels a load may decode, by the user's setting and by what the remaining bytes
 * could plausibly expand to. TIEDecodeLimits opens a budget scope with the smaller of the two; the
 * free functions consult the current budget, and Explain words a refusal afterwards.
 */
#include "imaging/contract/ielimits.h"

#include <algorithm>
#include <limits>
#include <string>

#include "imaging/contract/iereader.h"
#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

int64_t ReadLimit(vcl::TStream& Stream, double Expansion, int64_t setting) {
  const int64_t limit = setting > 0 ? setting : std::numeric_limits<int64_t>::max();
  const int64_t fromBytes = IEPixelsFromBytes(std::max<int64_t>(Stream.Size() - Stream.Position(), 0), Expansion);
  // At least one pixel: a budget of 0 would mean no limit.
  return std::max<int64_t>(std::min(limit, fromBytes), 1);
}

}  // namespace

// An Expansion of 0 or less means no bound. 1000 bytes at 8 give 8000 pixels; products near 2^63
// saturate, since converting a larger double to int64_t is undefined.
int64_t IEPixelsFromBytes(int64_t Bytes, double Expansion) {
  if (Expansion <= 0) return std::numeric_limits<int64_t>::max();
  const double pixels = static_cast<double>(Bytes) * Expansion;
  return pixels >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(pixels);
}

TIEDecodeLimits::TIEDecodeLimits(vcl::TStream& Stream, double Expansion)
    : fSetting(IEGlobalSettings().MaxLoadPixels()), fScope(ReadLimit(Stream, Expansion, fSetting)) {}

void TIEDecodeLimits::Explain(TProgressRec& Progress) const {
  // Leaves Reason alone unless the load was aborted.
  if (!Aborted(Progress) || !Progress.Reason) return;
  const TIEPixelBudget& budget = Budget();
  if (const int64_t limit = budget.RefusedBy()) {
    *Progress.Reason = fSetting > 0 && limit >= fSetting
                           ? "the picture needs more than the limit of " + std::to_string(fSetting) + " pixels"
                           : "it declares a picture larger than its data could hold";
  } else if (budget.NoRoom()) {
    *Progress.Reason = kIENoRoomReason;
  }
}

int64_t IEPixelsLeft() {
  const std::shared_ptr<TIEPixelBudget> budget = TIEPixelBudgetScope::Current();
  return budget ? budget->Left() : std::numeric_limits<int64_t>::max();
}

bool IEPixelsAllowed(int64_t Pixels) {
  const std::shared_ptr<TIEPixelBudget> budget = TIEPixelBudgetScope::Current();
  // Outside a budget scope everything is allowed.
  if (!budget || budget->Allows(Pixels)) return true;
  budget->NoteRefusal(budget->Limit());
  return false;
}

}  // namespace ie
