// Ticks on demand, for code that waits for its next tick through an
// injected function (the time-share's slot changes).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.h"

namespace zent::testing {

class StepTicks {
 public:
  // The wait to hand to the code under test: blocks until Step releases a
  // tick (true) or the context ends (false). Valid while this object lives.
  std::function<bool(const Context&)> Func() {
    return [this](const Context& ctx) {
      // Registered before the lock is taken: an ended context runs it at once.
      auto reg = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return pending_ > 0 || ctx.Done(); });
      if (ctx.Done()) return false;
      --pending_;
      return true;
    };
  }
  // Releases one tick and waits until the code asks for the next one, so
  // whatever the tick triggers is complete when this returns.
  void Step() {
    std::unique_lock lock(mu_);
    int seen = waiting_;
    ++pending_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return waiting_ > seen; });
  }
  // Waits until the code waits for its first tick.
  void Ready() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0, pending_ = 0;
};

}  // namespace zent::testing
