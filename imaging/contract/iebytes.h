// The byte cursor of the readers: every reader parses the values its format stores in bytes through it. A read or
// skip that does not fit fails softly: it yields 0 (or an empty span), leaves the position where it was and clears
// Good(), which then stays false, so a parser can run a whole header and test Good() once at the end.
#pragma once
#include "platform/core/byteorder.h"

namespace ie {

using TIEByteReader = vcl::TByteReader;

}  // namespace ie
