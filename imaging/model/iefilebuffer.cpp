// Temporary-file store of TIEBitmap.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "imaging/model/iebitmap.h"

namespace ie {

TIEFileBuffer::TIEFileBuffer() = default;
TIEFileBuffer::~TIEFileBuffer() { DeAllocate(); }

// Picks one of three backings: the attached store if there is one, whatever UseDisk says, else
// zeroed memory, else a temporary file. The old contents are released first, so they are gone even
// when this fails.
bool TIEFileBuffer::AllocateFile(int64_t InSize, const std::string& Descriptor, bool UseDisk) {
  DeAllocate();
  if (InSize < 0) return false;
  if (store_) {
    if (!store_->Begin(InSize)) return false;
    inStore_ = true;
    size_ = InSize;
    return true;
  }
  if (!UseDisk) {
    if (static_cast<uint64_t>(InSize) > memory_.max_size()) return false;
    try {
      memory_.assign(static_cast<size_t>(InSize), 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    inMemory_ = true;
    size_ = InSize;
    return true;
  }
  if (!file_.Create(Descriptor) || !file_.Reserve(InSize)) {
    file_.Close();
    return false;
  }
  size_ = InSize;
  return true;
}

bool TIEFileBuffer::ReadAt(int64_t pos, void* buf, int64_t n) {
  // Comparing n with size_ - pos avoids overflow in pos + n. With size 100 and position 90, 20
  // bytes are refused because only 10 remain.
  if (pos < 0 || n < 0 || pos > size_ || n > size_ - pos) return false;
  if (inStore_) return store_->ReadAt(pos, buf, n);
  if (inMemory_) {
    std::memcpy(buf, memory_.data() + pos, static_cast<size_t>(n));
    return true;
  }
  return file_.ReadAt(pos, buf, n);
}

bool TIEFileBuffer::WriteAt(int64_t pos, const void* buf, int64_t n) {
  if (pos < 0 || n < 0 || pos > size_ || n > size_ - pos) return false;
  if (inStore_) return store_->WriteAt(pos, buf, n);
  if (inMemory_) {
    std::memcpy(memory_.data() + pos, buf, static_cast<size_t>(n));
    return true;
  }
  return file_.WriteAt(pos, buf, n);
}

// Hands out a private copy, so changes reach the buffer at UnMap and ReadAt does not see them
// before. Without iedRead the block starts as zeros, and UnMap writes the whole block back,
// including bytes the caller left alone.
void* TIEFileBuffer::Map(int64_t InPos, int64_t InSize, TIEDataAccess DataAccess) {
  if (!Allocated() || InSize <= 0) return nullptr;
  void* p = std::calloc(1, static_cast<size_t>(InSize));
  if (!p) return nullptr;
  if (DataAccess.Contains(iedRead) && !ReadAt(InPos, p, InSize)) {
    std::free(p);
    return nullptr;
  }
  maps_.push_back({p, InPos, InSize, DataAccess.Contains(iedWrite)});
  return p;
}

// A pointer that Map did not hand out is ignored.
void TIEFileBuffer::UnMap(void* ptr) {
  for (size_t i = 0; i < maps_.size(); ++i) {
    if (maps_[i].ptr != ptr) continue;
    if (maps_[i].write) WriteAt(maps_[i].pos, ptr, maps_[i].size);
    std::free(ptr);
    maps_.erase(maps_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void TIEFileBuffer::UnMapAll() {
  while (!maps_.empty()) UnMap(maps_.back().ptr);
}

void TIEFileBuffer::DeAllocate() {
  // Must come first: writing mapped blocks back still needs the size, the flags and the open
  // backing.
  UnMapAll();
  file_.Close();
  memory_.clear();
  memory_.shrink_to_fit();
  inMemory_ = false;
  inStore_ = false;
  size_ = 0;
}

// Copies to the same position in Dest, which must already be large enough. 2.5 MiB goes as two
// chunks of 1048576 bytes and one of 524288. A failure leaves earlier chunks written; a size of 0
// or less succeeds without copying.
bool TIEFileBuffer::CopyTo(TIEFileBuffer& Dest, int64_t InPos, int64_t InSize) {
  constexpr int64_t kChunk = 1048576;
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(kChunk, std::max<int64_t>(InSize, 0))));
  for (int64_t done = 0; done < InSize;) {
    int64_t n = std::min<int64_t>(kChunk, InSize - done);
    if (!ReadAt(InPos + done, chunk.data(), n) || !Dest.WriteAt(InPos + done, chunk.data(), n)) return false;
    done += n;
  }
  return true;
}

}  // namespace ie
