// Fuzzing the metafile renderer: the input is played as a whole metafile through the import's own steps
// (open, the size rules at a small requested size, the rendering with its background and key colour, EMF+
// images of picture files through the readers),
// twice, and the two renderings must agree. A rendering with transparency asked for has only alpha 0 and
// 255; the key colour never survives in a pixel whose alpha is 255.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_registry.h"
#include "imaging/formats/metafile.h"
#include "imaging/model/iedump.h"
#include "imaging/model/iebitmap.h"
#include "platform/core/streams.h"

namespace iefuzz {

// Mode: 0 transparency asked for (key colour), 1 an opaque background. Side: the requested width and height.
inline void FuzzMetafile(const std::vector<uint8_t>& File, int Mode, int Side) {
  ie::IEInstallReaderHooks();  // EMF+ images of picture files go through the readers
  std::string first;
  for (int pass = 0; pass < 2; ++pass) {
    vcl::TReadOnlyMemoryStream s(File.data(), static_cast<int64_t>(File.size()));
    ie::TIEMetafile metafile(s);
    const ie::TIEMetafileHeader& h = metafile.Header();
    if (h.Width == 0 || h.Height == 0) {
      IE_FUZZ_CHECK(first.empty());
      return;
    }
    IE_FUZZ_CHECK(h.Width > 0 && h.Height > 0 && h.Type >= 1 && h.Type <= 5);
    int w = 0, h2 = 0;
    ie::IEMetafileRenderSize(h.Width, h.Height, Side, Side, true, w, h2);
    IE_FUZZ_CHECK(w >= 1 && h2 >= 1 && w <= Side && h2 <= Side);
    ie::TIEBitmap bmp(w, h2, ie::ie32RGB);
    const bool withAlpha = Mode == 0;
    ie::IERenderMetafile(metafile, bmp, 0x336699, withAlpha);
    std::string pixels;
    for (int y = 0; y < h2; ++y) {
      const auto* row = static_cast<const ie::TRGBA*>(bmp.GetScanline(y));
      if (withAlpha && !h.IsEmfPlus())
        for (int x = 0; x < w; ++x) {
          IE_FUZZ_CHECK(row[x].a == 0 || row[x].a == 255);
          IE_FUZZ_CHECK(!(row[x].a == 255 && row[x].r == 255 && row[x].g == 254 && row[x].b == 253));
        }
      pixels.append(reinterpret_cast<const char*>(row), static_cast<size_t>(w) * 4);
    }
    if (pass == 0) first = std::move(pixels);
    else IE_FUZZ_CHECK(pixels == first);
  }
}

// fontconfig and cairo's font caches allocate once, at the first text drawn, and keep it for the process: a
// Windows metafile with text is drawn before the first input, so that the leak check sees what inputs leave.
inline void DrawTextOnce() {
  std::vector<uint8_t> f;
  const auto u16 = [&](int V) { f.push_back(static_cast<uint8_t>(V)), f.push_back(static_cast<uint8_t>(V >> 8)); };
  const auto u32 = [&](uint32_t V) { u16(static_cast<int>(V & 0xFFFF)), u16(static_cast<int>(V >> 16)); };
  u32(0x9AC6CDD7);
  for (int v : {0, 0, 0, 100, 100, 96, 0, 0, 0}) u16(v);  // handle, box, units an inch, reserved, checksum
  for (int v : {1, 9, 0x300, 0, 0, 1, 0, 0, 0}) u16(v);   // the standard header
  u32(28), u16(0x02FB);                                   // CREATEFONTINDIRECT: 30 units, bold, Arial
  for (int v : {-30, 0, 0, 0, 700, 0, 0, 0, 0}) u16(v);
  for (int i = 0; i < 32; ++i) f.push_back(i < 5 ? static_cast<uint8_t>("Arial"[i]) : 0);
  u32(4), u16(0x012D), u16(0);                               // SELECTOBJECT
  u32(7), u16(0x0521), u16(2), u16('A' | 'g' << 8), u16(5), u16(5);  // TEXTOUT "Ag"
  u32(3), u16(0);
  FuzzMetafile(f, 1, 64);
}

// The input's first byte chooses the mode (bit 0) and the size (bits 1-3: 16 to 128 pixels); Header and the
// rest follow as the file.
inline void FuzzMetafileRecords(const uint8_t* Data, size_t Size, const std::vector<uint8_t>& Header) {
  if (Size < 1) return;
  std::vector<uint8_t> file(Header);
  file.insert(file.end(), Data + 1, Data + Size);
  FuzzMetafile(file, Data[0] & 1, 16 * (1 + ((Data[0] >> 1) & 7)));
}

}  // namespace iefuzz
