// giflib reading a GIF held in memory, for the benchmarks that compare with it.
#pragma once
#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace iebench {

struct TGifMemoryInput {
  const std::vector<uint8_t>* Data;
  size_t Pos = 0;
};

// giflib's input function over a TGifMemoryInput given as the file's user data.
inline int ReadGifFromMemory(GifFileType* gif, GifByteType* buf, int n) {
  auto* in = static_cast<TGifMemoryInput*>(gif->UserData);
  const size_t count = std::min<size_t>(static_cast<size_t>(n), in->Data->size() - in->Pos);
  std::memcpy(buf, in->Data->data() + in->Pos, count);
  in->Pos += count;
  return static_cast<int>(count);
}

}  // namespace iebench
