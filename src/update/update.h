// The worker's own updates: a release manifest signed by the deployment's
// release key, read from the mirrors once a day; the release it names
// downloaded through the pinned-download path with the manifest's digest;
// the executable replaced in one step with the previous one kept beside it;
// and a trial in which a new version that never registers, or keeps
// exiting, is replaced by the previous one again and never tried again.
//
// What a release publishes in one directory under the mirrors:
//   manifest.json       {"version","published","artifacts":{"linux"|"windows":{"url","sha256","size"}}}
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
  // last path segment.
  std::string Name() const;
};

struct Manifest {
  std::string Version;
  int64_t Published = 0;  // Unix seconds
  std::map<std::string, Artifact, std::less<>> Artifacts;  // by operating-system name
};

// The manifest's bytes read strictly: a version of dotted decimal numbers,
// an RFC 3339 UTC publication time, and each artefact with an https URL, a
// digest and a size above 0. Errors begin "release manifest: ".
Result<Manifest> ParseManifest(std::string_view bytes);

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
  // Versions that were rolled back; never tried again.
  std::vector<std::string> Bad;

  // A new version on trial, while the previous one watches it.
  struct Trial {
    std::string Version;
    std::string PreviousVersion;
    std::string Exe;           // the executable's path, holding the new version
    std::string Registration;  // registration.json, where registering shows
    std::string Log;           // the worker's log file, where the watcher writes too; empty for none
    int64_t WaitPid = 0;       // the worker that installed it, until it has gone
    // Windows: the release's setup program, which the watcher runs to put
    // the new version in place; empty where the executable was swapped
    // already.
    std::string Setup;
  };
  std::optional<Trial> OnTrial;

  bool IsBad(std::string_view version) const;
};

// The state at `path`; a missing file is the empty state. Errors name the
// file ("update state <path>: ...").
Result<State> LoadState(const std::filesystem::path& path);
Error SaveState(const std::filesystem::path& path, const State& state);

// Where a worker with this key keeps its update state.
std::filesystem::path StatePath(const std::filesystem::path& keyPath);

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
};

// A release the worker may take.
struct Offer {
  Manifest manifest;
  Artifact artifact;
};

// Records in the update state that the offered version goes on trial at
// `exe`, installed by the worker `installer` (a process ID); `setup` as in
// State::Trial.
Error RecordTrial(const Source& src, const Offer& offer, const std::filesystem::path& exe, int64_t installer,
                  const std::filesystem::path& setup);

// Reads and judges the manifest. An offer when it names a newer release
// for this system that was never rolled back; nullopt, with the reason
// logged in both languages, when there is nothing to take. Refusals (a
// signature not by the release key, a replayed manifest) and unreadable
// manifests are errors. Nothing is downloaded besides the manifest and its
// signature.
Result<std::optional<Offer>> Check(const Context& ctx, const Source& src);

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

// What taking a release asks of the worker.
struct Restart {
  // A paid job runs: the worker does not restart under it.
  std::function<bool()> busy;
  // Ends this worker (the exit sequence), once the new version is staged.
  std::function<void()> exit;
  // Returns once no paid job runs (looking every second), or with the
  // context's error when it ends first.
  Error WaitOutPaidJob(const Context& ctx) const;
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

// How long a new version has to register before it is rolled back, and how
// many exits before registering roll it back sooner.
inline constexpr Duration kTrialWindow = std::chrono::minutes(10);
inline constexpr int kTrialStarts = 3;

// When this process was started as a trial's watcher: its whole life. It
// waits for the installing worker to end, installs the new version where a
// setup program does that (Windows), starts it with `args`, and either
// leaves it running once it registered (exit code 0) or rolls back: the
// previous executable takes its place again, the version is marked bad, and
// the previous version runs again (this process becomes it on Linux and
// starts it on Windows). A setup program that fails is a failed trial too.
// nullopt for an ordinary start. `window` replaces kTrialWindow; `openLog` makes the
// worker's log file (when the trial names one) the log's output.
std::optional<int> WatchTrialIfAsked(const std::vector<std::string>& args, Duration window,
                                     const std::function<void(const std::string&)>& openLog);

}  // namespace zent::update
