#pragma once
// Builds Windows bitmap files byte by byte for the reader and writer tests.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "image/bitmap_image.h"

namespace rvk::test {

using Bytes = std::vector<uint8_t>;

inline void AppendLe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void AppendLe32(Bytes& out, uint32_t v) {
  AppendLe16(out, v);
  AppendLe16(out, v >> 16);
}

inline void Append(Bytes& out, std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); }
inline void Append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Colour-map entry i of every palette the tests write.
inline ColorMapEntry TestColor(uint32_t i) {
  return ColorMapEntry{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7 + 3)};
}

struct BmpLayout {
  uint32_t headerSize = 40;  // 12 selects the core form
  int32_t width = 1;
  int32_t height = 1;        // negative: top-down
  uint16_t bitCount = 24;
  uint32_t compression = 0;
  int64_t colorCount = -1;   // -1: 2^bit count below 24 bits, none at 24
  uint32_t gap = 0;          // bytes between the colour map and the pixel data
  uint32_t colorsUsed = 0;   // the info header's colours-used field
  // Colour masks: after a 40-byte header, else inside the header from its byte 40.
  std::vector<uint32_t> masks;
};

inline int64_t ColorEntries(const BmpLayout& l) {
  if (l.colorCount >= 0) return l.colorCount;
  return l.bitCount < 24 ? int64_t{1} << l.bitCount : 0;
}

// File header, info header (fields the reader skips hold filler), colour
// masks, colour map and gap; the pixel-data offset points just past them.
inline Bytes BmpHeaders(const BmpLayout& l) {
  const uint32_t entrySize = l.headerSize == 12 ? 3 : 4;
  const uint32_t masksAfter = l.headerSize == 40 ? 4 * static_cast<uint32_t>(l.masks.size()) : 0;
  const uint32_t offset =
      14 + l.headerSize + masksAfter + static_cast<uint32_t>(ColorEntries(l)) * entrySize + l.gap;
  Bytes out;
  Append(out, {'B', 'M'});
  AppendLe32(out, 0x11223344);  // file size: ignored by the reader
  AppendLe32(out, 0);
  AppendLe32(out, offset);
  AppendLe32(out, l.headerSize);
  if (l.headerSize == 12) {
    AppendLe16(out, static_cast<uint32_t>(l.width));
    AppendLe16(out, static_cast<uint32_t>(l.height));
    AppendLe16(out, 1);
    AppendLe16(out, l.bitCount);
  } else {
    AppendLe32(out, static_cast<uint32_t>(l.width));
    AppendLe32(out, static_cast<uint32_t>(l.height));
    AppendLe16(out, 1);
    AppendLe16(out, l.bitCount);
    AppendLe32(out, l.compression);
    AppendLe32(out, 0);  // image size
    AppendLe32(out, 2835);
    AppendLe32(out, 2835);
    AppendLe32(out, l.colorsUsed);
    AppendLe32(out, 0);
    for (uint32_t mask : l.masks) AppendLe32(out, mask);
    if (l.headerSize > 40) out.resize(14 + l.headerSize, 0x5A);  // later header forms carry fields we skip
  }
  for (int64_t i = 0; i < ColorEntries(l); ++i) {
    const ColorMapEntry c = TestColor(static_cast<uint32_t>(i));
    Append(out, {c.blue, c.green, c.red});
    if (entrySize == 4) out.push_back(0x99);
  }
  out.insert(out.end(), l.gap, 0xCC);
  return out;
}

inline uint32_t RowDataBytesOf(uint32_t width, uint32_t bitCount) { return (bitCount * width + 7) / 8; }
inline uint32_t PaddedBytesOf(uint32_t width, uint32_t bitCount) { return (RowDataBytesOf(width, bitCount) + 3) & ~3u; }

// Rows given top to bottom, stored in file order with `pad` in the padding bytes.
inline Bytes StoredRows(const std::vector<Bytes>& rows, uint32_t padded, bool topDown, uint8_t pad = 0) {
  Bytes out;
  for (size_t k = 0; k < rows.size(); ++k) {
    const Bytes& row = rows[topDown ? k : rows.size() - 1 - k];
    Append(out, row);
    out.insert(out.end(), padded - row.size(), pad);
  }
  return out;
}

// Row contents for a test image: rowBytes bytes per row that differ per row and column.
inline std::vector<Bytes> PatternRows(uint32_t rows, uint32_t rowBytes, uint32_t seed = 0) {
  std::vector<Bytes> out(rows, Bytes(rowBytes));
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t i = 0; i < rowBytes; ++i) out[r][i] = static_cast<uint8_t>(r * 31 + i * 7 + seed * 13 + 1);
  }
  return out;
}

// 16- or 32-bit pixel values, rows given top to bottom, stored little-endian
// in file order with `pad` in the padding bytes.
inline Bytes StoredPixels(const std::vector<std::vector<uint32_t>>& rows, uint32_t bitCount, bool topDown,
                          uint8_t pad = 0) {
  std::vector<Bytes> packed;
  for (const auto& row : rows) {
    Bytes bytes;
    for (uint32_t v : row) (bitCount == 16 ? AppendLe16 : AppendLe32)(bytes, v);
    packed.push_back(bytes);
  }
  const uint32_t width = rows.empty() ? 0 : static_cast<uint32_t>(rows[0].size());
  return StoredRows(packed, PaddedBytesOf(width, bitCount), topDown, pad);
}

}  // namespace rvk::test
