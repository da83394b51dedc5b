#include "fah/session.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace zent::fah {

// --- Machine ---------------------------------------------------------------

Action Machine::reconcile() {
  if (!wantFold()) {
    if (phase == PhaseIdle || phase == PhaseResuming) {
      phase = PhasePausing;
      return ActionPause;
    }
  } else if (phase == PhasePaid) {
    phase = PhaseResuming;
    return ActionResume;
  }
  return ActionNone;
}

Action Machine::BeginPaid() {
  ++paid;
  return reconcile();
}

Action Machine::EndPaid() {
  if (paid > 0) --paid;
  return reconcile();
}

Action Machine::PauseAck() {
  if (phase != PhasePausing) return ActionNone;
  if (wantFold()) {
    phase = PhaseResuming;
    return ActionResume;
  }
  phase = PhasePaid;
  return ActionNone;
}

Action Machine::ResumeAck() {
  if (phase != PhaseResuming) return ActionNone;
  if (wantFold()) {
    phase = PhaseIdle;
    return ActionNone;
  }
  phase = PhasePausing;
  return ActionPause;
}

Action Machine::Needed() const {
  switch (phase) {
    case PhasePausing:
      return ActionPause;
    case PhaseResuming:
      return ActionResume;
    default:
      return ActionNone;
  }
}

Action Machine::ManualEnded() {
  if (phase != PhaseIdle || !wantFold()) return ActionNone;
  phase = PhaseResuming;
  return ActionResume;
}

namespace {

constexpr Duration kWatchPeriod = std::chrono::seconds(1);
constexpr Duration kDefaultManualPause = std::chrono::hours(1);

void logPair(std::string_view zh, std::string_view en) { log::Printf("{} / {}", zh, en); }

// The notice of a new slot. It promises mining only while a miner is there
// to mine: with mining off or failed it would tell the owner of rewards
// that never come.
void logSlot(bool platform, bool mining) {
  if (platform && mining) {
    logPair("平台時段：可以接付費任務。挖礦繼續進入你的地址。",
            "Platform slot: paid jobs are accepted. Mining continues to your address.");
  } else if (platform) {
    logPair("平台時段：可以接付費任務。", "Platform slot: paid jobs are accepted.");
  } else if (mining) {
    logPair("機主時段：不接付費任務。挖礦繼續進入你的地址，礦池不變。醫學研究暫停。",
            "Owner slot: no paid jobs. Mining continues to your address on the same pool. Medical research is paused.");
  } else {
    logPair("機主時段：不接付費任務。醫學研究暫停。", "Owner slot: no paid jobs. Medical research is paused.");
  }
}

}  // namespace

// --- Session state -----------------------------------------------------------

struct Session::State {
  State(const Context& parent, std::shared_ptr<Controller> c, SessionOptions opts);
  ~State() { Close(); }

  void HoldPaid();
  void ReleasePaid();
  void SetPlatformSlot(bool platform);
  void PauseFor(Duration d);
  void ResumeManual();
  void SetOwnerUse(bool active);
  std::string ActiveProvider();
  // A miner is among the providers and has not given up.
  bool minerOn();
  Inspection Inspect();
  void Close();

  void startLocked(Action action);
  // The machine's call, in the lane.
  void run();
  void nudge();
  void watch();
  void callLoop();
  // Whether a caller waits for the lane or leaves the step to the watch task.
  enum class LaneWait { No, Yes };
  // One idle-time step (Tick or ApplySlot) in the lane, made only when the
  // GPU is still idle once the lane is ours.
  void idleStep(LaneWait wait, const std::function<void(const Context&)>& step);
  bool idleLocked() const;
  void rotate();
  void applySlot(LaneWait wait);
  // The owner's pause, in the lane, while it is in force and has not taken
  // effect yet.
  void pauseCtrl();
  // Takes the cancel of the call in the lane when it brings idle work back
  // (a paid hold or the owner's pause wants the lane at once); the caller
  // runs it after releasing `mu`, since cancelling runs the call's own
  // cancellation callbacks.
  CancelFunc takeYieldLocked() { return yielding; }
  bool holdingManualLocked() const { return manualUntil && now() < *manualUntil; }
  // The owner holds idle work paused: a manual pause or owner use.
  bool heldLocked() const { return ownerUse || holdingManualLocked(); }
  bool held();
  // Clears a manual pause (in force or run out) and lets the machine bring
  // back what it paused.
  void endManualLocked();

  std::mutex mu;
  Machine m;
  std::shared_ptr<Controller> ctrl;
  bool inflight = false;
  Context ctx;
  CancelFunc cancel;
  std::optional<Clock::time_point> manualUntil;
  bool manualPaused = false;
  bool ownerUse = false;
  bool ownerPaused = false;
  // Counts the periods of owner use, so a pause made for one never counts
  // for the next.
  uint64_t ownerGen = 0;
  bool platform = true;
  bool slotSeen = false;

  NowFunc now;
  TickFunc tick;
  Duration callTimeout;
  // The lane: every controller call (the machine's, the idle steps, the
  // manual pause) holds it, and decides under `mu` whether it is still
  // wanted only once it holds it. So one call runs at a time, and a pause
  // that has returned cannot be overtaken by a resume or a slot start
  // decided before it.
  std::mutex callMu;
  // Cancels the call in the lane while it brings idle work back; empty
  // otherwise. Guarded by `mu`.
  CancelFunc yielding;
  // The call the call task is to make next, handed over by startLocked.
  Action pending = ActionNone;
  bool closing = false;
  std::condition_variable wake;
  std::mutex closeMu;  // serialises Close
  // Wakes the call task when the worker's context ends, so that it ends too.
  Context::Registration stopWake;
  std::thread watcher;
  std::thread caller;
};

Session::State::State(const Context& parent, std::shared_ptr<Controller> c, SessionOptions opts)
    : ctrl(std::move(c)),
      now(opts.now ? std::move(opts.now) : NowFunc([] { return Clock::now(); })),
      tick(opts.tick ? std::move(opts.tick) : Every(kWatchPeriod)),
      callTimeout(opts.callTimeout) {
  std::tie(ctx, cancel) = WithCancel(parent);
  stopWake = ctx.OnDone([this] {
    std::lock_guard lock(mu);
    wake.notify_all();
  });
  caller = std::thread([this] { callLoop(); });
  // Without a controller every step of the watch task is a no-op (a manual
  // pause ends by its own deadline), and a task that wakes each second for
  // nothing is a cost the idle worker pays all day.
  if (ctrl) watcher = std::thread([this] { watch(); });
}

void Session::State::Close() {
  std::lock_guard close(closeMu);
  {
    std::lock_guard lock(mu);
    closing = true;
  }
  wake.notify_all();
  cancel();
  if (watcher.joinable()) watcher.join();
  if (caller.joinable()) caller.join();
}

void Session::State::startLocked(Action action) {
  if (action == ActionNone || inflight || !ctrl || closing) return;
  // A paid hold released during a manual pause must not bring the providers
  // back before the owner's pause is over: the resume waits in the phase
  // Resuming and the first nudge after the pause starts it.
  if (action == ActionResume && heldLocked()) return;
  inflight = true;
  pending = action;
  wake.notify_all();
}

void Session::State::callLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [&] { return closing || ctx.Done() || pending != ActionNone; });
    if (closing || ctx.Done()) return;
    pending = ActionNone;
    lock.unlock();
    run();
    lock.lock();
  }
}

void Session::State::run() {
  std::lock_guard lane(callMu);
  Action kind;
  Context callCtx;
  CancelFunc release;
  {
    std::lock_guard lock(mu);
    // Holds and releases that came while the call waited for the lane
    // decide which call is wanted now. A resume waits for the owner's pause
    // to end, whose end nudges it. Once the worker is stopping, starting or
    // stopping providers would only fight the shutdown.
    kind = m.Needed();
    if (kind == ActionNone || (kind == ActionResume && heldLocked()) || ctx.Done()) {
      inflight = false;
      return;
    }
    std::tie(callCtx, release) = WithTimeout(ctx, callTimeout);
    if (kind == ActionResume) yielding = release;
  }
  Error err = kind == ActionPause ? ctrl->Pause(callCtx) : ctrl->Resume(callCtx);
  release();
  std::lock_guard lock(mu);
  yielding = nullptr;
  inflight = false;
  if (err) {
    // A resume cut short by a hold is followed by its pause at once. Any
    // other failure leaves the phase as it is, and the watch task's nudge
    // starts the same call again within a second.
    if (m.Needed() != kind) startLocked(m.Needed());
    return;
  }
  Action next = kind == ActionPause ? m.PauseAck() : m.ResumeAck();
  // Holds and releases that arrived while the call ran.
  if (next == ActionNone) next = m.Needed();
  startLocked(next);
}

void Session::State::nudge() {
  std::lock_guard lock(mu);
  startLocked(m.Needed());
}

void Session::State::watch() {
  while (tick(ctx)) {
    {
      std::lock_guard lock(mu);
      // The manual pause ran out; during owner use its end brings nothing
      // back (startLocked keeps the resume waiting).
      if (manualUntil && !holdingManualLocked()) endManualLocked();
    }
    if (!held()) {
      nudge();
      rotate();
      applySlot(LaneWait::Yes);
      continue;
    }
    pauseCtrl();  // until the owner's pause has taken effect
  }
}

bool Session::State::idleLocked() const {
  return ctrl && m.phase == PhaseIdle && m.paid == 0 && !inflight && !heldLocked() && !ctx.Done();
}

void Session::State::idleStep(LaneWait wait, const std::function<void(const Context&)>& step) {
  std::unique_lock lane(callMu, std::defer_lock);
  if (wait == LaneWait::Yes) {
    lane.lock();
  } else if (!lane.try_lock()) {
    return;
  }
  Context stepCtx;
  CancelFunc release;
  {
    std::lock_guard lock(mu);
    if (!idleLocked()) return;
    std::tie(stepCtx, release) = WithCancel(ctx);
    yielding = release;
  }
  step(stepCtx);
  release();
  std::lock_guard lock(mu);
  yielding = nullptr;
}

void Session::State::rotate() {
  auto* rot = dynamic_cast<Rotator*>(ctrl.get());
  if (!rot) return;
  idleStep(LaneWait::Yes, [rot](const Context& c) { (void)rot->Tick(c); });
}

void Session::State::applySlot(LaneWait wait) {
  auto* applier = dynamic_cast<SlotApplier*>(ctrl.get());
  if (!applier) return;
  idleStep(wait, [this, applier](const Context& c) {
    bool plat;
    {
      std::lock_guard lock(mu);
      plat = slotSeen ? platform : true;
    }
    (void)applier->ApplySlot(c, plat);
  });
}

void Session::State::pauseCtrl() {
  if (!ctrl) return;
  std::lock_guard lane(callMu);
  std::optional<Clock::time_point> forPause;
  uint64_t forOwner = 0;
  {
    std::lock_guard lock(mu);
    const bool manualWants = holdingManualLocked() && !manualPaused;
    const bool ownerWants = ownerUse && !ownerPaused;
    if ((!manualWants && !ownerWants) || ctx.Done()) return;
    forPause = manualUntil;
    forOwner = ownerGen;
  }
  auto [callCtx, release] = WithTimeout(ctx, callTimeout);
  Error err = ctrl->Pause(callCtx);
  release();
  if (err) return;  // the watch task tries again each second
  std::lock_guard lock(mu);
  // Only for the pauses this call was made for.
  if (manualUntil && manualUntil == forPause) manualPaused = true;
  if (ownerUse && ownerGen == forOwner) ownerPaused = true;
}

bool Session::State::held() {
  std::lock_guard lock(mu);
  return heldLocked();
}

void Session::State::endManualLocked() {
  bool wasSet = manualUntil.has_value();
  manualUntil.reset();
  manualPaused = false;
  // The manual pause left the providers paused; in the idle phase no other
  // call would bring them back.
  if (wasSet) startLocked(m.ManualEnded());
}

void Session::State::HoldPaid() {
  Action action;
  CancelFunc yield;
  {
    std::lock_guard lock(mu);
    action = m.BeginPaid();
    startLocked(action);
    if (action == ActionPause) yield = takeYieldLocked();
  }
  if (yield) yield();
  if (action == ActionPause) logPair("已暫停醫學研究，先完成付費任務。", "Paused medical research to run the paid task.");
}

void Session::State::ReleasePaid() {
  Action action;
  {
    std::lock_guard lock(mu);
    action = m.EndPaid();
    startLocked(action);
  }
  if (action == ActionResume) {
    logPair("付費任務結束，閒置顯卡繼續醫學研究。", "Paid task finished. The idle GPU is back on medical research.");
  }
}

void Session::State::SetPlatformSlot(bool plat) {
  bool changed;
  {
    std::lock_guard lock(mu);
    changed = !slotSeen || plat != platform;
    slotSeen = true;
    platform = plat;
  }
  if (changed) logSlot(plat, minerOn());
  // The job loop must not wait behind a controller call; when the lane is
  // busy the watch task applies the slot within a second.
  applySlot(LaneWait::No);
}

void Session::State::PauseFor(Duration d) {
  if (d <= Duration::zero()) d = kDefaultManualPause;
  CancelFunc yield;
  {
    std::lock_guard lock(mu);
    manualUntil = AddSat(now(), d);
    manualPaused = false;
    yield = takeYieldLocked();
  }
  if (yield) yield();
  std::string text = FormatDuration(d);
  log::Printf("paused public-good compute for {} / 暫停共用運算 {}", text, text);
  pauseCtrl();
}

void Session::State::ResumeManual() {
  {
    std::lock_guard lock(mu);
    endManualLocked();
  }
  log::Print("resumed public-good compute / 繼續共用運算");
  nudge();
}

void Session::State::SetOwnerUse(bool active) {
  CancelFunc yield;
  {
    std::lock_guard lock(mu);
    if (active == ownerUse) return;
    ownerUse = active;
    ownerPaused = false;
    if (active) {
      ++ownerGen;
      yield = takeYieldLocked();
    } else if (!holdingManualLocked()) {
      // What owner use paused comes back as after a manual pause; a paid
      // hold keeps its own phase.
      startLocked(m.ManualEnded());
    }
  }
  if (yield) yield();
  if (active) {
    pauseCtrl();
  } else {
    nudge();
  }
}

bool Session::State::minerOn() {
  std::shared_ptr<Controller> c;
  {
    std::lock_guard lock(mu);
    c = ctrl;
  }
  auto* watch = dynamic_cast<publicgood::MinerWatch*>(c.get());
  return watch && watch->MinerOn();
}

std::string Session::State::ActiveProvider() {
  std::shared_ptr<Controller> c;
  {
    std::lock_guard lock(mu);
    c = ctrl;
  }
  auto* ider = dynamic_cast<Ider*>(c.get());
  return ider ? ider->ActiveID() : "";
}

Inspection Session::State::Inspect() {
  std::lock_guard lock(mu);
  const bool manual = holdingManualLocked();
  return Inspection{m, inflight, manual, manualPaused, ownerUse, ownerPaused,
                    manual ? manualUntil : std::nullopt};
}

// --- Session handle ------------------------------------------------------------

Session NewSession(const Context& ctx, std::shared_ptr<Controller> ctrl, SessionOptions opts) {
  return Session(std::make_shared<Session::State>(ctx, std::move(ctrl), std::move(opts)));
}

void Session::HoldPaid() const {
  if (state_) state_->HoldPaid();
}
void Session::ReleasePaid() const {
  if (state_) state_->ReleasePaid();
}
void Session::SetPlatformSlot(bool platform) const {
  if (state_) state_->SetPlatformSlot(platform);
}
void Session::PauseFor(Duration d) const {
  if (state_) state_->PauseFor(d);
}
void Session::ResumeManual() const {
  if (state_) state_->ResumeManual();
}
void Session::SetOwnerUse(bool active) const {
  if (state_) state_->SetOwnerUse(active);
}
std::string Session::ActiveProvider() const { return state_ ? state_->ActiveProvider() : ""; }
Inspection Session::Inspect() const { return state_ ? state_->Inspect() : Inspection{}; }
void Session::Close() const {
  if (state_) state_->Close();
}

}  // namespace zent::fah
