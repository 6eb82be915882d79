// The enhanced metafile interpreter (and EMF+ in the comment records): the records after a fixed header
// (a frame of 100 x 100 pixels at 96 pixels an inch, 64 handles), so that every mutation reaches the records.
#include "metafile_checks.h"

namespace {

std::vector<uint8_t> EmfHeader() {
  std::vector<uint8_t> h;
  const auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (uint32_t v : {1u, 108u, 0u, 0u, 99u, 99u, 0u, 0u, 2645u, 2645u, 0x464D4520u, 0x10000u, 0u, 0u}) put(v);
  put(64);  // handles, reserved
  for (uint32_t v : {0u, 0u, 0u, 960u, 960u, 254u, 254u, 0u, 0u, 0u, 254000u, 254000u}) put(v);
  return h;
}

void FuzzEmf(const uint8_t* Data, size_t Size) {
  static const std::vector<uint8_t> header = EmfHeader();
  iefuzz::FuzzMetafileRecords(Data, Size, header);
}

}  // namespace

IE_FUZZ_HARNESS(emf, FuzzEmf);
IE_FUZZ_SET_UP(emf, iefuzz::DrawTextOnce);
