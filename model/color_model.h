#pragma once
// The colour-model transform: up to two channel subtractions, target -= source,
// on the channel offsets 0, 1, 2 (blue, green, red) of 24-bit pixels.
#include <cstdint>

#include "image/bitmap_image.h"

namespace rvk {

// A pair whose target equals its source is absent; all four zero means no transform.
struct ColorModelParams {
  uint8_t target1 = 0;
  uint8_t source1 = 0;
  uint8_t target2 = 0;
  uint8_t source2 = 0;
};

inline bool operator==(const ColorModelParams& a, const ColorModelParams& b) {
  return a.target1 == b.target1 && a.source1 == b.source1 && a.target2 == b.target2 &&
         a.source2 == b.source2;
}

// The one-byte "cmOd" payload: target1 in bits 7-6, source1 5-4, target2 3-2, source2 1-0.
inline uint8_t PackColorModel(const ColorModelParams& p) {
  return static_cast<uint8_t>(((p.target1 & 3) << 6) | ((p.source1 & 3) << 4) | ((p.target2 & 3) << 2) |
                              (p.source2 & 3));
}

// Unpacks without validating: a field may come out as 3 (see ColorModelParamsValid).
inline ColorModelParams UnpackColorModel(uint8_t byte) {
  return ColorModelParams{static_cast<uint8_t>(byte >> 6), static_cast<uint8_t>((byte >> 4) & 3),
                          static_cast<uint8_t>((byte >> 2) & 3), static_cast<uint8_t>(byte & 3)};
}

// True when every pair in force names channels 0..2. A pair whose target equals its
// source is absent and touches no pixel, whatever its value.
inline bool ColorModelParamsValid(const ColorModelParams& p) {
  bool first = p.target1 == p.source1 || (p.target1 <= 2 && p.source1 <= 2);
  bool second = p.target2 == p.source2 || (p.target2 <= 2 && p.source2 <= 2);
  return first && second;
}

// The transform is in force (a "cmOd" chunk is written) when the first pair is present.
inline bool ColorModelActive(const ColorModelParams& p) { return p.target1 != p.source1; }

// Applies the first pair to every pixel, then the second pair to every pixel.
// 24-bit images only, fields of present pairs 0..2: callers validate; anything else throws
// ERvkError (msg::kInvalidColorModel) before a pixel changes, rather than reaching past a pixel.
// Rows are shared out over up to `threads` threads.
void ApplyColorModel(BitmapImage& image, const ColorModelParams& params, unsigned threads = 1);

// The inverse: the second pair is added back first, then the first pair; each pair's
// fields are cleared once it is undone. Same preconditions and guard as ApplyColorModel.
void UndoColorModelPixels(BitmapImage& image, ColorModelParams& params);

}  // namespace rvk
