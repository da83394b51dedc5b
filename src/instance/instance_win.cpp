#include <windows.h>
#include <sddl.h>

#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/utf16.h"
#include "base/winerror.h"
#include "instance/instance.h"
#include "instance/win.h"
#include "instance/workers.h"

namespace zent::instance {

namespace {

// The first worker's process id, in a named section of the lock's name with
// "-pid": a second start must let that process take the foreground before
// it wakes it, or the menu it opens cannot be dismissed. A card's worker
// has its own, or the last card's worker to start would answer for all.
std::string ownerName(std::string_view sid, std::string_view card) { return MutexName(sid, card) + "-pid"; }

// Writes this process's id into the section, which lives as long as the
// returned handle (none on failure: the second start then grants nothing).
HANDLE publishOwner(std::string_view card) {
  auto name = WidenUTF8(ownerName(currentUserSID(), card));
  if (!name) return nullptr;
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD), name->c_str());
  if (section == nullptr) return nullptr;
  void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, sizeof(DWORD));
  if (view == nullptr) {
    CloseHandle(section);
    return nullptr;
  }
  *static_cast<volatile DWORD*>(view) = GetCurrentProcessId();
  UnmapViewOfFile(view);
  return section;
}

// Creates or opens the auto-reset activation event; none on failure.
HANDLE openEvent(const std::string& name) {
  auto wide = WidenUTF8(name);
  if (!wide) return nullptr;
  return CreateEventW(nullptr, FALSE, FALSE, wide->c_str());
}

// The card folder of the last Acquire: part of every name.
struct Scope {
  std::mutex mu;
  std::string card;
};
Scope& scope() {
  static Scope* s = new Scope;
  return *s;
}

std::string cardScope() {
  std::lock_guard lock(scope().mu);
  return scope().card;
}

// Creates and owns the named mutex; ErrAlreadyRunning when it exists
// (another user's object of the same name included).
Result<HANDLE> takeMutex(const std::string& name) {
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
  return h;
}

}  // namespace

std::string processUser(void* process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return "";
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

std::string currentUserSID() { return processUser(GetCurrentProcess()); }

Result<Lock> Acquire(const std::string&, std::string_view card) {
  {
    std::lock_guard lock(scope().mu);
    scope().card = card;
  }
  auto h = takeMutex(MutexName(currentUserSID(), card));
  if (!h) return Fail(h.error());
  HANDLE owner = publishOwner(card);
  // The record the setup and an update find this worker by; without it
  // they stop the plain worker by its lock alone, and a card's not at all.
  auto record = PublishSelf(card);
  if (!record) log::Printf("worker record: {}", record.error());
  return Lock([h = *h, owner, record = record.value_or(std::filesystem::path())] {
    if (!record.empty()) {
      std::error_code ec;
      std::filesystem::remove(record, ec);
    }
    if (owner != nullptr) CloseHandle(owner);
    CloseHandle(h);
  });
}

Result<Lock> AcquireCard(std::string_view key) {
  auto h = takeMutex("Global\\" + CardLockName(key));
  if (!h) {
    // The mutex tells nothing of its holder: of this user or another.
    if (Is(h.error(), ErrAlreadyRunning)) return Fail(Error::WithDetail("another worker", CardHeld{}));
    return Fail(h.error());
  }
  return Lock([h = *h] { CloseHandle(h); });
}

uint32_t firstWorkerProcess() {
  auto name = WidenUTF8(ownerName(currentUserSID(), cardScope()));
  if (!name) return 0;
  HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, name->c_str());
  if (section == nullptr) return 0;
  DWORD pid = 0;
  if (void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(DWORD))) {
    pid = *static_cast<const volatile DWORD*>(view);
    UnmapViewOfFile(view);
  }
  CloseHandle(section);
  return pid;
}

Result<bool> Held(const std::string&, std::string_view card) {
  auto wide = WidenUTF8(MutexName(currentUserSID(), card));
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
  HANDLE h = openEvent(EventName(currentUserSID(), cardScope()));
  if (h == nullptr) return;
  // Windows lets a process take the foreground only when the one in front
  // allows it; this start, which the user just made, is in front. Without
  // the foreground the first worker's menu does not close on a click
  // elsewhere or on Escape.
  if (uint32_t first = firstWorkerProcess(); first != 0 && first != GetCurrentProcessId()) {
    AllowSetForegroundWindow(first);
  }
  SetEvent(h);
  CloseHandle(h);
}

Error Send(Request r, const std::string&, std::string_view card) {
  std::string sid = currentUserSID();
  auto name = WidenUTF8(r == Request::Show ? EventName(sid, card) : RetryEventName(sid, card));
  if (!name) return name.error();
  // Only an event that exists: the worker that watches holds it open.
  HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, name->c_str());
  if (h == nullptr) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return Error::New("no worker is watching for requests");
    return WinError("OpenEvent", code);
  }
  BOOL ok = SetEvent(h);
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return WinError("SetEvent", code);
  return {};
}

void WatchActivate() {
  std::string sid = currentUserSID(), card = cardScope();
  HANDLE show = openEvent(EventName(sid, card));
  if (show == nullptr) return;
  // Without its own event a retry request is not heard; a show still is.
  HANDLE retry = openEvent(RetryEventName(sid, card));
  // The handles stay open for the life of the process.
  std::thread([show, retry] {
    HANDLE events[] = {show, retry};
    const DWORD n = retry != nullptr ? 2 : 1;
    for (;;) {
      DWORD r = WaitForMultipleObjects(n, events, FALSE, 500);
      if (r == WAIT_OBJECT_0) {
        fireActivate();
      } else if (n == 2 && r == WAIT_OBJECT_0 + 1) {
        fire(Request::Retry);
      } else if (r != WAIT_TIMEOUT) {
        return;
      }
    }
  }).detach();
}

}  // namespace zent::instance
