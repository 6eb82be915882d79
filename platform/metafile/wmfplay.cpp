// Windows metafile records. A record is a 32-bit size in 16-bit words, a 16-bit function number and its
// parameters, stored last parameter first. Every parameter is read through a cursor over the record alone,
// so a record that claims more than it holds ends the playback and nothing outside it is read.
#include <cstring>

#include "platform/core/byteorder.h"
#include "platform/metafile/mfcanvas.h"

namespace vcl::mf {

namespace {

// PlayWmf itself acts on META_EOF; the other codes go to PlayRecord's switch, where
// META_SELECTPALETTE has no case of its own and ends in the default.
enum : uint16_t {
  META_EOF = 0x0000,
  META_SAVEDC = 0x001E,
  META_SETBKCOLOR = 0x0201,
  META_SETBKMODE = 0x0102,
  META_SETMAPMODE = 0x0103,
  META_SETROP2 = 0x0104,
  META_SETPOLYFILLMODE = 0x0106,
  META_SETSTRETCHBLTMODE = 0x0107,
  META_SETTEXTCHAREXTRA = 0x0108,
  META_RESTOREDC = 0x0127,
  META_SELECTCLIPREGION = 0x012C,
  META_SELECTOBJECT = 0x012D,
  META_SETTEXTALIGN = 0x012E,
  META_INVERTREGION = 0x012A,
  META_PAINTREGION = 0x012B,
  META_DIBCREATEPATTERNBRUSH = 0x0142,
  META_DELETEOBJECT = 0x01F0,
  META_CREATEPATTERNBRUSH = 0x01F9,
  META_SETTEXTCOLOR = 0x0209,
  META_SETWINDOWORG = 0x020B,
  META_SETWINDOWEXT = 0x020C,
  META_SETVIEWPORTORG = 0x020D,
  META_SETVIEWPORTEXT = 0x020E,
  META_OFFSETWINDOWORG = 0x020F,
  META_OFFSETVIEWPORTORG = 0x0211,
  META_LINETO = 0x0213,
  META_MOVETO = 0x0214,
  META_OFFSETCLIPRGN = 0x0220,
  META_FILLREGION = 0x0228,
  META_SELECTPALETTE = 0x0234,
  META_CREATEPALETTE = 0x00F7,
  META_CREATEPENINDIRECT = 0x02FA,
  META_CREATEFONTINDIRECT = 0x02FB,
  META_CREATEBRUSHINDIRECT = 0x02FC,
  META_POLYGON = 0x0324,
  META_POLYLINE = 0x0325,
  META_SCALEWINDOWEXT = 0x0410,
  META_SCALEVIEWPORTEXT = 0x0412,
  META_EXCLUDECLIPRECT = 0x0415,
  META_INTERSECTCLIPRECT = 0x0416,
  META_ELLIPSE = 0x0418,
  META_RECTANGLE = 0x041B,
  META_SETPIXEL = 0x041F,
  META_FRAMEREGION = 0x0429,
  META_TEXTOUT = 0x0521,
  META_POLYPOLYGON = 0x0538,
  META_ROUNDRECT = 0x061C,
  META_PATBLT = 0x061D,
  META_CREATEREGION = 0x06FF,
  META_ARC = 0x0817,
  META_PIE = 0x081A,
  META_CHORD = 0x0830,
  META_DIBBITBLT = 0x0940,
  META_EXTTEXTOUT = 0x0A32,
  META_DIBSTRETCHBLT = 0x0B41,
  META_STRETCHDIB = 0x0F43,
  META_FLOODFILL = 0x0419,
  META_EXTFLOODFILL = 0x0548,
  META_BITBLT = 0x0922,
  META_STRETCHBLT = 0x0B23,
  META_SETDIBTODEV = 0x0D33,
};

// The top byte is masked off because TState, TPen and TBrush hold colours as 0x00BBGGRR.
uint32_t ColorRef(TByteReader& R) { return R.read_u32le() & 0xFFFFFF; }
// The cast to int16_t restores the sign, so a stored 0xFFFF is read as -1 and not 65535. Each call
// moves the cursor, so the order of calls must follow the order of the words in the record.
double S16(TByteReader& R) { return static_cast<int16_t>(R.read_u16le()); }

// The size of a DIB's header and colour table, 0 when the header is not one.
size_t DibInfoSize(std::span<const uint8_t> Dib) {
  TByteReader r(Dib);
  const uint32_t size = r.read_u32le();
  // The 12-byte core header keeps its bit count at offset 10 and has colour entries of 3 bytes.
  // With 8 bits a pixel the result is 12 + 3 * 256 = 780.
  if (size == 12) {
    r.seek(10);
    const uint16_t bits = r.read_u16le();
    const size_t colors = bits <= 8 ? size_t{1} << bits : 0;
    return r.Good() ? 12 + 3 * colors : 0;
  }
  // Longer headers must lie wholly inside the data. The colour table is not checked here, so the
  // result can exceed Dib.size() and the caller has to compare the two.
  if (size < 40 || size > Dib.size()) return 0;
  r.seek(14);
  const uint16_t bits = r.read_u16le();
  const uint32_t compression = r.read_u32le();
  r.seek(32);
  const uint32_t used = r.read_u32le();
  // The cap on the colour count keeps a wild value in the file out of the size computed below.
  if (!r.Good() || used > 65536) return 0;
  // JPEG and PNG bits (compressions 4 and 5) have no implied colour table.
  const size_t colors = used || compression == 4 || compression == 5 ? used : bits <= 8 ? size_t{1} << bits : 0;
  // Only the 40-byte header is followed by separate colour masks, three (12 bytes) or four (16
  // bytes) of 32 bits; larger headers hold them inside their own size.
  const size_t masks = size == 40 && (compression == 3 || compression == 6) ? (compression == 3 ? 12 : 16) : 0;
  // An 8-bit bitmap with a 40-byte header, no masks and a colour count of 0 gives 40 + 0 + 4 * 256
  // = 1064, the offset at which its pixels start.
  return size + masks + 4 * colors;
}

std::shared_ptr<const TMetafileDib> DecodeDibRecord(TCanvas& C, std::span<const uint8_t> Dib) {
  const size_t info = DibInfoSize(Dib);
  // Without the second test, Dib.size() - info below would wrap round to a huge length for a
  // header whose colour table runs past the record.
  if (info == 0 || info > Dib.size()) return nullptr;
  return C.DecodeDib(Dib.data(), info, Dib.data() + info, Dib.size() - info, false);
}

// A device-dependent bitmap of the old blits: type, size, bytes a row, planes, bits a pixel, then the rows
// from the top. Monochrome pixels take the text colour (0) and the background colour (1), as a blit onto a
// colour device gives them; 24 and 32 bits are blue, green, red (and a byte unused).
std::shared_ptr<const TMetafileDib> DecodeBitmap16(const TCanvas& C, std::span<const uint8_t> Data) {
  TByteReader r(Data);
  r.skip(2);
  const int w = r.read_u16le(), h = r.read_u16le(), rowBytes = r.read_u16le();
  const int planes = r.read_u8(), bits = r.read_u8();
  // A row must hold its pixels rounded up to whole bytes: 10 monochrome pixels need (10 + 7) / 8 =
  // 2. Together with the test that the rows are present, this bounds the pixel buffer by the
  // record's own size before anything is allocated.
  if (!r.Good() || w == 0 || h == 0 || w > 32767 || h > 32767 || planes != 1 || (bits != 1 && bits != 24 && bits != 32) ||
      rowBytes < (int64_t{w} * bits + 7) / 8 || !r.has(uint64_t(rowBytes) * h))
    return nullptr;
  // Turns a COLORREF, red in the low byte, into an opaque pixel with red in bits 16 to 23:
  // 0x000000FF becomes 0xFFFF0000.
  const auto opaque = [](uint32_t Ref) {
    return 0xFF000000u | (Ref & 0xFF) << 16 | (Ref & 0xFF00) | ((Ref >> 16) & 0xFF);
  };
  auto dib = std::make_shared<TMetafileDib>();
  dib->Width = w, dib->Height = h;
  dib->Pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) {
    // A whole stored row is consumed, padding included, so the next one starts at the right byte
    // even when rowBytes is more than the pixels need.
    const uint8_t* row = r.read_bytes(static_cast<uint64_t>(rowBytes)).data();
    uint32_t* out = dib->Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int x = 0; x < w; ++x) {
      if (bits == 1) {
        // The leftmost pixel is the highest bit of a byte: x = 10 reads byte 1, shifted right by
        // 5. The two colours are those in force when the blit record is played, so the same bitmap
        // can come out differently later in the file.
        out[x] = opaque((row[x / 8] >> (7 - x % 8)) & 1 ? C.S.BkColor : C.S.TextColor);
      } else {
        const uint8_t* p = row + static_cast<size_t>(x) * (bits / 8);
        out[x] = 0xFF000000u | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
      }
    }
  }
  return dib;
}

// Unlike most parameters, points are stored x first. The space is tested before the vector is
// sized, so a false count allocates nothing; the empty result then looks like a count of 0, and
// callers must test R.Good() to tell them apart.
std::vector<TPt> Points(TByteReader& R, size_t Count) {
  std::vector<TPt> pts;
  if (!R.has(uint64_t{Count} * 4)) {
    R.skip(uint64_t{Count} * 4);  // fails the cursor
    return pts;
  }
  pts.resize(Count);
  for (TPt& p : pts) {
    p.x = S16(R);
    p.y = S16(R);
  }
  return pts;
}

TRegion ReadRegion(TByteReader& R) {
  // nextInChain, objectType, objectCount, regionSize, scanCount, maxScan, bounding box, then the scans:
  // count, top, bottom, count / 2 pairs of left and right, count again.
  R.skip(10);
  const uint16_t scans = R.read_u16le();
  // Passes over maxScan (2 bytes) and the bounding box (8), neither of which is needed to rebuild
  // the rectangles.
  R.skip(2 + 8);
  TRegion region;
  for (uint16_t s = 0; s < scans && R.Good(); ++s) {
    const uint16_t count = R.read_u16le();
    const double top = S16(R), bottom = S16(R);
    // The scan needs count coordinates of 2 bytes and the closing copy of the count. When they are
    // not there, the region keeps the rectangles of the scans before it.
    if (!R.has(uint64_t{count} * 2 + 2)) break;
    // count is the number of coordinates, not of pairs: a count of 4 gives two rectangles that
    // share top and bottom.
    for (uint16_t i = 0; i < count / 2; ++i) {
      const double left = S16(R), right = S16(R);
      region.Rects.push_back({left, top, right, bottom});
    }
    R.skip(2);
  }
  return region;
}

void ExtTextOut(TCanvas& C, TByteReader& R) {
  const double y = S16(R), x = S16(R);
  const uint16_t count = R.read_u16le(), options = R.read_u16le();
  std::array<double, 4> rect{};
  // The rectangle is in the record only when one of these options is set. Reading it without them
  // would take the first characters for coordinates.
  const bool hasRect = (options & (ETO_OPAQUE | ETO_CLIPPED)) != 0;
  if (hasRect) {
    // This rectangle is stored left, top, right, bottom, not in reverse like those of the figure
    // records.
    rect[0] = S16(R), rect[1] = S16(R), rect[2] = S16(R), rect[3] = S16(R);
  }
  const auto text = R.read_bytes(count);
  // Tested before the padding byte is skipped, so text that ends the record without its padding is
  // still drawn.
  if (!R.Good()) return;
  if (count & 1) R.skip(1);
  std::vector<double> dx;
  // The distances are optional and taken only when there is one for each byte of text. With a
  // count of 5, one padding byte and then 10 bytes of distances follow the text; with fewer, dx
  // stays empty.
  if (R.has(uint64_t{count} * 2)) {
    dx.resize(count);
    for (double& d : dx) d = S16(R);
  }
  C.Text(x, y, DecodeText8(text.data(), text.size(), C.TextCharSet()), dx, options, hasRect ? &rect : nullptr);
}

// One record; false when it is damaged.
bool PlayRecord(TCanvas& C, uint16_t Function, TByteReader& R) {
  // A reference to the canvas's live state, not a copy: the plain settings below are written
  // straight into it, and the offset records read the current origins from it.
  TState& s = C.S;
  switch (Function) {
    case META_SAVEDC: C.Save(); break;
    // The level is signed: negative values count back from the current level, so the word 0xFFFF
    // means -1.
    case META_RESTOREDC: C.Restore(static_cast<int16_t>(R.read_u16le())); break;
    case META_SETBKCOLOR: s.BkColor = ColorRef(R); break;
    case META_SETBKMODE: s.BkMode = R.read_u16le(); break;
    case META_SETMAPMODE: C.SetMapMode(R.read_u16le()); break;
    case META_SETROP2: s.Rop2 = R.read_u16le(); break;
    case META_SETPOLYFILLMODE: s.PolyFillMode = R.read_u16le(); break;
    case META_SETSTRETCHBLTMODE: s.StretchMode = R.read_u16le(); break;
    case META_SETTEXTCHAREXTRA: s.CharExtra = S16(R); break;
    case META_SETTEXTALIGN: s.TextAlign = R.read_u16le(); break;
    case META_SETTEXTCOLOR: s.TextColor = ColorRef(R); break;
    case META_SETWINDOWORG: {
      // y comes first in the record and is read into a local on purpose. C++ does not fix the
      // order in which arguments are evaluated, so two reads inside one call could swap x and y.
      // The same holds for the cases below.
      const double y = S16(R);
      C.SetWindowOrg(S16(R), y);
      break;
    }
    case META_SETWINDOWEXT: {
      const double y = S16(R);
      C.SetWindowExt(S16(R), y);
      break;
    }
    case META_SETVIEWPORTORG: {
      const double y = S16(R);
      C.SetViewportOrg(S16(R), y);
      break;
    }
    case META_SETVIEWPORTEXT: {
      const double y = S16(R);
      C.SetViewportExt(S16(R), y);
      break;
    }
    case META_OFFSETWINDOWORG: {
      const double y = S16(R);
      // The offset is added to the current origin: an origin of 100 and an offset of -20 give 80.
      // The sum goes through the setter, as a new origin does.
      C.SetWindowOrg(s.WinOrgX + S16(R), s.WinOrgY + y);
      break;
    }
    case META_OFFSETVIEWPORTORG: {
      const double y = S16(R);
      C.SetViewportOrg(s.VpOrgX + S16(R), s.VpOrgY + y);
      break;
    }
    case META_SCALEWINDOWEXT:
    case META_SCALEVIEWPORTEXT: {
      // The words are y denominator, y numerator, x denominator, x numerator, the reverse of the
      // arguments passed on. Initialisers in one declaration run left to right, so this order is
      // reliable.
      const double yd = S16(R), yn = S16(R), xd = S16(R), xn = S16(R);
      if (Function == META_SCALEWINDOWEXT) C.ScaleWindowExt(xn, xd, yn, yd);
      else C.ScaleViewportExt(xn, xd, yn, yd);
      break;
    }
    case META_MOVETO:
    case META_LINETO: {
      const double y = S16(R), x = S16(R);
      if (!R.Good()) return false;
      if (Function == META_MOVETO) C.MoveTo(x, y);
      else C.LineTo(x, y);
      break;
    }
    case META_EXCLUDECLIPRECT:
    case META_INTERSECTCLIPRECT:
    case META_ELLIPSE:
    case META_RECTANGLE: {
      const double b = S16(R), r = S16(R), t = S16(R), l = S16(R);
      if (!R.Good()) return false;
      if (Function == META_EXCLUDECLIPRECT) C.ExcludeClipRect(l, t, r, b);
      else if (Function == META_INTERSECTCLIPRECT) C.IntersectClipRect(l, t, r, b);
      else if (Function == META_ELLIPSE) C.Ellipse(l, t, r, b);
      else C.Rectangle(l, t, r, b);
      break;
    }
    case META_OFFSETCLIPRGN: {
      const double y = S16(R);
      C.OffsetClip(S16(R), y);
      break;
    }
    case META_ROUNDRECT: {
      // The corner ellipse's height and width come before the box, as they are the last arguments
      // of the call.
      const double h = S16(R), w = S16(R), b = S16(R), r = S16(R), t = S16(R), l = S16(R);
      if (!R.Good()) return false;
      C.RoundRect(l, t, r, b, w, h);
      break;
    }
    case META_ARC:
    case META_PIE:
    case META_CHORD: {
      // The end point of the arc is stored before its start point, and both before the box.
      const double y2 = S16(R), x2 = S16(R), y1 = S16(R), x1 = S16(R);
      const double b = S16(R), r = S16(R), t = S16(R), l = S16(R);
      if (!R.Good()) return false;
      C.Arc(Function == META_ARC ? TCanvas::akArc : Function == META_PIE ? TCanvas::akPie : TCanvas::akChord, l,
            t, r, b, x1, y1, x2, y2);
      break;
    }
    case META_POLYGON:
    case META_POLYLINE: {
      const uint16_t n = R.read_u16le();
      const std::vector<TPt> pts = Points(R, n);
      if (!R.Good()) return false;
      if (Function == META_POLYGON) C.Polygon(pts);
      else C.Polyline(pts, false);
      break;
    }
    case META_POLYPOLYGON: {
      const uint16_t polys = R.read_u16le();
      // Proves that the counts are present before the vector is sized from a number in the file.
      if (!R.has(uint64_t{polys} * 2)) return false;
      std::vector<uint32_t> counts(polys);
      uint64_t total = 0;
      // Stores the count and adds it to the total at once. Counts of 3 and 4 give 7 points, so 28
      // bytes must follow. The largest total, 65535 * 65535 = 4294836225, still fits in 32 bits.
      for (uint32_t& c : counts) total += c = R.read_u16le();
      const std::vector<TPt> pts = Points(R, total);
      if (!R.Good()) return false;
      C.PolyPolygon(pts, counts);
      break;
    }
    case META_SETPIXEL: {
      const uint32_t color = ColorRef(R);
      const double y = S16(R), x = S16(R);
      if (!R.Good()) return false;
      C.SetPixel(x, y, color);
      break;
    }
    case META_TEXTOUT: {
      const uint16_t count = R.read_u16le();
      const auto text = R.read_bytes(count);
      // Here the position follows the text, so the padding byte of an odd count has to be passed
      // over, or y and x would be read one byte off.
      if (count & 1) R.skip(1);
      const double y = S16(R), x = S16(R);
      if (!R.Good()) return false;
      C.Text(x, y, DecodeText8(text.data(), text.size(), C.TextCharSet()), {}, 0, nullptr);
      break;
    }
    case META_EXTTEXTOUT: ExtTextOut(C, R); break;
    case META_CREATEPENINDIRECT: {
      TPen pen;
      pen.Style = R.read_u16le();
      // The width is stored as a point: x is the width, taken without its sign, and the skip below
      // passes over y. A width of 0 stands for one pixel.
      pen.Width = std::abs(S16(R));
      R.skip(2);
      pen.Color = ColorRef(R);
      if (!R.Good()) return false;
      // Later records name objects by slot, and a new object takes the lowest free one. The
      // creation records must therefore add their objects in file order, or later selections would
      // find the wrong ones.
      C.AddObject(pen);
      break;
    }
    case META_CREATEBRUSHINDIRECT: {
      TBrush brush;
      brush.Style = R.read_u16le();
      brush.Color = ColorRef(R);
      brush.Hatch = R.read_u16le();
      if (!R.Good()) return false;
      // This record carries no bitmap, so a style that would need one, or an unknown style,
      // becomes a solid brush of the given colour.
      if (brush.Style != BS_SOLID && brush.Style != BS_NULL && brush.Style != BS_HATCHED) brush.Style = BS_SOLID;
      C.AddObject(brush);
      break;
    }
    case META_CREATEFONTINDIRECT: {
      TFont font;
      font.Height = S16(R);
      font.Width = S16(R);
      font.Escapement = static_cast<int16_t>(R.read_u16le());
      // Passes over the orientation; the text's angle is taken from the escapement alone.
      R.skip(2);
      font.Weight = static_cast<int16_t>(R.read_u16le());
      font.Italic = R.read_u8() != 0;
      font.Underline = R.read_u8() != 0;
      font.StrikeOut = R.read_u8() != 0;
      font.CharSet = R.read_u8();
      R.skip(4);
      if (!R.Good()) return false;
      // The record may end before the full 32 bytes of the face name, and a name that fills them
      // has no terminating zero; strnlen covers both.
      const auto face = R.read_bytes(std::min<size_t>(R.Remaining(), 32));
      font.Face.assign(reinterpret_cast<const char*>(face.data()),
                       strnlen(reinterpret_cast<const char*>(face.data()), face.size()));
      C.AddObject(font);
      break;
    }
    case META_DIBCREATEPATTERNBRUSH: {
      R.skip(4);  // style and colour usage
      TBrush brush = MakeBrush(BS_DIBPATTERN, 0);
      if (R.Good()) brush.Pattern = DecodeDibRecord(C, R.read_bytes(R.Remaining()));
      // The brush is added even when its bitmap could not be decoded and Pattern is null, so that
      // it still takes its slot.
      C.AddObject(brush);
      break;
    }
    // The bitmap is not decoded; a mid-grey solid brush takes the slot so that the numbering of
    // later objects holds.
    case META_CREATEPATTERNBRUSH: C.AddObject(MakeBrush(BS_SOLID, 0x808080)); break;  // device-dependent bitmap
    case META_CREATEPALETTE: C.AddObject(TPalette{}); break;
    case META_CREATEREGION: C.AddObject(ReadRegion(R)); break;
    case META_SELECTOBJECT: C.SelectObject(R.read_u16le()); break;
    case META_SELECTCLIPREGION: {
      const uint16_t index = R.read_u16le();
      // An index outside the table, or a slot that holds something other than a region, gives
      // null, which with RGN_COPY removes the clipping.
      const TRegion* region = index < C.Objects.size() ? std::get_if<TRegion>(&C.Objects[index]) : nullptr;
      C.SelectClipRegion(region, true, RGN_COPY);
      break;
    }
    case META_DELETEOBJECT: C.DeleteObject(R.read_u16le()); break;
    case META_FILLREGION:
    case META_PAINTREGION:
    case META_INVERTREGION:
    case META_FRAMEREGION: {
      const uint16_t regionIndex = R.read_u16le();
      // Only the fill and frame records name a brush. For the other two the index is 0 and the
      // brush looked up with it goes unused.
      const uint16_t brushIndex = Function == META_FILLREGION || Function == META_FRAMEREGION ? R.read_u16le() : 0;
      const double h = Function == META_FRAMEREGION ? S16(R) : 0, w = Function == META_FRAMEREGION ? S16(R) : 0;
      // A reference that leads to no region is passed over without ending the playback.
      if (!R.Good() || regionIndex >= C.Objects.size()) break;
      const TRegion* region = std::get_if<TRegion>(&C.Objects[regionIndex]);
      if (!region) break;
      const TBrush* brush =
          brushIndex < C.Objects.size() ? std::get_if<TBrush>(&C.Objects[brushIndex]) : nullptr;
      // Painting uses the selected brush and inverting needs none, so these two are handled before
      // the test of the record's own brush.
      if (Function == META_PAINTREGION) C.FillRegion(*region, true, s.Brush);
      else if (Function == META_INVERTREGION) C.InvertRegion(*region, true);
      else if (brush && Function == META_FILLREGION) C.FillRegion(*region, true, *brush);
      else if (brush) C.FrameRegion(*region, true, *brush, w, h);
      break;
    }
    case META_PATBLT: {
      const uint32_t rop = R.read_u32le();
      const double h = S16(R), w = S16(R), y = S16(R), x = S16(R);
      if (!R.Good()) return false;
      // With no bitmap passed, the source rectangle has no meaning and is left at 0.
      C.Bitmap(x, y, w, h, nullptr, 0, 0, 0, 0, rop);
      break;
    }
    case META_BITBLT:
    case META_STRETCHBLT:
    case META_DIBBITBLT:
    case META_DIBSTRETCHBLT:
    case META_STRETCHDIB: {
      // Without a bitmap the record has one more reserved word and no DIB.
      const bool blit = Function == META_DIBBITBLT || Function == META_BITBLT;
      const bool old = Function == META_BITBLT || Function == META_STRETCHBLT;
      // The bytes before the bitmap: 4 for the operation, 4 for the source origin and 8 for the
      // target make 16. Stretching adds 4 for the source size, and META_STRETCHDIB 2 more for the
      // colour usage.
      const size_t fixed = blit ? 16 : Function != META_STRETCHDIB ? 20 : 22;
      // The size alone tells the two forms apart: a plain blit of 18 bytes has no source, as the 2
      // bytes beyond 16 are too few for a bitmap.
      const bool noSource = Function != META_STRETCHDIB && R.Size() == fixed + 2;
      const uint32_t rop = R.read_u32le();
      if (Function == META_STRETCHDIB) R.skip(2);  // colour usage
      double sh = 0, sw = 0;
      if (!blit) sh = S16(R), sw = S16(R);
      const double sy = S16(R), sx = S16(R);
      // The reserved word sits between the source origin and the target size, so it must be
      // skipped here for the target to be read correctly.
      if (noSource) R.skip(2);
      const double dh = S16(R), dw = S16(R), dy = S16(R), dx = S16(R);
      if (!R.Good()) return false;
      // Plain blits do not scale and store no source size, so it is that of the target.
      if (blit) sw = dw, sh = dh;
      std::shared_ptr<const TMetafileDib> dib;
      if (!noSource) dib = old ? DecodeBitmap16(C, R.read_bytes(R.Remaining())) : DecodeDibRecord(C, R.read_bytes(R.Remaining()));
      // A bitmap that cannot be decoded costs only this drawing: it is counted as skipped and the
      // playback goes on.
      if (!noSource && !dib) {
        ++C.Skipped;
        break;
      }
      // StretchDIBits counts the source rows from the bottom of the bitmap, the blits from its top.
      const double top = dib && Function == META_STRETCHDIB ? dib->Height - sy - sh : sy;
      // For META_STRETCHDIB the first row is turned to count from the top: a bitmap 100 rows high
      // with sy = 10 and sh = 20 starts at 100 - 10 - 20 = 70.
      C.Bitmap(dx, dy, dw, dh, dib.get(), sx, top, sw, sh, rop);
      break;
    }
    case META_SETDIBTODEV: {
      R.skip(6);  // colour usage, the band of scan lines (the whole bitmap is drawn)
      // The record has one width and height, used for both source and target, so the bitmap is not
      // scaled in logical units.
      const double sy = S16(R), sx = S16(R), h = S16(R), w = S16(R), y = S16(R), x = S16(R);
      if (!R.Good()) return false;
      const auto dib = DecodeDibRecord(C, R.read_bytes(R.Remaining()));
      if (!dib) break;
      // The source rectangle counts its rows from the bottom of the bitmap.
      C.Bitmap(x, y, w, h, dib.get(), sx, dib->Height - sy - h, w, h, 0x00CC0020);
      break;
    }
    case META_FLOODFILL:
    case META_EXTFLOODFILL: ++C.Skipped; break;  // flood fills are not drawn
    default: break;  // escapes and palettes: nothing to draw
  }
  return true;
}

}  // namespace

// Walks the records from byte First, gives PlayRecord a cursor over the parameters of one at a
// time, and reports damage through Canvas.Fail with the record's number, function and position.
// What was drawn before stays on the canvas.
void PlayWmf(const std::vector<uint8_t>& Data, size_t First, TCanvas& Canvas) {
  TByteReader file(Data);
  if (!file.seek(First)) return;
  // The records end at the end-of-file record, or with the data (or zero padding). A record whose size does
  // not fit, or whose parameters run past its size, is damage: playback stops and fails, the records before it
  // drawn.
  for (uint64_t n = 0; file.Remaining() >= 6 && Canvas.Good(); ++n) {
    const size_t at = file.Position();
    // Held in 64 bits so that doubling it cannot overflow: 0xFFFFFFFF words are 8589934590 bytes.
    const uint64_t words = file.read_u32le();
    const uint16_t function = file.read_u16le();
    // Must come before the size tests, which would report zero padding as a damaged record.
    if (words == 0 && function == 0) return;
    char name[8];
    std::snprintf(name, sizeof name, "0x%04X", function);
    const std::string which = "record " + std::to_string(n) + " (function " + name + ") at byte " + std::to_string(at);
    if (words * 2 > Data.size() - at)
      return Canvas.Fail("cut short: " + which + " needs " + std::to_string(words * 2) + " bytes, " +
                         std::to_string(Data.size() - at) + " are left");
    // Below 3 words, words * 2 - 6 in the subspan further down would wrap round to a huge length.
    if (words < 3) return Canvas.Fail(which + " declares a size of " + std::to_string(words) + " words");
    if (function == META_EOF) return;
    // The cursor covers the parameters alone: a record of 5 words has 10 bytes, of which 4 are
    // left after the header, enough for the y and x of META_MOVETO.
    TByteReader record(std::span<const uint8_t>(Data).subspan(at + 6, static_cast<size_t>(words * 2 - 6)));
    if (!PlayRecord(Canvas, function, record)) return Canvas.Fail(which + " is damaged: its parameters run past its size");
    // The next record is found from the declared size and not from how much was read, so unread
    // parameters and unknown records are passed over. With at least 3 words a record, the position
    // moves on by 6 bytes or more and the loop ends.
    file.seek(at + words * 2);
  }
}

}  // namespace vcl::mf
