// Stopping every worker of this user through the records they publish: the
// plain worker and a card's both reached, each asked through its own
// window first, one that does not listen ended after the grace, and a
// record that no longer stands for its worker never leads a stop anywhere.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "instance/workers.h"
#include "support/child.h"
#include "support/eventually.h"

namespace zent::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kClass = "ZENTTestWorkerTray";

// Waits for the helper's "ready"; what it said instead is the failure.
::testing::AssertionResult ready(testing::TestProgram& p) {
  std::string said;
  while (auto line = p.ReadLine()) {
    if (*line == "ready") return ::testing::AssertionSuccess();
    said += *line + "\n";
  }
  return ::testing::AssertionFailure() << "the helper said: " << said;
}

bool running(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

std::vector<int64_t> livePids() {
  std::vector<int64_t> pids;
  for (const auto& p : LiveWorkers()) pids.push_back(p.pid);
  std::ranges::sort(pids);
  return pids;
}

fs::path recordOf(int64_t pid) { return WorkersDir().value() / (std::to_string(pid) + ".json"); }

TEST(StopWorkers, ReachesThePlainWorkerAndEachCardsInAnOrderlyWay) {
  testing::TestProgram plain({testing::HelperPath("instance_tray_win"), kClass, "-"});
  testing::TestProgram card({testing::HelperPath("instance_tray_win"), kClass, "gpu-GPU-0b1c", "-gpu", "1"});
  ASSERT_TRUE(ready(plain));
  ASSERT_TRUE(ready(card));
  std::vector<int64_t> both{plain.Pid(), card.Pid()};
  std::ranges::sort(both);
  EXPECT_EQ(livePids(), both);
  for (const auto& p : LiveWorkers()) {
    if (p.pid == card.Pid()) {
      EXPECT_EQ(p.card, "gpu-GPU-0b1c");
      EXPECT_EQ(p.args, (std::vector<std::string>{kClass, "gpu-GPU-0b1c", "-gpu", "1"}));
    }
  }
  // Another program's workers are left alone.
  StopOptions elsewhere{.exe = fs::path(testing::HelperPath("instance_start")), .windowClass = kClass, .grace = 1s};
  EXPECT_TRUE(StopWorkers(elsewhere).stopped.empty());
  EXPECT_EQ(livePids(), both);

  StopOptions opt{.exe = fs::path(testing::HelperPath("instance_tray_win")), .windowClass = kClass, .grace = 20s};
  const Stopping done = StopWorkers(opt);
  EXPECT_TRUE(done.running.empty());
  std::vector<int64_t> stopped;
  for (const auto& p : done.stopped) stopped.push_back(p.pid);
  EXPECT_EQ(stopped, both);
  // Each stopped by its own window's WM_CLOSE, not ended: exit code 0, and
  // each took its record away as it let its lock go.
  EXPECT_EQ(plain.Wait(), 0);
  EXPECT_EQ(card.Wait(), 0);
  EXPECT_FALSE(fs::exists(recordOf(both[0])));
  EXPECT_FALSE(fs::exists(recordOf(both[1])));
  EXPECT_TRUE(LiveWorkers().empty());
}

TEST(StopWorkers, EndsAWorkerThatDoesNotStopWithinTheGrace) {
  testing::TestProgram stubborn({testing::HelperPath("instance_tray_win"), kClass, "-", "-stubborn"});
  ASSERT_TRUE(ready(stubborn));
  const int64_t pid = stubborn.Pid();
  const Stopping done = StopWorkers({.windowClass = kClass, .grace = 500ms});
  ASSERT_EQ(done.stopped.size(), 1u);
  EXPECT_EQ(done.stopped[0].pid, pid);
  EXPECT_EQ(stubborn.Wait(), 1) << "ended by force";
  EXPECT_FALSE(fs::exists(recordOf(pid))) << "the stopper removes the record a worker ended by force left";
}

// A worker that crashed leaves its record; its id may name another process
// by now. Such a process is never stopped, and the record goes.
TEST(StopWorkers, NeverFollowsARecordThatNoLongerStandsForItsWorker) {
  // A process of this user that is no worker: the helper holding only a
  // card's lock publishes nothing.
  testing::TestProgram other({testing::HelperPath("instance_start"), "-card", "stop-workers-test"});
  ASSERT_TRUE(other.WaitForLine("locked"));
  ASSERT_TRUE(MkdirAll(WorkersDir().value(), fs::perms(0700)).ok());
  // Its id, but another creation time: the id was reused.
  Published reused{.pid = other.Pid(), .created = 1, .exe = testing::HelperPath("instance_start")};
  // Its id and time but a worker's executable.
  FILETIME created{}, x{}, k{}, u{};
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(other.Pid()));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(GetProcessTimes(h, &created, &x, &k, &u));
  CloseHandle(h);
  Published otherExe{.pid = other.Pid(),
                     .created = (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime,
                     .exe = testing::HelperPath("instance_tray_win")};
  for (const auto& [rec, name] : {std::pair{reused, "a.json"}, std::pair{otherExe, "b.json"}}) {
    ASSERT_TRUE(WriteFileAtomically(WorkersDir().value() / name, FormatRecord(rec)).ok());
  }
  ASSERT_TRUE(WriteFileAtomically(WorkersDir().value() / "c.json", "not a record").ok());

  const Stopping done = StopWorkers({.windowClass = kClass, .grace = 500ms});
  EXPECT_TRUE(done.stopped.empty());
  EXPECT_TRUE(done.running.empty());
  EXPECT_TRUE(running(other.Pid()));
  for (const char* name : {"a.json", "b.json", "c.json"}) EXPECT_FALSE(fs::exists(WorkersDir().value() / name)) << name;
  other.CloseInput();
  EXPECT_EQ(other.Wait(), 0);
}

}  // namespace
}  // namespace zent::instance
