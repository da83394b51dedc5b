// Posts one message to the running worker's tray window, as the system or
// the menu would: tray_post_win MSG [WPARAM [LPARAM]]. Exits 1 when no worker's
// window is found.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  HWND hwnd = FindWindowW(L"ZENTGPUWorkerTray", L"ZENT 工作機");
  if (hwnd == nullptr) return 1;
  UINT msg = static_cast<UINT>(std::strtoul(argv[1], nullptr, 0));
  WPARAM wparam = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 0;
  LPARAM lparam = argc > 3 ? static_cast<LPARAM>(std::strtoull(argv[3], nullptr, 0)) : 0;
  return PostMessageW(hwnd, msg, wparam, lparam) ? 0 : 1;
}
