// The reads that the image model offers but that need the input front: TIEBitmap's file and buffer
// constructors and Read, and TIOParams::Read. Each runs a temporary TImageIO.
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieicc.h"
#include "imaging/model/ieparams.h"
#include "platform/core/graphics.h"
#include "platform/core/streams.h"

namespace ie {

namespace {

// A temporary input front that takes its parameters from Source and gives them back to it.
template <class Action>
bool WithParams(TIEBitmap* Target, TIOParams* Source, Action act) {
  TImageIO io;
  if (Target) io.SetAttachedIEBitmap(Target);
  if (Source) io.Params().Assign(Source);
  const bool ok = act(io);
  if (Source) Source->Assign(&io.Params());
  return ok;
}

}  // namespace

TIEBitmap::TIEBitmap(const std::string& FileName, TIOParams* IOParams) {
  InitDefaults();
  Read(FileName, IOParams, true);
  fModified = false;
}

TIEBitmap::TIEBitmap(const void* Buffer, int64_t BufferSize, TIOFileType Format) {
  InitDefaults();
  Read(Buffer, BufferSize, Format);
  fModified = false;
}

bool TIEBitmap::Read(const std::string& FileName, TIOParams* IOParams, bool CheckUnknown) {
  return WithParams(this, IOParams, [&](TImageIO& io) { return io.LoadFromFile(FileName, CheckUnknown); });
}

bool TIEBitmap::Read(const void* Buffer, int64_t BufferSize, TIOFileType Format, TIOParams* IOParams) {
  return WithParams(this, IOParams, [&](TImageIO& io) { return io.LoadFromBuffer(Buffer, BufferSize, Format); });
}

bool TIOParams::Read(const std::string& FileName, TIOFileType Format) {
  return WithParams(nullptr, this, [&](TImageIO& io) { return io.ParamsFromFile(FileName, Format); });
}

bool TIOParams::Read(const std::string& FileName, bool bUseExtension) {
  return WithParams(nullptr, this, [&](TImageIO& io) { return io.ParamsFromFile(FileName, bUseExtension); });
}

bool TIOParams::Read(vcl::TStream& Stream, TIOFileType Format) {
  return WithParams(nullptr, this, [&](TImageIO& io) { return io.ParamsFromStream(Stream, Format); });
}

bool TIOParams::Read(const void* Buffer, int64_t BufferSize, TIOFileType Format) {
  return WithParams(nullptr, this, [&](TImageIO& io) { return io.ParamsFromBuffer(Buffer, BufferSize, Format); });
}

}  // namespace ie
