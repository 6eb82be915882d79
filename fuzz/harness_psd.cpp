// DecodePsd over arbitrary bytes: the merged image (native pixel formats when the last byte is odd) read for
// parameters, then twice in full; then the layers, which must hold pixels and lie where their masks say,
// and their merge on the document's canvas, all within the limits of one load.
#include "imaging/formats/psd.h"

#include "imaging/model/ielayers.h"
#include "reader_checks.h"

namespace {

void FuzzPsd(const uint8_t* Data, size_t Size) {
  const bool native = Size > 0 && (Data[Size - 1] & 1);
  iefuzz::CheckPreviewAndRepeat(
      Data, Size,
      [native](vcl::TStream& s, ie::TIEBitmap* b, ie::TIOParams& p, bool, ie::TProgressRec& r,
               std::unique_ptr<ie::TIEMask>&) {
        p.NativePixelFormat = native;
        ie::DecodePsd(s, b, p, nullptr, false, r);
      },
      ie::kPsdReader.Expansion,
      {ie::ie1g, ie::ie8p, ie::ie8g, ie::ie16g, ie::ie24RGB, ie::ieCMYK, ie::ie48RGB, ie::ieCIELab});

  vcl::TReadOnlyMemoryStream s(Data, static_cast<int64_t>(Size));
  const iefuzz::TFuzzLimits limits(s, ie::kPsdReader.Expansion);
  bool aborting = false;
  ie::TProgressRec progress;
  progress.Aborting = &aborting;
  ie::TIOParams params(nullptr);
  params.NativePixelFormat = native;
  ie::TIELayerList layers;
  ie::DecodePsd(s, nullptr, params, &layers, true, progress);
  if (aborting) return;
  for (size_t i = 0; i < layers.size(); ++i) {
    const ie::TIEImageLayer& l = *layers[i];
    IE_FUZZ_CHECK(!l.Bitmap->IsEmpty() && l.Bitmap->Width() > 0 && l.Bitmap->Height() > 0);
    IE_FUZZ_CHECK(!l.IsMask || (i > 0 && !layers[i - 1]->IsMask && l.Bitmap->PixelFormat() == ie::ie8g));
    if (l.Bitmap->HasAlphaChannel())
      IE_FUZZ_CHECK(l.Bitmap->AlphaChannel()->Width() == l.Bitmap->Width() &&
                    l.Bitmap->AlphaChannel()->Height() == l.Bitmap->Height());
  }
  ie::TIEBitmap merged;
  if (layers.empty() || !ie::IEMergeLayers(layers, params.Width(), params.Height(), merged)) return;
  IE_FUZZ_CHECK(merged.Width() == params.Width() && merged.Height() == params.Height() &&
                merged.PixelFormat() == ie::ie24RGB && merged.HasAlphaChannel());
}

}  // namespace

IE_FUZZ_HARNESS(psd, FuzzPsd);
