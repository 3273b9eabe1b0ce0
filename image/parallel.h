#pragma once
// A parallel loop for the codec's independent work items (lattice rows, colour
// model candidates). Work is handed out one index at a time, so uneven items
// balance; results must go to per-index slots for the output to be the same
// whatever the thread count.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace rvk {

// Runs body(i) for every i in [0, count) on up to `threads` threads, the caller's
// among them. The first exception thrown by a body is rethrown here once every
// thread has stopped; the remaining indices are then skipped.
template <class Body>
void ParallelFor(unsigned threads, size_t count, Body&& body) {
  const size_t workers = std::min<size_t>(threads == 0 ? 1 : threads, count);
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) body(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex errorLock;
  auto work = [&] {
    try {
      for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) body(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorLock);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  try {
    for (size_t t = 1; t < workers; ++t) pool.emplace_back(work);
  } catch (...) {
    failed = true;  // could not start a thread: stop the others, then report it
    for (auto& thread : pool) thread.join();
    throw;
  }
  work();
  for (auto& thread : pool) thread.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace rvk
