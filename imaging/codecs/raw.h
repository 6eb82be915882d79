// Camera raw files and DNG, decoded by LibRaw.
#pragma once

namespace vcl {
class TStream;
}

namespace ie {

struct TIEProbeHead;
struct TIEReaderDescriptor;

// Reads the full picture demosaiced with the camera's white balance into sRGB (16-bit RGB with the native
// pixel format, else 8-bit), or with IOParams.RAW_GetEmbeddedJpeg the preview the camera embedded.
extern const TIEReaderDescriptor kRawReader;

// Camera makers' own containers that are not TIFF structures: Canon CR3 (an ISO base media file of brand
// "crx "), Panasonic RW2 ("IIU" and a TIFF-like directory), Sigma X3F ("FOVb").
bool ProbeRawSignature(const TIEProbeHead& Head);

}  // namespace ie
