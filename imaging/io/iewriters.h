// The writer table: every writer of the library, found by name, extension or file type. A writer joins the
// system with the descriptor its file defines (imaging/contract/iewriter.h) and one row in this table.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "imaging/contract/iewriter.h"
#include "imaging/model/iedefs.h"

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIOParams;

// The writers in the order that lists show them.
std::span<const TIEWriterDescriptor* const> IEWriters();
// The writer that a name or an extension asks for ("png", "JPG", ".tif"); null when there is none.
const TIEWriterDescriptor* IEWriterOfName(std::string_view Name);
// The writer that a file name's extension asks for; null when there is none.
const TIEWriterDescriptor* IEWriterOfFileName(const std::string& FileName);
// The first writer of the registry's format FileType; null when there is none.
const TIEWriterDescriptor* IEWriterOfType(TIOFileType FileType);
// "png, pam, ...": the writers' names, for messages.
std::string IEWriterNames();
// The extension, dot included, that new files of the writer get (".png").
std::string IEWriterExtension(const TIEWriterDescriptor& Writer);

// Runs a writer; a lack of memory or an exception of the output becomes a failure with its reason.
bool IEWritePicture(const TIEWriterDescriptor& Writer, const TIEWritePicture& Picture, const TIEWriteOptions& Options,
                    TIEWriteSink& Out, TProgressRec& Progress, std::string& Reason);

// The registry's write entry for the format FileType: the picture into the stream at its position through
// the format's writer, with the default options. No writer, or a failed write, sets *Progress.Aborting.
void IEWriteStream(TIOFileType FileType, vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress);

}  // namespace ie
