// The public-good switcher: which idle provider may use the GPU while no paid
// work runs. It keeps one provider active and the others paused, hands over
// when the active one has given up, rotates between providers on a timer in
// rotation mode, and applies the platform/owner slot rules (the miner keeps
// mining for the owner; everything else rests in an owner slot).
//
// The switcher is the idle-compute controller of the preemption session in
// module fah, which pauses and resumes it around paid work and steps it once a
// second. The controller interfaces live here because the switcher is their
// one implementation and module fah builds on this one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zent::publicgood {

// An idle provider of GPU work. Every operation may be called from any task
// at any time, also concurrently (the switcher makes one call at a time, but
// the tray and the status task call providers directly).
class Provider {
 public:
  virtual ~Provider() = default;
  // The canonical provider ID ("zent-mining", "fah").
  virtual std::string ID() const = 0;
  // Stop using the GPU.
  virtual Error Pause(const Context& ctx) = 0;
  // Start or continue using the GPU; an error means it is not (yet) running.
  virtual Error Resume(const Context& ctx) = 0;
};

// Optional: a provider that can give up. A provider without it never counts
// as failed. The optional operations are separate interfaces, found with
// dynamic_cast, so that "does not offer it" stays distinct from any answer
// the operation could give.
class Failable {
 public:
  virtual ~Failable() = default;
  // True when the provider has given up and will not run until retried.
  virtual bool Failed() const = 0;
  // Clears the failure; the provider runs again when it is next asked to.
  virtual void Retry() = 0;
};

// A failed provider is tried again on its own after a wait that starts at
// an hour and doubles with every retry that fails again, up to a day: a
// failure that was passing (the network, a driver update) does not cost the
// idle work for good, and one that stays costs one attempt a day.
inline constexpr Duration kRetryFirst = std::chrono::hours(1);
inline constexpr Duration kRetryMost = std::chrono::hours(24);

// Optional: a provider that can be kept running through a time-share slot
// without undoing a pause ("platform" or "owner").
class SlotRunner {
 public:
  virtual ~SlotRunner() = default;
  virtual Error EnsureRunning(std::string_view slot) = 0;
};

// The controller interfaces the preemption session drives. Controller is
// required; the session asks for the others with dynamic_cast.
class Controller {
 public:
  virtual ~Controller() = default;
  // Pause and resume all idle compute.
  virtual Error Pause(const Context& ctx) = 0;
  virtual Error Resume(const Context& ctx) = 0;
};

// The idle-time step: failure hand-over and rotation.
class Rotator {
 public:
  virtual ~Rotator() = default;
  virtual Error Tick(const Context& ctx) = 0;
};

// The slot rules.
class SlotApplier {
 public:
  virtual ~SlotApplier() = default;
  virtual Error ApplySlot(const Context& ctx, bool platform) = 0;
};

// The active provider's ID.
class Ider {
 public:
  virtual ~Ider() = default;
  virtual std::string ActiveID() const = 0;
};

// Whether the miner is among the providers and has not given up: what the
// session's slot notices may promise about mining.
class MinerWatch {
 public:
  virtual ~MinerWatch() = default;
  virtual bool MinerOn() const = 0;
};

// Where the switcher and the session read the time; tests step their own.
using NowFunc = std::function<Clock::time_point()>;
// Whether the worker is in a platform slot now: the time-share's answer.
using SlotFunc = std::function<bool()>;

class Switcher final : public Controller, public Rotator, public SlotApplier, public Ider, public MinerWatch {
 public:
  using ProviderList = std::vector<std::shared_ptr<Provider>>;

  // `mode` goes through ParseMode; an `every` of zero or less becomes one
  // hour. `providers` are in priority order; empty entries are skipped.
  // `inPlatformSlot`, when given, is the slot kind Resume obeys (see
  // resumeInTurn); without it Resume obeys the last slot applied.
  Switcher(std::string_view mode, Duration every, ProviderList providers, NowFunc now = {},
           SlotFunc inPlatformSlot = {});

  std::string ActiveID() const override;
  // Pauses every provider, in order, also after an error; returns the first.
  Error Pause(const Context& ctx) override;
  // Brings the idle work back as the current slot allows it, handing over
  // from a failed active provider first; with no healthy provider left it
  // leaves everything paused and succeeds.
  Error Resume(const Context& ctx) override;
  // About once a second while the GPU is idle: hand over from a failed
  // active provider, rotate, and resume the active provider when it has not
  // run since it was last paused or replaced.
  Error Tick(const Context& ctx) override;
  // About once a second while the GPU is idle: the slot rules.
  Error ApplySlot(const Context& ctx, bool platform) override;
  bool MinerOn() const override;

  const std::string& Mode() const { return mode_; }
  Duration Every() const { return every_; }

 private:
  ProviderList snapshot() const;
  struct Selection {
    std::shared_ptr<Provider> active;
    ProviderList others;
  };
  Selection selection();
  std::shared_ptr<Provider> find(std::string_view id) const;
  // `failed` holds each provider's Failed() answer, asked before the lock
  // was taken: no provider is called under the lock.
  size_t nextHealthyLocked(size_t from, const std::vector<bool>& failed) const;
  // Each provider's Failed() answer, in list order; empty without providers.
  std::vector<bool> failures() const;
  enum class HandOver { Kept, Moved, NoneHealthy };
  // Moves off a failed active provider to the next healthy one. With none
  // left, says once that idle work is off.
  HandOver handOverLocked(const std::vector<bool>& failed, Clock::time_point now);
  static bool failedProvider(const Provider& p);
  // Retries the failed providers whose wait is over, and starts the wait of
  // those that have just failed.
  void retryDue(Clock::time_point now);
  static Error ensureRunning(const Context& ctx, Provider& p, std::string_view slot);
  bool ownerSlotLocked() const { return slotSeen_ && !platform_; }
  // These run with `turn_` held.
  Error resumeForOwnerSlot(const Context& ctx);
  // Resumes as the slot allows and remembers that the active provider runs.
  Error resumeInTurn(const Context& ctx);
  Error tickInTurn(const Context& ctx);

  // Taken for the whole of each operation that calls providers (Pause,
  // Resume, Tick, ApplySlot), so that one operation's decision and its
  // provider calls are never split by another's: a pause that returns has
  // the last word until the next operation begins. `mu_` is taken only for
  // moments, so ActiveID never waits for a provider.
  std::mutex turn_;
  mutable std::mutex mu_;
  std::string mode_;
  Duration every_;
  // Fixed at construction, as are their IDs (asked once, so that ActiveID
  // never calls into a provider).
  ProviderList providers_;
  std::vector<std::string> ids_;
  size_t active_ = 0;
  Clock::time_point last_;
  bool platform_ = true;
  bool slotSeen_ = false;
  bool held_ = false;
  // The line that every provider has failed has been written since the
  // active provider was last healthy.
  bool allFailedLogged_ = false;
  NowFunc now_;
  const SlotFunc inPlatformSlot_;
  // Each provider's automatic retry, in list order.
  struct Backoff {
    bool failed = false;  // failed at the last look
    Duration wait{};      // the wait before the retry now awaited
    Clock::time_point retryAt{};
    // When the switcher last retried it; none after a retry by the owner.
    std::optional<Clock::time_point> retriedAt;
  };
  std::vector<Backoff> backoff_;
};

// The absent switcher is a null pointer; handed to the preemption session it
// counts as no controller, so nothing is ever called on it.
std::shared_ptr<Switcher> NewSwitcher(std::string_view mode, Duration every, Switcher::ProviderList providers,
                                      NowFunc now = {}, SlotFunc inPlatformSlot = {});

}  // namespace zent::publicgood
