/*
 * Keeps a chain of pixel counters per thread: a charge climbs from the innermost budget to the
 * outermost and must fit in each. Counters are atomic, so charges and refunds may come from
 * different threads, while the current budget is thread-local.
 */
#include "imaging/model/iepixelbudget.h"

#include <algorithm>
#include <limits>

namespace ie {

namespace {
thread_local std::shared_ptr<TIEPixelBudget> tCurrent;
}

bool TIEPixelBudget::Charge(int64_t Pixels) {
  if (!ChargeHere(Pixels)) {
    NoteRefusal(fLimit);
    return false;
  }
  if (fParent && !fParent->Charge(Pixels)) {
    // An outer budget refused and has already noted it, so only this level's own charge is undone.
    fUsed -= Pixels;
    return false;
  }
  return true;
}

void TIEPixelBudget::Refund(int64_t Pixels) {
  fUsed -= Pixels;
  if (fParent) fParent->Refund(Pixels);
}

void TIEPixelBudget::NoteRefusal(int64_t Limit) {
  fRefusedBy = Limit;
  if (fParent) fParent->NoteRefusal(Limit);
}

void TIEPixelBudget::NoteNoRoom() {
  fNoRoom = true;
  if (fParent) fParent->NoteNoRoom();
}

bool TIEPixelBudget::Allows(int64_t Pixels) const {
  const int64_t used = fUsed;
  return Pixels >= 0 && used <= fLimit && Pixels <= fLimit - used && (!fParent || fParent->Allows(Pixels));
}

int64_t TIEPixelBudget::Left() const {
  const int64_t used = fUsed;
  const int64_t left = used <= fLimit ? fLimit - used : 0;
  return fParent ? std::min(left, fParent->Left()) : left;
}

bool TIEPixelBudget::ChargeHere(int64_t Pixels) {
  int64_t used = fUsed;
  do {
    // Subtracting rather than adding avoids overflow: with limit 100 and 70 used, 30 fits and 31
    // fails.
    if (Pixels < 0 || used > fLimit || Pixels > fLimit - used) return false;
  } while (!fUsed.compare_exchange_weak(used, used + Pixels));
  int64_t peak = fPeak;
  // A failed exchange reloads peak, so the loop ends once another thread has stored a higher one.
  while (used + Pixels > peak && !fPeak.compare_exchange_weak(peak, used + Pixels)) {
  }
  return true;
}

TIEPixelBudgetScope::TIEPixelBudgetScope(int64_t Limit)
    : fBudget(std::make_shared<TIEPixelBudget>(Limit > 0 ? Limit : std::numeric_limits<int64_t>::max(), tCurrent)),
      fPrevious(tCurrent) {
  tCurrent = fBudget;
}

// Scopes must end in reverse order, on the thread that opened them.
TIEPixelBudgetScope::~TIEPixelBudgetScope() { tCurrent = std::move(fPrevious); }

std::shared_ptr<TIEPixelBudget> TIEPixelBudgetScope::Current() { return tCurrent; }

}  // namespace ie
