// Windows icon and cursor files.
#pragma once

namespace vcl {
class TStream;
}

namespace ie {

// Content tests: an icon (type 1) or cursor (type 2) directory whose entries all have a zero reserved byte,
// a non-zero data size and data placed after the entry. The stream position is restored.
bool ProbeIco(vcl::TStream& Stream);
bool ProbeCur(vcl::TStream& Stream);

}  // namespace ie
