// A place for a bitmap's rows other than memory or a temporary file: a consumer that takes them as they are
// written (the rows of a picture passed from a reader to a writer without the whole picture in memory).
#pragma once
#include <cstdint>

namespace ie {

// Rows addressed as the bytes of a temporary file would be: Pos is the row's offset (its index times the row
// length) and N the row length.
class TIERowStore {
 public:
  virtual ~TIERowStore() = default;
  // The bitmap's storage of Size bytes begins; false when the store cannot take it.
  virtual bool Begin(int64_t Size) = 0;
  // Fills Buf with the row at Pos; false when it cannot be had (the bitmap then sees zeros).
  virtual bool ReadAt(int64_t Pos, void* Buf, int64_t N) = 0;
  virtual bool WriteAt(int64_t Pos, const void* Buf, int64_t N) = 0;
};

}  // namespace ie
