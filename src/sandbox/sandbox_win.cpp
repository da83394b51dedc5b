// Windows: no cage of the kernel's is built here (see the README's "What a
// paid job can reach" for what one would take); a job's program must be an
// executable, its inputs are checked by their final path, and its
// environment is the allow-listed one.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <iterator>

#include "base/text.h"
#include "base/utf16.h"
#include "base/winerror.h"
#include "sandbox/internal.h"
#include "sandbox/sandbox.h"

namespace zent::sandbox {

const bool kWindowsHost = true;

namespace {

Support probe() {
  Support s;
  s.missing = "Windows has no cage for paid jobs in this worker (an AppContainer or a user of their own would be one)";
  return s;
}

struct handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// The path with every link and junction followed, as C:\..., and whether it
// is a regular file on a disk.
struct finalPath {
  std::string path;
  bool regularFile = false;
};

Result<finalPath> finalPathOf(std::string_view path) {
  auto wpath = WidenUTF8(path);
  if (!wpath) return Fail(wpath.error());
  handle f;
  f.h = ::CreateFileW(wpath->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return Fail(WinError("open", path, ::GetLastError()));
  wchar_t buf[32768];
  DWORD n = ::GetFinalPathNameByHandleW(f.h, buf, static_cast<DWORD>(std::size(buf)), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= std::size(buf)) return Fail(WinError("resolve", path, ::GetLastError()));
  std::wstring_view v(buf, n);
  if (v.starts_with(L"\\\\?\\UNC\\")) return Fail(Errorf("resolve {}: leads to a network share", path));
  if (v.starts_with(L"\\\\?\\")) v.remove_prefix(4);
  BY_HANDLE_FILE_INFORMATION info{};
  finalPath out{NarrowUTF16(v), false};
  out.regularFile = ::GetFileType(f.h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(f.h, &info) &&
                    !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  return out;
}

}  // namespace

const Support& Probe() {
  static const Support support = probe();
  return support;
}

Result<std::shared_ptr<const process::Confinement>> Build(const Policy&, const Support&) {
  return std::shared_ptr<const process::Confinement>();
}

Result<std::string> CheckInput(std::string_view path, const std::vector<std::string>& allowedDirs,
                               const std::vector<std::string>& privateDirs) {
  if (Error err = detail::CheckInputText(path, true)) return Fail(err);
  auto real = finalPathOf(path);
  if (!real) return Fail(Errorf("input {}: {}", Quote(path), real.error()));
  if (!real->regularFile) return Fail(Errorf("input {}: not a regular file", Quote(path)));
  for (const std::string& dir : privateDirs) {
    auto realDir = finalPathOf(dir);
    if (realDir && detail::Inside(real->path, realDir->path, true)) {
      return Fail(Errorf("input {}: inside the worker's own folders", Quote(path)));
    }
  }
  for (const std::string& dir : allowedDirs) {
    auto realDir = finalPathOf(dir);
    if (realDir && detail::Inside(real->path, realDir->path, true)) return real->path;
  }
  return Fail(Errorf("input {}: outside the folders jobs may read (jobs.input_dirs, and the folder of model_path)",
                     Quote(path)));
}

Error CheckProgram(std::string_view program) {
  std::string_view ext = program.substr(program.size() >= 4 ? program.size() - 4 : 0);
  if (EqualFoldASCII(ext, ".exe")) return {};
  return Errorf("{}: a paid job's program must be an .exe (a script would run through cmd.exe)", program);
}

std::vector<std::string> WorkerEnvironment() {
  std::vector<std::string> out;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* p = env; p && *p; p += wcslen(p) + 1) out.push_back(NarrowUTF16(p));
  if (env) ::FreeEnvironmentStringsW(env);
  return out;
}

namespace {

// What a hold keeps: its job object, and once its program is in it, the
// program's process and the wait for its end.
struct holdState {
  HANDLE job = nullptr;
  HANDLE program = nullptr;
  HANDLE wait = nullptr;
};

// The program has ended: so does everything it started, as a program's
// end ends its namespace on Linux. Without this a process it left behind
// that holds its output would keep the job waiting for the output's end.
VOID CALLBACK programEnded(PVOID job, BOOLEAN) { ::TerminateJobObject(static_cast<HANDLE>(job), 1); }

}  // namespace

Result<Hold> Hold::Open(uint64_t maxProcesses) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return Fail(WinError("create the job's job object", ::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  limits.BasicLimitInformation.ActiveProcessLimit = static_cast<DWORD>(std::min<uint64_t>(maxProcesses, MAXDWORD));
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    Error err = WinError("limit the job's job object", ::GetLastError());
    ::CloseHandle(job);
    return Fail(err);
  }
  return Hold(reinterpret_cast<intptr_t>(new holdState{.job = job}));
}

Hold::~Hold() {
  if (handle_ == kNone) return;
  auto* s = reinterpret_cast<holdState*>(handle_);
  // Waits for a callback under way before the job's handle goes.
  if (s->wait) ::UnregisterWaitEx(s->wait, INVALID_HANDLE_VALUE);
  // Closing the last handle would end them too (kill on close); ending them
  // first makes the end of the hold the end of its processes.
  ::TerminateJobObject(s->job, 1);
  if (s->program) ::CloseHandle(s->program);
  ::CloseHandle(s->job);
  delete s;
}

Error Hold::Add(const process::Child& child) const {
  auto* s = reinterpret_cast<holdState*>(handle_);
  if (s->program) return Error::New("a hold takes one program");
  HANDLE p = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_QUERY_LIMITED_INFORMATION,
                           FALSE, child.Pid());
  if (!p) return WinError("open the job's program", ::GetLastError());
  // The ID names the child only while it has not ended: a suspended child
  // has not, and the start time says the ID still names it.
  FILETIME created, exited, kernel, user;
  const bool same = ::GetProcessTimes(p, &created, &exited, &kernel, &user) &&
                    ((uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime) == child.StartTime();
  if (!same || !::AssignProcessToJobObject(s->job, p)) {
    DWORD code = same ? ::GetLastError() : ERROR_INVALID_HANDLE;
    ::CloseHandle(p);
    return WinError("put the job's program in its job object", code);
  }
  s->program = p;
  if (!::RegisterWaitForSingleObject(&s->wait, p, programEnded, s->job, INFINITE, WT_EXECUTEONLYONCE)) {
    s->wait = nullptr;
    return WinError("wait for the job's program", ::GetLastError());
  }
  return {};
}

}  // namespace zent::sandbox
