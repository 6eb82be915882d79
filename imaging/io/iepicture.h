// Reading a picture file without the image model: its samples in one plain form, what the file says of the
// picture, and why a read failed. The whole model (TImageIO, TIEBitmap, TIOParams) stays available beside
// it; this entry is for programs that only want the pixels.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vcl {
class TStream;
}

namespace ie {

class TImageIO;
class TIEBitmap;

struct TIEPictureOptions {
  int Index = 0;  // the frame or page of a file of several (0: the first)
  // A pixel limit of this read below the global MaxLoadPixels; 0: the global one alone.
  int64_t MaxPixels = 0;
  bool InfoOnly = false;  // read what the file says of the picture, not its pixels
  // Grey stays grey and 16-bit samples 16 bits, as the file holds them; otherwise most formats give 8-bit RGB.
  bool NativePixelFormat = true;
  // Read into this input front, set up by the caller (reader parameters), instead of a new one: its bitmap
  // holds the picture afterwards and Picture stays empty. For callers that hand out the bitmap's own memory.
  TImageIO* Into = nullptr;
  // With Into: a bitmap whose rows are plain samples (IEPlainSamples) has its ie24RGB rows red first, as an
  // array over them wants. The readers that can write them so do; the rows of the others are turned after
  // the read. Other bitmaps keep the model's blue-green-red order.
  bool RGBOrder = false;
};

// Where a bitmap's rows are plain interleaved samples, as an array can take them without a copy: Height rows
// of Width x Channels samples, each SampleBytes bytes, a float when Float, rows RowStep bytes apart (negative
// when the bitmap keeps its rows from the bottom).
struct TIEPlainSamples {
  void* Data = nullptr;
  int Width = 0, Height = 0, Channels = 0, SampleBytes = 1;
  bool Float = false;
  int64_t RowStep = 0;
};

// The rows of a bitmap in memory, in one block, of grey (8 and 16 bits, float), RGB (8 bits, red first as a
// read with RGBOrder leaves them, and 16 bits) without a separate alpha channel; false for any other bitmap,
// whose samples TIEPicture's form gives (IEDumpImage).
bool IEPlainSamples(TIEBitmap& Bitmap, TIEPlainSamples& Out);

// The decoded picture: rows top to bottom, samples interleaved, 16-bit samples in the host's byte order.
// Palette, CMYK and Lab pictures come as RGB, one-bit pictures as 8-bit grey, float grey as 16 bits. These
// are the samples `iedecode convert` writes into a PAM file.
struct TIEPicture {
  int Width = 0, Height = 0;
  int Channels = 0;   // 1 grey, 2 grey and alpha, 3 RGB, 4 RGB and alpha
  int BitDepth = 0;   // 8 or 16
  std::vector<uint8_t> Samples;  // Height rows of Width x Channels samples
};

// What the file says of the picture it holds.
struct TIEPictureInfo {
  int FileType = 0;     // the format's number in the registry
  std::string Format;   // its name, "Windows Bitmap", "TIFF Bitmap", ...
  int Width = 0, Height = 0;
  int BitsPerSample = 0, SamplesPerPixel = 0;
  int DpiX = 0, DpiY = 0;
  int Frames = 0;       // frames or pages in the file (0: a file without pixel data)
};

struct TIEPictureRead {
  bool Ok = false;
  TIEPicture Picture;   // empty after InfoOnly or a failure
  TIEPictureInfo Info;  // as far as it was read
  std::string Reason;   // why the read failed ("format not recognised", "truncated after row 12"); else empty
};

// Reads the picture of a file, of bytes in memory, or of a stream from its position; the format comes from
// the content. Never throws: a file that cannot be opened is a failed read with the system's reason. Reads
// on different threads do not disturb one another. The pixels of a file of up to kIEWholeFileRead bytes are
// decoded from a copy in memory, read at once: the readers' many small reads and seeks cost more.
inline constexpr int64_t kIEWholeFileRead = int64_t{16} << 20;
TIEPictureRead ReadPicture(const std::string& Path, const TIEPictureOptions& Options = {});
TIEPictureRead ReadPicture(std::span<const uint8_t> Data, const TIEPictureOptions& Options = {});
TIEPictureRead ReadPicture(vcl::TStream& Stream, const TIEPictureOptions& Options = {});

}  // namespace ie
