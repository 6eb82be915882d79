/*
 * Keeps the settings in one function-local static that owns a Values; views made by the default
 * constructor own none and reach it through v().
 */
#include "imaging/model/iesettings.h"

namespace ie {

TIEGlobalSettings::TIEGlobalSettings() = default;
TIEGlobalSettings::TIEGlobalSettings(bool authoritative) {
  if (authoritative) fOwn = std::make_unique<Values>();
}
TIEGlobalSettings::~TIEGlobalSettings() = default;

TIEGlobalSettings::Values& TIEGlobalSettings::v() const {
  return fOwn ? *fOwn : *IEGlobalSettings().fOwn;
}

void TIEGlobalSettings::ResetToDefaults() {
  Values& values = v();
  // Moved out first, because assigning a fresh Values would destroy the registry.
  std::unique_ptr<vcl::TObject> formats = std::move(values.FileFormats);
  values = Values();
  values.FileFormats = std::move(formats);
}

TIEGlobalSettings& IEGlobalSettings() {
  static TIEGlobalSettings settings(true);
  return settings;
}

}  // namespace ie
