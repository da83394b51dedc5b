// Time arithmetic at the ends of the clock's range, and the ticker every
// periodic loop of the worker waits on.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/ticker.h"
#include "base/waitgroup.h"

using namespace std::chrono_literals;

namespace zent {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(TimeArithmetic, HoldsAtTheEndsInsteadOfOverflowing) {
  const auto now = Clock::now();
  const struct {
    const char* name;
    Duration got, want;
  } durations[] = {
      {"90 s", MulSat(90, 1s), 90s},
      {"max minutes", MulSat(kMax, 1min), Duration::max()},
      {"slot_minutes 999999999999", MulSat(999999999999, 1min), Duration::max()},
      {"heartbeat 9.3e9 s", MulSat(9'300'000'000, 1s), Duration::max()},
      {"negative", MulSat(std::numeric_limits<int64_t>::min() / 2, 1min), Duration::min()},
      {"negative unit", MulSat(kMax, -1s), Duration::min()},
  };
  for (const auto& c : durations) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(AddSat(now, 1s), now + 1s);
  EXPECT_EQ(AddSat(now, Duration::max()), Clock::time_point::max());
  EXPECT_EQ(AddSat(Clock::time_point::max() - 1s, 2s), Clock::time_point::max());
  EXPECT_EQ(AddSat(Clock::time_point::min() + 1s, -2s), Clock::time_point::min());
  // A heartbeat of 9.3e9 s: the sum must stay in the far future, never wrap
  // round into the past.
  EXPECT_EQ(After(MulSat(9'300'000'000, 1s)), Clock::time_point::max());
  EXPECT_GT(After(MulSat(9'200'000'000, 1s)), now);
}

// A context that ends a little later, from another thread.
std::pair<Context, std::thread> endsSoon() {
  auto [ctx, cancel] = WithCancel(Background());
  return {ctx, std::thread([cancel = cancel] {
            std::this_thread::sleep_for(30ms);
            cancel();
          })};
}

TEST(TimeArithmetic, HugeWaitsWaitInsteadOfReturningAtOnce) {
  for (Duration huge : {Duration::max(), Duration(MulSat(9'300'000'000, 1s)), Duration(MulSat(9'200'000'000, 1s))}) {
    SCOPED_TRACE(huge.count());
    {
      auto [ctx, ender] = endsSoon();
      EXPECT_FALSE(ctx.Sleep(huge)) << "a full sleep was reported";
      ender.join();
    }
    {
      auto [timed, cancel] = WithTimeout(Background(), huge);
      EXPECT_FALSE(timed.Done());
      cancel();
    }
    WaitGroup wg;
    wg.Add(1);
    std::thread done([&] {
      std::this_thread::sleep_for(10ms);
      wg.Done();
    });
    EXPECT_TRUE(wg.WaitFor(huge));
    done.join();
  }
}

TEST(Ticker, MissedTicksGiveOneAtOnceNeverABurst) {
  // Five periods already passed: one tick is due at once, the next one
  // only at the following point of the grid.
  Ticker t(1h, Clock::now() - 5h - 1s);
  auto [ctx, ender] = endsSoon();
  auto before = Clock::now();
  EXPECT_TRUE(t.Wait(ctx));
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_FALSE(t.Wait(ctx)) << "a late tick was made up";
  ender.join();
}

TEST(Ticker, KeepsItsGrid) {
  const auto start = Clock::now();
  Ticker t(20ms, start);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(t.Wait(Background()));
    EXPECT_GE(Clock::now(), start + i * 20ms);
  }
}

TEST(Ticker, PeriodsBeyondTheClockOrNotAboveZeroNeverTick) {
  for (Duration period : {Duration::max(), MulSat(999999999999, 1min), MulSat(9'200'000'000, 1s), Duration::zero(),
                          Duration(-1s)}) {
    SCOPED_TRACE(period.count());
    Ticker t(period);
    auto [ctx, ender] = endsSoon();
    EXPECT_FALSE(t.Wait(ctx));
    ender.join();
    TickFunc f = Every(period);
    auto [ctx2, ender2] = endsSoon();
    EXPECT_FALSE(f(ctx2));
    ender2.join();
  }
}

TEST(Ticker, EndedContextStopsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Ticker t(1ms, Clock::now() - 1h);
  EXPECT_FALSE(t.Wait(ctx));
}

}  // namespace
}  // namespace zent
