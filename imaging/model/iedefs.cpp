/*
 * Turns pixel formats and error kinds into fixed English text; an unknown value is not an error,
 * since a name falls back to "?" and a message to the numbered default.
 */
#include "imaging/model/iedefs.h"

#include <cstdio>

#include "imaging/model/ieexception.h"

namespace ie {

const char* IEPixelFormatName(TIEPixelFormat f) {
  static const char* const names[IEPixelFormatCount] = {"ieNull", "ie1g",     "ie8p",    "ie8g",
                                                        "ie16g",  "ie24RGB",  "ie32f",   "ieCMYK",
                                                        "ie48RGB", "ieCIELab", "ie32RGB"};
  // A value of 11 or more, possible through a cast, would read past the table, whose order must
  // follow the enumeration.
  return f < IEPixelFormatCount ? names[f] : "?";
}

std::string IEErrorText(int Kind, int Code) {
  const char* fmt;
  switch (Kind) {
    case 0: fmt = "Read Error"; break;
    case 1: fmt = "Write Error"; break;
    case 2: fmt = "Invalid Source"; break;
    case 3: fmt = "Invalid Destination"; break;
    case 4: fmt = "Index out of bounds (%d)"; break;
    case 5: fmt = "Bitmap is unavailable"; break;
    case 6: fmt = "Method only supported for image layers"; break;
    case 7: fmt = "File stream is corrupt"; break;
    case 8: fmt = "Error creating GDI+ object (#%d)"; break;
    case 9: fmt = "Unable to reposition table (%d)"; break;
    case 10: fmt = "Unsupported pixel format"; break;
    case 12: fmt = "Vector component is Unavailable"; break;
    default: fmt = "Unexpected Error (#%d)"; break;
  }
  char buf[96];
  // Code is passed for every kind; texts without %d ignore it, and kind 4 with Code 7 gives "Index
  // out of bounds (7)".
  std::snprintf(buf, sizeof buf, fmt, Code);
  return buf;
}

}  // namespace ie
