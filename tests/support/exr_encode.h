// Small OpenEXR files made in memory with the OpenEXR library: scan lines or tiles, any compression and
// channel list, windows, several parts; luminance-chroma through the RGBA interface; a deep part.
#pragma once
#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputPart.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>
#include <ImfTiledOutputPart.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ietest {

// An output stream for the library that writes into a growing byte vector. It has to support
// seeking, because the library goes back to fill in its offset tables once the pixel data is
// written.
class TExrMemoryOut : public Imf::OStream {
 public:
  TExrMemoryOut() : Imf::OStream("memory") {}
  void write(const char C[], int N) override {
    // Grows only when the write passes the end, so going back keeps what follows: with 100 bytes
    // held, 8 bytes written at 20 leave the size at 100 and the position at 28.
    if (fPos + static_cast<size_t>(N) > Bytes.size()) Bytes.resize(fPos + static_cast<size_t>(N));
    std::memcpy(Bytes.data() + fPos, C, static_cast<size_t>(N));
    fPos += static_cast<size_t>(N);
  }
  uint64_t tellp() override { return fPos; }
  void seekp(uint64_t Pos) override { fPos = static_cast<size_t>(Pos); }
  std::vector<uint8_t> Bytes;

 private:
  size_t fPos = 0;
};

struct TExrSpec {
  int Width = 6, Height = 4;  // the data window's size
  int DataX = 0, DataY = 0;   // its origin
  // The width alone decides whether a display window is set, so give both or neither.
  int DisplayWidth = 0, DisplayHeight = 0;  // from (0, 0); 0: the data window's
  std::vector<std::pair<std::string, Imf::PixelType>> Channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}};
  Imf::Compression Compression = Imf::ZIP_COMPRESSION;
  int Tile = 0;  // 0: scan lines
  // The parts share windows, channels and compression; they differ in name and in the part number
  // handed to Value.
  int Parts = 1;
  // The linear value of a channel at an absolute pixel of a part.
  std::function<float(const std::string& Channel, int X, int Y, int Part)> Value = [](const std::string& c, int x,
                                                                                     int y, int part) {
    // The first letter shifts each channel: 'R' is 82, 82 % 3 = 1, so R gains 0.07, G 0.14 and B
    // nothing. Pixel (0, 0) of part 0 is then 0.12, 0.19, 0.05.
    return static_cast<float>((x + 1) * 0.05 + y * 0.11 + part * 0.3 + static_cast<double>(c[0] % 3) * 0.07);
  };
};

inline std::vector<uint8_t> EncodeExr(const TExrSpec& S) {
  std::vector<Imf::Header> headers;
  // Both corners of a Box2i are inclusive, hence the - 1: an origin of 2 and a width of 6 cover
  // columns 2 to 7.
  const Imath::Box2i data(Imath::V2i(S.DataX, S.DataY), Imath::V2i(S.DataX + S.Width - 1, S.DataY + S.Height - 1));
  const Imath::Box2i display = S.DisplayWidth > 0 ? Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(S.DisplayWidth - 1, S.DisplayHeight - 1)) : data;
  for (int p = 0; p < S.Parts; ++p) {
    Imf::Header h(display, data);
    h.compression() = S.Compression;
    for (const auto& [name, type] : S.Channels) h.channels().insert(name, Imf::Channel(type));
    // A file of several parts needs a distinct name and a type in each header; the type must also
    // suit the output part class opened below.
    h.setName("part" + std::to_string(p));
    if (S.Tile > 0) {
      h.setTileDescription(Imf::TileDescription(static_cast<unsigned>(S.Tile), static_cast<unsigned>(S.Tile)));
      h.setType(Imf::TILEDIMAGE);
    } else {
      h.setType(Imf::SCANLINEIMAGE);
    }
    headers.push_back(h);
  }
  TExrMemoryOut out;
  {
    // The inner scope matters: the file's destructor completes the offset tables, so it must run
    // before out.Bytes is returned.
    Imf::MultiPartOutputFile file(out, headers.data(), static_cast<int>(headers.size()));
    const size_t pixels = static_cast<size_t>(S.Width) * S.Height;
    for (int p = 0; p < S.Parts; ++p) {
      // Each channel's samples: half bits, float bits or unsigned integers.
      std::vector<std::vector<uint32_t>> words(S.Channels.size(), std::vector<uint32_t>(pixels));
      // The frame buffer keeps only pointers into these vectors, so they must live until the part
      // is written.
      std::vector<std::vector<uint16_t>> halves(S.Channels.size(), std::vector<uint16_t>(pixels));
      Imf::FrameBuffer frame;
      for (size_t c = 0; c < S.Channels.size(); ++c) {
        const auto& [name, type] = S.Channels[c];
        for (int y = 0; y < S.Height; ++y)
          for (int x = 0; x < S.Width; ++x) {
            const float v = S.Value(name, S.DataX + x, S.DataY + y, p);
            const size_t i = static_cast<size_t>(y) * S.Width + x;
            halves[c][i] = Imath::half(v).bits();
            // The cast drops the fraction: the default 6 x 4 picture stays below 1 in part 0, so a
            // UINT channel there holds zeros. Value must not be negative for such a channel.
            if (type == Imf::UINT) words[c][i] = static_cast<uint32_t>(v);
            else std::memcpy(&words[c][i], &v, 4);
          }
        const bool half = type == Imf::HALF;
        char* base = half ? reinterpret_cast<char*>(halves[c].data()) : reinterpret_cast<char*>(words[c].data());
        // Make shifts the base pointer by the data window's origin, since the library addresses
        // pixels by absolute coordinates. Strides are in bytes: 6 pixels of HALF give 2 and 12, of
        // FLOAT 4 and 24.
        frame.insert(name, Imf::Slice::Make(type, base, data, half ? 2 : 4, (half ? 2 : 4) * static_cast<size_t>(S.Width)));
      }
      if (S.Tile > 0) {
        Imf::TiledOutputPart part(file, p);
        part.setFrameBuffer(frame);
        part.writeTiles(0, part.numXTiles() - 1, 0, part.numYTiles() - 1);
      } else {
        Imf::OutputPart part(file, p);
        part.setFrameBuffer(frame);
        part.writePixels(S.Height);
      }
    }
  }
  return out.Bytes;
}

// Luminance and chroma (Y, RY, BY, chroma sampled 2 x 2) from RGBA pixels, through the library's RGBA interface.
inline std::vector<uint8_t> EncodeExrLumaChroma(int W, int H, const std::vector<Imf::Rgba>& Pixels) {
  TExrMemoryOut out;
  {
    Imf::Header h(W, H);
    h.compression() = Imf::PIZ_COMPRESSION;
    Imf::RgbaOutputFile file(out, h, Imf::WRITE_YC);
    // Strides count pixels here, not bytes, and Pixels must hold W * H of them.
    file.setFrameBuffer(Pixels.data(), 1, static_cast<size_t>(W));
    file.writePixels(H);
  }
  return out.Bytes;
}

// One deep scan-line part of W x H pixels without samples.
inline std::vector<uint8_t> EncodeDeepExr(int W, int H) {
  Imf::Header h(W, H);
  h.setType(Imf::DEEPSCANLINE);
  // Deep parts do not accept ZIP, the header's default, so another compression must be set.
  h.compression() = Imf::ZIPS_COMPRESSION;
  h.channels().insert("Z", Imf::Channel(Imf::FLOAT));
  TExrMemoryOut out;
  {
    Imf::MultiPartOutputFile file(out, &h, 1);
    Imf::DeepScanLineOutputPart part(file, 0);
    std::vector<unsigned> counts(static_cast<size_t>(W) * H, 0);
    // Null pointers will do because each sample count is 0, which leaves nothing to read through
    // them.
    std::vector<float*> pointers(static_cast<size_t>(W) * H, nullptr);
    Imf::DeepFrameBuffer frame;
    frame.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), sizeof(unsigned),
                                            sizeof(unsigned) * static_cast<size_t>(W)));
    // Three strides: from pointer to pointer along a row, from row to row, and between the samples
    // of one pixel.
    frame.insert("Z", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(pointers.data()), sizeof(float*),
                                     sizeof(float*) * static_cast<size_t>(W), sizeof(float)));
    part.setFrameBuffer(frame);
    part.writePixels(H);
  }
  return out.Bytes;
}

}  // namespace ietest
