#include "imaging/formats/pxm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iecolor.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/ierowops.h"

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

// Picture data is read in pieces of this many bytes, so that no buffer grows with the declared width.
constexpr int64_t kChunk = 65536;

// The layouts of the six magics; raw samples above 255 take two big-endian bytes.
enum TPxmVariant { pxNone, pxPlainBits, pxPlainGrey, pxPlainRGB, pxRawBits, pxRawGrey8, pxRawGrey16, pxRawRGB8,
                   pxRawRGB16 };

struct TPxmHeader {
  std::string Magic;
  int32_t Width = -1, Height = -1, MaxVal = -1;
};

TPxmVariant VariantOf(const TPxmHeader& h) {
  const bool wide = h.MaxVal > 255;
  if (h.Magic == "P1") return pxPlainBits;
  if (h.Magic == "P2") return pxPlainGrey;
  if (h.Magic == "P3") return pxPlainRGB;
  if (h.Magic == "P4") return pxRawBits;
  if (h.Magic == "P5") return h.MaxVal > 65535 ? pxNone : wide ? pxRawGrey16 : pxRawGrey8;
  if (h.Magic == "P6") return h.MaxVal > 65535 ? pxNone : wide ? pxRawRGB16 : pxRawRGB8;
  return pxNone;
}

bool IsBitmap(TPxmVariant v) { return v == pxPlainBits || v == pxRawBits; }
bool IsColour(TPxmVariant v) { return v == pxPlainRGB || v == pxRawRGB8 || v == pxRawRGB16; }

// Sample scaled from 0..MaxVal to 0..Top, truncated; samples above MaxVal give Top.
int Scale(int64_t Sample, int64_t MaxVal, int64_t Top) {
  return static_cast<int>(std::min(Sample * Top / MaxVal, Top));
}

// Decoding state of one DecodePxm call.
struct TPxmReader {
  TIEPxmTokenizer& In;
  TPxmVariant Variant;
  bool Native;
  int64_t Width;
  int64_t MaxVal;
  std::vector<uint8_t> Chunk;
  std::vector<uint16_t> Samples;  // a chunk's 16-bit samples in the machine's order
  std::vector<uint16_t> Map;      // every 16-bit sample value to its output value
  bool Short = false;             // the stream ended inside the picture

  // Up to Count bytes into Out; what the stream does not hold reads as 0.
  void ReadBytes(uint8_t* Out, int64_t Count) {
    const int64_t n = std::max<int64_t>(In.Read(Out, Count), 0);
    std::memset(Out + n, 0, static_cast<size_t>(Count - n));
    Short = Short || n < Count;
  }
  int PlainSample() {
    std::string token;
    bool comment = true;
    while (comment)
      if (!In.Next(token, comment)) {
        Short = true;
        return 0;
      }
    return Scale(std::max(PxmNumber(token), 0), MaxVal, 255);
  }

  // The row starts black; "0" sets a pixel's bit.
  void PlainBitsRow(uint8_t* row) {
    std::memset(row, 0, static_cast<size_t>((Width + 7) / 8));
    for (int x = 0; x < Width;) {
      const int c = In.ReadChar();
      if (c < 0) {
        Short = true;
        return;
      }
      if (c == '0') row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      if (c == '0' || c == '1') ++x;
    }
  }
  void PlainRow(uint8_t* row) {
    for (int x = 0; x < Width; ++x, row += 3) {
      if (IsColour(Variant)) {
        row[2] = static_cast<uint8_t>(PlainSample());
        row[1] = static_cast<uint8_t>(PlainSample());
        row[0] = static_cast<uint8_t>(PlainSample());
      } else {
        row[0] = row[1] = row[2] = static_cast<uint8_t>(PlainSample());
      }
    }
  }
  // PBM stores 1 for black, the bitmap 1 for white.
  void RawBitsRow(uint8_t* row) {
    const int64_t n = (Width + 7) / 8;
    ReadBytes(row, n);
    for (int64_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(~row[i]);
  }
  // Grey bytes a chunk at a time, spread to the three channels.
  void RawGrey8Row(uint8_t* row) {
    for (int64_t done = 0; done < Width;) {
      const int64_t n = std::min(Width - done, kChunk);
      ReadBytes(Chunk.data(), n);
      if (MaxVal != 255)  // else the map is the identity
        for (int64_t i = 0; i < n; ++i) Chunk[i] = static_cast<uint8_t>(Map[Chunk[i]]);
      IESpreadGrey(Chunk.data(), row, n);
      row += 3 * n;
      done += n;
    }
  }
  void RawRGB8Row(uint8_t* row) {
    ReadBytes(row, int64_t{3} * Width);
    IESwapRedBlue(row, Width);
  }
  // Samples of two bytes. Grey goes to ie16g (native) or to the three channels; RGB goes to ie48RGB as
  // stored (native: read into the row and turned to the machine's order there) or as its high bytes.
  void Raw16Row(uint8_t* row) {
    const int channels = Variant == pxRawRGB16 ? 3 : 1;
    const int64_t samples = int64_t{channels} * Width;
    auto* out16 = reinterpret_cast<uint16_t*>(row);
    if (Native && channels == 3) {
      ReadBytes(row, 2 * samples);
      IEBigEndian16(row, out16, samples);
      return;
    }
    for (int64_t done = 0; done < samples;) {
      const int64_t n = std::min(samples - done, kChunk / 2);
      ReadBytes(Chunk.data(), 2 * n);
      IEBigEndian16(Chunk.data(), Samples.data(), n);
      for (int64_t i = 0; i < n; ++i, ++done) {
        const uint16_t s = Samples[static_cast<size_t>(i)];
        if (Native)
          out16[done] = Map[s];
        else if (channels == 3)
          row[3 * (done / 3) + 2 - done % 3] = static_cast<uint8_t>(s >> 8);  // R, G, B into B, G, R
        else
          row[3 * done] = row[3 * done + 1] = row[3 * done + 2] = static_cast<uint8_t>(Map[s]);
      }
    }
  }

  // Every variant writes the whole row; bytes the stream does not hold read as 0, and set Short.
  void Row(uint8_t* row) {
    switch (Variant) {
      case pxPlainBits: PlainBitsRow(row); break;
      case pxPlainGrey:
      case pxPlainRGB: PlainRow(row); break;
      case pxRawBits: RawBitsRow(row); break;
      case pxRawGrey8: RawGrey8Row(row); break;
      case pxRawRGB8: RawRGB8Row(row); break;
      case pxRawGrey16:
      case pxRawRGB16: Raw16Row(row); break;
      case pxNone: break;
    }
  }
};

TIEPixelFormat PixelFormatOf(TPxmVariant v, bool Native) {
  if (IsBitmap(v)) return ie1g;
  if (Native && v == pxRawGrey16) return ie16g;
  if (Native && v == pxRawRGB16) return ie48RGB;
  return ie24RGB;
}

// Reads the WBMP multi-byte integer: 7 bits per byte, most significant group first, at most 4 bytes.
uint32_t ReadMultiByte(TIEBufferedReadStream& In) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = 0;
    if (In.Read(&b, 1) != 1) break;
    v = v << 7 | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return v;
}

// --- PAM (P7): a header of "KEYWORD value" lines up to ENDHDR, then rows of WIDTH x DEPTH samples of one
// byte (MAXVAL below 256) or two big-endian bytes.

enum class TPamKind { BlackAndWhite, Grey, RGB, CMYK };

struct TPamHeader {
  int32_t Width = -1, Height = -1, Depth = -1, MaxVal = -1;
  std::string TupleType;
  TPamKind Kind = TPamKind::Grey;
  bool Alpha = false;
};

// Reads the header after "P7"; an empty text on success, else why it is refused.
std::string ReadPamHeader(TIEPxmTokenizer& In, TPamHeader& H, std::vector<std::string>& Comments) {
  std::string token, value;
  bool comment = false;
  for (int n = 0;; ++n) {
    if (n > 10000 || !In.Next(token, comment)) return "the header has no ENDHDR";
    if (comment) {
      Comments.push_back(token);
      continue;
    }
    if (token == "ENDHDR") break;
    int32_t* field = token == "WIDTH" ? &H.Width : token == "HEIGHT" ? &H.Height : token == "DEPTH" ? &H.Depth
                     : token == "MAXVAL" ? &H.MaxVal : nullptr;
    if (token != "TUPLTYPE" && !field) return "unknown header keyword " + token.substr(0, 32);
    // A value is one token; a tuple type may hold underscores, which end tokens here.
    std::string v;
    for (int c = In.ReadChar(); c >= 0 && c != '\n' && c != '\r'; c = In.ReadChar())
      if (v.size() < 64) v += static_cast<char>(c);
    Trim(v);
    if (field) {
      *field = PxmNumber(v);
      if (*field <= 0) return token + " is not a number above 0";
    } else {
      H.TupleType = v;
    }
  }
  if (H.Width <= 0 || H.Height <= 0 || H.Depth <= 0 || H.MaxVal <= 0)
    return "the header lacks WIDTH, HEIGHT, DEPTH or MAXVAL";
  if (H.MaxVal > 65535) return "MAXVAL " + std::to_string(H.MaxVal) + " is above 65535";
  // The tuple types of the format's own tools; a type of another name is read by its depth, as they do.
  struct TType {
    const char* Name;
    TPamKind Kind;
    int Depth;
  };
  static const TType types[] = {{"BLACKANDWHITE", TPamKind::BlackAndWhite, 1}, {"GRAYSCALE", TPamKind::Grey, 1},
                                {"RGB", TPamKind::RGB, 3}, {"CMYK", TPamKind::CMYK, 4}};
  std::string base = H.TupleType;
  H.Alpha = base.size() > 6 && base.ends_with("_ALPHA");
  if (H.Alpha) base.resize(base.size() - 6);
  for (const TType& t : types)
    if (base == t.Name) {
      if (H.Depth != t.Depth + (H.Alpha ? 1 : 0))
        return "TUPLTYPE " + H.TupleType + " with DEPTH " + std::to_string(H.Depth);
      H.Kind = t.Kind;
      if (H.Kind == TPamKind::BlackAndWhite && H.MaxVal != 1) H.Kind = TPamKind::Grey;
      return {};
    }
  if (H.Depth > 4) return "DEPTH " + std::to_string(H.Depth) + " of TUPLTYPE '" + H.TupleType + "' is not read";
  H.Alpha = H.Depth == 2 || H.Depth == 4;
  H.Kind = H.Depth >= 3 ? TPamKind::RGB : TPamKind::Grey;
  return {};
}

TIEPixelFormat PamPixelFormat(const TPamHeader& H, bool Native) {
  switch (H.Kind) {
    case TPamKind::BlackAndWhite: return ie1g;
    case TPamKind::Grey: return !Native ? ie24RGB : H.MaxVal > 255 ? ie16g : ie8g;
    case TPamKind::RGB: return Native && H.MaxVal > 255 ? ie48RGB : ie24RGB;
    case TPamKind::CMYK: return Native ? ieCMYK : ie24RGB;
  }
  return ie24RGB;
}

void DecodePam(TIEPxmTokenizer& In, TIEBitmap* Bitmap, TIOParams& IOParams, const TIEReadOptions& Options,
               TProgressRec& Progress, std::unique_ptr<TIEMask>& Mask) {
  TPamHeader h;
  const std::string refused = ReadPamHeader(In, h, IOParams.PXM_Comments);
  if (!refused.empty()) return Fail(Progress, refused);
  const bool native = IOParams.NativePixelFormat;
  const TIEPixelFormat format = PamPixelFormat(h, native);
  const int colours = h.Depth - (h.Alpha ? 1 : 0);
  IOParams.SetWidth(h.Width);
  IOParams.SetHeight(h.Height);
  IOParams.OriginalWidth = h.Width;
  IOParams.OriginalHeight = h.Height;
  IOParams.BitsPerSample = h.Kind == TPamKind::BlackAndWhite ? 1 : h.MaxVal > 255 ? 16 : 8;
  IOParams.SamplesPerPixel = h.Depth;
  IOParams.SetImageCount(1);
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.FreeColorMap();
  if (Options.ParamsOnly) return;

  const int bytes = h.MaxVal > 255 ? 2 : 1;
  if (!Bitmap || !Bitmap->Allocate(h.Width, h.Height, format)) return Fail(Progress, kIENoRoomReason);
  const auto w = static_cast<size_t>(h.Width);
  std::vector<uint8_t> stored(w * static_cast<size_t>(h.Depth * bytes));
  std::vector<uint16_t> samples(w * static_cast<size_t>(h.Depth));
  std::vector<uint8_t> scratch(w * 4);
  // Samples above MAXVAL give the top value.
  const auto scale = [&](uint16_t s, int64_t Top) { return static_cast<uint16_t>(Scale(s, h.MaxVal, Top)); };
  const int64_t top = bytes == 2 && native ? 65535 : 255;
  bool hasAlpha = false;
  Progress.per1 = 100.0 / h.Height;
  int lastPercent = -1;
  int whole = -1;  // rows before the one the data ends in; the rest read as zeros
  for (int y = 0; y < h.Height; ++y) {
    const int64_t got = std::max<int64_t>(In.Read(stored.data(), static_cast<int64_t>(stored.size())), 0);
    if (got < static_cast<int64_t>(stored.size())) {
      std::fill(stored.begin() + got, stored.end(), 0);
      if (whole < 0) whole = y;
    }
    if (bytes == 2)
      IEBigEndian16(stored.data(), samples.data(), static_cast<int64_t>(samples.size()));
    else
      std::copy(stored.begin(), stored.end(), samples.begin());
    auto* row = static_cast<uint8_t*>(Bitmap->GetScanline(y));
    if (!row) return Fail(Progress, kIENoRoomReason);
    const uint16_t* s = samples.data();
    const size_t d = static_cast<size_t>(h.Depth);
    switch (format) {
      case ie1g:  // 1 is white, as in the bitmap
        std::memset(row, 0, (w + 7) / 8);
        for (size_t x = 0; x < w; ++x)
          if (s[x * d]) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        break;
      case ie8g:
        for (size_t x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(scale(s[x * d], 255));
        break;
      case ie16g:
        for (size_t x = 0; x < w; ++x) reinterpret_cast<uint16_t*>(row)[x] = scale(s[x * d], 65535);
        break;
      case ie48RGB:
        for (size_t x = 0; x < w; ++x)
          reinterpret_cast<TRGB48*>(row)[x] =
              TRGB48{scale(s[x * d], top), scale(s[x * d + 1], top), scale(s[x * d + 2], top)};
        break;
      case ieCMYK:  // stored as inverted ink
        for (size_t x = 0; x < w; ++x)
          for (size_t k = 0; k < 4; ++k) row[4 * x + k] = static_cast<uint8_t>(255 - scale(s[x * d + k], 255));
        break;
      default:  // ie24RGB from grey, RGB or CMYK
        if (h.Kind == TPamKind::CMYK) {
          for (size_t x = 0; x < w; ++x)
            for (size_t k = 0; k < 4; ++k) scratch[4 * x + k] = static_cast<uint8_t>(255 - scale(s[x * d + k], 255));
          IECMYK2RGBRow(reinterpret_cast<const TCMYK*>(scratch.data()), reinterpret_cast<TRGB*>(row), h.Width);
        } else {
          for (size_t x = 0; x < w; ++x)
            for (size_t c = 0; c < 3; ++c)
              row[3 * x + 2 - c] = static_cast<uint8_t>(scale(s[x * d + (colours == 1 ? 0 : c)], 255));
        }
    }
    for (size_t x = 0; h.Alpha && !Options.IgnoreAlpha && x < w; ++x) {
      const auto a = static_cast<uint8_t>(scale(s[x * d + d - 1], 255));
      if (a == 255 && !hasAlpha) continue;
      if (!hasAlpha) {  // the mask is made at the first pixel that is not opaque
        if (!Mask) Mask = std::make_unique<TIEMask>();
        Mask->AllocateBits(h.Width, h.Height, 8, 255, true);
        Mask->SetFull(false);
        hasAlpha = true;
      }
      uint8_t* alpha = Mask->GetScanline(y);
      if (!alpha) return Fail(Progress, kIENoRoomReason);
      alpha[x] = a;
    }
    if (!ReportProgress(Progress, static_cast<int>((y + 1) * Progress.per1), lastPercent)) return;
  }
  if (hasAlpha) Mask->SyncRect();
  if (whole >= 0) FailTruncated(Progress, IOParams, whole);
}

}  // namespace

TIEPxmTokenizer::TIEPxmTokenizer(vcl::TStream& Stream, int BufferSize) : fStream(&Stream, BufferSize) {}

int TIEPxmTokenizer::ReadChar() {
  uint8_t c;
  return fStream.Read(&c, 1) == 1 ? c : -1;
}

int64_t TIEPxmTokenizer::Read(void* Buffer, int64_t Count) { return fStream.Read(Buffer, Count); }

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
    const auto magic = PeekStream(Stream, 3);
    if (magic.size() < 3 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '7') return false;
    TIEPxmTokenizer tokens(Stream);
    std::string token;
    bool comment = false;
    if (magic[1] == '7') {  // "P7", a line end, then the header's keywords (a bare "P7 332" is another format)
      if (magic[2] != '\n' && magic[2] != '\r') return false;
      for (int n = 0; n < 501 && tokens.Next(token, comment); ++n)
        if (!comment && n > 0) return token == "WIDTH" || token == "HEIGHT" || token == "DEPTH" || token == "MAXVAL" ||
                                      token == "TUPLTYPE";
      return false;
    }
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

void DecodePxm(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress) {
  TIEPxmTokenizer in(Stream, kChunk);
  IOParams.PXM_Comments.clear();
  TPxmHeader h;
  std::string token;
  bool comment = false;
  int found = 0, needed = 4;  // magic, width, height and, but for bitmaps, maxval
  while (found < needed && in.Next(token, comment)) {
    if (comment) {
      IOParams.PXM_Comments.push_back(token);
      continue;
    }
    switch (found++) {
      case 0:
        h.Magic = token;
        if (token == "P1" || token == "P4") needed = 3;
        break;
      case 1: h.Width = PxmNumber(token); break;
      case 2: h.Height = PxmNumber(token); break;
      default: h.MaxVal = PxmNumber(token); break;
    }
  }
  if (h.Width <= 0 || h.Height <= 0)
    return Fail(Progress, "declares a picture of " + std::to_string(h.Width) + " x " + std::to_string(h.Height));

  const TPxmVariant variant = VariantOf(h);
  IOParams.SetWidth(h.Width);
  IOParams.SetHeight(h.Height);
  IOParams.OriginalWidth = h.Width;
  IOParams.OriginalHeight = h.Height;
  IOParams.BitsPerSample = IsBitmap(variant) ? 1 : variant == pxRawGrey16 || variant == pxRawRGB16 ? 16 : 8;
  IOParams.SamplesPerPixel = IsColour(variant) ? 3 : 1;
  IOParams.SetImageCount(1);
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.FreeColorMap();
  Progress.per1 = 100.0 / h.Height;
  Progress.val = 0;
  // A maxval of 0 leaves the samples without a scale: such files are refused with the unknown magics.
  if (variant == pxNone) return Fail(Progress, "not a portable map");
  if (!IsBitmap(variant) && h.MaxVal <= 0) return Fail(Progress, "declares a maximum value of " + std::to_string(h.MaxVal));
  if (Preview) return;

  const bool native = IOParams.NativePixelFormat;
  if (!Bitmap || !Bitmap->Allocate(h.Width, h.Height, PixelFormatOf(variant, native)))
    return Fail(Progress, kIENoRoomReason);
  TPxmReader r{in, variant, native, h.Width, h.MaxVal, {}, {}, {}};
  if (variant == pxRawGrey8 || variant == pxRawGrey16) {
    // The output value of every sample; with a maxval of 255 the 8-bit map is the identity.
    const int64_t top = variant == pxRawGrey16 && native ? 65535 : 255;
    r.Map.resize(65536);
    for (int64_t s = 0; s < 65536; ++s) r.Map[s] = static_cast<uint16_t>(Scale(s, h.MaxVal, top));
  }
  if (variant == pxRawGrey8 || variant == pxRawGrey16 || variant == pxRawRGB16) r.Chunk.resize(kChunk);
  if (variant == pxRawGrey16 || variant == pxRawRGB16) r.Samples.resize(kChunk / 2);
  // A picture cut short keeps the rows above the one the data ends in; the rest read as zeros.
  int whole = -1;
  for (int y = 0; y < h.Height; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap->GetScanline(y));
    if (!row) return Fail(Progress, kIENoRoomReason);
    r.Row(row);
    if (r.Short && whole < 0) whole = y;
    if (variant != pxPlainBits || y < h.Height - 1) {
      ++Progress.val;
      ReportProgress(Progress, static_cast<int>(std::trunc(Progress.val * Progress.per1)));
    }
  }
  if (whole >= 0) FailTruncated(Progress, IOParams, whole);
}

void DecodeWbmp(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress) {
  constexpr uint32_t kMaxSize = 10000000;
  TIEBufferedReadStream in(&Stream, kChunk);
  const uint32_t type = ReadMultiByte(in);
  const uint32_t fixedHeader = ReadMultiByte(in);
  const uint32_t width = ReadMultiByte(in);
  const uint32_t height = ReadMultiByte(in);
  if (type != 0 || fixedHeader != 0) return Fail(Progress, "type " + std::to_string(type) + " is not read");
  if (width == 0 || height == 0 || width > kMaxSize || height > kMaxSize)
    return Fail(Progress, "declares a picture of " + std::to_string(width) + " x " + std::to_string(height));
  const int w = static_cast<int>(width), hgt = static_cast<int>(height);
  IOParams.SetWidth(w);
  IOParams.SetHeight(hgt);
  IOParams.OriginalWidth = w;
  IOParams.OriginalHeight = hgt;
  IOParams.BitsPerSample = 1;
  IOParams.SamplesPerPixel = 1;
  IOParams.SetImageCount(1);
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.FreeColorMap();
  if (Preview) return;

  Progress.per1 = 100.0 / hgt;
  if (!Bitmap || !Bitmap->Allocate(w, hgt, ie1g)) return Fail(Progress, kIENoRoomReason);
  const int64_t rowBytes = (int64_t{w} + 7) / 8;  // 1 = white, as in the bitmap
  int whole = -1;  // rows before the one the data ends in; the rest read as zeros
  for (int y = 0; y < hgt; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap->GetScanline(y));
    if (!row) return Fail(Progress, kIENoRoomReason);
    const int64_t n = std::max<int64_t>(in.Read(row, rowBytes), 0);
    std::memset(row + n, 0, static_cast<size_t>(rowBytes - n));
    if (n < rowBytes && whole < 0) whole = y;
    ReportProgress(Progress, static_cast<int>(std::trunc(y * Progress.per1)));
  }
  if (whole >= 0) FailTruncated(Progress, IOParams, whole);
}

namespace {

void DecodePxmEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>& Mask) {
  const auto magic = PeekStream(Stream, 2);
  if (magic.size() < 2 || magic[0] != 'P' || magic[1] != '7')
    return DecodePxm(Stream, Bitmap, IOParams, Options.ParamsOnly, Progress);
  TIEPxmTokenizer in(Stream, kChunk);
  IOParams.PXM_Comments.clear();
  std::string token;
  bool comment = false;
  in.Next(token, comment);  // "P7"
  DecodePam(in, Bitmap, IOParams, Options, Progress, Mask);
}

void DecodeWbmpEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                     const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  DecodeWbmp(Stream, Bitmap, IOParams, Options.ParamsOnly, Progress);
}

}  // namespace

// Also reads PAM (P7) files of every tuple type. A portable map's size may follow any number of comment lines, so its probe reads the stream. WBMP has no
// signature: it is read only by name or as asked.
const TIEReaderDescriptor kPxmReader{.FileType = iftPXM,
                                     .FullName = "Portable Pixmap",
                                     .Extensions = "PXM;PBM;PGM;PPM;PAM",
                                     .ProbeStream = ProbePxm,
                                     .ProbeOrder = 1000,
                                     .Decode = DecodePxmEntry,
                                     .Expansion = kIEUncompressedExpansion};
const TIEReaderDescriptor kWbmpReader{.FileType = iftWBMP,
                                      .FullName = "Wireless Bitmap",
                                      .Extensions = "WBMP",
                                      .Decode = DecodeWbmpEntry,
                                      .Expansion = kIEUncompressedExpansion};

}  // namespace ie
