// A small lossless JPEG writer for tests: one Huffman table in which category c is the 5-bit code c, any
// predictor, point transform and restart interval, components in one scan or a scan each.
#pragma once
#include <cstdint>
#include <vector>

namespace ietest {

// Writes the samples (interleaved) as a lossless JPEG.
struct TEncoder {
  // Predictor indexes the table of eight in Scan, so it must be 0 to 7. Restart counts pixels
  // between restart markers, 0 for none. Precision must exceed PointTransform, or the first
  // prediction would shift by a negative amount.
  int Width = 4, Height = 3, Components = 1, Precision = 8, Predictor = 1, PointTransform = 0, Restart = 0;
  bool SeparateScans = false;

  std::vector<uint8_t> Out;
  // The byte being filled and its number of bits, 0 to 7 between calls.
  uint32_t Acc = 0;
  int Bits = 0;

  void Marker(uint8_t m) { Out.insert(Out.end(), {0xFF, m}); }
  void Word(int v) { Out.insert(Out.end(), {uint8_t(v >> 8), uint8_t(v)}); }
  void PutBits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      Acc = Acc << 1 | ((v >> i) & 1);
      if (++Bits == 8) Flush();
    }
  }
  // A 0xFF data byte is followed by a 0, so that a reader does not take it for the start of a
  // marker.
  void Flush() {
    Out.push_back(static_cast<uint8_t>(Acc));
    if (static_cast<uint8_t>(Acc) == 0xFF) Out.push_back(0);
    Acc = 0;
    Bits = 0;
  }
  // Pads with 1 bits up to a byte boundary and writes nothing when already on one.
  void Align() {
    while (Bits) PutBits(1, 1);
  }

  std::vector<uint8_t> Encode(const std::vector<uint16_t>& Samples) {
    Out.clear();
    Marker(0xD8);
    Marker(0xC3);
    Word(8 + 3 * Components);
    Out.push_back(uint8_t(Precision));
    Word(Height);
    Word(Width);
    Out.push_back(uint8_t(Components));
    for (int c = 0; c < Components; ++c) Out.insert(Out.end(), {uint8_t(c + 1), 0x11, 0});
    Marker(0xC4);
    // 36 bytes: the length itself, the table id with 16 counts, and 17 values.
    Word(2 + 17 + 17);
    Out.push_back(0x00);
    // All 17 codes are 5 bits long. Canonical numbering hands them out in order from 0, so
    // category s gets code s, as PutBits in Scan relies on.
    for (int l = 1; l <= 16; ++l) Out.push_back(l == 5 ? 17 : 0);
    for (int s = 0; s <= 16; ++s) Out.push_back(uint8_t(s));
    if (Restart) {
      Marker(0xDD);
      Word(4);
      Word(Restart);
    }
    if (SeparateScans) {
      for (int c = 0; c < Components; ++c) Scan(Samples, {c});
    } else {
      std::vector<int> all;
      for (int c = 0; c < Components; ++c) all.push_back(c);
      Scan(Samples, all);
    }
    Marker(0xD9);
    return Out;
  }

  void Scan(const std::vector<uint16_t>& Samples, const std::vector<int>& Comps) {
    Marker(0xDA);
    Word(6 + 2 * static_cast<int>(Comps.size()));
    Out.push_back(uint8_t(Comps.size()));
    for (int c : Comps) Out.insert(Out.end(), {uint8_t(c + 1), 0x00});
    Out.insert(Out.end(), {uint8_t(Predictor), 0, uint8_t(PointTransform)});
    // Samples stay interleaved by Components even when the scan carries a single component.
    auto at = [&](int x, int y, int c) {
      return static_cast<int32_t>(Samples[(static_cast<size_t>(y) * Width + x) * Components + c] >> PointTransform);
    };
    int left = Restart, marker = 0;
    bool firstRow = true;
    int resetColumn = 0;
    for (int y = 0; y < Height; ++y) {
      for (int x = 0; x < Width; ++x) {
        if (Restart && left == 0) {
          // The marker must start on a byte boundary, so the pending bits go out first.
          Align();
          Marker(uint8_t(0xD0 + marker));
          marker = (marker + 1) & 7;
          left = Restart;
          // Prediction starts afresh: the pixel at resetColumn uses the mid value, 128 for 8 bits
          // without point transform, and the rest of that row uses its left neighbour.
          firstRow = true;
          resetColumn = x;
        }
        if (Restart) --left;
        for (int c : Comps) {
          int32_t pred;
          if (firstRow) {
            pred = x == resetColumn ? 1 << (Precision - PointTransform - 1) : at(x - 1, y, c);
          } else if (x == 0) {
            pred = at(x, y - 1, c);
          } else {
            const int32_t ra = at(x - 1, y, c), rb = at(x, y - 1, c), rc = at(x - 1, y - 1, c);
            const int32_t p[8] = {0, ra, rb, rc, ra + rb - rc, ra + ((rb - rc) >> 1), rb + ((ra - rc) >> 1), (ra + rb) >> 1};
            pred = p[Predictor];
          }
          // Differences are taken modulo 65536 and brought into -32767 to 32768: sample 65535
          // predicted as 0 becomes -1.
          int32_t d = (at(x, y, c) - pred) & 0xFFFF;
          if (d > 32768) d -= 65536;
          int s = 0;
          for (int32_t m = d < 0 ? -d : d; m; m >>= 1) ++s;
          PutBits(static_cast<uint32_t>(s), 5);
          // Negative values are stored offset: -3 has category 2 and bits 00, while 3 has bits 11.
          // Category 16 stands only for 32768 and carries no bits.
          if (s > 0 && s < 16) PutBits(static_cast<uint32_t>(d < 0 ? d + (1 << s) - 1 : d), s);
        }
      }
      firstRow = false;
      resetColumn = 0;
    }
    Align();
  }
};

}  // namespace ietest
