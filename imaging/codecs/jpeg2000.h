// JPEG 2000 pictures: JP2 files and raw code streams, decoded by OpenJPEG.
#pragma once
#include <cstdint>

#include "imaging/model/iesettings.h"

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIOParams;
struct TProgressRec;
struct TIEReaderDescriptor;

extern const TIEReaderDescriptor kJp2Reader;
extern const TIEReaderDescriptor kJ2kReader;

// Content test of a JP2 file: the 12-byte signature box (length 12, type "jP  ", contents 0D0A870A). The
// stream position is restored.
bool ProbeJp2(vcl::TStream& Stream);
// Content test of a raw code stream: the start of code stream marker FF4F followed by the image and tile size
// marker FF51. The stream position is restored.
bool ProbeJ2k(vcl::TStream& Stream);

// The engine that decodes JPEG 2000 for the setting JPEG2000Engine: ieenNative (also for ieenAuto, as no
// plug-in library is present), ieenDLL, or ieenNone for the engines that do not read JPEG 2000.
TIEImagingEngine ActiveJPEG2000Engine();

// The number of decoder threads for the setting JPEG2000Threads: the value itself when above 0, else the
// machine's cores.
int JPEG2000ThreadCount();

// The bytes of decoded samples (32 bits each) the decoder may hold at once for the setting
// JPEG2000MemoryBudget: the value itself when above 0, else a quarter of the physical memory. A single-tile
// picture whose samples exceed it is decoded in bands of rows that fit it (64 rows at least).
int64_t JPEG2000MemoryBudgetBytes();

// Reads the JP2 file or code stream at the stream's position into Bitmap and IOParams (IOParams only, from the
// headers, with ParamsOnly). Grey pictures give ie1g (1 bit), ie8g (8 bits), ie16g (above 8 bits) or ie24RGB
// (2 to 7 bits, and every picture but a 1-bit one on a VCL bitmap); colour pictures ie24RGB. Failure sets
// *Progress.Aborting. Raises EIEException "Unexpected state" when the built-in engine is selected but the
// decoder cannot be created.
void DecodeJpeg2000(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                    TProgressRec& Progress);

}  // namespace ie
