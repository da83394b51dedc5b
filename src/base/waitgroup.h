// Counts running tasks so their owner can wait for them, with a limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"

namespace zent {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // True when every task finished before `until`.
  bool WaitUntil(Clock::time_point until) {
    std::unique_lock lock(mu_);
    return zent::WaitUntil(cv_, lock, until, [&] { return count_ <= 0; });
  }
  // True when every task finished within `timeout` (held at the clock's
  // end, so a huge one waits for good rather than not at all).
  bool WaitFor(Duration timeout) { return WaitUntil(After(timeout)); }
  // True when every task finished before `ctx` ended, by its deadline or by
  // being cancelled.
  bool Wait(const Context& ctx) {
    // Declared before the lock, so destroyed after it is released: its
    // destructor waits for a running callback, which takes the lock.
    auto woken = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0 || ctx.Done(); });
    return count_ <= 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace zent
