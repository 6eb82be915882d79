// Whole metafiles, headers included (placeable and plain WMF, EMF, EMF+): the first byte chooses the mode and
// size as for the record harnesses.
#include "metafile_checks.h"

namespace {

void FuzzWholeMetafile(const uint8_t* Data, size_t Size) { iefuzz::FuzzMetafileRecords(Data, Size, {}); }

}  // namespace

IE_FUZZ_HARNESS(metafile, FuzzWholeMetafile);
IE_FUZZ_SET_UP(metafile, iefuzz::DrawTextOnce);
