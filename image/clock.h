#pragma once
// Elapsed times for the programs' reports. The clock is monotonic, so a run
// across midnight or a clock adjustment cannot report a negative time.
#include <chrono>
#include <cstdint>

namespace rvk {

using ClockTime = std::chrono::steady_clock::time_point;

inline ClockTime ClockNow() { return std::chrono::steady_clock::now(); }

// Whole milliseconds from start to end, held within 32 bits.
inline int32_t ElapsedMilliseconds(ClockTime start, ClockTime end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  if (ms > INT32_MAX) return INT32_MAX;
  if (ms < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(ms);
}

}  // namespace rvk
