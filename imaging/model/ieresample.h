// Resampling a picture to another size with the Lanczos-3 filter, on premultiplied alpha, row by row.
#pragma once

namespace ie {

class TIEBitmap;

// Makes Out a Width x Height copy of Source: grey (ie8g, ie16g) or RGB (ie24RGB, ie48RGB) at Source's depth
// as the canonical dump sees it, with an 8-bit alpha channel when Source has one. Colours are filtered
// premultiplied by alpha, so transparent pixels do not bleed into their neighbours. False when Source is
// empty, a size is below 1, or memory is short.
bool IEResample(TIEBitmap& Source, int Width, int Height, TIEBitmap& Out);

}  // namespace ie
