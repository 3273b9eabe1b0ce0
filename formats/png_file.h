#pragma once
// PNG files to and from 24-bit images, through libpng.
#include <istream>
#include <ostream>

#include "image/bitmap_image.h"

namespace rvk {

// Reads one PNG from the current position into a 24-bit image. Every form
// whose samples are exactly 8-bit RGB once expanded is read: palette, grey at
// 1, 2, 4 and 8 bits (grey repeated into blue, green and red), 8-bit RGB,
// interlaced or not. Refused, because the image would not keep them: 16-bit
// samples, and transparency (an alpha channel or a tRNS chunk) unless every
// pixel turns out fully opaque, in which case nothing is lost and the image is
// read. No gamma or colour-profile conversion is applied: the pixels are the
// stored samples. Images over kMaxImagePixels are refused before allocating,
// and where the stream can tell its length, one whose compressed data could
// not fill the image is refused too. Failures throw EImageFileCorrupt (with
// libpng's message) or EImageFileNotSupported (formats/messages.h); the image
// then keeps whatever shape and pixels it had reached. Reading stops after
// the IEND chunk.
void ReadPngFile(std::istream& input, BitmapImage& image);

// Writes a 24-bit image as an 8-bit RGB PNG, not interlaced, default
// compression, no ancillary chunks. Other bit counts, an image without pixels
// and a failing stream throw EImageFileWriteError.
void WritePngFile(std::ostream& output, const BitmapImage& image);

}  // namespace rvk
