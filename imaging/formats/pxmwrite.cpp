/*
 * Writes a picture as a binary PAM, PPM, PGM or PNM stream through four descriptors that share one
 * row loop. The text header goes out first, then the rows from top to bottom, each fetched,
 * reshaped if the channel count differs, and put in big-endian order before the sink gets it. A
 * failed write or progress call ends the encoding with false.
 */
#include "imaging/formats/pxmwrite.h"

#include <string>
#include <vector>

#include "imaging/contract/iewriter.h"
#include "imaging/model/iedump.h"

namespace ie {

namespace {

enum class TNetpbm { PAM, PPM, PGM, PNM };

bool WriteNetpbm(TNetpbm Kind, const TIEWritePicture& Picture, TIEWriteSink& Out, TProgressRec& Progress,
                 std::string& Reason) {
  TIEDumpRows rows(Picture.Bitmap);
  if (rows.Empty()) return IEWriteFailed(Reason, "the picture is empty");
  int channels = rows.Channels();
  std::string header;
  if (Kind == TNetpbm::PAM) {
    header = IEPAMHeader(rows.Width(), rows.Height(), channels, rows.BitDepth());
  } else {
    // PNM picks its layout from the picture: 1 or 2 channels give P5, 3 or more give P6. An 8-bit
    // RGB picture of 640 x 480 thus starts "P6\n640 480\n255\n".
    channels = Kind == TNetpbm::PGM || (Kind == TNetpbm::PNM && channels <= 2) ? 1 : 3;
    header = (channels == 1 ? "P5\n" : "P6\n") + std::to_string(rows.Width()) + " " + std::to_string(rows.Height()) +
             "\n" + (rows.BitDepth() == 16 ? "65535" : "255") + "\n";
  }
  const size_t width = static_cast<size_t>(rows.Width()), bytes = static_cast<size_t>(rows.BitDepth() / 8);
  std::vector<uint8_t> row(rows.RowBytes()), shaped;
  // Stays empty when the channel counts agree, as they do for PAM; the loop takes that as the sign
  // to write the row unreshaped.
  if (channels != rows.Channels()) shaped.resize(width * static_cast<size_t>(channels) * bytes);
  if (!Out.Write(header.data(), header.size())) return IEWriteFailed(Reason, Out.Error());
  int last = -1;
  for (int y = 0; y < rows.Height(); ++y) {
    if (!IEWriteProgress(Progress, y, rows.Height(), last, Reason)) return false;
    rows.Row(y, row.data());
    std::vector<uint8_t>& data = shaped.empty() ? row : shaped;
    if (!shaped.empty()) IEReshapeRow(row.data(), rows.Channels(), rows.BitDepth(), width, shaped.data(), channels);
    // Swapping in place is harmless, since the buffer is filled anew for the next row.
    if (bytes == 2) IESwapToBigEndian(data.data(), data.size());
    if (!Out.Write(data.data(), data.size())) return IEWriteFailed(Reason, Out.Error());
  }
  // The loop reports at most Height - 1 of Height, so completion is reported here and can still
  // return false.
  return IEWriteProgress(Progress, 1, 1, last, Reason);
}

template <TNetpbm Kind>
bool EncodeNetpbm(const TIEWritePicture& Picture, const TIEWriteOptions&, TIEWriteSink& Out, TProgressRec& Progress,
                  std::string& Reason) {
  return WriteNetpbm(Kind, Picture, Out, Progress, Reason);
}

}  // namespace

const TIEWriterDescriptor kPamWriter{.FileType = iftNone, .Name = "pam", .Extensions = "pam",
                                     .Encode = EncodeNetpbm<TNetpbm::PAM>};
const TIEWriterDescriptor kPpmWriter{.FileType = iftNone, .Name = "ppm", .Extensions = "ppm",
                                     .Encode = EncodeNetpbm<TNetpbm::PPM>};
const TIEWriterDescriptor kPgmWriter{.FileType = iftNone, .Name = "pgm", .Extensions = "pgm",
                                     .Encode = EncodeNetpbm<TNetpbm::PGM>};
const TIEWriterDescriptor kPnmWriter{.FileType = iftPXM, .Name = "pnm", .Extensions = "pnm",
                                     .Encode = EncodeNetpbm<TNetpbm::PNM>};

}  // namespace ie
