// Lossless JPEG decoding. Each sample is its predictor (from the samples left, above and above-left) plus a
// difference: a Huffman-coded category SSSS (0 to 16) followed by SSSS bits, as DC coefficients are coded
// in the DCT processes; category 16 is a difference of 32768 with no bits. Arithmetic is modulo 2^16. The
// first row of a scan and of each restart interval predicts from the left (its first sample from half the
// range), the first sample of every other row from above.
#include "imaging/codecs/ljpeg.h"

#include <algorithm>
#include <cstring>

#include "imaging/contract/ielimits.h"

namespace ie {

namespace {

constexpr int kFastBits = 9;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Bits of entropy-coded data, most significant first, with the stuffed zero byte after each FF removed. At a
// marker or the end of the data zeros are fed in; Overrun tells whether any of them were used.
class TBitReader {
 public:
  TBitReader(const uint8_t* Data, size_t Size, size_t Pos) : fData(Data), fSize(Size), fPos(Pos) {}

  // At least 32 bits ready for Peek, Skip and Take: a sample's code and its bits.
  void Ensure() {
    if (fBits < 32) Fill();
  }
  uint32_t Peek(int Count) const { return static_cast<uint32_t>(fAcc >> (fBits - Count)) & ((1u << Count) - 1); }
  void Skip(int Count) { fBits -= Count; }
  uint32_t Take(int Count) {
    if (Count == 0) return 0;
    const uint32_t v = Peek(Count);
    fBits -= Count;
    return v;
  }
  // Zeros fed in that were taken: the data ended before the scan did.
  bool Overrun() const { return fPhantom * 8 > fBits; }
  // Drops the bits left in the current byte and steps over a restart marker RSTn; false when it is not there.
  bool Restart(int Expected) {
    fBits = 0;
    fAcc = 0;
    fPhantom = 0;
    fAtMarker = false;
    if (fPos + 1 >= fSize || fData[fPos] != 0xFF || fData[fPos + 1] != 0xD0 + Expected) return false;
    fPos += 2;
    return true;
  }
  // Where the next marker is, once the scan's data are read.
  size_t MarkerPosition() const { return fPos; }

 private:
  // Up to 57 bits and more, a byte at a time.
  void Fill() {
    while (fBits <= 56) {
      uint8_t b = 0;
      if (!fAtMarker && fPos < fSize) {
        b = fData[fPos];
        if (b == 0xFF) {
          if (fPos + 1 < fSize && fData[fPos + 1] == 0) {
            fPos += 2;
          } else {
            fAtMarker = true;  // a marker: the scan's data end here
            b = 0;
            ++fPhantom;
          }
        } else {
          ++fPos;
        }
      } else {
        ++fPhantom;
      }
      fAcc = fAcc << 8 | b;
      fBits += 8;
    }
  }

  const uint8_t* fData;
  size_t fSize, fPos;
  uint64_t fAcc = 0;
  int fBits = 0;
  int64_t fPhantom = 0;  // bytes of zeros fed in
  bool fAtMarker = false;
};

}  // namespace

bool TLosslessJpegDecoder::DefineHuffman(const uint8_t* p, size_t Length) {
  size_t i = 0;
  while (i < Length) {
    if (Length - i < 17) return false;
    const int tc = p[i] >> 4, th = p[i] & 15;
    if (tc != 0 || th > 3) return false;  // lossless uses the DC class
    THuffman& t = fTables[th];
    t = THuffman();
    const uint8_t* counts = p + i + 1;
    int total = 0;
    for (int l = 0; l < 16; ++l) total += counts[l];
    if (total > 256 || Length - i - 17 < static_cast<size_t>(total)) return false;
    std::memcpy(t.Values, p + i + 17, static_cast<size_t>(total));
    // Canonical codes, length by length (T.81 Annex C), with the tables of Annex F.2.2.3.
    int32_t code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
      t.ValPtr[l] = k;
      t.MinCode[l] = code;
      for (int n = 0; n < counts[l - 1]; ++n, ++k, ++code) {
        if (code >= (1 << l)) return false;  // more codes than the length can hold
        if (l <= kFastBits) {
          const int shift = kFastBits - l;
          for (int f = code << shift; f < (code + 1) << shift; ++f) {
            t.FastSymbol[f] = t.Values[k];
            t.FastLength[f] = static_cast<uint8_t>(l);
          }
        }
      }
      t.MaxCode[l] = counts[l - 1] ? code - 1 : -1;
      code <<= 1;
    }
    t.MaxCode[17] = INT32_MAX;
    t.Defined = true;
    i += 17 + static_cast<size_t>(total);
  }
  return true;
}

// Markers from Pos: tables and the restart interval are taken, other segments passed over, until a frame
// header (Scan null) or a scan header (read into Scan).
bool TLosslessJpegDecoder::ReadTables(size_t& Pos, TScan* Scan) {
  while (Pos + 4 <= fSize) {
    if (fData[Pos] != 0xFF) return false;
    const uint8_t marker = fData[Pos + 1];
    if (marker == 0xFF) {  // fill bytes
      ++Pos;
      continue;
    }
    if (marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD8)) return false;  // EOI, RSTn or SOI out of place
    const size_t length = Get16(fData + Pos + 2);
    if (length < 2 || length > fSize - Pos - 2) return false;
    const uint8_t* p = fData + Pos + 4;
    const size_t n = length - 2;
    Pos += 2 + length;
    switch (marker) {
      case 0xC4:
        if (!DefineHuffman(p, n)) return false;
        break;
      case 0xDD:
        if (n < 2) return false;
        fRestartInterval = Get16(p);
        break;
      case 0xC3: {  // the lossless frame header
        if (Scan || n < 6) return false;
        fPrecision = p[0];
        fHeight = Get16(p + 1);
        fWidth = Get16(p + 3);
        const int count = p[5];
        if (fPrecision < 2 || fPrecision > 16 || fWidth == 0 || fHeight == 0 || count < 1 || count > 4 ||
            n < 6 + 3 * static_cast<size_t>(count))
          return false;
        fComponents.resize(static_cast<size_t>(count));
        for (int c = 0; c < count; ++c) {
          fComponents[c].Id = p[6 + 3 * c];
          if (p[7 + 3 * c] != 0x11) return false;  // subsampled components are not taken
        }
        return true;
      }
      case 0xDA: {
        if (!Scan || fComponents.empty() || n < 1) return false;
        const int count = p[0];
        if (count < 1 || count > Components() || n < 4 + 2 * static_cast<size_t>(count)) return false;
        Scan->Components.clear();
        for (int c = 0; c < count; ++c) {
          const int id = p[1 + 2 * c], table = p[2 + 2 * c] >> 4;
          auto it = std::find_if(fComponents.begin(), fComponents.end(), [id](const TComponent& k) { return k.Id == id; });
          if (it == fComponents.end() || table > 3 || !fTables[table].Defined) return false;
          const int index = static_cast<int>(it - fComponents.begin());
          if (std::find(Scan->Components.begin(), Scan->Components.end(), index) != Scan->Components.end()) return false;
          it->Table = table;
          Scan->Components.push_back(index);
        }
        Scan->Predictor = p[1 + 2 * count];
        Scan->PointTransform = p[3 + 2 * count] & 15;
        if (Scan->Predictor < 1 || Scan->Predictor > 7 || Scan->PointTransform >= fPrecision) return false;
        return true;
      }
      default:
        // Other frame types (DCT, arithmetic, hierarchical) are not this decoder's.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return false;
        break;
    }
  }
  return false;
}

bool TLosslessJpegDecoder::ReadHeader(const uint8_t* Data, size_t Size) {
  fData = Data;
  fSize = Size;
  fComponents.clear();
  fRestartInterval = 0;
  for (THuffman& t : fTables) t.Defined = false;
  if (Size < 4 || Data[0] != 0xFF || Data[1] != 0xD8) return false;
  fPos = 2;
  return ReadTables(fPos, nullptr);
}

bool TLosslessJpegDecoder::DecodeScan(const TScan& Scan, size_t& Pos, const TRowSink& Row) {
  const int w = fWidth, h = fHeight, ncomp = Components(), nscan = static_cast<int>(Scan.Components.size());
  const bool whole = !fImage.empty();  // the picture is put together over several scans
  const int shift = Scan.PointTransform;
  const int32_t initial = 1 << (fPrecision - shift - 1);
  // The previous and current rows of the scan's components, samples before the point transform is undone.
  std::vector<uint16_t> rows[2] = {std::vector<uint16_t>(static_cast<size_t>(w) * nscan),
                                   std::vector<uint16_t>(static_cast<size_t>(w) * nscan)};
  std::vector<uint16_t> out(whole ? 0 : static_cast<size_t>(w) * ncomp);
  const THuffman* tables[4];
  for (int c = 0; c < nscan; ++c) tables[c] = &fTables[fComponents[Scan.Components[c]].Table];
  TBitReader bits(fData, fSize, Pos);
  const int64_t interval = fRestartInterval;
  int64_t left = interval;  // MCUs (pixels) to the next restart
  int restart = 0;
  bool firstRow = true;  // the first row of the scan or of a restart interval
  int resetColumn = 0;   // where that row's default prediction starts

  for (int y = 0; y < h; ++y) {
    uint16_t* cur = rows[y & 1].data();
    const uint16_t* prev = rows[(y & 1) ^ 1].data();
    for (int x = 0; x < w; ++x) {
      if (interval && left == 0) {
        if (!bits.Restart(restart)) return false;
        restart = (restart + 1) & 7;
        left = interval;
        firstRow = true;
        resetColumn = x;
      }
      if (interval) --left;
      for (int c = 0; c < nscan; ++c) {
        // The category by table (codes up to 9 bits), else length by length.
        const THuffman& t = *tables[c];
        int s;
        bits.Ensure();
        const uint32_t peek = bits.Peek(kFastBits);
        if (t.FastLength[peek]) {
          s = t.FastSymbol[peek];
          bits.Skip(t.FastLength[peek]);
        } else {
          int32_t code = static_cast<int32_t>(bits.Take(kFastBits));
          int l = kFastBits;
          while (l < 17 && code > t.MaxCode[l]) {
            code = code << 1 | static_cast<int32_t>(bits.Take(1));
            ++l;
          }
          if (l > 16) return false;
          s = t.Values[t.ValPtr[l] + code - t.MinCode[l]];
        }
        if (s > 16) return false;
        int32_t diff = 0;
        if (s == 16) {
          diff = 32768;
        } else if (s > 0) {
          diff = static_cast<int32_t>(bits.Take(s));
          if (diff < (1 << (s - 1))) diff -= (1 << s) - 1;
        }
        const size_t i = static_cast<size_t>(x) * nscan + c;
        int32_t pred;
        if (firstRow) {
          pred = x == resetColumn ? initial : cur[i - nscan];
        } else if (x == 0) {
          pred = prev[i];
        } else {
          const int32_t ra = cur[i - nscan], rb = prev[i], rc = prev[i - nscan];
          switch (Scan.Predictor) {
            case 1: pred = ra; break;
            case 2: pred = rb; break;
            case 3: pred = rc; break;
            case 4: pred = ra + rb - rc; break;
            case 5: pred = ra + ((rb - rc) >> 1); break;
            case 6: pred = rb + ((ra - rc) >> 1); break;
            default: pred = (ra + rb) >> 1; break;
          }
        }
        cur[i] = static_cast<uint16_t>(pred + diff);
      }
    }
    if (bits.Overrun()) return false;
    // After a restart inside a row, the rest of it was predicted from the left; the next row is an ordinary one.
    firstRow = false;
    resetColumn = 0;
    const uint16_t mask = static_cast<uint16_t>((1u << fPrecision) - 1);
    if (whole) {
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < nscan; ++c)
          fImage[(static_cast<size_t>(y) * w + x) * ncomp + Scan.Components[c]] =
              static_cast<uint16_t>((cur[static_cast<size_t>(x) * nscan + c] << shift) & mask);
    } else {
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < nscan; ++c)
          out[static_cast<size_t>(x) * ncomp + Scan.Components[c]] =
              static_cast<uint16_t>((cur[static_cast<size_t>(x) * nscan + c] << shift) & mask);
      if (!Row(y, out.data())) return true;
    }
  }
  Pos = bits.MarkerPosition();
  return true;
}

bool TLosslessJpegDecoder::Decode(const TRowSink& Row) {
  if (fComponents.empty()) return false;
  size_t pos = fPos;
  std::vector<bool> seen(fComponents.size(), false);
  bool whole = false;
  for (;;) {
    TScan scan;
    if (!ReadTables(pos, &scan)) return false;
    if (!whole && scan.Components.size() != fComponents.size()) {
      whole = true;
      if (!IEPixelsAllowed(int64_t{fWidth} * fHeight * Components())) return false;
      fImage.assign(static_cast<size_t>(fWidth) * fHeight * fComponents.size(), 0);
    }
    if (!DecodeScan(scan, pos, Row)) return false;
    for (int c : scan.Components) seen[static_cast<size_t>(c)] = true;
    if (std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) break;
  }
  if (whole) {
    const size_t stride = static_cast<size_t>(fWidth) * fComponents.size();
    for (int y = 0; y < fHeight; ++y)
      if (!Row(y, fImage.data() + stride * y)) break;
    fImage = {};
  }
  return true;
}

}  // namespace ie
