// Netpbm files written from a picture's rows: PAM with every sample and alpha (the canonical dump), PPM (RGB),
// PGM (grey) and PNM (PGM for grey pictures, PPM for the others); 16-bit samples stay 16-bit.
#pragma once

namespace ie {

struct TIEWriterDescriptor;

extern const TIEWriterDescriptor kPamWriter;
extern const TIEWriterDescriptor kPpmWriter;
extern const TIEWriterDescriptor kPgmWriter;
extern const TIEWriterDescriptor kPnmWriter;

}  // namespace ie
