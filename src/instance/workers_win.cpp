// The records of this user's workers on Windows, and stopping and starting
// the workers they stand for.
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>

#include <algorithm>
#include <map>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/utf16.h"
#include "base/text.h"
#include "instance/win.h"
#include "instance/workers.h"
#include "process/process.h"
#include "securefile/securefile.h"

namespace zent::instance {

namespace fs = std::filesystem;

namespace {

// What the stopper needs of a worker's process: to check whose it is and
// what it runs, to wait for its end, and to end it.
constexpr DWORD kStopAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;
// How long a process that was ended by force gets to be gone.
constexpr DWORD kEndWaitMs = 10000;
constexpr Duration kPoll = std::chrono::milliseconds(200);

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE v = nullptr) : h(v) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h, o.h);
    return *this;
  }
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
};

// What the system says of the process behind `h`, looked at through this
// one handle: the process the checks speak of is the one a stop reaches.
std::optional<Seen> seenThrough(HANDLE h) {
  if (WaitForSingleObject(h, 0) != WAIT_TIMEOUT) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return std::nullopt;
  Seen s;
  s.created = (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(h, 0, buf.data(), &n)) return s;
  s.exe = NarrowUTF16(buf.substr(0, n));
  return s;
}

bool sameFile(const std::string& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(PathFromUTF8(a), b, ec);
}

fs::path recordPath(const fs::path& dir, int64_t pid) { return dir / PathFromUTF8(std::to_string(pid) + ".json"); }

// A worker found live, opened for its stop.
struct Found {
  Published rec;
  fs::path file;
  Handle process;
};

// Every record in the folder that stands for a live worker of this user,
// each with its process opened; the records of processes that have gone
// are removed.
std::vector<Found> findLive(const fs::path& only) {
  std::vector<Found> out;
  auto dir = WorkersDir();
  if (!dir) return out;
  std::error_code ec;
  const std::string me = processUser(GetCurrentProcess());
  const int64_t self = GetCurrentProcessId();
  for (const auto& entry : fs::directory_iterator(*dir, ec)) {
    if (entry.path().extension() != ".json") continue;
    auto text = ReadFileLimited(entry.path(), 64 << 10);
    if (!text) continue;
    auto rec = ParseRecord(*text);
    if (!rec || rec->pid == self) {
      if (!rec) fs::remove(entry.path(), ec);
      continue;
    }
    Handle h(OpenProcess(kStopAccess, FALSE, static_cast<DWORD>(rec->pid)));
    if (h.h == nullptr) {
      // No such process; a process that cannot be opened for a stop is
      // not this user's, and its record is another worker's stale one.
      if (GetLastError() == ERROR_INVALID_PARAMETER) fs::remove(entry.path(), ec);
      continue;
    }
    const Still still = Judge(*rec, seenThrough(h.h));
    if (still != Still::Same) {
      fs::remove(entry.path(), ec);
      continue;
    }
    // The folder is the user's own; still, a process of another user is
    // never touched.
    if (me.empty() || processUser(h.h) != me) continue;
    if (!only.empty() && !sameFile(rec->exe, only)) continue;
    out.push_back(Found{std::move(*rec), entry.path(), std::move(h)});
  }
  std::ranges::sort(out, {}, [](const Found& f) { return f.rec.pid; });
  return out;
}

// Posts WM_CLOSE to every top-level window of class `cls` that `pid` owns;
// whether there was one.
bool closeWindows(const std::wstring& cls, DWORD pid) {
  bool any = false;
  for (HWND w = FindWindowExW(nullptr, nullptr, cls.c_str(), nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, cls.c_str(), nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == pid && PostMessageW(w, WM_CLOSE, 0, 0)) any = true;
  }
  return any;
}

std::string describe(const Published& p) {
  return p.card.empty() ? fmt::format("the worker (pid {})", p.pid)
                        : fmt::format("the worker of {} (pid {})", p.card, p.pid);
}

}  // namespace

Result<fs::path> WorkersDir() {
  auto local = LookupEnv("LOCALAPPDATA");
  if (!local || local->empty()) return Fail(Error::New("LOCALAPPDATA is not set"));
  return PathFromUTF8(*local) / "ZENT" / "gpu-share" / "workers";
}

Result<fs::path> PublishSelf(std::string_view card) {
  auto dir = WorkersDir();
  if (!dir) return Fail(dir.error());
  if (Error err = MkdirAll(*dir, fs::perms(0700))) return Fail(err);
  Published me;
  me.pid = GetCurrentProcessId();
  me.card = card;
  auto seen = seenThrough(GetCurrentProcess());
  if (!seen || seen->exe.empty()) return Fail(Error::New("this process's creation time or executable cannot be read"));
  me.created = seen->created;
  me.exe = seen->exe;
  int n = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 1; i < n; ++i) me.args.push_back(NarrowUTF16(wide[i]));
    LocalFree(wide);
  }
  const fs::path file = recordPath(*dir, me.pid);
  // Left by an earlier process that had this id and did not end cleanly.
  std::error_code ec;
  fs::remove(file, ec);
  if (Error err = securefile::WriteSecret(file, FormatRecord(me))) return Fail(err);
  return file;
}

std::vector<Published> LiveWorkers() {
  std::vector<Published> out;
  for (auto& f : findLive({})) out.push_back(std::move(f.rec));
  return out;
}

Stopping StopWorkers(const StopOptions& opt) {
  Stopping result;
  std::vector<Found> live = findLive(opt.exe);
  if (live.empty()) return result;
  auto cls = WidenUTF8(opt.windowClass);
  std::vector<bool> asked(live.size(), false);
  auto ended = [](const Found& f) { return WaitForSingleObject(f.process.h, 0) != WAIT_TIMEOUT; };
  for (const auto& f : live) log::Printf("stopping {} / 正在停止工作機（pid {}）", describe(f.rec), f.rec.pid);
  // A worker that is still starting opens its tray window a little later:
  // it is looked for until the grace ends.
  for (auto until = AddSat(Clock::now(), opt.grace);;) {
    bool all = true;
    for (size_t i = 0; i < live.size(); ++i) {
      if (ended(live[i])) continue;
      all = false;
      if (!asked[i] && cls) asked[i] = closeWindows(*cls, static_cast<DWORD>(live[i].rec.pid));
    }
    if (all || Clock::now() >= until) break;
    SleepUntil(After(kPoll));
  }
  for (auto& f : live) {
    if (!ended(f)) {
      log::Printf("{} did not stop within {}; ending it / 工作機（pid {}）未在時限內停止，強制結束", describe(f.rec),
                  FormatDuration(opt.grace), f.rec.pid);
      TerminateProcess(f.process.h, 1);
    }
    if (WaitForSingleObject(f.process.h, kEndWaitMs) != WAIT_OBJECT_0) {
      result.running.push_back(std::move(f.rec));
      continue;
    }
    // A worker ended by force could not take its record away itself.
    std::error_code ec;
    fs::remove(f.file, ec);
    result.stopped.push_back(std::move(f.rec));
  }
  return result;
}

Error StartAgain(const Published& p) {
  process::Options o;
  o.program = p.exe;
  o.args = p.args;
  o.dir = PathToUTF8(PathFromUTF8(p.exe).parent_path());
  o.window = process::Window::Shown;
  auto started = process::Start(o);
  if (!started) return Errorf("start {} again: {}", describe(p), started.error());
  return {};
}

}  // namespace zent::instance
