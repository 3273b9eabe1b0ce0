/*
 * Checks BitmapImage's memory layout and its guards. Rows are padded to four-byte multiples, the
 * buffer starts zeroed, and rows are stored bottom-up. Colour map indices are bounded by the
 * colour count, and a refused bit count or an oversized pixel array leaves the image empty.
 * Exceptions carry their expected messages and base classes.
 */
#include "image/bitmap_image.h"

#include <gtest/gtest.h>

#include <new>

#include "image/coder.h"
#include "image/exceptions.h"

namespace rvk {
namespace {

struct ShapeCase {
  uint32_t colors, bits, width, height, rowWidth, bytes;
};

class BitmapImageShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(BitmapImageShape, RowWidthBufferAndRowOrder) {
  const ShapeCase& c = GetParam();
  BitmapImage image;
  image.SetSize(c.colors, c.bits, c.width, c.height);
  EXPECT_EQ(image.RowWidth(), c.rowWidth);
  ASSERT_EQ(image.PixelBytes(), c.bytes);
  for (size_t i = 0; i < image.PixelBytes(); ++i) ASSERT_EQ(image.PixelData()[i], 0);
  // Row 0 is the top row, stored last.
  EXPECT_EQ(image.Row(0), image.PixelData() + size_t{c.rowWidth} * (c.height - 1));
  EXPECT_EQ(image.Row(c.height - 1), image.PixelData());
  EXPECT_EQ(image.ColorCount(), c.colors);
}

// Rows round up to four bytes. For example, 33 one-bit pixels are 5 bytes, giving 8; five 2-bit
// pixels are 2 bytes, giving 4; and three 24-bit pixels are 9, giving 12. The total is rowWidth
// times height.
INSTANTIATE_TEST_SUITE_P(Shapes, BitmapImageShape,
                         ::testing::Values(ShapeCase{0, 24, 1, 1, 4, 4}, ShapeCase{2, 1, 33, 2, 8, 16},
                                           ShapeCase{16, 4, 3, 1, 4, 4}, ShapeCase{0, 24, 3, 2, 12, 24},
                                           ShapeCase{4, 2, 5, 3, 4, 12}, ShapeCase{256, 8, 5, 2, 8, 16}));

TEST(BitmapImage, ColorMapBoundsAndZeroing) {
  BitmapImage image;
  image.SetSize(16, 4, 3, 1);
  EXPECT_EQ(image.ColorMap(15).red, 0);
  image.ColorMap(15).red = 7;
  EXPECT_EQ(image.ColorMap(15).red, 7);
  // Index 16 equals the colour count, one past the last entry. After SetSize with 0 colours, even
  // index 0 is out of range.
  EXPECT_THROW(image.ColorMap(16), ESubscriptOutOfRange);
  image.SetSize(0, 24, 2, 2);
  try {
    image.ColorMap(0);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Subscript out of range");
  }
}

TEST(BitmapImage, RejectsBitCountsAndLeavesImageEmpty) {
  for (uint32_t bits : {0u, 3u, 16u, 32u}) {
    BitmapImage image;
    image.SetSize(0, 24, 4, 4);
    try {
      image.SetSize(0, bits, 10, 10);
      FAIL() << bits;
    } catch (const EInvalidBitCount& e) {
      EXPECT_STREQ(e.what(), "Invalid bit count");
    }
    EXPECT_EQ(image.BitCount(), 0u);
    EXPECT_EQ(image.Width(), 0u);
    EXPECT_EQ(image.PixelBytes(), 0u);
  }
}

TEST(BitmapImage, RefusesPixelArraysBeyond32Bits) {
  BitmapImage image;
  // 65536 squared pixels times 3 bytes is 3*2^32, more than 32 bits can hold, and the failed
  // resize still leaves bit count 0.
  EXPECT_THROW(image.SetSize(0, 24, 0x10000, 0x10000), std::bad_alloc);
  EXPECT_EQ(image.BitCount(), 0u);
}

TEST(Exceptions, FamilyAndMessages) {
  try {
    // Catching by std::logic_error shows ERvkError derives from it.
    throw ERvkError("Invalid CRC");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Invalid CRC");
  }
  EGraphicsAbort abort(msg::kAbort);
  const EGraphicsException& base = abort;
  EXPECT_STREQ(base.what(), "Abort");
}

}  // namespace
}  // namespace rvk
