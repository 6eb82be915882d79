// Decode limits of one read.
//
// Every coding has a largest expansion: the most pixels one byte of it can stand for. Uncompressed rows give
// at most eight pixels a byte (one bit a pixel); a run-length code gives its longest run from the few bytes
// that code it; an LZW code of 12 bits stands for at most 4096 bytes. A picture that claims more pixels than
// the bytes left in its stream could ever give is a damaged or hostile file, and a tiny one must not cost
// gigabytes. So a read gets a pixel budget (imaging/model/iepixelbudget.h): the global MaxLoadPixels, lowered
// to what the stream's remaining bytes give at the format's largest expansion. Every bitmap the reader
// allocates is charged to it before any memory is taken, and a reader that needs a buffer of its own per
// pixel asks IEPixelsAllowed first.
#pragma once
#include <cstdint>

#include "imaging/model/iepixelbudget.h"

namespace vcl {
class TStream;
}

namespace ie {

struct TProgressRec;

// Largest expansions, in pixels per byte of stream, of the codings the readers use.
constexpr double kIEUncompressedExpansion = 8;  // one bit a pixel
// A run-length code of RunBytes bytes (count and value) for at most LongestRun units of PixelsPerUnit pixels.
constexpr double IERunLengthExpansion(int LongestRun, int RunBytes, int PixelsPerUnit = 1) {
  return static_cast<double>(LongestRun) * PixelsPerUnit / RunBytes;
}
constexpr double kIELzwExpansion = 4096.0 * 8 / 12;  // a 12-bit code for a string of up to 4096 bytes
constexpr int64_t kIEDeflateRatio = 1032;  // the most bytes deflate gives for one: 258 from each pair of 2-bit codes
constexpr double kIEDeflateExpansion = kIEDeflateRatio * 8.0;  // at one bit a pixel

// The pixels Bytes bytes can give at Expansion (saturating); no bound when Expansion is 0.
int64_t IEPixelsFromBytes(int64_t Bytes, double Expansion);

// The limits of one read from the stream's position on: installed for this thread while it lives.
class TIEDecodeLimits {
 public:
  TIEDecodeLimits(vcl::TStream& Stream, double Expansion);
  const TIEPixelBudget& Budget() const { return fScope.Budget(); }
  // After a failed read: when these limits refused pixels, or a bitmap found no storage, that is why the
  // read failed, whatever the reader made of it; the reason replaces the reader's.
  void Explain(TProgressRec& Progress) const;

 private:
  int64_t fSetting;  // MaxLoadPixels when the read began; 0: none
  TIEPixelBudgetScope fScope;
};

// Whether Pixels more pixels fit into the budget of this thread's read (always, outside any read).
bool IEPixelsAllowed(int64_t Pixels);

// The most pixels that fit into the budget of this thread's read now (INT64_MAX outside any read).
int64_t IEPixelsLeft();

}  // namespace ie
