/*
 * Sizes and guards BitmapImage storage. SetSize empties every field first, checks the bit count,
 * sizes the padded pixel array through the checked helpers, then allocates zeroed memory and
 * records the new shape only at the end. The ColorMap accessors check an index against both the
 * stored count and the real table.
 */
#include "image/bitmap_image.h"

#include <cstdlib>
#include <new>

#include "image/checked_size.h"
#include "image/exceptions.h"

namespace rvk {

void BitmapImage::SetSize(uint32_t colorCount, uint32_t bitCount, uint32_t width, uint32_t height) {
  // Resetting first means any throw below leaves a consistent empty image.
  pixels_.reset();
  pixelBytes_ = 0;
  colorMap_ = {};
  rowWidth_ = bitCount_ = width_ = height_ = colorCount_ = 0;

  switch (bitCount) {
    case 1: case 2: case 4: case 8: case 24: break;
    default: throw EInvalidBitCount(msg::kInvalidBitCount);
  }
  // Example: width 3 at 24 bits gives (72+7)/8 = 9 bytes, padded to 12 per row; height 2 gives 24
  // bytes.
  auto bytes = PixelArrayBytes(width, height, bitCount);
  if (!bytes) throw std::bad_alloc();  // the row width times height must fit in 32 bits

  if (bitCount != 24) colorMap_.assign(colorCount, ColorMapEntry{});
  // One byte at least, so that an empty image still has a valid pointer.
  pixels_.reset(static_cast<uint8_t*>(std::calloc(*bytes == 0 ? 1 : *bytes, 1)));
  if (!pixels_) throw std::bad_alloc();
  // Set only after allocation succeeds, so a failure never records a shape without a buffer.
  pixelBytes_ = *bytes;
  rowWidth_ = static_cast<uint32_t>(PaddedRowBytes(width, bitCount));
  bitCount_ = bitCount;
  width_ = width;
  height_ = height;
  colorCount_ = colorCount;
}

ColorMapEntry& BitmapImage::ColorMap(uint32_t index) {
  // Both bounds are needed: a 24-bit image keeps colorCount_ but has no map entries.
  if (index >= colorCount_ || index >= colorMap_.size()) throw ESubscriptOutOfRange(msg::kSubscriptOutOfRange);
  return colorMap_[index];
}

const ColorMapEntry& BitmapImage::ColorMap(uint32_t index) const {
  if (index >= colorCount_ || index >= colorMap_.size()) throw ESubscriptOutOfRange(msg::kSubscriptOutOfRange);
  return colorMap_[index];
}

}  // namespace rvk
