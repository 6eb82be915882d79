// The shared torture of a reader: what the load component makes of a prefix of a file, as a checksum.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"
#include "platform/core/streams.h"

namespace ietest {

// The CRC-32 of the canonical dump (the PAM that `iedecode convert` writes) of what TImageIO::LoadFromStream
// loads from the first Size bytes of Data as Format (0: by content), through IO when given, else through a
// fresh component; -1 when the load fails (its reason in Reason when given), -2 when it succeeds with a
// picture that cannot be dumped.
inline int64_t LoadedCrc(const std::vector<uint8_t>& Data, size_t Size, ie::TIOFileType Format,
                         ie::TImageIO* IO = nullptr, std::string* Reason = nullptr) {
  ie::TImageIO own;
  ie::TImageIO& io = IO ? *IO : own;
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Size));
  const bool loaded = io.LoadFromStream(s, Format);
  if (Reason) *Reason = io.FailureReason();
  if (!loaded) return -1;
  ie::TIEDumpImage dump;
  if (!ie::IEDumpImage(*io.IEBitmap(), dump)) return -2;
  const std::string pam = ie::IEDumpToPAM(dump);
  return ie::IECrc32(pam.data(), pam.size());
}

}  // namespace ietest
