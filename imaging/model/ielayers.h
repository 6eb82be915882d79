// Image layers: bitmaps placed on a canvas with a blend operation, an opacity and a visibility, as layered
// documents keep them, and the merge that composites a list of them into one picture.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ie {

class TIEBitmap;

// How a layer's colours combine with the colours beneath it (the backdrop). Every operation is the blend
// function of the layered-document blend mode of the same name, applied per channel on values 0..1 (the
// last four on the whole colour), then composited by the layer's coverage.
enum TIERenderOperation : uint8_t {
  ielNormal,      // the layer's colour
  ielSub,         // difference |b - s|
  ielDiv,         // divide b / s
  ielMul,         // multiply b x s
  ielMAX,         // lighten max(b, s)
  ielMIN,         // darken min(b, s)
  ielScreen,      // b + s - b x s
  ielExclusion,   // b + s - 2 x b x s
  ielOverlay,     // hard light with the layers exchanged
  ielHardLight,   // multiply or screen by the layer's value
  ielXFader,      // soft light
  ielColorEdge,   // colour dodge b / (1 - s)
  ielColorBurn,   // colour burn 1 - (1 - b) / s
  ielGlow,        // vivid light: colour burn or dodge by the layer's value
  ielEat,         // pin light: darken or lighten by the layer's value
  ielStamp,       // linear light b + 2 x s - 1
  ielHue,         // the layer's hue with the backdrop's saturation and luminosity
  ielSaturation,  // the layer's saturation
  ielColor,       // the layer's hue and saturation
  ielLuminosity,  // the layer's luminosity
};
constexpr int IERenderOperationCount = 20;
// "Normal", "Difference", ... for listings.
const char* IERenderOperationName(TIERenderOperation Operation);

// One layer. A mask layer (IsMask) is a grey picture that masks the image layer just before it in its list:
// 255 keeps the layer, 0 hides it; outside the mask's own rectangle MaskDefault holds.
class TIEImageLayer {
 public:
  TIEImageLayer();
  ~TIEImageLayer();
  TIEImageLayer(const TIEImageLayer&) = delete;
  TIEImageLayer& operator=(const TIEImageLayer&) = delete;

  std::unique_ptr<TIEBitmap> Bitmap;  // never null; may be empty
  int PosX = 0, PosY = 0;             // place of the bitmap's top-left pixel on the canvas
  TIERenderOperation Operation = ielNormal;
  double Opacity = 1;                 // 0..1
  std::string Name;
  bool Visible = true;
  bool Locked = false;
  bool IsMask = false;
  // Clipped to the layer below: shown only where the nearest unclipped layer beneath it is.
  bool Clipped = false;

  // Mask layers: the value outside the rectangle, and whether the mask takes part in merging.
  uint8_t MaskDefault = 0;
  bool MaskEnabled = true;

  // As the document stored them (for listings): the blend mode key, the record's flags byte, and the size of
  // the layer's rectangle (the bitmap's size once the pixels are read; a read of the records alone leaves the
  // bitmap empty).
  std::string BlendKey;
  uint8_t Flags = 0;
  int StoredWidth = 0, StoredHeight = 0;
};

using TIELayerList = std::vector<std::unique_ptr<TIEImageLayer>>;

// Composites the visible image layers of Layers, first at the bottom, on a transparent canvas of Width x
// Height into Result: ie24RGB with an alpha channel. A layer's coverage is its alpha (opaque without an alpha
// channel) x Opacity x its mask; layers of any pixel format take part through their RGB. False when Result
// cannot be allocated or a dimension is not positive.
bool IEMergeLayers(const TIELayerList& Layers, int Width, int Height, TIEBitmap& Result);

}  // namespace ie
