// SVG drawings rendered by librsvg over cairo, from the file's own bytes only.
#pragma once

namespace ie {

struct TIEProbeHead;
struct TIEReaderDescriptor;

extern const TIEReaderDescriptor kSvgReader;

// SVGZ: a gzip stream whose first inflated bytes hold "<svg" (plain SVG is found by that text in the head).
bool ProbeSvgz(const TIEProbeHead& Head);

}  // namespace ie
