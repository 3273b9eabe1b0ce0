#include "model/preview.h"

#include <cstring>

#include "model/lattice.h"

namespace rvk {

namespace {

// Pixels of the three lattices of the level with step B.
uint64_t LevelPixels(uint32_t width, uint32_t height, uint32_t step) {
  const uint32_t h = step / 2;
  const uint64_t oddColumns = LatticeRowWidth(width, h, step), evenColumns = LatticeRowWidth(width, 0, step);
  const uint64_t oddRows = LatticeRowWidth(height, h, step), evenRows = LatticeRowWidth(height, 0, step);
  return oddColumns * oddRows + evenColumns * oddRows + oddColumns * evenRows;
}

uint32_t Log2(uint32_t powerOfTwo) {
  uint32_t n = 0;
  while ((1u << n) < powerOfTwo) ++n;
  return n;
}

}  // namespace

uint32_t PreviewLevelCount(uint32_t width, uint32_t height) { return LevelCount(width, height) + 1; }

uint64_t PixelsThroughLevel(uint32_t width, uint32_t height, uint32_t level) {
  if (level == 0) return 0;
  uint32_t step = 1u << LevelCount(width, height);
  uint64_t pixels = uint64_t{LatticeRowWidth(width, 0, step)} * LatticeRowWidth(height, 0, step);
  for (uint32_t i = 2; i <= level && step >= 2; ++i, step /= 2) pixels += LevelPixels(width, height, step);
  return pixels;
}

LevelProgress ProgressAfterPixels(uint32_t width, uint32_t height, uint64_t pixels) {
  LevelProgress progress;
  progress.levels = PreviewLevelCount(width, height);
  while (progress.levelsComplete < progress.levels &&
         PixelsThroughLevel(width, height, progress.levelsComplete + 1) <= pixels)
    ++progress.levelsComplete;
  if (progress.levelsComplete > 0) progress.gridStep = 1u << (progress.levels - progress.levelsComplete);
  const uint64_t total = uint64_t{width} * height;
  progress.pixelsDecoded = pixels < total ? pixels : total;
  return progress;
}

uint32_t LevelsForScale(uint32_t width, uint32_t height, uint32_t scaleLog2) {
  const uint32_t levels = PreviewLevelCount(width, height);
  return scaleLog2 >= levels - 1 ? 1 : levels - scaleLog2;
}

void FillMissingPixels(BitmapImage& image, const LevelProgress& progress) {
  const uint32_t width = image.Width(), height = image.Height();
  if (progress.Complete() || width == 0 || height == 0) return;
  const uint32_t coarseStep = 1u << (progress.levels - 1);
  const uint64_t partial = progress.pixelsDecoded - PixelsThroughLevel(width, height, progress.levelsComplete);

  // The grid the fill reads: the finest complete one, or a coarse grid whose
  // pixels that did not arrive are black (nothing coarser exists to fill them).
  uint32_t grid = progress.gridStep;
  if (progress.levelsComplete == 0) {
    grid = coarseStep;
    const uint32_t columns = LatticeRowWidth(width, 0, grid);
    for (uint64_t i = partial, n = uint64_t{columns} * LatticeRowWidth(height, 0, grid); i < n; ++i) {
      std::memset(image.Row(static_cast<uint32_t>(i / columns) * grid) + 3 * (i % columns) * grid, 0, 3);
    }
  }
  const uint32_t shift = Log2(grid), h = grid / 2;

  // Whether a pixel of the partial level (step `grid`) arrived: its index in
  // the stream order of that level's centre, column and row lattices.
  const uint64_t oddColumns = LatticeRowWidth(width, h, grid), evenColumns = LatticeRowWidth(width, 0, grid);
  const uint64_t centrePixels = oddColumns * LatticeRowWidth(height, h, grid);
  const uint64_t columnPixels = evenColumns * LatticeRowWidth(height, h, grid);
  auto decoded = [&](uint32_t x, uint32_t y) {
    if (progress.levelsComplete == 0 || ((x | y) & (h - 1)) != 0) return false;
    const uint64_t row = y >> shift, column = x >> shift;
    uint64_t index;
    if ((y & h) != 0) {
      index = (x & h) != 0 ? row * oddColumns + column : centrePixels + row * evenColumns + column;
    } else {
      index = centrePixels + columnPixels + row * oddColumns + column;
    }
    return index < partial;
  };

  const uint32_t lastX = ((width - 1) >> shift) << shift, lastY = ((height - 1) >> shift) << shift;
  const uint64_t half = (uint64_t{1} << (2 * shift)) >> 1;
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t y0 = (y >> shift) << shift, fy = y - y0;
    const uint32_t y1 = y0 < lastY ? y0 + grid : y0;
    const uint8_t* top = image.Row(y0);
    const uint8_t* bottom = image.Row(y1);
    uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t x0 = (x >> shift) << shift, fx = x - x0;
      if ((fx | fy) == 0 || decoded(x, y)) continue;
      const uint32_t x1 = x0 < lastX ? x0 + grid : x0;
      const uint64_t w00 = uint64_t{grid - fx} * (grid - fy), w10 = uint64_t{fx} * (grid - fy);
      const uint64_t w01 = uint64_t{grid - fx} * fy, w11 = uint64_t{fx} * fy;
      for (uint32_t c = 0; c < 3; ++c) {
        const uint64_t sum = w00 * top[3 * x0 + c] + w10 * top[3 * x1 + c] + w01 * bottom[3 * x0 + c] +
                             w11 * bottom[3 * x1 + c] + half;
        row[3 * x + c] = static_cast<uint8_t>(sum >> (2 * shift));
      }
    }
  }
}

void SubsampleGrid(const BitmapImage& image, uint32_t scaleLog2, BitmapImage& thumbnail) {
  const uint32_t k = scaleLog2 < 31 ? scaleLog2 : 31;
  const uint32_t width = image.Width() == 0 ? 0 : ((image.Width() - 1) >> k) + 1;
  const uint32_t height = image.Height() == 0 ? 0 : ((image.Height() - 1) >> k) + 1;
  thumbnail.SetSize(0, 24, width, height);
  for (uint32_t j = 0; j < height; ++j) {
    const uint8_t* source = image.Row(j << k);
    uint8_t* target = thumbnail.Row(j);
    for (uint32_t i = 0; i < width; ++i) std::memcpy(target + 3 * i, source + 3 * (size_t{i} << k), 3);
  }
}

}  // namespace rvk
