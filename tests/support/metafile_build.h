// Windows metafiles and enhanced metafiles built in memory for tests: records given by their parameters, in a
// file whose size is known.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace ietest {

inline void Put16(std::vector<uint8_t>& D, int V) {
  D.push_back(static_cast<uint8_t>(V & 0xFF));
  D.push_back(static_cast<uint8_t>((V >> 8) & 0xFF));
}
inline void Put32(std::vector<uint8_t>& D, int64_t V) {
  for (int i = 0; i < 4; ++i) D.push_back(static_cast<uint8_t>((V >> (8 * i)) & 0xFF));
}
inline void PutF(std::vector<uint8_t>& D, float F) {
  uint32_t bits;
  std::memcpy(&bits, &F, 4);
  Put32(D, bits);
}

// A placeable Windows metafile whose box is 0..Size at 96 units an inch (so Size pixels), with its records.
struct TWmf {
  std::vector<uint8_t> Records;
  int Size = 100;
  // Parameters as they are stored: last parameter first.
  TWmf& Rec(int Function, std::initializer_list<int> Params) {
    Put32(Records, 3 + static_cast<int64_t>(Params.size()));
    Put16(Records, Function);
    for (int p : Params) Put16(Records, p);
    return *this;
  }
  TWmf& Raw(int Function, const std::vector<uint8_t>& Params) {
    Put32(Records, 3 + static_cast<int64_t>(Params.size() + 1) / 2);
    Put16(Records, Function);
    Records.insert(Records.end(), Params.begin(), Params.end());
    if (Params.size() & 1) Records.push_back(0);
    return *this;
  }
  TWmf& Brush(uint32_t Color) { return Rec(0x02FC, {0, static_cast<int>(Color & 0xFFFF), static_cast<int>(Color >> 16), 0}); }
  TWmf& NullPen() { return Rec(0x02FA, {5, 0, 0, 0, 0}); }
  TWmf& Select(int Index) { return Rec(0x012D, {Index}); }
  TWmf& Rect(int L, int T, int R, int B) { return Rec(0x041B, {B, R, T, L}); }
  // A 30-unit bold font of the face, created in the lowest free slot (Slot) and selected, and the text drawn
  // transparently with its top left at X, Y.
  TWmf& Text(int Slot, const std::string& Face, int X, int Y, const std::string& Chars) {
    std::vector<uint8_t> font;
    for (int v : {-30, 0, 0, 0, 700, 0, 0, 0, 0}) Put16(font, v);
    for (size_t i = 0; i < 32; ++i) font.push_back(i < Face.size() && i < 31 ? static_cast<uint8_t>(Face[i]) : 0);
    Raw(0x02FB, font).Select(Slot);
    Rec(0x0102, {1});  // TRANSPARENT
    std::vector<uint8_t> text;
    Put16(text, static_cast<int>(Chars.size()));
    text.insert(text.end(), Chars.begin(), Chars.end());
    if (Chars.size() & 1) text.push_back(0);
    Put16(text, Y), Put16(text, X);
    return Raw(0x0521, text);
  }
  std::vector<uint8_t> Bytes(bool Placeable = true) const {
    std::vector<uint8_t> d;
    if (Placeable) {
      Put32(d, 0x9AC6CDD7);
      Put16(d, 0);
      for (int v : {0, 0, Size, Size}) Put16(d, v);
      Put16(d, 96);
      Put32(d, 0);
      Put16(d, 0);
    } else {
      // A plain metafile takes its size from its window.
    }
    Put16(d, 1);
    Put16(d, 9);
    Put16(d, 0x300);
    Put32(d, static_cast<int64_t>(9 + Records.size() / 2 + 3 + (Placeable ? 0 : 10)));
    Put16(d, 8);
    Put32(d, 64);
    Put16(d, 0);
    if (!Placeable) {
      Put32(d, 5), Put16(d, 0x020B), Put16(d, 0), Put16(d, 0);          // window origin
      Put32(d, 5), Put16(d, 0x020C), Put16(d, Size), Put16(d, Size);    // window extent
    }
    d.insert(d.end(), Records.begin(), Records.end());
    Put32(d, 3);
    Put16(d, 0);
    return d;
  }
};

// An enhanced metafile whose reference device has 96 pixels an inch and whose frame is Size pixels square.
struct TEmf {
  std::vector<uint8_t> Records;
  int Size = 100;
  TEmf& Rec(uint32_t Type, std::initializer_list<int64_t> Params) {
    Put32(Records, Type);
    Put32(Records, 8 + 4 * static_cast<int64_t>(Params.size()));
    for (int64_t p : Params) Put32(Records, p);
    return *this;
  }
  TEmf& Raw(uint32_t Type, const std::vector<uint8_t>& Params) {
    Put32(Records, Type);
    Put32(Records, 8 + static_cast<int64_t>(Params.size()));
    Records.insert(Records.end(), Params.begin(), Params.end());
    return *this;
  }
  // A comment record holding EMF+ records.
  TEmf& Plus(const std::vector<uint8_t>& PlusRecords) {
    std::vector<uint8_t> data;
    Put32(data, static_cast<int64_t>(4 + PlusRecords.size()));
    Put32(data, 0x2B464D45);
    data.insert(data.end(), PlusRecords.begin(), PlusRecords.end());
    while (data.size() % 4) data.push_back(0);
    return Raw(70, data);
  }
  TEmf& Brush(int Index, uint32_t Color) { return Rec(39, {Index, 0, Color, 0}); }
  TEmf& Select(int64_t Index) { return Rec(37, {Index}); }
  TEmf& NullPen() { return Select(0x80000008); }
  TEmf& Rect(int L, int T, int R, int B) { return Rec(43, {L, T, R, B}); }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> d;
    const int64_t frame = Size * 2540 / 96;
    Put32(d, 1);
    Put32(d, 108);
    for (int64_t v : {0, 0, Size - 1, Size - 1}) Put32(d, v);
    for (int64_t v : {int64_t{0}, int64_t{0}, frame, frame}) Put32(d, v);
    Put32(d, 0x464D4520);
    Put32(d, 0x10000);
    Put32(d, static_cast<int64_t>(108 + Records.size() + 20));
    Put32(d, 2);
    Put16(d, 16);
    Put16(d, 0);
    for (int i = 0; i < 3; ++i) Put32(d, 0);
    Put32(d, 960), Put32(d, 960), Put32(d, 254), Put32(d, 254);  // device pixels and millimetres
    Put32(d, 0), Put32(d, 0), Put32(d, 0);
    Put32(d, 254000), Put32(d, 254000);
    d.insert(d.end(), Records.begin(), Records.end());
    for (int64_t v : {14, 20, 0, 16, 20}) Put32(d, v);
    return d;
  }
};

// One EMF+ record: type, flags, sizes and data.
inline void PlusRecord(std::vector<uint8_t>& D, int Type, int Flags, const std::vector<uint8_t>& Data) {
  Put16(D, Type);
  Put16(D, Flags);
  Put32(D, static_cast<int64_t>(12 + Data.size()));
  Put32(D, static_cast<int64_t>(Data.size()));
  D.insert(D.end(), Data.begin(), Data.end());
}

inline std::vector<uint8_t> Floats(std::initializer_list<float> F) {
  std::vector<uint8_t> d;
  for (float f : F) PutF(d, f);
  return d;
}

// Text in a 40-pixel font of the face at the top left, black on the background, in object slot 1.
inline TEmf& AddText(TEmf& E, const std::string& Face, const std::u16string& Text) {
  std::vector<uint8_t> font;
  Put32(font, 1);
  for (int64_t v : {-40, 0, 0, 0, 700}) Put32(font, v);
  for (int i = 0; i < 8; ++i) font.push_back(0);
  for (size_t i = 0; i < 32; ++i) Put16(font, i < Face.size() && i < 31 ? Face[i] : 0);
  E.Raw(82, font).Select(1);
  E.Rec(18, {1});  // TRANSPARENT
  std::vector<uint8_t> text;
  for (int64_t v : {0, 0, 100, 100, 1}) Put32(text, v);  // bounds, GM_COMPATIBLE
  PutF(text, 1), PutF(text, 1);
  // reference, count, offString, options, rectangle, offDx
  for (int64_t v : std::initializer_list<int64_t>{5, 5, static_cast<int64_t>(Text.size()), 76, 0, 0, 0, 0, 0, 0})
    Put32(text, v);
  for (char16_t c : Text) Put16(text, c);
  if (Text.size() & 1) Put16(text, 0);
  return E.Raw(84, text);
}

}  // namespace ietest
