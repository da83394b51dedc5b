// The Folding@home provider with the tests' substitute client run in place
// of an installed one: start, health, the pause wish during a start, failures,
// Retry and the end of its context.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "fah/provider.h"
#include "support/eventually.h"
#include "support/support.h"

namespace zent::fah {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Eventually;
using testing::ReadFile;

std::string Substitute() { return fs::absolute(testing::BuildDir() / "tests" / "fah_substitute").string(); }

class ProviderTest : public ::testing::Test {
 protected:
  Options Opts(std::string bin = Substitute()) {
    Options opt;
    opt.Enabled = true;
    opt.TeamID = 1066107;
    opt.User = "0xAbC";
    opt.DataDir = (dir.path() / "fah").string();
    opt.BinaryPath = std::move(bin);
    opt.HTTPPort = 23000 + (getpid() % 400) * 8;
    return opt;
  }
  std::string Recorded() { return ReadFile(dir.path() / "fah" / "commands.log"); }
  bool HealthIs(Provider& p, const std::string& state) {
    return Eventually([&] { return p.Health().first == state; });
  }

  testing::LogCapture logs;
  testing::TempDir dir;
};

TEST(ProviderDefaults, DataDirAndPort) {
  Options opt;
  opt.Enabled = true;
  auto p = Open(Background(), opt, false);
  EXPECT_EQ(p->Opts().DataDir, "fah");
  EXPECT_EQ(p->Opts().HTTPPort, 7396);
  EXPECT_EQ(p->ID(), "fah");
  EXPECT_EQ(p->Health(), (HealthState{"idle", ""}));
}

TEST_F(ProviderTest, OpenedIdleStartsOnTheFirstResume) {
  auto p = Open(Background(), Opts(), false);
  EXPECT_EQ(p->Health(), (HealthState{"idle", ""}));
  EXPECT_TRUE(Is(p->Resume(Background()), errNotReady));
  ASSERT_TRUE(HealthIs(*p, "running"));
  EXPECT_NE(Recorded().find("start paused=false user=\"0xAbC\" team=1066107"), std::string::npos);

  // Now the commands reach the client.
  ASSERT_FALSE(p->Pause(Background()));
  EXPECT_EQ(p->Health(), (HealthState{"paused", ""}));
  ASSERT_FALSE(p->Resume(Background()));
  EXPECT_EQ(p->Health(), (HealthState{"running", ""}));
  // Each command has a connection of its own, and the substitute serves
  // each on a thread of its own: the two lines may be written in either
  // order.
  ASSERT_TRUE(Eventually([&] {
    std::string got = Recorded();
    return got.find(R"({"cmd":"state","state":"pause"})") != std::string::npos &&
           got.find(R"({"cmd":"state","state":"fold"})") != std::string::npos;
  }));
}

// A pause wished for before any start is kept in the health. Retry starts
// nothing and keeps the wish: paid work, the owner's pause, an owner slot or
// the owner's own use may hold the GPU, and the session decides when the
// client folds, through Resume.
TEST_F(ProviderTest, RetryStartsNothingByItself) {
  auto p = Open(Background(), Opts(), false);
  // Nothing folds before the first start: the pause is in effect at once.
  EXPECT_FALSE(p->Pause(Background()));
  EXPECT_EQ(p->Health().first, "paused");
  p->Retry();
  EXPECT_EQ(p->Health().first, "paused");
  EXPECT_FALSE(Eventually([&] { return fs::exists(dir.path() / "fah" / "commands.log"); }, 500ms));
  EXPECT_TRUE(Is(p->Resume(Background()), errNotReady));
  ASSERT_TRUE(HealthIs(*p, "running"));
  EXPECT_NE(Recorded().find("start paused=false"), std::string::npos);
}

// A pause wished for after the start read the wish but before the client
// answered: the client started folding and is paused right after.
TEST_F(ProviderTest, PauseWhileTheClientComesUp) {
  // The client comes up only once the test opens the gate.
  auto gate = dir.path() / "gate";
  auto script = dir.path() / "gated-client";
  testing::WriteFile(script, "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\nexec '" +
                                 Substitute() + "' \"$@\"\n");
  fs::permissions(script, fs::perms(0755));
  auto p = Open(Background(), Opts(script.string()), true);
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir.path() / "fah" / "config.xml"); }));
  EXPECT_TRUE(Is(p->Pause(Background()), errNotReady));
  testing::WriteFile(gate, "");
  ASSERT_TRUE(Eventually([&] { return Recorded().find(R"({"cmd":"state","state":"pause"})") != std::string::npos; }));
  EXPECT_EQ(Recorded().find("start paused=false"), 0u);
  EXPECT_EQ(p->Health().first, "paused");
  EXPECT_NE(ReadFile(dir.path() / "fah" / "config.xml").find("<paused v=\"true\"/>"), std::string::npos);
}

TEST_F(ProviderTest, StartFailureIsRecordedUntilRetry) {
  auto p = Open(Background(), Opts((dir.path() / "no-such-client").string()), true);
  ASSERT_TRUE(HealthIs(*p, "error"));
  auto [state, text] = p->Health();
  EXPECT_TRUE(text.starts_with("start fah-client: ")) << text;
  EXPECT_TRUE(logs.WaitFor("fah: start fah-client: "));
  // Given up until retried: the switcher hands over to the next provider.
  EXPECT_TRUE(p->Failed());
  // No automatic retry: a resume finds the start already made.
  EXPECT_TRUE(Is(p->Resume(Background()), errNotReady));
  EXPECT_EQ(p->Health().first, "error");
  // With no client a pause is in effect: the paid work that asks for it
  // does not wait for a client that failed to start.
  EXPECT_FALSE(p->Pause(Background()));

  p->Retry();
  EXPECT_TRUE(logs.Contains("fah retry / 重新嘗試 Folding@home"));
  EXPECT_FALSE(p->Failed());
  EXPECT_EQ(p->Health().first, "paused");  // the pause wish stays the session's
  EXPECT_TRUE(Is(p->Resume(Background()), errNotReady));
  ASSERT_TRUE(Eventually([&] {
    auto lines = logs.Lines();
    return std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("fah: start fah-client: "); }) == 2;
  }));
  EXPECT_EQ(p->Health().first, "error");
}

// The worker stopping while the client starts: the error is recorded, not
// logged, and the client is killed.
TEST_F(ProviderTest, ShutdownDuringTheStartIsSilent) {
  testing::ScopedEnv mode("FAH_SUBSTITUTE_MODE", "noport");
  auto [ctx, cancel] = WithCancel(Background());
  auto p = Open(ctx, Opts(), true);
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir.path() / "fah" / "commands.log"); }));
  cancel();
  ASSERT_TRUE(HealthIs(*p, "error"));
  EXPECT_EQ(p->Health().second, "context canceled");
  p.reset();
  EXPECT_FALSE(logs.Contains("fah: "));
}

TEST_F(ProviderTest, TheEndOfItsContextKillsTheClient) {
  auto [ctx, cancel] = WithCancel(Background());
  auto p = Open(ctx, Opts(), true);
  ASSERT_TRUE(HealthIs(*p, "running"));
  cancel();
  p.reset();  // joins the start task, which killed the client
  auto opt = Opts();
  EXPECT_TRUE(Eventually([&] { return !freePort(opt.HTTPPort) || *freePort(opt.HTTPPort) == opt.HTTPPort; }));
}

}  // namespace
}  // namespace zent::fah
