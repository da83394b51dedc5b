#include <unistd.h>

#include "worker/worker.h"

namespace zent::worker {

// A worker started from a shell has a terminal on standard input or standard
// error; one started by the desktop's autostart or a service manager has none.
bool hasConsole() { return isatty(STDIN_FILENO) || isatty(STDERR_FILENO); }

std::vector<std::string> programArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

int64_t currentPID() { return ::getpid(); }

std::optional<int> setupCommand(const std::vector<std::string>&) { return std::nullopt; }

// There is no tray here: the state the tray would show goes to the log.
std::pair<std::string_view, std::string_view> runningNotice() {
  return {"Running in the background; no taskbar icon on this system, the log shows the state",
          "在背景執行；本系統沒有工作列圖示，狀態記在日誌"};
}

void registerRestart(const std::vector<std::string>&) {}

}  // namespace zent::worker
