// A worker as the setup and an update's watcher see it, for the tests of
// stopping every worker:
//   instance_tray_win <class> <card|-> [-stubborn] [more arguments]
// Takes this user's lock (of the card, or the plain one for "-"), which
// publishes its record, opens a hidden top-level window of class <class>,
// prints "ready" and pumps messages. WM_CLOSE ends it with exit code 0, the
// way a worker's ordered shutdown does; with -stubborn it ignores WM_CLOSE
// and runs until it is ended.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/utf16.h"
#include "instance/instance.h"

namespace {

bool stubborn = false;

LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    if (!stubborn) PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zent;
  if (argc < 3) return 2;
  const std::wstring cls = WidenUTF8(argv[1]).value();
  const std::string card = std::string(argv[2]) == "-" ? "" : argv[2];
  stubborn = argc > 3 && std::string(argv[3]) == "-stubborn";
  auto lock = instance::Acquire("", card);
  if (!lock) {
    std::printf("%s\n", lock.error().Message().c_str());
    return 1;
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls.c_str();
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, cls.c_str(), L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
  if (w == nullptr) return 1;
  std::puts("ready");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
