// The Linux job: the worker as child subreaper, a table of assigned
// processes and the groups they lead, and a keeper process that kills them
// all once the worker is gone. procjob.h says what that guarantees.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "process/posix.h"
#include "procjob/internal.h"
#include "procjob/procjob.h"

namespace zent::procjob {

namespace {

using namespace std::chrono_literals;

// What the keeper is told, one datagram each.
struct wireMsg {
  uint32_t kind;
  int32_t pid;
  uint64_t start;
};
enum : uint32_t { msgMember = 1, msgGroup = 2, msgForgetMember = 3, msgForgetGroup = 4 };

struct member {
  pid_t pid;
  uint64_t start;
};

// One process of a scan. Scans are sorted by pid.
struct entry {
  pid_t pid, ppid, pgid;
  uint64_t start;
  char state;
  bool mark;
};

bool live(const entry& e) { return e.state != 'Z' && e.state != 'X'; }

const entry* findEntry(const entry* scan, size_t n, pid_t pid) {
  const entry* it = std::lower_bound(scan, scan + n, pid, [](const entry& e, pid_t p) { return e.pid < p; });
  return it != scan + n && it->pid == pid ? it : nullptr;
}

// Marks the living processes that are members (same pid and start time), in
// one of the groups, or descendants of such; never `self` nor `keeper`.
// Shared by Terminate and the keeper, so it allocates nothing. Returns how
// many were marked.
size_t markTargets(entry* scan, size_t n, const member* members, size_t nm, const pid_t* groups, size_t ng,
                   pid_t self, pid_t keeper) {
  size_t marked = 0;
  auto spare = [&](const entry& e) { return !live(e) || e.pid == self || e.pid == keeper; };
  for (size_t i = 0; i < n; ++i) {
    entry& e = scan[i];
    e.mark = false;
    if (spare(e)) continue;
    const member* m = std::lower_bound(members, members + nm, e.pid, [](const member& a, pid_t p) { return a.pid < p; });
    bool isMember = m != members + nm && m->pid == e.pid && m->start == e.start;
    if (isMember || std::binary_search(groups, groups + ng, e.pgid)) {
      e.mark = true;
      ++marked;
    }
  }
  for (bool added = true; added;) {
    added = false;
    for (size_t i = 0; i < n; ++i) {
      entry& e = scan[i];
      if (e.mark || spare(e)) continue;
      const entry* parent = findEntry(scan, n, e.ppid);
      if (parent && parent->mark) {
        e.mark = true;
        ++marked;
        added = true;
      }
    }
  }
  return marked;
}

long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(nr, a, b, c, d); }

// Sends SIGKILL to exactly the process that started at `start`: a pidfd
// pins the process, so a pid that was freed and reused is never hit.
void killExact(pid_t pid, uint64_t start) {
  int pfd = static_cast<int>(sys(SYS_pidfd_open, pid, 0));
  if (pfd < 0) return;
  if (auto st = process::readProcStat(pid); st && st->start == start) {
    sys(SYS_pidfd_send_signal, pfd, SIGKILL, 0, 0);
  }
  ::close(pfd);
}

// ---- The keeper: a fork of the worker that outlives it. Only
// async-signal-safe calls and no allocation in here.

constexpr size_t maxMembers = 8192;
constexpr size_t maxGroups = 2048;
constexpr size_t maxScan = 65536;

struct keeperMemory {
  int sock;
  pid_t worker;
  size_t nmembers = 0, ngroups = 0;
  member members[maxMembers];
  pid_t groups[maxGroups];
  entry scan[maxScan];
  char dirbuf[32768];
};

// Parses /proc/<pid>/stat into `e` without the C library's allocating
// helpers.
bool keeperStat(pid_t pid, entry& e) {
  char path[32] = "/proc/";
  char digits[16];
  int nd = 0;
  for (pid_t p = pid; p > 0; p /= 10) digits[nd++] = static_cast<char>('0' + p % 10);
  size_t len = 6;
  while (nd > 0) path[len++] = digits[--nd];
  std::memcpy(path + len, "/stat", 6);
  int f = ::open(path, O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  char buf[512];
  ssize_t n = ::read(f, buf, sizeof buf - 1);
  ::close(f);
  if (n <= 0) return false;
  buf[n] = 0;
  char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ') return false;
  p += 2;
  e.pid = pid;
  e.state = *p;
  // Fields after the state: ppid is the 1st, pgrp the 2nd, starttime the 19th.
  uint64_t field[20] = {};
  for (int i = 1; i <= 19; ++i) {
    while (*p && *p != ' ') ++p;
    if (!*p) return false;
    ++p;
    bool neg = *p == '-';
    if (neg) ++p;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    field[i] = neg ? 0 : v;
  }
  e.ppid = static_cast<pid_t>(field[1]);
  e.pgid = static_cast<pid_t>(field[2]);
  e.start = field[19];
  return true;
}

struct linuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

size_t keeperScan(keeperMemory& m) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  size_t n = 0;
  for (;;) {
    long got = sys(SYS_getdents64, dir, reinterpret_cast<long>(m.dirbuf), sizeof m.dirbuf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* d = reinterpret_cast<linuxDirent64*>(m.dirbuf + off);
      off += d->d_reclen;
      pid_t pid = 0;
      const char* c = d->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != 0 || pid <= 0 || n == maxScan) continue;
      if (keeperStat(pid, m.scan[n])) ++n;
    }
  }
  ::close(dir);
  std::sort(m.scan, m.scan + n, [](const entry& a, const entry& b) { return a.pid < b.pid; });
  return n;
}

void keeperKillAll(keeperMemory& m) {
  const pid_t self = static_cast<pid_t>(sys(SYS_getpid));
  // Rounds until a scan finds nothing left alive: a process may fork while
  // its relatives are being killed.
  for (int round = 0; round < 200; ++round) {
    for (size_t g = 0; g < m.ngroups; ++g) ::kill(-m.groups[g], SIGKILL);
    size_t n = keeperScan(m);
    size_t marked = markTargets(m.scan, n, m.members, m.nmembers, m.groups, m.ngroups, self, self);
    if (marked == 0) return;
    for (size_t i = 0; i < n; ++i) {
      if (!m.scan[i].mark) continue;
      int pfd = static_cast<int>(sys(SYS_pidfd_open, m.scan[i].pid, 0));
      if (pfd < 0) continue;
      entry again{};
      if (keeperStat(m.scan[i].pid, again) && again.start == m.scan[i].start) {
        sys(SYS_pidfd_send_signal, pfd, SIGKILL, 0, 0);
      }
      ::close(pfd);
    }
    timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

void keeperApply(keeperMemory& m, const wireMsg& msg) {
  pid_t pid = msg.pid;
  switch (msg.kind) {
    case msgMember:
    case msgForgetMember: {
      member* end = m.members + m.nmembers;
      member* it = std::lower_bound(m.members, end, pid, [](const member& a, pid_t p) { return a.pid < p; });
      bool found = it != end && it->pid == pid;
      if (msg.kind == msgMember) {
        if (found) {
          it->start = msg.start;
        } else if (m.nmembers < maxMembers) {
          std::memmove(it + 1, it, static_cast<size_t>(end - it) * sizeof(member));
          *it = member{pid, msg.start};
          ++m.nmembers;
        }
      } else if (found && it->start == msg.start) {
        std::memmove(it, it + 1, static_cast<size_t>(end - it - 1) * sizeof(member));
        --m.nmembers;
      }
      break;
    }
    case msgGroup:
    case msgForgetGroup: {
      pid_t* end = m.groups + m.ngroups;
      pid_t* it = std::lower_bound(m.groups, end, pid);
      bool found = it != end && *it == pid;
      if (msg.kind == msgGroup && !found && m.ngroups < maxGroups) {
        std::memmove(it + 1, it, static_cast<size_t>(end - it) * sizeof(pid_t));
        *it = pid;
        ++m.ngroups;
      } else if (msg.kind == msgForgetGroup && found) {
        std::memmove(it, it + 1, static_cast<size_t>(end - it - 1) * sizeof(pid_t));
        --m.ngroups;
      }
      break;
    }
  }
}

void keeperMain(void* arg) {
  auto& m = *static_cast<keeperMemory*>(arg);
  // Hold nothing of the worker's (a lock file kept open here would outlive
  // it), and stay out of its process group so a signal meant for the
  // worker's group does not take the keeper along.
  if (m.sock > 0) sys(SYS_close_range, 0, m.sock - 1, 0);
  sys(SYS_close_range, m.sock + 1, ~0U, 0);
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "zent-job-keeper");
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM}) {
    ::sigaction(s, &ign, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (;;) {
    wireMsg msg;
    ssize_t n = ::recv(m.sock, &msg, sizeof msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof msg)) {
      keeperApply(m, msg);
      continue;
    }
    if (n > 0) continue;
    // The worker's end closed: the worker is gone, however it ended.
    keeperKillAll(m);
    ::_exit(0);
  }
}

// ---- The worker's side.

struct job {
  int sock = -1;
  pid_t keeper = 0;
  std::mutex mu;
  std::map<pid_t, uint64_t> members;
  std::set<pid_t> groups;

  Error Send(uint32_t kind, pid_t pid, uint64_t start) {
    wireMsg msg{kind, pid, start};
    ssize_t n;
    do n = ::send(sock, &msg, sizeof msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return ErrnoError("keeper", errno);
    return {};
  }
};

std::atomic<job*> jobHandle{nullptr};

// Places `pid` when it still runs as the process that started at `start`
// (a pid freed and handed out again names another program).
Error assignPID(job* h, pid_t pid, uint64_t start, bool logFail) {
  auto st = process::readProcStat(pid);
  if (!st || st->state == 'Z' || st->state == 'X' || st->start != start) {
    Error err = Error::New(std::strerror(ESRCH));
    if (logFail) log::Printf("job object open pid {}: {}", pid, err);
    return err;
  }
  std::lock_guard lock(h->mu);
  Error err;
  auto [it, added] = h->members.try_emplace(pid, st->start);
  if (added || it->second != st->start) {
    it->second = st->start;
    err = h->Send(msgMember, pid, st->start);
  }
  if (!err && st->pgid == pid && h->groups.insert(pid).second) err = h->Send(msgGroup, pid, 0);
  if (err && logFail) log::Printf("job object assign pid {}: {}", pid, err);
  return err;
}

std::vector<entry> scanEntries() {
  std::vector<entry> out;
  for (const auto& st : process::scanProc()) {
    out.push_back(entry{st.pid, st.ppid, st.pgid, st.start, st.state, false});
  }
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.pid < b.pid; });
  return out;
}

// Forgets members that have ended and groups with nobody left in them, in
// the worker's table and the keeper's, so that neither a pid nor a group
// number handed to some other program later is ever aimed at.
void prune(job* h, const std::vector<entry>& scan) {
  std::set<pid_t> liveGroups;
  for (const auto& e : scan) {
    if (live(e)) liveGroups.insert(e.pgid);
  }
  std::lock_guard lock(h->mu);
  for (auto it = h->members.begin(); it != h->members.end();) {
    const entry* e = findEntry(scan.data(), scan.size(), it->first);
    if (e && live(*e) && e->start == it->second) {
      ++it;
      continue;
    }
    (void)h->Send(msgForgetMember, it->first, it->second);
    it = h->members.erase(it);
  }
  for (auto it = h->groups.begin(); it != h->groups.end();) {
    if (liveGroups.contains(*it)) {
      ++it;
      continue;
    }
    (void)h->Send(msgForgetGroup, *it, 0);
    it = h->groups.erase(it);
  }
}

}  // namespace

namespace detail {

Error createJob() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) {
    Error sysErr = ErrnoError("socketpair", errno);
    log::Printf("job object: {} / 無法建立工作物件：{}", sysErr, sysErr);
    return Wrapf(sysErr, "create: {}", sysErr);
  }
  auto memory = std::make_unique<keeperMemory>();
  memory->sock = sv[1];
  memory->worker = ::getpid();
  auto keeper = process::ForkHelper(keeperMain, memory.get());
  ::close(sv[1]);
  if (!keeper) {
    ::close(sv[0]);
    log::Printf("job object: {} / 無法建立工作物件：{}", keeper.error(), keeper.error());
    return Wrapf(keeper.error(), "create: {}", keeper.error());
  }
  if (Error limits = process::BecomeSubreaper()) {
    // The keeper sees its socket close, finds nothing to kill and exits.
    ::close(sv[0]);
    log::Printf("job object limits: {}", limits);
    return Wrapf(limits, "limits: {}", limits);
  }
  auto* j = new job;  // lives as long as the worker, like the job object
  j->sock = sv[0];
  j->keeper = *keeper;
  jobHandle.store(j);
  log::Print("child processes join a kill-on-close job / 子行程已放入工作物件，本行程結束時一併關閉");
  return {};
}

Error assignTree(const process::ProcEntry& root, bool logRoot) {
  job* h = jobHandle.load();
  if (!h || root.pid == 0) return {};
  Error result = assignPID(h, static_cast<pid_t>(root.pid), root.created, logRoot);
  auto scan = process::Snapshot();
  if (!scan) return result;
  std::unordered_map<uint32_t, uint64_t> started;
  for (const auto& e : *scan) started.emplace(e.pid, e.created);
  for (uint32_t pid : process::DescendantsOf(*scan, root)) {
    (void)assignPID(h, static_cast<pid_t>(pid), started[pid], false);
  }
  prune(h, scanEntries());
  return result;
}

}  // namespace detail

void Terminate() {
  job* h = jobHandle.load();
  if (!h) return;
  const pid_t self = ::getpid();
  // Rounds until nothing of the job is left alive, bounded so a process
  // stuck in the kernel cannot hold up the shutdown.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    auto scan = scanEntries();
    std::vector<member> members;
    std::vector<pid_t> groups;
    {
      std::lock_guard lock(h->mu);
      for (auto [pid, start] : h->members) members.push_back({pid, start});
      groups.assign(h->groups.begin(), h->groups.end());
    }
    for (pid_t g : groups) ::kill(-g, SIGKILL);
    size_t marked = markTargets(scan.data(), scan.size(), members.data(), members.size(), groups.data(),
                                groups.size(), self, h->keeper);
    if (marked == 0 || std::chrono::steady_clock::now() > deadline) break;
    for (const auto& e : scan) {
      if (e.mark) killExact(e.pid, e.start);
    }
    std::this_thread::sleep_for(5ms);
  }
  prune(h, scanEntries());
}

}  // namespace zent::procjob
