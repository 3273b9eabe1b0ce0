/*
 * Tests the colour model: up to two in-place byte subtractions between the three channels of a
 * 24-bit pixel, each pair given as a target and a source channel and packed into one byte. Round
 * trips check that applying and then undoing restores pixels and padding, and leaves the
 * parameters as absent pairs, for any thread count. Choice tests pass cost matrices straight to
 * ChooseColorModelFromCosts. Others compare ColorModelCosts with a one-pixel-at-a-time reference
 * over several shapes and thread counts, and run the whole choice on grey, near-grey and small
 * images.
 */
#include "model/color_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "image/exceptions.h"
#include "model/color_model_choice.h"
#include "model/entropy_estimate.h"
#include "model/lattice.h"
#include "model/messages.h"
#include "model/predictors.h"
#include "test_support.h"

namespace rvk {
namespace {

using test::MakeImage24;

ColorModelParams P(int t1, int s1, int t2, int s2) {
  return {static_cast<uint8_t>(t1), static_cast<uint8_t>(s1), static_cast<uint8_t>(t2), static_cast<uint8_t>(s2)};
}

std::string Str(const ColorModelParams& p) {
  return std::to_string(p.target1) + " " + std::to_string(p.source1) + " " + std::to_string(p.target2) + " " +
         std::to_string(p.source2);
}

std::string Str(const ColorCostMatrix& c) {
  std::string s;
  for (auto& row : c.m) s += std::to_string(row[0]) + " " + std::to_string(row[1]) + " " + std::to_string(row[2]) + "; ";
  return s;
}

TEST(ColorModelPacking, Bytes) {
  struct Case {
    ColorModelParams params;
    uint8_t byte;
  };
  // Two bits per field, target1 highest: 0x91 is 10 01 00 01, so target1 2, source1 1, target2 0,
  // source2 1.
  const Case cases[] = {{P(2, 1, 0, 1), 0x91}, {P(0, 1, 1, 2), 0x16}, {P(0, 1, 0, 0), 0x10},
                        {P(2, 0, 0, 1), 0x81}, {P(0, 2, 1, 0), 0x24}, {P(0, 0, 0, 0), 0x00}};
  for (const auto& c : cases) {
    EXPECT_EQ(PackColorModel(c.params), c.byte) << Str(c.params);
    EXPECT_EQ(UnpackColorModel(c.byte), c.params);
  }
  // Every byte unpacks and packs back to itself, invalid ones included.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(PackColorModel(UnpackColorModel(uint8_t(b))), b);
  // 0xC0 has target1 3 and source1 0, a present pair naming channel 3; 0xAA unpacks to 2 2 2 2,
  // two absent pairs.
  EXPECT_FALSE(ColorModelParamsValid(UnpackColorModel(0xC0)));
  EXPECT_TRUE(ColorModelParamsValid(UnpackColorModel(0xAA)));
  // Absent pairs (target = source) are harmless whatever they hold; present ones may not name channel 3.
  EXPECT_TRUE(ColorModelParamsValid(UnpackColorModel(0xF0)));
  EXPECT_TRUE(ColorModelParamsValid(UnpackColorModel(0x1F)));
  // 0x0D holds a present second pair 3, 1 and 0x34 a present first pair 0, 3, so both are refused.
  EXPECT_FALSE(ColorModelParamsValid(UnpackColorModel(0x0D)));
  EXPECT_FALSE(ColorModelParamsValid(UnpackColorModel(0x34)));
}

// A 24-bit image with an odd width, so every row has padding that must stay 0.
void MakeOddImage(BitmapImage& image) { MakeImage24(image, 7, 5, "noise", 3); }

TEST(ColorModelTransform, ApplyThenUndoRestoresEveryPixel) {
  const ColorModelParams cases[] = {P(0, 1, 1, 2), P(0, 1, 0, 0), P(2, 0, 0, 1), P(1, 2, 0, 2), P(0, 0, 0, 0),
                                    P(1, 1, 2, 0)};
  for (const auto& params : cases) {
    BitmapImage original, image;
    MakeOddImage(original);
    MakeOddImage(image);
    ApplyColorModel(image, params);
    ColorModelParams undo = params;
    UndoColorModelPixels(image, undo);
    EXPECT_TRUE(test::SamePixels(image, original)) << Str(params);
    // The memcmp over PixelBytes also covers each row's padding bytes.
    EXPECT_EQ(std::memcmp(image.PixelData(), original.PixelData(), image.PixelBytes()), 0) << "padding changed";
    // Undo leaves the parameters as absent pairs: target1 equal to source1 and the second pair
    // zero.
    EXPECT_EQ(undo.target1, undo.source1);
    EXPECT_EQ(undo.target2, 0);
    EXPECT_EQ(undo.source2, 0);
  }
}

TEST(ColorModelTransform, SubtractsInOrderOverEveryPixel) {
  BitmapImage image;
  MakeImage24(image, 5, 3, "noise", 9);
  BitmapImage copy;
  MakeImage24(copy, 5, 3, "noise", 9);
  ApplyColorModel(image, P(2, 0, 0, 1));  // red -= blue, then blue -= green
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) {
      const uint8_t* o = copy.Row(y) + 3 * x;
      const uint8_t* t = image.Row(y) + 3 * x;
      // Red minus the original blue, since the first pair runs before the second changes byte 0.
      EXPECT_EQ(t[2], uint8_t(o[2] - o[0]));
      EXPECT_EQ(t[0], uint8_t(o[0] - o[1]));
      EXPECT_EQ(t[1], o[1]);
    }
}

// Rows are shared out over threads; an absent pair may hold any value and is skipped.
TEST(ColorModelTransform, EveryPixelOnceForAnyThreadCount) {
  // P(3, 3, 1, 2) and P(1, 2, 3, 3) each hold one absent pair with the value 3, which must be
  // skipped, not refused.
  const ColorModelParams cases[] = {P(0, 1, 1, 2), P(2, 0, 0, 1), P(3, 3, 1, 2), P(1, 2, 3, 3)};
  for (const auto& params : cases)
    for (unsigned threads : {1u, 3u}) {
      BitmapImage image, original;
      MakeImage24(image, 151, 300, "noise", 4);  // odd width: padding; 300 rows: several work items
      MakeImage24(original, 151, 300, "noise", 4);
      ApplyColorModel(image, params, threads);
      bool same = true;
      for (uint32_t y = 0; y < 300; ++y)
        for (uint32_t x = 0; x < 151; ++x) {
          uint8_t px[3];
          std::memcpy(px, original.Row(y) + 3 * x, 3);
          // The expected pixel applies the present pairs in order, with 8-bit wraparound.
          if (params.target1 != params.source1) px[params.target1] = uint8_t(px[params.target1] - px[params.source1]);
          if (params.target2 != params.source2) px[params.target2] = uint8_t(px[params.target2] - px[params.source2]);
          same = same && std::memcmp(px, image.Row(y) + 3 * x, 3) == 0;
        }
      EXPECT_TRUE(same) << Str(params) << ", threads " << threads;
      // Row padding stays as it was.
      const uint32_t stride = image.RowWidth();
      for (uint32_t y = 0; y < 300; ++y)
        EXPECT_EQ(std::memcmp(image.Row(y) + 3 * 151, original.Row(y) + 3 * 151, stride - 3 * 151), 0);
    }
}

TEST(ColorModelTransform, UndoAddsSecondPairFirst) {
  // 0x24: target1 0, source1 2, target2 1, source2 0: byte 1 += byte 0, then byte 0 += byte 2.
  BitmapImage image;
  image.SetSize(0, 24, 1, 1);
  uint8_t* px = image.Row(0);
  px[0] = 10; px[1] = 20; px[2] = 250;
  ColorModelParams p = UnpackColorModel(0x24);
  UndoColorModelPixels(image, p);
  EXPECT_EQ(px[1], 30);
  // 10 + 250 wraps to 4.
  EXPECT_EQ(px[0], uint8_t(10 + 250));
  EXPECT_EQ(px[2], 250);
  // Undo resets the parameters, here to all zero.
  EXPECT_EQ(p, P(0, 0, 0, 0));
}

TEST(ColorModelTransform, RefusesWhatWouldReachPastAPixel) {
  struct Case {
    ColorModelParams params;
    uint32_t bitCount;
  };
  // A present pair naming channel 3 in either place, or any present pair on an 8-bit image, is
  // refused.
  const Case cases[] = {{P(3, 0, 0, 0), 24}, {P(0, 3, 0, 0), 24}, {P(0, 1, 3, 1), 24}, {P(0, 1, 0, 0), 8}};
  for (const auto& c : cases) {
    BitmapImage image;
    image.SetSize(c.bitCount == 8 ? 256 : 0, c.bitCount, 4, 4);
    ColorModelParams p = c.params;
    try {
      UndoColorModelPixels(image, p);
      FAIL() << Str(c.params);
    } catch (const ERvkError& e) {
      EXPECT_STREQ(e.what(), msg::kInvalidColorModel);
    }
    EXPECT_EQ(p, c.params);  // nothing changed
    EXPECT_THROW(ApplyColorModel(image, c.params), ERvkError);
  }
  // Absent pairs are not looked at, whatever their values.
  BitmapImage image;
  image.SetSize(0, 24, 2, 2);
  ColorModelParams p = P(3, 3, 0, 0);
  EXPECT_NO_THROW(UndoColorModelPixels(image, p));
}

ColorCostMatrix Costs(std::initializer_list<std::array<uint32_t, 3>> rows) {
  ColorCostMatrix c;
  int i = 0;
  for (const auto& r : rows) {
    // Rows fill m[0], m[1] and m[2] in the order given.
    for (int j = 0; j < 3; ++j) c.m[i][j] = r[j];
    ++i;
  }
  return c;
}

TEST(ColorModelChoice, FromCostMatrices) {
  struct Case {
    const char* what;
    ColorCostMatrix costs;
    ColorModelParams expected;
  };
  // The threshold is 1% of the summed channel costs: 3000 gives 30, so saving 1000 - 971 = 29 bits
  // is too little and 1000 - 970 = 30 is enough. In the ordering case, taking channel 0 from
  // channel 1 saves 120 - 50 = 70, against 100 - 50 = 50 the other way. In the last case the
  // saving of 30,000,000 stays below 64,424,509.
  const Case cases[] = {
      {"all zero: no transform", Costs({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}), P(0, 0, 0, 0)},
      {"grey: differences free", Costs({{500, 0, 0}, {0, 500, 0}, {0, 0, 500}}), P(0, 1, 1, 2)},
      {"single paying subtraction", Costs({{100, 50, 100}, {50, 100, 100}, {100, 100, 100}}), P(0, 1, 0, 0)},
      {"larger source channel takes the first place", Costs({{100, 50, 100}, {50, 120, 120}, {100, 120, 100}}),
       P(1, 0, 0, 0)},
      // Best is (0, 1, 2, 0): target1 = source2, so the pairs swap.
      {"swap", Costs({{100, 10, 20}, {10, 100, 95}, {20, 95, 100}}), P(2, 0, 0, 1)},
      {"gain just below the threshold", Costs({{1000, 971, 1000}, {971, 1000, 1000}, {1000, 1000, 1000}}),
       P(0, 0, 0, 0)},
      {"gain equal to the threshold", Costs({{1000, 970, 1000}, {970, 1000, 1000}, {1000, 1000, 1000}}),
       P(0, 1, 0, 0)},
      {"equal cost never pays", Costs({{100, 100, 100}, {100, 100, 100}, {100, 100, 100}}), P(0, 0, 0, 0)},
      // Pair (1, 0) after (0, 1) would undo it: never chosen although it pays.
      {"second pair may not reverse the first", Costs({{100, 10, 100}, {10, 100, 100}, {100, 100, 100}}),
       P(0, 1, 0, 0)},
      // Channel costs near 2^31 bits (a 2^28-pixel noisy image): the threshold
      // is 1% of their 64-bit sum, 64,424,509, not of a sum wrapped at 2^32.
      {"threshold of channel costs summing past 2^32",
       Costs({{2147483647, 2117483647, 2147483647}, {2117483647, 2147483647, 2147483647},
              {2147483647, 2147483647, 2147483647}}),
       P(0, 0, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseColorModelFromCosts(c.costs), c.expected) << c.what << ": got "
                                                                                        << Str(ChooseColorModelFromCosts(c.costs));
}

// Straightforward reading of the cost estimate, one pixel and one signal at a time.
ColorCostMatrix ReferenceCosts(const BitmapImage& image) {
  // Builds each cost from scratch: for every channel pair the signal is channel i alone when i ==
  // j, else the byte difference i - j, with 0 outside the image.
  const int64_t W = image.Width(), H = image.Height();
  auto signal = [&](int64_t x, int64_t y, int i, int j) -> uint8_t {
    if (x < 0 || y < 0 || x >= W || y >= H) return 0;
    const uint8_t* px = image.Row(uint32_t(y)) + 3 * x;
    return i == j ? px[i] : uint8_t(px[i] - px[j]);
  };
  ColorCostMatrix out;
  const uint32_t L = LevelCount(uint32_t(W), uint32_t(H));
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) {
      std::vector<uint32_t> hist(256, 0);
      // Levels run B = 2, 4, up to 2^L. At half step h, points midway along rows, midway along
      // columns and at square centres are predicted from four neighbours at distance h.
      for (uint32_t B = 2; B <= (1u << L) && L > 0; B *= 2) {
        const int64_t h = B / 2;
        struct L3 {
          int64_t y0, x0;
          bool diag;
        };
        for (L3 l : {L3{0, h, false}, L3{h, 0, false}, L3{h, h, true}})
          for (int64_t y = l.y0; y < H; y += B)
            for (int64_t x = l.x0; x < W; x += B) {
              // Centres use the corners top-left, top-right, bottom-right and bottom-left;
              // midpoints use left, up, right and down.
              uint8_t p = l.diag ? PredictDirectional(signal(x - h, y - h, i, j), signal(x + h, y - h, i, j),
                                                      signal(x + h, y + h, i, j), signal(x - h, y + h, i, j))
                                 : PredictDirectional(signal(x - h, y, i, j), signal(x, y - h, i, j),
                                                      signal(x + h, y, i, j), signal(x, y + h, i, j));
              // Residuals are taken mod 256, and all levels share one histogram, so the level
              // order does not change the count.
              ++hist[uint8_t(signal(x, y, i, j) - p)];
            }
      }
      // Only j >= i is computed, and each cost fills both m[i][j] and m[j][i].
      out.m[i][j] = out.m[j][i] = static_cast<uint32_t>(EntropyBits(hist.data(), 256));
    }
  return out;
}

TEST(ColorModelCosts, MatchReferenceOnSeveralShapes) {
  struct Case {
    uint32_t w, h;
    const char* pattern;
  };
  // The last two have lattices of several work items.
  const Case cases[] = {{31, 31, "noise"}, {61, 47, "gradient"}, {100, 130, "noise"}, {125, 64, "stripes"},
                        {33, 250, "gradient"}, {600, 400, "gradient"}, {500, 330, "noise"}};
  for (const auto& c : cases) {
    BitmapImage image;
    MakeImage24(image, c.w, c.h, c.pattern, 5);
    const std::string want = Str(ReferenceCosts(image));
    // Exact string equality for 1, 2 and 5 threads means splitting the work must not change any
    // count.
    for (unsigned threads : {1u, 2u, 5u})
      EXPECT_EQ(Str(ColorModelCosts(image, threads)), want) << c.w << "x" << c.h << " " << c.pattern << ", threads "
                                                             << threads;
  }
}

TEST(ColorModelChoice, GreyImageSubtractsBlueGreenThenGreenRed) {
  BitmapImage image;
  MakeImage24(image, 64, 64, "grey");
  ColorCostMatrix costs = ColorModelCosts(image);
  // Equal channels make every difference 0, so the off-diagonal costs are 0 and the three channel
  // costs are equal.
  EXPECT_GT(costs.m[0][0], 0u);
  EXPECT_EQ(costs.m[0][0], costs.m[1][1]);
  EXPECT_EQ(costs.m[1][1], costs.m[2][2]);
  EXPECT_EQ(costs.m[0][1], 0u);
  EXPECT_EQ(costs.m[1][2], 0u);
  BitmapImage original;
  MakeImage24(original, 64, 64, "grey");
  // ChooseColorModel also applies its choice to the image: byte 0 minus byte 1 and byte 1 minus
  // byte 2 both become 0, and byte 2 stays.
  ColorModelParams p = ChooseColorModel(image);
  EXPECT_EQ(p, P(0, 1, 1, 2));
  EXPECT_EQ(PackColorModel(p), 0x16);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      const uint8_t* t = image.Row(y) + 3 * x;
      EXPECT_EQ(t[0], 0);
      EXPECT_EQ(t[1], 0);
      EXPECT_EQ(t[2], original.Row(y)[3 * x + 2]);
    }
}

TEST(ColorModelChoice, OnlyBlueMinusGreenPays) {
  // Red flat, green smooth, blue = green plus small noise: only blue -= green pays.
  BitmapImage image;
  image.SetSize(0, 24, 80, 70);
  std::mt19937 rng(4);
  for (uint32_t y = 0; y < 70; ++y)
    for (uint32_t x = 0; x < 80; ++x) {
      uint8_t* px = image.Row(y) + 3 * x;
      px[1] = uint8_t(x * 3 + y * 2 + ((x * y) & 15));
      px[0] = uint8_t(px[1] + rng() % 4);
      px[2] = 77;
    }
  BitmapImage before;
  before.SetSize(0, 24, 80, 70);
  // A raw copy is taken before the choice changes the image.
  std::memcpy(before.PixelData(), image.PixelData(), image.PixelBytes());
  ColorModelParams p = ChooseColorModel(image);
  // On failure, the costs of the untouched copy are printed.
  ASSERT_EQ(p, P(0, 1, 0, 0)) << Str(ColorModelCosts(before));
  EXPECT_EQ(PackColorModel(p), 0x10);
  ColorModelParams undo = p;
  UndoColorModelPixels(image, undo);
  EXPECT_TRUE(test::SamePixels(image, before));
}

TEST(ColorModelChoice, SmallImagesGetNoTransform) {
  // Each of these shapes has a side of 30 or less, and each gives an all-zero cost matrix, no
  // transform and unchanged pixels.
  for (auto [w, h] : {std::pair{30u, 200u}, std::pair{200u, 30u}, std::pair{1u, 1u}, std::pair{30u, 30u}}) {
    BitmapImage image, original;
    MakeImage24(image, w, h, "grey");
    MakeImage24(original, w, h, "grey");
    ColorCostMatrix costs = ColorModelCosts(image);
    EXPECT_EQ(Str(costs), Str(ColorCostMatrix{}));
    EXPECT_EQ(ChooseColorModel(image), P(0, 0, 0, 0));
    EXPECT_TRUE(test::SamePixels(image, original));
  }
}

TEST(ColorModelStatistics, TwoLines) {
  std::ostringstream os;
  PrintColorModelStatistics(os, 17, P(0, 1, 1, 2));
  // Two lines, each led by a newline: the time in milliseconds, then the four parameters in order.
  EXPECT_EQ(os.str(), "\nperexid CM 17 milliseconds \nparametr CM (model BGR) 0 1 1 2");
}

}  // namespace
}  // namespace rvk
