/*
 * Checks the length and distance symbol lookups against their base and extra-bit tables. Edge
 * values map to the expected symbols, and every legal value lands inside its symbol's range.
 * Values outside the accepted range throw a named message. The code-length order table holds each
 * index from 0 to 18 exactly once.
 */
#include "entropy/deflate_tables.h"

#include <gtest/gtest.h>

#include "entropy/messages.h"
#include "image/exceptions.h"

namespace rvk {
namespace {

struct CodeCase {
  uint32_t value;
  uint32_t code;
};

TEST(DeflateTablesTest, LengthCodesAtRangeEdges) {
  // Pairs sit at the first and last value of each range: 11 and 12 share 265 and 13 starts 266,
  // while 257 still falls in 284 and 258 alone gets 285.
  const CodeCase cases[] = {{3, 257},   {4, 258},   {10, 264},  {11, 265},  {12, 265},  {13, 266},
                            {18, 268},  {19, 269},  {22, 269},  {23, 270},  {34, 272},  {35, 273},
                            {130, 280}, {131, 281}, {226, 283}, {227, 284}, {257, 284}, {258, 285}};
  for (const auto& c : cases) EXPECT_EQ(LengthCode(c.value), c.code) << "length " << c.value;
}

TEST(DeflateTablesTest, EveryLengthLiesInsideItsCodeRange) {
  for (uint32_t length = kMinMatchLength; length <= kMaxMatchLength; ++length) {
    // The index is relative to the first length symbol; the assertion stops the loop before the
    // tables are read past their end.
    uint32_t i = LengthCode(length) - kFirstLengthSymbol;
    ASSERT_LT(i, kLengthCodeCount);
    EXPECT_GE(length, kLengthBase[i]) << length;
    // A length fits its symbol when length minus base is below 2 to the power of the extra bits;
    // index 28 has base 258 and zero extra bits, so only 258 itself fits.
    EXPECT_LT(length - kLengthBase[i], 1u << kLengthExtra[i]) << length;
  }
  EXPECT_EQ(kLengthBase[28], 258);
  EXPECT_EQ(kLengthExtra[28], 0);
}

TEST(DeflateTablesTest, LengthOutsideMatchRangeThrows) {
  // 0 and 2 lie below the shortest match and 259 above the longest; FAIL is only reached if
  // LengthCode returns instead of throwing.
  for (uint32_t length : {0u, 2u, 259u, 100000u}) {
    try {
      LengthCode(length);
      FAIL() << length;
    } catch (const ERvkError& e) {
      EXPECT_STREQ(e.what(), msg::kSymbolIndexOutOfRange);
    }
  }
}

TEST(DeflateTablesTest, DistanceCodesAtRangeEdges) {
  // Distances 0 and 1 both give symbol 0, and 32768 is accepted under 29 like 32767.
  const CodeCase cases[] = {{0, 0},      {1, 0},      {2, 1},      {3, 2},      {4, 3},      {5, 4},
                            {6, 4},      {7, 5},      {8, 5},      {9, 6},      {12, 6},     {13, 7},
                            {1024, 19},  {1025, 20},  {4096, 23},  {4097, 24},  {16384, 27}, {16385, 28},
                            {24576, 28}, {24577, 29}, {32767, 29}, {32768, 29}};
  for (const auto& c : cases) EXPECT_EQ(DistanceCode(c.value), c.code) << "value " << c.value;
}

TEST(DeflateTablesTest, EveryDistanceLiesInsideItsCodeRange) {
  for (uint32_t v = 1; v <= kMaxDistanceValue; ++v) {
    uint32_t d = DistanceCode(v);
    ASSERT_LT(d, kDistanceCodeCount);
    EXPECT_GE(v, kDistanceBase[d]) << v;
    EXPECT_LT(v - kDistanceBase[d], 1u << kDistanceExtra[d]) << v;
  }
  // The last symbol's range ends exactly at kMaxDistanceValue, so kMaxDistanceValue + 1 is the
  // first value that must throw.
  EXPECT_EQ(kDistanceBase[29] + (1u << kDistanceExtra[29]) - 1, kMaxDistanceValue);
}

TEST(DeflateTablesTest, DistanceAboveTableThrows) {
  try {
    DistanceCode(kMaxDistanceValue + 1);
    FAIL();
  } catch (const ERvkError& e) {
    EXPECT_STREQ(e.what(), msg::kDistanceOutOfRange);
  }
}

TEST(DeflateTablesTest, CodeLengthOrderIsAPermutation) {
  const uint8_t expected[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  bool seen[19] = {};
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(kCodeLengthOrder[i], expected[i]);
    // Since every entry already equals the expected list, marking each slot and then finding all
    // 19 marked confirms that no index repeats.
    seen[kCodeLengthOrder[i]] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
}

}  // namespace
}  // namespace rvk
