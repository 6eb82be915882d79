// Lossless JPEG decoding. Each sample is its predictor (from the samples left, above and above-left) plus a
// difference: a Huffman-coded category SSSS (0 to 16) followed by SSSS bits, as DC coefficients are coded
// in the DCT processes; category 16 is a difference of 32768 with no bits. Arithmetic is modulo 2^16. The
// first row of a scan and of each restart interval predicts from the left (its first sample from half the
// range), the first sample of every other row from above.
#include "imaging/codecs/ljpeg.h"

#include <algorithm>
#include <array>
#include <cmath>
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
  TBitReader(TIEByteWindow& In, size_t Pos) : fIn(In), fBase(Pos) { Refill(); }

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
    if (fEnd - fNext < 2) Refill();
    if (fEnd - fNext < 2 || fNext[0] != 0xFF || fNext[1] != 0xD0 + Expected) return false;
    fNext += 2;
    return true;
  }
  // Where the next marker is, once the scan's data are read.
  size_t MarkerPosition() const { return fBase + static_cast<size_t>(fNext - fStart); }

 private:
  // The bytes at hand from the current position on: two at least (a byte and the one that tells a stuffed
  // zero from a marker), unless the data end.
  void Refill() {
    fBase = MarkerPosition();
    const size_t n = fIn.From(fBase, fStart);
    fNext = fStart;
    fEnd = fStart + n;
  }
  // Up to 57 bits and more, a byte at a time.
  void Fill() {
    while (fBits <= 56) {
      uint8_t b = 0;
      if (!fAtMarker && fEnd - fNext < 2) Refill();
      if (!fAtMarker && fNext < fEnd) {
        b = *fNext;
        if (b == 0xFF) {
          if (fEnd - fNext >= 2 && fNext[1] == 0) {
            fNext += 2;
          } else {
            fAtMarker = true;  // a marker: the scan's data end here
            b = 0;
            ++fPhantom;
          }
        } else {
          ++fNext;
        }
      } else {
        ++fPhantom;
      }
      fAcc = fAcc << 8 | b;
      fBits += 8;
    }
  }

  TIEByteWindow& fIn;
  size_t fBase;  // the stream position of fStart
  const uint8_t *fStart = nullptr, *fNext = nullptr, *fEnd = nullptr;
  uint64_t fAcc = 0;
  int fBits = 0;
  int64_t fPhantom = 0;  // bytes of zeros fed in
  bool fAtMarker = false;
};

}  // namespace

namespace {

// The tables of a DHT segment: DC class into Dc[id], AC class into Ac[id] (null: AC tables are refused).
bool DefineHuffman(const uint8_t* p, size_t Length, TIEJpegHuffman* Dc, TIEJpegHuffman* Ac) {
  size_t i = 0;
  while (i < Length) {
    if (Length - i < 17) return false;
    const int tc = p[i] >> 4, th = p[i] & 15;
    if (tc > 1 || (tc == 1 && !Ac) || th > 3) return false;
    TIEJpegHuffman& t = tc == 0 ? Dc[th] : Ac[th];
    t = TIEJpegHuffman();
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

// The next symbol of table T; -1 for a code the table does not have.
[[gnu::always_inline]] inline int DecodeSymbol(TBitReader& Bits, const TIEJpegHuffman& T) {
  Bits.Ensure();
  const uint32_t peek = Bits.Peek(kFastBits);
  if (T.FastLength[peek]) {
    Bits.Skip(T.FastLength[peek]);
    return T.FastSymbol[peek];
  }
  int32_t code = static_cast<int32_t>(Bits.Take(kFastBits));
  int l = kFastBits;
  while (l < 17 && code > T.MaxCode[l]) {
    code = code << 1 | static_cast<int32_t>(Bits.Take(1));
    ++l;
  }
  if (l > 16) return -1;
  const int32_t at = T.ValPtr[l] + code - T.MinCode[l];
  return at >= 0 && at < 256 ? T.Values[at] : -1;
}

// A value of Size bits read as the JPEG processes code differences and coefficients (T.81 F.2.2.1).
int32_t Extend(TBitReader& Bits, int Size) {
  if (Size == 0) return 0;
  const auto v = static_cast<int32_t>(Bits.Take(Size));
  return v < (1 << (Size - 1)) ? v - (1 << Size) + 1 : v;
}

}  // namespace

// Markers from Pos: tables and the restart interval are taken, other segments passed over, until a frame
// header (Scan null) or a scan header (read into Scan).
bool TLosslessJpegDecoder::ReadTables(size_t& Pos, TScan* Scan) {
  while (const uint8_t* head = fIn.At(Pos, 4)) {
    if (head[0] != 0xFF) return false;
    const uint8_t marker = head[1];
    if (marker == 0xFF) {  // fill bytes
      ++Pos;
      continue;
    }
    if (marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD8)) return false;  // EOI, RSTn or SOI out of place
    const size_t length = Get16(head + 2);
    if (length < 2) return false;
    const uint8_t* p = fIn.At(Pos + 4, length - 2);
    if (!p) return false;
    const size_t n = length - 2;
    Pos += 2 + length;
    switch (marker) {
      case 0xC4:
        if (!DefineHuffman(p, n, fTables, nullptr)) return false;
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

void TIEByteWindow::Reset(const uint8_t* Data, size_t Size) {
  fData = Data;
  fBegin = 0;
  fEnd = Size;
  fSource = nullptr;
  fDone = true;
  fBuffer = {};
}

void TIEByteWindow::Reset(TIEByteSource Source) {
  fData = nullptr;
  fBegin = fEnd = 0;
  fSource = std::move(Source);
  fDone = !fSource;
  fBuffer.clear();
}

// Reads on from the source until the buffer holds Pos to End or the source ends, first dropping what lies
// before Pos (bytes between the buffer's end and Pos are read and dropped); false when Pos is behind the
// buffer.
bool TIEByteWindow::Fill(size_t Pos, size_t End) {
  constexpr size_t kPiece = size_t{1} << 20;
  if (Pos < fBegin) return false;
  const auto drop = [&] {
    const size_t n = std::min(Pos, fEnd) - fBegin;
    fBuffer.erase(fBuffer.begin(), fBuffer.begin() + static_cast<std::ptrdiff_t>(n));
    fBegin += n;
  };
  drop();
  while (!fDone && fEnd < End) {
    const size_t have = fBuffer.size(), want = std::max(kPiece, End - fEnd);
    fBuffer.resize(have + want);
    const size_t got = std::min(want, fSource(fBuffer.data() + have, want));
    fBuffer.resize(have + got);
    fEnd += got;
    fDone = got == 0;
    drop();
  }
  fData = fBuffer.data();
  return true;
}

const uint8_t* TIEByteWindow::At(size_t Pos, size_t Count) {
  if (Pos + Count < Pos) return nullptr;
  if (fSource && (Pos < fBegin || Pos + Count > fEnd) && !Fill(Pos, Pos + Count)) return nullptr;
  if (Pos < fBegin || Pos + Count > fEnd) return nullptr;
  return fData + (Pos - fBegin);
}

size_t TIEByteWindow::From(size_t Pos, const uint8_t*& Data) {
  if (fSource && (Pos < fBegin || fEnd < Pos + 2) && !Fill(Pos, Pos + 2)) return Data = nullptr, 0;
  if (Pos < fBegin || Pos >= fEnd) return Data = nullptr, 0;
  Data = fData + (Pos - fBegin);
  return fEnd - Pos;
}

bool TLosslessJpegDecoder::ReadHeader(const uint8_t* Data, size_t Size) {
  fIn.Reset(Data, Size);
  return ReadHeader();
}

bool TLosslessJpegDecoder::ReadHeader(TIEByteSource Source) {
  fIn.Reset(std::move(Source));
  return ReadHeader();
}

bool TLosslessJpegDecoder::ReadHeader() {
  fComponents.clear();
  fRestartInterval = 0;
  for (TIEJpegHuffman& t : fTables) t.Defined = false;
  const uint8_t* soi = fIn.At(0, 4);
  if (!soi || soi[0] != 0xFF || soi[1] != 0xD8) return false;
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
  const TIEJpegHuffman* tables[4];
  for (int c = 0; c < nscan; ++c) tables[c] = &fTables[fComponents[Scan.Components[c]].Table];
  // Differences whose code and extra bits take kDiffBits or fewer together, by one look-up of that many bits
  // (most of them in noisy pictures); Length 0 where the next bits do not hold such a pair.
  struct TFastDiff {
    int16_t Diff = 0;
    uint8_t Length = 0;
  };
  constexpr int kDiffBits = 11;
  std::vector<TFastDiff> fast[4];
  for (int c = 0; c < nscan; ++c) {
    fast[c].resize(size_t{1} << kDiffBits);
    for (uint32_t p = 0; p < fast[c].size(); ++p) {
      const uint32_t head = p >> (kDiffBits - kFastBits);
      const int length = tables[c]->FastLength[head], size = tables[c]->FastSymbol[head];
      if (length == 0 || size > 15 || length + size > kDiffBits) continue;
      int32_t diff = static_cast<int32_t>(p >> (kDiffBits - length - size) & ((1u << size) - 1));
      if (size > 0 && diff < (1 << (size - 1))) diff -= (1 << size) - 1;
      fast[c][p] = {static_cast<int16_t>(diff), static_cast<uint8_t>(length + size)};
    }
  }
  TBitReader bits(fIn, Pos);
  const int64_t interval = fRestartInterval;
  int64_t left = interval;  // MCUs (pixels) to the next restart
  int restart = 0;
  bool firstRow = true;  // the first row of the scan or of a restart interval
  int resetColumn = 0;   // where that row's default prediction starts

  // One row, with the predictor a constant of the loop rather than chosen for every sample.
  const auto decodeRow = [&]<int Predictor>(uint16_t* cur, const uint16_t* prev) {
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
        bits.Ensure();
        const TFastDiff f = fast[c][bits.Peek(kDiffBits)];
        int32_t diff = f.Diff;
        if (f.Length) {
          bits.Skip(f.Length);
        } else {
          const int s = DecodeSymbol(bits, *tables[c]);
          if (s < 0 || s > 16) return false;
          diff = 0;
          if (s == 16) {
            diff = 32768;
          } else if (s > 0) {
            diff = static_cast<int32_t>(bits.Take(s));
            if (diff < (1 << (s - 1))) diff -= (1 << s) - 1;
          }
        }
        const size_t i = static_cast<size_t>(x) * nscan + c;
        int32_t pred;
        if (firstRow) {
          pred = x == resetColumn ? initial : cur[i - nscan];
        } else if (x == 0) {
          pred = prev[i];
        } else {
          const int32_t ra = cur[i - nscan], rb = prev[i], rc = prev[i - nscan];
          if constexpr (Predictor == 1) pred = ra;
          else if constexpr (Predictor == 2) pred = rb;
          else if constexpr (Predictor == 3) pred = rc;
          else if constexpr (Predictor == 4) pred = ra + rb - rc;
          else if constexpr (Predictor == 5) pred = ra + ((rb - rc) >> 1);
          else if constexpr (Predictor == 6) pred = rb + ((ra - rc) >> 1);
          else pred = (ra + rb) >> 1;
        }
        cur[i] = static_cast<uint16_t>(pred + diff);
      }
    }
    return true;
  };

  for (int y = 0; y < h; ++y) {
    uint16_t* cur = rows[y & 1].data();
    const uint16_t* prev = rows[(y & 1) ^ 1].data();
    bool ok;
    switch (Scan.Predictor) {
      case 1: ok = decodeRow.template operator()<1>(cur, prev); break;
      case 2: ok = decodeRow.template operator()<2>(cur, prev); break;
      case 3: ok = decodeRow.template operator()<3>(cur, prev); break;
      case 4: ok = decodeRow.template operator()<4>(cur, prev); break;
      case 5: ok = decodeRow.template operator()<5>(cur, prev); break;
      case 6: ok = decodeRow.template operator()<6>(cur, prev); break;
      default: ok = decodeRow.template operator()<7>(cur, prev); break;
    }
    if (!ok) return false;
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

// --- 12-bit sequential DCT

namespace ie {

namespace {

// Zig-zag position k of a block to its natural (row-major) index.
constexpr uint8_t kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The inverse DCT of one block (T.81 A.3.3) in the accurate integer form of the IJG library's "islow"
// method (the Loeffler-Ligtenberg-Moschytz factorisation, 13 fraction bits, one more bit kept between the
// passes for 12-bit samples), so that the samples equal those of the reference decoders; then shifted by
// half the range of 12 bits and limited to it.
void InverseDct(const int16_t* In, const uint16_t* Quant, uint16_t* Out, size_t Stride) {
  constexpr int kConstBits = 13, kPass1Bits = 1;
  constexpr int64_t k0_298631336 = 2446, k0_390180644 = 3196, k0_541196100 = 4433, k0_765366865 = 6270,
                    k0_899976223 = 7373, k1_175875602 = 9633, k1_501321110 = 12299, k1_847759065 = 15137,
                    k1_961570560 = 16069, k2_053119869 = 16819, k2_562915447 = 20995, k3_072711026 = 25172;
  auto descale = [](int64_t x, int n) { return (x + (int64_t{1} << (n - 1))) >> n; };
  // One 8-point transform of s[0..7] (given by Get) into Put(k, value before descaling).
  auto transform = [&](auto Get, auto Put) {
    int64_t z2 = Get(2), z3 = Get(6);
    int64_t z1 = (z2 + z3) * k0_541196100;
    const int64_t t2 = z1 - z3 * k1_847759065, t3 = z1 + z2 * k0_765366865;
    z2 = Get(0);
    z3 = Get(4);
    const int64_t t0 = (z2 + z3) << kConstBits, t1 = (z2 - z3) << kConstBits;
    const int64_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    int64_t o0 = Get(7), o1 = Get(5), o2 = Get(3), o3 = Get(1);
    z1 = o0 + o3;
    z2 = o1 + o2;
    z3 = o0 + o2;
    int64_t z4 = o1 + o3;
    const int64_t z5 = (z3 + z4) * k1_175875602;
    o0 *= k0_298631336;
    o1 *= k2_053119869;
    o2 *= k3_072711026;
    o3 *= k1_501321110;
    z1 *= -k0_899976223;
    z2 *= -k2_562915447;
    z3 = z3 * -k1_961570560 + z5;
    z4 = z4 * -k0_390180644 + z5;
    o0 += z1 + z3;
    o1 += z2 + z4;
    o2 += z2 + z3;
    o3 += z1 + z4;
    Put(0, t10 + o3);
    Put(7, t10 - o3);
    Put(1, t11 + o2);
    Put(6, t11 - o2);
    Put(2, t12 + o1);
    Put(5, t12 - o1);
    Put(3, t13 + o0);
    Put(4, t13 - o0);
  };
  int64_t work[64];
  for (int x = 0; x < 8; ++x)  // columns of the coefficients
    transform([&](int k) { return int64_t{In[8 * k + x]} * Quant[8 * k + x]; },
              [&](int k, int64_t v) { work[8 * k + x] = descale(v, kConstBits - kPass1Bits); });
  for (int y = 0; y < 8; ++y)  // then rows
    transform([&](int k) { return work[8 * y + k]; },
              [&](int k, int64_t v) {
                const int64_t value = descale(v, kConstBits + kPass1Bits + 3) + 2048;
                Out[static_cast<size_t>(y) * Stride + static_cast<size_t>(k)] =
                    static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 4095));
              });
}

uint16_t Clamp12(double v) { return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 4095L)); }

}  // namespace

// Markers from Pos: tables, the restart interval and the Adobe marker are taken, until the frame header
// (Scan null) or a scan header (its components into Scan).
bool TExtendedJpegDecoder::ReadMarkers(size_t& Pos, std::vector<int>* Scan) {
  while (Pos + 4 <= fSize) {
    if (fData[Pos] != 0xFF) return false;
    const uint8_t marker = fData[Pos + 1];
    if (marker == 0xFF) {
      ++Pos;
      continue;
    }
    if (marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD8)) return false;
    const size_t length = Get16(fData + Pos + 2);
    if (length < 2 || length > fSize - Pos - 2) return false;
    const uint8_t* p = fData + Pos + 4;
    const size_t n = length - 2;
    Pos += 2 + length;
    switch (marker) {
      case 0xC4:
        if (!DefineHuffman(p, n, fDc, fAc)) return false;
        break;
      case 0xDB:
        for (size_t i = 0; i < n;) {
          const int pq = p[i] >> 4, tq = p[i] & 15;
          const size_t size = pq ? 128 : 64;
          if (pq > 1 || tq > 3 || n - i - 1 < size) return false;
          for (int k = 0; k < 64; ++k)
            fQuant[tq][kNatural[k]] = static_cast<uint16_t>(pq ? Get16(p + i + 1 + 2 * k) : p[i + 1 + k]);
          fQuantDefined[tq] = true;
          i += 1 + size;
        }
        break;
      case 0xDD:
        if (n < 2) return false;
        fRestartInterval = Get16(p);
        break;
      case 0xEE:  // Adobe: the colour transform of three components
        if (n >= 12 && std::memcmp(p, "Adobe", 5) == 0) {
          fAdobe = true;
          fAdobeTransform = p[11];
        }
        break;
      case 0xC0:
      case 0xC1: {
        if (Scan || n < 6 || p[0] != 12) return false;
        fHeight = Get16(p + 1);
        fWidth = Get16(p + 3);
        const int count = p[5];
        if (fWidth == 0 || fHeight == 0 || count < 1 || count > 4 || n < 6 + 3 * static_cast<size_t>(count))
          return false;
        fComponents.assign(static_cast<size_t>(count), {});
        int blocks = 0;
        for (int c = 0; c < count; ++c) {
          TComponent& k = fComponents[static_cast<size_t>(c)];
          k.Id = p[6 + 3 * c];
          k.H = p[7 + 3 * c] >> 4;
          k.V = p[7 + 3 * c] & 15;
          k.Quant = p[8 + 3 * c];
          if (k.H < 1 || k.H > 4 || k.V < 1 || k.V > 4 || k.Quant > 3) return false;
          fMaxH = std::max(fMaxH, k.H);
          fMaxV = std::max(fMaxV, k.V);
          blocks += k.H * k.V;
        }
        if (blocks > 10) return false;  // the most blocks an MCU may hold
        return true;
      }
      case 0xDA: {
        if (!Scan || fComponents.empty() || n < 1) return false;
        const int count = p[0];
        if (count < 1 || count > Components() || n < 4 + 2 * static_cast<size_t>(count)) return false;
        Scan->clear();
        for (int c = 0; c < count; ++c) {
          const int id = p[1 + 2 * c], dc = p[2 + 2 * c] >> 4, ac = p[2 + 2 * c] & 15;
          auto it = std::find_if(fComponents.begin(), fComponents.end(), [id](const TComponent& k) { return k.Id == id; });
          if (it == fComponents.end() || dc > 3 || ac > 3 || !fDc[dc].Defined || !fAc[ac].Defined ||
              !fQuantDefined[it->Quant])
            return false;
          const int index = static_cast<int>(it - fComponents.begin());
          if (std::find(Scan->begin(), Scan->end(), index) != Scan->end()) return false;
          it->Dc = dc;
          it->Ac = ac;
          Scan->push_back(index);
        }
        // Sequential scans cover the whole spectrum at once: their spectral selection is not read (some
        // encoders write 0 to 0, which the IJG decoder lets pass with a warning).
        if (count > 1 && count != Components()) return false;
        return true;
      }
      default:
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return false;
        break;
    }
  }
  return false;
}

bool TExtendedJpegDecoder::ReadHeader(const uint8_t* Data, size_t Size) {
  fData = Data;
  fSize = Size;
  fIn.Reset(Data, Size);
  fComponents.clear();
  fRestartInterval = 0;
  fMaxH = fMaxV = 1;
  fAdobe = false;
  if (Size < 4 || Data[0] != 0xFF || Data[1] != 0xD8) return false;
  fPos = 2;
  if (!ReadMarkers(fPos, nullptr)) return false;
  fMcusWide = (fWidth + 8 * fMaxH - 1) / (8 * fMaxH);
  fMcusHigh = (fHeight + 8 * fMaxV - 1) / (8 * fMaxV);
  fRgb = fComponents.size() == 3 &&
         ((fAdobe && fAdobeTransform == 0) ||
          (!fAdobe && fComponents[0].Id == 'R' && fComponents[1].Id == 'G' && fComponents[2].Id == 'B'));
  return true;
}

// One scan into the components' coefficients. An interleaved scan codes MCUs of every component's blocks; a
// scan of one component codes its blocks one by one over the part of the picture they cover.
bool TExtendedJpegDecoder::DecodeScan(const std::vector<int>& Scan, size_t& Pos) {
  TBitReader bits(fIn, Pos);
  const bool single = Scan.size() == 1;
  TComponent& first = fComponents[static_cast<size_t>(Scan[0])];
  const int unitsWide = single ? (fWidth * first.H / fMaxH + 7) / 8 : fMcusWide;
  const int unitsHigh = single ? (fHeight * first.V / fMaxV + 7) / 8 : fMcusHigh;
  int32_t pred[4] = {};
  int64_t left = fRestartInterval;
  int restart = 0;
  for (int my = 0; my < unitsHigh; ++my)
    for (int mx = 0; mx < unitsWide; ++mx) {
      if (fRestartInterval && left == 0) {
        if (!bits.Restart(restart)) return false;
        restart = (restart + 1) & 7;
        left = fRestartInterval;
        std::fill(std::begin(pred), std::end(pred), 0);
      }
      if (fRestartInterval) --left;
      for (size_t s = 0; s < Scan.size(); ++s) {
        TComponent& k = fComponents[static_cast<size_t>(Scan[s])];
        const int bh = single ? 1 : k.H, bv = single ? 1 : k.V;
        for (int by = 0; by < bv; ++by)
          for (int bx = 0; bx < bh; ++bx) {
            const size_t block = static_cast<size_t>(my * bv + by) * static_cast<size_t>(k.BlocksWide) +
                                 static_cast<size_t>(mx * bh + bx);
            int16_t* coef = k.Coefficients.data() + 64 * block;
            const int dc = DecodeSymbol(bits, fDc[k.Dc]);
            if (dc < 0 || dc > 15) return false;
            pred[s] += Extend(bits, dc);
            coef[0] = static_cast<int16_t>(std::clamp(pred[s], -32768, 32767));
            for (int i = 1; i < 64;) {
              const int rs = DecodeSymbol(bits, fAc[k.Ac]);
              if (rs < 0) return false;
              const int r = rs >> 4, size = rs & 15;
              if (size == 0) {
                if (r != 15) break;  // end of block
                i += 16;
                continue;
              }
              i += r;
              if (i > 63 || size > 15) return false;
              coef[kNatural[i++]] = static_cast<int16_t>(Extend(bits, size));
            }
          }
      }
      if (bits.Overrun()) return false;
    }
  Pos = bits.MarkerPosition();
  return true;
}

bool TExtendedJpegDecoder::Decode(const TRowSink& Row, bool ToRgb) {
  if (fComponents.empty()) return false;
  // Every component's coefficients, in whole MCUs: two bytes a sample of its resolution.
  int64_t coefficients = 0;
  for (TComponent& k : fComponents) {
    k.BlocksWide = fMcusWide * k.H;
    k.BlocksHigh = fMcusHigh * k.V;
    coefficients += int64_t{k.BlocksWide} * k.BlocksHigh * 64;
  }
  if (!IEPixelsAllowed(coefficients)) return false;
  for (TComponent& k : fComponents) k.Coefficients.assign(static_cast<size_t>(k.BlocksWide) * k.BlocksHigh * 64, 0);
  size_t pos = fPos;
  std::vector<bool> seen(fComponents.size(), false);
  while (!std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) {
    std::vector<int> scan;
    if (!ReadMarkers(pos, &scan) || !DecodeScan(scan, pos)) return false;
    for (int c : scan) seen[static_cast<size_t>(c)] = true;
  }
  // Rows of 8 x MaxV lines at a time: each component's blocks through the inverse DCT, then replicated to
  // the full resolution and interleaved.
  const size_t n = fComponents.size(), width = static_cast<size_t>(fWidth);
  std::vector<std::vector<uint16_t>> planes(n);
  std::vector<uint16_t> line(width * n);
  for (int my = 0; my < fMcusHigh; ++my) {
    for (size_t c = 0; c < n; ++c) {
      TComponent& k = fComponents[c];
      const size_t stride = static_cast<size_t>(k.BlocksWide) * 8;
      planes[c].assign(stride * 8 * static_cast<size_t>(k.V), 0);
      const uint16_t* q = fQuant[k.Quant];
      for (int by = 0; by < k.V; ++by)
        for (int bx = 0; bx < k.BlocksWide; ++bx) {
          const int16_t* coef =
              k.Coefficients.data() + 64 * (static_cast<size_t>(my * k.V + by) * k.BlocksWide + bx);
          InverseDct(coef, q, planes[c].data() + static_cast<size_t>(by) * 8 * stride + static_cast<size_t>(bx) * 8,
                     stride);
        }
    }
    for (int ly = 0; ly < 8 * fMaxV; ++ly) {
      const int y = my * 8 * fMaxV + ly;
      if (y >= fHeight) break;
      for (size_t c = 0; c < n; ++c) {
        const TComponent& k = fComponents[c];
        const uint16_t* src = planes[c].data() + static_cast<size_t>(ly * k.V / fMaxV) * k.BlocksWide * 8;
        for (size_t x = 0; x < width; ++x) line[x * n + c] = src[x * static_cast<size_t>(k.H) / fMaxH];
      }
      if (ToRgb && n == 3 && !fRgb)
        for (size_t x = 0; x < width; ++x) {
          uint16_t* p = &line[3 * x];
          const double yy = p[0], cb = p[1] - 2048.0, cr = p[2] - 2048.0;
          p[0] = Clamp12(yy + 1.402 * cr);
          p[1] = Clamp12(yy - 0.344136 * cb - 0.714136 * cr);
          p[2] = Clamp12(yy + 1.772 * cb);
        }
      if (!Row(y, line.data())) return true;
    }
  }
  for (TComponent& k : fComponents) k.Coefficients = {};
  return true;
}

}  // namespace ie
