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

#include "imaging/contract/ielimits.h"
#include "imaging/io/iehooks.h"
#include "imaging/model/iesettings.h"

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

// What a harness sets up once before its first input (libFuzzer's LLVMFuzzerInitialize), so that the
// one-time allocations of a library it drives are not taken for a leak of that input.
using TFuzzSetUp = void (*)();
inline std::map<std::string, TFuzzSetUp>& SetUps() {
  static std::map<std::string, TFuzzSetUp> setUps;
  return setUps;
}

inline bool RegisterSetUp(const char* Name, TFuzzSetUp SetUp) {
  SetUps()[Name] = SetUp;
  return true;
}

// A read in a harness runs within the decode limits a load gets (imaging/contract/ielimits.h), with a
// MaxLoadPixels that keeps what a read may hold well inside libFuzzer's -malloc_limit_mb: a screen, its alpha
// channel, a frame, its channel and a copy come to some 16 bytes a pixel. Allocations beyond that are what
// the fuzzer is there to find. EXIF blocks and icons inside pictures are read as in a load.
class TFuzzLimits {
 public:
  TFuzzLimits(vcl::TStream& Stream, double Expansion)
      : fSaved(SetPixels(int64_t{1} << 25)), fLimits(Stream, Expansion) {
    ie::IEInstallReaderHooks();
  }
  ~TFuzzLimits() { SetPixels(fSaved); }
  TFuzzLimits(const TFuzzLimits&) = delete;
  TFuzzLimits& operator=(const TFuzzLimits&) = delete;
  // The most pixels the read may hold.
  int64_t Limit() const { return fLimits.Budget().Limit(); }

 private:
  static int64_t SetPixels(int64_t Pixels) {
    const int64_t old = ie::IEGlobalSettings().MaxLoadPixels();
    ie::IEGlobalSettings().SetMaxLoadPixels(Pixels);
    return old;
  }
  int64_t fSaved;
  ie::TIEDecodeLimits fLimits;
};

}  // namespace iefuzz

#define IE_FUZZ_HARNESS(name, entry) \
  static const bool ie_fuzz_registered_##name = ::iefuzz::RegisterHarness(#name, entry)

#define IE_FUZZ_SET_UP(name, setUp) \
  static const bool ie_fuzz_set_up_##name = ::iefuzz::RegisterSetUp(#name, setUp)

#define IE_FUZZ_CHECK(cond)                                                                            \
  do {                                                                                                 \
    if (!(cond))                                                                                       \
      throw ::iefuzz::TFuzzFailure(std::string(__FILE__) + ":" + std::to_string(__LINE__) + ": " #cond); \
  } while (0)
