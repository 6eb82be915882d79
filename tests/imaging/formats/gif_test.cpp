// GIF reading: the LZW decoder, single frames with their parameters and transparency, and the composited
// load of animation frames with its cache. Inputs are built here with a small LZW encoder.
#include "imaging/formats/gif.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "imaging/contract/iereader.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iemask.h"
#include "imaging/model/iepixelbudget.h"
#include "imaging/model/ieparams.h"
#include "platform/core/streams.h"
#include "support/gif_build.h"

namespace ie {
namespace {

using namespace ietest;

// Repeatable values that mix changes with short repeats, so the encoder both makes and reuses
// strings. Modulo 4 starts 0, 3, 2, 1, 0, 0. Modulo must not be above 256.
TBytes Pattern(size_t Count, unsigned Modulo) {
  TBytes v(Count);
  for (size_t i = 0; i < Count; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 5) % Modulo);
  return v;
}

// --- running the decoder

struct TLzwResult {
  bool Ok;
  TBytes Out;
  int64_t Position;  // where the stream was left
};

TLzwResult Lzw(const TBytes& Stream, int Width, int Height, bool Raw = false, bool Interlaced = false) {
  vcl::TReadOnlyMemoryStream s(Stream.data(), static_cast<int64_t>(Stream.size()));
  // The buffer starts as 0xEE, so a zero found in the result was written by the decoder and not
  // left over from the allocation.
  TLzwResult r{false, TBytes(static_cast<size_t>(Width) * Height, 0xEE), 0};
  // The decoder takes the height before the width.
  r.Ok = GifLzwDecode(s, Height, Width, Raw, r.Out.data(), Interlaced);
  r.Position = s.Position();
  return r;
}

// The layout the decoder expects when it is not in raw mode: the minimum code size, then the
// sub-blocks. Raw mode gets the bare codes instead.
TBytes Framed(int MinCodeSize, const TBytes& Codes) {
  TBytes b{static_cast<uint8_t>(MinCodeSize)};
  const TBytes blocks = SubBlocks(Codes);
  b.insert(b.end(), blocks.begin(), blocks.end());
  return b;
}

struct TRead {
  bool Ok = false;
  std::string Reason;
  int Frames = -1;
  TIEBitmap Bitmap;
  TIOParams Params{nullptr};
  std::unique_ptr<TIEMask> Mask;
  std::vector<int> Percents;
};

void Decode(const TBytes& Data, TRead& Out, int Index = 0, bool Preview = false, bool IgnoreAlpha = false,
            bool Native = false) {
  vcl::TReadOnlyMemoryStream s(Data.data(), static_cast<int64_t>(Data.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &Out.Reason;
  progress.OnProgress = [&Out](vcl::TObject*, int Percent) { Out.Percents.push_back(Percent); };
  Out.Params.GIF_ImageIndex = Index;
  Out.Params.NativePixelFormat = Native;
  DecodeGif(s, &Out.Bitmap, Out.Frames, IgnoreAlpha, Out.Mask, Preview, progress, Out.Params);
  Out.Ok = !aborting;
}

TRGB Rgb(uint8_t r, uint8_t g, uint8_t b) { return CreateRGB(r, g, b); }

// --- LZW

TEST(GifLzw, RoundTripsWhateverTheTableDoes) {
  // The fixed seed gives the same bytes on each run. Random bytes seldom repeat a pair, so nearly
  // every code adds an entry and 30000 pixels are plenty to fill the 4096-code table.
  std::mt19937 rng(7);
  TBytes noise(30000);
  for (auto& v : noise) v = static_cast<uint8_t>(rng());
  TBytes runs(20000);  // long runs: strings that extend themselves (the code being defined is used at once)
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint8_t>((i / 997) % 4);
  struct TCase {
    const char* Name;
    int MinCodeSize;
    TBytes Pixels;
    TLzwOptions Options;
  };
  const TCase cases[] = {
      {"random bytes, table cleared when full", 8, noise, {}},
      {"random bytes, full table kept", 8, noise, {true, false}},
      {"runs of 4 values", 2, runs, {}},
      {"runs, full table kept", 2, runs, {true, false}},
      {"16 values", 4, Pattern(5000, 16), {}},
      {"single pixel", 2, {3}, {}},
      {"no initial clear code", 8, Pattern(4000, 200), {false, true}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TBytes codes = EncodeLzw(c.Pixels, c.MinCodeSize, c.Options);
    // The pixels are laid out as a single row, so the case's length need not divide into a
    // rectangle.
    const int w = static_cast<int>(c.Pixels.size());
    const TLzwResult framed = Lzw(Framed(c.MinCodeSize, codes), w, 1);
    EXPECT_TRUE(framed.Ok);
    EXPECT_EQ(framed.Out, c.Pixels);
    if (c.MinCodeSize == 8) {  // raw mode: 8 bits and no sub-blocks
      const TLzwResult raw = Lzw(codes, w, 1, true);
      EXPECT_TRUE(raw.Ok);
      EXPECT_EQ(raw.Out, c.Pixels);
      // Raw data has no terminating block to stop at, so the position shows that the codes were
      // used up to their last byte.
      EXPECT_EQ(raw.Position, static_cast<int64_t>(codes.size()));
    }
  }
}

TEST(GifLzw, FailuresLeaveTheStreamWhereItWas) {
  TBitWriter aboveNext;  // s = 2: clear 4, end 5; after a literal the next free code is 6, 7 is above it
  // After clear and the pixel 1, code 6 would still be legal as the string being defined. 7 can
  // have no meaning yet, so decoding has to stop.
  aboveNext.Put(4, 3);
  aboveNext.Put(1, 3);
  aboveNext.Put(7, 3);
  TBitWriter endAfterClear;  // clear, end, and a whole byte more
  endAfterClear.Put(4, 3);
  endAfterClear.Put(5, 3);
  // Two filler bits complete the first byte (3 + 3 + 2), so that 0xFF is a whole byte left over
  // behind the end code.
  endAfterClear.Put(0, 2);
  endAfterClear.Put(0xFF, 8);
  const std::pair<const char*, TBytes> cases[] = {
      {"minimum code size 10", Framed(10, EncodeLzw({1, 0}, 2))},
      {"code above the next free code", Framed(2, aboveNext.Finish())},
      {"end code after a clear code with data left", Framed(2, endAfterClear.Finish())},
      {"empty stream", {}},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    // Starting at position 1 tells a decoder that restores its starting point from one that
    // rewinds to 0.
    TBytes stream{0xAA};  // the decoder starts one byte in
    stream.insert(stream.end(), data.begin(), data.end());
    vcl::TReadOnlyMemoryStream s(stream.data(), static_cast<int64_t>(stream.size()));
    s.SetPosition(1);
    TBytes out(4);
    EXPECT_FALSE(GifLzwDecode(s, 2, 2, false, out.data(), false));
    EXPECT_EQ(s.Position(), 1);
  }
  const TBytes none;
  vcl::TReadOnlyMemoryStream empty(none.data(), 0);
  TBytes out(4);
  EXPECT_FALSE(GifLzwDecode(empty, 2, 2, true, out.data(), false)) << "raw mode without data";
}

TEST(GifLzw, MinimumCodeSizesZeroAndOneKeepTheirWidth) {
  // Codes of s + 1 bits throughout: the first free code (3 or 4) starts beyond them, so the width never grows
  // and the table's entries are never used. Pillow gives the same pixels for these streams.
  const auto codes = [](unsigned Width, const std::vector<unsigned>& Codes) {
    TBitWriter w;
    for (unsigned c : Codes) w.Put(c, Width);
    return w.Finish();
  };
  const TBytes longPattern = Pattern(5000, 2);  // more codes than the table has entries
  // Here clear is 2 and end is 3, and both fit in 2 bits beside the pixels 0 and 1.
  std::vector<unsigned> longCodes{2};
  longCodes.insert(longCodes.end(), longPattern.begin(), longPattern.end());
  longCodes.push_back(3);
  // With size 0 the clear code is 1 and the end code would be 2, which 1-bit codes cannot express,
  // so just the end of the data or a full picture stops the read. In the last case 0, 0, clear, 0,
  // 0 gives the four pixels, and the filler bits after them are dropped.
  const struct {
    const char* Name;
    int MinCodeSize;
    TBytes Codes;
    TBytes Want;
  } cases[] = {
      {"size 1: clear, pixels, clear, pixels, end", 1, codes(2, {2, 1, 0, 1, 1, 2, 0, 0, 1, 0, 3}),
       {1, 0, 1, 1, 0, 0, 1, 0}},
      {"size 1, 5000 codes", 1, codes(2, longCodes), longPattern},
      {"size 0: clear and pixels 0 until the data ends", 0, codes(1, {1, 0, 0, 0, 0, 0, 0, 0}), {0, 0, 0, 0}},
      {"size 0 without a first clear code", 0, codes(1, {0, 0, 1, 0, 0}), {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TLzwResult r = Lzw(Framed(c.MinCodeSize, c.Codes), static_cast<int>(c.Want.size()), 1);
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Out, c.Want);
  }
}

TEST(GifLzw, ShortDataLeavesZerosAndExtraPixelsAreDropped) {
  // Three pixels for a frame of six. The buffer was filled with 0xEE, so the three zeros are the
  // decoder's own work.
  const TLzwResult ShortData = Lzw(Framed(2, EncodeLzw({1, 2, 3}, 2)), 3, 2);
  EXPECT_TRUE(ShortData.Ok);
  EXPECT_EQ(ShortData.Out, (TBytes{1, 2, 3, 0, 0, 0}));
  TBytes many = Pattern(100, 4);
  // 100 pixels are coded for a frame of 5 x 2; the first ten are kept and the surplus is no
  // failure.
  const TLzwResult longData = Lzw(Framed(2, EncodeLzw(many, 2)), 5, 2);
  EXPECT_TRUE(longData.Ok);
  EXPECT_EQ(longData.Out, TBytes(many.begin(), many.begin() + 10));
  // Without an end code the data simply runs out; the stream stops after the terminating sub-block.
  TBitWriter noEnd;
  // Nine bits of codes take two bytes. The seven zero bits that fill the second one can also be
  // read as pixel 0, so the picture is the same whether the decoder reads them or fills the rest.
  noEnd.Put(4, 3);
  noEnd.Put(2, 3);
  noEnd.Put(2, 3);
  const TBytes stream = Framed(2, noEnd.Finish());
  const TLzwResult r = Lzw(stream, 2, 2);
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Out, (TBytes{2, 2, 0, 0}));
  EXPECT_EQ(r.Position, static_cast<int64_t>(stream.size()));
  // A code after a clear code that is not a pixel value yet is read as pixel 0.
  TBitWriter undefined;
  // Clear is 4, so 6 is the first free code with no string behind it. This is accepted right after
  // a clear code; once a pixel has been read, a code above the next free one fails the frame, as
  // in FailuresLeaveTheStreamWhereItWas.
  undefined.Put(4, 3);
  undefined.Put(6, 3);
  undefined.Put(3, 3);
  EXPECT_EQ(Lzw(Framed(2, undefined.Finish()), 2, 1).Out, (TBytes{0, 3}));
}

TEST(GifLzw, InterlacedRowsGoToTheirPasses) {
  // Stored rows 0..4 of a 2 x 5 frame land on rows 0, 4, 2, 1, 3.
  const TBytes stored = {0, 0, 4, 4, 2, 2, 1, 1, 3, 3};
  const TLzwResult r = Lzw(Framed(3, EncodeLzw(stored, 3)), 2, 5, false, true);
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Out, (TBytes{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
}

// --- DecodeGif

TEST(GifReader, ParametersOfTheSelectedFrame) {
  const TTable local = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {1, 2, 3}};
  // Frame 1 is the one read. The frames around it differ in delay, disposal, transparency and
  // table, so a value taken from a neighbour shows up in the checks. The length given for
  // "cut\0here" keeps the zero byte and what follows it in the string.
  const TBytes gif = TGifBuilder()
                         .Screen(10, 8, kFour, 2, "GIF87a")
                         .Comment({"first", std::string("cut\0here", 8), ""})
                         .Control(ioGIF_RestorePrev, 33, 1)
                         .Frame(0, 0, 2, 2, {0, 1, 2, 3})
                         .Raw({0x21, 0x01, 3, 'x', 'y', 'z', 0})  // plain text extension: skipped
                         .Control(ioGIF_DontRemove, 7, 2)
                         .Frame(3, 4, 3, 2, {1, 2, 2, 1, 0, 3}, local, true)
                         .Comment({"after"})
                         .Raw({0x00, 0x55})  // stray bytes between blocks are passed over
                         .Frame(0, 0, 1, 1, {0})
                         .Trailer();
  TRead r;
  Decode(gif, r, 1);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Frames, 3);
  const TIOParams& p = r.Params;
  EXPECT_EQ(p.ImageCount(), 3);
  // The version is reported as the file states it, although graphic controls belong to GIF89a.
  EXPECT_EQ(p.GIF_Version, "GIF87a");
  EXPECT_EQ(p.GIF_WinWidth, 10);
  EXPECT_EQ(p.GIF_WinHeight, 8);
  EXPECT_EQ(p.GIF_Ratio, 49);
  // Background index 2 is looked up in the global table, where it is green. The local table would
  // give (70, 80, 90).
  EXPECT_EQ(p.GIF_Background, Rgb(0, 255, 0));
  // Comments are collected over the whole file, behind the selected frame too. The second is cut
  // at its zero byte and the empty one adds nothing.
  EXPECT_EQ(p.GIF_Comments, (std::vector<std::string>{"first", "cut", "after"}));
  EXPECT_EQ(p.GIF_XPos, 3);
  EXPECT_EQ(p.GIF_YPos, 4);
  EXPECT_EQ(p.Width(), 3);
  EXPECT_EQ(p.Height(), 2);
  EXPECT_EQ(p.OriginalWidth, 3);
  EXPECT_EQ(p.GIF_DelayTime, 7);
  EXPECT_TRUE(p.GIF_FlagTranspColor);
  EXPECT_EQ(p.GIF_TranspColor, Rgb(70, 80, 90)) << "from the local table";
  EXPECT_EQ(p.GIF_Action, ioGIF_DontRemove);
  EXPECT_TRUE(p.GIF_Interlaced);
  EXPECT_EQ(p.BitsPerSample, 2);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  ASSERT_EQ(p.ColorMapCount(), 4);
  EXPECT_EQ(p.ColorMap()[1], Rgb(40, 50, 60));
  EXPECT_EQ(p.DpiX(), IEGlobalSettings().DefaultDpiX());
  EXPECT_EQ(r.Percents, (std::vector<int>{0, 30, 70, 100}));
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie24RGB);
  // The frame is interlaced, but with two rows the stored order equals the display order. Its
  // first pixel is index 1 and its last is index 3, both looked up in the local table.
  EXPECT_EQ(r.Bitmap.GetPixels_ie24RGB(0, 0), Rgb(40, 50, 60));
  EXPECT_EQ(r.Bitmap.GetPixels_ie24RGB(2, 1), Rgb(1, 2, 3));

  // The frame after: no graphic control of its own, the global table.
  TRead last;
  Decode(gif, last, 2);
  ASSERT_TRUE(last.Ok);
  // A graphic control counts for one frame. The delay of 7 and the transparent index of frame 1
  // must not reach frame 2, which falls back to the defaults.
  EXPECT_EQ(last.Params.GIF_DelayTime, 0);
  EXPECT_FALSE(last.Params.GIF_FlagTranspColor);
  EXPECT_EQ(last.Params.GIF_Action, ioGIF_None);
  EXPECT_EQ(last.Params.GIF_Comments.size(), 3u) << "read again, not added";
}

TEST(GifReader, PixelFormats) {
  // Black and white of width 9: ie1g, every pixel of the row kept.
  const TBytes bits = {1, 0, 1, 1, 0, 0, 0, 1, 1};
  TRead bw;
  Decode(TGifBuilder().Screen(9, 1, kBlackWhite).Frame(0, 0, 9, 1, bits).Trailer(), bw);
  ASSERT_TRUE(bw.Ok);
  ASSERT_EQ(bw.Bitmap.PixelFormat(), ie1g);
  for (int x = 0; x < 9; ++x) EXPECT_EQ(bw.Bitmap.GetPixels_ie1g(x, 0), bits[static_cast<size_t>(x)] == 1) << x;
  // Two colours that are not black then white: RGB.
  TRead two;
  // In ie1g a set bit means white. With white at index 0 the indices cannot be stored as bits
  // unchanged, so the reader uses RGB.
  Decode(TGifBuilder().Screen(2, 1, {{255, 255, 255}, {0, 0, 0}}).Frame(0, 0, 2, 1, {0, 1}).Trailer(), two);
  EXPECT_EQ(two.Bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(two.Bitmap.GetPixels_ie24RGB(0, 0), Rgb(255, 255, 255));
  // Native: the palette with the table's size used; indices beyond the table show black.
  TRead native;
  // The minimum code size of 3 allows index 7 while the table has four colours. The native bitmap
  // keeps the indices and the colour comes from the palette, where the entries past the table must
  // be black. The RGB read of the same data has to agree.
  Decode(TGifBuilder().Screen(3, 1).Frame(0, 0, 3, 1, {3, 7, 1}, {}, false, 3).Trailer(), native, 0, false,
         false, true);
  ASSERT_EQ(native.Bitmap.PixelFormat(), ie8p);
  EXPECT_EQ(native.Bitmap.PaletteUsed(), 4);
  EXPECT_EQ(native.Bitmap.GetPixels_ie8(0, 0), 3);
  EXPECT_EQ(native.Bitmap.GetPalette(3), Rgb(0, 0, 255));
  EXPECT_EQ(native.Bitmap.GetPixels(1, 0), Rgb(0, 0, 0));
  TRead rgb;
  Decode(TGifBuilder().Screen(3, 1).Frame(0, 0, 3, 1, {3, 7, 1}, {}, false, 3).Trailer(), rgb);
  EXPECT_EQ(rgb.Bitmap.GetPixels_ie24RGB(1, 0), Rgb(0, 0, 0));
  // No colour table at all: black.
  TRead none;
  Decode(TGifBuilder().Screen(2, 1, {}).Frame(0, 0, 2, 1, {0, 1}).Trailer(), none);
  ASSERT_TRUE(none.Ok);
  EXPECT_EQ(none.Bitmap.GetPixels_ie24RGB(1, 0), Rgb(0, 0, 0));
  EXPECT_EQ(none.Params.GIF_Background, Rgb(0, 0, 0));
}

TEST(GifReader, TransparencyMask) {
  const TBytes pixels = {0, 2, 2, 1};
  TRead r;
  // Index 2 is transparent and fills two of the four pixels. The mask holds 0 there and 255 for
  // the visible ones.
  Decode(TGifBuilder().Screen(2, 2).Control(ioGIF_None, 0, 2).Frame(0, 0, 2, 2, pixels).Trailer(), r);
  ASSERT_TRUE(r.Ok && r.Mask);
  EXPECT_FALSE(r.Mask->Full());
  EXPECT_EQ(r.Mask->GetPixel(0, 0), 255);
  EXPECT_EQ(r.Mask->GetPixel(1, 0), 0);
  EXPECT_EQ(r.Mask->GetPixel(0, 1), 0);
  EXPECT_EQ(r.Mask->GetPixel(1, 1), 255);
  TRead unused;  // the transparent index is valid but no pixel has it
  // Index 3 occurs in no pixel, so no mask is handed over, but the parameters still report the
  // transparent colour the file declares.
  Decode(TGifBuilder().Screen(2, 2).Control(ioGIF_None, 0, 3).Frame(0, 0, 2, 2, pixels).Trailer(), unused);
  EXPECT_TRUE(unused.Ok);
  EXPECT_FALSE(unused.Mask);
  EXPECT_TRUE(unused.Params.GIF_FlagTranspColor);
  TRead ignored;
  Decode(TGifBuilder().Screen(2, 2).Control(ioGIF_None, 0, 2).Frame(0, 0, 2, 2, pixels).Trailer(), ignored, 0,
         false, true);
  EXPECT_FALSE(ignored.Mask);
}

TEST(GifReader, ParametersOnlyReadCountsFramesWithoutPixels) {
  TGifBuilder b;
  b.Screen(4, 4);
  // The delay equals the frame's number, so a delay of 3 proves that the parameters come from
  // frame 3.
  for (int i = 0; i < 5; ++i) b.Control(ioGIF_None, i).Frame(0, 0, 2, 2, {0, 1, 2, 3});
  TRead r;
  Decode(b.Trailer(), r, 3, true);
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Frames, 5);
  EXPECT_EQ(r.Params.ImageCount(), 5);
  EXPECT_EQ(r.Params.GIF_DelayTime, 3);
  EXPECT_EQ(r.Params.ColorMapCount(), 4);
  EXPECT_TRUE(r.Bitmap.IsEmpty());
  TRead beyond;  // a parameters-only read still counts; a frame that is not there cannot be had
  // Bytes includes the trailer here, because the call of Trailer above wrote it into the builder.
  Decode(b.Bytes(), beyond, 9, true);
  EXPECT_TRUE(beyond.Ok);
  EXPECT_EQ(beyond.Frames, 5);
  TRead missing;
  Decode(b.Bytes(), missing, 9);
  EXPECT_FALSE(missing.Ok);
  // The scan runs to the end to look for the frame, so the count is right even though the read
  // fails.
  EXPECT_EQ(missing.Frames, 5);
}

TEST(GifReader, Failures) {
  const TBytes good = TGifBuilder().Screen(2, 2).Frame(0, 0, 2, 2, {0, 1, 2, 3}).Trailer();
  TBytes badLzw = good;
  // 13 bytes of signature and screen, 12 bytes for four colours and 10 bytes of frame header lie
  // before it.
  badLzw[13 + 12 + 10] = 12;  // the minimum code size of the frame
  TBytes notGif = good;
  notGif[0] = 'J';
  // The frame header is written by hand: position 0, 0, width 0xFFFF, height 1 and no local table.
  // There is no trailer, so the stream ends with the frame's data.
  TBytes wide = TGifBuilder().Screen(2, 2).Raw({0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 1, 0, 0}).Bytes();
  const TBytes wideData = Framed(2, EncodeLzw({1}, 2));
  wide.insert(wide.end(), wideData.begin(), wideData.end());
  const std::pair<const char*, TBytes> cases[] = {
      {"not GIF", notGif},
      {"nothing after the screen", TGifBuilder().Screen(2, 2).Bytes()},
      {"screen cut short", TBytes(good.begin(), good.begin() + 10)},
      {"bad minimum code size", badLzw},
      {"colour frame wider than 65000 at the end of the stream", wide},
      {"zero-width frame", TGifBuilder().Screen(2, 2).Frame(0, 0, 0, 2, {}).Trailer()},
  };
  for (const auto& [name, data] : cases) {
    TRead r;
    Decode(data, r);
    EXPECT_FALSE(r.Ok) << name;
  }
  TRead bw;  // the size check is for colour frames only
  TBytes wideBw = TGifBuilder().Screen(2, 2, kBlackWhite).Raw({0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 1, 0, 0}).Bytes();
  wideBw.insert(wideBw.end(), wideData.begin(), wideData.end());
  // The same frame of 65535 x 1 loads with a black and white table. Its data holds one pixel, and
  // the rest of the row is filled.
  Decode(wideBw, bw);
  EXPECT_TRUE(bw.Ok);
  EXPECT_EQ(bw.Bitmap.Width(), 65535);
}

TEST(GifReader, AbortEndsTheReadAtTheNextCheck) {
  const TBytes gif = TGifBuilder().Screen(2, 2).Frame(0, 0, 2, 2, {0, 1, 2, 3}).Trailer();
  // 0 and 30 are reported before the picture exists and 70 after its rows are in. The stop value
  // has to be the last one seen: a later report would mean that the flag was not checked in
  // between.
  for (int stopAt : {0, 30, 70}) {
    vcl::TReadOnlyMemoryStream s(gif.data(), static_cast<int64_t>(gif.size()));
    bool aborting = false;
    std::vector<int> seen;
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.OnProgress = [&](vcl::TObject*, int p) {
      seen.push_back(p);
      if (p == stopAt) aborting = true;
    };
    TIEBitmap bmp;
    TIOParams params(nullptr);
    std::unique_ptr<TIEMask> mask;
    int frames = -1;
    DecodeGif(s, &bmp, frames, false, mask, false, progress, params);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(seen.back(), stopAt);
    // The rows go into the bitmap as they are decoded: by the report at 70 the picture is there.
    EXPECT_EQ(bmp.IsEmpty(), stopAt < 70) << stopAt;
  }
}

TEST(GifReader, EveryPrefixLoadsOrFailsAndRepeatsItself) {
  const TBytes gif = TGifBuilder()
                         .Screen(5, 4)
                         .Comment({"c"})
                         .Control(ioGIF_DrawBackground, 5, 1)
                         .Frame(1, 1, 3, 3, Pattern(9, 4), kFour, true)
                         .Frame(0, 0, 5, 4, Pattern(20, 4))
                         .Trailer();
  // Runs from the empty prefix up to and including the whole file, so each block is cut at each of
  // its bytes. A successful read must have the size its parameters state, and two reads must give
  // equal pixels, which data left unset would break.
  for (size_t n = 0; n <= gif.size(); ++n) {
    const TBytes prefix(gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(n));
    for (int index : {0, 1}) {
      TRead a, b;
      Decode(prefix, a, index);
      Decode(prefix, b, index);
      ASSERT_EQ(a.Ok, b.Ok) << n;
      if (!a.Ok) continue;
      ASSERT_EQ(a.Bitmap.Width(), a.Params.Width());
      for (int y = 0; y < a.Bitmap.Height(); ++y)
        for (int x = 0; x < a.Bitmap.Width(); ++x) ASSERT_EQ(a.Bitmap.GetPixels(x, y), b.Bitmap.GetPixels(x, y));
    }
  }
}

// A file that ends inside a frame's code data is cut short: the read of that frame fails, keeping the rows
// decoded from the top. Only the last frame can be cut: the frames before it still load.
TEST(GifReader, FrameCutShortFailsKeepingItsRows) {
  const TBytes pixels = Pattern(8 * 40, 4);
  const TBytes whole = TGifBuilder().Screen(8, 40).Frame(0, 0, 8, 40, pixels).Trailer();
  TRead full;
  Decode(whole, full);
  ASSERT_TRUE(full.Ok);
  int last = 0;
  // The trailer and the empty sub-block go first, then code bytes.
  for (size_t cut = 3; cut < 12; ++cut) {
    SCOPED_TRACE(cut);
    TRead r;
    Decode(TBytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut)), r);
    if (r.Ok) {
      EXPECT_LE(cut, 4u);  // only the last codes (the end code) are missing: every pixel decoded
      continue;
    }
    const int rows = r.Params.DecodedRows;
    EXPECT_EQ(r.Reason, "frame 0: truncated after row " + std::to_string(rows));
    EXPECT_GE(rows, 0);
    EXPECT_LT(rows, 40);
    EXPECT_LE(rows, last == 0 ? 40 : last);
    last = rows;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(r.Bitmap.GetPixels(x, y), full.Bitmap.GetPixels(x, y)) << x << "," << y;
  }
  // Without its trailer, or its empty sub-block, the file is whole.
  for (size_t cut : {1, 2}) {
    TRead r;
    Decode(TBytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut)), r);
    EXPECT_TRUE(r.Ok) << cut;
  }
  const TBytes two = TGifBuilder().Screen(8, 40).Frame(0, 0, 8, 40, pixels).Frame(0, 0, 8, 40, pixels).Trailer();
  const TBytes cut(two.begin(), two.end() - 6);
  TRead first, second;
  Decode(cut, first, 0);
  Decode(cut, second, 1);
  EXPECT_TRUE(first.Ok);
  EXPECT_FALSE(second.Ok);
}

// --- the composited load

struct TLoad {
  // Target, Params and Cache live as long as the object, so that a later Load can go on from the
  // cached screen. Percents grows over successive loads, and a test that checks it therefore uses
  // an object loaded once.
  TIEBitmap Target;
  TIOParams Params{nullptr};
  TIEGifFrameCache Cache;
  bool Aborted = false;
  int Frames = 0;
  std::vector<int> Percents;
  int64_t BytesRead = 0;  // of the last load

  int Load(const TBytes& Data, int Index, bool UseCache = false, const std::string& Name = "anim.gif") {
    TCountingStream s(Data);
    Aborted = false;
    TProgressRec progress;
    progress.Aborting = &Aborted;
    progress.OnProgress = [this](vcl::TObject*, int p) { Percents.push_back(p); };
    // The index has to be set after the defaults, which would otherwise put it back.
    Params.SetDefaultParams();
    Params.SetImageIndex(Index);
    // Alpha from the load before must not be taken for alpha of this one.
    Target.RemoveAlphaChannel();
    Frames = IELoadGif(s, Name, Target, Params, progress, Cache, UseCache);
    BytesRead = s.BytesRead;
    return Frames;
  }
  TRGB At(int x, int y) { return Target.GetPixels_ie24RGB(x, y); }
  // A picture without an alpha channel counts as fully opaque, so the tests can compare alpha
  // either way.
  int Alpha(int x, int y) { return Target.HasAlphaChannel() ? Target.AlphaChannel()->GetPixels_ie8(x, y) : 255; }

  // A memory stream that counts what is read from it.
  struct TCountingStream : vcl::TReadOnlyMemoryStream {
    explicit TCountingStream(const TBytes& d) : vcl::TReadOnlyMemoryStream(d.data(), static_cast<int64_t>(d.size())) {}
    int64_t Read(void* Buffer, int64_t Count) override {
      const int64_t n = vcl::TReadOnlyMemoryStream::Read(Buffer, Count);
      // Adds what was really read. Bytes read again after a seek count again, so the total
      // measures work done and not the furthest position reached.
      BytesRead += n;
      return n;
    }
    int64_t BytesRead = 0;
  };
};

const TRGB kBlack = Rgb(0, 0, 0), kRed = Rgb(255, 0, 0), kGreen = Rgb(0, 255, 0), kBlue = Rgb(0, 0, 255);

TEST(GifLoad, SingleFrameKeepsItsSizeAnAnimationFrameSitsOnTheScreen) {
  const TBytes frame = {1, 2, 3, 1};
  TLoad single;
  // The frame's offset of 2, 1 and the 6 x 5 screen have no effect on a file with a single frame.
  EXPECT_EQ(single.Load(TGifBuilder().Screen(6, 5).Frame(2, 1, 2, 2, frame).Trailer(), 0), 1);
  EXPECT_FALSE(single.Aborted);
  EXPECT_EQ(single.Target.Width(), 2);
  EXPECT_EQ(single.Target.Height(), 2);
  EXPECT_EQ(single.At(1, 0), kGreen);

  TLoad anim;
  EXPECT_EQ(anim.Load(TGifBuilder().Screen(6, 5, kFour, 3).Frame(0, 0, 1, 1, {2}).Frame(2, 1, 2, 2, frame).Trailer(), 1),
            2);
  ASSERT_FALSE(anim.Aborted);
  EXPECT_EQ(anim.Target.Width(), 6);
  EXPECT_EQ(anim.Target.Height(), 5);
  EXPECT_EQ(anim.Target.PixelFormat(), ie24RGB);
  EXPECT_EQ(anim.At(2, 1), kRed);
  EXPECT_EQ(anim.At(3, 1), kGreen);
  EXPECT_EQ(anim.At(0, 0), kGreen) << "frame 0 stays (no disposal)";
  EXPECT_EQ(anim.Alpha(0, 0), 255);
  EXPECT_EQ(anim.At(5, 4), kBlue) << "never drawn: the background colour";
  EXPECT_EQ(anim.Alpha(5, 4), 0) << "and transparent";
  // The picture covers the whole screen, so it is placed at 0 although frame 1 itself sits at 2,
  // 1.
  EXPECT_EQ(anim.Params.GIF_XPos, 0);
  EXPECT_EQ(anim.Params.GIF_Action, ioGIF_DrawBackground);
  EXPECT_EQ(anim.Params.Width(), 2) << "the parameters describe the last frame read";
  EXPECT_EQ(anim.Params.GIF_ImageIndex, 1);
}

// Three 2 x 1 frames over a full-screen first frame, each with the disposal named.
TBytes DisposalAnimation(TIEGIFAction Second) {
  // Frame 1 puts green on x = 1 and a transparent pixel on x = 2; frame 2 puts a transparent pixel
  // on x = 2 and blue on x = 3. What shows at x = 1 and 2 in the end therefore depends on Second
  // alone.
  return TGifBuilder()
      .Screen(4, 1, kFour, 0)
      .Control(ioGIF_DontRemove)
      .Frame(0, 0, 4, 1, {1, 1, 1, 1})  // red
      .Control(Second, 0, 0)
      .Frame(1, 0, 2, 1, {2, 0})  // green, transparent
      .Control(ioGIF_DontRemove, 0, 0)
      .Frame(2, 0, 2, 1, {0, 3})  // transparent, blue
      .Trailer();
}

TEST(GifLoad, Disposals) {
  struct TCase {
    TIEGIFAction Second;
    std::vector<TRGB> Expected;  // frame 2 over what frame 1 leaves
    std::vector<int> Alpha;
  };
  // Clearing to the background covers the frame's whole rectangle: x = 2 loses its red though
  // frame 1 was transparent there. Restoring instead takes away just the green, and the red of
  // frame 0 returns.
  const TCase cases[] = {
      {ioGIF_None, {kRed, kGreen, kRed, kBlue}, {255, 255, 255, 255}},
      {ioGIF_DontRemove, {kRed, kGreen, kRed, kBlue}, {255, 255, 255, 255}},
      {ioGIF_RestorePrev, {kRed, kRed, kRed, kBlue}, {255, 255, 255, 255}},
      // Cleared to the background colour (black) and alpha 0 before frame 2 is drawn.
      {ioGIF_DrawBackground, {kRed, kBlack, kBlack, kBlue}, {255, 0, 0, 255}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Second);
    TLoad l;
    EXPECT_EQ(l.Load(DisposalAnimation(c.Second), 2), 3);
    ASSERT_FALSE(l.Aborted);
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(l.At(x, 0), c.Expected[static_cast<size_t>(x)]) << x;
      EXPECT_EQ(l.Alpha(x, 0), c.Alpha[static_cast<size_t>(x)]) << x;
    }
    TLoad beyond;  // an index beyond the last frame shows all of them
    beyond.Load(DisposalAnimation(c.Second), 7);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(beyond.At(x, 0), c.Expected[static_cast<size_t>(x)]);
  }
}

TEST(GifLoad, RestoringReturnsToTheScreenTheFrameWasDrawnOn) {
  // Frame 1 is disposed to the background, frame 2 restores: frame 3 shows frame 1's area cleared, not frame 1.
  const TBytes gif = TGifBuilder()
                         .Screen(3, 1, kFour, 0)
                         .Frame(0, 0, 3, 1, {1, 1, 1})
                         .Control(ioGIF_DrawBackground)
                         .Frame(0, 0, 1, 1, {2})
                         .Control(ioGIF_RestorePrev)
                         .Frame(1, 0, 1, 1, {3})
                         .Control(ioGIF_RestorePrev)
                         .Frame(2, 0, 1, 1, {2})
                         .Frame(0, 0, 1, 1, {0}, {}, false, 2, {})
                         .Trailer();
  // Index 4 is the fifth frame. Blue was drawn on x = 1 and then restored to red, and green on x =
  // 2 went the same way; the last frame draws black on x = 0. Going back further than one frame
  // would lose the disposal of frame 1.
  TLoad l;
  l.Load(gif, 4);
  EXPECT_EQ(l.At(0, 0), kBlack);
  EXPECT_EQ(l.At(1, 0), kRed) << "frame 2 restored away";
  EXPECT_EQ(l.At(2, 0), kRed) << "frame 3 restored away";
  EXPECT_EQ(l.Alpha(1, 0), 255);
}

TEST(GifLoad, FramesLargerThanTheScreenGrowItAndAreClipped) {
  TLoad l;
  // The second frame is 3 wide at x = 1. The screen grows to the frame's width of 3, not to its
  // right edge at 4, so its pixels fall on x = 1, 2 and 3 and the last is cut off.
  l.Load(TGifBuilder().Screen(2, 2, kFour, 3).Frame(0, 0, 2, 2, {1, 1, 1, 1}).Frame(1, 1, 3, 1, {2, 2, 2}).Trailer(), 1);
  ASSERT_FALSE(l.Aborted);
  EXPECT_EQ(l.Target.Width(), 3);
  EXPECT_EQ(l.Target.Height(), 2);
  EXPECT_EQ(l.At(2, 0), kBlue) << "the grown area takes the background colour";
  EXPECT_EQ(l.Alpha(2, 0), 255) << "opaque";
  EXPECT_EQ(l.At(1, 1), kGreen);
  EXPECT_EQ(l.At(2, 1), kGreen);  // the third pixel at x = 3 lies beyond the screen
}

TEST(GifLoad, FramesThatFailLeaveTheScreenAndLaterFramesStillShow) {
  // Codes of s = 2 that break off with a code above the next free code: after the clear code, Count pixels of
  // Index (the width grows to 4 bits once the first free code reaches 8).
  const auto broken = [](unsigned Index, int Count) {
    TBitWriter w;
    w.Put(4, 3);
    // Clear and three pixels take 3 bits each. The third pixel brings the next free code to 8, so
    // from there codes are 4 bits wide, and 15 lies above the free code for both counts used here.
    for (int i = 0; i < Count; ++i) w.Put(Index, i < 3 ? 3 : 4);
    w.Put(15, 4);
    return w.Finish();
  };
  const TBytes red(20, 1);
  const TBytes gif = TGifBuilder()
                         .Screen(4, 5, kFour, 0)
                         .Frame(0, 0, 4, 5, red)
                         .Coded(0, 0, 4, 5, broken(2, 3))              // 3 green pixels of row 0
                         .Coded(2, 0, 2, 5, broken(3, 4), {}, true)    // interlaced: rows 0 and 4 blue
                         .Frame(0, 0, 0, 1, {})                        // no picture at all
                         .Frame(0, 2, 1, 1, {3})
                         .Trailer();
  // Row 0 takes three green pixels, then blue covers x = 2 and 3. The interlaced frame had four
  // pixels before it broke, enough for stored rows 0 and 1, which are rows 0 and 4. The last frame
  // sets x = 0 in row 2.
  const std::vector<std::vector<TRGB>> want = {{kGreen, kGreen, kBlue, kBlue},
                                               {kRed, kRed, kRed, kRed},
                                               {kBlue, kRed, kRed, kRed},
                                               {kRed, kRed, kRed, kRed},
                                               {kRed, kRed, kBlue, kBlue}};
  for (int index : {4, 9}) {
    TLoad l;
    // The broken frames and the one without width still count, so the total is five.
    EXPECT_EQ(l.Load(gif, index), 5);
    ASSERT_FALSE(l.Aborted) << index;
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(l.At(x, y), want[static_cast<size_t>(y)][static_cast<size_t>(x)]) << x << "," << y;
        EXPECT_EQ(l.Alpha(x, y), 255) << x << "," << y;
      }
  }
  // The frame asked for must be read itself.
  for (int index : {1, 2, 3}) {
    TLoad l;
    l.Load(gif, index);
    EXPECT_TRUE(l.Aborted) << index;
  }
}

TEST(GifLoad, RawLoadGivesTheFrameAsStored) {
  TLoad l;
  l.Params.GIF_RAWLoad = true;
  const TBytes gif = DisposalAnimation(ioGIF_None);
  vcl::TReadOnlyMemoryStream s(gif.data(), static_cast<int64_t>(gif.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  l.Params.SetImageIndex(1);
  // Called directly, because Load sets the parameters to their defaults first. The cache is
  // requested here, and it must still stay empty: a frame as stored is not a composited screen.
  EXPECT_EQ(IELoadGif(s, "", l.Target, l.Params, progress, l.Cache, true), 3);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(l.Target.Width(), 2);
  EXPECT_EQ(l.At(0, 0), kGreen);
  EXPECT_EQ(l.Alpha(1, 0), 0);
  EXPECT_EQ(l.Params.GIF_XPos, 1);
  EXPECT_FALSE(l.Cache.MergedBmp);
}

TEST(GifLoad, SteppingWithTheCacheReadsOneFrameAndGivesTheSamePictures) {
  TTable colors(256);
  for (int i = 0; i < 256; ++i) colors[static_cast<size_t>(i)] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
  std::mt19937 rng(3);
  TGifBuilder b;
  b.Screen(64, 48, colors, 1);
  const TIEGIFAction actions[] = {ioGIF_DontRemove, ioGIF_RestorePrev, ioGIF_DrawBackground, ioGIF_None};
  constexpr int kFrames = 40;
  // Disposals repeat every 4 frames and transparency every 3, so the first 12 frames meet each
  // pairing. Offsets reach 4 and 8, which keeps a 60 x 40 frame just inside the 64 x 48 screen.
  for (int i = 0; i < kFrames; ++i) {
    TBytes noise(60 * 40);
    for (auto& v : noise) v = static_cast<uint8_t>(rng() % 64);
    b.Control(actions[i % 4], 0, i % 3 == 0 ? 0 : -1).Frame(i % 5, i % 9, 60, 40, noise, {}, false, 8);
  }
  const TBytes gif = b.Trailer();
  TLoad stepping;
  int64_t largestStep = 0;
  for (int i = 0; i < kFrames; ++i) {
    stepping.Load(gif, i, true);
    ASSERT_FALSE(stepping.Aborted);
    EXPECT_EQ(stepping.Cache.MergedIndex, i);
    // The first load has no cached screen to start from, so it is left out of the measure.
    if (i > 0) largestStep = std::max(largestStep, stepping.BytesRead);
    TLoad fresh;
    fresh.Load(gif, i);
    EXPECT_FALSE(fresh.Cache.MergedBmp) << "no cache without being asked";
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        ASSERT_EQ(stepping.At(x, y), fresh.At(x, y)) << i << " " << x << "," << y;
        ASSERT_EQ(stepping.Alpha(x, y), fresh.Alpha(x, y)) << i << " " << x << "," << y;
      }
    // The same frame again comes from the cache unchanged.
    stepping.Load(gif, i, true);
    ASSERT_EQ(stepping.At(7, 9), fresh.At(7, 9));
    ASSERT_EQ(stepping.Alpha(7, 9), fresh.Alpha(7, 9));
  }
  // One of 40 frames of similar size is about a fortieth of the file; a limit of a quarter leaves
  // ample room for headers and still rules out reading from the start.
  EXPECT_LT(largestStep * 4, static_cast<int64_t>(gif.size())) << "a step reads one frame, not the file";
  TLoad other;  // another file name misses the cache
  // The bytes are identical, so the name alone must keep b.gif from continuing on the screen
  // cached for a.gif.
  other.Load(gif, 5, true, "a.gif");
  other.Load(gif, 6, true, "b.gif");
  EXPECT_GE(other.BytesRead, static_cast<int64_t>(gif.size()));
}

// 10,000 one-pixel frames, each on its own pixel of a 100 x 100 screen, every fifth one restored away by the
// next: the last frame composes correctly, the file is read about once, the load holds no more than the
// screen and the picture handed over (with their channels), the stream's comments come once, and progress
// is reported per frame. Stepping to it through the cache gives the same picture.
TEST(GifLoad, TenThousandFramesComposeInOnePass) {
  constexpr int kSide = 100, kFrames = kSide * kSide;
  TGifBuilder b;
  b.Screen(kSide, kSide, kFour, 0).Comment({"first"}).Comment({"second"});
  const auto flashes = [](int i) { return i % 5 == 4; };
  for (int i = 0; i < kFrames; ++i)
    b.Control(flashes(i) ? ioGIF_RestorePrev : ioGIF_DontRemove)
        .Frame(i % kSide, i / kSide, 1, 1, {static_cast<uint8_t>(1 + i % 3)});
  const TBytes gif = b.Trailer();

  // Opened before the load, so that its peak covers the bitmaps the load makes.
  const TIEPixelBudgetScope budget(0);
  TLoad l;
  ASSERT_EQ(l.Load(gif, kFrames - 1), kFrames);
  ASSERT_FALSE(l.Aborted);
  // Four planes of 10,000 pixels each, with 100 to spare. Keeping a further full copy of the
  // screen for restoring would go over the limit.
  EXPECT_LE(budget.Budget().Peak(), 4 * kFrames + 100) << "screen, its copy and their channels";
  EXPECT_LT(l.BytesRead, 2 * static_cast<int64_t>(gif.size()));
  EXPECT_EQ(l.Params.GIF_Comments, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(l.Percents.size(), static_cast<size_t>(kFrames));
  // A report is the frame's index times 100 over the count, rounded down: 9999 of 10,000 gives 99.
  EXPECT_EQ(l.Percents.back(), 99);
  const TRGB colors[] = {kRed, kGreen, kBlue};
  int wrong = 0;
  for (int i = 0; i < kFrames; ++i) {
    // Frame 9999 is itself marked for restoring, but restoring happens when the next frame comes.
    // As the last one it stays visible.
    const bool restored = flashes(i) && i != kFrames - 1;
    const int x = i % kSide, y = i / kSide;
    if (l.At(x, y) != (restored ? kBlack : colors[i % 3]) || l.Alpha(x, y) != (restored ? 0 : 255)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);

  TLoad stepped;
  // Fills the cache with the frame before the last, so that the following load has a single frame
  // to add.
  stepped.Load(gif, kFrames - 2, true);
  stepped.Load(gif, kFrames - 1, true);
  ASSERT_FALSE(stepped.Aborted);
  EXPECT_LT(stepped.BytesRead * 10, static_cast<int64_t>(gif.size())) << "a step reads one frame";
  for (int i = 0; i < kFrames; ++i)
    if (stepped.At(i % kSide, i / kSide) != l.At(i % kSide, i / kSide)) ++wrong;
  EXPECT_EQ(wrong, 0);
}

TEST(GifLoad, ProgressAndAbort) {
  const TBytes gif = DisposalAnimation(ioGIF_None);
  TLoad first;
  first.Load(gif, 0);
  // The first four values are the frame's own decoding and the closing 0 is the report per frame.
  EXPECT_EQ(first.Percents, (std::vector<int>{0, 30, 70, 100, 0})) << "frame 0 reports its own read";
  TLoad last;
  last.Load(gif, 2);
  // 0, 1 and 2 of three frames, times 100 and rounded down.
  EXPECT_EQ(last.Percents, (std::vector<int>{0, 33, 66})) << "later frames report only per frame";

  // An abort during frame 2 keeps the picture of frames 0 and 1 and empties the cache.
  TLoad aborted;
  aborted.Load(gif, 1, true);
  ASSERT_TRUE(aborted.Cache.MergedBmp);
  TBytes broken = gif;
  // Behind it stand the block's length, two bytes of codes, the closing 0 and the trailer. 12 is a
  // size the decoder refuses.
  broken[broken.size() - 6] = 12;  // frame 2's minimum code size
  // The new name misses the cache, so frames 0 and 1 are composed again from the broken file
  // before frame 2 fails.
  aborted.Load(broken, 2, true, "other.gif");
  EXPECT_TRUE(aborted.Aborted);
  EXPECT_FALSE(aborted.Cache.MergedBmp);
  EXPECT_EQ(aborted.At(1, 0), kGreen);
  EXPECT_EQ(aborted.At(3, 0), kRed);
  // The same through the cache: the step to the broken frame still hands over frames 0 and 1, with alpha.
  TLoad stepped;
  // Both loads use the default name, so the second continues from the cached frame 1 and meets the
  // broken frame at once.
  stepped.Load(broken, 1, true);
  stepped.Load(broken, 2, true);
  EXPECT_TRUE(stepped.Aborted);
  ASSERT_TRUE(stepped.Target.HasAlphaChannel());
  EXPECT_EQ(stepped.At(1, 0), kGreen);
  EXPECT_EQ(stepped.Alpha(3, 0), 255);
}

}  // namespace
}  // namespace ie
