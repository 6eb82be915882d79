// Decoded pictures against reference decodes kept as 8-bit RGBA PAM files (tests/data/made/reference/).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/io/iereaders.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"
#include "imaging/model/iemask.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace ietest {

struct TRgbaPicture {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Rgba;  // Width x Height x 4
};

// An 8-bit RGB_ALPHA PAM file; empty when it cannot be read.
inline TRgbaPicture ReadRgbaPam(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t end = all.find("ENDHDR\n");
  TRgbaPicture p;
  if (end == std::string::npos) return p;
  std::istringstream header(all.substr(0, end));
  int depth = 0, maxval = 0;
  for (std::string key; header >> key;) {
    if (key == "WIDTH") header >> p.Width;
    else if (key == "HEIGHT") header >> p.Height;
    else if (key == "DEPTH") header >> depth;
    else if (key == "MAXVAL") header >> maxval;
  }
  const size_t bytes = size_t(p.Width) * size_t(p.Height) * 4;
  if (depth != 4 || maxval != 255 || all.size() - end - 7 != bytes) return {};
  p.Rgba.assign(all.begin() + static_cast<long>(end + 7), all.end());
  return p;
}

// The bitmap as 8-bit RGBA (16-bit samples rounded to 8 bits, opaque without alpha).
inline TRgbaPicture ToRgba(ie::TIEBitmap& Bitmap) {
  ie::TIEDumpImage dump;
  TRgbaPicture p;
  if (!ie::IEDumpImage(Bitmap, dump)) return p;
  p.Width = dump.Width;
  p.Height = dump.Height;
  const size_t pixels = size_t(p.Width) * size_t(p.Height);
  p.Rgba.resize(pixels * 4);
  const int channels = dump.Channels;
  for (size_t i = 0; i < pixels; ++i) {
    for (int k = 0; k < 4; ++k) {
      const int from = channels >= 3 ? (k < 3 ? k : channels == 4 ? 3 : -1) : (k < 3 ? 0 : channels == 2 ? 1 : -1);
      int v = 255;
      if (from >= 0) {
        const size_t at = i * size_t(channels) + size_t(from);
        if (dump.BitDepth == 16) {
          uint16_t s;
          std::memcpy(&s, dump.Samples.data() + 2 * at, 2);
          v = (s * 255 + 32767) / 65535;
        } else {
          v = dump.Samples[at];
        }
      }
      p.Rgba[i * 4 + size_t(k)] = static_cast<uint8_t>(v);
    }
  }
  return p;
}

// The largest difference of a sample between the two pictures (colour under alpha 0 counts not), or 256
// when their sizes differ.
inline int MaxDifference(const TRgbaPicture& A, const TRgbaPicture& B) {
  if (A.Width != B.Width || A.Height != B.Height || A.Rgba.size() != B.Rgba.size()) return 256;
  int most = 0;
  for (size_t i = 0; i < A.Rgba.size(); i += 4) {
    const bool clear = A.Rgba[i + 3] == 0 && B.Rgba[i + 3] == 0;
    for (size_t k = clear ? 3 : 0; k < 4; ++k) most = std::max(most, std::abs(A.Rgba[i + k] - B.Rgba[i + k]));
  }
  return most;
}

// One read of a file's bytes through the reader table, as the input front runs it.
struct TReaderRun {
  ie::TIEBitmap Bitmap;
  ie::TIOParams Params{nullptr};
  bool Aborting = false;
  std::string Reason;         // why it failed
  std::vector<int> Percents;  // the progress reported

  // Reads the picture (only the parameters with ParamsOnly); true when it loaded. Prepare may set the
  // parameters first; StopAt aborts the read when progress reaches it.
  bool Read(ie::TIOFileType Type, const std::vector<uint8_t>& Bytes, bool ParamsOnly = false,
            const std::function<void(ie::TIOParams&)>& Prepare = nullptr, int StopAt = 1000) {
    vcl::TReadOnlyMemoryStream stream(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    if (Prepare) Prepare(Params);
    Params.FileType = Type;
    ie::TProgressRec progress;
    Aborting = false;
    Reason.clear();
    progress.Aborting = &Aborting;
    progress.Reason = &Reason;
    progress.OnProgress = [this, StopAt](vcl::TObject*, int Percent) {
      Percents.push_back(Percent);
      if (Percent >= StopAt) Aborting = true;
    };
    std::unique_ptr<ie::TIEMask> mask;
    ie::IEReadPicture(Type, stream, &Bitmap, Params, progress, {.ParamsOnly = ParamsOnly}, mask);
    return !Aborting;
  }
};

inline std::vector<uint8_t> ReadBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files tools/make_new_format_images.sh made in tests/data/made, with their references below reference/.
inline const std::string kMadeDir = std::string(IE_SOURCE_DIR) + "/tests/data/made/";
inline std::vector<uint8_t> MadeBytes(const std::string& Name) { return ReadBytes(kMadeDir + Name); }

// Frame Index of a file of Type through the reader table; Prepare may set the parameters first.
inline std::unique_ptr<TReaderRun> ReadFrame(ie::TIOFileType Type, const std::vector<uint8_t>& Bytes, int Index,
                                             const std::function<void(ie::TIOParams&)>& Prepare = nullptr) {
  auto run = std::make_unique<TReaderRun>();
  run->Read(Type, Bytes, false, [&](ie::TIOParams& p) {
    p.SetImageIndex(Index);
    if (Prepare) Prepare(p);
  });
  return run;
}

}  // namespace ietest
