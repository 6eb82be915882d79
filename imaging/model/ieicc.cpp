/*
 * Holds one colour profile as raw bytes, reads its header and tag texts, and converts pixels from
 * it to a destination profile. The loading methods clear the object and, once they have the bytes,
 * pass them to LoadBytes, which opens the engine's profile only if ReadHeader accepts them. Pixel
 * work goes through InitTransform, which keeps the last transform and reuses it while the
 * arguments and the destination's load number stay the same. Apply, Apply2 and ConvertBitmap feed
 * bitmap rows to Transform one at a time. Failures in loading leave an invalid profile, and
 * failures in converting return false.
 */
#include "imaging/model/ieicc.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "imaging/model/iebitmap.h"
#include "imaging/model/iecolor.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iesettings.h"
#include "platform/color/builtin_profiles.h"
#include "platform/color/colorengine.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {

// The 16-bit colour spaces are little-endian, the engine's 16-bit layouts in machine order.
static_assert(std::endian::native == std::endian::little);

namespace {

// ICC header layout: size at 0, CMM at 4, version at 8, device class at 12, data colour space at 16,
// connection space at 20, "acsp" at 36, rendering intent at 64; the tag table follows at 128 (count,
// then 12-byte entries of signature, offset, size).
constexpr size_t kHeaderSize = 128;
constexpr size_t kTagTable = 132;
constexpr size_t kTagEntrySize = 12;
// Exactly 1000 tags are accepted; a larger count makes ReadHeader fail.
constexpr uint32_t kMaxTags = 1000;
// A "desc" or "cprt" tag of this size or more is passed over without making the profile invalid.
constexpr size_t kMaxTextTagSize = 1000;

// Needs four readable bytes, most significant first: 00 00 02 0C gives 2 x 256 + 12 = 524.
uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The explicit length keeps padding spaces, which CheckTransform relies on when it compares with
// "Lab " or "RGB ".
std::string Chars4(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 4); }

// Every colour space runs in its own layout: the engine reads and writes each of them itself.
constexpr vcl::TCMSLayout kLayout[IECMSColorSpaceCount] = {
    vcl::TCMSLayout::RGB8,  vcl::TCMSLayout::BGR8,   vcl::TCMSLayout::CMYK8Inverted, vcl::TCMSLayout::CMYK8Ink6,
    vcl::TCMSLayout::Lab8,  vcl::TCMSLayout::Gray8,  vcl::TCMSLayout::Gray16,        vcl::TCMSLayout::RGB16,
    vcl::TCMSLayout::RGB16Swapped, vcl::TCMSLayout::YCbCr8,
};

// Must pass before a colour space indexes kLayout or IECMSBytesPerPixel, as a cast can yield a
// value outside the tables.
bool KnownSpace(TIECMSColorSpace s) { return s < IECMSColorSpaceCount; }

// Shared by all profiles, so each load gets its own number from 1 up; 0 means nothing has been
// loaded since Clear.
std::atomic<uint64_t> gLoads{0};

// Whether every row of the bitmap holds Width pixels of the colour space.
bool RowsHold(TIEBitmap* Bitmap, TIECMSColorSpace Space) {
  // The product is taken in 64 bits, so a very wide bitmap cannot overflow it.
  return Bitmap->RowLen() >= int64_t{Bitmap->Width()} * IECMSBytesPerPixel[Space];
}

// The colour space of a pixel format's rows; false for formats without one.
bool SpaceOfFormat(TIEPixelFormat Format, TIECMSColorSpace& Space) {
  switch (Format) {
    case ie8g: Space = iecmsGray8; return true;
    case ie16g: Space = iecmsGray16; return true;
    case ie24RGB: Space = iecmsBGR; return true;
    case ieCMYK: Space = iecmsCMYK; return true;
    case ie48RGB: Space = iecmsRGB48; return true;
    case ieCIELab: Space = iecmsCIELab; return true;
    // Formats such as ie1g, ie8p, ie32f and ie32RGB end here with Space left unset, so callers
    // must test the result before using it.
    default: return false;
  }
}

}  // namespace

TIEICC::TIEICC() = default;
TIEICC::~TIEICC() = default;

void TIEICC::Clear() {
  // Reset directly and not through FreeTransform, which would set fApplied.
  fTransform.reset();
  fProfile.reset();
  fRaw.clear();
  fLoadId = 0;
  fApplied = false;
  fInputFormat = fOutputFormat = iecmsRGB;
  fDestination = nullptr;
  fDestinationLoadId = 0;
  fIntent = fFlags = 0;
  // With fRaw now empty this only blanks the header fields and texts.
  ReadHeader();
}

// Keeps the bytes and reads the header; the engine opens only a profile whose header and tag
// directory lie inside the bytes, so a truncated profile is never valid.
void TIEICC::LoadBytes(std::vector<uint8_t> Bytes) {
  // Callers run Clear first, because fProfile is assigned only for acceptable bytes and would
  // otherwise keep the earlier profile. Bytes that fail the checks stay in fRaw and still get a
  // load number.
  fRaw = std::move(Bytes);
  fLoadId = ++gLoads;
  if (ReadHeader() && fProfileSize <= fRaw.size()) fProfile = vcl::TCMSProfile::Open(fRaw.data(), fRaw.size());
}

void TIEICC::LoadFromBuffer(const void* Buffer, size_t BufferLen) {
  Clear();
  // The header's size field is 32 bits: nothing longer is a profile.
  if (!Buffer || BufferLen > std::numeric_limits<uint32_t>::max()) return;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  LoadBytes(std::vector<uint8_t>(p, p + BufferLen));
}

// With StandardICC the whole stream is the profile, read from position 0. Otherwise a four-byte
// little-endian length stands at the current position, as SaveToStream writes it: 0C 02 00 00
// announces 524 bytes. Any early return leaves the object cleared.
void TIEICC::LoadFromStream(vcl::TStream* Stream, bool StandardICC) {
  Clear();
  int64_t length;
  if (StandardICC) {
    Stream->SetPosition(0);
    length = Stream->Size();
  } else {
    uint8_t b[4];
    if (Stream->Read(b, 4) != 4) return;
    length = int64_t{b[0]} | (int64_t{b[1]} << 8) | (int64_t{b[2]} << 16) | (int64_t{b[3]} << 24);
  }
  // Checked before the buffer is allocated, so a length larger than the rest of the stream costs
  // no memory.
  if (length > Stream->Size() - Stream->Position() || length > std::numeric_limits<uint32_t>::max()) return;
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  if (Stream->Read(bytes.data(), length) != length) return;
  LoadBytes(std::move(bytes));
}

void TIEICC::LoadFromFile(const std::string& FileName) {
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  LoadFromStream(&file, true);
}

void TIEICC::SaveToStream(vcl::TStream* Stream, bool StandardICC) const {
  if (!StandardICC) {
    // An empty profile writes a length of 0 and no bytes, which LoadFromStream reads back as an
    // empty profile.
    const auto n = static_cast<uint32_t>(fRaw.size());
    const uint8_t b[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 24)};
    Stream->WriteBuffer(b, 4);
  }
  if (!fRaw.empty()) Stream->WriteBuffer(fRaw.data(), static_cast<int64_t>(fRaw.size()));
}

void TIEICC::SaveToFile(const std::string& FileName) const {
  vcl::TFileStream file(FileName, vcl::fmCreate);
  SaveToStream(&file, true);
}

void TIEICC::Assign(const TIEICC* Source) {
  // Clear would empty the very bytes to be copied if the source were this object.
  if (Source == this) return;
  Clear();
  // Only the bytes are taken over; they are parsed and opened anew, and no transform comes along.
  // A null or empty source leaves this object cleared.
  if (Source && !Source->fRaw.empty()) LoadBytes(Source->fRaw);
}

// A compressed profile is unpacked into a buffer of its known size.
void TIEICC::AssignEmbedded(const vcl::TEmbeddedData& Data) {
  Clear();
  // An unpacked size of 0 marks data stored uncompressed.
  if (Data.UnpackedSize == 0) {
    LoadBytes(std::vector<uint8_t>(Data.Data, Data.Data + Data.Size));
    return;
  }
  std::vector<uint8_t> bytes(Data.UnpackedSize);
  uLongf length = static_cast<uLongf>(bytes.size());
  // uncompress takes the buffer's capacity in length and returns the bytes written, so a shorter
  // result is refused as well as an error.
  if (uncompress(bytes.data(), &length, Data.Data, static_cast<uLong>(Data.Size)) == Z_OK && length == bytes.size())
    LoadBytes(std::move(bytes));
}

void TIEICC::Assign_sRGBProfile() { AssignEmbedded(vcl::kProfileSRGB); }
void TIEICC::Assign_AdobeRGB1998() { AssignEmbedded(vcl::kProfileAdobeRGB1998); }
void TIEICC::Assign_CMYKProfile() { AssignEmbedded(vcl::kProfileCMYK); }

// Reads the header fields and the "desc" and "cprt" texts. True when the tag directory and every tag
// lie inside the bytes.
bool TIEICC::ReadHeader() {
  // Everything is blanked first, then filled as far as the bytes allow: a false result can still
  // leave header fields, and texts of tags already passed, filled in.
  fProfileSize = fVersion = fRenderingIntent = 0;
  fCMMType.clear();
  fDeviceClass.clear();
  fInputColorSpace.clear();
  fOutputColorSpace.clear();
  fDescription.clear();
  fCopyright.clear();
  const size_t len = fRaw.size();
  if (len <= kHeaderSize) return false;
  const uint8_t* p = fRaw.data();
  fProfileSize = BE32(p);
  fCMMType = Chars4(p + 4);
  fVersion = BE32(p + 8);
  fDeviceClass = Chars4(p + 12);
  fInputColorSpace = Chars4(p + 16);
  fOutputColorSpace = Chars4(p + 20);
  fRenderingIntent = BE32(p + 64);
  // Between 129 and 131 bytes there is a header but no complete tag count.
  if (len < kTagTable) return false;
  const uint32_t count = BE32(p + kHeaderSize);
  if (count > kMaxTags) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = kTagTable + i * kTagEntrySize;
    // The subtraction cannot wrap, since each earlier entry was found to fit. With 150 bytes,
    // entry 0 at 132 has 18 left and passes; entry 1 at 144 has 6 and fails.
    if (len - entry < kTagEntrySize) return false;
    const uint64_t offset = BE32(p + entry + 4), size = BE32(p + entry + 8);
    // Both values are 64 bits wide, so the sum of two large 32-bit fields cannot wrap and slip
    // under len.
    if (offset + size > len) return false;
    const std::string sig = Chars4(p + entry);
    if ((sig == "desc" || sig == "cprt") && size < kMaxTextTagSize)
      ReadTextTag(sig, static_cast<size_t>(offset), static_cast<size_t>(size));
  }
  return true;
}

// "desc" and "cprt": a multi-localised "mluc" tag (its first record's big-endian UTF-16 text), else a
// NUL-terminated text after the tag's type (at byte 12 of a "desc" tag, byte 8 of a "cprt" tag).
void TIEICC::ReadTextTag(const std::string& Signature, size_t Offset, size_t Size) {
  const uint8_t* tag = fRaw.data() + Offset;
  std::string& target = Signature == "desc" ? fDescription : fCopyright;
  if (Size >= 4 && std::memcmp(tag, "mluc", 4) == 0) {
    // The first record ends at byte 28, so a shorter tag cannot hold the length and offset read
    // below.
    if (Size < 28) return;
    const uint64_t textLen = BE32(tag + 20), textOffset = BE32(tag + 24);
    // The length counts bytes and must be even, as it is halved into UTF-16 units: 10 bytes make 5
    // units. The offset counts from the start of the tag, and the text must end within the
    // profile's bytes.
    if (textLen % 2 || Offset + textOffset + textLen > fRaw.size()) return;
    target = vcl::Utf16ToUtf8(tag + textOffset, static_cast<size_t>(textLen / 2), true);
    return;
  }
  const size_t start = Signature == "desc" ? 12 : 8;
  if (Size <= start) return;
  const char* text = reinterpret_cast<const char*>(tag + start);
  // Stops at the first NUL or at the end of the tag, so a text without a terminator is still
  // bounded: a "desc" tag of 40 bytes yields at most 28.
  target.assign(text, strnlen(text, Size - start));
}

// ------------------------------------------------------------------------------------------ transforms

bool TIEICC::InitTransform(const TIEICC* Destination, TIECMSColorSpace InputFormat, TIECMSColorSpace OutputFormat,
                           int Intent, int Flags) {
  // The pointer alone is not enough, because the destination object may have loaded another
  // profile since; its load number tells. fDestination is not dereferenced: Destination is read
  // only once it equals the pointer kept with a live transform.
  if (fTransform && Destination == fDestination && Destination->fLoadId == fDestinationLoadId &&
      InputFormat == fInputFormat && OutputFormat == fOutputFormat && Intent == fIntent && Flags == fFlags)
    return true;
  // Released before the checks, so that a failed call leaves no transform from earlier arguments
  // behind.
  FreeTransform();
  if (!IsValid() || !Destination || !Destination->IsValid() || !KnownSpace(InputFormat) || !KnownSpace(OutputFormat))
    return false;
  fTransform = vcl::TCMSTransform::Create(*fProfile, kLayout[InputFormat], *Destination->fProfile,
                                          kLayout[OutputFormat]);
  if (!fTransform) return false;
  // The arguments are recorded only once a transform exists, so they describe the one being held.
  fDestination = Destination;
  fDestinationLoadId = Destination->fLoadId;
  fInputFormat = InputFormat;
  fOutputFormat = OutputFormat;
  fIntent = Intent;
  fFlags = Flags;
  return true;
}

void TIEICC::FreeTransform() {
  // Without a transform fApplied stays as it is; releasing one sets it, also when InitTransform
  // replaces a transform for new arguments.
  if (!fTransform) return;
  fTransform.reset();
  fApplied = true;
}

bool TIEICC::Transform(const TIEICC* Destination, TIECMSColorSpace InputFormat, TIECMSColorSpace OutputFormat,
                       int Intent, int Flags, const void* InputBuffer, void* OutputBuffer, int ImageWidth) {
  if (!InitTransform(Destination, InputFormat, OutputFormat, Intent, Flags)) return false;
  // A width of 0 succeeds without touching the buffers, but only after the transform could be set
  // up; a negative width fails.
  if (ImageWidth <= 0) return ImageWidth == 0;
  const auto count = static_cast<uint32_t>(ImageWidth);
  // From 3-byte BGR to 4-byte CMYK, for example, writing pixel 0 would cover byte 3, where pixel 1
  // begins. Equal sizes can share the buffer directly.
  if (InputBuffer == OutputBuffer && IECMSBytesPerPixel[InputFormat] != IECMSBytesPerPixel[OutputFormat]) {
    // In place between pixels of different sizes: the engine would write over pixels it has not read.
    std::vector<uint8_t> row(size_t{count} * IECMSBytesPerPixel[OutputFormat]);
    fTransform->Run(InputBuffer, row.data(), count);
    std::memcpy(OutputBuffer, row.data(), row.size());
  } else {
    fTransform->Run(InputBuffer, OutputBuffer, count);
  }
  return true;
}

bool TIEICC::Apply(TIEBitmap* SourceBitmap, TIECMSColorSpace SourceFormat, TIEBitmap* DestinationBitmap,
                   TIECMSColorSpace DestinationFormat, const TIEICC* DestinationProfile, int Intent, int Flags) {
  if (!SourceBitmap || !DestinationBitmap || !KnownSpace(SourceFormat) || !KnownSpace(DestinationFormat)) return false;
  const int width = SourceBitmap->Width(), height = SourceBitmap->Height();
  // The destination is reallocated only when its size differs, and keeps its pixel format. The row
  // check has to follow, since the row length depends on the new width.
  if ((DestinationBitmap->Width() != width || DestinationBitmap->Height() != height) &&
      !DestinationBitmap->Allocate(width, height, DestinationBitmap->PixelFormat()))
    return false;
  if (!RowsHold(SourceBitmap, SourceFormat) || !RowsHold(DestinationBitmap, DestinationFormat)) return false;
  // Done ahead of the loop so that unusable profiles fail even with no rows; the calls per row
  // then find the transform ready. It is kept afterwards for the next bitmap.
  bool ok = InitTransform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags);
  for (int y = 0; ok && y < height; ++y)
    ok = Transform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags, SourceBitmap->GetScanline(y),
                   DestinationBitmap->GetScanline(y), width);
  return ok;
}

// Converts inside the bitmap's own rows without changing its pixel format, so a row must be long
// enough for both spaces: 100 pixels from BGR to CMYK need 400 bytes, not 300.
bool TIEICC::Apply2(TIEBitmap* Bitmap, TIECMSColorSpace SourceFormat, TIECMSColorSpace DestinationFormat,
                    const TIEICC* DestinationProfile, int Intent, int Flags) {
  if (!Bitmap || !KnownSpace(SourceFormat) || !KnownSpace(DestinationFormat) || !RowsHold(Bitmap, SourceFormat) ||
      !RowsHold(Bitmap, DestinationFormat))
    return false;
  bool ok = InitTransform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags);
  for (int y = 0; ok && y < Bitmap->Height(); ++y) {
    void* row = Bitmap->GetScanline(y);
    ok = Transform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags, row, row, Bitmap->Width());
  }
  return ok;
}

// Unlike Apply2, this changes the pixel format, by converting into a second bitmap. The picture is
// replaced only after every row succeeded, so a failed conversion leaves the original in place.
bool TIEICC::ConvertBitmap(TIEBitmap* Bitmap, TIEPixelFormat DestPixelFormat, const TIEICC* DestProfile) {
  TIECMSColorSpace input, output;
  bool ok = Bitmap && SpaceOfFormat(Bitmap->PixelFormat(), input) && SpaceOfFormat(DestPixelFormat, output);
  if (ok) {
    TIEBitmap converted;
    ok = converted.Allocate(Bitmap->Width(), Bitmap->Height(), DestPixelFormat);
    for (int y = 0; ok && y < Bitmap->Height(); ++y)
      ok = Transform(DestProfile, input, output, 0, 0, Bitmap->GetScanline(y), converted.GetScanline(y),
                     Bitmap->Width());
    if (ok) Bitmap->AssignImage(&converted);
  }
  // Runs on success and failure alike, so no transform outlives the call.
  FreeTransform();
  return ok;
}

bool TIEICC::CheckTransform(TIECMSColorSpace InputFormat) const {
  // Without a readable header there is nothing to contradict the format, so the answer is true.
  if (fInputColorSpace.empty()) return true;
  const char* expected;
  switch (InputFormat) {
    case iecmsCMYK:
    case iecmsCMYK6: expected = "CMYK"; break;
    case iecmsCIELab: expected = "Lab "; break;
    case iecmsGray8:
    case iecmsGray16: expected = "GRAY"; break;
    case iecmsYCBCR: expected = "YCbr"; break;
    case iecmsRGB:
    case iecmsBGR:
    case iecmsRGB48:
    case iecmsRGB48_SE: expected = "RGB "; break;
    default: return false;
  }
  // Compares only the profile's data colour space; layouts that differ just in channel order or
  // depth, such as iecmsRGB and iecmsRGB48, get the same answer.
  return fInputColorSpace == expected;
}

}  // namespace ie
