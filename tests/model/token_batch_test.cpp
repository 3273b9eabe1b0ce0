#include "model/token_batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace rvk {
namespace {

struct Shape {
  uint32_t width, height;
  bool rowsOverABatch;  // a lattice row longer than kTokenBatchBytes
};

// The batches cover the stream exactly, each within the capacity, and the
// capacity grows only for rows longer than the usual batch.
TEST(TokenBatchPlan, CoversTheStreamInBatchesWithinTheCapacity) {
  // Images of 15 rows or fewer have no levels: the coarse grid is every pixel.
  const Shape shapes[] = {{1, 1, false},      {2, 2, false},   {16, 16, false},   {1, 70000, false},
                          {70000, 1, true},   {30000, 3, true}, {257, 243, false}, {4096, 40, false},
                          {20000, 40, false}, {50000, 40, true}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    TokenBatchPlan plan(s.width, s.height);
    uint64_t total = 0;
    uint32_t batches = 0;
    for (uint32_t n; (n = plan.NextBatch()) != 0; ++batches) {
      EXPECT_LE(n, plan.Capacity());
      total += n;
    }
    EXPECT_EQ(total, uint64_t{s.height} + 3ull * s.width * s.height);
    EXPECT_EQ(plan.NextBatch(), 0u);
    EXPECT_EQ(plan.Capacity() > kTokenBatchBytes, s.rowsOverABatch);
    EXPECT_GE(uint64_t{batches} * plan.Capacity(), total);
  }
}

// A header may claim a vast image whose data never come: nothing is walked
// ahead of the batches asked for.
TEST(TokenBatchPlan, PlansLazily) {
  TokenBatchPlan plan(1, 0xFFFFFFFFu);
  EXPECT_EQ(plan.NextBatch(), kTokenBatchBytes);  // filter bytes first
  EXPECT_EQ(plan.Capacity(), kTokenBatchBytes);
}

}  // namespace
}  // namespace rvk
