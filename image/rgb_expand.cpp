/*
 * Turns a palette image into 24-bit pixels. ExpandToRgb24 copies the colour-map entries that
 * pixels can use into a 256-slot table and picks an Expand instance by bit count. Expand first
 * checks every pixel index against that count, then copies the pixels aside when source and target
 * are one image, reshapes the target and writes each pixel's colour as blue, green, red. A 24-bit
 * source is copied byte for byte instead.
 */
#include "image/rgb_expand.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "image/exceptions.h"

namespace rvk {
namespace {

// Pixels are packed from the most significant bit.
template <uint32_t kBits>
inline uint32_t IndexAt(const uint8_t* row, uint32_t x) {
  if constexpr (kBits == 8) {
    return row[x];
  } else {
    const uint32_t bit = x * kBits;
    // Example: kBits 2, x 5 gives bit 10, byte 1, shift 8 - 2 - 2 = 4, mask 3, so the pixel is
    // bits 5..4 of the second byte.
    return (row[bit / 8] >> (8 - kBits - bit % 8)) & ((1u << kBits) - 1);
  }
}

template <uint32_t kBits>
void Expand(const BitmapImage& source, const std::array<ColorMapEntry, 256>& colours, uint32_t known,
            BitmapImage& target) {
  const uint8_t* pixels = source.PixelData();
  const uint32_t width = source.Width();
  const uint32_t height = source.Height();
  const size_t rowWidth = source.RowWidth();
  // Checked in full first, so that a refusal leaves the target alone.
  if (known < (1u << kBits)) {
    for (uint32_t k = 0; k < height; ++k) {
      for (uint32_t x = 0; x < width; ++x) {
        if (IndexAt<kBits>(pixels + k * rowWidth, x) >= known) throw ESubscriptOutOfRange(msg::kSubscriptOutOfRange);
      }
    }
  }
  std::vector<uint8_t> copy;
  // SetSize on the same image would replace the pixels being read, so they are saved first.
  if (&source == &target) {
    copy.assign(pixels, pixels + source.PixelBytes());
    pixels = copy.data();
  }
  target.SetSize(0, 24, width, height);
  const size_t targetRow = target.RowWidth();
  for (uint32_t k = 0; k < height; ++k) {
    const uint8_t* src = pixels + k * rowWidth;
    uint8_t* dst = target.PixelData() + k * targetRow;
    for (uint32_t x = 0; x < width; ++x, dst += 3) {
      const ColorMapEntry& c = colours[IndexAt<kBits>(src, x)];
      dst[0] = c.blue;
      dst[1] = c.green;
      dst[2] = c.red;
    }
  }
}

}  // namespace

void ExpandToRgb24(const BitmapImage& source, BitmapImage& target) {
  const uint32_t bits = source.BitCount();
  if (bits == 24) {
    // Expanding a 24-bit image into itself leaves it as it is.
    if (&source == &target) return;
    target.SetSize(0, 24, source.Width(), source.Height());
    if (source.PixelBytes() > 0) std::memcpy(target.PixelData(), source.PixelData(), source.PixelBytes());
    return;
  }
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8) throw EInvalidBitCount(msg::kInvalidBitCount);

  std::array<ColorMapEntry, 256> colours{};
  // Indices at or above 1 << bits cannot occur, so map entries past that count are never needed.
  const uint32_t known = std::min(source.ColorCount(), 1u << bits);
  for (uint32_t i = 0; i < known; ++i) colours[i] = source.ColorMap(i);
  switch (bits) {
    case 1: Expand<1>(source, colours, known, target); break;
    case 2: Expand<2>(source, colours, known, target); break;
    case 4: Expand<4>(source, colours, known, target); break;
    // Only 8 reaches here, since other bit counts were refused above.
    default: Expand<8>(source, colours, known, target); break;
  }
}

}  // namespace rvk
