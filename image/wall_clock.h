#pragma once
// Local wall-clock time with millisecond fields, for the elapsed-time reports of
// both programs. The date is deliberately not part of it: the reports subtract
// the fields one by one, so a run across midnight shows a negative time.
#include <chrono>
#include <cstdint>
#include <ctime>

namespace rvk {

struct WallClockTime {
  int32_t hour = 0, minute = 0, second = 0, millisecond = 0;
};

inline WallClockTime LocalWallClock() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int32_t>(ms)};
}

// (Δhours × 3600000 + Δminutes × 60000 + Δseconds × 1000 + Δmilliseconds).
inline int32_t ElapsedMilliseconds(const WallClockTime& start, const WallClockTime& end) {
  return (end.hour - start.hour) * 3600000 + (end.minute - start.minute) * 60000 +
         (end.second - start.second) * 1000 + (end.millisecond - start.millisecond);
}

}  // namespace rvk
