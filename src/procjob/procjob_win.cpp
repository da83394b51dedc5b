// The Windows job: one job object per worker process with the
// kill-on-job-close limit alone. Its handle is never closed, so the system
// closes it, and ends every process in it, when the worker's process ends.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/winerror.h"
#include "procjob/internal.h"
#include "procjob/procjob.h"

namespace zent::procjob {

namespace {

using namespace std::chrono_literals;

constexpr DWORD killOnJobClose = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;  // 0x2000
static_assert(killOnJobClose == 0x2000);
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

std::atomic<HANDLE> jobHandle{nullptr};

// When the process behind the handle started; 0 when the system would not say.
uint64_t creationTime(HANDLE p) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(p, &created, &exited, &kernel, &user)) return 0;
  return (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Places the process `pid` names, when it is still the one that started at
// `created`: an ID is the process's only until it ends, and the handle
// opened here pins whichever process holds the ID now.
Error assignPID(HANDLE h, uint32_t pid, uint64_t created, bool logFail) {
  HANDLE p = ::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) {
    Error err = Error::New(WinErrorText(::GetLastError()));
    if (logFail) log::Printf("job object open pid {}: {}", pid, err);
    return err;
  }
  if (creationTime(p) != created) {
    ::CloseHandle(p);
    Error err = Error::New("the process has ended and its ID names another program");
    if (logFail) log::Printf("job object open pid {}: {}", pid, err);
    return err;
  }
  BOOL ok = ::AssignProcessToJobObject(h, p);
  DWORD code = ::GetLastError();
  ::CloseHandle(p);
  if (!ok) {
    Error err = Error::New(WinErrorText(code));
    if (logFail) log::Printf("job object assign pid {}: {}", pid, err);
    return err;
  }
  return {};
}

}  // namespace

namespace detail {

Error createJob() {
  HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
  if (!h) {
    Error sysErr = Error::New(WinErrorText(::GetLastError()));
    log::Printf("job object: {} / 無法建立工作物件：{}", sysErr, sysErr);
    return Wrapf(sysErr, "create: {}", sysErr);
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = killOnJobClose;
  if (!::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    Error sysErr = Error::New(WinErrorText(::GetLastError()));
    log::Printf("job object limits: {}", sysErr);
    ::CloseHandle(h);
    return Wrapf(sysErr, "limits: {}", sysErr);
  }
  jobHandle.store(h);
  log::Print("child processes join a kill-on-close job / 子行程已放入工作物件，本行程結束時一併關閉");
  return {};
}

Error assignTree(const process::ProcEntry& root, bool logRoot) {
  HANDLE h = jobHandle.load();
  if (!h || root.pid == 0) return {};
  Error result = assignPID(h, root.pid, root.created, logRoot);
  auto snap = process::Snapshot();
  if (!snap) return Is(snap.error(), process::ErrNoSnapshot) ? result : snap.error();
  // Only links whose times agree: a stale one would put some unrelated
  // program into the job, to be killed with the worker.
  std::unordered_map<uint32_t, uint64_t> created;
  for (const auto& e : *snap) created.emplace(e.pid, e.created);
  for (uint32_t pid : process::DescendantsOf(*snap, root)) (void)assignPID(h, pid, created[pid], false);
  return result;
}

}  // namespace detail

void Terminate() {
  HANDLE h = jobHandle.load();
  if (h) ::TerminateJobObject(h, 1);
}

}  // namespace zent::procjob
