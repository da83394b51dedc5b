// The cage of a paid job's program: what it may read, write, execute and
// reach, built as one value from the job and applied in the child between
// its creation and the start of the program.
//
// Linux: the child gets a user, network and PID namespace of its own (no
// network at all, and when it ends everything it started ends with it), a
// session of its own, no new privileges, a process-count limit, a Landlock
// ruleset (the system folders and the program's own folder to read and run,
// the job's input files to read, the job's folder and the GPU's device
// nodes to write) and a seccomp filter that refuses local (AF_UNIX) sockets,
// through which the owner's session services could otherwise be asked to
// act for it. What the kernel cannot give is said once, by Probe.
//
// Windows: the program must be an executable (a script would run through
// cmd.exe, whose quoting differs from the C runtime's), and runs with the
// allow-listed environment and no inherited handles, in a job object of its
// job's own (Hold) that bounds its process count and ends everything it
// started when the job ends; the worker's kill-on-close job ends it with
// the worker.
//
// Portable here: the setting, the environment allow-list and the check of
// an input path a job names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "process/process.h"

namespace zent::sandbox {

// jobs.sandbox: confine where the kernel allows and say so where it does
// not (Auto), offer no paid work where the cage cannot be made (Required),
// or never confine (Off).
enum class Mode { Auto, Required, Off };

// "auto", "required" or "off" in any case, blanks around them ignored.
// Error: "jobs.sandbox \"...\": want auto, required or off".
Result<Mode> ParseMode(std::string_view text);
std::string_view ModeName(Mode m);

// What this machine's kernel lets the worker build, learnt once by trying
// it in a child (Probe).
struct Support {
  // Each part of the cage this host can make.
  bool files = false;      // Landlock
  bool network = false;    // a network namespace of its own
  bool processes = false;  // a PID namespace (everything started ends with the job)
  int landlockABI = 0;
  // Why a part is missing, for the owner: empty when all are there.
  std::string missing{};

  bool Complete() const { return files && network && processes; }
};

// The host's support, tried once per process (a child is started to try
// the namespaces), then cached.
const Support& Probe();

// Which cage a paid job gets under `mode` on a host with `support`: the
// word -status, the metrics and the log use: "confined", "partly-confined",
// "unconfined", "off", or "refused" (Required on a host that cannot).
std::string_view InForce(Mode mode, const Support& support);

// Whether paid work may be offered at all: not under Required when the
// cage cannot be made whole.
bool MayOffer(Mode mode, const Support& support);

// What one job's program may reach.
struct Policy {
  // The program, resolved to an absolute path: it and the files beside it
  // may be read and run.
  std::string program{};
  // Files the job reads (a model, a scene), already checked by CheckInput.
  std::vector<std::string> inputs{};
  // The job's own folder: the only place it may write.
  std::string jobDir{};
  // At most this many processes (the program and what it starts).
  uint64_t maxProcesses = 256;
};

// The cage for `policy` with the parts `support` says this host has, as the
// confinement the child applies: everything is prepared here, in the
// worker, since the child may only make async-signal-safe calls. None on a
// host that has no cage to build.
Result<std::shared_ptr<const process::Confinement>> Build(const Policy& policy, const Support& support);

// The environment of a job's program: the search path, locale, time zone,
// the GPU runtime's CUDA_* and NVIDIA_* variables and what the system needs
// to start a program, taken from `worker` (name=value entries); HOME, the
// temporary folders and the per-user data folders all point into `jobDir`.
// Nothing else of the worker's environment (its own settings, agent
// sockets, tokens) reaches the job.
std::vector<std::pair<std::string, std::string>> JobEnvironment(const std::vector<std::string>& worker,
                                                                std::string_view jobDir);
// The worker's own environment as name=value entries.
std::vector<std::string> WorkerEnvironment();

// Checks a path a job names as input: an absolute path with no ".."
// component, no network (UNC) or device name, that resolves (links
// followed) to a regular file inside one of `allowedDirs` and inside none
// of `privateDirs`. Gives the resolved path, which is what the program is
// then given. Errors name the path and why: "input \"...\": ...".
Result<std::string> CheckInput(std::string_view path, const std::vector<std::string>& allowedDirs,
                               const std::vector<std::string>& privateDirs = {});

// One paid job's processes as one. Windows: a job object of the job's own,
// nested in the worker's kill-on-close job, that takes the job's program
// while it is still suspended and so everything it starts: at most
// `maxProcesses` at once, a crash ends the process rather than waiting on
// an error dialog, and when the hold ends (the job done, ended at its time
// limit, the worker gone) every process left in it ends. Linux: the cage's
// PID namespace does all this already, and a hold holds nothing.
class Hold {
 public:
  static Result<Hold> Open(uint64_t maxProcesses);
  Hold(Hold&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  Hold& operator=(Hold&&) = delete;
  Hold(const Hold&) = delete;
  ~Hold();

  // Puts a child, created suspended (process::Options::before_run), in the
  // hold.
  Error Add(const process::Child& child) const;

 private:
  static constexpr intptr_t kNone = 0;
  explicit Hold(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNone;
};

// Whether `program` may run a paid job: on Windows only an .exe (a .bat or
// .cmd would be handed to cmd.exe, which reads its arguments by rules of
// its own); elsewhere any executable file.
Error CheckProgram(std::string_view program);

namespace detail {
// The host-independent half of CheckInput, on a path already resolved by
// the host: whether `resolved` lies strictly inside `dir` (both resolved).
bool Inside(std::string_view resolved, std::string_view dir, bool caseInsensitive);
// The texts of a path that are refused before anything is resolved.
Error CheckInputText(std::string_view path, bool windows);
// JobEnvironment by the rules of either host.
std::vector<std::pair<std::string, std::string>> JobEnvironmentFor(const std::vector<std::string>& worker,
                                                                   std::string_view jobDir, bool windows);
}  // namespace detail

}  // namespace zent::sandbox
