// Folding@home clients that keep failing, started again and again: each
// start's task is joined once it has ended, so neither the threads nor the
// stacks that an unjoined thread keeps mapped pile up.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "fah/control.h"
#include "fah/provider.h"
#include "support/eventually.h"
#include "support/support.h"

namespace zent::fah {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Eventually;

std::string Substitute() { return fs::absolute(testing::BuildDir() / "tests" / "fah_substitute").string(); }

// A field of /proc/self/status ("VmSize" in kB, "Threads").
long Status(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

#if defined(__SANITIZE_THREAD__)
constexpr long kSanitizerThreads = 1;
#else
constexpr long kSanitizerThreads = 0;
#endif

long ThreadStackKB() {
  pthread_attr_t attr;
  size_t stack = 0;
  pthread_attr_init(&attr);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  return static_cast<long>(stack / 1024);
}

// Runs `start` a few times to settle, then 24 times more: kept unjoined,
// each start's thread would keep its stack mapped. The address space is read
// once the short-lived threads of a start (the job's re-scan) have ended;
// glibc keeps up to 40 MiB of their stacks cached, which the bound allows
// for. New threads share one malloc arena, whose reservations would
// otherwise dwarf the stacks.
void ExpectNoGrowth(const std::function<void()>& start) {
  mallopt(M_ARENA_MAX, 1);
  // The lasting threads a start may add: the process module's spawner and
  // orphan reaper, the contexts' timer, and ThreadSanitizer's own.
  const long quiet = Status("Threads") + 3 + kSanitizerThreads;
  auto settled = [&] { return Eventually([&] { return Status("Threads") <= quiet; }); };
  for (int i = 0; i < 2; ++i) start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(settled());
  long before = Status("VmSize");
  ASSERT_GT(before, 0);
  constexpr int kStarts = 24;
  for (int i = 0; i < kStarts; ++i) start();
  ASSERT_TRUE(settled());
  EXPECT_LT(Status("VmSize") - before, kStarts / 2 * ThreadStackKB()) << "one stack is " << ThreadStackKB() << " kB";
}

// A client that exits after each command: every resume starts a new one.
TEST(FahThreads, AClientThatKeepsDyingLeavesNoWaitersBehind) {
  testing::ScopedEnv mode("FAH_SUBSTITUTE_MODE", "die");
  testing::TempDir dir;
  runtimeCtrl rt(ControlOptions{.DataDir = (dir.path() / "fah").string(), .User = "0xAbC", .TeamID = 7,
                                .HTTPPort = 24000 + (getpid() % 400) * 16},
                 Substitute());
  ExpectNoGrowth([&] {
    ASSERT_TRUE(Eventually([&] { return !rt.alive(); }));
    Error err = rt.Resume(Background());
    ASSERT_FALSE(err) << err.Message();
  });
}

// A client that cannot start, retried again and again.
TEST(FahThreads, AStartThatKeepsFailingLeavesNoTasksBehind) {
  testing::TempDir dir;
  Options opt{.Enabled = true, .TeamID = 7, .User = "0xAbC", .DataDir = (dir.path() / "fah").string(),
              .BinaryPath = (dir.path() / "no-such-client").string()};
  auto p = Open(Background(), opt, false);
  ExpectNoGrowth([&] {
    p->Retry();
    ASSERT_TRUE(Is(p->Resume(Background()), errNotReady));
    ASSERT_TRUE(Eventually([&] { return p->Failed(); }));
  });
}

}  // namespace
}  // namespace zent::fah
