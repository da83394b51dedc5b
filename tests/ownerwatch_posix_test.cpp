// The watch with the live runner against a stand-in nvidia-smi on PATH
// whose answer the test changes while it runs: a game appears and the
// watch says so; the game leaves and, after the quiet period, the GPU is
// free again. Without any nvidia-smi the watch returns at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ownerwatch/ownerwatch.h"
#include "support/support.h"
#include "support/watchchanges.h"

namespace zent::ownerwatch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WatchLive, AStandInNvidiaSmiOnPathDrivesTheWatch) {
  testing::TempDir dir;
  const fs::path answer = dir / "pmon.txt";
  const auto answerWith = [&](const std::string& procs) {
    // Replaced in one rename, so the stand-in never reads half a file.
    testing::WriteFile(dir / "next.txt", "# gpu pid type sm mem enc dec fb command\n" + procs);
    fs::rename(dir / "next.txt", answer);
  };
  answerWith("    0      -     -     -     -     -     -     -   -\n");
  testing::WriteFile(dir / "nvidia-smi", "#!/bin/sh\n[ \"$*\" = \"pmon -c 1 -s um\" ] || exit 6\nexec cat '" +
                                             answer.string() + "'\n");
  fs::permissions(dir / "nvidia-smi", fs::perms(0755));
  testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");

  testing::WatchChanges changes;
  Options opts;
  opts.useNVML = false;  // a real driver's library would answer instead
  opts.every = 20ms;
  opts.thresholds.Quiet = 300ms;
  opts.changed = [&](bool active, const std::string& program) { changes.Add(active, program); };
  auto [ctx, cancel] = WithCancel(Background());
  std::thread watch([&, c = ctx] { Watch(c, opts); });

  answerWith("    0   999999   G   55   3   -   -   2048   game\n");
  EXPECT_TRUE(changes.WaitFor(1));
  answerWith("    0      -     -     -     -     -     -     -   -\n");
  EXPECT_TRUE(changes.WaitFor(2));
  cancel();
  watch.join();
  EXPECT_EQ(changes.Seen(), (std::vector<std::string>{"begin game", "end "}));
}

TEST(WatchLive, NoNvidiaSmiNoWatch) {
  testing::TempDir dir;
  testing::ScopedEnv path("PATH", dir.path().string());
  Options opts;
  opts.useNVML = false;
  opts.run = [](const Context&, const std::string&, const std::vector<std::string>&) -> Result<std::string> {
    ADD_FAILURE() << "nothing may be run";
    return std::string();
  };
  Watch(Background(), opts);  // returns at once instead of sampling forever
}

}  // namespace
}  // namespace zent::ownerwatch
