#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/utf16.h"
#include "base/winerror.h"
#include "tray/tray.h"
#include "tray/win.h"

namespace zent::tray {

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the notify-icon record at its full size");
static_assert(trayMsg == WM_USER + 1 && wmActivate == WM_USER + 2);
static_assert(EndSessionCloseApp == ENDSESSION_CLOSEAPP && EndSessionCritical == ENDSESSION_CRITICAL &&
              EndSessionLogoff == ENDSESSION_LOGOFF);
static_assert(MsgClose == WM_CLOSE && MsgQueryEndSession == WM_QUERYENDSESSION && MsgEndSession == WM_ENDSESSION);

namespace {

constexpr UINT kIconID = 1;
constexpr UINT_PTR kTimerID = 1;
constexpr UINT kRefreshMs = 2000;

// 0 when there is no window.
std::atomic<HWND> trayHWND{nullptr};
// A stop is under way: the icon is gone for good (the refresh, which adds
// the icon again when a change is refused, and the taskbar's restart
// broadcast must not bring it back before the process ends) and WM_CLOSE is
// ignored. A flag, not a lock held over the shell's call.
std::atomic<bool> stopping{false};

// The icon in use and the state it was drawn for: the tray thread's alone.
HICON iconHandle = nullptr;
std::string iconState;

// The system's error of the failing step, or "invalid parameter" when it set
// none.
DWORD lastErrorOr87() {
  DWORD code = GetLastError();
  return code != 0 ? code : ERROR_INVALID_PARAMETER;
}

Error sysError(DWORD code) { return Error::New(WinErrorText(code)); }

NOTIFYICONDATAW notifyRecord(HWND hwnd, UINT flags) {
  NOTIFYICONDATAW nid;
  std::memset(&nid, 0, sizeof nid);
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = kIconID;
  nid.uFlags = flags;
  return nid;
}

Error shellNotify(DWORD msg, NOTIFYICONDATAW& nid) {
  SetLastError(0);
  if (Shell_NotifyIconW(msg, &nid)) return {};
  return sysError(lastErrorOr87());
}

void setTip(NOTIFYICONDATAW& nid, const std::string& tip) {
  auto wide = WidenUTF8(tip);
  if (!wide) return;
  constexpr size_t cap = sizeof nid.szTip / sizeof nid.szTip[0];
  size_t n = std::min(wide->size(), cap - 1);
  std::memcpy(nid.szTip, wide->data(), n * sizeof(wchar_t));
  nid.szTip[n] = L'\0';
}

void shellOpen(const std::string& target) {
  if (target.empty()) return;
  auto wide = WidenUTF8(target);
  if (!wide) return;
  ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOW);
}

void openURL(const std::string& url) { shellOpen(url); }

void openLog() {
  auto kept = keptConfig();
  if (kept && kept->LogPath) shellOpen(kept->LogPath());
}

void appendItem(HMENU menu, UINT flags, UINT id, const std::string& label) {
  if (label.empty()) {
    AppendMenuW(menu, flags, id, nullptr);
    return;
  }
  auto wide = WidenUTF8(label);
  if (!wide) return;
  AppendMenuW(menu, flags, id, wide->c_str());
}

void showMenu(HWND hwnd) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  auto kept = keptConfig();
  bool on = kept && kept->Autostart ? kept->Autostart() : false;
  std::string state = currentState();
  appendItem(menu, MF_STRING | MF_GRAYED, CmdStatus, StatusLabel(state));
  if (std::string reason = currentReason(); !reason.empty()) appendItem(menu, MF_STRING | MF_GRAYED, CmdStatus, reason);
  appendItem(menu, MF_SEPARATOR, 0, "");
  appendItem(menu, MF_STRING, CmdEarnings, EarningsLabel());
  appendItem(menu, MF_STRING, CmdPauseHour, PauseHourLabel());
  appendItem(menu, MF_STRING, CmdResume, ResumeLabel());
  appendItem(menu, MF_STRING, CmdAutostart, AutostartLabel(on));
  appendItem(menu, MF_STRING, CmdRetry, RetryLabel());
  appendItem(menu, MF_SEPARATOR, 0, "");
  appendItem(menu, MF_STRING, CmdOpenLog, OpenLogLabel());
  appendItem(menu, MF_STRING, CmdQuit, QuitLabel());
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks
  // elsewhere.
  SetForegroundWindow(hwnd);
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr);
  // A benign message makes the task switch the shell expects after a
  // notification icon's menu; without it the next menu opens and vanishes.
  PostMessageW(hwnd, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

// Posted to the window when a stop it asked for returned: the process goes
// on (a caller whose stop does not end it), and so the window closes.
constexpr UINT wmStopped = WM_USER + 3;

// A stop the tray asks for: the icon goes at once, the stop runs on a
// thread of its own, and the window goes on answering the system meanwhile.
void beginStop(HWND hwnd, const std::string& reason) {
  RemoveIcon();
  bool asked = requestStop(reason, [hwnd] { PostMessageW(hwnd, wmStopped, 0, 0); });
  // No stop to wait for: the window closes now.
  if (!asked) PostMessageW(hwnd, wmStopped, 0, 0);
}

void onCommand(HWND hwnd, UINT id) {
  switch (id) {
    case CmdEarnings:
      openURL(earningsURL());
      break;
    case CmdOpenLog:
      openLog();
      break;
    case CmdQuit:
      beginStop(hwnd, "quit");
      break;
    default:
      runCommand(id);
      break;
  }
}

// Explorer broadcasts this message when it makes the taskbar: after it
// crashed or was restarted, and at sign-in once it is ready, which may be
// after the worker has started. Every icon it showed before is gone then.
UINT taskbarCreated() {
  static const UINT msg = RegisterWindowMessageW(L"TaskbarCreated");
  return msg;
}

// Puts the icon, its tip and its callback into the notification area.
Error addIcon(HWND hwnd) {
  if (stopping.load()) return {};
  auto [icon, old] = iconFor(currentState());
  if (old != nullptr) DestroyIcon(static_cast<HICON>(old));
  auto nid = notifyRecord(hwnd, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  nid.uCallbackMessage = trayMsg;
  nid.hIcon = icon != nullptr ? static_cast<HICON>(icon) : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  setTip(nid, currentTip());
  return shellNotify(NIM_ADD, nid);
}

// The tip always; the icon only when the state changed since it was drawn.
// A change the shell refuses means the icon is not there (the first add came
// before the taskbar, or Explorer lost it without the broadcast): it is
// added again.
void refresh(HWND hwnd) {
  if (stopping.load()) return;
  auto nid = notifyRecord(hwnd, NIF_TIP);
  setTip(nid, currentTip());
  auto [icon, old] = iconFor(currentState());
  if (icon != nullptr) {
    nid.uFlags |= NIF_ICON;
    nid.hIcon = static_cast<HICON>(icon);
  }
  if (shellNotify(NIM_MODIFY, nid)) (void)addIcon(hwnd);
  if (old != nullptr) DestroyIcon(static_cast<HICON>(old));
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  CloseDecision close = ClassifyClose(msg, wparam, static_cast<uintptr_t>(lparam), stopping.load());
  switch (close.Action) {
    case CloseAction::None:
      break;
    case CloseAction::Ignore:
      return close.Reply;
    case CloseAction::Stop:
      beginStop(hwnd, close.Reason);
      return close.Reply;
    case CloseAction::Prepare:
    case CloseAction::GoOn:
      log::Print(SessionLine(close.Action, static_cast<uintptr_t>(lparam)));
      return close.Reply;
    case CloseAction::EndSession:
      // The icon first: the process may end as soon as this returns.
      RemoveIcon();
      endSession(close.Reason);
      return close.Reply;
  }
  if (msg == wmStopped) {
    // The stop returned without ending the process: nothing keeps the
    // window any more.
    DestroyWindow(hwnd);
    PostQuitMessage(0);
    return 0;
  }
  if (msg == taskbarCreated() && msg != 0) {
    if (Error err = addIcon(hwnd)) log::Printf("tray: {}", err);
    return 0;
  }
  switch (msg) {
    case WM_COMMAND:
      onCommand(hwnd, LOWORD(wparam));
      return 0;
    case WM_TIMER:
      refresh(hwnd);
      return 0;
    case trayMsg:
      if (lparam == WM_LBUTTONUP || lparam == WM_RBUTTONUP) showMenu(hwnd);
      return 0;
    case wmActivate:
      showMenu(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

// `trayProc`: the window procedure as the system calls it.
const WNDPROC trayProc = wndProc;

void loop(Context ctx) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  if (module == nullptr) {
    log::Printf("tray: module handle: {}", sysError(lastErrorOr87()));
    return;
  }
  auto className = WidenUTF8(ClassName);
  auto title = WidenUTF8(WindowTitle);
  if (!className || !title) {
    log::Printf("tray: {}", className ? title.error() : className.error());
    return;
  }
  WNDCLASSEXW wc;
  std::memset(&wc, 0, sizeof wc);
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = trayProc;
  wc.hInstance = module;
  wc.lpszClassName = className->c_str();
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    log::Printf("tray: register class: {}", sysError(lastErrorOr87()));
    return;
  }
  HWND hwnd = CreateWindowExW(0, className->c_str(), title->c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              module, nullptr);
  if (hwnd == nullptr) {
    log::Printf("tray: create window: {}", sysError(lastErrorOr87()));
    return;
  }
  trayHWND.store(hwnd);

  // A failure here is mended by the broadcast or the next refresh.
  if (Error err = addIcon(hwnd)) log::Printf("tray: {}", err);

  SetTimer(hwnd, kTimerID, kRefreshMs, nullptr);
  auto watcher = ctx.OnDone([hwnd] { PostMessageW(hwnd, WM_CLOSE, 0, 0); });

  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  watcher.Reset();
  RemoveIcon();
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  trayHWND.store(nullptr);
}

}  // namespace

std::pair<void*, void*> iconFor(const std::string& state) {
  if (state == iconState && iconHandle != nullptr) return {iconHandle, nullptr};
  auto [width, height] = smallIconSize();
  auto icon = colorIcon(IconColor(state), width, height);
  if (!icon) return {iconHandle, nullptr};
  HICON old = iconHandle;
  iconHandle = static_cast<HICON>(*icon);
  iconState = state;
  return {iconHandle, old};
}

std::pair<void*, std::string> currentIcon() { return {iconHandle, iconState}; }

std::pair<int, int> smallIconSize() {
  int width = GetSystemMetrics(SM_CXSMICON);
  int height = GetSystemMetrics(SM_CYSMICON);
  // 0 means the call failed: the size at 100 % scaling.
  return {width > 0 ? width : 16, height > 0 ? height : 16};
}

Result<void*> colorIcon(uint32_t rgb, int width, int height) {
  if (width <= 0 || height <= 0) return Fail(sysError(ERROR_INVALID_PARAMETER));
  BITMAPINFO bi;
  std::memset(&bi, 0, sizeof bi);
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;  // rows top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  SetLastError(0);
  HBITMAP color = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (color == nullptr || bits == nullptr) {
    DWORD code = lastErrorOr87();
    if (color != nullptr) DeleteObject(color);
    return Fail(sysError(code));
  }
  auto* px = static_cast<uint8_t*>(bits);
  for (int i = 0; i < width * height; ++i) {
    px[4 * i + 0] = rgb & 0xFF;
    px[4 * i + 1] = (rgb >> 8) & 0xFF;
    px[4 * i + 2] = (rgb >> 16) & 0xFF;
    px[4 * i + 3] = 255;
  }
  // All zero: every pixel opaque. Monochrome rows are padded to 16 bits.
  std::vector<uint8_t> maskBits(static_cast<size_t>((width + 15) / 16 * 2) * height, 0);
  HBITMAP mask = CreateBitmap(width, height, 1, 1, maskBits.data());
  if (mask == nullptr) {
    DWORD code = lastErrorOr87();
    DeleteObject(color);
    return Fail(sysError(code));
  }
  ICONINFO info;
  std::memset(&info, 0, sizeof info);
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  SetLastError(0);
  HICON icon = CreateIconIndirect(&info);
  DWORD code = icon == nullptr ? lastErrorOr87() : 0;
  // The icon keeps copies of both bitmaps.
  DeleteObject(color);
  DeleteObject(mask);
  if (icon == nullptr) return Fail(sysError(code));
  return static_cast<void*>(icon);
}

void* trayWindow() { return trayHWND.load(); }

void Start(const Context& ctx, Config cfg, std::string earningsURL) {
  storeConfig(std::move(cfg), std::move(earningsURL));
  stopping.store(false);
  std::thread(loop, ctx).detach();
}

void Activate() {
  HWND hwnd = trayHWND.load();
  if (hwnd != nullptr) PostMessageW(hwnd, wmActivate, 0, 0);
}

void RemoveIcon() {
  // Marked even before the window exists: a stop during start-up keeps the
  // icon from being added at all.
  if (stopping.exchange(true)) return;
  HWND hwnd = trayHWND.load();
  if (hwnd == nullptr) return;
  auto nid = notifyRecord(hwnd, 0);
  (void)shellNotify(NIM_DELETE, nid);
}

}  // namespace zent::tray
