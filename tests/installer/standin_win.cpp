// A stand-in for the Windows worker in the installer's round trip under
// Wine, used while no Windows build of the whole worker exists. It does
// what the setup and the uninstaller rely on, with the worker's own modules
// where the Windows build has them:
// - the single-instance mutex of module instance (the uninstaller finds a
//   running worker by it; a second start wakes the first and exits 0);
// - a first start's files: config.yaml beside the program (its folder is
//   the user's own, hence writable) and worker.key in
//   %APPDATA%\ZENT\gpu-share, each written once and never replaced;
// - the sign-in Run value through module autostart;
// - the hidden tray window of class "ZENTGPUWorkerTray", whose WM_CLOSE ends
//   the program as the worker's ordered shutdown would.
// Each step is appended to the file named by ZENT_STANDIN_LOG, if set.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "autostart/autostart.h"
#include "instance/instance.h"
#include "securefile/securefile.h"

namespace {

namespace fs = std::filesystem;
using namespace zent;

void note(const std::string& line) {
  const char* path = std::getenv("ZENT_STANDIN_LOG");
  if (path == nullptr || *path == '\0') return;
  std::ofstream(path, std::ios::app | std::ios::binary) << line << "\n";
}

// Writes `data` to `path` when nothing is there yet, as a first start does.
void firstStartFile(const fs::path& path, const std::string& data, bool secret) {
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  fs::create_directories(path.parent_path(), ec);
  Error err = secret ? securefile::WriteSecret(path, data) : securefile::WritePublic(path, data);
  note(err ? "write " + path.string() + ": " + err.Message() : "wrote " + path.string());
}

LRESULT CALLBACK trayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    note("WM_CLOSE");
    DestroyWindow(hwnd);
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main() {
  auto lock = instance::Acquire("");
  if (!lock) {
    if (Is(lock.error(), instance::ErrAlreadyRunning)) {
      instance::SignalFirst();
      note("already running");
      return 0;
    }
    note("lock: " + lock.error().Message());
    return 1;
  }
  auto exe = autostart::Executable();
  const char* appdata = std::getenv("APPDATA");
  if (!exe || appdata == nullptr) {
    note("no program path or APPDATA");
    return 1;
  }
  note("started");
  firstStartFile(fs::path(*exe).parent_path() / "config.yaml", "# written by the installer test's stand-in\n", false);
  // Random enough to tell a kept key from a new one.
  firstStartFile(fs::path(appdata) / "ZENT" / "gpu-share" / "worker.key",
                 std::to_string(GetTickCount64()) + "-" + std::to_string(GetCurrentProcessId()) + "\n", true);
  note(autostart::Sync(true) ? "autostart on" : "autostart failed");

  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = trayProc;
  cls.hInstance = module;
  cls.lpszClassName = L"ZENTGPUWorkerTray";
  if (RegisterClassExW(&cls) == 0) return 1;
  if (CreateWindowExW(0, cls.lpszClassName, L"ZENT 工作機", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, module,
                      nullptr) == nullptr) {
    return 1;
  }
  note("tray window");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  note("stopped");
  return 0;
}
