// The time-share: the worker's time split into alternating slots of equal
// length. In a platform slot the worker takes paid jobs; in an owner slot it
// takes none and runs the owner's command, if one is configured, until the
// slot ends. Every slot change and every paid job is appended to the
// time-share log, one JSON record per line.
//
// Threads: Start's loop task switches the slots; Mode, InPlatformSlot and
// LogJob are called by the job loop and the heartbeat's state sampling; an
// exit waiter per owner command clears it when it ends. All of them take
// the one lock, so records never interleave within a line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/ticker.h"
#include "process/process.h"

namespace zent::timeshare {

inline constexpr std::string_view ModePlatform = "platform";
inline constexpr std::string_view ModeOwner = "owner";

class TimeShare {
 public:
  // A slot of zero or less becomes 10 minutes; an empty log path writes no
  // log; an owner command of only white space is none. `tick` waits for the
  // next slot change; by default a Ticker of the slot length started by
  // Start. Tests step it by hand.
  TimeShare(Duration slot, std::string logPath, std::string ownerCmd, TickFunc tick = nullptr);
  // Ends the loop and the exit waiters (killing a running owner command) and
  // waits for them.
  ~TimeShare();
  TimeShare(const TimeShare&) = delete;
  TimeShare& operator=(const TimeShare&) = delete;

  // `fn` runs on the slot loop's thread after each slot change, for whoever
  // shows the slot. Call before Start.
  void OnSlotChange(std::function<void()> fn) { onChange_ = std::move(fn); }
  // Enters the first platform slot at once (its record and log line are
  // written before this returns) and starts the slot loop. Call once.
  void Start(const Context& ctx);
  // "platform" or "owner"; "platform" before Start.
  std::string Mode() const;
  bool InPlatformSlot() const;
  // When the current slot ends by the slot length; none before Start.
  std::optional<Clock::time_point> SlotEnds() const;
  // Returns at once in a platform slot, else when the next one begins;
  // false when `ctx` ended first.
  bool WaitPlatformSlot(const Context& ctx) const;
  // Appends a job record with the mode current at the time of writing.
  void LogJob(std::string_view event, int64_t jobID, double durationSec);

  Duration slot() const { return slot_; }

 private:
  struct OwnerCommand;

  void loop(const Context& ctx);
  void enter(const Context& ctx, std::string_view mode);
  void startOwnerLocked(const Context& ctx);
  void stopOwner();
  void stopOwnerLocked();
  void writeLogLocked(std::string_view event, std::string_view mode, int64_t jobID, double durationSec);
  void waitOwner(std::shared_ptr<OwnerCommand> cmd);
  void reapWaiters();

  const Duration slot_;
  const std::string logPath_;
  const std::string ownerCmd_;
  TickFunc tick_;
  std::function<void()> onChange_;

  mutable std::mutex mu_;
  // Signalled on every slot change.
  mutable std::condition_variable slotChanged_;
  std::string mode_;
  std::optional<Clock::time_point> slotStart_;
  std::shared_ptr<OwnerCommand> cmd_;

  // Ends the loop and the owner command when the TimeShare goes first.
  CancelFunc stop_;
  std::thread loop_;
  struct Waiter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Waiter> waiters_;  // guarded by mu_
};

std::unique_ptr<TimeShare> New(Duration slot, std::string logPath, std::string ownerCmd);

// The Chinese name of a mode for the bilingual log line: 機主 or 平台.
std::string_view slotZH(std::string_view mode);

}  // namespace zent::timeshare
