#include <windows.h>
#include <sddl.h>

#include <thread>

#include "base/utf16.h"
#include "base/winerror.h"
#include "instance/instance.h"

namespace zent::instance {

namespace {

// Creates or opens the auto-reset activation event; none on failure.
HANDLE openEvent(const std::string& name) {
  auto wide = WidenUTF8(name);
  if (!wide) return nullptr;
  return CreateEventW(nullptr, FALSE, FALSE, wide->c_str());
}

}  // namespace

std::string currentUserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::string sid;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &text)) {
      sid = NarrowUTF16(text);
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return sid;
}

Result<Lock> Acquire(const std::string&) {
  std::string name = MutexName(currentUserSID());
  auto wide = WidenUTF8(name);
  if (!wide) return Fail(wide.error());
  HANDLE h = CreateMutexW(nullptr, TRUE, wide->c_str());
  // The last error counts only with no handle or for an existing mutex.
  DWORD last = GetLastError();
  DWORD code = (h == nullptr || last == ERROR_ALREADY_EXISTS) ? last : 0;
  Error err = classifyMutex(h != nullptr, code, code != 0 ? WinError("CreateMutex", code) : Error());
  if (err) {
    if (h != nullptr) CloseHandle(h);
    return Fail(err);
  }
  return Lock([h] { CloseHandle(h); });
}

Result<bool> Held(const std::string&) {
  auto wide = WidenUTF8(MutexName(currentUserSID()));
  if (!wide) return Fail(wide.error());
  // The mutex lives while its worker holds it. The handle opened to look
  // is closed at once; a worker starting in that instant finds the mutex
  // present and takes this look for a running worker.
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, wide->c_str());
  if (h != nullptr) {
    CloseHandle(h);
    return true;
  }
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND) return false;
  // Another user's object of the same name counts as held, as for Acquire.
  if (code == ERROR_ACCESS_DENIED) return true;
  return Fail(WinError("OpenMutex", code));
}

void SignalFirst() {
  HANDLE h = openEvent(EventName(currentUserSID()));
  if (h == nullptr) return;
  SetEvent(h);
  CloseHandle(h);
}

void WatchActivate() {
  HANDLE h = openEvent(EventName(currentUserSID()));
  if (h == nullptr) return;
  // The handle stays open for the life of the process.
  std::thread([h] {
    for (;;) {
      DWORD r = WaitForSingleObject(h, 500);
      if (r == WAIT_OBJECT_0) {
        fireActivate();
      } else if (r != WAIT_TIMEOUT) {
        return;
      }
    }
  }).detach();
}

}  // namespace zent::instance
