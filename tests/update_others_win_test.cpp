// Before an update's setup replaces the program, the watcher stops every
// other worker of this user that runs it (the plain one and each card's),
// and afterwards starts each again with its own arguments; a worker of
// another program is left alone.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "instance/workers.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/support.h"
#include "tray/tray.h"
#include "update/trial.h"

namespace zent::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The workers of `exe` by card ("-" for the plain one), with their arguments.
std::vector<std::pair<std::string, std::vector<std::string>>> workersOf(const fs::path& exe) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& p : instance::LiveWorkers()) {
    std::error_code ec;
    if (fs::equivalent(PathFromUTF8(p.exe), exe, ec)) out.emplace_back(p.card.empty() ? "-" : p.card, p.args);
  }
  std::ranges::sort(out);
  return out;
}

TEST(Update, TheOtherWorkersOfTheProgramStopForTheSetupAndStartAgain) {
  testing::TempDir dir;
  // A stand-in worker as the program: it takes the lock, publishes its
  // record and closes on its tray window's WM_CLOSE.
  const fs::path helper = testing::HelperPath("instance_tray_win");
  const fs::path exe = dir / "zent-gpu-worker.exe";
  fs::copy_file(helper, exe);
  const std::string cls(tray::ClassName);
  testing::TestProgram plain({PathToUTF8(exe), cls, "-"});
  testing::TestProgram card({PathToUTF8(exe), cls, "gpu-GPU-0b1c", "-gpu", "1"});
  // Another program's worker (another folder) on another card.
  testing::TestProgram elsewhere({PathToUTF8(helper), cls, "gpu-GPU-77aa"});
  ASSERT_TRUE(plain.WaitForLine("ready"));
  ASSERT_TRUE(card.WaitForLine("ready"));
  ASSERT_TRUE(elsewhere.WaitForLine("ready"));
  const auto before = workersOf(exe);
  ASSERT_EQ(before.size(), 2u);

  trial::StopOthers(exe);
  EXPECT_EQ(plain.Wait(), 0) << "stopped through its window";
  EXPECT_EQ(card.Wait(), 0) << "stopped through its window";
  EXPECT_TRUE(workersOf(exe).empty());
  EXPECT_EQ(workersOf(helper).size(), 1u) << "another program's worker runs on";
  // Nothing holds the program now: the setup can replace it.
  const std::string program = testing::ReadFile(exe);
  fs::remove(exe);
  testing::WriteFile(exe, program);

  trial::StartOthers();
  EXPECT_TRUE(testing::Eventually([&] { return workersOf(exe) == before; }, 30s));
  // Started once: a second call has nobody left to start.
  trial::StartOthers();

  instance::StopOptions all{.windowClass = cls, .grace = 20s};
  EXPECT_TRUE(instance::StopWorkers(all).running.empty());
  EXPECT_EQ(elsewhere.Wait(), 0);
}

}  // namespace
}  // namespace zent::update
