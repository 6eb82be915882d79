// Small layered documents made in memory, in the PSD (version 1) or PSB (version 2) layout, for the PSD reader's
// tests and benchmark.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ietest {

using Bytes = std::vector<uint8_t>;

class TBigEndian {
 public:
  TBigEndian& u8(uint64_t v) { return put(v, 1); }
  TBigEndian& u16(uint64_t v) { return put(v, 2); }
  TBigEndian& u32(uint64_t v) { return put(v, 4); }
  TBigEndian& u64(uint64_t v) { return put(v, 8); }
  TBigEndian& len(uint64_t v, bool Psb) { return put(v, Psb ? 8 : 4); }
  TBigEndian& text(const std::string& s) { return bytes(Bytes(s.begin(), s.end())); }
  TBigEndian& bytes(const Bytes& b) {
    fBytes.insert(fBytes.end(), b.begin(), b.end());
    return *this;
  }
  const Bytes& out() const { return fBytes; }

 private:
  TBigEndian& put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) fBytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes fBytes;
};

// PackBits as document editors write it: runs of 2 to 128 equal bytes, literals of up to 128.
inline Bytes PackBits(const uint8_t* Row, size_t N) {
  Bytes out;
  size_t i = 0;
  while (i < N) {
    size_t j = i;
    while (j < N && j - i < 128 && Row[j] == Row[i]) ++j;
    if (j - i >= 2) {
      out.push_back(static_cast<uint8_t>(257 - (j - i)));
      out.push_back(Row[i]);
    } else {
      j = i + 1;
      while (j < N && j - i < 128 && !(j + 1 < N && Row[j] == Row[j + 1])) ++j;
      out.push_back(static_cast<uint8_t>(j - i - 1));
      out.insert(out.end(), Row + i, Row + j);
    }
    i = j;
  }
  return out;
}

// One channel: its id and its rows of RowBytes bytes each, uncoded.
struct TPsdChannel {
  int Id = 0;
  int RowBytes = 0;
  Bytes Data;
};

// Deflate (compression 2), or deflate of each row's differences from the sample before it (3) in samples of
// Depth bits (8 or 16).
inline Bytes Zip(const TPsdChannel& C, bool Predicted, int Depth) {
  Bytes plain = C.Data;
  const size_t bytes = Depth == 16 ? 2 : 1;
  if (Predicted)
    for (size_t row = 0; row + static_cast<size_t>(C.RowBytes) <= plain.size(); row += static_cast<size_t>(C.RowBytes))
      for (size_t x = static_cast<size_t>(C.RowBytes) / bytes; x-- > 1;) {
        uint8_t* p = plain.data() + row + x * bytes;
        if (bytes == 1) {
          p[0] = static_cast<uint8_t>(p[0] - p[-1]);
        } else {
          const auto v = static_cast<uint16_t>((p[0] << 8 | p[1]) - (p[-2] << 8 | p[-1]));
          p[0] = static_cast<uint8_t>(v >> 8);
          p[1] = static_cast<uint8_t>(v);
        }
      }
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(size);
  compress(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()));
  out.resize(size);
  return out;
}

// The compression word, then the rows raw, as PackBits after their byte counts, or deflated (one channel).
inline Bytes EncodeChannels(const std::vector<TPsdChannel>& Channels, int Compression, bool Psb, int Depth = 8) {
  if (Compression >= 2) {
    TBigEndian out;
    out.u16(static_cast<uint64_t>(Compression)).bytes(Zip(Channels.at(0), Compression == 3, Depth));
    return out.out();
  }
  TBigEndian counts, data;
  for (const TPsdChannel& c : Channels) {
    const size_t rows = c.RowBytes ? c.Data.size() / static_cast<size_t>(c.RowBytes) : 0;
    for (size_t y = 0; y < rows; ++y) {
      const uint8_t* row = c.Data.data() + y * static_cast<size_t>(c.RowBytes);
      if (Compression == 0) {
        data.bytes(Bytes(row, row + c.RowBytes));
      } else {
        const Bytes packed = PackBits(row, static_cast<size_t>(c.RowBytes));
        Psb ? counts.u32(packed.size()) : counts.u16(packed.size());
        data.bytes(packed);
      }
    }
  }
  TBigEndian out;
  out.u16(static_cast<uint64_t>(Compression)).bytes(counts.out()).bytes(data.out());
  return out.out();
}

struct TPsdLayer {
  int Top = 0, Left = 0, Bottom = 0, Right = 0;
  std::vector<TPsdChannel> Channels;
  std::string Key = "norm";
  uint8_t Opacity = 255, Clipping = 0, Flags = 0;
  std::string Name;
  Bytes MaskData;    // the layer mask data block, without its length
  Bytes TaggedData;  // further tagged blocks after the name
};

// An image resource block.
inline Bytes Resource(int Id, const Bytes& Data, const std::string& Name = "") {
  TBigEndian r;
  r.text("8BIM").u16(static_cast<uint64_t>(Id)).u8(Name.size()).text(Name);
  if ((Name.size() + 1) % 2) r.u8(0);
  r.u32(Data.size()).bytes(Data);
  if (Data.size() % 2) r.u8(0);
  return r.out();
}

struct TPsdDocument {
  int Version = 1;
  int Width = 0, Height = 0, Depth = 8, Mode = 3;
  int Compression = 1;                // of the merged image and the layers
  int LayerCompression = -1;          // of the layers, when it differs (2 and 3: deflate)
  std::string LayerBlockKey;          // "Lr16" or "Lr32": the layers in that tagged block
  Bytes SectionTags;                  // tagged blocks that end the layer and mask information
  std::vector<TPsdChannel> Channels;  // the merged image, channel ids ignored
  int DeclaredChannels = -1;          // the header's channel count; -1: the merged image's
  Bytes ColourModeData, Resources;
  std::vector<TPsdLayer> Layers;
  int LayerCountSign = 1;             // -1 stores the count negative
  bool Psb() const { return Version == 2; }

  Bytes Build() const {
    TBigEndian w;
    const int channels = DeclaredChannels >= 0 ? DeclaredChannels : static_cast<int>(Channels.size());
    w.text("8BPS").u16(static_cast<uint64_t>(Version)).u32(0).u16(0).u16(static_cast<uint64_t>(channels));
    w.u32(static_cast<uint64_t>(Height)).u32(static_cast<uint64_t>(Width)).u16(static_cast<uint64_t>(Depth));
    w.u16(static_cast<uint64_t>(Mode));
    w.u32(ColourModeData.size()).bytes(ColourModeData);
    w.u32(Resources.size()).bytes(Resources);
    if (Layers.empty()) {
      TBigEndian section;
      section.len(0, Psb()).u32(0).bytes(SectionTags);
      w.len(SectionTags.empty() ? 0 : section.out().size(), Psb());
      if (!SectionTags.empty()) w.bytes(section.out());
    } else {
      TBigEndian records, data;
      for (const TPsdLayer& l : Layers) {
        records.u32(static_cast<uint32_t>(l.Top)).u32(static_cast<uint32_t>(l.Left));
        records.u32(static_cast<uint32_t>(l.Bottom)).u32(static_cast<uint32_t>(l.Right));
        records.u16(l.Channels.size());
        for (const TPsdChannel& c : l.Channels) {
          const Bytes coded = EncodeChannels({c}, LayerCompression >= 0 ? LayerCompression : Compression, Psb(), Depth);
          records.u16(static_cast<uint16_t>(c.Id)).len(coded.size(), Psb());
          data.bytes(coded);
        }
        TBigEndian extra;
        extra.u32(l.MaskData.size()).bytes(l.MaskData).u32(0);
        extra.u8(l.Name.size()).text(l.Name);
        for (size_t n = 1 + l.Name.size(); n % 4; ++n) extra.u8(0);
        extra.bytes(l.TaggedData);
        records.text("8BIM").text(l.Key).u8(l.Opacity).u8(l.Clipping).u8(l.Flags).u8(0);
        records.u32(extra.out().size()).bytes(extra.out());
      }
      TBigEndian info;
      info.u16(static_cast<uint16_t>(static_cast<int16_t>(LayerCountSign * static_cast<int>(Layers.size()))));
      info.bytes(records.out()).bytes(data.out());
      if (info.out().size() % 2) info.u8(0);
      TBigEndian section;
      if (LayerBlockKey.empty()) {
        section.len(info.out().size(), Psb()).bytes(info.out()).u32(0);
      } else {
        section.len(0, Psb()).u32(0).text("8BIM").text(LayerBlockKey).len(info.out().size(), Psb());
        section.bytes(info.out());
        for (size_t n = info.out().size(); n % 4; ++n) section.u8(0);
      }
      section.bytes(SectionTags);
      w.len(section.out().size(), Psb()).bytes(section.out());
    }
    w.bytes(EncodeChannels(Channels, Compression, Psb()));
    return w.out();
  }
};

}  // namespace ietest
