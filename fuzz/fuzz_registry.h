// Registry of fuzz harnesses. Each fuzz/harness_<name>.cpp defines an entry taking one input and registers it
// under <name> with IE_FUZZ_HARNESS. The entry checks invariants with IE_FUZZ_CHECK: a violation throws
// TFuzzFailure, which the libFuzzer driver (fuzz_main.cpp) lets escape as a crash and the regression test
// reports as a test failure.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace iefuzz {

using TFuzzEntry = void (*)(const uint8_t* Data, size_t Size);

class TFuzzFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Harnesses by name.
inline std::map<std::string, TFuzzEntry>& Harnesses() {
  static std::map<std::string, TFuzzEntry> harnesses;
  return harnesses;
}

inline bool RegisterHarness(const char* Name, TFuzzEntry Entry) {
  Harnesses()[Name] = Entry;
  return true;
}

// Inputs larger than this are not examined: the harnesses stay fast and their allocations bounded.
constexpr size_t kMaxInputSize = 1 << 20;

}  // namespace iefuzz

#define IE_FUZZ_HARNESS(name, entry) \
  static const bool ie_fuzz_registered_##name = ::iefuzz::RegisterHarness(#name, entry)

#define IE_FUZZ_CHECK(cond)                                                                            \
  do {                                                                                                 \
    if (!(cond))                                                                                       \
      throw ::iefuzz::TFuzzFailure(std::string(__FILE__) + ":" + std::to_string(__LINE__) + ": " #cond); \
  } while (0)
