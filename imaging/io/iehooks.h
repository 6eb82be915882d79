// The readers that the model calls on its own, given to it here: the model sits below the readers and cannot
// name them. The EXIF block reader (TIFF) serves TIOParams::LoadEXIFFromBuffer, the icon decoder
// TIEBitmap::AssignEx of an icon graphic.
#pragma once

namespace ie {

// Installs them once; every TImageIO and every read through the reader table does so first, and a program
// that uses the model without either calls it before.
void IEInstallReaderHooks();

}  // namespace ie
