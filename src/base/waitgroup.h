// Counts running tasks so their owner can wait for them, with a limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"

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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace zent
