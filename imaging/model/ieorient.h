// Turning a picture upright by the orientation an EXIF or TIFF directory records for it.
#pragma once

namespace ie {

class TIEBitmap;

// Turns Bitmap (and its alpha channel) so that it shows upright when its stored rows were written in
// Orientation (the EXIF and TIFF values: 1 upright, 2 mirrored left-right, 3 turned half round, 4 mirrored
// top-bottom, 5 transposed (rows are the upright picture's columns), 6 to be turned a quarter clockwise, 7
// transversed, 8 to be turned a quarter anticlockwise). Any other value leaves it as it is. False when the
// room for a turned copy could not be had; the bitmap is then unchanged.
bool AdjustOrientation(TIEBitmap& Bitmap, int Orientation);

}  // namespace ie
