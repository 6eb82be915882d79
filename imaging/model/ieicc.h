// An ICC colour profile: the profile bytes exactly as a file stores them and what their header says.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/classes.h"

namespace vcl {
class TStream;
}

namespace ie {

// The profiles this system carries itself; their bytes come with the colour engine.
enum TIEICCBuiltIn : uint8_t { iebiNone, iebisRGB, iebiAdobeRGB1998, iebiCMYK };

class TIEICC : public vcl::TObject {
 public:
  TIEICC() = default;

  // Each load first clears the object, then keeps a copy of the bytes and reads the header.
  void LoadFromBuffer(const void* Buffer, size_t BufferLen);
  // With StandardICC the whole stream is the profile; otherwise a 32-bit little-endian length comes
  // first. A length that the stream cannot hold leaves the object empty.
  void LoadFromStream(vcl::TStream* Stream, bool StandardICC);
  void LoadFromFile(const std::string& FileName);  // raises the stream's open error
  void Assign(const TIEICC* Source);
  void Clear();

  void Assign_sRGBProfile() { AssignBuiltIn(iebisRGB); }
  void Assign_AdobeRGB1998() { AssignBuiltIn(iebiAdobeRGB1998); }
  void Assign_CMYKProfile() { AssignBuiltIn(iebiCMYK); }
  TIEICCBuiltIn BuiltIn() const { return fBuiltIn; }

  // True for a well-formed profile: at least a header, whose size field matches the bytes and which
  // carries the "acsp" signature.
  bool IsValid() const;
  // True when there is no profile at all (no bytes and no built-in profile).
  bool IsEmpty() const { return fRaw.empty() && fBuiltIn == iebiNone; }
  // Pixels were already converted through this profile (set by the colour transforms; loading clears it).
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

 private:
  void AssignBuiltIn(TIEICCBuiltIn Which);
  void ReadHeader();
  void ReadTextTag(const std::string& Signature, size_t Offset, size_t Size);

  std::vector<uint8_t> fRaw;
  TIEICCBuiltIn fBuiltIn = iebiNone;
  bool fApplied = false;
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
