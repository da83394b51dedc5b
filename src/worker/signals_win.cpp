#include <windows.h>

#include <atomic>

#include "worker/worker.h"

namespace zent::worker {

namespace {
CancelFunc* stopCancel = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (stopCancel != nullptr) (*stopCancel)();
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

Context StopSignalContext() {
  auto [ctx, cancel] = WithCancel(Background());
  stopCancel = new CancelFunc(cancel);  // lives as long as the process
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  return ctx;
}

bool hasConsole() { return GetConsoleWindow() != nullptr; }

}  // namespace zent::worker
