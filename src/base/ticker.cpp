#include "base/ticker.h"

#include <memory>

namespace zent {

Ticker::Ticker(Duration period, Clock::time_point start)
    : period_(period),
      next_(period > Duration::zero() ? AddSat(start, period) : Clock::time_point::max()) {}

bool Ticker::Wait(const Context& ctx) {
  if (ctx.Done() || ctx.WaitUntil(next_)) return false;
  if (next_ == Clock::time_point::max()) return false;  // reached only by a clock at its end
  const auto now = Clock::now();
  next_ = AddSat(next_, period_);
  if (next_ <= now) next_ = AddSat(next_, MulSat((now - next_) / period_ + 1, period_));
  return true;
}

TickFunc Every(Duration period) {
  auto t = std::make_shared<Ticker>(period);
  return [t](const Context& ctx) { return t->Wait(ctx); };
}

}  // namespace zent
