#include "base/clock.h"

#include <thread>

namespace zent {

Duration MulSat(int64_t count, Duration unit) {
  int64_t out = 0;
  if (__builtin_mul_overflow(count, unit.count(), &out)) {
    return (count < 0) != (unit.count() < 0) ? Duration::min() : Duration::max();
  }
  return Duration(out);
}

void SleepUntil(Clock::time_point until) {
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    std::this_thread::sleep_for(until - now > kLongestWaitStep ? kLongestWaitStep : until - now);
  }
}

Clock::time_point AddSat(Clock::time_point t, Duration d) {
  using Rep = Clock::duration::rep;
  static_assert(std::is_same_v<Clock::duration, Duration>);
  Rep out = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    return d.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Duration(out));
}

}  // namespace zent
