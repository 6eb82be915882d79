// The one process-wide settings object. Every setting lives in the authoritative instance returned by
// IEGlobalSettings(); any other TIEGlobalSettings answers (and stores) every property through it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "imaging/model/iedefs.h"
#include "imaging/model/ieicc.h"
#include "platform/core/classes.h"

namespace ie {

enum TIEImagingEngine : uint8_t { ieenAuto, ieenNative, ieenDLL, ieenWIC, ieenLegacy, ieenNone };
enum TIOJPEGDctMethod : uint8_t { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
enum TIOJPEGScale : uint8_t { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };
enum TIEDicomRange : uint8_t { iedrAdjust, iedrSetBlackWhite };
// How a DICOM grey picture without a usable window gets one (the stated range, the bits stored, its pixels).
enum TIEDicomWindowingStrategy : uint8_t { iewsUseProvidedPixelRanges, iewsCalculateFromBitsStored,
                                           iewsCalculateFromActualPixels };
enum TIERAWEmbeddedJpegLoading : uint8_t { ierlDefault, ierlScaled };
enum TIERAWInterpolation : uint8_t { ieRAWInterpolationNone, ieRAWInterpolationLinear, ieRAWInterpolationVNG,
                                     ieRAWInterpolationPPG, ieRAWInterpolationAHD };
enum TIEEXIFMakerNotesHandling : uint8_t { iemhDisabled, iemhMaintainRawOnly, iemhDecodeOrMaintainRaw,
                                           iemhDecodeOrDiscardRaw };
enum TIEEXIFInteroperabilityIndexUsage : uint8_t { ieiiIgnore, ieiiApplyOnly, ieiiApplyAndReset };

// One setting, which loads on other threads may read while the application changes it: a plain value is
// atomic, a text is kept under a lock. It converts to and from its value, so that it reads like one.
template <class T, bool = std::is_trivially_copyable_v<T>>
class TIESetting {
 public:
  TIESetting(T Value = T()) : fValue(Value) {}
  TIESetting(const TIESetting& Other) : fValue(Other.Get()) {}
  TIESetting& operator=(const TIESetting& Other) { return *this = Other.Get(); }
  TIESetting& operator=(T Value) {
    fValue.store(Value, std::memory_order_relaxed);
    return *this;
  }
  T Get() const { return fValue.load(std::memory_order_relaxed); }
  operator T() const { return Get(); }

 private:
  std::atomic<T> fValue;
};

template <class T>
class TIESetting<T, false> {
 public:
  TIESetting(T Value = T()) : fValue(std::move(Value)) {}
  TIESetting(const TIESetting& Other) : fValue(Other.Get()) {}
  TIESetting& operator=(const TIESetting& Other) { return *this = Other.Get(); }
  TIESetting& operator=(T Value) {
    const std::lock_guard lock(fLock);
    fValue = std::move(Value);
    return *this;
  }
  T Get() const {
    const std::lock_guard lock(fLock);
    return fValue;
  }
  operator T() const { return Get(); }

 private:
  mutable std::mutex fLock;
  T fValue;
};

// Defaults of the parameters record that are process-wide (JPEG quality, RAW options and the like).
struct TIOParamDefaults {
  TIESetting<bool> EnableAdjustOrientation = false;
  TIESetting<int> JPEG_Quality = 80;
  TIESetting<TIOJPEGDctMethod> JPEG_DCTMethod = ioJPEG_ISLOW;
  TIESetting<TIOJPEGScale> JPEG_Scale = ioJPEG_FULLSIZE;
  TIESetting<bool> PSD_LoadLayers = false;
  TIESetting<TIEDicomRange> DICOM_Range = iedrAdjust;
  TIESetting<bool> RAW_HalfSize = false;
  TIESetting<bool> RAW_AutoAdjustColors = false;
  TIESetting<bool> RAW_GetEmbeddedJpeg = false;
  TIESetting<int> RAW_EmbeddedJpegMinWidth = 800;
  TIESetting<int> RAW_EmbeddedJpegMinHeight = 800;
  TIESetting<TIERAWEmbeddedJpegLoading> RAW_EmbeddedJpegLoading = ierlDefault;
  TIESetting<TIERAWInterpolation> RAW_Interpolation = ieRAWInterpolationLinear;
  TIESetting<bool> RAW_QuickInterpolate = true;
  TIESetting<bool> RAW_UseAutoWB = false;
  TIESetting<bool> RAW_UseCameraWB = false;
};

// X-macro list of the settings: type, name, default.
#define IE_GLOBAL_SETTINGS(X)                                                                    \
  X(int64_t, DefMinFileSize, -1)       /* bytes of pixels above which a temporary file is used */ \
  X(bool, AutoLocateOnDisk, true)      /* fall back to a temporary file when memory fails */      \
  X(bool, AutoFragmentBitmap, true)    /* split large pixel blocks into fragments */              \
  X(std::string, TempPath, "")         /* folder of temporary files; empty: the system's */       \
  X(int, SystemColors, 32)             /* bits per pixel of the screen */                         \
  X(int, RedToGrayCoef, 21)                                                                       \
  X(int, GreenToGrayCoef, 71)                                                                     \
  X(int, BlueToGrayCoef, 8)                                                                       \
  X(bool, UseCMYKProfile, true)                                                                   \
  X(int, ColorReductionAlgorithm, -1)                                                             \
  X(int, ColorReductionQuality, -1)                                                               \
  X(bool, EnableCMS, false)                                                                       \
  X(TIEConvertColorFunction, ConvertColorFunction, DefaultConvertColor) /* every reader's row converter */ \
  X(int, DefaultDpiX, 300)                                                                        \
  X(int, DefaultDpiY, 300)                                                                        \
  X(int, ThumbnailSize, 250)                                                                      \
  X(bool, UseRelativeStreams, false)                                                              \
  X(std::string, WICFileTypes, "")     /* masks of extra formats; "-" turns those tests off */    \
  X(TIEImagingEngine, JPEGEngine, ieenNative)                                                     \
  X(TIEImagingEngine, PNGEngine, ieenNative)                                                      \
  X(TIEImagingEngine, JPEG2000Engine, ieenNative)                                                 \
  X(int, JPEG2000Threads, 0)           /* decoder threads; 0: the machine's cores */              \
  X(int64_t, JPEG2000MemoryBudget, 0)  /* bytes of decoded samples at once; 0: physical memory / 4 */ \
  X(TIEImagingEngine, CameraRawEngine, ieenNone)                                                  \
  X(int, ObjectsTIFFTag, 40101)                                                                   \
  X(TIEEXIFMakerNotesHandling, EXIFMakerNotesHandling, iemhDecodeOrMaintainRaw)                   \
  X(TIEEXIFInteroperabilityIndexUsage, EXIFInteroperabilityIndexUsage, ieiiApplyOnly)             \
  X(bool, UseGDIPlus, true)                                                                       \
  X(int32_t, EMFBackgroundColor, 0x1FFFFFFF)                                                      \
  X(int, MaxImageEMFSize, 8000)                                                                   \
  X(int64_t, MaxImageEMFMatrixSize, 64000000)                                                     \
  X(int64_t, MaxLoadPixels, int64_t{1} << 30) /* pixels one load may hold at once; 0: no limit */ \
  X(double, DisplayExposure, 0)        /* stops applied to linear-light pictures before display */ \
  X(bool, DICOMKeepMainImageTag, false) /* parse on past the main pixel data, keeping it as a tag */ \
  X(TIEDicomWindowingStrategy, DICOMWindowingStrategy, iewsUseProvidedPixelRanges)

class TIEGlobalSettings : public vcl::TObject {
 public:
  struct Values {
#define IE_SETTING_FIELD(type, name, def) TIESetting<type> name = type(def);
    IE_GLOBAL_SETTINGS(IE_SETTING_FIELD)
#undef IE_SETTING_FIELD
    TIOParamDefaults IOParamDefaults;
    // The file-format registry; owned here, its type is known to the input front only.
    std::unique_ptr<vcl::TObject> FileFormats;
  };

  TIEGlobalSettings();  // a non-authoritative view of the authoritative settings
  ~TIEGlobalSettings() override;

#define IE_SETTING_ACCESSORS(type, name, def) \
  type name() const { return v().name.Get(); } \
  void Set##name(type value) { v().name = std::move(value); }
  IE_GLOBAL_SETTINGS(IE_SETTING_ACCESSORS)
#undef IE_SETTING_ACCESSORS

  TIOParamDefaults& IOParamDefaults() { return v().IOParamDefaults; }
  std::unique_ptr<vcl::TObject>& FileFormatsSlot() { return v().FileFormats; }

  // Puts every setting back to its default (the registry stays).
  void ResetToDefaults();

  bool IsAuthoritative() const { return fOwn != nullptr; }

 private:
  friend TIEGlobalSettings& IEGlobalSettings();
  explicit TIEGlobalSettings(bool authoritative);
  Values& v() const;
  std::unique_ptr<Values> fOwn;
};

// The authoritative settings object, created with its defaults on first use.
TIEGlobalSettings& IEGlobalSettings();

}  // namespace ie
