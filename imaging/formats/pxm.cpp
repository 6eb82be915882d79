#include "imaging/formats/pxm.h"

#include <limits>

namespace ie {

namespace {

bool IsTokenChar(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void Trim(std::string& s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

}  // namespace

TIEPxmTokenizer::TIEPxmTokenizer(vcl::TStream& Stream) : fStream(&Stream, 4096) {}

int TIEPxmTokenizer::ReadChar() {
  uint8_t c;
  return fStream.Read(&c, 1) == 1 ? c : -1;
}

bool TIEPxmTokenizer::Next(std::string& Token, bool& IsComment) {
  Token.clear();
  int c = fCommentPending ? '#' : ReadChar();
  fCommentPending = false;
  while (c >= 0 && c != '#' && !IsTokenChar(c)) c = ReadChar();
  if (c < 0) return false;
  IsComment = c == '#';
  if (IsComment) {
    for (c = ReadChar(); c >= 0 && c != '\r' && c != '\n'; c = ReadChar())
      if (Token.size() < MaxTokenLength) Token += static_cast<char>(c);
    Trim(Token);
    return true;
  }
  for (; IsTokenChar(c); c = ReadChar())
    if (Token.size() < MaxTokenLength) Token += static_cast<char>(c);
  fCommentPending = c == '#';
  return true;
}

int32_t PxmNumber(const std::string& Token) {
  if (Token.empty()) return -1;
  int64_t v = 0;
  for (char c : Token) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<int32_t>::max()) return -1;
  }
  return static_cast<int32_t>(v);
}

bool ProbePxm(vcl::TStream& Stream) {
  try {
    TIEStreamPositionGuard guard(Stream);
    if (Stream.Size() <= 2) return false;
    const auto magic = PeekStream(Stream, 2);
    if (magic.size() < 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') return false;
    TIEPxmTokenizer tokens(Stream);
    std::string token;
    bool comment = false;
    int32_t size[2] = {-1, -1};  // width, height
    int found = 0;                // tokens after the comments: magic, width, height
    for (int n = 0; n < 501 && found < 3 && tokens.Next(token, comment); ++n) {
      if (comment) continue;
      if (found > 0) size[found - 1] = PxmNumber(token);
      ++found;
    }
    return size[0] > 0 && size[1] > 0;
  } catch (...) {
    return false;
  }
}

}  // namespace ie
