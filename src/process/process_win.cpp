// Windows children: CreateProcessW with a quoted command line, UTF-16
// throughout, only the three standard handles inherited, overlapped pipes
// for capture, and a tree kill through the process snapshot.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cwctype>
#include <map>
#include <mutex>

#include "base/text.h"
#include "base/utf16.h"
#include "base/winerror.h"
#include "process/internal.h"
#include "process/process.h"

namespace zent::process {

namespace {

// A handle closed when the holder goes away.
struct handle {
  HANDLE h = nullptr;
  handle() = default;
  explicit handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  handle(handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  handle& operator=(handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  ~handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
};

Result<std::wstring> wide(std::string_view s) { return WidenUTF8(s); }

// When the process started; 0 when it cannot be asked.
uint64_t creationTime(HANDLE p) {
  FILETIME created, exited, kernel, user;
  if (!p || !::GetProcessTimes(p, &created, &exited, &kernel, &user)) return 0;
  return (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

uint64_t creationTime(uint32_t pid) {
  handle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  return creationTime(p.h);
}

}  // namespace

Result<std::vector<ProcEntry>> Snapshot() {
  handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.h) return Fail(Error::Wrap(ErrNoSnapshot, WinError("process snapshot", ::GetLastError()).Message()));
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  if (!::Process32FirstW(snap.h, &pe)) return Fail(WinError("first process", ::GetLastError()));
  std::vector<ProcEntry> out;
  do out.push_back({pe.th32ProcessID, pe.th32ParentProcessID, creationTime(pe.th32ProcessID)});
  while (::Process32NextW(snap.h, &pe));
  return out;
}

Result<std::vector<std::string>> ProcessNames() {
  handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.h) return Fail(Error::Wrap(ErrNoSnapshot, WinError("process snapshot", ::GetLastError()).Message()));
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  if (!::Process32FirstW(snap.h, &pe)) return Fail(WinError("first process", ::GetLastError()));
  std::vector<std::string> out;
  do {
    out.push_back(NarrowUTF16(pe.szExeFile));
  } while (::Process32NextW(snap.h, &pe));
  return out;
}

bool ParentLinkValid(const ProcEntry& e) {
  if (e.pid == 0 || e.pid == e.ppid) return false;
  uint64_t child = creationTime(e.pid), parent = creationTime(e.ppid);
  return child == 0 || parent == 0 || child >= parent;
}

struct Child::State {
  handle process;
  uint32_t pid = 0;
  std::mutex mu;
  std::optional<ExitStatus> status;

  std::optional<ExitStatus> Poll(DWORD wait_ms) {
    if (::WaitForSingleObject(process.h, wait_ms) != WAIT_OBJECT_0) return std::nullopt;
    std::lock_guard lock(mu);
    if (!status) {
      DWORD code = 0;
      ExitStatus s;
      if (::GetExitCodeProcess(process.h, &code)) s.code = code;
      status = s;
    }
    return status;
  }
};

std::string ExitStatus::String() const {
  if (code >= 0) return fmt::format("exit status {}", static_cast<uint32_t>(code));
  return "exit status unknown";
}

uint32_t Child::Pid() const { return state_ ? state_->pid : 0; }

uint64_t Child::StartTime() const { return state_ ? creationTime(state_->process.h) : 0; }

Result<ExitStatus> Child::Wait() const {
  if (!state_) return Fail(Error::New("exec: not started"));
  auto s = state_->Poll(INFINITE);
  if (!s) return Fail(WinError("wait", ::GetLastError()));
  return *s;
}

std::optional<ExitStatus> Child::TryWait() const {
  if (!state_) return std::nullopt;
  return state_->Poll(0);
}

Error Child::KillProcess() const {
  if (!state_) return Error::New("exec: not started");
  if (state_->Poll(0)) return {};
  if (!::TerminateProcess(state_->process.h, 1) && !state_->Poll(0)) return WinError("kill", ::GetLastError());
  return {};
}

Error Child::Kill() const {
  if (!state_) return Error::New("exec: not started");
  if (state_->Poll(0)) return {};
  // Windows has no signal for a process group: end the descendants found
  // while the child still lives (so its ID cannot have been reused), then
  // the child.
  auto snap = Snapshot();
  std::vector<uint32_t> descendants;
  if (snap) descendants = Descendants(*snap, state_->pid, ParentLinkValid);
  for (uint32_t pid : descendants) {
    handle p(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (p.h) ::TerminateProcess(p.h, 1);
  }
  return KillProcess();
}

namespace {

bool isFile(const std::wstring& path) {
  DWORD attr = ::GetFileAttributesW(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring envValue(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

std::vector<std::wstring> splitWide(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) return out;
    start = end + 1;
  }
}

bool hasDirPart(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

bool absolute(const std::wstring& dir) {
  return (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
         (dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && (dir[1] == L'\\' || dir[1] == L'/'));
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The name as it stands, when its extension is one of PATHEXT, else with
// each PATHEXT extension added, the first that exists.
std::optional<std::wstring> withExtension(const std::wstring& base, const std::vector<std::wstring>& exts) {
  auto dot = base.find_last_of(L'.');
  auto slash = base.find_last_of(L"\\/");
  if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) {
    std::wstring ext = lower(base.substr(dot));
    for (const auto& e : exts) {
      if (ext == e && isFile(base)) return base;
    }
  }
  for (const auto& e : exts) {
    if (isFile(base + e)) return base + e;
  }
  return std::nullopt;
}

std::vector<std::wstring> pathExts() {
  std::wstring pe = envValue(L"PATHEXT");
  if (pe.empty()) pe = L".com;.exe;.bat;.cmd";
  std::vector<std::wstring> out;
  for (auto& e : splitWide(lower(pe), L';')) {
    if (!e.empty()) out.push_back(e[0] == L'.' ? e : L"." + e);
  }
  return out;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  if (hasDirPart(name)) return std::string(name);
  auto wname = wide(name);
  if (!wname) return Fail(wname.error());
  auto exts = pathExts();
  for (const auto& dir : splitWide(envValue(L"PATH"), L';')) {
    std::wstring d = dir;
    if (d.size() >= 2 && d.front() == L'"' && d.back() == L'"') d = d.substr(1, d.size() - 2);
    if (d.empty() || !absolute(d)) continue;
    if (d.back() != L'\\' && d.back() != L'/') d += L'\\';
    if (auto found = withExtension(d + *wname, exts)) return NarrowUTF16(*found);
  }
  return Fail(Error::Wrap(ErrNotFound, fmt::format("exec: {}: executable file not found in %PATH%", Quote(name))));
}

Options CommandInterpreter(std::string_view command) {
  Options o;
  std::string comspec = NarrowUTF16(envValue(L"ComSpec"));
  o.program = comspec.empty() ? "cmd.exe" : comspec;
  // cmd.exe reads its command line by rules of its own, not the C
  // runtime's: quoting the line as an argument would leave backslashes
  // before every quote of the owner's command. With /S cmd drops exactly the
  // first and the last quote and runs the rest as written.
  o.raw_args = "/S /C \"" + std::string(command) + "\"";
  return o;
}

namespace {

std::atomic<uint64_t> pipeCounter{0};

struct launch {
  handle stdio[3];
  HANDLE stdio_use[3] = {nullptr, nullptr, nullptr};
  handle capture[3];  // our overlapped read ends
};

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

Result<handle> openNul(DWORD access) {
  auto sa = inheritable();
  handle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h.h) return Fail(WinError("open", "NUL", ::GetLastError()));
  return h;
}

// An overlapped pipe: our end reads with completion events, the child's end
// is an ordinary inheritable handle.
Error capturePipe(handle& ours, handle& theirs) {
  std::string ascii = fmt::format("\\\\.\\pipe\\zent-{}-{}", ::GetCurrentProcessId(), pipeCounter.fetch_add(1));
  std::wstring name(ascii.begin(), ascii.end());
  ours = handle(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!ours.h) return WinError("pipe", ::GetLastError());
  auto sa = inheritable();
  theirs = handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr));
  if (!theirs.h) return WinError("pipe", ::GetLastError());
  return {};
}

Error openStream(launch& l, int target, Stream how, const std::string& file, const Options& o) {
  switch (how) {
    case Stream::Discard: {
      auto nul = openNul(GENERIC_WRITE);
      if (!nul) return nul.error();
      l.stdio[target] = std::move(*nul);
      break;
    }
    case Stream::Inherit: {
      HANDLE own = ::GetStdHandle(target == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
      HANDLE dup = nullptr;
      if (own && own != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        l.stdio[target] = handle(dup);
        break;
      }
      // No stream of our own to share: the child writes to nothing.
      auto nul = openNul(GENERIC_WRITE);
      if (!nul) return nul.error();
      l.stdio[target] = std::move(*nul);
      break;
    }
    case Stream::Capture:
      if (Error e = capturePipe(l.capture[target], l.stdio[target])) return e;
      break;
    case Stream::File: {
      if (target == 2 && o.stdout_to == Stream::File && file == o.stdout_file) {
        l.stdio_use[2] = l.stdio_use[1];
        return {};
      }
      auto wfile = wide(file);
      if (!wfile) return wfile.error();
      auto sa = inheritable();
      l.stdio[target] = handle(::CreateFileW(wfile->c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!l.stdio[target].h) return WinError("open", file, ::GetLastError());
      break;
    }
    case Stream::Stdout:
      l.stdio_use[target] = l.stdio_use[1];
      return {};
  }
  l.stdio_use[target] = l.stdio[target].h;
  return {};
}

// The worker's environment with the additions, as a CreateProcessW block.
Result<std::wstring> environmentBlock(const Options& o) {
  std::vector<std::pair<std::wstring, std::wstring>> add;
  for (const auto& [k, v] : o.env) {
    auto wk = wide(k), wv = wide(v);
    if (!wk) return Fail(wk.error());
    if (!wv) return Fail(wv.error());
    add.emplace_back(*wk, *wv);
  }
  std::wstring block;
  wchar_t* env = o.env_only ? nullptr : ::GetEnvironmentStringsW();
  for (const wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
    std::wstring_view kv(p);
    // Names such as "=C:" start with '=': the separator is after them.
    size_t eq = kv.find(L'=', 1);
    std::wstring name = lower(std::wstring(kv.substr(0, eq)));
    bool replaced = false;
    for (const auto& a : add) replaced = replaced || lower(a.first) == name;
    if (replaced) continue;
    block.append(kv);
    block.push_back(L'\0');
  }
  if (env) ::FreeEnvironmentStringsW(env);
  for (const auto& [k, v] : add) {
    block += k + L"=" + v;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

struct spawned {
  Child child;
  handle capture_out, capture_err;
};

std::wstring joinDir(const std::wstring& dir, const std::wstring& rel) {
  if (dir.empty() || absolute(rel)) return rel;
  std::wstring d = dir;
  if (d.back() != L'\\' && d.back() != L'/') d += L'\\';
  return d + rel;
}

Result<spawned> spawn(const Options& o) {
  if (o.confinement) return Fail(Error::New("exec: confinement is a Linux facility"));
  auto resolved = LookPath(o.program);
  if (!resolved) return Fail(resolved.error());
  auto wpath = wide(*resolved);
  auto wdir = wide(o.dir);
  if (!wpath) return Fail(wpath.error());
  if (!wdir) return Fail(wdir.error());
  std::wstring app = joinDir(*wdir, *wpath);
  // A path without an extension is tried with the PATHEXT ones, as the
  // system's own command lookup does.
  if (!isFile(app)) {
    if (auto found = withExtension(app, pathExts())) app = *found;
  }

  std::string line = o.raw_args ? QuoteWindowsArg(o.program) + " " + *o.raw_args : WindowsCommandLine(o.program, o.args);
  auto wline = wide(line);
  if (!wline) return Fail(wline.error());
  auto env = environmentBlock(o);
  if (!env) return Fail(env.error());

  launch l;
  auto nul = openNul(GENERIC_READ);
  if (!nul) return Fail(nul.error());
  l.stdio[0] = std::move(*nul);
  l.stdio_use[0] = l.stdio[0].h;
  if (Error e = openStream(l, 1, o.stdout_to, o.stdout_file, o)) return Fail(e);
  if (Error e = openStream(l, 2, o.stderr_to, o.stderr_file, o)) return Fail(e);

  // Only the three standard handles go to the child, whatever else of ours
  // happens to be inheritable at this moment.
  HANDLE list[3];
  size_t nlist = 0;
  for (HANDLE h : l.stdio_use) {
    if (std::find(list, list + nlist, h) == list + nlist) list[nlist++] = h;
  }
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return Fail(WinError("fork/exec", *resolved, ::GetLastError()));
  }
  struct attrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~attrGuard() { ::DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, nlist * sizeof(HANDLE), nullptr,
                                   nullptr)) {
    return Fail(WinError("fork/exec", *resolved, ::GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = l.stdio_use[0];
  si.StartupInfo.hStdOutput = l.stdio_use[1];
  si.StartupInfo.hStdError = l.stdio_use[2];
  si.lpAttributeList = attrs;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (o.window == Window::Hidden) {
    flags |= CREATE_NO_WINDOW;
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  if (o.group == Group::New) flags |= CREATE_NEW_PROCESS_GROUP;
  if (o.before_run) flags |= CREATE_SUSPENDED;

  PROCESS_INFORMATION pi{};
  std::wstring cmdline = *wline;  // CreateProcessW may write into it
  if (!::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, env->data(),
                        wdir->empty() ? nullptr : wdir->c_str(), &si.StartupInfo, &pi)) {
    return Fail(WinError("fork/exec", *resolved, ::GetLastError()));
  }
  handle thread(pi.hThread);
  auto state = std::make_shared<Child::State>();
  state->process = handle(pi.hProcess);
  state->pid = pi.dwProcessId;
  Child child(state);
  if (o.before_run) {
    o.before_run(child);
    if (::ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
      Error err = WinError("fork/exec", *resolved, ::GetLastError());
      ::TerminateProcess(state->process.h, 1);
      return Fail(err);
    }
  }
  return spawned{child, std::move(l.capture[1]), std::move(l.capture[2])};
}

// One overlapped read at a time on a captured pipe.
struct reader {
  reader(handle* p, captureBuffer* b) : pipe(p), buf(b) {}
  handle* pipe;
  captureBuffer* buf;
  handle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  char chunk[65536];
  bool pending = false;

  bool open() const { return pipe->h != nullptr; }

  // Issues reads until one is pending; false at the end of the stream.
  bool Issue() {
    while (open()) {
      ov = OVERLAPPED{};
      ov.hEvent = event.h;
      DWORD got = 0;
      if (::ReadFile(pipe->h, chunk, sizeof chunk, &got, &ov)) {
        buf->Append(std::string_view(chunk, got));
        continue;
      }
      if (::GetLastError() == ERROR_IO_PENDING) {
        pending = true;
        return true;
      }
      pipe->reset();
    }
    return false;
  }
  void Complete() {
    pending = false;
    DWORD got = 0;
    if (::GetOverlappedResult(pipe->h, &ov, &got, FALSE)) {
      buf->Append(std::string_view(chunk, got));
      Issue();
    } else {
      pipe->reset();
    }
  }
  void Abandon() {
    if (pending) {
      ::CancelIoEx(pipe->h, &ov);
      DWORD got = 0;
      ::GetOverlappedResult(pipe->h, &ov, &got, TRUE);
      pending = false;
    }
    pipe->reset();
  }
};

}  // namespace

Result<Child> Start(const Options& opts) {
  if (Error e = checkOptions(opts, false)) return Fail(e);
  auto s = spawn(opts);
  if (!s) return Fail(s.error());
  return s->child;
}

runOutcome runCaptured(const Context& ctx, const Options& opts, captureBuffer& out, captureBuffer& err) {
  runOutcome r;
  auto s = spawn(opts);
  if (!s) {
    r.status = Fail(s.error());
    return r;
  }
  r.started = true;
  Child child = s->child;
  handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> cancelled{false};
  auto registration = ctx.OnDone([&] {
    cancelled = true;
    (void)child.Kill();
    ::SetEvent(wake.h);
  });
  reader readers[2] = {{&s->capture_out, &out}, {&s->capture_err, &err}};
  for (auto& rd : readers) rd.Issue();
  for (;;) {
    if (opts.overflow == Overflow::Kill && (out.truncated || err.truncated)) {
      (void)child.Kill();
      break;
    }
    HANDLE waits[3] = {wake.h};
    reader* who[3] = {nullptr};
    DWORD n = 1;
    for (auto& rd : readers) {
      if (rd.pending) {
        who[n] = &rd;
        waits[n++] = rd.event.h;
      }
    }
    if (n == 1) break;
    DWORD w = ::WaitForMultipleObjects(n, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 || w < WAIT_OBJECT_0 || w >= WAIT_OBJECT_0 + n) break;
    who[w - WAIT_OBJECT_0]->Complete();
  }
  // After a cancellation the pipes may still be held by a process that
  // escaped; the child itself is dead, so stop reading.
  for (auto& rd : readers) rd.Abandon();
  r.status = child.Wait();
  registration.Reset();
  r.cancelled = cancelled;
  return r;
}

}  // namespace zent::process
