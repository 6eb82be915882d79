/*
 * Turns the drawing calls of metafile records into cairo drawing on one target picture. Shapes are
 * built in logical units, carried to target pixels by fFull at the moment of the call, and handed
 * to Figure, which either adds them to the open path bracket or fills and strokes them at once.
 * Pens, brushes, fonts, mapping and clip areas sit in the state S, which Save and Restore copy. A
 * change to the mapping has to pass through UpdateMatrix before the next coordinate is converted.
 * Clip areas are charged against two budgets, and the first failure is kept for the caller. Text
 * also shares a cache of font faces across the process under one lock.
 */
#include "platform/metafile/mfcanvas.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <cmath>
#include <numbers>

#include "platform/core/sysutils.h"

namespace vcl::mf {

namespace {

// Target coordinates are kept well inside the rasteriser's fixed-point range.
constexpr double kCoordLimit = 4e6;
// Save does nothing once this many states are held, which bounds the memory a file can take by
// saving without restoring.
constexpr size_t kMaxSavedStates = 4096;
// Each area in the list is another cairo_clip at each drawing. At the limit CombineClips hands
// back the list it was given.
constexpr size_t kMaxClips = 64;
// What the clipping of one file may cost: the points of every clip area made (a rectangle four; bounds the
// memory the areas hold), and the rectangles and points handed to cairo for its drawings (bounds the time:
// cairo works through every one at every drawing).
constexpr uint64_t kClipPoints = uint64_t{1} << 22;
constexpr uint64_t kClipWork = uint64_t{1} << 22;
// PutObject ignores an index from 65536 on, and AddObject answers -1 once the table is that long,
// so an index read from a file cannot size the table at will.
constexpr size_t kMaxObjects = 65536;
// Dashes beyond this count along one stroke are drawn solid (a tiny period over a huge path).
constexpr double kMaxDashes = 100000;
// Glyphs larger than this (target pixels) are filled as outlines rather than rendered to glyph images.
constexpr double kLargeGlyph = 256;


// C holds red in its low byte, then green, then blue: 0x0000FF gives (1, 0, 0), pure red. This is
// the reverse of the ARGB32 pixel order, which is why the hatch tile converts its colours
// separately.
void SetColor(cairo_t* Cr, uint32_t C) {
  cairo_set_source_rgb(Cr, (C & 0xFF) / 255.0, ((C >> 8) & 0xFF) / 255.0, ((C >> 16) & 0xFF) / 255.0);
}

// Brush tiles repeat unfiltered, as GDI lays pattern pixels down. Takes the surface over.
void SetTileSource(cairo_t* Cr, cairo_surface_t* Tile) {
  // The pattern holds its own reference to the surface and the context its own to the pattern, so
  // both are released here. cairo fixes a source to the matrix in force when it is set. FillWith
  // has set fBase by then, so one tile pixel covers one target pixel whatever the logical scale.
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(Tile);
  cairo_surface_destroy(Tile);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
  cairo_set_source(Cr, pattern);
  cairo_pattern_destroy(pattern);
}

}  // namespace

// A value that is not finite becomes 0, since std::clamp would let a NaN through to cairo.
double ClampCoord(double V) {
  if (!std::isfinite(V)) return 0;
  return std::clamp(V, -kCoordLimit, kCoordLimit);
}

namespace {

// Walks ops and points in step: Move and Line take one point, Curve takes three, Close none.
// Nothing checks the point count here, so whoever builds a TPath must push exactly the points its
// ops need. The offset is added before the clamp, so a moved clip area stays in range too.
void AppendMoved(cairo_t* Cr, const TPath& P, double Dx, double Dy) {
  size_t k = 0;
  const auto x = [&](size_t i) { return ClampCoord(P.Pts[i].x + Dx); };
  const auto y = [&](size_t i) { return ClampCoord(P.Pts[i].y + Dy); };
  for (TPath::TOp op : P.Ops) {
    switch (op) {
      case TPath::Move: cairo_move_to(Cr, x(k), y(k)), ++k; break;
      case TPath::Line: cairo_line_to(Cr, x(k), y(k)), ++k; break;
      case TPath::Curve:
        cairo_curve_to(Cr, x(k), y(k), x(k + 1), y(k + 1), x(k + 2), y(k + 2));
        k += 3;
        break;
      case TPath::Close: cairo_close_path(Cr); break;
    }
  }
}

// Takes corners that are already target pixels and does not transform them, unlike
// AppendRectangle, which takes logical units.
void AppendBox(TPath& P, double X0, double Y0, double X1, double Y1) {
  P.Ops.insert(P.Ops.end(), {TPath::Move, TPath::Line, TPath::Line, TPath::Line, TPath::Close});
  P.Pts.insert(P.Pts.end(), {{X0, Y0}, {X1, Y0}, {X1, Y1}, {X0, Y1}});
}

// A region rectangle on the target.
TExtent BoxOnTarget(const TClip& C, const std::array<double, 4>& R) {
  // Reading xx and yy alone is enough because RegionClip keeps boxes only when xy and yx are 0. A
  // negative scale swaps the edges, hence the min and max: with xx = -1 and x0 = 100, the edges 10
  // and 30 become 90 and 70 and are returned as 70 to 90.
  const cairo_matrix_t& m = C.BoxesToTarget;
  const double x0 = ClampCoord(R[0] * m.xx + m.x0 + C.Dx), x1 = ClampCoord(R[2] * m.xx + m.x0 + C.Dx);
  const double y0 = ClampCoord(R[1] * m.yy + m.y0 + C.Dy), y1 = ClampCoord(R[3] * m.yy + m.y0 + C.Dy);
  return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

// The area as a path in target pixels.
TPath AreaPath(const TClip& C) {
  // An area with neither boxes nor a path gives an empty path. The boxes and the path may be
  // shared with saved states, so the offset is applied to a copy.
  TPath p;
  if (C.Boxes) {
    for (const auto& r : *C.Boxes) {
      const TExtent e = BoxOnTarget(C, r);
      AppendBox(p, e[0], e[1], e[2], e[3]);
    }
  } else if (C.Path) {
    p = *C.Path;
    for (TPt& q : p.Pts) q = {ClampCoord(q.x + C.Dx), ClampCoord(q.y + C.Dy)};
  }
  return p;
}

}  // namespace

// The points go through whatever matrix Cr has, so callers set the target matrix first. StrokeWith
// changes to its logical matrix only after this call.
void AppendPath(cairo_t* Cr, const TPath& P) { AppendMoved(Cr, P, 0, 0); }

// Control points count as well. A cubic curve stays within the hull of its four points, so the box
// may be larger than the curve but does not cut it. A path without points gives an inverted box.
// Margin is in target pixels.
TExtent PathExtent(const TPath& P, double Margin) {
  TExtent e{kCoordLimit, kCoordLimit, -kCoordLimit, -kCoordLimit};
  for (const TPt& q : P.Pts) {
    e[0] = std::min(e[0], q.x), e[1] = std::min(e[1], q.y);
    e[2] = std::max(e[2], q.x), e[3] = std::max(e[3], q.y);
  }
  return {e[0] - Margin, e[1] - Margin, e[2] + Margin, e[3] + Margin};
}

// A cheap estimate for the dash limit: it adds the straight distances between neighbouring points,
// control points and jumps between figures included, and leaves out closing edges. Points (0, 0)
// and (3, 4) give 5.
double PathLength(const TPath& P) {
  double len = 0;
  for (size_t i = 1; i < P.Pts.size(); ++i) len += std::hypot(P.Pts[i].x - P.Pts[i - 1].x, P.Pts[i].y - P.Pts[i - 1].y);
  return len;
}

namespace {

}  // namespace

// A matrix that cannot be inverted puts a cairo context into an error state that it does not
// leave, and the rest of the picture would be lost. Matrices computed from file data are therefore
// tested here before cairo gets them. The bounds also keep later products within the range of a
// double.
bool MatrixOk(const cairo_matrix_t& M) {
  const double det = M.xx * M.yy - M.xy * M.yx;
  return std::isfinite(M.xx) && std::isfinite(M.yy) && std::isfinite(M.xy) && std::isfinite(M.yx) &&
         std::isfinite(M.x0) && std::isfinite(M.y0) && std::fabs(det) > 1e-12 && std::fabs(M.xx) < 1e9 &&
         std::fabs(M.yy) < 1e9 && std::fabs(M.xy) < 1e9 && std::fabs(M.yx) < 1e9 && std::fabs(M.x0) < 1e12 &&
         std::fabs(M.y0) < 1e12;
}

namespace {

// Mode 2 selects winding; any other value, including ones that are not valid modes, falls back to
// even-odd.
cairo_fill_rule_t FillRule(int PolyFillMode) {
  return PolyFillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD;
}

// Windows-1252 above 0x7F where it differs from Latin-1.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
// The Symbol font's letters 0x41..0x7A as Unicode (Greek and a few signs).
constexpr char16_t kSymbolLetters[58] = {
    0x391, 0x392, 0x3A7, 0x394, 0x395, 0x3A6, 0x393, 0x397, 0x399, 0x3D1, 0x39A, 0x39B, 0x39C, 0x39D, 0x39F,
    0x3A0, 0x398, 0x3A1, 0x3A3, 0x3A4, 0x3A5, 0x3C2, 0x3A9, 0x39E, 0x3A8, 0x396, '[',   0x2234, ']', 0x22A5,
    '_',   0x203E, 0x3B1, 0x3B2, 0x3C7, 0x3B4, 0x3B5, 0x3C6, 0x3B3, 0x3B7, 0x3B9, 0x3D5, 0x3BA, 0x3BB, 0x3BC,
    0x3BD, 0x3BF, 0x3C0, 0x3B8, 0x3C1, 0x3C3, 0x3C4, 0x3C5, 0x3D6, 0x3C9, 0x3BE, 0x3C8, 0x3B6};
// Symbol 0xA0..0xFF: the operators and arrows formulas use; 0 where there is no simple equivalent.
constexpr char16_t kSymbolHigh[96] = {
    0x20AC, 0x3D2, 0x2032, 0x2264, 0x2044, 0x221E, 0x192,  0x2663, 0x2666, 0x2665, 0x2660, 0x2194, 0x2190, 0x2191,
    0x2192, 0x2193, 0xB0,   0xB1,   0x2033, 0x2265, 0xD7,   0x221D, 0x2202, 0x2022, 0xF7,   0x2260, 0x2261, 0x2248,
    0x2026, 0x23D0, 0x23AF, 0x21B5, 0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229, 0x222A, 0x2283,
    0x2287, 0x2284, 0x2282, 0x2286, 0x2208, 0x2209, 0x2220, 0x2207, 0xAE,   0xA9,   0x2122, 0x220F, 0x221A, 0x22C5,
    0xAC,   0x2227, 0x2228, 0x21D4, 0x21D0, 0x21D1, 0x21D2, 0x21D3, 0x25CA, 0x2329, 0xAE,   0xA9,   0x2122, 0x2211,
    0x239B, 0x239C, 0x239D, 0x23A1, 0x23A2, 0x23A3, 0x23A7, 0x23A8, 0x23A9, 0x23AA, 0,      0x232A, 0x222B, 0x2320,
    0x23AE, 0x2321, 0x239E, 0x239F, 0x23A0, 0x23A4, 0x23A5, 0x23A6, 0x23AB, 0x23AC, 0x23AD, 0};

}  // namespace

// Finds the largest and smallest factor by which M lengthens a direction (its singular values).
// For xx = 3, yy = 2 and no shear, t = 13, det = 6 and root = 5, so the results are 3 and 2. The
// max with 0 absorbs small negative rounding errors under the roots. Results that are not finite
// become 0 and 0, which TextScaleOk then rejects.
void Stretches(const cairo_matrix_t& M, double& Largest, double& Smallest) {
  const double a = M.xx, b = M.xy, c = M.yx, d = M.yy;
  const double t = a * a + b * b + c * c + d * d, det = std::fabs(a * d - b * c);
  const double root = std::sqrt(std::max(0.0, t * t - 4 * det * det));
  Largest = std::sqrt((t + root) / 2);
  Smallest = std::sqrt(std::max(0.0, (t - root) / 2));
  if (!std::isfinite(Largest) || !std::isfinite(Smallest)) Largest = Smallest = 0;
}

// Em times the two stretches is the size of the letters in target pixels along their longest and
// shortest direction. Below 0.05 pixels, above 16 times the longer side of the picture (12800 for
// 800 x 600), or squeezed more than 1000 to 1, the text is left out.
bool TextScaleOk(const cairo_matrix_t& M, double Em, int Width, int Height) {
  double largest, smallest;
  Stretches(M, largest, smallest);
  largest *= Em, smallest *= Em;
  return std::isfinite(largest) && smallest >= 0.05 && largest <= 16.0 * std::max(Width, Height) &&
         largest <= 1e3 * smallest;
}

// DecodeText8, through TextCharSet, and SetFontFace both depend on this answer: text converted to
// Unicode symbols needs the face that holds them. The cast to unsigned char is required because
// tolower is undefined for negative values.
bool IsSymbolFont(const TFont& Font) {
  std::string face = Font.Face;
  for (char& c : face) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Font.CharSet == 2 || face == "symbol";
}

// Ops and points grow together, so each op still finds its own points. If Other begins with a
// Line, it carries on the last figure held here, which Arc, Polyline and PolyBezier use inside a
// path bracket.
void TPath::Append(const TPath& Other) {
  Ops.insert(Ops.end(), Other.Ops.begin(), Other.Ops.end());
  Pts.insert(Pts.end(), Other.Pts.begin(), Other.Pts.end());
}

// Gives exactly one character for each byte, so spacing values given per byte still match by
// index. Outside the symbol set, the character set makes no difference: 0x80 reads the first entry
// of kCp1252High, 0x20AC, while 0xE9 stays 0xE9.
std::u32string DecodeText8(const uint8_t* Bytes, size_t Count, uint8_t CharSet) {
  std::u32string s;
  s.reserve(Count);
  for (size_t i = 0; i < Count; ++i) {
    const uint8_t b = Bytes[i];
    if (CharSet == 2) {  // SYMBOL_CHARSET
      if (b >= 0x41 && b <= 0x7A) s += kSymbolLetters[b - 0x41];
      else if (b >= 0xA0) s += kSymbolHigh[b - 0xA0] ? kSymbolHigh[b - 0xA0] : char16_t(b);
      else if (b == 0x22) s += U'\u2200';
      else if (b == 0x24) s += U'\u2203';
      else if (b == 0x27) s += U'\u220B';
      else if (b == 0x2A) s += U'\u2217';
      else if (b == 0x2D) s += U'\u2212';
      else if (b == 0x40) s += U'\u2245';
      else if (b == 0x7E) s += U'\u223C';
      else s += b;
    } else if (b >= 0x80 && b < 0xA0) {
      s += kCp1252High[b - 0x80];
    } else {
      s += b;
    }
  }
  return s;
}

// Count is in 16-bit units, so 2 * Count bytes must be readable. A surrogate pair becomes one
// character, which makes the result shorter than Count: 0xD83D, 0xDE00 gives 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600. A surrogate without its partner is passed on as it stands.
std::u32string DecodeText16(const uint8_t* Bytes, size_t Count) {
  std::u32string s;
  s.reserve(Count);
  for (size_t i = 0; i < Count; ++i) {
    char32_t c = Bytes[2 * i] | (Bytes[2 * i + 1] << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < Count) {
      const char32_t d = Bytes[2 * i + 2] | (Bytes[2 * i + 3] << 8);
      if (d >= 0xDC00 && d < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++i;
      }
    }
    s += c;
  }
  return s;
}

TCanvas::TCanvas(cairo_t* Cr, const TMetafileDrawOptions& Options, int Width, int Height, bool BottomUp)
    : NestedCostLeft(4 * int64_t{Width} * Height + (int64_t{1} << 22)), fCr(Cr), fOptions(Options), fWidth(Width), fHeight(Height),
      fClipPointsLeft(kClipPoints),
      fClipWorkLeft(kClipWork) {
  // Flips y so that drawing code can treat row 0 as the top of the picture. With a height of 100,
  // y = 0 lands on 100, so the top row of the picture fills the last row in memory.
  if (BottomUp) cairo_matrix_init(&fBase, 1, 0, 0, -1, 0, Height);
  cairo_set_antialias(fCr, Options.AntiAlias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
  // Glyph positions follow the metafile's own spacing and the font's outline metrics, scaled, never metrics
  // rounded to the pixels of the target.
  cairo_font_options_t* fonts = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(fonts, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(fonts, Options.AntiAlias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
  cairo_set_font_options(fCr, fonts);
  cairo_font_options_destroy(fonts);
  S.Font.Face = "Arial";
  // Gives fFull a defined value from the start. TMetafile::Draw later writes DeviceToTarget, the
  // origins and the extents directly, and its call to SetMapMode afterwards brings the matrices up
  // to date.
  UpdateMatrix();
}

TCanvas::~TCanvas() = default;

// cairo keeps the first error of a context and ignores drawing after it, so one look at its status
// covers the calls made so far.
bool TCanvas::Good() const { return cairo_status(fCr) == CAIRO_STATUS_SUCCESS && fFailure.empty(); }

// The first reason wins, because later failures are often consequences of it.
void TCanvas::Fail(std::string Reason) {
  if (fFailure.empty()) fFailure = std::move(Reason);
}

// --- transforms

void TCanvas::UpdateMatrix() {
  // Builds fFull as World, then the page mapping fMap, then DeviceToTarget. With a window origin
  // of 100, a window extent of 1000, a viewport origin of 20 and a viewport extent of 500, sx is
  // 0.5 and the offset is 20 - 50 = -30, so logical x 300 lands on device x 120.
  double sx = 1, sy = 1;
  const int mode = WmfMapping ? MM_ANISOTROPIC : S.MapMode;
  // The metric and English modes have y pointing up, hence the minus sign. With 4 device pixels
  // per millimetre, 100 units of MM_LOMETRIC are 40 pixels to the right on x but 40 pixels upwards
  // on y.
  const auto metric = [&](double MmPerUnit) {
    sx = DevicePerMmX * MmPerUnit;
    sy = -DevicePerMmY * MmPerUnit;
  };
  switch (mode) {
    case MM_LOMETRIC: metric(0.1); break;
    case MM_HIMETRIC: metric(0.01); break;
    case MM_LOENGLISH: metric(0.254); break;
    case MM_HIENGLISH: metric(0.0254); break;
    case MM_TWIPS: metric(25.4 / 1440); break;
    case MM_ISOTROPIC:
    case MM_ANISOTROPIC:
      // A window extent of 0 gives scale 0 instead of a division by 0. The matrix then fails
      // MatrixOk and drawing stops until the mapping is usable again.
      sx = S.WinExtX != 0 ? S.VpExtX / S.WinExtX : 0;
      sy = S.WinExtY != 0 ? S.VpExtY / S.WinExtY : 0;
      if (mode == MM_ISOTROPIC) {
        // Both axes take the smaller scale, so the picture keeps its proportions and fits the
        // viewport, and each axis keeps its own direction: scales of 2 and -0.5 become 0.5 and
        // -0.5.
        const double s = std::min(std::fabs(sx), std::fabs(sy));
        sx = std::copysign(s, sx);
        sy = std::copysign(s, sy);
      }
      break;
    default: break;
  }
  const bool scaled = mode == MM_ISOTROPIC || mode == MM_ANISOTROPIC;
  const double vx = scaled || mode != MM_TEXT ? S.VpOrgX : S.VpOrgX, vy = S.VpOrgY;
  cairo_matrix_init(&fMap, sx, 0, 0, sy, vx - S.WinOrgX * sx, vy - S.WinOrgY * sy);
  cairo_matrix_t m;
  cairo_matrix_multiply(&m, &S.World, &fMap);
  cairo_matrix_multiply(&fFull, &m, &DeviceToTarget);
  // FillWith, StrokeWith, Text and Bitmap test this flag and draw nothing when it is false.
  // ToTarget does not test it, so points may still be computed from an unusable matrix but are not
  // drawn with it.
  fFullOk = MatrixOk(fFull);
}

void TCanvas::SetWindowOrg(double X, double Y) {
  S.WinOrgX = X, S.WinOrgY = Y;
  UpdateMatrix();
}
void TCanvas::SetWindowExt(double X, double Y) {
  if (X == 0 || Y == 0) return;  // refused, as the device context refuses it
  S.WinExtX = X, S.WinExtY = Y;
  UpdateMatrix();
}
void TCanvas::SetViewportOrg(double X, double Y) {
  S.VpOrgX = X, S.VpOrgY = Y;
  UpdateMatrix();
}
void TCanvas::SetViewportExt(double X, double Y) {
  if (X == 0 || Y == 0) return;
  S.VpExtX = X, S.VpExtY = Y;
  UpdateMatrix();
}
void TCanvas::SetMapMode(int Mode) {
  if (Mode < MM_TEXT || Mode > MM_ANISOTROPIC) return;
  S.MapMode = Mode;
  UpdateMatrix();
}
// Works through SetWindowExt, so a numerator of 0 is refused there and the old extent stays. An
// extent of 100 scaled by 3 / 2 becomes 150.
void TCanvas::ScaleWindowExt(double XNum, double XDenom, double YNum, double YDenom) {
  if (XDenom == 0 || YDenom == 0) return;
  SetWindowExt(S.WinExtX * XNum / XDenom, S.WinExtY * YNum / YDenom);
}
void TCanvas::ScaleViewportExt(double XNum, double XDenom, double YNum, double YDenom) {
  if (XDenom == 0 || YDenom == 0) return;
  SetViewportExt(S.VpExtX * XNum / XDenom, S.VpExtY * YNum / YDenom);
}
// An unusable matrix is refused and the previous world transform stays in force. ModifyWorld ends
// here too, so a product that has become singular is dropped the same way.
void TCanvas::SetWorld(const cairo_matrix_t& M) {
  if (!MatrixOk(M)) return;
  S.World = M;
  UpdateMatrix();
}
// The order of the product decides where M acts. With a world that doubles and an M that moves by
// 10, mode 2 takes 0 to 10 and then to 20, while mode 3 takes 0 to 0 and then to 10. The product
// goes to a separate matrix, and an unknown mode changes nothing.
void TCanvas::ModifyWorld(const cairo_matrix_t& M, int Mode) {
  cairo_matrix_t r;
  switch (Mode) {
    case 1: cairo_matrix_init_identity(&r); break;
    case 2: cairo_matrix_multiply(&r, &M, &S.World); break;  // M first, then the old transform
    case 3: cairo_matrix_multiply(&r, &S.World, &M); break;
    case 4: r = M; break;
    default: return;
  }
  SetWorld(r);
}

// Shapes are fixed in target pixels at the time of the call, so a mapping change between two
// records of one path affects only the later points.
TPt TCanvas::ToTarget(double X, double Y) const {
  double x = X, y = Y;
  cairo_matrix_transform_point(&fFull, &x, &y);
  return {ClampCoord(x), ClampCoord(y)};
}

// The length in target pixels of one logical unit along x. Using both terms keeps it right under
// rotation: a quarter turn at scale 2 has xx = 0 and yx = 2 and still gives 2.
double TCanvas::ScaleX() const { return std::hypot(fFull.xx, fFull.yx); }
double TCanvas::ScaleY() const { return std::hypot(fFull.xy, fFull.yy); }

// A negative determinant means the mapping mirrors. DeviceToTarget is left out because arc
// direction is defined on the device. In the metric modes, with a world that does not mirror, this
// is true.
bool TCanvas::Flipped() const {
  cairo_matrix_t m;
  cairo_matrix_multiply(&m, &S.World, &fMap);
  return m.xx * m.yy - m.xy * m.yx < 0;
}

// Paths already hold target pixels, so only the flip for bottom-up pictures may apply; using fFull
// here would transform them twice.
void TCanvas::SetTargetMatrix() { cairo_set_matrix(fCr, &fBase); }

// Tests the product before giving it to cairo, and on false leaves the context's matrix as it was.
bool TCanvas::SetLogicalMatrix() {
  if (!fFullOk) return false;
  cairo_matrix_t m;
  cairo_matrix_multiply(&m, &fFull, &fBase);
  if (!MatrixOk(m)) return false;
  cairo_set_matrix(fCr, &m);
  return true;
}

// --- state

void TCanvas::Save() {
  // The copy shares the clip list, which is replaced and not modified, so saving is cheap even
  // with large regions. The path bracket is not part of S and is unaffected by Save and Restore.
  if (fSaved.size() < kMaxSavedStates) fSaved.push_back(S);
}

// A negative Which counts back from the newest state, a positive one is an absolute level from 1.
// With three states saved, -1 takes the third and leaves two; 1 takes the first and leaves none. A
// value of 0 or one beyond the stack is ignored. The wide type keeps extreme values from
// overflowing.
void TCanvas::Restore(int Which) {
  const int64_t levels = static_cast<int64_t>(fSaved.size());
  const int64_t keep = Which < 0 ? levels + Which : int64_t{Which} - 1;
  if (keep < 0 || keep >= levels) return;
  S = fSaved[static_cast<size_t>(keep)];
  fSaved.resize(static_cast<size_t>(keep));
  // The mapping fields came back with S, but fMap and fFull are derived from them and must be
  // computed again.
  UpdateMatrix();
}

// --- objects

void TCanvas::PutObject(size_t Index, TObject Object) {
  // Grows the table as needed, leaving the slots between empty. It does not take Index out of
  // fFreeSlots; AddObject finds such slots occupied and passes over them.
  if (Index >= kMaxObjects) return;
  if (Index >= Objects.size()) Objects.resize(Index + 1);
  Objects[Index] = std::move(Object);
}

// Drops the objects held so far and marks each slot as free, so it belongs before the first record
// is played.
void TCanvas::SetObjectCount(size_t Count) {
  Objects.assign(std::min(Count, kMaxObjects), TObject{});
  fFreeSlots.resize(Objects.size());
  for (size_t i = 0; i < fFreeSlots.size(); ++i) fFreeSlots[i] = i;  // ascending: already a min-heap
}

// Takes the lowest free slot, because a WMF file refers to objects by the index this rule gives
// them: with slots 0 to 2 in use and 1 deleted, the next object becomes 1. A popped slot may have
// been filled by PutObject since, or be listed twice, so it is checked before use.
int TCanvas::AddObject(TObject Object) {
  while (!fFreeSlots.empty()) {
    std::pop_heap(fFreeSlots.begin(), fFreeSlots.end(), std::greater<>());
    const size_t slot = fFreeSlots.back();
    fFreeSlots.pop_back();
    if (slot < Objects.size() && std::holds_alternative<std::monostate>(Objects[slot])) {
      Objects[slot] = std::move(Object);
      return static_cast<int>(slot);
    }
  }
  if (Objects.size() >= kMaxObjects) return -1;
  Objects.push_back(std::move(Object));
  return static_cast<int>(Objects.size() - 1);
}

// Copies the object into S, so deleting or replacing the slot later does not change what is
// selected. A region is not kept as such but replaces the clipping at once. An empty slot changes
// nothing.
void TCanvas::SelectObject(size_t Index) {
  if (Index >= Objects.size()) return;
  const TObject& o = Objects[Index];
  if (auto* pen = std::get_if<TPen>(&o)) S.Pen = *pen;
  else if (auto* brush = std::get_if<TBrush>(&o)) S.Brush = *brush;
  else if (auto* font = std::get_if<TFont>(&o)) S.Font = *font;
  else if (auto* region = std::get_if<TRegion>(&o)) SelectClipRegion(region, true, RGN_COPY);
}

void TCanvas::DeleteObject(size_t Index) {
  // An already empty slot is left alone, so deleting twice does not list it as free twice.
  if (Index >= Objects.size() || std::holds_alternative<std::monostate>(Objects[Index])) return;
  Objects[Index] = std::monostate{};
  fFreeSlots.push_back(Index);
  std::push_heap(fFreeSlots.begin(), fFreeSlots.end(), std::greater<>());
}

void TCanvas::SelectStock(uint32_t Index) {
  // Enhanced metafiles mark stock objects with the top bit; masking it off lets 0x80000005 and 5
  // both select the null brush.
  switch (Index & 0x7FFFFFFF) {
    case 0: S.Brush = MakeBrush(BS_SOLID, 0xFFFFFF); break;
    case 1: S.Brush = MakeBrush(BS_SOLID, 0xC0C0C0); break;
    case 2: S.Brush = MakeBrush(BS_SOLID, 0x808080); break;
    case 3: S.Brush = MakeBrush(BS_SOLID, 0x404040); break;
    case 4: S.Brush = MakeBrush(BS_SOLID, 0); break;
    case 5: S.Brush = MakeBrush(BS_NULL, 0); break;
    case 6: S.Pen = MakePen(PS_SOLID, 0, 0xFFFFFF); break;
    case 7: S.Pen = MakePen(PS_SOLID, 0, 0); break;
    case 8: S.Pen = MakePen(PS_NULL, 0, 0); break;
    case 10: case 11: case 16: S.Font = TFont{.Face = "Courier New"}; break;
    case 12: case 13: case 14: case 17: S.Font = TFont{.Face = "Arial"}; break;
    default: break;
  }
}

// --- geometry

void TCanvas::AppendRectangle(TPath& P, double L, double T, double R, double B) const {
  // All four corners are transformed, since under rotation or shear the result is not parallel to
  // the axes and two corners would not describe it.
  const TPt a = ToTarget(L, T), b = ToTarget(R, T), c = ToTarget(R, B), d = ToTarget(L, B);
  P.Ops.insert(P.Ops.end(), {TPath::Move, TPath::Line, TPath::Line, TPath::Line, TPath::Close});
  P.Pts.insert(P.Pts.end(), {a, b, c, d});
}

// An elliptical arc in logical units as cubic curves of at most a quarter turn, from angle A0 (radians,
// measured in the logical y-down sense) through Sweep; Connect draws a line to its start, else moves there.
void TCanvas::AppendEllipseArc(TPath& P, double CX, double CY, double RX, double RY, double A0, double Sweep,
                               bool Connect) const {
  // Splits the sweep into pieces of at most a quarter turn: a full turn gives 4. The small
  // subtraction keeps a rounding error from making that 5. The max keeps n at 1 for a sweep of 0,
  // which would otherwise divide by 0 below.
  const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(Sweep) / (std::numbers::pi / 2) - 1e-9)));
  // k is the usual length of the control arms for a circular arc, about 0.5523 for a quarter turn.
  // For a negative sweep, d and k are both negative, so the arms point along the backward
  // direction without a separate case.
  const double d = Sweep / n, k = 4.0 / 3.0 * std::tan(d / 4);
  const auto at = [&](double a) { return TPt{CX + RX * std::cos(a), CY + RY * std::sin(a)}; };
  const auto tangent = [&](double a) { return TPt{-RX * std::sin(a), RY * std::cos(a)}; };
  const TPt s = at(A0);
  // Connect needs something to connect to; with an empty path the arc starts with a Move, as a
  // Line has no point to start from.
  P.Ops.push_back(Connect && !P.Empty() ? TPath::Line : TPath::Move);
  P.Pts.push_back(ToTarget(s.x, s.y));
  for (int i = 0; i < n; ++i) {
    const double a = A0 + d * i, b = a + d;
    const TPt p0 = at(a), p3 = at(b), t0 = tangent(a), t3 = tangent(b);
    P.Ops.push_back(TPath::Curve);
    P.Pts.push_back(ToTarget(p0.x + k * t0.x, p0.y + k * t0.y));
    P.Pts.push_back(ToTarget(p3.x - k * t3.x, p3.y - k * t3.y));
    P.Pts.push_back(ToTarget(p3.x, p3.y));
  }
}

void TCanvas::Figure(const TPath& P, bool Filled) {
  // In a path bracket nothing is drawn. The pen, brush and fill mode that count are those in force
  // when the path is later filled or stroked.
  if (fInPath) {
    fPath.Append(P);
    return;
  }
  // The outline goes second so that its inner half lies on top of the fill.
  if (Filled) FillWith(P, S.Brush, FillRule(S.PolyFillMode));
  StrokeWith(P, S.Pen);
}

void TCanvas::ApplyClip(const TExtent* Extent) { ApplyClips(S.Clips, Extent); }

// The binary raster operation on a solid colour: false when nothing is to be drawn.
bool TCanvas::PrepareRop(uint32_t& Color) {
  // Sets the operator on fCr, so callers must have called cairo_save before and restore
  // afterwards, or the operator would leak into the next drawing.
  switch (S.Rop2) {
    case 1: Color = 0; break;                 // R2_BLACK
    case 16: Color = 0xFFFFFF; break;         // R2_WHITE
    case 11: return false;                    // R2_NOP
    case 4: Color = ~Color & 0xFFFFFF; break; // R2_NOTCOPYPEN
    case 6:                                   // R2_NOT
      // The difference with white is 255 - v, which is the exact inversion of a channel: 0x30
      // becomes 0xCF. For R2_XORPEN below, the same operator equals a true XOR where the pen's
      // channel is 0 or 255 and approximates it in between.
      Color = 0xFFFFFF;
      cairo_set_operator(fCr, CAIRO_OPERATOR_DIFFERENCE);
      break;
    case 7: cairo_set_operator(fCr, CAIRO_OPERATOR_DIFFERENCE); break;  // R2_XORPEN
    case 9: cairo_set_operator(fCr, CAIRO_OPERATOR_MULTIPLY); break;    // R2_MASKPEN
    case 15: cairo_set_operator(fCr, CAIRO_OPERATOR_LIGHTEN); break;    // R2_MERGEPEN
    default: break;
  }
  return true;
}

// Leaves the source, and perhaps the operator, set on fCr for the caller's fill, and answers false
// when there is nothing to paint. Bitmap patterns do not go through PrepareRop, so the raster
// operation has no effect on them.
bool TCanvas::SetBrushSource(const TBrush& Brush) {
  uint32_t color = Brush.Color;
  switch (Brush.Style) {
    case BS_SOLID:
      if (!PrepareRop(color)) return false;
      SetColor(fCr, color);
      return true;
    case BS_HATCHED: {
      if (!PrepareRop(color)) return false;
      cairo_surface_t* tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
      if (cairo_surface_status(tile) != CAIRO_STATUS_SUCCESS) return cairo_surface_destroy(tile), false;
      cairo_surface_flush(tile);
      auto* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(tile));
      const int stride = cairo_image_surface_get_stride(tile) / 4;
      // Swaps red and blue on the way to ARGB32 and makes the pixel opaque: 0x0000FF becomes
      // 0xFFFF0000.
      const auto argb = [](uint32_t c) {
        return 0xFF000000u | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
      };
      // Unless the background mode is 2, the gaps between hatch lines get the pixel 0, fully
      // transparent, and what lies beneath shows through.
      const uint32_t fg = argb(color), bg = S.BkMode == 2 ? argb(S.BkColor) : 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          bool on = false;
          switch (Brush.Hatch) {
            case 0: on = y == 7; break;                       // HS_HORIZONTAL
            case 1: on = x == 0; break;                       // HS_VERTICAL
            case 2: on = x == y; break;                       // HS_FDIAGONAL
            case 3: on = x + y == 7; break;                   // HS_BDIAGONAL
            case 4: on = x == 0 || y == 7; break;             // HS_CROSS
            default: on = x == y || x + y == 7; break;        // HS_DIAGCROSS
          }
          px[y * stride + x] = on ? fg : bg;
        }
      // cairo may hold its own copy of a surface and has to be told that the pixels were written
      // directly.
      cairo_surface_mark_dirty(tile);
      SetTileSource(fCr, tile);
      return true;
    }
    case BS_PATTERN:
    case BS_DIBPATTERN:
    case BS_DIBPATTERNPT: {
      if (!Brush.Pattern || Brush.Pattern->Width <= 0) {
        SetColor(fCr, 0);
        return true;
      }
      const TMetafileDib& dib = *Brush.Pattern;
      // The surface borrows the brush's pixels without copying them, so the brush must live until
      // the fill is done; the cairo_restore in FillWith then drops the source. The const_cast only
      // satisfies cairo's signature, as a source surface is read and not drawn on.
      cairo_surface_t* tile = cairo_image_surface_create_for_data(
          reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(dib.Pixels.data())), CAIRO_FORMAT_ARGB32,
          dib.Width, dib.Height, dib.Width * 4);
      SetTileSource(fCr, tile);
      return true;
    }
    default: return false;
  }
}

// Applies the clip before the source, all under the target matrix. The extent, one pixel wider for
// smoothed edges, lets ClipTo hand over only the region rectangles near the shape.
void TCanvas::FillWith(const TPath& P, const TBrush& Brush, cairo_fill_rule_t Rule) {
  if (Brush.Style == BS_NULL || P.Empty() || !fFullOk) return;
  cairo_save(fCr);
  SetTargetMatrix();
  const TExtent extent = PathExtent(P, 1);
  ApplyClip(&extent);
  if (SetBrushSource(Brush)) {
    // The current path is not part of what cairo_save keeps, so leftovers of an earlier drawing
    // must be cleared here.
    cairo_new_path(fCr);
    AppendPath(fCr, P);
    cairo_set_fill_rule(fCr, Rule);
    cairo_fill(fCr);
  }
  cairo_restore(fCr);
}

void TCanvas::StrokeWith(const TPath& P, const TPen& Pen) {
  const uint32_t style = Pen.Style & PS_STYLE_MASK;
  if (style == PS_NULL || P.Empty() || !fFullOk) return;
  uint32_t color = Pen.Color;
  // A pen thinner than a target pixel is drawn one pixel wide, in target pixels; others in logical units.
  const double scale = std::sqrt(std::fabs(fFull.xx * fFull.yy - fFull.xy * fFull.yx));
  // A pen drawn through a transform that squeezes it flat is drawn one pixel wide instead: the stroker
  // would shape it from a great many pieces.
  double largest, smallest;
  Stretches(fFull, largest, smallest);
  cairo_matrix_t logical;
  cairo_matrix_multiply(&logical, &fFull, &fBase);
  const bool cosmetic = Pen.Width * scale < 1.5 || largest > 1e3 * smallest || !MatrixOk(logical);
  // A pen wider than a few times the picture covers it as a fill would; wider ones cost the stroker time
  // for nothing.
  const double widest = 4.0 * std::max(fWidth, fHeight) / std::max(largest, 1e-12);
  const double width = cosmetic ? 1 : std::min(Pen.Width, widest);
  cairo_save(fCr);
  SetTargetMatrix();
  // The margin must cover what sticks out of the path: half the pen width, and at a sharp mitred
  // corner up to the miter limit times that. Too small a margin would leave out clip rectangles
  // the stroke still reaches.
  const TExtent extent = PathExtent(P, (cosmetic ? 1 : width * largest) * std::max(S.MiterLimit, 1.0) + 2);
  ApplyClip(&extent);
  if (!PrepareRop(color)) return cairo_restore(fCr);
  SetColor(fCr, color);
  cairo_new_path(fCr);
  AppendPath(fCr, P);
  // The order matters. The points were laid down under the target matrix and stay where they are;
  // changing the matrix now affects only the pen, the dashes and the caps, which are then shaped
  // in logical units. With unequal axes the pen becomes elliptical, as it should.
  if (!cosmetic) cairo_set_matrix(fCr, &logical);
  cairo_set_line_width(fCr, width);
  switch (Pen.Style & PS_ENDCAP_MASK) {
    case PS_ENDCAP_SQUARE: cairo_set_line_cap(fCr, CAIRO_LINE_CAP_SQUARE); break;
    case PS_ENDCAP_FLAT: cairo_set_line_cap(fCr, CAIRO_LINE_CAP_BUTT); break;
    default: cairo_set_line_cap(fCr, cosmetic ? CAIRO_LINE_CAP_BUTT : CAIRO_LINE_CAP_ROUND); break;
  }
  switch (Pen.Style & PS_JOIN_MASK) {
    case PS_JOIN_BEVEL: cairo_set_line_join(fCr, CAIRO_LINE_JOIN_BEVEL); break;
    case PS_JOIN_MITER:
      cairo_set_line_join(fCr, CAIRO_LINE_JOIN_MITER);
      cairo_set_miter_limit(fCr, std::clamp(S.MiterLimit, 1.0, 100.0));
      break;
    default: cairo_set_line_join(fCr, CAIRO_LINE_JOIN_ROUND); break;
  }
  std::vector<double> dashes;
  switch (style) {
    case PS_DASH: dashes = {3, 1}; break;
    case PS_DOT: case PS_ALTERNATE: dashes = {1, 1}; break;
    case PS_DASHDOT: dashes = {3, 1, 1, 1}; break;
    case PS_DASHDOTDOT: dashes = {3, 1, 1, 1, 1, 1}; break;
    case PS_USERSTYLE: dashes = Pen.UserDashes; break;
    default: break;
  }
  if (!dashes.empty()) {
    // Cosmetic dashes are in pixels (a dash of 18 and a gap of 6 for PS_DASH), geometric ones in pen widths.
    const double unit = style == PS_USERSTYLE ? 1 : cosmetic ? 6 : width;
    double period = 0;
    // cairo goes into its error state on a negative dash, hence the fabs. A PS_DASH pen 10 units
    // wide gives 30 and 10, a period of 40.
    for (double& d : dashes) period += d = std::fabs(d) * unit;
    const double periodPx = cosmetic ? period : period * scale;
    const double widthPx = cosmetic ? 1 : width * scale;
    // A period of 0 is kept from cairo_set_dash, which treats a pattern of nothing but zeros as an
    // error. The other test estimates how many periods fit along the path and weighs wide pens
    // more, because their dashes cost more to shape.
    if (period > 0 && PathLength(P) / std::max(periodPx, 1e-9) * (1 + widthPx / 64) < kMaxDashes)
      cairo_set_dash(fCr, dashes.data(), static_cast<int>(dashes.size()), 0);
  }
  cairo_stroke(fCr);
  cairo_restore(fCr);
}

void TCanvas::MoveTo(double X, double Y) {
  // The current position is kept in logical units, so a line drawn after a mapping change starts
  // where the new mapping puts that point.
  S.Cur = {X, Y};
  if (fInPath) {
    fPath.Ops.push_back(TPath::Move);
    fPath.Pts.push_back(ToTarget(X, Y));
  }
}

void TCanvas::LineTo(double X, double Y) {
  if (fInPath) {
    // A bracket that is empty or has just closed a figure gives the line nothing to start from, so
    // a Move to the current position opens a new figure.
    if (fPath.Empty() || fPath.Ops.back() == TPath::Close) {
      fPath.Ops.push_back(TPath::Move);
      fPath.Pts.push_back(ToTarget(S.Cur.x, S.Cur.y));
    }
    fPath.Ops.push_back(TPath::Line);
    fPath.Pts.push_back(ToTarget(X, Y));
  } else {
    TPath p;
    p.Ops = {TPath::Move, TPath::Line};
    p.Pts = {ToTarget(S.Cur.x, S.Cur.y), ToTarget(X, Y)};
    StrokeWith(p, S.Pen);
  }
  S.Cur = {X, Y};
}

void TCanvas::Rectangle(double L, double T, double R, double B) {
  TPath p;
  AppendRectangle(p, L, T, R, B);
  Figure(p, true);
}

void TCanvas::RoundRect(double L, double T, double R, double B, double W, double H) {
  const double l = std::min(L, R), r = std::max(L, R), t = std::min(T, B), b = std::max(T, B);
  // W and H are the full width and height of the corner ellipse, so they are halved and then
  // limited to half of each side. A 100 x 40 rectangle with W = H = 60 gets rx = 30 and ry = 20.
  const double rx = std::min(std::fabs(W) / 2, (r - l) / 2), ry = std::min(std::fabs(H) / 2, (b - t) / 2);
  if (rx <= 0 || ry <= 0) return Rectangle(L, T, R, B);
  TPath p;
  constexpr double q = std::numbers::pi / 2;
  // The four corners go round from the top right in steps of a quarter turn. Each later arc is
  // connected, and that connecting line is the straight side between two corners; closing the
  // figure adds the last side.
  AppendEllipseArc(p, r - rx, t + ry, rx, ry, -q, q, false);
  AppendEllipseArc(p, r - rx, b - ry, rx, ry, 0, q, true);
  AppendEllipseArc(p, l + rx, b - ry, rx, ry, q, q, true);
  AppendEllipseArc(p, l + rx, t + ry, rx, ry, 2 * q, q, true);
  p.Ops.push_back(TPath::Close);
  Figure(p, true);
}

void TCanvas::Ellipse(double L, double T, double R, double B) {
  TPath p;
  AppendEllipseArc(p, (L + R) / 2, (T + B) / 2, std::fabs(R - L) / 2, std::fabs(B - T) / 2, 0,
                   2 * std::numbers::pi, false);
  p.Ops.push_back(TPath::Close);
  Figure(p, true);
}

void TCanvas::Arc(TArcKind Kind, double L, double T, double R, double B, double X1, double Y1, double X2,
                  double Y2) {
  const double cx = (L + R) / 2, cy = (T + B) / 2, rx = std::fabs(R - L) / 2, ry = std::fabs(B - T) / 2;
  // Parameter angles of the points where the radials through the two points meet the ellipse.
  const double a1 = std::atan2((Y1 - cy) * rx, (X1 - cx) * ry), a2 = std::atan2((Y2 - cy) * rx, (X2 - cx) * ry);
  // Counter-clockwise on the device runs against the angle on a y-down logical plane.
  const bool decreasing = S.Clockwise == Flipped();
  constexpr double full = 2 * std::numbers::pi;
  // Brings the sweep to the sign of the wanted direction. Because 0 is also moved on, equal start
  // and end radials give the whole ellipse. With a1 = 0 and a2 a quarter turn, the decreasing
  // direction gives minus three quarters of a turn.
  double sweep = a2 - a1;
  if (decreasing) {
    while (sweep >= 0) sweep -= full;
  } else {
    while (sweep <= 0) sweep += full;
  }
  TPath p;
  if (Kind == akArcTo) {
    p.Ops.push_back(TPath::Move);
    p.Pts.push_back(ToTarget(S.Cur.x, S.Cur.y));
  }
  if (Kind == akPie) {
    p.Ops.push_back(TPath::Move);
    p.Pts.push_back(ToTarget(cx, cy));
  }
  AppendEllipseArc(p, cx, cy, rx, ry, a1, sweep, Kind == akArcTo || Kind == akPie);
  if (Kind == akChord || Kind == akPie) p.Ops.push_back(TPath::Close);
  // The new position is the end of the arc on the ellipse, not the second radial point, which may
  // lie anywhere along its ray.
  if (Kind == akArcTo) S.Cur = {cx + rx * std::cos(a1 + sweep), cy + ry * std::sin(a1 + sweep)};
  if (Kind == akArcTo && fInPath && !fPath.Empty() && fPath.Ops.back() != TPath::Close) {
    p.Ops.front() = TPath::Line;  // continues the figure
  }
  Figure(p, Kind == akChord || Kind == akPie);
}

void TCanvas::AngleArc(double X, double Y, double Radius, double Start, double Sweep) {
  // The angles are in degrees and counter-clockwise, so they change sign for a plane whose y
  // points down. Start 0 and Sweep 90 run from (X + Radius, Y) to (X, Y - Radius).
  const double a0 = -Start * std::numbers::pi / 180, sweep = -Sweep * std::numbers::pi / 180;
  TPath p;
  p.Ops.push_back(TPath::Move);
  p.Pts.push_back(ToTarget(S.Cur.x, S.Cur.y));
  AppendEllipseArc(p, X, Y, Radius, Radius, a0, sweep, true);
  S.Cur = {X + Radius * std::cos(a0 + sweep), Y + Radius * std::sin(a0 + sweep)};
  Figure(p, false);
}

void TCanvas::Polygon(const std::vector<TPt>& Pts) {
  if (Pts.empty()) return;
  PolyPolygon(Pts, {static_cast<uint32_t>(Pts.size())});
}

void TCanvas::PolyPolygon(const std::vector<TPt>& Pts, const std::vector<uint32_t>& Counts) {
  TPath p;
  size_t k = 0;
  for (uint32_t n : Counts) {
    // Stops at the end of the points even if the counts promise more. The polygons go to Figure as
    // one path, so that the fill mode can turn an inner one into a hole.
    for (uint32_t i = 0; i < n && k < Pts.size(); ++i, ++k) {
      p.Ops.push_back(i == 0 ? TPath::Move : TPath::Line);
      p.Pts.push_back(ToTarget(Pts[k].x, Pts[k].y));
    }
    if (n > 0) p.Ops.push_back(TPath::Close);
  }
  Figure(p, true);
}

void TCanvas::Polyline(const std::vector<TPt>& Pts, bool FromCurrent) {
  if (Pts.empty()) return;
  TPath p;
  // True when an open figure in the bracket already ends at the current position. The new path
  // then begins with a Line, which is valid only because Figure will append it to that figure.
  const bool continues = FromCurrent && fInPath && !fPath.Empty() && fPath.Ops.back() != TPath::Close;
  if (FromCurrent && !continues) {
    p.Ops.push_back(TPath::Move);
    p.Pts.push_back(ToTarget(S.Cur.x, S.Cur.y));
  }
  for (size_t i = 0; i < Pts.size(); ++i) {
    p.Ops.push_back(i == 0 && !FromCurrent ? TPath::Move : TPath::Line);
    p.Pts.push_back(ToTarget(Pts[i].x, Pts[i].y));
  }
  if (FromCurrent) S.Cur = Pts.back();
  Figure(p, false);
}

void TCanvas::PolyPolyline(const std::vector<TPt>& Pts, const std::vector<uint32_t>& Counts) {
  size_t k = 0;
  for (uint32_t n : Counts) {
    // Polylines before a count that is too large have already been drawn; the rest is dropped. k
    // does not exceed the size, so the subtraction cannot wrap.
    if (n > Pts.size() - k) return;
    Polyline(std::vector<TPt>(Pts.begin() + static_cast<ptrdiff_t>(k), Pts.begin() + static_cast<ptrdiff_t>(k + n)),
             false);
    k += n;
  }
}

void TCanvas::PolyBezier(const std::vector<TPt>& Pts, bool FromCurrent) {
  TPath p;
  size_t i = 0;
  const bool continues = FromCurrent && fInPath && !fPath.Empty() && fPath.Ops.back() != TPath::Close;
  if (FromCurrent) {
    if (!continues) {
      p.Ops.push_back(TPath::Move);
      p.Pts.push_back(ToTarget(S.Cur.x, S.Cur.y));
    }
  } else {
    if (Pts.empty()) return;
    p.Ops.push_back(TPath::Move);
    p.Pts.push_back(ToTarget(Pts[0].x, Pts[0].y));
    i = 1;
  }
  // Takes whole groups of three points; one or two left over are ignored. Seven points make two
  // curves when the first is the start, six do so from the current position.
  for (; i + 3 <= Pts.size(); i += 3) {
    p.Ops.push_back(TPath::Curve);
    for (size_t j = 0; j < 3; ++j) p.Pts.push_back(ToTarget(Pts[i + j].x, Pts[i + j].y));
  }
  // i - 1 is the last point a curve used. With fewer than three points, i is still 0 and i - 1
  // wraps to a huge value, so the last point given is taken instead.
  if (FromCurrent && !Pts.empty()) S.Cur = Pts[i - 1 < Pts.size() ? i - 1 : Pts.size() - 1];
  Figure(p, false);
}

void TCanvas::PolyDraw(const std::vector<TPt>& Pts, const std::vector<uint8_t>& Types) {
  TPath p;
  p.Ops.push_back(TPath::Move);
  p.Pts.push_back(ToTarget(S.Cur.x, S.Cur.y));
  for (size_t i = 0; i < Pts.size() && i < Types.size(); ++i) {
    // Bit 0 is the close flag and is masked off here to leave the kind. Types 6, 2, 2, 3 make a
    // triangle: a move, two lines, then a line that also closes.
    const uint8_t t = Types[i] & 6;
    if (t == 6) {  // PT_MOVETO
      p.Ops.push_back(TPath::Move);
      p.Pts.push_back(ToTarget(Pts[i].x, Pts[i].y));
    } else if (t == 4 && i + 2 < Pts.size()) {  // PT_BEZIERTO, three points
      p.Ops.push_back(TPath::Curve);
      for (size_t j = 0; j < 3; ++j) p.Pts.push_back(ToTarget(Pts[i + j].x, Pts[i + j].y));
      i += 2;
    } else {
      p.Ops.push_back(TPath::Line);
      p.Pts.push_back(ToTarget(Pts[i].x, Pts[i].y));
    }
    if (Types[i] & 1) p.Ops.push_back(TPath::Close);  // PT_CLOSEFIGURE
    S.Cur = Pts[i];
  }
  Figure(p, false);
}

// Paints at once even inside a path bracket, since it goes straight to FillWith and not through
// Figure.
void TCanvas::FillRectWith(double L, double T, double R, double B, const TBrush& Brush) {
  TPath p;
  AppendRectangle(p, L, T, R, B);
  FillWith(p, Brush, CAIRO_FILL_RULE_WINDING);
}

void TCanvas::PathOfRegion(const TRegion& Region, bool Logical, TPath& P) const {
  // Logical rectangles go through the whole of fFull. The others are device coordinates already
  // and skip the world transform and the page mapping.
  for (const auto& r : Region.Rects) {
    if (Logical) {
      AppendRectangle(P, r[0], r[1], r[2], r[3]);
      continue;
    }
    TPt c[4] = {{r[0], r[1]}, {r[2], r[1]}, {r[2], r[3]}, {r[0], r[3]}};
    for (TPt& pt : c) {
      cairo_matrix_transform_point(&DeviceToTarget, &pt.x, &pt.y);
      pt = {ClampCoord(pt.x), ClampCoord(pt.y)};
    }
    P.Ops.insert(P.Ops.end(), {TPath::Move, TPath::Line, TPath::Line, TPath::Line, TPath::Close});
    P.Pts.insert(P.Pts.end(), {c[0], c[1], c[2], c[3]});
  }
}

void TCanvas::FillRegion(const TRegion& Region, bool Logical, const TBrush& Brush) {
  TPath p;
  PathOfRegion(Region, Logical, p);
  FillWith(p, Brush, CAIRO_FILL_RULE_WINDING);
}

void TCanvas::FrameRegion(const TRegion& Region, bool Logical, const TBrush& Brush, double W, double H) {
  TPath p;
  PathOfRegion(Region, Logical, p);
  // The frame is a stroke centred on the edges of the region's rectangles, as wide as the larger
  // of W and H. Of the brush only the colour is used.
  TPen pen = MakePen(PS_SOLID, std::max(std::fabs(W), std::fabs(H)), Brush.Color);
  StrokeWith(p, pen);
}

void TCanvas::InvertRegion(const TRegion& Region, bool Logical) {
  const int rop = S.Rop2;
  // Rop2 is borrowed for this one fill and put back. PrepareRop turns it into a difference with
  // white, whatever the current raster operation was.
  S.Rop2 = 6;
  FillRegion(Region, Logical, MakeBrush(BS_SOLID, 0xFFFFFF));
  S.Rop2 = rop;
}

void TCanvas::SetPixel(double X, double Y, uint32_t Color) {
  const TPt p = ToTarget(X, Y);
  TPath r;
  r.Ops = {TPath::Move, TPath::Line, TPath::Line, TPath::Line, TPath::Close};
  // Snapped to whole target pixels so that the square covers exactly one pixel; off the grid,
  // smoothing would spread the colour thinly over up to four.
  const double x = std::floor(p.x), y = std::floor(p.y);
  r.Pts = {{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}};
  FillWith(r, MakeBrush(BS_SOLID, Color), CAIRO_FILL_RULE_WINDING);
}

// --- paths

void TCanvas::BeginPath() {
  fPath.Clear();
  fInPath = true;
}
// Keeps the path, which FillPath, StrokePath or SelectClipPath then use up.
void TCanvas::EndPath() { fInPath = false; }
void TCanvas::AbortPath() {
  fPath.Clear();
  fInPath = false;
}
void TCanvas::CloseFigure() {
  // Ends the figure only if something was drawn since the last Close, so repeated records do not
  // pile up empty ones.
  if (fInPath && !fPath.Empty() && fPath.Ops.back() != TPath::Close) fPath.Ops.push_back(TPath::Close);
}
void TCanvas::FillPath() {
  fInPath = false;
  FillWith(fPath, S.Brush, FillRule(S.PolyFillMode));
  fPath.Clear();
}
void TCanvas::StrokePath() {
  fInPath = false;
  StrokeWith(fPath, S.Pen);
  fPath.Clear();
}
void TCanvas::StrokeAndFillPath() {
  fInPath = false;
  // Filled before it is stroked, so the outline stays on top, and cleared only after both have
  // used it.
  FillWith(fPath, S.Brush, FillRule(S.PolyFillMode));
  StrokeWith(fPath, S.Pen);
  fPath.Clear();
}

// --- clipping

bool TCanvas::ChargeClipWork(uint64_t Units) {
  // Once the budget is overrun it is set to 0, so each later charge above 0 fails as well and no
  // smaller drawing slips through afterwards.
  if (Units > fClipWorkLeft) {
    fClipWorkLeft = 0;
    Fail("its clip regions cost too much to draw with (more than 2^22 rectangles and points handed over)");
    return false;
  }
  fClipWorkLeft -= Units;
  return true;
}

bool TCanvas::ChargeClipPoints(uint64_t Points) {
  if (Points > fClipPointsLeft) {
    fClipPointsLeft = 0;
    Fail("its clip regions hold too many points (more than 2^22)");
    return false;
  }
  fClipPointsLeft -= Points;
  return true;
}

TClip TCanvas::PathClip(TPath Path, cairo_fill_rule_t Rule) {
  TClip c;
  c.Rule = Rule;
  // Charged before the move, which empties Path. The clip is still made when the budget is spent;
  // the failure is recorded and shows in Good.
  ChargeClipPoints(Path.Pts.size());
  c.Path = std::make_shared<const TPath>(std::move(Path));
  return c;
}

TClip TCanvas::RegionClip(const TRegion& Region, bool Logical) {
  const cairo_matrix_t& m = Logical ? fFull : DeviceToTarget;
  // Boxes stay rectangles only while the matrix neither rotates nor shears. MatrixOk also makes xx
  // and yy nonzero, which ClipTo needs when it divides by them.
  if (m.xy != 0 || m.yx != 0 || !MatrixOk(m)) {
    TPath p;
    PathOfRegion(Region, Logical, p);
    return PathClip(std::move(p), CAIRO_FILL_RULE_WINDING);
  }
  // A region as GDI stores it is in bands (sorted by top, then left; the rectangles of a band share top and
  // bottom; none overlap): a drawing then meets only the few rectangles near it. Rectangles that are not
  // in bands are clipped to as a path (their union could hold the square of their number of pieces).
  auto boxes = std::make_shared<TBoxes>();
  boxes->reserve(Region.Rects.size());
  for (const auto& r : Region.Rects) {
    const double l = std::min(r[0], r[2]), t = std::min(r[1], r[3]), rr = std::max(r[0], r[2]), b = std::max(r[1], r[3]);
    if (rr <= l || b <= t) continue;
    if (!boxes->empty()) {
      const auto& p = boxes->back();
      // A box must either continue the band to the right of the previous box or start at or below
      // its bottom. After {0, 0, 10, 5}, both {20, 0, 30, 5} and {0, 5, 8, 9} are accepted, while
      // {5, 3, 12, 9} sends the whole region down the path route. The binary search in ClipTo
      // relies on this order.
      if (!(t == p[1] && b == p[3] && l >= p[2]) && t < p[3]) {
        TPath path;
        PathOfRegion(Region, Logical, path);
        return PathClip(std::move(path), CAIRO_FILL_RULE_WINDING);
      }
    }
    boxes->push_back({l, t, rr, b});
  }
  TClip c;
  ChargeClipPoints(4 * boxes->size());
  c.Boxes = std::move(boxes);
  c.BoxesToTarget = m;
  return c;
}

cairo_surface_t* TCanvas::RegionMask(const TClips& Clips) {
  // One byte per target pixel. Without smoothing a pixel is either fully in or fully out. A null
  // clip list clips nothing, so the mask is then wholly set. The caller owns the surface and must
  // destroy it; null means that cairo failed.
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, fWidth, fHeight);
  cairo_t* cr = cairo_create(mask);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  ClipTo(cr, Clips, nullptr);
  cairo_paint(cr);
  const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  if (ok) return mask;
  cairo_surface_destroy(mask);
  return nullptr;
}

TClip TCanvas::PixelClip(const TClips& A, const TClips& B, cairo_operator_t Op) {
  // Filled through this pointer after c already shares it. If the work below is refused or fails,
  // c keeps an area without rectangles, which lets nothing be drawn.
  auto boxes = std::make_shared<TBoxes>();
  TClip c;
  c.Boxes = boxes;
  // Every pixel of the target is looked at twice for each mask: charged as clip work.
  if (!ChargeClipWork(2 * (static_cast<uint64_t>(fWidth) * static_cast<uint64_t>(fHeight) / 1024 + 1))) return c;
  cairo_surface_t* a = RegionMask(A);
  cairo_surface_t* b = a ? RegionMask(B) : nullptr;
  if (b) {
    cairo_t* cr = cairo_create(a);
    cairo_set_operator(cr, Op);
    cairo_set_source_surface(cr, b, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(a);
    // Runs of set pixels a row at a time; a row with the runs of the one above extends its band.
    const unsigned char* data = cairo_image_surface_get_data(a);
    const int stride = cairo_image_surface_get_stride(a);
    std::vector<std::array<double, 2>> runs, above;
    size_t bandStart = 0;
    for (int y = 0; data && y < fHeight; ++y) {
      const unsigned char* row = data + static_cast<ptrdiff_t>(y) * stride;
      runs.clear();
      for (int x = 0; x < fWidth;) {
        if (row[x] < 128) {
          ++x;
          continue;
        }
        const int start = x;
        while (x < fWidth && row[x] >= 128) ++x;
        runs.push_back({double(start), double(x)});
      }
      // Equal runs only move the bottom of the band down: two rows with pixels 2 to 4 set give the
      // single box {2, 0, 5, 2}. This keeps upright shapes small, and the boxes come out sorted by
      // top and then left, as ClipTo expects.
      if (y > 0 && runs == above) {
        for (size_t i = bandStart; i < boxes->size(); ++i) (*boxes)[i][3] = y + 1;
        continue;
      }
      bandStart = boxes->size();
      for (const auto& r : runs) boxes->push_back({r[0], double(y), r[1], double(y + 1)});
      above.swap(runs);
      // Only rows that start a new band are charged, at four points a box, as RegionClip does.
      if (!ChargeClipPoints(4 * above.size())) break;
    }
  } else {
    Fail("no memory for its clip regions");
  }
  if (b) cairo_surface_destroy(b);
  if (a) cairo_surface_destroy(a);
  return c;
}

TClip TCanvas::OutsideClip(const TClip& Area) {
  TPath outside;
  // A point inside the area is enclosed by both the huge box and the area, so even-odd counts it
  // as out; a point beside the area is enclosed once and stays in.
  AppendBox(outside, -kCoordLimit, -kCoordLimit, kCoordLimit, kCoordLimit);
  outside.Append(AreaPath(Area));
  return PathClip(std::move(outside), CAIRO_FILL_RULE_EVEN_ODD);
}

// A clip list is the intersection of its areas, and null means no clipping. AND and DIFF therefore
// only add one more area. OR and XOR cannot be written as an intersection and are worked out pixel
// by pixel into a single area. The result is a new list, so saved states sharing the old one are
// not affected.
TClips TCanvas::CombineClips(const TClips& Clips, TClip Area, int Mode) {
  std::vector<TClip> areas;
  switch (Mode) {
    case RGN_COPY: areas.push_back(std::move(Area)); break;
    case RGN_AND:
    case RGN_DIFF:
      if (Clips) {
        if (Clips->size() >= kMaxClips) return Clips;
        areas = *Clips;
      }
      areas.push_back(Mode == RGN_AND ? std::move(Area) : OutsideClip(Area));
      break;
    case RGN_OR:
      if (!Clips || Clips->empty()) return nullptr;  // everything already
      return ClipsOf(PixelClip(Clips, ClipsOf(std::move(Area)), CAIRO_OPERATOR_OVER));
    case RGN_XOR: return ClipsOf(PixelClip(Clips, ClipsOf(std::move(Area)), CAIRO_OPERATOR_XOR));
    default: return nullptr;
  }
  return std::make_shared<const std::vector<TClip>>(std::move(areas));
}

TClips TCanvas::OffsetClips(const TClips& Clips, double Dx, double Dy) {
  if (!Clips || !std::isfinite(Dx) || !std::isfinite(Dy)) return Clips;
  // Copies the list but not the boxes and paths, which the copies share; only the offsets differ,
  // so moving a large region costs little.
  auto moved = std::make_shared<std::vector<TClip>>(*Clips);
  for (TClip& c : *moved) c.Dx = std::clamp(c.Dx + Dx, -kCoordLimit, kCoordLimit), c.Dy = std::clamp(c.Dy + Dy, -kCoordLimit, kCoordLimit);
  return moved;
}

void TCanvas::ApplyClips(const TClips& Clips, const TExtent* Extent) { ClipTo(fCr, Clips, Extent); }

void TCanvas::ClipTo(cairo_t* Cr, const TClips& Clips, const TExtent* Extent) {
  // Each area narrows the clip left by the one before. The context must already have the matrix
  // that takes target pixels, as the coordinates here are in those. Extent may be null, and then
  // the whole region is handed over.
  if (!Clips) return;
  for (const TClip& c : *Clips) {
    cairo_new_path(Cr);
    uint64_t units = 0;
    if (c.Boxes) {
      // The region's bands that meet the extent, found by their bottoms (which never decrease).
      const TBoxes& boxes = *c.Boxes;
      size_t first = 0;
      double x0 = -INFINITY, x1 = INFINITY, y1 = INFINITY;
      if (Extent) {
        const cairo_matrix_t& m = c.BoxesToTarget;
        // Takes the extent back into the region's own units, so that the boxes can be compared
        // without transforming each one. A negative scale swaps the ends, hence the min and max
        // below.
        const double ax = ((*Extent)[0] - c.Dx - m.x0) / m.xx, bx = ((*Extent)[2] - c.Dx - m.x0) / m.xx;
        const double ay = ((*Extent)[1] - c.Dy - m.y0) / m.yy, by = ((*Extent)[3] - c.Dy - m.y0) / m.yy;
        x0 = std::min(ax, bx), x1 = std::max(ax, bx), y1 = std::max(ay, by);
        const double y0 = std::min(ay, by);
        first = static_cast<size_t>(
            std::partition_point(boxes.begin(), boxes.end(), [&](const auto& r) { return r[3] <= y0; }) -
            boxes.begin());
      }
      // Begins at the first box whose bottom lies below the extent's top and stops at the first
      // whose top reaches its bottom. Boxes beside the extent are skipped but still counted, as
      // looking at them takes time too.
      for (size_t i = first; i < boxes.size() && boxes[i][1] < y1; ++i) {
        ++units;
        if (boxes[i][2] <= x0 || boxes[i][0] >= x1) continue;
        const TExtent e = BoxOnTarget(c, boxes[i]);
        cairo_rectangle(Cr, e[0], e[1], e[2] - e[0], e[3] - e[1]);
      }
    } else if (c.Path) {
      units = c.Path->Pts.size();
      AppendMoved(Cr, *c.Path, c.Dx, c.Dy);
    }
    // Past the budget nothing more is drawn.
    if (!ChargeClipWork(units)) cairo_new_path(Cr);
    cairo_set_fill_rule(Cr, c.Rule);
    cairo_clip(Cr);
  }
}

// The rectangle is turned into target pixels now, so later changes to the mapping do not move the
// clip.
void TCanvas::IntersectClipRect(double L, double T, double R, double B) {
  TPath p;
  AppendRectangle(p, L, T, R, B);
  S.Clips = CombineClips(S.Clips, PathClip(std::move(p), CAIRO_FILL_RULE_WINDING), RGN_AND);
}

void TCanvas::ExcludeClipRect(double L, double T, double R, double B) {
  TPath p;
  AppendRectangle(p, L, T, R, B);
  S.Clips = CombineClips(S.Clips, PathClip(std::move(p), CAIRO_FILL_RULE_WINDING), RGN_DIFF);
}

void TCanvas::OffsetClip(double X, double Y) {
  // An offset is a direction and not a point, so the translation x0, y0 is left out: with xx = 2,
  // an X of 5 moves the clip by 10 pixels.
  S.Clips = OffsetClips(S.Clips, fFull.xx * X + fFull.xy * Y, fFull.yx * X + fFull.yy * Y);
}

void TCanvas::SelectClipRegion(const TRegion* Region, bool Logical, int Mode) {
  if (!Region) {
    // No region together with RGN_COPY removes the clipping; with the other modes the call is
    // ignored.
    if (Mode == RGN_COPY) S.Clips.reset();
    return;
  }
  S.Clips = CombineClips(S.Clips, RegionClip(*Region, Logical), Mode);
}

void TCanvas::SelectClipPath(int Mode) {
  fInPath = false;
  TPath p = std::move(fPath);
  // A moved-from path is valid but its content is not specified, so it is cleared to start the
  // next bracket empty.
  fPath.Clear();
  S.Clips = CombineClips(S.Clips, PathClip(std::move(p), FillRule(S.PolyFillMode)), Mode);
}

// --- text

namespace {

std::mutex gTextLock;
// The faces of every canvas of the process, by family, weight and slant, under the text lock. Kept until the
// process ends, when cairo's and fontconfig's own caches are released too, so that a leak checker sees only
// real leaks.
std::map<std::string, cairo_font_face_t*>* gFaces = nullptr;
constexpr size_t kMaxFaces = 256;

void ReleaseFaces() {
  for (auto& [key, f] : *gFaces) cairo_font_face_destroy(f);
  gFaces->clear();
}

}  // namespace

// SetFontFace uses gFaces without locking, so its caller must hold this lock. The mutex is not
// recursive: code that runs while Text holds it must not call this again.
std::unique_lock<std::mutex> TCanvas::LockText() { return std::unique_lock<std::mutex>(gTextLock); }

void TCanvas::SetFontFace(cairo_t* Cr, const TFont& Font) {
  // Fonts are asked for in two weights only, so a weight of 500 gets the regular face and 600 the
  // bold one.
  const bool bold = Font.Weight >= 600, italic = Font.Italic;
  std::string face = Font.Face.empty() ? "Arial" : Font.Face;
  // Symbol text is turned into Unicode (Greek, operators, bracket pieces), which a serif face with wide
  // coverage draws.
  if (IsSymbolFont(Font)) face = "DejaVu Serif";
  if (!gFaces) {
    gFaces = new std::map<std::string, cairo_font_face_t*>;
    // Only the faces are ours to give back. cairo's and fontconfig's own static data stay: other code of the
    // process (the SVG renderer's font map) may still hold objects of theirs at exit, and tearing that data
    // down under them aborts the process.
    std::atexit([] {
      const std::lock_guard<std::mutex> hold(gTextLock);
      ReleaseFaces();
      delete gFaces;
      gFaces = nullptr;
    });
  }
  // Style is part of the key because each combination is a separate face: "Arial|" and "Arial|bi"
  // are two entries.
  const std::string key = face + (bold ? "|b" : "|") + (italic ? "i" : "");
  if (auto it = gFaces->find(key); it != gFaces->end()) return cairo_set_font_face(Cr, it->second);
  // A file that names ever new families empties the cache rather than getting another face for a family:
  // which face a font gets must not depend on what was drawn before. Faces still set on a context keep
  // their own references.
  if (gFaces->size() >= kMaxFaces) ReleaseFaces();
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  // fontconfig expects both substitutions before a match; without them aliases from its
  // configuration and default values would be missing from the pattern.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  cairo_font_face_t* created = nullptr;
  if (match) {
    created = cairo_ft_font_face_create_for_pattern(match);
    FcPatternDestroy(match);
  }
  if (!created || cairo_font_face_status(created) != CAIRO_STATUS_SUCCESS) {
    if (created) cairo_font_face_destroy(created);
    // A generic face keeps text visible when no match can be loaded. It is cached under the same
    // key, so the failed search is not repeated for each string.
    created = cairo_toy_font_face_create("sans-serif", italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  }
  (*gFaces)[key] = created;
  cairo_set_font_face(Cr, created);
}

// Places the glyphs one by one in a text space of logical units whose origin is the reference
// point, then shifts them for the alignment. Dx holds the advance of each character by index;
// where it is too short, the font's own advance plus CharExtra is used. Empty text still paints an
// opaque Rect.
void TCanvas::Text(double X, double Y, const std::u32string& Chars, const std::vector<double>& Dx,
                   uint32_t Options, const std::array<double, 4>* Rect) {
  if (!fFullOk) return;
  if (fInPath) return;  // text outlines in paths are not kept
  const TFont& font = S.Font;
  const TPt ref = (S.TextAlign & TA_UPDATECP) ? S.Cur : TPt{X, Y};
  // Text stays upright on the device whatever the direction of the mapping's axes.
  cairo_matrix_t world = S.World, map = fMap, lin;
  // In the metric modes yy is negative and would turn the letters upside down. Only the signs of
  // the page mapping are dropped, so a mirroring world transform still shows. Translations are
  // cleared because the origin is computed separately.
  map.xx = std::fabs(map.xx), map.yy = std::fabs(map.yy), map.x0 = map.y0 = 0;
  world.x0 = world.y0 = 0;
  cairo_matrix_multiply(&lin, &world, &map);
  cairo_matrix_t dev = DeviceToTarget;
  dev.x0 = dev.y0 = 0;
  cairo_matrix_t textLin;
  cairo_matrix_multiply(&textLin, &lin, &dev);
  cairo_matrix_t rot;
  // Escapement is in tenths of a degree, counter-clockwise, and y points down, hence the sign: 900
  // becomes a quarter turn that makes the text run upwards.
  cairo_matrix_init_rotate(&rot, -font.Escapement * std::numbers::pi / 1800);
  cairo_matrix_t m;
  cairo_matrix_multiply(&m, &rot, &textLin);
  const TPt origin = ToTarget(ref.x, ref.y);
  m.x0 = origin.x, m.y0 = origin.y;
  cairo_matrix_t onSurface;
  cairo_matrix_multiply(&onSurface, &m, &fBase);
  if (!MatrixOk(onSurface)) return;

  const auto hold = LockText();
  cairo_save(fCr);
  SetTargetMatrix();
  ApplyClip();
  if ((Options & ETO_OPAQUE) && Rect) FillRectWith((*Rect)[0], (*Rect)[1], (*Rect)[2], (*Rect)[3], MakeBrush(BS_SOLID, S.BkColor));
  if ((Options & ETO_CLIPPED) && Rect) {
    TPath clip;
    AppendRectangle(clip, (*Rect)[0], (*Rect)[1], (*Rect)[2], (*Rect)[3]);
    cairo_new_path(fCr);
    AppendPath(fCr, clip);
    cairo_clip(fCr);
  }
  // Comes after the clipping, whose coordinates are target pixels. From here on positions and
  // sizes are in logical units.
  cairo_set_matrix(fCr, &onSurface);
  SetFontFace(fCr, font);
  // A positive height is the character cell (ascent and descent), a negative one the em size.
  double em = std::fabs(font.Height);
  // A height of 0 asks for a default size: 16 device units on the target. At a vertical scale of 2
  // that is an em of 8.
  if (em == 0) em = 16 / std::max(std::hypot(textLin.xy, textLin.yy), 1e-9);
  if (!TextScaleOk(onSurface, em, fWidth, fHeight)) return cairo_restore(fCr);
  if (font.Height > 0) {
    // Measured at the cell height itself: at a size of a fraction of a pixel the metrics are not reliable.
    cairo_set_font_size(fCr, em);
    cairo_font_extents_t cell;
    cairo_font_extents(fCr, &cell);
    // Scales the em so that ascent plus descent fills the requested height: for a height of 20
    // measured as 23, the em becomes 400 / 23, about 17.4. The new size is then checked again.
    if (cell.ascent + cell.descent > 0) em = em * em / (cell.ascent + cell.descent);
  }
  if (!TextScaleOk(onSurface, em, fWidth, fHeight)) return cairo_restore(fCr);
  cairo_set_font_size(fCr, em);
  cairo_font_extents_t fe;
  cairo_font_extents(fCr, &fe);
  // The scaled font belongs to the context and must not be destroyed here. It is fetched after the
  // last change of size, as a later change would leave it out of date.
  cairo_scaled_font_t* scaled = cairo_get_scaled_font(fCr);

  std::vector<cairo_glyph_t> glyphs;
  glyphs.reserve(Chars.size());
  double x = 0;
  std::string utf8;
  for (size_t i = 0; i < Chars.size(); ++i) {
    utf8.clear();
    // Each character is converted by itself, so kerning and ligatures cannot shift the match
    // between Chars[i] and Dx[i]. A zero character is drawn as a space.
    AppendUtf8(utf8, Chars[i] ? Chars[i] : U' ');
    cairo_glyph_t* gl = nullptr;
    int n = 0;
    double advance = 0;
    if (cairo_scaled_font_text_to_glyphs(scaled, 0, 0, utf8.data(), static_cast<int>(utf8.size()), &gl, &n, nullptr,
                                         nullptr, nullptr) == CAIRO_STATUS_SUCCESS &&
        n > 0) {
      cairo_text_extents_t te;
      cairo_scaled_font_glyph_extents(scaled, gl, 1, &te);
      advance = te.x_advance;
      glyphs.push_back({gl[0].index, x, 0});
    }
    cairo_glyph_free(gl);
    x += i < Dx.size() ? Dx[i] : advance + S.CharExtra;
  }
  const double width = x;
  double shiftX = 0, shiftY = 0;
  // Compared with the whole mask because TA_CENTER contains the bit of TA_RIGHT, and centred text
  // would otherwise pass for right-aligned. TA_BASELINE and TA_BOTTOM are told apart in the same
  // way.
  if ((S.TextAlign & TA_CENTER) == TA_CENTER) shiftX = -width / 2;
  else if (S.TextAlign & TA_RIGHT) shiftX = -width;
  if ((S.TextAlign & TA_BASELINE) == TA_BASELINE) shiftY = 0;
  else if (S.TextAlign & TA_BOTTOM) shiftY = -fe.descent;
  else shiftY = fe.ascent;
  for (cairo_glyph_t& g : glyphs) g.x += shiftX, g.y += shiftY;

  // With ETO_OPAQUE the caller's rectangle has supplied the background already; otherwise the
  // opaque mode paints just the cell of the text, before the letters.
  if (S.BkMode == 2 && !(Options & ETO_OPAQUE) && width != 0) {
    cairo_rectangle(fCr, shiftX, shiftY - fe.ascent, width, fe.ascent + fe.descent);
    SetColor(fCr, S.BkColor);
    cairo_fill(fCr);
  }
  uint32_t color = S.TextColor;
  if (PrepareRop(color)) {
    SetColor(fCr, color);
    // The em in target pixels picks the method: above kLargeGlyph an outline fill, from 0.5 up
    // glyph images, and below that no letters, though underline and strike-out are still drawn.
    const double pixels = em * std::sqrt(std::fabs(onSurface.xx * onSurface.yy - onSurface.xy * onSurface.yx));
    if (pixels > kLargeGlyph) {
      cairo_new_path(fCr);
      cairo_glyph_path(fCr, glyphs.data(), static_cast<int>(glyphs.size()));
      cairo_fill(fCr);
    } else if (pixels >= 0.5) {
      cairo_show_glyphs(fCr, glyphs.data(), static_cast<int>(glyphs.size()));
    }
    if (font.Underline || font.StrikeOut) {
      const double thick = std::max(em / 20, 1e-3);
      if (font.Underline) cairo_rectangle(fCr, shiftX, shiftY + em * 0.1, width, thick);
      if (font.StrikeOut) cairo_rectangle(fCr, shiftX, shiftY - em * 0.28, width, thick);
      cairo_fill(fCr);
    }
  }
  cairo_restore(fCr);
  // Width is in logical units, as the current position is, so the next string with TA_UPDATECP
  // goes on where this one ended.
  if (S.TextAlign & TA_UPDATECP) S.Cur.x += width;
}

// A font named Symbol may carry another character set; reporting 2 for it makes its bytes go
// through the symbol tables, in step with the face SetFontFace picks.
uint8_t TCanvas::TextCharSet() const { return IsSymbolFont(S.Font) ? 2 : S.Font.CharSet; }

// --- bitmaps

std::shared_ptr<const TMetafileDib> TCanvas::DecodeDib(const uint8_t* Info, size_t InfoSize, const uint8_t* Bits,
                                                      size_t BitsSize, bool WithAlpha) const {
  if (!fOptions.DecodeDib) return nullptr;
  auto dib = std::make_shared<TMetafileDib>();
  if (!fOptions.DecodeDib(Info, InfoSize, Bits, BitsSize, WithAlpha, *dib)) return nullptr;
  // The drawing code wraps these pixels in a cairo surface with a row of Width * 4 bytes and makes
  // no further check, so a decoder's result of the wrong size has to be stopped here.
  if (dib->Width <= 0 || dib->Height <= 0 ||
      dib->Pixels.size() != static_cast<size_t>(dib->Width) * static_cast<size_t>(dib->Height))
    return nullptr;
  return dib;
}

std::shared_ptr<const TMetafileDib> TCanvas::DecodePicture(std::span<const uint8_t> Data) const {
  if (!fOptions.DecodePicture) return nullptr;
  auto dib = std::make_shared<TMetafileDib>();
  if (!fOptions.DecodePicture(Data.data(), Data.size(), *dib)) return nullptr;
  // The same condition as for bitmaps, since pictures are handed out as the same type.
  if (dib->Width <= 0 || dib->Height <= 0 ||
      dib->Pixels.size() != static_cast<size_t>(dib->Width) * static_cast<size_t>(dib->Height))
    return nullptr;
  return dib;
}

void TCanvas::Bitmap(double X, double Y, double W, double H, const TMetafileDib* Dib, double SX, double SY,
                     double SW, double SH, uint32_t Rop) {
  if (fInPath || !fFullOk || W == 0 || H == 0) return;
  // The operation is in bits 16 to 23 of the code: 0x00CC0020, a plain copy, gives 0xCC.
  const uint32_t op = (Rop >> 16) & 0xFF;
  if (op == 0xAA) return;  // the destination unchanged
  // The byte is a truth table over pattern, source and destination; 0x33 selects the entries where
  // the source is 0, and the shift brings those where it is 1 on top of them. If both halves
  // agree, the source does not matter. For 0xCC they are 0x33 and 0, so it does; for 0xF0 both are
  // 0x30, so it does not.
  const bool usesSource = ((op >> 2) & 0x33) != (op & 0x33);
  if (!Dib || !usesSource) {
    switch (op) {
      case 0x00: return FillRectWith(X, Y, X + W, Y + H, MakeBrush(BS_SOLID, 0));
      case 0xFF: return FillRectWith(X, Y, X + W, Y + H, MakeBrush(BS_SOLID, 0xFFFFFF));
      case 0x55: {
        TRegion r{{{X, Y, X + W, Y + H}}};
        return InvertRegion(r, true);
      }
      default: return FillRectWith(X, Y, X + W, Y + H, S.Brush);
    }
  }
  if (SW == 0 || SH == 0) return;
  cairo_save(fCr);
  SetTargetMatrix();
  ApplyClip();
  // The clip must be set before this, because its coordinates are target pixels while the picture
  // is laid out in logical units.
  if (!SetLogicalMatrix()) return cairo_restore(fCr);
  cairo_surface_t* image = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(Dib->Pixels.data())), CAIRO_FORMAT_ARGB32, Dib->Width,
      Dib->Height, Dib->Width * 4);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image);
  cairo_surface_destroy(image);
  cairo_matrix_t pm;
  // A pattern matrix leads from the drawing to the source, and each cairo call here acts before
  // the earlier ones: subtract X, scale, add SX. With X = 100, W = 200, SX = 0 and SW = 50, x =
  // 150 reads source column 12.5. A negative W or H mirrors the picture.
  cairo_matrix_init_translate(&pm, SX, SY);
  cairo_matrix_scale(&pm, SW / W, SH / H);
  cairo_matrix_translate(&pm, -X, -Y);
  if (MatrixOk(pm)) {
    cairo_pattern_set_matrix(pattern, &pm);
    // Repeats the edge pixels outwards; without it the smoothing filter would mix in transparency
    // and leave pale borders.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(pattern, fOptions.AntiAlias ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
    // These blend operators stand in for the bitwise operations and match them where the channels
    // are 0 or 255. Other operations that use the source are drawn as a plain copy over the
    // picture.
    switch (op) {
      case 0x88: cairo_set_operator(fCr, CAIRO_OPERATOR_MULTIPLY); break;     // SRCAND
      case 0xEE: cairo_set_operator(fCr, CAIRO_OPERATOR_LIGHTEN); break;      // SRCPAINT
      case 0x66: cairo_set_operator(fCr, CAIRO_OPERATOR_DIFFERENCE); break;   // SRCINVERT
      default: break;
    }
    cairo_set_source(fCr, pattern);
    cairo_new_path(fCr);
    cairo_rectangle(fCr, X, Y, W, H);
    cairo_fill(fCr);
  }
  cairo_pattern_destroy(pattern);
  cairo_restore(fCr);
}

}  // namespace vcl::mf
