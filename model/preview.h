#pragma once
// Images from a progressive decoding that stopped early: how far the lattice
// walk got, the fill of the pixels it did not reach, and thumbnails taken from
// the grids it completed. Levels are counted as users see them: level 1 is the
// coarse grid of step S = 2^L, level i + 1 the lattices of step S / 2^(i - 1),
// so L + 1 levels in all and, with k of them complete, every pixel on the grid
// of step 2^(L + 1 - k) is final.
#include <cstdint>

#include "image/bitmap_image.h"

namespace rvk {

struct LevelProgress {
  uint32_t levels = 1;          // L + 1
  uint32_t levelsComplete = 0;  // 0..levels
  uint32_t gridStep = 0;        // 2^(levels - levelsComplete); 0 with no level complete
  uint64_t pixelsDecoded = 0;   // in stream order: the complete levels, then part of the next
  bool Complete() const { return levelsComplete == levels; }
};

// L + 1 for a W x H image.
uint32_t PreviewLevelCount(uint32_t width, uint32_t height);

// Pixels in levels 1..`level` (`level` <= PreviewLevelCount).
uint64_t PixelsThroughLevel(uint32_t width, uint32_t height, uint32_t level);

// Where a decoding stands once the first `pixels` pixels of the walk are final.
LevelProgress ProgressAfterPixels(uint32_t width, uint32_t height, uint64_t pixels);

// Gives every pixel that `progress` does not count as decoded a value from the
// exact ones, in RGB. With G the finest complete grid's step: the lattices of
// the partial level (step G) first, each missing pixel the mean of its exact
// neighbours in the walk's neighbourhood (diagonal in the centre lattice, cross
// in the other two; the grid's, and the centre lattice's that arrived) taken in
// opposite pairs inside the image, or alone where no pair is; then every finer
// pixel bilinear from the grid of step G/2 that this completes, weights in
// steps of 2/G rounded to nearest, the nearest grid pixel beyond its last row
// and column. A plane stays a plane where the grid spans the image. Pixels of
// the coarse grid that did not arrive (no level complete) become 0. Decoded
// pixels are left as they are. 24-bit images.
void FillMissingPixels(BitmapImage& image, const LevelProgress& progress);

// The pixels of `image` whose x and y are multiples of 2^scaleLog2 (at most
// 31), as an image of ceil(W / 2^k) x ceil(H / 2^k); 24-bit images.
void SubsampleGrid(const BitmapImage& image, uint32_t scaleLog2, BitmapImage& thumbnail);

// The levels a thumbnail at 1/2^scaleLog2 needs: the grid of step 2^scaleLog2
// lies within the coarse grid from scaleLog2 = L on.
uint32_t LevelsForScale(uint32_t width, uint32_t height, uint32_t scaleLog2);

}  // namespace rvk
