// The worker's own updates: a release manifest signed by the deployment's
// release key, read from the mirrors once a day; the release it names
// downloaded through the pinned-download path with the manifest's digest;
// the executable replaced in one step with the previous one kept beside it;
// and a trial in which a new version that never registers, or keeps
// exiting, is replaced by the previous one again and never tried again.
//
// What a release publishes in one directory under the mirrors:
//   manifest.json       {"version","published","expires"?,"artifacts":{"linux"|"windows":{"url","sha256","size"}}}
//   manifest.json.sig   0x and 130 hex digits: the EIP-191 personal-message
//                       signature over the manifest's exact bytes
//   SHA256SUMS          listing every artefact
//   the artefacts       the Linux archive and the Windows setup program
//
// The key file, config.yaml and registration.json are only ever read here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "deploy/deploy.h"
#include "mirror/mirror.h"

namespace zent::update {

// One build of a release.
struct Artifact {
  std::string URL;     // the official address, tried after the mirrors
  std::string SHA256;  // 64 lower-case hexadecimal digits
  int64_t Size = 0;    // bytes; also the download's cap
  // The file name the mirrors and SHA256SUMS list it under: the URL's
  // last path segment, cut at a slash and a backslash alike; empty when it is none or
  // holds what names a drive, stream or device on Windows.
  std::string Name() const;
};

struct Manifest {
  std::string Version;
  int64_t Published = 0;  // Unix seconds
  int64_t Expires = 0;    // Unix seconds; 0: the manifest names no end
  std::map<std::string, Artifact, std::less<>> Artifacts;  // by operating-system name
};

// The manifest's bytes read strictly: a version of dotted decimal numbers,
// an RFC 3339 UTC publication time, an optional expiry after it, and each
// artefact with an https URL that carries no user name or password, a
// digest and a size above 0. Errors begin "release manifest: ".
Result<Manifest> ParseManifest(std::string_view bytes);

// "YYYY-MM-DDTHH:MM:SSZ" as Unix seconds, and back. FormatUTC prints any
// number, a stored one included: outside the years 0 to 9999 as the number.
std::optional<int64_t> ParseUTC(std::string_view text);
std::string FormatUTC(int64_t unix);
// 9999-12-31T23:59:59Z, the latest time a manifest can name.
inline constexpr int64_t kLatestTime = 253402300799;

// How far ahead of this computer's clock a manifest's publication may be:
// a publisher's clock (or this one) a little off is fine; a manifest from
// the future would otherwise refuse every real one after it as a replay.
inline constexpr Duration kPublishedSkew = std::chrono::hours(24);

// `file` is a file directly inside `dir`: what a download's name must make
// of the folder it is written to.
bool IsFileNameIn(const std::filesystem::path& dir, const std::filesystem::path& file);

// Dotted decimal versions compared number by number ("1.10" is above
// "1.9", "1.2" equals "1.2.0"); nullopt when either is not one.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// Nothing when `signature` (0x and 130 hex digits) is the EIP-191
// personal-message signature of `releaseKey` over exactly `manifest`.
Error VerifySignature(std::string_view manifest, std::string_view signature, std::string_view releaseKey);

// What one worker remembers about updates, in update.json beside its key.
struct State {
  // The newest publication time of a manifest that carried the release
  // key's signature: an older one is a replay.
  int64_t PublishedSeen = 0;
  // Versions that were rolled back on evidence about themselves; never
  // tried again.
  std::vector<std::string> Bad;

  // A version rolled back for a reason that may lie with this computer
  // (its setup failed, it could not be written, it never registered while
  // the coordinator answered others): tried again once `After` (Unix
  // seconds) has passed, until kLocalRetries rollbacks make it bad.
  struct Retry {
    int Count = 0;
    int64_t After = 0;
  };
  std::map<std::string, Retry, std::less<>> Retries;

  // What a watcher decided about a trial, recorded before it acts on it, so
  // that a start after a crash mid-rollback can finish it.
  enum class Verdict { None, Bad, Retry };

  // A new version on trial, while the previous one watches it. Recorded
  // before the executable is replaced, so that a start of either version
  // finds it whatever moment a crash or power cut interrupted.
  struct Trial {
    std::string Version;
    std::string PreviousVersion;
    std::string Exe;           // the executable's path, holding the new version
    std::string Registration;  // registration.json, where registering shows
    std::string Log;           // the worker's log file, where the watcher writes too; empty for none
    int64_t WaitPid = 0;       // the worker that installed it, until it has gone
    // Windows: the release's setup program, which the watcher runs to put
    // the new version in place; empty where the executable was swapped
    // already, and once the setup has run.
    std::string Setup;
    // The setup program's SHA-256 as the manifest pinned it: checked again
    // just before it runs, since it waited in a folder of the user's.
    std::string SetupSHA256;
    // Exits on its own before registering, over every watch of this trial.
    int Exits = 0;
    // A rollback decided and not yet finished, and why.
    Verdict Decided = Verdict::None;
    std::string Why;
  };
  std::optional<Trial> OnTrial;

  // Whether `version` is on the bad list: compared as versions, as offers
  // are ("9.0.0.0" is "9.0.0"), and as text where either is none.
  bool IsBad(std::string_view version) const;
  // The retry recorded for `version`, compared the same way; nullptr for none.
  const Retry* RetryOf(std::string_view version) const;
};

// Dotted decimal versions equal as numbers ("9.0.0.0" is "9.0.0"), other
// texts equal as text.
bool SameVersion(std::string_view a, std::string_view b);

// The state at `path`; a missing file is the empty state. Errors name the
// file ("update state <path>: ...").
Result<State> LoadState(const std::filesystem::path& path);
Error SaveState(const std::filesystem::path& path, const State& state);

// Where a worker with this key keeps its update state.
std::filesystem::path StatePath(const std::filesystem::path& keyPath);

// Where the verdicts that every worker of one executable shares (one per
// card) are kept: beside it, next to its update lock, so that a release one
// of them rolled back is not taken again by the next. Only the rollbacks
// (bad list and retries) are kept there; each worker's trial and the
// publication it saw stay in its own state.
std::filesystem::path ProgramStatePath(const std::filesystem::path& exe);

// A worker's own state with its program's verdicts added: the bad lists
// joined, and of two retries of one version the one that counted more.
State WithProgramVerdicts(State own, const State& program);

// Records a rollback in the program's verdicts (RecordRollback there) and
// returns them; nullopt when they cannot be read or written (logged: the
// worker's own state still holds the verdict).
std::optional<State> RecordProgramRollback(const std::filesystem::path& exe, const std::string& version,
                                           State::Verdict verdict, int64_t now);

// Records the end of a rollback: `version` goes on the bad list, or, for a
// retry, is held back for kRetryAfter (bad once kLocalRetries rollbacks
// have added up). The count after it.
int RecordRollback(State& state, const std::string& version, State::Verdict verdict, int64_t now);

// How many rollbacks for a possibly local reason a version gets before it
// counts as bad, and how long after one it is tried again.
inline constexpr int kLocalRetries = 3;
inline constexpr Duration kRetryAfter = std::chrono::hours(24);

// Unix seconds now.
int64_t UnixNow();

// What a check needs from the worker.
struct Source {
  const deploy::Network* net = nullptr;
  mirror::Client client;
  std::string running;  // this worker's version
  std::string goos;     // the artefact it asks for: "linux" or "windows"
  std::filesystem::path statePath;
  // registration.json: a new version on trial has registered once it holds
  // that version.
  std::filesystem::path registration;
  // The worker's log file; empty when it has none.
  std::string logPath;
  // The executable an update replaces; empty: this process's own.
  std::filesystem::path exe;
  // False for a look that only reports (-check-update): it may run beside
  // a worker, whose update state it must not overwrite.
  bool remember = true;
};

// A worker's own update state with its program's verdicts added: what a
// check judges offers by and -check-update shows. Program verdicts that
// cannot be read are logged and left out.
Result<State> LoadVerdicts(const Source& src);

// A release the worker may take.
struct Offer {
  Manifest manifest;
  Artifact artifact;
};

// Records in the update state that the offered version goes on trial at
// `exe`, installed by the worker `installer` (a process ID); `setup` as in
// State::Trial, pinned to the artefact's digest.
Error RecordTrial(const Source& src, const Offer& offer, const std::filesystem::path& exe, int64_t installer,
                  const std::filesystem::path& setup);

// Reads and judges the manifest. Each mirror's manifest and signature are
// taken together: a pair that fails a check (unreadable, a signature not by
// the release key, a replay, published ahead of the clock, expired) is
// logged and the next mirror's pair is tried. An offer when it names a
// newer release for this system that was never rolled back; nullopt, with
// the reason logged in both languages, when there is nothing to take. When
// no mirror's pair passes, the last refusal is the error. Nothing is
// downloaded besides the manifests and their signatures.
Result<std::optional<Offer>> Check(const Context& ctx, const Source& src);

// The SHA-256 of the file at `path`, 64 lower-case hexadecimal digits.
Result<std::string> FileSHA256(const std::filesystem::path& path);

// The release's artefact from the mirrors (its directory's SHA256SUMS
// agreeing with the manifest's digest) and its official address last, into
// `dest`.
Error Fetch(const Context& ctx, const Source& src, const Offer& offer, const std::filesystem::path& dest);

// The daily check's plan: the first at `offset` after the start (a random
// minute of the first day), then every 24 hours.
class Daily {
 public:
  Daily(Clock::time_point start, Duration offset) : next_(start + offset) {}
  Clock::time_point Next() const { return next_; }
  // The check planned for Next() ran (or was given up) at `now`.
  void Ran(Clock::time_point now);

 private:
  Clock::time_point next_;
};

// A random minute of a day.
Duration RandomMinuteOfDay();

// What the daily loop waits with and asks, all injectable.
struct Timer {
  std::function<Clock::time_point()> now;
  // True when the whole wait passed, false when `ctx` ended first.
  std::function<bool(const Context&, Duration)> sleep;
  // A paid job runs: no check starts meanwhile.
  std::function<bool()> busy;
  // How often a check held back by a paid job looks again.
  Duration busyRetry = std::chrono::minutes(1);
};

// Runs `check` at each of the plan's times until `ctx` ends, never while
// `timer.busy()` holds.
void RunDaily(const Context& ctx, Daily plan, const Timer& timer, const std::function<void(const Context&)>& check);

// True when dpkg's file list `dpkgList` (the package's
// /var/lib/dpkg/info/<name>.list) names `exe`: the package manager then
// owns the worker's updates.
bool ListedByPackage(const std::filesystem::path& dpkgList, const std::filesystem::path& exe);

// The executable named zent-gpu-worker inside a release archive (tar.gz;
// at its top or one directory down) written to `dest` with mode 0755.
Error ExtractWorker(const Context& ctx, const std::filesystem::path& archive, const std::filesystem::path& dest);

// `staged` takes the executable's place in one rename; the executable as it
// was stays beside it as PreviousOf(exe).
Error Swap(const std::filesystem::path& exe, const std::filesystem::path& staged);
std::filesystem::path PreviousOf(const std::filesystem::path& exe);
// `to` becomes a copy of `from` in one rename: never half a program, even
// where `from` runs and cannot be moved (Windows).
Error CopyReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Only one worker of a program updates it at a time: the one that holds
// this lock, a file beside the executable (<exe>.update.lock) taken
// without waiting. Released when it goes, unless kept until this process
// ends (an update that took place: the new version's start follows).
class UpdateLock {
 public:
  // An error naming the lock when another worker of the program holds it.
  static Result<UpdateLock> Take(const std::filesystem::path& exe);
  UpdateLock(UpdateLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  UpdateLock& operator=(UpdateLock&&) = delete;
  ~UpdateLock();
  void KeepUntilExit() { handle_ = kNone; }

 private:
  static constexpr intptr_t kNone = -1;
  explicit UpdateLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNone;
};

// What taking a release asks of the worker.
struct Restart {
  // A paid job runs, or the job loop has not yet seen that it must take no
  // new one: the worker does not restart under it.
  std::function<bool()> busy;
  // Ends this worker (the exit sequence), once the new version is staged.
  std::function<void()> exit;
  // hold(true) keeps the job loop from asking for new jobs, so that none
  // starts that the update's exit would cut; hold(false) lets it go on when
  // the update stops short. Absent: nothing to hold.
  std::function<void(bool)> hold;
  // Stops the polling for jobs, then returns once no paid job runs
  // (looking every second), or with the context's error when it ends first
  // (polling resumes then).
  Error WaitOutPaidJob(const Context& ctx) const;
  // Lets the job loop poll again: the update did not happen.
  void Resume() const;
};

// Takes the offered release the way this worker was installed:
//  - Linux from the Debian package: says that the package manager owns
//    updates and stops there;
//  - Linux from a folder: downloads and unpacks the release, swaps the
//    executable, starts the previous one as the watcher of the new one's
//    trial and ends this worker;
//  - Windows: downloads the setup program, keeps a copy of the executable
//    beside it as PreviousOf(exe), and starts that copy as the watcher of
//    the trial, which runs the setup silently once this worker has ended
//    and then starts the new version.
Error Apply(const Context& ctx, const Source& src, const Offer& offer, const Restart& restart);

// The environment variable that makes a start of the worker the watcher of
// a trial: it names the update state holding the trial.
inline constexpr std::string_view kTrialEnv = "ZENT_UPDATE_TRIAL";
// The environment variable a watcher gives the new version it starts: the
// file where that version reports how its registration went.
inline constexpr std::string_view kWatchedEnv = "ZENT_UPDATE_WATCHED";

// What a version on trial says of its registration attempts: the
// coordinator answered and refused it (evidence against the release), or
// could not be reached or failed on its side (no evidence at all).
enum class Registering { Refused, Unreachable };

// Written by a worker started by a watcher (kWatchedEnv set), after each
// failed registration; nothing otherwise. `why` is the log's reason.
void ReportRegistration(Registering how, std::string_view why);

// The environment variable that makes a start of the worker wait, before
// anything else, for the process it names to end: how a worker whose
// program another worker replaced restarts on the new program.
inline constexpr std::string_view kAfterEnv = "ZENT_UPDATE_AFTER";

// Linux: the path of this process's program when another worker of it has
// replaced the file since this one started (an update it made); nullopt
// otherwise, and always on Windows, where a running program cannot be
// replaced.
std::optional<std::filesystem::path> ReplacedProgram();

// Whether something else starts this worker again on a new program: the
// Debian package's upgrade, or a service manager (systemd ends whatever a
// service's main process leaves behind when it exits, a restart of its own
// included). Always false on Windows.
bool RestartsManagedElsewhere(const std::filesystem::path& exe);

// Restarts this worker on the program now at `exe`: once no paid job runs
// (the job loop held), starts it with this worker's arguments, told to
// wait for this process's end, and ends this worker.
Error RestartOnNewProgram(const Context& ctx, const std::filesystem::path& exe, const Restart& restart);

// At the very start of the worker: when kAfterEnv names a process, waits
// (up to a minute) for its end.
void WaitForPredecessor();

// At a start of the worker, once its update state is known: a trial
// recorded for this executable is taken up. The new version on trial,
// started by anyone but its watcher, puts itself under watch (it starts the
// previous executable as the watcher, which waits for this process to end)
// and true says this start ends here. The previous version finds a trial
// it interrupted before the swap, or a rollback that ended before its
// bookkeeping: it finishes either, and goes on (false).
bool TakeUpTrial(const Source& src);

// How long a new version has to register before it is rolled back (the
// time the coordinator cannot be reached does not count), and how many
// exits on its own before registering roll it back sooner, for good.
inline constexpr Duration kTrialWindow = std::chrono::minutes(10);
inline constexpr int kTrialStarts = 3;

// When this process was started as a trial's watcher: its whole life. It
// waits for the installing worker to end, installs the new version where a
// setup program does that (Windows), starts it with `args`, and judges it
// only on evidence about itself:
//  - registered: the update is complete (exit code 0);
//  - the coordinator answered and refused its registration, or it exited
//    on its own kTrialStarts times: rolled back and marked bad;
//  - its setup failed, or the window closed while the coordinator answered:
//    rolled back and tried again later (State::Retry);
//  - stopped by the owner (it exited cleanly, or this watcher was asked to
//    stop): no verdict; nothing starts it again, and the trial goes on at
//    its next start;
//  - the coordinator unreachable: the window waits.
// A rollback puts the previous executable in its place again and runs it
// (this process becomes it on Linux and starts it on Windows).
// nullopt for an ordinary start. `window` replaces kTrialWindow; `openLog` makes the
// worker's log file (when the trial names one) the log's output.
std::optional<int> WatchTrialIfAsked(const std::vector<std::string>& args, Duration window,
                                     const std::function<void(const std::string&)>& openLog);

}  // namespace zent::update
