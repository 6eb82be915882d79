// The reader table: every reader the input front runs, found by file type. A reader joins the system with
// the descriptor its file defines (imaging/contract/iereader.h) and one row in this table.
#pragma once
#include <memory>
#include <span>

#include "imaging/contract/iereader.h"
#include "imaging/model/iedefs.h"

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIEMask;
class TIOParams;

// The readers, in no particular order; a file type appears once.
std::span<const TIEReaderDescriptor* const> IEReaders();
// Null when the format has no reader here.
const TIEReaderDescriptor* IEReaderOfType(TIOFileType FileType);

// The one way the input front runs a reader: the picture at the stream's position through the reader of
// FileType. A format without a reader is a failed read (*Progress.Aborting set). A BlockSize of 0 becomes
// the stream's size.
void IEReadPicture(TIOFileType FileType, vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress, TIEReadOptions Options, std::unique_ptr<TIEMask>& Mask);

// Frames or pages of the file at the stream's position (which is restored): 1 for a format of one picture
// per file, whatever the stream holds; 0 for a format without a reader, or a multi-picture stream that is not
// of the format.
int IEFrameCount(TIOFileType FileType, vcl::TStream& Stream);

}  // namespace ie
