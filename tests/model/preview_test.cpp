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

// Channels that are linear in x and y: bilinear interpolation reproduces them
// exactly, so a filled pixel must equal the original wherever four grid
// pixels surround it, and the nearest grid pixel's value beyond the last grid
// row and column.
void MakePlane(BitmapImage& image, uint32_t width, uint32_t height) {
  image.SetSize(0, 24, width, height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = image.Row(y) + 3 * x;
      p[0] = static_cast<uint8_t>(x + y);
      p[1] = static_cast<uint8_t>(x + 60);  // no channel wraps in the sizes below
      p[2] = static_cast<uint8_t>(230 - 2 * y);
    }
}

const uint8_t* At(const BitmapImage& image, uint32_t x, uint32_t y) { return image.Row(y) + 3 * x; }

// A decoding that stopped after `pixels` pixels: the rest of the image holds
// whatever a partly written buffer might (here 0xA5).
void KeepFirstPixels(BitmapImage& image, uint64_t pixels) {
  const std::vector<Pixel> walk = WalkOrder(image.Width(), image.Height());
  for (uint64_t i = pixels; i < walk.size(); ++i) std::memset(image.Row(walk[i].second) + 3 * walk[i].first, 0xA5, 3);
}

TEST(FillMissingPixels, DecodedPixelsStayAndTheRestIsBilinearFromTheFinestCompleteGrid) {
  struct Case {
    Size size;
    uint32_t level;    // levels complete
    uint64_t partial;  // pixels of the next level on top
  };
  const Case cases[] = {
      {{61, 61}, 1, 0},   {{61, 61}, 1, 40},  {{61, 61}, 2, 0},  {{61, 61}, 2, 1},   {{61, 61}, 2, 500},
      {{61, 61}, 2, 1700}, {{64, 50}, 1, 7},  {{37, 45}, 1, 0},  {{100, 61}, 2, 999}, {{130, 97}, 3, 2000},
      {{130, 97}, 1, 0},  {{130, 97}, 2, 9000}, {{33, 97}, 1, 100},
  };
  for (const Case& c : cases) {
    const uint32_t width = c.size.width, height = c.size.height;
    BitmapImage original, image;
    MakePlane(original, width, height);
    MakePlane(image, width, height);
    const uint64_t pixels = PixelsThroughLevel(width, height, c.level) + c.partial;
    KeepFirstPixels(image, pixels);
    const LevelProgress progress = ProgressAfterPixels(width, height, pixels);
    ASSERT_EQ(progress.levelsComplete, c.level) << Name(c.size);
    FillMissingPixels(image, progress);

    const uint32_t step = progress.gridStep;
    const uint32_t lastX = (width - 1) / step * step, lastY = (height - 1) / step * step;
    const std::vector<Pixel> walk = WalkOrder(width, height);
    std::vector<bool> decoded(size_t{width} * height, false);
    for (uint64_t i = 0; i < pixels; ++i) decoded[size_t{walk[i].second} * width + walk[i].first] = true;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* expected = decoded[size_t{y} * width + x] ? At(original, x, y)
                                                                 : At(original, std::min(x, lastX), std::min(y, lastY));
        ASSERT_EQ(std::memcmp(At(image, x, y), expected, 3), 0)
            << Name(c.size) << " level " << c.level << " + " << c.partial << " at " << x << "," << y;
      }
  }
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
