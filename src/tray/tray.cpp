#include "tray/tray.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace zent::tray {

namespace {

struct Kept {
  Config cfg;
  std::string earningsURL;
};

// Set before the tray thread starts; read from the window procedure.
std::atomic<std::shared_ptr<const Kept>> trayCfg;

struct StateRow {
  std::string_view state, zh, en;
  uint32_t rgb;
};
constexpr StateRow kStates[] = {
    {"busy", "執行任務中", "Busy", 0xEA580C},
    {"owner", "機主時段", "Owner slot", 0x7C3AED},
    {"mining", "挖礦中", "Mining", 0x16A34A},
    {"folding", "醫學研究中", "Folding", 0x2563EB},
};
constexpr StateRow kIdle{"idle", "閒置", "Idle", 0x6B7280};

const StateRow& rowOf(std::string_view state) {
  for (const auto& row : kStates) {
    if (row.state == state) return row;
  }
  return kIdle;
}

std::string stateLabel(std::string_view state) {
  const auto& row = rowOf(state);
  return MenuLabel(row.zh, row.en);
}

// One thread for the menu's commands, started with the first; it waits
// for work until the process ends.
class CommandThread {
 public:
  void Post(std::function<void()> command) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(command));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty(); });
      auto command = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      command();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
};

CommandThread& commandThread() {
  static auto* t = new CommandThread;  // its thread runs until the process ends
  return *t;
}

using Callback = std::function<void()> Config::*;

Callback callbackOf(unsigned id) {
  switch (id) {
    case CmdPauseHour: return &Config::OnPauseHour;
    case CmdResume: return &Config::OnResume;
    case CmdAutostart: return &Config::OnToggleAutostart;
    case CmdRetry: return &Config::OnRetry;
    default: return nullptr;
  }
}

}  // namespace

CloseDecision ClassifyClose(unsigned msg, uintptr_t wparam, uintptr_t lparam, bool stopping) {
  switch (msg) {
    case MsgClose:
      // Quit, the end of the run, Restart Manager after its WM_ENDSESSION:
      // once a stop runs, the window stays to answer until the process ends.
      if (stopping) return {.Action = CloseAction::Ignore, .Reason = "", .Reply = 0};
      return {.Action = CloseAction::Stop, .Reason = "WM_CLOSE", .Reply = 0};
    case MsgQueryEndSession:
      // Another program may still refuse, and Restart Manager only asks
      // whether the program could close: a stop now could not be taken
      // back. Agree at once; a window that keeps the system waiting is shown
      // as one that prevents the sign-out.
      return {.Action = CloseAction::Prepare, .Reason = "", .Reply = 1};
    case MsgEndSession:
      if (wparam == 0) return {.Action = CloseAction::GoOn, .Reason = "", .Reply = 0};
      // Restart Manager closes the program for a setup and starts it again
      // afterwards; the session goes on, so the stop takes its usual course
      // (a program that has not closed gets WM_CLOSE, then is ended after
      // its time-out).
      if ((lparam & EndSessionCloseApp) != 0) {
        if (stopping) return {.Action = CloseAction::Ignore, .Reason = "", .Reply = 0};
        return {.Action = CloseAction::Stop, .Reason = "ENDSESSION_CLOSEAPP", .Reply = 0};
      }
      // The process may end any moment after the reply: it waits for what
      // must not be lost, and no longer. A stop under way is hurried.
      return {.Action = CloseAction::EndSession, .Reason = "WM_ENDSESSION", .Reply = 0};
    default:
      return {};
  }
}

std::string SessionLine(CloseAction action, uintptr_t lparam) {
  bool closeApp = (lparam & EndSessionCloseApp) != 0;
  switch (action) {
    case CloseAction::Prepare:
      return closeApp ? "Restart Manager asks whether the worker may close; agreed, it stops when asked to close "
                        "and is started again afterwards / 重新啟動管理員詢問本程式可否關閉：已同意，"
                        "收到關閉通知時才停止，之後會再啟動"
                      : "Windows asks whether the session may end; agreed, the worker stops when it ends / "
                        "Windows 詢問工作階段可否結束：已同意，結束時本程式才停止";
    case CloseAction::GoOn:
      return "the sign-out or shutdown was cancelled; the worker goes on / 登出或關機已取消，本程式繼續執行";
    default:
      return "";
  }
}

std::pair<std::string, std::string> StateText(std::string_view state) {
  const auto& row = rowOf(state);
  return {std::string(row.zh), std::string(row.en)};
}

uint32_t IconColor(std::string_view state) { return rowOf(state).rgb; }

std::string MenuLabel(std::string_view zh, std::string_view en) {
  std::string out(zh);
  out += " / ";
  out += en;
  return out;
}

std::string Tip(std::string_view state, std::string_view card) {
  std::string tip(WindowTitle);
  if (!card.empty()) tip += " " + std::string(card);
  return tip + " — " + stateLabel(state);
}

std::string StatusLabel(std::string_view state) { return MenuLabel("狀態", "Status") + "： " + stateLabel(state); }

std::string AutostartLabel(bool on) {
  return MenuLabel("開機自動啟動", "Start on boot") + "： " + (on ? MenuLabel("開", "on") : MenuLabel("關", "off"));
}

std::string EarningsLabel() { return MenuLabel("收益頁", "Earnings"); }
std::string PauseHourLabel() { return MenuLabel("暫停一小時", "Pause 1 hour"); }
std::string ResumeLabel() { return MenuLabel("繼續", "Resume"); }
std::string RetryLabel() { return MenuLabel("重試", "Retry"); }
std::string OpenLogLabel() { return MenuLabel("開啟日誌", "Open log"); }
std::string QuitLabel() { return MenuLabel("結束", "Quit"); }

void storeConfig(Config cfg, std::string earningsURL) {
  // The shell "opens" whatever it is given, programs and scripts included:
  // only a web page is ever handed to it from the settings.
  if (!ToLowerASCII(earningsURL).starts_with("https://")) earningsURL.clear();
  trayCfg.store(std::make_shared<const Kept>(Kept{std::move(cfg), std::move(earningsURL)}));
}

std::string earningsURL() {
  auto kept = trayCfg.load();
  return kept ? kept->earningsURL : "";
}

std::shared_ptr<const Config> keptConfig() {
  auto kept = trayCfg.load();
  if (!kept) return nullptr;
  return std::shared_ptr<const Config>(kept, &kept->cfg);
}

std::string currentState() {
  auto kept = trayCfg.load();
  if (kept && kept->cfg.State) {
    std::string s = kept->cfg.State();
    if (!s.empty()) return s;
  }
  return "idle";
}

std::string currentReason() {
  auto kept = trayCfg.load();
  return kept && kept->cfg.Reason ? kept->cfg.Reason() : "";
}

std::string currentTip() {
  auto kept = keptConfig();
  std::string tip = Tip(currentState(), kept ? kept->Card : std::string());
  for (const std::string& line : {currentReason(), kept && kept->Notice ? kept->Notice() : std::string()}) {
    if (!line.empty()) tip += "\n" + line;
  }
  return tip;
}

bool runCommand(unsigned id) {
  Callback callback = callbackOf(id);
  if (callback == nullptr) return false;
  auto kept = keptConfig();
  if (kept && (*kept).*callback) commandThread().Post([kept, callback] { ((*kept).*callback)(); });
  return true;
}

bool requestStop(const std::string& reason, std::function<void()> returned) {
  auto kept = trayCfg.load();
  if (!kept) return false;
  std::function<void()> action;
  if (kept->cfg.OnShutdown) {
    action = [kept, reason] { kept->cfg.OnShutdown(reason); };
  } else if (kept->cfg.OnQuit) {
    action = [kept] { kept->cfg.OnQuit(); };
  } else {
    return false;
  }
  // The exit sequence takes up to the miner's limit and the drain, and a
  // request while another runs it waits for that one: never on the tray's
  // thread, which must keep answering the system meanwhile.
  std::thread([action = std::move(action), returned = std::move(returned)] {
    action();
    if (returned) returned();
  }).detach();
  return true;
}

void endSession(const std::string& reason) {
  auto kept = keptConfig();
  if (kept && kept->OnSessionEnd) {
    kept->OnSessionEnd(reason);
    return;
  }
  (void)requestStop(reason, nullptr);
}

}  // namespace zent::tray
