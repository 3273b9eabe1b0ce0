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

  if (grid < 2) return;  // a single level: the coarse grid is the whole image

  // The partial level's lattices first. A pixel that did not arrive takes the
  // mean of its neighbours that are exact: the grid's always (so a centre pixel
  // gets the bilinear value), the centre lattice's where they arrived, which is
  // what the partial level adds to the grid. Neighbours count in opposite
  // pairs, both inside the image, so that a plane is kept exactly; a pixel with
  // no such pair (at the image's right or bottom edge) takes the mean of the
  // single ones, the nearest grid pixel among them.
  auto mean = [&](uint32_t x, uint32_t y, const int32_t (&offsets)[4][2], bool centreAlongX, bool centreAlongY) {
    const uint8_t* neighbour[4] = {};
    for (uint32_t i = 0; i < 4; ++i) {
      const int64_t nx = int64_t{x} + offsets[i][0] * int64_t{h}, ny = int64_t{y} + offsets[i][1] * int64_t{h};
      if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
      const bool centre = offsets[i][1] == 0 ? centreAlongX : centreAlongY;
      if (centre && !decoded(static_cast<uint32_t>(nx), static_cast<uint32_t>(ny))) continue;
      neighbour[i] = image.Row(static_cast<uint32_t>(ny)) + 3 * static_cast<size_t>(nx);
    }
    const bool pairs[2] = {neighbour[0] && neighbour[2], neighbour[1] && neighbour[3]};
    uint32_t sum[3] = {0, 0, 0}, n = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      if (neighbour[i] == nullptr || ((pairs[0] || pairs[1]) && !pairs[i % 2])) continue;
      for (uint32_t c = 0; c < 3; ++c) sum[c] += neighbour[i][c];
      ++n;
    }
    uint8_t* target = image.Row(y) + 3 * size_t{x};
    for (uint32_t c = 0; c < 3; ++c) target[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
  };
  // In pairs: entries i and i + 2 are opposite.
  static constexpr int32_t kDiagonal[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  static constexpr int32_t kCross[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
  for (uint32_t y = h; y < height; y += grid)
    for (uint32_t x = h; x < width; x += grid)
      if (!decoded(x, y)) mean(x, y, kDiagonal, false, false);
  for (uint32_t y = h; y < height; y += grid)  // column lattice: left and right are centre pixels
    for (uint32_t x = 0; x < width; x += grid)
      if (!decoded(x, y)) mean(x, y, kCross, true, false);
  for (uint32_t y = 0; y < height; y += grid)  // row lattice: up and down are centre pixels
    for (uint32_t x = h; x < width; x += grid)
      if (!decoded(x, y)) mean(x, y, kCross, false, true);

  // Everything finer: bilinear from the grid of step h that is now complete,
  // with weights in steps of 1/h rounded to nearest; right of its last column
  // and below its last row the nearest of its pixels stands in.
  if (h < 2) return;
  const uint32_t fine = shift - 1;
  const uint32_t lastX = ((width - 1) >> fine) << fine, lastY = ((height - 1) >> fine) << fine;
  const uint64_t half = (uint64_t{1} << (2 * fine)) >> 1;
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t y0 = (y >> fine) << fine, fy = y - y0;
    const uint32_t y1 = y0 < lastY ? y0 + h : y0;
    const uint8_t* top = image.Row(y0);
    const uint8_t* bottom = image.Row(y1);
    uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t x0 = (x >> fine) << fine, fx = x - x0;
      if ((fx | fy) == 0) continue;
      const uint32_t x1 = x0 < lastX ? x0 + h : x0;
      const uint64_t w00 = uint64_t{h - fx} * (h - fy), w10 = uint64_t{fx} * (h - fy);
      const uint64_t w01 = uint64_t{h - fx} * fy, w11 = uint64_t{fx} * fy;
      for (uint32_t c = 0; c < 3; ++c) {
        const uint64_t sum = w00 * top[3 * x0 + c] + w10 * top[3 * x1 + c] + w01 * bottom[3 * x0 + c] +
                             w11 * bottom[3 * x1 + c] + half;
        row[3 * x + c] = static_cast<uint8_t>(sum >> (2 * fine));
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
