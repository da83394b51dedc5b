// The worker's side of its own updates: the daily look at the release
// manifest, what `notify` and `auto` do with a new release, and the
// -check-update command.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "boot/boot.h"
#include "update/update.h"

namespace zent::worker {

// Where this worker finds releases and keeps its update state.
update::Source updateSource(const boot::Result& prep);

// What the daily check does with a release it may take.
struct UpdateActions {
  config::UpdateMode mode = config::UpdateMode::Notify;
  // A paid job runs.
  std::function<bool()> busy;
  // Shows a line in the tray.
  std::function<void(const std::string&)> notice;
  // Ends the worker so that a staged release can start.
  std::function<void()> exit;
  // Keeps the job loop from polling (true) or lets it go on (false).
  std::function<void(bool)> hold;
  // A paid job runs, or the job loop has not yet seen the hold.
  std::function<bool()> busyOrPolling;
};

// One check: logs and shows "Version %s is available / 有新版本 %s" with
// `notify`, takes the release with `auto`.
void checkForUpdate(const Context& ctx, const update::Source& src, const UpdateActions& act);

// The daily check until `ctx` ends, the first at a random minute of the
// first day (ZENT_UPDATE_OFFSET_SECONDS sets it for the end-to-end tests),
// never while a paid job runs.
void keepUpdated(const Context& ctx, const update::Source& src, const UpdateActions& act);

// At a start, once the files are known: true when this start is the new
// version of a trial recorded for this executable and has handed itself
// over to the watcher (the start ends here); see update::TakeUpTrial.
bool takeUpTrial(const boot::Result& prep);

// Tells a watcher, when one started this worker, how a failed registration
// went: refused by the coordinator, or the coordinator unreachable.
void reportRegistration(const Error& err);

// Until `ctx` ends, looks every minute (ZENT_UPDATE_FOLLOW_SECONDS sets it
// for the end-to-end tests) whether another worker of this program has
// replaced it, and then restarts this worker on the new program once no
// paid job runs.
void followProgramUpdates(const Context& ctx, const UpdateActions& act);

// -check-update: prints what the release manifest offers; the exit code.
int checkUpdateCommand(const boot::Options& opt);

// How long a new version has to register (ZENT_UPDATE_TRIAL_SECONDS sets
// it for the end-to-end tests).
Duration trialWindow();

}  // namespace zent::worker
