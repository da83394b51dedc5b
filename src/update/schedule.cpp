// The daily look at the release manifest: at a random minute, so that the
// network's workers do not all ask the mirrors at once, and never while a
// paid job runs, since an update ends with the worker restarting.
#include <random>

#include "update/update.h"

namespace zent::update {

using namespace std::chrono_literals;

void Daily::Ran(Clock::time_point now) {
  // A check held back (by a paid job, a sleeping computer) keeps the plan's
  // minute of the day rather than drifting with each delay.
  do next_ += 24h;
  while (next_ <= now);
}

Duration RandomMinuteOfDay() {
  std::random_device seed;
  std::uniform_int_distribution<int> minute(0, 24 * 60 - 1);
  return std::chrono::minutes(minute(seed));
}

void RunDaily(const Context& ctx, Daily plan, const Timer& timer, const std::function<void(const Context&)>& check) {
  while (!ctx.Done()) {
    Duration wait = plan.Next() - timer.now();
    if (wait > Duration::zero() && !timer.sleep(ctx, wait)) return;
    while (timer.busy()) {
      if (!timer.sleep(ctx, timer.busyRetry)) return;
    }
    check(ctx);
    plan.Ran(timer.now());
  }
}

}  // namespace zent::update
