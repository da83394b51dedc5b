#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <vector>

#include "base/log.h"
#include "base/winerror.h"
#include "shutdown/shutdown.h"

namespace zent::shutdown {

namespace {

// The process that started the worker, as the system listed it when the
// handler was installed; 0 when it could not be told.
std::atomic<uint32_t> parentPID{0};

uint32_t findParent() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  uint32_t parent = 0;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == self) {
      parent = pe.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

// The processes attached to the worker's console; the list grows until it
// holds them all.
std::vector<uint32_t> attachedProcesses() {
  std::vector<DWORD> ids(16);
  for (;;) {
    DWORD n = GetConsoleProcessList(ids.data(), static_cast<DWORD>(ids.size()));
    if (n == 0) return {};
    if (n <= ids.size()) return std::vector<uint32_t>(ids.begin(), ids.begin() + n);
    ids.resize(n);
  }
}

BOOL WINAPI consoleHandler(DWORD ctrl) {
  // Meant for another command in front of the worker on a shared console:
  // handled, by doing nothing, so that no later handler ends the worker.
  if (ConsoleReason(ctrl) && !ConsoleEventIsOurs(ctrl, attachedProcesses(), GetCurrentProcessId(), parentPID.load())) {
    return TRUE;
  }
  return onConsole(ctrl) ? TRUE : FALSE;
}

}  // namespace

// The console events end the process through the exit sequence itself, so
// the entry point's stop function has nothing to add here.
void InstallHandlers(CancelFunc) {
  parentPID.store(findParent());
  if (!SetConsoleCtrlHandler(consoleHandler, TRUE)) {
    log::Printf("console handler: {}", WinErrorText(GetLastError()));
  }
}

}  // namespace zent::shutdown
