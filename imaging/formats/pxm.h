// Portable bitmap, greymap and pixmap files (P1-P6) and arbitrary maps (PAM, P7).
#pragma once
#include <memory>
#include <cstdint>
#include <string>

#include "imaging/contract/iebufstream.h"

namespace ie {

// Reads a portable map through a buffer: header tokens, the characters of a plain body, the bytes of a raw one.
// A token is a run of ASCII letters and digits, ended by (and consuming) one other character; "#" starts a
// comment that runs to the next CR or LF. The stream is left right after the last character consumed when the
// tokenizer is destroyed.
class TIEPxmTokenizer {
 public:
  explicit TIEPxmTokenizer(vcl::TStream& Stream, int BufferSize = 4096);

  // The next token or comment (the text after "#", blanks trimmed); false at the end of the stream.
  // Texts longer than MaxTokenLength are cut there; the rest is consumed.
  bool Next(std::string& Token, bool& IsComment);
  // The next character; -1 at the end.
  int ReadChar();
  // Up to Count bytes; the number read.
  int64_t Read(void* Buffer, int64_t Count);

  static constexpr size_t MaxTokenLength = 65536;

 private:
  TIEBufferedReadStream fStream;
  bool fCommentPending = false;  // a token was ended by "#"
};

// A token read as a decimal number; -1 when it is not one (or does not fit in 31 bits).
int32_t PxmNumber(const std::string& Token);

// Content test: "P1" to "P6", then a width and a height above 0 within the first 501 tokens. The stream
// position is restored.
bool ProbePxm(vcl::TStream& Stream);

class TIEBitmap;
class TIOParams;
class TIEMask;
struct TProgressRec;
struct TIEReaderDescriptor;

// Reads a P1-P6 file at the stream's position into Bitmap and IOParams (IOParams only with Preview).
// Failure sets *Progress.Aborting.
void DecodePxm(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress);
// Reads a type 0 wireless bitmap.
void DecodeWbmp(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress);

extern const TIEReaderDescriptor kPxmReader;
extern const TIEReaderDescriptor kWbmpReader;

}  // namespace ie
