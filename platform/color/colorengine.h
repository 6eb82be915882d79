// The colour engine: ICC profiles opened from memory and transforms between two of them, over
// LittleCMS 2. Only this layer includes LittleCMS.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vcl {

// Pixel layouts of the rows a transform reads and writes; every one is read and written by LittleCMS
// itself, without a pass of its own over the row.
enum class TCMSLayout : uint8_t {
  RGB8,           // red, green, blue bytes
  BGR8,           // blue, green, red bytes
  CMYK8Inverted,  // cyan, magenta, yellow, black bytes, 255 = no ink
  CMYK8Ink6,      // ink bytes (255 = full ink), then two bytes the transform leaves alone
  Lab8,           // L 0..255 for 0..100, a and b signed bytes
  Gray8,
  Gray16,         // machine order
  RGB16,          // machine order
  RGB16Swapped,   // the other byte order
  YCbCr8,
  LabDouble,      // L* 0..100, a* and b* as doubles, relative to the D50 white (a transform's input only)
};

// Bytes of one pixel in a layout.
size_t CMSLayoutBytes(TCMSLayout Layout);

class TCMSProfile {
 public:
  // Null when the engine cannot read the profile's header and tag directory.
  static std::unique_ptr<TCMSProfile> Open(const void* Data, size_t Size);
  // CIE L*a*b* of the D50 white, for rows of LabDouble.
  static std::unique_ptr<TCMSProfile> Lab();
  ~TCMSProfile();
  TCMSProfile(const TCMSProfile&) = delete;
  TCMSProfile& operator=(const TCMSProfile&) = delete;

 private:
  friend class TCMSTransform;
  explicit TCMSProfile(void* Handle) : fHandle(Handle) {}
  void* fHandle;
};

// A perceptual transform from one profile to another; it does not keep the profiles.
class TCMSTransform {
 public:
  // Null when the engine cannot join the two profiles for these layouts (a profile whose colour space
  // does not match its layout, a tag that does not read, ...).
  static std::unique_ptr<TCMSTransform> Create(const TCMSProfile& Input, TCMSLayout InputLayout,
                                               const TCMSProfile& Output, TCMSLayout OutputLayout);
  ~TCMSTransform();
  TCMSTransform(const TCMSTransform&) = delete;
  TCMSTransform& operator=(const TCMSTransform&) = delete;

  // Converts Count pixels; Input and Output may be the same row when both layouts have the same size.
  void Run(const void* Input, void* Output, uint32_t Count) const;

 private:
  explicit TCMSTransform(void* Handle) : fHandle(Handle) {}
  void* fHandle;
};

// Moves Count L*a*b* values (three doubles each) relative to the white of chromaticity (WhiteX, WhiteY) to the
// same colours relative to the D50 white, by the Bradford adaptation.
void CMSAdaptLabToD50(double WhiteX, double WhiteY, double* Lab, size_t Count);

// A transfer curve as the ICC parametric curve of type 4: Y = (A X + B)^G for X >= D, Y = C X below it, which
// is how sRGB and the video standards state theirs.
struct TCMSTransfer {
  double G, A, B, C, D;
};

// The bytes of an RGB display profile made from chromaticities (x and y of red, green, blue and the white
// point) and one transfer curve for the three channels, described by Description; empty when the engine cannot
// make it (chromaticities that span no gamut among them).
std::vector<uint8_t> CMSMakeRGBProfile(const double (&Chromaticities)[8], const TCMSTransfer& Transfer,
                                       const char* Description);

}  // namespace vcl
