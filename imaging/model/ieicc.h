// ICC colour profiles (the profile bytes exactly as a file stores them, what their header says, and a
// cached transform to a second profile) and the row colour converter the readers call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/model/iedefs.h"
#include "platform/core/classes.h"

namespace vcl {
class TStream;
class TCMSProfile;
class TCMSTransform;
struct TEmbeddedData;
}  // namespace vcl

namespace ie {

class TIEBitmap;
class TIOParams;

// Colour spaces of a row.
enum TIECMSColorSpace : uint8_t {
  iecmsRGB,       // red, green, blue bytes
  iecmsBGR,       // blue, green, red bytes (the ie24RGB row)
  iecmsCMYK,      // inverted ink bytes, 255 = no ink (the ieCMYK row)
  iecmsCMYK6,     // ink bytes, 255 = full ink, then 2 bytes not converted
  iecmsCIELab,    // the ieCIELab row
  iecmsGray8,
  iecmsGray16,    // little-endian
  iecmsRGB48,     // 16-bit red, green, blue, little-endian
  iecmsRGB48_SE,  // 16-bit red, green, blue, big-endian
  iecmsYCBCR,     // Y, Cb, Cr bytes
};
constexpr int IECMSColorSpaceCount = 10;
// Bytes of one pixel of each colour space.
constexpr int IECMSBytesPerPixel[IECMSColorSpaceCount] = {3, 3, 4, 6, 3, 1, 2, 6, 6, 3};

// Converts one row of ImageWidth pixels from one colour space to another. OutputScanline holds room for
// the row in the output space; InputScanline may be changed (iecmsCMYK6). IOParams may be null.
using TIEConvertColorFunction = void (*)(void* InputScanline, TIECMSColorSpace InputColorSpace,
                                         void* OutputScanline, TIECMSColorSpace OutputColorSpace,
                                         int32_t ImageWidth, TIOParams* IOParams);

// The default row converter (the global setting ConvertColorFunction): through the parameters' input
// profile when colour management is on (EnableCMS) and the profile suits the row, else by fixed formulas.
// Pairs without a formula leave the output row untouched.
void DefaultConvertColor(void* InputScanline, TIECMSColorSpace InputColorSpace, void* OutputScanline,
                         TIECMSColorSpace OutputColorSpace, int32_t ImageWidth, TIOParams* IOParams);

class TIEICC : public vcl::TObject {
 public:
  TIEICC();
  ~TIEICC() override;
  TIEICC(const TIEICC&) = delete;
  TIEICC& operator=(const TIEICC&) = delete;

  // Each load first clears the object, then keeps a copy of the bytes, opens the profile in the colour
  // engine and reads the header.
  void LoadFromBuffer(const void* Buffer, size_t BufferLen);
  // With StandardICC the whole stream is the profile; otherwise a 32-bit little-endian length comes
  // first. A length that the stream cannot hold leaves the object empty.
  void LoadFromStream(vcl::TStream* Stream, bool StandardICC);
  void LoadFromFile(const std::string& FileName);  // raises the stream's open error
  // Writes the 32-bit little-endian length first unless StandardICC, then the bytes.
  void SaveToStream(vcl::TStream* Stream, bool StandardICC) const;
  void SaveToFile(const std::string& FileName) const;  // raises the stream's create error
  void Assign(const TIEICC* Source);
  void Clear();

  // The built-in profiles: sRGB, Adobe RGB (1998) and a CMYK output profile for coated offset printing.
  void Assign_sRGBProfile();
  void Assign_AdobeRGB1998();
  void Assign_CMYKProfile();
  // These only clear the object: it stays empty and not valid.
  void Assign_LabProfile(double WhitePoint_x, double WhitePoint_y, double WhitePoint_Y_) { Clear(); }
  void Assign_LabProfileFromTemp(int TempK) { Clear(); }
  void Assign_LabProfileD50() { Clear(); }
  void Assign_XYZProfile() { Clear(); }

  // True when the colour engine opened the profile and its tag directory lies inside the bytes; only a
  // valid profile takes part in transforms.
  bool IsValid() const { return fProfile != nullptr; }
  bool IsEmpty() const { return fRaw.empty(); }
  // Pixels were already converted through this profile: set when a transform of it is freed.
  bool IsApplied() const { return fApplied; }

  const uint8_t* Raw() const { return fRaw.empty() ? nullptr : fRaw.data(); }
  size_t RawLength() const { return fRaw.size(); }

  // Header fields (empty or 0 unless the profile is longer than its 128-byte header).
  uint32_t ProfileSize() const { return fProfileSize; }
  const std::string& CMMType() const { return fCMMType; }
  uint32_t ProfileVersion() const { return fVersion; }  // e.g. 0x02100000 for 2.1
  const std::string& DeviceClass() const { return fDeviceClass; }  // "mntr", "prtr", "scnr" ...
  const std::string& InputColorSpace() const { return fInputColorSpace; }  // "RGB ", "CMYK", "GRAY" ...
  const std::string& OutputColorSpace() const { return fOutputColorSpace; }  // connection space, "XYZ "
  uint32_t RenderingIntent() const { return fRenderingIntent; }
  const std::string& Description() const { return fDescription; }
  const std::string& Copyright() const { return fCopyright; }

  // The transform from this profile to Destination for rows of the two colour spaces, kept for the next
  // call while the destination, the spaces, Intent and Flags stay the same. Intent and Flags are only
  // recorded: transforms are perceptual. False when either profile is not valid or the engine cannot
  // join them for these spaces.
  bool InitTransform(const TIEICC* Destination, TIECMSColorSpace InputFormat, TIECMSColorSpace OutputFormat,
                     int Intent, int Flags);
  // Frees the transform; freeing one marks the profile applied.
  void FreeTransform();
  bool IsTransforming() const { return fTransform != nullptr; }
  const vcl::TCMSTransform* MSTransform() const { return fTransform.get(); }
  // Converts one row from this profile to Destination (in place when both buffers are the same).
  bool Transform(const TIEICC* Destination, TIECMSColorSpace InputFormat, TIECMSColorSpace OutputFormat,
                 int Intent, int Flags, const void* InputBuffer, void* OutputBuffer, int ImageWidth);
  // Gives DestinationBitmap the size of SourceBitmap (in its own pixel format) and converts every row,
  // stopping at the first that fails. False as well when a bitmap's rows cannot hold the colour space.
  bool Apply(TIEBitmap* SourceBitmap, TIECMSColorSpace SourceFormat, TIEBitmap* DestinationBitmap,
             TIECMSColorSpace DestinationFormat, const TIEICC* DestinationProfile, int Intent, int Flags);
  // The same on the rows of one bitmap.
  bool Apply2(TIEBitmap* Bitmap, TIECMSColorSpace SourceFormat, TIECMSColorSpace DestinationFormat,
              const TIEICC* DestinationProfile, int Intent, int Flags);
  // Converts the whole bitmap (ie8g, ie16g, ie24RGB, ieCMYK, ie48RGB, ieCIELab) to DestPixelFormat (one
  // of the same) through DestProfile; it keeps its alpha channel and parameters. The transform is freed
  // afterwards, so the profile is then applied.
  bool ConvertBitmap(TIEBitmap* Bitmap, TIEPixelFormat DestPixelFormat, const TIEICC* DestProfile);
  // Whether the profile's data colour space suits rows of InputFormat (always, without a header).
  bool CheckTransform(TIECMSColorSpace InputFormat) const;

 private:
  void LoadBytes(std::vector<uint8_t> Bytes);
  void AssignEmbedded(const vcl::TEmbeddedData& Data);
  bool ReadHeader();
  void ReadTextTag(const std::string& Signature, size_t Offset, size_t Size);

  std::vector<uint8_t> fRaw;
  std::unique_ptr<vcl::TCMSProfile> fProfile;
  uint64_t fLoadId = 0;  // tells loads apart, so that a cached transform notices a reloaded destination
  bool fApplied = false;

  std::unique_ptr<vcl::TCMSTransform> fTransform;
  TIECMSColorSpace fInputFormat = iecmsRGB, fOutputFormat = iecmsRGB;
  const TIEICC* fDestination = nullptr;
  uint64_t fDestinationLoadId = 0;
  int fIntent = 0, fFlags = 0;

  uint32_t fProfileSize = 0;
  std::string fCMMType;
  uint32_t fVersion = 0;
  std::string fDeviceClass;
  std::string fInputColorSpace;
  std::string fOutputColorSpace;
  uint32_t fRenderingIntent = 0;
  std::string fDescription;
  std::string fCopyright;
};

}  // namespace ie
