#pragma once
// Every product that sizes a buffer goes through here, in 64 bits, so that a
// hostile header can never wrap a size and make us allocate too little.
#include <cstdint>
#include <optional>

namespace rvk {

// Largest pixel count we allocate an image for: 2^28 pixels (268 megapixels,
// about 800 MB at 24 bits). Anything above is refused before allocating.
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 28;

// a * b, or nothing when the product does not fit in `limit`.
inline std::optional<uint64_t> CheckedMul(uint64_t a, uint64_t b, uint64_t limit = UINT64_MAX) {
  if (a != 0 && b > limit / a) return std::nullopt;
  return a * b;
}

// Bytes of one stored row, padded to 4 bytes, for `width` pixels of `bitCount` bits.
inline uint64_t PaddedRowBytes(uint64_t width, uint64_t bitCount) {
  return ((bitCount * width + 7) / 8 + 3) & ~uint64_t{3};
}

// Size of a padded pixel array, or nothing when it does not fit in 32 bits.
inline std::optional<uint32_t> PixelArrayBytes(uint64_t width, uint64_t height, uint64_t bitCount) {
  auto n = CheckedMul(PaddedRowBytes(width, bitCount), height, UINT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// Whether a header's shape may be allocated: at most kMaxImagePixels pixels and
// a padded pixel array within 32 bits. Each side is bounded on its own too, so
// an empty image cannot carry an absurd row length or billions of empty rows.
inline bool AllowedImageShape(uint64_t width, uint64_t height, uint64_t bitCount) {
  return width <= kMaxImagePixels && height <= kMaxImagePixels && CheckedMul(width, height, kMaxImagePixels) &&
         PixelArrayBytes(width, height, bitCount);
}

}  // namespace rvk
