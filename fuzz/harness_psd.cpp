// DecodePsd over arbitrary bytes: the merged image (native pixel formats when the last byte is odd) read for
// parameters, then twice in full; then the layers, which must hold pixels and lie where their masks say; the
// layer records alone, which list the same layers without pixels; and the layers' merge on the document's
// canvas, all within the limits of one load.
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
    IE_FUZZ_CHECK(!l.Bitmap->IsEmpty() && l.Bitmap->Width() == l.StoredWidth && l.Bitmap->Height() == l.StoredHeight);
    IE_FUZZ_CHECK(!l.IsMask || (i > 0 && !layers[i - 1]->IsMask && l.Bitmap->PixelFormat() == ie::ie8g));
    if (l.Bitmap->HasAlphaChannel())
      IE_FUZZ_CHECK(l.Bitmap->AlphaChannel()->Width() == l.Bitmap->Width() &&
                    l.Bitmap->AlphaChannel()->Height() == l.Bitmap->Height());
  }
  // The records alone list those layers (more only where the limits refused a full layer's pixels), with
  // their sizes and no pixels.
  vcl::TReadOnlyMemoryStream again(Data, static_cast<int64_t>(Size));
  ie::TIOParams recordParams(nullptr);
  ie::TIELayerList records;
  ie::ReadPsdLayerRecords(again, recordParams, records, progress);
  IE_FUZZ_CHECK(!aborting);
  size_t next = 0;
  for (const auto& r : records) {
    IE_FUZZ_CHECK(r->Bitmap->IsEmpty() && r->StoredWidth > 0 && r->StoredHeight > 0);
    const ie::TIEImageLayer* f = next < layers.size() ? layers[next].get() : nullptr;
    if (f && f->Name == r->Name && f->IsMask == r->IsMask && f->PosX == r->PosX && f->PosY == r->PosY &&
        f->StoredWidth == r->StoredWidth && f->StoredHeight == r->StoredHeight)
      ++next;
  }
  IE_FUZZ_CHECK(next == layers.size());
  ie::TIEBitmap merged;
  if (layers.empty() || !ie::IEMergeLayers(layers, params.Width(), params.Height(), merged)) return;
  IE_FUZZ_CHECK(merged.Width() == params.Width() && merged.Height() == params.Height() &&
                merged.PixelFormat() == ie::ie24RGB && merged.HasAlphaChannel());
}

}  // namespace

IE_FUZZ_HARNESS(psd, FuzzPsd);
