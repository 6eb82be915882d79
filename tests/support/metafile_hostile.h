// Small metafiles that cost a careless player far more than their size: huge clip regions followed by many
// draws, clips offset on thousands of saved levels, full object tables, tiny files asking for a huge picture.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "support/metafile_build.h"

namespace ietest {

// RGNDATA of Count rectangles of one device pixel, two pixels apart, Columns to a row.
inline std::vector<uint8_t> EmfRegionData(int Count, int Columns) {
  std::vector<uint8_t> d;
  for (int64_t v : {32, 1, Count, Count * 16, 0, 0, 2 * Columns, 2 * (Count / Columns + 1)}) Put32(d, v);
  for (int i = 0; i < Count; ++i) {
    const int x = 2 * (i % Columns), y = 2 * (i / Columns);
    for (int64_t v : {x, y, x + 1, y + 1}) Put32(d, v);
  }
  return d;
}

// EXTSELECTCLIPRGN with RGN_COPY.
inline TEmf& EmfClipRegion(TEmf& E, int Count, int Columns) {
  const std::vector<uint8_t> region = EmfRegionData(Count, Columns);
  std::vector<uint8_t> rec;
  Put32(rec, static_cast<int64_t>(region.size()));
  Put32(rec, 5);
  rec.insert(rec.end(), region.begin(), region.end());
  return E.Raw(75, rec);
}

// A clip region of Count squares around one centre, each inside the one before (not in bands: their union
// has the square of their number of pieces), then a draw.
inline std::vector<uint8_t> EmfNestedSquaresClip(int Count) {
  std::vector<uint8_t> region, rec;
  for (int64_t v : {32, 1, Count, Count * 16, 0, 0, 2 * Count, 2 * Count}) Put32(region, v);
  for (int i = 0; i < Count; ++i)
    for (int64_t v : {i, Count - 1 - i, 2 * Count - i, Count + 1 + i}) Put32(region, v);
  Put32(rec, static_cast<int64_t>(region.size()));
  Put32(rec, 5);
  rec.insert(rec.end(), region.begin(), region.end());
  TEmf e;
  e.Size = 1000;
  return e.Raw(75, rec).Rect(0, 0, 1000, 1000).Bytes();
}

// A clip region of Rects rectangles, then Draws rectangles over the whole picture.
inline std::vector<uint8_t> EmfHugeClipThenDraws(int Rects, int Draws) {
  TEmf e;
  e.Size = 1000;
  EmfClipRegion(e, Rects, 500);
  for (int i = 0; i < Draws; ++i) e.Rect(0, 0, 1000, 1000);
  return e.Bytes();
}

// A clip region of Rects rectangles, then Levels times SAVEDC and OFFSETCLIPRGN, then a draw.
inline std::vector<uint8_t> EmfSavedOffsetClips(int Rects, int Levels) {
  TEmf e;
  e.Size = 1000;
  EmfClipRegion(e, Rects, 500);
  for (int i = 0; i < Levels; ++i) e.Rec(33, {}).Rec(26, {1, 0});
  return e.Rect(0, 0, 1000, 1000).Bytes();
}

// A clip region of Rects rectangles, then Offsets times OFFSETCLIPRGN, then a draw.
inline std::vector<uint8_t> EmfManyOffsets(int Rects, int Offsets) {
  TEmf e;
  e.Size = 1000;
  EmfClipRegion(e, Rects, 500);
  for (int i = 0; i < Offsets; ++i) e.Rec(26, {i % 2 ? -1 : 1, 0});
  return e.Rect(0, 0, 1000, 1000).Bytes();
}

// The same in a Windows metafile: a region of Scans bands of PerScan rectangles selected as the clip, then
// Levels times SAVEDC and OFFSETCLIPRGN.
inline std::vector<uint8_t> WmfSavedOffsetClips(int Scans, int PerScan, int Levels) {
  TWmf w;
  w.Size = 1000;
  std::vector<uint8_t> region;
  for (int v : {0, 6}) Put16(region, v);
  Put32(region, 0);
  Put16(region, 0), Put16(region, Scans), Put16(region, PerScan * 2);
  for (int v : {0, 0, 1000, 1000}) Put16(region, v);
  for (int s = 0; s < Scans; ++s) {
    Put16(region, PerScan * 2), Put16(region, 2 * s), Put16(region, 2 * s + 1);
    for (int i = 0; i < PerScan; ++i) Put16(region, 2 * i), Put16(region, 2 * i + 1);
    Put16(region, PerScan * 2);
  }
  w.Raw(0x06FF, region).Rec(0x012C, {0});
  for (int i = 0; i < Levels; ++i) w.Rec(0x001E, {}).Rec(0x0220, {0, 1});
  return w.Rect(0, 0, 1000, 1000).Bytes();
}

// EMF+: a path of Points points as the clip, then Levels times Save and OffsetClip, then a fill.
inline std::vector<uint8_t> EmfPlusSavedOffsetClips(int Points, int Levels) {
  std::vector<uint8_t> plus, data;
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 0, 96, 96}) Put32(data, v);
  PlusRecord(plus, 0x4001, 0, data);
  data.clear();
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, Points, 0}) Put32(data, v);
  for (int i = 0; i < Points; ++i) PutF(data, static_cast<float>(i % 1000)), PutF(data, static_cast<float>((i * 7) % 1000));
  for (int i = 0; i < Points; ++i) data.push_back(i == 0 ? 0 : 1);
  PlusRecord(plus, 0x4008, 0x0300 | 1, data);  // path object 1
  PlusRecord(plus, 0x4033, 1, {});            // SetClipPath 1, replace
  for (int i = 0; i < Levels; ++i) {
    data.clear();
    Put32(data, i);
    PlusRecord(plus, 0x4025, 0, data);  // Save
    PlusRecord(plus, 0x4035, 0, Floats({1, 0}));  // OffsetClip
  }
  data.clear();
  Put32(data, 0xFF0000FF), Put32(data, 1);
  const std::vector<uint8_t> r = Floats({0, 0, 1000, 1000});
  data.insert(data.end(), r.begin(), r.end());
  PlusRecord(plus, 0x400A, 0x8000, data);  // FillRects with a colour
  TEmf e;
  e.Size = 1000;
  return e.Plus(plus).Bytes();
}

// EMF+: an image object holding Inner (an enhanced metafile), drawn Draws times at widths alternating
// between Width and Width - 1, so that each drawing asks for a new rendering of it.
inline std::vector<uint8_t> EmfPlusNestedRedraws(const std::vector<uint8_t>& Inner, int Draws, float Width = 61) {
  std::vector<uint8_t> plus, data;
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 0, 96, 96}) Put32(data, v);
  PlusRecord(plus, 0x4001, 0, data);
  data.clear();
  for (int64_t v : std::initializer_list<int64_t>{0xDBC01002, 2, 3, static_cast<int64_t>(Inner.size())}) Put32(data, v);
  data.insert(data.end(), Inner.begin(), Inner.end());
  PlusRecord(plus, 0x4008, 0x0500 | 1, data);
  for (int i = 0; i < Draws; ++i) {
    data.clear();
    Put32(data, 0), Put32(data, 2);
    for (float f : {0.f, 0.f, 100.f, 100.f, 0.f, 0.f, i % 2 ? Width - 1 : Width, 100.f}) PutF(data, f);
    PlusRecord(plus, 0x401A, 1, data);
  }
  TEmf e;
  return e.Plus(plus).Bytes();
}

// An enhanced metafile of Count rectangles.
inline std::vector<uint8_t> EmfOfRects(int Count) {
  TEmf e;
  for (int i = 0; i < Count; ++i) e.Rect(i % 100, 0, i % 100 + 1, 100);
  return e.Bytes();
}

// A Windows metafile creating Pens pens (the table fills at its 65,536 slots).
inline std::vector<uint8_t> WmfManyPens(int Pens) {
  TWmf w;
  for (int i = 0; i < Pens; ++i) w.Rec(0x02FA, {0, 1, 0, 0, 0});
  return w.Bytes();
}

// Metafiles of a few dozen bytes whose frame is Side pixels square, with one rectangle.
inline std::vector<uint8_t> WmfHugeFrame(int Side) {
  TWmf w;
  w.Size = Side;
  return w.Rect(0, 0, Side, Side).Bytes();
}
inline std::vector<uint8_t> EmfHugeFrame(int Side) {
  TEmf e;
  e.Size = Side;
  return e.Rect(0, 0, Side, Side).Bytes();
}

}  // namespace ietest
