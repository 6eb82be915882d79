#include "platform/controls/controls.h"

#include <algorithm>

#include "platform/core/sysutils.h"

namespace vcl {

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}

TControl::~TControl() { SetParent(nullptr); }

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  AWidth = std::max(AWidth, 0);
  AHeight = std::max(AHeight, 0);
  if (ALeft == fLeft && ATop == fTop && AWidth == fWidth && AHeight == fHeight) return;
  fLeft = ALeft;
  fTop = ATop;
  fWidth = AWidth;
  fHeight = AHeight;
  Invalidate();
}

void TControl::SetParent(TWinControl* AParent) {
  if (AParent == fParent) return;
  if (fParent) std::erase(fParent->fControls, this);
  fParent = AParent;
  if (fParent) fParent->fControls.push_back(this);
  Invalidate();
}

void TControl::SetVisible(bool Value) {
  if (Value == fVisible) return;
  fVisible = Value;
  Invalidate();
}

void TControl::Invalidate() {
  if (fHandle)
    fHandle->Invalidate();
  else if (fParent)
    fParent->Invalidate();
}

TWinControl::~TWinControl() {
  while (!fControls.empty()) fControls.back()->SetParent(nullptr);
}

TControl* TWinControl::Controls(int Index) const {
  if (Index < 0 || Index >= ControlCount()) throw EListError(Index);
  return fControls[static_cast<size_t>(Index)];
}

TImage::TImage(TComponent* AOwner) : TControl(AOwner), fPicture(std::make_unique<TPicture>()) {
  SetBounds(0, 0, 105, 105);
  fPicture->OnChange = [this](TObject*) { PictureChanged(); };
}

void TImage::SetAutoSize(bool Value) {
  fAutoSize = Value;
  FitToPicture();
}

int TImage::AddPictureChangeHandler(TPictureChangeHandler Handler) {
  fPictureHandlers.emplace_back(fNextHandle, std::move(Handler));
  return fNextHandle++;
}

void TImage::RemovePictureChangeHandler(int Handle) {
  std::erase_if(fPictureHandlers, [Handle](const auto& h) { return h.first == Handle; });
}

void TImage::PictureChanged() {
  FitToPicture();
  Invalidate();
  // Handlers may add or remove handlers: each one still registered is called with a copy of itself.
  std::vector<int> handles;
  for (const auto& h : fPictureHandlers) handles.push_back(h.first);
  for (int handle : handles) {
    auto it = std::find_if(fPictureHandlers.begin(), fPictureHandlers.end(),
                           [handle](const auto& h) { return h.first == handle; });
    if (it == fPictureHandlers.end()) continue;
    const TPictureChangeHandler handler = it->second;
    handler();
  }
}

void TImage::FitToPicture() {
  if (fAutoSize && fPicture->Width() > 0 && fPicture->Height() > 0)
    SetBounds(Left(), Top(), fPicture->Width(), fPicture->Height());
}

}  // namespace vcl
