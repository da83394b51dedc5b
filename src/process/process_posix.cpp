// Linux children: fork+exec from one long-lived spawner thread, each child in
// its own process group with PR_SET_PDEATHSIG, descriptors closed on exec,
// every child reaped.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/text.h"
#include "process/internal.h"
#include "process/posix.h"
#include "process/process.h"

extern char** environ;

namespace zent::process {

namespace {

using namespace std::chrono_literals;

// Children this module started and has not reaped yet. The adopted-orphan
// reaper leaves these alone; a pid enters before fork returns to anyone else
// and leaves only after its owner reaped it.
struct registry {
  std::mutex mu;
  std::condition_variable changed;
  std::unordered_set<pid_t> pids;
};

registry& children() {
  static registry* r = new registry;  // lives as long as the process
  return *r;
}

void unregister(pid_t pid) {
  auto& r = children();
  std::lock_guard lock(r.mu);
  r.pids.erase(pid);
  r.changed.notify_all();
}

// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not
// the process. Every child is therefore forked by this one thread, which
// lives as long as the worker.
class spawner {
 public:
  static spawner& Get() {
    static spawner* s = new spawner;
    return *s;
  }
  void Call(const std::function<void()>& fn) {
    std::unique_lock lock(mu_);
    bool done = false;
    jobs_.push_back([&] {
      fn();
      std::lock_guard l(mu_);
      done = true;
      done_cv_.notify_all();
    });
    cv_.notify_one();
    done_cv_.wait(lock, [&] { return done; });
  }

 private:
  spawner() { std::thread([this] { Loop(); }).detach(); }
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> jobs_;
};

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// A descriptor closed when the holder goes away.
struct fd {
  int n = -1;
  fd() = default;
  explicit fd(int v) : n(v) {}
  fd(fd&& o) noexcept : n(std::exchange(o.n, -1)) {}
  fd& operator=(fd&& o) noexcept {
    if (this != &o) {
      reset();
      n = std::exchange(o.n, -1);
    }
    return *this;
  }
  ~fd() { reset(); }
  void reset() {
    if (n >= 0) ::close(n);
    n = -1;
  }
};

bool executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

struct Child::State {
  pid_t pid = 0;
  unsigned long long start = 0;  // read while the child cannot yet be reaped
  bool own_group = false;
  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  bool waiting = false;
  ExitStatus status;
  Error wait_error;

  // With mu held; the child is known to have ended (or waiting failed).
  void ReapLocked() {
    int raw = 0;
    pid_t r;
    do r = ::waitpid(pid, &raw, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      wait_error = ErrnoError("wait", errno);
    } else {
      status = decode(raw);
    }
    reaped = true;
    unregister(pid);
    cv.notify_all();
  }

  ~State() {
    if (reaped) return;
    // Nobody waits any more: reap in the background so no zombie stays.
    pid_t p = pid;
    std::thread([p] {
      pid_t r;
      do r = ::waitpid(p, nullptr, 0);
      while (r < 0 && errno == EINTR);
      unregister(p);
    }).detach();
  }
};

std::string ExitStatus::String() const {
  if (code >= 0) return fmt::format("exit status {}", code);
  if (signal == 0) return "exit status unknown";
  std::string name = ::sigdescr_np(signal) ? ::sigdescr_np(signal) : fmt::format("signal {}", signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

uint32_t Child::Pid() const { return state_ ? static_cast<uint32_t>(state_->pid) : 0; }

uint64_t Child::StartTime() const { return state_ ? state_->start : 0; }

Result<ExitStatus> Child::Wait() const {
  if (!state_) return Fail(Error::New("exec: not started"));
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  while (!s.reaped) {
    if (s.waiting) {
      s.cv.wait(lock);
      continue;
    }
    // Wait without reaping, so that Kill, which holds mu, can never signal a
    // pid that was already released and handed to another process.
    s.waiting = true;
    lock.unlock();
    siginfo_t si{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(s.pid), &si, WEXITED | WNOWAIT);
    while (r < 0 && errno == EINTR);
    lock.lock();
    s.waiting = false;
    if (!s.reaped) s.ReapLocked();
  }
  if (s.wait_error) return Fail(s.wait_error);
  return s.status;
}

std::optional<ExitStatus> Child::TryWait() const {
  if (!state_) return std::nullopt;
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.reaped) {
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(s.pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0) {
      return std::nullopt;
    }
    s.ReapLocked();
  }
  if (s.wait_error) return std::nullopt;
  return s.status;
}

namespace {

Error signalChild(Child::State& s, bool group) {
  std::lock_guard lock(s.mu);
  if (s.reaped) return {};
  if (group && s.own_group) {
    if (::kill(-s.pid, SIGKILL) == 0) return {};
    // A child that makes its own session has no group yet in its first
    // moments: then the child itself is the whole of it.
    if (errno != ESRCH) return ErrnoError("kill", errno);
  }
  if (::kill(s.pid, SIGKILL) < 0 && errno != ESRCH) return ErrnoError("kill", errno);
  return {};
}

}  // namespace

Error Child::Kill() const {
  if (!state_) return Error::New("exec: not started");
  return signalChild(*state_, true);
}

Error Child::KillProcess() const {
  if (!state_) return Error::New("exec: not started");
  return signalChild(*state_, false);
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path ? path : "", ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    if (executable(candidate)) return candidate;
  }
  return Fail(Error::Wrap(ErrNotFound, fmt::format("exec: {}: executable file not found in $PATH", Quote(name))));
}

Options CommandInterpreter(std::string_view command) {
  Options o;
  o.program = "/bin/sh";
  o.args = {"-c", std::string(command)};
  return o;
}

namespace {

// Everything the forked child needs, prepared before fork so the child only
// makes async-signal-safe calls.
struct launch {
  std::string path;
  std::vector<std::string> argv_store, env_store;
  std::vector<char*> argv, envp;
  fd stdio[3];          // the child's 0, 1, 2 (-1 in n: inherit the worker's)
  int stdio_src[3] = {-1, -1, -1};
  fd capture[3];        // parent's read ends of captured streams
  bool own_group = true;
  std::string dir;
  const Confinement* confinement = nullptr;
  // Read end of a pipe whose write end only the worker holds: a child in a
  // PID namespace of its own cannot see its parent, so it learns of the
  // worker's death from this pipe's hang-up instead.
  int alive = -1;
};

// What a child that could not start tells the worker.
struct startFailure {
  int err = 0;
  const char* step = nullptr;  // the confinement's step, or none
};

Error openStream(launch& l, int target, Stream how, const std::string& file, const Options& o) {
  switch (how) {
    case Stream::Discard:
      l.stdio[target] = fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (l.stdio[target].n < 0) return ErrnoError("open", "/dev/null", errno);
      break;
    case Stream::Inherit:
      l.stdio_src[target] = target;
      return {};
    case Stream::Capture: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) < 0) return ErrnoError("pipe", errno);
      l.capture[target] = fd(p[0]);
      l.stdio[target] = fd(p[1]);
      break;
    }
    case Stream::File:
      if (target == 2 && o.stdout_to == Stream::File && file == o.stdout_file) {
        l.stdio_src[2] = l.stdio_src[1];
        return {};
      }
      l.stdio[target] = fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      if (l.stdio[target].n < 0) return ErrnoError("open", file, errno);
      break;
    case Stream::Stdout:
      l.stdio_src[target] = l.stdio_src[1];
      return {};
  }
  l.stdio_src[target] = l.stdio[target].n;
  return {};
}

void buildEnv(launch& l, const Options& o) {
  std::unordered_set<std::string> replaced;
  for (const auto& [k, v] : o.env) replaced.insert(k);
  for (char** e = environ; !o.env_only && e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos && replaced.contains(std::string(kv.substr(0, eq)))) continue;
    l.env_store.emplace_back(kv);
  }
  for (const auto& [k, v] : o.env) l.env_store.push_back(k + "=" + v);
  for (auto& s : l.env_store) l.envp.push_back(s.data());
  l.envp.push_back(nullptr);
}

[[noreturn]] void reportAndExit(int report, int err, const char* step = nullptr) {
  startFailure f{err, step};
  ssize_t unused = ::write(report, &f, sizeof f);
  (void)unused;
  ::_exit(127);
}

// Whether the worker that started this child still runs.
bool parentAlive(const launch& l, pid_t parent) {
  if (l.alive < 0) return ::getppid() == parent;
  pollfd p{l.alive, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Runs in the forked child. Only async-signal-safe calls from here on.
[[noreturn]] void childExec(const launch& l, pid_t parent, int report) {
  auto fail = [report](int err) { reportAndExit(report, err); };
  bool session = l.confinement && l.confinement->NewSession();
  if (session ? ::setsid() < 0 : l.own_group && ::setpgid(0, 0) < 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail(errno);
  // The worker may have died between fork and prctl; then nothing would
  // ever send the signal.
  if (!parentAlive(l, parent)) ::_exit(127);

  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift the sources above 2 first so that placing one cannot overwrite
  // another (the worker's own 0-2 may be closed, making a pipe land there).
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = l.stdio_src[i] < 0 ? -1 : ::fcntl(l.stdio_src[i], F_DUPFD_CLOEXEC, 3);
    if (l.stdio_src[i] >= 0 && src[i] < 0) fail(errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) fail(errno);
  }
  if (!l.dir.empty() && ::chdir(l.dir.c_str()) < 0) fail(errno);
  if (l.confinement) {
    const char* step = nullptr;
    if (int err = l.confinement->Enter(&step)) reportAndExit(report, err, step);
  }
  // Nothing but 0-2 survives exec; the report pipe closes by itself on
  // success.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int f = 3; f < 65536; ++f) {
      if (f != report) ::close(f);
    }
  }
  ::execve(l.path.c_str(), l.argv.data(), l.envp.data());
  reportAndExit(report, errno);
}

struct spawned {
  Child child;
  fd capture_out, capture_err;
};

Result<spawned> spawn(const Options& o) {
  if (o.raw_args) return Fail(Error::New("exec: a raw command line is a Windows facility"));
  launch l;
  auto resolved = LookPath(o.program);
  if (!resolved) return Fail(resolved.error());
  l.path = *resolved;
  l.dir = o.dir;
  l.own_group = o.group == Group::New || o.confinement != nullptr;
  l.confinement = o.confinement.get();
  const unsigned long namespaces = o.confinement ? o.confinement->NamespaceFlags() : 0;
  fd alive_read, alive_write;
  if (namespaces & CLONE_NEWPID) {
    int ap[2];
    if (::pipe2(ap, O_CLOEXEC) < 0) return Fail(ErrnoError("pipe", errno));
    alive_read = fd(ap[0]);
    alive_write = fd(ap[1]);
    l.alive = alive_read.n;
  }
  l.argv_store.push_back(o.program);
  l.argv_store.insert(l.argv_store.end(), o.args.begin(), o.args.end());
  for (auto& a : l.argv_store) l.argv.push_back(a.data());
  l.argv.push_back(nullptr);
  buildEnv(l, o);

  l.stdio[0] = fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (l.stdio[0].n < 0) return Fail(ErrnoError("open", "/dev/null", errno));
  l.stdio_src[0] = l.stdio[0].n;
  if (auto e = openStream(l, 1, o.stdout_to, o.stdout_file, o)) return Fail(e);
  if (auto e = openStream(l, 2, o.stderr_to, o.stderr_file, o)) return Fail(e);

  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) < 0) return Fail(ErrnoError("pipe", errno));
  fd report_read(rp[0]), report_write(rp[1]);

  auto state = std::make_shared<Child::State>();
  state->own_group = l.own_group;
  int fork_errno = 0;
  spawner::Get().Call([&] {
    auto& reg = children();
    std::lock_guard lock(reg.mu);
    pid_t parent = ::getpid();
    // clone with no new stack is fork into new namespaces; the child makes
    // only async-signal-safe calls, so glibc's own fork bookkeeping is not
    // missed.
    pid_t pid = namespaces ? static_cast<pid_t>(::syscall(SYS_clone, namespaces | SIGCHLD, nullptr, nullptr, nullptr, nullptr))
                           : ::fork();
    if (pid == 0) {
      if (alive_write.n >= 0) ::close(alive_write.n);
      childExec(l, parent, report_write.n);
    }
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    reg.pids.insert(pid);
    state->pid = pid;
  });
  if (fork_errno != 0) {
    state->reaped = true;
    return Fail(ErrnoError("fork/exec", l.path, fork_errno));
  }
  // Set the group from this side too, so that a Kill right after Start
  // reaches the group even before the child got to its own setpgid.
  // A child that makes its own session must not be made a group leader
  // first: setsid would then fail.
  if (l.own_group && !(l.confinement && l.confinement->NewSession())) ::setpgid(state->pid, state->pid);
  if (auto st = readProcStat(state->pid)) state->start = st->start;
  report_write.reset();
  for (auto& f : l.stdio) f.reset();

  startFailure failure;
  ssize_t n;
  do n = ::read(report_read.n, &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  alive_write.reset();
  Child child(state);
  if (n > 0) {
    (void)child.Wait();
    if (failure.step) return Fail(ErrnoError(fmt::format("fork/exec {}: {}", l.path, failure.step), failure.err));
    return Fail(ErrnoError("fork/exec", l.path, failure.err));
  }
  if (o.before_run) o.before_run(child);
  return spawned{child, std::move(l.capture[1]), std::move(l.capture[2])};
}

// Reads the captured pipes until both are closed or `wake` fires; with
// Overflow::Kill, `overflowed` runs once a stream passes its limit.
void pump(fd& out, fd& err, int wake, captureBuffer& out_buf, captureBuffer& err_buf,
          const std::function<void()>& overflowed) {
  char chunk[65536];
  while (out.n >= 0 || err.n >= 0) {
    pollfd p[3] = {{wake, POLLIN, 0}, {out.n, POLLIN, 0}, {err.n, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Woken (the child was killed): take what it wrote before, then stop,
    // since a process that left its group may hold the pipes open.
    const bool last = p[0].revents != 0;
    if (last && ::poll(p + 1, 2, 0) <= 0) return;
    for (auto [i, f, buf] : {std::tuple{1, &out, &out_buf}, std::tuple{2, &err, &err_buf}}) {
      if (f->n < 0 || p[i].revents == 0) continue;
      ssize_t got = ::read(f->n, chunk, sizeof chunk);
      if (got > 0) {
        if (!buf->Append(std::string_view(chunk, static_cast<size_t>(got))) && overflowed) {
          overflowed();
          return;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        f->reset();
      }
    }
    if (last) return;
  }
}

}  // namespace

Result<Child> Start(const Options& opts) {
  if (auto e = checkOptions(opts, false)) return Fail(e);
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
  fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::atomic<bool> cancelled{false};
  auto registration = ctx.OnDone([&] {
    cancelled = true;
    (void)child.Kill();
    uint64_t one = 1;
    ssize_t unused = ::write(wake.n, &one, sizeof one);
    (void)unused;
  });
  std::function<void()> overflowed;
  if (opts.overflow == Overflow::Kill) overflowed = [&] { (void)child.Kill(); };
  pump(s->capture_out, s->capture_err, wake.n, out, err, overflowed);
  // After a cancellation the pipes may still be held by a process that
  // left the group; the child itself is dead, so stop reading.
  s->capture_out.reset();
  s->capture_err.reset();
  r.status = child.Wait();
  registration.Reset();
  r.cancelled = cancelled;
  return r;
}

std::optional<procStat> readProcStat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int f = ::open(path, O_RDONLY | O_CLOEXEC);
  if (f < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(f, buf, sizeof buf - 1);
  ::close(f);
  if (n <= 0) return std::nullopt;
  buf[n] = 0;
  // The command name may hold anything, ')' included: the fields start
  // after the last ')'.
  char* close = std::strrchr(buf, ')');
  if (!close) return std::nullopt;
  procStat st;
  st.pid = pid;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  int got = std::sscanf(close + 1, " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                        &st.state, &st.ppid, &st.pgid, &st.sid, &st.start);
  if (got != 5) return std::nullopt;
  return st;
}

std::vector<procStat> scanProc() {
  std::vector<procStat> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != 0) continue;
    if (auto st = readProcStat(static_cast<pid_t>(pid))) out.push_back(*st);
  }
  ::closedir(d);
  return out;
}

Result<std::vector<ProcEntry>> Snapshot() {
  std::vector<ProcEntry> out;
  for (const auto& st : scanProc()) {
    out.push_back({static_cast<uint32_t>(st.pid), static_cast<uint32_t>(st.ppid), st.start});
  }
  if (out.empty()) return Fail(Error::New("process snapshot: /proc lists no process"));
  return out;
}

bool ParentLinkValid(const ProcEntry&) { return true; }

namespace {

// The first line of a small /proc file, without its line end.
std::string readProcLine(const std::string& path) {
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return {};
  char buf[256];
  ssize_t n = ::read(f, buf, sizeof buf);
  ::close(f);
  if (n <= 0) return {};
  std::string_view v(buf, static_cast<size_t>(n));
  return std::string(v.substr(0, v.find('\n')));
}

std::string exeBaseName(pid_t pid) {
  char link[4096];
  std::string path = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return {};
  std::string_view v(link, static_cast<size_t>(n));
  // A program replaced or removed since it started still runs.
  constexpr std::string_view deleted = " (deleted)";
  if (v.ends_with(deleted)) v.remove_suffix(deleted.size());
  size_t slash = v.rfind('/');
  return std::string(slash == std::string_view::npos ? v : v.substr(slash + 1));
}

}  // namespace

Result<std::vector<std::string>> ProcessNames() {
  std::vector<std::string> names;
  for (const auto& st : scanProc()) {
    if (st.state == 'Z' || st.state == 'X') continue;
    std::string base = "/proc/" + std::to_string(st.pid);
    if (std::string comm = readProcLine(base + "/comm"); !comm.empty()) names.push_back(std::move(comm));
    if (std::string exe = exeBaseName(st.pid); !exe.empty()) names.push_back(std::move(exe));
  }
  if (names.empty()) return Fail(Error::New("process names: /proc lists no process"));
  return names;
}

namespace {

// Reaps the children that the worker adopted as a subreaper. Children of
// this module stay for their own Wait; a registered zombie whose owner has
// not waited yet must not hold up the others, so those are then found by a
// /proc scan.
[[noreturn]] void reapOrphans() {
  auto& reg = children();
  const pid_t self = ::getpid();
  for (;;) {
    siginfo_t si{};
    int r = ::waitid(P_ALL, 0, &si, WEXITED | WNOWAIT);
    std::unique_lock lock(reg.mu);
    if (r < 0) {
      reg.changed.wait_for(lock, 1s);
      continue;
    }
    if (!reg.pids.contains(si.si_pid)) {
      ::waitpid(si.si_pid, nullptr, WNOHANG);
      continue;
    }
    for (const auto& st : scanProc()) {
      if (st.ppid == self && st.state == 'Z' && !reg.pids.contains(st.pid)) ::waitpid(st.pid, nullptr, WNOHANG);
    }
    reg.changed.wait_for(lock, 1s);
  }
}

}  // namespace

Result<pid_t> ForkHelper(void (*body)(void* arg), void* arg) {
  pid_t pid = -1;
  int err = 0;
  spawner::Get().Call([&] {
    pid = ::fork();
    if (pid == 0) {
      body(arg);
      ::_exit(127);
    }
    if (pid < 0) err = errno;
  });
  if (pid < 0) return Fail(ErrnoError("fork", err));
  return pid;
}

Error BecomeSubreaper() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) {
      result = ErrnoError("prctl child subreaper", errno);
      return;
    }
    std::thread(reapOrphans).detach();
  });
  return result;
}

}  // namespace zent::process
