// The tray's Win32 half, under Wine with a virtual display: the hidden
// window, the notify icon, the menu, the refresh and the closing messages.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/utf16.h"
#include "support/eventually.h"
#include "tray/tray.h"
#include "tray/win.h"

using namespace std::chrono_literals;

namespace zent::tray {
namespace {

// The colour of every pixel of an icon of `width` x `height`, as 0xRRGGBB;
// empty when the icon is gone or has another size.
std::vector<uint32_t> iconPixels(void* icon, int width = 16, int height = 16) {
  ICONINFO info{};
  if (!GetIconInfo(static_cast<HICON>(icon), &info)) return {};
  BITMAP bm{};
  bool sized = GetObjectW(info.hbmColor, sizeof bm, &bm) != 0 && bm.bmWidth == width && bm.bmHeight == height;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::vector<uint8_t> raw(static_cast<size_t>(width) * height * 4);
  HDC dc = GetDC(nullptr);
  int rows = sized ? GetDIBits(dc, info.hbmColor, 0, height, raw.data(), &bi, DIB_RGB_COLORS) : 0;
  ReleaseDC(nullptr, dc);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  if (rows != height) return {};
  std::vector<uint32_t> px;
  for (size_t i = 0; i < raw.size(); i += 4) px.push_back(raw[i + 2] << 16 | raw[i + 1] << 8 | raw[i]);
  return px;
}

bool allPixels(void* icon, uint32_t rgb, int width = 16, int height = 16) {
  auto px = iconPixels(icon, width, height);
  return px.size() == static_cast<size_t>(width) * height &&
         std::all_of(px.begin(), px.end(), [rgb](uint32_t p) { return p == rgb; });
}

// The open popup menu's window, or null.
HWND openMenu() {
  HWND menu = FindWindowW(L"#32768", nullptr);
  return menu != nullptr && IsWindowVisible(menu) ? menu : nullptr;
}

void closeMenu() {
  if (HWND menu = openMenu()) PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
  ASSERT_TRUE(testing::Eventually([] { return openMenu() == nullptr; }));
}

// Saves the whole virtual screen as a PNG with ImageMagick (Linux programs
// that Wine runs directly) once the open menu has reached the X display:
// the window system reports the menu visible before Wine has drawn it
// there, so the picture is taken again until the point (x, y) inside the
// menu is no longer the black root window. Written under a temporary name
// and then renamed, so the file's presence means the picture is whole.
bool screenshot(const std::string& dir, int x, int y) {
  const std::string script = dir + "/tray-screenshot.sh";
  const std::string png = dir + "/tray-menu.png";
  std::error_code ec;
  std::filesystem::remove("Z:" + png, ec);
  std::ofstream("Z:" + script, std::ios::binary) << "for i in $(seq 100); do\n"
                                  "  import -window root \"png:$1.part\" || exit 1\n"
                                  "  if [ \"$(convert \"$1.part\" -format '%[fx:p{'$2,$3'}.intensity]' info:)\" != 0 ]; then\n"
                                  "    exec mv \"$1.part\" \"$1\"\n"
                                  "  fi\n"
                                  "  sleep 0.2\n"
                                  "done\n"
                                  "exit 1\n";
  std::string cmd = "Z:\\bin\\sh " + script + " " + png + " " + std::to_string(x) + " " + std::to_string(y);
  auto wide = WidenUTF8(cmd);
  if (!wide) return false;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, wide->data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return testing::Eventually([&] { return std::filesystem::exists("Z:" + png, ec); }, 60s);
}

TEST(TrayIcon, FlatColourAtTheSizeAsked) {
  // 100 %, 150 % and 200 % scaling, and a size that pads the mask's rows.
  for (auto [w, h] : {std::pair{16, 16}, std::pair{24, 24}, std::pair{32, 32}, std::pair{20, 18}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    auto icon = colorIcon(0x16A34A, w, h);
    ASSERT_TRUE(icon) << icon.error().Message();
    EXPECT_TRUE(allPixels(*icon, 0x16A34A, w, h));
    DestroyIcon(static_cast<HICON>(*icon));
  }
  EXPECT_FALSE(colorIcon(0x16A34A, 0, 16));
  EXPECT_EQ(smallIconSize(), std::make_pair(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON)));
}

TEST(TrayIcon, FlatColourDrawnOncePerState) {

  // No tray runs yet: this thread may stand in for the tray thread.
  auto [first, none] = iconFor("owner");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(allPixels(first, 0x7C3AED));
  auto again = iconFor("owner");
  EXPECT_EQ(again.first, first);
  EXPECT_EQ(again.second, nullptr);
  auto [grey, old] = iconFor("paused");
  EXPECT_NE(grey, first);
  EXPECT_EQ(old, first);
  EXPECT_TRUE(allPixels(grey, 0x6B7280));
  DestroyIcon(static_cast<HICON>(old));
}

// What the callbacks saw.
struct Calls {
  std::mutex mu;
  std::vector<std::string> seen;
  std::function<void()> adder(std::string name) {
    return [this, name] { add(name); };
  }
  void add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  bool has(const std::string& s) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
};

class LiveTray : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.OnShutdown = [this](const std::string& reason) {
      bool onTray = GetCurrentThreadId() == GetWindowThreadProcessId(hwnd, nullptr);
      calls.add("stop " + reason + (onTray ? " on the tray thread" : ""));
      // While held, the stop does not return: an exit sequence under way.
      std::unique_lock lock(holdMu);
      ++hanging;
      holdCv.wait(lock, [this] { return !stopsHeld; });
      --hanging;
      holdCv.notify_all();
    };
    cfg.OnSessionEnd = [this](const std::string& reason) { calls.add("session end " + reason); };
    cfg.State = [this] {
      std::lock_guard lock(stateMu);
      return state;
    };
    cfg.OnPauseHour = [this] {
      calls.add("pause");
      std::unique_lock lock(holdMu);
      ++hanging;
      holdCv.wait(lock, [this] { return !held; });
      --hanging;
      holdCv.notify_all();
    };
    cfg.OnResume = calls.adder("resume");
    cfg.Autostart = [] { return true; };
    cfg.OnToggleAutostart = calls.adder("autostart");
    cfg.OnRetry = calls.adder("retry");
    cfg.LogPath = [this] {
      calls.add("log path");
      return std::string();
    };
    auto [c, cancel] = WithCancel(Background());
    ctx = c;
    stop = cancel;
    Start(ctx, cfg, "");
    ASSERT_TRUE(testing::Eventually([this] {
      hwnd = FindWindowW(L"ZENTGPUWorkerTray", L"ZENT 工作機");
      return hwnd != nullptr && trayWindow() == hwnd;
    }));
  }
  void TearDown() override {
    holdPauses(false);
    holdStops(false);
    stop();
    // A stop under way that the tray did not ask for keeps the window to the
    // process's end: this test's tray ends its loop as any message loop can.
    if (stoppedElsewhere) PostThreadMessageW(GetWindowThreadProcessId(hwnd, nullptr), WM_QUIT, 0, 0);
    EXPECT_TRUE(testing::Eventually([] { return trayWindow() == nullptr; }));
    std::unique_lock lock(holdMu);
    holdCv.wait(lock, [this] { return hanging == 0; });
  }
  void setState(std::string s) {
    std::lock_guard lock(stateMu);
    state = std::move(s);
  }
  LRESULT send(UINT msg, WPARAM w = 0, LPARAM l = 0) { return SendMessageW(hwnd, msg, w, l); }
  // While held, a pause does not return: a miner's stop script that hangs.
  void holdPauses(bool on) {
    std::lock_guard lock(holdMu);
    held = on;
    holdCv.notify_all();
  }
  void holdStops(bool on) {
    std::lock_guard lock(holdMu);
    stopsHeld = on;
    holdCv.notify_all();
  }
  // The window answers at once: its thread is not waiting on anything.
  bool answers() {
    DWORD_PTR reply = 0;
    return SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_BLOCK, 5000, &reply) != 0;
  }
  // The shell's own view: whether it shows the tray's icon (a change to an
  // icon it does not have fails).
  bool iconShown() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = 1;
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
  }
  void removeIcon() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  Calls calls;
  std::mutex holdMu;
  std::condition_variable holdCv;
  bool held = false;
  bool stopsHeld = false;
  int hanging = 0;
  bool stoppedElsewhere = false;
  std::mutex stateMu;
  std::string state = "mining";
  Context ctx;
  CancelFunc stop;
  HWND hwnd = nullptr;
};

TEST_F(LiveTray, EachMenuCommandReachesItsCallback) {
  struct Case {
    unsigned id;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {CmdStatus, {}},
      {CmdEarnings, {}},  // no earnings page configured
      {CmdPauseHour, {"pause"}},
      {CmdResume, {"resume"}},
      {CmdAutostart, {"autostart"}},
      {CmdRetry, {"retry"}},
      {CmdOpenLog, {"log path"}},  // an empty path opens nothing
      {99, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(send(WM_COMMAND, c.id), 0);
    // The idle-work commands run on the command thread, after the reply.
    if (!c.want.empty()) EXPECT_TRUE(testing::Eventually([&] { return calls.has(c.want.back()); }));
    EXPECT_EQ(calls.take(), c.want);
  }
}

TEST_F(LiveTray, AHangingPauseLeavesTheWindowAnswering) {
  holdPauses(true);
  DWORD_PTR reply = 0;
  ASSERT_NE(SendMessageTimeoutW(hwnd, WM_COMMAND, CmdPauseHour, 0, SMTO_BLOCK, 5000, &reply), 0);
  ASSERT_TRUE(testing::Eventually([this] { return calls.has("pause"); }));
  // While the pause still hangs: the menu opens, and the session's end is
  // answered at once.
  PostMessageW(hwnd, trayMsg, 1, WM_RBUTTONUP);
  ASSERT_TRUE(testing::Eventually([] { return openMenu() != nullptr; }));
  closeMenu();
  ASSERT_NE(SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &reply), 0);
  EXPECT_EQ(reply, 1u);
  // (Another program then held the sign-out up: it was cancelled.)
  EXPECT_EQ(send(WM_ENDSESSION, 0, ENDSESSION_LOGOFF), 0);
  // A resume chosen meanwhile waits its turn behind the pause.
  send(WM_COMMAND, CmdResume);
  holdPauses(false);
  ASSERT_TRUE(testing::Eventually([this] { return calls.has("resume"); }));
  // Nothing was stopped: the sign-out did not happen.
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"pause", "resume"}));
}

TEST_F(LiveTray, TheIconComesBackWhenTheShellLosesIt) {
  ASSERT_TRUE(testing::Eventually([this] { return iconShown(); }));
  // (The tray's own 2-second refresh may add the icon again at any moment
  // too, so its absence in between is not looked at.)
  // Explorer restarted: its new taskbar says so to every top-level window.
  removeIcon();
  send(RegisterWindowMessageW(L"TaskbarCreated"));
  EXPECT_TRUE(iconShown());
  // Lost without the broadcast (the first add came before the taskbar was
  // ready): the next refresh adds it again.
  removeIcon();
  send(WM_TIMER, 1);
  EXPECT_TRUE(iconShown());
}

TEST_F(LiveTray, IconRedrawnOnlyWhenTheStateChanges) {
  send(WM_TIMER, 1);
  auto [green, drawnFor] = currentIcon();
  EXPECT_EQ(drawnFor, "mining");
  EXPECT_TRUE(allPixels(green, 0x16A34A));
  send(WM_TIMER, 1);
  EXPECT_EQ(currentIcon().first, green);

  setState("busy");
  send(WM_TIMER, 1);
  auto [orange, nowFor] = currentIcon();
  EXPECT_EQ(nowFor, "busy");
  EXPECT_NE(orange, green);
  EXPECT_TRUE(allPixels(orange, 0xEA580C));
  // The green icon was destroyed once the orange one was shown.
  EXPECT_TRUE(iconPixels(green).empty());
}

TEST_F(LiveTray, ButtonReleasesAndActivationOpenTheMenu) {
  for (LPARAM ignored : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_LBUTTONDBLCLK}) {
    PostMessageW(hwnd, trayMsg, 1, ignored);
  }
  // Messages are handled in order: once this one returns, those were seen.
  send(WM_NULL);
  EXPECT_EQ(openMenu(), nullptr);

  setState("owner");
  PostMessageW(hwnd, trayMsg, 1, WM_RBUTTONUP);
  ASSERT_TRUE(testing::Eventually([] { return openMenu() != nullptr; }));
  // A picture of the open menu for a person to look at.
  if (const char* dir = std::getenv("ZENT_BUILD_DIR")) {
    RECT r{};
    ASSERT_TRUE(GetWindowRect(openMenu(), &r));
    std::string unixDir = std::string(dir).substr(2);
    EXPECT_TRUE(screenshot(unixDir, (r.left + r.right) / 2, r.bottom - 3)) << unixDir;
  }
  closeMenu();

  PostMessageW(hwnd, trayMsg, 1, WM_LBUTTONUP);
  ASSERT_TRUE(testing::Eventually([] { return openMenu() != nullptr; }));
  closeMenu();

  Activate();
  ASSERT_TRUE(testing::Eventually([] { return openMenu() != nullptr; }));
  closeMenu();
}

// The query stops nothing (another program may still refuse); the final
// notice takes the icon away and hands over to the session's own stop, which
// returns once the log is closed, before the reply.
TEST_F(LiveTray, TheSessionEndsOnlyWithItsFinalNotice) {
  ASSERT_TRUE(testing::Eventually([this] { return iconShown(); }));
  EXPECT_EQ(send(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), 1);
  EXPECT_EQ(send(WM_ENDSESSION, 0, ENDSESSION_LOGOFF), 0);
  EXPECT_EQ(send(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), 1);
  EXPECT_TRUE(iconShown());
  EXPECT_TRUE(calls.take().empty());
  EXPECT_EQ(send(WM_ENDSESSION, 1, ENDSESSION_LOGOFF), 0);
  EXPECT_EQ(calls.take(), std::vector<std::string>{"session end WM_ENDSESSION"});
  EXPECT_FALSE(iconShown());
  EXPECT_NE(trayWindow(), nullptr);
  stoppedElsewhere = true;  // the session's stop does not return to the tray
}

// Restart Manager (a setup replacing the program): the query only asks, the
// final notice with ENDSESSION_CLOSEAPP closes the program with its usual
// stop, and the WM_CLOSE it sends to a program still there changes nothing.
TEST_F(LiveTray, RestartManagerClosesTheWorkerWhileTheWindowGoesOnAnswering) {
  holdStops(true);
  EXPECT_EQ(send(WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP), 1);
  EXPECT_TRUE(calls.take().empty());
  EXPECT_EQ(send(WM_ENDSESSION, 1, ENDSESSION_CLOSEAPP), 0);
  ASSERT_TRUE(testing::Eventually([this] { return calls.has("stop ENDSESSION_CLOSEAPP"); }));
  EXPECT_FALSE(iconShown());
  EXPECT_EQ(send(WM_CLOSE), 0);
  EXPECT_TRUE(answers());
  EXPECT_TRUE(IsWindow(hwnd));
  holdStops(false);
  EXPECT_TRUE(testing::Eventually([this] { return trayWindow() == nullptr && !IsWindow(hwnd); }));
  EXPECT_EQ(calls.take(), std::vector<std::string>{"stop ENDSESSION_CLOSEAPP"});
}

// The exit sequence ends the process without the tray thread's clean-up:
// the icon must go from whichever thread runs it, and for good. The stop it
// belongs to is under way: the end of the run (WM_CLOSE) stops nothing more
// and the window goes on answering.
TEST_F(LiveTray, RemoveIconTakesTheIconAwayFromAnyThread) {
  ASSERT_TRUE(testing::Eventually([this] { return iconShown(); }));
  std::thread([] { RemoveIcon(); }).join();
  stoppedElsewhere = true;
  EXPECT_FALSE(iconShown());
  send(WM_TIMER, 1);
  send(RegisterWindowMessageW(L"TaskbarCreated"));
  EXPECT_FALSE(iconShown());
  stop();
  EXPECT_TRUE(answers());
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_TRUE(calls.take().empty());
}

// The shell asks for a benign message after a notification icon's menu, or
// the next menu opens and at once disappears.
std::atomic<int> postedNulls{0};
std::atomic<HWND> nullTarget{nullptr};
LRESULT CALLBACK countNulls(int code, WPARAM wparam, LPARAM lparam) {
  const auto* m = reinterpret_cast<const MSG*>(lparam);
  if (code == HC_ACTION && m->message == WM_NULL && m->hwnd == nullTarget.load()) ++postedNulls;
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST_F(LiveTray, AClosedMenuIsFollowedByANullMessage) {
  nullTarget = hwnd;
  postedNulls = 0;
  HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, countNulls, nullptr, GetWindowThreadProcessId(hwnd, nullptr));
  ASSERT_NE(hook, nullptr);
  PostMessageW(hwnd, trayMsg, 1, WM_RBUTTONUP);
  ASSERT_TRUE(testing::Eventually([] { return openMenu() != nullptr; }));
  EXPECT_EQ(postedNulls, 0);
  closeMenu();
  EXPECT_TRUE(testing::Eventually([] { return postedNulls.load() == 1; }));
  UnhookWindowsHookEx(hook);
}

// Quit: the icon goes at once and the stop runs off the tray's thread; the
// window answers all the while (a stop under way ignores WM_CLOSE) and
// closes only when the stop returns (in the worker it ends the process).
TEST_F(LiveTray, QuitStopsOffTheTrayThreadThenClosesTheWindow) {
  holdStops(true);
  EXPECT_EQ(send(WM_COMMAND, CmdQuit), 0);
  ASSERT_TRUE(testing::Eventually([this] { return calls.has("stop quit"); }));
  EXPECT_FALSE(iconShown());
  EXPECT_EQ(send(WM_CLOSE), 0);
  stop();  // the run's end reaches the window as WM_CLOSE too
  EXPECT_TRUE(answers());
  EXPECT_EQ(send(WM_QUERYENDSESSION), 1);
  EXPECT_TRUE(IsWindow(hwnd));
  holdStops(false);
  EXPECT_TRUE(testing::Eventually([this] { return trayWindow() == nullptr && !IsWindow(hwnd); }));
  EXPECT_EQ(calls.take(), std::vector<std::string>{"stop quit"});
}

TEST_F(LiveTray, EndOfTheContextClosesTheWindow) {
  stop();
  EXPECT_TRUE(testing::Eventually([this] { return trayWindow() == nullptr && !IsWindow(hwnd); }));
  EXPECT_EQ(calls.take(), std::vector<std::string>{"stop WM_CLOSE"});
}

}  // namespace
}  // namespace zent::tray
