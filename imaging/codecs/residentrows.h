// The rows of a bitmap that a decoding library writes into itself, from any of its threads.
#pragma once
#include <cstdint>
#include <vector>

#include "imaging/model/iebitmap.h"

namespace ie {

// The address of every row of Bitmap, top row first, when all of them stay where they are while the bitmap
// keeps its size (in memory, not in a temporary file whose rows are mapped one at a time); empty otherwise.
inline std::vector<uint8_t*> IEResidentRows(TIEBitmap& Bitmap) {
  std::vector<uint8_t*> rows;
  if (Bitmap.Location() != ieMemory || Bitmap.Height() <= 0) return rows;
  rows.resize(static_cast<size_t>(Bitmap.Height()));
  for (int y = 0; y < Bitmap.Height(); ++y) {
    rows[static_cast<size_t>(y)] = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (!rows[static_cast<size_t>(y)] || (y > 0 && rows[static_cast<size_t>(y)] == rows[static_cast<size_t>(y - 1)]))
      return {};
  }
  return rows;
}

}  // namespace ie
