#pragma once
// The one in-memory image type: a pixel array laid out like a Windows bitmap
// (rows padded to 4 bytes, bottom row first, 24-bit pixels as blue, green, red)
// plus an optional colour map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace rvk {

struct ColorMapEntry {
  uint8_t blue = 0;
  uint8_t green = 0;
  uint8_t red = 0;
};

class BitmapImage {
 public:
  BitmapImage() = default;
  virtual ~BitmapImage() = default;
  BitmapImage(const BitmapImage&) = delete;
  BitmapImage& operator=(const BitmapImage&) = delete;

  // Discards the old contents and allocates a zeroed image of the new shape.
  // Bit counts other than 1, 2, 4, 8, 24 throw EInvalidBitCount and leave the
  // image empty; a pixel array that does not fit in 32 bits throws std::bad_alloc.
  void SetSize(uint32_t colorCount, uint32_t bitCount, uint32_t width, uint32_t height);

  uint32_t BitCount() const { return bitCount_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t ColorCount() const { return colorCount_; }
  uint32_t RowWidth() const { return rowWidth_; }

  // Throws ESubscriptOutOfRange when index >= ColorCount().
  ColorMapEntry& ColorMap(uint32_t index);
  const ColorMapEntry& ColorMap(uint32_t index) const;

  // Row 0 is the top row, stored last in the buffer. No range check.
  uint8_t* Row(uint32_t row) { return pixels_.get() + size_t{rowWidth_} * (height_ - row - 1); }
  const uint8_t* Row(uint32_t row) const { return pixels_.get() + size_t{rowWidth_} * (height_ - row - 1); }

  uint8_t* PixelData() { return pixels_.get(); }
  const uint8_t* PixelData() const { return pixels_.get(); }
  size_t PixelBytes() const { return pixelBytes_; }

 private:
  uint32_t rowWidth_ = 0;
  uint32_t bitCount_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  // calloc'd rather than zero-filled by hand: large blocks come as fresh pages
  // that cost no memory until written, so a header claiming a huge image costs
  // only what its data actually fill.
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], FreeDeleter> pixels_;
  size_t pixelBytes_ = 0;
  uint32_t colorCount_ = 0;
  std::vector<ColorMapEntry> colorMap_;
};

}  // namespace rvk
