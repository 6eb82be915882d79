/*
 * Flattens a list of layers, first entry lowest, into one ie24RGB picture with an alpha channel.
 * For each visible layer IEMergeLayers gets RGB rows from PrepareSource, and Coverage combines
 * opacity, alpha and mask into one weight per pixel. The blend functions then mix layer and canvas
 * as floats from 0 to 1. A mask applies to the entry just before it, and clipped layers are
 * limited by the saved coverage of the unclipped layer below them, so list order matters.
 */
#include "imaging/model/ielayers.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "imaging/model/iebitmap.h"

namespace ie {

namespace {

struct TColorF {
  float r, g, b;
};

// --- separable blend functions: backdrop b, layer s, both 0..1

float Burn(float b, float s) {
  // White stays white even under a black layer, so this test precedes the one that guards the
  // division. Backdrop 0.8 with layer 0.5 gives 1 - 0.2 / 0.5 = 0.6.
  if (b >= 1) return 1;
  if (s <= 0) return 0;
  return 1 - std::min(1.0f, (1 - b) / s);
}

float Dodge(float b, float s) {
  // A black backdrop stays black even under a white layer, so this comes before the guard for 1 -
  // s = 0. Backdrop 0.2 with layer 0.5 gives 0.4.
  if (b <= 0) return 0;
  if (s >= 1) return 1;
  return std::min(1.0f, b / (1 - s));
}

// Both halves give b at s = 0.5, so the curve has no jump.
float HardLight(float b, float s) { return s <= 0.5f ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s); }

float Separable(TIERenderOperation Op, float b, float s) {
  switch (Op) {
    case ielSub: return std::fabs(b - s);
    // Division by zero is settled here: 0 over 0 gives 0, anything brighter gives 1.
    case ielDiv: return s <= 0 ? (b > 0 ? 1.0f : 0.0f) : std::min(1.0f, b / s);
    case ielMul: return b * s;
    case ielMAX: return std::max(b, s);
    case ielMIN: return std::min(b, s);
    case ielScreen: return b + s - b * s;
    case ielExclusion: return b + s - 2 * b * s;
    // Hard light with the arguments exchanged, so the backdrop decides between darkening and
    // lightening.
    case ielOverlay: return HardLight(s, b);
    case ielHardLight: return HardLight(b, s);
    // Soft light as the document editors compute it (not the W3C variant).
    case ielXFader: return s <= 0.5f ? 2 * b * s + b * b * (1 - 2 * s) : 2 * b * (1 - s) + std::sqrt(b) * (2 * s - 1);
    case ielColorEdge: return Dodge(b, s);
    case ielColorBurn: return Burn(b, s);
    // Each half of the layer's range is stretched to 0..1: 0.25 burns with 0.5, and 0.75 dodges
    // with 0.5.
    case ielGlow: return s <= 0.5f ? Burn(b, 2 * s) : Dodge(b, 2 * s - 1);
    case ielEat: return s <= 0.5f ? std::min(b, 2 * s) : std::max(b, 2 * s - 1);
    case ielStamp: return std::clamp(b + 2 * s - 1, 0.0f, 1.0f);
    default: return s;
  }
}

// --- non-separable blend functions (luminosity weights 0.3, 0.59, 0.11)

float Lum(TColorF c) { return 0.3f * c.r + 0.59f * c.g + 0.11f * c.b; }

// Pulls the channels towards the luminosity l until the outlying one reaches 0 or 1, which keeps
// l. For (1.2, 0.5, 0.5), l is 0.71 and the result is about (1, 0.586, 0.586).
TColorF ClipColor(TColorF c) {
  const float l = Lum(c);
  const float n = std::min({c.r, c.g, c.b}), x = std::max({c.r, c.g, c.b});
  auto fix = [&](float v) {
    if (n < 0) v = l + (v - l) * l / (l - n);
    if (x > 1) v = l + (v - l) * (1 - l) / (x - l);
    return v;
  };
  if (n < 0 || x > 1) c = {fix(c.r), fix(c.g), fix(c.b)};
  return c;
}

// The weights add up to 1, so adding d to every channel moves the luminosity by d. This can push
// channels out of range, which ClipColor repairs.
TColorF SetLum(TColorF c, float l) {
  const float d = l - Lum(c);
  return ClipColor({c.r + d, c.g + d, c.b + d});
}

float Sat(TColorF c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}); }

// Sorts pointers to the channels, so new values land in the right channel whatever their order.
// For (0.2, 0.6, 0.4) and s = 0.8 the result is (0, 0.8, 0.4).
TColorF SetSat(TColorF c, float s) {
  float* v[3] = {&c.r, &c.g, &c.b};
  std::sort(v, v + 3, [](float* a, float* b) { return *a < *b; });
  // The middle value is computed before the highest and lowest are overwritten. A grey has no
  // spread to divide by and becomes 0.
  if (*v[2] > *v[0]) {
    *v[1] = (*v[1] - *v[0]) * s / (*v[2] - *v[0]);
    *v[2] = s;
  } else {
    *v[1] = *v[2] = 0;
  }
  *v[0] = 0;
  return c;
}

TColorF Blend(TIERenderOperation Op, TColorF b, TColorF s) {
  switch (Op) {
    // Hue comes from the layer, saturation and luminosity from the backdrop. Luminosity is set
    // last because SetSat changes it.
    case ielHue: return SetLum(SetSat(s, Sat(b)), Lum(b));
    case ielSaturation: return SetLum(SetSat(b, Sat(s)), Lum(b));
    case ielColor: return SetLum(s, Lum(b));
    case ielLuminosity: return SetLum(b, Lum(s));
    default: return {Separable(Op, b.r, s.r), Separable(Op, b.g, s.g), Separable(Op, b.b, s.b)};
  }
}

// A blend that divides by zero gives no number: 0.
uint8_t ToByte(float v) { return std::isnan(v) ? 0 : static_cast<uint8_t>(std::clamp(v * 255 + 0.5f, 0.0f, 255.0f)); }

// A layer as the merge reads it: RGB rows (the layer's own, or a converted copy), its alpha rows, its mask.
struct TSource {
  const TIEImageLayer* Layer = nullptr;
  TIEBitmap* Rgb = nullptr;
  // Owns the copy that Rgb points to when the layer is not ie24RGB, so it must live as long as Rgb
  // is used.
  std::unique_ptr<TIEBitmap> Converted;
  TIEBitmap* Alpha = nullptr;
  const TIEImageLayer* Mask = nullptr;
};

bool PrepareSource(const TIEImageLayer& Layer, const TIEImageLayer* Mask, TSource& Source) {
  TIEBitmap* b = Layer.Bitmap.get();
  Source.Layer = &Layer;
  // A disabled or empty mask counts as none, so MaskDefault has no effect then either.
  Source.Mask = Mask && Mask->MaskEnabled && !Mask->Bitmap->IsEmpty() ? Mask : nullptr;
  // Alpha is taken from the layer's own bitmap, even when the colours come from a converted copy.
  Source.Alpha = b->HasAlphaChannel() ? b->AlphaChannel() : nullptr;
  if (b->PixelFormat() == ie24RGB) {
    Source.Rgb = b;
    return true;
  }
  Source.Converted = std::make_unique<TIEBitmap>();
  if (!Source.Converted->Allocate(b->Width(), b->Height(), ie24RGB)) return false;
  Source.Converted->CopyAndConvertFormat(b);
  Source.Rgb = Source.Converted.get();
  return true;
}

// Coverage of the layer's pixels x0 .. x1 - 1 (canvas columns) of canvas row y, 0..1, into Out[x - x0].
void Coverage(const TSource& S, int y, int x0, int x1, float* Out) {
  // The caller must keep y and the columns inside the layer, as its alpha is read unchecked. The
  // mask has its own position and is checked per pixel. Opacity 0.5, alpha 255 and mask 51 give
  // 0.5 * 1 * 0.2 = 0.1.
  const TIEImageLayer& L = *S.Layer;
  const float opacity = static_cast<float>(std::clamp(L.Opacity, 0.0, 1.0));
  const auto* alpha = S.Alpha ? static_cast<const uint8_t*>(S.Alpha->GetScanline(y - L.PosY)) : nullptr;
  for (int x = x0; x < x1; ++x) Out[x - x0] = opacity * (alpha ? alpha[x - L.PosX] / 255.0f : 1.0f);
  if (!S.Mask) return;
  const TIEImageLayer& M = *S.Mask;
  TIEBitmap* m = M.Bitmap.get();
  const int my = y - M.PosY;
  const bool rowInside = my >= 0 && my < m->Height();
  const auto* mrow = rowInside ? static_cast<const uint8_t*>(m->GetScanline(my)) : nullptr;
  for (int x = x0; x < x1; ++x) {
    const int mx = x - M.PosX;
    // Pixels beyond the mask's bitmap take MaskDefault.
    const uint8_t v = mrow && mx >= 0 && mx < m->Width() ? mrow[mx] : M.MaskDefault;
    Out[x - x0] *= v / 255.0f;
  }
}

}  // namespace

const char* IERenderOperationName(TIERenderOperation Operation) {
  static const char* const kNames[IERenderOperationCount] = {
      "Normal",      "Difference", "Divide",     "Multiply",   "Lighten",     "Darken",    "Screen",
      "Exclusion",   "Overlay",    "Hard Light", "Soft Light", "Color Dodge", "Color Burn", "Vivid Light",
      "Pin Light",   "Linear Light", "Hue",      "Saturation", "Color",       "Luminosity"};
  // Names are looked up by the operation's value, so their order must follow the enumeration.
  return Operation < IERenderOperationCount ? kNames[Operation] : "Normal";
}

TIEImageLayer::TIEImageLayer() : Bitmap(std::make_unique<TIEBitmap>()) {}
TIEImageLayer::~TIEImageLayer() = default;

// A false result can leave Result partly drawn, since it is allocated and painted in place.
bool IEMergeLayers(const TIELayerList& Layers, int Width, int Height, TIEBitmap& Result) {
  if (Width <= 0 || Height <= 0) return false;
  if (!Result.Allocate(Width, Height, ie24RGB, 0.0)) return false;
  TIEBitmap* canvasAlpha = Result.AlphaChannel();
  if (!canvasAlpha) return false;
  // The canvas starts fully transparent, so the first layer to reach a pixel is copied there
  // rather than blended.
  canvasAlpha->Fill(0);

  std::vector<float> cover(static_cast<size_t>(Width));
  // Coverage of the base of a clipping group over the whole canvas, made when a clipped layer follows.
  TIEBitmap base;
  bool baseShown = false;

  for (size_t i = 0; i < Layers.size(); ++i) {
    const TIEImageLayer& L = *Layers[i];
    if (L.IsMask) continue;
    const TIEImageLayer* mask = i + 1 < Layers.size() && Layers[i + 1]->IsMask ? Layers[i + 1].get() : nullptr;
    const bool shown = L.Visible && !L.Bitmap->IsEmpty();
    // Clipped layers leave this flag alone, so a whole run of them follows the same base. They are
    // skipped when it is hidden, or when no unclipped layer came before.
    if (!L.Clipped) baseShown = shown;
    if (!shown || (L.Clipped && !baseShown)) continue;
    TSource src;
    if (!PrepareSource(L, mask, src)) return false;

    // Is this the base of a clipping group?
    size_t next = i + 1 + (mask ? 1 : 0);
    // A mask belonging to this layer is stepped over to find the next real layer.
    const bool isBase = !L.Clipped && next < Layers.size() && Layers[next]->Clipped;
    if (isBase && !base.Allocate(Width, Height, ie8g, 0.0)) return false;

    // The sum is made in 64 bits so that a far-off position cannot overflow. A layer 50 wide at
    // -10 on a canvas 100 wide covers columns 0 to 39.
    const int x0 = std::max(0, L.PosX), x1 = static_cast<int>(std::min<int64_t>(Width, int64_t{L.PosX} + L.Bitmap->Width()));
    const int y0 = std::max(0, L.PosY), y1 = static_cast<int>(std::min<int64_t>(Height, int64_t{L.PosY} + L.Bitmap->Height()));
    for (int y = y0; y < y1; ++y) {
      if (x0 >= x1) break;
      Coverage(src, y, x0, x1, cover.data());
      if (isBase) {
        auto* b = static_cast<uint8_t*>(base.GetScanline(y));
        // What is saved already includes the base's opacity, alpha and mask, so clipped layers
        // fade with it.
        for (int x = x0; x < x1; ++x) b[x] = ToByte(cover[x - x0]);
      }
      if (L.Clipped) {
        const auto* b = static_cast<const uint8_t*>(base.GetScanline(y));
        for (int x = x0; x < x1; ++x) cover[x - x0] *= b[x] / 255.0f;
      }
      // Shifted by the layer's position, so s[x] takes a canvas column like d[x] and da[x].
      const auto* s = static_cast<const TRGB*>(src.Rgb->GetScanline(y - L.PosY)) - L.PosX;
      auto* d = static_cast<TRGB*>(Result.GetScanline(y));
      auto* da = static_cast<uint8_t*>(canvasAlpha->GetScanline(y));
      for (int x = x0; x < x1; ++x) {
        const float as = cover[x - x0];
        if (as <= 0) continue;
        const float ab = da[x] / 255.0f;
        const TColorF cs{s[x].r / 255.0f, s[x].g / 255.0f, s[x].b / 255.0f};
        // With nothing beneath there is no colour to blend with, so the layer's pixel is taken
        // exactly as it is.
        if (ab <= 0) {
          d[x] = s[x];
          da[x] = ToByte(as);
          continue;
        }
        const TColorF cb{d[x].r / 255.0f, d[x].g / 255.0f, d[x].b / 255.0f};
        const TColorF blended = L.Operation == ielNormal ? cs : Blend(L.Operation, cb, cs);
        // Combined coverage of layer and canvas. It is at least as, which is above 0 here, so mix
        // can divide by it.
        const float ao = as + ab * (1 - as);
        auto mix = [&](float sv, float bv, float bl) {
          // The blend result counts as far as the canvas is opaque, the plain layer colour for the
          // rest. Multiplying 0.8 onto 0.5 at as = 0.5 and ab = 1 gives m = 0.4, then 0.5 * 0.4 +
          // 0.5 * 0.5 = 0.45, stored as 115.
          const float m = (1 - ab) * sv + ab * bl;
          return (as * m + (1 - as) * ab * bv) / ao;
        };
        d[x] = CreateRGB(ToByte(mix(cs.r, cb.r, blended.r)), ToByte(mix(cs.g, cb.g, blended.g)),
                         ToByte(mix(cs.b, cb.b, blended.b)));
        da[x] = ToByte(ao);
      }
    }
  }
  return true;
}

}  // namespace ie
