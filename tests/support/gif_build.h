// GIF files built in memory for tests: a greedy LZW encoder and a builder of screens, control extensions and
// frames.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "imaging/model/ieparams.h"

namespace ietest {

using TBytes = std::vector<uint8_t>;

// Packs codes of varying width into bytes, lowest bit first. The 3-bit codes 4, 1, 5 make 4 + (1
// << 3) + (5 << 6) = 0x14C, so Put emits 0x4C and Finish adds the remaining 0x01.
class TBitWriter {
 public:
  void Put(unsigned Code, unsigned Width) {
    // Fewer than 8 bits are pending between calls. Code must fit in Width, or its upper bits run
    // into the next code.
    fAcc |= uint64_t{Code} << fBits;
    for (fBits += Width; fBits >= 8; fBits -= 8, fAcc >>= 8) Bytes.push_back(static_cast<uint8_t>(fAcc));
  }
  TBytes Finish() {
    if (fBits > 0) Bytes.push_back(static_cast<uint8_t>(fAcc));
    return Bytes;
  }
  TBytes Bytes;

 private:
  uint64_t fAcc = 0;
  unsigned fBits = 0;
};

struct TLzwOptions {
  bool ClearFirst = true;
  bool ClearWhenFull = true;  // otherwise the table stays full and codes go on without new entries
};

// Greedy LZW as GIF defines it: LSB-first codes, widths growing from MinCodeSize + 1 to 12.
inline TBytes EncodeLzw(const TBytes& Pixels, int MinCodeSize, TLzwOptions Options = {}) {
  // For MinCodeSize 2, clear is 4, end is 5, the first free code is 6 and the width starts at 3.
  // Pixels must be below clear.
  const unsigned clear = 1u << MinCodeSize, end = clear + 1;
  TBitWriter out;
  std::map<std::pair<unsigned, uint8_t>, unsigned> table;
  unsigned next = end + 1, width = MinCodeSize + 1;
  auto reset = [&] {
    table.clear();
    next = end + 1;
    width = MinCodeSize + 1;
  };
  if (Options.ClearFirst) out.Put(clear, width);
  if (!Pixels.empty()) {
    // cur is the code of the longest string matched so far. Pixels 1 1 1 1 with MinCodeSize 2 give
    // the codes 4, 1, 6, 1, 5.
    unsigned cur = Pixels[0];
    for (size_t i = 1; i < Pixels.size(); ++i) {
      const auto found = table.find({cur, Pixels[i]});
      if (found != table.end()) {
        cur = found->second;
        continue;
      }
      out.Put(cur, width);
      if (next < 4096) {
        table[{cur, Pixels[i]}] = next++;
        // A decoder adds its entries one code later than this table does, so the width grows only
        // after code 1 << width is assigned: from 3 to 4 bits once next is 9.
        if (next > (1u << width) && width < 12) ++width;
      } else if (Options.ClearWhenFull) {
        // Clear must go out at the old width, before reset narrows it. The current pixel is not
        // lost: it starts the next string.
        out.Put(clear, width);
        reset();
      }
      cur = Pixels[i];
    }
    out.Put(cur, width);
  }
  out.Put(end, width);
  return out.Finish();
}

// Splits data into length-prefixed blocks closed by a zero length: 600 bytes become blocks of 255,
// 255 and 90. Empty data gives the closing zero alone.
inline TBytes SubBlocks(const TBytes& Data) {
  TBytes b;
  for (size_t i = 0; i < Data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, Data.size() - i);
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), Data.begin() + static_cast<std::ptrdiff_t>(i), Data.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  b.push_back(0);
  return b;
}

struct TColorRGB {
  uint8_t r, g, b;
};
using TTable = std::vector<TColorRGB>;

inline const TTable kFour = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
inline const TTable kBlackWhite = {{0, 0, 0}, {255, 255, 255}};

// Appends GIF blocks in the order of the calls. Screen comes first because it replaces the bytes
// gathered so far, Control goes just before the frame it applies to, and Trailer ends the file.
class TGifBuilder {
 public:
  TGifBuilder& Screen(int Width, int Height, const TTable& Global = kFour, int Background = 0,
                      const char* Version = "GIF89a") {
    fBytes.assign(Version, Version + 6);
    U16(Width);
    U16(Height);
    // The top bit announces a global table and the low three bits give its size: four colours make
    // 0x81.
    fBytes.push_back(static_cast<uint8_t>((Global.empty() ? 0 : 0x80) | SizeBits(Global)));
    fBytes.push_back(static_cast<uint8_t>(Background));
    fBytes.push_back(49);  // aspect
    Table(Global);
    return *this;
  }
  TGifBuilder& Control(ie::TIEGIFAction Disposal, int Delay = 0, int Transparent = -1) {
    // Disposal sits from bit 2 up, the transparency flag in bit 0: value 2 with a transparent
    // index gives 9. Index 0 is valid, so a negative number means none.
    Raw({0x21, 0xF9, 4, static_cast<uint8_t>((Disposal << 2) | (Transparent >= 0 ? 1 : 0)),
         static_cast<uint8_t>(Delay), static_cast<uint8_t>(Delay >> 8),
         static_cast<uint8_t>(Transparent >= 0 ? Transparent : 0), 0});
    return *this;
  }
  // A block's length is one byte, so a string may hold at most 255 characters; an empty one would
  // end the comment early.
  TGifBuilder& Comment(const std::vector<std::string>& Blocks) {
    Raw({0x21, 0xFE});
    for (const auto& s : Blocks) {
      fBytes.push_back(static_cast<uint8_t>(s.size()));
      fBytes.insert(fBytes.end(), s.begin(), s.end());
    }
    fBytes.push_back(0);
    return *this;
  }
  // Pixels in display order, row by row; an interlaced frame stores them in pass order.
  TGifBuilder& Frame(int X, int Y, int Width, int Height, const TBytes& Pixels, const TTable& Local = {},
                     bool Interlaced = false, int MinCodeSize = 2, TLzwOptions Options = {}) {
    TBytes stored = Pixels;
    if (Interlaced) {
      stored.clear();
      const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      // For a height of 8 the rows are stored as 0, 4, 2, 6, 1, 3, 5, 7. Pixels must hold Width *
      // Height values.
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < Height; y += step[pass])
          stored.insert(stored.end(), Pixels.begin() + y * Width, Pixels.begin() + (y + 1) * Width);
    }
    return Coded(X, Y, Width, Height, EncodeLzw(stored, MinCodeSize, Options), Local, Interlaced, MinCodeSize);
  }
  // A frame of the codes given.
  TGifBuilder& Coded(int X, int Y, int Width, int Height, const TBytes& Codes, const TTable& Local = {},
                     bool Interlaced = false, int MinCodeSize = 2) {
    fBytes.push_back(0x2C);
    U16(X);
    U16(Y);
    U16(Width);
    U16(Height);
    fBytes.push_back(static_cast<uint8_t>((Local.empty() ? 0 : 0x80) | (Interlaced ? 0x40 : 0) | SizeBits(Local)));
    Table(Local);
    fBytes.push_back(static_cast<uint8_t>(MinCodeSize));
    const TBytes blocks = SubBlocks(Codes);
    fBytes.insert(fBytes.end(), blocks.begin(), blocks.end());
    return *this;
  }
  TGifBuilder& Raw(std::initializer_list<uint8_t> Bytes) {
    fBytes.insert(fBytes.end(), Bytes);
    return *this;
  }
  TBytes Trailer() {
    fBytes.push_back(0x3B);
    return fBytes;
  }
  TBytes Bytes() const { return fBytes; }

 private:
  void U16(int v) {
    fBytes.push_back(static_cast<uint8_t>(v));
    fBytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  static int SizeBits(const TTable& t) {
    // Finds the smallest n with 2 << n entries or more: 2 colours give 0, 3 or 4 give 1, 256 give
    // 7.
    int n = 0;
    while (t.size() > (size_t{2} << n)) ++n;
    return n;
  }
  void Table(const TTable& t) {
    if (t.empty()) return;
    // The format allows only powers of two, so a table of 3 colours is filled up with black to 4.
    for (size_t i = 0; i < (size_t{2} << SizeBits(t)); ++i) {
      const TColorRGB c = i < t.size() ? t[i] : TColorRGB{0, 0, 0};
      Raw({c.r, c.g, c.b});
    }
  }
  TBytes fBytes;
};

}  // namespace ietest
