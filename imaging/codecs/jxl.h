// JPEG XL pictures and animations, decoded by libjxl.
#pragma once

namespace ie {

struct TIEProbeHead;
struct TIEReaderDescriptor;

// Reads frame IOParams.ImageIndex() of the file as libjxl composes it (the frames of an animation coalesced
// on the canvas), turned upright by the code stream's orientation when orientation adjustment is on.
extern const TIEReaderDescriptor kJxlReader;

// A bare code stream (FF 0A) or the container's signature box.
bool ProbeJxl(const TIEProbeHead& Head);

}  // namespace ie
