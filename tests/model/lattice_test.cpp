/*
 * Checks the lattice layout from model/lattice.h: how many halving levels an image gets, how many
 * samples a lattice row holds, and where each lattice starts for a step. CheckWalk replays the
 * decoding order. It visits the coarse grid at step 2^L first, then the centre, column and row
 * lattices for each step from 2^L down to 2. It checks that together these cover each pixel
 * exactly once and that each sample's predictor neighbours are decoded before it.
 */
#include "model/lattice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rvk {
namespace {

// Levels go up by one each time the smaller side passes 30·2^k: 60x60 has 1 level and 61x61 has 2,
// while 5000x31 has 1 because 31 is the smaller side.
TEST(LevelCount, Boundaries) {
  struct Case {
    uint32_t width, height, levels;
  };
  const Case cases[] = {
      {1, 1, 0},       {15, 15, 0},     {16, 16, 0},     {30, 30, 0},     {30, 5000, 0},
      {31, 31, 1},     {5000, 31, 1},   {60, 60, 1},     {61, 61, 2},     {120, 120, 2},
      {121, 90, 2},    {121, 121, 3},   {240, 240, 3},   {241, 241, 4},   {480, 481, 4},
      {481, 481, 5},   {961, 961, 6},   {1921, 1921, 7}, {1920, 1920, 6}, {3841, 4000, 8},
      {7681, 7681, 9}, {15361, 15361, 10}, {30721, 30721, 11}, {61441, 61441, 12},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelCount(c.width, c.height), c.levels) << c.width << "x" << c.height;
}

// Compares LatticeRowWidth with a direct count for widths below 70, steps 2, 4 and 8, and first
// columns 0 and step/2; e.g. width 5, first 1, step 2 counts x = 1 and 3, giving 2.
TEST(LatticeRowWidth, CountsColumnsBelowWidth) {
  for (uint32_t w = 1; w < 70; ++w)
    for (uint32_t step : {2u, 4u, 8u})
      for (uint32_t first : {0u, step / 2}) {
        uint32_t n = 0;
        for (uint32_t x = first; x < w; x += step) ++n;
        EXPECT_EQ(LatticeRowWidth(w, first, step), n) << w << " " << step << " " << first;
      }
}

// Visits the whole walk in decoding order and checks that every pixel is visited
// exactly once and that every neighbour inside the image a sample uses is known.
void CheckWalk(uint32_t W, uint32_t H) {
  // L levels give a coarse grid of step S = 2^L; visits counts how often each pixel is reached.
  const uint32_t L = LevelCount(W, H), S = 1u << L;
  std::vector<int> visits(size_t{W} * H, 0);
  auto known = [&](int64_t x, int64_t y) {
    if (x < 0 || y < 0 || x >= W || y >= H) return true;  // reads 0
    return visits[size_t(y) * W + size_t(x)] > 0;
  };
  for (uint32_t y = 0; y < H; y += S)
    for (uint32_t x = 0; x < W; x += S) {
      // Grid samples need left, above and above-left at distance S (the Paeth neighbours), which
      // raster order over the grid provides.
      EXPECT_TRUE(known(int64_t(x) - S, y) && known(x, int64_t(y) - S) && known(int64_t(x) - S, int64_t(y) - S));
      ++visits[size_t(y) * W + x];
    }
  // Centre must come before column and row at the same step: a column sample at (0, h) and a row
  // sample at (h, 0) both need the centre sample at (h, h).
  for (uint32_t B = S; B >= 2; B /= 2) {
    const int64_t h = B / 2;
    for (LatticeKind kind : {kCentreLattice, kColumnLattice, kRowLattice}) {
      LatticeWalk walk = WalkOf(kind, B);
      EXPECT_EQ(walk.step, B);
      for (uint32_t y = walk.firstRow; y < H; y += B) {
        const uint32_t n = LatticeRowWidth(W, walk.firstColumn, B);
        for (uint32_t k = 0; k < n; ++k) {
          const int64_t x = walk.firstColumn + int64_t(k) * B;
          ASSERT_LT(x, W);
          if (kind == kCentreLattice) {
            // The four diagonal corners at distance h lie on coarser lattices; the last check
            // covers the samples B to the left and B above.
            EXPECT_TRUE(known(x - h, y - h) && known(x + h, y - h) && known(x + h, y + h) && known(x - h, y + h))
                << "centre " << x << "," << y;
            EXPECT_TRUE(known(x - B, y) && known(x, y - int64_t(B)));  // L2, U2
          } else {
            EXPECT_TRUE(known(x - h, y) && known(x, y - h) && known(x + h, y) && known(x, y + h))
                << int(kind) << " " << x << "," << y;
          }
          ++visits[size_t(y) * W + size_t(x)];
        }
      }
    }
  }
  // Each count being 1 shows the grid and lattices partition the image.
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) ASSERT_EQ(visits[size_t(y) * W + x], 1) << W << "x" << H << " at " << x << "," << y;
}

class LatticePartition : public ::testing::TestWithParam<std::pair<uint32_t, uint32_t>> {};

TEST_P(LatticePartition, EveryPixelOnceAndNeighboursKnown) { CheckWalk(GetParam().first, GetParam().second); }

INSTANTIATE_TEST_SUITE_P(Sizes, LatticePartition,
                         ::testing::Values(std::make_pair(1u, 1u), std::make_pair(30u, 30u), std::make_pair(31u, 31u),
                                           std::make_pair(31u, 200u), std::make_pair(200u, 31u),
                                           std::make_pair(61u, 61u), std::make_pair(121u, 90u),
                                           std::make_pair(62u, 33u), std::make_pair(64u, 64u),
                                           std::make_pair(125u, 122u), std::make_pair(241u, 243u),
                                           std::make_pair(1u, 500u)),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

// With h = 4 the centre lattice takes odd multiples of 4 in both axes, the column lattice in y
// only, the row lattice in x only.
TEST(LatticeWalk, FirstRowsAndColumns) {
  LatticeWalk c = WalkOf(kCentreLattice, 8), col = WalkOf(kColumnLattice, 8), row = WalkOf(kRowLattice, 8);
  EXPECT_EQ(c.firstRow, 4u);
  EXPECT_EQ(c.firstColumn, 4u);
  EXPECT_EQ(col.firstRow, 4u);
  EXPECT_EQ(col.firstColumn, 0u);
  EXPECT_EQ(row.firstRow, 0u);
  EXPECT_EQ(row.firstColumn, 4u);
}

// 31 is the smallest side with a level; its step-2 grid covers columns 0, 2, ..., 30.
TEST(LatticeWalk, ThirtyOneSquareHasSixteenCoarseSamplesPerSide) {
  EXPECT_EQ(LevelCount(31, 31), 1u);
  EXPECT_EQ(LatticeRowWidth(31, 0, 2), 16u);
}

}  // namespace
}  // namespace rvk
