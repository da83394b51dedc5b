#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/eventually.h"
#include "support/support.h"

namespace zent::tray {
namespace {

TEST(StateTexts, EachStateHasItsWordsColourAndTip) {
  struct Case {
    std::string state, zh, en;
    uint32_t rgb;
  };
  const Case cases[] = {
      {"busy", "執行任務中", "Busy", 0xEA580C},
      {"owner", "機主時段", "Owner slot", 0x7C3AED},
      {"mining", "挖礦中", "Mining", 0x16A34A},
      {"folding", "醫學研究中", "Folding", 0x2563EB},
      {"idle", "閒置", "Idle", 0x6B7280},
      // Anything else reads as idle, a paused worker and no state included.
      {"paused", "閒置", "Idle", 0x6B7280},
      {"", "閒置", "Idle", 0x6B7280},
      {"Mining", "閒置", "Idle", 0x6B7280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(StateText(c.state), std::make_pair(c.zh, c.en));
    EXPECT_EQ(IconColor(c.state), c.rgb);
    EXPECT_EQ(Tip(c.state), "ZENT 工作機 — " + c.zh + " / " + c.en);
  }
}

TEST(Labels, MenuTextsChineseFirst) {
  EXPECT_EQ(Tip("mining"), "ZENT 工作機 — 挖礦中 / Mining");
  EXPECT_EQ(Tip("owner"), "ZENT 工作機 — 機主時段 / Owner slot");
  EXPECT_EQ(Tip("folding", "GPU 1"), "ZENT 工作機 GPU 1 — 醫學研究中 / Folding");
  EXPECT_EQ(StatusLabel("idle"), "狀態 / Status： 閒置 / Idle");
  EXPECT_EQ(StatusLabel("busy"), "狀態 / Status： 執行任務中 / Busy");
  EXPECT_EQ(AutostartLabel(true), "開機自動啟動 / Start on boot： 開 / on");
  EXPECT_EQ(AutostartLabel(false), "開機自動啟動 / Start on boot： 關 / off");
  EXPECT_EQ(EarningsLabel(), "收益頁 / Earnings");
  EXPECT_EQ(PauseHourLabel(), "暫停一小時 / Pause 1 hour");
  EXPECT_EQ(ResumeLabel(), "繼續 / Resume");
  EXPECT_EQ(RetryLabel(), "重試 / Retry");
  EXPECT_EQ(OpenLogLabel(), "開啟日誌 / Open log");
  EXPECT_EQ(QuitLabel(), "結束 / Quit");
}

TEST(ClassifyClose, ClosingMessagesAndTheirReplies) {
  struct Case {
    unsigned msg;
    uintptr_t wparam;
    bool ending;
    CloseDecision want;
  };
  // Only WM_CLOSE (Quit, the installer) may stop on the tray's thread: the
  // session's messages are answered at once. While the session ends, the
  // WM_CLOSE that the end of the run sends leaves the window for the final
  // notice.
  const Case cases[] = {
      {MsgClose, 0, false, {true, true, "WM_CLOSE", 0, StopOn::TrayThread, true}},
      {MsgClose, 0, true, {true, false, "", 0, StopOn::TrayThread, false}},
      {MsgQueryEndSession, 0, false, {true, true, "WM_QUERYENDSESSION", 1, StopOn::Background}},
      {MsgEndSession, 1, true, {true, true, "WM_ENDSESSION", 0, StopOn::SessionEnd}},
      {MsgEndSession, 1, false, {true, true, "WM_ENDSESSION", 0, StopOn::SessionEnd}},
      // The sign-out or shutdown was cancelled: nothing to stop.
      {MsgEndSession, 0, true, {true, false, "", 0}},
      {trayMsg, 0, false, {false, false, "", 0}},
      {0x0111 /* WM_COMMAND */, CmdQuit, false, {false, false, "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.msg << "/" << c.wparam << (c.ending ? " while the session ends" : ""));
    auto got = ClassifyClose(c.msg, c.wparam, c.ending);
    EXPECT_EQ(got.Handled, c.want.Handled);
    if (!got.Handled) continue;
    EXPECT_EQ(got.Stop, c.want.Stop);
    EXPECT_EQ(got.Reason, c.want.Reason);
    EXPECT_EQ(got.Reply, c.want.Reply);
    EXPECT_EQ(got.Where, c.want.Where);
    EXPECT_EQ(got.Close, c.want.Close);
  }
}

// Which callback a closing message's stop reaches, and on which thread.
TEST(ClassifyClose, TheSessionsEndGoesToItsOwnStopWhenThereIsOne) {
  struct Case {
    const char* name;
    unsigned msg;
    uintptr_t wparam;
    bool sessionEndSet;
    std::string want;
  } cases[] = {
      {"WM_CLOSE", MsgClose, 0, true, "stop WM_CLOSE on this thread"},
      {"query", MsgQueryEndSession, 0, true, "stop WM_QUERYENDSESSION on another thread"},
      {"end", MsgEndSession, 1, true, "session end WM_ENDSESSION on this thread"},
      {"end without its own stop", MsgEndSession, 1, false, "stop WM_ENDSESSION on another thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the background stop, which may outlive this turn.
    struct Seen {
      std::mutex mu;
      std::string what;
      std::thread::id caller = std::this_thread::get_id();
      void record(const std::string& w) {
        std::lock_guard lock(mu);
        what = w + (std::this_thread::get_id() == caller ? " on this thread" : " on another thread");
      }
      std::string get() {
        std::lock_guard lock(mu);
        return what;
      }
    };
    auto seen = std::make_shared<Seen>();
    Config cfg;
    cfg.OnShutdown = [seen](const std::string& reason) { seen->record("stop " + reason); };
    if (c.sessionEndSet) {
      cfg.OnSessionEnd = [seen](const std::string& reason) { seen->record("session end " + reason); };
    }
    storeConfig(cfg, "");
    stopFor(ClassifyClose(c.msg, c.wparam));
    EXPECT_TRUE(testing::Eventually([&] { return !seen->get().empty(); }));
    EXPECT_EQ(seen->get(), c.want);
  }
  storeConfig({}, "");
}

// The kept callbacks are process-wide: each test stores its own.
TEST(KeptCallbacks, StateFallsBackToIdle) {
  storeConfig({}, "");
  EXPECT_EQ(currentState(), "idle");
  Config cfg;
  cfg.State = [] { return std::string(); };
  storeConfig(cfg, "");
  EXPECT_EQ(currentState(), "idle");
  EXPECT_EQ(currentTip(), "ZENT 工作機 — 閒置 / Idle");
  cfg.State = [] { return std::string("folding"); };
  storeConfig(cfg, "https://example.test/pool/");
  EXPECT_EQ(currentState(), "folding");
  EXPECT_EQ(earningsURL(), "https://example.test/pool/");
  // Each card's worker has its own icon: the tip says which card it serves.
  cfg.Card = "GPU 1";
  storeConfig(cfg, "");
  EXPECT_TRUE(currentTip().starts_with("ZENT 工作機 GPU 1 — ")) << currentTip();
}

TEST(KeptCallbacks, ANoticeShowsBelowTheState) {
  Config cfg;
  cfg.State = [] { return std::string("mining"); };
  std::string notice;
  cfg.Notice = [&notice] { return notice; };
  storeConfig(cfg, "");
  EXPECT_EQ(currentTip(), "ZENT 工作機 — 挖礦中 / Mining");
  notice = "Version 9.0.0 is available / 有新版本 9.0.0";
  EXPECT_EQ(currentTip(), "ZENT 工作機 — 挖礦中 / Mining\nVersion 9.0.0 is available / 有新版本 9.0.0");
  storeConfig({}, "");
}

TEST(KeptCallbacks, TheReasonIsTheTipsSecondLine) {
  Config cfg;
  cfg.State = [] { return std::string("folding"); };
  // The reason, when the worker gives one, is the tip's second line.
  cfg.Reason = [] { return std::string("Folding@home runs on the idle GPU / 閒置顯卡執行 Folding@home"); };
  storeConfig(cfg, "");
  EXPECT_EQ(currentTip(), "ZENT 工作機 — 醫學研究中 / Folding\nFolding@home runs on the idle GPU / 閒置顯卡執行 Folding@home");
  storeConfig({}, "");
}

TEST(KeptCallbacks, OnlyAnHttpsEarningsPageReachesTheShell) {
  struct Case {
    std::string setting, kept;
  };
  const Case cases[] = {
      {"https://example.test/pool/", "https://example.test/pool/"},
      {"HTTPS://Example.test/pool/", "HTTPS://Example.test/pool/"},
      {"", ""},
      {"http://example.test/pool/", ""},
      // The shell would run these.
      {"C:\\Windows\\System32\\calc.exe", ""},
      {"file:///C:/Users/Public/run.bat", ""},
      {" https://example.test/pool/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    storeConfig({}, c.setting);
    EXPECT_EQ(earningsURL(), c.kept);
  }
}

TEST(KeptCallbacks, StopRequestPrefersOnShutdownAndRunsInBackgroundWhenAsked) {
  std::mutex mu;
  std::vector<std::string> calls;
  auto record = [&](std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  };
  auto snapshot = [&] {
    std::lock_guard lock(mu);
    return calls;
  };

  Config both;
  both.OnShutdown = [&](const std::string& r) { record("shutdown " + r); };
  both.OnQuit = [&] { record("quit"); };
  storeConfig(both, "");
  requestStop("quit", false);
  EXPECT_EQ(snapshot(), std::vector<std::string>{"shutdown quit"});

  Config quitOnly;
  quitOnly.OnQuit = both.OnQuit;
  storeConfig(quitOnly, "");
  requestStop("WM_CLOSE", false);
  EXPECT_EQ(snapshot(), (std::vector<std::string>{"shutdown quit", "quit"}));

  // Asynchronous: requestStop returns while the action is still held up.
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
  Config held;
  held.OnShutdown = [&](const std::string& r) {
    while (!release.load()) std::this_thread::yield();
    record("shutdown " + r);
    ran = true;
  };
  storeConfig(held, "");
  requestStop("WM_QUERYENDSESSION", true);
  EXPECT_FALSE(ran.load());
  release = true;
  EXPECT_TRUE(testing::Eventually([&] { return ran.load(); }));
  EXPECT_EQ(snapshot().back(), "shutdown WM_QUERYENDSESSION");

  // No callbacks: nothing happens.
  storeConfig({}, "");
  requestStop("quit", false);
  EXPECT_EQ(snapshot().size(), 3u);
}

TEST(MenuCommands, RunOffTheLoopOneAtATimeInOrder) {
  // A pause whose stop script hangs until released: the caller (the tray's
  // message loop) goes on at once, and the commands after it wait their turn.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> seen;
  const auto record = [&](const std::string& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
    cv.notify_all();
  };
  const auto seenNow = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  const std::thread::id caller = std::this_thread::get_id();
  Config cfg;
  cfg.OnPauseHour = [&] {
    record(std::this_thread::get_id() == caller ? "pause on the caller's thread" : "pause");
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  };
  cfg.OnResume = [&] { record("resume"); };
  cfg.OnToggleAutostart = [&] { record("autostart"); };
  cfg.OnRetry = [&] { record("retry"); };
  cfg.OnQuit = [&] { record("quit"); };
  storeConfig(cfg, "");

  for (unsigned id : {CmdPauseHour, CmdResume, CmdAutostart, CmdRetry}) EXPECT_TRUE(runCommand(id)) << id;
  for (unsigned id : {CmdStatus, CmdEarnings, CmdOpenLog, CmdQuit, 99u}) EXPECT_FALSE(runCommand(id)) << id;
  ASSERT_TRUE(testing::Eventually([&] { return !seenNow().empty(); }));
  EXPECT_EQ(seenNow(), std::vector<std::string>{"pause"});
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(testing::Eventually([&] { return seenNow().size() == 4; }));
  EXPECT_EQ(seenNow(), (std::vector<std::string>{"pause", "resume", "autostart", "retry"}));

  // A command whose callback is not set does nothing.
  storeConfig({}, "");
  EXPECT_TRUE(runCommand(CmdPauseHour));
}

}  // namespace
}  // namespace zent::tray
