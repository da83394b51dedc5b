#include "instance/instance.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <optional>

#include "support/child.h"
#include "support/eventually.h"
#include "support/support.h"

namespace zent::instance {
namespace {

TEST(Names, SidSuffix) {
  struct Case {
    const char* sid;
    const char* suffix;
  } cases[] = {
      {"S-1-5-21-1-2-3-1001", "-S-1-5-21-1-2-3-1001"},
      {"  S-1-5-18 \t", "-S-1-5-18"},
      {"::", ""},
      {"", ""},
      {" \\:/ ", ""},
      {"a b", "-a b"},
      {"a/b:c\\d", "-abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(sidSuffix(c.sid), c.suffix);
  }
  EXPECT_EQ(MutexName("S-1-5-21-1-2-3-1001"), "Local\\ZENT-GPU-Worker-S-1-5-21-1-2-3-1001");
  EXPECT_EQ(EventName("S-1-5-21-1-2-3-1001"), "Local\\ZENT-GPU-Worker-S-1-5-21-1-2-3-1001-show");
  EXPECT_EQ(MutexName(""), "Local\\ZENT-GPU-Worker");
  EXPECT_EQ(EventName(""), "Local\\ZENT-GPU-Worker-show");
  // A worker for one card: one lock and one wake-up per card.
  EXPECT_EQ(MutexName("S-1-5-21-1", "gpu-GPU-ab12"), "Local\\ZENT-GPU-Worker-S-1-5-21-1-gpu-GPU-ab12");
  EXPECT_EQ(EventName("1000", "gpu-3"), "Local\\ZENT-GPU-Worker-1000-gpu-3-show");
}

TEST(Names, ClassifyMutex) {
  const Error callError = Error::New("CreateMutex: some failure");
  struct Case {
    const char* name;
    bool handle;
    uint32_t code;
    std::string want;  // empty: success
  } cases[] = {
      {"created", true, 0, ""},
      {"exists", true, 183, "worker already running"},
      {"access denied", false, 5, "worker already running"},
      {"handle with another error", true, 87, "CreateMutex: some failure"},
      {"no handle, an error", false, 1450, "CreateMutex: some failure"},
      {"no handle, no error", false, 0, "CreateMutex returned a null handle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = classifyMutex(c.handle, c.code, c.code != 0 ? callError : Error());
    EXPECT_EQ(err.Message(), c.want);
    if (c.want == "worker already running") {
      EXPECT_TRUE(Is(Wrap(err, "lock"), ErrAlreadyRunning));
    }
  }
}

TEST(LockTest, ReleaseRunsOnceAlsoWhenMovedOrDestroyed) {
  int released = 0;
  {
    Lock a([&] { ++released; });
    Lock b = std::move(a);
    a.Release();
    EXPECT_EQ(released, 0);
    b.Release();
    b.Release();
    EXPECT_EQ(released, 1);
  }
  EXPECT_EQ(released, 1);
  Lock none;
  none.Release();
}

TEST(Activation, TheActionRunsOutsideItsLock) {
  int calls = 0;
  // An action that replaces itself would deadlock if it ran under the lock.
  OnActivate([&] {
    ++calls;
    OnActivate([&] { calls += 10; });
  });
  fireActivate();
  fireActivate();
  EXPECT_EQ(calls, 11);
  OnActivate(nullptr);
  fireActivate();
  EXPECT_EQ(calls, 11);
}

// Counts activations and lets the test wait for them.
struct Activations {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n; });
  }
};

std::string held(const std::string& dir) {
  auto h = Held(dir);
  if (!h) return h.error().Message();
  return *h ? "held" : "free";
}

std::vector<std::string> runStart(const std::string& dir) {
  testing::TestProgram p({testing::HelperPath("instance_start"), dir});
  EXPECT_TRUE(p.Started());
  auto out = p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0);
  return out;
}

// `-retry` reaches the worker that holds the lock as a request of its own,
// beside the show of any later start, and learns when no worker listens.
TEST(TwoProcesses, ARetryRequestReachesTheHolder) {
  testing::TempDir dir;
  std::string lockDir = (dir / "identity").string();
  EXPECT_TRUE(Send(Request::Retry, lockDir)) << "no worker yet";
  testing::TestProgram holder({testing::HelperPath("instance_start"), lockDir});
  ASSERT_TRUE(holder.WaitForLine("locked"));
  EXPECT_TRUE(Send(Request::Retry, lockDir, "gpu-1")) << "another card's worker";
  ASSERT_FALSE(Send(Request::Retry, lockDir));
  EXPECT_TRUE(holder.WaitForLine("retry"));
  ASSERT_FALSE(Send(Request::Show, lockDir));
  EXPECT_TRUE(holder.WaitForLine("activated"));
  ASSERT_FALSE(Send(Request::Retry, lockDir));
  EXPECT_TRUE(holder.WaitForLine("retry"));
  holder.Kill();
  holder.Wait();
  // The FIFO stays behind with nobody reading it.
  EXPECT_TRUE(Send(Request::Retry, lockDir));
}

// Real processes contend for the lock: a helper holds it first, then this
// test process does. (A process watches for activations until it ends, so
// the helper's turn comes first.)
TEST(TwoProcesses, SecondStartWakesTheFirstAndExits) {
  testing::TempDir dir;
  std::string lockDir = (dir / "identity" / "dir").string();  // made by Acquire where needed

  // Whether a worker runs is read without taking the lock (-status).
  EXPECT_EQ(held(lockDir), "free");
  testing::TestProgram holder({testing::HelperPath("instance_start"), lockDir});
  ASSERT_TRUE(holder.WaitForLine("locked"));
  EXPECT_EQ(held(lockDir), "held");
  auto second = Acquire(lockDir);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrAlreadyRunning));
  SignalFirst();
  EXPECT_TRUE(holder.WaitForLine("activated"));
  EXPECT_EQ(runStart(lockDir), std::vector<std::string>{"already running"});
  EXPECT_TRUE(holder.WaitForLine("activated"));
  // Killed outright, the holder leaves the lock free.
  holder.Kill();
  holder.Wait();
  EXPECT_EQ(held(lockDir), "free");

  auto first = Acquire(lockDir);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto again = Acquire(lockDir);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrAlreadyRunning));
  auto activations = std::make_shared<Activations>();
  OnActivate([activations] {
    std::lock_guard lock(activations->mu);
    ++activations->count;
    activations->cv.notify_all();
  });
  WatchActivate();
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(runStart(lockDir), std::vector<std::string>{"already running"});
    EXPECT_TRUE(activations->waitFor(n));
  }
  OnActivate(nullptr);

  // Given back, the lock is free for the next start.
  EXPECT_EQ(held(lockDir), "held");
  first->Release();
  EXPECT_EQ(held(lockDir), "free");
  testing::TestProgram next({testing::HelperPath("instance_start"), lockDir});
  EXPECT_TRUE(next.WaitForLine("locked"));
}

// A card's lock is the machine's: another process holding it is named by
// its process id and user where the system tells them (Linux; Windows'
// mutex does not), and the lock is free once its holder ends or gives it
// back.
TEST(TwoProcesses, ACardIsHeldByOneWorkerOfAnyUser) {
  const std::string key = "gpu-test-" + std::to_string(::getpid());
  testing::TestProgram holder({testing::HelperPath("instance_start"), "-card", key});
  ASSERT_TRUE(holder.WaitForLine("locked"));
  auto taken = AcquireCard(key);
  ASSERT_FALSE(taken.has_value());
  const CardHeld* who = taken.error().As<CardHeld>();
  ASSERT_NE(who, nullptr) << taken.error().Message();
  if (who->pid != 0) {
    EXPECT_EQ(who->pid, holder.Pid());
    EXPECT_FALSE(who->user.empty());
    EXPECT_EQ(taken.error().Message(), "process " + std::to_string(who->pid) + " of user " + who->user);
  } else {
    EXPECT_EQ(taken.error().Message(), "another worker");
  }
  EXPECT_TRUE(AcquireCard(key + "-other").has_value());  // another card is free
  holder.Kill();
  holder.Wait();

  auto mine = AcquireCard(key);
  ASSERT_TRUE(mine.has_value()) << mine.error().Message();
  auto again = AcquireCard(key);
  ASSERT_FALSE(again.has_value());
  ASSERT_NE(again.error().As<CardHeld>(), nullptr);
  if (who->pid != 0) {
    EXPECT_EQ(again.error().As<CardHeld>()->pid, ::getpid());
  }
  mine->Release();
  std::optional<Lock> next;
  EXPECT_TRUE(testing::Eventually([&] {
    auto l = AcquireCard(key);
    if (l) next.emplace(std::move(*l));
    return next.has_value();
  }));
}

// A look from another PID namespace (a container, `unshare -p`), whose
// /proc/locks lists none of this process's locks, still finds the lock
// held, and free once it is given back.
TEST(TwoProcesses, HeldIsSeenFromAnotherPIDNamespace) {
  testing::TempDir dir;
  const std::string lockDir = (dir / "id").string();
  auto lookFromInside = [&]() -> std::vector<std::string> {
    testing::TestProgram p(
        {"/usr/bin/unshare", "-p", "--fork", "--mount-proc", testing::HelperPath("instance_start"), "-held", lockDir});
    if (!p.Started()) return {};
    auto out = p.RestOfOutput();
    if (p.Wait() != 0) return {};
    return out;
  };
  auto lock = Acquire(lockDir);
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  auto inside = lookFromInside();
  if (inside.empty()) GTEST_SKIP() << "unshare -p cannot run here (it needs root or user namespaces)";
  EXPECT_EQ(inside, std::vector<std::string>{"held"});
  lock->Release();
  EXPECT_EQ(lookFromInside(), std::vector<std::string>{"free"});
}

}  // namespace
}  // namespace zent::instance
