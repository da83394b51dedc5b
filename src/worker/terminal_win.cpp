#include <windows.h>
#include <shellapi.h>

#include "base/log.h"
#include "base/utf16.h"
#include "base/winerror.h"
#include "instance/workers.h"
#include "process/process.h"
#include "tray/tray.h"
#include "worker/worker.h"

namespace zent::worker {

bool hasConsole() { return GetConsoleWindow() != nullptr; }

namespace {

// The worker is a GUI-subsystem program: a double click or the sign-in start
// opens no console window, only the tray icon. Started from a console, it
// takes that console for its output and its Ctrl+C, as a console program
// would, and its launch mode says "console". Standard handles the parent
// handed over (a redirection to a file or a pipe) are kept.
void attachParentConsole() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  auto reopen = [](DWORD which, DWORD access, const wchar_t* name) {
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) return;
    h = CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) SetStdHandle(which, h);
  };
  reopen(STD_INPUT_HANDLE, GENERIC_READ | GENERIC_WRITE, L"CONIN$");
  reopen(STD_OUTPUT_HANDLE, GENERIC_READ | GENERIC_WRITE, L"CONOUT$");
  reopen(STD_ERROR_HANDLE, GENERIC_READ | GENERIC_WRITE, L"CONOUT$");
}

}  // namespace

std::vector<std::string> programArgs(int argc, char** argv) {
  attachParentConsole();
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (int i = 1; i < n; ++i) args.push_back(NarrowUTF16(wide[i]));
  LocalFree(wide);
  return args;
}

std::pair<std::string_view, std::string_view> runningNotice() {
  return {"Running in the background with a taskbar icon", "在背景執行，圖示在工作列"};
}

int64_t currentPID() { return static_cast<int64_t>(GetCurrentProcessId()); }

void registerRestart(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    line += process::QuoteWindowsArg(arg);
  }
  auto wide = WidenUTF8(line);
  if (!wide) {
    log::Printf("restart registration: {}", wide.error());
    return;
  }
  // The system puts the program's own name in front; the arguments may be
  // at most RESTART_MAX_CMD_LINE characters, terminating zero included.
  if (wide->size() >= RESTART_MAX_CMD_LINE) {
    log::Printf("restart registration: the command line is {} characters, more than the system keeps ({}); "
                "a setup that closes the worker does not start it again",
                wide->size(), RESTART_MAX_CMD_LINE - 1);
    return;
  }
  HRESULT hr = RegisterApplicationRestart(wide->c_str(), RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT);
  if (FAILED(hr)) log::Printf("restart registration: {}", WinErrorText(static_cast<DWORD>(hr)));
}

std::optional<int> setupCommand(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "-stop-workers") return std::nullopt;
  instance::StopOptions opt;
  opt.windowClass = tray::ClassName;
  const instance::Stopping done = instance::StopWorkers(opt);
  for (const auto& p : done.running) {
    log::Printf("the worker (pid {0}) still runs / 工作機（pid {0}）仍在執行", p.pid);
  }
  return done.running.empty() ? 0 : 1;
}

}  // namespace zent::worker
