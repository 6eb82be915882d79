/*
 * Collects what a picture's parameters, its bitmap and, for some formats, a second look at the
 * file tell about it, and writes the result as JSON. IEInfoFields builds an ordered list of keys
 * and values: general fields first, then those of the format, then icon entries or document
 * layers, then metadata. The order of the calls is the order of the output. With All set,
 * defaults, writer settings and empty texts are included; otherwise the list keeps mostly to what
 * the file itself stated. IEInfoJson then turns the finished list into text, with IEJsonValue
 * choosing the notation by the type each value holds.
 */
#include "imaging/io/ieinfo.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/io/ielayerread.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "platform/core/sysutils.h"

namespace ie {

namespace {

// Builds the fields in order.
class TFields {
 public:
  // Keeps a reference to the caller's list, which must outlive this object.
  explicit TFields(TIEInfoFields& Out) : fOut(Out) {}
  // The other overloads end up here. They exist to settle the type of the value before it is
  // wrapped.
  void Add(const char* Key, TIEInfoValue Value) { fOut.emplace_back(Key, std::move(Value)); }
  // Needed because a character pointer would otherwise convert to bool, and a text would come out
  // as true.
  void Add(const char* Key, const char* Value) { Add(Key, std::string(Value)); }
  // Integers are held as int64_t. Without this overload a plain int would fit int64_t, bool and
  // double equally well and the call would not compile.
  void Add(const char* Key, int Value) { Add(Key, TIEInfoValue(int64_t{Value})); }
  void Add(const char* Key, int64_t Value) { Add(Key, TIEInfoValue(Value)); }
  void Add(const char* Key, bool Value) { Add(Key, TIEInfoValue(Value)); }
  void Add(const char* Key, double Value) { Add(Key, TIEInfoValue(Value)); }
  // An enumeration by its name; the number when the table has none.
  template <size_t N>
  void Add(const char* Key, int Value, const char* const (&Names)[N]) {
    // The value is the index into the table. With the seven names of kBMPVersions, 4 gives "V3",
    // while 7 or -1 is written as a number.
    if (Value >= 0 && static_cast<size_t>(Value) < N)
      Add(Key, Names[Value]);
    else
      Add(Key, Value);
  }
  // Texts and lists only when the file held some.
  void Text(const char* Key, const std::string& Value) {
    // Leaves the key out altogether instead of writing an empty text.
    if (!Value.empty()) Add(Key, Value);
  }
  void Text(const char* Key, const std::vector<std::string>& Values) {
    if (!Values.empty()) Add(Key, Values);
  }

 private:
  TIEInfoFields& fOut;
};

// The name tables are indexed by the parameter's value, so the entries must stay in the order of
// the constants; a new one in the middle would rename all that follow.
constexpr const char* kBMPVersions[] = {"BM", "BM3", "BMOS2V1", "BMOS2V2", "V3", "V4", "V5"};
constexpr const char* kCompressions[] = {"UNCOMPRESSED", "RLE"};
constexpr const char* kTIFFCompressions[] = {"UNCOMPRESSED", "CCITT1D", "G3FAX1D", "G3FAX2D", "G4FAX", "LZW",
                                             "OLDJPEG",      "JPEG",    "PACKBITS", "ZIP",   "DEFLATE", "UNKNOWN",
                                             "LZMA",         "ZSTD",    "WEBP",     "JBIG",  "LERC",
                                             "SGILOG",       "SGILOG24"};
constexpr const char* kTIFFPhotometrics[] = {"WHITEISZERO", "BLACKISZERO", "RGB",   "RGBPALETTE",
                                             "TRANSPMASK",  "CMYK",        "YCBCR", "CIELAB"};
constexpr const char* kByteOrders[] = {"BigEndian", "LittleEndian"};
constexpr const char* kGIFActions[] = {"None", "DontRemove", "DrawBackground", "RestorePrev"};
constexpr const char* kJPEGColorSpaces[] = {"RGB", "GRAYLEV", "YCbCr", "CMYK", "YCbCrK"};
constexpr const char* kJ2000ColorSpaces[] = {"GRAYLEV", "RGB", "YCbCr"};

// The fields of the file's format group that its reader fills from the file. All: also the group's writer
// settings and the values that stand for a field the file left out.
void FormatFields(TFields& F, TIOParams& P, bool All) {
  // The file type selects one group, since the parameters have room for the fields of all formats
  // at once. A type without a case adds nothing.
  switch (P.FileType) {
    case iftBMP:
      F.Add("BMP_Version", P.BMP_Version, kBMPVersions);
      F.Add("BMP_Compression", P.BMP_Compression, kCompressions);
      F.Add("BMP_HandleTransparency", P.BMP_HandleTransparency);
      break;
    // Tells how the chosen image is stored inside the icon: as a PNG or in the classic bitmap
    // form.
    case iftICO: F.Add("ICO_Format", P.ICO_Format == ieifPNG ? "PNG" : "ICO"); break;
    case iftGIF:
      F.Add("GIF_Version", P.GIF_Version);
      F.Add("GIF_WinWidth", P.GIF_WinWidth);
      F.Add("GIF_WinHeight", P.GIF_WinHeight);
      F.Add("GIF_XPos", P.GIF_XPos);
      F.Add("GIF_YPos", P.GIF_YPos);
      F.Add("GIF_DelayTime", P.GIF_DelayTime);
      F.Add("GIF_LoopCount", P.GIF_LoopCount);
      F.Add("GIF_Interlaced", P.GIF_Interlaced);
      F.Add("GIF_FlagTranspColor", P.GIF_FlagTranspColor);
      F.Add("GIF_Action", P.GIF_Action, kGIFActions);
      break;
    case iftPCX:
    case iftDCX:
      F.Add("PCX_Version", P.PCX_Version);
      F.Add("PCX_Compression", P.PCX_Compression, kCompressions);
      break;
    case iftTGA:
      F.Add("TGA_XPos", P.TGA_XPos);
      F.Add("TGA_YPos", P.TGA_YPos);
      F.Add("TGA_Compressed", P.TGA_Compressed);
      F.Add("TGA_GrayLevel", P.TGA_GrayLevel);
      // 1 and 2.2 are what the reader gives a file without an extension area that states them.
      if (All || P.TGA_AspectRatio != 1) F.Add("TGA_AspectRatio", P.TGA_AspectRatio);
      if (All || P.TGA_Gamma != 2.2) F.Add("TGA_Gamma", P.TGA_Gamma);
      break;
    case iftTIFF:
      F.Add("TIFF_Compression", P.TIFF_Compression, kTIFFCompressions);
      F.Add("TIFF_PhotometInterpret", P.TIFF_PhotometInterpret, kTIFFPhotometrics);
      F.Add("TIFF_PlanarConf", P.TIFF_PlanarConf);
      F.Add("TIFF_ByteOrder", P.TIFF_ByteOrder, kByteOrders);
      F.Add("TIFF_BigTIFF", P.TIFF_BigTIFF);
      F.Add("TIFF_Orientation", P.TIFF_Orientation());
      break;
    case iftJPEG:
      F.Add("JPEG_ColorSpace", P.JPEG_ColorSpace, kJPEGColorSpaces);
      if (All) F.Add("JPEG_Quality", P.JPEG_Quality);  // a writer setting
      F.Add("JPEG_Progressive", P.JPEG_Progressive);
      break;
    case iftPNG:
      F.Add("PNG_Interlaced", P.PNG_Interlaced);
      // The file's bKGD colour; without one, the component's background colour.
      F.Add("PNG_Background",
            vcl::Format("#%02x%02x%02x", P.PNG_Background.r, P.PNG_Background.g, P.PNG_Background.b));
      break;
    case iftCUR:
      F.Add("CUR_XHotSpot", P.CUR_XHotSpot);
      F.Add("CUR_YHotSpot", P.CUR_YHotSpot);
      break;
    case iftPSD:
      F.Add("PSD_HasMergedImage", P.PSD_HasMergedImage);
      F.Add("PSD_LargeDocumentFormat", P.PSD_LargeDocumentFormat);
      F.Add("PSD_HasPremultipliedAlpha", P.PSD_HasPremultipliedAlpha);
      break;
    case iftDICOM: {
      // The elements that say what the picture is; absent ones are left out.
      static constexpr struct {
        const char* Key;
        uint16_t Group, Element;
      } kMainTags[] = {{"DICOM_PatientName", 0x0010, 0x0010}, {"DICOM_PatientID", 0x0010, 0x0020},
                       {"DICOM_StudyDate", 0x0008, 0x0020},   {"DICOM_StudyDescription", 0x0008, 0x1030},
                       {"DICOM_Modality", 0x0008, 0x0060},    {"DICOM_TransferSyntax", 0x0002, 0x0010},
                       {"DICOM_PhotometricInterpretation", 0x0028, 0x0004}};
      // An element that yields an empty text is dropped by Text, so its key does not appear.
      for (const auto& t : kMainTags) F.Text(t.Key, P.DICOM_Tags()->GetTagString(t.Group, t.Element));
      F.Add("DICOM_WindowCenter", P.DICOM_WindowCenter);
      F.Add("DICOM_WindowWidth", P.DICOM_WindowWidth);
      F.Add("DICOM_RescaleSlope", P.DICOM_RescaleSlope);
      F.Add("DICOM_RescaleIntercept", P.DICOM_RescaleIntercept);
      break;
    }
    case iftJP2:
    case iftJ2K: F.Add("J2000_ColorSpace", P.J2000_ColorSpace, kJ2000ColorSpaces); break;
    case iftWEBP:
      F.Add("Lossless", P.Lossless);
      F.Add("WEBP_DelayTime", P.WEBP_DelayTime);
      F.Add("WEBP_LoopCount", P.WEBP_LoopCount);
      // The canvas colour the file suggests, alpha first as the file stores it (players start transparent).
      F.Add("WEBP_Background", vcl::Format("#%02x%02x%02x%02x", P.WEBP_Background.a, P.WEBP_Background.r,
                                           P.WEBP_Background.g, P.WEBP_Background.b));
      break;
    case iftHEIF:
    case iftAVIF: F.Text("HEIF_Color", P.HEIF_Color); break;
    case iftJXL:
      F.Add("JXL_DelayTime", P.JXL_DelayTime);
      F.Add("JXL_LoopCount", P.JXL_LoopCount);
      break;
    case iftEXR:
      F.Add("EXR_Parts", P.EXR_Parts);
      F.Add("EXR_Channels", P.EXR_Channels);
      F.Add("EXR_DataWindow", P.EXR_DataWindow);
      F.Add("EXR_DisplayWindow", P.EXR_DisplayWindow);
      F.Add("EXR_Compression", P.EXR_Compression);
      break;
    case iftHDR:
      F.Add("HDR_Format", P.HDR_Format);
      F.Add("HDR_Exposure", P.HDR_Exposure);
      F.Add("HDR_Orientation", P.HDR_Orientation);
      break;
    case iftWMF:
    // Passed as a double, which IEJsonValue prints without a fraction when it is whole: 12 comes
    // out as 12.
    case iftEMF: F.Add("Metafile_SkippedRecords", static_cast<double>(P.Metafile_SkippedRecords)); break;
    default: break;
  }
}

// The metadata groups the file filled, as ContainsInfo tells them. All: every group, empty texts included.
void MetadataFields(TFields& F, TIOParams& P, bool All) {
  // Asked once; the answer decides below which groups are written when All is not set.
  const TIEMetaInfoItems items = P.ContainsInfo();
  // Serves single texts and lists alike. With All an empty one is still written, as "" or [], so
  // the set of keys does not depend on the file.
  const auto text = [&](const char* Key, const auto& Value) {
    if (All) F.Add(Key, Value);
    else F.Text(Key, Value);
  };
  if (All || items.Contains(ierOtherTextMeta)) {
    text("GIF_Comments", P.GIF_Comments);
    text("PXM_Comments", P.PXM_Comments);
    text("PNG_TextKeys", P.PNG_TextKeys);
    text("PNG_TextValues", P.PNG_TextValues);
    text("PNG_Chunks", P.PNG_Chunks);
    text("TIFF_DocumentName", P.TIFF_DocumentName);
    text("TIFF_ImageDescription", P.TIFF_ImageDescription);
    text("TIFF_PageName", P.TIFF_PageName);
    text("TGA_Descriptor", P.TGA_Descriptor);
    text("TGA_Author", P.TGA_Author);
    text("TGA_ImageName", P.TGA_ImageName);
  }
  if (All || items.Contains(ierEXIF)) {
    text("EXIF_Make", P.EXIF_Make);
    text("EXIF_Model", P.EXIF_Model);
    text("EXIF_Software", P.EXIF_Software);
    text("EXIF_DateTime", P.EXIF_DateTime);
    text("EXIF_DateTimeOriginal", P.EXIF_DateTimeOriginal);
    text("EXIF_Artist", P.EXIF_Artist);
    text("EXIF_Copyright", P.EXIF_Copyright);
    text("EXIF_ImageDescription", P.EXIF_ImageDescription);
    F.Add("EXIF_Orientation", P.EXIF_Orientation());
  }
  // Without a profile there is nothing to describe, so even with All only this false is written.
  if (All && !items.Contains(ierICC)) F.Add("ICCProfile", false);
  // Not widened by All, because the profile is dereferenced below and must be there.
  if (items.Contains(ierICC)) {
    const TIEICC& icc = *P.InputICCProfile();
    // Colour space names are padded with blanks to four characters: "RGB " becomes "RGB". For a
    // text of blanks only, nothing is found, npos + 1 wraps to 0 and the whole text is erased,
    // after which Text leaves the key out.
    auto space = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
    F.Add("ICCProfile", true);
    F.Text("ICC_Description", icc.Description());
    F.Text("ICC_ColorSpace", space(icc.InputColorSpace()));
    F.Text("ICC_ConnectionSpace", space(icc.OutputColorSpace()));
    F.Add("ICC_Bytes", static_cast<int64_t>(icc.RawLength()));
    F.Add("ICC_Valid", icc.IsValid());
  }
  // From here on only sizes, counts or presence are reported, not the contents.
  if (All || items.Contains(ierXMP)) F.Add("XMP_Bytes", static_cast<int64_t>(P.XMP_Info().size()));
  if (All || items.Contains(ierIPTC)) F.Add("IPTC_Items", P.IPTC_Info.Count());
  if (All || items.Contains(ierJPEGMarkers)) F.Add("JPEG_Markers", P.JPEG_MarkerList.Count());
  if (All || items.Contains(ierDicomTags)) F.Add("DICOM_Tags", P.DICOM_Tags()->Count());
  // Without All this can only be true, as the condition has already established it; with All it
  // also says false.
  if (All || items.Contains(ierAnnotations)) F.Add("Annotations", items.Contains(ierAnnotations));
  if (All || items.Contains(ierOtherResources)) F.Add("PhotoshopResources", items.Contains(ierOtherResources));
}

// Every image of an icon or cursor file: "WIDTHxHEIGHT, N bits, bitmap" (or "PNG"), from a parameters-only
// read of each.
std::vector<std::string> IconEntries(const std::string& Path, TIOFileType Type, int Count) {
  // The result has one text for each index from 0 to Count - 1, damaged images included, so a
  // position in the list is also the image index.
  std::vector<std::string> entries;
  for (int i = 0; i < Count; ++i) {
    // A fresh component for each image, so that no parameters or failure reason carry over from
    // the one before.
    TImageIO io;
    io.Params().SetImageIndex(i);
    // Stays false when ParamsFromFile throws, so an exception and a plain failure are reported the
    // same way and the remaining images are still read.
    bool read = false;
    try {
      read = io.ParamsFromFile(Path, Type);
    } catch (const std::exception&) {
    }
    if (!read) {
      // Empty when the failure left no explanation, in which case the entry is just "damaged".
      const std::string reason = io.FailureReason();
      entries.push_back(reason.empty() ? "damaged" : "damaged: " + reason);
      continue;
    }
    const TIOParams& q = io.Params();
    // The bits are those of a whole pixel: 4 samples of 8 bits give 32, as in "48x48, 32 bits,
    // PNG".
    entries.push_back(std::to_string(q.Width()) + "x" + std::to_string(q.Height()) + ", " +
                      std::to_string(q.BitsPerSample * q.SamplesPerPixel) + " bits, " +
                      (q.ICO_Format == ieifPNG ? "PNG" : "bitmap"));
  }
  return entries;
}

// Name, rectangle, blend mode, opacity and visibility of every layer; a mask follows the layer it masks.
std::vector<TIEInfoObject> Layers(const std::string& Path) {
  // Filled only if the reader returns normally. If opening or reading throws, it stays empty and
  // the field becomes an empty list instead of failing the whole report.
  TIELayerList layers;
  try {
    vcl::TFileStream stream(Path, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    layers = IEReadDocumentLayerRecords(stream);
  } catch (const std::exception&) {
  }
  std::vector<TIEInfoObject> items;
  for (const auto& l : layers) {
    // Left and Top are positions in the document. Width and Height are the stored sizes, since
    // only the layer records were asked for.
    TIEInfoObject item = {{"Name", l->Name},
                          {"Left", int64_t{l->PosX}},
                          {"Top", int64_t{l->PosY}},
                          {"Width", int64_t{l->StoredWidth}},
                          {"Height", int64_t{l->StoredHeight}}};
    // A mask has a rectangle but takes no part in blending, so the blending fields are written for
    // image layers only.
    if (l->IsMask) {
      item.emplace_back("Mask", true);
    } else {
      item.emplace_back("BlendMode", std::string(IERenderOperationName(l->Operation)));
      item.emplace_back("BlendKey", l->BlendKey);
      // Four significant digits: the file stores a byte.
      item.emplace_back("Opacity", std::stod(vcl::Format("%.4g", l->Opacity)));
      item.emplace_back("Visible", l->Visible);
      // Written only when set; a missing key means the layer is not clipped.
      if (l->Clipped) item.emplace_back("Clipped", true);
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Bytes of the well-formed multi-byte UTF-8 sequence at i; 1 otherwise.
size_t Utf8Length(const std::string& Text, size_t i) {
  // Taken as unsigned, since a plain char may be negative and would then fail the range
  // comparisons.
  const auto c = static_cast<unsigned char>(Text[i]);
  // The first byte tells the length. C0, C1 and F5 to FF cannot begin a valid sequence and give 1,
  // as do ASCII and a stray continuation byte.
  const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
  // A sequence cut off by the end of the text counts as a single byte, which also keeps the loop
  // below within the text.
  if (n == 1 || i + n > Text.size()) return 1;
  // Continuation bytes have 10 as their top two bits. C3 A9 passes and gives 2; C3 28 fails at the
  // second byte and gives 1, so the caller goes on with 28 by itself.
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(Text[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace

// The registry is asked first, then the short list of video types. An unknown type, 0 included,
// gives an empty text.
std::string IEFormatName(TIOFileType FileType) {
  if (const TIEFileFormatInfo* info = FormatInfoOfType(FileType)) return info->FullName;
  // Formats that detection knows but the registry lists not.
  const std::pair<TIOFileType, const char*> video[] = {{iftAVI, "AVI"}, {iftWMV, "Windows Media Video"}, {iftMPEG, "MPEG"}};
  for (const auto& [type, name] : video)
    if (type == FileType) return name;
  return "";
}

TIEInfoFields IEInfoFields(const TIEInfoSource& S) {
  TIEInfoFields out;
  TFields f(out);
  TIOParams& p = S.Params;
  // With All the parameters are described as they stand, even after a failed read, so their own
  // type is used.
  if (S.All) {
    f.Add("FileType", p.FileType);
    f.Add("Format", IEFormatName(p.FileType));
  } else {
    // By content; a format without a content test by the reader that read it.
    const TIOFileType type = S.Content ? S.Content : S.Ok ? p.FileType : 0;
    f.Add("FileType", type);
    f.Add("Format", IEFormatName(type));
    // After a failed read the parameters describe nothing dependable, so the report ends with type
    // and format.
    if (!S.Ok) return out;
  }
  // The size of the decoded picture (for an animation the screen that frames are drawn on); with All, or
  // without a bitmap, the size the parameters state.
  const bool decoded = S.Bitmap && !S.All;
  f.Add("Width", decoded ? S.Bitmap->Width() : p.Width());
  f.Add("Height", decoded ? S.Bitmap->Height() : p.Height());
  if (S.Bitmap) f.Add("PixelFormat", IEPixelFormatName(S.Bitmap->PixelFormat()));
  f.Add("BitsPerSample", p.BitsPerSample);
  f.Add("SamplesPerPixel", p.SamplesPerPixel);
  // Outside All the default resolution is 0, so what is left is what the file stated.
  if (S.All || p.DpiX() > 0) f.Add("DpiX", p.DpiX());
  // The two resolutions are tested separately, so a file that states just one of them reports just
  // that one.
  if (S.All || p.DpiY() > 0) f.Add("DpiY", p.DpiY());
  f.Add("ImageIndex", p.ImageIndex());
  f.Add("ImageCount", p.ImageCount());
  if (S.Bitmap) f.Add("Alpha", S.Bitmap->HasAlphaChannel());
  if (S.All || S.Ok) FormatFields(f, p, S.All);
  // The single images are read again from the file, so this needs a path; a source without one
  // gets no entries. The same goes for the layers of a document below.
  if (S.Ok && !S.Path.empty() && (p.FileType == iftICO || p.FileType == iftCUR))
    f.Add("Entries", IconEntries(S.Path, p.FileType, p.ImageCount()));
  if (S.Ok && !S.Path.empty() && p.FileType == iftPSD) f.Add("Layers", Layers(S.Path));
  MetadataFields(f, p, S.All);
  return out;
}

std::string IEJsonQuote(const std::string& Text) {
  std::string out = "\"";
  for (size_t i = 0; i < Text.size();) {
    const auto c = static_cast<unsigned char>(Text[i]);
    const size_t length = Utf8Length(Text, i);
    // Has to come before the escapes, which would otherwise take the sequence apart and write each
    // of its bytes as a separate character.
    if (length > 1) {
      out.append(Text, i, length);
      i += length;
      continue;
    }
    if (c == '"' || c == '\\')
      out += {'\\', static_cast<char>(c)};
    else if (c < 0x20 || c >= 0x7F)
      out += vcl::Format("\\u%04x", c);
    else
      out += static_cast<char>(c);
    ++i;
  }
  return out + "\"";
}

namespace {

// Wraps the value in the wider type so that fields inside an object are written by the same rules
// as those at the top.
std::string ScalarJson(const TIEInfoScalar& Value) {
  return std::visit([](const auto& v) { return IEJsonValue(TIEInfoValue(v)); }, Value);
}

}  // namespace

std::string IEJsonValue(const TIEInfoValue& Value) {
  // One overload for each type the value can hold. A type added to TIEInfoValue needs its own
  // here.
  struct TVisitor {
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    // Ten significant digits hide the rounding of binary fractions: 2.2 is printed as 2.2, where
    // seventeen digits would give 2.2000000000000002.
    std::string operator()(double v) const { return vcl::Format("%.10g", v); }
    std::string operator()(const std::string& v) const { return IEJsonQuote(v); }
    std::string operator()(const std::vector<std::string>& v) const {
      std::string list = "[";
      // The separator goes before each element but the first, so an empty list comes out as [].
      for (size_t i = 0; i < v.size(); ++i) list += (i ? ", " : "") + IEJsonQuote(v[i]);
      return list + "]";
    }
    std::string operator()(const std::vector<TIEInfoObject>& v) const {
      std::string list = "[";
      // Objects stay on one line, as in [{"Name": "a", "Left": 0}, {"Name": "b", "Left": 5}], even
      // when the outer list is spread over several.
      for (size_t i = 0; i < v.size(); ++i) {
        list += i ? ", {" : "{";
        for (size_t k = 0; k < v[i].size(); ++k)
          list += (k ? ", " : "") + IEJsonQuote(v[i][k].first) + ": " + ScalarJson(v[i][k].second);
        list += "}";
      }
      return list + "]";
    }
  };
  return std::visit(TVisitor{}, Value);
}

std::string IEInfoJson(const TIEInfoFields& Fields, bool OneLine) {
  // On one line two fields give {"a": 1, "b": 2}. Otherwise each field starts a new line with two
  // blanks before it, and the closing brace stands on a line of its own.
  std::string out = "{";
  for (size_t i = 0; i < Fields.size(); ++i)
    out += (i ? "," : "") + std::string(OneLine ? (i ? " " : "") : "\n  ") + IEJsonQuote(Fields[i].first) + ": " +
           IEJsonValue(Fields[i].second);
  return out + (OneLine ? "}" : "\n}");
}

}  // namespace ie
