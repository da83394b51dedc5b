// Cancellation trees with deadlines, in the manner of Go's context package.
// Every blocking operation in the worker takes a Context: waits end at once
// when it ends, transfers are aborted, child processes are killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace zent {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

namespace detail {
struct ContextState;
}

class Context {
 public:
  // A Context that never ends (Background()).
  Context();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Why it ended: ErrCanceled or ErrDeadlineExceeded; empty while running.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits for `d`. True when the full wait passed, false when the context
  // ended first (at once when it had already ended).
  bool Sleep(Duration d) const;
  // Waits until the context ends.
  void Wait() const;
  // Waits until the context ends or `until` passes; true when it ended.
  bool WaitUntil(Clock::time_point until) const;

  // Keeps a callback registered while it lives. Destroying it unregisters the
  // callback and, should the callback be running right then, waits for it, so
  // whatever the callback touches may be destroyed right after.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    std::weak_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };

  // Runs `fn` once when the context ends, on the thread that ends it; at once
  // on this thread when it has already ended. `fn` must not block for long.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void()>;

Context Background();
// A child that ends when `cancel` is called or the parent ends. Calling
// `cancel` more than once is harmless; it should be called when the child is
// no longer needed so the parent forgets it.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Go's sleepCtx: true when the full wait passed.
inline bool SleepCtx(const Context& ctx, Duration d) { return ctx.Sleep(d); }

}  // namespace zent
