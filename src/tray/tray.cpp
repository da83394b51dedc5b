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

CloseDecision ClassifyClose(unsigned msg, uintptr_t wparam, bool sessionEnding) {
  switch (msg) {
    case MsgClose:
      if (sessionEnding) return {.Handled = true, .Stop = false, .Reason = "", .Reply = 0};
      return {.Handled = true, .Stop = true, .Reason = "WM_CLOSE", .Reply = 0, .Close = true};
    case MsgQueryEndSession:
      // Agrees at once and stops meanwhile: a window that keeps the system
      // waiting is shown as one that prevents the sign-out.
      return {.Handled = true, .Stop = true, .Reason = "WM_QUERYENDSESSION", .Reply = 1, .Where = StopOn::Background};
    case MsgEndSession:
      // wparam 0: the sign-out or shutdown was cancelled.
      if (wparam == 0) return {.Handled = true, .Stop = false, .Reason = "", .Reply = 0};
      // The process may end any moment after the reply: it waits for what
      // must not be lost, and no longer.
      return {.Handled = true, .Stop = true, .Reason = "WM_ENDSESSION", .Reply = 0, .Where = StopOn::SessionEnd};
    default:
      return {};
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

void stopFor(const CloseDecision& close) {
  if (!close.Stop) return;
  if (close.Where == StopOn::SessionEnd) {
    auto kept = keptConfig();
    if (kept && kept->OnSessionEnd) {
      kept->OnSessionEnd(close.Reason);
      return;
    }
  }
  requestStop(close.Reason, close.Where != StopOn::TrayThread);
}

void requestStop(const std::string& reason, bool async) {
  auto kept = trayCfg.load();
  if (!kept) return;
  std::function<void()> action;
  if (kept->cfg.OnShutdown) {
    action = [kept, reason] { kept->cfg.OnShutdown(reason); };
  } else if (kept->cfg.OnQuit) {
    action = [kept] { kept->cfg.OnQuit(); };
  } else {
    return;
  }
  if (!async) {
    action();
    return;
  }
  // The system waits for the window's answer to the session's end: the stop
  // (which normally ends the process) must not hold it up.
  std::thread(std::move(action)).detach();
}

}  // namespace zent::tray
