#include "model/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "model/lattice.h"
#include "model/walk_order.h"

namespace rvk {
namespace {

using test::Pixel;
using test::WalkOrder;

struct Size {
  uint32_t width, height;
};

std::string Name(const Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// Shapes around the level boundaries (30/31, 60/61, 120/121) and the edges a
// step does not divide.
const Size kSizes[] = {{0, 0},   {0, 5},   {1, 1},   {1, 9},    {9, 1},    {3, 5},     {30, 30},
                       {31, 31}, {31, 200}, {61, 61}, {100, 37}, {130, 97}, {245, 245}, {64, 130}};

uint64_t GridPixels(const Size& s, uint32_t step) {
  if (s.width == 0 || s.height == 0) return 0;
  return uint64_t{(s.width - 1) / step + 1} * ((s.height - 1) / step + 1);
}

// Levels 1..k are exactly the grid of step 2^(levels - k), and they come first in the walk.
TEST(PreviewLevels, CompleteLevelsAreTheGridsThatLeadTheWalk) {
  for (const Size& s : kSizes) {
    const uint32_t levels = PreviewLevelCount(s.width, s.height);
    EXPECT_EQ(levels, LevelCount(s.width, s.height) + 1) << Name(s);
    const std::vector<Pixel> walk = WalkOrder(s.width, s.height);
    for (uint32_t k = 1; k <= levels; ++k) {
      const uint32_t step = 1u << (levels - k);
      const uint64_t n = PixelsThroughLevel(s.width, s.height, k);
      ASSERT_EQ(n, GridPixels(s, step)) << Name(s) << " level " << k;
      for (uint64_t i = 0; i < n; ++i)
        ASSERT_TRUE(walk[i].first % step == 0 && walk[i].second % step == 0) << Name(s) << " level " << k << " at " << i;
    }
    EXPECT_EQ(PixelsThroughLevel(s.width, s.height, 0), 0u);
    EXPECT_EQ(PixelsThroughLevel(s.width, s.height, levels), uint64_t{s.width} * s.height) << Name(s);
  }
}

TEST(PreviewLevels, ProgressAtTheEdgesOfEachLevel) {
  for (const Size& s : kSizes) {
    const uint32_t levels = PreviewLevelCount(s.width, s.height);
    const uint64_t total = uint64_t{s.width} * s.height;
    for (uint32_t k = 1; k <= levels; ++k) {
      const uint64_t through = PixelsThroughLevel(s.width, s.height, k);
      const LevelProgress at = ProgressAfterPixels(s.width, s.height, through);
      EXPECT_EQ(at.levels, levels);
      EXPECT_GE(at.levelsComplete, k) << Name(s);  // an empty image completes every level at once
      if (total > 0) {
        EXPECT_EQ(at.levelsComplete, k) << Name(s);
      }
      EXPECT_EQ(at.gridStep, 1u << (levels - at.levelsComplete)) << Name(s);
      EXPECT_EQ(at.pixelsDecoded, through);
      EXPECT_EQ(at.Complete(), at.levelsComplete == levels);
      if (through > 0 && total > 0) {
        const LevelProgress before = ProgressAfterPixels(s.width, s.height, through - 1);
        EXPECT_EQ(before.levelsComplete, k - 1) << Name(s);
        EXPECT_EQ(before.gridStep, k == 1 ? 0u : 1u << (levels - k + 1)) << Name(s);
        EXPECT_FALSE(before.Complete());
      }
    }
    // More pixels than the image has are all of them.
    EXPECT_EQ(ProgressAfterPixels(s.width, s.height, total + 7).pixelsDecoded, total);
  }
}

TEST(PreviewLevels, LevelsAThumbnailNeeds) {
  struct Case {
    uint32_t width, height, scaleLog2, needed;
  };
  const Case cases[] = {
      {600, 400, 0, 5}, {600, 400, 1, 4}, {600, 400, 3, 2}, {600, 400, 4, 1},  // four halvings below the coarse grid
      {600, 400, 5, 1}, {600, 400, 31, 1}, {30, 30, 0, 1},  {30, 30, 2, 1},  // one level: the coarse grid is everything
      {31, 31, 0, 2},   {31, 31, 1, 1},    {0, 0, 0, 1},    {1, 1, 31, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LevelsForScale(c.width, c.height, c.scaleLog2), c.needed) << c.width << "x" << c.height << " k=" << c.scaleLog2;
}

// Channels that are linear in x and y, none wrapping in the sizes below.
void MakePlane(BitmapImage& image, uint32_t width, uint32_t height) {
  image.SetSize(0, 24, width, height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = image.Row(y) + 3 * x;
      p[0] = static_cast<uint8_t>(x + y);
      p[1] = static_cast<uint8_t>(x + 60);
      p[2] = static_cast<uint8_t>(240 - y);
    }
}

const uint8_t* At(const BitmapImage& image, uint32_t x, uint32_t y) { return image.Row(y) + 3 * x; }

// A decoding that stopped after `pixels` pixels: the rest of the image holds
// whatever a partly written buffer might (here `junk`).
void KeepFirstPixels(BitmapImage& image, uint64_t pixels, uint8_t junk = 0xA5) {
  const std::vector<Pixel> walk = WalkOrder(image.Width(), image.Height());
  for (uint64_t i = pixels; i < walk.size(); ++i) std::memset(image.Row(walk[i].second) + 3 * walk[i].first, junk, 3);
}

struct FillCase {
  Size size;
  uint32_t level;    // levels complete
  uint64_t partial;  // pixels of the next level on top
};

std::string Name(const FillCase& c) { return Name(c.size) + " level " + std::to_string(c.level) + " + " + std::to_string(c.partial); }

// Where the coarse grid spans the image (width - 1 and height - 1 multiples of
// its step), means of opposite pairs and bilinear weights give a plane back
// exactly, whatever part of the partial level arrived.
TEST(FillMissingPixels, APlaneStaysThePlane) {
  const FillCase cases[] = {
      {{65, 65}, 1, 0},   {{65, 65}, 1, 40},  {{65, 65}, 2, 0},    {{65, 65}, 2, 1},     {{65, 65}, 2, 500},
      {{65, 65}, 2, 1700}, {{97, 33}, 1, 7},  {{33, 97}, 1, 0},    {{129, 121}, 1, 300}, {{129, 121}, 2, 2000},
      {{129, 121}, 3, 9000}, {{129, 121}, 3, 0},
  };
  for (const FillCase& c : cases) {
    const uint32_t width = c.size.width, height = c.size.height;
    BitmapImage original, image;
    MakePlane(original, width, height);
    MakePlane(image, width, height);
    const uint64_t pixels = PixelsThroughLevel(width, height, c.level) + c.partial;
    KeepFirstPixels(image, pixels);
    const LevelProgress progress = ProgressAfterPixels(width, height, pixels);
    ASSERT_EQ(progress.levelsComplete, c.level) << Name(c);
    FillMissingPixels(image, progress);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        ASSERT_EQ(std::memcmp(At(image, x, y), At(original, x, y), 3), 0) << Name(c) << " at " << x << "," << y;
  }
}

// Any shape: decoded pixels stay, and every filled one is a mean of exact
// ones, so within their range (junk of 0 left anywhere would fall outside).
TEST(FillMissingPixels, DecodedPixelsStayAndTheRestLiesWithinTheirRange) {
  const FillCase cases[] = {
      {{61, 61}, 1, 0},  {{61, 61}, 2, 333}, {{64, 50}, 1, 7},     {{37, 45}, 1, 0},    {{100, 61}, 2, 999},
      {{130, 97}, 2, 5000}, {{130, 97}, 1, 0}, {{33, 97}, 1, 100}, {{31, 200}, 1, 17},  {{245, 130}, 3, 4000},
  };
  for (const FillCase& c : cases) {
    const uint32_t width = c.size.width, height = c.size.height;
    BitmapImage original, image;
    original.SetSize(0, 24, width, height);
    uint32_t state = 7;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < 3 * width; ++x) {
        state = state * 1103515245u + 12345u;
        original.Row(y)[x] = static_cast<uint8_t>(40 + (state >> 16) % 181);  // 40..220
      }
    image.SetSize(0, 24, width, height);
    std::memcpy(image.PixelData(), original.PixelData(), original.PixelBytes());
    const uint64_t pixels = PixelsThroughLevel(width, height, c.level) + c.partial;
    KeepFirstPixels(image, pixels, 0);
    FillMissingPixels(image, ProgressAfterPixels(width, height, pixels));

    const std::vector<Pixel> walk = WalkOrder(width, height);
    uint8_t low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
    for (uint64_t i = 0; i < pixels; ++i) {
      const auto [x, y] = walk[i];
      ASSERT_EQ(std::memcmp(At(image, x, y), At(original, x, y), 3), 0) << Name(c) << " at " << x << "," << y;
      for (uint32_t k = 0; k < 3; ++k) {
        low[k] = std::min(low[k], At(original, x, y)[k]);
        high[k] = std::max(high[k], At(original, x, y)[k]);
      }
    }
    for (uint64_t i = pixels; i < walk.size(); ++i)
      for (uint32_t k = 0; k < 3; ++k) {
        const uint8_t v = At(image, walk[i].first, walk[i].second)[k];
        ASSERT_TRUE(v >= low[k] && v <= high[k]) << Name(c) << " at " << walk[i].first << "," << walk[i].second;
      }
  }
}

// The partial level's centre pixels that arrived join the grid's in the
// means of the column and row lattices: 65 x 65 with every pixel of step 2
// at 100 and the whole centre lattice of the last level at 200.
TEST(FillMissingPixels, CentrePixelsThatArrivedJoinTheMeans) {
  const uint32_t n = 65;
  BitmapImage image;
  image.SetSize(0, 24, n, n);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) std::memset(image.Row(y) + 3 * x, x % 2 == 0 && y % 2 == 0 ? 100 : x % 2 == 1 && y % 2 == 1 ? 200 : 7, 3);
  const uint64_t pixels = PixelsThroughLevel(n, n, 2) + 32 * 32;  // level 2 of 3, and the centre lattice
  const LevelProgress progress = ProgressAfterPixels(n, n, pixels);
  ASSERT_EQ(progress.gridStep, 2u);
  FillMissingPixels(image, progress);
  struct Case {
    uint32_t x, y, value;
  };
  const Case cases[] = {
      {2, 1, 150}, {2, 63, 150}, {62, 31, 150},  // column lattice: up, down, left, right
      {1, 2, 150}, {63, 62, 150},                // row lattice
      {0, 1, 100}, {64, 63, 100},                // at the left and right edge only up and down pair up
      {1, 0, 100}, {63, 64, 100},                // at the top and bottom only left and right
      {1, 1, 200}, {4, 4, 100},                  // arrived
  };
  for (const Case& c : cases) EXPECT_EQ(At(image, c.x, c.y)[1], c.value) << c.x << "," << c.y;
}

// Before the coarse grid is complete there is nothing coarser to fill from:
// its pixels that did not arrive are black, and so is what lies between them.
TEST(FillMissingPixels, CoarseGridThatDidNotArriveIsBlack) {
  for (const Size& size : {Size{61, 61}, Size{130, 97}, Size{20, 7}}) {
    const uint32_t width = size.width, height = size.height;
    const uint32_t coarse = 1u << LevelCount(width, height);
    const uint64_t gridPixels = PixelsThroughLevel(width, height, 1);
    for (uint64_t pixels : {uint64_t{0}, gridPixels / 2}) {
      BitmapImage original, image;
      MakePlane(original, width, height);
      MakePlane(image, width, height);
      KeepFirstPixels(image, pixels);
      FillMissingPixels(image, ProgressAfterPixels(width, height, pixels));
      const std::vector<Pixel> walk = WalkOrder(width, height);
      const uint8_t black[3] = {0, 0, 0};
      for (uint64_t i = 0; i < gridPixels; ++i) {
        const auto [x, y] = walk[i];
        EXPECT_EQ(std::memcmp(At(image, x, y), i < pixels ? At(original, x, y) : black, 3), 0) << Name(size) << " " << i;
      }
      // At and below the last grid row only that row is read: black when none of it arrived.
      const uint32_t lastY = (height - 1) / coarse * coarse;
      if (uint64_t{lastY / coarse} * ((width - 1) / coarse + 1) >= pixels) {
        for (uint32_t y = lastY; y < height; ++y)
          for (uint32_t x = 0; x < width; ++x) ASSERT_EQ(std::memcmp(At(image, x, y), black, 3), 0) << Name(size);
      }
    }
  }
}

TEST(FillMissingPixels, CompleteImageIsLeftAlone) {
  BitmapImage original, image;
  MakePlane(original, 61, 40);
  MakePlane(image, 61, 40);
  image.Row(3)[5] ^= 0xFF;  // not a plane any more: a fill would show
  original.Row(3)[5] ^= 0xFF;
  FillMissingPixels(image, ProgressAfterPixels(61, 40, 61 * 40));
  EXPECT_EQ(std::memcmp(image.PixelData(), original.PixelData(), image.PixelBytes()), 0);
}

TEST(SubsampleGrid, KeepsThePixelsAtMultiplesOfTheStep) {
  struct Case {
    Size size;
    uint32_t scaleLog2, width, height;
  };
  const Case cases[] = {
      {{1, 1}, 0, 1, 1},    {{1, 1}, 5, 1, 1},   {{1, 9}, 1, 1, 5},    {{9, 1}, 3, 2, 1},   {{3, 5}, 1, 2, 3},
      {{3, 5}, 2, 1, 2},    {{3, 5}, 31, 1, 1},  {{17, 16}, 2, 5, 4},  {{17, 16}, 4, 2, 1}, {{64, 130}, 3, 8, 17},
      {{0, 5}, 2, 0, 2},    {{100, 37}, 0, 100, 37},
  };
  for (const Case& c : cases) {
    BitmapImage image, thumbnail;
    image.SetSize(0, 24, c.size.width, c.size.height);
    for (uint32_t y = 0; y < c.size.height; ++y)
      for (uint32_t x = 0; x < c.size.width; ++x) {
        uint8_t* p = image.Row(y) + 3 * x;
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
        p[2] = static_cast<uint8_t>(x * 7 + y * 13);
      }
    SubsampleGrid(image, c.scaleLog2, thumbnail);
    ASSERT_EQ(thumbnail.Width(), c.width) << Name(c.size) << " k=" << c.scaleLog2;
    ASSERT_EQ(thumbnail.Height(), c.height) << Name(c.size) << " k=" << c.scaleLog2;
    EXPECT_EQ(thumbnail.BitCount(), 24u);
    const uint32_t step = 1u << std::min(c.scaleLog2, 31u);
    for (uint32_t j = 0; j < c.height; ++j)
      for (uint32_t i = 0; i < c.width; ++i)
        EXPECT_EQ(std::memcmp(At(thumbnail, i, j), At(image, i * step, j * step), 3), 0) << Name(c.size) << " " << i << "," << j;
  }
}

}  // namespace
}  // namespace rvk
