// A clock that stands still until the test moves it, for code that takes its
// time from an injected function.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "base/context.h"

namespace zent::testing {

class StepClock {
 public:
  // The function to hand to the code under test; valid while the clock lives.
  std::function<Clock::time_point()> Func() {
    return [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  Clock::time_point now_{std::chrono::hours(1000)};
};

}  // namespace zent::testing
