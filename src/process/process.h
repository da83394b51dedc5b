// Child programs of the worker: one options record, an argument list that is
// never handed to a shell, output capture with a cap, and cancellation that
// kills the child together with its process group.
//
// Every program the worker starts goes through here: the short runs that are
// waited for (Run: GPU detection, paid jobs) and the long-running children
// (Start: the miner's launcher, the Folding@home client, the owner's command),
// which procjob then ties to the worker's lifetime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zent::process {

class Child;

// Where the child's standard output or standard error goes. Standard input
// is always the null device: nothing the worker starts reads from it.
enum class Stream {
  Discard,  // the null device
  Inherit,  // the worker's own stream
  Capture,  // collected in memory up to Options::capture_limit (Run only)
  File,     // appended to Options::stdout_file / stderr_file, created 0644
  Stdout,   // standard error only: wherever standard output goes
};

// Windows: CREATE_NO_WINDOW and a hidden window. No effect elsewhere.
enum class Window { Hidden, Shown };

// Whether the child leads a process group of its own (Linux: setpgid;
// Windows: CREATE_NEW_PROCESS_GROUP). Cancellation and Kill reach the whole
// group only when it does.
enum class Group { New, Inherit };

// A confinement applied to the child before its program starts. Module
// sandbox builds the only one; this module only carries it into the child.
class Confinement {
 public:
  virtual ~Confinement() = default;
  // Linux: clone(2) flags of the namespaces the child is created in (0:
  // none). A child in a PID namespace of its own is that namespace's first
  // process: when it ends, everything it started ends with it.
  virtual unsigned long NamespaceFlags() const = 0;
  // Linux: whether the child starts a session of its own (setsid) rather
  // than only a process group.
  virtual bool NewSession() const = 0;
  // Applies the rest in the child, between its creation and the start of
  // the program, so it may make only async-signal-safe calls. Returns 0, or
  // an errno value with `step` set to the name of the step that failed.
  virtual int Enter(const char** step) const noexcept = 0;
};

// What happens when a captured stream passes Options::capture_limit.
enum class Overflow {
  Drop,  // the rest is read and dropped; the child runs on
  Kill,  // the child and its group are killed at once
};

struct Options {
  // A path, or a bare name looked up on PATH (LookPath). A relative path is
  // taken relative to `dir` when that is set.
  std::string program;
  // The arguments after the program name, each reaching the program as one
  // argument exactly as given.
  std::vector<std::string> args;
  // Added to the worker's environment, replacing variables of the same name
  // (on Windows names compare without regard to case).
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory; empty keeps the worker's.
  std::string dir;
  Stream stdout_to = Stream::Discard;
  Stream stderr_to = Stream::Discard;
  std::string stdout_file;
  std::string stderr_file;
  // Per captured stream; what happens beyond it is `overflow`'s.
  size_t capture_limit = 16u << 20;
  Overflow overflow = Overflow::Drop;
  // When set, the child's environment is `env` alone: nothing of the
  // worker's own reaches it.
  bool env_only = false;
  // Applied to the child before the program starts (Linux only; Start and
  // Run refuse it elsewhere).
  std::shared_ptr<const Confinement> confinement;
  Window window = Window::Hidden;
  Group group = Group::New;
  // Windows only: the rest of the command line after the program, passed as
  // is instead of quoting `args` (CommandInterpreter needs it because cmd.exe
  // does not follow the usual quoting rules). Start refuses it elsewhere.
  std::optional<std::string> raw_args;
  // Runs once the child exists, before it runs: on Windows the child is
  // created suspended and resumed only after this returns, so that what the
  // hook sets up (the kill-on-close job) also holds every process the child
  // starts in its first moments. Elsewhere it runs right after the start
  // (there the child's process group already holds what it starts).
  std::function<void(const Child&)> before_run;
};

// How a child ended.
struct ExitStatus {
  // The exit code; -1 when a signal ended the process.
  int64_t code = -1;
  // The terminating signal (POSIX), 0 otherwise.
  int signal = 0;

  bool Success() const { return code == 0; }
  // "exit status 3", "signal: killed".
  std::string String() const;
};

// A started child. Copies share the one process; the handle may be used from
// any thread. Someone must Wait for every child (an exit waiter); a child
// whose last handle goes away unwaited is reaped in the background.
class Child {
 public:
  Child() = default;  // no process
  explicit operator bool() const { return state_ != nullptr; }

  // The process ID; 0 when there is no process.
  uint32_t Pid() const;
  // When the process started, in the units of ProcEntry::created; 0 when
  // there is no process or the system would not say.
  uint64_t StartTime() const;
  // Blocks until the child has ended. Any number of threads may wait; all
  // get the same status.
  Result<ExitStatus> Wait() const;
  // The status when the child has already ended, without blocking.
  std::optional<ExitStatus> TryWait() const;
  // Kills the child and its process group at once (Windows: the child and its
  // descendants). Does nothing once the child has been waited for.
  Error Kill() const;
  // Kills the child process alone; the programs it started live on.
  Error KillProcess() const;

  struct State;
  explicit Child(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// What Run gives back.
struct Completion {
  // None when the program ran and exited with 0. Otherwise the start error,
  // "exit status N" / "signal: ..." (ErrExit), or the context's error
  // (ErrCanceled, ErrDeadlineExceeded) when cancellation killed the child.
  Error error;
  bool started = false;
  ExitStatus status;
  std::string out;      // captured standard output
  std::string err_out;  // captured standard error
  bool out_truncated = false;
  bool err_truncated = false;

  bool ok() const { return error.ok(); }
};

// Identity of the "exit status N" / "signal: ..." errors of Run.
extern const Error ErrExit;
// Identity of the errors of LookPath.
extern const Error ErrNotFound;

// Starts the program and waits for it, collecting the captured streams.
// When `ctx` ends first, the child and its process group are killed at once
// and the result carries the context's error. A context that has already
// ended starts nothing.
Completion Run(const Context& ctx, const Options& opts);

// Starts a long-running child. Stream::Capture is refused here (nobody would
// read the pipe); send the output to a file instead.
Result<Child> Start(const Options& opts);

// Resolves a bare program name on PATH (on Windows also with the PATHEXT
// extensions). Names with a directory part are returned unchanged. Empty and
// relative PATH entries are skipped, so the current directory is never
// searched by accident.
Result<std::string> LookPath(std::string_view name);

// Options that run a command line of the owner's choosing through the
// system's command interpreter: sh -c <command> on Linux,
// cmd.exe /S /C "<command>" on Windows.
Options CommandInterpreter(std::string_view command);

// One argument quoted for a Windows command line so that the C runtime's
// parser (CommandLineToArgvW) gives it back unchanged.
std::string QuoteWindowsArg(std::string_view arg);
// The program and arguments as one Windows command line.
std::string WindowsCommandLine(std::string_view program, std::span<const std::string> args);

// One process of a system-wide snapshot.
struct ProcEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  // When the process started (Windows: its creation time in 100 ns steps;
  // Linux: clock ticks after boot); 0 when it could not be read.
  uint64_t created = 0;
};

// Every process of the system, in the order the system lists them. When no
// snapshot could be taken at all the error wraps ErrNoSnapshot; one that was
// taken but could not be read gives its own error.
Result<std::vector<ProcEntry>> Snapshot();
extern const Error ErrNoSnapshot;

// The names of every running process of the system, for asking whether a
// program of a given name runs, whoever started it: on Windows the
// snapshot's executable file name ("rigel.exe"); on Linux each process's
// command name (comm) and, where it can be read, the base name of its
// executable, so that a script counts under its own name. Processes that
// have ended but are not yet reaped are left out on Linux.
Result<std::vector<std::string>> ProcessNames();

// The descendants of `root` (root itself excluded) as the snapshot shows
// them: passes over the entries in their order, each adding the processes
// whose parent is already in the set, until a pass adds nothing. With
// `linkValid`, only the parent links it accepts count.
std::vector<uint32_t> Descendants(std::span<const ProcEntry> entries, uint32_t root,
                                  const std::function<bool(const ProcEntry&)>& linkValid = {});

// The descendants of `root` (its pid and created) as the snapshot shows
// them, trusting only links that time confirms: a process counts when its
// named parent is in the set and was created no later than it, both times
// known. None at all when the snapshot's process under root's ID started at
// another time, that is when the ID now names another program.
std::vector<uint32_t> DescendantsOf(std::span<const ProcEntry> entries, const ProcEntry& root);

// Whether the process can really be a child of the one its ppid names now.
// Windows hands process IDs out again and keeps an orphan's old parent ID,
// so a process older than its named parent belonged to an earlier holder of
// that ID. Linux re-parents orphans, so there the link always holds.
bool ParentLinkValid(const ProcEntry& e);

}  // namespace zent::process
