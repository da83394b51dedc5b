// The changes a GPU watch reports through its callback on its own thread
// ("begin <program>", "end "), for a test that waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zent::testing {

class WatchChanges {
 public:
  void Add(bool active, const std::string& program) {
    std::lock_guard lock(mu_);
    seen_.push_back((active ? "begin " : "end ") + program);
    cv_.notify_all();
  }
  // Whether `n` changes came within 20 s.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

}  // namespace zent::testing
