#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <vector>

#include "base/log.h"
#include "base/winerror.h"
#include "shutdown/shutdown.h"

namespace zent::shutdown {

namespace {

// The process that started the worker and the one that started that, as
// the system listed them when the handler was installed; 0 where it could
// not be told.
std::atomic<uint32_t> parentPID{0};
std::atomic<uint32_t> grandparentPID{0};

// The parent of each process of the snapshot, by id; 0 when not listed.
std::pair<uint32_t, uint32_t> findStarters() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return {0, 0};
  std::vector<std::pair<DWORD, DWORD>> parents;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    parents.emplace_back(pe.th32ProcessID, pe.th32ParentProcessID);
  }
  CloseHandle(snap);
  auto parentOf = [&](DWORD pid) -> uint32_t {
    for (auto [child, parent] : parents) {
      if (child == pid) return parent;
    }
    return 0;
  };
  uint32_t parent = parentOf(GetCurrentProcessId());
  return {parent, parent != 0 ? parentOf(parent) : 0};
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
  const uint32_t starters[] = {parentPID.load(), grandparentPID.load()};
  if (ConsoleReason(ctrl) && !ConsoleEventIsOurs(ctrl, attachedProcesses(), GetCurrentProcessId(), starters)) {
    return TRUE;
  }
  return onConsole(ctrl) ? TRUE : FALSE;
}

}  // namespace

// The console events end the process through the exit sequence itself, so
// the entry point's stop function has nothing to add here.
void InstallHandlers(CancelFunc) {
  auto [parent, grandparent] = findStarters();
  parentPID.store(parent);
  grandparentPID.store(grandparent);
  if (!SetConsoleCtrlHandler(consoleHandler, TRUE)) {
    log::Printf("console handler: {}", WinErrorText(GetLastError()));
  }
}

}  // namespace zent::shutdown
