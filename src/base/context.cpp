#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace zent {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  // Held while callbacks run, and by Registration's destructor, so that an
  // unregistered callback is never running once Reset returns.
  std::recursive_mutex callback_mu;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  std::weak_ptr<ContextState> parent;
  uint64_t id_in_parent = 0;
  bool never_ends = false;

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::map<uint64_t, std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard cb_lock(callback_mu);
      {
        std::lock_guard lock(mu);
        if (done) return;
        done = true;
        err = why;
        cbs.swap(callbacks);
        kids.swap(children);
      }
      cv.notify_all();
      for (auto& [id, fn] : cbs) fn();
    }
    for (auto& [id, weak] : kids) {
      if (auto kid = weak.lock()) kid->Cancel(why);
    }
  }

  void Forget(uint64_t child_id) {
    std::lock_guard lock(mu);
    children.erase(child_id);
  }
};

namespace {

// One thread for every deadline in the process: it cancels contexts whose
// deadline has passed, so waits and OnDone callbacks fire on time.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      queue_.push(Entry{when, std::move(state)});
    }
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, std::min(when, After(kLongestWaitStep)));
        continue;
      }
      auto weak = queue_.top().state;
      queue_.pop();
      lock.unlock();
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::thread thread_;
  bool stop_ = false;
};

std::shared_ptr<ContextState> BackgroundState() {
  static const auto state = [] {
    auto s = std::make_shared<ContextState>();
    s->never_ends = true;
    return s;
  }();
  return state;
}

}  // namespace
}  // namespace detail

using detail::ContextState;

Context::Context() : state_(detail::BackgroundState()) {}

Context Background() { return Context(); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::Sleep(Duration d) const {
  auto until = After(d);
  std::unique_lock lock(state_->mu);
  if (state_->never_ends) {
    // Background never ends; still sleep without holding a shared lock.
    lock.unlock();
    SleepUntil(until);
    return true;
  }
  return !zent::WaitUntil(state_->cv, lock, until, [&] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  if (state_->never_ends) {
    // Waiting forever on Background is a programming error; block as Go would.
    lock.unlock();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  if (state_->never_ends) {
    lock.unlock();
    SleepUntil(until);
    return false;
  }
  return zent::WaitUntil(state_->cv, lock, until, [&] { return state_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (state_->never_ends) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard cb_lock(s->callback_mu);
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  auto& p = parent.state_;
  bool parent_done = false;
  Error parent_err;
  {
    std::lock_guard lock(p->mu);
    child->deadline = p->deadline;
    if (p->done) {
      parent_done = true;
      parent_err = p->err;
    } else if (!p->never_ends) {
      child->id_in_parent = p->next_id++;
      child->parent = p;
      p->children.emplace(child->id_in_parent, child);
    }
  }
  if (parent_done) child->Cancel(parent_err);
  std::weak_ptr<ContextState> weak = child;
  CancelFunc cancel = [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->Cancel(ErrCanceled);
    if (auto par = s->parent.lock()) par->Forget(s->id_in_parent);
  };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  bool already_past = false;
  {
    std::lock_guard lock(s->mu);
    if (!s->deadline || deadline < *s->deadline) {
      s->deadline = deadline;
      already_past = Clock::now() >= deadline;
    } else {
      return {ctx, cancel};  // the parent's earlier deadline governs
    }
  }
  if (already_past) {
    s->Cancel(ErrDeadlineExceeded);
  } else {
    detail::DeadlineTimer::Instance().Add(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, After(timeout));
}

}  // namespace zent
