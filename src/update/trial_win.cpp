// The trial's processes on Windows. The watcher runs from the copy of the
// previous executable (zent-gpu-worker.previous.exe): the release's setup
// program replaces zent-gpu-worker.exe, which no process runs from by then,
// without starting it; the watcher starts it itself. A rollback copies the
// previous executable back and starts it as a process of its own: Windows
// has no exec.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf16.h"
#include "instance/workers.h"
#include "process/process.h"
#include "tray/tray.h"
#include "update/trial.h"

namespace zent::update::trial {

namespace fs = std::filesystem;

namespace {

// Asks the worker `pid` to stop the way its Quit item and the installer do:
// WM_CLOSE to its tray window.
void closeTrayWindow(uint32_t pid) {
  auto cls = WidenUTF8(tray::ClassName);
  if (!cls) return;
  for (HWND w = FindWindowExW(nullptr, nullptr, cls->c_str(), nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, cls->c_str(), nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == pid) PostMessageW(w, WM_CLOSE, 0, 0);
  }
}

class Child final : public Started {
 public:
  explicit Child(process::Child c) : child_(std::move(c)) {}
  int64_t Pid() const override { return child_.Pid(); }
  bool Exited() override {
    if (ended_) return true;
    auto status = child_.TryWait();
    if (!status) return false;
    ended_ = true;
    clean_ = status->Success();
    return true;
  }
  bool ExitedCleanly() const override { return ended_ && clean_; }

 protected:
  void askToStop() override { closeTrayWindow(child_.Pid()); }
  // The worker with the programs it started.
  void kill() override {
    (void)child_.Kill();
    (void)child_.Wait();
    ended_ = true;
  }

 private:
  process::Child child_;
  bool ended_ = false;
  bool clean_ = false;
};

std::atomic<bool> stopAsked{false};

// The workers StopOthers stopped, until StartOthers starts them again.
std::vector<instance::Published>& stoppedOthers() {
  static std::vector<instance::Published> list;
  return list;
}

BOOL WINAPI noteStop(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
      event == CTRL_SHUTDOWN_EVENT) {
    stopAsked = true;
    return TRUE;
  }
  return FALSE;
}

// The arguments this worker was started with, after the program's name.
std::vector<std::string> ownArgs() {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(NarrowUTF16(wide[i]));
  LocalFree(wide);
  return args;
}

Result<process::Child> startWorker(const State::Trial& t, const std::vector<std::string>& args) {
  process::Options o;
  o.program = t.Exe;
  o.args = args;
  o.dir = PathToUTF8(PathFromUTF8(t.Exe).parent_path());
  o.window = process::Window::Shown;
  return process::Start(o);
}

// The setup program comes from this worker's publisher, where this worker
// is signed. The watcher runs from the copy of the running worker, whose
// signature it carries.
Error checkPublisher(const State::Trial& t) {
  auto own = OwnExe(Source{});
  if (!own) return own.error();
  const Signature running = SignatureOf(*own);
  const Signature setup = SignatureOf(PathFromUTF8(t.Setup));
  if (Error err = SamePublisher(running, setup)) return err;
  if (running.state != Signature::State::Unsigned) {
    log::Printf("the setup program of version {0} is signed by {1}, as this worker is / "
                "版本 {0} 的安裝程式與本工作機同由 {1} 簽署",
                t.Version, Quote(setup.name));
  }
  return {};
}

// Runs the setup program and waits up to `limit` for it.
Error runSetup(const State::Trial& t, Duration limit) {
  if (Error err = checkPublisher(t)) return err;
  process::Options o;
  o.program = t.Setup;
  // NSIS takes /D= only last and unquoted, spaces and all.
  o.raw_args = "/S /NOSTART /D=" + PathToUTF8(PathFromUTF8(t.Exe).parent_path());
  auto setup = process::Start(o);
  if (!setup) return Errorf("its setup program did not start: {}", setup.error());
  log::Printf("running the setup program of version {0} / 正在執行版本 {0} 的安裝程式", t.Version);
  for (auto until = AddSat(Clock::now(), limit); Clock::now() < until;) {
    if (auto status = setup->TryWait()) {
      if (status->Success()) return {};
      return Errorf("its setup program ended with {}", status->String());
    }
    SleepUntil(After(kPoll));
  }
  (void)setup->Kill();
  (void)setup->Wait();
  return Errorf("its setup program did not finish within {}", FormatDuration(limit));
}

}  // namespace

bool Alive(int64_t pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

void ForgetTrialEnv() {
  if (auto name = WidenUTF8(kTrialEnv)) SetEnvironmentVariableW(name->c_str(), nullptr);
}

void SetEnv(std::string_view name, const std::string& value) {
  auto wide = WidenUTF8(name);
  if (!wide) return;
  if (value.empty()) {
    SetEnvironmentVariableW(wide->c_str(), nullptr);
  } else if (auto v = WidenUTF8(value)) {
    SetEnvironmentVariableW(wide->c_str(), v->c_str());
  }
}

void WatchForStop() { SetConsoleCtrlHandler(noteStop, TRUE); }

bool StopAsked() { return stopAsked; }

Result<fs::path> OwnExe(const Source& src) {
  if (!src.exe.empty()) return src.exe;
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Errorf("find the worker's executable: error {}", GetLastError()));
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

int64_t OwnPid() { return GetCurrentProcessId(); }

// Outside this worker's kill-on-close job (only children that are assigned
// to it are in it), so that it outlives the worker.
Error StartDetached(const fs::path& exe, const std::vector<std::string>& env) {
  process::Options o;
  o.program = PathToUTF8(exe);
  o.args = ownArgs();
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos) o.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  o.dir = PathToUTF8(exe.parent_path());
  auto started = process::Start(o);
  if (!started) return started.error();
  return {};
}

Error StartWatcher(const fs::path& previous, const fs::path& statePath) {
  return StartDetached(previous, {std::string(kTrialEnv) + "=" + PathToUTF8(statePath)});
}

// The setup program silently, told to leave the starting to this watcher
// and to install over the executable's own folder, wherever that is. It is
// used once: it goes afterwards, whatever its outcome.
Error Install(const State::Trial& t, Duration limit) {
  if (t.Setup.empty()) return Error::New("the trial names no setup program");
  Error err = runSetup(t, limit);
  std::error_code ec;
  fs::remove(PathFromUTF8(t.Setup), ec);
  return err;
}

std::unique_ptr<Started> Start(const State::Trial& t, const std::vector<std::string>& args) {
  auto child = startWorker(t, args);
  if (!child) {
    log::Printf("start version {0}: {1} / 無法啟動版本 {0}：{1}", t.Version, child.error());
    return nullptr;
  }
  return std::make_unique<Child>(std::move(*child));
}

void StopOthers(const fs::path& exe) {
  instance::StopOptions opt;
  opt.exe = exe;
  opt.windowClass = tray::ClassName;
  instance::Stopping done = instance::StopWorkers(opt);
  for (auto& p : done.stopped) {
    log::Printf("stopped the worker with pid {0} for the update; it starts again afterwards / "
                "已為更新停止工作機（pid {0}），之後會重新啟動",
                p.pid);
    stoppedOthers().push_back(std::move(p));
  }
  for (const auto& p : done.running) {
    log::Printf("the worker with pid {0} could not be stopped; the update cannot replace its program / "
                "無法停止工作機（pid {0}），更新無法取代其程式",
                p.pid);
  }
}

void StartOthers() {
  for (const auto& p : std::exchange(stoppedOthers(), {})) {
    if (Error err = instance::StartAgain(p)) log::Printf("{}", err);
  }
}

// This watcher runs from the previous executable, which can be read but not
// moved away.
Error Restore(const fs::path& exe) { return CopyReplacing(PreviousOf(exe), exe); }

int BecomePrevious(const State::Trial& t, const std::vector<std::string>& args) {
  auto child = startWorker(t, args);
  if (!child) {
    log::Printf("start version {0}: {1} / 無法啟動版本 {0}：{1}", t.PreviousVersion, child.error());
    return 1;
  }
  return 0;
}

}  // namespace zent::update::trial

namespace zent::update {

std::optional<std::filesystem::path> ReplacedProgram() { return std::nullopt; }

Result<UpdateLock> UpdateLock::Take(const std::filesystem::path& exe) {
  std::filesystem::path path = exe;
  path += L".update.lock";
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(Errorf("update lock {}: error {}", PathToUTF8(path), GetLastError()));
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD why = GetLastError();
    CloseHandle(h);
    if (why == ERROR_LOCK_VIOLATION) {
      return Fail(Errorf("another worker of {} is updating it (update lock {})", PathToUTF8(exe), PathToUTF8(path)));
    }
    return Fail(Errorf("update lock {}: error {}", PathToUTF8(path), why));
  }
  return UpdateLock(reinterpret_cast<intptr_t>(h));
}

UpdateLock::~UpdateLock() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace zent::update
