// HEIF (HEIC) and AVIF pictures, decoded by libheif (HEVC through libde265, AV1 through dav1d or libaom).
#pragma once

namespace ie {

struct TIEProbeHead;
struct TIEReaderDescriptor;

// Both read top-level image IOParams.ImageIndex() of the file (0 the primary one, then the others in the
// file's order), turned by the file's transformations when orientation adjustment is on.
extern const TIEReaderDescriptor kHeifReader;
extern const TIEReaderDescriptor kAvifReader;

// An ISO base media file ("ftyp" box first) of a HEIF brand (heic, heix, heim, heis, hevc, hevx, mif1, msf1,
// miaf) that is not AVIF.
bool ProbeHeif(const TIEProbeHead& Head);
// One whose major brand is avif or avis, or that lists one of them among its compatible brands beside a
// structural brand (mif1, msf1, miaf) and no HEVC brand.
bool ProbeAvif(const TIEProbeHead& Head);

}  // namespace ie
