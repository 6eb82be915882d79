// Radiance HDR files made by hand: a header, a resolution line and scan lines of RGBE (or XYZE) pixels, flat,
// run-length coded by component (new style) or with old-style repeat pixels.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ietest {

using TRgbe = std::array<uint8_t, 4>;

enum class THdrCoding { Flat, Runs, OldRuns };

// Runs (lines of 8 to 32767 pixels; others flat): each component in runs of repeated bytes (above 2) and literal stretches, as the format's encoder
// does. OldRuns: a pixel equal to the previous one becomes a repeat pixel 1, 1, 1, count.
inline void EncodeHdrLine(std::vector<uint8_t>& Out, const std::vector<TRgbe>& Line, THdrCoding Coding) {
  const size_t n = Line.size();
  if (Coding == THdrCoding::Runs && n >= 8 && n < 0x8000) {  // other lengths are always flat
    Out.insert(Out.end(), {2, 2, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)});
    for (size_t c = 0; c < 4; ++c) {
      size_t x = 0;
      while (x < n) {
        size_t run = 1;
        while (x + run < n && run < 127 && Line[x + run][c] == Line[x][c]) ++run;
        if (run > 2) {
          Out.push_back(static_cast<uint8_t>(128 + run));
          Out.push_back(Line[x][c]);
          x += run;
          continue;
        }
        size_t literal = 1;
        while (x + literal < n && literal < 128 &&
               !(x + literal + 2 < n && Line[x + literal][c] == Line[x + literal + 1][c] &&
                 Line[x + literal][c] == Line[x + literal + 2][c]))
          ++literal;
        Out.push_back(static_cast<uint8_t>(literal));
        for (size_t i = 0; i < literal; ++i) Out.push_back(Line[x + i][c]);
        x += literal;
      }
    }
    return;
  }
  bool repeated = false;  // a second repeat pixel in a row would multiply its count by 256
  for (size_t x = 0; x < n; ++x) {
    if (Coding == THdrCoding::OldRuns && x > 0 && !repeated && Line[x] == Line[x - 1]) {
      size_t run = 0;
      while (x + run < n && run < 255 && Line[x + run] == Line[x - 1]) ++run;
      Out.insert(Out.end(), {1, 1, 1, static_cast<uint8_t>(run)});
      x += run - 1;
      repeated = true;
      continue;
    }
    Out.insert(Out.end(), Line[x].begin(), Line[x].end());
    repeated = false;
  }
}

// Lines are the scan lines in file order; Resolution the resolution line ("-Y 2 +X 3").
inline std::vector<uint8_t> EncodeHdr(const std::vector<std::vector<TRgbe>>& Lines, const std::string& Resolution,
                                      THdrCoding Coding, const std::string& Header = "FORMAT=32-bit_rle_rgbe\n") {
  const std::string head = "#?RADIANCE\n# made by a test\n" + Header + "\n" + Resolution + "\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  for (const auto& line : Lines) EncodeHdrLine(out, line, Coding);
  return out;
}

}  // namespace ietest
