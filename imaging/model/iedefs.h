// Enumerations, pixel records and small shared types of the image model.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/sets.h"

namespace ie {

// Number of a picture file format; 0 means none.
using TIOFileType = int32_t;
constexpr TIOFileType iftNone = 0, iftTIFF = 1, iftGIF = 2, iftJPEG = 3, iftPCX = 4, iftBMP = 5, iftICO = 6,
                      iftCUR = 7, iftPNG = 8, iftWMF = 9, iftEMF = 10, iftTGA = 11, iftPXM = 12, iftJP2 = 13,
                      iftJ2K = 14, iftAVI = 15, iftWBMP = 16, iftPS = 17, iftPDF = 18, iftDCX = 19, iftRAW = 20,
                      iftBMPRAW = 21, iftWMV = 22, iftMPEG = 23, iftPSD = 24, iftIEV = 25, iftLayers = 26,
                      iftALL = 27, iftDICOM = 28, iftHDP = 29, iftSVG = 31, iftDDS = 32, iftHEIF = 33,
                      iftWEBP = 34, iftAVIF = 35, iftJXL = 36, iftWIC = 99, iftZIP = 8292;
constexpr TIOFileType iftQOI = 40, iftFarbfeld = 41, iftEXR = 42, iftHDR = 43;
constexpr TIOFileType iftJPEGLS = 50;

enum TIEPixelFormat : uint8_t {
  ieNull, ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB
};
using TIEPixelFormats = vcl::Set<TIEPixelFormat>;
constexpr int IEPixelFormatCount = 11;

// Bits per pixel and channels of every pixel format, indexed by the format.
constexpr int IEBitsPerPixel[IEPixelFormatCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
constexpr int IEChannelsPerPixel[IEPixelFormatCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

const char* IEPixelFormatName(TIEPixelFormat f);


#pragma pack(push, 1)
struct TRGB {
  uint8_t b, g, r;
  bool operator==(const TRGB&) const = default;
};
struct TRGBA {
  uint8_t b, g, r, a;
  bool operator==(const TRGBA&) const = default;
};
struct TRGB48 {
  uint16_t r, g, b;
  bool operator==(const TRGB48&) const = default;
};
// Ink amounts stored inverted: 255 means no ink.
struct TCMYK {
  uint8_t c, m, y, k;
  bool operator==(const TCMYK&) const = default;
};
// l is L* x 2.55; a and b are signed.
struct TCIELab {
  uint8_t l;
  int8_t a, b;
  bool operator==(const TCIELab&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3 && sizeof(TRGBA) == 4 && sizeof(TRGB48) == 6 && sizeof(TCMYK) == 4 &&
              sizeof(TCIELab) == 3);

constexpr TRGB CreateRGB(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }

using TIEArrayOfTRGB = std::vector<TRGB>;

enum TIEBitmapOrigin : uint8_t { ieboBOTTOMLEFT, ieboTOPLEFT };
enum TIELocation : uint8_t { ieMemory, ieFile, ieTBitmap };
enum TIEMemoryAllocator : uint8_t { iemaVCL, iemaSystem, iemaAuto };
enum TIEAlphaLocation : uint8_t { iaAlphaChannel, iaRGBA };
enum TIEDitherMethod : uint8_t { ieOrdered, ieThreshold, ieDithering };
enum TIEDataAccessItem : uint8_t { iedRead, iedWrite };
using TIEDataAccess = vcl::Set<TIEDataAccessItem>;
// Scoped, so that the two Resize overloads of TIEBitmap stay apart.
enum class TIEHAlign : uint8_t { iehLeft, iehCenter, iehRight };
enum class TIEVAlign : uint8_t { ievTop, ievCenter, ievBottom };
using enum TIEHAlign;
using enum TIEVAlign;

}  // namespace ie
