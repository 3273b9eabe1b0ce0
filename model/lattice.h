#pragma once
// The progressive walk shared by both programs: a coarse grid of step S = 2^L,
// then for B = S, S/2, ..., 2 the centre, column and row lattices of that level.
#include <cmath>
#include <cstdint>

namespace rvk {

// levelCount L: floor(log2((min(W, H) - 1) div 15)) for min(W, H) > 15, else 0.
// Evaluated exactly as the format fixes it: ln q * 1.4426950409, truncated.
inline uint32_t LevelCount(uint32_t width, uint32_t height) {
  uint32_t m = width < height ? width : height;
  if (m <= 15) return 0;
  uint32_t q = (m - 1) / 15;
  return static_cast<uint32_t>(std::log(static_cast<double>(q)) * 1.4426950409);
}

// Segment kinds of the reordered stream (also the neighbour-run tables).
enum LatticeKind : uint8_t { kCentreLattice = 1, kColumnLattice = 2, kRowLattice = 3 };

// Rows and columns a lattice of level step B visits: first value and stride.
struct LatticeWalk {
  uint32_t firstRow, firstColumn, step;
};

inline LatticeWalk WalkOf(LatticeKind kind, uint32_t step) {
  uint32_t h = step / 2;
  switch (kind) {
    case kCentreLattice: return {h, h, step};
    case kColumnLattice: return {h, 0, step};
    default: return {0, h, step};
  }
}

// Samples per lattice row: (W - first - 1) div B + 1 (0 when first >= W).
inline uint32_t LatticeRowWidth(uint32_t width, uint32_t firstColumn, uint32_t step) {
  return firstColumn >= width ? 0 : (width - firstColumn - 1) / step + 1;
}

}  // namespace rvk
