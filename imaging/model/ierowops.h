// Row kernels shared by the readers and the pixel-format conversions. Each works on many pixels at a time
// where the processor allows it (chosen once, at the first call); the scalar forms are the reference the
// wide ones are tested against, and finish the rows' tails.
#pragma once
#include <cstdint>

namespace ie {

// RGB pixels of three bytes into BGR (or back), in place.
void IESwapRedBlue(uint8_t* Row, int64_t Pixels);
void IESwapRedBlueScalar(uint8_t* Row, int64_t Pixels);

// Grey bytes into three equal bytes each (Out holds 3 * Pixels bytes and does not overlap Grey).
void IESpreadGrey(const uint8_t* Grey, uint8_t* Out, int64_t Pixels);
void IESpreadGreyScalar(const uint8_t* Grey, uint8_t* Out, int64_t Pixels);

}  // namespace ie
