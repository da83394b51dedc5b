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

// The closing messages as Windows sends them: WM_CLOSE (Quit, the end of
// the run, Restart Manager's last word), the session's query and its final
// notice, with the flags lParam carries.
TEST(ClassifyClose, ClosingMessagesAndTheirReplies) {
  using enum CloseAction;
  struct Case {
    const char* name;
    unsigned msg;
    uintptr_t wparam, lparam;
    bool stopping;
    CloseDecision want;
  };
  const Case cases[] = {
      {"WM_CLOSE asks for the stop", MsgClose, 0, 0, false, {Stop, "WM_CLOSE", 0}},
      // The stop under way must not make the tray wait on it.
      {"WM_CLOSE while a stop runs", MsgClose, 0, 0, true, {Ignore, "", 0}},
      // The query stops nothing: another program may refuse the sign-out.
      {"sign-out asked", MsgQueryEndSession, 0, EndSessionLogoff, false, {Prepare, "", 1}},
      {"shutdown asked", MsgQueryEndSession, 0, 0, false, {Prepare, "", 1}},
      {"critical shutdown asked", MsgQueryEndSession, 0, EndSessionCritical, false, {Prepare, "", 1}},
      {"Restart Manager asks", MsgQueryEndSession, 0, EndSessionCloseApp, false, {Prepare, "", 1}},
      {"asked while a stop runs", MsgQueryEndSession, 0, 0, true, {Prepare, "", 1}},
      {"sign-out cancelled", MsgEndSession, 0, EndSessionLogoff, false, {GoOn, "", 0}},
      {"Restart Manager gave up", MsgEndSession, 0, EndSessionCloseApp, false, {GoOn, "", 0}},
      {"sign-out happens", MsgEndSession, 1, EndSessionLogoff, false, {EndSession, "WM_ENDSESSION", 0}},
      {"shutdown happens", MsgEndSession, 1, 0, false, {EndSession, "WM_ENDSESSION", 0}},
      // A stop under way is hurried: the process may end after the reply.
      {"shutdown during a stop", MsgEndSession, 1, 0, true, {EndSession, "WM_ENDSESSION", 0}},
      {"critical shutdown", MsgEndSession, 1, EndSessionCritical | EndSessionLogoff, false,
       {EndSession, "WM_ENDSESSION", 0}},
      // The session goes on: the stop takes its usual course.
      {"Restart Manager closes the program", MsgEndSession, 1, EndSessionCloseApp, false,
       {Stop, "ENDSESSION_CLOSEAPP", 0}},
      {"Restart Manager during a stop", MsgEndSession, 1, EndSessionCloseApp, true, {Ignore, "", 0}},
      {"the notify icon's message", trayMsg, 0, 0, false, {None, "", 0}},
      {"the Quit command", 0x0111 /* WM_COMMAND */, CmdQuit, 0, false, {None, "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ClassifyClose(c.msg, c.wparam, c.lparam, c.stopping);
    EXPECT_EQ(got.Action, c.want.Action);
    EXPECT_EQ(got.Reason, c.want.Reason);
    EXPECT_EQ(got.Reply, c.want.Reply);
  }
}

TEST(ClassifyClose, TheMessagesThatStopNothingAreLogged) {
  EXPECT_TRUE(SessionLine(CloseAction::Prepare, EndSessionLogoff).starts_with("Windows asks whether the session may end"));
  EXPECT_TRUE(SessionLine(CloseAction::Prepare, EndSessionCloseApp).starts_with("Restart Manager asks"));
  EXPECT_TRUE(SessionLine(CloseAction::GoOn, 0).starts_with("the sign-out or shutdown was cancelled"));
  for (auto action : {CloseAction::Stop, CloseAction::EndSession, CloseAction::Ignore, CloseAction::None}) {
    EXPECT_EQ(SessionLine(action, 0), "");
  }
}

// Which callback the session's end reaches, and on which thread.
TEST(ClassifyClose, TheSessionsEndGoesToItsOwnStopWhenThereIsOne) {
  struct Case {
    const char* name;
    bool sessionEndSet;
    std::string want;
  } cases[] = {
      {"with its own stop", true, "session end WM_ENDSESSION on this thread"},
      {"without", false, "stop WM_ENDSESSION on another thread"},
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
    endSession("WM_ENDSESSION");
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

// The tray's thread never waits on a stop: it runs on a thread of its own,
// and the tray hears when it returned.
TEST(KeptCallbacks, StopRequestPrefersOnShutdownAndRunsOffTheCallersThread) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string s) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(s));
    }
    std::vector<std::string> get() {
      std::lock_guard lock(mu);
      return calls;
    }
  };
  auto seen = std::make_shared<Seen>();
  const auto caller = std::this_thread::get_id();
  auto where = [caller] { return std::this_thread::get_id() == caller ? " on the caller's thread" : ""; };
  // Held until released: the caller must be back before it returns.
  auto release = std::make_shared<std::atomic<bool>>(false);
  Config both;
  both.OnShutdown = [seen, where, release](const std::string& r) {
    while (!release->load()) std::this_thread::yield();
    seen->add("shutdown " + r + where());
  };
  both.OnQuit = [seen, where] { seen->add(std::string("quit") + where()); };
  storeConfig(both, "");
  EXPECT_TRUE(requestStop("quit", [seen, where] { seen->add(std::string("returned") + where()); }));
  EXPECT_TRUE(seen->get().empty());
  *release = true;
  EXPECT_TRUE(testing::Eventually([&] { return seen->get().size() == 2; }));
  EXPECT_EQ(seen->get(), (std::vector<std::string>{"shutdown quit", "returned"}));

  Config quitOnly;
  quitOnly.OnQuit = both.OnQuit;
  storeConfig(quitOnly, "");
  EXPECT_TRUE(requestStop("WM_CLOSE", nullptr));
  EXPECT_TRUE(testing::Eventually([&] { return seen->get().size() == 3; }));
  EXPECT_EQ(seen->get().back(), "quit");

  // No callbacks: nothing is started, and the caller hears so.
  storeConfig({}, "");
  EXPECT_FALSE(requestStop("quit", [seen] { seen->add("returned"); }));
  EXPECT_EQ(seen->get().size(), 3u);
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
