// A picture drawn at any scale, as picture viewers draw it. Enlarged (and at 1:1) each screen pixel shows the
// picture pixel under it, so that pixels stay sharp squares; reduced, each screen pixel shows the average of
// the picture area it covers. Reductions read a pyramid of halved copies (each pixel the mean of four),
// built once per picture on the first reduced drawing and kept: a drawing at any scale then costs a few reads
// per screen pixel, wherever the user zooms to.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/core/graphics.h"

namespace vcl {

class TScaledPicture {
 public:
  // Reads Count pixels of row Y of the picture from column X on, as 8-bit red, green, blue triples.
  using TRowReader = std::function<void(int Y, int X, int Count, uint8_t* Rgb)>;

  // Forgets the pyramid, after the picture changed. A picture of another size is noticed by Draw itself.
  void Clear();
  // Draws the Width x Height picture that Read reads stretched into Dest (its whole extent, which may reach
  // far beyond the canvas), inside the canvas's clip rectangle.
  void Draw(TCanvas& Canvas, const TRect& Dest, int Width, int Height, const TRowReader& Read);

  // The halved copies made so far (for tests and benchmarks).
  int Levels() const { return static_cast<int>(fLevels.size()); }

 private:
  struct TLevel {
    int Width = 0, Height = 0;
    std::vector<uint8_t> Rgb;  // rows top-down, 3 bytes a pixel
  };
  // The picture halved Level times (Level >= 1), made with the levels before it when missing.
  const TLevel& Level(int Level, const TRowReader& Read);

  int fWidth = 0, fHeight = 0;
  std::vector<TLevel> fLevels;  // fLevels[k] is the picture halved k + 1 times
};

}  // namespace vcl
