// The GIF writer: GIF89a with a local colour table per frame. Palette pictures keep their palette, grey and
// bilevel ones get a grey ramp, colour pictures are reduced by the model's quantiser (NeuQuant or median cut)
// with Floyd-Steinberg error diffusion or the nearest colour. Alpha below one half becomes the transparent
// index. An animation loops forever; each frame after the first is written as the rectangle that differs
// from the frame before, left in place for the next.
#include "imaging/formats/gifwrite.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imaging/contract/iewriter.h"
#include "imaging/formats/lzwencode.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/ieparams.h"
#include "imaging/model/iequant.h"

namespace ie {

namespace {

// A frame in palette form, row by row: the indices and the table they refer to.
struct TFrame {
  int Width = 0, Height = 0;
  std::vector<TRGB> Palette;  // at most 256 entries
  int Transparent = -1;       // the index of transparent pixels, -1 for none
  std::vector<uint8_t> Indices;  // Width x Height: a frame is compared with the next, so its indices are kept
};

// Where the rows of a frame go as they are mapped, top first; null: into the frame's Indices.
using TRowSink = std::function<bool(int Y, const uint8_t* Indices)>;

void Put(std::vector<uint8_t>& V, std::initializer_list<uint8_t> Bytes) {
  for (uint8_t b : Bytes) V.push_back(b);
}

void Put16(std::vector<uint8_t>& V, int X) {
  V.push_back(static_cast<uint8_t>(X));
  V.push_back(static_cast<uint8_t>(X >> 8));
}

class TGifWriter {
 public:
  TGifWriter(const TIEWriteOptions& Options, TIEWriteSink& Out, TProgressRec& Progress, std::string& Reason)
      : fOptions(Options), fOut(Out), fProgress(Progress), fReason(Reason) {}

  // Reduces a picture to a frame; false (with the reason) for one GIF cannot hold. The palette is set before
  // the first row reaches Sink.
  bool MakeFrame(TIEBitmap& Bitmap, TFrame& Frame, int64_t Done, int64_t Total, const TRowSink& Sink = nullptr);
  bool Header(int Width, int Height, bool Animated, int Plays);  // Plays: as TIOParams::AnimationPlays
  // Writes the frame, or the part of it that differs from Previous; DelayTime in hundredths of a second.
  bool WriteFrame(const TFrame& Frame, const TFrame* Previous, int DelayTime, bool Animated);
  // A frame's image as it goes out: the descriptor and table of the rectangle, then its rows in the order
  // stored (interlaced or not), then the end.
  bool BeginImage(const TFrame& Frame, int Left, int Top, int Width, int Height, int DelayTime, bool Animated);
  bool ImageRow(const uint8_t* Indices, size_t Count);
  bool EndImage();
  bool Trailer() { return Write({0x3B}); }

 private:
  bool Write(const std::vector<uint8_t>& Bytes) { return fOut.Write(Bytes.data(), Bytes.size()) || Failed(); }
  bool Failed() { return IEWriteFailed(fReason, fOut.Error()); }
  bool Progress(int64_t Done, int64_t Total) { return IEWriteProgress(fProgress, Done, Total, fLastPercent, fReason); }

  const TIEWriteOptions& fOptions;
  TIEWriteSink& fOut;
  TProgressRec& fProgress;
  std::string& fReason;
  int fLastPercent = -1;
  std::vector<uint8_t> fCodes, fBlock;
  std::optional<TIELzwEncoder> fLzw;

  // Sends the codes in sub-blocks of 255 bytes, all of them with All.
  bool Flush(bool All);
};

bool TGifWriter::MakeFrame(TIEBitmap& Bitmap, TFrame& F, int64_t Done, int64_t Total, const TRowSink& Sink) {
  TIEWriteRows rows(Bitmap, fOptions.Depth);
  if (rows.Empty()) return IEWriteFailed(fReason, "the picture is empty");
  if (rows.BitDepth() == 16) return IEWriteFailed(fReason, "GIF cannot hold 16-bit samples: reduce with --depth 8");
  if (rows.Width() > 65535 || rows.Height() > 65535) return IEWriteFailed(fReason, "GIF holds at most 65535 pixels on a side");
  F.Width = rows.Width();
  F.Height = rows.Height();
  const size_t w = static_cast<size_t>(F.Width), c = static_cast<size_t>(rows.Channels());
  const bool alpha = c % 2 == 0;
  std::vector<uint8_t> line(Sink ? w : 0);
  if (!Sink) F.Indices.resize(w * static_cast<size_t>(F.Height));
  // The row of indices to fill, then handed on.
  auto target = [&](int Y) { return Sink ? line.data() : &F.Indices[static_cast<size_t>(Y) * w]; };
  auto done = [&](int Y) { return !Sink || Sink(Y, line.data()); };
  std::vector<uint8_t> row(rows.RowBytes());
  const TIEPixelFormat format = Bitmap.PixelFormat();

  // Transparent pixels, and whether there are any.
  auto transparent = [&](size_t x) { return alpha && row[x * c + c - 1] < 128; };
  bool anyTransparent = false;
  if (alpha)
    for (int y = 0; y < F.Height && !anyTransparent; ++y) {
      rows.Row(y, row.data());
      for (size_t x = 0; x < w && !anyTransparent; ++x) anyTransparent = transparent(x);
    }

  if (format == ie8p && !alpha) {
    // The table holds the entries up to the highest one used.
    int used = 1;
    for (int y = 0; y < F.Height; ++y) {
      const auto* in = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
      used = std::max(used, *std::max_element(in, in + w) + 1);
    }
    for (int i = 0; i < used; ++i) F.Palette.push_back(i < Bitmap.PaletteLength() ? Bitmap.GetPalette(i) : TRGB{0, 0, 0});
    for (int y = 0; y < F.Height; ++y) {
      std::memcpy(target(y), Bitmap.GetScanline(y), w);
      if (!done(y)) return false;
    }
    return Progress(Done + 1, Total);
  }
  if (c <= 2) {  // grey: the ramp, one entry given up to transparency when there is any
    const int levels = anyTransparent ? 255 : 256;
    for (int i = 0; i < levels; ++i) {
      const auto v = static_cast<uint8_t>(i * 255 / (levels - 1));
      F.Palette.push_back(TRGB{v, v, v});
    }
    if (anyTransparent) {
      F.Transparent = levels;
      F.Palette.push_back(TRGB{0, 0, 0});
    }
    for (int y = 0; y < F.Height; ++y) {
      rows.Row(y, row.data());
      uint8_t* out = target(y);
      for (size_t x = 0; x < w; ++x)
        out[x] = transparent(x) ? static_cast<uint8_t>(levels) : static_cast<uint8_t>((row[x * c] * (levels - 1) + 127) / 255);
      if (!done(y)) return false;
    }
    return Progress(Done + 1, Total);
  }

  // Colour: the quantiser reads the rows as TRGB, once to build the palette.
  std::vector<TRGB> colours(w);
  auto rgbRow = [&](int Y) -> const TRGB* {
    rows.Row(Y, row.data());
    for (size_t x = 0; x < w; ++x) colours[x] = TRGB{row[x * c + 2], row[x * c + 1], row[x * c]};
    return colours.data();
  };
  const TIEQuantizer quantizer(F.Width, F.Height, rgbRow, anyTransparent ? 255 : 256);
  const int count = quantizer.ColorCount();
  F.Palette.assign(quantizer.ColorMap().begin(), quantizer.ColorMap().begin() + count);
  if (anyTransparent) {
    F.Transparent = count;
    F.Palette.push_back(TRGB{0, 0, 0});
  }
  // Floyd-Steinberg: the error of each pixel goes 7/16 right, 3/16, 5/16 and 1/16 to the row below.
  const bool diffuse = fOptions.Dither == ieDithering;
  std::vector<int> error(diffuse ? (w + 2) * 3 : 0), below(error.size());
  for (int y = 0; y < F.Height; ++y) {
    if (!Progress(Done * F.Height + y, Total * F.Height)) return false;
    rgbRow(y);
    uint8_t* out = target(y);
    std::fill(below.begin(), below.end(), 0);
    for (size_t x = 0; x < w; ++x) {
      if (transparent(x)) {
        out[x] = static_cast<uint8_t>(F.Transparent);
        continue;
      }
      TRGB want = colours[x];
      int e[3] = {0, 0, 0};
      if (diffuse) {
        uint8_t* ch[3] = {&want.r, &want.g, &want.b};
        for (int k = 0; k < 3; ++k) {
          const int v = std::clamp(*ch[k] + error[(x + 1) * 3 + static_cast<size_t>(k)] / 16, 0, 255);
          *ch[k] = static_cast<uint8_t>(v);
        }
      }
      const int index = quantizer.RGBIndex(want);
      out[x] = static_cast<uint8_t>(index);
      if (!diffuse) continue;
      const TRGB got = F.Palette[static_cast<size_t>(index)];
      e[0] = want.r - got.r;
      e[1] = want.g - got.g;
      e[2] = want.b - got.b;
      for (size_t k = 0; k < 3; ++k) {
        error[(x + 2) * 3 + k] += e[k] * 7;
        below[x * 3 + k] += e[k] * 3;
        below[(x + 1) * 3 + k] += e[k] * 5;
        below[(x + 2) * 3 + k] += e[k];
      }
    }
    std::swap(error, below);
    if (!done(y)) return false;
  }
  return Progress((Done + 1) * F.Height, Total * F.Height);
}

bool TGifWriter::Header(int Width, int Height, bool Animated, int Plays) {
  std::vector<uint8_t> h = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(h, Width);
  Put16(h, Height);
  Put(h, {0x70, 0, 0});  // no global colour table, 8 bits of colour resolution
  if (Animated && Plays != 1) {
    // The looping block counts the repeats after the first play; 0 forever. Without it the frames play once.
    const char app[] = "NETSCAPE2.0";
    Put(h, {0x21, 0xFF, 11});
    h.insert(h.end(), app, app + 11);
    Put(h, {3, 1});
    Put16(h, Plays == 0 ? 0 : Plays - 1);
    h.push_back(0);
  }
  return Write(h);
}

bool TGifWriter::WriteFrame(const TFrame& F, const TFrame* Previous, int DelayTime, bool Animated) {
  // The rectangle that differs from the frame before (when both share their palette mapping, by colour).
  int left = 0, top = 0, right = F.Width, bottom = F.Height;
  if (Previous && Previous->Width == F.Width && Previous->Height == F.Height && F.Transparent < 0) {
    auto colour = [](const TFrame& Fr, size_t i) {
      const TRGB c = Fr.Palette[Fr.Indices[i]];
      return Fr.Transparent == Fr.Indices[i] ? 0xFF000000u : static_cast<uint32_t>(c.r << 16 | c.g << 8 | c.b);
    };
    left = F.Width, top = F.Height, right = 0, bottom = 0;
    for (int y = 0; y < F.Height; ++y)
      for (int x = 0; x < F.Width; ++x) {
        const size_t i = static_cast<size_t>(y) * static_cast<size_t>(F.Width) + static_cast<size_t>(x);
        if (colour(F, i) == colour(*Previous, i)) continue;
        left = std::min(left, x);
        right = std::max(right, x + 1);
        top = std::min(top, y);
        bottom = std::max(bottom, y + 1);
      }
    if (right == 0) left = top = 0, right = bottom = 1;  // no change: one pixel keeps the frame's delay
  }
  const bool interlaced = fOptions.Progressive;
  if (!BeginImage(F, left, top, right - left, bottom - top, DelayTime, Animated)) return false;
  const int height = bottom - top;
  for (int pass = 0; pass < (interlaced ? 4 : 1); ++pass) {
    // Interlaced rows: every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int r = interlaced ? kStart[pass] : 0; r < height; r += interlaced ? kStep[pass] : 1)
      if (!ImageRow(&F.Indices[static_cast<size_t>(top + r) * static_cast<size_t>(F.Width) + static_cast<size_t>(left)],
                    static_cast<size_t>(right - left)))
        return false;
  }
  return EndImage();
}

bool TGifWriter::BeginImage(const TFrame& F, int Left, int Top, int Width, int Height, int DelayTime, bool Animated) {
  int bits = 1;
  while ((1u << bits) < F.Palette.size()) ++bits;
  std::vector<uint8_t> h;
  if (Animated || F.Transparent >= 0) {
    // Graphic control: the frame stays in place for the next (disposal 1), its delay, its transparent index.
    Put(h, {0x21, 0xF9, 4, static_cast<uint8_t>((Animated ? 1 << 2 : 0) | (F.Transparent >= 0 ? 1 : 0))});
    Put16(h, std::clamp(DelayTime, 0, 65535));
    h.push_back(static_cast<uint8_t>(std::max(F.Transparent, 0)));
    h.push_back(0);
  }
  h.push_back(0x2C);
  Put16(h, Left);
  Put16(h, Top);
  Put16(h, Width);
  Put16(h, Height);
  h.push_back(static_cast<uint8_t>(0x80 | (fOptions.Progressive ? 0x40 : 0) | (bits - 1)));
  for (size_t i = 0; i < (1u << bits); ++i) {
    const TRGB c = i < F.Palette.size() ? F.Palette[i] : TRGB{0, 0, 0};
    Put(h, {c.r, c.g, c.b});
  }
  const int minCode = std::max(bits, 2);
  h.push_back(static_cast<uint8_t>(minCode));
  fCodes.clear();
  fLzw.emplace(GifLzw(minCode), fCodes);
  return Write(h);
}

bool TGifWriter::Flush(bool All) {
  size_t at = 0;
  while (fCodes.size() - at >= 255 || (All && at < fCodes.size())) {
    const size_t n = std::min<size_t>(255, fCodes.size() - at);
    fBlock.assign(1, static_cast<uint8_t>(n));
    fBlock.insert(fBlock.end(), fCodes.begin() + static_cast<std::ptrdiff_t>(at),
                  fCodes.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (!Write(fBlock)) return false;
    at += n;
  }
  fCodes.erase(fCodes.begin(), fCodes.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

bool TGifWriter::ImageRow(const uint8_t* Indices, size_t Count) {
  fLzw->Encode(Indices, Count);
  return Flush(false);
}

bool TGifWriter::EndImage() {
  fLzw->Finish();
  return Flush(true) && Write({0});
}

bool EncodeGif(const TIEWritePicture& Picture, const TIEWriteOptions& Options, TIEWriteSink& Out, TProgressRec& Progress,
               std::string& Reason) {
  TGifWriter writer(Options, Out, Progress, Reason);
  TFrame frame;
  if (Options.Progressive)  // interlaced rows go out in another order than they are mapped
    return writer.MakeFrame(Picture.Bitmap, frame, 0, 1) && writer.Header(frame.Width, frame.Height, false, 1) &&
           writer.WriteFrame(frame, nullptr, 0, false) && writer.Trailer();
  // A still picture is coded as its rows are mapped, without the whole picture of indices.
  const TRowSink sink = [&](int Y, const uint8_t* Indices) {
    if (Y == 0 && !(writer.Header(frame.Width, frame.Height, false, 1) &&
                    writer.BeginImage(frame, 0, 0, frame.Width, frame.Height, 0, false)))
      return false;
    return writer.ImageRow(Indices, static_cast<size_t>(frame.Width));
  };
  return writer.MakeFrame(Picture.Bitmap, frame, 0, 1, sink) && writer.EndImage() && writer.Trailer();
}

bool EncodeGifFrames(TIEPictureSource& Pictures, const TIEWriteOptions& Options, TIEWriteSink& Out,
                     TProgressRec& Progress, std::string& Reason) {
  TGifWriter writer(Options, Out, Progress, Reason);
  const int count = Pictures.Count();
  if (count <= 0) return IEWriteFailed(Reason, "no pictures to write");
  TFrame previous, frame;
  for (int i = 0; i < count; ++i) {
    TIEBitmap* bitmap = nullptr;
    TIOParams* params = nullptr;
    if (!Pictures.Get(i, bitmap, params, Reason)) return false;
    if (!writer.MakeFrame(*bitmap, frame, i, count)) return false;
    if (i == 0 && !writer.Header(frame.Width, frame.Height, count > 1, params->AnimationPlays())) return false;
    if (i > 0 && (frame.Width != previous.Width || frame.Height != previous.Height))
      return IEWriteFailed(Reason, "the frames of an animation differ in size");
    if (!writer.WriteFrame(frame, i ? &previous : nullptr, params->ImageDelayTime() / 10, count > 1)) return false;
    std::swap(previous, frame);
    frame = TFrame{};
  }
  return writer.Trailer();
}

}  // namespace

const TIEWriterDescriptor kGifWriter{
    .FileType = iftGIF, .Name = "gif", .Extensions = "gif", .Encode = EncodeGif, .EncodeAll = EncodeGifFrames};

}  // namespace ie
