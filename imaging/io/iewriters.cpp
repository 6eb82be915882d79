/*
 * Keeps one fixed table of writer descriptors and answers lookups in it by name, extension or file
 * type. A lookup walks the table from the top and returns the first match, or null. IEWritePicture
 * runs a descriptor's Encode and turns a false result or a caught exception into a reason and an
 * abort of the progress record. IEWriteStream joins the two: it finds the writer of a type, wraps
 * the stream in a sink and encodes with default options.
 */
#include "imaging/io/iewriters.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "imaging/codecs/heifwrite.h"
#include "imaging/codecs/jpegwrite.h"
#include "imaging/codecs/jxlwrite.h"
#include "imaging/codecs/pngwrite.h"
#include "imaging/codecs/webpwrite.h"
#include "imaging/formats/bmpwrite.h"
#include "imaging/formats/gifwrite.h"
#include "imaging/formats/pxmwrite.h"
#include "imaging/formats/tiffwrite.h"
#include "imaging/io/ieformats.h"
#include "platform/core/sysutils.h"

namespace ie {

namespace {

// The order decides ties: when two rows share an extension or a file type, the upper one is
// returned.
const auto kWriters = std::to_array<const TIEWriterDescriptor*>({
    &kPngWriter,
    &kPamWriter,
    &kPpmWriter,
    &kPgmWriter,
    &kPnmWriter,
    &kBmpWriter,
    &kJpegWriter,
    &kTiffWriter,
    &kGifWriter,
    &kWebpWriter,
    &kAvifWriter,
    &kHeicWriter,
    &kJxlWriter,
});

// The extensions of a writer, lower case, without dots.
std::vector<std::string> Extensions(const TIEWriterDescriptor& Writer) {
  std::vector<std::string> list;
  std::string_view all = Writer.Extensions;
  while (!all.empty()) {
    // For "jpg;jpeg" the first find gives 3, so "jpg" is taken and four characters go; the next
    // find gives npos, which min cuts to the length left, and the view ends up empty.
    const size_t end = std::min(all.find(';'), all.size());
    list.emplace_back(all.substr(0, end));
    all.remove_prefix(std::min(end + 1, all.size()));
  }
  return list;
}

}  // namespace

std::span<const TIEWriterDescriptor* const> IEWriters() { return kWriters; }

const TIEWriterDescriptor* IEWriterOfName(std::string_view Name) {
  if (Name.starts_with('.')) Name.remove_prefix(1);
  const std::string lower = vcl::LowerCase(std::string(Name));
  if (lower.empty()) return nullptr;
  // Names are tried over the whole table first, so a writer's own name wins over the same word
  // listed as an extension higher up.
  for (const TIEWriterDescriptor* writer : kWriters)
    if (lower == writer->Name) return writer;
  for (const TIEWriterDescriptor* writer : kWriters)
    for (const std::string& ext : Extensions(*writer))
      if (lower == ext) return writer;
  return nullptr;
}

const TIEWriterDescriptor* IEWriterOfFileName(const std::string& FileName) {
  const std::string ext = ExtractFileExt(FileName);
  return ext.empty() ? nullptr : IEWriterOfName(ext);
}

const TIEWriterDescriptor* IEWriterOfType(TIOFileType FileType) {
  if (FileType == iftNone) return nullptr;
  for (const TIEWriterDescriptor* writer : kWriters)
    if (writer->FileType == FileType) return writer;
  return nullptr;
}

std::string IEWriterNames() {
  std::string list;
  for (const TIEWriterDescriptor* writer : kWriters) list += (list.empty() ? "" : ", ") + std::string(writer->Name);
  return list;
}

std::string IEWriterExtension(const TIEWriterDescriptor& Writer) { return "." + Extensions(Writer).front(); }

bool IEWritePicture(const TIEWriterDescriptor& Writer, const TIEWritePicture& Picture, const TIEWriteOptions& Options,
                    TIEWriteSink& Out, TProgressRec& Progress, std::string& Reason) {
  try {
    if (Writer.Encode(Picture, Options, Out, Progress, Reason)) return true;
  } catch (const std::bad_alloc&) {
    Reason = "out of memory";
  } catch (const vcl::Exception& e) {
    Reason = e.Message();
  } catch (const std::exception& e) {
    Reason = e.what();
  }
  // An encoder that failed without saying why still leaves the caller a text; a reason it gave is
  // kept.
  if (Reason.empty()) Reason = "the writer failed";
  Abort(Progress);
  return false;
}

void IEWriteStream(TIOFileType FileType, vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress) {
  const TIEWriterDescriptor* writer = IEWriterOfType(FileType);
  if (!writer || !Bitmap) return Abort(Progress);
  TIEStreamSink sink(Stream);
  std::string reason;
  IEWritePicture(*writer, {*Bitmap, IOParams}, {}, sink, Progress, reason);
}

}  // namespace ie
