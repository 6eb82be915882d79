#include "imaging/contract/ielimits.h"

#include <algorithm>
#include <limits>

#include "imaging/model/iesettings.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

int64_t ReadLimit(vcl::TStream& Stream, double Expansion) {
  const int64_t setting = IEGlobalSettings().MaxLoadPixels();
  const int64_t limit = setting > 0 ? setting : std::numeric_limits<int64_t>::max();
  const int64_t fromBytes = IEPixelsFromBytes(std::max<int64_t>(Stream.Size() - Stream.Position(), 0), Expansion);
  // At least one pixel: a budget of 0 would mean no limit.
  return std::max<int64_t>(std::min(limit, fromBytes), 1);
}

}  // namespace

int64_t IEPixelsFromBytes(int64_t Bytes, double Expansion) {
  if (Expansion <= 0) return std::numeric_limits<int64_t>::max();
  const double pixels = static_cast<double>(Bytes) * Expansion;
  return pixels >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(pixels);
}

TIEDecodeLimits::TIEDecodeLimits(vcl::TStream& Stream, double Expansion) : fScope(ReadLimit(Stream, Expansion)) {}

int64_t IEPixelsLeft() {
  const std::shared_ptr<TIEPixelBudget> budget = TIEPixelBudgetScope::Current();
  return budget ? budget->Left() : std::numeric_limits<int64_t>::max();
}

bool IEPixelsAllowed(int64_t Pixels) {
  const std::shared_ptr<TIEPixelBudget> budget = TIEPixelBudgetScope::Current();
  if (!budget || budget->Allows(Pixels)) return true;
  budget->NoteRefusal(budget->Limit());
  return false;
}

}  // namespace ie
