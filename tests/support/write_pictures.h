// Pictures for the writers' tests: small bitmaps of every pixel format with every sample different, written
// through the writer table, and their canonical samples.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/io/iewriters.h"
#include "imaging/model/iebitmap.h"
#include "imaging/model/iedump.h"
#include "imaging/model/ieparams.h"
#include "support/peer_decode.h"

namespace ietest {

// A W x H picture of the format, samples varying with place, alpha ramped when asked. A palette picture gets
// Colours entries and uses them all.
inline void MakePicture(ie::TIEBitmap& B, ie::TIEPixelFormat Format, bool Alpha, int W = 5, int H = 3,
                        int Colours = 200) {
  ASSERT_TRUE(B.Allocate(W, H, Format));
  for (int y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(B.GetScanline(y));
    for (int i = 0; i < B.RowLen(); ++i)
      row[i] = static_cast<uint8_t>(Format == ie::ie8p ? (y * W + i) % Colours : y * 37 + i * 11 + 5);
  }
  if (Format == ie::ie8p) {
    for (int i = 0; i < Colours; ++i)
      B.SetPalette(i, ie::TRGB{static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    B.SetPaletteUsed(Colours);
  }
  if (Alpha)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) B.AlphaChannel()->SetPixels_ie8(x, y, static_cast<uint8_t>(x * 50 + y));
}

// The file a writer makes of the picture; empty (with Reason) when it refused.
inline std::vector<uint8_t> WriteWith(const char* Name, ie::TIEBitmap& B, const ie::TIEWriteOptions& Options = {},
                                      std::string* Reason = nullptr) {
  const ie::TIEWriterDescriptor* writer = ie::IEWriterOfName(Name);
  EXPECT_NE(writer, nullptr) << Name;
  if (!writer) return {};
  ie::TIOParams params(nullptr);
  ie::TIEMemorySink sink;
  ie::TProgressRec progress;
  std::string reason;
  const bool ok = ie::IEWritePicture(*writer, {B, params}, Options, sink, progress, reason);
  if (Reason) *Reason = reason;
  EXPECT_TRUE(ok || Reason) << Name << ": " << reason;
  return ok ? sink.Bytes : std::vector<uint8_t>{};
}

// The picture's samples as the writers take them.
inline TPeerImage Samples(ie::TIEBitmap& B) {
  ie::TIEDumpImage d;
  EXPECT_TRUE(ie::IEDumpImage(B, d));
  return {d.Width, d.Height, d.Channels, d.BitDepth, d.Samples};
}

}  // namespace ietest
