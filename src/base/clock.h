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

}  // namespace zent
