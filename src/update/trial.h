// What watching a new version's first start asks of the system: the rules
// of the trial (its window, its starts, the registration that ends it, the
// bookkeeping of a rollback) are the same everywhere and live in trial.cpp;
// starting, stopping and replacing programs live in trial_posix.cpp and
// trial_win.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "update/update.h"

namespace zent::update::trial {

// How often the watcher looks at what it waits for.
inline constexpr Duration kPoll = std::chrono::milliseconds(200);
// How long a new version that is being given up has to stop by itself.
inline constexpr Duration kStopGrace = std::chrono::seconds(10);

// A start of the new version.
class Started {
 public:
  virtual ~Started() = default;
  virtual int64_t Pid() const = 0;
  // True once it has ended; never blocks.
  virtual bool Exited() = 0;
  // Once Exited(): whether it ended with exit code 0, which a worker does
  // only when asked to stop (or when another start of it already runs).
  virtual bool ExitedCleanly() const = 0;
  // Stops it, politely first and after kStopGrace for sure, and waits for
  // its end.
  void Stop();

 protected:
  // Asks it to stop the way the system asks a worker to.
  virtual void askToStop() = 0;
  // Ends it at once and waits for its end.
  virtual void kill() = 0;
};

// Whether the process `pid` still runs.
bool Alive(int64_t pid);

// Takes kTrialEnv out of this process's environment: the versions it starts
// are ordinary workers.
void ForgetTrialEnv();

// Sets the variable `name` in this process's environment, for the
// programs it starts from now on; an empty value takes it out.
void SetEnv(std::string_view name, const std::string& value);
// kWatchedEnv: where the versions this watcher starts report.
inline void SetWatchedEnv(const std::string& reportPath) { SetEnv(kWatchedEnv, reportPath); }

// From here on, a request to stop this process (SIGTERM, SIGINT, SIGHUP;
// the console's close, log-off or shut-down events) is noted, not obeyed at
// once: StopAsked() tells the watcher, which ends its watch.
void WatchForStop();
bool StopAsked();

// This process's executable (`src.exe` when set) and process ID.
Result<std::filesystem::path> OwnExe(const Source& src);
int64_t OwnPid();

// Starts `exe` with this worker's arguments and `env` ("NAME=value")
// added, in a session of its own.
Error StartDetached(const std::filesystem::path& exe, const std::vector<std::string>& env);

// Starts `previous` (the previous version's executable) as the watcher of
// the trial recorded in `statePath`, with this worker's own arguments, in a
// session of its own (outside this worker's job on Windows), so that this
// worker's end does not take it along.
Error StartWatcher(const std::filesystem::path& previous, const std::filesystem::path& statePath);

// Nothing when the trial's setup program still hashes to the digest the
// manifest pinned (or the trial pins none, as older records do).
Error VerifySetup(const State::Trial& t);

// Every other worker of this user that runs `exe` (each card's, and the
// plain one when a card's took the update), stopped so that its program
// can be replaced, and kept in mind to be started again by StartOthers.
// Windows only: there a running program cannot be replaced, and the
// workers are found through the records they publish. Nothing on Linux,
// where each worker restarts itself once it finds its program replaced.
void StopOthers(const std::filesystem::path& exe);
// Starts each worker StopOthers stopped again, with its own arguments, on
// whatever program is at its place now; forgets them.
void StartOthers();

// An executable's Authenticode signature as Windows judges it.
struct Signature {
  enum class State {
    Unsigned,  // carries no signature
    Valid,     // WinVerifyTrust accepts it: whole, and chaining to a trusted root
    Invalid,   // signed, but WinVerifyTrust refuses it (`why` says how)
  };
  State state = State::Unsigned;
  // The signer's (leaf) certificate subject, its DER encoding in hex; empty
  // when unsigned or unreadable.
  std::string subject;
  // The subject as text, for the log.
  std::string name;
  std::string why;
};

// Whether a setup program signed as `setup` may replace a worker signed as
// `running`. A worker that is not signed (a build of the owner's own) takes
// any setup the manifest's digest pinned. A signed worker (its own signature
// valid or not: it was signed, so its releases are) takes only a setup
// whose signature is valid and whose signer has the same subject: the
// publisher's name a certificate authority vouched for, which survives the
// certificate's renewal with a new key. An error says why not.
Error SamePublisher(const Signature& running, const Signature& setup);

// Windows: the signature of the file at `path` (WinVerifyTrust with no user
// interface and no revocation lookup; the signer read from the file's
// PKCS #7 signature).
Signature SignatureOf(const std::filesystem::path& path);

// Puts the new version in the executable's place before its first start:
// nothing on Linux, where the installing worker swapped it already; the
// release's setup program on Windows, which has `limit` to finish. An error
// fails the trial.
Error Install(const State::Trial& t, Duration limit);

// Starts the executable with `args`; nullptr, with the reason logged, when it
// could not be started.
std::unique_ptr<Started> Start(const State::Trial& t, const std::vector<std::string>& args);

// The previous executable, kept beside `exe`, in its place again.
Error Restore(const std::filesystem::path& exe);

// Runs the previous version, now at the executable's place, in this
// process's stead; the exit code when that could not be done.
int BecomePrevious(const State::Trial& t, const std::vector<std::string>& args);

}  // namespace zent::update::trial
