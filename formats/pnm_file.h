#pragma once
// Binary PNM files (the portable pixmap family) to and from 24-bit images.
#include <istream>
#include <ostream>

#include "image/bitmap_image.h"

namespace rvk {

// Reads one image from the current position into a 24-bit image: P6 (RGB), P5
// (grey, each sample repeated into blue, green and red) and P7 with TUPLTYPE
// RGB or GRAYSCALE (DEPTH 3 or 1), all with maxval 255. Other maxvals are
// refused rather than rescaled: above 255 the samples have 16 bits, below 255
// they would need rescaling, and either way the pixels would not come back
// exactly. P7 RGB_ALPHA and GRAYSCALE_ALPHA are read only when every alpha
// sample is 255 (nothing is lost then); any other alpha is refused. Header
// comments are skipped. Sizes are checked before allocating; where the stream
// can tell its length, a raster it cannot hold is refused before the image is
// shaped. Truncated data is an error, not a partial image. Failures throw
// EImageFileCorrupt or EImageFileNotSupported (formats/messages.h); the image
// then keeps whatever shape and pixels it had reached. Nothing past the
// raster is read.
void ReadPnmFile(std::istream& input, BitmapImage& image);

// Writes a 24-bit image as P6 with maxval 255. Other bit counts, and a stream
// that fails, throw EImageFileWriteError.
void WritePpmFile(std::ostream& output, const BitmapImage& image);

}  // namespace rvk
