// The Linux cage: namespaces, a session, no new privileges, a process limit,
// Landlock and a seccomp filter, entered by the child between fork and exec.
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/text.h"
#include "base/log.h"
#include "process/process.h"
#include "sandbox/internal.h"
#include "sandbox/sandbox.h"

extern char** environ;

namespace zent::sandbox {

const bool kWindowsHost = false;

namespace {

// Landlock's system calls and rights, from the kernel's user API. Declared
// here rather than taken from <linux/landlock.h>, whose copy on a build
// machine may predate the rights a newer kernel offers; each right is used
// only when the running kernel's ABI version has it.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif
constexpr uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

enum : uint64_t {
  fsExecute = 1ull << 0,
  fsWriteFile = 1ull << 1,
  fsReadFile = 1ull << 2,
  fsReadDir = 1ull << 3,
  fsRemoveDir = 1ull << 4,
  fsRemoveFile = 1ull << 5,
  fsMakeChar = 1ull << 6,
  fsMakeDir = 1ull << 7,
  fsMakeReg = 1ull << 8,
  fsMakeSock = 1ull << 9,
  fsMakeFifo = 1ull << 10,
  fsMakeBlock = 1ull << 11,
  fsMakeSym = 1ull << 12,
  fsRefer = 1ull << 13,     // ABI 2
  fsTruncate = 1ull << 14,  // ABI 3
  fsIoctlDev = 1ull << 15,  // ABI 5
  netBindTCP = 1ull << 0,   // ABI 4
  netConnectTCP = 1ull << 1,
  scopeAbstractUnix = 1ull << 0,  // ABI 6
  scopeSignal = 1ull << 1,
};

// The rights a non-directory may carry in a rule.
constexpr uint64_t kFileRights = fsExecute | fsWriteFile | fsReadFile | fsTruncate | fsIoctlDev;
constexpr uint64_t kRead = fsReadFile | fsReadDir;
constexpr uint64_t kReadExec = kRead | fsExecute;
constexpr uint64_t kDevice = fsReadFile | fsWriteFile | fsTruncate | fsIoctlDev | fsReadDir;

struct rulesetAttr {
  uint64_t fs;
  uint64_t net;
  uint64_t scoped;
};

struct pathBeneathAttr {
  uint64_t allowed;
  int32_t parent_fd;
} __attribute__((packed));

int landlockABI() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

uint64_t fsRightsOf(int abi) {
  uint64_t all = (1ull << 13) - 1;
  if (abi >= 2) all |= fsRefer;
  if (abi >= 3) all |= fsTruncate;
  if (abi >= 5) all |= fsIoctlDev;
  return all;
}

// The seccomp program: local sockets and io_uring (whose requests pass by
// seccomp) are refused; a system call of another ABI than the worker's is
// refused whole, so that none of the above can be reached through it.
#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
constexpr uint32_t kForeignCallBit = 0x40000000;  // x32 numbers share the arch
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
constexpr uint32_t kForeignCallBit = 0;
#endif
#ifndef __NR_io_uring_setup
#define __NR_io_uring_setup 425
#endif

constexpr uint32_t errnoReturn(int e) { return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(e) & SECCOMP_RET_DATA); }

// clang-format off
const sock_filter kFilter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, errnoReturn(ENOSYS)),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kForeignCallBit ? kForeignCallBit : 0xffffffffu, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, errnoReturn(ENOSYS)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, errnoReturn(ENOSYS)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, errnoReturn(EACCES)),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};
// clang-format on

// Writes a whole small text to a /proc file; async-signal-safe.
int writeProc(const char* path, const char* text) {
  int f = ::open(path, O_WRONLY | O_CLOEXEC);
  if (f < 0) return errno;
  size_t n = std::strlen(text);
  ssize_t w = ::write(f, text, n);
  int err = w == static_cast<ssize_t>(n) ? 0 : (w < 0 ? errno : EIO);
  ::close(f);
  return err;
}

}  // namespace

namespace {

struct Cage final : process::Confinement {
  struct rule {
    std::string path;
    uint64_t access;
  };

  unsigned long namespaces = 0;
  std::string uidMap, gidMap;
  int abi = 0;
  rulesetAttr handled{};
  size_t handledSize = 0;
  std::vector<rule> rules;
  rlim_t maxProcesses = 256;

  unsigned long NamespaceFlags() const override { return namespaces; }
  bool NewSession() const override { return true; }

  int Enter(const char** step) const noexcept override {
    auto failed = [&](const char* name) {
      *step = name;
      return errno ? errno : EPERM;
    };
    if (namespaces & CLONE_NEWUSER) {
      // Only the owner's own IDs, mapped to themselves: inside, the program
      // is the same user, with no privilege over anything outside.
      if (int e = writeProc("/proc/self/setgroups", "deny")) return errno = e, failed("user namespace setgroups");
      if (int e = writeProc("/proc/self/uid_map", uidMap.c_str())) return errno = e, failed("user namespace uid map");
      if (int e = writeProc("/proc/self/gid_map", gidMap.c_str())) return errno = e, failed("user namespace gid map");
    }
    // In a user namespace of its own the count is the job's alone; the
    // limit then bounds what the job starts, not the owner's own programs.
    rlimit procs{maxProcesses, maxProcesses};
    if (::setrlimit(RLIMIT_NPROC, &procs) < 0) return failed("process limit");
    rlimit core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &core) < 0) return failed("core limit");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return failed("no new privileges");
    if (abi > 0) {
      int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &handled, handledSize, 0));
      if (ruleset < 0) return failed("landlock ruleset");
      for (const rule& r : rules) {
        int at = ::open(r.path.c_str(), O_PATH | O_CLOEXEC);
        // A device or folder that is not there is simply not granted.
        if (at < 0) continue;
        struct stat st;
        uint64_t access = r.access & handled.fs;
        if (::fstat(at, &st) == 0 && !S_ISDIR(st.st_mode)) access &= kFileRights;
        pathBeneathAttr attr{access, at};
        long added = access ? ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &attr, 0) : 0;
        int err = errno;
        ::close(at);
        if (added < 0) {
          ::close(ruleset);
          errno = err;
          return failed("landlock rule");
        }
      }
      long restricted = ::syscall(SYS_landlock_restrict_self, ruleset, 0);
      int err = errno;
      ::close(ruleset);
      if (restricted < 0) return errno = err, failed("landlock restrict");
    }
    sock_fprog prog{static_cast<unsigned short>(sizeof kFilter / sizeof kFilter[0]), const_cast<sock_filter*>(kFilter)};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) < 0) return failed("seccomp filter");
    return 0;
  }
};

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> resolved(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

// The GPU's device nodes present now: the NVIDIA driver's /dev/nvidia*
// (and its capability folder), and the DRM render nodes.
std::vector<std::string> gpuDevices() {
  std::vector<std::string> out = {"/dev/dri"};
  if (DIR* d = ::opendir("/dev")) {
    while (auto* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, "nvidia", 6) == 0) out.push_back(std::string("/dev/") + e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const process::Confinement>> Build(const Policy& policy, const Support& support) {
  auto cage = std::make_shared<Cage>();
  if (support.network && support.processes) {
    cage->namespaces = CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWPID;
    cage->uidMap = fmt::format("{0} {0} 1\n", ::getuid());
    cage->gidMap = fmt::format("{0} {0} 1\n", ::getgid());
  }
  cage->maxProcesses = static_cast<rlim_t>(policy.maxProcesses);
  if (support.files) {
    cage->abi = support.landlockABI;
    cage->handled.fs = fsRightsOf(cage->abi);
    cage->handledSize = sizeof(uint64_t);
    if (cage->abi >= 4) {
      // No TCP at all: where the namespace is there too, this is only a
      // second wall; where it is not, it is the only one.
      cage->handled.net = netBindTCP | netConnectTCP;
      cage->handledSize = 2 * sizeof(uint64_t);
    }
    if (cage->abi >= 6) {
      cage->handled.scoped = scopeAbstractUnix | scopeSignal;
      cage->handledSize = sizeof(rulesetAttr);
    }
    auto add = [&](std::string path, uint64_t access) { cage->rules.push_back({std::move(path), access}); };
    for (const char* dir : {"/usr", "/lib", "/lib32", "/lib64", "/libx32", "/bin", "/sbin", "/etc", "/opt"}) {
      add(dir, kReadExec);
    }
    auto program = resolved(policy.program);
    if (!program) return Fail(ErrnoError("resolve", policy.program, errno));
    add(folderOf(*program), kReadExec);
    // What a GPU program reads of the system: its own process's files, the
    // processor and memory, the driver's parameters and the device tree.
    for (const char* path : {"/proc/self", "/proc/cpuinfo", "/proc/meminfo", "/proc/stat", "/proc/driver/nvidia",
                             "/sys"}) {
      add(path, kRead);
    }
    for (const std::string& input : policy.inputs) add(input, fsReadFile);
    if (!policy.jobDir.empty()) add(policy.jobDir, fsRightsOf(cage->abi));
    for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"}) add(dev, kDevice);
    for (std::string& dev : gpuDevices()) add(std::move(dev), kDevice);
  }
  return std::shared_ptr<const process::Confinement>(std::move(cage));
}

namespace {

// Starts `true` in the cage `support` describes; none when it ran.
Error tryCage(const Support& support) {
  auto program = process::LookPath("true");
  if (!program) return program.error();
  auto cage = Build(Policy{.program = *program}, support);
  if (!cage) return cage.error();
  process::Options opts;
  opts.program = *program;
  opts.env_only = true;
  opts.confinement = *cage;
  process::Completion run = process::Run(Background(), opts);
  return run.error;
}

Support probe() {
  Support s;
  s.landlockABI = landlockABI();
  s.files = s.landlockABI > 0;
  s.network = s.processes = true;
  std::vector<std::string> missing;
  if (Error err = tryCage(s)) {
    // Namespaces are what a distribution most often withholds (user
    // namespaces switched off, or kept for programs a profile names).
    s.network = s.processes = false;
    missing.push_back(fmt::format("no namespaces for the job ({})", err));
    if (Error again = s.files ? tryCage(s) : Error()) {
      s.files = false;
      missing.push_back(fmt::format("no Landlock ({})", again));
    }
  }
  if (s.landlockABI == 0) missing.push_back("no Landlock in this kernel");
  for (const std::string& m : missing) s.missing += (s.missing.empty() ? "" : "; ") + m;
  return s;
}

}  // namespace

const Support& Probe() {
  static const Support support = probe();
  return support;
}

Result<std::string> CheckInput(std::string_view path, const std::vector<std::string>& allowedDirs,
                               const std::vector<std::string>& privateDirs) {
  if (Error err = detail::CheckInputText(path, false)) return Fail(err);
  auto refuse = [&](std::string_view why) { return Fail(Errorf("input {}: {}", Quote(path), why)); };
  auto real = resolved(std::string(path));
  if (!real) return Fail(ErrnoError(fmt::format("input {}", Quote(path)), errno));
  struct stat st;
  if (::stat(real->c_str(), &st) < 0) return Fail(ErrnoError(fmt::format("input {}", Quote(path)), errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  for (const std::string& dir : privateDirs) {
    auto realDir = resolved(dir);
    if (realDir && detail::Inside(*real, *realDir, false)) return refuse("inside the worker's own folders");
  }
  for (const std::string& dir : allowedDirs) {
    auto realDir = resolved(dir);
    if (realDir && detail::Inside(*real, *realDir, false)) return *real;
  }
  return refuse("outside the folders jobs may read (jobs.input_dirs, and the folder of model_path)");
}

Error CheckProgram(std::string_view) { return {}; }

std::vector<std::string> WorkerEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// The cage's PID namespace holds a job's processes here.
Result<Hold> Hold::Open(uint64_t) { return Hold(kNone); }
Hold::~Hold() = default;
Error Hold::Add(const process::Child&) const { return {}; }

}  // namespace zent::sandbox
