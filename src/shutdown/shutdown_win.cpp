#include <windows.h>

#include "base/log.h"
#include "base/winerror.h"
#include "shutdown/shutdown.h"

namespace zent::shutdown {

namespace {

BOOL WINAPI consoleHandler(DWORD ctrl) { return onConsole(ctrl) ? TRUE : FALSE; }

}  // namespace

// The console events end the process through the exit sequence itself, so
// the entry point's stop function has nothing to add here.
void InstallHandlers(CancelFunc) {
  if (!SetConsoleCtrlHandler(consoleHandler, TRUE)) {
    log::Printf("console handler: {}", WinErrorText(GetLastError()));
  }
}

}  // namespace zent::shutdown
