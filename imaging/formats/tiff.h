// TIFF pictures: the selected directory's tags, with its EXIF, GPS and Interoperability directories, read into
// the parameters record, and its pixels (tiffimage.cpp) into the bitmap and an alpha mask.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/formats/tiffdir.h"
#include "imaging/model/iecolor.h"

namespace vcl {
class TStream;
}

namespace ie {

class TIEBitmap;
class TIEMask;
class TIOParams;
struct TProgressRec;
struct TIEReaderDescriptor;
struct TTiffJpegState;

// The reader of file type 1 for the input front's table, through an 8192-byte buffered stream; frames are the
// directories.
extern const TIEReaderDescriptor kTiffReader;

// The state of one decode: the tags of the selected directory (defaults for absent tags as noted) and the
// four directory readers.
struct TTIFFReaderContext {
  int64_t ImageWidth = 0, ImageHeight = 0;
  int SamplesPerPixel = 1;
  int BitsPerSample = 1;
  int64_t RowsPerStrip = 0;   // ImageHeight when absent, 0 or above ImageHeight
  int64_t TileWidth = -1, TileLength = -1;
  int PhotometricInterpretation = 2;
  int PlanarConfiguration = 1;
  int Orientation = 1;
  int Compression = 1;
  int SampleFormat = 1;
  std::vector<int64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<TRGB> ColorMap;  // 2^BitsPerSample entries when the tag is present
  int Predictor = 1;
  std::vector<uint8_t> JPEGTables;
  int T4Options = 0, T6Options = 0;
  int FillOrder = 1;
  std::string Software;
  std::array<int, 2> YCbCrSubSampling{2, 2};
  int JPEGProc = 0;
  int64_t JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0;
  int JPEGRestartInterval = 0;
  std::array<int64_t, 7> JPEGLosslessPredictors{}, JPEGPointTransforms{}, JPEGQTables{}, JPEGDCTables{},
      JPEGACTables{};
  bool LittleEndian = true;
  TIOParams* RefParams = nullptr;
  int ExtraSamples = 0;
  int ExtraSamplesCount = 0;
  std::array<int, 10> ExtraSamplesVal{};
  TIEMask* AlphaChannel = nullptr;  // receives the alpha samples; null without alpha
  bool IgnoreAlpha = false;
  int Block = 0;                    // JPEG strips or tiles decoded so far
  // Strip and tile data may be read from the stream below a buffering one: DataStream (null: the directory
  // reader's stream), where position p of the directory reader's stream is DataOffset + p.
  vcl::TStream* DataStream = nullptr;
  int64_t DataOffset = 0;
  std::shared_ptr<TTiffJpegState> jpgDecompressor;  // the JPEG decoder kept from one block to the next
  bool ProfileApplied = false;  // the JPEG decoder converted the pixels through the input profile
  TIETIFFIFDReader MainIFD, ExifIFD, GpsIFD, InteropIFD;
};

// How DecodeTiff reads one stream.
struct TTIFFReadOptions {
  bool ParamsOnly = false;  // the tags only; the bitmap may then be null
  // The header is at the stream's position, and offsets count from there; otherwise from position 0.
  bool TranslateBase = false;
  bool IgnoreAlpha = false;  // extra samples are not read into a mask
  // The picture is an EXIF thumbnail: at most 1024 x 1024, filled with black first, a size of 0 allowed.
  bool IsExifThumb = false;
  // The stream is an EXIF block read for its fields, whose EXIF tags may stand in the main directory.
  bool IsEXIFData = false;
  const TTIFFHeader* ProvidedHeader = nullptr;  // a classic header already in memory, or null
};

// Reads the directory IOParams.TIFF_ImageIndex (or its sub-directory TIFF_SubIndex) of the TIFF stream into
// IOParams; numi receives the number of directories (0 for an invalid header). AlphaChannel receives a mask
// when the picture has alpha (or is RGB with four samples) and none was given. A bad header, a stream without
// a directory, differing bits per sample, a width or height of 0 (unless IsExifThumb) and undecodable data
// set *Progress.Aborting; an index past the last directory fills nothing.
void DecodeTiff(vcl::TStream& Stream, TIEBitmap* Bitmap, int& numi, TIOParams& IOParams, TProgressRec& Progress,
                std::unique_ptr<TIEMask>& AlphaChannel, const TTIFFReadOptions& Options);

// The reader of EXIF blocks (a TIFF structure) that the parameters record calls: the fields from the first
// directory, and with Thumbnail the picture of the second (the thumbnail) decoded into it.
bool ReadTiffEXIFBlock(const uint8_t* Data, size_t Size, TIOParams& Params, TIEBitmap* Thumbnail);

}  // namespace ie
