// The Windows job: one job object per worker process with the
// kill-on-job-close limit alone. Its handle is never closed, so the system
// closes it, and ends every process in it, when the worker's process ends.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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

Error assignPID(HANDLE h, uint32_t pid, bool logFail) {
  HANDLE p = ::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, pid);
  if (!p) {
    Error err = Error::New(WinErrorText(::GetLastError()));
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
  Error result = assignPID(h, root.pid, logRoot);
  auto snap = process::Snapshot();
  if (!snap) return Is(snap.error(), process::ErrNoSnapshot) ? result : snap.error();
  // Only links whose times agree: a stale one would put some unrelated
  // program into the job, to be killed with the worker.
  for (uint32_t pid : process::DescendantsOf(*snap, root)) (void)assignPID(h, pid, false);
  return result;
}

}  // namespace detail

void Terminate() {
  HANDLE h = jobHandle.load();
  if (h) ::TerminateJobObject(h, 1);
}

}  // namespace zent::procjob
