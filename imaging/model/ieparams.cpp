/*
 * Keeps one picture's record of size, resolution, frame data, palette, profiles and metadata
 * consistent, and converts between TDateTime, calendar dates and EXIF date texts. A reset assigns
 * default-constructed base structs and drops the containers held by pointer; a copy assigns the
 * same structs and clones those containers. Fields that several formats share go through setters
 * that write their counterparts too, so the order of a setter call and a direct assignment
 * matters. The DICOM compression and frame time sit in fields and, once tags exist, in tag
 * elements that the getters consult first. EXIF blocks are parsed by a function installed at run
 * time.
 */
#include "imaging/model/ieparams.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "imaging/model/iebitmap.h"
#include "imaging/model/ieexception.h"
#include "imaging/model/ieicc.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {

namespace {

// Rounding (halves to the even neighbour) and truncation into an int; 0 when the value does not
// fit (NaN, infinite or out of range), which the resolution rules then repair.
int RoundToInt(double v) {
  // With the default rounding mode 2.5 gives 2 and 3.5 gives 4. The range is tested on the double,
  // before the cast, because casting an out-of-range double to int is undefined; NaN fails both
  // comparisons and so yields 0.
  double r = std::nearbyint(v);
  return r >= INT_MIN && r <= INT_MAX ? static_cast<int>(r) : 0;
}
int TruncToInt(double v) {
  double r = std::trunc(v);
  return r >= INT_MIN && r <= INT_MAX ? static_cast<int>(r) : 0;
}

// Serves getters and setters alike: the deduced reference is const for a const array and writable
// otherwise, so one bounds check covers both.
template <class Array>
auto& Indexed(Array& a, int Index) {
  // The sign is tested first, since a negative index cast to size_t would turn into a huge
  // positive number.
  if (Index < 0 || static_cast<size_t>(Index) >= a.size())
    throw EIEException(IEErrorText(IEERR_INDEX_OUT_OF_BOUNDS, Index));
  return a[static_cast<size_t>(Index)];
}

// --- calendar ---

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts the year from March, so that a leap day is the last day of its year and month lengths
  // need no leap case. January and February therefore belong to the year before.
  y -= m <= 2;
  // Eras are blocks of 400 years, or 146097 days. Subtracting 399 for negative years makes the
  // truncating division round down, which keeps yoe within 0..399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years. Day 0 becomes 719468, hence era
// 4, doe 135080, yoe 369, doy 306 and mp 10, which is January; the final step adds the year back
// for January and February and yields 1970-01-01.
void CivilFromDays(int64_t z, int& Year, int& Month, int& Day) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365: one per 1460 days, less the century
  // exceptions, with the last term holding the final day of the era in year 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  Year = static_cast<int>(yoe + era * 400 + (Month <= 2));
}

constexpr int64_t kUnixEpochDate = 25569;  // 1970-01-01 as TDateTime
constexpr int64_t kMinDate = -693593;      // 0001-01-01
constexpr int64_t kMaxDate = 2958465;      // 9999-12-31
constexpr int64_t kMsPerDay = 86400000;

bool DecodeChecked(TDateTime Value, int& Year, int& Month, int& Day, int& Hour, int& Minute, int& Second) {
  // Rejects NaN and infinities before the rounding and integer casts below, whose results would be
  // unspecified or undefined for them. The upper test is against kMaxDate + 1 so that times during
  // 9999-12-31 still pass.
  if (!std::isfinite(Value) || Value < kMinDate || Value >= kMaxDate + 1) return false;
  // Before 1899-12-30 the fraction still counts forward from midnight: -1.25 is 1899-12-29 06:00.
  double days = std::trunc(Value);
  // Rounding to milliseconds absorbs the binary error of the fraction, which could otherwise show
  // a whole second as the one before. The cap stops a time just short of midnight from rounding to
  // 86400000, which would decode as hour 24; it gives 23:59:59 instead.
  int64_t ms = std::min<int64_t>(std::llround(std::fabs(Value - days) * kMsPerDay), kMsPerDay - 1);
  CivilFromDays(static_cast<int64_t>(days) - kUnixEpochDate, Year, Month, Day);
  Hour = static_cast<int>(ms / 3600000);
  Minute = static_cast<int>(ms / 60000 % 60);
  Second = static_cast<int>(ms / 1000 % 60);
  return true;
}

// --- DICOM transfer syntaxes, in the order of TIEDicomCompression ---

constexpr const char* kTransferSyntaxes[] = {
    "1.2.840.10008.1.2",       "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.2",    "1.2.840.10008.1.2.5",
    "1.2.840.10008.1.2.4.70",  "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
    "1.2.840.10008.1.2.4.91",  "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.100"};
// DICOM_Compression casts an index into this table to the enum and SetDICOM_Compression indexes it
// by the enum, so a new enum member needs its entry at the same position. The assertion catches a
// differing count, but not a differing order.
static_assert(std::size(kTransferSyntaxes) == iedcMPEG + 1);

constexpr uint16_t kTransferSyntaxGroup = 0x0002, kTransferSyntaxElement = 0x0010;
constexpr uint16_t kFrameTimeGroup = 0x0018, kFrameTimeElement = 0x1063;

constexpr uint8_t kAPP1 = 0xE1, kAPP2 = 0xE2;

// The marker type alone is not enough, because APP1 segments also carry XMP packets. The length is
// checked first so that the comparison stays inside the marker's data.
bool IsEXIFMarker(const TIEMarkerList& List, int i) {
  return List.MarkerType(i) == kAPP1 && List.MarkerLength(i) >= 4 && std::memcmp(List.MarkerData(i), "Exif", 4) == 0;
}

// Stays null until IESetEXIFBlockReader installs a function; until then LoadEXIFFromBuffer returns
// false. The pointer spares this code a direct dependency on the reader.
TIEEXIFBlockReader gEXIFBlockReader = nullptr;

}  // namespace

// --- TDateTime helpers ---

bool TryEncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, TDateTime& Value) {
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Hour < 0 || Hour > 23 || Minute < 0 ||
      Minute > 59 || Second < 0 || Second > 59)
    return false;
  // Gregorian rule: 2000 is a leap year, 1900 is not. The bool below adds one day to February's
  // 28.
  bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  if (Day < 1 || Day > kDaysInMonth[Month - 1] + (Month == 2 && leap)) return false;
  double days = static_cast<double>(DaysFromCivil(Year, Month, Day) + kUnixEpochDate);
  double time = (Hour * 3600 + Minute * 60 + Second) / 86400.0;
  // In a TDateTime the fraction moves away from zero on both sides, so for a negative day the time
  // is subtracted. 1899-12-28 18:00 is day -2 with time 0.75 and becomes -2.75, which
  // DecodeChecked splits back the same way.
  Value = days >= 0 ? days + time : days - time;
  return true;
}

void DecodeDateTime(TDateTime Value, int& Year, int& Month, int& Day, int& Hour, int& Minute, int& Second) {
  // On failure the outputs become zeros, and month 0 and day 0 tell the caller that no date was
  // decoded.
  if (!DecodeChecked(Value, Year, Month, Day, Hour, Minute, Second)) Year = Month = Day = Hour = Minute = Second = 0;
}

TDateTime IEDate() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  TDateTime v = 0;
  // std::tm counts years from 1900 and months from 0, while TryEncodeDateTime expects calendar
  // numbers. The date is the local one, not UTC.
  TryEncodeDateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, 0, 0, 0, v);
  return v;
}

TDateTime EXIFDateTimeToDateTime(const std::string& Text) {
  // "yyyy:mm:dd hh:mm:ss" read by position; the separators are not checked.
  static constexpr struct { size_t pos, len; } kFields[] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
  // Ensures that the fixed positions below lie inside the text; characters after the nineteenth
  // are ignored.
  if (Text.size() < 19) return 0;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    const char* first = Text.data() + kFields[i].pos;
    const char* last = first + kFields[i].len;
    // Without this test from_chars would accept a field such as "-123" or stop early at a blank,
    // as in "5 ", and a malformed text could pass as a date.
    if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) return 0;
    std::from_chars(first, last, v[i]);
  }
  TDateTime result = 0;
  // Well-formed digits can still name no real date; "0000:00:00 00:00:00" fails on year 0 and
  // returns 0.
  return TryEncodeDateTime(v[0], v[1], v[2], v[3], v[4], v[5], result) ? result : 0;
}

std::string DateTimeToEXIFDateTime(TDateTime Value) {
  int y, mo, d, h, mi, s;
  // 0 stands for "no date" in both directions, so midnight of 1899-12-30 has no text form here.
  if (Value == 0 || !DecodeChecked(Value, y, mo, d, h, mi, s)) return {};
  return vcl::Format("%04d:%02d:%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
}

// --- TIOEXIFFields ---

void TIOEXIFFields::TrackEXIFTag(uint16_t Tag, bool Present) {
  auto it = std::find(fEXIF_Tags.begin(), fEXIF_Tags.end(), Tag);
  if (Present && it == fEXIF_Tags.end())
    fEXIF_Tags.push_back(Tag);
  else if (!Present && it != fEXIF_Tags.end())
    fEXIF_Tags.erase(it);
}

int TIOEXIFFields::GetEXIF_ISOSpeedRatings(int Index) const { return Indexed(fEXIF_ISOSpeedRatings, Index); }
void TIOEXIFFields::SetEXIF_ISOSpeedRatings(int Index, int Value) { Indexed(fEXIF_ISOSpeedRatings, Index) = Value; }
int TIOEXIFFields::GetEXIF_SubjectArea(int Index) const { return Indexed(fEXIF_SubjectArea, Index); }
void TIOEXIFFields::SetEXIF_SubjectArea(int Index, int Value) { Indexed(fEXIF_SubjectArea, Index) = Value; }
double TIOEXIFFields::GetEXIF_WhitePoint(int Index) const { return Indexed(fEXIF_WhitePoint, Index); }
void TIOEXIFFields::SetEXIF_WhitePoint(int Index, double Value) { Indexed(fEXIF_WhitePoint, Index) = Value; }
double TIOEXIFFields::GetEXIF_PrimaryChromaticities(int Index) const {
  return Indexed(fEXIF_PrimaryChromaticities, Index);
}
void TIOEXIFFields::SetEXIF_PrimaryChromaticities(int Index, double Value) {
  Indexed(fEXIF_PrimaryChromaticities, Index) = Value;
}
double TIOEXIFFields::GetEXIF_YCbCrCoefficients(int Index) const { return Indexed(fEXIF_YCbCrCoefficients, Index); }
void TIOEXIFFields::SetEXIF_YCbCrCoefficients(int Index, double Value) {
  Indexed(fEXIF_YCbCrCoefficients, Index) = Value;
}
double TIOEXIFFields::GetEXIF_ReferenceBlackWhite(int Index) const {
  return Indexed(fEXIF_ReferenceBlackWhite, Index);
}
void TIOEXIFFields::SetEXIF_ReferenceBlackWhite(int Index, double Value) {
  Indexed(fEXIF_ReferenceBlackWhite, Index) = Value;
}

namespace {
// Degrees, minutes and seconds as signed degrees; the references name the hemispheres that count
// negative.
double SignedDegrees(double Degrees, double Minutes, double Seconds, const std::string& Ref) {
  double v = Degrees + Minutes / 60 + Seconds / 3600;
  // Looks at the first letter alone, in upper case. 45 degrees 30 minutes with "S" gives -45.5;
  // with "N" or an empty reference it gives 45.5.
  return !Ref.empty() && (Ref[0] == 'S' || Ref[0] == 'W') ? -v : v;
}
}  // namespace

double TIOEXIFFields::EXIF_GPSLatitude() const {
  return SignedDegrees(EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds,
                       EXIF_GPSLatitudeRef);
}

double TIOEXIFFields::EXIF_GPSLongitude() const {
  return SignedDegrees(EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds,
                       EXIF_GPSLongitudeRef);
}

// --- TIOParams: ownership ---

void IESetEXIFBlockReader(TIEEXIFBlockReader Reader) { gEXIFBlockReader = Reader; }

// Each dynamic_cast yields null for an object of another kind, so an unrelated or null AttachTo
// leaves the record unattached.
TIOParams::TIOParams(vcl::TObject* AttachTo)
    : fImageIO(dynamic_cast<TIEImageIOBase*>(AttachTo)), fBitmapOwner(dynamic_cast<TIEBitmap*>(AttachTo)) {
  SetDefaultParams();
}

// Defined here because the header only forward-declares the bitmap, profile and stream types, and
// unique_ptr needs the complete types to delete them.
TIOParams::~TIOParams() = default;

vcl::TObject* TIOParams::AttachedTo() const {
  if (fImageIO) return fImageIO;
  return fBitmapOwner;
}

// The input front takes precedence; its bitmap is asked for at each call, not cached.
TIEBitmap* TIOParams::IEBitmap() const { return fImageIO ? fImageIO->IEBitmap() : fBitmapOwner; }

// --- defaults, reset and copy ---

void TIOParams::SetDefaultParams() {
  if (fImageIO || fBitmapOwner) {
    // An exception from the owner while its size is read must not stop the reset, which also runs
    // from the constructor; the size then becomes 0.
    try {
      if (TIEBitmap* bmp = IEBitmap()) {
        fWidth = bmp->Width();
        fHeight = bmp->Height();
      }
    } catch (const std::exception&) {
      fWidth = fHeight = 0;
    }
  }
  // A bitmap's own record keeps its resolution until a reader sets one. The EXIF resolutions are reset
  // after this, with the EXIF group.
  if (!fBitmapOwner) UpdateDpi(dpiResetToDefault);
  // The member initialisers run anew for the temporary, so the defaults are taken from the global
  // settings as they are now, and TGA_Date becomes today's date.
  static_cast<TIOParamsFields&>(*this) = TIOParamsFields();
  ResetEXIF();
  TIFF_PhotoshopImageSourceData.reset();
  fDICOM_Tags.reset();
  fImagingAnnot.reset();
  fInputICCProfile.reset();
  fDefaultICCProfile.reset();
  fOutputICCProfile.reset();
}

void TIOParams::ResetEXIF() {
  static_cast<TIOEXIFFields&>(*this) = TIOEXIFFields();
  EXIF_Bitmap.reset();
  // The raw marker goes together with the decoded fields; otherwise the list would still hold EXIF
  // data that the record says it lacks. The loop ends at the first match, so indexes shifted by
  // the deletion are not visited.
  for (int i = 0; i < JPEG_MarkerList.Count(); ++i)
    if (IsEXIFMarker(JPEG_MarkerList, i)) {
      JPEG_MarkerList.DeleteMarker(i);
      break;
    }
}

void TIOParams::ResetInfo(TIEMetaInfoItems ResetItems) {
  // Treats the empty set as a request for everything, so each block below needs one test.
  auto reset = [&](TIEMetaInfoItem item) { return ResetItems.Empty() || ResetItems.Contains(item); };
  if (reset(ierIPTC)) IPTC_Info.Clear();
  if (reset(ierAnnotations)) {
    fImagingAnnot.reset();
    ImageAnnot.Clear();
  }
  if (reset(ierJPEGMarkers)) {
    // APP2 carries the ICC profile, which goes only with ierICC.
    if (reset(ierICC)) {
      JPEG_MarkerList.Clear();
    } else {
      // Runs from the end because deleting a marker shifts the ones behind it; going forward would
      // skip entries.
      for (int i = JPEG_MarkerList.Count() - 1; i >= 0; --i)
        if (JPEG_MarkerList.MarkerType(i) != kAPP2) JPEG_MarkerList.DeleteMarker(i);
    }
  }
  if (reset(ierEXIF)) ResetEXIF();
  if (reset(ierDicomTags)) {
    fDICOM_Tags.reset();
    // Slope 1 with intercept 0 is the neutral rescale, which leaves stored values as they are.
    DICOM_RescaleIntercept = 0;
    DICOM_RescaleSlope = 1;
    DICOM_WindowCenter = DICOM_WindowWidth = 0;
  }
  if (reset(ierOtherTextMeta)) {
    for (auto* list : {&GIF_Comments, &PNG_TextKeys, &PNG_TextValues, &PNG_Chunks, &PXM_Comments}) list->clear();
    for (auto* text : {&TIFF_DocumentName, &TIFF_ImageDescription, &TIFF_PageName, &TGA_Descriptor, &TGA_Author,
                       &TGA_ImageName, &IEN_Description, &PS_Title, &PDF_Title, &PDF_Author, &PDF_Subject,
                       &PDF_Keywords, &PDF_Creator, &PDF_Producer, &PDF_CreateDate, &PDF_ModifyDate,
                       &PDF_FileVersion, &RAW_Camera, &WIC_CodecInfo})
      text->clear();
  }
  if (reset(ierXMP)) {
    // Uses the setter so that the pending-merge flag falls along with the text; the parsed "XMP"
    // dictionary is a second copy and is emptied separately.
    SetXMP_Info("");
    if (TIEDictionary* xmp = Dict.GetDictionary("XMP")) xmp->Clear();
  }
  if (reset(ierICC)) fInputICCProfile.reset();
  if (reset(ierOtherResources)) {
    TIFF_PhotoshopImageResources.clear();
    TIFF_PhotoshopImageSourceData.reset();
  }
}

TIEMetaInfoItems TIOParams::ContainsInfo() const {
  TIEMetaInfoItems r;
  // Tests the pointers directly rather than calling ImagingAnnot() and its like, which would
  // create the containers they are asked about. An existing but empty container does not count as
  // metadata.
  if ((fImagingAnnot && !fImagingAnnot->Empty()) || !ImageAnnot.Empty()) r.Include(ierAnnotations);
  // New tags already hold the transfer syntax.
  if (fDICOM_Tags && fDICOM_Tags->Count() >= 2) r.Include(ierDicomTags);
  if (EXIF_HasEXIFData) r.Include(ierEXIF);
  if (fInputICCProfile && !fInputICCProfile->IsEmpty()) r.Include(ierICC);
  if (!IPTC_Info.Empty()) r.Include(ierIPTC);
  int markers = JPEG_MarkerList.Count();
  // A lone APP2 marker is left out, as it belongs with the ICC profile, and ResetInfo keeps APP2
  // markers too unless ierICC is included.
  if (markers >= 2 || (markers == 1 && JPEG_MarkerList.MarkerType(0) != kAPP2)) r.Include(ierJPEGMarkers);
  if (!fXMP_Info.empty()) r.Include(ierXMP);
  if (!TIFF_PhotoshopImageResources.empty() || TIFF_PhotoshopImageSourceData) r.Include(ierOtherResources);
  auto anyText = [](std::initializer_list<const std::string*> texts) {
    return std::any_of(texts.begin(), texts.end(), [](const std::string* s) { return !s->empty(); });
  };
  bool pdfText = anyText({&PDF_Title, &PDF_Author, &PDF_Subject, &PDF_Keywords, &PDF_Creator, &PDF_Producer});
  bool otherText;
  if (FileType == iftPDF) {
    // For a PDF just the six descriptive texts count; its dates and version alone do not make it
    // report text metadata.
    otherText = pdfText;
  } else {
    // PS_Title is left out: it is a writer setting whose default is not empty.
    otherText = pdfText || !GIF_Comments.empty() || !PNG_TextKeys.empty() || !PNG_TextValues.empty() ||
                !PNG_Chunks.empty() || !PXM_Comments.empty() ||
                anyText({&TIFF_DocumentName, &TIFF_ImageDescription, &TIFF_PageName, &TGA_Descriptor,
                         &TGA_Author, &TGA_ImageName, &IEN_Description, &PDF_CreateDate, &PDF_ModifyDate,
                         &PDF_FileVersion, &RAW_Camera, &WIC_CodecInfo});
  }
  if (otherText) r.Include(ierOtherTextMeta);
  return r;
}

void TIOParams::Assign(const TIOParams* Source) {
  // The self test matters: the code below resets containers before copying from Source, which
  // would destroy the record's own data.
  if (!Source || Source == this) return;
  // Through the setters, which repair a resolution below 2; the EXIF resolutions are then copied as
  // they are, with the EXIF group.
  SetDpiX(Source->fDpiX);
  SetDpiY(Source->fDpiY);
  // The casts copy just the base parts. The owner pointers lie outside them and are not assigned,
  // so the target stays attached to its own front or bitmap.
  static_cast<TIOParamsFields&>(*this) = *Source;
  static_cast<TIOEXIFFields&>(*this) = *Source;
  SetImageIndex(Source->CUR_ImageIndex);
  fWidth = Source->fWidth;
  fHeight = Source->fHeight;
  JPEG_WarningTot = Source->JPEG_WarningTot;
  JPEG_WarningCode = Source->JPEG_WarningCode;
  MEDIAFILE_FrameDelayTime = Source->MEDIAFILE_FrameDelayTime;

  EXIF_Bitmap = Source->EXIF_Bitmap ? std::make_unique<TIEBitmap>(Source->EXIF_Bitmap.get()) : nullptr;
  TIFF_PhotoshopImageSourceData.reset();
  if (vcl::TStream* src = Source->TIFF_PhotoshopImageSourceData.get()) {
    auto copy = std::make_unique<vcl::TMemoryStream>();
    // Copying moves the source stream's position, so it is saved and put back, and Source reads on
    // from where it was. The copy is a memory stream whatever the source's stream type, rewound to
    // its start.
    int64_t pos = src->Position();
    copy->CopyFrom(src, 0);
    src->SetPosition(pos);
    copy->SetPosition(0);
    TIFF_PhotoshopImageSourceData = std::move(copy);
  }
  // Null stays null, so a container that Source never created is not created in the target either;
  // an old one in the target is released.
  auto copyOf = [](const auto& p) {
    using T = typename std::decay_t<decltype(p)>::element_type;
    return p ? std::make_unique<T>(*p) : nullptr;
  };
  fDICOM_Tags = copyOf(Source->fDICOM_Tags);
  fImagingAnnot = copyOf(Source->fImagingAnnot);
  // Profiles are cloned through TIEICC::Assign. Keeping null as null means
  // InputICCProfile_Assigned and DefaultICCProfile_Assigned answer the same for the copy.
  auto copyProfile = [](const std::unique_ptr<TIEICC>& p) {
    std::unique_ptr<TIEICC> r;
    if (p) {
      r = std::make_unique<TIEICC>();
      r->Assign(p.get());
    }
    return r;
  };
  fInputICCProfile = copyProfile(Source->fInputICCProfile);
  fDefaultICCProfile = copyProfile(Source->fDefaultICCProfile);
  fOutputICCProfile = copyProfile(Source->fOutputICCProfile);
}

bool TIOParams::LoadEXIFFromBuffer(const uint8_t* Data, size_t Size, bool RequireHeader) {
  if (!Data) return false;
  if (RequireHeader) {
    // The size is tested before the subtraction, which could otherwise wrap round as size_t is
    // unsigned. Four letters are compared, but six bytes skipped, as two more header bytes follow
    // them.
    if (Size < 6 || std::memcmp(Data, "Exif", 4) != 0) return false;
    Data += 6;
    Size -= 6;
  }
  if (!gEXIFBlockReader) return false;
  // Parses into a temporary record, so a block that cannot be read leaves this one unchanged.
  TIOParams exif(fImageIO);
  if (!gEXIFBlockReader(Data, Size, exif, nullptr)) return false;
  static_cast<TIOEXIFFields&>(*this) = exif;
  SetEXIF_Orientation(exif.EXIF_Orientation());  // TIFF_Orientation, outside the EXIF fields, follows
  // The flag and the block are set after the group assignment above, which would overwrite them.
  // The block is stored without its header when RequireHeader had it skipped.
  EXIF_HasEXIFData = true;
  EXIF_Block.assign(Data, Data + Size);
  auto thumbnail = std::make_unique<TIEBitmap>();
  // The second call decodes the thumbnail and again passes the temporary record. Its failure is no
  // error: EXIF_Bitmap becomes null, replacing an earlier thumbnail, and the function still
  // returns true.
  EXIF_Bitmap = gEXIFBlockReader(Data, Size, exif, thumbnail.get()) ? std::move(thumbnail) : nullptr;
  return true;
}

// --- size and resolution ---

int TIOParams::AnimationPlays() const {
  switch (FileType) {
    // The GIF count holds repeats after the first play, so 3 means 4 plays; 0 stays 0 for endless
    // and a negative count means one play. The result is capped at 65535.
    case iftGIF: return GIF_LoopCount < 0 ? 1 : GIF_LoopCount == 0 ? 0 : std::min(GIF_LoopCount + 1, 65535);
    case iftWEBP: return std::clamp(WEBP_LoopCount, 0, 65535);
    case iftJXL: return std::clamp(JXL_LoopCount, 0, 65535);
    default: return 0;
  }
}

void TIOParams::SetWidth(int Value) {
  fWidth = Value;
  LoadToWidth = Value;
}

void TIOParams::SetHeight(int Value) {
  fHeight = Value;
  LoadToHeight = Value;
}

void TIOParams::UpdateDpi(double XRes, double YRes) {
  // An argument of -1 or less means "leave this axis", which is how SetDpiX and SetDpiY change one
  // axis. The repair below still runs on both, so an untouched axis holding 0 receives its
  // default.
  if (XRes > -1) fDpiX = RoundToInt(XRes);
  if (YRes > -1) fDpiY = RoundToInt(YRes);
  if (fDpiX < 2) fDpiX = IEGlobalSettings().DefaultDpiX();
  if (fDpiY < 2) fDpiY = IEGlobalSettings().DefaultDpiY();
  // A resolution passed in replaces the EXIF one; otherwise an existing positive EXIF value is
  // kept, which preserves fractions, and a missing one is filled from the dpi.
  if (XRes > -1 || !(fEXIF_XResolution > 0)) fEXIF_XResolution = fDpiX;
  if (YRes > -1 || !(fEXIF_YResolution > 0)) fEXIF_YResolution = fDpiY;
}

void TIOParams::UpdateDpi(TIEDpiAction Action) {
  if (Action == dpiResetToDefault)
    UpdateDpi(0, 0);
  else
    UpdateDpi(-1, -1);
}

void TIOParams::SetEXIF_XResolution(double Value) {
  // SetDpiX also writes the whole number into the EXIF field, so the exact value must be stored
  // afterwards. 72.9 leaves DpiX at 72 and the EXIF resolution at 72.9.
  SetDpiX(TruncToInt(Value));
  fEXIF_XResolution = Value;
}

void TIOParams::SetEXIF_YResolution(double Value) {
  SetDpiY(TruncToInt(Value));
  fEXIF_YResolution = Value;
}

bool TIOParams::InitColorMap(int Count, const TRGB* SourceMap) {
  constexpr int kMaxColorMap = 65536;
  // The old palette goes before the count is checked, so a refused count leaves none. A count of 0
  // succeeds, but ColorMap() then returns null.
  fColorMap.clear();
  if (Count < 0 || Count > kMaxColorMap) return false;
  if (SourceMap)
    fColorMap.assign(SourceMap, SourceMap + Count);
  else
    fColorMap.assign(static_cast<size_t>(Count), TRGB{0, 0, 0});
  return true;
}

// --- bit depth and loading preparation ---

void TIOParams::UpdateBitDepth(TIEPixelFormat PixelFormat, TIOFileType OutputFileType) {
  struct Depth {
    int bits, samples;
    TIOJPEGColorspace jpeg;
    TIOJ2000ColorSpace j2000;
    TIOTIFFPhotometInterpret tiff;
  };
  // Indexed by TIEPixelFormat, so the rows must follow that enum's order.
  static constexpr Depth kDepths[IEPixelFormatCount] = {
      {0, 0, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},  // ieNull: not used
      {1, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {8, 1, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGBPALETTE},
      {8, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {16, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
      {32, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {8, 4, ioJPEG_CMYK, ioJ2000_RGB, ioTIFF_CMYK},
      {16, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
      {8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_CIELAB},
      {8, 4, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
  };
  if (PixelFormat != ieNull && PixelFormat < IEPixelFormatCount) {
    const Depth& d = kDepths[PixelFormat];
    BitsPerSample = d.bits;
    SamplesPerPixel = d.samples;
    JPEG_ColorSpace = d.jpeg;
    J2000_ColorSpace = d.j2000;
    TIFF_PhotometInterpret = d.tiff;
    if (PixelFormat == ie32RGB) BMP_HandleTransparency = true;
  }
  // Stands outside the test, so TIFF's JPEG colour space follows JPEG_ColorSpace even when the
  // pixel format selects no row.
  TIFF_JPEGColorSpace = JPEG_ColorSpace;
  // Applied after the table so that it limits the chosen depth: 16 bits with 3 samples becomes 8
  // with 3, and 8 bits with 4 samples becomes 8 with 3.
  if (OutputFileType == iftGIF || OutputFileType == iftPCX) {
    BitsPerSample = std::min(BitsPerSample, 8);
    SamplesPerPixel = std::min(SamplesPerPixel, 3);
  }
}

void TIOParams::OptimizeLoadingParams(int DisplayWidth, int DisplayHeight, bool AllowThumbnails) {
  const TIOParamDefaults& g = IOParamDefaults();
  const bool sized = DisplayWidth >= 1 && DisplayHeight >= 1;
  // Thumbnails only serve a display of known small size.
  const bool thumbnails = sized && AllowThumbnails;
  SetGetThumbnail(thumbnails && DisplayWidth <= 120 && DisplayHeight <= 100);
  // Must follow SetGetThumbnail: the two setters write each other's flag, so this call decides
  // both. For 120 x 110 the first passes false and this one true, leaving both true. The RAW and
  // IEN flags, also written by the first call, get their own limits below.
  SetJPEG_GetExifThumbnail(thumbnails && DisplayWidth <= 120 && DisplayHeight <= 120);
  RAW_GetExifThumbnail = thumbnails && DisplayWidth <= 150 && DisplayHeight <= 100;

  AutoScaleImport = sized;
  // Without a display size the global defaults are put back, so settings from an earlier sized
  // call do not linger.
  JPEG_Scale = sized ? ioJPEG_AUTOCALC : g.JPEG_Scale.Get();
  JPEG_DCTMethod = g.JPEG_DCTMethod;
  LoadToWidth = DisplayWidth;
  LoadToHeight = DisplayHeight;

  RAW_HalfSize = sized ? DisplayWidth <= 1400 && DisplayHeight <= 1400 : g.RAW_HalfSize.Get();
  RAW_GetEmbeddedJpeg = sized || g.RAW_GetEmbeddedJpeg;
  RAW_EmbeddedJpegMinWidth = sized ? DisplayWidth : g.RAW_EmbeddedJpegMinWidth.Get();
  RAW_EmbeddedJpegMinHeight = sized ? DisplayHeight : g.RAW_EmbeddedJpegMinHeight.Get();
  RAW_EmbeddedJpegLoading = sized ? ierlScaled : g.RAW_EmbeddedJpegLoading.Get();

  J2000_Reduce = sized ? -1 : 0;
  const int thumbSize = IEGlobalSettings().ThumbnailSize();
  IEN_GetThumbnail = sized && DisplayWidth <= thumbSize && DisplayHeight <= thumbSize;
}

// --- shared setters ---

void TIOParams::SetImageIndex(int Value) {
  fImageIndex = TIFF_ImageIndex = GIF_ImageIndex = ICO_ImageIndex = CUR_ImageIndex = Value;
}

void TIOParams::SetImageCount(int Value) {
  fImageCount = TIFF_ImageCount = AVI_FrameCount = GIF_ImageCount = MEDIAFILE_FrameCount = Value;
}

int TIOParams::ImageDelayTime() const {
  switch (FileType) {
    case iftGIF:
      // Hundredths of a second become milliseconds. The product is formed in 64 bits and clamped,
      // since a large delay times 10 could overflow an int.
      return static_cast<int>(std::clamp<int64_t>(int64_t{GIF_DelayTime} * 10, INT_MIN, INT_MAX));
    case iftWEBP:
      return WEBP_DelayTime;
    case iftJXL:
      return JXL_DelayTime;
    case iftAVI:
      return RoundToInt(AVI_FrameDelayTime);
    case iftWMV:
    case iftMPEG:
      return RoundToInt(MEDIAFILE_FrameDelayTime);
    case iftDICOM:
      return RoundToInt(DICOM_FrameTime());
    default:
      return 0;
  }
}

void TIOParams::SetImageDelayTime(int Value) {
  switch (FileType) {
    case iftGIF:
      // GIF stores hundredths, so the division drops the remainder: 25 ms is stored as 2 and reads
      // back as 20 ms.
      GIF_DelayTime = Value / 10;
      break;
    case iftWEBP:
      WEBP_DelayTime = Value;
      break;
    case iftJXL:
      JXL_DelayTime = Value;
      break;
    case iftAVI:
      AVI_FrameDelayTime = Value;
      break;
    case iftWMV:
    case iftMPEG:
      MEDIAFILE_FrameDelayTime = Value;
      break;
    case iftDICOM:
      SetDICOM_FrameTime(Value);
      break;
    default:
      break;
  }
}

void TIOParams::SetGetThumbnail(bool Value) {
  fGetThumbnail = fJPEG_GetExifThumbnail = RAW_GetExifThumbnail = IEN_GetThumbnail = Value;
}

void TIOParams::SetJPEG_GetExifThumbnail(bool Value) { fJPEG_GetExifThumbnail = fGetThumbnail = Value; }

void TIOParams::SetEnableAdjustOrientation(bool Value) {
  fEnableAdjustOrientation = TIFF_EnableAdjustOrientation = JPEG_EnableAdjustOrientation = Value;
}

void TIOParams::SetImageQuality(double Value) {
  fImageQuality = Value;
  // Rounds instead of truncating because the product can fall just below a whole number: 0.29 *
  // 100 is slightly under 29 as a double and would truncate to 28.
  JPEG_Quality = DICOM_JPEGQuality = TIFF_JPEGQuality = RoundToInt(Value * 100);
}

void TIOParams::SetTIFF_Orientation(int Value) { fTIFF_Orientation = fEXIF_Orientation = Value; }
void TIOParams::SetEXIF_Orientation(int Value) { fTIFF_Orientation = fEXIF_Orientation = Value; }

void TIOParams::SetXMP_Info(const std::string& Value) {
  fXMP_Info = Value;
  // A new packet is not yet reflected in Dict, hence the flag; an empty one leaves nothing to
  // merge.
  fXMPMergePending = !Value.empty();
}

double TIOParams::GetRAW_UserWhiteBalance(int Index) const { return Indexed(fRAW_UserWhiteBalance, Index); }
void TIOParams::SetRAW_UserWhiteBalance(int Index, double Value) { Indexed(fRAW_UserWhiteBalance, Index) = Value; }

// --- containers created on first use ---

TIEDicomTags* TIOParams::DICOM_Tags() {
  if (!fDICOM_Tags) {
    fDICOM_Tags = std::make_unique<TIEDicomTags>();
    // Comes after the tags are created, because SetDICOM_Compression writes the element only when
    // they exist. This carries over a compression chosen earlier.
    SetDICOM_Compression(fDICOM_Compression);
  }
  return fDICOM_Tags.get();
}

TIEDicomCompression TIOParams::DICOM_Compression() const {
  // The element wins over the field, as the tags may have been filled directly. A syntax that is
  // missing or not in the table falls back to the field.
  if (fDICOM_Tags) {
    std::string syntax = fDICOM_Tags->GetTagString(kTransferSyntaxGroup, kTransferSyntaxElement);
    for (size_t i = 0; i < std::size(kTransferSyntaxes); ++i)
      if (syntax == kTransferSyntaxes[i]) return static_cast<TIEDicomCompression>(i);
  }
  return fDICOM_Compression;
}

void TIOParams::SetDICOM_Compression(TIEDicomCompression Value) {
  fDICOM_Compression = Value;
  // The bound keeps a value beyond the enum's last member from indexing past the table.
  if (fDICOM_Tags && Value <= iedcMPEG)
    fDICOM_Tags->SetTagString(kTransferSyntaxGroup, kTransferSyntaxElement, "UI", kTransferSyntaxes[Value]);
}

double TIOParams::DICOM_FrameTime() const {
  if (fDICOM_Tags) {
    std::string text = fDICOM_Tags->GetTagString(kFrameTimeGroup, kFrameTimeElement);
    double v;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be one number; an empty text, or one with something after the number,
    // falls back to the field.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return v;
  }
  return fDICOM_FrameTime;
}

void TIOParams::SetDICOM_FrameTime(double Value) {
  fDICOM_FrameTime = Value;
  // A decimal string of at most 16 characters.
  if (fDICOM_Tags) fDICOM_Tags->SetTagString(kFrameTimeGroup, kFrameTimeElement, "DS", vcl::Format("%.8g", Value));
}

TIEImagingAnnot* TIOParams::ImagingAnnot() {
  if (!fImagingAnnot) fImagingAnnot = std::make_unique<TIEImagingAnnot>();
  return fImagingAnnot.get();
}

TIEICC* TIOParams::InputICCProfile() {
  // Creating the profile also makes InputICCProfile_Assigned true, so code that just wants to know
  // whether there is one should ask that instead.
  if (!fInputICCProfile) fInputICCProfile = std::make_unique<TIEICC>();
  return fInputICCProfile.get();
}

TIEICC* TIOParams::DefaultICCProfile() {
  if (!fDefaultICCProfile) fDefaultICCProfile = std::make_unique<TIEICC>();
  return fDefaultICCProfile.get();
}

TIEICC* TIOParams::OutputICCProfile() {
  if (!fOutputICCProfile) {
    fOutputICCProfile = std::make_unique<TIEICC>();
    // Filled at creation, unlike the other two profiles, so a caller gets sRGB unless another
    // output profile was assigned.
    fOutputICCProfile->Assign_sRGBProfile();
  }
  return fOutputICCProfile.get();
}

}  // namespace ie
