#include "image/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace rvk {
namespace {

// Every index runs exactly once, whatever the thread count (0 is taken as 1).
TEST(ParallelFor, RunsEachIndexOnce) {
  const struct {
    unsigned threads;
    size_t count;
  } cases[] = {{0, 5}, {1, 100}, {2, 0}, {2, 1}, {3, 1000}, {8, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " items");
    std::vector<std::atomic<int>> runs(c.count);
    ParallelFor(c.threads, c.count, [&](size_t i) { ++runs[i]; });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

// A failing item stops the loop: its exception reaches the caller once every
// thread has stopped, and nothing runs after the call returns.
TEST(ParallelFor, RethrowsTheFirstFailure) {
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    std::atomic<int> started{0};
    EXPECT_THROW(ParallelFor(threads, 10000,
                             [&](size_t i) {
                               ++started;
                               if (i == 3) throw std::runtime_error("item 3");
                             }),
                 std::runtime_error);
    const int afterReturn = started.load();
    EXPECT_LT(afterReturn, 10000);
    EXPECT_EQ(started.load(), afterReturn);
  }
}

}  // namespace
}  // namespace rvk
