// Independent decoders for the writers' round trips: a peer's command-line tool run on a file, its Netpbm
// output (PBM, PGM, PPM or PAM) parsed into samples, and pictures compared sample by sample or by PSNR.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace ietest {

// Samples as the canonical dump holds them: interleaved, 16-bit ones in host order.
struct TPeerImage {
  int Width = 0, Height = 0, Channels = 0, BitDepth = 8;
  std::vector<uint8_t> Samples;
  uint32_t Sample(size_t Index) const {
    return BitDepth == 16 ? Samples[2 * Index] | Samples[2 * Index + 1] << 8 : Samples[Index];
  }
};

// True when the program is on the PATH.
inline bool HaveTool(const std::string& Name) {
  return std::system(("command -v " + Name + " >/dev/null 2>&1").c_str()) == 0;
}

// Standard output of a shell command; Ok false when it failed.
inline std::vector<uint8_t> RunCapture(const std::string& Command, bool& Ok) {
  std::vector<uint8_t> out;
  FILE* p = popen((Command + " 2>/dev/null").c_str(), "r");
  if (!p) {
    Ok = false;
    return out;
  }
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.insert(out.end(), buffer, buffer + n);
  const int status = pclose(p);
  Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// A Netpbm file (P4, P5, P6 or P7, one picture); Width 0 when it is not one.
inline TPeerImage ParseNetpbm(const std::vector<uint8_t>& File) {
  TPeerImage img;
  size_t pos = 2;
  auto token = [&]() {
    std::string t;
    while (pos < File.size()) {
      const char c = static_cast<char>(File[pos]);
      if (c == '#') {
        while (pos < File.size() && File[pos] != '\n') ++pos;
      } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        ++pos;
        if (!t.empty()) return t;
      } else {
        t += c;
        ++pos;
      }
    }
    return t;
  };
  if (File.size() < 3 || File[0] != 'P') return img;
  const char kind = static_cast<char>(File[1]);
  int maxval = 1;
  if (kind == '7') {
    for (std::string t = token(); !t.empty() && t != "ENDHDR"; t = token()) {
      if (t == "WIDTH") img.Width = std::stoi(token());
      else if (t == "HEIGHT") img.Height = std::stoi(token());
      else if (t == "DEPTH") img.Channels = std::stoi(token());
      else if (t == "MAXVAL") maxval = std::stoi(token());
      else if (t == "TUPLTYPE") token();
    }
  } else if (kind >= '4' && kind <= '6') {
    img.Width = std::stoi(token());
    img.Height = std::stoi(token());
    if (kind != '4') maxval = std::stoi(token());
    img.Channels = kind == '6' ? 3 : 1;
  } else {
    return TPeerImage{};
  }
  img.BitDepth = maxval > 255 ? 16 : 8;
  const size_t n = static_cast<size_t>(img.Width) * static_cast<size_t>(img.Height) * static_cast<size_t>(img.Channels);
  if (kind == '4') {  // bits, 1 black, rows padded to bytes
    const size_t stride = (static_cast<size_t>(img.Width) + 7) / 8;
    if (File.size() - pos < stride * static_cast<size_t>(img.Height)) return TPeerImage{};
    for (int y = 0; y < img.Height; ++y)
      for (int x = 0; x < img.Width; ++x)
        img.Samples.push_back(File[pos + static_cast<size_t>(y) * stride + static_cast<size_t>(x / 8)] & (0x80 >> (x % 8)) ? 0 : 255);
    return img;
  }
  const size_t bytes = n * static_cast<size_t>(img.BitDepth / 8);
  if (File.size() - pos < bytes) return TPeerImage{};
  img.Samples.assign(File.begin() + static_cast<std::ptrdiff_t>(pos), File.begin() + static_cast<std::ptrdiff_t>(pos + bytes));
  if (img.BitDepth == 16)
    for (size_t i = 0; i < n; ++i) std::swap(img.Samples[2 * i], img.Samples[2 * i + 1]);
  // Maxvals other than 255 and 65535 (PBM turned PGM, 1) scale to the full range.
  const uint32_t full = img.BitDepth == 16 ? 65535 : 255;
  if (maxval != static_cast<int>(full) && maxval > 0)
    for (size_t i = 0; i < n; ++i) {
      const uint32_t v = (img.Sample(i) * full + static_cast<uint32_t>(maxval) / 2) / static_cast<uint32_t>(maxval);
      if (img.BitDepth == 16) {
        img.Samples[2 * i] = static_cast<uint8_t>(v);
        img.Samples[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      } else {
        img.Samples[i] = static_cast<uint8_t>(v);
      }
    }
  return img;
}

// The picture as RGBA at its depth (grey spread, alpha opaque when absent), for comparing pictures whose
// files chose different channel layouts.
inline std::vector<uint32_t> AsRGBA(const TPeerImage& Img) {
  std::vector<uint32_t> out;
  const size_t pixels = static_cast<size_t>(Img.Width) * static_cast<size_t>(Img.Height);
  const size_t c = static_cast<size_t>(Img.Channels);
  const uint32_t opaque = Img.BitDepth == 16 ? 65535 : 255;
  out.reserve(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    const bool grey = c <= 2;
    for (size_t k = 0; k < 3; ++k) out.push_back(Img.Sample(i * c + (grey ? 0 : k)));
    out.push_back(c % 2 == 0 ? Img.Sample(i * c + c - 1) : opaque);
  }
  return out;
}

// PSNR in dB of B against A over their RGB samples (same size and depth); infinity when equal.
inline double Psnr(const TPeerImage& A, const TPeerImage& B) {
  const std::vector<uint32_t> a = AsRGBA(A), b = AsRGBA(B);
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
    ++n;
  }
  if (sum == 0) return INFINITY;
  const double peak = A.BitDepth == 16 ? 65535.0 : 255.0;
  return 10 * std::log10(peak * peak / (sum / static_cast<double>(n)));
}

}  // namespace ietest
