// DICOM: a 16-bit frame of 4096 x 3072 (12 bits stored, with a window) uncompressed, RLE and lossless JPEG
// (first-order prediction), decoded by our reader into a bitmap and by DCMTK into its display values
// (DicomImage::getOutputData at 16 bits: decompression, rescaling and the window, as ours does). DCMTK also
// writes the inputs. The uncompressed case is compared with copying the file's bytes into fresh memory too,
// also with the values kept as stored for a display-time window.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/reader_bench.h"
#include "imaging/contract/iereader.h"
#include "imaging/formats/dicom.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"

namespace {

constexpr int kW = 4096, kH = 3072;
constexpr double kMP = kW * static_cast<double>(kH) / 1e6;

struct TInputs {
  std::string Dir;
  std::string Path[3];  // uncompressed, RLE, lossless JPEG
  std::vector<uint8_t> Bytes[3];
};

std::vector<uint8_t> ReadAll(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An MR-like picture: smooth shading over 12 bits with noise in the low bits.
const TInputs& Inputs() {
  static TInputs inputs = [] {
    TInputs in;
    char dir[] = "/tmp/dicom_bench.XXXXXX";
    in.Dir = mkdtemp(dir);
    DcmFileFormat file;
    DcmDataset* d = file.getDataset();
    d->putAndInsertString(DCM_SOPClassUID, UID_MRImageStorage);
    d->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5.6.7.8.9");
    d->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    d->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    d->putAndInsertUint16(DCM_Rows, kH);
    d->putAndInsertUint16(DCM_Columns, kW);
    d->putAndInsertUint16(DCM_BitsAllocated, 16);
    d->putAndInsertUint16(DCM_BitsStored, 12);
    d->putAndInsertUint16(DCM_HighBit, 11);
    d->putAndInsertUint16(DCM_PixelRepresentation, 0);
    d->putAndInsertString(DCM_WindowCenter, "2048");
    d->putAndInsertString(DCM_WindowWidth, "4096");
    std::vector<Uint16> px(static_cast<size_t>(kW) * kH);
    uint32_t seed = 1;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        seed = seed * 1664525u + 1013904223u;
        px[static_cast<size_t>(y) * kW + x] = static_cast<Uint16>(((x + y) * 4095 / (kW + kH) + (seed >> 29)) & 4095);
      }
    d->putAndInsertUint16Array(DCM_PixelData, px.data(), static_cast<unsigned long>(px.size()));
    in.Path[0] = in.Dir + "/plain.dcm";
    in.Path[1] = in.Dir + "/rle.dcm";
    in.Path[2] = in.Dir + "/lossless.dcm";
    file.saveFile(in.Path[0].c_str(), EXS_LittleEndianExplicit);
    DcmRLEEncoderRegistration::registerCodecs();
    DJEncoderRegistration::registerCodecs();
    DcmFileFormat rle(file), jpeg(file);
    if (rle.getDataset()->chooseRepresentation(EXS_RLELossless, nullptr).good())
      rle.saveFile(in.Path[1].c_str(), EXS_RLELossless);
    DJ_RPLossless lossless(1, 0);  // first-order prediction, no point transform
    if (jpeg.getDataset()->chooseRepresentation(EXS_JPEGProcess14SV1, &lossless).good())
      jpeg.saveFile(in.Path[2].c_str(), EXS_JPEGProcess14SV1);
    for (int i = 0; i < 3; ++i) in.Bytes[i] = ReadAll(in.Path[i]);
    DcmRLEDecoderRegistration::registerCodecs();
    DJDecoderRegistration::registerCodecs();
    return in;
  }();
  return inputs;
}

void Count(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(kMP, benchmark::Counter::kIsIterationInvariantRate);
}

void Ours(benchmark::State& state, int Which, ie::TIEDicomRange Range = ie::iedrAdjust) {
  const std::vector<uint8_t>& bytes = Inputs().Bytes[Which];
  if (bytes.empty()) return state.SkipWithError("no input");
  for (auto _ : state) {
    vcl::TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    ie::TIEBitmap bmp;
    ie::TIOParams params(nullptr);
    params.DICOM_Range = Range;
    bool aborting = false;
    ie::TProgressRec progress;
    progress.Aborting = &aborting;
    ie::DecodeDicom(s, params, &bmp, false, progress);
    if (aborting || bmp.Width() != kW) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  Count(state);
}

void Dcmtk(benchmark::State& state, int Which) {
  const std::vector<uint8_t>& bytes = Inputs().Bytes[Which];
  if (bytes.empty()) return state.SkipWithError("no input");
  for (auto _ : state) {
    DicomImage image(Inputs().Path[Which].c_str());
    if (image.getStatus() != EIS_Normal) return state.SkipWithError("DCMTK failed");
    const void* out = image.getOutputData(16);
    if (!out) return state.SkipWithError("DCMTK failed");
    benchmark::DoNotOptimize(out);
  }
  Count(state);
}

// The file's bytes into fresh memory (mapped anew each time, as a decoder's output is): the floor of an
// uncompressed read.
void Copy(benchmark::State& state) {
  iebench::CopyIntoFreshBuffer(state, Inputs().Bytes[0].size());
  Count(state);
}

BENCHMARK_CAPTURE(Ours, uncompressed, 0)->Name("uncompressed/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Dcmtk, uncompressed, 0)->Name("uncompressed/dcmtk")->Unit(benchmark::kMillisecond);
BENCHMARK(Copy)->Name("uncompressed/copy")->Unit(benchmark::kMillisecond);
// The values kept for a display-time window (DICOM_Range iedrSetBlackWhite): no table to go through.
BENCHMARK_CAPTURE(Ours, kept, 0, ie::iedrSetBlackWhite)->Name("uncompressed-kept/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Copy)->Name("uncompressed-kept/copy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, rle, 1)->Name("rle/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Dcmtk, rle, 1)->Name("rle/dcmtk")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, lossless, 2)->Name("lossless-jpeg/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Dcmtk, lossless, 2)->Name("lossless-jpeg/dcmtk")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Inputs();
  const int rc = iebench::RunAndReport(argc, argv, {{"ours", "dcmtk"}, {"ours", "copy"}});
  for (const std::string& p : Inputs().Path) std::remove(p.c_str());
  rmdir(Inputs().Dir.c_str());
  return rc;
}
