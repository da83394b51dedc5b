// The Windows half of an update's trial: a setup program that fails, or
// cannot be run, fails the trial; and the previous executable goes back in
// its place while the watcher runs from it.
#include <gtest/gtest.h>

#include "base/files.h"
#include "process/process.h"
#include "support/support.h"
#include "update/trial.h"

namespace zent::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program that takes the setup's switches for a mode it does not have and
// ends with exit code 2; given "sleep", it waits until it is ended.
fs::path childExe() { return testing::BuildDir() / "tests" / "process_child_win.exe"; }

// The setup program is used once: it goes whatever its outcome.
TEST(Trial, ASetupThatFailsOrCannotRunFailsTheTrial) {
  testing::TempDir dir;
  fs::copy_file(childExe(), dir / "setup.exe");
  struct Case {
    std::string name;
    std::string setup;
    std::string error;
  } cases[] = {
      {"ends with an error", PathToUTF8(dir / "setup.exe"), "its setup program ended with exit status 2"},
      {"missing", PathToUTF8(dir / "none.exe"), "its setup program did not start"},
      {"none named", "", "the trial names no setup program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State::Trial t;
    t.Version = "9.0.0";
    t.Exe = PathToUTF8(dir / "zent-gpu-worker.exe");
    t.Setup = c.setup;
    Error err = trial::Install(t, 60s);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    if (!c.setup.empty()) EXPECT_FALSE(fs::exists(PathFromUTF8(c.setup)));
  }
}

TEST(Trial, ThePreviousGoesBackWhileTheWatcherRunsFromIt) {
  testing::TempDir dir;
  const fs::path exe = dir / "zent-gpu-worker.exe";
  testing::WriteFile(exe, "a release that never registered");
  fs::copy_file(childExe(), PreviousOf(exe));
  process::Options o;
  o.program = PathToUTF8(PreviousOf(exe));
  o.args = {"sleep"};
  auto watcher = process::Start(o);
  ASSERT_TRUE(watcher.has_value()) << watcher.error().Message();

  Error err = trial::Restore(exe);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(testing::ReadFile(exe), testing::ReadFile(childExe()));
  EXPECT_TRUE(fs::exists(PreviousOf(exe)));
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  (void)watcher->Kill();
  (void)watcher->Wait();
}

}  // namespace
}  // namespace zent::update
