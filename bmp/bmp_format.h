#pragma once
// Layout constants and little-endian field access shared by the bitmap reader
// and writer.
#include <cstdint>

namespace rvk::bmp {

inline constexpr uint32_t kFileHeaderSize = 14;
inline constexpr uint32_t kCoreHeaderSize = 12;
inline constexpr uint32_t kInfoHeaderSize = 40;
// Longer info headers: 52 and 56 bytes carry the colour masks (56 with alpha),
// and so do those of 108 bytes and more, which add colour-space fields.
inline constexpr uint32_t kRgbMaskHeaderSize = 52;
inline constexpr uint32_t kAlphaMaskHeaderSize = 56;
inline constexpr uint32_t kColourSpaceHeaderSize = 108;
inline constexpr uint32_t kColorsUsedOffset = 32;  // in the info header
inline constexpr uint32_t kMaskOffset = 40;        // in headers of 52 bytes and more
inline constexpr uint16_t kFileType = 0x4D42;  // "BM" read as a little-endian word

inline constexpr uint32_t kCompressionNone = 0;
inline constexpr uint32_t kCompressionRle8 = 1;
inline constexpr uint32_t kCompressionRle4 = 2;
inline constexpr uint32_t kCompressionBitFields = 3;       // red, green, blue masks
inline constexpr uint32_t kCompressionAlphaBitFields = 6;  // and an alpha mask

inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t GetLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, v);
  PutLe16(p + 2, v >> 16);
}

// Bytes of pixel data in one stored row, before the padding to 4 bytes.
inline uint64_t RowDataBytes(uint64_t width, uint32_t bitCount) {
  return bitCount == 24 ? 3 * width : (bitCount * width + 7) / 8;
}

}  // namespace rvk::bmp
