// The miner provider driving substitute packages: start scripts of the
// tests' own and the tests' own Rigel, started with /bin/sh in their package
// directory, watched through the process list and the package log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "mining/internal.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/standins.h"
#include "support/support.h"

namespace zent::mining {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using testing::ProcessAlive;
using testing::ReadFile;
using testing::ReadPidFile;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kWallet = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

// A package directory with the tests' Rigel as "rigel" and a start script
// that each test writes. Scripts record the launcher's pid in logs/sh.pid.
class MinerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(pkg / "logs");
    fs::copy_file(testing::HelperPath("minerproc_rigel"), pkg / "rigel");
  }

  // A start script: records its pid, prints what it got, then `body`.
  void script(const std::string& body) {
    WriteFile(pkg / "start-mining.sh",
              "echo $$ > logs/sh.pid\necho \"mining to $WALLET payout $PAYOUT pool $POOL\"\n" + body);
  }
  static constexpr const char* kMines = "./rigel &\nwait\n";
  static constexpr const char* kIdles = "exec sleep 1000\n";

  // A stop script that records that it ran and ends the launcher's group.
  void stopScript() {
    WriteFile(pkg / "stop-mining.sh", "echo stopped >> logs/stop.ran\nkill -TERM -$(cat logs/sh.pid)\n");
  }
  // A stop script that ends Rigel alone, leaving the launcher to end by
  // itself, as the package's own does.
  void rigelStopScript() { WriteFile(pkg / "stop-mining.sh", "kill $(cat logs/rigel.pid)\n"); }

  Options options() const {
    Options o;
    o.Enabled = true;
    o.Wallet = kWallet;
    o.ScriptPath = (pkg / "start-mining.sh").string();
    o.Pool = "pool.example.org:3333";
    o.ReadyAfter = 1s;
    return o;
  }

  std::string state(const Provider& p) const { return p.Health().State; }

  bool waitState(const Provider& p, const std::string& want, std::chrono::milliseconds limit = 10s) {
    return Eventually([&] { return state(p) == want; }, limit);
  }

  int launcherPid() const { return ReadPidFile(pkg / "logs" / "sh.pid"); }
  // Rigel is seen running before it has written its pid.
  int rigelPid() const {
    int pid = 0;
    (void)Eventually([&] { return (pid = ReadPidFile(pkg / "logs" / "rigel.pid")) != 0; }, 5s);
    return pid;
  }
  bool gone(int pid) const {
    return Eventually([&] { return !ProcessAlive(pid); }, 5s);
  }

  TempDir tmp;
  fs::path pkg = tmp / "pkg";
  LogCapture logs;
};

TEST_F(MinerTest, MinesReportsTheRateAndLeavesNothingBehind) {
  script(kMines);
  auto p = Open(Background(), options(), true);
  ASSERT_TRUE(waitState(*p, "running")) << state(*p) << "\n" << logs.Text();
  ASSERT_TRUE(Eventually([&] { return p->Report().HashrateHps == 45200000; }));
  EXPECT_TRUE(p->Report().Mining);
  EXPECT_EQ(p->ID(), "zent-mining");
  EXPECT_TRUE(logs.Contains(std::string("miner started wallet ") + kWallet + " pool pool.example.org:3333 / 挖礦已啟動"));
  EXPECT_TRUE(logs.Contains("閒置顯卡先挖 ZENT，區塊獎勵直接進入你的地址。 / Idle GPUs mine ZENT first."));
  EXPECT_NE(ReadFile(pkg / "logs" / "package.log")
                .find(std::string("mining to ") + kWallet + " payout " + kWallet + " pool pool.example.org:3333"),
            std::string::npos);

  int sh = launcherPid(), rigel = rigelPid();
  p->Shutdown(Background());
  EXPECT_TRUE(logs.Contains("stopping miner for shutdown / 關閉時停止挖礦"));
  EXPECT_TRUE(gone(sh));
  EXPECT_TRUE(gone(rigel));
  EXPECT_EQ(state(*p), "paused");
  EXPECT_FALSE(p->Report().Mining);
}

TEST_F(MinerTest, IdleUntilAskedAndResumeSucceedsOnlyOnceRigelRuns) {
  script(kMines);
  auto p = Open(Background(), options(), false);
  EXPECT_EQ(state(*p), "idle");
  EXPECT_TRUE(Is(p->Resume(Background()), errNotReady));
  EXPECT_TRUE(logs.Contains("starting miner during resume slot, wallet"));
  EXPECT_TRUE(logs.Contains("恢復 時段啟動挖礦"));
  EXPECT_TRUE(Eventually([&] { return !p->Resume(Background()); }));
  EXPECT_EQ(state(*p), "running");
}

TEST_F(MinerTest, ARigelOfAnyoneCounts) {
  script(kIdles);
  testing::TestProgram other({(pkg / "rigel").string(), (tmp / "other" / "rigel.log").string()});
  ASSERT_TRUE(Eventually([&] { return fs::exists(tmp / "other" / "rigel.pid"); }));
  auto p = Open(Background(), options(), true);
  EXPECT_TRUE(waitState(*p, "running"));
}

TEST_F(MinerTest, EachFailureOfThePackageHasItsReason) {
  struct Case {
    const char* name;
    std::string body;
    bool stop;
    std::string reason;
  } cases[] = {
      {"placeholder", "echo 'wallet 0xYOUR_WALLET_ADDRESS'\nexec sleep 1000\n", false,
       "package.log still has 0xYOUR_WALLET_ADDRESS (launcher rewrite missing)"},
      {"stopped", "echo '*** Stopped'\necho\necho 'press a key'\nexec sleep 1000\n", false,
       "miner package stopped: press a key"},
      {"win32", "echo 'rigel: This is not a valid Win32 application.'\nexec sleep 1000\n", false,
       "miner package ran a non-Windows binary"},
      {"quarantine", "echo 'RIGEL.EXE IS MISSING'\nexec sleep 1000\n", true,
       "rigel.exe missing (Defender quarantine likely)"},
      {"launcher ends", "echo 'bye now'\nexit 3\n", false, "miner process exited (code 3); package.log: bye now"},
      {"no rigel", "echo 'waiting for GPUs'\nexec sleep 1000\n", true,
       "no GPU mining after 1s; package.log: waiting for GPUs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(pkg / "logs");
    fs::remove(pkg / "stop-mining.sh");
    if (c.stop) stopScript();
    script(c.body);
    auto p = Open(Background(), options(), true);
    ASSERT_TRUE(waitState(*p, "failed")) << state(*p);
    EXPECT_EQ(p->Health().Error, c.reason);
    EXPECT_TRUE(p->Failed());
    EXPECT_TRUE(logs.Contains("zent miner error: " + c.reason + " / falling back to the next idle provider"));
    EXPECT_TRUE(logs.Contains("zent miner 錯誤：" + c.reason + " / 改切下一個閒置方案"));
    // A failed run does not keep the GPU: the stop script ran, or the
    // launcher's group was ended.
    EXPECT_TRUE(gone(launcherPid()));
    EXPECT_EQ(fs::exists(pkg / "logs" / "stop.ran"), c.stop);
  }
}

TEST_F(MinerTest, ARunAfterRetryIsWatchedAgain) {
  script(kIdles);
  stopScript();
  auto p = Open(Background(), options(), true);
  ASSERT_TRUE(waitState(*p, "failed"));
  EXPECT_TRUE(p->Health().Error.starts_with("no GPU mining after 1s"));
  int first = launcherPid();
  EXPECT_TRUE(gone(first));
  // The provider has seen the launcher end (a living one is never started twice).
  ASSERT_TRUE(logs.WaitFor("miner process exited (code"));

  p->Retry();
  EXPECT_TRUE(logs.Contains("zent miner retry / 重新嘗試挖礦"));
  EXPECT_FALSE(p->Failed());
  EXPECT_FALSE(p->EnsureRunning("platform"));
  ASSERT_TRUE(Eventually([&] { return launcherPid() != first; }));
  ASSERT_TRUE(waitState(*p, "failed")) << state(*p);
  EXPECT_TRUE(p->Health().Error.starts_with("no GPU mining after 1s"));
  EXPECT_TRUE(Eventually([&] { return ReadFile(pkg / "logs" / "stop.ran") == "stopped\nstopped\n"; }));
  EXPECT_TRUE(logs.Contains("付費任務結束，閒置顯卡繼續挖 ZENT。 / Paid task finished. The idle GPU is mining ZENT again."));
}

TEST_F(MinerTest, ALauncherStillRunningAtRetryIsWatchedAgain) {
  // The launcher outlives its Rigel: only the watcher can tell.
  script("./rigel &\nexec sleep 1000\n");
  auto p = Open(Background(), options(), true);
  ASSERT_TRUE(waitState(*p, "running"));
  p->MarkFailed("marked by hand");
  // The watcher ends on its next look at a failed provider.
  std::this_thread::sleep_for(2500ms);
  p->Retry();
  EXPECT_EQ(state(*p), "running");
  ASSERT_EQ(::kill(rigelPid(), SIGKILL), 0);
  ASSERT_TRUE(waitState(*p, "failed")) << state(*p);
  EXPECT_TRUE(p->Health().Error.starts_with("no GPU mining after 1s")) << p->Health().Error;
}

TEST_F(MinerTest, PausedForAJobAndResumedAfterIt) {
  script(kMines);
  auto p = Open(Background(), options(), true);
  ASSERT_TRUE(waitState(*p, "running"));
  int rigel = rigelPid();

  ASSERT_FALSE(p->Pause(Background()));
  EXPECT_TRUE(logs.Contains("stopping miner / 停止挖礦：Stopped mining to run the paid task. / 已停止挖礦，先完成付費任務。"));
  EXPECT_TRUE(gone(rigel));
  EXPECT_EQ(state(*p), "paused");
  // A slot start does not undo the pause.
  EXPECT_FALSE(p->EnsureRunning("owner"));
  EXPECT_EQ(state(*p), "paused");

  EXPECT_TRUE(Is(p->Resume(Background()), errNotReady));
  ASSERT_TRUE(Eventually([&] { return !p->Resume(Background()); }));
  EXPECT_TRUE(Eventually([&] { return rigelPid() != rigel; }));
  EXPECT_EQ(state(*p), "running");
}

// Paid work arrives while the start task is past its pause test but has not
// started the launcher yet: the Pause finds nothing to stop and says so, and
// the launcher that starts a moment later is stopped by the start task
// itself, not left mining until the caller tries again.
TEST_F(MinerTest, APauseJustBeforeTheLauncherStartsStopsItAtOnce) {
  script(kMines);
  Options o = options();
  std::shared_ptr<Provider> p;
  std::promise<Error> paused;
  std::atomic<int> spawns{0};
  o.Spawn = [&](const process::Options& cmd) {
    if (spawns++ == 0) paused.set_value(p->Pause(Background()));
    return process::Start(cmd);
  };
  p = Open(Background(), o, false);
  ASSERT_FALSE(p->EnsureRunning("platform"));
  auto answer = paused.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(answer.get(), errNotReady));

  ASSERT_TRUE(logs.WaitFor("miner process exited")) << logs.Text();
  EXPECT_TRUE(logs.Contains("stopping miner / 停止挖礦："));
  if (int rigel = ReadPidFile(pkg / "logs" / "rigel.pid")) EXPECT_TRUE(gone(rigel));
  EXPECT_EQ(state(*p), "paused");
  EXPECT_TRUE(Eventually([&] { return !p->Pause(Background()); }));

  // The job's end brings it back as after any pause.
  ASSERT_TRUE(Eventually([&] { return !p->Resume(Background()); }));
  EXPECT_EQ(state(*p), "running");
}

TEST_F(MinerTest, PauseRunsTheStopScript) {
  script(kMines);
  stopScript();
  auto p = Open(Background(), options(), true);
  ASSERT_TRUE(waitState(*p, "running"));
  int rigel = rigelPid();
  ASSERT_FALSE(p->Pause(Background()));
  EXPECT_EQ(ReadFile(pkg / "logs" / "stop.ran"), "stopped\n");
  EXPECT_TRUE(gone(rigel));
}

TEST_F(MinerTest, AStopScriptThatHangsIsKilledWhenTheShutdownEnds) {
  script(kMines);
  WriteFile(pkg / "stop-mining.sh", "echo $$ > logs/stop.pid\nexec sleep 1000\n");
  auto p = Open(Background(), options(), true);
  ASSERT_TRUE(waitState(*p, "running"));
  int sh = launcherPid(), rigel = rigelPid();
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  p->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(gone(ReadPidFile(pkg / "logs" / "stop.pid")));
  EXPECT_TRUE(gone(sh));
  EXPECT_TRUE(gone(rigel));
}

TEST_F(MinerTest, FailureIsStickyUntilRetry) {
  script(kMines);
  auto p = Open(Background(), options(), false);
  p->MarkFailed("first");
  p->MarkFailed("second");
  EXPECT_EQ(p->Health().Error, "first");
  EXPECT_FALSE(p->Pause(Background()));
  EXPECT_EQ(state(*p), "failed");
  EXPECT_TRUE(Is(p->EnsureRunning("platform"), errFailed));
  EXPECT_TRUE(Is(p->Resume(Background()), errFailed));
  p->Retry();
  EXPECT_TRUE(Is(p->Resume(Background()), errNotReady));
  EXPECT_TRUE(waitState(*p, "running"));
}

// Retry only clears the failure: paid work, the owner's pause or the
// owner's own use may hold the GPU, so the miner starts when the session
// next asks for it, and the pauses it took while failed are forgotten so
// that the slot rule may start it.
TEST_F(MinerTest, RetryStartsNothingByItself) {
  script(kMines);
  auto p = Open(Background(), options(), false);
  p->MarkFailed("broken");
  EXPECT_FALSE(p->Pause(Background()));  // paid work takes the GPU
  p->Retry();
  EXPECT_EQ(state(*p), "idle");
  EXPECT_FALSE(Eventually([&] { return launcherPid() != 0; }, 500ms));
  EXPECT_FALSE(p->EnsureRunning("platform"));
  EXPECT_TRUE(waitState(*p, "running"));
}

// The slot rule asks the miner to run every second. A launcher gets its
// grace period, then one restart; when that one shows no Rigel either, the
// provider fails with the reason, so the next idle provider takes over
// instead of a reinstall every grace period.
TEST_F(MinerTest, ALauncherWithoutRigelIsRestartedOnceThenFails) {
  script(kIdles);
  Options o = options();
  o.ReadyAfter = 1s;  // the health watch looks first after 2 s
  auto p = Open(Background(), o, true);
  ASSERT_TRUE(Eventually([&] { return launcherPid() != 0 && state(*p) == "starting"; }));
  int first = launcherPid();
  // Within the grace period nothing happens.
  EXPECT_FALSE(p->EnsureRunning("owner"));
  EXPECT_FALSE(logs.Contains("restarting"));

  ASSERT_TRUE(Eventually(
      [&] {
        (void)p->EnsureRunning("owner");
        return p->Failed();
      },
      20s))
      << logs.Text();
  EXPECT_TRUE(p->Health().Error.starts_with("no GPU mining after 1s")) << p->Health().Error;
  EXPECT_TRUE(logs.Contains("zent miner error: no GPU mining after 1s"));
  auto lines = logs.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("; restarting (") != std::string::npos; }),
            1)
      << logs.Text();
  EXPECT_TRUE(logs.Contains("miner process has no rigel after 1s; restarting (owner) / 挖礦行程在 1s 後仍沒有 rigel，重新啟動（owner）"));
  EXPECT_TRUE(logs.Contains("starting miner during owner slot, wallet " + std::string(kWallet) +
                            " pool pool.example.org:3333 / 機主 時段啟動挖礦"));
  EXPECT_TRUE(gone(first));
  int second = launcherPid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(gone(second));
  EXPECT_TRUE(Is(p->EnsureRunning("owner"), errFailed));
}

// The package's launcher says "*** Stopped" whenever its miner ends, also
// when the worker stopped it for paid work, and may say so only after the
// stop script has returned. A short job brings the resume while that
// launcher is still ending, and the next launcher takes a while before its
// Rigel runs (the real one checks the card first): hand-over after
// hand-over, the stopped run's last line is never the next run's failure,
// and the resume of a stopped run is a start, not a restart for lack of
// Rigel.
TEST_F(MinerTest, AStoppedRunsLastLinesAreNoFailureOfTheNext) {
  script("sleep 3\n./rigel &\nwait\nsleep 0.5\necho '*** Stopped'\n");
  rigelStopScript();
  Options o = options();
  o.ReadyAfter = 4s;
  auto p = Open(Background(), o, true);
  auto stoppedLines = [&] {
    std::string log = ReadFile(pkg / "logs" / "package.log");
    size_t n = 0;
    for (size_t at = 0; (at = log.find("*** Stopped", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(waitState(*p, "running", 15s)) << logs.Text();
    // Mining for longer than the grace period, as between jobs.
    std::this_thread::sleep_for(o.ReadyAfter);
    int rigel = rigelPid();
    ASSERT_FALSE(p->Pause(Background()));
    EXPECT_TRUE(Is(p->Resume(Background()), errNotReady));
    ASSERT_TRUE(Eventually([&] { return !p->Resume(Background()); }, 15s)) << p->Health().Error << logs.Text();
    EXPECT_TRUE(Eventually([&] { return ReadPidFile(pkg / "logs" / "rigel.pid") != rigel; }));
    EXPECT_EQ(stoppedLines(), round);
    // The watch has judged the new run since (a look under way, then a
    // whole one).
    uint64_t looks = p->WatchLooks();
    ASSERT_TRUE(Eventually([&] { return p->WatchLooks() >= looks + 2; }, 10s));
    EXPECT_FALSE(p->Failed()) << p->Health().Error;
  }
  EXPECT_FALSE(logs.Contains("restarting")) << logs.Text();
  EXPECT_FALSE(logs.Contains("zent miner error")) << logs.Text();
}

// A launcher that outlives its stop script is ended by the worker, so that
// it keeps neither the GPU nor the log.
TEST_F(MinerTest, ALauncherThatOutlivesItsStopIsEnded) {
  script("./rigel &\nwait\nexec sleep 1000\n");
  rigelStopScript();
  Options o = options();
  o.EndAfter = 300ms;
  auto p = Open(Background(), o, true);
  ASSERT_TRUE(waitState(*p, "running"));
  int sh = launcherPid();
  ASSERT_FALSE(p->Pause(Background()));
  EXPECT_TRUE(gone(sh));
  ASSERT_TRUE(logs.WaitFor("miner process exited"));
  EXPECT_EQ(state(*p), "paused");
  EXPECT_FALSE(p->Failed());
}

TEST_F(MinerTest, AStoppedLineOfAnEarlierRunDoesNotCount) {
  WriteFile(pkg / "logs" / "package.log", "*** Stopped\n");
  script(kMines);
  auto p = Open(Background(), options(), true);
  ASSERT_TRUE(waitState(*p, "running"));
  // Past one watch period, still running.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(state(*p), "running");
}

TEST_F(MinerTest, BadInputEndsTheStartAndKeepsTheEarlierLauncher) {
  struct Case {
    const char* name;
    std::string bat;
    std::string wallet;
    std::string pool;
    std::string reason;
  } cases[] = {
      {"no wallet line", "echo hi\r\n", kWallet, "", "start-mining.bat has no set WALLET= line"},
      {"placeholder in an echo", "set WALLET=x\r\necho 0xYOUR_WALLET_ADDRESS\r\n", kWallet, "",
       "launcher still contains 0xYOUR_WALLET_ADDRESS"},
      {"pause and words", "set WALLET=x\r\npause for effect\r\n", kWallet, "", "launcher still contains pause"},
      {"invalid pool", "set WALLET=x\r\nset POOL=\r\n", kWallet, "pool:port", "miner pool \"pool:port\" must be host:port"},
      {"wallet not an address", "set WALLET=x\r\n", "0x1234", "", "miner wallet: address is not hex"},
      {"no wallet", "set WALLET=x\r\n", "", "", "miner wallet: address is not hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(pkg / "zent-launch.bat", "earlier launcher\r\n");
    WriteFile(pkg / "start-mining.bat", c.bat);
    Options o = options();
    o.ScriptPath = (pkg / "start-mining.bat").string();
    o.Wallet = c.wallet;
    o.Pool = c.pool;
    auto p = Open(Background(), o, true);
    ASSERT_TRUE(waitState(*p, "failed"));
    EXPECT_EQ(p->Health().Error, c.reason);
    EXPECT_EQ(ReadFile(pkg / "zent-launch.bat"), "earlier launcher\r\n");
  }
  // A script that needs no rewrite still needs a whole address to mine to.
  Options o = options();
  o.Wallet = "0x1234";
  script(kMines);
  auto p = Open(Background(), o, true);
  ASSERT_TRUE(waitState(*p, "failed"));
  EXPECT_EQ(p->Health().Error, "missing worker address");
  EXPECT_EQ(launcherPid(), 0);
}

TEST(MinerHealth, NoProviderIsOff) { EXPECT_EQ(Health(nullptr).State, "off"); }

TEST(MinerWallet, LenientReading) {
  EXPECT_EQ(walletAddress(" 0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed "), kWallet);
  EXPECT_EQ(walletAddress(""), "0x0000000000000000000000000000000000000000");
  EXPECT_EQ(walletAddress("0x12zz"), "0x0000000000000000000000000000000000000012");
  EXPECT_EQ(minerEnv("0xA", "p:1"), (std::vector<std::pair<std::string, std::string>>{
                                         {"WALLET", "0xA"}, {"PAYOUT", "0xA"}, {"POOL", "p:1"}}));
  EXPECT_EQ(slotLabel("owner"), "機主");
  EXPECT_EQ(slotLabel("platform"), "平台");
  EXPECT_EQ(slotLabel("resume"), "恢復");
}

}  // namespace
}  // namespace zent::mining
