// The picture files that iedecode writes, each from the rows of a decoded picture, one row at a time.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "imaging/io/iedump.h"
#include "tools/outputfile.h"

enum class TPictureFormat {
  PNG,  // every sample as decoded, alpha included
  PAM,  // the same, as the lossless canonical dump
  PPM,  // RGB, without alpha
  PGM,  // grey (colours by the model's grey weights), without alpha
  PNM,  // PGM for grey pictures, PPM for the others
  BMP,  // 8-bit grey with a palette, 24-bit RGB, or 32-bit with alpha; 16-bit samples rounded to 8 bits
};

// The format of a name as --to takes it ("png", any case); nothing for an unknown one.
std::optional<TPictureFormat> PictureFormatOfName(std::string_view Name);
// The format that a file name's extension asks for.
std::optional<TPictureFormat> PictureFormatOfFile(const std::string& FileName);
// "png, pam, ppm, pgm, pnm, bmp", for messages.
std::string PictureFormatNames();
// ".png" and the like.
std::string ExtensionOf(TPictureFormat Format);

// Dots per inch that the file stated; 0 for none.
struct TResolution {
  int DpiX = 0, DpiY = 0;
};

// Writes the picture into Out (not committed); false with Error set.
bool WritePicture(TPictureFormat Format, ie::TIEDumpRows& Rows, TResolution Dpi, TOutputFile& Out,
                  std::string& Error);
