// PNG pictures.
#pragma once

namespace vcl {
class TStream;
}

namespace ie {

// Content test of the active PNG engine: for the built-in decoder, a stream longer than 8 bytes whose first
// 4 bytes are those of the PNG signature; no other engine is available here, so they answer no. The stream
// position is restored.
bool ProbePng(vcl::TStream& Stream);

}  // namespace ie
