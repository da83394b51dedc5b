// Why the worker is not earning more, and the record that says so to the
// owner: one reason word with a sentence in English and Chinese beside the
// state word, and the snapshot `-status`, the tray and the metrics read.
// The running worker keeps the snapshot in status.json in its identity
// directory; `-status` shows it only while a worker holds the single-instance
// lock, so a file left by a worker that has gone is never shown as live.
//
// Everything here is pure: the worker gathers the situation, this module
// judges it. Times are Unix seconds, shown as the owner's local clock time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zent::status {

// One idle provider that was opened, as its health reports it.
struct ProviderView {
  std::string id;     // "zent-mining" or "fah"
  std::string state;  // "running", "starting", "paused", "failed", ...
  std::string error;  // the last error, when failed
  int64_t hashrateHps = 0;
};

// An idle provider that stayed closed at start, and why.
struct ClosedProvider {
  std::string en, zh;
  // The deployment pins no download for this system: nothing unverified
  // may run, so the provider could not be opened at all.
  bool unpinned = false;
};

// What the worker is doing and what holds it back, at one moment.
struct Situation {
  std::string state = "idle";  // busy, owner, mining, folding, idle
  int64_t now = 0;

  bool registered = false;
  int64_t nextRegisterAt = 0;  // 0: the first try is under way
  std::string registerError;

  bool executing = false;
  int64_t jobID = 0;  // 0 while the benchmark runs
  std::string jobKind;
  int64_t jobSince = 0;

  bool platformSlot = true;
  int64_t slotEndsAt = 0;  // 0: not known

  bool ownerUse = false;
  std::string ownerProgram;

  int64_t pausedUntil = 0;  // the owner's manual pause, 0 when none

  // The card is over the owner's temperature cap, which pauses idle work.
  bool tooHot = false;
  std::optional<double> temperatureC;

  std::vector<ProviderView> providers;
  std::vector<ClosedProvider> closed;
};

struct Reason {
  std::string word;
  std::string en, zh;
  // "English / 中文", as the tray and the log show it.
  std::string Sentence() const;
};

// Every state word and every reason word, for displays that list them all.
inline constexpr std::string_view kStateWords[] = {"busy", "owner", "mining", "folding", "idle"};
inline constexpr std::string_view kReasonWords[] = {
    "working", "registering", "owner-slot", "owner-use", "paused",  "too-hot",
    "idle-failed", "unpinned", "no-idle-work", "earning", "ready"};

// The one reason that explains the situation, the first that applies of:
// working, registering, owner-slot, owner-use, paused, too-hot,
// idle-failed, unpinned, no-idle-work, earning (idle work runs), ready.
Reason Explain(const Situation& s);

// What `-status` prints and the metrics export.
struct Snapshot {
  std::string state = "idle";
  Reason reason;
  std::string coordinator;
  int64_t lastHeartbeatAt = 0;  // 0: none yet
  std::string lastHeartbeatError;  // empty when the last one was accepted
  std::string address;
  std::string gpuModel;
  int64_t vramMB = 0;
  int64_t jobsDone = 0;
  int64_t jobsFailed = 0;
  std::string idleProvider;  // the active provider's ID, or ""
  int64_t hashrateHps = 0;
  std::string fahState = "off";
  std::string miningState = "off";
  std::optional<double> temperatureC;
  int64_t startedAt = 0;
  int64_t updatedAt = 0;
  int64_t pid = 0;
  std::string version;
  // Which cage paid jobs get (sandbox::InForce's word), and what the host
  // withholds from it when it is not whole.
  std::string jobsCage;
  std::string jobsCageNote;
};

// The words of the paid jobs' cage.
inline constexpr std::string_view kCageWords[] = {"confined", "partly-confined", "unconfined", "off", "refused"};

inline constexpr std::string_view kFileName = "status.json";
// A status record is a few hundred bytes: anything far larger was not
// written by a worker.
inline constexpr int64_t kFileLimit = 64 * 1024;

// The record as status.json keeps it (uptime as of updatedAt).
std::string ToJSON(const Snapshot& s);
// The record as `-status -json` prints it: the uptime as of `now`.
std::string JSONAt(const Snapshot& s, int64_t now);
// Reads what ToJSON wrote; a file that is not such a record is an error.
Result<Snapshot> FromJSON(std::string_view text);
// The few lines of `-status`, each ending in a newline. Control characters
// and bidirectional overrides in the texts (an error quoting a child's
// output) are shown as '?' (see Printable), so the record cannot steer the
// owner's terminal.
std::string Plain(const Snapshot& s, int64_t now);

// Replaces `dir`/status.json atomically.
Error Save(const std::filesystem::path& dir, const Snapshot& s);
Result<Snapshot> Load(const std::filesystem::path& dir);

// The system clock in Unix seconds.
int64_t UnixNow();

// "14:05" in local time, with the date in front when `at` is not today.
std::string ClockTime(int64_t at, int64_t now);

}  // namespace zent::status
