// The worker's clock and time arithmetic that holds at the ends of the
// clock's range instead of overflowing. Configured intervals can be huge
// (a slot of 999999999999 minutes); a wait built from one must stay in the
// far future, never wrap round into the past and turn a loop hot.
#pragma once

#include <chrono>
#include <cstdint>

namespace zent {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// `count` units, held at the largest or smallest duration instead of
// overflowing.
Duration MulSat(int64_t count, Duration unit);
// `t` moved by `d`, held at the ends of the clock's range.
Clock::time_point AddSat(Clock::time_point t, Duration d);
// The time `d` from now, held at the ends of the clock's range.
inline Clock::time_point After(Duration d) { return AddSat(Clock::now(), d); }

// Some thread libraries turn a wait's end into a time of another clock and
// overflow on one at this clock's end; waits are made in steps no longer
// than this, however far off their end is.
inline constexpr Duration kLongestWaitStep = std::chrono::hours(24);

// Waits on `cv` (with `lock` held) until `done()` holds, true, or `until`
// passes, false.
template <typename CondVar, typename Lock, typename Pred>
bool WaitUntil(CondVar& cv, Lock& lock, Clock::time_point until, Pred done) {
  while (!done()) {
    const auto now = Clock::now();
    if (now >= until) return false;
    cv.wait_until(lock, until - now > kLongestWaitStep ? now + kLongestWaitStep : until);
  }
  return true;
}

// Sleeps until `until`, in steps no longer than kLongestWaitStep.
void SleepUntil(Clock::time_point until);

}  // namespace zent
