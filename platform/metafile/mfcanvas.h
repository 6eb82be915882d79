// The device context that WMF and EMF records act on, and its drawing over cairo. Coordinates go from
// logical units through the world transform (EMF) and the mapping mode's window and viewport to the device
// (the metafile's reference device), and from there onto the target picture. Geometry is built in target
// pixels, clamped, so that no coordinate of a file can overflow the rasteriser.
#pragma once
#include <cairo.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/metafile/metafile.h"

namespace vcl::mf {

// GDI constants the records use.
enum : int { MM_TEXT = 1, MM_LOMETRIC, MM_HIMETRIC, MM_LOENGLISH, MM_HIENGLISH, MM_TWIPS, MM_ISOTROPIC, MM_ANISOTROPIC };
enum : uint32_t {
  PS_SOLID = 0, PS_DASH, PS_DOT, PS_DASHDOT, PS_DASHDOTDOT, PS_NULL, PS_INSIDEFRAME, PS_USERSTYLE, PS_ALTERNATE,
  PS_STYLE_MASK = 0xF, PS_ENDCAP_SQUARE = 0x100, PS_ENDCAP_FLAT = 0x200, PS_ENDCAP_MASK = 0xF00,
  PS_JOIN_BEVEL = 0x1000, PS_JOIN_MITER = 0x2000, PS_JOIN_MASK = 0xF000, PS_GEOMETRIC = 0x10000
};
enum : uint32_t { BS_SOLID = 0, BS_NULL = 1, BS_HATCHED = 2, BS_PATTERN = 3, BS_DIBPATTERN = 5, BS_DIBPATTERNPT = 6 };
enum : uint32_t { TA_UPDATECP = 1, TA_RIGHT = 2, TA_CENTER = 6, TA_BOTTOM = 8, TA_BASELINE = 24 };
enum : uint32_t { ETO_OPAQUE = 2, ETO_CLIPPED = 4, ETO_GLYPH_INDEX = 0x10, ETO_PDY = 0x2000 };
enum : int { RGN_AND = 1, RGN_OR, RGN_XOR, RGN_DIFF, RGN_COPY };

struct TPt {
  double x = 0, y = 0;
};

// A path in target pixels.
struct TPath {
  enum TOp : uint8_t { Move, Line, Curve, Close };
  std::vector<TOp> Ops;
  std::vector<TPt> Pts;  // one point per Move and Line, three per Curve
  bool Empty() const { return Ops.empty(); }
  void Clear() {
    Ops.clear();
    Pts.clear();
  }
  void Append(const TPath& Other);
};

struct TPen {
  uint32_t Style = PS_SOLID;
  double Width = 0;  // logical units; 0: one pixel
  uint32_t Color = 0;  // COLORREF: 0x00BBGGRR
  std::vector<double> UserDashes;  // logical units
};

struct TBrush {
  uint32_t Style = BS_SOLID;
  uint32_t Color = 0xFFFFFF;
  uint32_t Hatch = 0;
  std::shared_ptr<const TMetafileDib> Pattern;
};

inline TBrush MakeBrush(uint32_t Style, uint32_t Color) {
  TBrush b;
  b.Style = Style;
  b.Color = Color;
  return b;
}

inline TPen MakePen(uint32_t Style, double Width, uint32_t Color) {
  TPen p;
  p.Style = Style;
  p.Width = Width;
  p.Color = Color;
  return p;
}

struct TFont {
  double Height = 0, Width = 0;
  int Escapement = 0, Weight = 400;
  bool Italic = false, Underline = false, StrikeOut = false;
  uint8_t CharSet = 0;
  std::string Face;
};

// Rectangles (left, top, right, bottom); logical units for WMF regions, device units for EMF regions.
struct TRegion {
  std::vector<std::array<double, 4>> Rects;
};

struct TPalette {};

using TObject = std::variant<std::monostate, TPen, TBrush, TFont, TRegion, TPalette>;

// Rectangles (left, top, right, bottom) in bands, as GDI stores a region: sorted by top, the rectangles of a
// band sharing top and bottom, none overlapping.
using TBoxes = std::vector<std::array<double, 4>>;

// One area the clip region is intersected with: a path in target pixels, or the union of a region's
// rectangles, mapped onto the target by an axis-aligned transform. Both are shared by every saved level
// and every offset copy; an offset moves the area by target pixels.
struct TClip {
  std::shared_ptr<const TPath> Path;
  std::shared_ptr<const TBoxes> Boxes;
  cairo_matrix_t BoxesToTarget{1, 0, 0, 1, 0, 0};
  cairo_fill_rule_t Rule = CAIRO_FILL_RULE_WINDING;
  double Dx = 0, Dy = 0;
};

// The clip region: the intersection of these areas (none: everything).
using TClips = std::shared_ptr<const std::vector<TClip>>;

// A box in target pixels (x0, y0, x1, y1).
using TExtent = std::array<double, 4>;

struct TState {
  int MapMode = MM_TEXT;
  double WinOrgX = 0, WinOrgY = 0, WinExtX = 1, WinExtY = 1;
  double VpOrgX = 0, VpOrgY = 0, VpExtX = 1, VpExtY = 1;
  cairo_matrix_t World{1, 0, 0, 1, 0, 0};
  TPen Pen;
  TBrush Brush;
  TFont Font;
  uint32_t TextColor = 0, BkColor = 0xFFFFFF;
  int BkMode = 2;  // OPAQUE
  int Rop2 = 13;   // R2_COPYPEN
  int PolyFillMode = 1;  // ALTERNATE
  int StretchMode = 1;
  uint32_t TextAlign = 0;
  double CharExtra = 0;
  bool Clockwise = false;  // arc direction
  double MiterLimit = 10;
  TPt Cur;  // current position, logical
  TClips Clips;
};

class TCanvas {
 public:
  TCanvas(cairo_t* Cr, const TMetafileDrawOptions& Options, int Width, int Height, bool BottomUp);
  ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  TState S;
  // Device pixels to target pixels.
  cairo_matrix_t DeviceToTarget{1, 0, 0, 1, 0, 0};
  double DevicePerMmX = 96 / 25.4, DevicePerMmY = 96 / 25.4;
  // WMF has neither world transforms nor fixed mapping modes: every mode maps the window onto the viewport.
  bool WmfMapping = false;
  // Drawing records not drawn (see TMetafileDrawResult).
  uint64_t Skipped = 0;

  // False once cairo is in an error state (no memory) or the file's clipping has cost its budget: the
  // playback stops, and Failure says why.
  bool Good() const;
  const std::string& Failure() const { return fFailure; }
  void Fail(std::string Reason);
  cairo_t* Cairo() const { return fCr; }
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  // Target pixels to the surface.
  const cairo_matrix_t& Base() const { return fBase; }
  // Paths built in target pixels are drawn under this matrix.
  void SetTargetMatrix();
  // cairo's font faces, scaled fonts and glyph caches and FreeType's faces are shared by every rendering of
  // the process and break when several threads use them at once: text is drawn holding this lock, from
  // setting a face on a context until the context holds none again (the cairo_restore after the text).
  [[nodiscard]] static std::unique_lock<std::mutex> LockText();
  // Sets the face for the font's family, weight and slant, found through fontconfig, on the context, with
  // the text lock held. Faces are kept for the process (at most a few hundred) and released at its end.
  static void SetFontFace(cairo_t* Cr, const TFont& Font);

  // --- transforms
  void SetWindowOrg(double X, double Y);
  void SetWindowExt(double X, double Y);
  void SetViewportOrg(double X, double Y);
  void SetViewportExt(double X, double Y);
  void SetMapMode(int Mode);
  void ScaleWindowExt(double XNum, double XDenom, double YNum, double YDenom);
  void ScaleViewportExt(double XNum, double XDenom, double YNum, double YDenom);
  void SetWorld(const cairo_matrix_t& M);
  // Mode 1 identity, 2 left multiply, 3 right multiply, 4 set.
  void ModifyWorld(const cairo_matrix_t& M, int Mode);
  TPt ToTarget(double X, double Y) const;
  // Logical units to target pixels, a length along x and y.
  double ScaleX() const;
  double ScaleY() const;

  // --- state
  void Save();
  // Negative: relative to the current level; positive: that saved level.
  void Restore(int Which);

  // --- objects: a table of slots; WMF places a created object in the lowest free slot.
  std::vector<TObject> Objects;
  // The table as the header sizes it, every slot free.
  void SetObjectCount(size_t Count);
  void PutObject(size_t Index, TObject Object);
  int AddObject(TObject Object);  // -1 when the table is full
  void SelectObject(size_t Index);
  void DeleteObject(size_t Index);
  // EMF stock objects (index with the high bit set).
  void SelectStock(uint32_t Index);

  // --- figures; each is drawn with the pen and brush, or added to the path under construction
  void MoveTo(double X, double Y);
  void LineTo(double X, double Y);
  void Rectangle(double L, double T, double R, double B);
  void RoundRect(double L, double T, double R, double B, double W, double H);
  void Ellipse(double L, double T, double R, double B);
  enum TArcKind { akArc, akArcTo, akChord, akPie };
  void Arc(TArcKind Kind, double L, double T, double R, double B, double X1, double Y1, double X2, double Y2);
  void AngleArc(double X, double Y, double Radius, double Start, double Sweep);
  // Points are logical x, y pairs.
  void Polygon(const std::vector<TPt>& Pts);
  void PolyPolygon(const std::vector<TPt>& Pts, const std::vector<uint32_t>& Counts);
  void Polyline(const std::vector<TPt>& Pts, bool FromCurrent);
  void PolyPolyline(const std::vector<TPt>& Pts, const std::vector<uint32_t>& Counts);
  void PolyBezier(const std::vector<TPt>& Pts, bool FromCurrent);
  void PolyDraw(const std::vector<TPt>& Pts, const std::vector<uint8_t>& Types);
  // A rectangle filled with a brush (no outline), as PatBlt and FillRgn do.
  void FillRectWith(double L, double T, double R, double B, const TBrush& Brush);
  void FillRegion(const TRegion& Region, bool Logical, const TBrush& Brush);
  void FrameRegion(const TRegion& Region, bool Logical, const TBrush& Brush, double W, double H);
  void InvertRegion(const TRegion& Region, bool Logical);
  void SetPixel(double X, double Y, uint32_t Color);

  // --- path brackets (EMF)
  void BeginPath();
  void EndPath();
  void AbortPath();
  void CloseFigure();
  void FillPath();
  void StrokePath();
  void StrokeAndFillPath();
  void FlattenPath() {}
  void WidenPath() {}

  // --- clipping
  void IntersectClipRect(double L, double T, double R, double B);
  void ExcludeClipRect(double L, double T, double R, double B);
  void OffsetClip(double X, double Y);
  // Null region with RGN_COPY: no clipping.
  void SelectClipRegion(const TRegion* Region, bool Logical, int Mode);
  void SelectClipPath(int Mode);

  // --- clip areas, shared with the EMF+ records. Every area made is charged to the file's budget of clip
  // points (a rectangle four) and every area handed to cairo for a drawing to its budget of clip work;
  // past either the playback fails.
  // Clips combined with an area by a region mode: copy, and (intersect), diff (exclude) as areas to
  // intersect; or (union) and xor through PixelClip.
  TClips CombineClips(const TClips& Clips, TClip Area, int Mode);
  // Two regions (each the intersection of its areas; null or none: everything) combined by a cairo operator
  // with A the destination: OVER their union, XOR their exclusive or, OUT B but A, DEST_OUT A but B. The
  // result is the target's pixels whose centres it holds, in bands, as GDI+ scans a region; a region
  // combined that way clips without smoothing.
  TClip PixelClip(const TClips& A, const TClips& B, cairo_operator_t Op);
  static TClips ClipsOf(TClip Area) { return std::make_shared<const std::vector<TClip>>(1, std::move(Area)); }
  TClip PathClip(TPath Path, cairo_fill_rule_t Rule);
  // Everything within the coordinate range but the area.
  TClip OutsideClip(const TClip& Area);
  // The region's rectangles, in device units (or logical ones with Logical), as an area; a path when the
  // mapping onto the target turns them or they are not in bands.
  TClip RegionClip(const TRegion& Region, bool Logical);
  static TClips OffsetClips(const TClips& Clips, double Dx, double Dy);
  // Intersects the context's clip with the areas, of a region only its rectangles that meet Extent (null:
  // the whole target).
  void ApplyClips(const TClips& Clips, const TExtent* Extent);

  // --- text and bitmaps
  // The character set of 8-bit text in the selected font: the Symbol face is its own set, whatever the
  // font says.
  uint8_t TextCharSet() const;
  // Text is UTF-32; Dx (logical units, may be empty) are the distances between character origins.
  void Text(double X, double Y, const std::u32string& Chars, const std::vector<double>& Dx, uint32_t Options,
            const std::array<double, 4>* Rect);
  // Source rectangle in bitmap pixels from the top-left; Rop is the ternary raster operation.
  void Bitmap(double X, double Y, double W, double H, const TMetafileDib* Dib, double SX, double SY, double SW,
              double SH, uint32_t Rop);
  std::shared_ptr<const TMetafileDib> DecodeDib(const uint8_t* Info, size_t InfoSize, const uint8_t* Bits,
                                               size_t BitsSize, bool WithAlpha) const;
  std::shared_ptr<const TMetafileDib> DecodePicture(std::span<const uint8_t> Data) const;
  const TMetafileDrawOptions& Options() const { return fOptions; }
  // What the metafiles drawn as images inside this one may still cost: every rendering its pixels and the
  // bytes of records played (a few times the target's pixels, and 4 MiB).
  int64_t NestedCostLeft;

 private:
  void UpdateMatrix();
  // The figure drawn with pen (and brush when Filled), or kept in the open path.
  void Figure(const TPath& P, bool Filled);
  void FillWith(const TPath& P, const TBrush& Brush, cairo_fill_rule_t Rule);
  void StrokeWith(const TPath& P, const TPen& Pen);
  bool SetBrushSource(const TBrush& Brush);
  void ApplyClip(const TExtent* Extent = nullptr);
  bool ChargeClipWork(uint64_t Units);
  bool ChargeClipPoints(uint64_t Points);
  void ClipTo(cairo_t* Cr, const TClips& Clips, const TExtent* Extent);
  // The target's pixels inside the region, an A8 surface (null when cairo had no memory).
  cairo_surface_t* RegionMask(const TClips& Clips);
  void PathOfRegion(const TRegion& Region, bool Logical, TPath& P) const;
  void AppendEllipseArc(TPath& P, double CX, double CY, double RX, double RY, double A0, double Sweep,
                        bool Connect) const;
  void AppendRectangle(TPath& P, double L, double T, double R, double B) const;
  // True when logical to device mirrors the picture (a y axis pointing up).
  bool Flipped() const;
  bool PrepareRop(uint32_t& Color);
  bool SetLogicalMatrix();
  cairo_matrix_t fBase{1, 0, 0, 1, 0, 0};  // target pixels to the surface (bottom-up rows)
  cairo_matrix_t fMap{1, 0, 0, 1, 0, 0};   // page to device

  cairo_t* fCr;
  const TMetafileDrawOptions& fOptions;
  int fWidth, fHeight;
  cairo_matrix_t fFull{1, 0, 0, 1, 0, 0};  // logical to target
  bool fFullOk = true;
  std::vector<TState> fSaved;
  bool fInPath = false;
  TPath fPath;
  // Free slots of the object table, lowest first (a min-heap; slots filled by PutObject meanwhile are
  // passed over when they come up).
  std::vector<size_t> fFreeSlots;
  uint64_t fClipPointsLeft, fClipWorkLeft;
  std::string fFailure;
};

// Helpers the record interpreters share.
void AppendPath(cairo_t* Cr, const TPath& P);
// The box around the path's points, widened by Margin target pixels.
TExtent PathExtent(const TPath& P, double Margin);
// Finite, invertible and of a size the rasteriser takes.
bool MatrixOk(const cairo_matrix_t& M);
// A target coordinate kept inside the rasteriser's range (0 for a value that is not finite).
double ClampCoord(double V);
// The length of the path's control polygon, in target pixels.
double PathLength(const TPath& P);
bool IsSymbolFont(const TFont& Font);
// Whether glyphs of size Em under the matrix are worth drawing on a target of the given size: neither
// thinner than a fraction of a pixel nor many times the target, nor squeezed flat. Beyond these the font
// engine is not asked at all.
// The largest and smallest factors by which the matrix stretches a length (its singular values).
void Stretches(const cairo_matrix_t& M, double& Largest, double& Smallest);
bool TextScaleOk(const cairo_matrix_t& OnSurface, double Em, int Width, int Height);

// EMF+ records of the comment records of an enhanced metafile, drawn on the same canvas.
class TEmfPlus {
 public:
  explicit TEmfPlus(TCanvas& Canvas);
  ~TEmfPlus();
  // The EMF+ records of one comment (after its "EMF+" signature).
  void Comment(std::span<const uint8_t> Data);
  // Once EMF+ records are seen, GDI records draw only inside a GetDC bracket (in dual files they repeat
  // the picture for players without EMF+).
  bool SkipGdi() const;

 private:
  class TPlayer;
  std::unique_ptr<TPlayer> fPlayer;
};

// Text of 8-bit strings in a font's character set.
std::u32string DecodeText8(const uint8_t* Bytes, size_t Count, uint8_t CharSet);
std::u32string DecodeText16(const uint8_t* Bytes, size_t Count);

// The record interpreters; they return when the records end or one is damaged.
void PlayWmf(const std::vector<uint8_t>& Data, size_t First, TCanvas& Canvas);
void PlayEmf(const std::vector<uint8_t>& Data, TCanvas& Canvas);

}  // namespace vcl::mf
