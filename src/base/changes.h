// A count of changes that one thread waits on and others raise: whoever
// changes something a publisher shows calls Notify; the publisher takes
// Seen() before it looks, and after publishing waits for a Notify newer than
// that look instead of looking again on a timer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"

namespace zent {

class Changes {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  uint64_t Seen() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Waits until a change after `seen` (true, at once when one came already),
  // or until `until` passes (true: the caller looks again), or until `ctx`
  // ends (false).
  bool Wait(const Context& ctx, uint64_t seen, Clock::time_point until = Clock::time_point::max()) {
    // Declared before the lock, so destroyed after it is released: its
    // destructor waits for a running callback, which takes the lock.
    auto woken = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    zent::WaitUntil(cv_, lock, until, [&] { return count_ != seen || ctx.Done(); });
    return !ctx.Done();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

}  // namespace zent
