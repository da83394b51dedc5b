// The preemption session: its machine, the one-at-a-time controller calls,
// the watch task (stepped tick by tick), slots and the owner's manual pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "fah/session.h"
#include "publicgood/switcher.h"
#include "support/eventually.h"
#include "support/stepclock.h"
#include "support/support.h"

namespace zent::fah {
namespace {

using namespace std::chrono_literals;

constexpr auto kPauseNotice = "已暫停醫學研究，先完成付費任務。 / Paused medical research to run the paid task.";
constexpr auto kResumeNotice =
    "付費任務結束，閒置顯卡繼續醫學研究。 / Paid task finished. The idle GPU is back on medical research.";
constexpr auto kPlatformNotice =
    "平台時段：可以接付費任務。挖礦繼續進入你的地址。 / Platform slot: paid jobs are accepted. Mining continues to "
    "your address.";
constexpr auto kOwnerNotice =
    "機主時段：不接付費任務。挖礦繼續進入你的地址，礦池不變。醫學研究暫停。 / Owner slot: no paid jobs. Mining "
    "continues to your address on the same pool. Medical research is paused.";
constexpr auto kManualResumed = "resumed public-good compute / 繼續共用運算";

using testing::Eventually;
using testing::StepClock;

// The machine has settled in `phase` with no call running.
bool Settles(const Session& s, Phase phase) {
  return Eventually([&] {
    auto i = s.Inspect();
    return i.machine.phase == phase && !i.inflight;
  });
}

// Delivers one tick per Fire and returns once the watch task has handled it
// and waits for the next one.
class StepTicker final : public std::enable_shared_from_this<StepTicker> {
 public:
  // The wait to hand to the session; it keeps this ticker alive as long as
  // the session's watch task may wait on it (a test may swap the ticker
  // before it closes the session that uses the old one).
  TickFunc Func() {
    return [self = shared_from_this()](const Context& ctx) { return self->Wait(ctx); };
  }

  bool Wait(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return fired_ > taken_ || ctx.Done(); });
    waiting_ = false;
    if (fired_ > taken_) {
      ++taken_;
      return true;
    }
    stopped_ = true;
    cv_.notify_all();
    return false;
  }

  void Fire() {
    std::unique_lock lock(mu_);
    ++fired_;
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(lock, 2s, [&] { return stopped_ || (taken_ >= fired_ && waiting_); }));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t fired_ = 0, taken_ = 0;
  bool waiting_ = false, stopped_ = false;
};

// A controller whose Pause and Resume succeed, fail, or hold until released
// (or until their context ends), as the test says; it records every call.
// Stands for a switcher whose miner is at work.
class FakeController final : public Controller,
                             public Rotator,
                             public SlotApplier,
                             public Ider,
                             public publicgood::MinerWatch {
 public:
  enum class Mode { Succeed, Fail, Block };

  bool MinerOn() const override { return true; }

  Error Pause(const Context& ctx) override { return call("pause", ctx); }
  Error Resume(const Context& ctx) override { return call("resume", ctx); }
  Error Tick(const Context& ctx) override {
    record("tick");
    finish("tick", ctx);
    return {};
  }
  Error ApplySlot(const Context& ctx, bool platform) override {
    std::string name = platform ? "slot:platform" : "slot:owner";
    record(name);
    std::function<void(const Context&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = slotHook_;
    }
    if (hook) hook(ctx);
    finish(name, ctx);
    return {};
  }
  // Runs in every ApplySlot call, before it returns.
  void OnSlot(std::function<void(const Context&)> hook) {
    std::lock_guard lock(mu_);
    slotHook_ = std::move(hook);
  }
  // Waits (at most `limit`) until a `kind` call has returned or `ctx` ends.
  void WaitReturnedOrDone(const std::string& kind, const Context& ctx, Duration limit) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return ctx.Done() || returned_[kind] > 0; });
  }
  // Calls in the order they returned; a call whose context had ended by then
  // is marked ":cancelled" (it took no effect).
  std::vector<std::string> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  // The most calls that ever ran at the same time.
  int MaxOverlap() {
    std::lock_guard lock(mu_);
    return maxOverlap_;
  }
  std::string ActiveID() const override { return "fah"; }

  void Set(const std::string& kind, Mode m) {
    std::lock_guard lock(mu_);
    modes_[kind] = m;
    cv_.notify_all();
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return counts_[name];
  }
  bool WaitCount(const std::string& name, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 2s, [&] { return counts_[name] >= n; });
  }
  // Calls that ended, and how the last one ended.
  int Returned(const std::string& kind) {
    std::lock_guard lock(mu_);
    return returned_[kind];
  }
  Error LastError(const std::string& kind) {
    std::lock_guard lock(mu_);
    return lastErr_[kind];
  }

 private:
  void record(const std::string& name) {
    std::lock_guard lock(mu_);
    ++counts_[name];
    maxOverlap_ = std::max(maxOverlap_, ++running_);
    cv_.notify_all();
  }
  void finish(const std::string& name, const Context& ctx) {
    std::lock_guard lock(mu_);
    finishLocked(name, ctx);
  }
  void finishLocked(const std::string& name, const Context& ctx) {
    --running_;
    order_.push_back(ctx.Done() ? name + ":cancelled" : name);
    cv_.notify_all();
  }
  Error call(const std::string& kind, const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++counts_[kind];
    maxOverlap_ = std::max(maxOverlap_, ++running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return modes_[kind] != Mode::Block || ctx.Done(); });
    Error err;
    if (ctx.Done()) {
      err = ctx.Err();
    } else if (modes_[kind] == Mode::Fail) {
      err = Error::New(kind + " failed");
    }
    ++returned_[kind];
    lastErr_[kind] = err;
    finishLocked(kind, ctx);
    return err;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Mode> modes_;
  std::map<std::string, int> counts_, returned_;
  std::map<std::string, Error> lastErr_;
  std::function<void(const Context&)> slotHook_;
  std::vector<std::string> order_;
  int running_ = 0, maxOverlap_ = 0;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(3s); }
  void TearDown() override {
    ctrl->Set("pause", FakeController::Mode::Succeed);
    ctrl->Set("resume", FakeController::Mode::Succeed);
    s.Close();
  }
  void Start(Duration callTimeout) {
    s.Close();
    s = NewSession(Background(), ctrl, SessionOptions{clock.Func(), ticker->Func(), callTimeout});
  }

  int LogCount(const std::string& line) {
    auto lines = logs.Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  bool Settles(Phase phase) { return fah::Settles(s, phase); }

  testing::LogCapture logs;
  StepClock clock;
  std::shared_ptr<StepTicker> ticker = std::make_shared<StepTicker>();
  std::shared_ptr<FakeController> ctrl = std::make_shared<FakeController>();
  Session s;
};

using Mode = FakeController::Mode;

TEST(Machine, TransitionTable) {
  enum Event { Begin, End, PauseOk, ResumeOk, ManualEnd };
  struct Case {
    Phase phase;
    int paid;
    Event event;
    Phase wantPhase;
    int wantPaid;
    Action wantAction;
  } cases[] = {
      {PhaseIdle, 0, Begin, PhasePausing, 1, ActionPause},
      {PhaseResuming, 0, Begin, PhasePausing, 1, ActionPause},
      {PhasePausing, 1, Begin, PhasePausing, 2, ActionNone},
      {PhasePaid, 1, Begin, PhasePaid, 2, ActionNone},
      {PhasePaid, 1, End, PhaseResuming, 0, ActionResume},
      {PhasePausing, 1, End, PhasePausing, 0, ActionNone},
      {PhasePaid, 2, End, PhasePaid, 1, ActionNone},
      {PhaseIdle, 0, End, PhaseIdle, 0, ActionNone},
      {PhasePausing, 1, PauseOk, PhasePaid, 1, ActionNone},
      {PhasePausing, 0, PauseOk, PhaseResuming, 0, ActionResume},
      {PhaseIdle, 0, PauseOk, PhaseIdle, 0, ActionNone},
      {PhaseResuming, 0, ResumeOk, PhaseIdle, 0, ActionNone},
      {PhaseResuming, 1, ResumeOk, PhasePausing, 1, ActionPause},
      {PhasePaid, 1, ResumeOk, PhasePaid, 1, ActionNone},
      {PhaseIdle, 0, ManualEnd, PhaseResuming, 0, ActionResume},
      {PhasePaid, 1, ManualEnd, PhasePaid, 1, ActionNone},
      {PhaseResuming, 0, ManualEnd, PhaseResuming, 0, ActionNone},
      {PhasePausing, 1, ManualEnd, PhasePausing, 1, ActionNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "phase " << c.phase << " paid " << c.paid << " event " << c.event);
    Machine m{c.phase, c.paid};
    Action got = ActionNone;
    switch (c.event) {
      case Begin: got = m.BeginPaid(); break;
      case End: got = m.EndPaid(); break;
      case PauseOk: got = m.PauseAck(); break;
      case ResumeOk: got = m.ResumeAck(); break;
      case ManualEnd: got = m.ManualEnded(); break;
    }
    EXPECT_EQ(got, c.wantAction);
    EXPECT_EQ(m.phase, c.wantPhase);
    EXPECT_EQ(m.paid, c.wantPaid);
  }
  EXPECT_EQ((Machine{PhasePausing, 0}.Needed()), ActionPause);
  EXPECT_EQ((Machine{PhaseResuming, 1}.Needed()), ActionResume);
  EXPECT_EQ((Machine{PhaseIdle, 0}.Needed()), ActionNone);
  EXPECT_EQ((Machine{PhasePaid, 1}.Needed()), ActionNone);
}

TEST_F(SessionTest, OverlappingHoldsGiveOneNoticeEach) {
  s.HoldPaid();
  s.HoldPaid();  // a second job at the same time
  ASSERT_TRUE(Settles(PhasePaid));
  s.ReleasePaid();
  EXPECT_TRUE(Settles(PhasePaid));
  EXPECT_EQ(ctrl->Count("resume"), 0);
  s.ReleasePaid();
  ASSERT_TRUE(Settles(PhaseIdle));
  EXPECT_EQ(ctrl->Count("pause"), 1);
  EXPECT_EQ(ctrl->Count("resume"), 1);
  EXPECT_EQ(LogCount(kPauseNotice), 1);
  EXPECT_EQ(LogCount(kResumeNotice), 1);
}

TEST_F(SessionTest, HoldAndReleaseInsideAnUnfinishedPause) {
  ctrl->Set("pause", Mode::Block);
  s.HoldPaid();
  ASSERT_TRUE(ctrl->WaitCount("pause", 1));
  s.ReleasePaid();  // returns although the pause call still runs
  EXPECT_EQ(ctrl->Count("resume"), 0);
  ctrl->Set("pause", Mode::Succeed);
  ASSERT_TRUE(ctrl->WaitCount("resume", 1));
  EXPECT_TRUE(Settles(PhaseIdle));
  EXPECT_EQ(LogCount(kPauseNotice), 1);
  EXPECT_EQ(LogCount(kResumeNotice), 0);  // the release itself needed no call
}

TEST_F(SessionTest, HoldDuringAResumeCallPausesAfterIt) {
  s.HoldPaid();
  ASSERT_TRUE(Settles(PhasePaid));
  ctrl->Set("resume", Mode::Block);
  s.ReleasePaid();
  ASSERT_TRUE(ctrl->WaitCount("resume", 1));
  s.HoldPaid();  // cuts the resume short; the pause follows it
  EXPECT_EQ(LogCount(kPauseNotice), 2);
  ASSERT_TRUE(ctrl->WaitCount("pause", 2));
  EXPECT_TRUE(Settles(PhasePaid));
  EXPECT_EQ(ctrl->Order(), (std::vector<std::string>{"pause", "resume:cancelled", "pause"}));
  EXPECT_EQ(ctrl->MaxOverlap(), 1);
}

TEST_F(SessionTest, FailingPauseIsRetriedEachSecond) {
  ctrl->Set("pause", Mode::Fail);
  s.HoldPaid();
  for (int calls = 1; calls <= 3; ++calls) {
    ASSERT_TRUE(ctrl->WaitCount("pause", calls));
    ASSERT_TRUE(Settles(PhasePausing));
    ticker->Fire();
  }
  ASSERT_TRUE(ctrl->WaitCount("pause", 4));
  ASSERT_TRUE(Settles(PhasePausing));
  ctrl->Set("pause", Mode::Succeed);
  ticker->Fire();
  ASSERT_TRUE(Settles(PhasePaid));
  ticker->Fire();
  EXPECT_EQ(ctrl->Count("pause"), 5);
  EXPECT_EQ(LogCount(kPauseNotice), 1);
}

TEST_F(SessionTest, ControllerCallsTimeOut) {
  Start(50ms);
  ctrl->Set("pause", Mode::Block);
  s.HoldPaid();
  ASSERT_TRUE(Eventually([&] { return ctrl->Returned("pause") == 1; }));
  EXPECT_TRUE(Is(ctrl->LastError("pause"), ErrDeadlineExceeded));
  EXPECT_TRUE(Settles(PhasePausing));
}

TEST_F(SessionTest, PaidWorkHoldsOffRotationAndSlots) {
  ticker->Fire();
  EXPECT_EQ(ctrl->Count("tick"), 1);
  EXPECT_EQ(ctrl->Count("slot:platform"), 1);  // no slot reported yet: platform

  s.HoldPaid();
  ASSERT_TRUE(Settles(PhasePaid));
  s.SetPlatformSlot(false);  // recorded and logged, not applied
  ticker->Fire();
  ticker->Fire();
  EXPECT_EQ(ctrl->Count("tick"), 1);
  EXPECT_EQ(ctrl->Count("slot:owner"), 0);
  EXPECT_EQ(LogCount(kOwnerNotice), 1);

  s.ReleasePaid();
  ASSERT_TRUE(Settles(PhaseIdle));
  ticker->Fire();
  EXPECT_EQ(ctrl->Count("tick"), 2);
  EXPECT_EQ(ctrl->Count("slot:owner"), 1);
}

TEST_F(SessionTest, SlotNoticeOnChangeOnlyAndAppliedOnEveryReport) {
  for (int i = 0; i < 3; ++i) s.SetPlatformSlot(true);
  s.SetPlatformSlot(false);
  s.SetPlatformSlot(false);
  EXPECT_EQ(LogCount(kPlatformNotice), 1);
  EXPECT_EQ(LogCount(kOwnerNotice), 1);
  EXPECT_EQ(ctrl->Count("slot:platform"), 3);
  EXPECT_EQ(ctrl->Count("slot:owner"), 2);
}

TEST_F(SessionTest, PauseForZeroIsOneHourAndHoldsEverythingElse) {
  s.PauseFor(0s);
  EXPECT_EQ(LogCount("paused public-good compute for 1h0m0s / 暫停共用運算 1h0m0s"), 1);
  EXPECT_EQ(ctrl->Count("pause"), 1);  // from the caller's task, before PauseFor returns
  EXPECT_TRUE(s.Inspect().manualPaused);

  s.SetPlatformSlot(false);
  EXPECT_EQ(LogCount(kOwnerNotice), 1);
  clock.Advance(60min - 1s);
  ticker->Fire();
  EXPECT_EQ(ctrl->Count("tick") + ctrl->Count("slot:owner") + ctrl->Count("resume"), 0);
  EXPECT_EQ(ctrl->Count("pause"), 1);  // already paused: not again

  // The hour is over: no line; the idle work comes back, and the slot is
  // applied on that second or, should the resume still run then, the next.
  clock.Advance(1s);
  ticker->Fire();
  ASSERT_TRUE(Settles(PhaseIdle));
  EXPECT_EQ(ctrl->Count("resume"), 1);
  ticker->Fire();
  EXPECT_GE(ctrl->Count("slot:owner"), 1);
  EXPECT_EQ(LogCount(kManualResumed), 0);
}

TEST_F(SessionTest, FailingManualPauseIsRetriedEachSecond) {
  ctrl->Set("pause", Mode::Fail);
  s.PauseFor(10min);
  ticker->Fire();
  ticker->Fire();
  EXPECT_EQ(ctrl->Count("pause"), 3);
  ctrl->Set("pause", Mode::Succeed);
  ticker->Fire();
  ticker->Fire();
  EXPECT_EQ(ctrl->Count("pause"), 4);
  EXPECT_TRUE(s.Inspect().manualPaused);
  EXPECT_EQ(ctrl->Count("tick"), 0);
}

TEST_F(SessionTest, ResumeManualBringsTheIdleWorkBack) {
  s.PauseFor(1h);
  s.ResumeManual();
  EXPECT_EQ(LogCount(kManualResumed), 1);
  ASSERT_TRUE(ctrl->WaitCount("resume", 1));
  EXPECT_TRUE(Settles(PhaseIdle));
  EXPECT_FALSE(s.Inspect().manual);
  ticker->Fire();
  EXPECT_EQ(ctrl->Count("tick"), 1);
}

TEST_F(SessionTest, ResumeManualWithoutAPauseOnlyLogs) {
  s.ResumeManual();
  EXPECT_EQ(LogCount(kManualResumed), 1);
  ticker->Fire();
  EXPECT_EQ(ctrl->Count("resume"), 0);
  EXPECT_EQ(ctrl->Count("pause"), 0);
}

// The owner's own programs on the GPU hold idle work paused like a manual
// pause with no end of its own: nothing that ends meanwhile (a paid hold, a
// manual pause, an owner slot) brings idle work back before owner use ends.
TEST_F(SessionTest, OwnerUseHoldsIdleWorkUntilItEnds) {
  s.SetOwnerUse(true);
  EXPECT_EQ(ctrl->Count("pause"), 1);  // before SetOwnerUse returns
  EXPECT_TRUE(s.Inspect().ownerPaused);
  s.SetOwnerUse(true);  // the same state again changes nothing
  EXPECT_EQ(ctrl->Count("pause"), 1);

  // Paid work still comes and goes; its end resumes nothing.
  s.HoldPaid();
  ASSERT_TRUE(Settles(PhasePaid));
  s.ReleasePaid();
  // A manual pause that runs out, and the slot changing both ways.
  s.PauseFor(1min);
  s.SetPlatformSlot(false);
  s.SetPlatformSlot(true);
  clock.Advance(2min);
  for (int i = 0; i < 3; ++i) ticker->Fire();
  EXPECT_FALSE(s.Inspect().manual);
  EXPECT_EQ(ctrl->Count("resume") + ctrl->Count("tick") + ctrl->Count("slot:owner") + ctrl->Count("slot:platform"),
            0);

  s.SetOwnerUse(false);
  ASSERT_TRUE(ctrl->WaitCount("resume", 1));
  ASSERT_TRUE(Settles(PhaseIdle));
  ticker->Fire();
  EXPECT_EQ(ctrl->Count("tick"), 1);
  EXPECT_EQ(ctrl->Count("resume"), 1);
  EXPECT_FALSE(s.Inspect().ownerUse);
}

TEST_F(SessionTest, OwnerUseThatEndsDuringAManualPauseLeavesItToThePause) {
  s.PauseFor(10min);
  s.SetOwnerUse(true);
  s.SetOwnerUse(false);
  for (int i = 0; i < 2; ++i) ticker->Fire();
  EXPECT_EQ(ctrl->Count("resume"), 0);
  EXPECT_TRUE(s.Inspect().manual);
  clock.Advance(10min);
  ticker->Fire();
  ASSERT_TRUE(ctrl->WaitCount("resume", 1));
  EXPECT_TRUE(Settles(PhaseIdle));
}

TEST_F(SessionTest, AFailedPauseForOwnerUseIsRetriedEachSecond) {
  ctrl->Set("pause", Mode::Fail);
  s.SetOwnerUse(true);
  ticker->Fire();
  EXPECT_EQ(ctrl->Count("pause"), 2);
  EXPECT_FALSE(s.Inspect().ownerPaused);
  ctrl->Set("pause", Mode::Succeed);
  ticker->Fire();
  ticker->Fire();
  EXPECT_EQ(ctrl->Count("pause"), 3);
  EXPECT_TRUE(s.Inspect().ownerPaused);
  EXPECT_EQ(ctrl->Count("tick"), 0);
}

TEST_F(SessionTest, PaidReleaseDuringAManualPauseKeepsTheProvidersPaused) {
  s.PauseFor(1h);
  s.HoldPaid();
  ASSERT_TRUE(Settles(PhasePaid));
  s.ReleasePaid();
  for (int i = 0; i < 3; ++i) ticker->Fire();
  EXPECT_EQ(ctrl->Count("resume"), 0);
  EXPECT_EQ(s.Inspect().machine.phase, PhaseResuming);

  s.ResumeManual();
  ASSERT_TRUE(Settles(PhaseIdle));
  EXPECT_EQ(ctrl->Count("resume"), 1);
}

// A slot step decided while the GPU was idle, and a paid hold that arrives
// before the step has acted: the step is cancelled, or (when it cannot be)
// the pause waits for it, so the pause is always the last word.
TEST_F(SessionTest, AHoldDuringASlotStepHasTheLastWord) {
  for (bool stepHonoursCancel : {true, false}) {
    SCOPED_TRACE(stepHonoursCancel ? "step honours its cancel" : "step ignores its cancel");
    ctrl = std::make_shared<FakeController>();
    ticker = std::make_shared<StepTicker>();
    Start(3s);
    bool once = true;
    ctrl->OnSlot([&](const Context& ctx) {
      if (!std::exchange(once, false)) return;
      s.HoldPaid();
      // Gives the pause every chance to overtake the step.
      auto [stepCtx, release] = stepHonoursCancel ? std::pair{ctx, CancelFunc([] {})} : WithCancel(Background());
      ctrl->WaitReturnedOrDone("pause", stepCtx, stepHonoursCancel ? 2s : 200ms);
      release();
    });
    ticker->Fire();
    ASSERT_TRUE(Settles(PhasePaid));
    auto order = ctrl->Order();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), "pause");
    EXPECT_EQ(ctrl->MaxOverlap(), 1);
    ticker->Fire();  // the hold stands: no step
    EXPECT_EQ(ctrl->Order().back(), "pause");
    s.ReleasePaid();
    ASSERT_TRUE(Settles(PhaseIdle));
  }
}

// The owner's pause while the machine's resume runs: the resume is cut short,
// the two never run at once, and the pause lands last and holds.
TEST_F(SessionTest, ManualPauseDuringAResumeTakesItsTurn) {
  s.HoldPaid();
  ASSERT_TRUE(Settles(PhasePaid));
  ctrl->Set("resume", Mode::Block);
  s.ReleasePaid();
  ASSERT_TRUE(ctrl->WaitCount("resume", 1));
  s.PauseFor(1h);
  EXPECT_EQ(ctrl->MaxOverlap(), 1);
  EXPECT_EQ(ctrl->Order(), (std::vector<std::string>{"pause", "resume:cancelled", "pause"}));
  EXPECT_TRUE(s.Inspect().manualPaused);
  ctrl->Set("resume", Mode::Succeed);
  for (int i = 0; i < 3; ++i) ticker->Fire();
  EXPECT_EQ(ctrl->Order().back(), "pause");
  s.ResumeManual();
  ASSERT_TRUE(Settles(PhaseIdle));
  EXPECT_EQ(ctrl->Order().back(), "resume");
}

TEST_F(SessionTest, CloseEndsACallThatWaitsForItsContext) {
  Start(1h);
  ctrl->Set("pause", Mode::Block);
  s.HoldPaid();
  ASSERT_TRUE(ctrl->WaitCount("pause", 1));
  s.Close();
  EXPECT_TRUE(Is(ctrl->LastError("pause"), ErrCanceled));
  s.HoldPaid();  // a closed session starts no more calls
  s.ReleasePaid();
  EXPECT_EQ(ctrl->Count("pause"), 1);
}

TEST_F(SessionTest, NoCallsOnceTheWorkersContextEnded) {
  auto [ctx, cancel] = WithCancel(Background());
  s.Close();
  s = NewSession(ctx, ctrl, SessionOptions{clock.Func(), ticker->Func(), 3s});
  cancel();
  s.HoldPaid();
  s.ReleasePaid();
  s.Close();
  EXPECT_EQ(ctrl->Count("pause") + ctrl->Count("resume"), 0);
}

TEST(SessionAbsent, EveryOperationDoesNothing) {
  Session s;
  s.HoldPaid();
  s.ReleasePaid();
  s.SetPlatformSlot(false);
  s.PauseFor(1s);
  s.ResumeManual();
  s.Close();
  EXPECT_EQ(s.ActiveProvider(), "");
}

// Without a controller (idle compute off, or an absent switcher) holds still
// move the machine and log, and nothing is called. No watch task runs: the
// idle worker must not wake each second for nothing.
TEST(SessionWithoutController, HoldsMoveTheMachineOnly) {
  testing::LogCapture logs;
  for (auto ctrl : {std::shared_ptr<Controller>{}, std::shared_ptr<Controller>(std::shared_ptr<publicgood::Switcher>{})}) {
    auto waits = std::make_shared<std::atomic<int>>(0);
    TickFunc counting = [waits](const Context& ctx) {
      ++*waits;
      return !ctx.WaitUntil(Clock::now() + 10ms);
    };
    auto s = NewSession(Background(), ctrl, SessionOptions{.now = nullptr, .tick = counting});
    s.HoldPaid();
    EXPECT_EQ(s.Inspect().machine.phase, PhasePausing);
    s.ReleasePaid();
    s.PauseFor(1h);
    EXPECT_TRUE(s.Inspect().manual);
    s.ResumeManual();
    EXPECT_FALSE(s.Inspect().manual);
    EXPECT_EQ(s.ActiveProvider(), "");
    EXPECT_FALSE(s.Inspect().inflight);
    s.Close();
    EXPECT_EQ(waits->load(), 0);
  }
  EXPECT_TRUE(logs.Contains(kPauseNotice));
}

// The session around a real switcher and two providers that record calls.
class SessionWithSwitcher : public ::testing::Test {
 protected:
  struct Recorder final : publicgood::Provider {
    explicit Recorder(std::string id) : id(std::move(id)) {}
    std::string ID() const override { return id; }
    Error Pause(const Context&) override { return add("pause"); }
    Error Resume(const Context&) override { return add("resume"); }
    Error add(const std::string& what) {
      std::lock_guard lock(mu);
      calls.push_back(what);
      return {};
    }
    std::vector<std::string> Take() {
      std::lock_guard lock(mu);
      return std::exchange(calls, {});
    }
    std::string id;
    std::mutex mu;
    std::vector<std::string> calls;
  };
  using Calls = std::vector<std::string>;

  void TearDown() override { s.Close(); }
  bool Settles(Phase phase) { return fah::Settles(s, phase); }

  testing::LogCapture logs;
  StepClock clock;
  std::shared_ptr<Recorder> miner = std::make_shared<Recorder>("zent-mining");
  std::shared_ptr<Recorder> fah = std::make_shared<Recorder>("fah");
  std::shared_ptr<StepTicker> ticker = std::make_shared<StepTicker>();
  Session s = NewSession(Background(), publicgood::NewSwitcher("priority", 1h, {miner, fah}, clock.Func()),
                         SessionOptions{clock.Func(), ticker->Func(), 3s});
};

TEST_F(SessionWithSwitcher, PaidWorkPausesAndResumesTheProviders) {
  EXPECT_EQ(s.ActiveProvider(), "zent-mining");
  s.HoldPaid();
  ASSERT_TRUE(Settles(PhasePaid));
  s.ReleasePaid();
  ASSERT_TRUE(Settles(PhaseIdle));
  EXPECT_EQ(miner->Take(), (Calls{"pause", "resume"}));
  EXPECT_EQ(fah->Take(), (Calls{"pause", "pause"}));
  // The tick knows the active provider runs and adds nothing (it would pause
  // Folding@home again); the platform slot rule keeps the miner going.
  ticker->Fire();
  EXPECT_EQ(fah->Take(), Calls{});
  EXPECT_EQ(miner->Take(), (Calls{"resume"}));
}

TEST_F(SessionWithSwitcher, TheEndOfAManualPauseBringsTheMinerBack) {
  s.PauseFor(1h);
  EXPECT_EQ(miner->Take(), (Calls{"pause"}));
  clock.Advance(1h);
  ticker->Fire();
  ASSERT_TRUE(Settles(PhaseIdle));
  // The session's resume, and the slot rule's when it ran after it.
  auto minerCalls = miner->Take();
  ASSERT_FALSE(minerCalls.empty());
  EXPECT_EQ(std::count(minerCalls.begin(), minerCalls.end(), "resume"), std::ssize(minerCalls));
  EXPECT_EQ(fah->Take(), (Calls{"pause", "pause"}));
}

// In an owner slot the end of a manual pause brings back the miner and
// leaves Folding@home paused.
TEST_F(SessionWithSwitcher, ManualPauseInAnOwnerSlotEndsWithTheMinerOnly) {
  s.SetPlatformSlot(false);
  s.PauseFor(10min);
  s.ResumeManual();
  ASSERT_TRUE(Settles(PhaseIdle));
  for (int i = 0; i < 3; ++i) ticker->Fire();
  auto fahCalls = fah->Take();
  EXPECT_EQ(std::count(fahCalls.begin(), fahCalls.end(), "resume"), 0);
  auto minerCalls = miner->Take();
  ASSERT_FALSE(minerCalls.empty());
  EXPECT_EQ(minerCalls.back(), "resume");
}

// The slot notices promise mining only while a miner is there to mine: not
// with mining off, and not with idle compute off altogether.
TEST(SessionSlotNotices, PromiseMiningOnlyWithAMiner) {
  const std::string platformPlain = "平台時段：可以接付費任務。 / Platform slot: paid jobs are accepted.";
  const std::string ownerPlain = "機主時段：不接付費任務。醫學研究暫停。 / Owner slot: no paid jobs. Medical research is paused.";
  struct Provider final : publicgood::Provider {
    explicit Provider(std::string id) : id(std::move(id)) {}
    std::string ID() const override { return id; }
    Error Pause(const Context&) override { return {}; }
    Error Resume(const Context&) override { return {}; }
    std::string id;
  };
  auto miner = std::make_shared<Provider>("zent-mining");
  auto folder = std::make_shared<Provider>("fah");
  struct Case {
    std::string name;
    std::shared_ptr<Controller> ctrl;
    std::vector<std::string> want;
  } cases[] = {
      {"miner and folding", publicgood::NewSwitcher("priority", 1h, {miner, folder}), {kPlatformNotice, kOwnerNotice}},
      {"folding only", publicgood::NewSwitcher("priority", 1h, {folder}), {platformPlain, ownerPlain}},
      {"idle compute off", nullptr, {platformPlain, ownerPlain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto ticker = std::make_shared<StepTicker>();
    auto s = NewSession(Background(), c.ctrl, SessionOptions{.now = nullptr, .tick = ticker->Func()});
    s.SetPlatformSlot(true);
    s.SetPlatformSlot(false);
    EXPECT_EQ(logs.Lines(), c.want);
    s.Close();
  }
}

}  // namespace
}  // namespace zent::fah
