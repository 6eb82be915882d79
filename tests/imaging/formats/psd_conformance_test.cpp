// The PSD and PSB documents of the corpus through the input front, as the window opens them (and in their
// native pixel formats), against their verified manifests; and the layers of documents that also store their
// merged image, composited, against that image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "imaging/formats/psd.h"
#include "imaging/io/ieimageio.h"
#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ielayers.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/conformance.h"

namespace ie {
namespace {

TEST(PsdCorpus, MatchesManifest) {
  ietest::CheckManifest("psd", {"psd"}, [](const std::string& Path, int, TIEBitmap& Out) {
    return ietest::LoadWithImageIO(Path, 0, false, Out);
  });
}

TEST(PsdCorpus, NativeFormsMatchManifest) {
  ietest::CheckManifest("psd-native", {"psd"}, [](const std::string& Path, int, TIEBitmap& Out) {
    return ietest::LoadWithImageIO(Path, 0, true, Out);
  });
}

bool Decode(const std::string& Path, TIEBitmap* Merged, TIOParams& Params, TIELayerList* Layers) {
  vcl::TFileStream s(Path, vcl::fmOpenRead);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  DecodePsd(s, Merged, Params, Layers, Layers != nullptr, progress);
  return !aborting;
}

// Documents of pixel layers only (no groups, adjustments, effects or vector masks, which the merge does not
// render): their layers merged over white match the merged image that the editor stored, each sample within
// 2 of it (rounding of the editor's 8-bit blending).
TEST(PsdCorpus, MergedLayersMatchTheStoredMergedImage) {
  IE_SKIP_WITHOUT_CORPUS();
  for (const char* file : {"psd-tools/2layers.psd", "psd-tools/2layers.psb", "psd-tools/blend-modes/difference.psd",
                           "psd-tools/blend-modes/multiply.psd", "psd-tools/blend-modes/normal.psd",
                           "psd-tools/blend-modes/overlay.psd", "psd-tools/blend-modes/screen.psd",
                           "psd-tools/clipping-mask3.psd", "psd-tools/hidden-layer.psd",
                           "psd-tools/semi-transparent-layers.psb", "psd-tools/passthrough_blendmodes1.psd",
                           "psd-tools/issues/issue397.psd", "pillow/hopper.psd"}) {
    SCOPED_TRACE(file);
    const std::string path = ietest::CorpusRoot() + "/psd/" + file;
    TIEBitmap merged, composite;
    TIOParams params(nullptr), layerParams(nullptr);
    TIELayerList layers;
    ASSERT_TRUE(Decode(path, &merged, params, nullptr));
    ASSERT_TRUE(Decode(path, nullptr, layerParams, &layers));
    ASSERT_GE(layers.size(), 2u);
    ASSERT_TRUE(IEMergeLayers(layers, params.Width(), params.Height(), composite));
    int worst = 0;
    for (int y = 0; y < composite.Height(); ++y)
      for (int x = 0; x < composite.Width(); ++x) {
        const TRGB c = composite.GetPixels_ie24RGB(x, y), m = merged.GetPixels(x, y);
        const int a = composite.AlphaChannel()->GetPixels_ie8(x, y);
        auto overWhite = [a](int v) { return (v * a + 255 * (255 - a) + 127) / 255; };
        worst = std::max({worst, std::abs(overWhite(c.r) - m.r), std::abs(overWhite(c.g) - m.g),
                          std::abs(overWhite(c.b) - m.b)});
      }
    EXPECT_LE(worst, 2);
  }
}

}  // namespace
}  // namespace ie
