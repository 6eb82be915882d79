// PCX pictures and DCX multi-page files.
#pragma once
#include <cstdint>

namespace vcl {
class TStream;
}

namespace ie {

constexpr uint32_t kDcxMagic = 987654321;  // 0x3ADE68B1, little-endian at the start of a DCX file
constexpr int kDcxMaxPages = 1024;

// Content test: the DCX magic and a page table of at least one page, every page offset inside the stream. The
// table ends at a zero entry, after kDcxMaxPages entries, or at the end of the stream. The stream position is
// restored.
bool ProbeDcx(vcl::TStream& Stream);

}  // namespace ie
