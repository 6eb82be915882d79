// The pixels one load may hold at once. A scope installs a budget for the work of its thread (the input front
// does so around every read); each bitmap allocated meanwhile charges its pixels to it, alpha channels and
// work copies included, and gives them back when its storage goes. An allocation that would pass the limit
// fails like one that found no memory, so a file can never make a load hold more than the limit, whatever
// its reader does. Scopes nest: what a nested load (a picture inside a picture) holds counts for the outer
// one too.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

namespace ie {

class TIEPixelBudget {
 public:
  TIEPixelBudget(int64_t Limit, std::shared_ptr<TIEPixelBudget> Parent)
      : fLimit(Limit), fParent(std::move(Parent)) {}
  // Takes Pixels from this budget and the ones it is nested in; false (and nothing taken) when that would
  // pass a limit.
  bool Charge(int64_t Pixels);
  void Refund(int64_t Pixels);
  // Whether Pixels more would fit now.
  bool Allows(int64_t Pixels) const;
  // The most pixels that would fit now.
  int64_t Left() const;
  int64_t Used() const { return fUsed; }
  // The most the budget held at once.
  int64_t Peak() const { return fPeak; }
  int64_t Limit() const { return fLimit; }
  // The limit of the budget that last refused pixels, this one or one nested in it; 0 when none did. A
  // failed load tells by it that it was refused, and by which limit.
  int64_t RefusedBy() const { return fRefusedBy; }
  // Records that the budget of limit Limit refused pixels, here and in the budgets this one is nested in.
  void NoteRefusal(int64_t Limit);
  // Whether a bitmap within the budget found no storage (neither memory nor the temporary folder had room),
  // here or in a budget nested in this one.
  bool NoRoom() const { return fNoRoom; }
  void NoteNoRoom();

 private:
  bool ChargeHere(int64_t Pixels);

  const int64_t fLimit;
  const std::shared_ptr<TIEPixelBudget> fParent;
  std::atomic<int64_t> fUsed = 0;  // a bitmap may be freed on another thread than the one that filled it
  std::atomic<int64_t> fPeak = 0;
  std::atomic<int64_t> fRefusedBy = 0;
  std::atomic<bool> fNoRoom = false;
};

// Installs a budget of Limit pixels (no limit when Limit <= 0) for this thread, nested in the one it finds,
// until the scope ends, when that one is back.
class TIEPixelBudgetScope {
 public:
  explicit TIEPixelBudgetScope(int64_t Limit);
  ~TIEPixelBudgetScope();
  TIEPixelBudgetScope(const TIEPixelBudgetScope&) = delete;
  TIEPixelBudgetScope& operator=(const TIEPixelBudgetScope&) = delete;
  const TIEPixelBudget& Budget() const { return *fBudget; }

  // The budget of this thread; null outside any scope.
  static std::shared_ptr<TIEPixelBudget> Current();

 private:
  std::shared_ptr<TIEPixelBudget> fBudget;
  std::shared_ptr<TIEPixelBudget> fPrevious;
};

}  // namespace ie
