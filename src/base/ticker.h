// The one ticker of the worker: the heartbeat, the time-share's slot
// changes and the preemption session's watch all wait on it.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"

namespace zent {

// Ticks at start + k*period for k = 1, 2, ... A tick that fell due while the
// caller was busy is delivered at once; any further ones are dropped, never
// made up in a burst. A period too large for the clock never ticks, and
// neither does one of zero or less (no caller wants a hot loop).
class Ticker {
 public:
  explicit Ticker(Duration period, Clock::time_point start = Clock::now());
  // Waits for the next tick; false when `ctx` ended first.
  bool Wait(const Context& ctx);

 private:
  Duration period_;
  Clock::time_point next_;
};

// A wait for the next tick, as the code that can be stepped by hand in
// tests takes it: true on a tick, false when `ctx` ended first.
using TickFunc = std::function<bool(const Context& ctx)>;

// A TickFunc over a Ticker of `period` started now.
TickFunc Every(Duration period);

}  // namespace zent
