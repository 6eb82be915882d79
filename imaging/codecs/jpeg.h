// JPEG pictures (JFIF and EXIF streams, and the JPEG data inside TIFF and DICOM files), decoded by
// libjpeg-turbo through its libjpeg 6b interface.
#pragma once
#include <cstdint>
#include <csetjmp>
#include <memory>
#include <string>

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIOParams;
struct TProgressRec;
struct TIEReaderDescriptor;

extern const TIEReaderDescriptor kJpegReader;

// Colour spaces as libjpeg numbers them, and the blue-green-red order of the ie24RGB row, which the built-in
// engine asks of libjpeg-turbo as one of its extended colour spaces.
enum TIEJpegColorSpace : int { jcsUnknown, jcsGrayscale, jcsRGB, jcsYCbCr, jcsCMYK, jcsYCCK, jcsBGR = 100 };

// A saved marker of the header, as the engine walks them.
struct TIEJpegMarker;

// The decoder interface that hides the engine: the decompression side of a libjpeg object, one operation per
// library call or field. Every operation that runs the library may fail: the engine then sets the abort flag
// given to CreateErrorManager and leaves by a long jump to the buffer that Decomp_JumpBuffer names, which the
// caller has set with setjmp before the call.
class TIEGenericJPEG {
 public:
  virtual ~TIEGenericJPEG() = default;
  virtual bool Decomp_AllocDecompStruct() = 0;
  virtual void Decomp_FreeDecompStruct() = 0;
  virtual void CreateErrorManager(bool* Aborting) = 0;
  virtual void FreeErrorManager() = 0;
  virtual void Decomp_SetErrorManager() = 0;
  // Errors from now on no longer set the abort flag.
  virtual void DisableAbortings() = 0;
  virtual int GetNumWarnings() = 0;
  virtual int GetErrMsgCode() = 0;
  virtual void Decomp_CreateDecompress() = 0;
  virtual void Decomp_DestroyDecompress() = 0;
  // Reading starts at the stream's position; a stream that has nothing to give there sets *Aborting.
  virtual void Decomp_SetupReadStream(vcl::TStream* Stream, bool* Aborting) = 0;
  virtual void Decomp_CleanupReadStream() = 0;
  // 1: a header with an image; 2: tables only.
  virtual int Decomp_ReadHeader(bool RequireImage) = 0;
  virtual void Decomp_SaveMarkers(int MarkerCode, unsigned LengthLimit) = 0;
  virtual bool Decomp_StartDecompress() = 0;
  virtual int Decomp_GetOutputWidth() = 0;
  virtual int Decomp_GetOutputHeight() = 0;
  virtual int Decomp_GetOutputComponents() = 0;
  virtual int Decomp_GetOutputScanline() = 0;
  virtual int Decomp_ReadScanlines(uint8_t** Rows, int Count) = 0;
  virtual bool Decomp_FinishDecompress() = 0;  // false when it could not finish (lines left unread)
  // Back to the state before the header, keeping the tables (after a failed or stopped read).
  virtual void Decomp_AbortDecompress() = 0;
  virtual void Decomp_SetOutColorSpace(TIEJpegColorSpace Value) = 0;
  virtual TIEJpegColorSpace Decomp_GetOutColorSpace() = 0;
  virtual TIEJpegColorSpace Decomp_GetJpegColorSpace() = 0;
  virtual void Decomp_SetDCTMethod(int Method) = 0;
  // Subsampled chroma is upsampled smoothly (the default) or by repeating each sample.
  virtual void Decomp_SetFancyUpsampling(bool Fancy) = 0;
  virtual int Decomp_GetDensityUnit() = 0;
  virtual int Decomp_GetXDensity() = 0;
  virtual int Decomp_GetYDensity() = 0;
  virtual bool Decomp_GetProgressiveMode() = 0;
  virtual int Decomp_GetImageWidth() = 0;
  virtual int Decomp_GetImageHeight() = 0;
  virtual void Decomp_SetScale(int Numerator, int Denominator) = 0;
  virtual TIEJpegMarker* Decomp_GetMarkerList() = 0;
  virtual int GetMarkerID(TIEJpegMarker* Marker) = 0;
  virtual const uint8_t* GetMarkerData(TIEJpegMarker* Marker) = 0;
  virtual unsigned GetMarkerLength(TIEJpegMarker* Marker) = 0;
  virtual TIEJpegMarker* GetMarkerNext(TIEJpegMarker* Marker) = 0;
  virtual bool HasMarkers(TIEJpegMarker* Marker) = 0;
  virtual std::jmp_buf* Decomp_JumpBuffer() = 0;
  // The stream ended inside the entropy-coded data: lines were made up from nothing.
  virtual bool Decomp_DataMissing() = 0;
  // The lines handed out before the data ran out (the lines that came from the file's data); -1 when it
  // did not.
  virtual int Decomp_LinesBeforeEnd() = 0;
  // After the header: the entropy-coded bytes of the scans that follow, counted up to Wanted (fewer when the
  // data ends before), without consuming them.
  virtual int64_t Decomp_ScanBytes(int64_t Wanted) = 0;
  // The last error, in the engine's words ("Premature end of JPEG file").
  virtual std::string ErrorText() = 0;
};

// The decoder of the active engine (the built-in one), or null when no engine decodes JPEG.
std::unique_ptr<TIEGenericJPEG> IECreateJPEGDecoder();

// How the JPEG reader core reads one stream.
struct TIEJpegReadOptions {
  // A table-only JPEG (TIFF JPEGTables) read before the image, or null.
  vcl::TStream* TablesStream = nullptr;
  // Grey and CMYK output land in ie8g and ieCMYK bitmaps; otherwise always ie24RGB.
  bool NativePixelFormat = false;
  // The lines wanted; negative: all of them.
  int MaxLines = -1;
  // The ICC profile of the APP2 markers becomes the input profile.
  bool ReadAPP2 = false;
  // A colour transform applied while decoding is freed afterwards and the APP2 markers dropped.
  bool FinishProfile = false;
  // CMYK samples are inverted before their conversion to RGB (TIFF strips).
  bool InvertCMYK = false;
  // EXIF, IPTC and XMP are read (when IOParams.GetMetaData is set too).
  bool ReadMetadata = false;
  // The components of YCbCr- or RGB-labelled data come unconverted, in file order (TIFF pictures whose
  // photometric is RGB).
  bool KeepComponents = false;
  // The header and the parameters only; the bitmap may then be null.
  bool ParamsOnly = false;
  // Subsampled chroma repeated rather than interpolated (old-style JPEG in TIFF, as libtiff decodes it).
  bool ReplicateChroma = false;
  // ie24RGB rows may come red first (TIOParams::RGBOrder); IOParams.RGBOrder_Used tells whether they did.
  bool RGBOrder = false;
  // A read that fails after lines were decoded sets IOParams.DecodedRows (a file's read, not a strip's).
  bool TellDecodedRows = false;
};

// The JPEG reader core. Reads the JPEG stream at the stream's position (a JPEG start within its first 150
// bytes) into Bitmap and IOParams and returns the number of lines decoded; failure sets *Progress.Aborting.
// Decoder: with a holder, the decoder in it is used (one is made when it is empty) and left there for the
// next strip of the same TIFF picture, with the tables it has read; null: a fresh decoder for this read.
int ReadJpegStream(vcl::TStream& Stream, TIEBitmap* Bitmap, const TIEJpegReadOptions& Options,
                   TProgressRec& Progress, TIOParams& IOParams, std::unique_ptr<TIEGenericJPEG>* Decoder = nullptr);

// ReadJpegStream with a fresh decoder, destroyed at the end.
int DecodeJpeg(vcl::TStream& Stream, TIEBitmap* Bitmap, const TIEJpegReadOptions& Options, TProgressRec& Progress,
               TIOParams& IOParams);

}  // namespace ie
