// What a picture file says of itself, as named fields: the report of `iedecode info` and the dictionary of
// the Python package's info(). The fields come from the parameters that a read filled (a parameters-only
// read, or a load), with the decoded bitmap's own facts when there is one.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "imaging/model/iedefs.h"

namespace ie {

class TIEBitmap;
class TIOParams;

// A value of a field: a flag, a whole number, a real number, a text or a list of texts.
using TIEInfoScalar = std::variant<bool, int64_t, double, std::string, std::vector<std::string>>;
// An object of scalar members (one layer of a document).
using TIEInfoObject = std::vector<std::pair<std::string, TIEInfoScalar>>;
using TIEInfoValue = std::variant<bool, int64_t, double, std::string, std::vector<std::string>, std::vector<TIEInfoObject>>;
// The fields in the order they are reported.
using TIEInfoFields = std::vector<std::pair<std::string, TIEInfoValue>>;

struct TIEInfoSource {
  TIOParams& Params;
  // The decoded picture; null after a parameters-only read (its pixel format and alpha are then not known).
  TIEBitmap* Bitmap = nullptr;
  // The file, for the entries of an icon file and the layers of a layered document; empty: not listed.
  std::string Path;
  // The format by content (0: the one the read used).
  TIOFileType Content = 0;
  // The read succeeded: the size and the format's own fields follow.
  bool Ok = true;
  // The whole parameters record, defaults and writer settings included.
  bool All = false;
};

// FileType, Format, then (for a successful read or with All) size, samples, resolution when the file stated
// one, frames, the format's own fields, icon entries, document layers and the metadata the file held.
TIEInfoFields IEInfoFields(const TIEInfoSource& Source);

// The format's name in the registry; also for the formats that only detection knows ("AVI"); empty for 0.
std::string IEFormatName(TIOFileType FileType);

// A JSON string of a text, control characters escaped; bytes that do not form UTF-8 are taken as Latin-1.
std::string IEJsonQuote(const std::string& Text);
// A value as JSON (real numbers with ten significant digits).
std::string IEJsonValue(const TIEInfoValue& Value);
// An object of the fields: a member per line, or all on one line; without the closing newline.
std::string IEInfoJson(const TIEInfoFields& Fields, bool OneLine);

}  // namespace ie
