// PCX pictures and DCX multi-page files.
#pragma once
#include <cstdint>

namespace vcl {
class TStream;
}

namespace ie {

constexpr uint32_t kDcxMagic = 987654321;  // 0x3ADE68B1, little-endian at the start of a DCX file
constexpr int kDcxMaxPages = 1024;

// Content test: the DCX magic and a page table of at least one page, every page offset inside the stream. The
// table ends at a zero entry, after kDcxMaxPages entries, or at the end of the stream. The stream position is
// restored.
bool ProbeDcx(vcl::TStream& Stream);

class TIEBitmap;
class TIOParams;
class TIEMask;
struct TProgressRec;
struct TIEReaderDescriptor;

// Reads one PCX picture whose data block (header included) is BlockSize bytes, cut to what the stream holds from
// its position; the 256-colour palette is the end of the block. Failure sets *Progress.Aborting.
void DecodePcx(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress,
               int64_t BlockSize);
// Reads page IOParams.ImageIndex of a DCX file.
void DecodeDcx(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress);

extern const TIEReaderDescriptor kPcxReader;
extern const TIEReaderDescriptor kDcxReader;

}  // namespace ie
