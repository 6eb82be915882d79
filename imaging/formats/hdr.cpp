#include "imaging/formats/hdr.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/contract/iebufstream.h"
#include "imaging/contract/ielimits.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedisplay.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// A Radiance picture: a text header ("#?RADIANCE", then lines such as FORMAT=32-bit_rle_rgbe and EXPOSURE=2.5,
// up to an empty line), a resolution line ("-Y 480 +X 640": 480 scan lines from the top, each of 640 pixels
// from the left), then the scan lines. A pixel is three 8-bit mantissas and a shared exponent (RGBE, or XYZE
// for CIE XYZ). A scan line is flat, run-length coded by component (new style: 2, 2 and the length first), or
// in the old style, where a pixel 1, 1, 1, n repeats the previous one n times (n << 8 for a second such pixel
// in a row).
constexpr size_t kMaxHeaderBytes = 1 << 20;  // command histories included; real headers are far smaller
// Two repeat pixels in a row give 255 + 255 * 256 copies; a third is refused (no encoder writes one).
constexpr int kMaxOldRunShift = 8;

bool ProbeHdr(const TIEProbeHead& Head) {
  return (Head.Equals(0, "#?RADIANCE") || Head.Equals(0, "#?RGBE")) && Head.Has(11);
}

// The per-call state: the bytes through a buffer of our own (the codings are byte by byte).
struct THdrContext {
  explicit THdrContext(vcl::TStream& In) : Stream(In) {}
  vcl::TStream& Stream;
  std::vector<uint8_t> Buffer = std::vector<uint8_t>(64 * 1024);
  size_t Pos = 0, Fill = 0;
  bool End = false;
  int64_t Consumed = 0;  // bytes taken from the stream so far

  bool Refill() {
    if (End) return false;
    const int64_t got = ReadUpTo(Stream, Buffer.data(), static_cast<int64_t>(Buffer.size()));
    End = got < static_cast<int64_t>(Buffer.size());
    Pos = 0;
    Fill = static_cast<size_t>(got);
    return Fill > 0;
  }
  bool Byte(uint8_t& Out) {
    if (Pos == Fill && !Refill()) return false;
    Out = Buffer[Pos++];
    ++Consumed;
    return true;
  }
  bool Bytes(uint8_t* Out, size_t Count) {
    while (Count > 0) {
      if (Pos == Fill && !Refill()) return false;
      const size_t n = std::min(Count, Fill - Pos);
      std::memcpy(Out, &Buffer[Pos], n);
      Pos += n;
      Consumed += static_cast<int64_t>(n);
      Out += n;
      Count -= n;
    }
    return true;
  }
  // A header line without its newline; false at the end of the data or past the header's size.
  bool Line(std::string& Out) {
    Out.clear();
    uint8_t c;
    while (Byte(c)) {
      if (c == '\n') return true;
      if (Consumed > static_cast<int64_t>(kMaxHeaderBytes)) return false;
      Out.push_back(static_cast<char>(c));
    }
    return false;
  }
};

// What the header and resolution line say.
struct THdrHeader {
  bool Xyz = false;
  double Exposure = 1;
  std::string Format = "32-bit_rle_rgbe";
  std::string Resolution;
  // Scan lines run along the first axis, their pixels along the second; a '-' on Y runs top to bottom, a '+'
  // on X left to right.
  bool ColumnMajor = false;   // "+X M -Y N" and the like: the scan lines are columns
  bool FirstReversed = false;  // the scan lines come in the other direction than row 0 or column 0 first
  bool SecondReversed = false;
  int Lines = 0, Length = 0;   // scan lines, pixels in each
  int Width = 0, Height = 0;
};

bool ParseNumber(std::string_view Text, int& Value) {
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return error == std::errc() && end == Text.data() + Text.size() && Value > 0;
}

// "-Y N +X M" and the other seven: two signed axes of different names with their sizes.
bool ParseResolution(const std::string& Line, THdrHeader& H) {
  std::vector<std::string_view> words;
  std::string_view rest(Line);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \t\r"), rest.size());
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (words.size() != 4) return false;
  const auto axis = [](std::string_view w, char& Name, bool& Plus) {
    if (w.size() != 2 || (w[0] != '+' && w[0] != '-') || (w[1] != 'X' && w[1] != 'Y')) return false;
    Plus = w[0] == '+';
    Name = w[1];
    return true;
  };
  char first, second;
  bool firstPlus, secondPlus;
  if (!axis(words[0], first, firstPlus) || !axis(words[2], second, secondPlus) || first == second ||
      !ParseNumber(words[1], H.Lines) || !ParseNumber(words[3], H.Length))
    return false;
  H.ColumnMajor = first == 'X';
  // Row 0 is the top: Y runs downward with '-'; column 0 is the left: X runs rightward with '+'.
  H.FirstReversed = H.ColumnMajor ? !firstPlus : firstPlus;
  H.SecondReversed = H.ColumnMajor ? secondPlus : !secondPlus;
  H.Width = H.ColumnMajor ? H.Lines : H.Length;
  H.Height = H.ColumnMajor ? H.Length : H.Lines;
  return true;
}

// The header up to the end of the resolution line; the reason when it is not one this reader takes.
std::string ReadHeader(THdrContext& C, THdrHeader& H) {
  std::string line;
  if (!C.Line(line) || !(line.starts_with("#?RADIANCE") || line.starts_with("#?RGBE"))) return "not a Radiance header";
  bool formatSeen = false;
  for (;;) {
    if (!C.Line(line)) return C.Consumed > static_cast<int64_t>(kMaxHeaderBytes) ? "header longer than 1 MiB"
                                                                                 : "truncated in the header";
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.starts_with("FORMAT=")) {
      H.Format = line.substr(7);
      while (!H.Format.empty() && (H.Format.back() == ' ' || H.Format.back() == '\t')) H.Format.pop_back();
      if (H.Format != "32-bit_rle_rgbe" && H.Format != "32-bit_rle_xyze") return "FORMAT=" + H.Format + " is not read";
      if (formatSeen && (H.Format == "32-bit_rle_xyze") != H.Xyz) return "two different FORMAT lines";
      H.Xyz = H.Format == "32-bit_rle_xyze";
      formatSeen = true;
    } else if (line.starts_with("EXPOSURE=")) {
      // Each EXPOSURE line multiplied the values once more; the values are kept as stored, the product told.
      char* end = nullptr;
      const double e = std::strtod(line.c_str() + 9, &end);
      if (end != line.c_str() + 9 && std::isfinite(e) && e > 0) H.Exposure *= e;
    }
  }
  if (!C.Line(line)) return "truncated before the resolution line";
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!ParseResolution(line, H)) return "bad resolution line \"" + line.substr(0, 40) + "\"";
  H.Resolution = line;
  return {};
}

// One scan line of Length pixels into Out (4 bytes each); the reason when it cannot be decoded.
std::string ReadScanLine(THdrContext& C, int Length, uint8_t* Out) {
  const size_t n = static_cast<size_t>(Length);
  uint8_t first[4];
  if (!C.Bytes(first, 4)) return "truncated";
  const bool newStyle = Length >= 8 && Length < 0x8000 && first[0] == 2 && first[1] == 2 && !(first[2] & 0x80);
  if (newStyle) {
    if ((first[2] << 8 | first[3]) != Length) return "scan line length " + std::to_string(first[2] << 8 | first[3]);
    // Each component in turn: a byte above 128 repeats the next byte (count - 128) times, one up to 128 is
    // followed by that many bytes.
    for (size_t c = 0; c < 4; ++c) {
      size_t x = 0;
      while (x < n) {
        uint8_t code, value;
        if (!C.Byte(code)) return "truncated";
        if (code > 128) {
          const size_t run = code - 128u;
          if (run > n - x) return "run past the end of the scan line";
          if (!C.Byte(value)) return "truncated";
          for (size_t i = 0; i < run; ++i) Out[4 * (x + i) + c] = value;
          x += run;
        } else {
          if (code == 0) return "empty run";
          if (code > n - x) return "run past the end of the scan line";
          for (size_t i = 0; i < code; ++i)
            if (!C.Byte(Out[4 * (x + i) + c])) return "truncated";
          x += code;
        }
      }
    }
    return {};
  }
  // Flat pixels, with the old-style repeats.
  size_t x = 0;
  int shift = 0;
  std::memcpy(Out, first, 4);
  for (bool have = true;;) {
    if (!have) {
      if (x == n) return {};
      if (!C.Bytes(Out + 4 * x, 4)) return "truncated";
    }
    have = false;
    uint8_t* p = Out + 4 * x;
    if (p[0] == 1 && p[1] == 1 && p[2] == 1) {
      if (x == 0) return "repeat at the start of a scan line";
      if (shift > kMaxOldRunShift) return "old-style run of more than 65535 pixels";
      const size_t run = static_cast<size_t>(p[3]) << shift;
      if (run > n - x) return "run past the end of the scan line";
      for (size_t i = 0; i < run; ++i) std::memcpy(Out + 4 * (x + i), Out + 4 * (x - 1), 4);
      x += run;
      shift += 8;
    } else {
      ++x;
      shift = 0;
    }
  }
}

// XYZ to the linear RGB of the format's own tools: their primaries (0.640, 0.330), (0.290, 0.600),
// (0.150, 0.060) with an equal-energy white, so that X = Y = Z is grey.
constexpr float kXyzToRgb[3][3] = {{2.5653128f, -1.1668496f, -0.3984632f},
                                   {-1.0221082f, 1.9782866f, 0.0438216f},
                                   {0.0747244f, -0.2519396f, 1.1772152f}};

void DecodeHdrEntry(vcl::TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIEReadOptions& Options, std::unique_ptr<TIEMask>&) {
  const int64_t start = Stream.Position();
  THdrContext c(Stream);
  THdrHeader h;
  if (std::string reason = ReadHeader(c, h); !reason.empty()) return Fail(Progress, reason);
  IOParams.SetWidth(h.Width);
  IOParams.SetHeight(h.Height);
  IOParams.OriginalWidth = h.Width;
  IOParams.OriginalHeight = h.Height;
  IOParams.BitsPerSample = 16;
  IOParams.SamplesPerPixel = 3;
  IOParams.SetImageCount(1);
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.HDR_Format = h.Format;
  IOParams.HDR_Exposure = h.Exposure;
  IOParams.HDR_Orientation = h.Resolution;
  // Every scan line takes four bytes at least.
  const int64_t left = (Options.BlockSize > 0 ? Options.BlockSize : Stream.Size() - start) - c.Consumed;
  if (int64_t{h.Lines} * 4 > left)
    return Fail(Progress, "declares " + std::to_string(h.Lines) + " scan lines from " + std::to_string(left) +
                              " bytes");
  if (Options.ParamsOnly) return;

  if (!Bitmap || !Bitmap->Allocate(h.Width, h.Height, ie48RGB) || Bitmap->PixelFormat() != ie48RGB)
    return Fail(Progress, kIENoRoomReason);
  if (!IEPixelsAllowed(h.Length)) return Fail(Progress, kIENoRoomReason);
  std::vector<uint8_t> line(static_cast<size_t>(h.Length) * 4);
  // A mantissa and exponent stand for m * 2^(e - 136), 0 for exponent 0, as the format's reference reader and
  // the other readers of the field take them (Radiance itself adds half a step, which gives a colour whose
  // mantissa is 0 a tint of the others). Every pair goes through the transform once, into a table.
  TIEDisplayTransform display;
  std::vector<uint16_t> rgbe;
  if (!h.Xyz) {
    rgbe.resize(65536);
    for (int e = 1; e < 256; ++e)
      for (int m = 0; m < 256; ++m)
        rgbe[static_cast<size_t>(e << 8 | m)] = display.To16(static_cast<float>(std::ldexp(m, e - 136)));
  }
  Progress.per1 = 100.0 / h.Lines;
  int lastPercent = -1;
  TRGB48* row = nullptr;
  for (int s = 0; s < h.Lines; ++s) {
    if (std::string reason = ReadScanLine(c, h.Length, line.data()); !reason.empty())
      return Fail(Progress, reason == "truncated" ? "truncated after row " + std::to_string(s)
                                                  : reason + " in scan line " + std::to_string(s));
    const int along = h.FirstReversed ? h.Lines - 1 - s : s;
    if (!h.ColumnMajor && !(row = static_cast<TRGB48*>(Bitmap->GetScanline(along))))
      return Fail(Progress, kIENoRoomReason);
    for (int i = 0; i < h.Length; ++i) {
      const int across = h.SecondReversed ? h.Length - 1 - i : i;
      TRGB48* px;
      if (h.ColumnMajor) {
        auto* r = static_cast<TRGB48*>(Bitmap->GetScanline(across));
        if (!r) return Fail(Progress, kIENoRoomReason);
        px = r + along;
      } else {
        px = row + across;
      }
      const uint8_t* p = &line[4 * static_cast<size_t>(i)];
      if (!h.Xyz) {
        const size_t e = p[3] == 0 ? 0 : static_cast<size_t>(p[3]) << 8;
        *px = e == 0 ? TRGB48{0, 0, 0} : TRGB48{rgbe[e | p[0]], rgbe[e | p[1]], rgbe[e | p[2]]};
        continue;
      }
      float v[3] = {0, 0, 0};
      if (p[3] != 0) {
        const float f = std::ldexp(1.0f, p[3] - 136);
        for (int k = 0; k < 3; ++k) v[k] = p[k] * f;
      }
      uint16_t out[3];
      for (int k = 0; k < 3; ++k)
        out[k] = display.To16(kXyzToRgb[k][0] * v[0] + kXyzToRgb[k][1] * v[1] + kXyzToRgb[k][2] * v[2]);
      *px = TRGB48{out[0], out[1], out[2]};
    }
    if (!ReportProgress(Progress, static_cast<int>((s + 1) * Progress.per1), lastPercent)) return;
  }
}

}  // namespace

// New-style runs give 127 bytes of a component from 2, four components a pixel (16 pixels for 8 bytes at
// most); old-style repeats 65536 pixels from 12 bytes (a pixel and two repeat pixels), which bounds the rest.
const TIEReaderDescriptor kHdrReader{.FileType = iftHDR,
                                     .FullName = "Radiance HDR",
                                     .Extensions = "HDR;PIC;RGBE;XYZE",
                                     .Probe = ProbeHdr,
                                     .ProbeOrder = 1220,
                                     .Decode = DecodeHdrEntry,
                                     .Expansion = 65536.0 / 12};

}  // namespace ie
