// Enhanced metafile records: a 32-bit type and a 32-bit size in bytes (a multiple of 4, at least 8), then
// the parameters. Offsets inside a record (bitmaps, strings, spacing) are checked against the record, and
// every count against the bytes it needs, before anything is read or allocated.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/core/byteorder.h"
#include "platform/metafile/mfcanvas.h"

namespace vcl::mf {

namespace {

// Values run on by one from each explicit number, so a new name must not go into the middle of a
// run. PlayRecord also relies on the 16-bit polygon types standing in the same order as their
// 32-bit counterparts, because it turns one into the other by subtraction.
enum : uint32_t {
  EMR_HEADER = 1, EMR_POLYBEZIER, EMR_POLYGON, EMR_POLYLINE, EMR_POLYBEZIERTO, EMR_POLYLINETO, EMR_POLYPOLYLINE,
  EMR_POLYPOLYGON, EMR_SETWINDOWEXTEX, EMR_SETWINDOWORGEX, EMR_SETVIEWPORTEXTEX, EMR_SETVIEWPORTORGEX,
  EMR_SETBRUSHORGEX, EMR_EOF, EMR_SETPIXELV, EMR_SETMAPPERFLAGS, EMR_SETMAPMODE, EMR_SETBKMODE,
  EMR_SETPOLYFILLMODE, EMR_SETROP2, EMR_SETSTRETCHBLTMODE, EMR_SETTEXTALIGN, EMR_SETCOLORADJUSTMENT,
  EMR_SETTEXTCOLOR, EMR_SETBKCOLOR, EMR_OFFSETCLIPRGN, EMR_MOVETOEX, EMR_SETMETARGN, EMR_EXCLUDECLIPRECT,
  EMR_INTERSECTCLIPRECT, EMR_SCALEVIEWPORTEXTEX, EMR_SCALEWINDOWEXTEX, EMR_SAVEDC, EMR_RESTOREDC,
  EMR_SETWORLDTRANSFORM, EMR_MODIFYWORLDTRANSFORM, EMR_SELECTOBJECT, EMR_CREATEPEN, EMR_CREATEBRUSHINDIRECT,
  EMR_DELETEOBJECT, EMR_ANGLEARC, EMR_ELLIPSE, EMR_RECTANGLE, EMR_ROUNDRECT, EMR_ARC, EMR_CHORD, EMR_PIE,
  EMR_SELECTPALETTE, EMR_CREATEPALETTE, EMR_SETPALETTEENTRIES, EMR_RESIZEPALETTE, EMR_REALIZEPALETTE,
  EMR_EXTFLOODFILL, EMR_LINETO, EMR_ARCTO, EMR_POLYDRAW, EMR_SETARCDIRECTION, EMR_SETMITERLIMIT, EMR_BEGINPATH,
  EMR_ENDPATH, EMR_CLOSEFIGURE, EMR_FILLPATH, EMR_STROKEANDFILLPATH, EMR_STROKEPATH, EMR_FLATTENPATH,
  EMR_WIDENPATH, EMR_SELECTCLIPPATH, EMR_ABORTPATH,
  EMR_GDICOMMENT = 70, EMR_FILLRGN, EMR_FRAMERGN, EMR_INVERTRGN, EMR_PAINTRGN, EMR_EXTSELECTCLIPRGN, EMR_BITBLT,
  EMR_STRETCHBLT, EMR_MASKBLT, EMR_PLGBLT, EMR_SETDIBITSTODEVICE, EMR_STRETCHDIBITS, EMR_EXTCREATEFONTINDIRECTW,
  EMR_EXTTEXTOUTA, EMR_EXTTEXTOUTW, EMR_POLYBEZIER16, EMR_POLYGON16, EMR_POLYLINE16, EMR_POLYBEZIERTO16,
  EMR_POLYLINETO16, EMR_POLYPOLYLINE16, EMR_POLYPOLYGON16, EMR_POLYDRAW16, EMR_CREATEMONOBRUSH,
  EMR_CREATEDIBPATTERNBRUSHPT, EMR_EXTCREATEPEN, EMR_POLYTEXTOUTA, EMR_POLYTEXTOUTW,
  EMR_SMALLTEXTOUT = 108, EMR_ALPHABLEND = 114, EMR_TRANSPARENTBLT = 116, EMR_GRADIENTFILL = 118,
};

// Goes through int32_t so that the sign survives: 0xFFFFFFFF becomes -1, not 4294967295. A double
// holds each 32-bit integer exactly.
double S32(TByteReader& R) { return static_cast<int32_t>(R.read_u32le()); }
// The bits are copied with memcpy because reading them through a float pointer would break the
// aliasing rules. The result can be infinite or NaN, which the angle arc case tests for before it
// draws.
double F32(TByteReader& R) {
  const uint32_t bits = R.read_u32le();
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
// Drops the top byte, which is no part of the colour; red is the lowest of the three bytes left.
uint32_t ColorRef(TByteReader& R) { return R.read_u32le() & 0xFFFFFF; }

// Filled by a loop so that the four values are read in file order: left, top, right, bottom.
std::array<double, 4> Rect(TByteReader& R) {
  std::array<double, 4> r;
  for (double& v : r) v = S32(R);
  return r;
}

// The file stores the matrix row by row, and its second number is the part of x that goes into y,
// which cairo calls yx. Hence yx is read before xy; the comma operators fix the order of the
// reads.
cairo_matrix_t XForm(TByteReader& R) {
  cairo_matrix_t m;
  m.xx = F32(R), m.yx = F32(R), m.xy = F32(R), m.yy = F32(R), m.x0 = F32(R), m.y0 = F32(R);
  return m;
}

// Count points of 16 or 32 bits each coordinate; empty (and the cursor failed) when they do not fit.
std::vector<TPt> Points(TByteReader& R, uint64_t Count, bool Short) {
  // Computed in 64 bits: the callers' counts come from 32-bit fields, and 0xFFFFFFFF points of 8
  // bytes would wrap in 32 bits and pass the test below.
  const uint64_t bytes = Count * (Short ? 4 : 8);
  std::vector<TPt> pts;
  // Tested before the resize, so a huge count in a short record allocates nothing. Skipping the
  // missing bytes is what fails the cursor, and callers learn of it through Good().
  if (!R.has(bytes)) {
    R.skip(bytes);
    return pts;
  }
  pts.resize(static_cast<size_t>(Count));
  for (TPt& p : pts) {
    if (Short) {
      // The cast restores the sign of a 16-bit coordinate: 0xFFFF is -1.
      p.x = static_cast<int16_t>(R.read_u16le());
      p.y = static_cast<int16_t>(R.read_u16le());
    } else {
      p.x = S32(R);
      p.y = S32(R);
    }
  }
  return pts;
}

// RGNDATA: a 32-byte header (size, type, count, size of the rectangles, bounds), then the rectangles.
TRegion Region(std::span<const uint8_t> Data) {
  // Skips size and type (8 bytes), reads the count, then skips the rectangles' size and the bounds
  // (4 + 16 bytes), which ends the 32-byte header. The stored rectangle size is not used: the
  // count alone decides, at 16 bytes each.
  TByteReader r(Data);
  TRegion region;
  r.skip(8);
  const uint32_t count = r.read_u32le();
  r.skip(20);
  // Damaged data gives a region without rectangles, the same result as a count of 0. The test
  // comes before the resize so that the count cannot ask for more memory than the data backs.
  if (!r.Good() || !r.has(uint64_t{count} * 16)) return region;
  region.Rects.resize(count);
  for (auto& rect : region.Rects) rect = Rect(r);
  return region;
}

// A span of the record at an offset from its start (the 8 bytes of type and size count); empty when it
// does not lie inside.
std::span<const uint8_t> At(std::span<const uint8_t> Record, uint64_t Offset, uint64_t Size) {
  // Offset is compared with the record size first, so the subtraction cannot wrap, and Offset +
  // Size, which could, is never formed. In a record of 100 bytes, offset 60 with size 40 fits and
  // size 41 does not. A size of 0 gives an empty span too, so callers see it as absent.
  if (Offset < 8 || Offset > Record.size() || Size > Record.size() - Offset) return {};
  return Record.subspan(static_cast<size_t>(Offset), static_cast<size_t>(Size));
}

// Gives null when the header or the pixels are empty or lie outside the record; the decoder is
// called only with two ranges inside it. Callers must be ready for null.
std::shared_ptr<const TMetafileDib> Dib(TCanvas& C, std::span<const uint8_t> Record, uint64_t OffBmi,
                                        uint64_t CbBmi, uint64_t OffBits, uint64_t CbBits, bool WithAlpha) {
  const auto info = At(Record, OffBmi, CbBmi), bits = At(Record, OffBits, CbBits);
  if (info.empty() || bits.empty()) return nullptr;
  return C.DecodeDib(info.data(), info.size(), bits.data(), bits.size(), WithAlpha);
}

// R must stand at the start of an EMRTEXT and is moved past its 40 bytes whatever becomes of the
// text, which lets the poly-text records call this in a loop. The string and the spacing are found
// through Record instead, because their offsets count from the start of the record.
void TextRecord(TCanvas& C, std::span<const uint8_t> Record, TByteReader& R, bool Wide) {
  // EMRTEXT: reference point, character count, string offset, options, rectangle, spacing offset.
  const double x = S32(R), y = S32(R);
  const uint32_t count = R.read_u32le(), offString = R.read_u32le(), options = R.read_u32le();
  const std::array<double, 4> rect = Rect(R);
  const uint32_t offDx = R.read_u32le();
  if (!R.Good() || count == 0) return;
  if (options & ETO_GLYPH_INDEX) {
    ++C.Skipped;  // glyph numbers of the writer's font mean nothing in ours
    return;
  }
  const auto text = At(Record, offString, uint64_t{count} * (Wide ? 2 : 1));
  if (text.empty()) return;
  const std::u32string chars = Wide ? DecodeText16(text.data(), count) : DecodeText8(text.data(), count, C.TextCharSet());
  std::vector<double> dx;
  // With ETO_PDY each character has a horizontal and a vertical step (8 bytes), otherwise a
  // horizontal one alone (4 bytes). Only the horizontal step is kept.
  const uint64_t step = (options & ETO_PDY) ? 8 : 4;
  const auto spacing = At(Record, offDx, uint64_t{count} * step);
  // Spacing that is absent or does not fit leaves dx empty, and the text is still drawn.
  if (!spacing.empty()) {
    TByteReader d(spacing);
    dx.resize(count);
    for (double& v : dx) {
      v = S32(d);
      if (step == 8) d.skip(4);
    }
    // UTF-16 pairs take one spacing value each character position; the decoded text may be shorter.
  }
  // An empty or inverted rectangle, such as 0, 0, -1, -1, counts as none and is passed on as null.
  const bool hasRect = rect[2] > rect[0] && rect[3] > rect[1];
  C.Text(x, y, chars, dx, options, hasRect ? &rect : nullptr);
}

// Type is the 32-bit form of the record type even for 16-bit points; Short alone tells how the
// points are stored. A record whose points do not fit draws nothing.
void PolyRecord(TCanvas& C, uint32_t Type, TByteReader& R, bool Short) {
  R.skip(16);  // bounds
  const uint32_t count = R.read_u32le();
  const std::vector<TPt> pts = Points(R, count, Short);
  if (!R.Good()) return;
  switch (Type) {
    case EMR_POLYBEZIER: C.PolyBezier(pts, false); break;
    case EMR_POLYGON: C.Polygon(pts); break;
    case EMR_POLYLINE: C.Polyline(pts, false); break;
    case EMR_POLYBEZIERTO: C.PolyBezier(pts, true); break;
    case EMR_POLYLINETO: C.Polyline(pts, true); break;
    default: break;
  }
}

// The number of points of each figure comes first, then the points of all figures in one run,
// which the canvas method splits again by those counts.
void PolyPolyRecord(TCanvas& C, uint32_t Type, TByteReader& R, bool Short) {
  R.skip(16);
  const uint32_t polys = R.read_u32le(), total = R.read_u32le();
  if (!R.Good() || !R.has(uint64_t{polys} * 4)) return;
  std::vector<uint32_t> counts(polys);
  // A 64-bit sum cannot wrap: counts of 0x80000001 and 0x80000002 would add up to 3 in 32 bits and
  // match a total of 3.
  uint64_t sum = 0;
  for (uint32_t& c : counts) sum += c = R.read_u32le();
  // From here on the counts cover exactly the points read, so cutting pts up by them stays within
  // it. A record that disagrees with itself is dropped whole.
  if (sum != total) return;
  const std::vector<TPt> pts = Points(R, total, Short);
  if (!R.Good()) return;
  if (Type == EMR_POLYPOLYGON) C.PolyPolygon(pts, counts);
  else C.PolyPolyline(pts, counts);
}

// Plays one record on the canvas. Record includes the 8 bytes of type and size, since offsets
// stored in a record count from its start, while R skips them and reads the parameters in file
// order. Reads must therefore keep their sequence, even for fields whose value is not used.
void PlayRecord(TCanvas& C, uint32_t Type, std::span<const uint8_t> Record) {
  TByteReader R(Record);
  R.skip(8);
  // A reference to the canvas's own state, not a copy: the plain settings below are written
  // straight into it, and the others go through canvas methods.
  TState& s = C.S;
  switch (Type) {
    case EMR_POLYBEZIER: case EMR_POLYGON: case EMR_POLYLINE: case EMR_POLYBEZIERTO: case EMR_POLYLINETO:
      return PolyRecord(C, Type, R, false);
    case EMR_POLYBEZIER16: case EMR_POLYGON16: case EMR_POLYLINE16: case EMR_POLYBEZIERTO16: case EMR_POLYLINETO16:
      // Maps to the 32-bit type at the same place in its run: EMR_POLYGON16 is 86, and 86 - 85 + 2
      // = 3, EMR_POLYGON.
      return PolyRecord(C, Type - EMR_POLYBEZIER16 + EMR_POLYBEZIER, R, true);
    case EMR_POLYPOLYLINE: case EMR_POLYPOLYGON: return PolyPolyRecord(C, Type, R, false);
    case EMR_POLYPOLYLINE16: case EMR_POLYPOLYGON16:
      return PolyPolyRecord(C, Type - EMR_POLYPOLYLINE16 + EMR_POLYPOLYLINE, R, true);
    case EMR_POLYDRAW:
    case EMR_POLYDRAW16: {
      R.skip(16);
      const uint32_t count = R.read_u32le();
      const std::vector<TPt> pts = Points(R, count, Type == EMR_POLYDRAW16);
      // One type byte for each point follows the points. The single Good() test covers both reads,
      // so the two lists have equal length when they reach the canvas.
      const auto types = R.read_bytes(count);
      if (!R.Good()) return;
      return C.PolyDraw(pts, std::vector<uint8_t>(types.begin(), types.end()));
    }
    // x is read in a statement of its own because C++ leaves the order of evaluating arguments
    // open; two reads within the call could swap x and y. The cases below written the same way
    // need this too.
    case EMR_SETWINDOWEXTEX: { const double x = S32(R); return C.SetWindowExt(x, S32(R)); }
    case EMR_SETWINDOWORGEX: { const double x = S32(R); return C.SetWindowOrg(x, S32(R)); }
    case EMR_SETVIEWPORTEXTEX: { const double x = S32(R); return C.SetViewportExt(x, S32(R)); }
    case EMR_SETVIEWPORTORGEX: { const double x = S32(R); return C.SetViewportOrg(x, S32(R)); }
    case EMR_SCALEVIEWPORTEXTEX:
    case EMR_SCALEWINDOWEXTEX: {
      const double xn = S32(R), xd = S32(R), yn = S32(R), yd = S32(R);
      if (!R.Good()) return;
      if (Type == EMR_SCALEVIEWPORTEXTEX) return C.ScaleViewportExt(xn, xd, yn, yd);
      return C.ScaleWindowExt(xn, xd, yn, yd);
    }
    case EMR_SETPIXELV: {
      const double x = S32(R), y = S32(R);
      const uint32_t color = ColorRef(R);
      if (R.Good()) C.SetPixel(x, y, color);
      return;
    }
    case EMR_SETMAPMODE: return C.SetMapMode(static_cast<int>(R.read_u32le()));
    case EMR_SETBKMODE: s.BkMode = static_cast<int>(R.read_u32le()); return;
    case EMR_SETPOLYFILLMODE: s.PolyFillMode = static_cast<int>(R.read_u32le()); return;
    case EMR_SETROP2: s.Rop2 = static_cast<int>(R.read_u32le()); return;
    case EMR_SETSTRETCHBLTMODE: s.StretchMode = static_cast<int>(R.read_u32le()); return;
    case EMR_SETTEXTALIGN: s.TextAlign = R.read_u32le(); return;
    case EMR_SETTEXTCOLOR: s.TextColor = ColorRef(R); return;
    case EMR_SETBKCOLOR: s.BkColor = ColorRef(R); return;
    case EMR_OFFSETCLIPRGN: { const double x = S32(R); return C.OffsetClip(x, S32(R)); }
    case EMR_MOVETOEX: { const double x = S32(R); return C.MoveTo(x, S32(R)); }
    case EMR_LINETO: { const double x = S32(R), y = S32(R); if (R.Good()) C.LineTo(x, y); return; }
    case EMR_EXCLUDECLIPRECT:
    case EMR_INTERSECTCLIPRECT: {
      const auto r = Rect(R);
      if (!R.Good()) return;
      if (Type == EMR_EXCLUDECLIPRECT) return C.ExcludeClipRect(r[0], r[1], r[2], r[3]);
      return C.IntersectClipRect(r[0], r[1], r[2], r[3]);
    }
    case EMR_SAVEDC: return C.Save();
    // The cast keeps negative levels negative: a stored 0xFFFFFFFF reaches Restore as -1.
    case EMR_RESTOREDC: return C.Restore(static_cast<int32_t>(R.read_u32le()));
    case EMR_SETWORLDTRANSFORM: { const cairo_matrix_t m = XForm(R); if (R.Good()) C.SetWorld(m); return; }
    case EMR_MODIFYWORLDTRANSFORM: {
      const cairo_matrix_t m = XForm(R);
      const uint32_t mode = R.read_u32le();
      if (R.Good()) C.ModifyWorld(m, static_cast<int>(mode));
      return;
    }
    case EMR_SELECTOBJECT: {
      const uint32_t index = R.read_u32le();
      if (!R.Good()) return;
      // The top bit marks a stock object, which is not a slot of the file's object table; the
      // index is handed on with that bit still set.
      if (index & 0x80000000u) return C.SelectStock(index);
      return C.SelectObject(index);
    }
    case EMR_DELETEOBJECT: return C.DeleteObject(R.read_u32le());
    case EMR_CREATEPEN: {
      const uint32_t index = R.read_u32le();
      TPen pen;
      pen.Style = R.read_u32le();
      pen.Width = std::fabs(S32(R));
      // The width is stored as a point, of which only x counts; this passes over y.
      R.skip(4);
      pen.Color = ColorRef(R);
      if (R.Good()) C.PutObject(index, pen);
      return;
    }
    case EMR_EXTCREATEPEN: {
      const uint32_t index = R.read_u32le();
      R.skip(16);  // pattern bitmap
      TPen pen;
      pen.Style = R.read_u32le();
      pen.Width = R.read_u32le();
      const uint32_t brushStyle = R.read_u32le();
      pen.Color = ColorRef(R);
      R.skip(4);
      const uint32_t entries = R.read_u32le();
      if (!R.Good()) return;
      // A pen with a null brush draws nothing, so its line style becomes PS_NULL. The other style
      // bits, such as caps and joins, stay.
      if (brushStyle == BS_NULL) pen.Style = (pen.Style & ~PS_STYLE_MASK) | PS_NULL;
      // Dashes are read only for a user style, and only when all entries fit the record and there
      // are at most 16. Otherwise the pen is still created, with UserDashes empty.
      if ((pen.Style & PS_STYLE_MASK) == PS_USERSTYLE && R.has(uint64_t{entries} * 4) && entries <= 16)
        for (uint32_t i = 0; i < entries; ++i) pen.UserDashes.push_back(R.read_u32le());
      if ((pen.Style & PS_GEOMETRIC) == 0) pen.Width = 0;  // cosmetic pens are one pixel wide
      return C.PutObject(index, pen);
    }
    case EMR_CREATEBRUSHINDIRECT: {
      const uint32_t index = R.read_u32le();
      TBrush brush;
      brush.Style = R.read_u32le();
      brush.Color = ColorRef(R);
      brush.Hatch = R.read_u32le();
      if (!R.Good()) return;
      // Any other style in this record falls back to a solid brush of the stored colour; pattern
      // brushes from bitmaps have record types of their own, handled in the next case.
      if (brush.Style != BS_SOLID && brush.Style != BS_NULL && brush.Style != BS_HATCHED) brush.Style = BS_SOLID;
      return C.PutObject(index, brush);
    }
    case EMR_CREATEMONOBRUSH:
    case EMR_CREATEDIBPATTERNBRUSHPT: {
      const uint32_t index = R.read_u32le();
      R.skip(4);  // colour usage
      const uint32_t offBmi = R.read_u32le(), cbBmi = R.read_u32le(), offBits = R.read_u32le(),
                     cbBits = R.read_u32le();
      if (!R.Good()) return;
      TBrush brush = MakeBrush(BS_DIBPATTERN, 0);
      // Pattern is null when the bitmap cannot be had. The brush is stored all the same, so the
      // index still names a brush for later records.
      brush.Pattern = Dib(C, Record, offBmi, cbBmi, offBits, cbBits, false);
      return C.PutObject(index, brush);
    }
    case EMR_EXTCREATEFONTINDIRECTW: {
      const uint32_t index = R.read_u32le();
      TFont font;
      font.Height = S32(R);
      font.Width = S32(R);
      font.Escapement = static_cast<int>(S32(R));
      // Passes over the orientation; the skip further down passes over the precisions, quality and
      // pitch bytes. Both are needed to keep the later fields in place.
      R.skip(4);
      font.Weight = static_cast<int>(S32(R));
      font.Italic = R.read_u8() != 0;
      font.Underline = R.read_u8() != 0;
      font.StrikeOut = R.read_u8() != 0;
      font.CharSet = R.read_u8();
      R.skip(4);
      const auto face = R.read_bytes(64);
      if (!R.Good()) return;
      // The name field holds 32 UTF-16 units. The name ends at the first zero unit or at the end
      // of the field, since a name that fills it has no terminator.
      size_t n = 0;
      while (n < 32 && (face[2 * n] || face[2 * n + 1])) ++n;
      const std::u32string name = DecodeText16(face.data(), n);
      for (char32_t c : name) {
        // Only ASCII characters enter Face, so a name written wholly in another script leaves it
        // empty.
        if (c < 0x80) font.Face += static_cast<char>(c);
      }
      return C.PutObject(index, font);
    }
    // The colours are not read; an empty palette takes the slot so that the index refers to an
    // object of the right kind.
    case EMR_CREATEPALETTE: return C.PutObject(R.read_u32le(), TPalette{});
    case EMR_ANGLEARC: {
      const double x = S32(R), y = S32(R);
      const double radius = R.read_u32le();
      const double start = F32(R), sweep = F32(R);
      // The angles are raw floats from the file: an infinite or NaN one drops the record, and the
      // sweep is limited to ten full turns either way.
      if (R.Good() && std::isfinite(start) && std::isfinite(sweep)) C.AngleArc(x, y, radius, start, std::clamp(sweep, -3600.0, 3600.0));
      return;
    }
    case EMR_ELLIPSE:
    case EMR_RECTANGLE: {
      const auto r = Rect(R);
      if (!R.Good()) return;
      if (Type == EMR_ELLIPSE) return C.Ellipse(r[0], r[1], r[2], r[3]);
      return C.Rectangle(r[0], r[1], r[2], r[3]);
    }
    case EMR_ROUNDRECT: {
      const auto r = Rect(R);
      const double w = S32(R), h = S32(R);
      if (R.Good()) C.RoundRect(r[0], r[1], r[2], r[3], w, h);
      return;
    }
    case EMR_ARC:
    case EMR_CHORD:
    case EMR_PIE:
    case EMR_ARCTO: {
      const auto r = Rect(R);
      const double x1 = S32(R), y1 = S32(R), x2 = S32(R), y2 = S32(R);
      if (!R.Good()) return;
      const TCanvas::TArcKind kind = Type == EMR_ARC     ? TCanvas::akArc
                                     : Type == EMR_CHORD ? TCanvas::akChord
                                     : Type == EMR_PIE   ? TCanvas::akPie
                                                         : TCanvas::akArcTo;
      return C.Arc(kind, r[0], r[1], r[2], r[3], x1, y1, x2, y2);
    }
    case EMR_SETARCDIRECTION: s.Clockwise = R.read_u32le() == 2; return;
    case EMR_SETMITERLIMIT: s.MiterLimit = R.read_u32le(); return;
    case EMR_BEGINPATH: return C.BeginPath();
    case EMR_ENDPATH: return C.EndPath();
    case EMR_CLOSEFIGURE: return C.CloseFigure();
    case EMR_FILLPATH: return C.FillPath();
    case EMR_STROKEANDFILLPATH: return C.StrokeAndFillPath();
    case EMR_STROKEPATH: return C.StrokePath();
    case EMR_ABORTPATH: return C.AbortPath();
    case EMR_SELECTCLIPPATH: return C.SelectClipPath(static_cast<int>(R.read_u32le()));
    case EMR_EXTSELECTCLIPRGN: {
      const uint32_t size = R.read_u32le(), mode = R.read_u32le();
      if (!R.Good()) return;
      // No region data at all is passed as null, which differs from a region that is there but
      // holds no rectangles.
      if (size == 0) return C.SelectClipRegion(nullptr, false, static_cast<int>(mode));
      const auto data = R.read_bytes(size);
      if (!R.Good()) return;
      const TRegion region = Region(data);
      return C.SelectClipRegion(&region, false, static_cast<int>(mode));
    }
    case EMR_FILLRGN:
    case EMR_FRAMERGN:
    case EMR_INVERTRGN:
    case EMR_PAINTRGN: {
      R.skip(16);
      const uint32_t size = R.read_u32le();
      // Only the fill and frame records have a brush index, and only the frame record has a width
      // and height after it. Reading them for the other types would take bytes of the region data.
      const uint32_t brushIndex = Type == EMR_FILLRGN || Type == EMR_FRAMERGN ? R.read_u32le() : 0;
      const double w = Type == EMR_FRAMERGN ? S32(R) : 0, h = Type == EMR_FRAMERGN ? S32(R) : 0;
      const auto data = R.read_bytes(size);
      if (!R.Good()) return;
      const TRegion region = Region(data);
      // Null when the index is beyond the table or the slot holds something other than a brush. It
      // is tested only after the invert and paint cases, which do not use it: painting takes the
      // brush selected at present.
      const TBrush* brush = brushIndex < C.Objects.size() ? std::get_if<TBrush>(&C.Objects[brushIndex]) : nullptr;
      if (Type == EMR_INVERTRGN) return C.InvertRegion(region, false);
      if (Type == EMR_PAINTRGN) return C.FillRegion(region, false, s.Brush);
      if (!brush) return;
      if (Type == EMR_FILLRGN) return C.FillRegion(region, false, *brush);
      return C.FrameRegion(region, false, *brush, w, h);
    }
    case EMR_BITBLT:
    case EMR_STRETCHBLT:
    case EMR_ALPHABLEND:
    case EMR_TRANSPARENTBLT: {
      R.skip(16);
      const double x = S32(R), y = S32(R), w = S32(R), h = S32(R);
      uint32_t rop = R.read_u32le();
      const double sx = S32(R), sy = S32(R);
      R.skip(24 + 4 + 4);  // source transform, background colour, colour usage
      const uint32_t offBmi = R.read_u32le(), cbBmi = R.read_u32le(), offBits = R.read_u32le(),
                     cbBits = R.read_u32le();
      // A plain BITBLT record ends without a source size, so the source is as large as the
      // destination; the other three types store their own.
      double sw = w, sh = h;
      if (Type != EMR_BITBLT) sw = S32(R), sh = S32(R);
      if (!R.Good()) return;
      bool alpha = false;
      if (Type == EMR_ALPHABLEND) {
        // In an alpha blend record this field holds the blend function instead of a raster
        // operation, and its top byte is the alpha format. The bit must be taken out before rop is
        // overwritten.
        alpha = ((rop >> 24) & 1) != 0;  // AC_SRC_ALPHA
        rop = 0x00CC0020;
      } else if (Type == EMR_TRANSPARENTBLT) {
        rop = 0x00CC0020;
      }
      // A header size of 0 means that the record has no source bitmap, and the operation goes
      // ahead with null. A bitmap that is declared but cannot be decoded drops the record instead
      // of being taken for that case.
      const auto dib = cbBmi ? Dib(C, Record, offBmi, cbBmi, offBits, cbBits, alpha) : nullptr;
      if (cbBmi && !dib) return;
      return C.Bitmap(x, y, w, h, dib.get(), sx, sy, sw, sh, rop);
    }
    case EMR_STRETCHDIBITS:
    case EMR_SETDIBITSTODEVICE: {
      R.skip(16);
      const double x = S32(R), y = S32(R), sx = S32(R), sy = S32(R), sw = S32(R), sh = S32(R);
      const uint32_t offBmi = R.read_u32le(), cbBmi = R.read_u32le(), offBits = R.read_u32le(),
                     cbBits = R.read_u32le();
      R.skip(4);  // colour usage
      uint32_t rop = 0x00CC0020;
      // SETDIBITSTODEVICE has no destination size: it draws unscaled, at the size of the source
      // part. STRETCHDIBITS replaces both values below.
      double w = sw, h = sh;
      if (Type == EMR_STRETCHDIBITS) {
        rop = R.read_u32le();
        w = S32(R), h = S32(R);
      }
      if (!R.Good()) return;
      const auto dib = Dib(C, Record, offBmi, cbBmi, offBits, cbBits, false);
      if (!dib) return;
      // The source rectangle counts its rows from the bottom of the bitmap.
      return C.Bitmap(x, y, w, h, dib.get(), sx, dib->Height - sy - sh, sw, sh, rop);
    }
    case EMR_EXTTEXTOUTA:
    case EMR_EXTTEXTOUTW:
      R.skip(16 + 12);  // bounds, graphics mode, scales
      return TextRecord(C, Record, R, Type == EMR_EXTTEXTOUTW);
    case EMR_POLYTEXTOUTA:
    case EMR_POLYTEXTOUTW: {
      R.skip(16 + 12);
      const uint32_t strings = R.read_u32le();
      // Each string has a 40-byte EMRTEXT, one after another. Asking for 40 bytes before each ends
      // the loop with the record, however large the stored number of strings is.
      for (uint32_t i = 0; i < strings && R.Good() && R.has(40); ++i) TextRecord(C, Record, R, Type == EMR_POLYTEXTOUTW);
      return;
    }
    // Unlike the other text records, this one holds its characters inline after the fields, and
    // the rectangle is there only when the options do not rule it out. Reading the rectangle
    // regardless would take 16 bytes of what follows.
    case EMR_SMALLTEXTOUT: {
      const double x = S32(R), y = S32(R);
      const uint32_t count = R.read_u32le(), options = R.read_u32le();
      R.skip(12);
      std::array<double, 4> rect{};
      const bool hasRect = !(options & 0x100);  // ETO_NO_RECT
      if (hasRect) rect = Rect(R);
      const bool small = (options & 0x200) != 0;  // ETO_SMALL_CHARS: 8-bit characters
      const auto text = R.read_bytes(uint64_t{count} * (small ? 1 : 2));
      if (!R.Good()) return;
      if (options & ETO_GLYPH_INDEX) {
        ++C.Skipped;
        return;
      }
      const std::u32string chars =
          small ? DecodeText8(text.data(), count, C.TextCharSet()) : DecodeText16(text.data(), count);
      return C.Text(x, y, chars, {}, options, hasRect ? &rect : nullptr);
    }
    case EMR_EXTFLOODFILL:
    case EMR_MASKBLT:
    case EMR_PLGBLT:
    case EMR_GRADIENTFILL: ++C.Skipped; return;  // drawing that is not done here
    default: return;  // palettes, colour adjustment, escapes: nothing to draw
  }
}

}  // namespace

// Walks the records from the start, with at never beyond the end of Data: a record's size is
// compared with the bytes left before it is added. The plus object lives through the whole loop
// because EMF+ comments decide, through SkipGdi, whether the ordinary records that follow are
// played.
void PlayEmf(const std::vector<uint8_t>& Data, TCanvas& Canvas) {
  constexpr uint32_t kEmfPlusSignature = 0x2B464D45;  // "EMF+"
  size_t at = 0;
  const std::span<const uint8_t> all(Data);
  TEmfPlus plus(Canvas);
  // The records end at the end-of-file record, or with the data (many files lack that record, or end in zero
  // padding). A record whose size does not fit is damage: playback stops and fails, the records before it
  // drawn.
  for (uint64_t n = 0; Data.size() - at >= 8 && Canvas.Good(); ++n) {
    TByteReader head(all.subspan(at, 8));
    const uint32_t type = head.read_u32le(), size = head.read_u32le();
    // Zero padding ends playback without an error. This must come before the size test, which
    // would report a size of 0 as damage.
    if (type == 0 && size == 0) return;
    const std::string which = "record " + std::to_string(n) + " (type " + std::to_string(type) + ") at byte " +
                              std::to_string(at);
    if (size > Data.size() - at)
      return Canvas.Fail("cut short: " + which + " needs " + std::to_string(size) + " bytes, " +
                         std::to_string(Data.size() - at) + " are left");
    if (size < 8 || size % 4 != 0) return Canvas.Fail(which + " declares a size of " + std::to_string(size) + " bytes");
    if (type == EMR_EOF) return;
    // A comment: its data size, then the data; EMF+ records follow an "EMF+" signature. Read inside the
    // record only: a comment record too short for both fails the reader.
    head = TByteReader(all.subspan(at, size));
    head.skip(8);
    const uint32_t commentSize = head.read_u32le(), signature = head.read_u32le();
    // commentSize counts the signature, so at least 4 is needed for commentSize - 4 not to wrap,
    // and Good() proves 16 bytes, so size - 16 cannot wrap either. The smaller of the two is
    // passed on: a 32-byte record that claims 100 bytes of comment yields 16. Other comments reach
    // PlayRecord, which ignores them.
    if (type == EMR_GDICOMMENT && head.Good() && signature == kEmfPlusSignature && commentSize >= 4)
      plus.Comment(all.subspan(at + 16, std::min<size_t>(commentSize - 4, size - 16)));
    else if (type != EMR_HEADER && !plus.SkipGdi())
      PlayRecord(Canvas, type, all.subspan(at, size));
    // The size was checked to be at least 8, so each round moves forward and the loop must end.
    at += size;
  }
}

}  // namespace vcl::mf
