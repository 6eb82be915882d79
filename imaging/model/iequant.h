// Palette reduction of a colour picture: a grey ramp for grey pictures, the picture's own colours when
// there are few enough, otherwise NeuQuant (Dekker's self-organising network) or median cut.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/model/iedefs.h"

namespace ie {

class TIEQuantizer {
 public:
  // Hands out row Row (top first) of Width pixels; the pointer needs to stay valid only until the next call.
  using TRowReader = std::function<const TRGB*(int Row)>;

  // Builds a palette of at most NCol (clamped to 1..256) colours from the picture. Algorithm: -1 picks
  // NeuQuant from 128 colours on and median cut below, 0 forces NeuQuant, 1 median cut. Quality (0..100)
  // sets NeuQuant's sampling; -1 chooses it from the picture size.
  TIEQuantizer(int Width, int Height, const TRowReader& GetRow, int NCol, int Algorithm = -1, int Quality = -1);

  // 256 entries; those from ColorCount() on are black.
  const TIEArrayOfTRGB& ColorMap() const { return fColorMap; }
  int ColorCount() const { return fColorCount; }
  // Index of the nearest palette entry (smallest sum of absolute channel differences).
  int RGBIndex(TRGB c) const;

  // NeuQuant looks at every SamplingFactor-th pixel.
  static int SamplingFactor(int64_t Pixels, int Quality);

 private:
  void SetPalette(const std::vector<TRGB>& Colors);
  void NeuQuant(int Width, int Height, const TRowReader& GetRow, int NCol, int Quality);
  void MedianCut(int Width, int Height, const TRowReader& GetRow, int NCol);

  TIEArrayOfTRGB fColorMap;
  int fColorCount = 0;
  // Entries sorted by green for the nearest search, and the first sorted position of each green value.
  struct Entry {
    uint8_t g, r, b, index;
  };
  std::vector<Entry> fSorted;
  int fGreenStart[257] = {};
  // Last answers of RGBIndex by colour, direct-mapped; a key holds the colour plus 1 << 24.
  struct CacheSlot {
    uint32_t key;
    uint8_t index;
  };
  mutable std::vector<CacheSlot> fCache;
};

}  // namespace ie
