// The layers of a layered document read on their own, for programs that list them without a viewer to
// receive them.
#pragma once
#include "imaging/model/ielayers.h"

namespace vcl {
class TStream;
}

namespace ie {

// The layers of the layered document (PSD, PSB) at the stream's position as its reader finds them, first at
// the bottom, masks after their layers; empty for other files or when they cannot be read. The read runs
// within the decode limits of a load.
TIELayerList IEReadDocumentLayers(vcl::TStream& Stream);

// The same layers as records only: names, places, sizes (StoredWidth x StoredHeight), blend modes, opacities
// and visibility. No channel data is decoded and every bitmap stays empty, so a listing costs little memory
// whatever the document's size.
TIELayerList IEReadDocumentLayerRecords(vcl::TStream& Stream);

}  // namespace ie
