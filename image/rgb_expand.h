#pragma once
// Palette images as 24-bit pixels, for code that takes only those.
#include "image/bitmap_image.h"

namespace rvk {

// Makes `target` a 24-bit image with the pixels of `source`: a 1-, 2-, 4- or
// 8-bit image is looked up in its colour map, a 24-bit image is copied as it
// is. A pixel whose index is not below ColorCount() has no colour, and
// inventing one would change the image, so such a source is refused with
// ESubscriptOutOfRange before `target` is touched (bits of the last byte
// beyond the width are not pixels and do not count). Other bit counts, an
// image never shaped included, throw EInvalidBitCount. `target` may be
// `source` itself. If the allocation fails, `target` is left empty.
void ExpandToRgb24(const BitmapImage& source, BitmapImage& target);

}  // namespace rvk
