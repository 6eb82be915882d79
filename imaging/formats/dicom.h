// DICOM medical images: the data set (explicit and implicit VR, both byte orders, deflated data sets,
// sequences), one frame of the pixel data in any of the supported transfer syntaxes, and the mapping of
// stored values to grey levels by rescaling and windowing.
#pragma once
#include <cstdint>
#include <string>

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIOParams;
struct TProgressRec;
struct TIEReaderDescriptor;

// Content test: "DICM" after the 128-byte preamble, or a bare data set that starts with a well-formed element
// of group 0002 or 0008 followed by another one (files of old modalities and bare data sets). The stream
// position is restored.
bool ProbeDicom(vcl::TStream& Stream);

// Reads the data set at the stream's position into IOParams (every element into DICOM_Tags, the DICOM fields,
// size, depth and frame count) and, unless ParamsOnly, frame IOParams.ImageIndex() into DstBitmap. Failure
// sets *Progress.Aborting.
void DecodeDicom(vcl::TStream& Stream, TIOParams& Params, TIEBitmap* DstBitmap, bool ParamsOnly,
                 TProgressRec& Progress);

// The frames of the file at the stream's position (0 when it has no pixel data or cannot be read); the
// position is restored.
int DicomFrameCount(vcl::TStream& Stream);

// The VR of an element in the built-in data dictionary ("xs" for US or SS); null when the element is not in it.
const char* DicomDictionaryVR(uint16_t Group, uint16_t Element);

extern const TIEReaderDescriptor kDicomReader;

}  // namespace ie
