#include <windows.h>

#include "worker/worker.h"

namespace zent::worker {

bool hasConsole() { return GetConsoleWindow() != nullptr; }

std::pair<std::string_view, std::string_view> runningNotice() {
  return {"Running in the background with a taskbar icon", "在背景執行，圖示在工作列"};
}

}  // namespace zent::worker
