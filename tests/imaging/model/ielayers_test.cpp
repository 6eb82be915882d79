// Merging image layers: every blend operation by its formula, coverage from alpha, opacity, masks and
// clipping.
#include "imaging/model/ielayers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "imaging/model/iebitmap.h"

namespace ie {
namespace {

std::unique_ptr<TIEImageLayer> Solid(int W, int H, TRGB Colour, int X = 0, int Y = 0) {
  auto l = std::make_unique<TIEImageLayer>();
  l->Bitmap->Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) l->Bitmap->SetPixels_ie24RGB(x, y, Colour);
  l->PosX = X;
  l->PosY = Y;
  return l;
}

void ExpectNear(TRGB Got, TRGB Want, const std::string& What) {
  EXPECT_LE(std::abs(Got.r - Want.r), 1) << What << " red " << int{Got.r} << " want " << int{Want.r};
  EXPECT_LE(std::abs(Got.g - Want.g), 1) << What << " green " << int{Got.g} << " want " << int{Want.g};
  EXPECT_LE(std::abs(Got.b - Want.b), 1) << What << " blue " << int{Got.b} << " want " << int{Want.b};
}

// The expected values come from the published formulas (separable modes per channel on 0..1, the last four
// with luminosity weights 0.3, 0.59, 0.11), evaluated independently for two pairs of backdrop and layer.
TEST(LayerMerge, EveryOperationByItsFormula) {
  struct TCase {
    TIERenderOperation Op;
    TRGB First, Second;  // over (51, 153, 204) with (204, 102, 51); over (100, 200, 30) with (30, 150, 220)
  };
  const TCase cases[] = {
      {ielNormal, CreateRGB(204, 102, 51), CreateRGB(30, 150, 220)},
      {ielSub, CreateRGB(153, 51, 153), CreateRGB(70, 50, 190)},
      {ielDiv, CreateRGB(64, 255, 255), CreateRGB(255, 255, 35)},
      {ielMul, CreateRGB(41, 61, 41), CreateRGB(12, 118, 26)},
      {ielMAX, CreateRGB(204, 153, 204), CreateRGB(100, 200, 220)},
      {ielMIN, CreateRGB(51, 102, 51), CreateRGB(30, 150, 30)},
      {ielScreen, CreateRGB(214, 194, 214), CreateRGB(118, 232, 224)},
      {ielExclusion, CreateRGB(173, 133, 173), CreateRGB(106, 115, 198)},
      {ielOverlay, CreateRGB(82, 133, 173), CreateRGB(24, 210, 52)},
      {ielHardLight, CreateRGB(173, 122, 82), CreateRGB(24, 210, 193)},
      {ielXFader, CreateRGB(89, 141, 180), CreateRGB(54, 205, 72)},
      {ielColorEdge, CreateRGB(255, 255, 255), CreateRGB(113, 255, 219)},
      {ielColorBurn, CreateRGB(0, 0, 0), CreateRGB(0, 162, 0)},
      {ielGlow, CreateRGB(128, 128, 128), CreateRGB(0, 243, 109)},
      {ielEat, CreateRGB(153, 153, 102), CreateRGB(60, 200, 185)},
      {ielStamp, CreateRGB(204, 102, 51), CreateRGB(0, 245, 215)},
      {ielHue, CreateRGB(205, 103, 52), CreateRGB(69, 177, 239)},
      {ielSaturation, CreateRGB(51, 153, 204), CreateRGB(94, 206, 16)},
      {ielColor, CreateRGB(205, 103, 52), CreateRGB(60, 180, 250)},
      {ielLuminosity, CreateRGB(50, 152, 203), CreateRGB(70, 170, 0)},
  };
  const TRGB pairs[2][2] = {{CreateRGB(51, 153, 204), CreateRGB(204, 102, 51)},
                            {CreateRGB(100, 200, 30), CreateRGB(30, 150, 220)}};
  for (const TCase& c : cases)
    for (int p = 0; p < 2; ++p) {
      TIELayerList layers;
      layers.push_back(Solid(1, 1, pairs[p][0]));
      layers.push_back(Solid(1, 1, pairs[p][1]));
      layers[1]->Operation = c.Op;
      TIEBitmap out;
      ASSERT_TRUE(IEMergeLayers(layers, 1, 1, out));
      ExpectNear(out.GetPixels_ie24RGB(0, 0), p == 0 ? c.First : c.Second,
                 std::string(IERenderOperationName(c.Op)) + " pair " + std::to_string(p));
      EXPECT_EQ(out.AlphaChannel()->GetPixels_ie8(0, 0), 255);
    }
}

// Coverage: a layer's alpha times its opacity times its mask; over a transparent canvas the layer keeps its
// colour (the blend needs a backdrop); hidden layers and layers outside the canvas take no part.
TEST(LayerMerge, CoverageOpacityMasksAndClipping) {
  TIELayerList layers;
  layers.push_back(Solid(4, 1, CreateRGB(0, 0, 0)));
  layers[0]->Bitmap->AlphaChannel()->SetPixels_ie8(3, 0, 0);  // pixel 3 stays transparent
  layers.push_back(Solid(4, 1, CreateRGB(200, 100, 50)));
  layers[1]->Opacity = 0.5;
  layers[1]->Operation = ielScreen;
  // A mask of the upper layer: 255 on pixel 1, 0 on pixel 2, its default 255 outside (pixels 0 and 3).
  auto mask = Solid(2, 1, CreateRGB(0, 0, 0), 1, 0);
  mask->Bitmap->SetPixelFormat(ie8g);
  mask->Bitmap->SetPixels_ie8(0, 0, 255);
  mask->Bitmap->SetPixels_ie8(1, 0, 0);
  mask->IsMask = true;
  mask->Visible = false;
  mask->MaskDefault = 255;
  layers.push_back(std::move(mask));
  layers.push_back(Solid(1, 1, CreateRGB(9, 9, 9), 2, 0));
  layers.back()->Visible = false;
  layers.push_back(Solid(1, 1, CreateRGB(9, 9, 9), 9, 0));

  TIEBitmap out;
  ASSERT_TRUE(IEMergeLayers(layers, 4, 1, out));
  // Screen over black is the layer's colour: half of it over black.
  ExpectNear(out.GetPixels_ie24RGB(0, 0), CreateRGB(100, 50, 25), "half coverage");
  ExpectNear(out.GetPixels_ie24RGB(1, 0), CreateRGB(100, 50, 25), "mask 255");
  ExpectNear(out.GetPixels_ie24RGB(2, 0), CreateRGB(0, 0, 0), "mask 0");
  // Over nothing the colour stays, the coverage becomes the alpha.
  ExpectNear(out.GetPixels_ie24RGB(3, 0), CreateRGB(200, 100, 50), "over transparency");
  EXPECT_EQ(out.AlphaChannel()->GetPixels_ie8(3, 0), 128);
  EXPECT_EQ(out.AlphaChannel()->GetPixels_ie8(0, 0), 255);

  // A clipped layer shows only where its base does, and not at all when the base is hidden.
  TIELayerList clip;
  clip.push_back(Solid(2, 1, CreateRGB(0, 0, 0)));
  clip.push_back(Solid(1, 1, CreateRGB(50, 50, 50)));  // the base covers pixel 0 only
  clip.push_back(Solid(2, 1, CreateRGB(250, 250, 250)));
  clip[2]->Clipped = true;
  ASSERT_TRUE(IEMergeLayers(clip, 2, 1, out));
  ExpectNear(out.GetPixels_ie24RGB(0, 0), CreateRGB(250, 250, 250), "clipped inside its base");
  ExpectNear(out.GetPixels_ie24RGB(1, 0), CreateRGB(0, 0, 0), "clipped outside its base");
  clip[1]->Visible = false;
  ASSERT_TRUE(IEMergeLayers(clip, 2, 1, out));
  ExpectNear(out.GetPixels_ie24RGB(0, 0), CreateRGB(0, 0, 0), "base hidden");

  EXPECT_FALSE(IEMergeLayers(clip, 0, 1, out));
}

}  // namespace
}  // namespace ie
