// The writer table: lookup by name and extension, every writer's output read back by the library's readers,
// progress and abort, failing outputs, and the registry's write entries.
#include "imaging/io/iewriters.h"

#include <gtest/gtest.h>

#include <cstring>

#include "imaging/io/ieformats.h"
#include "imaging/io/ieimageio.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/write_pictures.h"

using namespace ie;
using ietest::MakePicture;

namespace {

// A writer whose encoder this build leaves out (HEIC without x265).
bool NotInThisBuild(const std::string& Reason) { return Reason.find("not written by this build") != std::string::npos; }

// What the library reads back, as its canonical dump.
std::string ReadBack(const std::vector<uint8_t>& File) {
  TImageIO io;
  io.SetNativePixelFormat(true);
  if (!io.LoadFromBuffer(File.data(), static_cast<int64_t>(File.size()), iftNone)) return "not read";
  TIEDumpImage d;
  if (!IEDumpImage(*io.IEBitmap(), d)) return "empty";
  return IEDumpToPAM(d);
}

std::string Dump(TIEBitmap& B) {
  TIEDumpImage d;
  EXPECT_TRUE(IEDumpImage(B, d));
  return IEDumpToPAM(d);
}

}  // namespace

TEST(Writers, FoundByNameAndExtension) {
  EXPECT_EQ(IEWriterOfName("PNG"), IEWriterOfName(".png"));
  EXPECT_STREQ(IEWriterOfName("dib")->Name, "bmp");
  EXPECT_EQ(IEWriterOfName(""), nullptr);
  EXPECT_EQ(IEWriterOfName("xyz"), nullptr);
  EXPECT_STREQ(IEWriterOfFileName("/a.b/picture.PAM")->Name, "pam");
  EXPECT_EQ(IEWriterOfFileName("/a.png/picture"), nullptr);
  EXPECT_EQ(IEWriterOfType(iftPNG), IEWriterOfName("png"));
  EXPECT_EQ(IEWriterExtension(*IEWriterOfName("bmp")), ".bmp");
  for (const TIEWriterDescriptor* w : IEWriters()) {
    EXPECT_EQ(IEWriterOfName(w->Name), w) << w->Name;
    EXPECT_NE(IEWriterNames().find(w->Name), std::string::npos);
  }
}

// Lossless writers give back every sample as the library reads it (grey PNG with alpha, PGM and BMP come back as
// RGB), and PAM is the canonical dump itself. 16-bit RGB PNG, which the reader narrows to 8 bits, is checked
// against libpng's own tools.
TEST(Writers, OutputsReadBackAsWritten) {
  const struct {
    const char* Writer;
    TIEPixelFormat Format;
    bool Alpha;
    TIEPixelFormat ReadAs = ieNull;
  } cases[] = {
      {"png", ie8g, false},    {"png", ie8g, true, ie24RGB}, {"png", ie16g, false},   {"png", ie24RGB, false},
      {"png", ie24RGB, true},  {"pnm", ie8g, false, ie24RGB},
      {"pnm", ie48RGB, false}, {"ppm", ie24RGB, false},      {"pgm", ie16g, false},   {"bmp", ie8g, false, ie24RGB},
      {"bmp", ie24RGB, false}, {"bmp", ie24RGB, true},
  };
  for (const auto& c : cases) {
    TIEBitmap b;
    MakePicture(b, c.Format, c.Alpha);
    const std::vector<uint8_t> file = ietest::WriteWith(c.Writer, b);
    if (c.ReadAs != ieNull) b.SetPixelFormat(c.ReadAs);
    EXPECT_EQ(ReadBack(file), Dump(b)) << c.Writer << " " << IEPixelFormatName(c.Format) << c.Alpha;
  }
  for (TIEPixelFormat format : {ie16g, ie24RGB, ie48RGB}) {
    TIEBitmap b;
    MakePicture(b, format, true);
    const std::vector<uint8_t> pam = ietest::WriteWith("pam", b);
    EXPECT_EQ(std::string(pam.begin(), pam.end()), Dump(b)) << IEPixelFormatName(format);
  }
}

TEST(Writers, ProgressAndAbort) {
  TIEBitmap b;
  MakePicture(b, ie24RGB, false, 4, 200);
  TIOParams params(nullptr);
  for (const TIEWriterDescriptor* w : IEWriters()) {
    std::vector<int> seen;
    bool aborting = false;
    TProgressRec progress;
    InitProgress(progress, nullptr, &aborting, [&](vcl::TObject*, int Percent) { seen.push_back(Percent); });
    TIEMemorySink sink;
    std::string reason;
    if (!IEWritePicture(*w, {b, params}, {}, sink, progress, reason) && NotInThisBuild(reason)) continue;
    ASSERT_TRUE(reason.empty()) << w->Name << ": " << reason;
    ASSERT_FALSE(seen.empty()) << w->Name;
    EXPECT_EQ(seen.back(), 100) << w->Name;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << w->Name;

    const std::atomic<bool> stop{true};
    progress.AbortRequest = &stop;
    TIEMemorySink stopped;
    EXPECT_FALSE(IEWritePicture(*w, {b, params}, {}, stopped, progress, reason)) << w->Name;
    EXPECT_EQ(reason, "stopped by the caller") << w->Name;
    EXPECT_TRUE(aborting) << w->Name;
  }
}

TEST(Writers, AFailingOutputGivesItsReason) {
  struct TFull : TIEMemorySink {
    bool Write(const void*, size_t) override { return false; }
    std::string Error() const override { return "No space left on device"; }
  };
  TIEBitmap b;
  MakePicture(b, ie8g, false);
  TIOParams params(nullptr);
  for (const TIEWriterDescriptor* w : IEWriters()) {
    TFull full;
    TProgressRec progress;
    std::string reason;
    EXPECT_FALSE(IEWritePicture(*w, {b, params}, {}, full, progress, reason)) << w->Name;
    if (!NotInThisBuild(reason)) {
      EXPECT_EQ(reason, "No space left on device") << w->Name;
    }
  }
  TIEBitmap empty;
  std::string reason;
  ietest::WriteWith("png", empty, {}, &reason);
  EXPECT_EQ(reason, "the picture is empty");
}

// The registry's write entry of a format writes through the table; a writable format without a writer here
// fails instead of writing nothing.
TEST(Writers, RegistryWriteEntries) {
  TIEBitmap b;
  MakePicture(b, ie24RGB, true);
  TIOParams params(nullptr);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  vcl::TMemoryStream png;
  FormatInfoOfType(iftPNG)->WriteFunction(png, &b, params, progress);
  EXPECT_FALSE(aborting);
  const auto* bytes = static_cast<const uint8_t*>(png.Memory());
  EXPECT_EQ(ReadBack(std::vector<uint8_t>(bytes, bytes + png.Size())), Dump(b));

  vcl::TMemoryStream ps;
  ASSERT_NE(FormatInfoOfType(iftPS)->WriteFunction, nullptr);
  FormatInfoOfType(iftPS)->WriteFunction(ps, &b, params, progress);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(ps.Size(), 0);
}

// An animation keeps how often it plays: a GIF's loop count counts repeats after the first play (no looping
// block: once), WebP's the plays; frames of other kinds loop forever.
TEST(Writers, AnimationsKeepHowOftenTheyPlay) {
  struct TTwoFrames : TIEPictureSource {
    TIEBitmap Frames[2];
    TIOParams Params{nullptr};
    int Count() override { return 2; }
    bool Get(int Index, TIEBitmap*& B, TIOParams*& P, std::string&) override {
      B = &Frames[Index];
      P = &Params;
      return true;
    }
  };
  const struct {
    TIOFileType From;
    int Loop;              // the source's loop field
    int GifLoop, WebpLoop;  // read back from the GIF and WebP written
  } cases[] = {
      {iftGIF, -1, -1, 1}, {iftGIF, 0, 0, 0}, {iftGIF, 3, 3, 4},
      {iftWEBP, 1, -1, 1}, {iftWEBP, 5, 4, 5}, {iftTIFF, 7, 0, 0},
  };
  for (const auto& c : cases) {
    TTwoFrames source;
    for (int i = 0; i < 2; ++i) MakePicture(source.Frames[i], ie24RGB, false, 8, 6);
    source.Frames[1].SetPixels_ie24RGB(2, 2, TRGB{1, 2, 3});
    source.Params.FileType = c.From;
    source.Params.GIF_LoopCount = source.Params.WEBP_LoopCount = c.Loop;
    for (const char* name : {"gif", "webp"}) {
      TIEMemorySink sink;
      TProgressRec progress;
      std::string reason;
      ASSERT_TRUE(IEWriterOfName(name)->EncodeAll(source, {}, sink, progress, reason)) << reason;
      TImageIO io;
      ASSERT_TRUE(io.LoadFromBuffer(sink.Bytes.data(), static_cast<int64_t>(sink.Bytes.size()), iftNone)) << name;
      const bool gif = std::string(name) == "gif";
      EXPECT_EQ(gif ? io.Params().GIF_LoopCount : io.Params().WEBP_LoopCount, gif ? c.GifLoop : c.WebpLoop)
          << name << " from " << c.From << " looping " << c.Loop;
    }
  }
}

// Restart markers after every N rows of blocks: 64 rows of 4:2:0 are 4 rows of 16, so 3 markers for N = 1.
TEST(Writers, JpegRestartMarkers) {
  TIEBitmap b;
  MakePicture(b, ie24RGB, false, 64, 64);
  for (const auto& [rows, markers] : {std::pair{0, 0}, std::pair{1, 3}, std::pair{2, 1}}) {
    TIEWriteOptions options;
    options.RestartRows = rows;
    const std::vector<uint8_t> file = ietest::WriteWith("jpeg", b, options);
    int found = 0;
    for (size_t i = 0; i + 1 < file.size(); ++i) found += file[i] == 0xFF && file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7;
    EXPECT_EQ(found, markers) << rows;
    EXPECT_NE(ReadBack(file), "not read") << rows;
  }
}

// What a bilevel row holds past its last pixel does not reach the file (PNG, TIFF and BMP alike).
TEST(Writers, BitsPastABilevelRowAreNotWritten) {
  TIEBitmap noisy, clean;
  MakePicture(noisy, ie1g, false, 13, 4);
  MakePicture(clean, ie1g, false, 13, 4);
  for (int y = 0; y < 4; ++y) static_cast<uint8_t*>(clean.GetScanline(y))[1] &= 0xF8;  // 13 bits: 8 + 5
  for (const char* name : {"png", "tiff", "bmp"})
    EXPECT_EQ(ietest::WriteWith(name, noisy), ietest::WriteWith(name, clean)) << name;
}
