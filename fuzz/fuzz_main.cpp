// libFuzzer driver of one harness; IE_FUZZ_NAME names it.
#include <cstdio>
#include <cstdlib>

#include "fuzz_registry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const auto it = iefuzz::SetUps().find(IE_FUZZ_NAME); it != iefuzz::SetUps().end()) it->second();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const iefuzz::TFuzzEntry entry = [] {
    const auto it = iefuzz::Harnesses().find(IE_FUZZ_NAME);
    if (it == iefuzz::Harnesses().end()) {
      std::fprintf(stderr, "no fuzz harness named %s\n", IE_FUZZ_NAME);
      std::abort();
    }
    return it->second;
  }();
  entry(Data, Size);  // an invariant violation escapes as an exception: libFuzzer reports it as a crash
  return 0;
}
