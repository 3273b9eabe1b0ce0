/*
 * Checks ExpandToRgb24, which turns a palette image into a 24-bit image with no palette by looking
 * up each pixel's index, and copies a 24-bit source unchanged. The parameterised cases pack rows
 * by hand at 1, 2, 4 and 8 bits. Each output byte triple is compared with the palette entry of the
 * hand-decoded index, and each row's padding with zero. Further tests check against a direct bit
 * extraction on random data, expanding in place, indices past the palette, an image never given a
 * size, and zero-width images.
 */
#include "image/rgb_expand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image/exceptions.h"
#include "test_support.h"

namespace rvk {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives each index a distinct, repeatable entry: its three fields, in declaration order, are
// i*3+1, 255-i and i*11 cut to 8 bits, so index 2 is 7, 253, 22.
ColorMapEntry Colour(uint32_t i) {
  return ColorMapEntry{static_cast<uint8_t>(i * 3 + 1), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 11)};
}

// A palette image of `colours` entries whose rows (top first) hold `rows`.
void MakePalette(BitmapImage& image, uint32_t bits, uint32_t width, uint32_t colours, const std::vector<Bytes>& rows) {
  image.SetSize(colours, bits, width, static_cast<uint32_t>(rows.size()));
  for (uint32_t i = 0; i < colours; ++i) image.ColorMap(i) = Colour(i);
  // Copies only the packed bytes of each row; the rest of the row's stride is left as SetSize made
  // it.
  for (uint32_t r = 0; r < rows.size(); ++r) std::memcpy(image.Row(r), rows[r].data(), rows[r].size());
}

struct ExpandCase {
  const char* name;
  uint32_t bits;
  uint32_t width;
  uint32_t colours;
  std::vector<Bytes> rows;                   // packed, top row first
  std::vector<std::vector<uint32_t>> index;  // the same pixels decoded by hand
};

class RgbExpand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(RgbExpand, LooksUpEveryPixel) {
  const ExpandCase& c = GetParam();
  BitmapImage source, target;
  MakePalette(source, c.bits, c.width, c.colours, c.rows);
  ExpandToRgb24(source, target);
  ASSERT_EQ(target.BitCount(), 24u);
  ASSERT_EQ(target.ColorCount(), 0u);
  ASSERT_EQ(target.Width(), c.width);
  ASSERT_EQ(target.Height(), c.index.size());
  for (uint32_t r = 0; r < target.Height(); ++r) {
    const uint8_t* row = target.Row(r);
    for (uint32_t x = 0; x < c.width; ++x) {
      const ColorMapEntry want = Colour(c.index[r][x]);
      EXPECT_EQ(row[3 * x], want.blue) << r << "," << x;
      EXPECT_EQ(row[3 * x + 1], want.green) << r << "," << x;
      EXPECT_EQ(row[3 * x + 2], want.red) << r << "," << x;
    }
    // Bytes from 3 * width up to RowWidth are row padding and must come out zero; for width 9 that
    // is every byte from 27 on.
    for (uint32_t i = 3 * c.width; i < target.RowWidth(); ++i) EXPECT_EQ(row[i], 0) << r;
  }
}

// Rows are packed most significant bits first: at 2 bits 0x1B reads 00 01 10 11, indices 0 to 3,
// and 0x80 gives 10, index 2, for the fifth pixel; at 4 bits 0x1F 0x70 gives 1, 15, 7, and the low
// nibble is padding.
INSTANTIATE_TEST_SUITE_P(
    Depths, RgbExpand,
    ::testing::Values(
        ExpandCase{"OneBitWidth9", 1, 9, 2, {{0xA5, 0x80}, {0x5A, 0x00}},
                   {{1, 0, 1, 0, 0, 1, 0, 1, 1}, {0, 1, 0, 1, 1, 0, 1, 0, 0}}},
        ExpandCase{"TwoBitWidth5", 2, 5, 4, {{0x1B, 0x80}}, {{0, 1, 2, 3, 2}}},
        ExpandCase{"FourBitWidth3", 4, 3, 16, {{0x1F, 0x70}, {0xE0, 0x00}}, {{1, 15, 7}, {14, 0, 0}}},
        ExpandCase{"EightBitTwoRows", 8, 3, 256, {{0, 255, 128}, {7, 7, 200}}, {{0, 255, 128}, {7, 7, 200}}},
        // A short palette is enough when no pixel goes beyond it, padding bits set or not.
        ExpandCase{"EightBitShortPalette", 8, 3, 3, {{2, 0, 1}}, {{2, 0, 1}}},
        ExpandCase{"OneBitOneColourPaddingBitsSet", 1, 3, 1, {{0x1F}}, {{0, 0, 0}}},
        ExpandCase{"FourBitOneColourPaddingNibbleSet", 4, 3, 1, {{0x00, 0x0F}}, {{0, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Against a plain per-pixel lookup at every depth, odd widths, random pixels.
TEST(RgbExpandTest, MatchesPerPixelLookup) {
  // A fixed seed keeps the random pixels, padding bits included, the same on each run.
  std::mt19937 rng(7);
  for (uint32_t bits : {1u, 2u, 4u, 8u}) {
    const uint32_t width = 37, height = 5;
    const uint32_t rowBytes = (bits * width + 7) / 8;
    std::vector<Bytes> rows(height, Bytes(rowBytes));
    for (Bytes& row : rows) {
      for (uint8_t& b : row) b = static_cast<uint8_t>(rng());
    }
    BitmapImage source, target;
    // A full palette of 1 << bits entries makes every random index valid.
    MakePalette(source, bits, width, 1u << bits, rows);
    ExpandToRgb24(source, target);
    for (uint32_t r = 0; r < height; ++r) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t bit = x * bits;
        // Reads pixel x most significant bits first: at 4 bits, x = 3 starts at bit 12, in byte 1,
        // and the shift 8 - 4 - 4 = 0 leaves the low nibble.
        const uint32_t index = (rows[r][bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        const ColorMapEntry& want = source.ColorMap(index);
        const uint8_t* got = target.Row(r) + 3 * x;
        ASSERT_TRUE(got[0] == want.blue && got[1] == want.green && got[2] == want.red) << bits << ": " << r << "," << x;
      }
    }
  }
}

TEST(RgbExpandTest, CopiesATwentyFourBitImageAsItIs) {
  BitmapImage source, target;
  test::MakeImage24(source, 5, 3, "noise");
  // The target starts as a 4-bit 9x9 palette image, so the checks show that it is reshaped rather
  // than kept.
  target.SetSize(16, 4, 9, 9);
  ExpandToRgb24(source, target);
  ASSERT_EQ(target.BitCount(), 24u);
  ASSERT_EQ(target.PixelBytes(), source.PixelBytes());
  EXPECT_EQ(0, std::memcmp(target.PixelData(), source.PixelData(), source.PixelBytes()));
}

// Expanding into the source itself gives what expanding into another image gives.
TEST(RgbExpandTest, TargetMayBeTheSource) {
  const std::vector<Bytes> rows = {{0x12, 0x34, 0x50}, {0xAB, 0xCD, 0xE0}};
  BitmapImage image, separate;
  MakePalette(image, 4, 5, 16, rows);
  ExpandToRgb24(image, separate);
  ExpandToRgb24(image, image);
  EXPECT_TRUE(test::SamePixels(image, separate));
  // The second expansion sees a 24-bit image and copies it, so the pixels stay the same.
  ExpandToRgb24(image, image);
  EXPECT_TRUE(test::SamePixels(image, separate));
}

// An index without a colour is refused before the target changes.
TEST(RgbExpandTest, RefusesIndicesWithoutAColour) {
  struct Case {
    const char* name;
    std::function<void(BitmapImage&)> make;
  } cases[] = {
      {"EightBitIndexAtColourCount", [](BitmapImage& s) { MakePalette(s, 8, 3, 4, {{0, 3, 1}, {2, 4, 0}}); }},
      {"OneBitOneColour", [](BitmapImage& s) { MakePalette(s, 1, 3, 1, {{0x20}}); }},
      {"FourBitNoPalette", [](BitmapImage& s) { MakePalette(s, 4, 2, 0, {{0x00}}); }},
      {"TwoBitLastPixel", [](BitmapImage& s) { MakePalette(s, 2, 5, 3, {{0x00, 0x00}, {0x00, 0xC0}}); }},
  };
  // Each case has one pixel past the palette: index 4 of 4 colours, the third bit of 0x20 with one
  // colour, any index with no palette, and 0xC0 giving index 3 to the fifth pixel of the second
  // row with three colours.
  for (const Case& c : cases) {
    BitmapImage source, target;
    c.make(source);
    test::MakeImage24(target, 2, 2, "gradient");
    BitmapImage before;
    test::MakeImage24(before, 2, 2, "gradient");
    try {
      ExpandToRgb24(source, target);
      ADD_FAILURE() << c.name;
    } catch (const ESubscriptOutOfRange& e) {
      EXPECT_STREQ(e.what(), msg::kSubscriptOutOfRange) << c.name;
    }
    EXPECT_TRUE(test::SamePixels(target, before)) << c.name;
  }
}

// A default image has no bit count yet, so expansion throws EInvalidBitCount.
TEST(RgbExpandTest, RefusesAnImageNeverShaped) {
  BitmapImage source, target;
  try {
    ExpandToRgb24(source, target);
    FAIL();
  } catch (const EInvalidBitCount& e) {
    EXPECT_STREQ(e.what(), msg::kInvalidBitCount);
  }
}

TEST(RgbExpandTest, EmptyImages) {
  for (uint32_t bits : {1u, 8u, 24u}) {
    BitmapImage source, target;
    // Zero width with height 3: the palette sources get two colours, the 24-bit one none, and the
    // target keeps the height.
    source.SetSize(bits == 24 ? 0 : 2, bits, 0, 3);
    ExpandToRgb24(source, target);
    EXPECT_EQ(target.BitCount(), 24u);
    EXPECT_EQ(target.Width(), 0u);
    EXPECT_EQ(target.Height(), 3u);
  }
}

}  // namespace
}  // namespace rvk
