// Layered documents in the PSD format and its large-document variant PSB.
#pragma once
#include "imaging/model/ielayers.h"

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIOParams;
struct TProgressRec;
struct TIEReaderDescriptor;

// Content test on the 26-byte header: "8BPS", version 1 or 2, 1-24 channels, depth 1-16 or 32 and a colour
// mode below 10. The stream position is restored.
bool ProbePsd(vcl::TStream& Stream);

// Reads the document at the stream's position: the header and image resources into IOParams; with Layers
// (and LoadLayers, or a document without a merged image) the layers into Layers, masks as mask layers after
// their layers; the merged image into Bitmap (may be null: parameters only) when layers were not loaded,
// none were read and IOParams.PSD_SelectLayer is empty. Failure sets *Progress.Aborting.
void DecodePsd(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TIELayerList* Layers, bool LoadLayers,
               TProgressRec& Progress);

// The layers that DecodePsd with LoadLayers lists, with their names, places, sizes (StoredWidth, StoredHeight),
// blend modes, opacities and visibility, but no pixels: no channel data is decoded and every bitmap stays
// empty. The header and image resources go into IOParams. Failure sets *Progress.Aborting.
void ReadPsdLayerRecords(vcl::TStream& Stream, TIOParams& IOParams, TIELayerList& Layers, TProgressRec& Progress);

extern const TIEReaderDescriptor kPsdReader;

}  // namespace ie
