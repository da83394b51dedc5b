// The preemption session: it stands between the worker's GPU users and the
// idle-compute controller (the public-good switcher). Paid work (a job or the
// benchmark) takes a hold and the idle providers yield the GPU until the last
// hold is released; while the GPU is idle the session applies the time-share
// slot rules and steps the switcher; the owner can pause all idle compute for
// a while from the tray, and the owner's own programs using the GPU hold it
// paused until the card has been quiet for a while.
//
// Holds and releases never wait for a provider: a small state machine records
// what the providers are doing and which controller call is needed next; the
// call runs on the session's call task with a time-out, and the session's
// watch task re-issues a failed call every second.
//
// Every controller call (the machine's, the idle-time steps, the owner's
// pause) takes one lane, one at a time, and decides whether it is still
// wanted only once the lane is its own. A paid hold or the owner's pause
// cancels a call in the lane that brings idle work back. So once the pause
// for a hold has returned, nothing brings idle work back while the hold
// stands.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/ticker.h"
#include "publicgood/switcher.h"

namespace zent::fah {

using publicgood::Controller;
using publicgood::Ider;
using publicgood::NowFunc;
using publicgood::Rotator;
using publicgood::SlotApplier;

enum Phase : int {
  PhaseIdle = 0,      // the providers run normally (no paid hold)
  PhasePausing = 1,   // a pause is needed or in progress
  PhasePaid = 2,      // the providers are paused for paid work
  PhaseResuming = 3,  // a resume is needed or in progress
};

enum Action : int {
  ActionNone = 0,
  ActionPause = 1,
  ActionResume = 2,
};

// The paid-hold state. Pure state changes; the session calls them with its
// lock held. Each returns the controller call the change makes necessary.
struct Machine {
  Phase phase = PhaseIdle;
  int paid = 0;  // outstanding paid holds, never negative

  // No paid hold: the providers may run.
  bool wantFold() const { return paid == 0; }
  Action reconcile();
  Action BeginPaid();
  Action EndPaid();
  // After a successful pause or resume call.
  Action PauseAck();
  Action ResumeAck();
  // The call the current phase still needs.
  Action Needed() const;
  // A manual pause has ended. In the idle phase nothing else would bring the
  // providers it paused back, so a resume is needed; in the other phases the
  // paid-hold calls already settle where the providers end up.
  Action ManualEnded();
};

struct SessionOptions {
  NowFunc now;                      // default: the steady clock
  TickFunc tick;                    // drives the watch task; default: every second
  Duration callTimeout = std::chrono::seconds(3);
};

// A snapshot of the session's own state, for status displays and tests.
struct Inspection {
  Machine machine;
  bool inflight = false;    // a machine-started controller call is running
  bool manual = false;      // a manual pause is in force
  bool manualPaused = false;
  bool ownerUse = false;    // the owner's own programs use the GPU
  bool ownerPaused = false;
  std::optional<Clock::time_point> manualUntil;  // while `manual`
};

// A handle; copies share one session. The default-constructed handle is the
// absent session: every operation does nothing and ActiveProvider returns "".
// The session's tasks end when the worker's context ends or when Close is
// called, and are joined by Close or by the last handle's destruction.
class Session {
 public:
  Session() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // Begin and end one paid hold. Never block on the controller.
  void HoldPaid() const;
  void ReleasePaid() const;
  // The current time-share slot kind, reported on every pass of the job loop.
  void SetPlatformSlot(bool platform) const;
  // The owner's manual pause (zero or less means one hour) and its end.
  // PauseFor waits for the controller's pause: for the call in the lane to
  // end (a resume is cancelled), then at most the call time-out.
  void PauseFor(Duration d) const;
  void ResumeManual() const;
  // The owner's own programs began or stopped using the GPU. Like the
  // manual pause, owner use holds idle work paused (waiting for the
  // controller's pause when it begins) and never touches paid work; a
  // manual pause, a paid hold or an owner slot that ends meanwhile brings
  // nothing back until owner use has ended too.
  void SetOwnerUse(bool active) const;
  // The active provider's ID, or "".
  std::string ActiveProvider() const;

  Inspection Inspect() const;
  // Stops the watch and call tasks and waits for them; idempotent. Must not
  // be called from a controller call.
  void Close() const;

 private:
  struct State;
  friend Session NewSession(const Context& ctx, std::shared_ptr<Controller> ctrl, SessionOptions opts);
  explicit Session(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Starts the session's tasks. `ctrl` may be null: idle compute is off, and
// holds still move the machine but no call is made.
Session NewSession(const Context& ctx, std::shared_ptr<Controller> ctrl, SessionOptions opts = {});

}  // namespace zent::fah
