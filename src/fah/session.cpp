#include "fah/session.h"

#include <condition_variable>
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

// --- Ticker ----------------------------------------------------------------

namespace {

class IntervalTicker final : public Ticker {
 public:
  explicit IntervalTicker(Duration period) : period_(period), next_(Clock::now() + period) {}

  bool Wait(const Context& ctx) override {
    if (ctx.WaitUntil(next_)) return false;
    auto now = Clock::now();
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  Duration period_;
  Clock::time_point next_;
};

constexpr Duration kWatchPeriod = std::chrono::seconds(1);
constexpr Duration kDefaultManualPause = std::chrono::hours(1);

void logPair(std::string_view zh, std::string_view en) { log::Printf("{} / {}", zh, en); }

}  // namespace

std::shared_ptr<Ticker> NewIntervalTicker(Duration period) { return std::make_shared<IntervalTicker>(period); }

// --- Session state -----------------------------------------------------------

struct Session::State {
  State(const Context& parent, std::shared_ptr<Controller> c, SessionOptions opts);
  ~State() { Close(); }

  void HoldPaid();
  void ReleasePaid();
  void SetPlatformSlot(bool platform);
  void PauseFor(Duration d);
  void ResumeManual();
  std::string ActiveProvider();
  Inspection Inspect();
  void Close();

  void startLocked(Action action);
  void run(Action kind);
  void nudge();
  void watch();
  void callLoop();
  void rotate();
  void applySlot();
  void pauseCtrl(const std::shared_ptr<Controller>& c);
  bool holdingManual();
  bool holdingManualLocked() const { return manualUntil && now() < *manualUntil; }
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
  bool platform = true;
  bool slotSeen = false;

  NowFunc now;
  std::shared_ptr<Ticker> ticker;
  Duration callTimeout;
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
      ticker(opts.ticker ? std::move(opts.ticker) : NewIntervalTicker(kWatchPeriod)),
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
  if (action == ActionResume && holdingManualLocked()) return;
  inflight = true;
  pending = action;
  wake.notify_all();
}

void Session::State::callLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [&] { return closing || ctx.Done() || pending != ActionNone; });
    if (closing || ctx.Done()) return;
    Action kind = std::exchange(pending, ActionNone);
    lock.unlock();
    run(kind);
    lock.lock();
  }
}

void Session::State::run(Action kind) {
  Error err;
  if (ctx.Done()) {
    // The worker is stopping: starting or stopping providers now would only
    // fight the shutdown.
    err = ctx.Err();
  } else {
    auto [callCtx, release] = WithTimeout(ctx, callTimeout);
    err = kind == ActionPause ? ctrl->Pause(callCtx) : ctrl->Resume(callCtx);
    release();
  }
  std::lock_guard lock(mu);
  inflight = false;
  // On failure the phase stays, and the watch task's nudge starts the same
  // call again within a second.
  if (err) return;
  if (kind == ActionResume && holdingManualLocked()) {
    // This resume overlapped the owner's pause and may have undone it; the
    // watch task pauses again.
    manualPaused = false;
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
  while (ticker->Wait(ctx)) {
    if (!holdingManual()) {
      {
        std::lock_guard lock(mu);
        if (manualUntil) endManualLocked();  // the manual pause ran out
      }
      nudge();
      rotate();
      applySlot();
      continue;
    }
    std::shared_ptr<Controller> c;
    bool paused;
    {
      std::lock_guard lock(mu);
      c = ctrl;
      paused = manualPaused;
    }
    if (!paused) pauseCtrl(c);
  }
}

void Session::State::rotate() {
  Rotator* rot = nullptr;
  {
    std::lock_guard lock(mu);
    bool idle = m.phase == PhaseIdle && !inflight && m.paid == 0;
    if (idle) rot = dynamic_cast<Rotator*>(ctrl.get());
  }
  if (rot) (void)rot->Tick(ctx);
}

void Session::State::applySlot() {
  if (holdingManual()) return;
  SlotApplier* applier = nullptr;
  bool plat;
  {
    std::lock_guard lock(mu);
    bool busy = m.paid > 0 || m.phase != PhaseIdle;
    plat = slotSeen ? platform : true;
    if (busy || !ctrl) return;
    applier = dynamic_cast<SlotApplier*>(ctrl.get());
  }
  if (applier) (void)applier->ApplySlot(ctx, plat);
}

void Session::State::pauseCtrl(const std::shared_ptr<Controller>& c) {
  if (!c) return;
  std::optional<Clock::time_point> forPause;
  {
    std::lock_guard lock(mu);
    forPause = manualUntil;
  }
  auto [callCtx, release] = WithTimeout(ctx, callTimeout);
  Error err = c->Pause(callCtx);
  release();
  if (err) return;  // the watch task tries again each second
  std::lock_guard lock(mu);
  // Only for the manual pause this call was made for.
  if (manualUntil && manualUntil == forPause) manualPaused = true;
}

bool Session::State::holdingManual() {
  std::lock_guard lock(mu);
  return holdingManualLocked();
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
  {
    std::lock_guard lock(mu);
    action = m.BeginPaid();
    startLocked(action);
  }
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
  if (changed) {
    if (plat) {
      logPair("平台時段：可以接付費任務。挖礦繼續進入你的地址。",
              "Platform slot: paid jobs are accepted. Mining continues to your address.");
    } else {
      logPair("機主時段：不接付費任務。挖礦繼續進入你的地址，礦池不變。醫學研究暫停。",
              "Owner slot: no paid jobs. Mining continues to your address on the same pool. Medical research is paused.");
    }
  }
  applySlot();
}

void Session::State::PauseFor(Duration d) {
  if (d <= Duration::zero()) d = kDefaultManualPause;
  std::shared_ptr<Controller> c;
  {
    std::lock_guard lock(mu);
    manualUntil = now() + d;
    manualPaused = false;
    c = ctrl;
  }
  std::string text = FormatDuration(d);
  log::Printf("paused public-good compute for {} / 暫停共用運算 {}", text, text);
  pauseCtrl(c);
}

void Session::State::ResumeManual() {
  {
    std::lock_guard lock(mu);
    endManualLocked();
  }
  log::Print("resumed public-good compute / 繼續共用運算");
  nudge();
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
  return Inspection{m, inflight, holdingManualLocked(), manualPaused};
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
std::string Session::ActiveProvider() const { return state_ ? state_->ActiveProvider() : ""; }
Inspection Session::Inspect() const { return state_ ? state_->Inspect() : Inspection{}; }
void Session::Close() const {
  if (state_) state_->Close();
}

}  // namespace zent::fah
