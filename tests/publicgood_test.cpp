// The public-good switcher against scripted providers and a stepped clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "publicgood/switcher.h"
#include "base/text.h"
#include "support/stepclock.h"
#include "support/support.h"

namespace zent::publicgood {
namespace {

using namespace std::chrono_literals;

using testing::StepClock;

// Every provider call of one test, in order: "fah:pause", "zent-mining:ensure:owner".
class CallLog {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  int Count(const std::string& s) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), s));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A provider without the optional operations (as Folding@home is).
class FakeProvider : public Provider {
 public:
  FakeProvider(std::string id, CallLog& log) : id_(std::move(id)), log_(log) {}
  std::string ID() const override { return id_; }
  Error Pause(const Context&) override {
    log_.Add(id_ + ":pause");
    std::lock_guard lock(mu_);
    running_ = false;
    ++pauses_;
    cv_.notify_all();
    return {};
  }
  Error Resume(const Context&) override {
    log_.Add(id_ + ":resume");
    return start();
  }
  // Whether the last call that took effect left the provider running.
  bool Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  // Waits at most `limit` for a Pause call.
  void WaitPauseFor(Duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return pauses_ > 0; });
  }

  void FailResume(bool f) {
    std::lock_guard lock(mu_);
    failResume_ = f;
  }
  void BlockResume(bool b) {
    {
      std::lock_guard lock(mu_);
      blockResume_ = b;
      resumeEntered_ = false;
    }
    cv_.notify_all();
  }
  void WaitResumeEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return resumeEntered_; });
  }

 protected:
  std::string id_;
  CallLog& log_;
  // A start (Resume, or the miner's slot start) that can be held, as a slow
  // provider is; it takes effect when it returns.
  Error start() {
    std::unique_lock lock(mu_);
    resumeEntered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !blockResume_; });
    if (failResume_) return Error::New("resume failed");
    running_ = true;
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool failResume_ = false;
  bool blockResume_ = false;
  bool resumeEntered_ = false;
  bool running_ = false;
  int pauses_ = 0;
};

// A provider with the optional failure test and slot start (as the miner is).
class FakeMiner final : public FakeProvider, public Failable, public SlotRunner {
 public:
  explicit FakeMiner(CallLog& log) : FakeProvider("zent-mining", log) {}
  bool Failed() const override { return failed_; }
  void Retry() override {
    log_.Add(id_ + ":retry");
    failed_ = false;
  }
  Error EnsureRunning(std::string_view slot) override {
    log_.Add(id_ + ":ensure:" + std::string(slot));
    return start();
  }
  std::atomic<bool> failed_{false};
};

struct Fixture {
  CallLog log;
  StepClock clock;
  std::shared_ptr<FakeMiner> miner = std::make_shared<FakeMiner>(log);
  std::shared_ptr<FakeProvider> fah = std::make_shared<FakeProvider>("fah", log);
  Context ctx;

  std::shared_ptr<Switcher> Make(std::string_view mode, Switcher::ProviderList list, Duration every = 60min,
                                 SlotFunc inPlatformSlot = {}) {
    return NewSwitcher(mode, every, std::move(list), clock.Func(), std::move(inPlatformSlot));
  }
  std::shared_ptr<Switcher> MinerThenFAH(std::string_view mode = "priority") { return Make(mode, {miner, fah}); }
};

using Calls = std::vector<std::string>;

TEST(Switcher, NoProvidersDoesNothing) {
  Fixture f;
  auto sw = f.Make("priority", {nullptr});
  Context ctx;
  EXPECT_EQ(sw->ActiveID(), "");
  EXPECT_FALSE(sw->Pause(ctx));
  EXPECT_FALSE(sw->Resume(ctx));
  EXPECT_FALSE(sw->Tick(ctx));
  EXPECT_FALSE(sw->ApplySlot(ctx, false));
  EXPECT_FALSE(sw->ApplySlot(ctx, true));
}

TEST(Switcher, ModeAndPeriod) {
  struct Case {
    std::string_view mode;
    Duration every;
    std::string wantMode;
    Duration wantEvery;
  } cases[] = {
      {"rotation", 30min, "rotation", 30min},
      {" Rotate ", 30min, "rotation", 30min},
      {"priority", 0min, "priority", 60min},
      {"", -5min, "priority", 60min},
      {"round-robin", 1s, "priority", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode));
    Fixture f;
    auto sw = f.Make(c.mode, {}, c.every);
    EXPECT_EQ(sw->Mode(), c.wantMode);
    EXPECT_EQ(sw->Every(), c.wantEvery);
  }
}

TEST(Switcher, FirstTickResumesActiveAndPausesOthersOnce) {
  Fixture f;
  auto sw = f.MinerThenFAH();
  EXPECT_EQ(sw->ActiveID(), "zent-mining");
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(f.log.Take(), (Calls{"fah:pause", "zent-mining:resume"}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(f.log.Take(), Calls{});
}

TEST(Switcher, FailedResumeIsRetriedOnTheNextTick) {
  Fixture f;
  auto sw = f.Make("priority", {f.fah});
  f.fah->FailResume(true);
  EXPECT_EQ(sw->Tick(f.ctx).Message(), "resume failed");
  EXPECT_EQ(sw->Tick(f.ctx).Message(), "resume failed");
  f.fah->FailResume(false);
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(f.log.Count("fah:resume"), 3);
}

// A failed active miner hands over to Folding@home on the idle tick, and
// on the resume after paid work: the session resumes the switcher until
// that succeeds and steps it only once it has, so a resume that kept asking
// the failed miner would never hand over.
TEST(Switcher, FailedMinerHandsOverToFoldingAndNeverMovesBack) {
  struct Case {
    std::string name;
    bool paused;  // paid work paused the switcher first
    std::function<Error(Switcher&, const Context&)> step;
  } cases[] = {
      {"tick", false, [](Switcher& sw, const Context& ctx) { return sw.Tick(ctx); }},
      {"resume after paid work", true, [](Switcher& sw, const Context& ctx) { return sw.Resume(ctx); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto sw = f.MinerThenFAH();
    ASSERT_FALSE(sw->Tick(f.ctx));
    if (c.paused) ASSERT_FALSE(sw->Pause(f.ctx));
    f.log.Take();

    f.miner->failed_ = true;
    EXPECT_FALSE(c.step(*sw, f.ctx));
    EXPECT_EQ(sw->ActiveID(), "fah");
    EXPECT_EQ(f.log.Take(), (Calls{"zent-mining:pause", "fah:resume"}));
    EXPECT_TRUE(f.fah->Running());

    // Retried and healthy again: the slot rule keeps the miner running while
    // Folding@home stays the active provider.
    f.miner->failed_ = false;
    f.clock.Advance(5h);
    EXPECT_FALSE(sw->Tick(f.ctx));
    EXPECT_FALSE(sw->ApplySlot(f.ctx, true));
    EXPECT_EQ(sw->ActiveID(), "fah");
    EXPECT_EQ(f.log.Take(), (Calls{"zent-mining:ensure:platform"}));
  }
}

// With every provider failed nothing is called, a resume succeeds with the
// providers left as they are (so the session does not retry it for ever),
// and the log says once that idle work is off. A provider that is retried
// is resumed by the next tick.
TEST(Switcher, EveryProviderFailedLeavesEverythingAlone) {
  testing::LogCapture logs;
  Fixture f;
  auto failedFah = std::make_shared<FakeMiner>(f.log);  // a second failable provider
  auto sw = f.Make("priority", {f.miner, failedFah});
  f.miner->failed_ = true;
  failedFah->failed_ = true;
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_FALSE(sw->Resume(f.ctx));
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(sw->ActiveID(), "zent-mining");
  EXPECT_EQ(f.log.Take(), Calls{});
  // Once, beside each provider's own line about its retry.
  auto offLines = [&] {
    auto lines = logs.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("idle work is off: "); });
  };
  EXPECT_EQ(offLines(), 1);
  EXPECT_TRUE(logs.Contains("idle work is off: every idle provider has failed (zent-mining, zent-mining) / "
                            "閒置工作已停止：所有閒置方案都已失敗（zent-mining, zent-mining）"));

  f.miner->failed_ = false;
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(f.log.Take(), (Calls{"zent-mining:pause", "zent-mining:resume"}));
  // Failing again is news again.
  f.miner->failed_ = true;
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(offLines(), 2);
}

// What the slot notices may promise: a miner that is there and has not
// given up.
TEST(Switcher, MinerOnOnlyWithAHealthyMiner) {
  Fixture f;
  EXPECT_TRUE(f.MinerThenFAH()->MinerOn());
  EXPECT_FALSE(f.Make("priority", {f.fah})->MinerOn());
  f.miner->failed_ = true;
  EXPECT_FALSE(f.MinerThenFAH()->MinerOn());
}

TEST(Switcher, RotationAlternatesEveryPeriod) {
  Fixture f;
  auto sw = f.MinerThenFAH("rotation");
  ASSERT_FALSE(sw->Tick(f.ctx));
  f.log.Take();

  f.clock.Advance(60min - 1s);
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(sw->ActiveID(), "zent-mining");
  f.clock.Advance(1s);
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(sw->ActiveID(), "fah");
  EXPECT_EQ(f.log.Take(), (Calls{"zent-mining:pause", "fah:resume"}));

  f.clock.Advance(30min);
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(sw->ActiveID(), "fah");
  f.clock.Advance(30min);
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(sw->ActiveID(), "zent-mining");
  EXPECT_EQ(f.log.Take(), (Calls{"fah:pause", "zent-mining:resume"}));
}

TEST(Switcher, PriorityModeDoesNotRotate) {
  Fixture f;
  auto sw = f.MinerThenFAH("priority");
  ASSERT_FALSE(sw->Tick(f.ctx));
  f.clock.Advance(10h);
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(sw->ActiveID(), "zent-mining");
}

TEST(Switcher, OwnerSlotPausesFoldingOncePerChange) {
  Fixture f;
  auto sw = f.MinerThenFAH();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sw->ApplySlot(f.ctx, false));
  EXPECT_EQ(f.log.Take(), (Calls{"fah:pause", "zent-mining:ensure:owner", "zent-mining:ensure:owner",
                                 "zent-mining:ensure:owner"}));
  EXPECT_FALSE(sw->ApplySlot(f.ctx, true));
  EXPECT_FALSE(sw->ApplySlot(f.ctx, false));
  EXPECT_EQ(f.log.Take(), (Calls{"zent-mining:ensure:platform", "fah:pause", "zent-mining:ensure:owner"}));
}

TEST(Switcher, SlotsWithoutAHealthyMiner) {
  Fixture f;
  auto sw = f.Make("priority", {f.fah});
  // Platform slot: the tick's step, which resumes the active provider.
  EXPECT_FALSE(sw->ApplySlot(f.ctx, true));
  EXPECT_EQ(f.log.Take(), (Calls{"fah:resume"}));
  // Owner slot: Folding@home paused, nothing else.
  EXPECT_FALSE(sw->ApplySlot(f.ctx, false));
  EXPECT_FALSE(sw->ApplySlot(f.ctx, false));
  EXPECT_EQ(f.log.Take(), (Calls{"fah:pause"}));
}

// Pausing forgets that the active provider runs, so the next tick brings it
// back instead of waiting for a hand-over or rotation.
TEST(Switcher, TickResumesTheActiveProviderAfterAPause) {
  Fixture f;
  auto sw = f.MinerThenFAH();
  ASSERT_FALSE(sw->Tick(f.ctx));
  ASSERT_FALSE(sw->Pause(f.ctx));
  f.log.Take();
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(f.log.Take(), (Calls{"fah:pause", "zent-mining:resume"}));
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(f.log.Take(), Calls{});
}

// Folding@home active (the miner failed): an owner slot pauses it, keeps it
// paused while it lasts, and the first tick after it resumes it again.
TEST(Switcher, ActiveProviderRunsAgainAfterAnOwnerSlot) {
  Fixture f;
  auto sw = f.MinerThenFAH();
  f.miner->failed_ = true;
  ASSERT_FALSE(sw->Tick(f.ctx));
  ASSERT_EQ(sw->ActiveID(), "fah");
  f.log.Take();

  EXPECT_FALSE(sw->ApplySlot(f.ctx, false));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(f.log.Count("fah:resume"), 0);
  f.log.Take();

  EXPECT_FALSE(sw->ApplySlot(f.ctx, true));
  EXPECT_EQ(f.log.Count("fah:resume"), 1);  // through the platform slot's tick
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(f.log.Count("fah:resume"), 1);
}

// In an owner slot the switcher's resume (after paid work, after a manual
// pause, on a rotation) brings back the miner only.
TEST(Switcher, ResumeInAnOwnerSlotRunsTheMinerOnly) {
  Fixture f;
  auto sw = f.MinerThenFAH("rotation");
  ASSERT_FALSE(sw->ApplySlot(f.ctx, false));
  f.clock.Advance(60min);
  ASSERT_FALSE(sw->Tick(f.ctx));  // rotates to Folding@home
  EXPECT_EQ(sw->ActiveID(), "fah");
  f.log.Take();
  ASSERT_FALSE(sw->Pause(f.ctx));
  ASSERT_FALSE(sw->Resume(f.ctx));
  EXPECT_EQ(f.log.Take(), (Calls{"zent-mining:pause", "fah:pause", "fah:pause", "zent-mining:resume"}));
}

// Paid work that outlasts a platform slot: the owner slot has not been
// applied when the work ends, yet the resume follows the time-share and
// brings back the miner only, never Folding@home.
TEST(Switcher, ResumeFollowsTheTimeShareBeforeTheSlotIsApplied) {
  Fixture f;
  std::atomic<bool> platform{true};
  auto sw = f.Make("priority", {f.fah, f.miner}, 60min, [&] { return platform.load(); });
  ASSERT_FALSE(sw->ApplySlot(f.ctx, true));
  ASSERT_FALSE(sw->Tick(f.ctx));
  ASSERT_FALSE(sw->Pause(f.ctx));
  f.log.Take();

  platform = false;
  ASSERT_FALSE(sw->Resume(f.ctx));
  EXPECT_EQ(f.log.Take(), (Calls{"fah:pause", "zent-mining:resume"}));
  EXPECT_TRUE(f.miner->Running());
  EXPECT_FALSE(f.fah->Running());
  // The slot applied afterwards changes nothing for the miner.
  ASSERT_FALSE(sw->ApplySlot(f.ctx, false));
  ASSERT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(f.log.Count("fah:resume"), 0);
  EXPECT_TRUE(f.miner->Running());
}

// A pause that arrives while a tick's resume or a slot's miner start is in
// flight waits for it and lands last, so the provider ends paused; the next
// tick resumes it again. The switcher's lock is free meanwhile, so ActiveID
// answers at once.
TEST(Switcher, PauseDuringAStartLandsAfterIt) {
  struct Case {
    std::string name;
    std::function<Error(Switcher&, const Context&)> op;
    bool startsMiner;
  } cases[] = {
      {"tick", [](Switcher& sw, const Context& ctx) { return sw.Tick(ctx); }, false},
      {"owner slot", [](Switcher& sw, const Context& ctx) { return sw.ApplySlot(ctx, false); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto sw = c.startsMiner ? f.MinerThenFAH() : f.Make("priority", {f.fah});
    FakeProvider& slow = c.startsMiner ? static_cast<FakeProvider&>(*f.miner) : *f.fah;
    slow.BlockResume(true);
    std::thread op([&] { (void)c.op(*sw, f.ctx); });
    slow.WaitResumeEntered();
    EXPECT_EQ(sw->ActiveID(), c.startsMiner ? "zent-mining" : "fah");
    std::thread pause([&] { ASSERT_FALSE(sw->Pause(f.ctx)); });
    // Gives the pause every chance to overtake the start.
    slow.WaitPauseFor(200ms);
    slow.BlockResume(false);
    op.join();
    pause.join();
    EXPECT_FALSE(slow.Running());
    if (!c.startsMiner) {
      f.log.Take();
      EXPECT_FALSE(sw->Tick(f.ctx));
      EXPECT_EQ(f.log.Take(), (Calls{"fah:resume"}));
    }
  }
}

// A failed provider is tried again on its own: after an hour, then after
// waits that double with every retry that fails again, up to a day. One
// that then runs longer than its last wait has recovered: its next failure
// waits an hour again, as does one the owner retried.
TEST(Switcher, AFailedProviderIsRetriedAfterABackOff) {
  Fixture f;
  testing::LogCapture logs;
  auto sw = f.MinerThenFAH();
  f.miner->failed_ = true;
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(sw->ActiveID(), "fah");
  EXPECT_TRUE(logs.Contains("idle provider zent-mining has failed; it is tried again in 1h0m0s / 閒置方案 zent-mining 已失敗，1h0m0s 後再試"));
  // Each wait, then a retry that fails again at once.
  auto retriedAfter = [&](Duration wait) {
    (void)f.log.Take();
    f.clock.Advance(wait - 1s);
    (void)sw->Tick(f.ctx);
    if (f.log.Count("zent-mining:retry") != 0) return false;
    f.clock.Advance(1s);
    (void)sw->Tick(f.ctx);
    return f.log.Count("zent-mining:retry") == 1 && !f.miner->Failed();
  };
  for (Duration wait : {1h, 2h, 4h, 8h, 16h, 24h, 24h}) {
    SCOPED_TRACE(FormatDuration(wait));
    ASSERT_TRUE(retriedAfter(wait));
    f.miner->failed_ = true;
    (void)sw->Tick(f.ctx);
  }
  EXPECT_TRUE(logs.Contains("trying idle provider zent-mining again / 再次嘗試閒置方案 zent-mining"));

  ASSERT_TRUE(retriedAfter(24h));
  f.clock.Advance(25h);
  (void)sw->Tick(f.ctx);
  f.miner->failed_ = true;
  (void)sw->Tick(f.ctx);
  EXPECT_TRUE(retriedAfter(1h));

  // The owner's retry: the next failure waits an hour too.
  f.miner->failed_ = true;
  (void)sw->Tick(f.ctx);
  f.clock.Advance(10min);
  f.miner->Retry();
  (void)sw->Tick(f.ctx);
  f.miner->failed_ = true;
  (void)sw->Tick(f.ctx);
  EXPECT_TRUE(retriedAfter(1h));
}

// With every provider failed the idle work is off; the retry after the wait
// brings the active one back through the ticks.
TEST(Switcher, ARetriedSoleProviderIsResumedAgain) {
  Fixture f;
  auto sw = f.Make("priority", {f.miner});
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(f.log.Take(), (Calls{"zent-mining:resume"}));
  f.miner->failed_ = true;
  EXPECT_FALSE(sw->Tick(f.ctx));
  f.clock.Advance(1h);
  EXPECT_FALSE(sw->Tick(f.ctx));
  EXPECT_EQ(f.log.Take(), (Calls{"zent-mining:retry", "zent-mining:resume"}));
}

}  // namespace
}  // namespace zent::publicgood
