// EMF+ records, carried in enhanced metafile comment records ("EMF+" after the comment's size). Each record is
// a 16-bit type, 16-bit flags, a 32-bit size and a 32-bit data size. Objects (brushes, pens, paths, fonts,
// images, string formats) live in a table of 64 slots and may arrive in continued pieces; coordinates go
// through the world transform and the page unit and scale to the device of the enhanced metafile. Colours
// carry alpha, and edges are smoothed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include "platform/core/byteorder.h"
#include "platform/core/sysutils.h"
#include "platform/metafile/mfcanvas.h"

namespace vcl::mf {

namespace {

// Numbers run on from each explicit value, so a name's position is its record type: kGetDC is
// 0x4004, kObject jumps to 0x4008 and kDrawString ends that run at 0x401C. Adding or removing a
// name in the middle shifts those after it up to the next explicit value.
enum : uint16_t {
  kHeader = 0x4001, kEndOfFile, kComment, kGetDC, kObject = 0x4008, kClear, kFillRects, kDrawRects,
  kFillPolygon, kDrawLines, kFillEllipse, kDrawEllipse, kFillPie, kDrawPie, kDrawArc, kFillRegion, kFillPath,
  kDrawPath, kFillClosedCurve, kDrawClosedCurve, kDrawCurve, kDrawBeziers, kDrawImage, kDrawImagePoints,
  kDrawString, kSave = 0x4025, kRestore, kBeginContainer, kBeginContainerNoParams, kEndContainer,
  kSetWorldTransform, kResetWorldTransform, kMultiplyWorldTransform, kTranslateWorldTransform,
  kScaleWorldTransform, kRotateWorldTransform, kSetPageTransform, kResetClip, kSetClipRect, kSetClipPath,
  kSetClipRegion, kOffsetClip, kDrawDriverString,
};
// The kind is read from bits 8 to 14 of an object record's flags and picks the parser in Store.
enum : uint32_t { kObjBrush = 1, kObjPen, kObjPath, kObjRegion, kObjImage, kObjFont, kObjStringFormat };

constexpr size_t kMaxObjectBytes = size_t{64} << 20;  // continued objects beyond this are dropped
// Saves past this depth are ignored, which bounds the memory a file can take with save records
// alone.
constexpr size_t kMaxSaved = 4096;

// Reads a 32-bit float, turning infinities and NaN into 0 and limiting the rest to plus or minus
// 1e9. Callers can therefore compare and multiply the value without testing it first; a NaN page
// scale, for instance, arrives as 0 and is refused by the scale <= 0 test.
double F32(TByteReader& R) {
  const uint32_t bits = R.read_u32le();
  float f;
  std::memcpy(&f, &bits, 4);
  return std::isfinite(f) ? std::clamp(static_cast<double>(f), -1e9, 1e9) : 0.0;
}

struct TColorF {
  double r = 0, g = 0, b = 0, a = 1;
};
// Splits a 0xAARRGGBB value into fractions that are not premultiplied, which is the form
// cairo_set_source_rgba takes. 0x80FF0000 gives r = 1, g = b = 0 and a = 128/255, about 0.5.
TColorF Argb(uint32_t C) {
  return {((C >> 16) & 0xFF) / 255.0, ((C >> 8) & 0xFF) / 255.0, (C & 0xFF) / 255.0, (C >> 24) / 255.0};
}

// Only the fields of the current Kind count. Fore is the solid colour, the hatch lines or the
// start of the gradient; Back is the hatch ground or the end of the gradient.
struct TPlusBrush {
  enum { Solid, Hatched, Linear } Kind = Solid;
  TColorF Fore, Back;
  uint32_t Style = 0;  // hatch style
  double X0 = 0, Y0 = 0, X1 = 1, Y1 = 0;  // linear gradient, world units
  bool HasTransform = false;
  cairo_matrix_t Transform{1, 0, 0, 1, 0, 0};
};

// Width is in world units unless Pixels is set. Dashes are multiples of the final line width, so
// they are scaled in StrokeTarget and not when the pen is read.
struct TPlusPen {
  double Width = 1;
  bool Pixels = false;  // width in device pixels (unit 2)
  cairo_line_cap_t Cap = CAIRO_LINE_CAP_BUTT;
  cairo_line_join_t Join = CAIRO_LINE_JOIN_MITER;
  double MiterLimit = 10;
  std::vector<double> Dashes;  // in pen widths
  TPlusBrush Brush;
};

// A path in world units.
struct TPlusPath {
  // Pts and Types run in parallel. The low three bits of a type are 0 for a start, 1 for a line
  // and 3 for a Bezier point; bit 0x80 closes the figure at that point.
  std::vector<TPt> Pts;
  std::vector<uint8_t> Types;
};

struct TPlusFont {
  double EmSize = 12;
  uint32_t Unit = 3;
  bool Bold = false, Italic = false, Underline = false, Strike = false;
  std::string Family;
};

struct TPlusFormat {
  uint32_t Align = 0, LineAlign = 0;
};

// A region: its nodes in the file's order (a combining node is followed by its two operands).
struct TPlusRegion {
  // The tree is kept flat in prefix order, so a node holds no links to its operands; RegionAreas
  // finds them by walking the index forward.
  struct TNode {
    uint32_t Type = 0;  // 1-5 and, or, exclusive or, exclude, complement; 0x10000000 + 0-3 rectangle, path, empty, infinite
    std::array<double, 4> Rect{};  // x, y, width, height
    TPlusPath Path;
  };
  std::vector<TNode> Nodes;
};

// A bitmap, or a metafile drawn at the size it is shown at (its last rendering kept); neither: an image
// that is not drawn.
struct TPlusImage {
  std::shared_ptr<const TMetafileDib> Dib = nullptr;
  std::shared_ptr<const TMetafile> Metafile = nullptr;
  std::shared_ptr<TMetafileDib> Rendering = nullptr;
};

using TPlusObject = std::variant<std::monostate, TPlusBrush, TPlusPen, TPlusPath, TPlusFont, TPlusFormat,
                                 TPlusImage, TPlusRegion>;

// What a save record stores and a restore brings back. Clips holds areas already mapped to the
// target, so later changes to World or the page leave an existing clip where it is. A null Clips
// means no clipping.
struct TPlusState {
  cairo_matrix_t World{1, 0, 0, 1, 0, 0};
  uint32_t PageUnit = 1;
  double PageScale = 1;
  TClips Clips;
};

}  // namespace

// Plays records against one canvas. The object table, the graphics state, the save stack and a
// half-received object all last from one comment to the next, so comments must be passed in file
// order to the same player. The canvas is held by reference and must outlive it.
class TEmfPlus::TPlayer {
 public:
  explicit TPlayer(TCanvas& C) : fC(C), fCr(C.Cairo()) {}

  // The records of one comment; false at the end-of-file record.
  void Comment(std::span<const uint8_t> Data);
  // GDI records are drawn only inside a GetDC bracket once EMF+ records have been seen.
  bool Seen() const { return fSeen; }
  // True from a GetDC record until the next EMF+ comment starts, and also before the first
  // comment.
  bool GdiAllowed() const { return fGdi; }

 private:
  void Record(uint16_t Type, uint16_t Flags, std::span<const uint8_t> Data);
  void ObjectRecord(uint16_t Flags, std::span<const uint8_t> Data);
  void Store(uint32_t Id, uint32_t Kind, std::span<const uint8_t> Data);
  bool ReadBrush(TByteReader& R, TPlusBrush& B);
  cairo_matrix_t Full() const;
  // Takes world coordinates to target coordinates. The paths handed to FillTarget, StrokeTarget
  // and the clips are expected to have gone through it already.
  TPt Map(double X, double Y) const;
  void PathOf(const TPlusPath& P, TPath& Out) const;
  void FillTarget(const TPath& P, uint32_t BrushOrColor, bool IsColor, cairo_fill_rule_t Rule);
  void StrokeTarget(const TPath& P, uint8_t PenId);
  bool SetSource(const TPlusBrush& B);
  void ApplyClip(const TExtent* Extent = nullptr);
  void Points(TByteReader& R, uint32_t Count, uint16_t Flags, std::vector<TPt>& Out);
  void Rects(TByteReader& R, uint32_t Count, uint16_t Flags, std::vector<std::array<double, 4>>& Out);
  // Angles are in degrees, and Kind selects between ellipse, arc and pie.
  void EllipsePath(double X, double Y, double W, double H, double Start, double Sweep, int Kind, TPath& Out);
  void CurvePath(const std::vector<TPt>& Pts, double Tension, bool Closed, TPath& Out);
  void Text(const std::u32string& Chars, const std::vector<TPt>* Positions, std::array<double, 4> Layout,
            uint8_t FontId, uint32_t Brush, bool IsColor, uint32_t FormatId);
  void Image(uint8_t ImageId, const std::array<double, 4>& Src, const TPt Dest[3]);
  // Area must be in target coordinates; Mode is the combine mode from the record's flags.
  void AddClip(TClip Area, int Mode);
  bool ReadPath(TByteReader& R, TPlusPath& P);
  // The region as clip areas to intersect (none: everything); nullopt for a region that ends early or nests
  // too deep. Unions and exclusive ors become the pixels they hold. Node is the index of the node to start
  // from; it ends past the node's operands.
  std::optional<std::vector<TClip>> RegionAreas(const TPlusRegion& Region, size_t& Node, int Depth);

  TCanvas& fC;
  cairo_t* fCr;
  bool fSeen = false, fGdi = true;
  // A slot starts as monostate. Drawing records look objects up with get_if, so an empty slot and
  // one holding another kind both come back as null and the record draws nothing.
  std::array<TPlusObject, 64> fObjects;
  // Pieces are joined here until a record without the continuation flag arrives for the same slot
  // and kind. The id 64 is one past the last slot and means that nothing is pending.
  std::vector<uint8_t> fPartial;  // a continued object being assembled
  uint32_t fPartialId = 64, fPartialKind = 0;
  TPlusState fS;
  // Saves and containers share this stack. Each entry pairs the index the file gave it with the
  // state at that moment.
  std::vector<std::pair<uint32_t, TPlusState>> fSaved;
};

namespace {

// The file order is xx, yx, xy, yy, x0, y0. The comma operators force the reads to happen in that
// order.
cairo_matrix_t ReadMatrix(TByteReader& R) {
  cairo_matrix_t m;
  m.xx = F32(R), m.yx = F32(R), m.xy = F32(R), m.yy = F32(R), m.x0 = F32(R), m.y0 = F32(R);
  return m;
}

}  // namespace

// Walks the records of one comment. GDI output is switched off at the start, so a GetDC record has
// effect only until the next comment. A record with impossible sizes ends the walk, because the
// start of the next record can no longer be trusted.
void TEmfPlus::TPlayer::Comment(std::span<const uint8_t> Data) {
  TByteReader r(Data);
  fGdi = false;
  while (r.Remaining() >= 12 && fC.Good()) {
    const size_t at = r.Position();
    const uint16_t type = r.read_u16le(), flags = r.read_u16le();
    const uint32_t size = r.read_u32le(), dataSize = r.read_u32le();
    // The test for size < 12 has to come first, since size - 12 is unsigned and would wrap.
    // dataSize may be smaller than the room in the record: with size 28 and dataSize 14, Record
    // sees 14 bytes and the next record still starts 28 bytes on.
    if (size < 12 || size > Data.size() - at || dataSize > size - 12) return;
    Record(type, flags, Data.subspan(at + 12, dataSize));
    r.seek(at + size);
  }
}

// Builds the matrix from world units to the target. cairo_matrix_multiply applies its first
// operand first, so a point goes through the world transform, then the page scale, then the device
// mapping. It is computed anew on each call, so a change to the state takes effect at once.
cairo_matrix_t TEmfPlus::TPlayer::Full() const {
  const double dpiX = fC.DevicePerMmX * 25.4, dpiY = fC.DevicePerMmY * 25.4;
  double ux = 1, uy = 1;
  switch (fS.PageUnit) {
    // At 96 device pixels an inch one point is 96 / 72 = 1.333 pixels, so 72 points with a page
    // scale of 1 cover 96 pixels.
    case 3: ux = dpiX / 72, uy = dpiY / 72; break;     // point
    case 4: ux = dpiX, uy = dpiY; break;               // inch
    case 5: ux = dpiX / 300, uy = dpiY / 300; break;   // document
    case 6: ux = dpiX / 25.4, uy = dpiY / 25.4; break; // millimetre
    default: break;                                    // world, display, pixel: device pixels
  }
  cairo_matrix_t page, m, full;
  cairo_matrix_init_scale(&page, ux * fS.PageScale, uy * fS.PageScale);
  cairo_matrix_multiply(&m, &fS.World, &page);
  cairo_matrix_multiply(&full, &m, &fC.DeviceToTarget);
  return full;
}

TPt TEmfPlus::TPlayer::Map(double X, double Y) const {
  const cairo_matrix_t m = Full();
  cairo_matrix_transform_point(&m, &X, &Y);
  return {ClampCoord(X), ClampCoord(Y)};
}

// Reads Count points in one of three encodings chosen by the flags: relative offsets (0x0800),
// 16-bit integers (0x4000) or floats. Out may end up with fewer points than asked for when the
// data runs short, so callers check its size.
void TEmfPlus::TPlayer::Points(TByteReader& R, uint32_t Count, uint16_t Flags, std::vector<TPt>& Out) {
  Out.clear();
  if (Flags & 0x0800) {
    // Relative points: each a signed 7- or 15-bit offset from the previous one.
    double x = 0, y = 0;
    // The encoded length of relative points varies, so there is no size test up front; the loop
    // ends when the reader fails. Out grows by what was really read and is not sized from Count.
    for (uint32_t i = 0; i < Count && R.Good(); ++i) {
      for (double* v : {&x, &y}) {
        const uint8_t b = R.read_u8();
        int d;
        // A clear top bit means one byte holding a 7-bit signed value: 0x7F is 127 - 128 = -1. A
        // set top bit means two bytes, high byte first, holding 15 bits: 0x81 0x00 is 256, and
        // 0xFF 0xFF is 0x7FFF - 0x8000 = -1.
        if (b & 0x80) {
          d = ((b & 0x7F) << 8) | R.read_u8();
          if (d & 0x4000) d -= 0x8000;
        } else {
          d = b & 0x7F;
          if (d & 0x40) d -= 0x80;
        }
        *v += d;
      }
      // A point cut off by the end of the data is not kept.
      if (R.Good()) Out.push_back({x, y});
    }
    return;
  }
  const bool compressed = Flags & 0x4000;
  // The size is tested before Out is resized, so a damaged count cannot cause a huge allocation.
  // The product is taken in 64 bits because a 32-bit count times 8 could wrap.
  if (!R.has(uint64_t{Count} * (compressed ? 4 : 8))) {
    R.skip(uint64_t{Count} * 8);
    return;
  }
  Out.resize(Count);
  for (TPt& p : Out) {
    if (compressed) {
      p.x = static_cast<int16_t>(R.read_u16le());
      p.y = static_cast<int16_t>(R.read_u16le());
    } else {
      p.x = F32(R);
      p.y = F32(R);
    }
  }
}

// Works as Points does for the integer and float forms, with four values a rectangle. Out is
// either complete or empty, which is why callers that need one rectangle only test for empty.
void TEmfPlus::TPlayer::Rects(TByteReader& R, uint32_t Count, uint16_t Flags, std::vector<std::array<double, 4>>& Out) {
  Out.clear();
  const bool compressed = Flags & 0x4000;
  if (!R.has(uint64_t{Count} * (compressed ? 8 : 16))) {
    R.skip(uint64_t{Count} * 16);
    return;
  }
  Out.resize(Count);
  for (auto& r : Out)
    for (double& v : r) v = compressed ? static_cast<int16_t>(R.read_u16le()) : F32(R);
}

// Turns typed points into path operations in target coordinates, appending to Out. A figure has to
// begin with a Move, so a point that follows a close, or comes first, starts a new figure whatever
// its type says.
void TEmfPlus::TPlayer::PathOf(const TPlusPath& P, TPath& Out) const {
  bool open = false;
  for (size_t i = 0; i < P.Pts.size() && i < P.Types.size(); ++i) {
    const uint8_t t = P.Types[i] & 7;
    if (t == 0 || !open) {
      Out.Ops.push_back(TPath::Move);
      Out.Pts.push_back(Map(P.Pts[i].x, P.Pts[i].y));
      open = true;
    } else if (t == 3 && i + 2 < P.Pts.size()) {
      Out.Ops.push_back(TPath::Curve);
      for (size_t j = 0; j < 3; ++j) Out.Pts.push_back(Map(P.Pts[i + j].x, P.Pts[i + j].y));
      i += 2;
    } else {
      Out.Ops.push_back(TPath::Line);
      Out.Pts.push_back(Map(P.Pts[i].x, P.Pts[i].y));
    }
    // After a curve i stands on its end point, and the close flag is taken from there. The minimum
    // keeps the index valid when Types is shorter than Pts.
    if (P.Types[std::min(i, P.Types.size() - 1)] & 0x80) {
      Out.Ops.push_back(TPath::Close);
      open = false;
    }
  }
}

// Approximates the arc with cubic curves of at most a quarter turn each, computed in world units
// and then mapped point by point. That is enough for rotated and sheared transforms too, since an
// affine map of a Bezier curve is the curve of its mapped points.
void TEmfPlus::TPlayer::EllipsePath(double X, double Y, double W, double H, double Start, double Sweep, int Kind,
                           TPath& Out) {
  // Kind 0 ellipse, 1 arc, 2 pie. Angles in degrees, clockwise on a y-down page.
  const double cx = X + W / 2, cy = Y + H / 2, rx = W / 2, ry = H / 2;
  const double a0 = Start * std::numbers::pi / 180, sweep = std::clamp(Sweep, -360.0, 360.0) * std::numbers::pi / 180;
  const bool full = Kind == 0;
  const double s = full ? 2 * std::numbers::pi : sweep;
  // A pie starts at the centre, goes by a line to the start of the arc, and the Close at the end
  // draws the second radius.
  if (Kind == 2) {
    Out.Ops.push_back(TPath::Move);
    Out.Pts.push_back(Map(cx, cy));
  }
  // A sweep of 200 degrees needs 200 / 90 = 2.2, so three pieces of 66.7 degrees. The small
  // subtraction keeps rounding from turning an exact 360 into five pieces, and the minimum of 1
  // keeps a zero sweep from dividing by zero.
  const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(s) / (std::numbers::pi / 2) - 1e-9)));
  // k is the length of the control handles relative to the tangent; for a quarter turn it is 4/3 *
  // tan(22.5 degrees), about 0.5523. For a negative sweep both d and k are negative, so the same
  // formulas run the other way round.
  const double d = s / n, k = 4.0 / 3.0 * std::tan(d / 4);
  const auto at = [&](double a) { return TPt{cx + rx * std::cos(a), cy + ry * std::sin(a)}; };
  const auto tan = [&](double a) { return TPt{-rx * std::sin(a), ry * std::cos(a)}; };
  const TPt p0 = at(full ? 0 : a0);
  Out.Ops.push_back(Kind == 2 ? TPath::Line : TPath::Move);
  Out.Pts.push_back(Map(p0.x, p0.y));
  for (int i = 0; i < n; ++i) {
    const double a = (full ? 0 : a0) + d * i, b = a + d;
    const TPt q0 = at(a), q3 = at(b), t0 = tan(a), t3 = tan(b);
    Out.Ops.push_back(TPath::Curve);
    Out.Pts.push_back(Map(q0.x + k * t0.x, q0.y + k * t0.y));
    Out.Pts.push_back(Map(q3.x - k * t3.x, q3.y - k * t3.y));
    Out.Pts.push_back(Map(q3.x, q3.y));
  }
  if (Kind != 1) Out.Ops.push_back(TPath::Close);
}

// A cardinal spline through the points as cubic curves (tension 0 gives straight lines).
void TEmfPlus::TPlayer::CurvePath(const std::vector<TPt>& Pts, double Tension, bool Closed, TPath& Out) {
  const size_t n = Pts.size();
  if (n < 2) return;
  const double t = Tension / 3;
  // Supplies the neighbours beyond the ends. A closed curve wraps round, so index -1 of four
  // points is point 3; the added n is needed because % keeps the sign in C++. An open curve
  // repeats its end point.
  const auto pt = [&](int64_t i) {
    if (Closed) return Pts[static_cast<size_t>((i % static_cast<int64_t>(n) + static_cast<int64_t>(n)) % static_cast<int64_t>(n))];
    return Pts[static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(n) - 1))];
  };
  Out.Ops.push_back(TPath::Move);
  Out.Pts.push_back(Map(Pts[0].x, Pts[0].y));
  // A closed curve has one more segment, from the last point back to the first.
  const size_t segments = Closed ? n : n - 1;
  for (size_t i = 0; i < segments; ++i) {
    const TPt p0 = pt(static_cast<int64_t>(i) - 1), p1 = pt(static_cast<int64_t>(i)), p2 = pt(static_cast<int64_t>(i) + 1),
              p3 = pt(static_cast<int64_t>(i) + 2);
    Out.Ops.push_back(TPath::Curve);
    Out.Pts.push_back(Map(p1.x + t * (p2.x - p0.x), p1.y + t * (p2.y - p0.y)));
    Out.Pts.push_back(Map(p2.x - t * (p3.x - p1.x), p2.y - t * (p3.y - p1.y)));
    Out.Pts.push_back(Map(p2.x, p2.y));
  }
  if (Closed) Out.Ops.push_back(TPath::Close);
}

// Reads the brush from its version field on. It serves both brush objects and the brush at the end
// of a pen, so it must start exactly at the brush data. Returns false when the data ends early.
bool TEmfPlus::TPlayer::ReadBrush(TByteReader& R, TPlusBrush& B) {
  R.skip(4);  // version
  const uint32_t type = R.read_u32le();
  switch (type) {
    case 0: B.Fore = Argb(R.read_u32le()); break;
    case 1:
      B.Kind = TPlusBrush::Hatched;
      B.Style = R.read_u32le();
      B.Fore = Argb(R.read_u32le());
      B.Back = Argb(R.read_u32le());
      break;
    case 3: {  // path gradient: its centre colour
      R.skip(8);
      B.Fore = Argb(R.read_u32le());
      break;
    }
    case 4: {
      const uint32_t flags = R.read_u32le();
      R.skip(4);
      const double x = F32(R), y = F32(R), w = F32(R), h = F32(R);
      B.Kind = TPlusBrush::Linear;
      B.Fore = Argb(R.read_u32le());
      B.Back = Argb(R.read_u32le());
      R.skip(8);
      // The gradient runs along the rectangle's width only; another direction comes from the brush
      // transform. The height is read just to keep the reader in step.
      B.X0 = x, B.Y0 = y, B.X1 = x + w, B.Y1 = y;
      (void)h;
      if (flags & 2) {
        B.HasTransform = true;
        B.Transform = ReadMatrix(R);
      }
      break;
    }
    default: B.Fore = {0.5, 0.5, 0.5, 1}; break;  // texture brushes: a neutral colour
  }
  return R.Good();
}

// Parses one whole object and puts it in its slot. obj stays empty unless a parser succeeds, and
// the slot is overwritten either way, so a failed object never leaves the earlier one in use.
void TEmfPlus::TPlayer::Store(uint32_t Id, uint32_t Kind, std::span<const uint8_t> Data) {
  TByteReader r(Data);
  TPlusObject obj;
  switch (Kind) {
    case kObjBrush: {
      TPlusBrush b;
      if (ReadBrush(r, b)) obj = b;
      break;
    }
    case kObjPen: {
      TPlusPen p;
      r.skip(8);  // version, type
      const uint32_t flags = r.read_u32le(), unit = r.read_u32le();
      p.Width = std::fabs(F32(r));
      p.Pixels = unit == 2;
      // The flag bits say which optional fields are present, and the fields follow in the order of
      // the bits. Those that are not used still have to be stepped over, or the fields after them
      // and the brush at the end would be read from the wrong place.
      if (flags & 0x01) r.skip(24);
      const auto cap = [](uint32_t c) {
        return c == 1 ? CAIRO_LINE_CAP_SQUARE : c == 2 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT;
      };
      // Cairo has a single cap for both ends of a line, so the start cap is used and the end cap
      // in the next field is skipped.
      if (flags & 0x02) p.Cap = cap(r.read_u32le());
      if (flags & 0x04) r.skip(4);
      if (flags & 0x08) {
        const uint32_t j = r.read_u32le();
        p.Join = j == 1 ? CAIRO_LINE_JOIN_BEVEL : j == 2 ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER;
      }
      if (flags & 0x10) p.MiterLimit = std::clamp(F32(r), 1.0, 100.0);
      uint32_t style = 0;
      if (flags & 0x20) style = r.read_u32le();
      if (flags & 0x40) r.skip(4);
      if (flags & 0x80) r.skip(4);
      switch (style) {
        // Preset patterns as alternating lengths of line and gap in pen widths: {3, 1} is a dash
        // three widths long and a gap of one.
        case 1: p.Dashes = {3, 1}; break;
        case 2: p.Dashes = {1, 1}; break;
        case 3: p.Dashes = {3, 1, 1, 1}; break;
        case 4: p.Dashes = {3, 1, 1, 1, 1, 1}; break;
        default: break;
      }
      // An explicit pattern replaces a preset chosen above. More than 64 entries are skipped and
      // the preset, if there is one, stays. The absolute value matters because cairo rejects
      // negative dash lengths.
      if (flags & 0x100) {
        const uint32_t n = r.read_u32le();
        if (n <= 64 && r.has(uint64_t{n} * 4)) {
          p.Dashes.clear();
          for (uint32_t i = 0; i < n; ++i) p.Dashes.push_back(std::fabs(F32(r)));
        } else {
          r.skip(uint64_t{n} * 4);
        }
      }
      if (flags & 0x200) r.skip(4);
      if (flags & 0x400) r.skip(uint64_t{r.read_u32le()} * 4);
      if (flags & 0x800) r.skip(r.read_u32le());
      if (flags & 0x1000) r.skip(r.read_u32le());
      if (r.Good() && ReadBrush(r, p.Brush)) obj = p;
      break;
    }
    case kObjPath: {
      TPlusPath p;
      if (ReadPath(r, p)) obj = std::move(p);
      break;
    }
    case kObjRegion: {
      // Version, the number of nodes after the first, then the nodes.
      r.skip(4);
      const uint32_t count = r.read_u32le();
      TPlusRegion region;
      // The stored count leaves out the first node, hence <=. The 64-bit counter keeps a count of
      // 0xFFFFFFFF from looping without end, and the test for four more bytes stops the loop at
      // the end of the data.
      for (uint64_t i = 0; i <= count && r.Good() && r.has(4); ++i) {
        TPlusRegion::TNode n;
        n.Type = r.read_u32le();
        if (n.Type == 0x10000000) {
          for (double& v : n.Rect) v = F32(r);
        } else if (n.Type == 0x10000001) {
          const uint32_t size = r.read_u32le();
          TByteReader path(r.read_bytes(size));
          if (!r.Good() || !ReadPath(path, n.Path)) break;
        } else if (n.Type == 0 || (n.Type > 5 && n.Type != 0x10000002 && n.Type != 0x10000003)) {
          break;
        }
        region.Nodes.push_back(std::move(n));
      }
      // All nodes or none: with one missing, later nodes would be taken as operands of the wrong
      // parent.
      if (r.Good() && region.Nodes.size() == uint64_t{count} + 1) obj = std::move(region);
      break;
    }
    case kObjFont: {
      TPlusFont f;
      r.skip(4);
      f.EmSize = std::fabs(F32(r));
      f.Unit = r.read_u32le();
      const uint32_t style = r.read_u32le();
      r.skip(4);
      const uint32_t length = r.read_u32le();
      const auto name = r.read_bytes(uint64_t{length} * 2);
      if (!r.Good() || length > 64) break;
      // Only the ASCII characters of the family name are kept, so Family may be shorter than the
      // stored name, or empty.
      for (char32_t c : DecodeText16(name.data(), length))
        if (c < 0x80) f.Family += static_cast<char>(c);
      f.Bold = style & 1, f.Italic = style & 2, f.Underline = style & 4, f.Strike = style & 8;
      obj = f;
      break;
    }
    case kObjStringFormat: {
      TPlusFormat f;
      r.skip(12);
      f.Align = r.read_u32le();
      f.LineAlign = r.read_u32le();
      if (r.Good()) obj = f;
      break;
    }
    case kObjImage: {
      obj = TPlusImage{};  // drawn as a skipped record unless it decodes
      r.skip(4);
      const uint32_t type = r.read_u32le();
      if (type == 2) {
        // A metafile: its type (WMF, placeable WMF, EMF, EMF+, dual), size and data.
        r.skip(4);
        const auto data = r.read_bytes(r.read_u32le());
        std::string why;
        // Without the limit on nesting, metafiles placed inside metafiles could recurse until the
        // stack runs out. An image left undecoded here is counted as skipped when it is drawn.
        if (r.Good() && fC.Options().Depth + 1 < kMaxMetafileNesting)
          if (std::shared_ptr<const TMetafile> m = TMetafile::Open(std::vector<uint8_t>(data.begin(), data.end()), why))
            obj = TPlusImage{.Metafile = std::move(m)};
        break;
      }
      if (type != 1) break;
      const int32_t w = static_cast<int32_t>(r.read_u32le()), h = static_cast<int32_t>(r.read_u32le());
      const int32_t stride = static_cast<int32_t>(r.read_u32le());
      const uint32_t format = r.read_u32le(), kind = r.read_u32le();
      if (r.Good() && kind == 1) {
        // A picture file: PNG, JPEG, GIF, TIFF or BMP.
        if (auto dib = fC.DecodePicture(r.read_bytes(r.Remaining()))) obj = TPlusImage{.Dib = std::move(dib)};
        break;
      }
      // Cairo image surfaces go no further than 32767 pixels a side, and this limit also keeps the
      // products of width, height and four bytes in range.
      if (!r.Good() || kind != 0 || w <= 0 || h <= 0 || w > 32767 || h > 32767 || stride <= 0) break;
      // Bits a pixel are the second byte of the format; indexed formats (flag 0x10000) have a palette first.
      const int bits = (format >> 8) & 0xFF;
      std::vector<uint32_t> palette;
      if (format & 0x00010000) {
        r.skip(4);  // palette flags
        const uint32_t n = r.read_u32le();
        if (!r.Good() || n > 256 || !r.has(uint64_t{n} * 4)) break;
        for (uint32_t i = 0; i < n; ++i) palette.push_back(r.read_u32le());
      }
      // The decoding loop relies on this list: its default branch takes all that is left for
      // 32-bit pixels with alpha and reads four bytes.
      const bool known = format == 0x00030101 || format == 0x00030402 || format == 0x00030803 || format == 0x00021005 ||
                         format == 0x00021006 || format == 0x00061007 || format == 0x00101004 || format == 0x00021808 ||
                         format == 0x00022009 || format == 0x0026200A || format == 0x000E200B;
      // A row must hold all its pixels, rounded up to whole bytes: 10 pixels of 1 bit need (10 +
      // 7) / 8 = 2 bytes. With the test for stride * h bytes this lets the loop below read rows
      // without further checks.
      if (!known || stride < (int64_t{w} * bits + 7) / 8 || !r.has(int64_t{stride} * h)) break;
      // Cairo's ARGB32 wants colours multiplied by alpha and none larger than alpha. Straight
      // values are multiplied with rounding: 255 at alpha 128 gives (255 * 128 + 127) / 255 = 128.
      // The minimum also repairs premultiplied input whose colours exceed their alpha.
      const auto argb = [](uint32_t a, uint32_t rr, uint32_t g, uint32_t b, bool Premultiplied) {
        if (!Premultiplied) b = (b * a + 127) / 255, g = (g * a + 127) / 255, rr = (rr * a + 127) / 255;
        return a << 24 | std::min(rr, a) << 16 | std::min(g, a) << 8 | std::min(b, a);
      };
      // Spreads 5 bits over the range 0 to 255, so 31 becomes 255 and 16 becomes 131. The mask
      // lets callers pass a shifted value with higher bits still set.
      const auto five = [](uint32_t V) { return (V & 31) * 255 / 31; };
      auto dib = std::make_shared<TMetafileDib>();
      dib->Width = w, dib->Height = h;
      dib->Pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = r.read_bytes(static_cast<uint64_t>(stride)).data();
        uint32_t* out = dib->Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        for (int32_t x = 0; x < w; ++x) {
          // For pixels smaller than a byte this is the byte that holds the pixel. At 4 bits, pixel
          // 3 starts at bit 12, so it lies in byte 1.
          const size_t at = static_cast<size_t>(x) * static_cast<size_t>(bits) / 8;
          const uint8_t* p = row + at;
          const uint32_t v16 = bits == 16 ? uint32_t{p[0]} | uint32_t{p[1]} << 8 : 0;
          switch (format) {
            case 0x00030101: case 0x00030402: case 0x00030803: {
              // The leftmost pixel sits in the highest bits. At 4 bits, pixel 2 gets a shift of 8
              // - 4 - 0 = 4 and pixel 3 a shift of 8 - 4 - 4 = 0.
              const int shift = 8 - bits - static_cast<int>((static_cast<size_t>(x) * bits) % 8);
              const uint32_t i = (p[0] >> shift) & ((1u << bits) - 1);
              // An index past the end of the palette gives a fully transparent pixel.
              const uint32_t c = i < palette.size() ? palette[i] : 0;
              out[x] = argb(c >> 24, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, false);
              break;
            }
            case 0x00021005: out[x] = argb(255, five(v16 >> 10), five(v16 >> 5), five(v16), true); break;
            case 0x00021006: out[x] = argb(255, five(v16 >> 11), ((v16 >> 5) & 63) * 255 / 63, five(v16), true); break;
            case 0x00061007: out[x] = argb(v16 >> 15 ? 255 : 0, five(v16 >> 10), five(v16 >> 5), five(v16), false); break;
            case 0x00101004: out[x] = argb(255, v16 >> 8, v16 >> 8, v16 >> 8, true); break;
            case 0x00021808: case 0x00022009: out[x] = argb(255, p[2], p[1], p[0], true); break;
            default: out[x] = argb(p[3], p[2], p[1], p[0], format == 0x000E200B); break;  // ARGB, premultiplied ARGB
          }
        }
      }
      obj = TPlusImage{.Dib = std::move(dib)};
      break;
    }
    default: break;  // regions, image attributes and custom caps are not kept
  }
  if (Id < fObjects.size()) fObjects[Id] = std::move(obj);
}

// Fails unless exactly count points and count types were read, so PathOf gets parallel arrays from
// stored paths. Region nodes use it too, with a reader limited to the node's own bytes.
bool TEmfPlus::TPlayer::ReadPath(TByteReader& R, TPlusPath& P) {
  R.skip(4);
  const uint32_t count = R.read_u32le(), flags = R.read_u32le();
  Points(R, count, static_cast<uint16_t>(flags), P.Pts);
  if (!R.Good() || P.Pts.size() != count) return false;
  if (flags & 0x1000) {
    // Run-length types: a count byte (bit 7: the Bezier flag, low six bits the run) and a type byte.
    while (P.Types.size() < count && R.has(2)) {
      // The bytes 0x83 0x03 add three entries of type 3. The inner bound cuts a run that would go
      // past the number of points.
      const uint8_t run = R.read_u8() & 0x3F, t = R.read_u8();
      for (uint8_t i = 0; i < run && P.Types.size() < count; ++i) P.Types.push_back(t);
    }
  } else {
    const auto types = R.read_bytes(count);
    P.Types.assign(types.begin(), types.end());
  }
  return P.Types.size() == count;
}

// Walks the tree recursively. The list it returns means the intersection of its areas, which lets
// an "and" simply join two lists, while an empty list stands for everything. Nothing at all is
// expressed by one area with an empty path.
std::optional<std::vector<TClip>> TEmfPlus::TPlayer::RegionAreas(const TPlusRegion& Region, size_t& Node,
                                                                  int Depth) {
  if (Node >= Region.Nodes.size() || Depth > 64) return std::nullopt;
  // The index moves on before the operands are read. The left operand advances it past its whole
  // subtree, so the right one starts at the correct node; the two calls below must stay in this
  // order.
  const TPlusRegion::TNode& n = Region.Nodes[Node++];
  TPath path;
  switch (n.Type) {
    case 0x10000000: {
      const auto& q = n.Rect;
      path.Ops = {TPath::Move, TPath::Line, TPath::Line, TPath::Line, TPath::Close};
      path.Pts = {Map(q[0], q[1]), Map(q[0] + q[2], q[1]), Map(q[0] + q[2], q[1] + q[3]), Map(q[0], q[1] + q[3])};
      return std::vector<TClip>{fC.PathClip(std::move(path), CAIRO_FILL_RULE_WINDING)};
    }
    case 0x10000001:
      PathOf(n.Path, path);
      return std::vector<TClip>{fC.PathClip(std::move(path), CAIRO_FILL_RULE_WINDING)};
    case 0x10000002: return std::vector<TClip>{fC.PathClip({}, CAIRO_FILL_RULE_WINDING)};  // nothing
    case 0x10000003: return std::vector<TClip>{};                                         // everything
    default: break;
  }
  auto left = RegionAreas(Region, Node, Depth + 1);
  auto right = RegionAreas(Region, Node, Depth + 1);
  if (!left || !right) return std::nullopt;
  // Moves both lists into the new area, so left and right may not be used afterwards.
  const auto pixels = [&](cairo_operator_t Op) {
    return std::vector<TClip>{fC.PixelClip(std::make_shared<const std::vector<TClip>>(std::move(*left)),
                                           std::make_shared<const std::vector<TClip>>(std::move(*right)), Op)};
  };
  switch (n.Type) {
    case 1:  // and
      left->insert(left->end(), right->begin(), right->end());
      return left;
    case 4:  // exclude: left but right
    case 5:  // complement: right but left
      // A complement is an exclusion with the operands exchanged.
      if (n.Type == 5) std::swap(left, right);
      // Taking away everything leaves nothing. A single area can be taken away by intersecting
      // with its outside, but the outside of several intersected areas is not the intersection of
      // their outsides, so those go through pixels.
      if (right->empty()) return std::vector<TClip>{fC.PathClip({}, CAIRO_FILL_RULE_WINDING)};
      if (right->size() != 1) return pixels(CAIRO_OPERATOR_DEST_OUT);
      left->push_back(fC.OutsideClip((*right)[0]));
      return left;
    case 2:  // or: with everything, everything
      if (left->empty() || right->empty()) return std::vector<TClip>{};
      return pixels(CAIRO_OPERATOR_OVER);
    default: return pixels(CAIRO_OPERATOR_XOR);
  }
}

// The low byte of the flags is the slot, the next seven bits the kind, and the top bit says that
// more pieces follow. Objects that arrive in one record go straight to Store.
void TEmfPlus::TPlayer::ObjectRecord(uint16_t Flags, std::span<const uint8_t> Data) {
  const uint32_t id = Flags & 0xFF, kind = (Flags >> 8) & 0x7F;
  if (id >= fObjects.size()) return;
  if (Flags & 0x8000) {
    // A piece of an object that continues in the next records; the first four bytes give its whole size.
    if (Data.size() < 4) return;
    // A piece for another slot or kind starts afresh, and what had been collected for the earlier
    // object is discarded.
    if (fPartialId != id || fPartialKind != kind) {
      fPartial.clear();
      fPartialId = id, fPartialKind = kind;
    }
    if (fPartial.size() + Data.size() - 4 > kMaxObjectBytes) return;
    fPartial.insert(fPartial.end(), Data.begin() + 4, Data.end());
    return;
  }
  // The last piece has no continuation flag and no size field in front, so its data is added from
  // the first byte.
  if (fPartialId == id && fPartialKind == kind) {
    if (fPartial.size() + Data.size() <= kMaxObjectBytes) fPartial.insert(fPartial.end(), Data.begin(), Data.end());
    std::vector<uint8_t> whole = std::move(fPartial);
    fPartial.clear();
    // Clearing the pending id matters: otherwise the next complete object for this slot and kind
    // would be taken for a last piece.
    fPartialId = 64;
    Store(id, kind, whole);
    return;
  }
  Store(id, kind, Data);
}

void TEmfPlus::TPlayer::ApplyClip(const TExtent* Extent) { fC.ApplyClips(fS.Clips, Extent); }

// Folds one area into the current clip. Mode 0 is replace, 1 intersect, 2 union, 3 exclusive or, 4
// exclude and 5 complement; the table below turns the first five into their region counterparts by
// position.
void TEmfPlus::TPlayer::AddClip(TClip Area, int Mode) {
  // The combine modes replace, intersect, union, exclusive or and exclude as the region modes; complement,
  // the area but the clip, has none.
  if (Mode == 5) {
    fS.Clips = TCanvas::ClipsOf(fC.PixelClip(fS.Clips, TCanvas::ClipsOf(std::move(Area)), CAIRO_OPERATOR_OUT));
    return;
  }
  constexpr int kGdi[] = {RGN_COPY, RGN_AND, RGN_OR, RGN_XOR, RGN_DIFF};
  fS.Clips = fC.CombineClips(fS.Clips, std::move(Area), Mode >= 0 && Mode < 5 ? kGdi[Mode] : 0);
}

// Makes the brush the current source. Cairo fixes a pattern to the matrix in force when the source
// is set, so the order of this call and any matrix change matters.
bool TEmfPlus::TPlayer::SetSource(const TPlusBrush& B) {
  switch (B.Kind) {
    case TPlusBrush::Solid: cairo_set_source_rgba(fCr, B.Fore.r, B.Fore.g, B.Fore.b, B.Fore.a); return true;
    case TPlusBrush::Hatched: {
      // The six hatches GDI knows; the others as a mix of their two colours.
      if (B.Style > 5) {
        cairo_set_source_rgba(fCr, (B.Fore.r + B.Back.r) / 2, (B.Fore.g + B.Back.g) / 2, (B.Fore.b + B.Back.b) / 2,
                              (B.Fore.a + B.Back.a) / 2);
        return true;
      }
      cairo_surface_t* tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
      cairo_t* t = cairo_create(tile);
      cairo_set_source_rgba(t, B.Back.r, B.Back.g, B.Back.b, B.Back.a);
      cairo_paint(t);
      cairo_set_source_rgba(t, B.Fore.r, B.Fore.g, B.Fore.b, B.Fore.a);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          // Draws one 8 by 8 cell: 0 horizontal, 1 vertical, 2 and 3 the two diagonals, 4 the
          // upright cross and 5 the diagonal cross. The lines meet at the cell's edges when the
          // tile repeats.
          const bool on = B.Style == 0 ? y == 7 : B.Style == 1 ? x == 0 : B.Style == 2 ? x == y : B.Style == 3 ? x + y == 7
                        : B.Style == 4 ? x == 0 || y == 7 : x == y || x + y == 7;
          if (on) cairo_rectangle(t, x, y, 1, 1);
        }
      cairo_fill(t);
      cairo_destroy(t);
      cairo_pattern_t* p = cairo_pattern_create_for_surface(tile);
      // The pattern holds its own reference to the tile, so the local one can go at once; the same
      // applies to the pattern after cairo_set_source.
      cairo_surface_destroy(tile);
      cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
      cairo_set_source(fCr, p);
      cairo_pattern_destroy(p);
      return true;
    }
    case TPlusBrush::Linear: {
      TPt a{B.X0, B.Y0}, b{B.X1, B.Y1};
      if (B.HasTransform && MatrixOk(B.Transform)) {
        cairo_matrix_transform_point(&B.Transform, &a.x, &a.y);
        cairo_matrix_transform_point(&B.Transform, &b.x, &b.y);
      }
      const TPt pa = Map(a.x, a.y), pb = Map(b.x, b.y);
      cairo_pattern_t* p = cairo_pattern_create_linear(pa.x, pa.y, pb.x, pb.y);
      cairo_pattern_add_color_stop_rgba(p, 0, B.Fore.r, B.Fore.g, B.Fore.b, B.Fore.a);
      cairo_pattern_add_color_stop_rgba(p, 1, B.Back.r, B.Back.g, B.Back.b, B.Back.a);
      // Beyond its two ends the gradient runs back and forth, so neighbouring stretches meet in
      // the same colour.
      cairo_pattern_set_extend(p, CAIRO_EXTEND_REFLECT);
      cairo_set_source(fCr, p);
      cairo_pattern_destroy(p);
      return true;
    }
  }
  return false;
}

// Fills a path that is already in target coordinates. BrushOrColor is an ARGB colour when IsColor
// is set and otherwise a slot number; a slot without a brush draws nothing. The clip is applied
// between save and restore, so it does not reach the next record.
void TEmfPlus::TPlayer::FillTarget(const TPath& P, uint32_t BrushOrColor, bool IsColor, cairo_fill_rule_t Rule) {
  if (P.Empty()) return;
  TPlusBrush brush;
  if (IsColor) {
    brush.Fore = Argb(BrushOrColor);
  } else {
    const auto* b = BrushOrColor < fObjects.size() ? std::get_if<TPlusBrush>(&fObjects[BrushOrColor]) : nullptr;
    if (!b) return;
    brush = *b;
  }
  cairo_save(fCr);
  fC.SetTargetMatrix();
  // Passing the path's extent tells the clip which part of the target this fill can touch.
  const TExtent extent = PathExtent(P, 1);
  ApplyClip(&extent);
  if (SetSource(brush)) {
    cairo_new_path(fCr);
    AppendPath(fCr, P);
    cairo_set_fill_rule(fCr, Rule);
    cairo_fill(fCr);
  }
  cairo_restore(fCr);
}

// Builds the path in target coordinates but strokes it under the world transform, so an uneven
// scale gives a line that is thicker in one direction, as a transformed pen should. Cairo keeps
// path points in device space, so changing the matrix after AppendPath leaves the path in place
// and affects only the pen.
void TEmfPlus::TPlayer::StrokeTarget(const TPath& P, uint8_t PenId) {
  const auto* pen = PenId < fObjects.size() ? std::get_if<TPlusPen>(&fObjects[PenId]) : nullptr;
  if (!pen || P.Empty()) return;
  const cairo_matrix_t full = Full();
  // The square root of the determinant is the average scale. With a world scale of 3, a width of 2
  // gives 6 and is stroked in world units, while 0.2 gives 0.6 and falls back to a line one target
  // unit wide.
  const double scale = std::sqrt(std::fabs(full.xx * full.yy - full.xy * full.yx));
  cairo_save(fCr);
  fC.SetTargetMatrix();
  ApplyClip();
  if (SetSource(pen->Brush)) {
    cairo_new_path(fCr);
    AppendPath(fCr, P);
    double width = pen->Width;
    double largest, smallest;
    Stretches(full, largest, smallest);
    // A matrix that stretches one direction over a thousand times more than the other is not used
    // for the pen.
    bool world = !pen->Pixels && width * scale >= 1 && largest <= 1e3 * smallest;
    if (world) {
      cairo_matrix_t m;
      cairo_matrix_multiply(&m, &full, &fC.Base());
      world = MatrixOk(m);
      if (world) cairo_set_matrix(fCr, &m);
    }
    // Under the target matrix a pixel pen is scaled from device to target size, and no line gets
    // thinner than 1.
    if (!world) width = std::max(1.0, pen->Pixels ? width * std::hypot(fC.DeviceToTarget.xx, fC.DeviceToTarget.yx) : 1.0);
    // Wider than a few times the picture is as good as a fill, and only costs the stroker time.
    const double perPixel = world ? largest : 1;
    width = std::min(width, 4.0 * std::max(fC.Width(), fC.Height()) / std::max(perPixel, 1e-12));
    // This must follow the choice of matrix, since cairo measures the width in the user space in
    // force at the stroke.
    cairo_set_line_width(fCr, width);
    cairo_set_line_cap(fCr, pen->Cap);
    cairo_set_line_join(fCr, pen->Join);
    cairo_set_miter_limit(fCr, pen->MiterLimit);
    if (!pen->Dashes.empty()) {
      // Works on a copy, because the pen stays in its slot and may be used again at another width.
      // Pattern {3, 1} at width 2 becomes {6, 2} with a period of 8.
      std::vector<double> d = pen->Dashes;
      double period = 0;
      for (double& v : d) period += v *= width;
      const double periodPx = period * perPixel, widthPx = width * perPixel;
      // Patterns too fine to see, or that would cut the path into very many dashes, are drawn
      // solid. The lower bound also catches a pattern of zeros, which cairo would answer with an
      // error on the context.
      if (periodPx > 0.5 && PathLength(P) / periodPx * (1 + widthPx / 64) < 100000)
        cairo_set_dash(fCr, d.data(), static_cast<int>(d.size()), 0);
    }
    cairo_stroke(fCr);
  }
  cairo_restore(fCr);
}

// Draws with given Positions, one for each character, or lays the lines out in Layout (x, y,
// width, height) when Positions is null. The first pass places glyphs from the origin and notes
// each line's width; the second shifts them for alignment, which needs those widths.
void TEmfPlus::TPlayer::Text(const std::u32string& Chars, const std::vector<TPt>* Positions, std::array<double, 4> Layout,
                    uint8_t FontId, uint32_t Brush, bool IsColor, uint32_t FormatId) {
  const auto* font = FontId < fObjects.size() ? std::get_if<TPlusFont>(&fObjects[FontId]) : nullptr;
  if (!font || Chars.empty()) return;
  TPlusBrush brush;
  if (IsColor) {
    brush.Fore = Argb(Brush);
  } else if (const auto* b = Brush < fObjects.size() ? std::get_if<TPlusBrush>(&fObjects[Brush]) : nullptr) {
    brush = *b;
  } else {
    return;
  }
  // No format in the slot, or an id of 64, means alignment to the left and top.
  const auto* format = FormatId < fObjects.size() ? std::get_if<TPlusFormat>(&fObjects[FormatId]) : nullptr;
  const cairo_matrix_t full = Full();
  cairo_matrix_t onSurface;
  cairo_matrix_multiply(&onSurface, &full, &fC.Base());
  if (!MatrixOk(onSurface)) return;
  // The em size in world units: the font's unit converted through the page transform.
  const double pageScale = std::sqrt(std::fabs(full.xx * full.yy - full.xy * full.yx));
  const double devScale = std::hypot(fC.DeviceToTarget.xx, fC.DeviceToTarget.yx);
  const double dpi = fC.DevicePerMmY * 25.4;
  double em = font->EmSize;
  switch (font->Unit) {
    case 2: em = em * devScale / pageScale; break;
    case 3: em = em * dpi / 72 * devScale / pageScale; break;
    case 4: em = em * dpi * devScale / pageScale; break;
    case 5: em = em * dpi / 300 * devScale / pageScale; break;
    case 6: em = em * dpi / 25.4 * devScale / pageScale; break;
    default: break;
  }
  if (!std::isfinite(em) || !TextScaleOk(onSurface, em, fC.Width(), fC.Height())) return;
  // The result is kept in a named local so that it lives until the method returns, past the font
  // calls below; a bare call would drop it at once.
  const auto hold = TCanvas::LockText();
  cairo_save(fCr);
  fC.SetTargetMatrix();
  ApplyClip();
  cairo_set_matrix(fCr, &onSurface);
  TFont gdi;
  gdi.Face = font->Family;
  gdi.Weight = font->Bold ? 700 : 400;
  gdi.Italic = font->Italic;
  TCanvas::SetFontFace(fCr, gdi);
  cairo_set_font_size(fCr, em);
  cairo_font_extents_t fe;
  cairo_font_extents(fCr, &fe);
  cairo_scaled_font_t* scaled = cairo_get_scaled_font(fCr);
  std::vector<cairo_glyph_t> glyphs;
  std::vector<double> lineWidths(1, 0);
  double x = 0, y = 0;
  std::string utf8;
  std::vector<size_t> lineStart(1, 0);
  for (size_t i = 0; i < Chars.size(); ++i) {
    // Line breaks count only in laid-out text. Each one starts a new entry in lineWidths and
    // lineStart, so the two stay the same length.
    if (!Positions && Chars[i] == U'\n') {
      x = 0, y += fe.height;
      lineWidths.push_back(0);
      lineStart.push_back(glyphs.size());
      continue;
    }
    utf8.clear();
    AppendUtf8(utf8, Chars[i] ? Chars[i] : U' ');
    cairo_glyph_t* gl = nullptr;
    int n = 0;
    if (cairo_scaled_font_text_to_glyphs(scaled, 0, 0, utf8.data(), static_cast<int>(utf8.size()), &gl, &n, nullptr,
                                         nullptr, nullptr) == CAIRO_STATUS_SUCCESS && n > 0) {
      cairo_text_extents_t te;
      cairo_scaled_font_glyph_extents(scaled, gl, 1, &te);
      if (Positions && i < Positions->size()) glyphs.push_back({gl[0].index, (*Positions)[i].x, (*Positions)[i].y});
      else glyphs.push_back({gl[0].index, x, y});
      x += te.x_advance;
      lineWidths.back() = x;
    }
    cairo_glyph_free(gl);
  }
  if (!Positions) {
    const double h = y + fe.ascent + fe.descent;
    // Glyph origins lie on the baseline, so the first line goes one ascent below the top of the
    // layout rectangle.
    double dy = Layout[1] + fe.ascent;
    const uint32_t lineAlign = format ? format->LineAlign : 0, align = format ? format->Align : 0;
    if (Layout[3] > 0 && lineAlign == 1) dy += (Layout[3] - h) / 2;
    else if (Layout[3] > 0 && lineAlign == 2) dy += Layout[3] - h;
    for (size_t l = 0; l < lineStart.size(); ++l) {
      double dx = Layout[0];
      // In a box 100 wide, a line of 40 moves by 30 when centred and by 60 when aligned to the far
      // side. Without a width there is nothing to align to, and the line starts at x.
      if (Layout[2] > 0 && align == 1) dx += (Layout[2] - lineWidths[l]) / 2;
      else if (Layout[2] > 0 && align == 2) dx += Layout[2] - lineWidths[l];
      const size_t end = l + 1 < lineStart.size() ? lineStart[l + 1] : glyphs.size();
      for (size_t g = lineStart[l]; g < end; ++g) glyphs[g].x += dx, glyphs[g].y += dy;
    }
  }
  if (SetSource(brush)) {
    cairo_new_path(fCr);
    cairo_glyph_path(fCr, glyphs.data(), static_cast<int>(glyphs.size()));
    cairo_fill(fCr);
  }
  cairo_restore(fCr);
}

// Draws the Src part of an image onto the parallelogram given by three corners in world units. The
// source rectangle is filled with the image as pattern under a matrix that leads from source units
// to the surface, so rotation, shear and mirroring need no special handling.
void TEmfPlus::TPlayer::Image(uint8_t ImageId, const std::array<double, 4>& Src, const TPt Dest[3]) {
  auto* image = ImageId < fObjects.size() ? std::get_if<TPlusImage>(&fObjects[ImageId]) : nullptr;
  // An image object that could not be decoded is counted as skipped, while a slot without an image
  // is passed over silently.
  if (image && !image->Dib && !image->Metafile) ++fC.Skipped;
  if (!image || (!image->Dib && !image->Metafile) || Src[2] == 0 || Src[3] == 0) return;
  // The source rectangle's corners (upper left, upper right, lower left) go to the three points.
  cairo_matrix_t toDest{(Dest[1].x - Dest[0].x) / Src[2], (Dest[1].y - Dest[0].y) / Src[2],
                        (Dest[2].x - Dest[0].x) / Src[3], (Dest[2].y - Dest[0].y) / Src[3], 0, 0};
  toDest.x0 = Dest[0].x - toDest.xx * Src[0] - toDest.xy * Src[1];
  toDest.y0 = Dest[0].y - toDest.yx * Src[0] - toDest.yy * Src[1];
  const cairo_matrix_t full = Full();
  cairo_matrix_t m, onSurface;
  cairo_matrix_multiply(&m, &toDest, &full);
  cairo_matrix_multiply(&onSurface, &m, &fC.Base());
  if (!MatrixOk(onSurface)) return;
  // A metafile's units are the pixels of its own size; it is drawn at the size it is shown at, within the
  // cost the file's nested renderings may take together.
  double unitsToPixelsX = 1, unitsToPixelsY = 1;
  if (image->Metafile) {
    const TMetafileHeader& h = image->Metafile->Header();
    const double most = 4.0 * std::max(fC.Width(), fC.Height());
    const auto side = [&](double Units, double Stretch) {
      return static_cast<int>(std::clamp(std::ceil(Units * Stretch), 1.0, std::min(most, 32767.0)));
    };
    const int w = side(h.Width, std::hypot(onSurface.xx, onSurface.yx)), hh = side(h.Height, std::hypot(onSurface.xy, onSurface.yy));
    // The rendering is kept in the object's slot and reused while the pixel size stays the same,
    // so an image drawn repeatedly costs its budget once.
    if (!image->Rendering || image->Rendering->Width != w || image->Rendering->Height != hh) {
      // The cost is the pixels of the rendering plus the bytes of the nested file. It is charged
      // before drawing and shared by nested images, so many small ones cannot add up without
      // limit.
      const int64_t cost = int64_t{w} * hh + static_cast<int64_t>(image->Metafile->Bytes());
      if (cost > fC.NestedCostLeft) {
        ++fC.Skipped;
        return;
      }
      fC.NestedCostLeft -= cost;
      auto rendering = std::make_shared<TMetafileDib>();
      rendering->Width = w, rendering->Height = hh;
      // Zero pixels are fully transparent, so what the nested metafile leaves unpainted shows the
      // background.
      rendering->Pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(hh), 0);
      TMetafileDrawOptions nested = fC.Options();
      // The raised depth is what the nesting test in Store compares with its limit.
      ++nested.Depth;
      fC.Skipped += image->Metafile->Draw(rendering->Pixels.data(), w, hh, static_cast<size_t>(w) * 4, false, nested).Skipped;
      image->Rendering = std::move(rendering);
    }
    unitsToPixelsX = w / std::max(1.0, double(h.Width)), unitsToPixelsY = hh / std::max(1.0, double(h.Height));
  }
  const TMetafileDib& dib = image->Metafile ? *image->Rendering : *image->Dib;
  cairo_save(fCr);
  fC.SetTargetMatrix();
  ApplyClip();
  cairo_set_matrix(fCr, &onSurface);
  // Cairo uses the pixel buffer without copying it, so the image must stay alive until the restore
  // below has dropped the source. The const_cast serves the C interface; the surface is only read
  // from here.
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(dib.Pixels.data())), CAIRO_FORMAT_ARGB32, dib.Width,
      dib.Height, dib.Width * 4);
  cairo_pattern_t* p = cairo_pattern_create_for_surface(s);
  cairo_surface_destroy(s);
  cairo_matrix_t units;
  cairo_matrix_init_scale(&units, unitsToPixelsX, unitsToPixelsY);
  // A pattern matrix leads from user space to the pattern, so it turns metafile units into pixels
  // of the rendering. For a bitmap both factors are 1.
  cairo_pattern_set_matrix(p, &units);
  // Repeating the border pixels outwards keeps the edges of an enlarged image from fading into
  // transparency.
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(p, CAIRO_FILTER_GOOD);
  cairo_set_source(fCr, p);
  cairo_pattern_destroy(p);
  cairo_new_path(fCr);
  cairo_rectangle(fCr, Src[0], Src[1], Src[2], Src[3]);
  cairo_fill(fCr);
  cairo_restore(fCr);
}

// Decodes and carries out one record. Bit 0x8000 of the flags says that the brush field holds a
// colour, and the low byte is usually a slot number: the pen for outlines, or the font, image,
// path or region.
void TEmfPlus::TPlayer::Record(uint16_t Type, uint16_t Flags, std::span<const uint8_t> Data) {
  TByteReader r(Data);
  const bool color = Flags & 0x8000;
  const uint8_t low = Flags & 0xFF;
  std::vector<TPt> pts;
  std::vector<std::array<double, 4>> rects;
  TPath path;
  // This bit means different things by record: append for transforms, close for kDrawLines and
  // winding fill for kFillClosedCurve.
  const bool append = Flags & 0x2000;
  // Prepending applies the new matrix before the world transform, appending after it. With a world
  // scale of 2 and a translation of 10, x = 1 becomes 22 when prepended and 12 when appended. A
  // result that MatrixOk refuses leaves the world transform as it was.
  const auto transform = [&](const cairo_matrix_t& M) {
    if (!MatrixOk(M)) return;
    cairo_matrix_t r2;
    if (append) cairo_matrix_multiply(&r2, &fS.World, &M);
    else cairo_matrix_multiply(&r2, &M, &fS.World);
    if (MatrixOk(r2)) fS.World = r2;
  };
  switch (Type) {
    case kHeader:
      fSeen = true;
      break;
    case kGetDC: fGdi = true; break;
    case kObject: ObjectRecord(Flags, Data); break;
    case kClear: {
      const TColorF c = Argb(r.read_u32le());
      if (!r.Good()) break;
      cairo_save(fCr);
      fC.SetTargetMatrix();
      ApplyClip();
      // The source operator replaces pixels instead of blending, so clearing with a transparent
      // colour really erases. The clip still limits the area.
      cairo_set_operator(fCr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_rgba(fCr, c.r, c.g, c.b, c.a);
      cairo_paint(fCr);
      cairo_restore(fCr);
      break;
    }
    case kFillRects:
    case kDrawRects: {
      // Fill records start with a brush field that outline records do not have, so it may be read
      // only for fills; otherwise the count after it would be lost.
      const uint32_t brush = Type == kFillRects ? r.read_u32le() : 0;
      Rects(r, r.read_u32le(), Flags, rects);
      for (const auto& q : rects) {
        // The rectangles go into a single path, so a translucent brush does not darken places
        // where they overlap.
        path.Ops.insert(path.Ops.end(), {TPath::Move, TPath::Line, TPath::Line, TPath::Line, TPath::Close});
        path.Pts.insert(path.Pts.end(), {Map(q[0], q[1]), Map(q[0] + q[2], q[1]), Map(q[0] + q[2], q[1] + q[3]),
                                         Map(q[0], q[1] + q[3])});
      }
      if (Type == kFillRects) FillTarget(path, brush, color, CAIRO_FILL_RULE_WINDING);
      else StrokeTarget(path, low);
      break;
    }
    case kFillPolygon:
    case kDrawLines:
    case kDrawBeziers: {
      const uint32_t brush = Type == kFillPolygon ? r.read_u32le() : 0;
      Points(r, r.read_u32le(), Flags, pts);
      if (pts.empty()) break;
      TPlusPath p;
      p.Pts = pts;
      // Gives plain points the types PathOf expects: a start, then all lines or all Bezier points.
      // The close flag goes on the last point.
      p.Types.assign(pts.size(), Type == kDrawBeziers ? 3 : 1);
      p.Types[0] = 0;
      if (Type == kFillPolygon || (Type == kDrawLines && append)) p.Types.back() |= 0x80;
      PathOf(p, path);
      if (Type == kFillPolygon) FillTarget(path, brush, color, CAIRO_FILL_RULE_EVEN_ODD);
      else StrokeTarget(path, low);
      break;
    }
    case kFillEllipse:
    case kDrawEllipse:
    case kFillPie:
    case kDrawPie:
    case kDrawArc: {
      const uint32_t brush = Type == kFillEllipse || Type == kFillPie ? r.read_u32le() : 0;
      double start = 0, sweep = 360;
      if (Type != kFillEllipse && Type != kDrawEllipse) start = F32(r), sweep = F32(r);
      Rects(r, 1, Flags, rects);
      if (rects.empty()) break;
      const auto& q = rects[0];
      const int kind = Type == kFillEllipse || Type == kDrawEllipse ? 0 : Type == kDrawArc ? 1 : 2;
      EllipsePath(q[0], q[1], q[2], q[3], start, sweep, kind, path);
      if (Type == kFillEllipse || Type == kFillPie) FillTarget(path, brush, color, CAIRO_FILL_RULE_WINDING);
      else StrokeTarget(path, low);
      break;
    }
    case kFillPath:
    case kDrawPath: {
      const uint32_t id = r.read_u32le();
      const auto* p = low < fObjects.size() ? std::get_if<TPlusPath>(&fObjects[low]) : nullptr;
      if (!r.Good() || !p) break;
      PathOf(*p, path);
      if (Type == kFillPath) FillTarget(path, id, color, CAIRO_FILL_RULE_EVEN_ODD);
      else StrokeTarget(path, static_cast<uint8_t>(std::min<uint32_t>(id, 255)));
      break;
    }
    case kFillClosedCurve:
    case kDrawClosedCurve:
    case kDrawCurve: {
      const uint32_t brush = Type == kFillClosedCurve ? r.read_u32le() : 0;
      const double tension = std::clamp(F32(r), 0.0, 10.0);
      uint32_t offset = 0, segments = 0;
      if (Type == kDrawCurve) offset = r.read_u32le(), segments = r.read_u32le();
      Points(r, r.read_u32le(), Flags, pts);
      if (pts.size() < 2) break;
      if (Type == kDrawCurve && offset < pts.size()) {
        // A run of segments has one more point than segments. Offset 1 with 2 segments takes
        // points 1, 2 and 3, so end is 4. The sum is made in size_t so that large fields do not
        // wrap in 32 bits.
        const size_t end = std::min<size_t>(pts.size(), size_t{offset} + segments + 1);
        pts = std::vector<TPt>(pts.begin() + offset, pts.begin() + static_cast<ptrdiff_t>(end));
      }
      CurvePath(pts, tension, Type != kDrawCurve, path);
      if (Type == kFillClosedCurve)
        FillTarget(path, brush, color, (Flags & 0x2000) ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
      else StrokeTarget(path, low);
      break;
    }
    case kDrawImage:
    case kDrawImagePoints: {
      r.skip(8);  // image attributes, source unit
      // Braced initialisers are evaluated from left to right, so the four reads happen in file
      // order; as function arguments they would have no fixed order.
      std::array<double, 4> src{F32(r), F32(r), F32(r), F32(r)};
      TPt dest[3];
      if (Type == kDrawImage) {
        Rects(r, 1, Flags, rects);
        if (rects.empty()) break;
        const auto& q = rects[0];
        // Reduces the rectangle to the same three corners a kDrawImagePoints record carries: upper
        // left, upper right and lower left.
        dest[0] = {q[0], q[1]}, dest[1] = {q[0] + q[2], q[1]}, dest[2] = {q[0], q[1] + q[3]};
      } else {
        const uint32_t n = r.read_u32le();
        if (n != 3) break;
        Points(r, 3, Flags, pts);
        if (pts.size() != 3) break;
        std::copy(pts.begin(), pts.end(), dest);
      }
      if (r.Good()) Image(low, src, dest);
      break;
    }
    case kDrawString: {
      const uint32_t brush = r.read_u32le(), format = r.read_u32le(), length = r.read_u32le();
      std::array<double, 4> layout{F32(r), F32(r), F32(r), F32(r)};
      const auto text = r.read_bytes(uint64_t{length} * 2);
      if (!r.Good()) break;
      Text(DecodeText16(text.data(), length), nullptr, layout, low, brush, color, format);
      break;
    }
    case kDrawDriverString: {
      const uint32_t brush = r.read_u32le(), options = r.read_u32le();
      r.skip(4);  // matrix present
      const uint32_t count = r.read_u32le();
      const auto glyphs = r.read_bytes(uint64_t{count} * 2);
      std::vector<TPt> positions;
      Points(r, count, 0, positions);
      if (!r.Good()) break;
      if (!(options & 1)) {
        ++fC.Skipped;  // glyph numbers of the writer's font mean nothing here
        break;
      }
      if (options & 4) {
        // Realized advance: the first position only, the rest follow the font's advances.
        positions.resize(1);
        Text(DecodeText16(glyphs.data(), count), nullptr, {positions[0].x, positions[0].y, 0, 0}, low, brush,
             color, 64);
        break;
      }
      Text(DecodeText16(glyphs.data(), count), &positions, {}, low, brush, color, 64);
      break;
    }
    case kSave:
    case kBeginContainerNoParams:
    case kBeginContainer: {
      if (Type == kBeginContainer) {
        const std::array<double, 4> dst{F32(r), F32(r), F32(r), F32(r)}, src{F32(r), F32(r), F32(r), F32(r)};
        const uint32_t index = r.read_u32le();
        if (!r.Good() || fSaved.size() >= kMaxSaved) break;
        fSaved.emplace_back(index, fS);
        // The state is saved before this test, so the matching end record finds its entry even
        // when the source rectangle is empty and no transform can be made.
        if (src[2] != 0 && src[3] != 0) {
          // Maps the source rectangle onto the destination ahead of the current world transform.
          // Source {0, 0, 100, 100} and destination {10, 10, 50, 50} give a scale of 0.5 and an
          // offset of 10, so 100 goes to 60.
          cairo_matrix_t m{dst[2] / src[2], 0, 0, dst[3] / src[3], 0, 0};
          m.x0 = dst[0] - m.xx * src[0], m.y0 = dst[1] - m.yy * src[1];
          cairo_matrix_t w;
          cairo_matrix_multiply(&w, &m, &fS.World);
          if (MatrixOk(w)) fS.World = w;
        }
        break;
      }
      const uint32_t index = r.read_u32le();
      if (r.Good() && fSaved.size() < kMaxSaved) fSaved.emplace_back(index, fS);
      break;
    }
    case kRestore:
    case kEndContainer: {
      const uint32_t index = r.read_u32le();
      // Searches from the newest entry, and takes away the one found together with those saved
      // after it. An index that is not on the stack changes nothing.
      for (size_t i = fSaved.size(); i-- > 0;)
        if (fSaved[i].first == index) {
          fS = fSaved[i].second;
          fSaved.resize(i);
          break;
        }
      break;
    }
    case kSetWorldTransform: {
      const cairo_matrix_t m = ReadMatrix(r);
      if (r.Good() && MatrixOk(m)) fS.World = m;
      break;
    }
    case kResetWorldTransform: cairo_matrix_init_identity(&fS.World); break;
    case kMultiplyWorldTransform: {
      const cairo_matrix_t m = ReadMatrix(r);
      if (r.Good()) transform(m);
      break;
    }
    case kTranslateWorldTransform:
    case kScaleWorldTransform: {
      const double a = F32(r), b = F32(r);
      if (!r.Good()) break;
      cairo_matrix_t m;
      if (Type == kTranslateWorldTransform) cairo_matrix_init_translate(&m, a, b);
      else cairo_matrix_init_scale(&m, a, b);
      transform(m);
      break;
    }
    case kRotateWorldTransform: {
      const double a = F32(r);
      if (!r.Good()) break;
      cairo_matrix_t m;
      cairo_matrix_init_rotate(&m, a * std::numbers::pi / 180);
      transform(m);
      break;
    }
    case kSetPageTransform: {
      const double scale = F32(r);
      // A zero or negative scale is ignored and keeps both the old unit and the old scale.
      if (!r.Good() || scale <= 0) break;
      fS.PageUnit = low;
      fS.PageScale = scale;
      break;
    }
    case kResetClip: fS.Clips.reset(); break;
    case kSetClipRect: {
      Rects(r, 1, 0, rects);
      if (rects.empty()) break;
      const auto& q = rects[0];
      path.Ops = {TPath::Move, TPath::Line, TPath::Line, TPath::Line, TPath::Close};
      path.Pts = {Map(q[0], q[1]), Map(q[0] + q[2], q[1]), Map(q[0] + q[2], q[1] + q[3]), Map(q[0], q[1] + q[3])};
      // The corners were mapped with the current transforms, so the clip keeps its place when they
      // change later. Bits 8 to 11 of the flags are the combine mode.
      AddClip(fC.PathClip(std::move(path), CAIRO_FILL_RULE_WINDING), (Flags >> 8) & 0xF);
      break;
    }
    case kSetClipPath: {
      const auto* p = low < fObjects.size() ? std::get_if<TPlusPath>(&fObjects[low]) : nullptr;
      if (!p) break;
      PathOf(*p, path);
      AddClip(fC.PathClip(std::move(path), CAIRO_FILL_RULE_WINDING), (Flags >> 8) & 0xF);
      break;
    }
    case kSetClipRegion: {
      const auto* region = low < fObjects.size() ? std::get_if<TPlusRegion>(&fObjects[low]) : nullptr;
      if (!region) break;
      size_t node = 0;
      auto areas = RegionAreas(*region, node, 0);
      const int mode = (Flags >> 8) & 0xF;
      if (!areas) {
        ++fC.Skipped;
      } else if (mode == 0 || mode == 1) {
        if (mode == 0) fS.Clips.reset();
        for (const TClip& c : *areas) AddClip(c, 1);
      } else if (areas->size() == 1 || (areas->empty() && mode == 4)) {
        // Excluding everything has to leave nothing, which is done by intersecting with an empty
        // path.
        AddClip(areas->empty() ? fC.PathClip({}, CAIRO_FILL_RULE_WINDING) : (*areas)[0], areas->empty() ? 1 : mode);
      } else {
        // A region of several areas (none: everything) combined in whole.
        const cairo_operator_t op = mode == 2   ? CAIRO_OPERATOR_OVER
                                    : mode == 3 ? CAIRO_OPERATOR_XOR
                                    : mode == 4 ? CAIRO_OPERATOR_DEST_OUT
                                                : CAIRO_OPERATOR_OUT;
        fS.Clips = TCanvas::ClipsOf(
            fC.PixelClip(fS.Clips, std::make_shared<const std::vector<TClip>>(std::move(*areas)), op));
      }
      break;
    }
    case kFillRegion: {
      const uint32_t brushOrColor = r.read_u32le();
      const auto* region = low < fObjects.size() ? std::get_if<TPlusRegion>(&fObjects[low]) : nullptr;
      size_t node = 0;
      const auto areas = region && r.Good() ? RegionAreas(*region, node, 0) : std::nullopt;
      if (!areas) {
        ++fC.Skipped;
        break;
      }
      // The fill covers the whole target and the region does the shaping as a temporary clip. The
      // rectangle is in target coordinates and so does not go through Map.
      TPath all;
      all.Ops = {TPath::Move, TPath::Line, TPath::Line, TPath::Line, TPath::Close};
      all.Pts = {{0, 0}, {double(fC.Width()), 0}, {double(fC.Width()), double(fC.Height())}, {0, double(fC.Height())}};
      // The file's own clip must come back afterwards, since filling a region does not change the
      // clip state.
      const TClips saved = fS.Clips;
      for (const TClip& c : *areas) AddClip(c, 1);
      FillTarget(all, brushOrColor, color, CAIRO_FILL_RULE_WINDING);
      fS.Clips = saved;
      break;
    }
    case kOffsetClip: {
      const double dx = F32(r), dy = F32(r);
      if (!r.Good() || !fS.Clips) break;
      // Clips are kept in target coordinates, so the offset is converted as the difference of two
      // mapped points, which cancels the translation. With a total scale of 2 an offset of (5, 0)
      // becomes (10, 0).
      const TPt o = Map(0, 0), d = Map(dx, dy);
      fS.Clips = TCanvas::OffsetClips(fS.Clips, d.x - o.x, d.y - o.y);
      break;
    }
    default: break;  // rendering hints, compositing and the end of file
  }
}

TEmfPlus::TEmfPlus(TCanvas& Canvas) : fPlayer(std::make_unique<TPlayer>(Canvas)) {}
// Defined here, where TPlayer is a complete type; the unique_ptr could not delete it from a place
// that sees only its declaration.
TEmfPlus::~TEmfPlus() = default;
void TEmfPlus::Comment(std::span<const uint8_t> Data) { fPlayer->Comment(Data); }
// GDI records are held back only once an EMF+ header has been seen and no GetDC is in force.
// Comments without a header leave GDI drawing on.
bool TEmfPlus::SkipGdi() const { return fPlayer->Seen() && !fPlayer->GdiAllowed(); }

}  // namespace vcl::mf
