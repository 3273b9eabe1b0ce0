#pragma once
// The pixels in the order the data stream carries them, written out from the
// lattice definitions (coarse grid, then per level the centre, column and row
// lattices) for tests of anything that counts positions in that order.
#include <cstdint>
#include <utility>
#include <vector>

#include "model/lattice.h"

namespace rvk::test {

using Pixel = std::pair<uint32_t, uint32_t>;  // x, y

inline std::vector<Pixel> WalkOrder(uint32_t width, uint32_t height) {
  std::vector<Pixel> order;
  const uint32_t coarse = 1u << LevelCount(width, height);
  for (uint32_t y = 0; y < height; y += coarse)
    for (uint32_t x = 0; x < width; x += coarse) order.emplace_back(x, y);
  for (uint32_t step = coarse; step >= 2; step /= 2) {
    const uint32_t h = step / 2;
    const uint32_t lattices[3][2] = {{h, h}, {h, 0}, {0, h}};  // first row, first column
    for (const auto& lattice : lattices)
      for (uint32_t y = lattice[0]; y < height; y += step)
        for (uint32_t x = lattice[1]; x < width; x += step) order.emplace_back(x, y);
  }
  return order;
}

}  // namespace rvk::test
